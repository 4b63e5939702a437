// test_extras.cpp: the optional stamp features end to end, through orvik-stamp and through the
// job record: placement on the page as displayed, anchors and alignment, placeholders,
// underlays, artifacts and strict text, checked with pdftoppm, pdftotext, mutool and qpdf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "orvik/base/error.h"
#include "orvik/driver.h"
#include "orvik/stamp/font_metrics.h"
#include "orvik/stamp/layout.h"
#include "orvik/stamp/page_view.h"
#include "orvik/stamp/placeholders.h"
#include "png/png_codec.h"
#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int stamp(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
}

using ts::InkBox;
using ts::is_red;
using ts::Raster;
using ts::red_box;
using ts::render;

bool have_readers() {
    return ts::have_tool("pdftoppm") && ts::have_tool("pdftotext") && ts::have_tool("qpdf");
}

// Six pages shown in different ways: /Rotate 0, 90, 180, 270; -90 on a page whose media box
// starts at 100,50 and whose crop box is smaller still; and 90 inherited, with the media box,
// from a node between the page and the root.
std::string displayed_pages() {
    std::vector<std::string> o(12);
    o[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R] /Count 6 >>";
    const char* rot[] = {"0", "90", "180", "270"};
    for (int k = 0; k < 4; ++k)
        o[2 + k] = std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Rotate ") +
                   rot[k] + " >>";
    o[6] = "<< /Type /Page /Parent 2 0 R /MediaBox [100 50 400 250] /CropBox [120 60 380 240 ] "
           "/Rotate -90 >>";
    o[7] = "<< /Type /Pages /Parent 2 0 R /Kids [9 0 R] /Count 1 /Rotate 90 /MediaBox [50 50 "
           "350 250] >>";
    o[8] = "<< /Type /Page /Parent 8 0 R >>";
    return ts::make_pdf(o);
}

class Extras : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");

    void SetUp() override {
        if (!have_readers())
            GTEST_SKIP() << "pdftoppm, pdftotext or qpdf not installed";
    }
    std::string io() const { return "text " + quote(in) + " " + quote(out) + " "; }
    void expect_clean() {
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
    }
    // A w x h picture of red pixels with the given alpha, written into the test's folder.
    std::string red_png(int w, int h, uint8_t alpha) {
        std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
        for (size_t k = 0; k < rgba.size(); k += 4) {
            rgba[k] = 255;
            rgba[k + 3] = alpha;
        }
        std::string png = dir.file("red.png");
        EXPECT_EQ(ko_png_write(png.c_str(), w, h, rgba.data()), 1);
        return png;
    }
    // Stamps `job` (its output written as %s) with --shared and without, and checks that the
    // shared form is drawn without a word from poppler and puts the red ink of each of the
    // first `pages` pages where the per-page stamp puts it.
    void expect_shared_draws_as_per_page(std::string job, int pages) {
        std::string one = dir.file("one.pdf");
        size_t at = job.find("%s");
        std::string shared = job, single = job;
        shared.replace(at, 2, quote(out));
        single.replace(at, 2, quote(one));
        ASSERT_EQ(stamp(shared + " --shared"), 0) << job;
        ASSERT_EQ(stamp(single), 0) << job;
        expect_clean();
        EXPECT_NE(ts::read_file(out).find("/Subtype /Form"), std::string::npos) << job;
        std::string errors;
        ts::run("pdftoppm -r 9 " + quote(out) + " " + quote(dir.file("all")) + " 2>&1", &errors);
        EXPECT_EQ(errors, "") << job;
        for (int page = 1; page <= pages; ++page) {
            Raster a = render(out, page, dir.path), b = render(one, page, dir.path, "b");
            ASSERT_GT(a.w, 0);
            EXPECT_EQ(a.w, b.w);
            EXPECT_FALSE(red_box(a).empty()) << job << " page " << page;
            // Anti-aliased edges may differ by a shade; the pixels that are red do not move.
            InkBox ra = red_box(a), rb = red_box(b);
            EXPECT_NEAR(ra.x0, rb.x0, 1) << job << " page " << page;
            EXPECT_NEAR(ra.y0, rb.y0, 1) << job << " page " << page;
            EXPECT_NEAR(ra.x1, rb.x1, 1) << job << " page " << page;
            EXPECT_NEAR(ra.y1, rb.y1, 1) << job << " page " << page;
            EXPECT_NEAR(static_cast<double>(ra.count), static_cast<double>(rb.count),
                        rb.count * 0.05 + 3)
                << job << " page " << page;
        }
    }
};

