// test_reader.cpp: the PDF reader on small hand-written files that each show one behaviour
// (damaged cross-reference data, incremental updates, object streams, broken extents, page
// trees), the dictionary edits, the stream filters, and every PDF of the corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/base/error.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/inherit.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// A document loaded from bytes, the way the driver loads a file.
struct Loaded {
    PdfDoc doc;
    bool ok = false;
    std::string error;

    explicit Loaded(const std::string& bytes, bool pages = true) {
        doc.file_data.reset(static_cast<uint8_t*>(std::malloc(bytes.size() + 1)));
        std::memcpy(doc.file_data.get(), bytes.data(), bytes.size());
        doc.file_data[bytes.size()] = 0;
        doc.file_len = static_cast<int64_t>(bytes.size());
        ok = doc_parse(doc, "in.pdf") && (!pages || find_pages(doc, "in.pdf"));
        if (!ok)
            error = error_text();
    }
    std::vector<int64_t> page_objs() const {
        std::vector<int64_t> v;
        for (const PageEntry& p : doc.page_list)
            v.push_back(p.page_obj);
        return v;
    }
    // The stored or decoded data of a stream object.
    std::string stream(int64_t num) const {
        const ObjEntry* e = find_obj(doc, num);
        if (!e)
            return "<missing>";
        std::vector<uint8_t> scratch;
        std::span<const uint8_t> out;
        if (!decode_stream_filters(doc, *e, scratch, out))
            return "<undecodable>";
        return std::string(reinterpret_cast<const char*>(out.data()), out.size());
    }
    std::string dict(int64_t num) const {
        const ObjEntry* e = find_obj(doc, num);
        std::string d;
        if (!e || !get_obj_dict_text(doc, *e, d))
            return "<none>";
        return d;
    }
};

const std::string k_catalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string k_one_kid = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string k_page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>";

// Objects written one after another with no cross-reference data at all.
std::string bare(const std::vector<std::string>& objs, const std::string& tail = "") {
    std::string out = "%PDF-1.4\n";
    for (size_t i = 0; i < objs.size(); ++i)
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    return out + tail;
}

// An object stream holding objects first_num, first_num + 1, ... with the given bodies.
std::string objstm_data(int first_num, const std::vector<std::string>& bodies, int64_t* first) {
    std::string header, body;
    for (size_t i = 0; i < bodies.size(); ++i) {
        header += std::to_string(first_num + static_cast<int>(i)) + " " +
                  std::to_string(body.size()) + " ";
        body += bodies[i] + "\n";
    }
    *first = static_cast<int64_t>(header.size());
    return header + body;
}

TEST(ReaderLoad, FilesWithoutOrWithWrongCrossReferenceData) {
    // No xref, no trailer: the catalogue is found by its type.
    Loaded none(bare({k_catalog, k_one_kid, k_page}));
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_EQ(none.doc.trailer_root, -1);
    EXPECT_EQ(none.doc.root_obj, 1);
    EXPECT_EQ(none.page_objs(), std::vector<int64_t>{3});

    // A classic table whose offsets are all wrong changes nothing.
    std::string wrong = bare({k_catalog, k_one_kid, k_page},
                             "xref\n0 4\n0000000000 65535 f \n0000000999 00000 n \n"
                             "0000000999 00000 n \n0000000999 00000 n \n"
                             "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n9999\n%%EOF\n");
    Loaded w(wrong);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.page_objs(), std::vector<int64_t>{3});
}

TEST(ReaderLoad, TrailerThroughAnXrefStream) {
    std::string body = bare({k_catalog, k_one_kid, k_page, "<< /Producer (x) >>"});
    int64_t at = static_cast<int64_t>(body.size());
    std::string xs = "9 0 obj\n" +
                     ts::stream_obj("/Type /XRef /Size 10 /Root 1 0 R /Info 4 0 R /W [1 2 1]", "") +
                     "\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    Loaded l(body + xs);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.doc.trailer_root, 1);
    EXPECT_EQ(l.doc.info_obj, 4);

    // The same stream naming Encrypt makes the file encrypted, by a dictionary that is none.
    std::string enc = xs;
    enc.replace(enc.find("/W"), 2, "/Encrypt 4 0 R /W");
    Loaded e(body + enc);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error,
              "damaged PDF encryption data (no /Filter in the /Encrypt dictionary): in.pdf");
}

