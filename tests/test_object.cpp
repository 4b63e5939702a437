// test_object.cpp: the object view over hostile and ordinary bytes: kinds, typed readings,
// top-level lookups with repeated keys, strings, arrays, references through a document, and
// strings decrypted with their object's key.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "orvik/base/file_io.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/object.h"
#include "test_support.h"

namespace {

// A view of a text kept for the whole test run: a view holds no copy of its bytes.
PdfValue view(const std::string& s) {
    static std::deque<std::string> texts;
    const std::string& kept = texts.emplace_back(s);
    return PdfValue::at(reinterpret_cast<const uint8_t*>(kept.data()),
                        static_cast<int64_t>(kept.size()), 0);
}

using Kind = PdfValue::Kind;

TEST(ObjectView, KindsAndBounds) {
    struct Case {
        std::string text;
        Kind kind;
        std::string raw;
    };
    const Case cases[] = {
        {"  % a comment\n 12 ", Kind::number, "12"},
        {"-3.25]", Kind::number, "-3.25"},
        {"12 0 R /Next", Kind::ref, "12 0 R"},
        {"12 0 Rx", Kind::number, "12"}, // not a reference: R does not end there
        {"/Name#20x/Other", Kind::name, "/Name#20x"},
        {"(a (nested) \\) string) tail", Kind::string, "(a (nested) \\) string)"},
        {"(runs to the end", Kind::string, "(runs to the end"},
        {"<48 65>", Kind::string, "<48 65>"},
        {"<< /A << /B 1 >> /C (>>) >> after", Kind::dict, "<< /A << /B 1 >> /C (>>) >>"},
        {"[1 [2 3] (]) /x] after", Kind::array, "[1 [2 3] (]) /x]"},
        {"true ", Kind::boolean, "true"},
        {"null", Kind::null, "null"},
        {"endobj", Kind::other, "endobj"},
        {"", Kind::absent, ""},
        {"   ", Kind::absent, ""},
        {"<< /A 1", Kind::absent, ""}, // a dictionary that never closes
        {"] 5", Kind::absent, ""},
    };
    for (const Case& c : cases) {
        PdfValue v = view(c.text);
        EXPECT_EQ(v.kind(), c.kind) << c.text;
        EXPECT_EQ(v.raw(), c.raw) << c.text;
    }
}

TEST(ObjectView, TypedReadings) {
    int64_t i = 0, num = 0, gen = 0;
    double d = 0;
    bool b = false;
    EXPECT_TRUE(view("-42").as_int(i));
    EXPECT_EQ(i, -42);
    EXPECT_FALSE(view("4.5").as_int(i));
    EXPECT_TRUE(view("4.5").as_real(d));
    EXPECT_DOUBLE_EQ(d, 4.5);
    EXPECT_TRUE(view(".5").as_real(d));
    EXPECT_DOUBLE_EQ(d, 0.5);
    EXPECT_FALSE(view("1.2.3").as_real(d));
    EXPECT_FALSE(view("/7").as_int(i));
    EXPECT_TRUE(view("99999999999999999999999").as_int(i));
    EXPECT_EQ(i, INT64_MAX); // saturates
    EXPECT_TRUE(view("false").as_bool(b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(view("7 2 R").as_ref(num, gen));
    EXPECT_EQ(num, 7);
    EXPECT_EQ(gen, 2);
    EXPECT_FALSE(view("0 0 R").as_ref(num, gen));
    EXPECT_EQ(view("/A#42C").name(), "ABC");
    EXPECT_TRUE(view("/F#6Fnt").is_name("Font"));
    EXPECT_FALSE(view("/Fonts").is_name("Font"));
    EXPECT_EQ(view("(x)").name(), "");
}

TEST(ObjectView, Strings) {
    struct Case {
        std::string text, bytes;
    };
    const Case cases[] = {
        {"(plain)", "plain"},
        {"(\\n\\r\\t\\b\\f\\(\\)\\\\\\q)", std::string("\n\r\t\b\f()\\q")},
        {"(\\101\\0612\\7)", "A12\x07"},
        {"(line\\\njoined)", "linejoined"},
        {"(cr\r\nlf\rend)", "cr\nlf\nend"},
        {"(bal(anc)ed)", "bal(anc)ed"},
        {"<41 42\n43>", "ABC"},
        {"<414>", "A@"},
        {"<>", ""},
        {"(unterminated", "unterminated"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_TRUE(view(c.text).as_string(out)) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    std::string out;
    EXPECT_FALSE(view("/NotAString").as_string(out));
}

TEST(ObjectView, DictionaryLookupIsTopLevelAndTheLastKeyWins) {
    PdfValue d = view("<< /Type /Page /Resources << /Font << /F1 5 0 R >> >> "
                      "/Font 1 /Kids [/Font 2] /Note (/Font 3) /Font 4 /Empty >>");
    int64_t v = 0;
    EXPECT_TRUE(d.get("Font").as_int(v));
    EXPECT_EQ(v, 4);
    EXPECT_TRUE(d.get("Type").is_name("Page"));
    EXPECT_TRUE(d.get("Resources").get("Font").get("F1").is_ref());
    EXPECT_FALSE(d.get("F1").present()); // nested keys are not the dictionary's own
    EXPECT_FALSE(d.get("Missing").present());
    EXPECT_FALSE(d.get("Empty").present()); // a key without a value
    int n = 0;
    d.each_entry([&](const PdfValue& k, const PdfValue&) {
        n += k.kind() == Kind::name;
        return true;
    });
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(view("[1 2]").get("Font").present());
}

TEST(ObjectView, Arrays) {
    PdfValue a = view("[0 0 612.5 792] ");
    double box[4] = {};
    EXPECT_EQ(a.size(), 4);
    EXPECT_TRUE(a.as_box(box));
    EXPECT_DOUBLE_EQ(box[2], 612.5);
    EXPECT_FALSE(view("[0 0 612]").as_box(box));
    EXPECT_FALSE(view("[0 0 612 /x]").as_box(box));
    EXPECT_FALSE(view("[0 0 1 2 3]").as_box(box));
    PdfValue mixed = view("[1 0 R (s) [a] << /K 1 >> /N]");
    EXPECT_EQ(mixed.size(), 5);
    EXPECT_TRUE(mixed.element(0).is_ref());
    EXPECT_TRUE(mixed.element(3).is_dict());
    EXPECT_FALSE(mixed.element(5).present());
    // Deep nesting is walked without recursion.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(view(deep).size(), 1);
}

// Damaged dictionaries read for their keys: an unclosed one runs to the end of its range,
// stray closings and values where a key belongs are passed over, and the walk ends at the
// first ">>" between entries.
TEST(ObjectView, DamagedDictionariesReadForTheirKeys) {
    struct Case {
        std::string text;
        const char* key;
        std::string value; // the raw value, empty for none
    };
    const Case cases[] = {
        {"<< /Type /Page /Parent 2 0 R", "Parent", "2 0 R"}, // never closes
        {"<< /A 1 > /B 2 >>", "B", "2"},                     // a stray ">"
        {"<< /A 1 junk 7 /B 2 >>", "B", "2"},                // values without keys
        {"<< /Count)4 /Kids [3 0 R] >>", "Kids", "[3 0 R]"}, // a stray ")"
        {"<< /A 1 >> /B 2 >>", "B", ""},                     // after the close
        {"<< /R << /X 1 >> /R [1] >>", "R", "[1]"},          // the last key wins
        {"<< /D << /X 1 /Y 2", "D", "<< /X 1 /Y 2"},         // an unclosed sub-dictionary
    };
    static std::deque<std::string> texts;
    for (const Case& c : cases) {
        const std::string& kept = texts.emplace_back(c.text);
        PdfValue d = PdfValue::dict_at(reinterpret_cast<const uint8_t*>(kept.data()),
                                       static_cast<int64_t>(kept.size()), 0);
        ASSERT_TRUE(d.is_dict()) << c.text;
        EXPECT_EQ(std::string(d.get(c.key).raw()), c.value) << c.text;
    }
    const std::string& sub = texts.emplace_back("<< /D << /X 1 /Y 2");
    PdfValue d = PdfValue::dict_at(reinterpret_cast<const uint8_t*>(sub.data()),
                                   static_cast<int64_t>(sub.size()), 0);
    int64_t y = 0;
    EXPECT_TRUE(d.get("D").get("Y").as_int(y));
    EXPECT_EQ(y, 2);
    EXPECT_FALSE(PdfValue::dict_at(reinterpret_cast<const uint8_t*>(sub.data()), 4, 3).present());
}

// Names taken at any depth, for the readings that want them wherever a damaged text holds
// them; strings and comments are not names.
TEST(ObjectView, NestedNames) {
    struct Case {
        std::string text;
        const char* key;
        bool found;
        std::string value;
    };
    const Case cases[] = {
        {"<< /Reference [<< /TransformMethod /DocMDP >>] >>", "DocMDP", true, ""},
        {"<< /A << /Length 5 >> /Length 9 >>", "Length", true, "5"}, // the first one
        {"<< /T (/Catalog) >>", "Catalog", false, ""},
        {"<< % /Catalog\n/Type /Pages >>", "Catalog", false, ""},
        {"<< /N 3Ty/pe/ObjStm>>", "ObjStm", true, ""},
        {"<< /Metadata 2 0 1 0 obj << /Pages 2 0 R", "Pages", true, "2 0 R"},
        {"<< /Kids [3 0 R", "Kids", true, "[3 0 R"},
        {"<< /Kids", "Kids", true, ""},
    };
    for (const Case& c : cases) {
        const std::string& text = c.text;
        const auto* t = reinterpret_cast<const uint8_t*>(text.data());
        PdfValue value;
        int64_t at = find_nested_name(t, static_cast<int64_t>(text.size()), 0, c.key, &value);
        EXPECT_EQ(at >= 0, c.found) << c.text;
        EXPECT_EQ(std::string(value.raw()), c.value) << c.text;
    }
    int64_t n = 0;
    EXPECT_TRUE(view("3Ty").as_leading_int(n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(view("12 0 R").as_leading_int(n));
    EXPECT_EQ(n, 12);
    EXPECT_FALSE(view("/N").as_leading_int(n));
    EXPECT_FALSE(view("-x").as_leading_int(n));
}

// References resolve through the table, loops end, and an encrypted file's strings read
// decrypted with their own object's key (the stamp's own writer made the file, qpdf encrypted
// it, so the key derivation is the real one).
TEST(ObjectView, ThroughADocument) {
    std::string pdf = ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R /Loop 4 0 R /Info 6 0 R >>",
                                    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
                                    "5 0 R", "4 0 R", "<< /Title (Secret title) >>"});
    ts::TempDir dir;
    ts::write_file(dir.file("plain.pdf"), pdf);
    for (const char* variant : {"plain", "rc4", "aes"}) {
        std::string path = dir.file("plain.pdf");
        if (std::strcmp(variant, "plain") != 0) {
            ASSERT_TRUE(ts::have_tool("qpdf"));
            path = dir.file(std::string(variant) + ".pdf");
            std::string bits = std::strcmp(variant, "rc4") == 0 ? "128 --use-aes=n" : "256";
            int rc =
                ts::run("qpdf --allow-weak-crypto --object-streams=disable --encrypt '' o " + bits +
                        " -- " + ts::quote(dir.file("plain.pdf")) + " " + ts::quote(path));
            ASSERT_TRUE(rc == 0 || rc == 3) << rc; // 3: qpdf warns of the reference loop
        }
        PdfDoc doc;
        ASSERT_TRUE(read_input_file(path.c_str(), doc.file_data, doc.file_len));
        ASSERT_TRUE(doc_parse(doc, path.c_str())) << variant;
        ASSERT_TRUE(find_pages(doc, path.c_str())) << variant;
        PdfValue root = object_value(doc, doc.root_obj);
        ASSERT_TRUE(root.is_dict()) << variant;
        PdfValue pages = lookup(doc, root, "Pages");
        EXPECT_TRUE(pages.get("Type").is_name("Pages")) << variant;
        double box[4];
        EXPECT_TRUE(
            lookup(doc, resolve(doc, pages.get("Kids").element(0)), "MediaBox").as_box(box));
        EXPECT_DOUBLE_EQ(box[3], 300);
        if (std::strcmp(variant, "plain") == 0) {              // qpdf writes the loop anew
            EXPECT_FALSE(lookup(doc, root, "Loop").present()); // 4 -> 5 -> 4 ...
        }
        PdfValue info = lookup(doc, root, "Info");
        std::string title;
        ASSERT_TRUE(string_bytes(doc, info.get("Title"), title)) << variant;
        EXPECT_EQ(title, "Secret title") << variant;
        EXPECT_FALSE(object_value(doc, 999).present());
        doc_free(doc);
    }
}

} // namespace