// "Hp" at 20 points: the H reaches the ascender, the p the descender, so the ink fills the
// block's height; across, the ink starts 1.66 points right of the block (the H's side bearing).
constexpr double k_ink_left = 1.66, k_ink_right = 0.66;
constexpr double k_block_w = (722 + 556) * 20 / 1000.0, k_asc = 14.58, k_desc = 4.36;

TEST_F(Extras, UprightAnchorsLandOnTheDisplayedPage) {
    ts::write_file(in, displayed_pages());
    struct Case {
        std::string opts;
        // Expected ink edges in the displayed page (pixels from the top-left), from its size.
        double (*left)(double w), (*top)(double h);
    };
    const Case cases[] = {
        {"--upright --at 30,40", [](double) { return 30 + k_ink_left; },
         [](double h) { return h - 40 - k_asc; }},
        {"--upright --anchor top-left --margin 10", [](double) { return 10 + k_ink_left; },
         [](double) { return 10.0; }},
        {"--upright --anchor bottom-right --margin 10",
         [](double w) { return w - 10 - k_block_w + k_ink_left; },
         [](double h) { return h - 10 - k_desc - k_asc; }},
        {"--upright --anchor top-right --margin 10%",
         [](double w) { return w * 0.9 - k_block_w + k_ink_left; },
         [](double h) { return h * 0.1; }},
        {"--upright --anchor center", [](double w) { return w / 2 - k_block_w / 2 + k_ink_left; },
         [](double h) { return h / 2 - (k_asc + k_desc) / 2; }},
        {"--upright --anchor bottom --at 0,20",
         [](double w) { return w / 2 - k_block_w / 2 + k_ink_left; },
         [](double h) { return h - 20 - k_desc - k_asc; }},
    };
    // The displayed size of each page: its visible box, turned.
    const int sizes[6][2] = {{300, 200}, {200, 300}, {300, 200},
                             {200, 300}, {180, 260}, {200, 300}};
    for (const Case& c : cases) {
        ASSERT_EQ(stamp(io() + "Hp --size 20 --color 255,0,0 " + c.opts), 0) << c.opts;
        expect_clean();
        for (int page = 1; page <= 6; ++page) {
            Raster r = render(out, page, dir.path);
            ASSERT_EQ(r.w, sizes[page - 1][0]) << c.opts << " page " << page;
            ASSERT_EQ(r.h, sizes[page - 1][1]) << c.opts << " page " << page;
            InkBox b = red_box(r);
            ASSERT_FALSE(b.empty()) << c.opts << " page " << page;
            EXPECT_NEAR(b.x0, c.left(r.w), 2.0)
                << c.opts << " page " << page << ts::helvetica_note();
            EXPECT_NEAR(b.y0, c.top(r.h), 2.0)
                << c.opts << " page " << page << ts::helvetica_note();
            // Upright: wider than high, and the p's descender at the bottom right.
            EXPECT_NEAR(b.x1 - b.x0, k_block_w - k_ink_left - k_ink_right, 2.0)
                << c.opts << " page " << page << ts::helvetica_note();
            bool tail_right = false;
            for (int x = (b.x0 + b.x1) / 2; x <= b.x1; ++x)
                tail_right = tail_right || is_red(r.at(x, b.y1));
            EXPECT_TRUE(tail_right) << c.opts << " page " << page << ": not upright";
        }
    }
}

