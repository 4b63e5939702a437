// test_fonts.cpp: the stamp's fonts end to end through orvik-stamp: the standard faces and
// their metrics, TrueType and OpenType files embedded as subsets (text extraction, pdffonts,
// fonttools on the extracted font, rendered position, size), and hostile font files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "font/sfnt_names.h"
#include "orvik/stamp/font_find.h"
#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;
const std::string k_afm_dir = "/usr/share/fonts/type1/urw-base35/";
const std::string k_dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string k_droid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
const std::string k_freeserif = "/usr/share/fonts/opentype/freefont/FreeSerif.otf";
const std::string k_noto_cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int stamp(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
}

// The Python that has fonttools (Debian's, when another python3 comes first on the PATH).
std::string fonttools_python() {
    for (const char* py : {"python3", "/usr/bin/python3"})
        if (ts::run(std::string(py) + " -c 'import fontTools' 2>/dev/null") == 0)
            return py;
    return {};
}

std::string blank_pages(int n) {
    std::vector<std::string> o(2 + n);
    o[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    for (int k = 0; k < n; ++k) {
        kids += std::to_string(3 + k) + " 0 R ";
        o[2 + k] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return ts::make_pdf(o);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\f' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The words pdftotext -bbox finds on page 1, with their left and right edges.
struct Word {
    double x0, y0, x1, y1;
    std::string text;
};
std::vector<Word> words(const std::string& pdf) {
    std::string out;
    ts::run("pdftotext -q -bbox -f 1 -l 1 " + quote(pdf) + " - 2>/dev/null", &out);
    std::vector<Word> w;
    for (size_t at = out.find("<word "); at != std::string::npos; at = out.find("<word ", at + 1)) {
        Word x{};
        int used = 0;
        if (std::sscanf(out.c_str() + at,
                        "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%n", &x.x0,
                        &x.y0, &x.x1, &x.y1, &used) != 4)
            continue;
        size_t start = at + static_cast<size_t>(used);
        x.text = out.substr(start, out.find('<', start) - start);
        w.push_back(x);
    }
    return w;
}

// An AFM file's advance widths by glyph name.
std::map<std::string, int> afm_widths(const std::string& path) {
    std::map<std::string, int> w;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        int code = 0, wx = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "C %d ; WX %d ; N %63s ;", &code, &wx, name) == 3)
            w[name] = wx;
    }
    return w;
}

// The ink of a page rendered at 72 dpi: the box of the pixels that are not white.
struct Ink {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};
Ink ink_of(const std::string& pdf, const std::string& dir) {
    Ink b;
    std::string prefix = dir + "/ink";
    if (ts::run("pdftoppm -r 72 -f 1 -l 1 -singlefile -gray " + quote(pdf) + " " + quote(prefix) +
                " 2>/dev/null") != 0)
        return b;
    std::string pgm = ts::read_file(prefix + ".pgm");
    int w = 0, h = 0, maxval = 0, used = 0;
    if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &w, &h, &maxval, &used) != 3)
        return b;
    const auto* px = reinterpret_cast<const uint8_t*>(pgm.data()) + used + 1;
    if (pgm.size() < static_cast<size_t>(used + 1) + static_cast<size_t>(w) * h)
        return b;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (px[static_cast<size_t>(y) * w + x] < 128) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

// The number N of "/KEY N 0 R" in a file's bytes, or -1.
long ref_after(const std::string& pdf, const std::string& key) {
    size_t at = pdf.find(key + " ");
    return at == std::string::npos ? -1 : std::atol(pdf.c_str() + at + key.size() + 1);
}

class Fonts : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");

    void SetUp() override {
        for (const char* t : {"pdftotext", "pdftoppm", "pdffonts", "qpdf"})
            if (!ts::have_tool(t))
                GTEST_SKIP() << t << " not installed";
        ts::write_file(in, blank_pages(1));
    }
    std::string io() const { return "text " + quote(in) + " " + quote(out) + " "; }
};

