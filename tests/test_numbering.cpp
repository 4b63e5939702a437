// test_numbering.cpp: a batch numbered across its files: {bates:...}, {docpage} and {docpages}
// run on in the order the files are given whatever the threads do, the manifest says what
// each file got, and a failed file stops the numbering.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

using ts::quote;

// A file of `pages` pages, each saying which file and page it is.
std::string document(int pages, int seed) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        kids += std::to_string(4 + 2 * p) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                    std::to_string(5 + 2 * p) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        std::string draw = "BT /F1 10 Tf 20 150 Td (file ";
        draw.append(std::to_string(seed)).append(" page ").append(std::to_string(p + 1));
        o.push_back(ts::stream_obj("", draw.append(") Tj ET")));
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return ts::make_pdf(o);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

struct Batch {
    ts::TempDir dir;
    std::vector<std::string> inputs;
    std::vector<int> pages;
    std::string out_dir = dir.file("out");

    explicit Batch(int files) {
        for (int k = 0; k < files; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "doc-%02d.pdf", k);
            inputs.push_back(dir.file(name));
            pages.push_back(1 + (k * 7) % 4);
            ts::write_file(inputs.back(), document(pages.back(), k));
        }
    }

    int run(std::string* err) {
        std::string args = "text";
        for (const std::string& in : inputs)
            args.append(" ").append(quote(in));
        return ts::run(quote(k_tool) + " " + args + " --out-dir " + quote(out_dir) +
                           " '{bates:AB:100:6} {docpage}/{docpages}' --placeholders "
                           "--continue-numbers --jobs 8 --quiet --manifest " +
                           quote(dir.file("m.csv")) + " --time 2027-01-01 2>&1 >/dev/null",
                       err);
    }
};

// 20 files on 8 threads: the numbers run on without a gap in the order given, and the
// manifest lists each file's pages and numbers.
TEST(Numbering, RunsOnAcrossTheFilesInOrder) {
    if (!ts::have_tool("pdftotext"))
        GTEST_SKIP() << "pdftotext is needed";
    Batch b(20);
    std::string err;
    ASSERT_EQ(b.run(&err), 0) << err;
    int total = 0;
    for (int p : b.pages)
        total += p;
    std::vector<std::string> rows = lines_of(ts::read_file(b.dir.file("m.csv")));
    ASSERT_EQ(rows.size(), b.inputs.size() + 1);
    EXPECT_EQ(rows[0], "input,output,pages,first,last,status");
    int n = 0;
    for (size_t k = 0; k < b.inputs.size(); ++k) {
        const std::string out = b.out_dir + "/" + b.inputs[k].substr(b.inputs[k].rfind('/') + 1);
        std::string row = b.inputs[k];
        for (const std::string& field : {out, std::to_string(b.pages[k]), std::to_string(n + 1),
                                         std::to_string(n + b.pages[k]), std::string("stamped")})
            row.append(",").append(field);
        EXPECT_EQ(rows[k + 1], row);
        for (int p = 1; p <= b.pages[k]; ++p) {
            ++n;
            char want[64];
            std::snprintf(want, sizeof want, "AB%06d %d/%d", 99 + n, n, total);
            std::string text = ts::pdf_text(out, p);
            EXPECT_NE(text.find(want), std::string::npos) << out << " page " << p << ": " << text;
        }
    }
}

// A file that fails stops the numbering: it and every file after it are not stamped, their
// rows say why, and the status is 1.
TEST(Numbering, AFailedFileStopsTheNumbering) {
    Batch b(6);
    ts::write_file(b.inputs[3], "%PDF-1.4\nnot a document\n");
    std::string err;
    EXPECT_EQ(b.run(&err), 1);
    EXPECT_NE(err.find(b.inputs[3] + ": failed: "), std::string::npos) << err;
    std::vector<std::string> rows = lines_of(ts::read_file(b.dir.file("m.csv")));
    ASSERT_EQ(rows.size(), 7u);
    for (size_t k = 0; k < b.inputs.size(); ++k) {
        const std::string out = b.out_dir + "/" + b.inputs[k].substr(b.inputs[k].rfind('/') + 1);
        EXPECT_EQ(ts::file_exists(out), k < 3) << out;
        if (k < 3)
            EXPECT_NE(rows[k + 1].find(",stamped"), std::string::npos) << rows[k + 1];
        else if (k == 3)
            EXPECT_NE(rows[k + 1].find(",failed: "), std::string::npos) << rows[k + 1];
        else
            EXPECT_NE(rows[k + 1].find("not stamped: the numbering stopped at " + b.inputs[3]),
                      std::string::npos)
                << rows[k + 1];
    }
}

} // namespace