TEST_F(Extras, UprightPicturesSitInTheDisplayedCorner) {
    const std::string png = red_png(30, 20, 255);
    // The six turned pages, and a page whose crop box reaches past its media box on three
    // sides: what shows is the part inside both, 250 by 200.
    std::string clipped = dir.file("clipped.pdf");
    ts::write_file(clipped, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
                                          "/CropBox [-50 -50 250 400] >>"}));
    ts::write_file(in, displayed_pages());
    for (const std::string& file : {in, clipped}) {
        for (const char* corner : {"top-left", "bottom-right"}) {
            ASSERT_EQ(stamp("image " + quote(file) + " " + quote(out) + " " + quote(png) +
                            " --upright --margin 10 --anchor " + corner),
                      0);
            expect_clean();
            int pages = file == in ? 6 : 1;
            for (int page = 1; page <= pages; ++page) {
                Raster r = render(out, page, dir.path);
                if (file == clipped) {
                    EXPECT_EQ(r.w, 250);
                    EXPECT_EQ(r.h, 200);
                }
                InkBox b = red_box(r);
                bool top_left = std::string(corner) == "top-left";
                EXPECT_NEAR(b.x0, top_left ? 10 : r.w - 40, 1) << corner << " page " << page;
                EXPECT_NEAR(b.y0, top_left ? 10 : r.h - 30, 1) << corner << " page " << page;
                EXPECT_NEAR(b.x1 - b.x0, 29, 1) << corner << " page " << page;
                EXPECT_NEAR(b.y1 - b.y0, 19, 1) << corner << " page " << page;
            }
        }
    }
}

TEST_F(Extras, WithoutUprightTheStampTurnsWithThePage) {
    ts::write_file(in, displayed_pages());
    ASSERT_EQ(stamp(io() + "Hp --size 20 --color 255,0,0 --anchor top-left"), 0);
    // On the page turned by 90 degrees the top-left of the unrotated page is shown top right,
    // and the text runs downwards.
    Raster r = render(out, 2, dir.path);
    InkBox b = red_box(r);
    ASSERT_FALSE(b.empty());
    EXPECT_GT(b.y1 - b.y0, b.x1 - b.x0);
    EXPECT_GT(b.x0, r.w / 2);
    EXPECT_LT(b.y1, r.h / 2);
}

TEST_F(Extras, AlignedLinesShareTheirEdgeOrCentre) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] >>"}));
    for (const char* align : {"center", "right"}) {
        // The second line alone is red: its position against the first line's, drawn in blue.
        ASSERT_EQ(stamp(io() + quote(std::string("MMMMMMMM\nII")) + " --size 30 --color 255,0,0 " +
                        "--anchor center --align " + align),
                  0);
        std::string one = dir.file("one.pdf");
        ASSERT_EQ(stamp("text " + quote(in) + " " + quote(one) + " MMMMMMMM --size 30 " +
                        "--color 255,0,0 --anchor center"),
                  0);
        InkBox both = red_box(render(out, 1, dir.path));
        InkBox first = red_box(render(one, 1, dir.path));
        ASSERT_FALSE(both.empty());
        ASSERT_FALSE(first.empty());
        // The block with two lines is as wide as the first line and centred on the page.
        EXPECT_NEAR(both.x0, first.x0, 1.5) << align << ts::helvetica_note();
        EXPECT_NEAR(both.x1, first.x1, 1.5) << align << ts::helvetica_note();
        EXPECT_NEAR((both.x0 + both.x1) / 2.0, 200, 3) << align << ts::helvetica_note();
        Raster r = render(out, 1, dir.path);
        InkBox second;
        for (int y = both.y1 - 15; y <= both.y1; ++y)
            for (int x = 0; x < r.w; ++x)
                if (is_red(r.at(x, y))) {
                    second.x0 = std::min(second.x0, x);
                    second.x1 = std::max(second.x1, x);
                }
        double centre = (second.x0 + second.x1) / 2.0;
        if (std::string(align) == "center")
            EXPECT_NEAR(centre, (both.x0 + both.x1) / 2.0, 2) << ts::helvetica_note();
        else // the I's side bearing is 2.8 points
            EXPECT_NEAR(second.x1, both.x1, 4) << ts::helvetica_note();
    }
}

