// test_watermark.cpp: watermark layouts through orvik-stamp: text fitted to the page as
// displayed and along its diagonal, measured on pdftoppm's rendering and pdftotext's boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int stamp(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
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
        // Round letters at the limiting corners: their outlines, not their boxes, touch.
        {"APPROVED --diagonal", 0},
        {"COPY --fit --rotate 45 --margin 15", 15},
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

// The runs of red pixels along row y of a rendering: each run's first and last column.
std::vector<std::pair<int, int>> red_runs(const ts::Raster& r, int y) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < r.w; ++x) {
        if (!ts::is_red(r.at(x, y)))
            continue;
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    return runs;
}

// A picture of w x h red pixels, written as a PNG by hand (stored deflate blocks).
std::string red_png(const std::string& path, int w, int h) {
    std::string raw;
    for (int y = 0; y < h; ++y) {
        raw += '\0';
        for (int x = 0; x < w; ++x)
            raw += std::string("\xff\0\0", 3);
    }
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string body = type + data;
        uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
    };
    std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
    ts::write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                             chunk("IDAT", ts::zlib_compress(raw)) + chunk("IEND", ""));
    return path;
}

TEST_F(Watermark, TilesRepeatAtTheirSpacingWithRowsOffsetByHalfAStep) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
    // 40 x 20 points with gaps of 20 and 10: a step of 60 across and 30 up, one repeat
    // centred on the page.
    std::string png = red_png(dir.file("red.png"), 40, 20);
    ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                    " --tile --spacing 20,10"),
              0);
    expect_clean();
    ts::Raster r = ts::render(out, 1, dir.path);
    ASSERT_EQ(r.w, 300);
    auto centre = red_runs(r, 100), next = red_runs(r, 70), gap = red_runs(r, 85);
    ASSERT_EQ(centre.size(), 5u);
    for (size_t k = 0; k < centre.size(); ++k) {
        EXPECT_NEAR(centre[k].first, 10 + 60 * int(k), 1) << k;
        EXPECT_NEAR(centre[k].second - centre[k].first + 1, 40, 1) << k;
    }
    // The next row up is shifted by half a step; it is clipped by the page at both ends.
    ASSERT_EQ(next.size(), 6u);
    EXPECT_EQ(next.front().first, 0);
    EXPECT_NEAR(next[1].first, 40, 1);
    EXPECT_EQ(next.back().second, 299);
    EXPECT_TRUE(gap.empty()); // between the rows
    // In percent of the page: 10% of 300 and 5% of 200 are gaps of 30 and 10.
    ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                    " --tile --spacing 10%,5%"),
              0);
    auto percent = red_runs(ts::render(out, 1, dir.path), 100);
    ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                    " --tile --spacing 30,10"),
              0);
    EXPECT_EQ(percent, red_runs(ts::render(out, 1, dir.path), 100));
    ASSERT_EQ(percent.size(), 5u); // a step of 70: the end repeats are cut by the page
    EXPECT_EQ(percent.front().first, 0);
    EXPECT_NEAR(percent[2].first, 130, 1);
}

// The runs of green pixels down column x of a rendering.
std::vector<std::pair<int, int>> green_runs_down(const ts::Raster& r, int x) {
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < r.h; ++y) {
        const uint8_t* p = r.at(x, y);
        if (!(p[1] > 180 && p[0] < 110 && p[2] < 110))
            continue;
        if (!runs.empty() && runs.back().second == y - 1)
            runs.back().second = y;
        else
            runs.emplace_back(y, y);
    }
    return runs;
}

