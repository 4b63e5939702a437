// test_annotation.cpp: --annotation watermark|stamp: the annotation's subtype, flags and
// appearance (qpdf), its rendering (pdftoppm, the same pixels as the stamp drawn as content),
// its removal, and certified inputs: /P 3 takes the stamp as an update with the certification
// still valid (pdfsig), /P 1 and /P 2 refuse it.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

bool have_tools() {
    for (const char* t : {"qpdf", "pdftoppm", "pdftotext"})
        if (!ts::have_tool(t))
            return false;
    return true;
}

// A one-page file certified by a DocMDP signature with access permission p, signed with
// openssl (a self-signed certificate made in dir).
bool make_certified(const std::string& dir, int p, const std::string& out_path) {
    const std::string d = quote(dir);
    if (!ts::file_exists(dir + "/key.pem") &&
        ts::run("cd " + d +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                "-days 30 -subj '/CN=orvik test' >/dev/null 2>&1") != 0)
        return false;
    const size_t hex_len = 8192;
    const std::string content = "BT /F1 24 Tf 40 150 Td (Certified page) Tj ET";
    const std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> /Perms << "
        "/DocMDP 5 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R /Resources << "
        "/Font << /F1 7 0 R >> >> /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Cert) /Rect [0 0 0 0] /F 132 /P 3 0 R /V "
        "5 0 R >>",
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 "
        "0000000000 0000000000 0000000000] /Contents <" +
            std::string(hex_len, '0') +
            "> /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
            "/TransformParams /P " +
            std::to_string(p) + " /V /1.2 >> >>] /M (D:20270101000000Z) >>",
        ts::stream_obj("", content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = ts::make_pdf(objs);
    const size_t c0 = pdf.find("/Contents <") + 10, c1 = c0 + hex_len + 2;
    char range[64];
    std::snprintf(range, sizeof range, "[0 %010zu %010zu %010zu]", c0, c1, pdf.size() - c1);
    const std::string blank = "[0 0000000000 0000000000 0000000000]";
    pdf.replace(pdf.find(blank), blank.size(), range);
    ts::write_file(dir + "/signed.bin", pdf.substr(0, c0) + pdf.substr(c1));
    if (ts::run("cd " + d +
                " && openssl cms -sign -binary -in signed.bin -signer cert.pem -inkey key.pem "
                "-outform DER -out sig.der -md sha256 >/dev/null 2>&1") != 0)
        return false;
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : ts::read_file(dir + "/sig.der")) {
        hex += k_hex[c >> 4];
        hex += k_hex[c & 15];
    }
    if (hex.size() > hex_len)
        return false;
    pdf.replace(c0 + 1, hex.size(), hex);
    ts::write_file(out_path, pdf);
    return true;
}

struct Kind {
    const char* option;
    const char* subtype;
    std::vector<const char*> entries;
};

// Each kind: its subtype and flags (print, read-only, locked), its appearance the stamp's form,
// the same pixels as the stamp drawn as content, and gone again with remove.
TEST(Annotation, KindsFlagsAndRendering) {
    if (!have_tools())
        GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ts::TempDir dir;
    const std::string in = k_corpus + "contents-array-001.pdf", out = dir.file("a.pdf"),
                      drawn = dir.file("c.pdf"), removed = dir.file("r.pdf");
    const std::string stamp = " CONFIDENTIAL --size 40 --rotate 30 --anchor center --color "
                              "255,0,0 --name Conf --time 2027-01-01";
    std::string err;
    ASSERT_EQ(tool("text " + quote(in) + " " + quote(drawn) + stamp + " --shared", &err), 0) << err;
    const Kind kinds[] = {
        {"watermark", "/Subtype /Watermark", {"/FixedPrint", "/F 196", "/NM (orvik:Conf:1)"}},
        {"stamp", "/Subtype /Stamp", {"/Name /Conf", "/F 196", "/NM (orvik:Conf:1)"}},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.option);
        ASSERT_EQ(tool("text " + quote(in) + " " + quote(out) + stamp + " --annotation " + k.option,
                       &err),
                  0)
            << err;
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(out, &report)) << report;
        std::string q = qdf(out);
        EXPECT_NE(q.find(k.subtype), std::string::npos);
        for (const char* e : k.entries)
            EXPECT_NE(q.find(e), std::string::npos) << e;
        EXPECT_NE(q.find("/AP"), std::string::npos);
        // The page's drawing is untouched; the annotation shows the stamp where content would.
        ts::run("pdftoppm -r 30 -f 1 -l 1 -singlefile " + quote(out) + " " + quote(dir.file("a")));
        ts::run("pdftoppm -r 30 -f 1 -l 1 -singlefile " + quote(drawn) + " " +
                quote(dir.file("c")));
        // Turned, the two placements may round a fraction of a pixel apart at their edges.
        const std::string a_px = ts::read_file(dir.file("a.ppm")),
                          c_px = ts::read_file(dir.file("c.ppm"));
        ASSERT_EQ(a_px.size(), c_px.size());
        size_t differ = 0;
        for (size_t k = 0; k < a_px.size(); ++k)
            differ += std::abs(a_px[k] - c_px[k]) > 64;
        EXPECT_LT(differ, a_px.size() / 500) << "the annotation shows the stamp as content would";
        ASSERT_EQ(tool("remove " + quote(out) + " " + quote(removed) + " --name Conf", &err), 0)
            << err;
        ts::run("pdftoppm -r 30 -f 1 -l 1 -singlefile " + quote(in) + " " + quote(dir.file("i")));
        ts::run("pdftoppm -r 30 -f 1 -l 1 -singlefile " + quote(removed) + " " +
                quote(dir.file("r")));
        EXPECT_TRUE(ts::read_file(dir.file("i.ppm")) == ts::read_file(dir.file("r.ppm")));
        EXPECT_EQ(qdf(removed).find("/Annot"), std::string::npos);
    }
    // A stamp that differs from page to page is no shared appearance.
    EXPECT_EQ(
        tool("text " + quote(in) + " " + quote(out) + " {page} --placeholders --annotation stamp",
             &err),
        1);
    EXPECT_NE(err.find("--annotation takes a stamp that is the same on every page"),
              std::string::npos)
        << err;
    // Nor is one that --upright turns one way on one page and another way on the next.
    const std::string mixed = dir.file("mixed.pdf");
    ts::write_file(mixed, ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
                                        "/Rotate 90 >>"}));
    EXPECT_EQ(
        tool("text " + quote(mixed) + " " + quote(out) + " X --upright --annotation stamp", &err),
        1);
    EXPECT_NE(err.find("page 2 of " + mixed + " is turned otherwise"), std::string::npos) << err;
}