TEST_F(Fonts, StandardFacesMeasureWithTheirOwnWidths) {
    struct Case {
        const char* face;
        const char* afm;
    } cases[] = {
        {"Times-Bold", "NimbusRoman-Bold.afm"},
        {"Courier-Oblique", "NimbusMonoPS-Italic.afm"},
        {"Helvetica-BoldOblique", "NimbusSans-BoldItalic.afm"},
        {"Times-Italic", "NimbusRoman-Italic.afm"},
    };
    const std::string text = "Hello World";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        std::map<std::string, int> w = afm_widths(k_afm_dir + c.afm);
        if (w.empty())
            GTEST_SKIP() << "fonts-urw-base35 not installed";
        double width = 0;
        for (char ch : text)
            width += w[ch == ' ' ? std::string("space") : std::string(1, ch)] * 20 / 1000.0;
        ASSERT_EQ(stamp(io() + quote(text) + " --font " + c.face +
                        " --anchor bottom-right --align right --margin 36 --size 20"),
                  0);
        std::string pdf = ts::read_file(out);
        EXPECT_NE(pdf.find(std::string("/BaseFont /") + c.face + " /Encoding /WinAnsiEncoding"),
                  std::string::npos);
        std::vector<Word> ws = words(out);
        ASSERT_EQ(ws.size(), 2u);
        EXPECT_NEAR(ws[1].x1, 612 - 36, 0.05);
        EXPECT_NEAR(ws[0].x0, 612 - 36 - width, 0.05);
        EXPECT_TRUE(ts::qpdf_clean(out));
    }
}