TEST_F(Watermark, TiledRowsTurnWithTheStamp) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
    // "HH" at 20 points in a green box padded by 2: 32.88 points along the text, 22.94
    // across it. Turned by 90 degrees the rows run up the page: down the centre column the
    // boxes come every 32.88 + 10 points with gaps of 10 between them.
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " HH --size 20 --color 255,0,0 --tile --rotate 90 --spacing 10,6 --box "
                    "--padding 2 --box-color 0,255,0"),
              0);
    expect_clean();
    ts::Raster r = ts::render(out, 1, dir.path);
    auto runs = green_runs_down(r, 150);
    ASSERT_GE(runs.size(), 4u);
    // Inside the page the text's red splits a box's green; join what lies within one box.
    std::vector<std::pair<int, int>> boxes;
    for (auto run : runs) {
        if (!boxes.empty() && run.first - boxes.back().second < 8)
            boxes.back().second = run.second;
        else
            boxes.push_back(run);
    }
    ASSERT_GE(boxes.size(), 4u);
    for (size_t k = 1; k + 1 < boxes.size(); ++k) {
        EXPECT_NEAR(boxes[k].second - boxes[k].first + 1, 32.88, 1.5) << k;
        EXPECT_NEAR(boxes[k + 1].first - boxes[k].first, 42.88, 1.5) << k;
    }
}

// A page rendered over its whole media box, where ts::render shows the crop box only.
ts::Raster render_media(const std::string& pdf, int page, const std::string& dir) {
    ts::Raster r;
    std::string prefix = dir + "/media", p = std::to_string(page);
    if (ts::run("pdftoppm -r 72 -f " + p + " -l " + p + " -singlefile " + quote(pdf) + " " +
                quote(prefix) + " 2>/dev/null") != 0)
        return r;
    std::string ppm = ts::read_file(prefix + ".ppm");
    int maxval = 0, used = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &r.w, &r.h, &maxval, &used) != 3)
        return {};
    r.px = ppm.substr(static_cast<size_t>(used) + 1);
    return r;
}

TEST_F(Watermark, TiledTextIsOneFormClippedByTheVisibleBox) {
    // Pages of every shape, each with its own drawing.
    const int pages = 100;
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        kids += std::to_string(o.size() + 1) + " 0 R ";
        o.push_back(std::string("<< /Type /Page /Parent 2 0 R ") +
                    k_shapes[p % std::size(k_shapes)].dict + " /Contents " +
                    std::to_string(o.size() + 2) + " 0 R >>");
        o.push_back(ts::stream_obj(
            "/Filter /FlateDecode",
            ts::zlib_compress("0 0 1 rg 200 300 50 50 re f % page " + std::to_string(p) + "\n")));
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    std::string input = ts::make_pdf(o);
    ts::write_file(in, input);
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " CONFIDENTIAL --tile --size 30 --spacing 40,40 --color 255,0,0"),
              0);
    expect_clean();
    std::string pdf = ts::read_file(out);
    size_t forms = 0;
    for (size_t at = pdf.find("/Subtype /Form"); at != std::string::npos;
         at = pdf.find("/Subtype /Form", at + 1))
        ++forms;
    EXPECT_EQ(forms, 1u);
    // A repeat costs a few bytes, not its glyphs: the file grows by little a page, even when
    // no two pages are the same size and each needs its own placement.
    double growth = double(pdf.size() - input.size()) / pages;
    EXPECT_LE(growth, 300) << growth;
    std::vector<std::string> distinct = o;
    for (int p = 0; p < pages; ++p)
        distinct[static_cast<size_t>(2 + 2 * p)] =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(595 + p) + " 842] " +
            "/Contents " + std::to_string(4 + 2 * p) + " 0 R >>";
    std::string other = dir.file("distinct.pdf"), other_out = dir.file("distinct-out.pdf");
    ts::write_file(other, ts::make_pdf(distinct));
    ASSERT_EQ(stamp("text " + quote(other) + " " + quote(other_out) +
                    " CONFIDENTIAL --tile --size 30 --spacing 40,40 --color 255,0,0"),
              0);
    // The pages' record of their stamps (its entries in each page, the shared dictionary) is
    // the same for every stamp, tiled or not; the tiling's own cost is what stays.
    const std::string tiled = ts::read_file(other_out);
    double record = 0;
    for (const char* key : {" /PieceInfo ", " /LastModified (D:"}) {
        for (size_t at = tiled.find(key); at != std::string::npos; at = tiled.find(key, at + 1))
            record += static_cast<double>(tiled.find_first_of("R)", at) + 1 - at);
    }
    double each = (double(tiled.size() - ts::read_file(other).size()) - record) / pages;
    EXPECT_LE(each, 300) << each;
    // Every page is covered to its edges (within a gap and a descender), and the text is
    // found.
    for (size_t p = 0; p < std::size(k_shapes); ++p) {
        ts::Raster r = ts::render(out, static_cast<int>(p + 1), dir.path);
        ts::InkBox b = ts::red_box(r);
        ASSERT_FALSE(b.empty()) << k_shapes[p].name;
        EXPECT_LE(b.x0, 50) << k_shapes[p].name;
        EXPECT_LE(b.y0, 50) << k_shapes[p].name;
        EXPECT_GE(b.x1, r.w - 51) << k_shapes[p].name;
        EXPECT_GE(b.y1, r.h - 51) << k_shapes[p].name;
        EXPECT_NE(ts::pdf_text(out, static_cast<int>(p + 1)).find("CONFIDENTIAL"),
                  std::string::npos);
    }
    // The cropped page (page 5) over its media box: no ink outside the crop box.
    ts::Raster p5 = render_media(out, 5, dir.path);
    ASSERT_EQ(p5.w, 595);
    ts::InkBox inside = ts::red_box(p5);
    // The crop box [100 150 400 500] in pixels from the top-left: x 100..400, y 342..692.
    EXPECT_GE(inside.x0, 99);
    EXPECT_LE(inside.x1, 400);
    EXPECT_GE(inside.y0, 341);
    EXPECT_LE(inside.y1, 692);
}