// Certified files: /P 3 allows annotations, so the stamp goes in as one, appended, with the
// certification still valid; /P 1 and /P 2 refuse it, and content stamps are refused with a
// pointer to --annotation where it would do.
TEST(Annotation, CertifiedFilesTakeAnnotationsWhereAllowed) {
    if (!have_tools() || !ts::have_tool("openssl") || !ts::have_tool("pdfsig"))
        GTEST_SKIP() << "qpdf, poppler-utils and openssl are needed";
    ts::TempDir dir;
    struct Case {
        int p;
        bool annotation_ok;
    } cases[] = {{1, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        const std::string cert = dir.file("cert" + std::to_string(c.p) + ".pdf");
        ASSERT_TRUE(make_certified(dir.path, c.p, cert));
        std::string report;
        ts::run("pdfsig " + quote(cert) + " 2>&1", &report);
        ASSERT_NE(report.find("Signature is Valid."), std::string::npos) << report;
        const std::string out = dir.file("out.pdf");
        std::remove(out.c_str());
        std::string err;
        EXPECT_EQ(tool("text " + quote(cert) + " " + quote(out) + " APPROVED --size 30", &err), 1);
        EXPECT_NE(err.find(cert + " is certified against changes to its pages"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("--annotation") != std::string::npos, c.annotation_ok) << err;
        EXPECT_FALSE(ts::file_exists(out));
        int st = tool("text " + quote(cert) + " " + quote(out) +
                          " APPROVED --size 30 --at 40,60 --annotation stamp",
                      &err);
        if (!c.annotation_ok) {
            EXPECT_EQ(st, 1);
            EXPECT_FALSE(ts::file_exists(out));
            continue;
        }
        ASSERT_EQ(st, 0) << err;
        const std::string bytes = ts::read_file(out), signed_bytes = ts::read_file(cert);
        EXPECT_EQ(bytes.compare(0, signed_bytes.size(), signed_bytes), 0) << "an update";
        ts::run("pdfsig " + quote(out) + " 2>&1", &report);
        EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
        EXPECT_NE(ts::pdf_text(out).find("Certified page"), std::string::npos);
        EXPECT_NE(qdf(out).find("/Subtype /Stamp"), std::string::npos);
        // Replaced and then removed, as updates that the certification allows as well.
        const std::string again = dir.file("again.pdf"), gone = dir.file("gone.pdf");
        ASSERT_EQ(tool("text " + quote(out) + " " + quote(again) +
                           " RECEIVED --size 30 --at 40,60 --annotation stamp --replace",
                       &err),
                  0)
            << err;
        std::string q = qdf(again);
        size_t first = q.find("/Subtype /Stamp");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(q.find("/Subtype /Stamp", first + 1), std::string::npos) << "one stamp left";
        ASSERT_EQ(tool("remove " + quote(again) + " " + quote(gone), &err), 0) << err;
        for (const std::string& f : {again, gone}) {
            ts::run("pdfsig " + quote(f) + " 2>&1", &report);
            EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << f << report;
        }
        EXPECT_EQ(qdf(gone).find("/Subtype /Stamp"), std::string::npos);
    }
}

} // namespace
