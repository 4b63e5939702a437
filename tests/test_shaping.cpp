// test_shaping.cpp: text in a font file shaped as HarfBuzz shapes it. Each stamp's glyphs,
// advances and offsets, read back from the PDF, equal hb-shape's for the same font, text and
// features in display order; pdftotext returns the logical text; without the libraries the
// text that needs them fails and nothing is written.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "orvik/stamp/features.h"
#include "orvik/stamp/stamp_font.h"
#include "test_support.h"

namespace {

using ts::quote;

const std::string k_noto = "/usr/share/fonts/truetype/noto/";
const std::string k_amiri = "/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Regular.ttf";
const std::string k_dejavu_serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

std::string blank_page() {
    return ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"});
}

// One glyph as hb-shape gives it, in font units.
struct HbGlyph {
    long g = 0, ax = 0, ay = 0, dx = 0, dy = 0;
};

// A run of the line in display order, shaped by hb-shape on its own.
struct HbRun {
    std::string text, direction, script, language;
};

long json_field(const std::string& s, size_t at, const char* key) {
    size_t k = s.find(std::string("\"") + key + "\":", at);
    return k == std::string::npos ? 0
                                  : std::strtol(s.c_str() + k + std::strlen(key) + 3, nullptr, 10);
}

std::vector<HbGlyph> hb_shape(const std::string& font, const HbRun& r,
                              const std::string& features) {
    std::string cmd = "hb-shape --output-format=json --no-glyph-names --cluster-level=1"
                      " --direction=" +
                      r.direction + " --script=" + r.script + " --language=" + r.language +
                      (features.empty() ? "" : " --features=" + quote(features)) + " " +
                      quote(font) + " " + quote(r.text);
    std::string out;
    EXPECT_EQ(ts::run(cmd, &out), 0) << cmd;
    std::vector<HbGlyph> gs;
    for (size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at + 1)) {
        HbGlyph g;
        g.g = json_field(out, at, "g");
        g.ax = json_field(out, at, "ax");
        g.ay = json_field(out, at, "ay");
        g.dx = json_field(out, at, "dx");
        g.dy = json_field(out, at, "dy");
        gs.push_back(g);
    }
    return gs;
}

// One glyph drawn in the PDF: its code, the TJ number after it, the text rise it is drawn at.
struct PdfGlyph {
    unsigned cid = 0;
    double after = 0, rise = 0;
};

struct PdfLine {
    std::vector<PdfGlyph> glyphs;
    double lead = 0; // a TJ number before the first glyph
    std::vector<double> widths;
    std::vector<double> vertical; // /W2: advance, then the vector's x and y, for each code
};

// The stamp's glyphs from the uncompressed output: the text object's strings and numbers,
// and the descendant font's widths.
PdfLine read_pdf_line(const std::string& pdf, const std::string& dir) {
    PdfLine line;
    std::string plain = dir + "/plain.pdf";
    EXPECT_EQ(ts::run("qpdf --qdf --object-streams=disable " + quote(pdf) + " " + quote(plain)), 0);
    std::string s = ts::read_file(plain);
    size_t w = s.find("/W [");
    w = w == std::string::npos ? w : s.find('[', w + 4); // qpdf puts the numbers on lines
    if (w != std::string::npos) {
        const char* p = s.c_str() + w + 1;
        char* end = nullptr;
        for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
            line.widths.push_back(v);
            p = end;
        }
    }
    size_t w2 = s.find("/W2 [");
    w2 = w2 == std::string::npos ? w2 : s.find('[', w2 + 5);
    if (w2 != std::string::npos) {
        const char* p = s.c_str() + w2 + 1;
        char* end = nullptr;
        for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
            line.vertical.push_back(v);
            p = end;
        }
    }
    size_t bt = s.rfind("\nBT\n"), et = s.find("\nET\n", bt);
    if (bt == std::string::npos || et == std::string::npos)
        return line;
    std::string t = s.substr(bt, et - bt);
    bool in_array = false;
    double rise = 0, last_number = 0;
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        if (t.compare(i, 2, "<<") == 0) {
            i = t.find(">>", i) + 2;
        } else if (c == '<') {
            size_t e = t.find('>', i);
            for (size_t k = i + 1; k + 4 <= e; k += 4)
                line.glyphs.push_back(
                    {static_cast<unsigned>(std::stoul(t.substr(k, 4), nullptr, 16)), 0, rise});
            i = e + 1;
        } else if (c == '[' || c == ']') {
            in_array = c == '[';
            ++i;
        } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
            char* end = nullptr;
            double v = std::strtod(t.c_str() + i, &end);
            i = static_cast<size_t>(end - t.c_str());
            if (in_array && line.glyphs.empty())
                line.lead += v;
            else if (in_array)
                line.glyphs.back().after += v;
            else
                last_number = v;
        } else if (t.compare(i, 3, "Ts ") == 0 || t.compare(i, 3, "Ts\n") == 0) {
            rise = last_number;
            i += 2;
        } else {
            ++i;
        }
    }
    return line;
}