TEST_F(Watermark, TilesOfAPageNumberAreDrawnOnEachPage) {
    ts::write_file(in, shaped_pages());
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " 'page {page}' --placeholders --tile --size 20 --spacing 30,30"),
              0);
    expect_clean();
    for (int p = 1; p <= 3; ++p) {
        std::string text = ts::pdf_text(out, p), want = "page " + std::to_string(p);
        size_t count = 0;
        for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1))
            ++count;
        EXPECT_GE(count, 20u) << p;
    }
}

bool near_colour(const uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) <= 24 && std::abs(p[1] - g) <= 24 && std::abs(p[2] - b) <= 24;
}

TEST_F(Watermark, OutlinesStrokeTheGlyphsInTheirColour) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] >>"}));
    struct Case {
        const char* opts;
        int inside[3], stroke[3]; // the stem's middle, and just inside its outer edge
    };
    const Case cases[] = {
        {"--color 255,0,0 --outline 6 --outline-color 0,0,255", {255, 0, 0}, {0, 0, 255}},
        {"--color none --outline 6 --outline-color '#0000ff'", {255, 255, 255}, {0, 0, 255}},
        {"--color 0,0,255 --outline 6", {0, 0, 255}, {0, 0, 255}}, // the text's colour
        // Opacity applies to the fill and the stroke alike.
        {"--color 255,0,0 --outline 6 --outline-color 0,0,255 --opacity 0.5",
         {255, 128, 128},
         {128, 128, 255}},
        // A fitted text keeps the outline's width in points.
        {"--color 255,0,0 --outline 6 --outline-color 0,0,255 --fit --size 200 --anchor "
         "bottom-left --margin 50",
         {255, 0, 0},
         {0, 0, 255}},
    };
    for (const Case& c : cases) {
        std::string args = "text " + quote(in) + " " + quote(out) + " H " + c.opts;
        if (!std::strstr(c.opts, "--fit"))
            args += " --size 200 --at 50,50";
        ASSERT_EQ(stamp(args), 0) << c.opts;
        expect_clean();
        ts::Raster r = ts::render(out, 1, dir.path);
        ASSERT_EQ(r.w, 400);
        // Across the H's left stem, 30 points above the baseline.
        int y = 300 - 80, a = 0;
        while (a < r.w && near_colour(r.at(a, y), 255, 255, 255))
            ++a;
        int b = a;
        while (b < r.w && !near_colour(r.at(b, y), 255, 255, 255))
            ++b;
        if (c.inside[1] == 255) // hollow: the stroke ends where the white inside begins
            b = a + 24;
        ASSERT_LT(a, 100) << c.opts;
        // The stem starts 79 thousandths of the size right of the origin; the stroke straddles
        // its edge.
        EXPECT_NEAR(a, 50 + 0.079 * 200 - 3, 1.5) << c.opts;
        const uint8_t *edge = r.at(a + 2, y), *mid = r.at((a + b) / 2, y);
        EXPECT_TRUE(near_colour(edge, c.stroke[0], c.stroke[1], c.stroke[2]))
            << c.opts << ": " << int(edge[0]) << "," << int(edge[1]) << "," << int(edge[2]);
        EXPECT_TRUE(near_colour(mid, c.inside[0], c.inside[1], c.inside[2]))
            << c.opts << ": " << int(mid[0]) << "," << int(mid[1]) << "," << int(mid[2]);
    }
}

