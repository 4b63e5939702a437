// test_import.cpp: a page of another PDF as the stamp, through orvik-stamp: the copied objects,
// the placement, underlays and opacity, several stamp pages, optional content and the
// messages, checked with qpdf, pdftotext, pdffonts and pdftoppm.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;
using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int stamp(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// A stamp page of 200 x 100 points with what a designed page holds: a red bar at 20,20 (60 x
// 30), a text in an embedded TrueType font, a picture with a soft mask, a form that holds
// another form (the two name each other), a shading pattern; its resources and media box come
// from the page tree node. The outer form holds a string and names another, an object of its
// own. The page has an annotation and a structure entry, and an ExtGState names the page: none
// of those may come along.
std::string rich_stamp() {
    std::string ttf = ts::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::string widths;
    for (int k = 32; k <= 126; ++k)
        widths += "600 ";
    std::string draw = "1 0 0 rg 20 20 60 30 re f\n"
                       "BT /F1 12 Tf 0 g 90 75 Td (ACME Letterhead) Tj ET\n"
                       "q 20 0 0 20 100 20 cm /Im1 Do Q\n"
                       "q /Fm1 Do Q\n"
                       "/G1 gs /Pattern cs /P1 scn 160 20 30 20 re f\n";
    return ts::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources 4 0 R /MediaBox [0 0 200 100] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Annots [14 0 R] /StructParents 0 >>",
        "<< /Font << /F1 6 0 R >> /XObject << /Im1 9 0 R /Fm1 11 0 R >> /Pattern << /P1 12 0 R "
        ">> /ExtGState << /G1 15 0 R >> >>",
        ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(draw)),
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 "
        "/Widths [" +
            widths + "] /Encoding /WinAnsiEncoding /FontDescriptor 7 0 R >>",
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 "
        "1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 700 /StemV 80 /FontFile2 8 0 "
        "R >>",
        ts::stream_obj("/Filter /FlateDecode /Length1 " + std::to_string(ttf.size()),
                       ts::zlib_compress(ttf)),
        ts::stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                       "/BitsPerComponent 8 /SMask 10 0 R",
                       std::string("\x00\xc0\x00\x00\xc0\x00\x00\xc0\x00\x00\xc0\x00", 12)),
        ts::stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                       "/BitsPerComponent 8",
                       "\xff\xff\xff\xff"),
        ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 100] /Resources << /XObject "
                       "<< /In 13 0 R >> >> /Note (outer form \\(note\\)) /Caption 16 0 R",
                       "0 0 1 rg 130 20 20 20 re f /In Do"),
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [160 0 190 "
        "0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [0 1 0] /N 1 >> >> >>",
        ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << >> /Outer "
                       "11 0 R",
                       ""),
        "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /P 3 0 R /Contents (NOTE) >>",
        "<< /Type /ExtGState /CA 1 /Owner 3 0 R >>",
        "(a caption of its own)",
    });
}

// A stamp file of plain pages: each has its page keys and its drawing (Helvetica as /F1).
std::string plain_stamp(const std::vector<std::pair<std::string, std::string>>& pages) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const auto& [keys, draw] : pages) {
        size_t page = o.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R " + keys +
                    " /Resources << /Font << /F1 3 0 R "
                    ">> >> /Contents " +
                    std::to_string(page + 1) + " 0 R >>");
        o.push_back(ts::stream_obj("", draw));
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return ts::make_pdf(o);
}

// An input of n pages of 300 x 200 points (page keys added), each with a line of body text.
std::string input_pdf(int n, const std::string& keys = "", const std::string& draw = "") {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int k = 0; k < n; ++k) {
        size_t page = o.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] " + keys +
                    " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                    std::to_string(page + 1) + " 0 R >>");
        o.push_back(ts::stream_obj("", draw.empty() ? "BT /F1 10 Tf 200 5 Td (Body " +
                                                          std::to_string(k + 1) + ") Tj ET"
                                                    : draw));
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return ts::make_pdf(o);
}

bool have_readers() {
    return ts::have_tool("pdftoppm") && ts::have_tool("pdftotext") && ts::have_tool("qpdf") &&
           ts::have_tool("pdffonts");
}

class Import : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");
    std::string st = dir.file("stamp.pdf");

    void SetUp() override {
        if (!have_readers())
            GTEST_SKIP() << "pdftoppm, pdftotext, pdffonts or qpdf not installed";
    }
    std::string io() const { return "pdf " + quote(in) + " " + quote(out) + " " + quote(st); }
    void expect_clean() {
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
    }
};

