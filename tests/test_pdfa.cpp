// test_pdfa.cpp: the PDF/A claim of XMP packets in the forms writers use, and the packet
// without it.
#include <gtest/gtest.h>

#include <string>

#include "orvik/pdf/pdfa.h"

namespace {

// Each packet goes through parse_pdfa_xmp and its label is compared whole: the part digit, then
// the conformance letter in lower case, so part 2 with conformance B reads 2b. A claim without a
// conformance gives the digit alone, and a malformed or foreign one gives an empty label.
TEST(Pdfa, ClaimsInEveryForm) {
    const std::string ns = "\"http://www.aiim.org/pdfa/ns/id/\"";
    struct Case {
        std::string xmp, label;
    };
    const Case cases[] = {
        {"<rdf:Description xmlns:pdfaid=" + ns + " pdfaid:part=\"2\" pdfaid:conformance=\"B\"/>",
         "2b"},
        {"<rdf:Description xmlns:pdfaid=" + ns + " pdfaid:part='1' pdfaid:conformance='A'/>", "1a"},
        {"<rdf:Description xmlns:pdfaid=" + ns +
             "><pdfaid:part>3</pdfaid:part>\n<pdfaid:conformance>U</pdfaid:conformance>"
             "</rdf:Description>",
         "3u"},
        {"<x xmlns:id=" + ns + " id:part = \"2\" id:conformance=\"b\"/>", "2b"},
        {"<x pdfaid:part=\"4\"/>", "4"}, // the usual prefix, not declared
        {"<x xmlns:pdfaid=" + ns + " pdfaid:partx=\"2\"/>", ""},
        {"<x xmlns:pdfaid=" + ns + " pdfaid:part=\"22\"/>", ""},
        {"<x xmlns:pdfaid=" + ns + " pdfaid:part=\"", ""},
        {"<x xmlns:other=\"http://example.com/\" other:part=\"2\"/>", ""},
        {"", ""},
    };
    // The table has no case names, so the packet itself is printed when its label differs.
    for (const Case& c : cases)
        EXPECT_EQ(parse_pdfa_xmp(c.xmp).label(), c.label) << c.xmp;
}

// The claim stands here both as attributes and as an element, between content that must survive.
// Comparing the whole result shows that the namespace declaration goes too, along with the space
// before each removed attribute.
TEST(Pdfa, TheClaimDropped) {
    const std::string ns = "\"http://www.aiim.org/pdfa/ns/id/\"";
    const std::string xmp = "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/\""
                            " xmlns:pdfaid=" +
                            ns +
                            " pdfaid:part=\"1\" pdfaid:conformance=\"B\"><dc:title>T</dc:title>"
                            "<pdfaid:amd>2005</pdfaid:amd></rdf:Description>";
    std::string dropped = drop_pdfa_xmp(xmp);
    EXPECT_EQ(dropped, "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/\">"
                       "<dc:title>T</dc:title></rdf:Description>");
    EXPECT_FALSE(parse_pdfa_xmp(dropped).claimed());
}

} // namespace