TEST_F(Fonts, SymbolFacesUseTheirBuiltInEncodings) {
    struct Case {
        const char* face;
        std::string text;
    } cases[] = {
        {"Symbol", "αβγ ∑ ∞ ≠ π"},
        {"ZapfDingbats", "✈✓❤➔"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        ASSERT_EQ(stamp(io() + quote(c.text) + " --font " + c.face + " --strict-text"), 0);
        std::string pdf = ts::read_file(out);
        EXPECT_NE(pdf.find(std::string("/BaseFont /") + c.face + " >>"), std::string::npos);
        EXPECT_EQ(trim(ts::pdf_text(out)), c.text);
    }
    // A letter the encoding does not hold fails with --strict-text.
    std::string err;
    EXPECT_NE(stamp(io() + "'a' --font Symbol --strict-text", &err), 0);
    EXPECT_NE(err.find("stamp text has a character the font cannot show: U+0061 (a)"),
              std::string::npos)
        << err;
}

// One font file and a text in it: stamped at the top left of a blank page, every check of an
// embedded font applies.
struct EmbedCase {
    const char* what;
    std::string font;
    std::string text;
    const char* file_key; // the descriptor's font file entry
};

class EmbeddedFonts : public Fonts, public ::testing::WithParamInterface<EmbedCase> {};

TEST_P(EmbeddedFonts, TextComesBackAndGlyphsLandAtTheAnchor) {
    const EmbedCase& c = GetParam();
    std::string path = c.font.substr(0, c.font.rfind(".tt") + 4);
    if (!ts::file_exists(path) && !ts::file_exists(c.font))
        GTEST_SKIP() << c.font << " not installed";
    std::string py = fonttools_python();
    if (py.empty())
        GTEST_SKIP() << "python3-fonttools not installed";
    std::string err;
    int st = stamp(io() + quote(c.text) + " --font " + quote(c.font) +
                       " --anchor top-left --margin 36 --size 16 --strict-text",
                   &err);
    ASSERT_EQ(st, 0) << err;
    EXPECT_TRUE(ts::qpdf_clean(out));
    EXPECT_EQ(trim(ts::pdf_text(out)), c.text);

    std::string fonts;
    ts::run("pdffonts " + quote(out) + " 2>/dev/null", &fonts);
    // One line for the stamp's font: a six-letter tag, then embedded, subset, with ToUnicode.
    bool listed = false;
    std::istringstream lines(fonts);
    for (std::string line; std::getline(lines, line);) {
        bool tagged = line.size() > 7 && line[6] == '+';
        for (size_t k = 0; k < 6 && tagged; ++k)
            tagged = line[k] >= 'A' && line[k] <= 'Z';
        if (tagged && line.find("Identity-H") != std::string::npos &&
            line.find("yes yes yes") != std::string::npos)
            listed = true;
    }
    EXPECT_TRUE(listed) << fonts;

    // The embedded program stands on its own.
    std::string pdf = ts::read_file(out);
    long file_obj = ref_after(pdf, c.file_key);
    ASSERT_GT(file_obj, 0);
    std::string program = ts::stream_data(pdf, file_obj);
    ASSERT_FALSE(program.empty());
    ts::write_file(dir.file("font.bin"), program);
    std::string report;
    EXPECT_EQ(
        ts::run(py + " " + ORVIK_FONT_TOOL + " check " + quote(dir.file("font.bin")) + " 2>&1",
                &report),
        0)
        << report;

    // The ink starts at the anchor: 36 points in from the left and below the top.
    Ink ink = ink_of(out, dir.path);
    ASSERT_FALSE(ink.empty());
    EXPECT_GE(ink.x0, 35);
    EXPECT_LE(ink.x0, 36 + 6);
    EXPECT_GE(ink.y0, 36 - 3);
    EXPECT_LE(ink.y0, 36 + 8);
    std::vector<Word> ws = words(out);
    ASSERT_FALSE(ws.empty());
    EXPECT_NEAR(ink.x1, ws.back().x1, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, EmbeddedFonts,
    ::testing::Values(
        EmbedCase{"cyrillic", k_dejavu, "Конфиденциально — «Копия»", "/FontFile2"},
        EmbedCase{"greek", k_dejavu, "Εμπιστευτικό ΑΒΓ", "/FontFile2"},
        EmbedCase{"latin", k_dejavu, "Ärztliche Bescheinigung — „Kopie“ Łódź ŉ ǅ", "/FontFile2"},
        EmbedCase{"chinese", k_droid, "机密文件 第三版 機密", "/FontFile2"},
        EmbedCase{"japanese", k_droid, "社外秘 ひらがな カタカナ", "/FontFile2"},
        EmbedCase{"cff_latin", k_freeserif, "Ärztliche Bescheinigung — Εμπιστευτικό", "/FontFile3"},
        EmbedCase{"cff_cjk", k_noto_cjk + ":0", "機密文書 社外秘", "/FontFile3"}),
    [](const ::testing::TestParamInfo<EmbedCase>& i) { return std::string(i.param.what); });

TEST_F(Fonts, SubsetsStaySmallOnManyPages) {
    struct Case {
        std::string font;
        size_t limit;
    };
    // Besides the subset, each of the 100 pages refers to the stamp's record (about 60 bytes).
    const size_t records = 100 * 64;
    const Case cases[] = {{k_droid, 40 * 1024 + records},
                          {k_noto_cjk + ":0", 200 * 1024 + records}};
    ts::write_file(in, blank_pages(100));
    size_t in_size = ts::read_file(in).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.font);
        if (!ts::file_exists(c.font.substr(0, c.font.find(".tt") + 4)))
            continue;
        std::string err;
        int st = stamp(io() + quote("机密文件请勿外传仅供内部使用第一版本二零二六") + " --font " +
                           quote(c.font),
                       &err);
        ASSERT_EQ(st, 0) << err;
        size_t grown = ts::read_file(out).size() - in_size;
        EXPECT_LE(grown, c.limit);
        std::string fonts;
        ts::run("pdffonts " + quote(out) + " 2>/dev/null | grep -c Identity-H", &fonts);
        EXPECT_EQ(trim(fonts), "1"); // one font for every page
        EXPECT_EQ(trim(ts::pdf_text(out, 100)), "机密文件请勿外传仅供内部使用第一版本二零二六");
    }
}

TEST_F(Fonts, PlaceholdersDrawEveryPagesGlyphs) {
    if (!ts::file_exists(k_dejavu))
        GTEST_SKIP() << "DejaVu Sans not installed";
    // Each page draws glyphs of its own (1, 2, v); the one subset holds them all.
    ts::write_file(in, blank_pages(5));
    ASSERT_EQ(stamp(io() + quote("Стр. {page} из {pages} {page:roman}") +
                    " --placeholders --font " + quote(k_dejavu)),
              0);
    const char* roman[] = {"i", "ii", "iii", "iv", "v"};
    for (int p = 1; p <= 5; ++p)
        EXPECT_EQ(trim(ts::pdf_text(out, p)),
                  "Стр. " + std::to_string(p) + " из 5 " + roman[p - 1]);
}

