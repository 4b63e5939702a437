// test_pdf_edit.cpp: dictionary texts read and edited through the object view: top-level keys,
// the last of a repeated key, damaged dictionaries read as the reader's walk reads them, and
// the edits that replace a value, a whole entry or add to an array.
#include <gtest/gtest.h>

#include <string>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/edit.h"

namespace {

TEST(PdfEdit, EntryTextReadsTopLevelKeys) {
    struct Case {
        const char* dict;
        const char* key;
        const char* value; // "" for none
    };
    const Case cases[] = {
        {"<< /A 1 /B << /A 2 >> >>", "A", "1"},
        {"<< /B << /A 2 >> >>", "A", ""},                 // only nested
        {"<< /A 1 /A [2] >>", "A", "[2]"},                // the last entry wins
        {"<< /Type /A /B 3 0 R >>", "A", ""},             // a name as a value is no key
        {"<< /B 3 0 R >>", "B", "3 0 R"},                 //
        {"<< /A >>", "A", ""},                            // a key without a value
        {"<< /A (x) ? > /B 7 >>", "B", "7"},              // a stray token before the key
        {"<< /A 1 /B << /C 2 /B 5", "B", "<< /C 2 /B 5"}, // unclosed: runs to the end
        {"<< /L 4 % comment >>\n/K 9 >>", "K", "9"},      // after a comment's close
        {"", "A", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry_text(c.dict, c.key), c.value) << c.dict << " " << c.key;
}

TEST(PdfEdit, Edits) {
    std::string d = "<< /A 1 /Arr [1 0 R] /A 2 >>";
    ASSERT_TRUE(replace_entry_value(d, "A", "(x)"));
    EXPECT_EQ(d, "<< /A 1 /Arr [1 0 R] /A (x) >>"); // the entry readers take
    ASSERT_TRUE(add_to_array_entry(d, "Arr", "2 0 R"));
    EXPECT_EQ(d, "<< /A 1 /Arr [1 0 R 2 0 R ] /A (x) >>");
    ASSERT_TRUE(add_to_array_entry(d, "New", "3 0 R"));
    EXPECT_EQ(d, "<< /A 1 /Arr [1 0 R 2 0 R ] /A (x)  /New [3 0 R] >>");
    EXPECT_FALSE(add_to_array_entry(d, "A", "4 0 R")); // not an array
    EXPECT_FALSE(replace_entry_value(d, "Missing", "1"));

    std::string len = "<< /Length 12 0 R /Filter /FlateDecode >>";
    ASSERT_TRUE(replace_entry(len, "Length", "/Length 40"));
    EXPECT_EQ(len, "<< /Length 40 /Filter /FlateDecode >>");
    std::string bare = "<< /Filter /FlateDecode /Length >>";
    ASSERT_TRUE(replace_entry(bare, "Length", "/Length 40 "));
    EXPECT_EQ(bare, "<< /Filter /FlateDecode /Length 40 >>");
}

TEST(PdfEdit, NumbersAsDamagedFilesWriteThem) {
    struct Case {
        const char* text;
        int64_t number; // object_number
    };
    const Case cases[] = {
        {"12 0 R", 12}, {"12", 12}, {"164.", 164}, {"7ngth 0 R", 7},
        {"0 0 R", -1},  {"-3", -1}, {"/N", -1},    {"(12)", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(object_number(text_value(c.text)), c.number) << c.text;
}

TEST(PdfEdit, RangeReadings) {
    const std::string text = "junk << /Type /Catalog /Pages 2 0 R /Kids [/Pages] >> tail";
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    DictRange r{t, 5, static_cast<int64_t>(text.size())};
    EXPECT_EQ(range_entry_at(r, "Pages"), static_cast<int64_t>(text.find("2 0 R")));
    EXPECT_TRUE(range_entry(r, "Type").is_name("Catalog"));
    EXPECT_FALSE(range_entry(r, "Missing").present());
    // Damaged: the keys and values no longer pair up, yet the names are there.
    const std::string shifted = "<<i\x01pe /Catalog /Pages 2 0 R >>";
    DictRange s{reinterpret_cast<const uint8_t*>(shifted.data()), 0,
                static_cast<int64_t>(shifted.size())};
    EXPECT_TRUE(range_names_anywhere(s, "Pages"));
    EXPECT_TRUE(range_names_anywhere(s, "Catalog"));
    EXPECT_FALSE(range_names_anywhere(s, "Page"));
}

} // namespace
