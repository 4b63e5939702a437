// limits_bench.cpp: inputs at the edge of what a stamp call meets, and the call on each, for
// scripts/limits.sh to time with /usr/bin/time. Two steps, so that the measured process does
// only the stamping:
//   limits_bench make CASE DIR   writes DIR/CASE.pdf (and whatever else the case needs)
//   limits_bench run CASE DIR    stamps it into DIR/CASE.out.pdf; prints the result
// Cases: pages (100 000 pages under one node), tree (100 000 pages, 100 to a node), big (about 1
// GiB of image streams), nested (a dictionary 100 000 levels deep), text (a 1 MiB stamp text),
// pagelist (1 000 000 listed pages on the 100 000-page document), headers (200 000 object headers
// and no endobj), strings (100 000 object headers, each opening a string that holds the next).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/orvik.h"

namespace {

constexpr int k_pages = 100000;
constexpr int k_depth = 100000;
constexpr int k_headers = 200000;
constexpr int k_string_nest = 100000;
constexpr int k_list = 1000000;
constexpr int k_big_streams = 16;
constexpr size_t k_big_stream_bytes = size_t(64) << 20;

// Writes objects in order with a cross-reference table; object numbers start at 1.
struct PdfWriter {
    FILE* f;
    std::vector<long> offsets;
    explicit PdfWriter(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {
        if (!f) {
            std::perror(path.c_str());
            std::exit(2);
        }
        std::fputs("%PDF-1.4\n", f);
    }
    void object(const std::string& body) {
        offsets.push_back(std::ftell(f));
        std::fprintf(f, "%zu 0 obj\n", offsets.size());
        std::fwrite(body.data(), 1, body.size(), f);
        std::fputs("\nendobj\n", f);
    }
    void finish() {
        long xref = std::ftell(f);
        std::fprintf(f, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size() + 1);
        for (long off : offsets)
            std::fprintf(f, "%010ld 00000 n \n", off);
        std::fprintf(f, "trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n",
                     offsets.size() + 1, xref);
        std::fclose(f);
    }
};

std::string stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// Catalogue, a flat page tree, and `count` pages each with its own small content stream.
void make_pages(const std::string& path, int count) {
    PdfWriter w(path);
    w.object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    kids.reserve(size_t(count) * 12);
    for (int i = 0; i < count; ++i)
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    w.object("<< /Type /Pages /Count " + std::to_string(count) + " /Kids [" + kids + "] >>");
    for (int i = 0; i < count; ++i) {
        w.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                 std::to_string(4 + 2 * i) + " 0 R >>");
        w.object(stream("", "BT /F1 12 Tf 72 720 Td (" + std::to_string(i + 1) + ") Tj ET"));
    }
    w.finish();
}

// The same pages in a two-level tree: the root over 1 000 nodes of 100 pages each.
void make_tree(const std::string& path) {
    constexpr int per_node = 100, nodes = k_pages / per_node;
    PdfWriter w(path);
    w.object("<< /Type /Catalog /Pages 2 0 R >>");
    // Objects: 1 catalogue, 2 root, 3 .. 2 + nodes the nodes, then page and content pairs.
    std::string kids;
    for (int n = 0; n < nodes; ++n)
        kids += std::to_string(3 + n) + " 0 R ";
    w.object("<< /Type /Pages /Count " + std::to_string(k_pages) + " /Kids [" + kids + "] >>");
    const int first_page = 3 + nodes;
    for (int n = 0; n < nodes; ++n) {
        std::string node_kids;
        for (int k = 0; k < per_node; ++k)
            node_kids += std::to_string(first_page + 2 * (n * per_node + k)) + " 0 R ";
        w.object("<< /Type /Pages /Parent 2 0 R /Count " + std::to_string(per_node) +
                 " /MediaBox [0 0 595 842] /Kids [" + node_kids + "] >>");
    }
    for (int i = 0; i < k_pages; ++i) {
        w.object("<< /Type /Page /Parent " + std::to_string(3 + i / per_node) + " 0 R /Contents " +
                 std::to_string(first_page + 2 * i + 1) + " 0 R >>");
        w.object(stream("", "BT /F1 12 Tf 72 720 Td (" + std::to_string(i + 1) + ") Tj ET"));
    }
    w.finish();
}

// One page drawing 16 images of 64 MiB each, stored without a filter.
void make_big(const std::string& path) {
    PdfWriter w(path);
    w.object("<< /Type /Catalog /Pages 2 0 R >>");
    w.object("<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    std::string xobjects, draw;
    for (int i = 0; i < k_big_streams; ++i) {
        xobjects += "/Im" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
        draw +=
            "q 100 0 0 100 0 " + std::to_string(i * 40) + " cm /Im" + std::to_string(i) + " Do Q\n";
    }
    w.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
             "/Resources << /XObject << " +
             xobjects + ">> >> >>");
    w.object(stream("", draw));
    // 4096 x 5461 RGB samples, 67 092 480 bytes, close to 64 MiB.
    const int width = 4096, height = int(k_big_stream_bytes / (4096 * 3));
    std::string pixels(size_t(width) * height * 3, '\0');
    uint32_t x = 1;
    for (int i = 0; i < k_big_streams; ++i) {
        for (size_t k = 0; k < pixels.size(); k += 4096) {
            x = x * 1664525u + 1013904223u;
            std::memset(&pixels[k], int(x >> 24), std::min<size_t>(4096, pixels.size() - k));
        }
        w.object(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                            " /Height " + std::to_string(height) +
                            " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                        pixels));
    }
    w.finish();
}

// A page whose dictionary holds a value nested k_depth dictionaries deep, and an array of the
// same depth in its resources.
void make_nested(const std::string& path) {
    PdfWriter w(path);
    w.object("<< /Type /Catalog /Pages 2 0 R >>");
    w.object("<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    std::string deep, arr;
    for (int i = 0; i < k_depth; ++i)
        deep += "<< /D ";
    deep += "1";
    for (int i = 0; i < k_depth; ++i)
        deep += " >>";
    arr = std::string(k_depth, '[') + std::string(k_depth, ']');
    w.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Deep " + deep +
             " /Resources << /Font << >> /Deeper " + arr + " >> >>");
    w.finish();
}

// A small valid document followed by object headers whose objects never end.
void make_headers(const std::string& path) {
    make_pages(path, 1);
    FILE* f = std::fopen(path.c_str(), "ab");
    for (int i = 0; i < k_headers; ++i)
        std::fprintf(f, "%d 0 obj\n<< /Type /Page /Parent 2 0 R /Contents [4 0 R\n", 10 + i);
    std::fclose(f);
}

// A small valid document followed by object headers nested in one another's strings.
void make_strings(const std::string& path) {
    make_pages(path, 1);
    FILE* f = std::fopen(path.c_str(), "ab");
    for (int i = 0; i < k_string_nest; ++i)
        std::fprintf(f, "%d 0 obj << /A (", 10 + i);
    std::fputs("x", f);
    for (int i = 0; i < k_string_nest; ++i)
        std::fputs(")>>", f);
    std::fputs("\nendobj\n", f);
    std::fclose(f);
}

int run(const std::string& which, const std::string& dir) {
    const std::string pages_pdf = dir + "/pages.pdf";
    const std::string in = which == "text"       ? dir + "/text.pdf"
                           : which == "pagelist" ? pages_pdf
                                                 : dir + "/" + which + ".pdf";
    const std::string out = dir + "/" + which + ".out.pdf";
    int rc = 0;
    if (which == "text") {
        std::string text;
        text.reserve(1 << 20);
        for (int line = 0; text.size() < (1u << 20); ++line)
            text += "line " + std::to_string(line) + " with (brackets) and \xc3\xa9\n";
        rc = orvik_text(in.c_str(), out.c_str(), text.c_str(), 10, 800, 8, 0, 0, 0, 1, 0);
    } else if (which == "pagelist") {
        // Every page listed ten times, last page first.
        std::vector<int32_t> list(k_list);
        for (int i = 0; i < k_list; ++i)
            list[size_t(i)] = k_pages - (i % k_pages);
        rc =
            orvik_text_pages(in.c_str(), out.c_str(), "listed", 10, 10, 10, 1, list.data(), k_list);
    } else {
        rc = orvik_text(in.c_str(), out.c_str(), "LIMIT", 10, 10, 12, 255, 0, 0, 0.5f, 0);
    }
    std::printf("%s: %d %s\n", which.c_str(), rc, rc ? "stamped" : orvik_last_error());
    return rc ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: limits_bench make|run CASE DIR\n");
        return 2;
    }
    const std::string step = argv[1], which = argv[2], dir = argv[3];
    if (step == "run")
        return run(which, dir);
    if (which == "pages" || which == "pagelist")
        make_pages(dir + "/pages.pdf", k_pages);
    else if (which == "tree")
        make_tree(dir + "/tree.pdf");
    else if (which == "big")
        make_big(dir + "/big.pdf");
    else if (which == "nested")
        make_nested(dir + "/nested.pdf");
    else if (which == "text")
        make_pages(dir + "/text.pdf", 3);
    else if (which == "headers")
        make_headers(dir + "/headers.pdf");
    else if (which == "strings")
        make_strings(dir + "/strings.pdf");
    else
        return 2;
    return 0;
}
