// test_incremental.cpp: stamps appended as an update to the input, through orvik-stamp:
// the input's bytes kept, the update read by qpdf, pdftotext, pdftoppm and pdfsig; signed and
// certified inputs; inputs whose cross-reference data cannot be continued.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string k_tool = ORVIK_STAMP_TOOL;
const std::string k_corpus = std::string(ORVIK_CORPUS) + "/pdf/";

using ts::quote;

// Runs orvik-stamp with a text stamp; the exit status, with standard error in *err.
int stamp(const std::string& in, const std::string& out, const std::string& text,
          const std::string& opts, std::string* err = nullptr) {
    std::string e;
    int st = ts::run(quote(k_tool) + " text " + quote(in) + " " + quote(out) + " " + quote(text) +
                         " " + opts + " 2>&1 >/dev/null",
                     &e);
    if (err)
        *err = e;
    return st;
}

bool have_readers() {
    return ts::have_tool("qpdf") && ts::have_tool("pdftotext") && ts::have_tool("pdftoppm");
}

int page_count(const std::string& pdf) {
    std::string out;
    int rc = ts::run("qpdf --show-npages " + quote(pdf) + " 2>/dev/null", &out);
    if (rc != 0 && rc != 3) // 3: read with warnings
        return -1;
    return std::atoi(out.c_str());
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Every page rendered at 20 dpi, one file's pages after another's, as PPM bytes.
std::string render(const std::string& pdf, const std::string& dir) {
    std::string prefix = dir + "/render";
    ts::run("rm -f " + quote(prefix) + "*; pdftoppm -r 20 " + quote(pdf) + " " + quote(prefix) +
            " 2>/dev/null");
    std::string all;
    std::vector<std::string> names = ts::names_in(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        if (starts_with(n, "render"))
            all += ts::read_file(dir + "/" + n);
    return all;
}

const char* const k_opts = "--upright --anchor center --size 10";

// Corpus files of each form of cross-reference data.
const char* const k_forms[] = {
    "plain-002.pdf",       // a classic table
    "xref-stream-001.pdf", // cross-reference streams
    "hybrid-xref-001.pdf", // a table with /XRefStm
    "incremental-003.pdf", // updated three times already
    "objstm-010.pdf",      // objects in object streams, a stream last
};

// How a section appended to pdf begins: as the section its startxref names does.
std::string section_form(const std::string& pdf) {
    size_t at = pdf.rfind("startxref");
    long off = std::atol(pdf.c_str() + at + 9);
    size_t p = pdf.find_first_not_of(" \r\n\t", static_cast<size_t>(off));
    return pdf.compare(p, 4, "xref") == 0 ? "\nxref\n" : "/Type /XRef";
}

TEST(Incremental, KeepsTheInputAndAppendsOneRevisionPerStamp) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    for (const char* file : k_forms) {
        SCOPED_TRACE(file);
        const std::string in = k_corpus + file;
        if (!ts::file_exists(in))
            continue;
        const std::string once = dir.file("once.pdf"), twice = dir.file("twice.pdf");
        std::string err;
        ASSERT_EQ(stamp(in, once, "FIRSTMARK", std::string("--incremental ") + k_opts, &err), 0)
            << err;
        const std::string input = ts::read_file(in), a = ts::read_file(once);
        ASSERT_TRUE(starts_with(a, input));
        EXPECT_NE(a.find(section_form(input), input.size() - 1), std::string::npos);
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(once, &report)) << report;
        const int pages = page_count(in);
        EXPECT_EQ(page_count(once), pages);
        for (int p = 1; p <= pages; ++p)
            EXPECT_NE(ts::pdf_text(once, p).find("FIRSTMARK"), std::string::npos) << "page " << p;

        ASSERT_EQ(stamp(once, twice, "SECONDMARK", std::string("--incremental ") + k_opts, &err), 0)
            << err;
        const std::string b = ts::read_file(twice);
        ASSERT_TRUE(starts_with(b, a));
        EXPECT_EQ(count_of(b, "startxref"), count_of(a, "startxref") + 1);
        EXPECT_TRUE(ts::qpdf_clean(twice, &report)) << report;
        std::string text = ts::pdf_text(twice, pages);
        EXPECT_NE(text.find("FIRSTMARK"), std::string::npos);
        EXPECT_NE(text.find("SECONDMARK"), std::string::npos);
    }
}