TEST_F(Fonts, StrictTextNamesWhatCannotBeShown) {
    if (!ts::file_exists(k_dejavu))
        GTEST_SKIP() << "DejaVu Sans not installed";
    struct Case {
        std::string text, font, message;
    } cases[] = {
        {"שלום", "Times-Roman", "U+05E9 (ש) needs text shaping, which the standard faces cannot"},
        {"नमस्ते", k_dejavu, "stamp text has a character the font cannot show: U+0928 (न)"},
        {"OK 中", k_dejavu, "stamp text has a character the font cannot show: U+4E2D (中)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        EXPECT_NE(stamp(io() + quote(c.text) + " --strict-text --font " + quote(c.font), &err), 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(ts::file_exists(out));
    }
    // Without --strict-text a missing character is drawn as .notdef.
    ASSERT_EQ(stamp(io() + quote("ابت OK 中") + " --font " + quote(k_dejavu)), 0);
    std::string text = trim(ts::pdf_text(out));
    EXPECT_NE(text.find("OK"), std::string::npos) << text;
}

// Big-endian fields of a font file's table directory, for the hostile variants below.
struct FontBytes {
    std::string b;
    size_t dir(const char* tag) const {
        uint32_t n = static_cast<uint8_t>(b[4]) << 8 | static_cast<uint8_t>(b[5]);
        for (uint32_t i = 0; i < n; ++i)
            if (b.compare(12 + 16 * i, 4, tag) == 0)
                return 12 + 16 * i;
        return 0;
    }
    uint32_t get32(size_t at) const {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            v = v << 8 | static_cast<uint8_t>(b[at + k]);
        return v;
    }
    uint32_t get16(size_t at) const {
        return static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]);
    }
    void put16(size_t at, uint32_t v) {
        b[at] = static_cast<char>(v >> 8);
        b[at + 1] = static_cast<char>(v);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v >> 16);
        put16(at + 2, v & 0xFFFF);
    }
    size_t table(const char* tag) const { return get32(dir(tag) + 8); }
};

