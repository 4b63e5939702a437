// test_batch.cpp: orvik-stamp stamping several inputs into one folder with a pool of threads:
// the exit status and the message of each file that fails, the outputs (identical whatever the
// number of threads, and identical to stamping each file on its own), and the usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

// A document of `pages` pages, each with its own small Flate content stream.
std::string document(int pages, int seed) {
    std::vector<std::string> o;
    o.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(4 + 2 * p) + " 0 R ";
    o.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    o.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
    for (int p = 0; p < pages; ++p) {
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                    std::to_string(5 + 2 * p) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        std::string draw = "BT /F1 10 Tf 20 150 Td (file " + std::to_string(seed) + " page " +
                           std::to_string(p + 1) + ") Tj ET";
        o.push_back(ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(draw)));
    }
    return ts::make_pdf(o);
}

struct Outcome {
    int status = 0;
    std::string err;
};

Outcome stamp(const std::string& args, const ts::TempDir& dir) {
    Outcome r;
    std::string err_file = dir.file("stderr.txt");
    r.status = ts::run(k_tool + " " + args + " 2>" + err_file + " </dev/null");
    r.err = ts::read_file(err_file);
    return r;
}

class Batch : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::vector<std::string> inputs;

    void SetUp() override {
        for (int k = 0; k < 12; ++k) {
            inputs.push_back(dir.file("doc-" + std::to_string(k) + ".pdf"));
            ts::write_file(inputs.back(), document(1 + k % 5, k));
        }
    }
    std::string input_list() const {
        std::string s;
        for (const std::string& in : inputs)
            s += in + " ";
        return s;
    }
};

TEST_F(Batch, OutputsDoNotDependOnTheNumberOfThreads) {
    Outcome one = stamp("text " + input_list() + "--out-dir " + dir.file("one") +
                            " 'Batch (1)' --jobs 1 --at 20,20 --opacity 0.5",
                        dir);
    Outcome eight = stamp("text " + input_list() + "--out-dir " + dir.file("eight") +
                              " 'Batch (1)' --jobs 8 --at 20,20 --opacity 0.5",
                          dir);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(eight.status, 0) << eight.err;
    // Not a terminal: no progress line, only the summary.
    EXPECT_NE(eight.err.find("stamped 12 of 12 files (33 pages)"), std::string::npos) << eight.err;
    EXPECT_EQ(eight.err.find('\r'), std::string::npos);
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::string name = "doc-" + std::to_string(k) + ".pdf";
        // Each page records the moment of its stamp, which the runs take from the clock.
        std::string a = ts::without_id(ts::undated(ts::read_file(dir.file("one/" + name))));
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, ts::without_id(ts::undated(ts::read_file(dir.file("eight/" + name))))) << name;
        // The same bytes as stamping the file on its own.
        std::string single = dir.file("single.pdf");
        ASSERT_EQ(
            stamp("text " + inputs[k] + " " + single + " 'Batch (1)' --at 20,20 --opacity 0.5", dir)
                .status,
            0);
        EXPECT_EQ(a, ts::without_id(ts::undated(ts::read_file(single)))) << name;
    }
    if (ts::have_tool("qpdf")) {
        EXPECT_TRUE(ts::qpdf_clean(dir.file("eight/doc-4.pdf")));
    }
    if (ts::have_tool("pdftotext")) {
        EXPECT_NE(ts::pdf_text(dir.file("eight/doc-4.pdf"), 5).find("Batch (1)"),
                  std::string::npos);
    }
}