TEST(ReaderLoad, EncryptIsReadFromTheTrailerStartxrefLeadsTo) {
    // A linearized layout: the trailer that startxref leads to stands early in the file, and
    // a later object merely mentions /Encrypt in its text.
    std::string head = "%PDF-1.4\n";
    int64_t xref_at = static_cast<int64_t>(head.size());
    head += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 6 /Root 1 0 R >>\n";
    std::string rest = "1 0 obj\n" + k_catalog + "\nendobj\n2 0 obj\n" + k_one_kid +
                       "\nendobj\n3 0 obj\n" + k_page +
                       "\nendobj\n4 0 obj\n<< /Names [/Encrypt 5 0 R] >>\nendobj\n";
    Loaded l(head + rest + "startxref\n" + std::to_string(xref_at) + "\n%%EOF\n");
    EXPECT_TRUE(l.ok) << l.error;

    // With a damaged startxref, an Encrypt in the last trailer still refuses the file.
    std::string broken = rest + "trailer\n<< /Root 1 0 R /Encrypt 4 0 R >>\nstartxref\nxyz\n";
    Loaded b(broken);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error,
              "damaged PDF encryption data (no /Filter in the /Encrypt dictionary): in.pdf");

    // A stale startxref that lands on an ordinary object is no trailer either.
    std::string stale = rest + "trailer\n<< /Root 1 0 R /Encrypt 4 0 R >>\nstartxref\n" +
                        std::to_string(head.size() + rest.find("2 0 obj")) + "\n%%EOF\n";
    Loaded st(head + stale);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error,
              "damaged PDF encryption data (no /Filter in the /Encrypt dictionary): in.pdf");
}

TEST(ReaderLoad, IncrementalUpdateRedefiningAStreamAndItsLength) {
    std::string v1 = bare({k_catalog, k_one_kid, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                           "<< /Length 5 0 R >>\nstream\nold\nendstream", "3"});
    std::string v2 = "4 0 obj\n<< /Length 5 0 R >>\nstream\nnew data\nendstream\nendobj\n"
                     "5 0 obj\n8\nendobj\n";
    Loaded l(v1 + v2);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.stream(4), "new data");
    // Only the later definitions stay, in their own place in the table.
    ASSERT_EQ(l.doc.objs.size(), 5u);
    EXPECT_EQ(l.doc.objs[3].num, 4);
    EXPECT_EQ(l.doc.objs[4].num, 5);
}

TEST(ReaderLoad, StreamExtents) {
    struct Case {
        const char* name;
        std::string stream_obj;
        std::string data;
    };
    const Case cases[] = {
        {"length 0", "<< /Length 0 >>\nstream\n\nendstream", ""},
        {"length past the end, LF", "<< /Length 9999 >>\nstream\nabc\nendstream", "abc"},
        {"length past the end, CR LF", "<< /Length 9999 >>\nstream\r\nabc\r\nendstream", "abc"},
        {"no length, CR", "<< >>\nstream\rabc\rendstream", "abc"},
        {"spaces before the end of line", "<< /Length 3 >>\nstream  \r\nabc\nendstream", "abc"},
        {"Length1 is not Length", "<< /Length1 1 /Length 3 >>\nstream\nabc\nendstream", "abc"},
    };
    for (const Case& c : cases) {
        Loaded l(bare({k_catalog, k_one_kid, k_page, c.stream_obj}));
        ASSERT_TRUE(l.ok) << c.name << ": " << l.error;
        EXPECT_EQ(l.stream(4), c.data) << c.name;
    }
}

TEST(ReaderLoad, HeadersInsideConfirmedStreamDataAreData) {
    // An unfiltered stream whose data holds an object header must not replace object 3.
    std::string data = "3 0 obj\n<< /Type /Font >>\nendobj\n";
    Loaded l(bare({k_catalog, k_one_kid, k_page, ts::stream_obj("", data)}));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
    EXPECT_EQ(l.stream(4), data);
}

// An object whose value is a hex string (as an encrypted file writes its string objects) has
// no dictionary and no stream: the stream of the object after it stays that object's own.
TEST(ReaderLoad, HexStringObjectsHaveNoDictionary) {
    for (const char* tail : {"\nendobj\n", "\n"}) {
        std::string f = "%PDF-1.4\n1 0 obj\n" + k_catalog + "\nendobj\n2 0 obj\n" + k_one_kid +
                        "\nendobj\n4 0 obj\n<414243>" + tail + "5 0 obj\n" +
                        ts::stream_obj("", "data") + "\nendobj\n3 0 obj\n" + k_page + "\nendobj\n";
        Loaded l(f);
        ASSERT_TRUE(l.ok) << l.error;
        const ObjEntry* four = find_obj(l.doc, 4);
        ASSERT_NE(four, nullptr);
        EXPECT_FALSE(four->has_stream) << tail;
        EXPECT_EQ(four->dict_off, -1) << tail;
        EXPECT_EQ(l.dict(4), "<none>");
        EXPECT_EQ(l.stream(5), "data") << tail;
        EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
    }
}

