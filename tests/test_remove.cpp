// test_remove.cpp: stamps found and taken out again, and replaced, through orvik-stamp and the
// job interface: the pages render pixel for pixel and read as before the stamp (pdftoppm,
// pdftotext), the stamp's objects are gone, labels pick the stamps, signatures stay valid.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvik/stamp/remove.h"
#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;
const std::string k_corpus = std::string(ORVIK_CORPUS) + "/pdf/";

using ts::quote;

bool have_readers() {
    return ts::have_tool("qpdf") && ts::have_tool("pdftotext") && ts::have_tool("pdftoppm");
}

// orvik-stamp with these arguments: the exit status, standard error in *err.
// Runs orvik-stamp; returns its exit status, with its standard error in *err.
int tool(const std::string& args, std::string* err = nullptr) {
    return ts::run_tool(k_tool, args, err);
}

// Every page rendered by pdftoppm, as the bytes of its PNG files.
std::vector<std::string> pixels(const std::string& pdf, const std::string& dir,
                                const std::string& tag, const std::string& opts = "") {
    std::vector<std::string> pages;
    const std::string prefix = dir + "/" + tag;
    if (ts::run("pdftoppm -r 36 -png " + opts + " " + quote(pdf) + " " + quote(prefix) +
                " >/dev/null 2>&1") != 0)
        return pages;
    for (const std::string& name : ts::names_in(dir))
        if (name.rfind(tag + "-", 0) == 0)
            pages.push_back(name);
    std::sort(pages.begin(), pages.end());
    for (std::string& name : pages)
        name = ts::read_file(dir + "/" + name);
    return pages;
}

std::string text_of(const std::string& pdf, const std::string& opts = "") {
    std::string out;
    ts::run("pdftotext " + opts + " " + quote(pdf) + " - 2>/dev/null", &out);
    return out;
}

struct RoundTrip {
    const char* what;
    const char* file;    // in the corpus
    const char* command; // the stamp, without IN OUT
};

class RemoveRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Stamp, then remove: the input's pixels and text come back, the file is sound, and a full
// rewrite keeps nothing of the stamp.
TEST_P(RemoveRoundTrip, GivesTheInputsPagesBack) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    const RoundTrip& c = GetParam();
    ts::TempDir dir;
    const std::string in = k_corpus + c.file, stamped = dir.file("s.pdf"),
                      removed = dir.file("r.pdf");
    // "@/" stands for the corpus folder.
    std::string command = c.command;
    for (size_t at = command.find("@/"); at != std::string::npos; at = command.find("@/"))
        command.replace(at, 2, std::string(ORVIK_CORPUS) + "/");
    size_t space = command.find(' ');
    std::string err;
    ASSERT_EQ(tool(command.substr(0, space) + " " + quote(in) + " " + quote(stamped) +
                       command.substr(space) + " --time 2027-01-01",
                   &err),
              0)
        << err;
    ASSERT_NE(pixels(in, dir.path, "a"), pixels(stamped, dir.path, "s")) << "the stamp shows";
    ASSERT_EQ(tool("remove " + quote(stamped) + " " + quote(removed), &err), 0) << err;
    EXPECT_EQ(err, "");
    std::string report;
    EXPECT_TRUE(ts::qpdf_clean(removed, &report)) << report;
    std::vector<std::string> before = pixels(in, dir.path, "a");
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(before == pixels(removed, dir.path, "b")) << "pixels differ";
    EXPECT_EQ(text_of(in), text_of(removed));
    std::string bytes;
    ts::run("qpdf --qdf --object-streams=disable " + quote(removed) + " - 2>/dev/null", &bytes);
    if (std::string(c.command).find("--incremental") == std::string::npos) {
        // Nothing of the stamp is left in the file, not even objects nothing refers to.
        const std::string raw = ts::read_file(removed);
        for (const char* gone : {"_STAMP", "/orvik"}) {
            EXPECT_EQ(bytes.find(gone), std::string::npos) << gone;
            EXPECT_EQ(raw.find(gone), std::string::npos) << gone;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RemoveRoundTrip,
    ::testing::Values(
        RoundTrip{"text", "contents-array-001.pdf", "text DRAFT --size 40 --at 80,80"},
        RoundTrip{"translucent", "objstm-001.pdf", "text DRAFT --size 40 --opacity 0.5"},
        RoundTrip{"shared", "contents-array-002.pdf", "text {page} --placeholders --shared"},
        RoundTrip{"shared_form", "inherited-resources-002.pdf", "text COPY --shared --size 50"},
        RoundTrip{"incremental", "xref-stream-001.pdf", "text DRAFT --incremental --size 40"},
        RoundTrip{"under_artifact", "rotated-001.pdf",
                  "text DRAFT --under --artifact --anchor center --size 60"},
        RoundTrip{"datetime", "shared-contents-001.pdf", "datetime --size 30"},
        RoundTrip{"picture", "contents-array-003.pdf",
                  "image @/png/16bit-001.png --opacity 0.5 --at 30,30"},
        RoundTrip{"pdf_page", "plain-002.pdf", "pdf @/pdf/rotated-002.pdf --scale 0.3"}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.what); });