TEST_F(Watermark, BoxesSitBehindTheStampInTheirColours) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] >>"}));
    // "BOXED" at 40 points from 50,100: its block reaches from 91.3 to 129.2 up (the
    // descender and the ascender), so a padding of 10 makes the box 40..200 across and
    // 81.3..139.2 up: pixel rows 161 to 219 from the top.
    struct Probe {
        int x, y;   // a pixel, from the top-left
        int rgb[3]; // its colour
    };
    struct Case {
        const char* opts;
        std::vector<Probe> probes;
    };
    const std::string base = " --size 40 --at 50,100 --color 255,0,0 --box --padding 10";
    const Case cases[] = {
        {" --box-color 255,255,0 --border 4 --border-color 0,0,255",
         {{45, 190, {255, 255, 0}}, {40, 190, {0, 0, 255}}, {30, 190, {255, 255, 255}}}},
        // The box's own opacity, whatever the stamp's.
        {" --box-color 255,255,0 --box-opacity 0.5", {{45, 190, {255, 255, 128}}}},
        {" --box-color 0,0,255 --opacity 0.5 --box-opacity 1", {{45, 190, {0, 0, 255}}}},
        // A rounded corner leaves the corner's pixel white; the side's middle is filled.
        {" --box-color 0,255,0 --radius 12",
         {{41, 217, {255, 255, 255}}, {41, 190, {0, 255, 0}}, {45, 165, {0, 255, 0}}}},
        {" --box-color 0,255,0", {{41, 217, {0, 255, 0}}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) + " BOXED" + base + c.opts), 0)
            << c.opts;
        expect_clean();
        ts::Raster r = ts::render(out, 1, dir.path);
        ASSERT_EQ(r.w, 400);
        if (!std::strstr(c.opts, "--opacity")) { // half-transparent red on blue is purple
            EXPECT_GT(ts::red_box(r).count, 200) << c.opts << ": the text is drawn over the box";
        }
        for (const Probe& p : c.probes) {
            const uint8_t* px = r.at(p.x, p.y);
            EXPECT_TRUE(near_colour(px, p.rgb[0], p.rgb[1], p.rgb[2]))
                << c.opts << " at " << p.x << "," << p.y << ": " << int(px[0]) << "," << int(px[1])
                << "," << int(px[2]);
        }
    }
    // Under an opaque page the box is hidden with the text; multiplied, it shows through (and
    // the red text on the green box multiplies to black).
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] "
                                     "/Contents 4 0 R >>",
                                     ts::stream_obj("", "1 1 1 rg 0 0 400 300 re f")}));
    for (const char* mode : {" --under", " --under --blend multiply"}) {
        ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) + " BOXED" + base +
                        " --box-color 0,255,0" + mode),
                  0);
        ts::Raster r = ts::render(out, 1, dir.path);
        bool multiplied = std::strstr(mode, "multiply") != nullptr;
        EXPECT_EQ(near_colour(r.at(45, 190), 0, 255, 0), multiplied) << mode;
        if (!multiplied) {
            EXPECT_TRUE(ts::red_box(r).empty()) << mode;
        }
    }
}