// Page content that saves and restores unevenly, or leaves a text object open, is kept as
// stored: the streams around it must still give the stamp the page's initial state. The
// full rewrite balances the same content by copying it; both must draw the same page.
TEST(Incremental, BalancesKeptContentAsTheRewriteDoes) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    const char* const contents[] = {
        "q 0.2 0 0 0.2 0 0 cm 0 0 1 rg 0 0 300 300 re f",         // a save left open
        "Q Q 0 1 0 rg 10 10 50 50 re f",                          // restores it never saved
        "q 3 0 0 3 0 0 cm BT /F1 12 Tf 1 0 0 rg 10 10 Td (x) Tj", // open text object and state
        "",                                                       // nothing drawn
    };
    ts::TempDir dir;
    for (const char* c : contents) {
        SCOPED_TRACE(c);
        std::string pdf = ts::make_pdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
             "<< /Font << /F1 5 0 R >> >> >>",
             ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(c)),
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
        const std::string in = dir.file("in.pdf"), inc = dir.file("inc.pdf"),
                          full = dir.file("full.pdf");
        ts::write_file(in, pdf);
        for (const char* where : {"", " --under"}) {
            SCOPED_TRACE(where);
            const std::string opts = std::string("--at 20,100 --size 20 --color 255,0,0") + where;
            ASSERT_EQ(stamp(in, inc, "Mark", "--incremental " + opts), 0);
            ASSERT_EQ(stamp(in, full, "Mark", opts), 0);
            std::string report;
            EXPECT_TRUE(ts::qpdf_clean(inc, &report)) << report;
            EXPECT_TRUE(starts_with(ts::read_file(inc), pdf));
            // The page's own stream is referenced, not copied into the update.
            EXPECT_EQ(ts::read_file(inc).find(ts::zlib_compress(c), pdf.size()), std::string::npos);
            std::string a = render(inc, dir.path), b = render(full, dir.path);
            EXPECT_FALSE(a.empty());
            EXPECT_TRUE(a == b);
        }
    }
}

TEST(Incremental, OpacityZeroDrawsNothingInEitherForm) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    for (const char* file : {"plain-002.pdf", "xref-stream-001.pdf"}) {
        SCOPED_TRACE(file);
        const std::string in = k_corpus + file;
        if (!ts::file_exists(in))
            continue;
        const std::string original = render(in, dir.path);
        for (const char* form : {"--incremental", "--rewrite", "--incremental --shared"}) {
            SCOPED_TRACE(form);
            const std::string out = dir.file("out.pdf");
            ASSERT_EQ(stamp(in, out, "INVISIBLE", std::string(form) + " --opacity 0 " + k_opts), 0);
            EXPECT_TRUE(render(out, dir.path) == original);
        }
    }
}

// A small document whose cross-reference data is damaged in one way.
struct Damage {
    const char* what;
    std::string (*make)(const std::string& pdf);
};

std::string with_startxref(const std::string& pdf, const std::string& value) {
    size_t at = pdf.rfind("startxref\n") + 10;
    return pdf.substr(0, at) + value + "\n%%EOF\n";
}

const Damage k_damage[] = {
    {"startxref at an object's middle",
     [](const std::string& p) {
         return with_startxref(p, std::to_string(p.find("/Type /Pages")));
     }},
    {"startxref beyond the file",
     [](const std::string& p) { return with_startxref(p, std::to_string(p.size() + 100)); }},
    {"an entry off by one byte",
     [](const std::string& p) {
         std::string d = p;
         size_t line = d.find(" 00000 n", d.rfind("\nxref\n")) - 10;
         long off = std::stol(d.substr(line, 10));
         char buf[32];
         std::snprintf(buf, sizeof buf, "%010ld", off + 1);
         return d.replace(line, 10, buf);
     }},
    {"a /Prev that loops",
     [](const std::string& p) {
         std::string d = p;
         size_t xref = d.rfind("\nxref\n") + 1;
         d.insert(d.rfind(" >>\nstartxref"), " /Prev " + std::to_string(xref));
         return d;
     }},
    {"a /Prev that leaves the file",
     [](const std::string& p) {
         std::string d = p;
         d.insert(d.rfind(" >>\nstartxref"), " /Prev 99999999");
         return d;
     }},
    {"an entry pointing at another object",
     [](const std::string& p) {
         std::string d = p;
         size_t first = d.find(" 00000 n", d.rfind("\nxref\n")) - 10;
         std::string second = d.substr(first + 20, 10);
         return d.replace(first, 10, second);
     }},
    {"an update that lost its cross-reference data",
     [](const std::string& p) {
         return p + "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n";
     }},
};

std::string small_doc_page() {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
}

std::string small_doc() {
    return ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", small_doc_page(),
                         ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
}

// A signature dictionary as a signer leaves it, its signature made up; `extra` adds keys.
std::string signature_dict(const std::string& extra = "") {
    return "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 "
           "10 20 30] /Contents <3082> " +
           extra + ">>";
}

// small_doc with one signature field, its signature dictionary written inside its /V.
std::string signed_small_doc() {
    return ts::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /SigFlags 3 >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [5 0 R] "
         ">>",
         ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f"),
         "<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P 3 "
         "0 R /V " +
             signature_dict() + " >>"});
}