// Labels pick the stamps: removing one leaves the other drawn and recorded; a label no page
// holds fails with the message and writes nothing.
TEST(Remove, LabelsPickTheStamps) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "objstm-003.pdf", one = dir.file("one.pdf"),
                      two = dir.file("two.pdf"), out = dir.file("out.pdf");
    std::string err;
    ASSERT_EQ(tool("text " + quote(in) + " " + quote(one) + " FIRSTMARK --name first --time " +
                       "2027-01-01",
                   &err),
              0)
        << err;
    ASSERT_EQ(tool("text " + quote(one) + " " + quote(two) +
                       " SECONDMARK --name second --at 100,100 --time 2027-01-01 --shared",
                   &err),
              0)
        << err;
    ASSERT_EQ(tool("remove " + quote(two) + " " + quote(out) + " --name second", &err), 0) << err;
    EXPECT_TRUE(pixels(one, dir.path, "a") == pixels(out, dir.path, "b"));
    EXPECT_NE(text_of(out).find("FIRSTMARK"), std::string::npos);
    EXPECT_EQ(text_of(out).find("SECONDMARK"), std::string::npos);
    std::string qdf;
    ts::run("qpdf --qdf " + quote(out) + " - 2>/dev/null", &qdf);
    EXPECT_NE(qdf.find("(first)"), std::string::npos);
    EXPECT_EQ(qdf.find("(second)"), std::string::npos);

    // Removing the last one of a label, then the same label again.
    const std::string none = dir.file("none.pdf");
    ASSERT_EQ(tool("remove " + quote(out) + " " + quote(none) + " --name first", &err), 0) << err;
    EXPECT_TRUE(pixels(in, dir.path, "c") == pixels(none, dir.path, "d"));
    const std::string never = dir.file("never.pdf");
    EXPECT_EQ(tool("remove " + quote(none) + " " + quote(never) + " --name first", &err), 1);
    EXPECT_NE(err.find("no stamp named first in " + none), std::string::npos) << err;
    EXPECT_FALSE(ts::file_exists(never));
    EXPECT_EQ(tool("remove " + quote(in) + " " + quote(never), &err), 1);
    EXPECT_NE(err.find("no stamp in " + in), std::string::npos) << err;
    EXPECT_FALSE(ts::file_exists(never));
}