TEST_F(Watermark, BoxesGoWithPicturesPagesAndTiles) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
    std::string png = red_png(dir.file("red.png"), 40, 20);
    // A 40 x 20 picture at 100,100 in a green box 5 points wider on each side.
    ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                    " --at 100,100 --box --padding 5 --box-color 0,255,0"),
              0);
    ts::Raster r = ts::render(out, 1, dir.path);
    EXPECT_TRUE(near_colour(r.at(97, 200 - 110), 0, 255, 0));
    EXPECT_TRUE(near_colour(r.at(120, 200 - 110), 255, 0, 0));
    EXPECT_TRUE(near_colour(r.at(93, 200 - 110), 255, 255, 255));
    // The page of another PDF (the picture's stamped page) in a box, at half size.
    std::string pdf_stamp = dir.file("stamp.pdf");
    ASSERT_EQ(std::rename(out.c_str(), pdf_stamp.c_str()), 0);
    ASSERT_EQ(stamp("pdf " + quote(in) + " " + quote(out) + " " + quote(pdf_stamp) +
                    " --scale 0.5 --box --padding 4 --box-color 0,0,255"),
              0);
    expect_clean();
    r = ts::render(out, 1, dir.path);
    EXPECT_TRUE(near_colour(r.at(1, 200 - 50), 0, 0, 255)); // the 150 x 100 page, grown by 4
    EXPECT_TRUE(near_colour(r.at(152, 200 - 50), 0, 0, 255));
    EXPECT_TRUE(near_colour(r.at(157, 200 - 50), 255, 255, 255));
    EXPECT_TRUE(near_colour(r.at(60, 200 - 55), 255, 0, 0)); // the picture, on the box
    // Tiled, each repeat has its box: the green between the red repeats along a row.
    ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                    " --tile --spacing 20,10 --box --padding 5 --box-color 0,255,0"),
              0);
    expect_clean();
    r = ts::render(out, 1, dir.path);
    EXPECT_TRUE(near_colour(r.at(127, 100), 0, 255, 0));     // 3 points left of a repeat
    EXPECT_TRUE(near_colour(r.at(120, 100), 255, 255, 255)); // between two boxes
    EXPECT_TRUE(near_colour(r.at(150, 100), 255, 0, 0));
}

// The numbers of the first "/KEY [" array in the text, up to its "]".
std::vector<double> array_after(const std::string& text, const std::string& key) {
    std::vector<double> v;
    size_t at = text.find("/" + key + " [");
    if (at == std::string::npos)
        return v;
    const char* p = text.c_str() + at + key.size() + 3;
    char* end = nullptr;
    for (double x = std::strtod(p, &end); end != p; x = std::strtod(p, &end)) {
        v.push_back(x);
        p = end;
    }
    return v;
}