TEST(ReaderLoad, MissingEndobj) {
    // A dictionary object without endobj ends at its own close; an object without a
    // dictionary ends at the end of its value; neither swallows the next object.
    std::string f = "%PDF-1.4\n1 0 obj\n" + k_catalog + "\n2 0 obj\n" + k_one_kid +
                    "\nendobj\n4 0 obj\n[1 2 3]\n3 0 obj\n" + k_page + "\nendobj\n";
    Loaded l(f);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
    const ObjEntry* one = find_obj(l.doc, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(l.doc.file_data[one->endobj_off - 1], '>');
    EXPECT_EQ(one->end_off, one->endobj_off);
    const ObjEntry* four = find_obj(l.doc, 4);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(l.doc.file_data.get()) + four->endobj_off - 7, 7),
        "[1 2 3]");
}

TEST(ReaderLoad, NumbersSaturateAndOutOfRangeObjectsAreDropped) {
    std::string f = bare({k_catalog, k_one_kid, k_page}) +
                    "99999999999999999999999 0 obj\n<< >>\nendobj\n"
                    "8388608 0 obj\n<< >>\nendobj\n0 0 obj\n<< >>\nendobj\n";
    Loaded l(f);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.doc.objs.size(), 3u);
    EXPECT_EQ(l.doc.max_obj, 3);
}

TEST(ReaderLoad, RefusedFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"no objects", "%PDF-1.4\nnothing here\n", "no PDF objects found in in.pdf"},
        {"tiny", "1 0", "no PDF objects found in in.pdf"},
        {"inline kids", bare({k_catalog, "<< /Type /Pages /Kids [<< /Type /Page >>] /Count 1 >>"}),
         "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect "
         "objects in in.pdf"},
        {"no pages", bare({k_catalog, "<< /Type /Pages /Kids [] /Count 0 >>"}),
         "could not locate page tree in in.pdf"},
        {"encrypted", ts::make_pdf({k_catalog, k_one_kid, k_page}, " /Encrypt 9 0 R"),
         "damaged PDF encryption data (the /Encrypt dictionary is missing): in.pdf"},
    };
    for (const Case& c : cases) {
        Loaded l(c.bytes);
        EXPECT_FALSE(l.ok) << c.name;
        EXPECT_EQ(l.error, c.message) << c.name;
        EXPECT_TRUE(l.doc.objs.empty()) << c.name << ": the document is released";
    }
}

// The references the kept objects make, counted once per load: in dictionaries, arrays and
// object-stream members; not in stream data, superseded definitions, or words ending in R.
TEST(ReaderLoad, ReferencesOfTheKeptObjectsAreCounted) {
    int64_t first = 0;
    std::string packed = objstm_data(8, {"[4 0 R 6 0 R]"}, &first);
    std::string v1 =
        bare({k_catalog, k_one_kid,
              "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject "
              "<< /X1 4 0 R /X2 5 0 R >> >> >>",
              ts::stream_obj("", "6 0 R 5 0 R"), "[6 0 R]", "(6 0 R) /A6 0 R",
              ts::stream_obj("/Type /ObjStm /N 1 /First " + std::to_string(first), packed)});
    // A later definition of object 5 replaces the one that named 6.
    Loaded l(v1 + "5 0 obj\n[1 0 R]\nendobj\n");
    ASSERT_TRUE(l.ok) << l.error;
    // 1: the later 5; 2: /Pages and /Parent; 3: the /Kids; 4: /Contents, /X1 and the packed array;
    // 5: /X2; 6: the packed array (the string's "6 0 R" is counted too: counts err upwards).
    const int expected[] = {0, 1, 2, 1, 3, 1, 2, 0, 0};
    for (int64_t n = 0; n <= 8; ++n)
        EXPECT_EQ(reference_count(l.doc, n), expected[n]) << n;
}

