// test_stamp.cpp: stamping end to end through the exported functions: the exact objects,
// numbering and operators of the output, the repaired cases (isolated drawing, undecodable
// content, shared content, restamping, generations, lengths), the failure messages, and the
// outputs as three independent readers see them.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "png/png_codec.h"
#include "test_support.h"

namespace {

using ts::object_text;
using ts::stream_data;

const std::string k_catalog = "<< /Type /Catalog /Pages 2 0 R >>";

// The stamp operators of a text stamp as they follow the page's drawing.
std::string text_ops(const std::string& lines, int size, const std::string& rgb,
                     const std::string& pos, const std::string& tl) {
    return "\nq\n/GS_STAMP gs\n" + rgb + " rg\n" + rgb + " RG\n1.000000 0.000000 -0.000000 " +
           "1.000000 " + pos + " cm\nBT\n/F_STAMP " + std::to_string(size) + " Tf\n" + tl +
           " TL\n" + lines + "ET\nQ\n";
}

// Pages 3, 4, 5 (with content streams 6, 7, 8) and a free gap up to object 20.
std::vector<std::string> three_pages() {
    std::vector<std::string> o(20);
    o[0] = k_catalog;
    o[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>";
    for (int p = 0; p < 3; ++p) {
        o[2 + p] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                   std::to_string(6 + p) + " 0 R /Resources << /Font << /F1 9 0 R >> >> >>";
        std::string draw = "BT /F1 10 Tf 20 150 Td (Page " + std::to_string(p + 1) + ") Tj ET";
        o[5 + p] = ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(draw));
    }
    o[8] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
    o[19] = "<< /Producer (fixture) >>";
    return o;
}

class Stamp : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");

    void write_in(const std::string& pdf) { ts::write_file(in, pdf); }
    std::string result() { return ts::read_file(out); }
    void expect_clean(const std::string& path) {
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(path, &report)) << report;
    }
};

TEST_F(Stamp, TextOnListedPagesHasTheExactObjectsAndNumbering) {
    write_in(ts::make_pdf(three_pages(), " /Info 20 0 R"));
    const int32_t pages[] = {1, 3};
    ASSERT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "Paid", 50, 100, 12, 1.0f, pages, 2), 1)
        << orvik_last_error();
    EXPECT_STREQ(orvik_last_error(), "");
    std::string pdf = ts::undated(result());
    EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    EXPECT_EQ(object_text(pdf, 21),
              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    EXPECT_EQ(object_text(pdf, 22), "<< /Type /ExtGState /ca 1.0000 /CA 1.0000 >>");
    std::string ops = text_ops("(Paid) Tj\n", 12, "0.0000 0.0000 0.0000", "50.00 100.00", "14.40");
    EXPECT_EQ(stream_data(pdf, 23), "q\nBT /F1 10 Tf 20 150 Td (Page 1) Tj ET\nQ\n" + ops);
    EXPECT_EQ(stream_data(pdf, 24), "q\nBT /F1 10 Tf 20 150 Td (Page 3) Tj ET\nQ\n" + ops);
    // The page records the stamp; the record, shared by the pages, comes last.
    EXPECT_EQ(object_text(pdf, 3),
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200]  /PieceInfo 25 0 R  "
              "/LastModified (D:00000000000000Z)  /Contents 23 0 R  /Resources << /Font << /F1 9 "
              "0 R  /F_STAMP 21 0 R >>  /ExtGState << /GS_STAMP 22 0 R >> >> >>");
    EXPECT_EQ(object_text(pdf, 25),
              "<<  /orvik <<  /LastModified (D:00000000000000Z)  /Private <<  /Stamps [ << /Name "
              "(orvik) /Resources [/F_STAMP /GS_STAMP] /Time (D:00000000000000Z) /Options (text "
              "--size 12 --at 50,100) >> ] >> >> >>");
    // The unselected page and its content are copied as they were; replaced content is gone.
    EXPECT_NE(object_text(pdf, 4).find("/Contents 7 0 R"), std::string::npos);
    EXPECT_EQ(stream_data(pdf, 7), "BT /F1 10 Tf 20 150 Td (Page 2) Tj ET");
    EXPECT_EQ(object_text(pdf, 6), "");
    EXPECT_EQ(object_text(pdf, 8), "");
    EXPECT_NE(
        ts::without_id(pdf).find("trailer\n<< /Size 26 /Root 1 0 R /Info 20 0 R >>\nstartxref\n"),
        std::string::npos);
    EXPECT_EQ(pdf.substr(pdf.size() - 7), "\n%%EOF\n");
    size_t xref = pdf.find("\nxref\n0 26\n0000000000 65535 f \n");
    ASSERT_NE(xref, std::string::npos);
    EXPECT_EQ(pdf.substr(xref + 31 + 5 * 20, 20), "0000000000 65535 f \n") << "object 6 is free";
    expect_clean(out);
    EXPECT_NE(ts::pdf_text(out, 1).find("Paid"), std::string::npos);
    EXPECT_EQ(ts::pdf_text(out, 2).find("Paid"), std::string::npos);
    EXPECT_NE(ts::pdf_text(out, 3).find("Page 3"), std::string::npos);
}

TEST_F(Stamp, OperatorsForLinesEscapesColourAndRotation) {
    write_in(ts::make_pdf(three_pages()));
    ASSERT_EQ(
        orvik_text(in.c_str(), out.c_str(), "Hi (1)\nCaf\xc3\xa9", 50, 70, 12, 255, 0, 0, 0.5f, 0),
        1)
        << orvik_last_error();
    std::string pdf = result();
    EXPECT_EQ(object_text(pdf, 22), "<< /Type /ExtGState /ca 0.5000 /CA 0.5000 >>");
    std::string s = stream_data(pdf, 23);
    EXPECT_EQ(s.substr(s.find("\nQ\n") + 3),
              text_ops("(Hi \\(1\\)) Tj\nT* (Caf\\351) Tj\n", 12, "1.0000 0.0000 0.0000",
                       "50.00 70.00", "14.40"));

    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "\nA\n", 0, 0, -3, 0, 0, 0, 1, 30), 1);
    s = stream_data(result(), 23);
    EXPECT_NE(s.find("0.866025 0.500000 -0.500000 0.866025 0.00 0.00 cm\n"), std::string::npos);
    EXPECT_NE(s.find("BT\n/F_STAMP 24 Tf\n28.80 TL\n() Tj\nT* (A) Tj\nET\n"), std::string::npos);
    expect_clean(out);
}