TEST(Incremental, DamagedCrossReferenceDataIsRefusedWithoutOutput) {
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    for (const Damage& d : k_damage) {
        SCOPED_TRACE(d.what);
        ts::write_file(in, d.make(small_doc()));
        std::string err;
        EXPECT_EQ(stamp(in, out, "X", "--incremental", &err), 1);
        EXPECT_NE(err.find("cannot append to " + in +
                           ": its cross-reference data is damaged; stamp without --incremental "
                           "to write a repaired copy"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(ts::file_exists(out));
        // The full rewrite repairs it.
        EXPECT_EQ(stamp(in, out, "X", ""), 0);
        fs::remove(out);

        // A signed file is appended to unless the rewrite is asked: that is the choice given.
        ts::write_file(in, d.make(signed_small_doc()));
        EXPECT_EQ(stamp(in, out, "X", "", &err), 1);
        EXPECT_NE(err.find("cannot append to " + in +
                           ": its cross-reference data is damaged; --rewrite writes a repaired "
                           "copy, which invalidates its signatures"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(ts::file_exists(out));
        EXPECT_EQ(stamp(in, out, "X", "--rewrite", &err), 0);
        EXPECT_NE(err.find("is signed; a full rewrite invalidates its signatures"),
                  std::string::npos)
            << err;
        fs::remove(out);
    }
}

// Files whose pages the full rewrite finds only by their type, or through a catalogue other
// than the one the trailer names: the rewrite gives them a page tree and a catalogue readers
// reach, while an update, which leaves the input's objects as they are, would stamp pages that
// nothing reaches.
TEST(Incremental, PagesOutOfTheUpdatesReachAreRefusedWithoutOutput) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 "
                             "R /Resources << /Font << /F1 5 0 R >> >> >>";
    const std::string content = ts::stream_obj("", "BT /F1 12 Tf 20 150 Td (Hello) Tj ET");
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
    const std::string tree = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    struct Shape {
        const char* what;
        std::vector<std::string> objs;
        std::string trailer; // replaces "/Root 1 0 R"
    };
    const Shape shapes[] = {
        {"a catalogue without /Pages", {"<< /Type /Catalog >>", "", page, content, font}, ""},
        {"/Pages naming a font",
         {"<< /Type /Catalog /Pages 5 0 R >>", "", page, content, font},
         ""},
        {"/Pages naming a node without kids",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>", page,
          content, font},
         ""},
        {"no catalogue", {"", "", page, content, font}, ""},
        {"/Root naming a missing object beside a catalogue",
         {"<< /Type /Catalog >>", "", page, content, font},
         "/Root 9 0 R"},
        {"a page tree without catalogue", {"", tree, page, content, font}, "/Root 9 0 R"},
        {"/Root naming the information dictionary",
         {"<< /Type /Catalog /Pages 2 0 R >>", tree, page, content, font, "<< /Producer (x) >>"},
         "/Root 6 0 R /Info 6 0 R"},
    };
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        std::string pdf = ts::make_pdf(s.objs);
        if (!s.trailer.empty())
            pdf.replace(pdf.rfind("/Root 1 0 R"), 11, s.trailer);
        ts::write_file(in, pdf);
        std::string err;
        EXPECT_EQ(stamp(in, out, "STAMPED", "--incremental", &err), 1);
        EXPECT_EQ(err, "orvik-stamp: cannot append to " + in +
                           ": its page tree is damaged; stamp without --incremental to write a "
                           "repaired copy\n");
        EXPECT_FALSE(ts::file_exists(out));
        // The full rewrite repairs it.
        ASSERT_EQ(stamp(in, out, "STAMPED", "", &err), 0) << err;
        if (have_readers()) {
            EXPECT_EQ(page_count(out), 1);
            EXPECT_NE(ts::pdf_text(out, 1).find("STAMPED"), std::string::npos);
        }
        fs::remove(out);
    }

    // A catalogue whose /Pages leads nowhere beside a tree root: the update names the root.
    ts::write_file(in,
                   ts::make_pdf({"<< /Type /Catalog /Pages 9 0 R >>", tree, page, content, font}));
    ASSERT_EQ(stamp(in, out, "STAMPED", "--incremental"), 0);
    if (have_readers()) {
        EXPECT_EQ(page_count(out), 1);
        EXPECT_NE(ts::pdf_text(out, 1).find("STAMPED"), std::string::npos);
    }
    fs::remove(out);

    // A signed file is updated without being asked: the advice names the rewrite.
    ts::write_file(in,
                   ts::make_pdf({"<< /Type /Catalog /AcroForm << /Fields [6 0 R] /SigFlags 3 "
                                 ">> >>",
                                 "", page, content, font, "<< /FT /Sig /T (Signature1) /V 7 0 R >>",
                                 "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter "
                                 "/adbe.pkcs7.detached /ByteRange [0 10 20 30] /Contents <00> "
                                 ">>"}));
    std::string err;
    EXPECT_EQ(stamp(in, out, "STAMPED", "", &err), 1);
    EXPECT_EQ(err, "orvik-stamp: cannot append to " + in +
                       ": its page tree is damaged; --rewrite writes a repaired copy, which "
                       "invalidates its signatures\n");
    EXPECT_FALSE(ts::file_exists(out));
    EXPECT_EQ(stamp(in, out, "STAMPED", "--rewrite", &err), 0) << err;
}

TEST(Incremental, UpdatesInPlaceAndEndsTheInputsLastLine) {
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf");
    std::string pdf = small_doc();
    pdf.pop_back(); // "%%EOF" without its line end
    ts::write_file(in, pdf);
    ASSERT_EQ(stamp(in, in, "X", "--incremental"), 0);
    const std::string out = ts::read_file(in);
    ASSERT_TRUE(starts_with(out, pdf));
    EXPECT_EQ(out[pdf.size()], '\n');
    EXPECT_EQ(ts::names_in(dir.path).size(), 1u); // no temporary file left beside it
    if (ts::have_tool("qpdf")) {
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(in, &report)) << report;
    }
}