TEST(ReaderObjectStreams, PackedObjectsBecomeEntries) {
    int64_t first = 0;
    std::string data = objstm_data(1, {k_catalog, k_one_kid, k_page}, &first);
    std::string z = ts::zlib_compress(data);
    struct Case {
        const char* name;
        std::string dict;
        std::string bytes;
        size_t pages;
    };
    const Case cases[] = {
        {"unfiltered", "/Type /ObjStm /N 3 /First " + std::to_string(first), data, 1},
        {"zlib", "/Type /ObjStm /N 3 /First " + std::to_string(first) + " /Filter /FlateDecode", z,
         1},
        {"raw deflate",
         "/Type /ObjStm /N 3 /First " + std::to_string(first) + " /Filter /FlateDecode",
         z.substr(2, z.size() - 6), 1},
        {"N too large", "/Type /ObjStm /N 99999999999 /First " + std::to_string(first), data, 1},
        {"N too small: the page is lost", "/Type /ObjStm /N 2 /First " + std::to_string(first),
         data, 0},
        {"First past the data: nothing is read", "/Type /ObjStm /N 3 /First 99999", data, 0},
        {"First inside the header: offsets shift", "/Type /ObjStm /N 3 /First 2", data, 0},
        {"ASCIIHex over Flate",
         "/Type /ObjStm /N 3 /First " + std::to_string(first) + " /Filter [/AHx /Fl]",
         [&] {
             std::string h;
             for (unsigned char c : z) {
                 char b[3];
                 std::snprintf(b, sizeof b, "%02x", c);
                 h += b;
             }
             return h + ">";
         }(),
         1},
    };
    for (const Case& c : cases) {
        std::string f = "%PDF-1.5\n7 0 obj\n" + ts::stream_obj(c.dict, c.bytes) + "\nendobj\n";
        Loaded l(f);
        ASSERT_TRUE(l.ok || c.pages == 0) << c.name << ": " << l.error;
        EXPECT_EQ(l.doc.page_list.size(), c.pages) << c.name;
        if (c.pages) {
            EXPECT_EQ(l.dict(3), k_page) << c.name;
            EXPECT_EQ(find_obj(l.doc, 7), nullptr) << c.name << ": the container is dropped";
        }
    }
}

// The definition that stands later in the file wins, direct or packed; a packed object stands
// where its object stream stands.
TEST(ReaderObjectStreams, TheDefinitionThatStandsLaterWins) {
    const std::string turned = "<< /Type /Page /Parent 2 0 R /Rotate 90 >>";
    auto container = [](long num, const std::vector<std::string>& bodies, int first_num,
                        bool flate) {
        int64_t first = 0;
        std::string data = objstm_data(first_num, bodies, &first);
        return std::to_string(num) + " 0 obj\n" +
               ts::stream_obj("/Type /ObjStm /N " + std::to_string(bodies.size()) + " /First " +
                                  std::to_string(first) + (flate ? " /Filter /FlateDecode" : ""),
                              flate ? ts::zlib_compress(data) : data) +
               "\nendobj\n";
    };
    const std::string classic = ts::make_pdf({k_catalog, k_one_kid, k_page});
    struct Case {
        const char* what;
        std::string bytes;
        std::string page; // the dictionary object 3 is read as
    };
    const Case cases[] = {
        {"a classic file updated with a plain object stream",
         ts::append_packed_update(classic, {}, {{3, turned}}, 1), turned},
        {"a classic file updated with a compressed object stream",
         ts::append_packed_update(classic, {}, {{3, turned}}, 1, true), turned},
        {"an update that defines the page directly after an object stream",
         "%PDF-1.5\n" + container(7, {k_catalog, k_one_kid, turned}, 1, false) + "3 0 obj\n" +
             k_page + "\nendobj\n",
         k_page},
        {"an object stream after the direct page, without cross-reference data",
         bare({k_catalog, k_one_kid, k_page}) + container(7, {turned}, 3, true), turned},
        {"two object streams: the later one",
         "%PDF-1.5\n" + container(7, {k_catalog, k_one_kid, k_page}, 1, false) +
             container(8, {turned}, 3, false),
         turned},
        {"one object stream that holds the page twice: the later one",
         "%PDF-1.5\n" + container(7, {k_catalog, k_one_kid}, 1, false) + "8 0 obj\n" +
             ts::stream_obj("/Type /ObjStm /N 2 /First 9", "3 0 3 " +
                                                               std::to_string(k_page.size() + 1) +
                                                               " " + k_page + "\n" + turned) +
             "\nendobj\n",
         turned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l(c.bytes);
        ASSERT_TRUE(l.ok) << l.error;
        EXPECT_EQ(l.dict(3), c.page);
        EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
    }
}

TEST(ReaderObjectStreams, UnreadableContainersFail) {
    std::string bad = "%PDF-1.5\n7 0 obj\n" +
                      ts::stream_obj("/Type /ObjStm /N 3 /First 10 /Filter /FlateDecode",
                                     "this is not deflate data") +
                      "\nendobj\n";
    Loaded b(bad);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "cannot read object stream 7 in in.pdf");
}