TEST_F(Stamp, PageDrawingIsIsolatedOrKept) {
    struct Case {
        const char* name;
        std::vector<std::string> extra; // objects 6.. replacing the page's content
        std::string contents;           // the page's /Contents value, "" for none
        std::string expect_prefix;      // decoded new stream before the stamp operators
    };
    const Case cases[] = {
        {"array of two",
         {ts::stream_obj("", "0 0 m"), ts::stream_obj("", "1 1 l S")},
         "[6 0 R 7 0 R]",
         "q\n0 0 m\n1 1 l S\n\nQ\n"},
        {"reference to an array object",
         {"[7 0 R 8 0 R]", ts::stream_obj("", "0 0 m"), ts::stream_obj("", "1 1 l S")},
         "6 0 R",
         "q\n0 0 m\n1 1 l S\n\nQ\n"},
        {"empty content", {ts::stream_obj("", "")}, "6 0 R", ""},
        {"more restores than saves",
         {ts::stream_obj("", "Q 2 0 0 2 0 0 cm")},
         "6 0 R",
         "q\nq\nQ 2 0 0 2 0 0 cm\nQ\n"},
        {"open saves and text",
         {ts::stream_obj("", "q q BT (a) Tj (Q) Tj % Q\n")},
         "6 0 R",
         "q\nq q BT (a) Tj (Q) Tj % Q\n\nET\nQ\nQ\nQ\n"},
        {"no content", {}, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> o = {k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R" +
                                          (c.contents.empty() ? "" : " /Contents " + c.contents) +
                                          " >>",
                                      "", ""};
        o.insert(o.end(), c.extra.begin(), c.extra.end());
        write_in(ts::make_pdf(o));
        ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 10, 10, 10, 0, 0, 0, 1, 0), 1)
            << c.name << ": " << orvik_last_error();
        std::string pdf = result();
        long n = (c.extra.empty() ? 3 : static_cast<long>(o.size())) + 3;
        EXPECT_EQ(stream_data(pdf, n),
                  c.expect_prefix +
                      text_ops("(S) Tj\n", 10, "0.0000 0.0000 0.0000", "10.00 10.00", "12.00"))
            << c.name;
        for (size_t k = 0; k < c.extra.size(); ++k)
            EXPECT_EQ(object_text(pdf, 6 + static_cast<long>(k)), "") << c.name << ": dropped";
        expect_clean(out);
    }
}

TEST_F(Stamp, UndecodableContentStaysAndIsBracketed) {
    std::vector<std::string> o = {k_catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                  "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
                                  "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
                                  ts::stream_obj("/Filter /FlateDecode", "not deflate")};
    write_in(ts::make_pdf(o));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 10, 10, 10, 0, 0, 0, 1, 0), 1)
        << orvik_last_error();
    std::string pdf = result();
    // Font 6, state 7, the two pages' streams 8 and 9, the shared "q" prefix 10.
    EXPECT_NE(object_text(pdf, 3).find("/Contents [10 0 R 5 0 R 8 0 R]"), std::string::npos)
        << object_text(pdf, 3);
    EXPECT_NE(object_text(pdf, 4).find("/Contents [10 0 R 5 0 R 9 0 R]"), std::string::npos);
    EXPECT_EQ(stream_data(pdf, 10), "q\n");
    EXPECT_EQ(stream_data(pdf, 8).substr(0, 5), "\nQ\n\nq");
    EXPECT_NE(object_text(pdf, 5).find("not deflate"), std::string::npos);
}

TEST_F(Stamp, SharedContentOfAnUnselectedPageStays) {
    std::vector<std::string> o = {k_catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                  "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
                                  "<< /Type /Page /Parent 2 0 R /Contents [5 0 R] >>",
                                  ts::stream_obj("", "0 0 m 5 5 l S")};
    write_in(ts::make_pdf(o));
    const int32_t first[] = {1};
    ASSERT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "S", 0, 0, 10, 1, first, 1), 1);
    std::string pdf = result();
    EXPECT_EQ(stream_data(pdf, 5), "0 0 m 5 5 l S");
    expect_clean(out);

    // A hostile /Contents naming the catalogue does not drop it.
    o[2] = "<< /Type /Page /Parent 2 0 R /Contents [1 0 R 5 0 R] >>";
    write_in(ts::make_pdf(o));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 10, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 1), k_catalog + "\n");

    // Nor does a damaged page that is itself a stream and names itself as its content.
    o[2] = ts::stream_obj("/Type /Page /Parent 2 0 R /Contents 3 0 R", "0 0 m");
    write_in(ts::make_pdf(o));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 10, 0, 0, 0, 1, 0), 1);
    EXPECT_NE(object_text(result(), 3).find("/Type /Page"), std::string::npos);
    EXPECT_NE(ts::pdf_text(out, 1).find("S"), std::string::npos);
}

// A replaced content stream that another object still names stays: the page's own resources
// naming it as a form, an annotation's appearance. The page then draws as before under an
// invisible stamp, and the readers find every object it names.
TEST_F(Stamp, ReplacedContentThatOthersNameStays) {
    const std::string form = ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 300 200]",
                                            "0 0 1 rg 20 20 60 60 re f");
    struct Case {
        const char* name;
        std::vector<std::string> objs;
    };
    const Case cases[] = {
        {"content is also the page's form",
         {k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents [4 0 R 5 0 R] "
          "/Resources << /XObject << /X1 4 0 R >> >> >>",
          form, ts::stream_obj("", "q 1 0 0 1 150 0 cm /X1 Do Q")}},
        {"content is also an annotation's appearance",
         {k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
          "/Annots [5 0 R] >>",
          form,
          "<< /Type /Annot /Subtype /Stamp /Rect [150 0 450 200] /F 4 /AP << /N 4 0 R >> >>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_in(ts::make_pdf(c.objs));
        ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 10, 0, 0, 0, 0, 0), 1);
        expect_clean(out);
        const std::string pdf = result();
        EXPECT_EQ(stream_data(pdf, 4), "0 0 1 rg 20 20 60 60 re f");
        EXPECT_NE(object_text(pdf, 4).find("/Subtype /Form"), std::string::npos);
        if (!ts::have_tool("pdftoppm"))
            continue;
        // What poppler says while drawing ("XObject 'X1' is unknown"), and what it draws.
        auto render = [&](const std::string& pdf, const std::string& stem) {
            std::string errors;
            ts::run("pdftoppm -r 36 -gray -singlefile '" + pdf + "' '" + dir.file(stem) + "' 2>&1",
                    &errors);
            EXPECT_EQ(errors, "") << stem;
            return ts::read_file(dir.file(stem + ".pgm"));
        };
        const std::string before = render(in, "before");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(render(out, "after"), before);
    }

    // Named by nothing else, the replaced stream and its array are left out.
    write_in(ts::make_pdf({k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", "[5 0 R]",
                           ts::stream_obj("", "0 0 m 5 5 l S")}));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 10, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 4), "");
    EXPECT_EQ(object_text(result(), 5), "");
    // A second array naming the stream keeps the stream, not the replaced array.
    write_in(ts::make_pdf({k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Extra 6 0 R >>",
                           "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", "[5 0 R]",
                           ts::stream_obj("", "0 0 m 5 5 l S"), "[5 0 R]"}));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 10, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 4), "");
    EXPECT_EQ(stream_data(result(), 5), "0 0 m 5 5 l S");
}