// The job interface takes the switch by name, and a run in memory appends as a file run does.
TEST(Incremental, MemoryRunThroughTheJobInterface) {
    const std::string pdf = small_doc();
    orvik_job* job = orvik_job_new();
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(orvik_job_set(job, "incremental", "1"), 1);
    ASSERT_EQ(orvik_job_stamp_text(job, "Memory"), 1);
    void* out = nullptr;
    size_t n = 0;
    ASSERT_EQ(orvik_job_run_memory(job, pdf.data(), pdf.size(), &out, &n), 1)
        << orvik_job_error(job);
    const std::string bytes(static_cast<const char*>(out), n);
    orvik_free(out);
    EXPECT_TRUE(starts_with(bytes, pdf));
    EXPECT_NE(std::string(orvik_job_report(job)).find("\"output\":\"incremental\""),
              std::string::npos);
    orvik_job_free(job);
    if (ts::have_tool("qpdf")) {
        ts::TempDir dir;
        ts::write_file(dir.file("m.pdf"), bytes);
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(dir.file("m.pdf"), &report)) << report;
    }
}

// A signature dictionary to be signed in place: its ranges and its signature are filled in by
// Signer::sign_placeholder.
const std::string k_placeholder_range = "/ByteRange [0 0000000000 0000000000 0000000000]";
const std::string k_placeholder_contents = "/Contents <" + std::string(8192, '0') + ">";
const std::string k_placeholder_sig = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter "
                                      "/adbe.pkcs7.detached " +
                                      k_placeholder_range + " " + k_placeholder_contents + " >>";

// Signed fixtures: a self-signed certificate in an NSS database, and pdfsig to sign with it.
struct Signer {
    ts::TempDir dir;
    bool ready = false;
    std::string nss() const { return "sql:" + dir.file("nss"); }

    Signer() {
        for (const char* tool : {"openssl", "pk12util", "certutil", "pdfsig"})
            if (!ts::have_tool(tool))
                return;
        const std::string d = quote(dir.path);
        ready = ts::run("cd " + d +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                        "cert.pem -days 30 -subj '/CN=orvik test' >/dev/null 2>&1"
                        " && openssl pkcs12 -export -inkey key.pem -in cert.pem -out id.p12 "
                        "-passout pass:pw -name orviktest >/dev/null 2>&1"
                        " && mkdir nss && certutil -N -d sql:nss --empty-password >/dev/null 2>&1"
                        " && pk12util -i id.p12 -d sql:nss -W pw >/dev/null 2>&1") == 0;
    }

    bool sign(const std::string& in, const std::string& out) const {
        return ts::run("pdfsig -nssdir " + quote(nss()) + " -add-signature -nick orviktest " +
                       quote(in) + " " + quote(out) + " >/dev/null 2>&1") == 0;
    }

    std::string verify(const std::string& pdf) const {
        std::string out;
        ts::run("pdfsig -nssdir " + quote(nss()) + " " + quote(pdf) + " 2>&1", &out);
        return out;
    }

    // Signs a file whose last signature dictionary is a placeholder (k_placeholder_range and
    // k_placeholder_contents, wherever it is written): the byte ranges around its /Contents are
    // filled in and signed with openssl, their lengths unchanged. Empty when openssl fails.
    std::string sign_placeholder(std::string pdf) const {
        const size_t range = pdf.rfind(k_placeholder_range);
        const size_t a = pdf.find("/Contents <", range) + 10, b = pdf.find('>', a) + 1;
        char filled[64];
        std::snprintf(filled, sizeof filled, "[0 %010zu %010zu %010zu]", a, b, pdf.size() - b);
        pdf.replace(range + 11, std::strlen(filled), filled);
        ts::write_file(dir.file("signed-bytes"), pdf.substr(0, a) + pdf.substr(b));
        std::string der;
        if (ts::run("cd " + quote(dir.path) +
                    " && openssl cms -sign -binary -in signed-bytes -signer cert.pem -inkey "
                    "key.pem -outform DER -md sha256 -nosmimecap -out sig.der 2>/dev/null") != 0)
            return "";
        der = ts::read_file(dir.file("sig.der"));
        std::string hex;
        for (unsigned char c : der) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        if (hex.size() > b - a - 2)
            return "";
        return pdf.replace(a + 1, hex.size(), hex);
    }
};