// The seven functions' stamps carry the default label and go with it.
TEST(Remove, JobInterfaceRemovesTheFunctionsStamps) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "contents-array-004.pdf", stamped = dir.file("s.pdf"),
                      out = dir.file("r.pdf");
    ASSERT_EQ(orvik_text(in.c_str(), stamped.c_str(), "Paid", 50, 50, 30, 255, 0, 0, 0.5f, 10), 1)
        << orvik_last_error();
    orvik_job* job = orvik_job_new();
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(orvik_job_remove(job), 1);
    ASSERT_EQ(orvik_job_set(job, "name", "orvik"), 1);
    EXPECT_EQ(orvik_job_run(job, stamped.c_str(), out.c_str()), 1) << orvik_job_error(job);
    EXPECT_NE(std::string(orvik_job_report(job)).find("\"ok\":true"), std::string::npos);
    ASSERT_EQ(orvik_job_set(job, "replace", nullptr), 1);
    EXPECT_EQ(orvik_job_run(job, stamped.c_str(), out.c_str()), 0);
    EXPECT_STREQ(orvik_job_error(job), "--replace applies to stamping only");
    orvik_job_free(job);
    EXPECT_TRUE(pixels(in, dir.path, "a") == pixels(out, dir.path, "b"));
    EXPECT_EQ(text_of(in), text_of(out));
}

// Re-numbering: --replace twice with different Bates starts leaves only the second numbering.
TEST(Remove, ReplaceLeavesOnlyTheLastNumbering) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "contents-array-002.pdf", first = dir.file("1.pdf"),
                      second = dir.file("2.pdf"), third = dir.file("3.pdf");
    const std::string opts = " {bates:AB:1:6} --placeholders --anchor bottom-right --margin 20 "
                             "--name bates --replace --time 2027-01-01";
    std::string err;
    ASSERT_EQ(tool("text " + quote(in) + " " + quote(first) + opts, &err), 0) << err;
    ASSERT_EQ(tool("text " + quote(first) + " " + quote(second) +
                       " {bates:CD:500:6} --placeholders --anchor bottom-right --margin 20 "
                       "--name bates --replace --time 2027-01-01",
                   &err),
              0)
        << err;
    std::string text = text_of(second);
    EXPECT_EQ(text.find("AB0"), std::string::npos) << text;
    EXPECT_NE(text.find("CD000500"), std::string::npos) << text;
    // The same as stamping the second numbering onto the input.
    ASSERT_EQ(tool("text " + quote(in) + " " + quote(third) +
                       " {bates:CD:500:6} --placeholders --anchor bottom-right --margin 20 "
                       "--name bates --time 2027-01-01",
                   &err),
              0)
        << err;
    EXPECT_TRUE(pixels(third, dir.path, "a") == pixels(second, dir.path, "b"));
    EXPECT_EQ(text_of(third), text);
    std::string report;
    EXPECT_TRUE(ts::qpdf_clean(second, &report)) << report;
}

// Signed and encrypted inputs: a later stamp goes as an update and the signature stays valid;
// an encrypted file keeps its encryption and loses the stamp.
TEST(Remove, SignedAndEncryptedInputs) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    for (const char* t : {"openssl", "pk12util", "certutil", "pdfsig"})
        if (!ts::have_tool(t))
            GTEST_SKIP() << "openssl, libnss3-tools and pdfsig are needed";
    const std::string d = quote(dir.path);
    ASSERT_EQ(ts::run("cd " + d +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                      "cert.pem -days 30 -subj '/CN=orvik test' >/dev/null 2>&1"
                      " && openssl pkcs12 -export -inkey key.pem -in cert.pem -out id.p12 "
                      "-passout pass:pw -name orviktest >/dev/null 2>&1"
                      " && mkdir nss && certutil -N -d sql:nss --empty-password >/dev/null 2>&1"
                      " && pk12util -i id.p12 -d sql:nss -W pw >/dev/null 2>&1"),
              0);
    const std::string nss = "sql:" + dir.file("nss"), signed_pdf = dir.file("signed.pdf"),
                      stamped = dir.file("s.pdf"), out = dir.file("r.pdf");
    ASSERT_EQ(ts::run("pdfsig -nssdir " + quote(nss) + " -add-signature -nick orviktest " +
                      quote(k_corpus + "plain-002.pdf") + " " + quote(signed_pdf) +
                      " >/dev/null 2>&1"),
              0);
    std::string err;
    ASSERT_EQ(tool("text " + quote(signed_pdf) + " " + quote(stamped) + " LATER --size 40", &err),
              0)
        << err;
    ASSERT_EQ(tool("remove " + quote(stamped) + " " + quote(out), &err), 0) << err;
    std::string report;
    ts::run("pdfsig -nssdir " + quote(nss) + " " + quote(out) + " 2>&1", &report);
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_EQ(ts::read_file(out).compare(0, ts::read_file(stamped).size(), ts::read_file(stamped)),
              0)
        << "the stamped file's bytes come first";
    EXPECT_TRUE(pixels(signed_pdf, dir.path, "a") == pixels(out, dir.path, "b"));
    EXPECT_EQ(text_of(signed_pdf), text_of(out));

    // An encrypted input opened with its user password, in both output modes.
    const std::string enc = k_corpus + "user-password-008.pdf";
    for (const char* mode : {"", " --incremental"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(tool("text " + quote(enc) + " " + quote(stamped) +
                           " SECRET --size 40 --at 60,60 --password password "
                           "--ignore-permissions" +
                           mode,
                       &err),
                  0)
            << err;
        ASSERT_EQ(tool("remove " + quote(stamped) + " " + quote(out) +
                           " --password password --ignore-permissions",
                       &err),
                  0)
            << err;
        EXPECT_TRUE(pixels(enc, dir.path, "c", "-upw password") ==
                    pixels(out, dir.path, "d", "-upw password"));
        EXPECT_EQ(text_of(enc, "-upw password"), text_of(out, "-upw password"));
        std::string shown;
        ts::run("qpdf --show-encryption --password=password " + quote(out) + " 2>&1", &shown);
        EXPECT_EQ(shown.find("File is not encrypted"), std::string::npos) << shown;
    }
}

