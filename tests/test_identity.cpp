// test_identity.cpp: what a stamp records about itself: the page's /PieceInfo (label, names,
// moment, options) as qpdf reads it, and the optional-content group of a named or print- or
// screen-only stamp, rendered by pdftoppm and Ghostscript.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;
const std::string k_corpus = std::string(ORVIK_CORPUS) + "/pdf/";

using ts::qdf;
using ts::quote;

// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int tool(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
}

// Red pixels of page 1 in a PPM that pdftoppm or Ghostscript wrote.
long red_pixels(const std::string& ppm) {
    std::string d = ts::read_file(ppm);
    size_t at = 0;
    for (int fields = 0; fields < 4 && at < d.size();) {
        while (at < d.size() && std::isspace(static_cast<unsigned char>(d[at])))
            ++at;
        if (at < d.size() && d[at] == '#') { // Ghostscript names itself in a comment
            while (at < d.size() && d[at] != '\n')
                ++at;
            continue;
        }
        while (at < d.size() && !std::isspace(static_cast<unsigned char>(d[at])))
            ++at;
        ++fields;
    }
    long n = 0;
    for (size_t k = at + 1; k + 2 < d.size(); k += 3) {
        auto r = static_cast<unsigned char>(d[k]), g = static_cast<unsigned char>(d[k + 1]),
             b = static_cast<unsigned char>(d[k + 2]);
        n += r > 200 && g < 90 && b < 90;
    }
    return n;
}

TEST(Identity, PagesRecordTheirStamps) {
    if (!ts::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "contents-array-001.pdf", one = dir.file("1.pdf"),
                      two = dir.file("2.pdf");
    std::string err;
    ASSERT_EQ(tool("text " + quote(in) + " " + quote(one) +
                       " DRAFT --size 30 --at 10,20 --time 2027-01-01T09:30:00Z",
                   &err),
              0)
        << err;
    ASSERT_EQ(tool("text " + quote(one) + " " + quote(two) +
                       " COPY --name Review --shared --time 2027-01-02T00:00:00Z",
                   &err),
              0)
        << err;
    std::string first = qdf(one), both = qdf(two);
    for (const char* want :
         {"/PieceInfo", "/orvik", "/LastModified (D:20270101093000Z)", "/Name (orvik)", "/F_STAMP",
          "/GS_STAMP", "/Options (text --size 30 --at 10,20)"})
        EXPECT_NE(first.find(want), std::string::npos) << want;
    // Without a label of its own the drawing is as before: no group.
    EXPECT_EQ(first.find("/OCProperties"), std::string::npos);
    // The second stamp follows the first in the record, with its own names, and its label is
    // a group that viewers list.
    for (const char* want :
         {"/Name (orvik)", "/Name (Review)", "/Fm_STAMP", "/LastModified (D:20270102000000Z)",
          "/OCProperties", "/Type /OCG", "/Subtype /Watermark"})
        EXPECT_NE(both.find(want), std::string::npos) << want;
    size_t stamps = both.find("/Stamps");
    ASSERT_NE(stamps, std::string::npos);
    EXPECT_LT(both.find("/Name (orvik)", stamps), both.find("/Name (Review)", stamps));
    std::string report;
    EXPECT_TRUE(ts::qpdf_clean(two, &report)) << report;
    // Text extraction is as it was: both stamps read.
    std::string text = ts::pdf_text(two, 1);
    EXPECT_NE(text.find("DRAFT"), std::string::npos);
    EXPECT_NE(text.find("COPY"), std::string::npos);
}

// A print-only stamp is hidden on screen and listed for printing; a screen-only one shows.
TEST(Identity, VisibilityFollowsPrintAndView) {
    if (!ts::have_tool("qpdf") || !ts::have_tool("pdftoppm") || !ts::have_tool("gs"))
        GTEST_SKIP() << "qpdf, pdftoppm and Ghostscript are needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "contents-array-001.pdf";
    struct Case {
        const char* visibility;
        bool on_screen;
        const char* print_state;
        const char* view_state;
    } cases[] = {{"always", true, "/ON", "/ON"},
                 {"print", false, "/ON", "/OFF"},
                 {"screen", true, "/OFF", "/ON"}};
    for (const Case& c : cases) {
        for (const char* shared : {"", " --shared"}) {
            SCOPED_TRACE(std::string(c.visibility) + shared);
            const std::string out = dir.file("v.pdf");
            std::string err;
            ASSERT_EQ(tool("text " + quote(in) + " " + quote(out) +
                               " SHOWN --size 60 --at 50,300 --color 255,0,0 --name Layer "
                               "--visibility " +
                               c.visibility + shared,
                           &err),
                      0)
                << err;
            std::string q = qdf(out);
            size_t group = q.find("/Type /OCG");
            ASSERT_NE(group, std::string::npos);
            EXPECT_NE(q.find(std::string("/PrintState ") + c.print_state), std::string::npos);
            EXPECT_NE(q.find(std::string("/ViewState ") + c.view_state), std::string::npos);
            bool automatic = std::string(c.visibility) != "always";
            EXPECT_EQ(q.find("/Event /Print") != std::string::npos, automatic);
            EXPECT_EQ(q.find("/Event /View") != std::string::npos, automatic);
            ASSERT_EQ(ts::run("pdftoppm -r 20 -f 1 -l 1 -singlefile " + quote(out) + " " +
                              quote(dir.file("p")) + " >/dev/null 2>&1"),
                      0);
            EXPECT_EQ(red_pixels(dir.file("p.ppm")) > 0, c.on_screen);
            // Ghostscript as a viewer shows what the screen shows.
            ASSERT_EQ(ts::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r20 "
                              "-dPrinted=false -dLastPage=1 -sOutputFile=" +
                              quote(dir.file("g.ppm")) + " " + quote(out) + " >/dev/null 2>&1"),
                      0);
            EXPECT_EQ(red_pixels(dir.file("g.ppm")) > 0, c.on_screen);
        }
    }
}

} // namespace