TEST(Incremental, SignedInputsAreUpdatedUnlessTheRewriteIsAsked) {
    Signer s;
    if (!s.ready || !have_readers())
        GTEST_SKIP() << "openssl, libnss3-tools, qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string signed_pdf = dir.file("signed.pdf");
    ASSERT_TRUE(s.sign(k_corpus + "plain-002.pdf", signed_pdf));
    ASSERT_NE(s.verify(signed_pdf).find("Total document signed"), std::string::npos);

    const std::string stamped = dir.file("stamped.pdf");
    std::string err;
    ASSERT_EQ(stamp(signed_pdf, stamped, "RECEIVED", k_opts, &err), 0) << err;
    EXPECT_EQ(err, "");
    std::string report = s.verify(stamped);
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_EQ(report.find("- Total document signed"), std::string::npos) << report;
    EXPECT_TRUE(starts_with(ts::read_file(stamped), ts::read_file(signed_pdf)));
    EXPECT_NE(ts::pdf_text(stamped).find("RECEIVED"), std::string::npos);

    const std::string rewritten = dir.file("rewritten.pdf");
    ASSERT_EQ(stamp(signed_pdf, rewritten, "RECEIVED", std::string("--rewrite ") + k_opts, &err),
              0);
    EXPECT_NE(
        err.find("note: " + signed_pdf + " is signed; a full rewrite invalidates its signatures"),
        std::string::npos)
        << err;
    report = s.verify(rewritten);
    EXPECT_EQ(report.find("Signature is Valid."), std::string::npos) << report;

    // The same note for every signed file of a batch.
    const std::string batch = dir.file("batch");
    fs::create_directory(batch);
    ASSERT_EQ(ts::run(quote(k_tool) + " text " + quote(signed_pdf) + " --out-dir " + quote(batch) +
                          " X --rewrite --quiet 2>&1 >/dev/null",
                      &err),
              0);
    EXPECT_NE(err.find("is signed; a full rewrite invalidates its signatures"), std::string::npos);
}

TEST(Incremental, CertifiedInputsAreRefusedUnlessRewritten) {
    // A signature whose reference names the DocMDP transform, as a certifying signature has.
    std::string pdf = ts::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 5 0 R >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
         ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f"),
         "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 10 "
         "20 30] /Contents <00> /Reference [<< /Type /SigRef /TransformMethod /DocMDP "
         "/TransformParams << /Type /TransformParams /P 1 /V /1.2 >> >>] >>"});
    ts::TempDir dir;
    const std::string in = dir.file("certified.pdf"), out = dir.file("out.pdf");
    ts::write_file(in, pdf);
    for (const char* opts : {"", "--incremental"}) {
        std::string err;
        EXPECT_EQ(stamp(in, out, "X", opts, &err), 1);
        EXPECT_NE(err.find(in + " is certified against changes to its pages"), std::string::npos)
            << err;
        EXPECT_FALSE(ts::file_exists(out));
    }
    std::string err;
    EXPECT_EQ(stamp(in, out, "X", "--rewrite", &err), 0);
    EXPECT_NE(err.find("note: " + in +
                       " is certified; a full rewrite breaks its certification and invalidates "
                       "its signatures"),
              std::string::npos)
        << err;
    EXPECT_EQ(stamp(in, out, "X", "--rewrite --incremental", &err), 2);
}

// An object of a file as qpdf shows it ("<< ... >>", "[ ... ]"), its references resolved by the
// reader that every other check here trusts.
std::string qpdf_object(const std::string& pdf, long num) {
    std::string out;
    ts::run("qpdf --show-object=" + std::to_string(num) + " " + quote(pdf) + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The references of a page's /Annots array, inline or indirect, as "10 0 R 12 0 R".
std::string annots_of(const std::string& pdf, long page) {
    std::string d = qpdf_object(pdf, page);
    size_t at = d.find("/Annots ");
    if (at == std::string::npos)
        return "";
    at += 8;
    std::string list;
    if (d[at] == '[') {
        list = d.substr(at + 1, d.find(']', at) - at - 1);
    } else {
        std::string arr = qpdf_object(pdf, std::atol(d.c_str() + at));
        list = arr.substr(1, arr.rfind(']') - 1);
    }
    size_t b = list.find_first_not_of(' '), e = list.find_last_not_of(' ');
    return b == std::string::npos ? "" : list.substr(b, e - b + 1);
}

// The number after the largest object number of a file, from its last /Size.
long next_free(const std::string& pdf) { return std::atol(pdf.c_str() + pdf.rfind("/Size") + 5); }

// Appends to the file at `in` an update whose cross-reference stream packs page `page` in an
// object stream: the page draws a new content stream after its own ("UPDATED", in its font
// /F1), and gains a red square annotation at 200,20 to 240,60 after the ones it has.
std::string update_page_in_object_stream(const std::string& in, long page, bool flate) {
    const std::string pdf = ts::read_file(in);
    const long content = next_free(pdf), annot = content + 1, look = content + 2;
    std::string d = qpdf_object(in, page);
    const size_t c = d.find("/Contents ");
    const size_t c_end = d.find(" R", c) + 2;
    d.replace(c, c_end - c,
              "/Contents [ " + d.substr(c + 10, c_end - c - 10) + " " + std::to_string(content) +
                  " 0 R ]");
    const std::string annots = annots_of(in, page);
    const size_t a = d.find("/Annots ");
    if (a != std::string::npos) {
        const size_t a_end = d[a + 8] == '[' ? d.find(']', a) + 1 : d.find(" R", a) + 2;
        d.erase(a, a_end - a);
    }
    d.insert(d.rfind(">>"), "/Annots [ " + annots + " " + std::to_string(annot) + " 0 R ] ");
    return ts::append_packed_update(
        pdf,
        {{content, ts::stream_obj("", "BT /F1 14 Tf 20 120 Td (UPDATED) Tj ET")},
         {look, ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 40 40]",
                               "1 0 0 rg 0 0 40 40 re f")}},
        {{page, d},
         {annot, "<< /Type /Annot /Subtype /Square /Rect [200 20 240 60] /F 4 /C [1 0 0] /AP "
                 "<< /N " +
                     std::to_string(look) + " 0 R >> >>"}},
        std::atol(pdf.c_str() + pdf.rfind("/Root") + 5), flate);
}