// Right-aligned lines end where the text extraction of a reader, with its own Helvetica
// metrics, says they end: the widths table agrees with it for every WinAnsi character.
TEST_F(Extras, WidthsAgreeWithAReadersHelvetica) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>"}));
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x21; c < 0x7F; ++c)
        cps.push_back(c);
    for (uint32_t c : {0x20AC, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030,
                       0x160,  0x2039, 0x152, 0x17D,  0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                       0x2013, 0x2014, 0x2DC, 0x2122, 0x161,  0x203A, 0x153,  0x17E,  0x178})
        cps.push_back(c);
    for (uint32_t c = 0xA1; c <= 0xFF; ++c)
        if (c != 0xAD) // the soft hyphen, which extraction drops
            cps.push_back(c);
    std::string text;
    for (size_t k = 0; k < cps.size(); ++k) {
        if (k && k % 12 == 0)
            text += '\n';
        uint32_t c = cps[k];
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    ASSERT_EQ(stamp(io() + quote(text) + " --strict-text --align right --size 10 --at 20,280"), 0);
    std::string layout;
    ts::run("pdftotext -bbox-layout " + quote(out) + " - 2>/dev/null", &layout);
    std::vector<double> ends;
    for (size_t at = layout.find("<line "); at != std::string::npos;
         at = layout.find("<line ", at + 1)) {
        size_t x = layout.find("xMax=\"", at);
        ASSERT_NE(x, std::string::npos);
        ends.push_back(std::atof(layout.c_str() + x + 6));
    }
    ASSERT_EQ(ends.size(), (cps.size() + 11) / 12);
    for (double e : ends)
        EXPECT_NEAR(e, ends[0], 0.02);
}

TEST_F(Extras, PlaceholdersNumberEveryPage) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int p = 0; p < 4; ++p) {
        kids += std::to_string(3 + p) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>");
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 4 >>";
    ts::write_file(in, ts::make_pdf(o));
    ASSERT_EQ(
        stamp(io() +
              quote("Page {page} of {pages}\n{page:roman} {page:ROMAN} {bates:ACME-:98:5} "
                    "{{x}} {date:YYYY}") +
              " --placeholders --pages 2-4 --at 10,150 --size 10 --time 2031-06-15T12:00:00Z"),
        0);
    expect_clean();
    const char* year = "2031"; // mid-June: the same year in every time zone
    EXPECT_EQ(ts::pdf_text(out, 1).find("Page"), std::string::npos);
    const char* expect[] = {"Page 2 of 4\nii II ACME-00098 {x} ",
                            "Page 3 of 4\niii III ACME-00099 {x} ",
                            "Page 4 of 4\niv IV ACME-00100 {x} "};
    for (int p = 2; p <= 4; ++p)
        EXPECT_NE(ts::pdf_text(out, p).find(std::string(expect[p - 2]) + year), std::string::npos)
            << ts::pdf_text(out, p);
    // Without the option the braces are plain text.
    ASSERT_EQ(stamp(io() + quote("{page} {{") + " --pages 1"), 0);
    EXPECT_NE(ts::pdf_text(out, 1).find("{page} {{"), std::string::npos);

    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {"{nope}", "unknown placeholder {nope} in stamp text"},
        {"{page", "unclosed placeholder in stamp text"},
        {"a } b", "unmatched \"}\" in stamp text"},
        {"{bates:X:1:0}", "unknown placeholder {bates:X:1:0}"},
        {"{bates:X:-1:3}", "unknown placeholder {bates:X:-1:3}"},
        {"{page:greek}", "unknown placeholder {page:greek}"},
    };
    for (const Bad& b : bad) {
        std::string err;
        EXPECT_EQ(stamp(io() + quote(b.text) + " --placeholders", &err), 1) << b.text;
        EXPECT_NE(err.find(b.message), std::string::npos) << b.text << ": " << err;
    }
    std::string err;
    EXPECT_EQ(stamp("image " + quote(in) + " " + quote(out) + " x.png --placeholders", &err), 2);
}