TEST_F(Import, EveryObjectTheStampDrawsWithIsCopiedOnce) {
    ts::write_file(st, rich_stamp());
    for (int pages : {1, 5}) {
        ts::write_file(in, input_pdf(pages));
        ASSERT_EQ(stamp(io()), 0);
        expect_clean();
        for (int p = 1; p <= pages; ++p) {
            std::string text = ts::pdf_text(out, p);
            EXPECT_NE(text.find("ACME Letterhead"), std::string::npos) << p << ": " << text;
            EXPECT_NE(text.find("Body " + std::to_string(p)), std::string::npos) << p;
        }
        std::string fonts;
        ts::run("pdffonts " + quote(out) + " 2>&1", &fonts);
        EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
        EXPECT_NE(fonts.find("TrueType"), std::string::npos) << fonts;
        std::string pdf = ts::read_file(out);
        EXPECT_EQ(count_of(pdf, "/FontFile2"), 1u);
        EXPECT_EQ(count_of(pdf, "/SMask"), 1u);
        EXPECT_EQ(count_of(pdf, "/PatternType 2"), 1u);
        EXPECT_EQ(count_of(pdf, "/Outer"), 1u); // the forms that name each other, once each
        // The stamp page itself, its annotation and its place in a structure tree stay behind.
        EXPECT_EQ(count_of(pdf, "/Type /Page ") + count_of(pdf, "/Type /Page>>"),
                  static_cast<size_t>(pages));
        EXPECT_EQ(pdf.find("/Annot"), std::string::npos);
        EXPECT_EQ(pdf.find("/StructParents"), std::string::npos);
        EXPECT_EQ(pdf.find("(NOTE)"), std::string::npos);
        EXPECT_NE(pdf.find("/Owner null"), std::string::npos);
        // Each page only places the one form.
        EXPECT_EQ(count_of(pdf, "/Subtype /Form /BBox [0 0 200 100] /Matrix"), 1u);

        ts::Raster r = ts::render(out, pages, dir.path);
        ASSERT_EQ(r.w, 300);
        ts::InkBox b = ts::red_box(r);
        EXPECT_NEAR(b.x0, 20, 1);
        EXPECT_NEAR(b.x1, 79, 1);
        EXPECT_NEAR(b.y0, 200 - 50, 1);
        const uint8_t* green = r.at(110, 200 - 30); // the masked picture
        EXPECT_TRUE(green[1] > 150 && green[0] < 80) << int(green[0]) << "," << int(green[1]);
        const uint8_t* blue = r.at(140, 200 - 30); // the nested form
        EXPECT_TRUE(blue[2] > 150 && blue[0] < 80);
        const uint8_t* shade = r.at(188, 200 - 30); // the pattern, green at its right end
        EXPECT_TRUE(shade[1] > 150 && shade[0] < 80);
    }
}