// The i-th character of a UTF-8 text.
uint32_t text_char(const std::string& s, size_t i) {
    std::u32string u;
    for (size_t k = 0; k < s.size();) {
        auto c = static_cast<uint8_t>(s[k]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t v = len == 1 ? c : c & (0x7F >> len);
        for (int j = 1; j < len && k + j < s.size(); ++j)
            v = v << 6 | (static_cast<uint8_t>(s[k + j]) & 0x3F);
        u += static_cast<char32_t>(v);
        k += len;
    }
    return i < u.size() ? u[i] : 0;
}

// pdftotext's text of the page (-raw: in the order it is drawn) without the directional marks
// it puts around right-to-left runs, and without line and page ends.
std::string logical_text(const std::string& pdf, bool raw = false) {
    std::string text;
    if (raw)
        ts::run("pdftotext -q -raw " + quote(pdf) + " - 2>/dev/null", &text);
    else
        text = ts::pdf_text(pdf);
    for (const char* mark : {"\u202A", "\u202B", "\u202C", "\f", "\n"})
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.erase(at, std::strlen(mark));
    return text;
}

struct Case {
    const char* what;
    std::string font, text, args; // args: --language, --features
    std::vector<HbRun> runs;      // display order
    std::string features;
    bool extracts = true; // pdftotext gives the logical text back
};

class Shaping : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    void SetUp() override {
        if (!ts::have_tool("hb-shape"))
            GTEST_SKIP() << "libharfbuzz-bin not installed";
        ts::write_file(in, blank_page());
    }
    int stamp(const std::string& args, std::string* err = nullptr, const char* env = "") {
        std::string e = dir.file("err.txt");
        int st = ts::run(std::string(env) + " " + ORVIK_STAMP_TOOL + " text " + quote(in) + " " +
                         quote(out) + " " + args + " 2>" + quote(e));
        if (err)
            *err = ts::read_file(e);
        return st;
    }
};

