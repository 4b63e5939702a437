// test_pdf_lex.cpp: the scanning functions' boundary rules, one table per function.
#include "orvik/pdf/lex.h"
#include "orvik/pdf/object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int64_t n(const std::string& s) { return static_cast<int64_t>(s.size()); }

struct SkipCase {
    std::string text;
    int64_t from, expect;
};

TEST(PdfLex, SkipWs) {
    const SkipCase cases[] = {
        {"% comment\n42", 0, 10},
        {"\x0c"
         "42",
         0, 1},
        {"\x0b"
         "42",
         0, 0},
        {"  \0 x"s, 0, 4},
        {"   ", 0, 3},
        {"% to the end", 0, 12},
        {"abc", 5, 5},
        {"%a\r%b\nX", 0, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skip_ws(u(c.text), c.from, n(c.text)), c.expect) << c.text;
}

struct IntCase {
    std::string text;
    int64_t value, pos_after;
};

TEST(PdfLex, ParseIntAt) {
    const IntCase cases[] = {
        {"  -12x", -12, 5},
        {"-", -1, 1},
        {"\x0b"
         "42",
         -1, 0},
        {"12.5", 12, 2},
        {"+7 ", 7, 2},
        {"   ", -1, 3},
        {"x", -1, 0},
        // Saturates: every digit is consumed and the value stays at the largest integer.
        {"99999999999999999999999 R", INT64_MAX, 23},
        {"-99999999999999999999999", -INT64_MAX, 24},
        {"9223372036854775807", INT64_MAX, 19},
    };
    for (const auto& c : cases) {
        int64_t pos = 0;
        EXPECT_EQ(parse_int_at(u(c.text), n(c.text), &pos), c.value) << c.text;
        EXPECT_EQ(pos, c.pos_after) << c.text;
    }
}

struct KwCase {
    std::string text;
    const char* kw;
    int64_t from, expect;
};

TEST(PdfLex, KeywordBoundaries) {
    EXPECT_EQ(kw_at(u(std::string("obj.")), 0, 4, "obj"), 1);
    EXPECT_EQ(kw_at(u(std::string("obj_")), 0, 4, "obj"), 0);
    EXPECT_EQ(kw_at(u(std::string("obj-")), 0, 4, "obj"), 0);
    EXPECT_EQ(kw_at(u(std::string("obj")), 0, 3, "obj"), 1);
    EXPECT_EQ(kw_at(u(std::string("ob")), 0, 2, "obj"), 0);
    EXPECT_EQ(kw_at(u(std::string("obj\xe9")), 0, 4, "obj"), 1);
    const KwCase cases[] = {
        {"x endstream+", "endstream", 0, 2},
        {"endstream_", "endstream", 0, -1},
        {"aendstream endstream", "endstream", 0, 11},
        {"1endstream", "endstream", 0, -1},
        {"endobj", "endobj", 1, -1},
        {"xx endobj", "endobj", 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_kw(u(c.text), n(c.text), c.from, c.kw), c.expect) << c.text;
}

// A damaged dictionary's keys as the object view reads them: the last of a key given twice,
// top-level keys only, never a name standing as a value, in a string or in a comment.
TEST(PdfLex, DamagedDictionaryKeysTakeTheLastKey) {
    struct Case {
        std::string text;
        std::string key;
        std::string expect_at; // the text the key found starts, "" for none
    };
    const Case cases[] = {
        {"<< /Font << /F1 1 0 R >> /ProcSet [/PDF] /Font << /F2 2 0 R >> >>", "Font",
         "/Font << /F2"},
        {"<< /Type /Font /Font 3 0 R >>", "Font", "/Font 3"}, // a name as a value is no key
        {"<< /Type /Font >>", "Font", ""},                    // nor is one alone
        {"<< /A << /Type /X >> /Type /Page >>", "Type", "/Type /Page"}, // nested keys are not
        {"<< /A [/Type /X] /B (/Type) >>", "Type", ""},
        {"<< /Type /Page % /Type /X\n>>", "Type", "/Type /Page"},
        {"<</Type/Page/Type/Pages>>", "Type", "/Type/Pages"},
        {"<< /Type /Page >> /Type /X", "Type", "/Type /Page"}, // the walk ends at the close
        {"<< 12 /Type /Page >>", "Type", "/Type /Page"},       // a stray value is stepped over
        {"<< /Type /Page /Contents (unclosed /Type /X >>", "Type", "/Type /Page"},
        {"<< /Type1 /Page /Typ /X >>", "Type", ""},
    };
    for (const Case& c : cases) {
        PdfValue v = PdfValue::dict_at(u(c.text), n(c.text), 0).get(c.key);
        EXPECT_EQ(v.present(), !c.expect_at.empty()) << c.text;
        if (v.present()) {
            // The value is the one after the expected key.
            size_t key_at = c.text.find(c.expect_at);
            size_t value_at = c.text.find_first_not_of(" ", key_at + 1 + c.key.size());
            EXPECT_EQ(v.begin(), static_cast<int64_t>(value_at)) << c.text;
        }
    }
}

struct ValueCase {
    std::string text;
    int64_t expect;
};

TEST(PdfLex, SkipPdfValue) {
    const ValueCase cases[] = {
        {"12 0 R /Next", 6},
        {"12 0 R[", 2},
        {"12 0 R)", 2},
        {"12 0Rx", 2},
        {"12 0R", 5},
        {"(a(b)c) more", 7},
        {"[1 [2] (])] more", 11},
        {"<41 42> x", 7},
        {"] rest", 0},
        {"<< /A << /B (>>) >> >> x", 22},
        {"/Name/Next", 5},
        {"(unterminated", 13},
        {"true false", 4},
        {"<< /A 1", -1},
        {"   ", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skip_pdf_value(u(c.text), n(c.text), 0), c.expect) << c.text;
}

TEST(PdfLex, FindDictClose) {
    const ValueCase cases[] = {
        {"<< /A (x>>y) /B << /C 1 >> >> tail", 29},
        {"<< /NM <AB>>> tail", 13}, // a hex string's ">" does not pair with the dictionary's
        {">> << >>", -1},           // closes below zero: never
        {"<< /A 1", -1},
        {"<<>>", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_dict_close(u(c.text), n(c.text), 0, -1), c.expect) << c.text;
    std::string t = "<< /A 1 >>";
    EXPECT_EQ(find_dict_close(u(t), n(t), 0, 9), -1); // the close lies past the limit
    std::string copy;
    EXPECT_TRUE(dict_text_at(u(t), n(t), 0, copy));
    EXPECT_EQ(copy, t);
    EXPECT_FALSE(dict_text_at(u(t), 5, 0, copy));
}

} // namespace