// Where the red bar (stamp 20..80 x 20..50) lands: its box in the rendered page, in pixels
// from the top left, for a 300 x 200 page unless the case says otherwise.
TEST_F(Import, PlacementOptionsPutTheDrawingWhereTheySay) {
    struct Case {
        std::string page_keys, stamp_keys, stamp_draw, opts;
        int w, h, x0, x1, y0, y1; // rendered size; the bar's first and last pixel columns, rows
    };
    const std::string bar = "1 0 0 rg 20 20 60 30 re f";
    // The same bar on a stamp page shown turned by 90 degrees, 200 x 100 as displayed.
    const std::string bar_turned = "1 0 0 rg 50 20 30 60 re f";
    const std::string box = "/MediaBox [0 0 200 100]";
    const Case cases[] = {
        {"", box, bar, "--at 10,30", 300, 200, 30, 89, 200 - 80, 200 - 51},
        {"", box, bar, "--at 10,30 --scale 0.5", 300, 200, 20, 49, 200 - 55, 200 - 41},
        // 1.5 times as large, 300 x 150, centred: 25 points above and below.
        {"", box, bar, "--fit", 300, 200, 30, 119, 200 - 100, 200 - 56},
        {"", box, bar, "--anchor top-right --margin 10", 300, 200, 110, 169, 200 - 140, 200 - 111},
        // A stamp page with its own crop box: only the box shows, its corner at the origin.
        {"", "/MediaBox [0 0 300 300] /CropBox [10 10 210 110]", bar, "--at 0,0", 300, 200, 10, 69,
         200 - 40, 200 - 11},
        {"", "/MediaBox [0 0 100 200] /Rotate 90", bar_turned, "--at 10,30", 300, 200, 30, 89,
         200 - 80, 200 - 51},
        // A target page shown turned: fitted into the page as displayed (200 x 300).
        {"/Rotate 90", box, bar, "--fit", 200, 300, 20, 79, 300 - 150, 300 - 121},
        // A target page with a crop box: measured from its corner.
        {"/CropBox [50 50 250 150]", box, bar, "", 200, 100, 20, 79, 100 - 50, 100 - 21},
        // Turned about the anchored centre: the bar's 60 x 30 become 30 x 60, right of it.
        {"", box, bar, "--anchor center --rotate 90", 300, 200, 150, 179, 120, 179},
    };
    for (const Case& c : cases) {
        ts::write_file(st, plain_stamp({{c.stamp_keys, c.stamp_draw}}));
        ts::write_file(in, input_pdf(1, c.page_keys));
        ASSERT_EQ(stamp(io() + " " + c.opts), 0) << c.opts;
        expect_clean();
        ts::Raster r = ts::render(out, 1, dir.path);
        ASSERT_EQ(r.w, c.w) << c.opts;
        ASSERT_EQ(r.h, c.h) << c.opts;
        ts::InkBox b = ts::red_box(r);
        EXPECT_NEAR(b.x0, c.x0, 2) << c.opts << " " << c.stamp_keys;
        EXPECT_NEAR(b.x1, c.x1, 2) << c.opts << " " << c.stamp_keys;
        EXPECT_NEAR(b.y0, c.y0, 2) << c.opts << " " << c.stamp_keys;
        EXPECT_NEAR(b.y1, c.y1, 2) << c.opts << " " << c.stamp_keys;
    }
}