TEST_F(Stamp, RestampingUsesFreshNames) {
    write_in(ts::make_pdf(three_pages()));
    std::string mid = dir.file("mid.pdf");
    ASSERT_EQ(orvik_text(in.c_str(), mid.c_str(), "First", 10, 10, 10, 255, 0, 0, 0.5f, 0), 1);
    ASSERT_EQ(orvik_datetime(mid.c_str(), out.c_str(), "Second", 10, 40, 10), 1)
        << orvik_last_error();
    std::string pdf = result();
    std::string page = object_text(pdf, 3);
    EXPECT_NE(page.find("/F_STAMP 21 0 R"), std::string::npos) << page;
    EXPECT_NE(page.find("/F_STAMP2 "), std::string::npos) << page;
    EXPECT_NE(page.find("/GS_STAMP2 "), std::string::npos) << page;
    std::string text = ts::pdf_text(out, 1);
    EXPECT_NE(text.find("First"), std::string::npos);
    EXPECT_NE(text.find("Second"), std::string::npos);
    expect_clean(out);
}

TEST_F(Stamp, InputQuirksAreRepairedInTheOutput) {
    // Generation 1 references, a wrong /Length, an empty object, resources two levels up, a
    // page kept in an object stream, and an annotation whose /Contents comes first.
    std::string body = "%PDF-1.5\n"
                       "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                       "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 2 /Resources << /Font << "
                       "/F1 9 1 R >> >> >>\nendobj\n"
                       "3 0 obj\n<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 11 0 R] /Count 2 >>\n"
                       "endobj\n"
                       "4 0 obj\n<< /Type /Page /Parent 3 0 R /Annots [<< /Subtype /Text "
                       "/Contents (note) >>] /Contents 5 0 R >>\nendobj\n"
                       "5 0 obj\n<< /Length 99 >>\nstream\nBT /F1 9 Tf 10 10 Td (Own) Tj ET\n"
                       "endstream\nendobj\n"
                       "6 0 obj\nendobj\n"
                       "9 1 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n";
    std::string packed_page = "<< /Type /Page /Parent 3 0 R /Contents 5 0 R >>  trailing";
    std::string hdr = "11 0 ";
    std::string data = hdr + packed_page;
    body += "12 0 obj\n" +
            ts::stream_obj("/Type /ObjStm /N 1 /First " + std::to_string(hdr.size()), data) +
            "\nendobj\n";
    write_in(body);
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "Stamp", 10, 10, 10, 0, 0, 0, 1, 0), 1)
        << orvik_last_error();
    std::string pdf = result();
    EXPECT_NE(pdf.find("\n9 1 obj\n"), std::string::npos);
    EXPECT_NE(pdf.find("0000000000 65535 f \n"), std::string::npos);
    EXPECT_EQ(object_text(pdf, 6), "null");
    EXPECT_NE(object_text(pdf, 4).find("/F1 9 1 R"), std::string::npos) << object_text(pdf, 4);
    EXPECT_NE(object_text(pdf, 11).find("/F_STAMP"), std::string::npos);
    expect_clean(out);
    for (int page = 1; page <= 2; ++page) {
        std::string t = ts::pdf_text(out, page);
        EXPECT_NE(t.find("Own"), std::string::npos) << page;
        EXPECT_NE(t.find("Stamp"), std::string::npos) << page;
    }
}

TEST_F(Stamp, ObjectStreamMembersNeverReadAsHeaders) {
    // Members become plain objects; text in them that reads as "N G obj" must not start objects
    // of its own: escaped in a string (same value), blanked in a comment, cut in broken syntax.
    std::string body = "%PDF-1.5\n"
                       "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                       "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                       "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] "
                       "/Annots [11 0 R] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
                       ">> >>\nendobj\n"
                       "4 0 obj\n" +
                       ts::stream_obj("", "BT /F1 9 Tf 10 10 Td (Own) Tj ET") +
                       "\nendobj\n"
                       "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n";
    const std::vector<std::string> members = {
        "<< /Subtype /Text /Contents (see 1 0 obj and \\(3 0 obj\\)) >>",
        "<< /Note 1 % 2 0 obj\n>>",
        "<< /Broken 1 %junk\n3 0 obj << /Type /Page /Contents 9 0 R >>",
    };
    std::string offsets, data;
    for (size_t k = 0; k < members.size(); ++k) {
        offsets += std::to_string(11 + k) + " " + std::to_string(data.size()) + " ";
        data += members[k] + "\n";
    }
    body += "12 0 obj\n" +
            ts::stream_obj("/Type /ObjStm /N 3 /First " + std::to_string(offsets.size()),
                           offsets + data) +
            "\nendobj\n";
    write_in(body);
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "One", 10, 30, 10, 0, 0, 0, 1, 0), 1)
        << orvik_last_error();
    std::string pdf = result();
    EXPECT_NE(object_text(pdf, 11).find("(see 1 0 \\157bj and \\(3 0 \\157bj\\))"),
              std::string::npos)
        << object_text(pdf, 11);
    EXPECT_NE(object_text(pdf, 12).find("/Note 1 % 2 0  bj"), std::string::npos);
    EXPECT_EQ(object_text(pdf, 13).find("/Type /Page"), std::string::npos) << object_text(pdf, 13);
    // qpdf reads every object: the broken member draws warnings, and nothing else does.
    std::string report;
    EXPECT_EQ(ts::run("qpdf --check '" + out + "' 2>&1", &report), 3) << report;
    EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
    std::string shown;
    ts::run("qpdf --show-object=11 '" + out + "'", &shown);
    EXPECT_NE(shown.find("(see 1 0 obj and \\(3 0 obj\\))"), std::string::npos) << shown;
    // Our reader finds the same objects in the output: stamping it again keeps the one page.
    std::string again = dir.file("again.pdf");
    ASSERT_EQ(orvik_text(out.c_str(), again.c_str(), "Two", 10, 60, 10, 0, 0, 0, 1, 0), 1)
        << orvik_last_error();
    std::string text = ts::pdf_text(again, 1);
    for (const char* word : {"Own", "One", "Two"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST_F(Stamp, WrongPageCountsAreRepaired) {
    const char* counts[] = {"-2147483648", "7 0 R", "2.5", ""};
    for (const char* c : counts) {
        std::string count = *c ? std::string(" /Count ") + c : "";
        write_in(
            ts::make_pdf({k_catalog, "<< /Type /Pages /Kids [3 0 R]" + count + " >>",
                          "<< /Type /Page /Parent 2 0 R >>", "", "", "", ts::stream_obj("", "1")}));
        ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 0, 0, 0, 0, 1, 0), 1);
        std::string node = object_text(result(), 2);
        EXPECT_NE(node.find("/Kids [3 0 R]"), std::string::npos) << c;
        EXPECT_NE(node.find(" /Count 1 >>"), std::string::npos) << c << ": " << node;
        expect_clean(out);
        EXPECT_NE(ts::pdf_text(out).find("S"), std::string::npos) << c;
    }
    // A right count is copied as written.
    write_in(ts::make_pdf(three_pages()));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 0, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 2), "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>\n");
}