// What readers see of the update on page 1: its text and its annotation's red square.
void expect_update_seen(const std::string& pdf, const std::string& dir) {
    const std::string text = ts::pdf_text(pdf, 1);
    EXPECT_NE(text.find("UPDATED"), std::string::npos) << text;
    EXPECT_NE(text.find("RECEIVED"), std::string::npos) << text;
    ts::InkBox red = ts::red_box(ts::render(pdf, 1, dir));
    EXPECT_FALSE(red.empty());
    EXPECT_EQ(page_count(pdf), 1);
}

const char* const k_blue = " --color 0,0,255";

// A classic file whose later update (a cross-reference stream) packs the page in an object
// stream: the update is the page, in the full rewrite and in an update alike.
TEST(Incremental, AnUpdatePackedInAnObjectStreamIsThePage) {
    if (!have_readers())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string base = dir.file("base.pdf"), in = dir.file("in.pdf");
    ts::write_file(base, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] "
                                       "/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                                       ts::stream_obj("", "BT /F1 14 Tf 20 250 Td (FIRST) Tj ET"),
                                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    for (bool flate : {false, true}) {
        SCOPED_TRACE(flate ? "compressed object stream" : "plain object stream");
        ts::write_file(in, update_page_in_object_stream(base, 3, flate));
        std::string report;
        ASSERT_TRUE(ts::qpdf_clean(in, &report)) << report;
        for (const char* form : {"", "--incremental"}) {
            SCOPED_TRACE(form);
            const std::string out = dir.file("out.pdf");
            std::string err;
            ASSERT_EQ(stamp(in, out, "RECEIVED", std::string(form) + " " + k_opts + k_blue, &err),
                      0)
                << err;
            EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
            expect_update_seen(out, dir.path);
            EXPECT_NE(ts::pdf_text(out, 1).find("FIRST"), std::string::npos);
        }
    }
}