TEST_F(Import, UnderlaysOpacityAndBlending) {
    // A page painted white all over, with a black bar across its middle; the stamp's red bar
    // covers part of it.
    ts::write_file(in, input_pdf(1, "", "1 1 1 rg 0 0 300 200 re f 0 0 0 rg 0 90 300 20 re f"));
    ts::write_file(st, plain_stamp({{"/MediaBox [0 0 200 100]", "1 0 0 rg 0 0 200 100 re f"}}));
    struct Case {
        std::string opts;
        bool red_shows, bar_stays_black;
    };
    const Case cases[] = {
        {"", true, false},
        {"--under", false, true},
        {"--under --blend multiply", true, true},
        {"--opacity 0.5", false, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(stamp(io() + " --anchor center " + c.opts), 0) << c.opts;
        expect_clean();
        ts::Raster r = ts::render(out, 1, dir.path);
        ASSERT_EQ(r.w, 300);
        const uint8_t* red = r.at(60, 60); // red only
        EXPECT_EQ(ts::is_red(red), c.red_shows) << c.opts;
        const uint8_t* mid = r.at(150, 100);
        EXPECT_EQ(mid[0] < 60, c.bar_stays_black) << c.opts << ": " << int(mid[0]);
        if (c.opts == "--opacity 0.5") { // half red over white
            EXPECT_TRUE(red[0] > 240 && red[1] > 110 && red[1] < 150) << int(red[1]);
        }
    }
    // Fully transparent: the page as it was, pixel for pixel.
    ASSERT_EQ(stamp(io() + " --opacity 0 --fit"), 0);
    expect_clean();
    ts::Raster before = ts::render(in, 1, dir.path);
    ts::Raster after = ts::render(out, 1, dir.path);
    ASSERT_GT(before.w, 0);
    EXPECT_EQ(before.px, after.px);
}

TEST_F(Import, MultistampPutsPageKOnPageK) {
    ts::write_file(
        st, plain_stamp({{"/MediaBox [0 0 200 100]", "BT /F1 12 Tf 10 10 Td (Alpha) Tj ET"},
                         {"/MediaBox [0 0 200 100]", "BT /F1 12 Tf 10 10 Td (Beta) Tj ET"}}));
    ts::write_file(in, input_pdf(3));
    ASSERT_EQ(stamp(io() + " --multistamp"), 0);
    expect_clean();
    EXPECT_NE(ts::pdf_text(out, 1).find("Alpha"), std::string::npos);
    EXPECT_EQ(ts::pdf_text(out, 1).find("Beta"), std::string::npos);
    EXPECT_NE(ts::pdf_text(out, 2).find("Beta"), std::string::npos);
    EXPECT_EQ(ts::pdf_text(out, 2).find("Alpha"), std::string::npos);
    std::string third = ts::pdf_text(out, 3);
    EXPECT_EQ(third.find("Alpha"), std::string::npos);
    EXPECT_EQ(third.find("Beta"), std::string::npos);
    EXPECT_NE(third.find("Body 3"), std::string::npos);
    // Both draw with one copy of the font.
    EXPECT_EQ(count_of(ts::read_file(out), "/BaseFont /Helvetica"), 2u); // the input's and one

    ASSERT_EQ(stamp(io() + " --stamp-page 2 --pages 3"), 0);
    EXPECT_NE(ts::pdf_text(out, 3).find("Beta"), std::string::npos);
    EXPECT_EQ(ts::pdf_text(out, 1).find("Beta"), std::string::npos);
}

TEST_F(Import, TheInputItselfAsItsOwnStamp) {
    ts::write_file(in, input_pdf(2));
    ASSERT_EQ(stamp("pdf " + quote(in) + " " + quote(out) + " " + quote(in) +
                    " --stamp-page 2 --at 0,100"),
              0);
    expect_clean();
    std::string first = ts::pdf_text(out, 1);
    EXPECT_NE(first.find("Body 1"), std::string::npos);
    EXPECT_NE(first.find("Body 2"), std::string::npos);
}

// An encrypted stamp file opens with the empty user password or --stamp-password, and its
// objects are decrypted on import; onto an encrypted input they are encrypted with its key.
TEST_F(Import, EncryptedStampFilesAndInputs) {
    std::string plain_stamp = dir.file("plain-stamp.pdf"), plain_in = dir.file("plain-in.pdf");
    ts::write_file(plain_stamp, rich_stamp());
    ts::write_file(plain_in, input_pdf(2));
    auto encrypt = [&](const std::string& user, const std::string& how, const std::string& from,
                       const std::string& to) {
        std::string cmd = "qpdf --allow-weak-crypto --encrypt " + quote(user) + " owner " + how +
                          " -- " + quote(from) + " " + quote(to) + " 2>&1";
        ASSERT_EQ(ts::run(cmd), 0) << cmd;
    };
    struct Case {
        const char* stamp_user; // the stamp file's user password, "" for none
        const char* how;
        bool encrypted_input;
    };
    const Case cases[] = {
        {"", "256", false}, {"sp", "128 --use-aes=y", false}, {"sp", "128 --use-aes=n", true}};
    for (const Case& c : cases) {
        encrypt(c.stamp_user, c.how, plain_stamp, st);
        if (c.encrypted_input)
            encrypt("", "256", plain_in, in);
        else
            ts::write_file(in, input_pdf(2));
        std::string args = io() + " --ignore-permissions";
        std::string err;
        if (*c.stamp_user) {
            EXPECT_EQ(stamp(args, &err), 1) << c.how;
            EXPECT_NE(err.find("cannot open stamp file " + st +
                               ": PDF is encrypted; the password is missing or wrong: "),
                      std::string::npos)
                << err;
            EXPECT_EQ(stamp(args + " --stamp-password wrong"), 1) << c.how;
            args += std::string(" --stamp-password ") + c.stamp_user;
        }
        ASSERT_EQ(stamp(args, &err), 0) << c.how << ": " << err;
        expect_clean();
        for (int p = 1; p <= 2; ++p) {
            std::string text = ts::pdf_text(out, p);
            EXPECT_NE(text.find("ACME Letterhead"), std::string::npos) << c.how << ": " << text;
            EXPECT_NE(text.find("Body " + std::to_string(p)), std::string::npos) << c.how;
        }
    }
}

// The streams of a PDF as qpdf decrypts it, their data kept as stored: each FlateDecode one
// must inflate in zlib to its checksum with nothing after it, and qpdf must decode every one
// without a warning. The decrypted text goes to `plain`.
void expect_streams_decode(const std::string& pdf, const std::string& plain,
                           const std::string& what) {
    std::string report;
    EXPECT_EQ(ts::run("qpdf --decrypt --stream-data=preserve --object-streams=disable " +
                          quote(pdf) + " " + quote(plain) + " 2>&1",
                      &report),
              0)
        << what << ": " << report;
    EXPECT_EQ(ts::run("qpdf --decode-level=all --stream-data=uncompress " + quote(pdf) +
                          " /dev/null 2>&1",
                      &report),
              0)
        << what << ": " << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << what << ": " << report;
    std::string text = ts::read_file(plain);
    int inflated = 0;
    for (size_t at = text.find("stream\n"); at != std::string::npos;
         at = text.find("stream\n", at + 1)) {
        if (at > 0 && text[at - 1] == 'd')
            continue; // endstream
        size_t head = text.rfind(" obj", at);
        std::string dict = text.substr(head, at - head);
        size_t len_at = dict.find("/Length ");
        ASSERT_NE(len_at, std::string::npos) << what << ": " << dict;
        size_t len = std::stoul(dict.substr(len_at + 8));
        if (len == 0 || dict.find("/Filter /FlateDecode") == std::string::npos)
            continue; // no data is an empty stream whatever its filter (qpdf writes such)
        std::string out;
        EXPECT_TRUE(ts::zlib_uncompress_exact(text.substr(at + 7, len), out))
            << what << ": " << dict;
        ++inflated;
    }
    EXPECT_GE(inflated, 3) << what; // the font, the page's drawing and the stamp's form at least
}

// A stamp file encrypted with RC4, AES-128 or AES-256, its objects loose or packed: every
// object copied from it (the forms, the masked picture, the embedded font, the pattern, the
// strings) is decrypted with the stamp file's keys and, onto an encrypted input, encrypted
// with the output's, in a full rewrite and in an update. The pages look exactly as with the
// stamp file unencrypted.
TEST_F(Import, EncryptedStampFileObjectsAreCopiedDecrypted) {
    const std::string plain_stamp = dir.file("plain-stamp.pdf"),
                      plain_in = dir.file("plain-in.pdf");
    const std::string decrypted = dir.file("decrypted.pdf");
    ts::write_file(plain_stamp, rich_stamp());
    ts::write_file(plain_in, input_pdf(2));
    // "BITS [encryption options] [-- other options]" as qpdf takes them.
    auto encrypt = [&](std::string how, const std::string& from, const std::string& to) {
        if (how.find(" -- ") == std::string::npos)
            how += " --";
        std::string cmd = "qpdf --allow-weak-crypto --encrypt '' owner " + how + " " + quote(from) +
                          " " + quote(to) + " 2>&1";
        ASSERT_EQ(ts::run(cmd), 0) << cmd;
    };
    ASSERT_EQ(stamp("pdf " + quote(plain_in) + " " + quote(out) + " " + quote(plain_stamp)), 0);
    const ts::Raster expected = ts::render(out, 2, dir.path, "expected");
    ASSERT_EQ(expected.w, 300);

    const char* stamp_files[] = {"40", "128 --use-aes=n", "128 --use-aes=y", "256",
                                 "256 -- --object-streams=generate"};
    const char* inputs[] = {"", "128 --use-aes=n", "128 --use-aes=y", "256"};
    for (const char* how : stamp_files) {
        encrypt(how, plain_stamp, st);
        for (const char* in_how : inputs) {
            if (*in_how)
                encrypt(in_how, plain_in, in);
            else
                ts::write_file(in, input_pdf(2));
            for (const char* mode : {"", " --incremental"}) {
                std::string what = std::string("stamp file ") + how + ", input " +
                                   (*in_how ? in_how : "plain") + mode;
                std::remove(out.c_str());
                std::string err;
                ASSERT_EQ(stamp(io() + mode, &err), 0) << what << ": " << err;
                expect_streams_decode(out, decrypted, what);
                std::string text = ts::read_file(decrypted);
                EXPECT_NE(text.find("(outer form \\(note\\))"), std::string::npos) << what;
                EXPECT_NE(text.find("(a caption of its own)"), std::string::npos) << what;
                std::string shown;
                ts::run("qpdf --show-encryption " + quote(out), &shown);
                EXPECT_EQ(shown.find("File is not encrypted") == std::string::npos, *in_how != 0)
                    << what << ": " << shown;
                ts::Raster r = ts::render(out, 2, dir.path);
                ASSERT_EQ(r.w, expected.w) << what;
                EXPECT_TRUE(r.px == expected.px) << what;
            }
        }
    }
}

// A stream of an encrypted stamp file that names its own crypt filter (/Identity: stored
// plain) loses the filter with its work done: the output's reader must not skip decrypting
// it, nor meet a filter of the stamp file. The outer form is redefined so in an update.
TEST_F(Import, CryptFilterOfAStampFileStreamIsDropped) {
    const std::string plain_stamp = dir.file("plain-stamp.pdf"),
                      plain_in = dir.file("plain-in.pdf");
    ts::write_file(plain_stamp, rich_stamp());
    ts::write_file(plain_in, input_pdf(2));
    ASSERT_EQ(stamp("pdf " + quote(plain_in) + " " + quote(out) + " " + quote(plain_stamp)), 0);
    const ts::Raster expected = ts::render(out, 1, dir.path, "expected");
    ASSERT_EQ(ts::run("qpdf --encrypt '' owner 256 -- " + quote(plain_stamp) + " " + quote(st)), 0);
    const std::string encrypted = ts::read_file(st);
    // The outer form: the stream whose dictionary names /Caption.
    size_t cap = encrypted.find("/Caption");
    ASSERT_NE(cap, std::string::npos);
    size_t hdr = encrypted.rfind(" 0 obj", cap);
    size_t num_at = encrypted.rfind('\n', hdr) + 1;
    const int num = std::stoi(encrypted.substr(num_at));
    size_t open = encrypted.find("<<", hdr),
           close = encrypted.rfind(">>", encrypted.find("stream", cap));
    std::string keys = encrypted.substr(open + 2, close - open - 2);
    for (const char* key : {"/Filter /FlateDecode", "/Length "}) {
        size_t at = keys.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        size_t end = keys.find_first_of("/>", at + std::strlen(key));
        keys.erase(at, (end == std::string::npos ? keys.size() : end) - at);
    }
    const std::string drawing = "0 0 1 rg 130 20 20 20 re f /In Do";
    const std::string zipped = ts::zlib_compress(drawing);
    struct Case {
        const char* name;
        std::string filter;
        std::string data;
    };
    const Case cases[] = {
        {"chain", "/Filter [/Crypt /FlateDecode] /DecodeParms [<< /Name /Identity >> null]",
         zipped},
        {"alone", "/Filter /Crypt /DecodeParms << /Type /CryptFilterDecodeParms /Name /Identity >>",
         drawing},
    };
    for (const Case& c : cases) {
        ts::write_file(st, ts::append_update(
                               encrypted, {{num, "<<" + keys + " " + c.filter + " /Length " +
                                                     std::to_string(c.data.size()) +
                                                     " >>\nstream\n" + c.data + "\nendstream"}}));
        std::string check;
        ASSERT_EQ(ts::run("qpdf --check " + quote(st) + " 2>&1", &check), 0) << c.name << check;
        for (bool encrypted_input : {false, true}) {
            std::string what = std::string(c.name) + (encrypted_input ? ", encrypted input" : "");
            if (encrypted_input)
                ASSERT_EQ(ts::run("qpdf --encrypt '' owner 128 --use-aes=y -- " + quote(plain_in) +
                                  " " + quote(in)),
                          0);
            else
                ts::write_file(in, input_pdf(2));
            std::remove(out.c_str());
            std::string err;
            ASSERT_EQ(stamp(io(), &err), 0) << what << ": " << err;
            std::string report;
            EXPECT_EQ(ts::run("qpdf --decode-level=all --stream-data=uncompress " + quote(out) +
                                  " /dev/null 2>&1",
                              &report),
                      0)
                << what << ": " << report;
            EXPECT_EQ(ts::read_file(out).find("/Crypt"), std::string::npos) << what;
            ts::Raster r = ts::render(out, 1, dir.path);
            ASSERT_EQ(r.w, expected.w) << what;
            EXPECT_TRUE(r.px == expected.px) << what;
        }
    }
}

TEST_F(Import, MessagesAndEmptyPages) {
    ts::write_file(in, input_pdf(1));
    ts::write_file(st, plain_stamp({{"", "BT /F1 12 Tf 10 10 Td (Alpha) Tj ET"}}));
    std::string err;
    EXPECT_EQ(stamp(io() + " --stamp-page 3", &err), 1);
    EXPECT_EQ(err, "orvik-stamp: stamp page 3 is out of range (" + st + " has 1 pages)\n");
    EXPECT_FALSE(ts::file_exists(out));
    std::string missing = dir.file("missing.pdf");
    EXPECT_EQ(stamp("pdf " + quote(in) + " " + quote(out) + " " + quote(missing), &err), 1);
    EXPECT_EQ(err,
              "orvik-stamp: cannot open stamp file " + missing + ": No such file or directory\n");
    ts::write_file(st, "not a pdf at all");
    EXPECT_EQ(stamp(io(), &err), 1);
    EXPECT_EQ(err.rfind("orvik-stamp: cannot open stamp file " + st + ": ", 0), 0u) << err;
    EXPECT_FALSE(ts::file_exists(out));

    // A stamp page without a drawing: an empty form, and the page as it was.
    ts::write_file(st, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R >>"}));
    ASSERT_EQ(stamp(io(), &err), 0) << err;
    expect_clean();
    EXPECT_NE(ts::pdf_text(out, 1).find("Body 1"), std::string::npos);

    // Options that belong to other commands, or contradict each other.
    EXPECT_EQ(stamp(io() + " --fit --scale 2", &err), 2);
    EXPECT_EQ(stamp(io() + " --multistamp --stamp-page 2", &err), 2);
    EXPECT_EQ(stamp(io() + " --diagonal", &err), 2);
    EXPECT_EQ(stamp(io() + " --placeholders", &err), 2);
}

TEST_F(Import, OptionalContentKeepsItsDefaultState) {
    // A stamp whose red bar is in a group shown by default and whose blue bar is in a hidden one.
    std::string draw = "/OC /Shown BDC 1 0 0 rg 20 20 60 30 re f EMC "
                       "/OC /Hidden BDC 0 0 1 rg 120 20 60 30 re f EMC";
    std::string stamp_file = ts::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R 6 0 R] /D << /OFF [6 0 R] "
        ">> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Properties << /Shown "
        "5 0 R /Hidden 6 0 R >> >> /Contents 4 0 R >>",
        ts::stream_obj("", draw),
        "<< /Type /OCG /Name (Shown) >>",
        "<< /Type /OCG /Name (Hidden) >>",
    });
    ts::write_file(st, stamp_file);
    // Into a file without optional content, and into one with a group of its own.
    std::vector<std::string> page_pdf = {
        input_pdf(1),
        ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R] /D << /Order "
                      "[5 0 R] >> >> >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << "
                      "/Properties << /Mine 5 0 R >> >> /Contents 4 0 R >>",
                      ts::stream_obj("", "/OC /Mine BDC 0 1 0 rg 0 150 300 50 re f EMC"),
                      "<< /Type /OCG /Name (Mine) >>"})};
    for (size_t k = 0; k < page_pdf.size(); ++k) {
        ts::write_file(in, page_pdf[k]);
        ASSERT_EQ(stamp(io()), 0);
        expect_clean();
        ts::Raster r = ts::render(out, 1, dir.path);
        ASSERT_EQ(r.w, 300);
        EXPECT_TRUE(ts::is_red(r.at(50, 200 - 35))) << k;
        const uint8_t* hidden = r.at(150, 200 - 35);
        EXPECT_TRUE(hidden[2] > 200 && hidden[0] > 200) << k << ": the hidden group shows";
        if (k == 1) { // the file's own group still shows
            const uint8_t* own = r.at(150, 10);
            EXPECT_TRUE(own[1] > 200 && own[0] < 80) << int(own[0]);
        }
        // The catalogue lists the stamp's groups beside the file's own.
        std::string catalog;
        ts::run("qpdf --show-object=1 " + quote(out) + " 2>/dev/null", &catalog);
        size_t list = catalog.find("/OCGs [");
        ASSERT_NE(list, std::string::npos) << catalog;
        std::string groups = catalog.substr(list, catalog.find(']', list) - list);
        EXPECT_EQ(count_of(groups, " R"), k == 0 ? 2u : 3u) << catalog;
    }
}

