// load_bench.cpp: how fast the reader loads documents (object table and page list), in MB/s,
// beside `qpdf --check` on the same files: a 3000-page text document, a 50 MB document of
// large image streams, and a hostile file of 200 000 object headers without endobj.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/pdf/doc.h"

namespace {

std::string pdf_of(const std::vector<std::string>& objs) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objs.size(); ++i) {
        at.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t off : at) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string text_document(int pages) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    std::string draw(2000, ' ');
    for (size_t k = 0; k < draw.size(); k += 40)
        std::memcpy(&draw[k], "BT /F1 9 Tf 40 700 Td (Lorem ip) Tj ET\n", 39);
    for (int p = 0; p < pages; ++p) {
        int page = static_cast<int>(o.size()) + 1;
        kids += std::to_string(page) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                    std::to_string(page + 1) + " 0 R >>");
        o.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
                    "\nendstream");
    }
    o[1] = "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>";
    return pdf_of(o);
}

std::string image_document(size_t megabytes) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                  "<< /Type /Page /Parent 2 0 R /Resources << /XObject << "};
    uint32_t seed = 12345;
    size_t per = 4 << 20;
    std::string page_res;
    for (size_t k = 0; k * per < megabytes << 20; ++k) {
        std::string data(per, '\0');
        for (char& c : data) {
            seed = seed * 1103515245 + 12345;
            c = static_cast<char>(seed >> 24);
        }
        int num = static_cast<int>(o.size()) + 1;
        page_res += "/Im" + std::to_string(k) + " " + std::to_string(num) + " 0 R ";
        o.push_back("<< /Type /XObject /Subtype /Image /Width 1024 /Height 1024 "
                    "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                    std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    }
    o[2] += page_res + ">> >> >>";
    return pdf_of(o);
}

std::string hostile_headers(int count) {
    std::string f = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\n2 0 obj\n"
                    "<< /Type /Pages /Kids [3 0 R] >>\n3 0 obj\n<< /Type /Page >>\n";
    for (int k = 4; k < count; ++k)
        f += std::to_string(k) + " 0 obj\n<< /A [1 2 3] /B << /C 1 >>\n";
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void measure(const char* name, const std::string& bytes) {
    double best = 1e9;
    size_t pages = 0;
    for (int run = 0; run < 5; ++run) {
        PdfDoc doc;
        doc.file_data.reset(static_cast<uint8_t*>(std::malloc(bytes.size() + 1)));
        std::memcpy(doc.file_data.get(), bytes.data(), bytes.size());
        doc.file_data[bytes.size()] = 0;
        doc.file_len = static_cast<int64_t>(bytes.size());
        auto t0 = std::chrono::steady_clock::now();
        bool ok = doc_parse(doc, name) && find_pages(doc, name);
        best = std::min(best, seconds_since(t0));
        pages = ok ? doc.page_list.size() : 0;
    }
    std::string path = std::string("/tmp/orvik-load-") + name + ".pdf";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "qpdf --check '" + path + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    double qpdf = seconds_since(t0);
    std::remove(path.c_str());
    double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf("%-22s %8.1f MB %6zu pages  load %8.4f s %8.0f MB/s   qpdf --check %7.3f s%s\n",
                name, mb, pages, best, mb / best, qpdf, rc == -1 ? " (not run)" : "");
}

} // namespace

int main() {
    std::printf("%-22s %11s %12s  %-26s   %s\n", "input", "size", "", "reader (best of 5)", "peer");
    measure("text-3000-pages", text_document(3000));
    measure("images-50MB", image_document(50));
    measure("hostile-200k-headers", hostile_headers(200000));
    return 0;
}