TEST(ReaderFilters, ChainsDecode) {
    std::string text = "BT /F1 12 Tf (Hello) Tj ET";
    // The classic LZW example: 45 45 45 45 45 65 45 45 45 66.
    std::string lzw_in = "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01"s;
    std::string lzw_out = "\x2d\x2d\x2d\x2d\x2d\x41\x2d\x2d\x2d\x42"s;
    // PNG Up predictor over 2 rows of 3 bytes.
    std::string png_rows = "\x02\x01\x02\x03\x02\x01\x01\x01"s;
    struct Case {
        const char* name;
        std::string dict, data, expect;
    };
    const Case cases[] = {
        {"none", "", text, text},
        {"flate", "/Filter /FlateDecode", ts::zlib_compress(text), text},
        {"hex", "/Filter /ASCIIHexDecode", "48 65 6C6c 6\n>", "Hell`"},
        {"ascii85", "/Filter /ASCII85Decode", "87cURD]i,\"Ebo80~>", "Hello World!"},
        {"ascii85 z", "/Filter /A85", "z~>", "\0\0\0\0"s},
        {"run length", "/Filter /RunLengthDecode",
         "\x02"
         "abc"
         "\xfe"
         "z"
         "\x80"s,
         "abczzz"},
        {"lzw", "/Filter /LZWDecode", lzw_in, lzw_out},
        {"flate with png predictor",
         "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 >>",
         ts::zlib_compress(png_rows), "\x01\x02\x03\x02\x03\x04"s},
        {"array with parms", "/Filter [/FlateDecode] /DecodeParms [<< /Predictor 12 /Columns 3 >>]",
         ts::zlib_compress(png_rows), "\x01\x02\x03\x02\x03\x04"s},
    };
    for (const Case& c : cases) {
        Loaded l(bare({k_catalog, k_one_kid, k_page, ts::stream_obj(c.dict, c.data)}));
        ASSERT_TRUE(l.ok) << c.name << ": " << l.error;
        EXPECT_EQ(l.stream(4), c.expect) << c.name;
    }
    for (const char* unsupported : {"/DCTDecode", "/JBIG2Decode", "/Crypt", "/Foo"}) {
        Loaded l(bare({k_catalog, k_one_kid, k_page,
                       ts::stream_obj(std::string("/Filter ") + unsupported, "xx")}));
        EXPECT_EQ(l.stream(4), "<undecodable>") << unsupported;
    }
}

TEST(ReaderPages, TreeWalk) {
    // Three levels, in Kids order, each page with the node that listed it.
    Loaded three(bare({k_catalog, "<< /Type /Pages /Kids [4 0 R 3 0 R] >>",
                       "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Pages /Kids [5 0 R 6 0 R] >>",
                       "<< /Type /Page >>", "<< /Type /Page >>"}));
    ASSERT_TRUE(three.ok) << three.error;
    EXPECT_EQ(three.page_objs(), (std::vector<int64_t>{5, 6, 3}));
    EXPECT_EQ(three.doc.page_list[0].parent_obj, 4);
    EXPECT_EQ(three.doc.page_list[2].parent_obj, 2);

    // A catalogue naming a page directly.
    Loaded direct(bare({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Page >>"}));
    ASSERT_TRUE(direct.ok);
    EXPECT_EQ(direct.doc.page_list[0].parent_obj, -1);

    // A cycle back to the root ends at once; each page is listed once.
    Loaded cycle(bare({k_catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Page >>",
                       "<< /Type /Pages /Kids [2 0 R 3 0 R] >>"}));
    ASSERT_TRUE(cycle.ok);
    EXPECT_EQ(cycle.page_objs(), std::vector<int64_t>{3});

    // A chain of 70 nodes is cut at the depth limit; the fallback scan finds the page.
    std::vector<std::string> chain = {k_catalog};
    for (int k = 2; k <= 71; ++k)
        chain.push_back("<< /Type /Pages /Kids [" + std::to_string(k + 1) + " 0 R] >>");
    chain.push_back("<< /Type /Page >>");
    Loaded deep(bare(chain));
    ASSERT_TRUE(deep.ok);
    EXPECT_EQ(deep.page_objs(), std::vector<int64_t>{72});
}

TEST(ReaderPages, SharedSubtreesAndWideNodes) {
    // 64 nodes, each listing the next one twice: entered once each, so the walk is instant.
    std::vector<std::string> dag = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int k = 2; k <= 65; ++k)
        dag.push_back("<< /Type /Pages /Kids [" + std::to_string(k + 1) + " 0 R " +
                      std::to_string(k + 1) + " 0 R] >>");
    dag.push_back("<< /Type /Page >>");
    Loaded d(bare(dag));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.page_objs(), std::vector<int64_t>{66});

    // 3000 kids in one node all count.
    std::vector<std::string> flat = {k_catalog, ""};
    std::string kids;
    for (int k = 3; k < 3003; ++k) {
        kids += std::to_string(k) + " 0 R ";
        flat.push_back("<< /Type /Page /Parent 2 0 R >>");
    }
    flat[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 3000 >>";
    Loaded f(bare(flat));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.doc.page_list.size(), 3000u);
    EXPECT_EQ(f.doc.page_list.back().page_obj, 3002);
}

TEST(ReaderPages, FallbackScanAndTypes) {
    // No catalogue: every /Type /Page object in table order, /Pages objects are not pages.
    // Bytes after a dictionary's close are not its keys.
    Loaded l(bare({"<< /Type /Pages >>", "<< /Type /Page >>", "<< /Type /Page_x >>",
                   "<< /Type /Pagesx >>", "<< /Font << /Type /Page >> >>",
                   "<< /Contents 6 0 R >> junk /Type /Page >>"}));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.page_objs(), (std::vector<int64_t>{2, 3}));
}