TEST_F(Import, AManyPageInputGrowsByTheStampAndAFewBytesAPage) {
    const int n = 10000;
    ts::write_file(in, input_pdf(n));
    ts::write_file(st, rich_stamp());
    ASSERT_EQ(stamp(io() + " --fit"), 0);
    expect_clean();
    auto in_size = static_cast<long>(ts::read_file(in).size());
    auto out_size = static_cast<long>(ts::read_file(out).size());
    auto stamp_size = static_cast<long>(ts::read_file(st).size());
    EXPECT_LT(out_size - in_size, stamp_size + 200L * n)
        << "grew by " << (out_size - in_size - stamp_size) / n << " bytes a page";
    EXPECT_NE(ts::pdf_text(out, n).find("ACME Letterhead"), std::string::npos);
}

// Pages of real files from the corpus as stamps on the bundled sample: clean for qpdf, and
// rendered without messages that neither the stamp file nor the sample gives.
TEST_F(Import, CorpusPagesAsStamps) {
    const std::string corpus = ORVIK_CORPUS;
    const std::string sample = std::string(ORVIK_TEST_DATA) + "/../../examples/sample.pdf";
    const char* files[] = {
        "cropbox-001.pdf",        "rotated-002.pdf",     "inherited-resources-001.pdf",
        "contents-array-001.pdf", "hybrid-xref-001.pdf", "incremental-003.pdf",
        "objstm-005.pdf",         "linearized-002.pdf",  "mediabox-offset-002.pdf",
        "shared-contents-001.pdf"};
    auto messages = [&](const std::string& pdf) {
        std::string text;
        ts::run("pdftoppm -r 20 -f 1 -l 1 " + quote(pdf) + " " + quote(dir.file("m")) +
                    " 2>&1 >/dev/null | sed 's/([0-9]*)//' | sort -u",
                &text);
        return text;
    };
    int tried = 0;
    for (const char* f : files) {
        std::string stamp_path = corpus + "/pdf/" + f;
        if (!ts::file_exists(stamp_path))
            continue;
        ++tried;
        std::string err;
        ASSERT_EQ(
            stamp("pdf " + quote(sample) + " " + quote(out) + " " + quote(stamp_path) + " --fit",
                  &err),
            0)
            << f << ": " << err;
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << f << ": " << report;
        std::string known = messages(stamp_path) + messages(sample);
        std::istringstream lines(messages(out));
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(known.find(line), std::string::npos) << f << ": " << line;
    }
    if (tried == 0)
        GTEST_SKIP() << "corpus not found at " << corpus;
}

