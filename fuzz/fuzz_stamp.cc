// fuzz_stamp.cc: a whole stamp call on arbitrary input bytes. The bytes become the input file;
// the last byte picks the call. A call that succeeds must leave an output our reader loads
// with its pages (see below), whose added Flate streams zlib accepts; one that fails must leave
// a message and no file at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "include/orvik.h"
#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/security.h"
#include "png/png_codec.h"
#include "tests/flate_test_util.h"

namespace {

std::string g_dir; // for the clean-up at exit only

void remove_work_dir() {
    for (const char* name : {"/in.pdf", "/out.pdf", "/picture.png"})
        std::remove((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

// One folder per process, made on first use and holding only the files of the current input.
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
        return g_dir;
    }();
    return dir;
}

// A 3 x 2 picture with transparency, written once; the stamp only needs it to exist.
const std::string& picture_path() {
    static const std::string path = [] {
        std::string p = work_dir() + "/picture.png";
        const uint8_t rgba[3 * 2 * 4] = {255, 0, 0, 255, 0,   255, 0,  128, 0, 0, 255, 0,
                                         9,   9, 9, 255, 200, 100, 50, 255, 1, 2, 3,   4};
        if (!ko_png_write(p.c_str(), 3, 2, rgba))
            std::abort();
        return p;
    }();
    return path;
}

bool write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// How our reader sees a file: 0 when it does not load, 1 when it loads without pages, 2 when it
// has pages, 3 when each of them also shows its /Type within its own dictionary.
// Reads and parses a file into doc; false when it does not load.
bool load_doc(const std::string& path, PdfDoc& doc) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::rewind(f);
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size_t(size) + 1)));
    bool read = size > 0 && std::fread(doc.file_data.get(), 1, size_t(size), f) == size_t(size);
    std::fclose(f);
    if (!read)
        return false;
    doc.file_data[size_t(size)] = 0;
    doc.file_len = size;
    return doc_parse(doc, path.c_str());
}

// Every Flate stream the stamp added to the output (numbered above the input's objects), the
// page content streams built around taken-over blocks among them, must pass zlib with its
// checksum and decode to what our reader decodes.
bool added_streams_pass_zlib(const std::string& in, const std::string& out) {
    PdfDoc before, after;
    if (!load_doc(in, before) || !load_doc(out, after))
        return true; // nothing to compare against
    std::vector<uint8_t> scratch, theirs;
    for (const ObjEntry& e : after.objs) {
        if (e.num <= before.max_obj || !e.has_stream || e.in_objstm || e.data_off < 0 ||
            e.data_end < e.data_off)
            continue;
        std::string dict;
        if (!get_obj_dict_text(after, e, dict) || dict.find("/FlateDecode") == std::string::npos)
            continue;
        std::span<const uint8_t> ours;
        if (!decode_stream_filters(after, e, scratch, ours))
            return false;
        const uint8_t* data = after.file_data.get() + e.data_off;
        size_t len = size_t(e.data_end - e.data_off);
        std::vector<uint8_t> plain;
        CryptMethod m;
        if (after.security && stream_crypt_method(after, e, m) && m != CryptMethod::identity) {
            // An encrypted output's streams are compressed first, then encrypted.
            if (!security_decrypt(*after.security, m, e.num, e.gen, data, len, plain))
                return false;
            data = plain.data();
            len = plain.size();
        }
        if (!zlib_inflate(data, len, false, ours.size(), theirs) || theirs.size() != ours.size() ||
            !std::equal(ours.begin(), ours.end(), theirs.begin()))
            return false;
    }
    return true;
}

int load_state(const std::string& path) {
    PdfDoc doc;
    if (!load_doc(path, doc))
        return 0;
    if (!find_pages(doc, path.c_str()))
        return 1;
    std::string dict;
    for (const PageEntry& p : doc.page_list) {
        const ObjEntry* e = find_obj(doc, p.page_obj);
        if (!e || !get_obj_dict_text(doc, *e, dict) || dict.find("/Page") == std::string::npos)
            return 2;
    }
    return 3;
}

// The work folder holds nothing but the input, the output and the picture.
bool holds_only_own_files(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool clean = true;
    while (dirent* ent = readdir(d)) {
        const char* n = ent->d_name;
        if (std::strcmp(n, ".") && std::strcmp(n, "..") && std::strcmp(n, "in.pdf") &&
            std::strcmp(n, "out.pdf") && std::strcmp(n, "picture.png"))
            clean = false;
    }
    closedir(d);
    return clean;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 18))
        return 0;
    const uint8_t options = data[size - 1];
    --size;
    const std::string in = work_dir() + "/in.pdf";
    const std::string out = work_dir() + "/out.pdf";
    std::remove(out.c_str());
    if (!write_bytes(in, data, size))
        std::abort();

    static const int32_t pages[] = {2, 1, 1, 3}; // up to 4 entries are used
    int ok = 0;
    switch (options & 3) {
    case 0:
        ok = orvik_text(in.c_str(), out.c_str(), "Fuzz (\\) \xc3\xa9\nline 2", 10, 20, 12, 255, 0,
                        0, 0.5f, float(options >> 2) * 7.5f);
        break;
    case 1:
        ok = orvik_text_pages(in.c_str(), out.c_str(), "P", -5, 1e4f, options >> 2, 1.5f, pages,
                              1 + (options >> 6));
        break;
    case 2:
        ok = orvik_image(in.c_str(), out.c_str(), picture_path().c_str(), 0, 0,
                         float(options >> 2) / 8, options & 4 ? 1.0f : 0.25f);
        break;
    default:
        ok = orvik_datetime(in.c_str(), out.c_str(), options & 4 ? "DD.MM.YYYY" : nullptr, 1, 1, 0);
        break;
    }
    const char* msg = orvik_last_error();
    if (!msg)
        __builtin_trap();
    if (ok != 0 && ok != 1)
        __builtin_trap();
    if (ok) {
        if (*msg)
            __builtin_trap();
        // The output must keep pages where the input showed each page's /Type within its own
        // dictionary (the rewritten page keeps that dictionary alone). That the output loads
        // at all is required only with ORVIK_FUZZ_STRICT set: on broken input the reader's
        // guesses (an unclosed string, a stream keyword out of place) may read our copy of an
        // object differently from the original.
        int out_state = load_state(out);
        if ((out_state == 1 && load_state(in) == 3) ||
            (out_state == 0 && std::getenv("ORVIK_FUZZ_STRICT")))
            __builtin_trap();
        if (out_state > 0 && !added_streams_pass_zlib(in, out))
            __builtin_trap();
        if (const char* keep = std::getenv("ORVIK_FUZZ_KEEP_OUTPUT")) {
            // Outside the fuzzer: keep the output and its input side by side for qpdf --check.
            static unsigned kept = 0;
            std::string dst =
                std::string(keep) + "/" + std::to_string(getpid()) + "-" + std::to_string(kept++);
            std::rename(out.c_str(), (dst + ".out.pdf").c_str());
            std::rename(in.c_str(), (dst + ".in.pdf").c_str());
        }
    } else {
        if (!*msg || access(out.c_str(), F_OK) == 0)
            __builtin_trap();
    }
    if (!holds_only_own_files(work_dir()))
        __builtin_trap(); // a temporary file was left behind
    return 0;
}