TEST(ExtrasPieces, PlaceholderValues) {
    EXPECT_EQ(roman_numeral(1994, false), "mcmxciv");
    EXPECT_EQ(roman_numeral(3999, true), "MMMCMXCIX");
    EXPECT_EQ(roman_numeral(4000, false), "4000");
    time_t when = 86400 * 365; // early 1971 everywhere
    EXPECT_EQ(
        expand_placeholders("{date:YYYY}|{bates::0:3}|{bates:a:b:7:2}|}}{{", {5, 9, 12}, when),
        "1971|011|a:b18|}{");
    EXPECT_TRUE(placeholders_vary_by_page("x {bates:A:1:2}"));
    EXPECT_FALSE(placeholders_vary_by_page("{pages} {date:YYYY} {{page}}"));
}

TEST(ExtrasPieces, RotateIsNormalisedAsReadersShowIt) {
    const std::pair<double, int> cases[] = {{0, 0},       {90, 90},   {-90, 270}, {450, 90},
                                            {-720, 0},    {270, 270}, {45, 0},    {100, 0},
                                            {180.0, 180}, {1e300, 0}};
    for (auto [v, r] : cases)
        EXPECT_EQ(normalise_rotate(v), r) << v;
}

TEST_F(Extras, UnderlayIsHiddenByOpaquePagesUnlessMultiplied) {
    // A page painted white all over, with a black bar across its middle.
    std::string draw = "1 1 1 rg 0 0 300 200 re f 0 0 0 rg 0 90 300 20 re f";
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
                                     "/Contents 4 0 R >>",
                                     ts::stream_obj("", draw)}));
    const std::string png = red_png(40, 40, 255);
    struct Case {
        std::string opts;
        bool red_shows;
        bool bar_stays_black;
    };
    const Case cases[] = {
        {"", true, false},
        {"--under", false, true},
        {"--under --blend multiply", true, true},
        {"--blend multiply", true, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(stamp("image " + quote(in) + " " + quote(out) + " " + quote(png) +
                        " --anchor center " + c.opts),
                  0)
            << c.opts;
        expect_clean();
        Raster r = render(out, 1, dir.path);
        ASSERT_EQ(r.w, 300);
        InkBox b = red_box(r);
        EXPECT_EQ(!b.empty(), c.red_shows) << c.opts;
        if (c.red_shows) {
            EXPECT_NEAR(b.x0, 130, 1) << c.opts;
            EXPECT_NEAR(b.y0, 80, 1) << c.opts;
        }
        const uint8_t* mid = r.at(150, 100); // on the bar, under the picture
        EXPECT_EQ(mid[0] < 60, c.bar_stays_black) << c.opts << ": " << int(mid[0]);
        std::string pdf = ts::read_file(out);
        EXPECT_EQ(pdf.find("/BM /Multiply") != std::string::npos,
                  c.opts.find("multiply") != std::string::npos)
            << c.opts;
    }
}

TEST_F(Extras, UnderlayOfContentKeptAsStored) {
    // A stream with a filter the reader does not decode stays as it is, between the stamp
    // and a closing stream.
    std::string data = "0 0 1 rg 10 10 50 50 re f";
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
                                     "/Contents 4 0 R >>",
                                     ts::stream_obj("/Filter /JBIG2Decode", data)}));
    ASSERT_EQ(stamp(io() + "Under --under"), 0);
    std::string pdf = ts::read_file(out);
    std::string page = ts::object_text(pdf, 3);
    EXPECT_NE(page.find("/Contents [7 0 R 4 0 R 8 0 R]"), std::string::npos) << page;
    std::string first = ts::stream_data(pdf, 7);
    EXPECT_EQ(first.substr(first.size() - 3), "\nq\n");
    EXPECT_NE(first.find("(Under) Tj"), std::string::npos);
    EXPECT_NE(ts::object_text(pdf, 8).find("stream\n\nQ\n"), std::string::npos);
    EXPECT_NE(ts::object_text(pdf, 4).find(data), std::string::npos);
}