// Damaged trees read as they always have: an object without a /Kids array is no node (the
// writer counts no pages below it), a node's /Kids is found past damage before it, and the
// catalogue's /Pages is read wherever its text names it.
TEST(ReaderPages, DamagedNodes) {
    // The catalogue names itself as /Pages: no node, the pages come from the scan.
    Loaded self(bare({"<< /Type /Catalog /Pages 1 0 R >>", "<< /Type /Page >>"}));
    ASSERT_TRUE(self.ok) << self.error;
    EXPECT_EQ(self.page_objs(), std::vector<int64_t>{2});
    EXPECT_EQ(node_page_count(self.doc, 1), -1);
    // A stray ")" before /Kids stops no walk.
    Loaded stray(bare({k_catalog, "<< /Count)1 /Kids [3 0 R] /Type /Pages >>", k_page}));
    ASSERT_TRUE(stray.ok) << stray.error;
    EXPECT_EQ(stray.doc.pages_root, 2);
    EXPECT_EQ(node_page_count(stray.doc, 2), 1);
}

// The walk for inherited attributes: nearest first, the listing node before the page's own
// /Parent, loops and chains deeper than the limit ending the walk.
TEST(ReaderPages, InheritedAttributes) {
    // 1: root with a MediaBox; 2: node with /Rotate, its /Parent 1; 3: the page.
    Loaded l(bare({"<< /Type /Pages /Kids [2 0 R] /MediaBox [0 0 10 20] >>",
                   "<< /Type /Pages /Parent 1 0 R /Kids [3 0 R] /Rotate 90 >>",
                   "<< /Type /Page /Parent 2 0 R /Rotate 180 >>",
                   "<< /Type /Pages /Parent 5 0 R /Resources << >> >>",
                   "<< /Type /Pages /Parent 4 0 R >>"}),
             false);
    ASSERT_TRUE(l.ok) << l.error;
    InheritCache cache;
    InheritedAttrs attrs(l.doc, cache);
    std::vector<int64_t> holders;
    auto all = [&](int64_t holder, const PdfValue&) {
        holders.push_back(holder);
        return false;
    };
    EXPECT_EQ(attrs.find(3, -1, "Rotate", all), -1);
    EXPECT_EQ(holders, (std::vector<int64_t>{3, 2}));
    auto any = [](int64_t, const PdfValue&) { return true; };
    EXPECT_EQ(attrs.find(3, -1, "MediaBox", any), 1);
    EXPECT_EQ(attrs.find(3, 5, "Resources", any), 4);  // the listing node leads up instead
    EXPECT_EQ(attrs.find(5, -1, "MediaBox", any), -1); // 5 and 4 name each other
    // A chain of 70 nodes: the page's 64 nearest ancestors are read, no further.
    std::vector<std::string> deep{"<< /Type /Pages /MediaBox [0 0 1 1] >>"};
    for (int k = 2; k <= 70; ++k)
        deep.push_back("<< /Type /Pages /Parent " + std::to_string(k - 1) + " 0 R >>");
    Loaded d(bare(deep), false);
    ASSERT_TRUE(d.ok) << d.error;
    InheritCache deep_cache;
    InheritedAttrs deep_attrs(d.doc, deep_cache);
    EXPECT_EQ(deep_attrs.find(65, -1, "MediaBox", any), 1);
    EXPECT_EQ(deep_attrs.find(66, -1, "MediaBox", any), -1);
}