// The corpus's encrypted files as stamp files: the page they stamp decodes in qpdf and
// renders as with the same file decrypted by qpdf.
TEST_F(Import, CorpusEncryptedStampFilesDrawAsDecrypted) {
    const std::string corpus = std::string(ORVIK_CORPUS) + "/pdf/";
    const std::string sample = std::string(ORVIK_TEST_DATA) + "/../../examples/sample.pdf";
    const std::pair<const char*, const char*> files[] = {
        {"encrypted-001.pdf", ""},
        {"encrypted-002.pdf", ""},
        {"encrypted-003.pdf", ""},
        {"encrypted-004.pdf", ""},
        {"encrypted-005.pdf", ""},
        {"encrypted-006.pdf", ""},
        {"encrypted-007.pdf", ""},
        {"user-password-003.pdf", "Hello"},
        {"user-password-005.pdf", "p\xC3\xA4ssw\xC3\xB6rt"},
        {"user-password-006.pdf", "ELXRTQWS"},
    };
    const std::string plain = dir.file("decrypted-stamp.pdf"), expected = dir.file("expected.pdf");
    int tried = 0;
    for (const auto& [name, pw] : files) {
        const std::string path = corpus + name;
        if (!ts::file_exists(path))
            continue;
        ++tried;
        ASSERT_EQ(ts::run("qpdf --password=" + quote(pw) + " --decrypt " + quote(path) + " " +
                          quote(plain) + " 2>/dev/null") %
                      3,
                  0)
            << name; // 3: done with warnings
        ASSERT_EQ(
            stamp("pdf " + quote(sample) + " " + quote(expected) + " " + quote(plain) + " --fit"),
            0)
            << name;
        std::string err;
        ASSERT_EQ(stamp("pdf " + quote(sample) + " " + quote(out) + " " + quote(path) +
                            " --fit --stamp-password " + quote(pw),
                        &err),
                  0)
            << name << ": " << err;
        std::string report;
        EXPECT_EQ(ts::run("qpdf --decode-level=all --stream-data=uncompress " + quote(out) +
                              " /dev/null 2>&1",
                          &report),
                  0)
            << name << ": " << report;
        ts::Raster a = ts::render(expected, 1, dir.path, "a"),
                   b = ts::render(out, 1, dir.path, "b");
        ASSERT_GT(a.w, 0) << name;
        EXPECT_TRUE(a.w == b.w && a.px == b.px) << name;
    }
    if (tried == 0)
        GTEST_SKIP() << "corpus not found at " << corpus;
}

} // namespace
