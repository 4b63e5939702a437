// test_watermark.cpp: watermark layouts through orvik-stamp: text fitted to the page as
// displayed and along its diagonal, measured on pdftoppm's rendering and pdftotext's boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int stamp(const std::string& args, std::string* err = nullptr) {
    std::string text;
    int st = ts::run(quote(k_tool) + " " + args + " 2>&1 >/dev/null", &text);
    if (err)
        *err = text;
    return st;
}

// The sizes a watermark meets: A4, Letter, A3 landscape, A4 shown turned by /Rotate 90, and an
// A4 page cropped to a box that starts away from the origin.
struct PageShape {
    const char* name;
    const char* dict; // the page's boxes and rotation
};
constexpr PageShape k_shapes[] = {
    {"A4", "/MediaBox [0 0 595 842]"},
    {"Letter", "/MediaBox [0 0 612 792]"},
    {"A3 landscape", "/MediaBox [0 0 1191 842]"},
    {"A4 turned", "/MediaBox [0 0 595 842] /Rotate 90"},
    {"cropped", "/MediaBox [0 0 595 842] /CropBox [100 150 400 500]"},
};

std::string shaped_pages() {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const PageShape& s : k_shapes) {
        kids += std::to_string(o.size() + 1) + " 0 R ";
        o.push_back(std::string("<< /Type /Page /Parent 2 0 R ") + s.dict + " >>");
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(std::size(k_shapes)) +
           " >>";
    return ts::make_pdf(o);
}

// The distances from the red ink to the displayed page's edges, in points (72 dpi pixels).
struct Gaps {
    double left, top, right, bottom;
};

Gaps ink_gaps(const ts::Raster& r) {
    ts::InkBox b = ts::red_box(r);
    if (b.empty())
        return {-1, -1, -1, -1};
    return {double(b.x0), double(b.y0), double(r.w - 1 - b.x1), double(r.h - 1 - b.y1)};
}

class Watermark : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");

    void SetUp() override {
        if (!ts::have_tool("pdftoppm") || !ts::have_tool("pdftotext") || !ts::have_tool("qpdf"))
            GTEST_SKIP() << "pdftoppm, pdftotext or qpdf not installed";
    }
    void expect_clean() {
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
    }
    // Each page's ink keeps inside the margin on every side (a pixel of anti-aliasing aside)
    // and touches it, within 2 points, on at least one side of the axis that limits the size.
    void expect_fitted(const std::string& what, double margin) {
        for (size_t p = 0; p < std::size(k_shapes); ++p) {
            ts::Raster r = ts::render(out, static_cast<int>(p + 1), dir.path);
            ASSERT_GT(r.w, 0);
            Gaps g = ink_gaps(r);
            std::string where = what + " on " + k_shapes[p].name;
            ASSERT_GE(g.left, 0) << where << ": no ink";
            for (double side : {g.left, g.top, g.right, g.bottom})
                EXPECT_GE(side, margin - 1) << where;
            double across = std::min(g.left, g.right), down = std::min(g.top, g.bottom);
            EXPECT_LE(std::min(across, down), margin + 2)
                << where << ": gaps " << g.left << " " << g.top << " " << g.right << " "
                << g.bottom;
        }
    }
};

TEST_F(Watermark, FitAndDiagonalFillThePageAsDisplayed) {
    ts::write_file(in, shaped_pages());
    struct Case {
        const char* opts;
        double margin;
    };
    const Case cases[] = {
        {"DRAFT --diagonal", 0},
        {"'DRAFT COPY' --diagonal --margin 5% --font Times-Bold", -1}, // margin from the page
        {"CONFIDENTIAL --fit --rotate 30 --margin 20", 20},
        {"$'Two lines\\nof text' --fit --align center --margin 10", 10},
        {"WATERMARK --fit --anchor top-left --margin 12", 12},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) + " " + c.opts + " --color 255,0,0"),
                  0)
            << c.opts;
        expect_clean();
        if (c.margin >= 0) {
            expect_fitted(c.opts, c.margin);
            continue;
        }
        // 5% of each page's displayed width and height.
        for (size_t p = 0; p < std::size(k_shapes); ++p) {
            ts::Raster r = ts::render(out, static_cast<int>(p + 1), dir.path);
            Gaps g = ink_gaps(r);
            double mx = r.w * 0.05, my = r.h * 0.05;
            EXPECT_GE(std::min(g.left, g.right), mx - 1) << k_shapes[p].name;
            EXPECT_GE(std::min(g.top, g.bottom), my - 1) << k_shapes[p].name;
            EXPECT_LE(std::min(std::min(g.left, g.right) - mx, std::min(g.top, g.bottom) - my), 2)
                << k_shapes[p].name;
        }
    }
    // An anchored fit sits in its corner: the ink starts at the margin on the left and the top.
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " WATERMARK --fit --anchor top-left --margin 12 --color 255,0,0"),
              0);
    Gaps g = ink_gaps(ts::render(out, 2, dir.path));
    EXPECT_NEAR(g.left, 12, 2.5);
}