TEST(ReaderPages, Boxes) {
    struct Case {
        const char* name;
        std::string parent_extra, page_extra;
        double x, y, w, h;
    };
    const Case cases[] = {
        {"reversed corners", "", "/MediaBox [612 792 0 0]", 0, 0, 612, 792},
        {"empty crop box falls back", "", "/CropBox [0 0 0 842] /MediaBox [0 0 300 400]", 0, 0, 300,
         400},
        {"none", "", "", 0, 0, 595, 842},
        {"half a point", "", "/MediaBox [0 0 .5 842]", 0, 0, 0.5, 842},
        {"signs", "", "/MediaBox [-10.5 -.5 +100 200]", -10.5, -0.5, 110.5, 200.5},
        {"inherited media box", "/MediaBox [0 0 300 400]", "", 0, 0, 300, 400},
        {"inherited crop box with an origin", "/CropBox [50 60 250 360]", "/MediaBox [0 0 612 792]",
         50, 60, 200, 300},
        {"own crop box wins", "/CropBox [50 60 250 360]", "/CropBox [1 2 11 12]", 1, 2, 10, 10},
        {"nested key is not the page's", "",
         "/MediaBox [0 0 300 400] /Annot << /MediaBox [0 0 1 1] >>", 0, 0, 300, 400},
    };
    for (const Case& c : cases) {
        Loaded l(bare({k_catalog, "<< /Type /Pages /Kids [3 0 R] " + c.parent_extra + " >>",
                       "<< /Type /Page /Parent 2 0 R " + c.page_extra + " >>"}));
        ASSERT_TRUE(l.ok) << c.name;
        const PageEntry& p = l.doc.page_list.at(0);
        EXPECT_DOUBLE_EQ(p.box_x, c.x) << c.name;
        EXPECT_DOUBLE_EQ(p.box_y, c.y) << c.name;
        EXPECT_DOUBLE_EQ(p.box_w, c.w) << c.name;
        EXPECT_DOUBLE_EQ(p.box_h, c.h) << c.name;
    }
}

TEST(ReaderDict, Editing) {
    Loaded l(bare({k_catalog, k_one_kid, k_page, "", "", "", "", "", "<< /F1 5 0 R >>"}));
    ASSERT_TRUE(l.ok) << l.error;
    struct Case {
        std::string in, out;
    };
    const Case inserts[] = {
        {"<< /Font << /F1 5 0 R >> >>", "<< /Font << /F1 5 0 R  /F_STAMP 12 0 R >> >>"},
        {"<< /Font 9 0 R >>", "<< /Font <<  /F1 5 0 R  /F_STAMP 12 0 R >> >>"},
        {"<< >>", "<<  /Font << /F_STAMP 12 0 R >> >>"},
        {"<< /ExtGState << /G1 << /Font [7 0 R 12] >> >> >>",
         "<< /ExtGState << /G1 << /Font [7 0 R 12] >> >>  /Font << /F_STAMP 12 0 R >> >>"},
        {"<< /Font 99 0 R >>", "<< /Font 99 0 R  /Font << /F_STAMP 12 0 R >> >>"},
    };
    for (const Case& c : inserts) {
        std::string d = c.in;
        EXPECT_TRUE(insert_subdict_entry(l.doc, d, "Font", "/F_STAMP 12 0 R")) << c.in;
        EXPECT_EQ(d, c.out) << c.in;
    }
    EXPECT_EQ(l.dict(9), "<< /F1 5 0 R >>");

    const Case strips[] = {
        {"<< /Type /Page /Contents 4 0 R /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
        {"<< /Contents [4 0 R 5 0 R] >>", "<< >>"},
        {"<</Contents 4 0 R>>", "<<>>"},
        {"<< /Contents", "<< /Contents"},
        {"<< /Contents  ", "<< /Contents  "},
        {"<< /Annots [<< /Contents (note) >>] /Contents 4 0 R >>",
         "<< /Annots [<< /Contents (note) >>] >>"},
        {"<< /Contents 4 0 R /Type /Page /Contents 5 0 R >>", "<< /Type /Page >>"},
    };
    for (const Case& c : strips) {
        std::string d = c.in;
        strip_dict_entry(d, "Contents");
        EXPECT_EQ(d, c.out) << c.in;
    }

    // A key given twice keeps its last entry, the one readers take, at every level.
    const Case repeats[] = {
        {"<< /Font << /F1 5 0 R >> /ProcSet [/PDF] /Font << /F2 6 0 R >> >>",
         "<< /ProcSet [/PDF] /Font << /F2 6 0 R >> >>"},
        {"<< /Font << /F1 5 0 R /F1 6 0 R >> /A (/A) /A 1 >>", "<< /Font << /F1 6 0 R >> /A 1 >>"},
        {"<< /XObject << /G << /CA 1 /CA 2 >> >> >>", "<< /XObject << /G << /CA 2 >> >> >>"},
        {"<< /Font 9 0 R /Type /Font >>", "<< /Font 9 0 R /Type /Font >>"},
        {"<< /A [/A /A] /B << /A 1 >> >>", "<< /A [/A /A] /B << /A 1 >> >>"},
    };
    for (const Case& c : repeats) {
        std::string d = c.in;
        EXPECT_EQ(drop_repeated_keys(d), c.in != c.out) << c.in;
        EXPECT_EQ(d, c.out) << c.in;
    }
    std::string twice = "<< /Font << /F1 5 0 R >> /Font << /F2 6 0 R >> >>";
    EXPECT_TRUE(insert_subdict_entry(l.doc, twice, "Font", "/F_STAMP 12 0 R"));
    EXPECT_EQ(twice, "<< /Font << /F1 5 0 R >> /Font << /F2 6 0 R  /F_STAMP 12 0 R >> >>");

    std::string d = "<< /Type /Page >>";
    EXPECT_TRUE(dict_append_before_close(d, " /Contents 7 0 R"));
    EXPECT_EQ(d, "<< /Type /Page  /Contents 7 0 R >>");
    d = "<< /A 1 >> % note";
    EXPECT_FALSE(dict_append_before_close(d, " /B 2"));
    EXPECT_EQ(d, "<< /A 1 >> % note");
}

TEST(ReaderScale, ManyHeadersWithoutEndobjLoadInLinearTime) {
    // 200 000 headers and not one endobj: each object's extent comes from the next header,
    // without a rescan of the rest of the file per object (this would take minutes).
    std::string f = "%PDF-1.4\n1 0 obj\n" + k_catalog + "\n2 0 obj\n" + k_one_kid + "\n3 0 obj\n" +
                    k_page + "\n";
    f.reserve(8 << 20);
    for (int k = 4; k < 200000; ++k)
        f += std::to_string(k) + " 0 obj\n<< /A [1 2 3] /B << /C 1 >>\n";
    Loaded l(f);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.doc.objs.size(), 199999u);
    EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
}

