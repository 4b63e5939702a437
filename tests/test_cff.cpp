// The CFF subsetter. Subsets of real fonts (a name-keyed OpenType font and a CID-keyed CJK
// collection) are read back with fontTools, which draws every glyph and compares it with the
// source glyph; small hand-built tables check what the walk of the charstrings keeps and how
// broken tables are refused.
#include "font/cff.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* const k_free_serif = "/usr/share/fonts/opentype/freefont/FreeSerif.otf";
const char* const k_noto_cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A Python with fontTools: Debian's, whatever python3 comes first on PATH.
const std::string& fonttools_python() {
    static const std::string python = [] {
        for (const char* p : {"/usr/bin/python3", "python3"})
            if (ts::run(std::string(p) + " -c 'import fontTools' 2>/dev/null") == 0)
                return std::string(p);
        return std::string();
    }();
    return python;
}

std::string check_tool(const std::string& args, int* status = nullptr) {
    std::string out;
    int rc = ts::run(fonttools_python() + " " ORVIK_CFF_CHECK " " + args + " 2>&1", &out);
    if (status)
        *status = rc;
    return out;
}

std::string join(const std::vector<uint16_t>& gids, const char* sep) {
    std::string s;
    for (size_t i = 0; i < gids.size(); i++) {
        if (i)
            s += sep;
        s += std::to_string(gids[i]);
    }
    return s;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct FontCase {
    ts::TempDir dir;
    std::string source; // the bare CFF table
    Bytes table;

    bool load(const char* font, int number) {
        if (fonttools_python().empty() || !ts::file_exists(font))
            return false;
        source = dir.file("source.cff");
        int rc;
        std::string out = check_tool(
            std::string("table ") + font + " " + std::to_string(number) + " " + source, &rc);
        EXPECT_EQ(rc, 0) << out;
        table = to_bytes(ts::read_file(source));
        return !table.empty();
    }

    std::vector<uint16_t> gids_of(const char* font, int number, const std::string& text) {
        std::vector<uint16_t> gids;
        std::string out = check_tool(std::string("gids ") + font + " " + std::to_string(number) +
                                     " '" + text + "'");
        size_t at = 0;
        while (at < out.size()) {
            size_t next = out.find_first_of(" \n", at);
            if (next == std::string::npos)
                next = out.size();
            if (next > at)
                gids.push_back(uint16_t(std::stoul(out.substr(at, next - at))));
            at = next + 1;
        }
        return gids;
    }

    // Subsets, writes the result and has fontTools compare every glyph; returns the size.
    size_t subset_and_compare(const std::vector<uint16_t>& gids) {
        Bytes out;
        std::string error;
        EXPECT_TRUE(font_cff_subset(table.data(), table.size(), gids, out, error)) << error;
        std::string path = dir.file("subset.cff");
        ts::write_file(path, std::string(out.begin(), out.end()));
        int rc;
        std::string report =
            check_tool("compare " + source + " 0 " + path + " " + join(gids, ","), &rc);
        EXPECT_EQ(rc, 0) << report;
        return out.size();
    }
};

TEST(CffSubset, NameKeyedFont) {
    FontCase f;
    if (!f.load(k_free_serif, 0))
        GTEST_SKIP() << "needs fontTools and fonts-freefont-otf";
    std::vector<uint16_t> gids = f.gids_of(k_free_serif, 0, "Hello, wörld! Ärger & fjord ñ €");
    ASSERT_GT(gids.size(), 20u);
    size_t small = f.subset_and_compare(gids);
    EXPECT_LT(small, f.table.size() / 10);
    // Any order, with repeats: glyph i is always the i-th glyph asked for.
    std::vector<uint16_t> shuffled{0, gids[5], gids[2], gids[5], gids[1], 3, 3};
    f.subset_and_compare(shuffled);
    f.subset_and_compare({0});
}

TEST(CffSubset, CidKeyedCollection) {
    FontCase f;
    if (!f.load(k_noto_cjk, 0))
        GTEST_SKIP() << "needs fontTools and fonts-noto-cjk";
    // A twenty-character Chinese stamp.
    std::vector<uint16_t> gids = f.gids_of(k_noto_cjk, 0, "中华人民共和国北京市海淀区印章专用合同");
    ASSERT_EQ(gids.size(), 20u);
    size_t size = f.subset_and_compare(gids);
    EXPECT_LT(size, 200u * 1024) << "twenty glyphs";
    RecordProperty("twenty_cjk_glyphs_bytes", int(size));
    // Glyphs spread over the whole font, so over many of its Font DICTs.
    std::vector<uint16_t> spread{0};
    for (unsigned g = 1; g < 65000 && spread.size() < 700; g += 97)
        spread.push_back(uint16_t(g));
    f.subset_and_compare(spread);
}

// Dark pixels of a binary PGM (P5) image.
size_t ink_of_pgm(const std::string& pgm) {
    size_t at = 0;
    for (int fields = 0; fields < 4 && at < pgm.size(); fields++) { // magic, width, height, max
        while (at < pgm.size() && isspace(uint8_t(pgm[at])))
            at++;
        while (at < pgm.size() && !isspace(uint8_t(pgm[at])))
            at++;
    }
    size_t dark = 0;
    for (at++; at < pgm.size(); at++)
        dark += uint8_t(pgm[at]) < 128;
    return dark;
}

// The subset embedded the way a stamp embeds it (Type 0 font, Identity-H, CIDFontType0 with
// /FontFile3 /CIDFontType0C) is accepted and drawn by poppler and MuPDF.
TEST(CffSubset, ReadersDrawTheSubset) {
    if (!ts::have_tool("pdftoppm") || !ts::have_tool("mutool") || !ts::have_tool("pdffonts"))
        GTEST_SKIP() << "needs poppler-utils and mupdf-tools";
    struct Face {
        const char* path;
        const char* text;
    } faces[] = {{k_noto_cjk, "中华人民共和国北京市海淀区印章专用合同"},
                 {k_free_serif, "Hello, wörld! Ärger"}};
    for (const Face& face : faces) {
        SCOPED_TRACE(face.path);
        FontCase f;
        if (!f.load(face.path, 0))
            continue;
        std::vector<uint16_t> gids = f.gids_of(face.path, 0, face.text);
        Bytes cff;
        std::string error;
        ASSERT_TRUE(font_cff_subset(f.table.data(), f.table.size(), gids, cff, error)) << error;
        std::string codes;
        for (size_t i = 1; i < gids.size(); i++) {
            char hex[24];
            snprintf(hex, sizeof hex, "%04zx", i);
            codes += hex;
        }
        std::string content = "BT /F1 20 Tf 10 40 Td <" + codes + "> Tj ET";
        std::string pdf = ts::make_pdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 100] /Resources << /Font << /F1 4 "
            "0 R >> >> /Contents 5 0 R >>",
            "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Subset /Encoding /Identity-H "
            "/DescendantFonts [6 0 R] >>",
            ts::stream_obj("", content),
            "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /ABCDEF+Subset /CIDSystemInfo << "
            "/Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R /DW "
            "600 >>",
            "<< /Type /FontDescriptor /FontName /ABCDEF+Subset /Flags 4 /FontBBox [0 -200 1000 "
            "900] /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 /FontFile3 8 "
            "0 R >>",
            ts::stream_obj("/Subtype /CIDFontType0C", std::string(cff.begin(), cff.end())),
        });
        std::string path = f.dir.file("font.pdf");
        ts::write_file(path, pdf);
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(path, &report)) << report;
        std::string fonts;
        ts::run("pdffonts " + path + " 2>&1", &fonts);
        EXPECT_NE(fonts.find("CID Type 0C"), std::string::npos) << fonts;
        std::string messages;
        ts::run("pdftoppm -r 72 -gray " + path + " " + f.dir.file("poppler") + " 2>&1", &messages);
        EXPECT_EQ(messages, "");
        ts::run("mutool draw -q -r 72 -c gray -o " + f.dir.file("mupdf.pgm") + " " + path + " 2>&1",
                &messages);
        // MuPDF may warn about colour management, never about the font.
        EXPECT_EQ(messages.find("error"), std::string::npos) << messages;
        EXPECT_EQ(messages.find("font"), std::string::npos) << messages;
        size_t poppler_ink = ink_of_pgm(ts::read_file(f.dir.file("poppler-1.pgm")));
        size_t mupdf_ink = ink_of_pgm(ts::read_file(f.dir.file("mupdf.pgm")));
        EXPECT_GT(poppler_ink, 20 * gids.size());
        EXPECT_GT(mupdf_ink, 20 * gids.size());
        // Both draw the same glyphs: the amounts of ink agree within a quarter.
        EXPECT_LT(std::abs(double(poppler_ink) - double(mupdf_ink)), 0.25 * double(poppler_ink));
    }
}