TEST_F(Fonts, HostileFontsFailWithAFontMessage) {
    std::string py = fonttools_python();
    if (py.empty())
        GTEST_SKIP() << "python3-fonttools not installed";
    std::string good = dir.file("good.ttf");
    ASSERT_EQ(ts::run(py + " " + ORVIK_FONT_TOOL + " build " + quote(good)), 0);
    const FontBytes base{ts::read_file(good)};
    // U+1F600 is in the format 12 subtable only, drawn with B's glyph; the glyph's map says
    // "B", so the emoji carries its own text.
    ASSERT_EQ(stamp(io() + "'AB Ä \xF0\x9F\x98\x80' --strict-text --font " + quote(good)), 0);
    EXPECT_EQ(trim(ts::pdf_text(out)), "AB Ä \xF0\x9F\x98\x80");

    // Glyph 5 (Adieresis) is a composite; its first component's index follows its header.
    size_t loca = base.table("loca"), glyf = base.table("glyf");
    size_t comp = glyf + 2 * base.get16(loca + 2 * 5) + 10;
    struct Case {
        const char* what;
        std::function<void(FontBytes&)> edit;
        const char* message;
        const char* text = "AB Ä";
    } cases[] = {
        {"too short", [](FontBytes& f) { f.b.resize(6); }, "the file is too short to be a font"},
        {"not a font", [](FontBytes& f) { f.b.replace(0, 4, "%PDF"); },
         "not a TrueType or OpenType font"},
        {"cut in the directory", [](FontBytes& f) { f.b.resize(40); },
         "the table directory runs past the end of the file"},
        {"cut in glyf", [](FontBytes& f) { f.b.resize(f.table("glyf") + 10); },
         "glyf table runs past the end of the file"},
        {"no cmap", [](FontBytes& f) { f.b.replace(f.dir("cmap"), 4, "cmaX"); }, "no cmap table"},
        {"no unicode cmap",
         [](FontBytes& f) {
             size_t c = f.table("cmap");
             for (uint32_t i = 0; i < f.get16(c + 2); ++i)
                 f.put16(c + 4 + 8 * i, 2);
         },
         "cmap table has no Unicode subtable of format 4 or 12"},
        {"units per em", [](FontBytes& f) { f.put16(f.table("head") + 18, 0); },
         "head table gives 0 units per em"},
        {"no glyphs", [](FontBytes& f) { f.put16(f.table("maxp") + 4, 0); },
         "maxp table lists no glyphs"},
        {"short hmtx", [](FontBytes& f) { f.put32(f.dir("hmtx") + 12, 4); },
         "hmtx table is shorter than the metrics hhea lists"},
        {"short loca", [](FontBytes& f) { f.put32(f.dir("loca") + 12, 6); },
         "loca table is shorter than the glyph count"},
        {"loca backwards", [](FontBytes& f) { f.put16(f.table("loca") + 2 * 4, 0); },
         "loca table gives glyph 3 a negative length"},
        {"glyph past glyf", [](FontBytes& f) { f.put32(f.dir("glyf") + 12, 30); },
         "glyph 2 runs past the end of the glyf table"},
        {"missing component", [comp](FontBytes& f) { f.put16(comp + 2, 999); },
         "composite glyph 5 uses glyph 999, which the font does not have"},
        {"component cut short", [comp](FontBytes& f) { f.put16(comp, 0x0021); },
         "composite glyph 5 is cut short"},
        {"no face 1", [](FontBytes&) {}, "the file is not a font collection; it has face 0 only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FontBytes f = base;
        c.edit(f);
        std::string bad = dir.file("bad.ttf");
        ts::write_file(bad, f.b);
        std::string arg = std::string(c.what) == "no face 1" ? bad + ":1" : bad;
        std::string err;
        std::remove(out.c_str());
        EXPECT_NE(stamp(io() + quote(c.text) + " --font " + quote(arg), &err), 0);
        EXPECT_NE(err.find(std::string("font: ") + c.message + ": " + bad), std::string::npos)
            << err;
        EXPECT_FALSE(ts::file_exists(out));
    }
}

TEST_F(Fonts, UnknownFontChoicesFail) {
    std::string err;
    EXPECT_NE(stamp(io() + "x --font Times", &err), 0);
    EXPECT_NE(err.find("font: no font is named Times; the closest are Times-Roman, Times-Bold"),
              std::string::npos)
        << err;
    // A path is not looked up by name.
    for (const char* path : {"fonts/None.ttf", "None.OTF", "/nowhere/x"}) {
        EXPECT_NE(stamp(io() + "x --font " + path, &err), 0);
        EXPECT_NE(err.find(std::string("font: no such font file: ") + path), std::string::npos)
            << err;
    }
    EXPECT_FALSE(ts::file_exists(out));
    EXPECT_NE(stamp("image " + quote(in) + " " + quote(out) + " x.png --font Courier", &err), 0);
    EXPECT_NE(err.find("--font applies to text and datetime only"), std::string::npos) << err;
}

// The base fonts pdffonts lists, subset tags removed.
std::vector<std::string> base_fonts(const std::string& pdf) {
    std::string text;
    ts::run("pdffonts " + quote(pdf) + " 2>/dev/null", &text);
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    for (int k = 0; std::getline(lines, line); ++k) {
        if (k < 2 || line.empty())
            continue;
        std::string name = line.substr(0, line.find(' '));
        if (name.size() > 7 && name[6] == '+')
            name.erase(0, 7);
        names.push_back(name);
    }
    return names;
}

// The faces of a font file as sfnt_list_faces reads them, one "index|family|style|full|ps"
// line each, as font_tool.py's names prints them from fonttools.
std::string listed_faces(const std::string& path) {
    std::string bytes = ts::read_file(path);
    std::vector<SfntFaceNames> faces;
    std::string error;
    if (!sfnt_list_faces_in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), faces,
                            error))
        return error;
    std::string out;
    for (const SfntFaceNames& f : faces)
        out += std::to_string(f.index) + "|" + f.family + "|" + f.style + "|" + f.full_name + "|" +
               f.postscript_name + "\n";
    return out;
}