TEST_F(Watermark, DiagonalTextIsFoundAlongTheDiagonal) {
    ts::write_file(in, shaped_pages());
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) + " DRAFT --diagonal"), 0);
    std::string words;
    ts::run("pdftotext -bbox " + quote(out) + " -", &words);
    size_t from = 0;
    for (size_t p = 0; p < std::size(k_shapes); ++p) {
        size_t to = words.find("</page>", from);
        ASSERT_NE(to, std::string::npos);
        std::string page = words.substr(from, to - from);
        from = to + 7;
        // pdftotext cuts turned text into pieces, in an order of its own; they hold the letters,
        // and their centres rise from lower-left to upper-right at the angle of the diagonal.
        std::string letters;
        std::vector<std::pair<double, double>> at; // each piece's centre, y from the top
        for (size_t w = page.find("<word"); w != std::string::npos; w = page.find("<word", w + 1)) {
            double x0, y0, x1, y1;
            ASSERT_EQ(std::sscanf(page.c_str() + w,
                                  "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0,
                                  &y0, &x1, &y1),
                      4);
            size_t gt = page.find('>', w), lt = page.find('<', gt);
            letters += page.substr(gt + 1, lt - gt - 1);
            at.emplace_back((x0 + x1) / 2, (y0 + y1) / 2);
        }
        std::sort(letters.begin(), letters.end());
        EXPECT_EQ(letters, "ADFRT") << k_shapes[p].name;
        if (p == 0 && at.size() >= 2) {
            std::sort(at.begin(), at.end());
            double rise = at.front().second - at.back().second;
            EXPECT_NEAR(std::atan2(rise, at.back().first - at.front().first),
                        std::atan2(842.0, 595.0), 0.1);
        }
    }
}

TEST_F(Watermark, FitsWithoutTheCappingSizeGrowToThePage) {
    // The same text fitted on a page twice as wide is drawn twice as large.
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 800 800] >>"}));
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) + " HELLO --fit --color 255,0,0"), 0);
    ts::InkBox a = ts::red_box(ts::render(out, 1, dir.path)),
               b = ts::red_box(ts::render(out, 2, dir.path));
    EXPECT_NEAR((b.x1 - b.x0) / double(a.x1 - a.x0), 2.0, 0.02);
    // With --size smaller than the fitted size, the size given.
    ASSERT_EQ(
        stamp("text " + quote(in) + " " + quote(out) + " HELLO --fit --size 20 --color 255,0,0"),
        0);
    ts::InkBox c = ts::red_box(ts::render(out, 1, dir.path)),
               d = ts::red_box(ts::render(out, 2, dir.path));
    EXPECT_NEAR(c.x1 - c.x0, d.x1 - d.x0, 1);
    EXPECT_LT(c.x1 - c.x0, 80); // "HELLO" at 20 points is about 67 points wide
}

// Options that take a bad value, or that do not go with the stamp: a usage error that names
// the option, and no output.
TEST_F(Watermark, BadValuesAreUsageErrors) {
    ts::write_file(in, shaped_pages());
    std::string png = dir.file("p.png");
    struct Case {
        std::string args;
        const char* option;
    };
    const std::string text = "text " + quote(in) + " " + quote(out) + " X ";
    const std::string pdf = "pdf " + quote(in) + " " + quote(out) + " " + quote(in) + " ";
    const Case cases[] = {
        {text + "--diagonal --rotate 10", "--diagonal"},
        {pdf + "--diagonal", "--diagonal"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(stamp(c.args, &err), 2) << c.args;
        EXPECT_NE(err.find(c.option), std::string::npos) << c.args << ": " << err;
        EXPECT_FALSE(ts::file_exists(out)) << c.args;
    }
}

} // namespace