TEST(ReaderScale, HeadersNestedInStringsAreTheOuterObjectsText) {
    // 20 000 headers, each opening a string that holds the next: a 0.4 MB file in which every
    // object's text runs to the end. Copying each of them made a 5 GB output, and each
    // dictionary's walk rescanned the rest of the file.
    std::string f = "%PDF-1.4\n1 0 obj\n" + k_catalog + "\nendobj\n2 0 obj\n" + k_one_kid +
                    "\nendobj\n3 0 obj\n" + k_page + "\nendobj\n";
    const int n = 20000;
    for (int k = 0; k < n; ++k)
        f += std::to_string(k + 4) + " 0 obj << /A (";
    f += "x";
    for (int k = 0; k < n; ++k)
        f += ")>>";
    f += "\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    Loaded l(f);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.page_objs(), std::vector<int64_t>{3});
    uint64_t copied = 0;
    for (const ObjEntry& e : l.doc.objs)
        if (e.end_off > e.hdr_off)
            copied += static_cast<uint64_t>(e.end_off - e.hdr_off);
    EXPECT_LE(copied, 2 * f.size());
    EXPECT_NE(find_obj(l.doc, 4), nullptr);
    EXPECT_EQ(find_obj(l.doc, 5), nullptr);

    // A string that runs on over the next object (an unbalanced parenthesis) is not such a
    // nest: both objects stay.
    Loaded runaway(bare({k_catalog, k_one_kid, k_page, "<< /T (a ( b >>", "<< /U (c) >>"}));
    ASSERT_TRUE(runaway.ok) << runaway.error;
    EXPECT_NE(find_obj(runaway.doc, 4), nullptr);
    EXPECT_EQ(runaway.dict(5), "<< /U (c) >>");
}

// Every PDF of the corpus that qpdf reads loads with the page count of its real page tree;
// the encrypted ones are refused with their message.
TEST(ReaderCorpus, EveryReadableFileLoads) {
    std::string dir = std::string(ORVIK_CORPUS) + "/pdf";
    std::ifstream manifest(std::string(ORVIK_CORPUS) + "/MANIFEST.tsv");
    if (!manifest || !ts::have_tool("qpdf"))
        GTEST_SKIP() << "corpus or qpdf not available";
    std::string line;
    int checked = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');)
            col.push_back(c);
        if (col.size() < 5 || col[0].rfind("pdf/", 0) != 0)
            continue;
        std::string path = std::string(ORVIK_CORPUS) + "/" + col[0];
        std::string bytes = ts::read_file(path);
        Loaded l(bytes);
        bool encrypted = col[3].find("encrypted") != std::string::npos;
        if (encrypted) {
            // Opened with the empty password, or refused for the password or the handler.
            bool refused =
                l.error.rfind("PDF is encrypted; the password is missing or wrong", 0) == 0 ||
                l.error.rfind("unsupported PDF encryption", 0) == 0;
            EXPECT_TRUE(l.ok || refused) << col[0] << ": " << l.error;
            continue;
        }
        int rc = ts::run("qpdf --check '" + path + "' >/dev/null 2>&1");
        bool numeric =
            !col[4].empty() && col[4].find_first_not_of("0123456789") == std::string::npos;
        if (rc != 0 || !numeric)
            continue; // damaged files: loading them or refusing them with a message is fine
        ++checked;
        ASSERT_TRUE(l.ok) << col[0] << ": " << l.error;
        EXPECT_EQ(l.doc.page_list.size(), std::stoul(col[4])) << col[0];
    }
    EXPECT_GT(checked, 0);
}

} // namespace