TEST_F(Stamp, CatalogueThatLeadsNowhereIsRepointed) {
    // The catalogue's /Pages names a missing object; the file's tree root holds the page.
    std::string f = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R >>\nendobj\n"
                    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                    "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
                    "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    write_in(f);
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 0, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 1), "<< /Type /Catalog  /Pages 2 0 R >>");
    std::string n;
    ts::run("qpdf --show-npages '" + out + "' 2>/dev/null", &n);
    EXPECT_EQ(n, "1\n");

    // No tree at all, only page objects: they are listed in a new node after the stamp's
    // objects (font 4, state 5, content 6, node 7), and the catalogue names it.
    f = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R >>\nendobj\n"
        "3 0 obj\n<< /Type /Page >>\nendobj\n"
        "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    write_in(f);
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 0, 0, 0, 0, 1, 0), 1);
    EXPECT_EQ(object_text(result(), 7), "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    EXPECT_EQ(object_text(result(), 1), "<< /Type /Catalog  /Pages 7 0 R >>");
    n.clear();
    ts::run("qpdf --show-npages '" + out + "' 2>/dev/null", &n);
    EXPECT_EQ(n, "1\n");
    EXPECT_NE(ts::pdf_text(out).find("S"), std::string::npos);

    // A damaged trailer whose /Root names the information dictionary.
    write_in(
        ts::make_pdf({"<< /Producer (x) >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Catalog /Pages 2 0 R >>"}));
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "S", 0, 0, 0, 0, 0, 0, 1, 0), 1);
    // One more number than the stamp's objects: the pages' record of the stamp.
    EXPECT_NE(ts::without_id(result()).find("trailer\n<< /Size 9 /Root 4 0 R >>"),
              std::string::npos);
    expect_clean(out);
}

TEST_F(Stamp, DriverMessages) {
    write_in(ts::make_pdf(three_pages()));
    const int32_t bad[][2] = {{1, 0}, {4, 1}, {-2, 1}};
    const char* expect[] = {"page 0 is out of range (document has 3 pages)",
                            "page 4 is out of range (document has 3 pages)",
                            "page -2 is out of range (document has 3 pages)"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "x", 0, 0, 0, 1, bad[k], 2), 0);
        EXPECT_STREQ(orvik_last_error(), expect[k]);
        EXPECT_FALSE(ts::file_exists(out));
    }
    // Resources that exist but cannot be read whole: the page is not written without them.
    write_in(ts::make_pdf({k_catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /Resources 4 0 R >>",
                           "<< /XObject << /Im1 5 0 R >>"}));
    EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "x", 0, 0, 0, 0, 0, 0, 1, 0), 0);
    EXPECT_EQ(std::string(orvik_last_error()), "cannot rewrite page 1 of " + in);
    EXPECT_FALSE(ts::file_exists(out));
    write_in(ts::make_pdf(three_pages()));

    std::string nodir = dir.file("missing/out.pdf");
    EXPECT_EQ(orvik_text(in.c_str(), nodir.c_str(), "x", 0, 0, 0, 0, 0, 0, 1, 0), 0);
    EXPECT_EQ(std::string(orvik_last_error()),
              "cannot open output file " + nodir + " for writing: No such file or directory");
}