// A small name-keyed CFF built by hand: the parts are laid out in order and their offsets
// recorded, so that a test can break one of them.
struct HandFont {
    std::vector<Bytes> glyphs, gsubrs, lsubrs;
    Bytes top_extra; // more Top DICT entries
    bool has_private = true;
    bool has_charstrings = true;
    bool cid = false; // with ROS, FDArray and a format-3 FDSelect instead of Private

    Bytes bytes;
    size_t top_at = 0, charset_at = 0, charstrings_at = 0, private_at = 0, lsubrs_at = 0,
           fd_select_at = 0;
};

void put_index(Bytes& out, const std::vector<Bytes>& items) {
    out.push_back(uint8_t(items.size() >> 8));
    out.push_back(uint8_t(items.size()));
    if (items.empty())
        return;
    out.push_back(2);
    size_t off = 1;
    for (size_t i = 0; i <= items.size(); i++) {
        out.push_back(uint8_t(off >> 8));
        out.push_back(uint8_t(off));
        if (i < items.size())
            off += items[i].size();
    }
    for (const Bytes& it : items)
        out.insert(out.end(), it.begin(), it.end());
}

void put_int5(Bytes& out, uint32_t v) {
    out.insert(out.end(), {29, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void build(HandFont& f) {
    // Two passes: the first finds the offsets, the second writes them.
    for (int pass = 0; pass < 2; pass++) {
        Bytes b{1, 0, 4, 2};
        put_index(b, {{'T'}});
        Bytes top;
        if (f.cid)
            top.insert(top.end(), {139, 139, 139, 12, 30}); // ROS with three SIDs of 0
        top.insert(top.end(), f.top_extra.begin(), f.top_extra.end());
        if (f.has_charstrings) {
            put_int5(top, uint32_t(f.charstrings_at));
            top.push_back(17);
        }
        if (!f.cid) { // glyph names: the standard strings from SID 1 on
            put_int5(top, uint32_t(f.charset_at));
            top.push_back(15);
        }
        Bytes private_dict;
        put_int5(private_dict, 0);
        private_dict.push_back(20); // defaultWidthX 0
        if (!f.lsubrs.empty()) {
            put_int5(private_dict, uint32_t(f.lsubrs_at - f.private_at));
            private_dict.push_back(19);
        }
        Bytes font_dict;
        if (f.has_private) {
            put_int5(f.cid ? font_dict : top, uint32_t(private_dict.size()));
            put_int5(f.cid ? font_dict : top, uint32_t(f.private_at));
            (f.cid ? font_dict : top).push_back(18);
        }
        size_t fd_array_at = 0;
        if (f.cid) {
            put_int5(top, uint32_t(f.fd_select_at));
            top.insert(top.end(), {12, 37});
            fd_array_at = f.fd_select_at + 8;
            put_int5(top, uint32_t(fd_array_at));
            top.insert(top.end(), {12, 36});
        }
        f.top_at = b.size();
        put_index(b, {top});
        put_index(b, {});
        put_index(b, f.gsubrs);
        if (f.cid) {
            f.fd_select_at = b.size();
            b.insert(b.end(), {3, 0, 1, 0, 0, 0, 0, uint8_t(f.glyphs.size())});
            put_index(b, {font_dict});
        }
        f.charset_at = b.size();
        if (!f.cid) {
            b.push_back(0);
            for (size_t g = 1; g < f.glyphs.size(); g++)
                b.insert(b.end(), {0, uint8_t(g)});
        }
        f.charstrings_at = b.size();
        put_index(b, f.glyphs);
        f.private_at = b.size();
        b.insert(b.end(), private_dict.begin(), private_dict.end());
        f.lsubrs_at = b.size();
        if (!f.lsubrs.empty())
            put_index(b, f.lsubrs);
        f.bytes = b;
    }
}

// Type 2 charstring pieces.
Bytes num(int v) {
    if (v >= -107 && v <= 107)
        return {uint8_t(v + 139)};
    return {28, uint8_t(v >> 8), uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes k_endchar{14}, k_return{11}, k_rlineto{5}, k_rmoveto{21}, k_callsubr{10},
    k_callgsubr{29}, k_hstemhm{18}, k_hintmask{19};

// Glyph 1 sets one stem, a hint mask whose mask byte looks like an operator, then calls local
// subroutine 0 and global subroutine 0. Glyph 2 calls local subroutine 1, whose numbers are
// easy to find in the output.
HandFont calling_font() {
    HandFont f;
    f.glyphs = {
        k_endchar,
        cat({num(0),
             num(50),
             k_hstemhm,
             k_hintmask,
             {0x0a},
             num(-107),
             k_callsubr,
             num(-107),
             k_callgsubr,
             k_endchar}),
        cat({num(-106), k_callsubr, k_endchar}),
    };
    f.lsubrs = {cat({num(100), num(0), k_rmoveto, num(0), num(100), k_rlineto, k_return}),
                cat({num(1111), num(2222), k_rmoveto, num(3333), num(-3333), k_rlineto, k_return})};
    f.gsubrs = {cat({num(-100), num(0), k_rlineto, k_return}),
                cat({num(4444), num(4444), k_rlineto, k_return})};
    build(f);
    return f;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(CffSubset, KeepsOnlyTheSubroutinesTheGlyphsCall) {
    HandFont f = calling_font();
    Bytes out;
    std::string error;
    ASSERT_TRUE(font_cff_subset(f.bytes.data(), f.bytes.size(), {0, 1}, out, error)) << error;
    EXPECT_TRUE(contains(out, f.lsubrs[0]));
    EXPECT_TRUE(contains(out, f.gsubrs[0]));
    EXPECT_FALSE(contains(out, f.lsubrs[1]));
    EXPECT_FALSE(contains(out, f.gsubrs[1]));
    // The subroutines are numbered anew (glyph 2's is the only one left when glyph 1 is not
    // chosen), and the glyphs still draw the same.
    if (!fonttools_python().empty()) {
        ts::TempDir dir;
        ts::write_file(dir.file("source.cff"), std::string(f.bytes.begin(), f.bytes.end()));
        for (const char* gids : {"0,1", "0,2", "0,2,1,2"}) {
            std::vector<uint16_t> list;
            for (const char* p = gids; *p; p++)
                if (*p != ',')
                    list.push_back(uint16_t(*p - '0'));
            ASSERT_TRUE(font_cff_subset(f.bytes.data(), f.bytes.size(), list, out, error));
            ts::write_file(dir.file("subset.cff"), std::string(out.begin(), out.end()));
            int rc;
            std::string report = check_tool("compare " + dir.file("source.cff") + " 0 " +
                                                dir.file("subset.cff") + " " + gids,
                                            &rc);
            EXPECT_EQ(rc, 0) << gids << ": " << report;
        }
    }

    // A number that is not the literal right before its call cannot be rewritten: the old
    // numbering stays, with the unused subroutines emptied or left off the end.
    HandFont apart = calling_font();
    apart.glyphs[2] = cat({num(-106), num(7), {12, 18}, k_callsubr, k_endchar}); // 7 drop
    build(apart);
    ASSERT_TRUE(font_cff_subset(apart.bytes.data(), apart.bytes.size(), {0, 2}, out, error))
        << error;
    EXPECT_FALSE(contains(out, apart.lsubrs[0]));
    EXPECT_TRUE(contains(out, apart.lsubrs[1]));
    EXPECT_TRUE(contains(out, cat({num(-106), num(7), {12, 18}, k_callsubr})));

    // A subroutine number computed with arithmetic is followed; one the walk cannot know (from
    // `random`) keeps every subroutine.
    HandFont computed = calling_font();
    computed.glyphs[1] = cat({num(-50), num(-57), {12, 10}, k_callsubr, k_endchar});
    build(computed);
    ASSERT_TRUE(font_cff_subset(computed.bytes.data(), computed.bytes.size(), {0, 1}, out, error))
        << error;
    EXPECT_TRUE(contains(out, computed.lsubrs[0]));
    EXPECT_FALSE(contains(out, computed.lsubrs[1]));
    computed.glyphs[1] = cat({{12, 23}, k_callsubr, k_endchar});
    build(computed);
    ASSERT_TRUE(font_cff_subset(computed.bytes.data(), computed.bytes.size(), {0, 1}, out, error))
        << error;
    EXPECT_TRUE(contains(out, computed.lsubrs[1]));
    EXPECT_TRUE(contains(out, computed.gsubrs[1]));
}

TEST(CffSubset, RefusesBrokenTables) {
    using Edit = std::function<void(HandFont&)>;
    auto set_byte = [](HandFont& f, size_t at, uint8_t v) { f.bytes.at(at) = v; };
    struct Case {
        const char* name;
        Edit edit;
        std::vector<uint16_t> gids;
        const char* message;
    } cases[] = {
        {"three bytes",
         [](HandFont& f) { f.bytes.resize(3); },
         {0},
         "font: CFF table is too short"},
        {"version 2",
         [&](HandFont& f) { set_byte(f, 0, 2); },
         {0},
         "font: CFF version 2 is not supported"},
        {"header size",
         [&](HandFont& f) { set_byte(f, 2, 200); },
         {0},
         "font: CFF header size is out of range"},
        {"cut in the Name INDEX",
         [](HandFont& f) { f.bytes.resize(8); },
         {0},
         "font: CFF Name INDEX lies outside the table"},
        {"Top DICT offset size 0",
         [&](HandFont& f) { set_byte(f, f.top_at + 2, 0); },
         {0},
         "font: CFF Top DICT INDEX has offset size 0"},
        {"Top DICT offsets backwards",
         [&](HandFont& f) { set_byte(f, f.top_at + 6, 0); },
         {0},
         "font: CFF Top DICT INDEX offsets are out of order"},
        {"reserved byte in the Top DICT",
         [&](HandFont& f) { set_byte(f, f.top_at + 7, 255); },
         {0},
         "font: CFF Top DICT is malformed"},
        {"no CharStrings",
         [](HandFont& f) {
             f.has_charstrings = false;
             build(f);
         },
         {0},
         "font: CFF font has no CharStrings"},
        {"CharStrings past the end",
         [](HandFont& f) { f.bytes.resize(f.charstrings_at + 1); },
         {0},
         "font: CFF CharStrings INDEX lies outside the table"},
        {"glyph data past the end",
         [](HandFont& f) { f.bytes.resize(f.private_at - 1); },
         {0},
         "font: CFF CharStrings INDEX data runs past the end of the table"},
        {"charstring type 1",
         [](HandFont& f) {
             f.top_extra = {140, 12, 6};
             build(f);
         },
         {0},
         "font: CFF charstrings are not Type 2"},
        {"no Private DICT",
         [](HandFont& f) {
             f.has_private = false;
             build(f);
         },
         {0},
         "font: CFF font has no Private DICT"},
        {"Private DICT past the end",
         [](HandFont& f) { f.bytes.resize(f.private_at + 3); },
         {0},
         "font: CFF Private DICT lies outside the table"},
        {"local subroutines cut",
         [](HandFont& f) { f.bytes.resize(f.lsubrs_at + 4); },
         {0},
         "font: CFF local subroutine INDEX lies outside the table"},
        {"glyph out of range",
         [](HandFont&) {},
         {0, 3},
         "font: glyph 3 is not in the font (3 glyphs)"},
        {"first glyph not .notdef",
         [](HandFont&) {},
         {1, 0},
         "font: the first glyph of a subset must be .notdef (glyph 0)"},
        {"no glyphs", [](HandFont&) {}, {}, "font: no glyphs to subset"},
        {"CID: FDSelect format 7",
         [&](HandFont& f) {
             f.cid = true;
             build(f);
             set_byte(f, f.fd_select_at, 7);
         },
         {0},
         "font: CFF FDSelect format 7 is not supported"},
        {"CID: FDSelect names a missing Font DICT",
         [&](HandFont& f) {
             f.cid = true;
             build(f);
             set_byte(f, f.fd_select_at + 5, 5);
         },
         {0, 2},
         "font: CFF FDSelect names Font DICT 5 of 1"},
        {"CID: FDSelect too short",
         [&](HandFont& f) {
             f.cid = true;
             build(f);
             set_byte(f, f.fd_select_at + 7, 2);
         },
         {0},
         "font: CFF FDSelect does not cover every glyph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFont f = calling_font();
        c.edit(f);
        Bytes out{1, 2, 3};
        std::string error;
        EXPECT_FALSE(font_cff_subset(f.bytes.data(), f.bytes.size(), c.gids, out, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(out.empty());
    }
}

// Every prefix and every single-byte change of a small table either subsets or gives a
// "font: " message (the sanitizer build checks that nothing is read out of bounds).
TEST(CffSubset, DamagedTablesNeverCrash) {
    for (bool cid : {false, true}) {
        HandFont f = calling_font();
        f.cid = cid;
        build(f);
        auto check = [](const Bytes& table) {
            Bytes out;
            std::string error;
            if (!font_cff_subset(table.data(), table.size(), {0, 1, 2}, out, error)) {
                ASSERT_EQ(error.rfind("font: ", 0), 0u) << error;
            }
        };
        for (size_t n = 0; n < f.bytes.size(); n++)
            check(Bytes(f.bytes.begin(), f.bytes.begin() + long(n)));
        for (size_t i = 0; i < f.bytes.size(); i++)
            for (uint8_t v : {0x00, 0x0b, 0x1c, 0xff}) {
                Bytes t = f.bytes;
                t[i] = v;
                check(t);
            }
    }
}

} // namespace