TEST_F(Shaping, GlyphsAndAdvancesAreHarfBuzzs) {
    const Case cases[] = {
        {"Arabic, lam-alef and marks",
         k_amiri,
         "لا بِسْمِ اللَّهِ",
         "",
         {{"لا بِسْمِ اللَّهِ", "rtl", "Arab", "ar"}},
         ""},
        {"Persian",
         k_noto + "NotoNaskhArabic-Regular.ttf",
         "شیراز زیبا است",
         "--language fa",
         {{"شیراز زیبا است", "rtl", "Arab", "fa"}},
         ""},
        {"Hebrew with points",
         k_noto + "NotoSansHebrew-Regular.ttf",
         "שָׁלוֹם עוֹלָם",
         "",
         {{"שָׁלוֹם עוֹלָם", "rtl", "Hebr", "he"}},
         ""},
        {"Devanagari conjuncts and a reordered vowel",
         k_noto + "NotoSansDevanagari-Regular.ttf",
         "क्षत्रिय हिन्दी कि",
         "",
         {{"क्षत्रिय हिन्दी कि", "ltr", "Deva", "hi"}},
         ""},
        {"Bengali conjuncts",
         k_noto + "NotoSansBengali-Regular.ttf",
         "ক্ষমা কিশোর",
         "",
         {{"ক্ষমা কিশোর", "ltr", "Beng", "bn"}},
         ""},
        {"Tamil",
         k_noto + "NotoSansTamil-Regular.ttf",
         "வணக்கம் கொ",
         "",
         {{"வணக்கம் கொ", "ltr", "Taml", "ta"}},
         ""},
        {"Thai",
         k_noto + "NotoSansThai-Regular.ttf",
         "สวัสดีครับ น้ำ",
         "",
         {{"สวัสดีครับ น้ำ", "ltr", "Thai", "th"}},
         ""},
        {"Khmer",
         k_noto + "NotoSansKhmer-Regular.ttf",
         "សួស្តី ក្រុង",
         "",
         {{"សួស្តី ក្រុង", "ltr", "Khmr", "km"}},
         ""},
        {"Latin kerning and ligatures",
         k_dejavu_serif,
         "office AV Wa",
         "",
         {{"office AV Wa", "ltr", "Latn", "en"}},
         ""},
        {"Latin without ligatures",
         k_dejavu_serif,
         "office",
         "--features -liga",
         {{"office", "ltr", "Latn", "en"}},
         "-liga"},
        // Right to left with a left-to-right number and word: four runs in display order.
        // pdftotext reads "123 abc" as one left-to-right stretch, so the text is not
        // compared here (the extraction test has a case whose order it can read).
        {"Arabic with Latin and digits",
         k_amiri,
         "مرحبا 123 abc",
         "",
         {{"abc", "ltr", "Latn", "en"},
          {" ", "rtl", "Arab", "ar"},
          {"123", "ltr", "Arab", "ar"},
          {"مرحبا ", "rtl", "Arab", "ar"}},
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!ts::file_exists(c.font)) {
            ADD_FAILURE() << c.font << " missing (scripts/deps.sh installs it)";
            continue;
        }
        std::string err;
        ASSERT_EQ(
            stamp(quote(c.text) + " --font " + quote(c.font) + " --size 20 --at 40,700 " + c.args,
                  &err),
            0)
            << err;
        EXPECT_TRUE(ts::qpdf_clean(out));

        // The subset's glyph numbers, made as the stamp made them.
        StampFont font;
        bool is_default = false;
        ASSERT_TRUE(open_stamp_font(c.font.c_str(), font, is_default));
        StampFeatures features;
        features.shaping_features = c.features.empty() ? nullptr : c.features.c_str();
        std::string language = c.runs.back().language;
        if (c.args.find("--language") != std::string::npos)
            features.language = language.c_str();
        ASSERT_TRUE(font_prepare_shaping(font, features));
        ASSERT_TRUE(font_collect_text(font, c.text));
        ASSERT_TRUE(font_finish(font));
        double upem = font.sfnt.units_per_em;

        std::vector<HbGlyph> want;
        for (const HbRun& r : c.runs)
            for (const HbGlyph& g : hb_shape(c.font, r, c.features))
                want.push_back(g);
        PdfLine got = read_pdf_line(out, dir.path);
        ASSERT_EQ(got.glyphs.size(), want.size());
        EXPECT_NEAR(got.lead, -want[0].dx * 1000 / upem, 0.01);
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const PdfGlyph& g = got.glyphs[i];
            ASSERT_LT(g.cid, font.subset_glyphs.size());
            EXPECT_EQ(font.subset_glyphs[g.cid], want[i].g);
            // From this glyph's origin to the next one's: its advance less its own offset plus
            // the next glyph's, in thousandths of the size.
            double next_dx = i + 1 < want.size() ? want[i + 1].dx : 0;
            double expect = (want[i].ax - want[i].dx + next_dx) * 1000 / upem;
            ASSERT_LT(g.cid, got.widths.size());
            if (i + 1 < want.size()) {
                EXPECT_NEAR(got.widths[g.cid] - g.after, expect, 0.01);
            }
            EXPECT_NEAR(g.rise, want[i].dy * 20 / upem, 0.001);
        }
        if (c.extracts) {
            EXPECT_EQ(logical_text(out), c.text);
        }
    }
}

// pdftotext gives the logical text of every line, in its default layout and in drawing order
// (-raw): right-to-left lines with their marks and ligatures, clusters that merge or reorder
// characters, a line of both directions.
TEST_F(Shaping, ExtractionGivesTheLogicalText) {
    struct Extract {
        const char* what;
        std::string font, text;
        bool raw = true; // -raw gives it too
    } cases[] = {
        // -raw takes the direction of a line from its first character, here the final kasra.
        {"Arabic, lam-alef and marks", k_amiri, "لا بِسْمِ اللَّهِ", false},
        {"Arabic, lam-alef with hamza", k_amiri, "لا إله مرحبا"},
        {"Persian", k_noto + "NotoNaskhArabic-Regular.ttf", "شیراز زیبا است"},
        {"Hebrew with points", k_noto + "NotoSansHebrew-Regular.ttf", "שָׁלוֹם עוֹלָם"},
        {"Hebrew", k_noto + "NotoSansHebrew-Regular.ttf", "שלום עולם"},
        {"Devanagari conjuncts, reordered vowel", k_noto + "NotoSansDevanagari-Regular.ttf",
         "क्षत्रिय हिन्दी कि"},
        {"Bengali, split vowel", k_noto + "NotoSansBengali-Regular.ttf", "ক্ষমা কিশোর"},
        {"Tamil", k_noto + "NotoSansTamil-Regular.ttf", "வணக்கம் கொ"},
        {"Thai", k_noto + "NotoSansThai-Regular.ttf", "สวัสดีครับ น้ำ"},
        {"Khmer, subscript consonants", k_noto + "NotoSansKhmer-Regular.ttf", "សួស្តី ក្រុង"},
        // -raw gives the runs of a line of both directions in the order they are drawn.
        {"Arabic with Latin and digits", k_amiri, "مرحبا abc 2025", false},
        {"Latin ligatures", k_dejavu_serif, "office affluent"},
    };
    for (const Extract& c : cases) {
        SCOPED_TRACE(c.what);
        if (!ts::file_exists(c.font)) {
            ADD_FAILURE() << c.font << " missing (scripts/deps.sh installs it)";
            continue;
        }
        ASSERT_EQ(stamp(quote(c.text) + " --font " + quote(c.font) + " --at 40,700"), 0);
        EXPECT_TRUE(ts::qpdf_clean(out));
        EXPECT_EQ(logical_text(out), c.text);
        if (c.raw) {
            EXPECT_EQ(logical_text(out, true), c.text);
        }
    }
}