// The mutool trace of page 1, which shows marked content as layers.
std::string trace(const std::string& pdf) {
    std::string out;
    ts::run("mutool trace " + quote(pdf) + " 1 2>/dev/null", &out);
    return out;
}

TEST_F(Extras, ArtifactEnclosesTheStampOnly) {
    if (!ts::have_tool("mutool"))
        GTEST_SKIP() << "mutool not installed";
    std::string draw = "BT /F1 12 Tf 20 20 Td (Body) Tj ET";
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
                                     "/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                                     ts::stream_obj("", draw),
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    for (const char* where : {"", " --under"}) {
        ASSERT_EQ(stamp(io() + "Zq --at 50,100 --artifact" + where), 0) << where;
        expect_clean();
        // mutool shows marked content as layers: the stamp's glyphs lie inside the Artifact
        // layer, the page's own text outside it.
        std::string t = trace(out);
        size_t open = t.find("<layer name=\"Artifact\"/>");
        size_t close = t.find("<end_layer/>", open);
        ASSERT_NE(open, std::string::npos) << t;
        ASSERT_NE(close, std::string::npos) << t;
        size_t stamp_glyph = t.find("unicode=\"Z\"");
        size_t body_glyph = t.find("unicode=\"B\"");
        EXPECT_TRUE(stamp_glyph > open && stamp_glyph < close) << where;
        EXPECT_TRUE(body_glyph < open || body_glyph > close) << where;
        std::string content = ts::stream_data(ts::read_file(out), 8);
        EXPECT_NE(content.find("/Artifact << /Type /Pagination >> BDC\nq\n"), std::string::npos);
        EXPECT_NE(content.find("ET\nQ\nEMC\n"), std::string::npos);
    }
}

TEST_F(Extras, StrictTextNamesTheCharacterTheFontLacks) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
    struct Case {
        std::string text;
        int status;
        std::string shown_or_error;
    };
    const Case cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac"
         "5 \xe2\x80\x94 \xe2\x80\x9cok\xe2\x80\x9d",
         0,
         "caf\xc3\xa9 \xe2\x82\xac"
         "5 \xe2\x80\x94 \xe2\x80\x9cok\xe2\x80\x9d"},
        {"ok\nno \xd0\x96 here", 1,
         "stamp text has a character the font cannot show: U+0416 (\xd0\x96)"},
        {"\xf0\x9f\x98\x80", 1, "U+1F600"},
        {"latin-1 \xe9 byte", 0, "latin-1 \xc3\xa9 byte"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(stamp(io() + quote(c.text) + " --strict-text --at 10,100 --size 12", &err),
                  c.status)
            << c.text << ": " << err;
        if (c.status == 0)
            EXPECT_NE(ts::pdf_text(out).find(c.shown_or_error), std::string::npos)
                << ts::pdf_text(out);
        else
            EXPECT_NE(err.find(c.shown_or_error), std::string::npos) << err;
    }
    // Without the option such text is still written, as bytes.
    EXPECT_EQ(stamp(io() + quote("no \xd0\x96 here")), 0);
}