TEST_F(Fonts, NameTablesReadAsFonttoolsReadsThem) {
    std::string py = fonttools_python();
    if (py.empty())
        GTEST_SKIP() << "python3-fonttools not installed";
    // A collection of two faces, one named only by its typographic family and style.
    std::string a = dir.file("a.ttf"), b = dir.file("b.ttf"), coll = dir.file("c.ttc");
    const std::string tool = py + " " + ORVIK_FONT_TOOL;
    ASSERT_EQ(ts::run(tool + " build " + quote(a) + " 'Orvik Coll' Regular"), 0);
    ASSERT_EQ(ts::run(tool + " build " + quote(b) + " 'Orvik Coll Medium' Regular 'Orvik Coll' " +
                      "Medium"),
              0);
    ASSERT_EQ(ts::run(tool + " collection " + quote(coll) + " " + quote(a) + " " + quote(b)), 0);
    std::vector<std::string> files = {
        coll,        k_dejavu,   k_droid,
        k_freeserif, k_noto_cjk, "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc"};
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        if (!ts::file_exists(f))
            continue;
        std::string want;
        ASSERT_EQ(ts::run(tool + " names " + quote(f), &want), 0);
        EXPECT_EQ(listed_faces(f), want);
    }
    EXPECT_EQ(listed_faces(coll), "0|Orvik Coll|Regular||OrvikColl-Regular\n"
                                  "1|Orvik Coll|Medium||OrvikCollMedium-Regular\n");
    // Not a font, and a collection cut in its face list.
    ts::write_file(dir.file("x.ttf"), "%PDF-1.4 not a font at all");
    EXPECT_EQ(listed_faces(dir.file("x.ttf")), "font: not a TrueType or OpenType font");
    ts::write_file(dir.file("cut.ttc"), ts::read_file(coll).substr(0, 14));
    EXPECT_EQ(listed_faces(dir.file("cut.ttc")),
              "font: font collection is shorter than its face list");
}