TEST_F(Stamp, InPlaceStampReplacesAndAFailedWriteLeavesTheFileAlone) {
    write_in(ts::make_pdf(three_pages()));
    std::string before = ts::read_file(in);
    ::chmod(in.c_str(), 0640);
    // A write that hits the file size limit: the input stays byte-identical, no stray files.
    pid_t pid = fork();
    if (pid == 0) {
        rlim_t cap = static_cast<rlim_t>(before.size() + 64);
        struct rlimit lim = {cap, cap};
        setrlimit(RLIMIT_FSIZE, &lim);
        signal(SIGXFSZ, SIG_IGN);
        int ok = orvik_text(in.c_str(), in.c_str(), "x", 0, 0, 0, 0, 0, 0, 1, 0);
        std::string msg = orvik_last_error();
        _exit(ok == 0 && msg == "write error on " + in ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ts::read_file(in), before);
    std::string listing;
    ts::run("ls -A '" + dir.path + "'", &listing);
    EXPECT_EQ(listing, "in.pdf\n");

    ASSERT_EQ(orvik_text(in.c_str(), in.c_str(), "Again", 0, 0, 0, 0, 0, 0, 1, 0), 1);
    EXPECT_NE(ts::read_file(in), before);
    struct stat st;
    ASSERT_EQ(::stat(in.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    expect_clean(in);
}

TEST_F(Stamp, LargeStreamsArePassedThroughByteForByte) {
    // Stream data of a few hundred KiB goes to the file straight from the input; the objects
    // around it, their offsets and the cross-reference table must come out as with a copy.
    std::vector<std::string> o = three_pages();
    std::vector<std::string> blobs;
    uint32_t seed = 7;
    for (size_t size : {size_t(262144), size_t(262143), size_t(1u << 20) + 3}) {
        std::string b(size, '\0');
        for (char& c : b) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 23);
        }
        blobs.push_back(b);
    }
    for (size_t k = 0; k < blobs.size(); ++k)
        o[10 + 2 * k] = ts::stream_obj("/Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                       "/ColorSpace /DeviceGray /BitsPerComponent 8",
                                       blobs[k]);
    o[11] = "<< /Between (small) >>";
    for (bool in_place : {false, true}) {
        write_in(ts::make_pdf(o));
        const std::string& target = in_place ? in : out;
        ASSERT_EQ(orvik_text(in.c_str(), target.c_str(), "Big", 10, 10, 10, 0, 0, 0, 1, 0), 1)
            << orvik_last_error();
        std::string pdf = ts::read_file(target);
        for (size_t k = 0; k < blobs.size(); ++k)
            EXPECT_EQ(stream_data(pdf, long(11 + 2 * k)), blobs[k]) << k << " " << in_place;
        EXPECT_NE(object_text(pdf, 12).find("<< /Between (small) >>"), std::string::npos);
        expect_clean(target);
        EXPECT_NE(ts::pdf_text(target, 2).find("Big"), std::string::npos);
    }
}

TEST_F(Stamp, NumbersIgnoreTheHostLocale) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    const char* got = nullptr;
    for (const char* n : names)
        if ((got = std::setlocale(LC_ALL, n)) != nullptr)
            break;
    if (!got) {
        ts::run("localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1");
        got = std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    if (!got)
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    write_in(ts::make_pdf(three_pages()));
    int ok = orvik_text(in.c_str(), out.c_str(), "x", 50.5f, 10, 12, 0, 0, 0, 0.25f, 0);
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(ok, 1);
    std::string pdf = result();
    EXPECT_EQ(object_text(pdf, 22), "<< /Type /ExtGState /ca 0.2500 /CA 0.2500 >>");
    EXPECT_NE(stream_data(pdf, 23).find("50.50 10.00 cm"), std::string::npos);
}

// A rendered page: the stamp's pixels are where x and y put them, and a stamp at opacity 0
// leaves every pixel as it was.
TEST_F(Stamp, RenderedPixels) {
    if (!ts::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm not installed";
    write_in(ts::make_pdf(three_pages()));
    auto render = [&](const std::string& pdf, const std::string& stem) {
        ts::run("pdftoppm -r 72 -f 1 -l 1 -gray '" + pdf + "' '" + dir.file(stem) + "'");
        std::string pgm = ts::read_file(dir.file(stem + "-1.pgm"));
        return pgm.substr(pgm.size() - 300 * 200); // 300 x 200 points at 72 dpi
    };
    std::string plain = render(in, "plain");
    ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "\xdb\xdb\xdb", 0, 0, 12, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(render(out, "clear"), plain);

    // A filled square: text is not placed to the pixel, a picture is.
    std::vector<uint8_t> rgba(20 * 20 * 4, 0);
    for (size_t k = 3; k < rgba.size(); k += 4)
        rgba[k] = 255;
    std::string png = dir.file("black.png");
    ASSERT_EQ(ko_png_write(png.c_str(), 20, 20, rgba.data()), 1);
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 100, 50, 1, 1), 1)
        << orvik_last_error();
    std::string img = render(out, "square");
    auto at = [&](int x, int y_from_bottom) {
        return static_cast<unsigned char>(
            img[static_cast<size_t>((199 - y_from_bottom) * 300 + x)]);
    };
    EXPECT_LT(at(110, 60), 40);  // inside the square
    EXPECT_GT(at(95, 60), 200);  // left of it
    EXPECT_GT(at(110, 75), 200); // above it
    EXPECT_GT(at(125, 60), 200); // right of it
}

TEST_F(Stamp, ImagesPngWithAlphaAndJpeg) {
    write_in(ts::make_pdf(three_pages()));
    std::vector<uint8_t> rgba(4 * 3 * 4);
    for (size_t k = 0; k < rgba.size(); k += 4) {
        rgba[k] = 200;
        rgba[k + 1] = 10;
        rgba[k + 2] = 10;
        rgba[k + 3] = k == 0 ? 0 : 255;
    }
    std::string png = dir.file("p.png");
    ASSERT_EQ(ko_png_write(png.c_str(), 4, 3, rgba.data()), 1);
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 10, 20, 0.5f, 0.5f), 1)
        << orvik_last_error();
    std::string pdf = result();
    // Transparency 21, mask 22, image 23, contents 24 to 26.
    EXPECT_EQ(object_text(pdf, 21), "<< /Type /ExtGState /ca 0.5000 /CA 0.5000 >>");
    EXPECT_NE(object_text(pdf, 22).find("/Width 4 /Height 3 /ColorSpace /DeviceGray"),
              std::string::npos);
    EXPECT_NE(object_text(pdf, 23).find("/SMask 22 0 R"), std::string::npos);
    EXPECT_EQ(stream_data(pdf, 22).substr(0, 2), std::string("\0\xff", 2));
    std::string s = stream_data(pdf, 26);
    EXPECT_EQ(s.substr(s.find("\nQ\n") + 3),
              "\nq\n/GS_STAMP gs\n2.0000 0 0 1.5000 10.00 20.00 cm\n/Im_STAMP Do\nQ\n");
    expect_clean(out);

    if (!ts::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg not installed";
    std::string ppm = dir.file("p.ppm"), jpg = dir.file("p.jpg");
    ts::write_file(ppm, "P6\n16 8\n255\n" + std::string(16 * 8 * 3, '\x80'));
    ASSERT_EQ(ts::run("cjpeg -quality 90 -outfile '" + jpg + "' '" + ppm + "'"), 0);
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), jpg.c_str(), 0, 0, 1, 1), 1)
        << orvik_last_error();
    pdf = result();
    std::string img = object_text(pdf, 21);
    EXPECT_NE(img.find("/Width 16 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                       "/Filter /DCTDecode"),
              std::string::npos)
        << img;
    EXPECT_NE(img.find(ts::read_file(jpg)), std::string::npos) << "embedded unchanged";
    expect_clean(out);
}