// The stamp's pixels against hb-view's drawing of the same text, both rendered by pdftoppm:
// the ink boxes have the same size and almost every inked pixel matches.
TEST_F(Shaping, PixelsMatchHbView) {
    if (!ts::have_tool("hb-view"))
        GTEST_SKIP() << "libharfbuzz-bin not installed";
    struct Picture {
        std::string font, text;
    } cases[] = {
        {k_noto + "NotoNaskhArabic-Regular.ttf", "بِسْمِ اللَّهِ لا"},
        {k_noto + "NotoSansHebrew-Regular.ttf", "שָׁלוֹם עוֹלָם"},
        {k_noto + "NotoSansDevanagari-Regular.ttf", "क्षत्रिय हिन्दी"},
        {k_noto + "NotoSansKhmer-Regular.ttf", "សួស្តី ក្រុង"},
    };
    for (const Picture& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(stamp(quote(c.text) + " --font " + quote(c.font) +
                        " --size 60 --at 40,700 --color 255,0,0"),
                  0);
        std::string hv = dir.file("hv.pdf");
        ASSERT_EQ(ts::run("hb-view --output-format=pdf --font-size=60 --foreground=FF0000 -o " +
                          quote(hv) + " " + quote(c.font) + " " + quote(c.text)),
                  0);
        ts::Raster ours = ts::render(out, 1, dir.path, "ours");
        ts::Raster theirs = ts::render(hv, 1, dir.path, "hv");
        ts::InkBox a = ts::red_box(ours), b = ts::red_box(theirs);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_NEAR(a.x1 - a.x0, b.x1 - b.x0, 1);
        EXPECT_NEAR(a.y1 - a.y0, b.y1 - b.y0, 1);
        // An inked pixel with no inked pixel within one pixel of it in the other picture: the
        // two may sit up to half a pixel apart.
        auto inked_near = [](const ts::Raster& r, const ts::InkBox& box, int x, int y) {
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int px = box.x0 + x + dx, py = box.y0 + y + dy;
                    if (px >= 0 && py >= 0 && px < r.w && py < r.h && ts::is_red(r.at(px, py)))
                        return true;
                }
            return false;
        };
        long differ = 0;
        for (int y = 0; y <= a.y1 - a.y0; ++y)
            for (int x = 0; x <= a.x1 - a.x0; ++x) {
                if (ts::is_red(ours.at(a.x0 + x, a.y0 + y)) && !inked_near(theirs, b, x, y))
                    ++differ;
                if (b.x0 + x < theirs.w && b.y0 + y < theirs.h &&
                    ts::is_red(theirs.at(b.x0 + x, b.y0 + y)) && !inked_near(ours, a, x, y))
                    ++differ;
            }
        EXPECT_LT(differ, a.count / 20) << differ << " of " << a.count << " pixels differ";
    }
}