TEST_F(Fonts, FolderSearchFindsFacesByTheirOwnNames) {
    std::string py = fonttools_python();
    if (py.empty())
        GTEST_SKIP() << "python3-fonttools not installed";
    const std::string tool = py + " " + ORVIK_FONT_TOOL + " build ";
    const std::string root = dir.file("fonts");
    // Faces in nested folders, a collection, a name in capitals, a file that is no font, a
    // link back to the top (a loop) and faces 16 and 17 folders deep.
    std::string deep = root;
    for (int k = 1; k <= 17; ++k) {
        deep += "/" + std::to_string(k);
        if (k == 16) {
            ASSERT_EQ(ts::run("mkdir -p " + quote(deep) + " && " + tool +
                              quote(deep + "/sixteen.ttf") + " 'Orvik Sixteen' Regular"),
                      0);
        }
    }
    ASSERT_EQ(
        ts::run("mkdir -p " + quote(deep) + " " + quote(root + "/b") + " " + quote(root + "/a")),
        0);
    ASSERT_EQ(ts::run(tool + quote(deep + "/seventeen.ttf") + " 'Orvik Seventeen' Regular"), 0);
    ASSERT_EQ(ts::run(tool + quote(root + "/a/Test-Bold.ttf") + " 'Orvik Test' Bold"), 0);
    ASSERT_EQ(ts::run(tool + quote(root + "/a/Test.ttf") + " 'Orvik Test' Book"), 0);
    ASSERT_EQ(ts::run(tool + quote(root + "/a/Test-Oblique.ttf") + " 'Orvik Test' Oblique"), 0);
    ASSERT_EQ(ts::run(tool + quote(root + "/b/UPPER.TTF") + " 'Orvik Upper' Regular"), 0);
    ASSERT_EQ(ts::run(tool + quote(dir.file("m1.ttf")) + " 'Orvik Coll' Regular && " + tool +
                      quote(dir.file("m2.ttf")) +
                      " 'Orvik Coll Medium' Regular 'Orvik Coll' Medium"),
              0);
    ASSERT_EQ(ts::run(py + " " + ORVIK_FONT_TOOL + " collection " + quote(root + "/b/coll.ttc") +
                      " " + quote(dir.file("m1.ttf")) + " " + quote(dir.file("m2.ttf"))),
              0);
    ts::write_file(root + "/b/broken.ttf", "not a font");
    ts::write_file(root + "/b/notes.txt", "Orvik Test");
    ASSERT_EQ(ts::run("ln -s .. " + quote(root + "/b/loop") + " && ln -s " +
                      quote(root + "/a/Test.ttf") + " " + quote(root + "/b/again.ttf")),
              0);

    const FontIndex index = build_font_index({root, dir.file("none")});
    size_t test_faces = 0;
    for (const IndexedFace& f : index.faces)
        test_faces += f.family == "Orvik Test";
    EXPECT_EQ(test_faces, 3u); // the loop and the second link add none
    struct Case {
        const char* name;
        const char* file; // "" for no match
        uint32_t index;
    } cases[] = {
        {"Orvik Test", "a/Test.ttf", 0}, // Book is the regular face
        {"orvik test:bold", "a/Test-Bold.ttf", 0},
        {"Orvik Test:Italic", "a/Test-Oblique.ttf", 0},
        {"OrvikTest-Bold", "a/Test-Bold.ttf", 0},
        {"Orvik Coll:Medium", "b/coll.ttc", 1},
        {"Orvik Coll", "b/coll.ttc", 0},
        {"Orvik Upper", "b/UPPER.TTF", 0},
        {"Orvik Sixteen", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/sixteen.ttf", 0},
        {"Orvik Seventeen", "", 0},
        {"Orvik Test:Black", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IndexedFace* f = nullptr;
        bool found = find_indexed_face(index, c.name, f);
        EXPECT_EQ(found, c.file[0] != 0);
        if (found && c.file[0]) {
            EXPECT_EQ(f->path, root + "/" + c.file);
            EXPECT_EQ(f->index, c.index);
        }
    }
    std::vector<std::string> close = closest_font_names(index, "Orvik Tset", 3);
    ASSERT_FALSE(close.empty());
    EXPECT_EQ(close[0], "Orvik Test");
    EXPECT_TRUE(closest_font_names(index, "Completely Different", 3).empty());
    // The same scan twice gives the same index.
    const FontIndex again = build_font_index({root});
    ASSERT_EQ(again.faces.size(), index.faces.size());
    for (size_t k = 0; k < again.faces.size(); ++k)
        EXPECT_EQ(again.faces[k].path, index.faces[k].path);
}

TEST_F(Fonts, StandardFacesAliasesAndInstalledFontsByName) {
    struct Case {
        const char* name;
        const char* base_font;
        const char* needs; // a file that must be installed; null for none
    } cases[] = {
        {"helvetica-bold", "Helvetica-Bold", nullptr},
        {"TIMES-ROMAN", "Times-Roman", nullptr},
        {"courier_oblique", "Courier-Oblique", nullptr},
        {"Arial Bold Italic", "Helvetica-BoldOblique", nullptr},
        {"Helvetica Neue:Bold", "Helvetica-Bold", nullptr},
        {"Liberation Sans Italic", "Helvetica-Oblique", nullptr},
        {"Times New Roman", "Times-Roman", nullptr},
        {"Liberation Serif:Bold Italic", "Times-BoldItalic", nullptr},
        {"Courier New Bold", "Courier-Bold", nullptr},
        {"Liberation Mono", "Courier", nullptr},
        {"DejaVu Sans", "DejaVuSans", k_dejavu.c_str()},
        {"DejaVu Sans:Bold", "DejaVuSans-Bold", k_dejavu.c_str()},
        {"DejaVu Sans:Italic", "DejaVuSans-Oblique",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf"},
        {"DejaVu Serif Bold", "DejaVuSerif-Bold", k_dejavu.c_str()},
        {"Noto Sans CJK JP:Bold", "NotoSansCJKjp-Bold", k_noto_cjk.c_str()},
        {"noto sans cjk kr", "NotoSansCJKkr-Regular", k_noto_cjk.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs && !ts::file_exists(c.needs))
            continue;
        std::remove(out.c_str());
        std::string err;
        // Helvetica is the stamp's own font; "Arial" alone adds nothing to list.
        ASSERT_EQ(stamp(io() + quote("AB 12") + " --font " + quote(c.name), &err), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(base_fonts(out), std::vector<std::string>{c.base_font});
        EXPECT_EQ(trim(ts::pdf_text(out)), "AB 12");
    }
    if (ts::file_exists(k_noto_cjk)) {
        ASSERT_EQ(stamp(io() + quote("日本語 AB") + " --font 'Noto Sans CJK JP'"), 0);
        EXPECT_EQ(trim(ts::pdf_text(out)), "日本語 AB");
        EXPECT_TRUE(ts::qpdf_clean(out));
    }
    if (ts::file_exists(k_dejavu)) {
        std::string err;
        EXPECT_EQ(stamp(io() + "x --font 'Dejavu Snas'", &err), 1);
        EXPECT_NE(err.find("font: no font is named Dejavu Snas; the closest are DejaVu Sans"),
                  std::string::npos)
            << err;
    }
}

TEST_F(Fonts, CharactersTheFontLacksAreNotedAndDrawnBlank) {
    std::string py = fonttools_python();
    if (py.empty())
        GTEST_SKIP() << "python3-fonttools not installed";
    std::string small = dir.file("small.ttf"); // .notdef, space, A, B, Ä
    ASSERT_EQ(ts::run(py + " " + ORVIK_FONT_TOOL + " build " + quote(small)), 0);
    struct Case {
        std::string text, font, notes, drawn;
    } cases[] = {
        {"ABC", small, "note: " + small + " has no glyph for U+0043 (C); it is drawn blank\n",
         "AB"},
        {"Hello 日本 € x", "", // Helvetica: WinAnsi has the euro sign
         "note: Helvetica has no glyph for U+65E5 (日); it is drawn blank\n"
         "note: Helvetica has no glyph for U+672C (本); it is drawn blank\n",
         "Hello € x"},
        {"Ж ok", "times-bold", "note: times-bold has no glyph for U+0416 (Ж); it is drawn blank\n",
         "ok"},
        {"ABBA", small, "", "ABBA"},
        {"一二三四五六七八九十", "",
         "note: Helvetica has no glyph for U+4E00 (一); it is drawn blank\n"
         "note: Helvetica has no glyph for U+4E8C (二); it is drawn blank\n"
         "note: Helvetica has no glyph for U+4E09 (三); it is drawn blank\n"
         "note: Helvetica has no glyph for U+56DB (四); it is drawn blank\n"
         "note: Helvetica has no glyph for U+4E94 (五); it is drawn blank\n"
         "note: Helvetica has no glyph for U+516D (六); it is drawn blank\n"
         "note: Helvetica has no glyph for U+4E03 (七); it is drawn blank\n"
         "note: Helvetica has no glyph for U+516B (八); it is drawn blank\n"
         "note: Helvetica has 2 more characters without a glyph; they are drawn blank\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string font = c.font.empty() ? "" : " --font " + quote(c.font);
        std::string err;
        ASSERT_EQ(stamp(io() + quote(c.text) + font, &err), 0) << err;
        EXPECT_EQ(err, c.notes);
        std::string drawn = trim(ts::pdf_text(out));
        // pdftotext may keep the blank's place as spaces.
        std::string words;
        for (char ch : drawn)
            if (ch != ' ' || (!words.empty() && words.back() != ' '))
                words += ch;
        EXPECT_EQ(words, c.drawn);
        // With --strict-text the first of them fails the stamp instead.
        if (!c.notes.empty()) {
            EXPECT_EQ(stamp(io() + quote(c.text) + font + " --strict-text", &err), 1);
            EXPECT_NE(err.find("stamp text has a character the font cannot show"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("note:"), std::string::npos) << err;
        }
    }
}

} // namespace