// The same update on a file signed in its first revision: the stamp is appended, the signature
// stays valid, and the page keeps the signature's widget and the update's annotation.
TEST(Incremental, ASignedFileUpdatedInAnObjectStreamKeepsItsSignatureAndTheUpdate) {
    Signer s;
    if (!s.ready || !have_readers())
        GTEST_SKIP() << "openssl, libnss3-tools, qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string signed_pdf = dir.file("signed.pdf"), in = dir.file("in.pdf"),
                      out = dir.file("out.pdf");
    ASSERT_TRUE(s.sign(k_corpus + "plain-002.pdf", signed_pdf));
    const std::string widgets = annots_of(signed_pdf, 3);
    ASSERT_FALSE(widgets.empty());
    ts::write_file(in, update_page_in_object_stream(signed_pdf, 3, true));
    ASSERT_NE(s.verify(in).find("Signature is Valid."), std::string::npos) << s.verify(in);

    std::string err;
    ASSERT_EQ(stamp(in, out, "RECEIVED", std::string(k_opts) + k_blue, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(starts_with(ts::read_file(out), ts::read_file(in)));
    std::string report = s.verify(out);
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    expect_update_seen(out, dir.path);
    EXPECT_EQ(annots_of(out, 3).find(widgets), 0u) << annots_of(out, 3);
}

// Files certified in their second revision, an update whose object stream packs the new
// catalogue: refused, whatever the mode, unless the rewrite is asked, which says what breaks.
TEST(Incremental, ACertificationInAPackedUpdateIsSeen) {
    const std::string certify = "/Reference [<< /Type /SigRef /TransformMethod /DocMDP "
                                "/TransformParams << /Type /TransformParams /P 2 /V /1.2 >> >>] ";
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 7 0 R >> "
                                "/AcroForm << /Fields [6 0 R] /SigFlags 3 >> >>";
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 "
                             "R /Annots [6 0 R] >>";
    const std::string field = "<< /FT /Sig /T (Certification) /Type /Annot /Subtype /Widget "
                              "/Rect [0 0 0 0] /F 132 /P 3 0 R /V 7 0 R >>";
    struct Case {
        const char* what;
        std::vector<ts::UpdateObj> direct, packed;
    };
    const Case cases[] = {
        {"the signature dictionary direct",
         {{7, signature_dict(certify)}},
         {{1, catalog}, {3, page}, {6, field}}},
        {"the signature dictionary packed too",
         {},
         {{1, catalog}, {3, page}, {6, field}, {7, signature_dict(certify)}}},
    };
    ts::TempDir dir;
    const std::string in = dir.file("certified.pdf"), out = dir.file("out.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ts::write_file(in, ts::append_packed_update(small_doc(), c.direct, c.packed, 1, true));
        for (const char* opts : {"", "--incremental"}) {
            std::string err;
            EXPECT_EQ(stamp(in, out, "X", opts, &err), 1);
            EXPECT_NE(err.find(in + " is certified against changes to its pages"),
                      std::string::npos)
                << err;
            EXPECT_FALSE(ts::file_exists(out));
        }
        std::string err;
        EXPECT_EQ(stamp(in, out, "X", "--rewrite", &err), 0);
        EXPECT_NE(err.find("note: " + in +
                           " is certified; a full rewrite breaks its certification and "
                           "invalidates its signatures"),
                  std::string::npos)
            << err;
        if (ts::have_tool("qpdf")) { // the rewrite keeps the signature's widget on the page
            EXPECT_EQ(annots_of(out, 3), "6 0 R");
        }
        fs::remove(out);
    }
}

// Signatures in the shapes signers write them: read from the objects wherever they are stored.
// Each file is appended to by default; the rewrite asked for says that signatures break.
TEST(Incremental, SignaturesAreSeenWhereverTheyAreStored) {
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>";
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 "
                             "R /Annots [5 0 R] >>";
    const std::string kids = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    const std::string content = ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f");
    const std::string widget = "/T (Signature1) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] "
                               "/F 132 /P 3 0 R";
    const std::string field = "<< /FT /Sig " + widget + " /V 6 0 R >>";
    const std::string base = ts::make_pdf({catalog, kids, page, content, field});
    struct Case {
        const char* what;
        std::string pdf;
        bool is_signed;
    };
    const Case cases[] = {
        {"the signature dictionary in a compressed object stream",
         ts::append_packed_update(base, {}, {{6, signature_dict()}}, 1, true), true},
        {"field and signature dictionary packed",
         ts::append_packed_update(small_doc(), {},
                                  {{1, catalog}, {3, page}, {5, field}, {6, signature_dict()}}, 1,
                                  true),
         true},
        {"/FT inherited from the parent field",
         ts::make_pdf({catalog, kids, page, content, "<< /T (Signatures) /FT /Sig /Kids [7 0 R] >>",
                       signature_dict(), "<< /Parent 5 0 R " + widget + " /V 6 0 R >>"}),
         true},
        {"/SigFlags: a signature dictionary that no field leads to",
         ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] /SigFlags 3 >> >>",
                       kids, small_doc_page(), content, "", signature_dict()}),
         true},
        {"/SigFlags without any signature",
         ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R "
                       "/AcroForm << /Fields [] /SigFlags 3 "
                       ">> >>",
                       kids, small_doc_page(), content}),
         false},
        {"a signature field not signed yet",
         ts::make_pdf({catalog, kids, page, content, "<< /FT /Sig " + widget + " >>"}), false},
    };
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ts::write_file(in, c.pdf);
        std::string err;
        ASSERT_EQ(stamp(in, out, "X", "", &err), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(starts_with(ts::read_file(out), c.pdf), c.is_signed);
        if (ts::have_tool("qpdf")) {
            std::string report;
            EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
        }
        ASSERT_EQ(stamp(in, out, "X", "--rewrite", &err), 0) << err;
        EXPECT_EQ(err.find("is signed; a full rewrite invalidates its signatures") !=
                      std::string::npos,
                  c.is_signed)
            << err;
    }
}