TEST_F(Watermark, LinksCoverTheStampAndTurnWithIt) {
    // Page 2 has a link already, in an array object; page 3 one in its own array.
    ts::write_file(
        in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Annots 6 0 R >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Annots [7 0 R] >>",
                          "[7 0 R]",
                          "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI "
                          "(https://old.example/) >> >>"}));
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " BOXED --size 40 --at 50,100 --placeholders "
                    "--link 'https://example.com/doc?page={page}&q=(a)'"),
              0);
    expect_clean();
    std::string urls;
    ts::run("pdfinfo -url " + quote(out), &urls);
    for (int p = 1; p <= 3; ++p)
        EXPECT_NE(urls.find(std::to_string(p) + "  Annotation    https://example.com/doc?page=" +
                            std::to_string(p) + "&q=(a)"),
                  std::string::npos)
            << urls;
    // The links already there stay, on both pages.
    EXPECT_NE(urls.find("2  Annotation    https://old.example/"), std::string::npos) << urls;
    EXPECT_NE(urls.find("3  Annotation    https://old.example/"), std::string::npos) << urls;
    // An upright stamp's link is its block: the text's advance, from the descender (the
    // bottom of "p", 218 thousandths) to the ascender (the top of "d", 729).
    std::string qdf = dir.file("qdf.pdf");
    ASSERT_EQ(ts::run("qpdf --qdf --object-streams=disable " + quote(out) + " " + quote(qdf)), 0);
    std::string text = ts::read_file(qdf);
    std::vector<double> rect = array_after(text.substr(text.find("example.com/doc") - 400), "Rect");
    ASSERT_EQ(rect.size(), 4u);
    double width = (667 + 778 + 667 + 667 + 722) * 40 / 1000.0; // BOXED in Helvetica
    EXPECT_NEAR(rect[0], 50, 0.01);
    EXPECT_NEAR(rect[1], 100 - 0.218 * 40, 0.05);
    EXPECT_NEAR(rect[2], 50 + width, 0.05);
    EXPECT_NEAR(rect[3], 100 + 0.729 * 40, 0.05);
    // A turned stamp's link is a quadrilateral turned with it, inside the rectangle.
    ASSERT_EQ(stamp("text " + quote(in) + " " + quote(out) +
                    " BOXED --size 40 --at 50,100 --rotate 30 --link https://example.com/ "
                    "--pages 1"),
              0);
    ASSERT_EQ(ts::run("qpdf --qdf --object-streams=disable " + quote(out) + " " + quote(qdf)), 0);
    text = ts::read_file(qdf);
    std::string annot = text.substr(text.find("/Subtype /Link") - 300, 600);
    std::vector<double> quad = array_after(annot, "QuadPoints");
    rect = array_after(annot, "Rect");
    ASSERT_EQ(quad.size(), 8u) << annot;
    ASSERT_EQ(rect.size(), 4u);
    // Upper-left, upper-right, lower-left, lower-right: the top edge rises at 30 degrees and
    // is as long as the text.
    EXPECT_NEAR(std::atan2(quad[3] - quad[1], quad[2] - quad[0]), 30 * M_PI / 180, 1e-3);
    EXPECT_NEAR(std::hypot(quad[3] - quad[1], quad[2] - quad[0]), width, 0.05);
    EXPECT_NEAR(std::hypot(quad[0] - quad[4], quad[1] - quad[5]), (0.729 + 0.218) * 40, 0.05);
    for (int k = 0; k < 4; ++k) {
        EXPECT_GE(quad[2 * k], rect[0] - 0.01);
        EXPECT_LE(quad[2 * k], rect[2] + 0.01);
        EXPECT_GE(quad[2 * k + 1], rect[1] - 0.01);
        EXPECT_LE(quad[2 * k + 1], rect[3] + 0.01);
    }
    // The lower-left corner is the text's origin less its descender, turned.
    EXPECT_NEAR(quad[4], 50 + 0.218 * 40 * std::sin(M_PI / 6), 0.05);
    EXPECT_NEAR(quad[5], 100 - 0.218 * 40 * std::cos(M_PI / 6), 0.05);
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
        {text + "--tile --fit", "--tile"},
        {text + "--tile --spacing 10", "--spacing"},
        {text + "--tile --spacing -5,5", "--spacing"},
        {text + "--spacing 5,5", "--spacing"},
        {text + "--outline 0", "--outline"},
        {text + "--outline-color 1,2", "--outline-color"},
        {text + "--color none", "--color none"},
        {pdf + "--outline 2", "--outline"},
        {text + "--box --padding -1", "--padding"},
        {text + "--box --box-color 300,0,0", "--box-color"},
        {text + "--box --box-opacity 1.5", "--box-opacity"},
        {text + "--box --border x", "--border"},
        {text + "--box --border-color 0,0", "--border-color"},
        {text + "--box --radius -3", "--radius"},
        {text + "--radius 3", "--radius"},
        {text + "--link ftp://example.com/", "--link"},
        {text + "--link example.com", "--link"},
        {text + "--link 'https://exa mple.com/'", "--link"},
        {text + "--link https:///path", "--link"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(stamp(c.args, &err), 2) << c.args;
        EXPECT_NE(err.find(c.option), std::string::npos) << c.args << ": " << err;
        EXPECT_FALSE(ts::file_exists(out)) << c.args;
    }
}

} // namespace