// Vertical CJK: the vertical forms and advances hb-shape gives top to bottom, written with
// Identity-V and /W2; the text comes back.
TEST_F(Shaping, VerticalTextUsesVerticalFormsAndMetrics) {
    const std::string font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    if (!ts::file_exists(font))
        GTEST_SKIP() << "fonts-noto-cjk not installed";
    const std::string text = "縦書き「テスト」、ー。";
    ASSERT_EQ(stamp(quote(text) + " --font " + quote(font) + " --vertical --anchor top-right"), 0);
    EXPECT_TRUE(ts::qpdf_clean(out));
    std::string fonts;
    ts::run("pdffonts " + quote(out), &fonts);
    EXPECT_NE(fonts.find("Identity-V"), std::string::npos) << fonts;
    std::vector<HbGlyph> want = hb_shape(font, {text, "ttb", "Hani", "ja"}, "");
    StampFont f;
    bool is_default = false;
    ASSERT_TRUE(open_stamp_font(font.c_str(), f, is_default));
    StampFeatures features;
    features.vertical = true;
    ASSERT_TRUE(font_prepare_shaping(f, features));
    ASSERT_TRUE(font_collect_text(f, text));
    ASSERT_TRUE(font_finish(f));
    PdfLine got = read_pdf_line(out, dir.path);
    ASSERT_EQ(got.glyphs.size(), want.size());
    double upem = f.sfnt.units_per_em;
    size_t substituted = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        unsigned cid = got.glyphs[i].cid;
        ASSERT_LT(cid, f.subset_glyphs.size());
        ASSERT_LT(3 * cid + 2, got.vertical.size());
        EXPECT_EQ(f.subset_glyphs[cid], want[i].g);
        // A vertical form: not the glyph the cmap gives the character.
        substituted += want[i].g != static_cast<long>(sfnt_glyph_of(f.sfnt, text_char(text, i)));
        // Down the line by /W2's advance less the TJ number; the glyph's horizontal origin
        // where hb-shape's offsets put it.
        EXPECT_NEAR(got.vertical[3 * cid] - got.glyphs[i].after, want[i].ay * 1000 / upem, 0.5);
        EXPECT_NEAR(-got.vertical[3 * cid + 1], want[i].dx * 1000 / upem, 0.5);
        EXPECT_NEAR(-got.vertical[3 * cid + 2], want[i].dy * 1000 / upem, 0.5);
    }
    EXPECT_GE(substituted, 4u); // the brackets, the comma, the long vowel mark, the full stop
    EXPECT_EQ(logical_text(out), text);
}

TEST_F(Shaping, RightToLeftLinesAlignRight) {
    std::string font = k_noto + "NotoSansHebrew-Regular.ttf";
    // Two lines of different widths, anchored; the shorter one ends where the longer one does.
    ASSERT_EQ(stamp(quote("שלום עולם ומלואו\nשלום") + " --font " + quote(font) +
                    " --anchor center --color 255,0,0"),
              0);
    ts::Raster r = ts::render(out, 1, dir.path);
    ASSERT_GT(r.w, 0);
    int right_top = -1, right_bottom = -1;
    ts::InkBox box = ts::red_box(r);
    int mid = (box.y0 + box.y1) / 2;
    for (int y = box.y0; y <= box.y1; ++y)
        for (int x = box.x0; x <= box.x1; ++x)
            if (ts::is_red(r.at(x, y)))
                (y < mid ? right_top : right_bottom) =
                    std::max(y < mid ? right_top : right_bottom, x);
    EXPECT_NEAR(right_top, right_bottom, 3);
}

TEST_F(Shaping, SettingsThatCannotApplyFail) {
    struct Bad {
        std::string args, message;
    } cases[] = {
        {"--font " + quote(k_dejavu_serif) + " --features '+liga,@@@'",
         "font: not a font feature setting: @@@"},
        {"--font Times-Roman --vertical", "--vertical needs a font file (--font FILE)"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_NE(stamp("office " + c.args, &err), 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(ts::file_exists(out));
    }
}

TEST_F(Shaping, MissingLibrariesFailTextThatNeedsThem) {
    const char* hide = "ORVIK_SHAPING_LIBDIR=/nonexistent";
    std::string font = k_noto + "NotoNaskhArabic-Regular.ttf";
    for (const char* strict : {"", " --strict-text"}) {
        std::string err;
        EXPECT_NE(stamp(quote("مرحبا ا") + " --font " + quote(font) + strict, &err, hide), 0);
        EXPECT_NE(err.find("font: U+0645 (م) needs text shaping; install libharfbuzz0b and "
                           "libfribidi0"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(ts::file_exists(out));
    }
    // Latin, Cyrillic and Greek in a font file, and every standard face, need neither.
    ASSERT_EQ(stamp(quote("Abc Жж Ωω") + " --font " + quote(k_dejavu_serif), nullptr, hide), 0);
    EXPECT_EQ(logical_text(out), "Abc Жж Ωω");
    ASSERT_EQ(stamp(quote("Abc") + " --font Times-Roman", nullptr, hide), 0);
}

} // namespace