// The job record directly: a fixed moment for {date:...}, and the default result unchanged by
// a record whose features are all off.
TEST_F(Extras, JobRecordFeatures) {
    ts::write_file(in, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
    StampJob job;
    job.text = "{date:%Y-%m-%d} {page}/{pages}";
    job.opacity = 1;
    job.y = 100;
    job.features.placeholders = true;
    job.features.now = 86400 * 400; // early February 1971 in every time zone
    job.features.now_given = true;
    ASSERT_EQ(execute_stamp(in.c_str(), out.c_str(), &job), 1) << error_text();
    EXPECT_NE(ts::pdf_text(out).find("1971-02-0"), std::string::npos) << ts::pdf_text(out);
    EXPECT_NE(ts::pdf_text(out).find(" 1/1"), std::string::npos);
    job.features.margin = NAN;
    EXPECT_EQ(execute_stamp(in.c_str(), out.c_str(), &job), 0);
    EXPECT_STREQ(error_text(), "invalid number argument");
}

// A document of n pages that share one resources object, each with its own compressed
// content stream: pages 3.., contents after them, the font and resources at 3 + 2n.
std::string many_pages(int n) {
    std::vector<std::string> o(static_cast<size_t>(2 * n + 4));
    o[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    kids.reserve(static_cast<size_t>(n) * 10);
    int res = 2 * n + 4, font = 2 * n + 3;
    for (int p = 0; p < n; ++p) {
        int page = 3 + p, content = 3 + n + p;
        kids += std::to_string(page) + " 0 R ";
        o[static_cast<size_t>(page - 1)] =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
            std::to_string(content) + " 0 R /Resources " + std::to_string(res) + " 0 R >>";
        std::string draw;
        for (int line = 0; line < 12; ++line)
            draw += "BT /F1 9 Tf 20 " + std::to_string(180 - 12 * line) + " Td (Page " +
                    std::to_string(p + 1) + " line " + std::to_string(line) + ") Tj ET\n";
        o[static_cast<size_t>(content - 1)] =
            ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(draw));
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    o[static_cast<size_t>(font - 1)] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
    o[static_cast<size_t>(res - 1)] = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
    return ts::make_pdf(o);
}

TEST_F(Extras, SharedStampGrowsAManyPageFileByLittle) {
    const int n = 10000;
    std::string pdf = many_pages(n);
    ts::write_file(in, pdf);
    ASSERT_EQ(stamp(io() + "Confidential --shared --anchor bottom-right --margin 20 --opacity 0.5"),
              0);
    std::string result = ts::read_file(out);
    double growth = (static_cast<double>(result.size()) - static_cast<double>(pdf.size())) / n;
    EXPECT_LT(growth, 200) << "bytes per page";
    expect_clean();
    size_t forms = 0;
    for (size_t at = result.find("/Subtype /Form"); at != std::string::npos;
         at = result.find("/Subtype /Form", at + 1))
        ++forms;
    EXPECT_EQ(forms, 1u);
    for (int page : {1, 5000, n}) {
        std::string text = ts::pdf_text(out, page);
        EXPECT_NE(text.find("Confidential"), std::string::npos) << page;
        EXPECT_NE(text.find("Page " + std::to_string(page) + " line 11"), std::string::npos)
            << page;
    }
    // The page keeps its content stream as stored and its resources object, which names the
    // form once for all of them.
    std::string page = ts::object_text(result, 3);
    EXPECT_NE(page.find("/Contents ["), std::string::npos) << page;
    EXPECT_NE(page.find(" " + std::to_string(3 + n) + " 0 R "), std::string::npos) << page;
    EXPECT_NE(page.find("/Resources " + std::to_string(2 * n + 4) + " 0 R"), std::string::npos);
    EXPECT_NE(ts::object_text(result, 2 * n + 4).find("/XObject << /Fm_STAMP "), std::string::npos);
    EXPECT_EQ(ts::object_text(result, 3 + n), ts::object_text(pdf, 3 + n));
}

TEST_F(Extras, SharedStampDrawsWhatThePerPageStampDraws) {
    ts::write_file(in, displayed_pages());
    const std::string png = red_png(30, 20, 200);
    const std::string jobs[] = {
        "text " + quote(in) + " %s " + quote("Two\nlines {pages}") +
            " --placeholders --color 255,0,0 --upright --anchor top --align center --rotate 20",
        "text " + quote(in) + " %s Plain --color 255,0,0 --at 40,30 --artifact --under",
        "image " + quote(in) + " %s " + quote(png) + " --upright --anchor right --margin 5%",
    };
    for (const std::string& job : jobs)
        expect_shared_draws_as_per_page(job, 6);
}

TEST_F(Extras, SharedStampOnPagesThatNeedTheirOwnStream) {
    // Page 1 restores more than it saves, page 2 leaves a state open: both get a rebuilt
    // stream that balances them. Page 3 has inline resources that already use the form's name;
    // page 4 is not stamped but shares the resources object of page 1 and 2.
    std::vector<std::string> o = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 7 0 R /Resources 11 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 8 0 R /Resources 11 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 9 0 R /Resources << "
        "/XObject << /Fm_STAMP 12 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 10 0 R /Resources 11 0 R "
        ">>",
        ts::stream_obj("", "Q 0 0 1 rg 0 0 50 50 re f"),
        ts::stream_obj("", "q 3 0 0 3 0 0 cm 0 0 1 rg 0 0 50 50 re f"),
        ts::stream_obj("", "/Fm_STAMP Do"),
        ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f"),
        "<< /ProcSet [/PDF] >>",
        ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10]",
                       "0 1 0 rg 0 0 10 10 re f"),
    };
    ts::write_file(in, ts::make_pdf(o));
    ASSERT_EQ(stamp(io() + "Mark --color 255,0,0 --size 30 --at 100,100 --shared --pages 1-3"), 0);
    expect_clean();
    std::string pdf = ts::read_file(out);
    for (int page = 1; page <= 3; ++page) {
        Raster r = render(out, page, dir.path);
        InkBox b = red_box(r);
        ASSERT_FALSE(b.empty()) << page;
        EXPECT_NEAR(b.x0, 101, 2) << page << ts::helvetica_note(); // not scaled by page 2's cm
        EXPECT_NEAR(b.y1, 100, 2) << page << ts::helvetica_note();
    }
    EXPECT_TRUE(red_box(render(out, 4, dir.path)).empty());
    std::string third = ts::object_text(pdf, 5);
    EXPECT_NE(third.find("/Fm_STAMP 12 0 R"), std::string::npos) << third;
    EXPECT_NE(third.find("/Fm_STAMP2 "), std::string::npos) << third;
    // The page's own form is still drawn (green), beside the stamp.
    Raster r3 = render(out, 3, dir.path);
    const uint8_t* g = r3.at(5, 195);
    EXPECT_TRUE(g[1] > 100 && g[0] < 100) << int(g[0]) << " " << int(g[1]);
}

