// test_pdf_refs.cpp: the references "N G R" of object texts, found outside strings, names and
// comments, renumbered and removed; and texts made safe to write as objects of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/pdf/object_text.h"
#include "orvik/pdf/refs.h"

namespace {

TEST(PdfRefs, FindsReferencesOutsideStringsNamesAndComments) {
    struct Case {
        const char* text;
        std::vector<int64_t> nums;
    };
    const Case cases[] = {
        {"<< /A 1 0 R /B [2 0 R 3 1 R] >>", {1, 2, 3}},
        {"(4 0 R) <3520> /N5 6 0 R", {6}},    // a string, a hex string, a name
        {"% 7 0 R\n8 0 R", {8}},              // a comment
        {"1 2 3 0 R", {3}},                   // the last two integers before R
        {"12345678901 0 R 9 0Rx 5 0 R", {5}}, // too long a number; R must end a token
        {"(unclosed 1 0 R", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refs_in(c.text), c.nums) << c.text;
}

TEST(PdfRefs, RewritesAndRemoves) {
    const std::string text = "<< /OCGs [5 0 R 6 0 R] /D << /Order [5  0 R] /N (5 0 R) >> >>";
    std::string out;
    rewrite_refs(text, out, [](int64_t n, int64_t) { return std::to_string(n + 10) + " 0 R"; });
    EXPECT_EQ(out, "<< /OCGs [15 0 R 16 0 R] /D << /Order [15 0 R] /N (5 0 R) >> >>");
    EXPECT_EQ(without_refs_to(text, 5), "<< /OCGs [ 6 0 R] /D << /Order [] /N (5 0 R) >> >>");
}

TEST(PdfObjectText, HeadersInMembersAndWholeDictionaries) {
    // A header inside a string keeps the string's bytes (\157 is "o"); outside it ends the text.
    const std::string in_string = "<< /T (1 0 obj) >>";
    EXPECT_EQ(member_without_headers(reinterpret_cast<const uint8_t*>(in_string.data()),
                                     static_cast<int64_t>(in_string.size())),
              "<< /T (1 0 \\157bj) >>");
    const std::string outside = "<< /A 1 >> 2 0 obj << /B 2 >>";
    EXPECT_EQ(member_without_headers(reinterpret_cast<const uint8_t*>(outside.data()),
                                     static_cast<int64_t>(outside.size())),
              "<< /A 1 >> ");
    struct Case {
        const char* text;
        bool whole;
    };
    const Case cases[] = {
        {" << /Type /Catalog >>\n", true},
        {"<< /Type /Catalog >> junk", false},
        {"<< /Type /Catalog", false},
        {"<< /T (x) >> 3 0 obj", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_whole_dict(reinterpret_cast<const uint8_t*>(c.text),
                                static_cast<int64_t>(std::string(c.text).size())),
                  c.whole)
            << c.text;
}

} // namespace