// Real signatures, made with openssl, in the shapes that signers write: each is appended to by
// default and still verifies in pdfsig after the stamp.
TEST(Incremental, SignaturesStoredInEveryShapeStayValid) {
    Signer s;
    if (!s.ready || !have_readers())
        GTEST_SKIP() << "openssl, libnss3-tools, qpdf and poppler-utils are needed";
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] "
                                "/SigFlags 3 >> >>";
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 "
                             "R /Annots [5 0 R] >>";
    const std::string content = ts::stream_obj("", "0 0 1 rg 0 0 50 50 re f");
    const std::string widget = "<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect "
                               "[0 0 0 0] /F 132 /P 3 0 R";
    const std::string unsigned_form = ts::make_pdf(
        {catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page, content, widget + " >>"});
    struct Case {
        const char* what;
        std::string pdf;
    };
    const Case cases[] = {
        {"the signature dictionary inside the field's /V",
         ts::make_pdf({catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page, content,
                       widget + " /V " + k_placeholder_sig + " >>"})},
        {"field and signature dictionary in a plain object stream",
         ts::append_packed_update(unsigned_form, {},
                                  {{5, widget + " /V 6 0 R >>"}, {6, k_placeholder_sig}}, 1)},
        {"catalogue, page, field and signature dictionary packed",
         ts::append_packed_update(
             small_doc(), {},
             {{1, catalog}, {3, page}, {5, widget + " /V 6 0 R >>"}, {6, k_placeholder_sig}}, 1)},
    };
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pdf = s.sign_placeholder(c.pdf);
        ASSERT_FALSE(pdf.empty());
        ts::write_file(in, pdf);
        std::string report = s.verify(in);
        ASSERT_NE(report.find("Signature is Valid."), std::string::npos) << report;
        ASSERT_NE(report.find("Total document signed"), std::string::npos) << report;
        std::string err;
        ASSERT_EQ(stamp(in, out, "RECEIVED", k_opts, &err), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(starts_with(ts::read_file(out), pdf));
        report = s.verify(out);
        EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
        EXPECT_NE(ts::pdf_text(out).find("RECEIVED"), std::string::npos);
    }
}

// A signed file padded after its end (here 3000 zero bytes) is still appended to, and its
// signature stays valid.
TEST(Incremental, ASignedFilePaddedAfterItsEndIsAppendedTo) {
    Signer s;
    if (!s.ready || !have_readers())
        GTEST_SKIP() << "openssl, libnss3-tools, qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string signed_pdf = dir.file("signed.pdf"), in = dir.file("in.pdf"),
                      out = dir.file("out.pdf");
    ASSERT_TRUE(s.sign(k_corpus + "plain-002.pdf", signed_pdf));
    ts::write_file(in, ts::read_file(signed_pdf) + std::string(3000, '\0'));
    ASSERT_NE(s.verify(in).find("Signature is Valid."), std::string::npos) << s.verify(in);
    std::string err;
    ASSERT_EQ(stamp(in, out, "RECEIVED", k_opts, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(starts_with(ts::read_file(out), ts::read_file(in)));
    std::string report = s.verify(out);
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_NE(ts::pdf_text(out).find("RECEIVED"), std::string::npos);
}

// Every corpus file whose cross-reference data qpdf reads as it is (without rebuilding it) is
// stamped as an update too, and read back as well as the full rewrite of it is.
TEST(Incremental, CorpusFilesWithSoundCrossReferencesAreUpdated) {
    if (!have_readers() || !fs::is_directory(k_corpus))
        GTEST_SKIP() << "the corpus, qpdf and poppler-utils are needed";
    ts::TempDir dir;
    int updated = 0;
    for (const auto& entry : fs::directory_iterator(k_corpus)) {
        const std::string in = entry.path().string();
        if (entry.path().extension() != ".pdf")
            continue;
        std::string check;
        ts::run("qpdf --check " + quote(in) + " 2>&1", &check);
        if (check.find("reconstruct") != std::string::npos ||
            check.find("file is damaged") != std::string::npos ||
            check.find("PDF Version") == std::string::npos)
            continue; // rebuilt by qpdf, or not opened without a password
        SCOPED_TRACE(in);
        const std::string inc = dir.file("inc.pdf"), full = dir.file("full.pdf");
        std::string err;
        if (stamp(in, full, "CORPUSMARK", k_opts) != 0)
            continue; // not stampable at all
        ASSERT_EQ(stamp(in, inc, "CORPUSMARK", std::string("--incremental ") + k_opts, &err), 0)
            << err;
        ++updated;
        const std::string input = ts::read_file(in), output = ts::read_file(inc);
        EXPECT_TRUE(starts_with(output, input));
        // An encrypted input's update is under the same encryption.
        if (check.find("File is not encrypted") == std::string::npos) {
            EXPECT_NE(output.find("/Encrypt", input.size()), std::string::npos);
        }
        std::string after;
        int rc_in = ts::run("qpdf --check " + quote(in) + " >/dev/null 2>&1");
        int rc = ts::run("qpdf --check " + quote(inc) + " 2>&1", &after);
        EXPECT_LE(rc, rc_in) << after;
        EXPECT_LE(count_of(after, "WARNING"), count_of(check, "WARNING")) << after;
        EXPECT_EQ(page_count(inc), page_count(full));
        EXPECT_GE(count_of(ts::pdf_text(inc), "CORPUSMARK"),
                  count_of(ts::pdf_text(full), "CORPUSMARK"));
    }
    EXPECT_GT(updated, 0);
}

} // namespace