// Without a MediaBox anywhere in the tree, pages and the shared form use the default box:
// poppler draws every page without a word about the form ("Bad form bounding box"), and the
// stamp lands where the per-page stamp puts it.
TEST_F(Extras, SharedStampOnPagesWithoutAnyBox) {
    ts::write_file(in,
                   ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [3 0 R] /Count 2 >>",
                                 "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>",
                                 "<< /Type /Page /Parent 3 0 R >>",
                                 "<< /Type /Page /Parent 3 0 R /Rotate 90 /Contents 6 0 R >>",
                                 ts::stream_obj("", "0 0 1 rg 10 10 50 50 re f")}));
    const std::string png = red_png(30, 20, 255);
    const std::string jobs[] = {
        "text " + quote(in) + " %s Boxless --color 255,0,0 --anchor center --upright",
        "image " + quote(in) + " %s " + quote(png) + " --anchor bottom-right --margin 5%",
        "datetime " + quote(in) + " %s --color 255,0,0 --at 20,30",
    };
    for (const std::string& job : jobs)
        expect_shared_draws_as_per_page(job, 2);
}

TEST_F(Extras, PageNumbersMakeTheStampPerPageEvenWhenShared) {
    ts::write_file(in, displayed_pages());
    ASSERT_EQ(stamp(io() + quote("p{page}") + " --placeholders --shared --at 10,10"), 0);
    expect_clean();
    EXPECT_EQ(ts::read_file(out).find("/Subtype /Form"), std::string::npos);
    EXPECT_NE(ts::pdf_text(out, 6).find("p6"), std::string::npos);
}

} // namespace