TEST_F(Stamp, PngSamplesOpacityAndErrors) {
    write_in(ts::make_pdf(three_pages()));
    // 2 x 3 pixels, one alpha of 254: the mask is made and every sample is exact.
    std::vector<uint8_t> rgba;
    std::string rgb, alpha;
    for (int k = 0; k < 6; ++k) {
        uint8_t px[4] = {static_cast<uint8_t>(10 * k), static_cast<uint8_t>(100 + k),
                         static_cast<uint8_t>(250 - k), static_cast<uint8_t>(k == 4 ? 254 : 255)};
        rgba.insert(rgba.end(), px, px + 4);
        rgb.append(reinterpret_cast<const char*>(px), 3);
        alpha.push_back(static_cast<char>(px[3]));
    }
    std::string png = dir.file("a.png");
    ASSERT_EQ(ko_png_write(png.c_str(), 2, 3, rgba.data()), 1);
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 0, 0, 1, 1), 1);
    std::string pdf = result();
    // Opacity 1: no transparency object; mask 21, image 22.
    EXPECT_EQ(object_text(pdf, 21).substr(0, 117),
              "<< /Type /XObject /Subtype /Image /Width 2 /Height 3 /ColorSpace /DeviceGray "
              "/BitsPerComponent 8 /Filter /FlateDecode");
    EXPECT_NE(object_text(pdf, 22).find("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter "
                                        "/FlateDecode /Length "),
              std::string::npos);
    EXPECT_NE(object_text(pdf, 22).find(" /SMask 21 0 R >>\nstream\n"), std::string::npos);
    EXPECT_EQ(stream_data(pdf, 21), alpha);
    EXPECT_EQ(stream_data(pdf, 22), rgb);
    EXPECT_EQ(stream_data(pdf, 23).find("/GS_STAMP"), std::string::npos);

    // Opaque pictures get no mask; opacity 0.9995 no state object, -2 a state of 0.
    for (size_t k = 3; k < rgba.size(); k += 4)
        rgba[k] = 255;
    ASSERT_EQ(ko_png_write(png.c_str(), 2, 3, rgba.data()), 1);
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 0, 0, 1, 0.9995f), 1);
    pdf = result();
    EXPECT_EQ(object_text(pdf, 21).find("/SMask"), std::string::npos);
    EXPECT_NE(object_text(pdf, 21).find("/Subtype /Image"), std::string::npos);
    EXPECT_NE(object_text(pdf, 22).find("/Filter /FlateDecode"), std::string::npos) << "page 1";
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 0, 0, 1, -2), 1);
    EXPECT_EQ(object_text(result(), 21), "<< /Type /ExtGState /ca 0.0000 /CA 0.0000 >>");
    expect_clean(out);

    ts::write_file(dir.file("short.png"), "\x89PNG");
    ts::write_file(dir.file("text.png"), "this is not a picture at all");
    ts::write_file(dir.file("bad.png"), "\x89PNG\r\n\x1a\n\0\0\0\rIHDR broken");
    ts::write_file(dir.file("bad.jpg"), "\xff\xd8\xff\xe0 broken");
    struct Case {
        std::string picture, message;
    };
    const Case cases[] = {
        {dir.file("none.png"),
         "cannot open image file " + dir.file("none.png") + ": No such file or directory"},
        {dir.file("short.png"), "image file too short: " + dir.file("short.png")},
        {dir.file("text.png"),
         "unsupported image format (must be PNG or JPEG): " + dir.file("text.png")},
        {dir.file("bad.jpg"), "failed to parse JPEG header: " + dir.file("bad.jpg")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik_image(in.c_str(), out.c_str(), c.picture.c_str(), 0, 0, 1, 1), 0);
        EXPECT_EQ(std::string(orvik_last_error()), c.message);
    }
    EXPECT_EQ(orvik_image(in.c_str(), out.c_str(), dir.file("bad.png").c_str(), 0, 0, 1, 1), 0);
    EXPECT_EQ(std::string(orvik_last_error()).rfind("PNG decode error (png: ", 0), 0u)
        << orvik_last_error();
    EXPECT_EQ(orvik_image(in.c_str(), out.c_str(), png.c_str(), 0, 0, NAN, 1), 0);
    EXPECT_STREQ(orvik_last_error(), "invalid number argument");
}

// Grey, CMYK (with the inversion an Adobe segment marks) and progressive JPEG pictures are
// embedded byte for byte with their colour space.
TEST_F(Stamp, JpegKinds) {
    if (!ts::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg not installed";
    write_in(ts::make_pdf(three_pages()));
    std::string ppm = dir.file("p.ppm"), pgm = dir.file("p.pgm");
    ts::write_file(ppm, "P6\n16 8\n255\n" + std::string(16 * 8 * 3, '\x40'));
    ts::write_file(pgm, "P5\n16 8\n255\n" + std::string(16 * 8, '\x40'));
    struct Case {
        std::string make, head;
        bool decode;
    };
    const Case cases[] = {
        {"cjpeg -grayscale '" + pgm + "'", "/ColorSpace /DeviceGray", false},
        {"cjpeg -progressive '" + ppm + "'", "/ColorSpace /DeviceRGB", false},
    };
    for (const Case& c : cases) {
        std::string jpg = dir.file("k.jpg");
        ASSERT_EQ(ts::run(c.make + " > '" + jpg + "'"), 0) << c.make;
        ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), jpg.c_str(), 0, 0, 1, 1), 1)
            << orvik_last_error();
        std::string img = object_text(result(), 21);
        EXPECT_NE(img.find(c.head), std::string::npos) << c.make << img.substr(0, 200);
        EXPECT_NE(img.find(">>\nstream\n" + ts::read_file(jpg) + "\nendstream"), std::string::npos)
            << c.make;
        expect_clean(out);
    }
    std::string corpus = std::string(ORVIK_CORPUS) + "/jpeg";
    std::string listing;
    ts::run("ls '" + corpus + "' 2>/dev/null | grep -i cmyk", &listing);
    std::string first = listing.substr(0, listing.find('\n'));
    if (first.empty())
        GTEST_SKIP() << "no CMYK JPEG in the corpus";
    std::string cmyk = corpus + "/" + first;
    ASSERT_EQ(orvik_image(in.c_str(), out.c_str(), cmyk.c_str(), 0, 0, 0.1f, 1), 1)
        << orvik_last_error();
    std::string img = object_text(result(), 21);
    EXPECT_NE(img.find("/ColorSpace /DeviceCMYK"), std::string::npos) << img.substr(0, 200);
    std::string bytes = ts::read_file(cmyk);
    bool adobe = bytes.find("Adobe") != std::string::npos;
    EXPECT_EQ(img.find("/Decode [1 0 1 0 1 0 1 0]") != std::string::npos, adobe);
}