TEST_F(Batch, OneBadFileIsReportedAndTheOthersGoOn) {
    std::string garbage = dir.file("garbage.pdf");
    ts::write_file(garbage, "this is not a PDF at all\n");
    std::string missing = dir.file("missing.pdf");
    // Page 3 is out of range for the one-page inputs only.
    Outcome r = stamp("text " + input_list() + garbage + " " + missing + " --out-dir " +
                          dir.file("out") + " X --jobs 4 --pages 3",
                      dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("orvik-stamp: " + garbage + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("orvik-stamp: " + missing + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("orvik-stamp: " + inputs[0] + ": page 3 is out of range"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stamped 6 of 14 files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("8 failed"), std::string::npos) << r.err;
    for (size_t k = 0; k < inputs.size(); ++k) {
        bool has_page_3 = 1 + k % 5 >= 3;
        EXPECT_EQ(ts::file_exists(dir.file("out/doc-" + std::to_string(k) + ".pdf")), has_page_3)
            << k;
    }
    EXPECT_FALSE(ts::file_exists(dir.file("out/garbage.pdf")));
}

TEST_F(Batch, PictureStampsMatchTheSingleFileMode) {
    std::string png = std::string(ORVIK_CORPUS) + "/png/16bit-003.png";
    if (!ts::file_exists(png))
        GTEST_SKIP() << "corpus not available";
    Outcome r = stamp("image " + input_list() + "--out-dir " + dir.file("out") + " " + png +
                          " --jobs 6 --quiet --opacity 0.4",
                      dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // --quiet: neither progress nor summary
    std::string single = dir.file("single.pdf");
    ASSERT_EQ(stamp("image " + inputs[7] + " " + single + " " + png + " --opacity 0.4", dir).status,
              0);
    EXPECT_EQ(ts::without_id(ts::undated(ts::read_file(dir.file("out/doc-7.pdf")))),
              ts::without_id(ts::undated(ts::read_file(single))));
}

TEST_F(Batch, UsageErrors) {
    std::string twin_dir = dir.file("twin");
    ASSERT_EQ(ts::run("mkdir -p " + twin_dir), 0);
    ts::write_file(twin_dir + "/doc-0.pdf", document(1, 99));
    std::string out = " --out-dir " + dir.file("out");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"text " + inputs[0] + " " + twin_dir + "/doc-0.pdf" + out + " X",
         "two inputs are named doc-0.pdf"},
        {"text " + inputs[0] + " " + dir.file("o.pdf") + " X --jobs 2",
         "apply with --out-dir only"},
        {"text " + inputs[0] + out + " X --jobs 0", "bad value for --jobs"},
        {"text " + inputs[0] + out, "takes IN... TEXT"},
        {"datetime" + out, "takes IN..."},
        {"text - " + inputs[0] + out + " X", "standard input cannot be one of several inputs"},
        {"text " + inputs[0] + " " + dir.file("o.pdf") + " X --in-place",
         "--jobs, --quiet, --in-place, --continue-numbers and --manifest apply with --out-dir "
         "only"},
    };
    for (const Case& c : cases) {
        Outcome r = stamp(c.args, dir);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_FALSE(ts::file_exists(dir.file("out")));
    // An output folder that cannot be made fails the run before any file is stamped.
    Outcome r = stamp("text " + inputs[0] + " --out-dir " + inputs[1] + " X", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create the output folder"), std::string::npos) << r.err;
}

// An output folder that is an input's own would replace the input by its stamped copy: only
// with --in-place, however the folder is spelled.
TEST_F(Batch, TheFolderOfAnInputNeedsInPlace) {
    const std::string before = ts::read_file(inputs[3]);
    for (const std::string& same : {dir.path, dir.path + "/.",
                                    dir.path + "/../" + dir.path.substr(dir.path.rfind('/') + 1)}) {
        Outcome r = stamp("text " + inputs[3] + " " + inputs[4] + " --out-dir " + same + " X", dir);
        EXPECT_EQ(r.status, 2) << same;
        EXPECT_NE(r.err.find("--out-dir " + same + " is the folder of " + inputs[3] +
                             "; its stamped copy would replace it (add --in-place"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ts::read_file(inputs[3]), before);
    }
    // A folder beside the inputs is fine without it.
    EXPECT_EQ(
        stamp("text " + inputs[3] + " --out-dir " + dir.file("beside") + " X --quiet", dir).status,
        0);
    Outcome r = stamp("text " + inputs[3] + " " + inputs[4] + " --out-dir " + dir.path +
                          " 'IN PLACE' --in-place --quiet",
                      dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ts::read_file(inputs[3]), before);
    EXPECT_TRUE(ts::qpdf_clean(inputs[3]));
    EXPECT_NE(ts::pdf_text(inputs[3], 1).find("IN PLACE"), std::string::npos);
    EXPECT_NE(ts::pdf_text(inputs[3], 1).find("file 3 page 1"), std::string::npos);
}

} // namespace
