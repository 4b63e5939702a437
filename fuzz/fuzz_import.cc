// fuzz_import.cc: a page of an arbitrary PDF stamped onto a fixed, sound input. The bytes
// become the stamp file; the last byte picks the page and the options. A call that succeeds
// must leave an output that our reader loads with the input's pages, and one that fails a
// message and no output file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "include/orvik.h"
#include "orvik/pdf/doc.h"

namespace {

std::string g_dir; // for the clean-up at exit only

void remove_work_dir() {
    for (const char* name : {"/in.pdf", "/out.pdf", "/stamp.pdf"})
        std::remove((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

bool write_bytes(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Two pages, the second turned and cropped, with a resources object they share.
std::string fixed_input() {
    const char* objs[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 300 200] >>",
        "<< /Type /Page /Parent 2 0 R /Resources 5 0 R /Contents 6 0 R >>",
        ("<< /Type /Page /Parent 2 0 R /Resources 5 0 R /Contents 6 0 R /Rotate 90 /CropBox "
         "[10 10 290 190] >>"),
        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>",
        "<< /Length 32 >>\nstream\nBT /F1 12 Tf 20 20 Td (In) Tj ET\nendstream",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < 6; ++k) {
        offsets.push_back(out.size());
        out += std::to_string(k + 1) + " 0 obj\n" + objs[k] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

const std::string& work_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            std::abort();
        g_dir = buf.data();
        std::atexit(remove_work_dir);
        std::string in = fixed_input();
        if (!write_bytes(g_dir + "/in.pdf", in.data(), in.size()))
            std::abort();
        return g_dir;
    }();
    return dir;
}

// The number of pages our reader finds in a file, -1 when it does not load.
int64_t pages_of(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::rewind(f);
    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size_t(size) + 1)));
    bool read = size > 0 && std::fread(doc.file_data.get(), 1, size_t(size), f) == size_t(size);
    std::fclose(f);
    if (!read)
        return -1;
    doc.file_data[size_t(size)] = 0;
    doc.file_len = size;
    if (!doc_parse(doc, path.c_str()) || !find_pages(doc, path.c_str()))
        return -1;
    return static_cast<int64_t>(doc.page_list.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 18))
        return 0;
    const uint8_t options = data[size - 1];
    --size;
    const std::string in = work_dir() + "/in.pdf";
    const std::string out = work_dir() + "/out.pdf";
    const std::string stamp = work_dir() + "/stamp.pdf";
    std::remove(out.c_str());
    if (!write_bytes(stamp, data, size))
        std::abort();

    orvik_job* job = orvik_job_new();
    if (!job)
        std::abort();
    bool set = orvik_job_stamp_pdf(job, stamp.c_str()) == 1;
    if (options & 1)
        set = set && orvik_job_set(job, "multistamp", nullptr) == 1;
    else if (options & 2)
        set = set && orvik_job_set(job, "stamp-page", "2") == 1;
    if (options & 4)
        set = set && orvik_job_set(job, "fit", nullptr) == 1;
    if (options & 8)
        set = set && orvik_job_set(job, "opacity", "0.5") == 1;
    if (options & 16)
        set = set && orvik_job_set(job, "under", nullptr) == 1;
    if (options & 32)
        set = set && orvik_job_set(job, "anchor", "center") == 1;
    if (options & 64)
        set = set && orvik_job_set(job, "rotate", "30") == 1;
    if (!set)
        __builtin_trap();
    int ok = orvik_job_run(job, in.c_str(), out.c_str());
    const char* msg = orvik_job_error(job);
    if (!msg || (ok != 0 && ok != 1))
        __builtin_trap();
    if (ok) {
        // The input is sound: its two pages must survive whatever the stamp file holds.
        if (*msg || pages_of(out) != 2)
            __builtin_trap();
    } else if (!*msg || access(out.c_str(), F_OK) == 0) {
        __builtin_trap();
    }
    orvik_job_free(job);
    return 0;
}