// The command-line tool: options, exit codes, and "-" for standard input and output.
// Dictionaries with a key given twice, as some TeX producers write them: a page whose own
// resources hold two /Font entries (readers take the last one, whose /F1 is Times), and a page
// whose resources object repeats /Font and /ExtGState.
std::string repeated_keys_pdf() {
    std::vector<std::string> o(9);
    o[0] = k_catalog;
    o[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
    o[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 5 0 R /Resources "
           "<< /Font << /F1 7 0 R >> /ProcSet [/PDF /Text] /Font << /F1 8 0 R /F2 7 0 R >> >> >>";
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 6 0 R "
           "/Resources 9 0 R >>";
    o[4] = ts::stream_obj("", "BT /F1 12 Tf 20 150 Td (Hello) Tj ET");
    o[5] = ts::stream_obj("", "BT /F2 12 Tf 20 150 Td (World) Tj ET");
    o[6] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
    o[7] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>";
    o[8] = "<< /Font << /F9 7 0 R >> /ExtGState << >> /Font << /F2 8 0 R >> /XObject << >> "
           "/ExtGState << /G0 << /CA 1 >> >> >>";
    return ts::make_pdf(o);
}

int qpdf_warnings(const std::string& pdf) {
    std::string report;
    ts::run("qpdf --check '" + pdf + "' 2>&1", &report);
    size_t n = 0;
    for (size_t at = report.find("WARNING"); at != std::string::npos;
         at = report.find("WARNING", at + 1))
        ++n;
    return static_cast<int>(n);
}

TEST_F(Stamp, RepeatedKeysAreReadAsReadersDo) {
    if (!ts::have_tool("qpdf") || !ts::have_tool("pdftotext") || !ts::have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf or poppler-utils not installed";
    write_in(repeated_keys_pdf());
    const int input_warnings = qpdf_warnings(in);
    ASSERT_EQ(input_warnings, 3);
    std::vector<uint8_t> rgba(8 * 8 * 4, 0);
    for (size_t k = 0; k < rgba.size(); k += 4) {
        rgba[k] = 255;
        rgba[k + 3] = 255;
    }
    std::string png = dir.file("red.png");
    ASSERT_EQ(ko_png_write(png.c_str(), 8, 8, rgba.data()), 1);
    std::string tool = ORVIK_STAMP_TOOL;
    const std::string io = " '" + in + "' '" + out + "' ";
    const char* stamps[] = {
        "text{io}STAMPED --opacity 0.5", // /Font and /ExtGState
        "text{io}STAMPED --shared",      // /XObject, and the resources object rewritten
        "text{io}STAMPED --incremental",
        "image{io}'{png}' --at 100,50 --opacity 0.8", // /XObject and /ExtGState
    };
    for (std::string args : stamps) {
        args.replace(args.find("{io}"), 4, io);
        if (size_t at = args.find("{png}"); at != std::string::npos)
            args.replace(at, 5, png);
        ASSERT_EQ(ts::run("'" + tool + "' " + args), 0) << args;
        ts::run("pdftotext '" + out + "' - >/dev/null 2>'" + dir.file("err.txt") + "'");
        std::string errors = ts::read_file(dir.file("err.txt"));
        EXPECT_EQ(errors, "") << args; // no "Unknown font tag", no unknown ExtGState
        if (args.find("image") == 0) {
            for (int page = 1; page <= 2; ++page) {
                ts::Raster r = ts::render(out, page, dir.path);
                ASSERT_GT(r.w, 0) << args;
                EXPECT_GT(ts::red_box(r).count, 40) << args << " page " << page;
            }
        } else {
            for (int page = 1; page <= 2; ++page) {
                std::string on_page = ts::pdf_text(out, page);
                EXPECT_NE(on_page.find(page == 1 ? "Hello" : "World"), std::string::npos) << args;
                EXPECT_NE(on_page.find("STAMPED"), std::string::npos) << args << " page " << page;
            }
        }
        // The stamped pages repeat no key and add no warning; the page's own text keeps the
        // font readers gave it.
        EXPECT_LE(qpdf_warnings(out), input_warnings) << args;
        std::string page;
        ts::run("qpdf --show-object=3 '" + out + "'", &page);
        EXPECT_NE(page.find("/F1 8 0 R"), std::string::npos) << args << "\n" << page;
        EXPECT_EQ(page.find("/F1 7 0 R"), std::string::npos) << args << "\n" << page;
        std::string fonts;
        ts::run("pdffonts -f 1 -l 1 '" + out + "'", &fonts);
        EXPECT_NE(fonts.find("Times-Roman"), std::string::npos) << args << "\n" << fonts;
    }
}

// The strings of a file's trailer /ID as qpdf shows them ("<0a1b>" or "(text)"); empty when
// the trailer has none.
std::vector<std::string> trailer_id(const std::string& pdf) {
    std::string t;
    ts::run("qpdf --show-object=trailer '" + pdf + "' 2>/dev/null", &t);
    std::vector<std::string> id;
    size_t at = t.find("/ID [ ");
    size_t end = at == std::string::npos ? at : t.find(" ]", at);
    for (size_t p = at + 6; end != std::string::npos && p < end;) {
        size_t q = t.find(' ', p);
        q = q == std::string::npos || q > end ? end : q;
        id.push_back(t.substr(p, q - p));
        p = q + 1;
    }
    return id;
}

bool is_new_id_string(const std::string& s) {
    return s.size() == 34 && s.front() == '<' && s.back() == '>' &&
           s.find_first_not_of("0123456789abcdef", 1) == 33;
}

// A full rewrite keeps the first /ID string of its input, names itself with a second one of
// its own, and gives a file without a usable /ID a new pair; an encrypted file keeps its /ID
// whole, since the file key is made with it.
// A full rewrite keeps the input's version, the higher of its header's and its catalogue's,
// and raises it to what the output uses; qpdf and poppler read the same.
TEST_F(Stamp, OutputKeepsTheInputsVersion) {
    struct Case {
        const char* what;
        std::string header, catalog_extra, encrypt, want;
    };
    const Case cases[] = {
        {"an old header is raised to the stamp's transparency", "1.3", "", "", "1.4"},
        {"a newer header stays", "1.6", "", "", "1.6"},
        {"the catalogue's /Version wins over a lower header", "1.4", " /Version /1.7", "", "1.7"},
        {"a PDF 2.0 file stays 2.0", "2.0", "", "", "2.0"},
        {"AES-128 needs 1.6", "1.4", "", "128 --use-aes=y", "1.6"},
        {"AES-256 needs 1.7", "1.4", "", "256", "1.7"},
    };
    for (const Case& c : cases) {
        std::string pdf = ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R" + c.catalog_extra + " >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
        pdf.replace(5, 3, c.header);
        write_in(pdf);
        std::string src = in;
        if (!c.encrypt.empty()) {
            src = dir.file("sealed.pdf");
            ASSERT_EQ(ts::run("qpdf --allow-weak-crypto --encrypt '' o " + c.encrypt + " -- " +
                              ts::quote(in) + " " + ts::quote(src)),
                      0)
                << c.what;
            // The header qpdf wrote, lowered in place: the output raises it again.
            std::string sealed = ts::read_file(src);
            sealed.replace(5, 3, c.header);
            ts::write_file(src, sealed);
        }
        ASSERT_EQ(orvik_text(src.c_str(), out.c_str(), "V", 10, 10, 0, 0, 0, 0, 1, 0), 1) << c.what;
        EXPECT_EQ(result().substr(0, 8), "%PDF-" + c.want) << c.what;
        std::string info;
        ts::run("pdfinfo " + ts::quote(out) + " | grep 'PDF version'", &info);
        EXPECT_NE(info.find(c.want), std::string::npos) << c.what << ": " << info;
        expect_clean(out);
    }
}

TEST_F(Stamp, TrailerIdKeepsTheDocumentAndNamesTheOutput) {
    if (!ts::have_tool("qpdf") || !ts::have_tool("pdftotext"))
        GTEST_SKIP() << "qpdf or pdftotext not installed";
    const std::string k_first = "<00112233445566778899aabbccddeeff>";
    const std::string k_second = "<ffeeddccbbaa99887766554433221100>";
    struct Case {
        const char* what;
        std::string trailer; // what the input's trailer adds
        std::string first;   // the first string the output keeps, "" for a new pair
    };
    const Case cases[] = {
        {"no /ID", "", ""},
        {"hex strings", " /ID [" + k_first + " " + k_second + "]", k_first},
        {"literal strings", " /ID [(plain-id) <00ff>]", "(plain-id)"},
        {"empty strings", " /ID [<> <>]", ""},
        {"not an array", " /ID 12", ""},
        {"not hex", " /ID [<zz> <00>]", ""},
        {"repeated key", " /ID [<0102> <0304>] /ID [" + k_first + " " + k_second + "]", k_first},
    };
    std::string out2 = dir.file("out2.pdf");
    for (const Case& c : cases) {
        write_in(ts::make_pdf(three_pages(), c.trailer));
        ASSERT_EQ(orvik_text(in.c_str(), out.c_str(), "Named", 0, 0, 0, 0, 0, 0, 0, 0), 1)
            << c.what;
        ASSERT_EQ(orvik_text(in.c_str(), out2.c_str(), "Named", 0, 0, 0, 0, 0, 0, 0, 0), 1)
            << c.what;
        expect_clean(out);
        std::vector<std::string> a = trailer_id(out), b = trailer_id(out2);
        ASSERT_EQ(a.size(), 2u) << c.what;
        ASSERT_EQ(b.size(), 2u) << c.what;
        EXPECT_TRUE(is_new_id_string(a[1])) << c.what << ": " << a[1];
        EXPECT_NE(a[1], b[1]) << c.what; // every output names itself anew
        if (c.first.empty()) {
            EXPECT_EQ(a[0], a[1]) << c.what; // a first writing: both strings the same
            EXPECT_EQ(b[0], b[1]) << c.what;
        } else {
            EXPECT_EQ(a[0], c.first) << c.what;
            EXPECT_EQ(b[0], c.first) << c.what;
            EXPECT_NE(a[1], k_second) << c.what;
        }
    }

    // The same from a cross-reference stream's dictionary.
    write_in(ts::make_pdf(three_pages(), " /ID [" + k_first + " " + k_second + "]"));
    std::string packed = dir.file("packed.pdf");
    ASSERT_EQ(ts::run("qpdf --object-streams=generate '" + in + "' '" + packed + "'"), 0);
    ASSERT_EQ(orvik_text(packed.c_str(), out.c_str(), "Named", 0, 0, 0, 0, 0, 0, 0, 0), 1);
    std::vector<std::string> id = trailer_id(out);
    ASSERT_EQ(id.size(), 2u);
    EXPECT_EQ(id[0], k_first);
    EXPECT_TRUE(is_new_id_string(id[1]));

    for (const char* how : {"128 --use-aes=n", "128 --use-aes=y", "256"}) {
        std::string sealed = dir.file("sealed.pdf");
        ASSERT_EQ(ts::run(std::string("qpdf --allow-weak-crypto --encrypt '' owner ") + how +
                          " -- '" + in + "' '" + sealed + "'"),
                  0);
        ASSERT_EQ(orvik_text(sealed.c_str(), out.c_str(), "Named", 0, 0, 0, 0, 0, 0, 0, 0), 1)
            << how;
        EXPECT_EQ(trailer_id(out), trailer_id(sealed)) << how;
        EXPECT_NE(ts::pdf_text(out, 1).find("Named"), std::string::npos) << how;
        expect_clean(out);
    }
}

TEST_F(Stamp, CommandLine) {
    write_in(ts::make_pdf(three_pages()));
    std::string tool = ORVIK_STAMP_TOOL;
    struct Case {
        std::string args;
        int status;
        std::string stderr_has;
    };
    const Case cases[] = {
        {"text '" + in + "' '" + out +
             "' Hello --at 10,20 --size 9 --color '#ff0000' "
             "--opacity 0.5 --rotate 15 --pages 1,3",
         0, ""},
        {"text '" + in + "' '" + out + "' Hello --color 0,128,255", 0, ""},
        {"datetime '" + in + "' '" + out + "' --format YYYY --at 5,5 --size 8", 0, ""},
        {"text '" + in + "' '" + out + "' Hello --pages 7", 1,
         "orvik-stamp: page 7 is out of range (document has 3 pages)"},
        {"text '" + dir.file("none.pdf") + "' '" + out + "' Hello", 1,
         "orvik-stamp: cannot open " + dir.file("none.pdf") + ": No such file or directory"},
        {"text '" + in + "' '" + out + "'", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --size", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --at 10", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --color 300,0,0", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --color '#-10000'", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --color '# 12345'", 2, ""},
        {"text '" + in + "' '" + out + "' Hello --size 1e300", 2, ""},
        {"bogus", 2, ""},
        {"--version", 0, ""},
        {"--help", 0, ""},
    };
    for (const Case& c : cases) {
        std::string err;
        int st = ts::run("'" + tool + "' " + c.args + " 2>&1 >/dev/null", &err);
        EXPECT_EQ(st, c.status) << c.args << "\n" << err;
        if (!c.stderr_has.empty()) {
            EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.args << "\n" << err;
        }
    }
    ASSERT_EQ(ts::run("cat '" + in + "' | '" + tool + "' text - - Piped > '" + out + "'"), 0);
    expect_clean(out);
    EXPECT_NE(ts::pdf_text(out, 2).find("Piped"), std::string::npos);
}

} // namespace