// The drawing taken out: blocks that draw with the stamp's names only, with the marked content
// around them; blocks that mix in the page's own drawing stay.
TEST(Remove, CutsOnlyTheStampsBlocks) {
    struct Case {
        const char* content;
        const char* left;
    } cases[] = {
        {"q 1 0 0 RG 0 0 m 9 9 l S Q\nq /GS_STAMP gs BT /F_STAMP 24 Tf (x) Tj ET Q\n",
         "q 1 0 0 RG 0 0 m 9 9 l S Q\n\n"},
        {"/Artifact << /Type /Pagination >> BDC\nq 1 0 0 1 5 5 cm /Fm_STAMP2 Do Q\nEMC\nBT (a) Tj "
         "ET",
         "\nBT (a) Tj ET"},
        {"\nQ\nq 9 0 0 9 0 0 cm /Im_STAMP Do Q\n", "\nQ\n\n"},
        // The page's own font with the stamp's state: not the stamp's block.
        {"q /GS_STAMP gs BT /F1 9 Tf (x) Tj ET Q", nullptr},
        // A path painted next to the stamp's picture.
        {"q /Im_STAMP Do 0 0 m 5 5 l S Q", nullptr},
        // A name that only looks like the stamp's.
        {"q BT /F_STAMPX 9 Tf (x) Tj ET Q", nullptr},
        // Strings and inline images do not confuse the scan.
        {"q BT /F_STAMP 9 Tf (Q\\) q) Tj ET Q BI /W 1 /H 1 ID \x01Q EI",
         " BI /W 1 /H 1 ID \x01Q EI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string content = c.content;
        CutContent cut;
        cut_stamp_drawing({reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                          nullptr, cut);
        EXPECT_EQ(cut.cut, c.left != nullptr);
        if (c.left) {
            EXPECT_EQ(cut.out, c.left);
        }
    }
    // Names listed for one label: another label's names stay.
    std::string two = "q BT /F_STAMP 9 Tf (a) Tj ET Q q BT /F_STAMP2 9 Tf (b) Tj ET Q";
    const std::vector<std::string> names = {"F_STAMP2"};
    CutContent cut;
    cut_stamp_drawing({reinterpret_cast<const uint8_t*>(two.data()), two.size()}, &names, cut);
    EXPECT_EQ(cut.out, "q BT /F_STAMP 9 Tf (a) Tj ET Q ");
    EXPECT_EQ(cut.removed, std::vector<std::string>{"F_STAMP2"});
}

} // namespace
