// test_security.cpp: encrypted inputs end to end. Fixtures are made with qpdf --encrypt in the
// test; every output is checked with qpdf (--check, --show-encryption), pdftotext, pdfinfo and
// pdftoppm. Then the refusals (passwords, permissions, damaged and unsupported encryption),
// the shapes of encryption data seen in real files (values by reference, AES data that is its
// IV alone, permissions edited after encryption, checked against OpenSSL), the corpus's
// encrypted files, and the password forms.
#include "include/orvik.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/security.h"
#include "test_support.h"

namespace {

const std::string k_tool = ORVIK_STAMP_TOOL;

// A two-page document with text on each page and strings in its information dictionary and
// page dictionaries.
std::string plain_fixture() {
    std::vector<std::string> o(8);
    o[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
    for (int p = 0; p < 2; ++p)
        o[2 + p] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                   std::to_string(5 + p) +
                   " 0 R /Resources << /Font << /F1 7 0 R >> >> /PieceInfo << /X << /Private "
                   "(page (" +
                   std::to_string(p + 1) + ") note) >> >> >>";
    for (int p = 0; p < 2; ++p)
        o[4 + p] = ts::stream_obj("/Filter /FlateDecode",
                                  ts::zlib_compress("BT /F1 12 Tf 20 150 Td (Original page " +
                                                    std::to_string(p + 1) + ") Tj ET"));
    o[6] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[7] = "<< /Title (Secret \\(report\\)) /Producer <414243> >>";
    return ts::make_pdf(o, " /Info 8 0 R");
}

class Encrypted : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string plain = dir.file("plain.pdf");
    std::string in = dir.file("in.pdf");
    std::string out = dir.file("out.pdf");
    std::string err;

    void SetUp() override {
        if (!ts::have_tool("qpdf") || !ts::have_tool("pdftotext") || !ts::have_tool("pdftoppm"))
            GTEST_SKIP() << "qpdf or poppler-utils missing";
        ts::write_file(plain, plain_fixture());
    }
    // Encrypts the plain fixture into `in` with qpdf: "--encrypt U O BITS [args] --" + extra.
    void encrypt(const std::string& user, const std::string& owner, const std::string& how,
                 const std::string& extra = "") {
        std::string cmd = "qpdf --allow-weak-crypto --encrypt " + ts::quote(user) + " " +
                          ts::quote(owner) + " " + how + " -- " + extra + " " + plain + " " + in;
        ASSERT_EQ(ts::run(cmd + " 2>&1"), 0) << cmd;
    }
    // Runs orvik-stamp with the arguments after "text IN OUT"; its status, message in err.
    int stamp(const std::string& args) {
        std::string cmd =
            k_tool + " text " + in + " " + out + " " + args + " 2>" + dir.file("err.txt");
        int rc = ts::run(cmd);
        err = ts::read_file(dir.file("err.txt"));
        while (!err.empty() && err.back() == '\n')
            err.pop_back();
        return rc;
    }
    std::string show_encryption(const std::string& pdf, const std::string& pw) {
        std::string s;
        ts::run("qpdf --password=" + ts::quote(pw) + " --show-encryption " + pdf, &s);
        return s;
    }
    // The page rendered by pdftoppm, as PPM bytes.
    std::string render(const std::string& pdf, const std::string& pw, int page) {
        std::string base = dir.file("r");
        ts::run("pdftoppm -r 40 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                " -singlefile -upw " + ts::quote(pw) + " " + pdf + " " + base);
        return ts::read_file(base + ".ppm");
    }
    // Everything an output must be: sound for qpdf, the same encryption as the input, the
    // stamp and the pages' own text and strings readable with the password.
    void expect_sound_output(const std::string& pw, const std::string& what) {
        std::string chk;
        EXPECT_EQ(ts::run("qpdf --password=" + ts::quote(pw) + " --check " + out + " 2>&1", &chk),
                  0)
            << what << ": " << chk;
        EXPECT_NE(chk.find("No syntax or stream encoding errors"), std::string::npos)
            << what << ": " << chk;
        EXPECT_EQ(show_encryption(out, pw), show_encryption(in, pw)) << what;
        std::string text;
        ts::run("pdftotext -upw " + ts::quote(pw) + " " + out + " -", &text);
        EXPECT_NE(text.find("STAMPED"), std::string::npos) << what << ": " << text;
        EXPECT_NE(text.find("Original page 1"), std::string::npos) << what;
        EXPECT_NE(text.find("Original page 2"), std::string::npos) << what;
        std::string info;
        ts::run("pdfinfo -upw " + ts::quote(pw) + " " + out, &info);
        EXPECT_NE(info.find("Secret (report)"), std::string::npos) << what << ": " << info;
        // The page dictionaries' own strings survive their rewrite.
        std::string qdf;
        ts::run("qpdf --password=" + ts::quote(pw) + " --qdf --object-streams=disable " + out +
                    " -",
                &qdf);
        EXPECT_NE(qdf.find("(page \\(1\\) note)"), std::string::npos) << what;
        EXPECT_NE(qdf.find("(page \\(2\\) note)"), std::string::npos) << what;
    }
};

struct Variant {
    const char* name;
    const char* user;
    const char* owner;
    const char* how;   // bits and qpdf's encryption options
    const char* extra; // qpdf's other options
    // The user password as poppler takes it, when that is not as given: for revisions 2 to 4
    // it wants the bytes of PDFDocEncoding, which qpdf and orvik make of UTF-8 themselves.
    const char* reader_user = nullptr;
};

const Variant k_variants[] = {
    {"R2 RC4 40-bit", "u", "o", "40", ""},
    {"R3 RC4 128-bit", "u", "o", "128 --use-aes=n", ""},
    {"R4 RC4", "u", "o", "128 --use-aes=n --force-V4", ""},
    {"R4 AES", "u", "o", "128 --use-aes=y", ""},
    {"R4 AES, plain metadata", "u", "o", "128 --use-aes=y --cleartext-metadata", ""},
    {"R4 AES, object streams", "u", "o", "128 --use-aes=y", "--object-streams=generate"},
    {"R6 AES-256", "u", "o", "256", ""},
    {"R6 AES-256, object streams", "u", "o", "256", "--object-streams=generate"},
    {"R6, no user password", "", "o", "256", "--object-streams=generate"},
    {"R3, no user password", "", "o", "128 --use-aes=n", ""},
    {"R6, non-ASCII passwords", "p\xC3\xA4sswort", "\xC3\xB6wner", "256", ""},
    {"R4, non-ASCII passwords", "p\xC3\xA4sswort", "\xC3\xB6wner", "128 --use-aes=y", "",
     "p\xE4sswort"},
};

// Every revision and method, opened with the user and with the owner password, rewritten and
// appended as an update: stamped, and the output keeps the input's encryption.
TEST_F(Encrypted, StampedWithUserOrOwnerPasswordKeepingTheEncryption) {
    for (const Variant& v : k_variants) {
        encrypt(v.user, v.owner, v.how, v.extra);
        for (const char* pw : {v.user, v.owner}) {
            std::string what = std::string(v.name) + " with password '" + pw + "'";
            std::remove(out.c_str());
            std::string args = "STAMPED --size 30 --at 40,40";
            if (*pw)
                args += " --password " + ts::quote(pw);
            ASSERT_EQ(stamp(args), 0) << what << ": " << err;
            expect_sound_output(v.reader_user ? v.reader_user : v.user, what);
            // Appended as an update, the stamp's objects are encrypted all the same.
            std::remove(out.c_str());
            ASSERT_EQ(stamp(args + " --incremental"), 0) << what << ": " << err;
            expect_sound_output(v.reader_user ? v.reader_user : v.user, what + ", --incremental");
        }
    }
}

// The decoded content stream of a page of `pdf`, opened with `pw`.
std::string page_content(const std::string& pdf, const std::string& pw, int page) {
    std::string pages, data;
    ts::run("qpdf --password=" + ts::quote(pw) + " --show-pages " + pdf, &pages);
    size_t at = pages.find("page " + std::to_string(page) + ":");
    at = at == std::string::npos ? at : pages.find("content:", at);
    if (at == std::string::npos)
        return "";
    long num = std::strtol(pages.c_str() + at + 8, nullptr, 10);
    ts::run("qpdf --password=" + ts::quote(pw) + " --show-object=" + std::to_string(num) +
                " --filtered-stream-data " + pdf,
            &data);
    return data;
}

// Content streams large enough to have their compressed blocks taken over, one of them stored
// without a filter: after decryption the page's new stream decodes to what the stamp of the
// unencrypted file decodes to, in every method.
TEST_F(Encrypted, TakenOverContentDecodesAsTheUnencryptedStamp) {
    std::string drawing;
    for (int k = 0; k < 200; ++k)
        drawing += "0 0 1 rg " + std::to_string(k) + " 10 5 5 re f\n";
    std::vector<std::string> o(6);
    o[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[1] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    o[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents [4 0 R 5 0 R 6 0 R] >>";
    o[3] = ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(drawing));
    o[4] = ts::stream_obj("", "q 1 0 0 rg 50 50 20 20 re f Q");
    o[5] = ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(drawing + drawing));
    ts::write_file(plain, ts::make_pdf(o));
    std::string args = "STAMPED --size 30 --at 40,40 --ignore-permissions";
    std::remove(out.c_str());
    std::swap(in, plain);
    ASSERT_EQ(stamp(args), 0) << err;
    std::swap(in, plain);
    std::string expected = page_content(out, "", 1);
    ASSERT_GT(expected.size(), 1024u);
    for (const char* how : {"128 --use-aes=n --force-V4", "128 --use-aes=y", "256"}) {
        encrypt("u", "o", how);
        std::remove(out.c_str());
        ASSERT_EQ(stamp(args + " --password u"), 0) << how << ": " << err;
        std::string chk;
        ts::run("qpdf --password=u --check " + out + " 2>&1", &chk);
        EXPECT_NE(chk.find("No syntax or stream encoding errors"), std::string::npos)
            << how << ": " << chk;
        EXPECT_EQ(page_content(out, "u", 1), expected) << how;
    }
}

// An invisible stamp changes nothing that a reader shows.
TEST_F(Encrypted, OpacityZeroRendersPixelIdentical) {
    for (const char* how : {"40", "128 --use-aes=y", "256"}) {
        encrypt("u", "o", how);
        ASSERT_EQ(stamp("INVISIBLE --size 40 --at 20,20 --opacity 0 --password u"), 0) << err;
        for (int page = 1; page <= 2; ++page) {
            std::string a = render(in, "u", page), b = render(out, "u", page);
            ASSERT_FALSE(a.empty()) << how;
            EXPECT_TRUE(a == b) << how << " page " << page;
        }
    }
}

TEST_F(Encrypted, PermissionsAreRespectedUnlessIgnored) {
    encrypt("u", "o", "256 --modify=none");
    EXPECT_EQ(stamp("STAMPED --password u"), 1);
    EXPECT_EQ(err, "orvik-stamp: PDF permissions do not allow changes to " + in +
                       "; give the owner password");
    EXPECT_FALSE(ts::file_exists(out));
    ASSERT_EQ(stamp("STAMPED --password o"), 0) << err;
    expect_sound_output("u", "owner password");
    std::remove(out.c_str());
    ASSERT_EQ(stamp("STAMPED --password u --ignore-permissions"), 0) << err;
    expect_sound_output("u", "--ignore-permissions");

    // The job interface takes the same options, and its report says the encryption is kept.
    orvik_job* job = orvik_job_new();
    ASSERT_TRUE(job);
    std::remove(out.c_str());
    EXPECT_EQ(orvik_job_set(job, "password", "u"), 1);
    EXPECT_EQ(orvik_job_stamp_text(job, "STAMPED"), 1);
    EXPECT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 0);
    EXPECT_EQ(std::string(orvik_job_error(job)),
              "PDF permissions do not allow changes to " + in + "; give the owner password");
    EXPECT_EQ(orvik_job_set(job, "ignore-permissions", "yes"), 1);
    EXPECT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 1) << orvik_job_error(job);
    EXPECT_NE(std::string(orvik_job_report(job)).find("\"encryption_kept\":true"),
              std::string::npos)
        << orvik_job_report(job);
    orvik_job_free(job);
    expect_sound_output("u", "job interface");

    // The C functions try the empty user password, under the same rule.
    encrypt("", "o", "128 --use-aes=y --modify=none");
    EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "X", 10, 10, 12, 0, 0, 0, 1, 0), 0);
    EXPECT_EQ(std::string(orvik_last_error()),
              "PDF permissions do not allow changes to " + in + "; give the owner password");
    encrypt("", "o", "128 --use-aes=y");
    std::remove(out.c_str());
    EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "STAMPED", 10, 10, 12, 0, 0, 0, 1, 0), 1)
        << orvik_last_error();
    expect_sound_output("", "C function, empty user password");
}

TEST_F(Encrypted, WrongOrMissingPasswordAndPasswordFile) {
    encrypt("right", "owner", "256");
    const std::string missing =
        "orvik-stamp: PDF is encrypted; the password is missing or wrong: " + in;
    EXPECT_EQ(stamp("STAMPED"), 1);
    EXPECT_EQ(err, missing);
    EXPECT_EQ(stamp("STAMPED --password wrong"), 1);
    EXPECT_EQ(err, missing);
    EXPECT_FALSE(ts::file_exists(out));
    // The password's first line; it never shows in the message.
    ts::write_file(dir.file("pw.txt"), "right\nsecond line\n");
    ASSERT_EQ(stamp("STAMPED --password-file " + dir.file("pw.txt")), 0) << err;
    expect_sound_output("right", "--password-file");
    ts::write_file(dir.file("bad.txt"), "wr0ng-secret\r\n");
    std::remove(out.c_str());
    EXPECT_EQ(stamp("STAMPED --password-file " + dir.file("bad.txt")), 1);
    EXPECT_EQ(err, missing);
    EXPECT_EQ(err.find("wr0ng-secret"), std::string::npos);
    EXPECT_EQ(stamp("STAMPED --password-file " + dir.file("none.txt")), 2);
}

// The object text of the /Encrypt dictionary in a qpdf output: [start, end) of its body.
std::pair<size_t, size_t> encrypt_dict(const std::string& pdf) {
    size_t f = pdf.find("/Filter /Standard");
    size_t start = pdf.rfind(" obj", f);
    size_t end = pdf.find("endobj", f);
    return {start, end};
}

// Changes the /Encrypt dictionary's text: the first `from` in it becomes `to`.
std::string edit_encrypt(std::string pdf, const std::string& from, const std::string& to) {
    auto [start, end] = encrypt_dict(pdf);
    size_t at = pdf.find(from, start);
    EXPECT_TRUE(at != std::string::npos && at < end) << from;
    if (at != std::string::npos && at < end)
        pdf.replace(at, from.size(), to);
    return pdf;
}

// Replaces a string value after `key` in the /Encrypt dictionary by its first `keep` bytes.
std::string truncate_key_string(std::string pdf, const std::string& key, size_t keep) {
    auto [start, end] = encrypt_dict(pdf);
    size_t at = pdf.find(key + " <", start);
    EXPECT_TRUE(at != std::string::npos && at < end) << key;
    size_t open = at + key.size() + 1, close = pdf.find('>', open);
    pdf.replace(open + 1, close - open - 1, pdf.substr(open + 1, 2 * keep));
    return pdf;
}

// Replaces the stored data of stream object num, /Length included.
std::string replace_stream(std::string pdf, long num, const std::string& data) {
    std::string head = "\n" + std::to_string(num) + " 0 obj";
    size_t at = pdf.find(head);
    EXPECT_NE(at, std::string::npos);
    size_t len = pdf.find("/Length ", at) + 8;
    size_t len_end = pdf.find_first_not_of("0123456789", len);
    size_t s = pdf.find("stream\n", at) + 7;
    size_t e = pdf.find("endstream", s);
    while (e > s && (pdf[e - 1] == '\n' || pdf[e - 1] == '\r'))
        --e;
    pdf.replace(s, e - s, data);
    pdf.replace(len, len_end - len, std::to_string(data.size()));
    return pdf;
}

// The first page's content stream number in a qpdf output (its page dictionaries are plain).
long contents_of_first_page(const std::string& pdf) {
    size_t at = pdf.find("/Contents ");
    return std::stol(pdf.substr(at + 10));
}

TEST_F(Encrypted, DamagedOrUnsupportedEncryptionIsRefusedWithoutOutput) {
    encrypt("", "o", "128 --use-aes=n");
    const std::string r3 = ts::read_file(in);
    encrypt("", "o", "128 --use-aes=y");
    const std::string aes = ts::read_file(in);
    encrypt("", "o", "256");
    const std::string r6 = ts::read_file(in);

    // An AES stream whose padding is wrong: the data of a good stream with 16 zero bytes
    // more, encrypted, then its last block cut, decrypts to data that ends in a zero.
    PdfDoc doc;
    std::string aes_pad;
    {
        ts::write_file(dir.file("aes.pdf"), aes);
        std::string bytes = aes;
        doc.file_data.reset(static_cast<uint8_t*>(std::malloc(bytes.size() + 1)));
        std::memcpy(doc.file_data.get(), bytes.data(), bytes.size());
        doc.file_data.get()[bytes.size()] = 0;
        doc.file_len = static_cast<int64_t>(bytes.size());
        ASSERT_TRUE(doc_parse(doc, "aes.pdf"));
        long n = contents_of_first_page(aes);
        std::vector<uint8_t> sealed;
        std::string plain(48, 'x');
        ASSERT_TRUE(security_encrypt(*doc.security, CryptMethod::aesv2, n, 0,
                                     reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                     sealed));
        sealed.resize(sealed.size() - 16);
        aes_pad = replace_stream(aes, n, std::string(sealed.begin(), sealed.end()));
    }

    struct Row {
        const char* name;
        std::string pdf;
        std::string message; // after "orvik-stamp: ", before ": IN"
    };
    const Row rows[] = {
        {"truncated /O", truncate_key_string(r3, "/O", 20),
         "damaged PDF encryption data (/O is shorter than 32 bytes)"},
        {"truncated /U", truncate_key_string(r6, "/U", 40),
         "damaged PDF encryption data (/U is shorter than 48 bytes)"},
        {"/Length not a multiple of 8", edit_encrypt(r3, "/Length 128", "/Length 127"),
         "damaged PDF encryption data (/Length 127 is not a multiple of 8)"},
        {"/V 4 without /CF", edit_encrypt(aes, "/CF", "/XX"),
         "damaged PDF encryption data (/V 4 without /CF)"},
        {"AES stream shorter than one block",
         replace_stream(aes, contents_of_first_page(aes), "0123456789"),
         "damaged PDF encryption data (stream " + std::to_string(contents_of_first_page(aes)) +
             " does not decrypt)"},
        {"AES stream with bad padding", aes_pad,
         "damaged PDF encryption data (stream " + std::to_string(contents_of_first_page(aes)) +
             " does not decrypt)"},
        {"public-key handler", edit_encrypt(aes, "/Filter /Standard", "/Filter /Adobe.PubSec"),
         "unsupported PDF encryption (/Adobe.PubSec)"},
        {"unknown revision", edit_encrypt(r6, "/R 6", "/R 7"),
         "unsupported PDF encryption (revision 7)"},
        {"unknown crypt filter", edit_encrypt(aes, "/StmF /StdCF", "/StmF /Other"),
         "unsupported PDF encryption (crypt filter /Other)"},
        {"unknown crypt method", edit_encrypt(aes, "/CFM /AESV2", "/CFM /AESV9"),
         "unsupported PDF encryption (crypt method /AESV9)"},
    };
    for (const Row& r : rows) {
        ts::write_file(in, r.pdf);
        std::remove(out.c_str());
        EXPECT_EQ(stamp("STAMPED"), 1) << r.name;
        EXPECT_EQ(err, "orvik-stamp: " + r.message + ": " + in) << r.name;
        EXPECT_FALSE(ts::file_exists(out)) << r.name;
    }
}

// The value of a hex string after `key` in the /Encrypt dictionary, as bytes.
std::string key_string(const std::string& pdf, const std::string& key) {
    auto [start, end] = encrypt_dict(pdf);
    size_t at = pdf.find(key + " <", start);
    EXPECT_TRUE(at != std::string::npos && at < end) << key;
    if (at == std::string::npos || at >= end)
        return "";
    size_t open = at + key.size() + 2, close = pdf.find('>', open);
    std::string out;
    for (size_t i = open; i + 1 < close; i += 2)
        out.push_back(static_cast<char>(std::stoi(pdf.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
        out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Replaces the text [from, from + old.size()) by `text`, padded with spaces to the same length.
std::string replace_padded(std::string pdf, const std::string& old, const std::string& text) {
    auto [start, end] = encrypt_dict(pdf);
    size_t at = pdf.find(old, start);
    EXPECT_TRUE(at != std::string::npos && at < end && text.size() <= old.size()) << old;
    if (at != std::string::npos && at < end && text.size() <= old.size())
        pdf.replace(at, old.size(), text + std::string(old.size() - text.size(), ' '));
    return pdf;
}

// The /CF dictionary and its crypt filter given by reference, as some writers do: stamped as
// if they were written in place, for AES-128 and AES-256.
TEST_F(Encrypted, CryptFiltersGivenByReference) {
    for (const char* how : {"128 --use-aes=y", "256"}) {
        encrypt("u", "o", how);
        const std::string pdf = ts::read_file(in);
        auto [start, end] = encrypt_dict(pdf);
        size_t cf = pdf.find("/CF <<", start);
        ASSERT_TRUE(cf != std::string::npos && cf < end) << how;
        size_t std_cf = pdf.find("/StdCF", cf);
        size_t filter_end = pdf.find(">>", std_cf) + 2;
        size_t cf_end = pdf.find(">>", filter_end) + 2;
        std::string filter =
            pdf.substr(pdf.find("<<", std_cf), filter_end - pdf.find("<<", std_cf));
        struct Shape {
            const char* name;
            std::string cf_value;                          // what /CF says instead
            std::vector<std::pair<int, std::string>> objs; // the objects it names
        };
        const Shape shapes[] = {
            {"/CF by reference", "/CF 90 0 R", {{90, "<< /StdCF " + filter + " >>"}}},
            {"crypt filter by reference", "/CF << /StdCF 91 0 R >>", {{91, filter}}},
            {"both by reference", "/CF 92 0 R", {{92, "<< /StdCF 93 0 R >>"}, {93, filter}}},
        };
        for (const Shape& sh : shapes) {
            std::string what = std::string(how) + ", " + sh.name;
            std::string edited = pdf;
            std::string old = pdf.substr(cf, cf_end - cf);
            ASSERT_LE(sh.cf_value.size(), old.size());
            edited.replace(cf, old.size(),
                           sh.cf_value + std::string(old.size() - sh.cf_value.size(), ' '));
            ts::write_file(in, ts::append_update(edited, sh.objs));
            std::string chk;
            ts::run("qpdf --password=u --check " + in + " 2>&1", &chk);
            ASSERT_NE(chk.find("No syntax or stream encoding errors"), std::string::npos)
                << what << ": " << chk;
            std::remove(out.c_str());
            ASSERT_EQ(stamp("STAMPED --password u"), 0) << what << ": " << err;
            expect_sound_output("u", what);
        }
    }
}

// An AES stream or string of 16 bytes is its IV with nothing after it: the empty text, as
// other readers take it. Page 1's content is such a stream; the page is stamped all the same.
TEST_F(Encrypted, AesDataThatIsItsIvAloneIsEmpty) {
    for (const char* how : {"128 --use-aes=y", "256"}) {
        encrypt("", "o", how);
        std::string pdf = ts::read_file(in);
        long n = contents_of_first_page(pdf);
        std::string head = "\n" + std::to_string(n) + " 0 obj";
        size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos);
        size_t f = pdf.find("/Filter /FlateDecode", at);
        ASSERT_LT(f, pdf.find("stream", at));
        pdf.replace(f, 20, std::string(20, ' ')); // no data: no filter either
        // The bytes taken out follow endstream as blanks: the offsets of the table stay right.
        std::string edited = replace_stream(pdf, n, std::string(16, '\x5a'));
        size_t es = edited.find("endstream", edited.find(head)) + 9;
        edited.insert(es, pdf.size() - edited.size(), ' ');
        ts::write_file(in, edited);
        std::string chk;
        ts::run("qpdf --check " + in + " 2>&1", &chk);
        ASSERT_NE(chk.find("No syntax or stream encoding errors"), std::string::npos) << chk;
        std::remove(out.c_str());
        ASSERT_EQ(stamp("STAMPED"), 0) << how << ": " << err;
        EXPECT_TRUE(ts::qpdf_clean(out, &chk)) << how << ": " << chk;
        std::string text;
        ts::run("pdftotext " + out + " -", &text);
        EXPECT_NE(text.find("STAMPED"), std::string::npos) << how << ": " << text;
        EXPECT_EQ(text.find("Original page 1"), std::string::npos) << how;
        EXPECT_NE(text.find("Original page 2"), std::string::npos) << how;
    }
    // The same 16 bytes as a string.
    SecurityState s;
    s.key_len = 16;
    std::vector<uint8_t> plain{1};
    std::string iv(16, '\x5a');
    for (CryptMethod m : {CryptMethod::aesv2, CryptMethod::aesv3}) {
        s.key_len = m == CryptMethod::aesv3 ? 32 : 16;
        EXPECT_TRUE(
            security_decrypt(s, m, 4, 0, reinterpret_cast<const uint8_t*>(iv.data()), 16, plain));
        EXPECT_TRUE(plain.empty());
        std::string text = "<< /T <" + hex_of(iv) + "> >>";
        s.str = m;
        security_decrypt_strings(s, 4, 0, text);
        EXPECT_EQ(text, "<< /T () >>");
    }
}

// --- revision 6 with OpenSSL: the password hash, the file key and /Perms ---------------------

std::string sha2(const std::string& data, int bits) {
    unsigned char out[64];
    if (bits == 256)
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    else if (bits == 384)
        SHA384(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    else
        SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(bits / 8));
}

// AES without padding: CBC for 128- and 256-bit keys (iv given) or ECB (iv empty).
std::string aes(const std::string& key, const std::string& iv, const std::string& data, bool enc) {
    const EVP_CIPHER* c = iv.empty()         ? EVP_aes_256_ecb()
                          : key.size() == 16 ? EVP_aes_128_cbc()
                                             : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                      enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()),
                     static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The revision 6 hash of a user password: SHA-256 of the password and salt, then rounds of
// AES-128-CBC over 64 copies of password and hash, each followed by the SHA-2 its first 16
// bytes pick, until at least 64 rounds are done and the last byte allows stopping.
std::string r6_user_hash(const std::string& pw, const std::string& salt) {
    std::string k = sha2(pw + salt, 256);
    for (int done = 0;;) {
        std::string k1;
        for (int rep = 0; rep < 64; ++rep)
            k1 += pw + k;
        std::string e = aes(k.substr(0, 16), k.substr(16, 16), k1, true);
        int sum = 0;
        for (int i = 0; i < 16; ++i)
            sum += static_cast<unsigned char>(e[static_cast<size_t>(i)]);
        k = sha2(e, sum % 3 == 0 ? 256 : sum % 3 == 1 ? 384 : 512);
        ++done;
        if (done >= 64 && static_cast<unsigned char>(e.back()) <= done - 32)
            break;
    }
    return k.substr(0, 32);
}

// The file key of a revision 6 file with an empty user password, as OpenSSL derives it; the
// password is checked against /U first.
std::string r6_file_key(const std::string& pdf) {
    std::string u = key_string(pdf, "/U"), ue = key_string(pdf, "/UE");
    EXPECT_EQ(r6_user_hash("", u.substr(32, 8)), u.substr(0, 32));
    return aes(r6_user_hash("", u.substr(40, 8)), std::string(16, '\0'), ue.substr(0, 32), false);
}

// The permissions as a revision 6 file encrypts them in /Perms.
std::string perms_block(uint32_t p) {
    std::string b(16, '\0');
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(i)] = static_cast<char>(p >> (8 * i));
    for (int i = 4; i < 8; ++i)
        b[static_cast<size_t>(i)] = '\xff';
    b.replace(8, 4, "Tadb");
    b.replace(12, 4, "salt");
    return b;
}

// A print-only file whose /P was edited to allow everything is refused as print-only files
// are; where /Perms allows more than /P, /Perms applies. Either way the note says so when the
// file is stamped. The file key and /Perms are read with OpenSSL as well.
TEST_F(Encrypted, PermissionsEditedAfterEncryption) {
    const std::string refused =
        "orvik-stamp: PDF permissions do not allow changes to " + in + "; give the owner password";
    const std::string note =
        "note: " + in + "'s permissions were altered after encryption; the original ones apply";
    encrypt("", "o", "256 --modify=none --extract=n --annotate=n");
    const std::string print_only = ts::read_file(in);
    encrypt("", "o", "256");
    const std::string open = ts::read_file(in);

    // OpenSSL agrees with the reader on the file key, and finds in /Perms the /P qpdf wrote.
    const std::string key = r6_file_key(print_only);
    ASSERT_EQ(key.size(), 32u);
    std::string block = aes(key, "", key_string(print_only, "/Perms").substr(0, 16), false);
    ASSERT_EQ(block.substr(9, 3), "adb");
    auto [start, end] = encrypt_dict(print_only);
    size_t p_at = print_only.find("/P ", start);
    const std::string p_text =
        print_only.substr(p_at, print_only.find_first_of(" />", p_at + 3) - p_at);
    const auto p = static_cast<uint32_t>(std::stol(p_text.substr(3)));
    EXPECT_EQ(block.substr(0, 4), perms_block(p).substr(0, 4));
    {
        PdfDoc doc;
        doc.file_data.reset(static_cast<uint8_t*>(std::malloc(print_only.size() + 1)));
        std::memcpy(doc.file_data.get(), print_only.data(), print_only.size() + 1);
        doc.file_len = static_cast<int64_t>(print_only.size());
        ASSERT_TRUE(doc_parse(doc, "print-only.pdf"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(doc.security->key), 32), key);
        EXPECT_EQ(doc.security->p, p);
        EXPECT_FALSE(doc.security->permissions_altered);
    }

    struct Row {
        const char* name;
        std::string pdf;
        std::string args;
        bool stamped;
        bool noted;
    };
    const std::string all_allowed = replace_padded(print_only, p_text, "/P -4");
    // /Perms written anew with OpenSSL, /P left as it is.
    auto with_perms = [](std::string pdf, const std::string& file_key, uint32_t perms) {
        size_t at = pdf.find("/Perms <", encrypt_dict(pdf).first) + 8;
        pdf.replace(at, 32, hex_of(aes(file_key, "", perms_block(perms), true)));
        return pdf;
    };
    const std::string perms_print_only = with_perms(open, r6_file_key(open), p);
    const std::string perms_all = with_perms(print_only, key, 0xFFFFFFFCu);
    const Row rows[] = {
        {"print-only, /P edited to allow all", all_allowed, "", false, false},
        {"the same, --ignore-permissions", all_allowed, " --ignore-permissions", true, true},
        {"the same, owner password", all_allowed, " --password o", true, true},
        {"/Perms made print-only", perms_print_only, "", false, false},
        {"/Perms made to allow all", perms_all, "", true, true},
        {"print-only as encrypted", print_only, "", false, false},
        {"all allowed as encrypted", open, "", true, false},
    };
    for (const Row& r : rows) {
        ts::write_file(in, r.pdf);
        std::remove(out.c_str());
        int rc = stamp("STAMPED" + r.args);
        if (!r.stamped) {
            EXPECT_EQ(rc, 1) << r.name;
            EXPECT_EQ(err, refused) << r.name;
            EXPECT_FALSE(ts::file_exists(out)) << r.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << r.name << ": " << err;
        EXPECT_EQ(err, r.noted ? note : "") << r.name;
        if (!r.noted) {
            expect_sound_output("", r.name);
            continue;
        }
        // The output keeps the input's encryption dictionary, and with it what qpdf says of it.
        std::string chk, text;
        EXPECT_EQ(ts::run("qpdf --check " + out + " 2>&1", &chk), 3) << r.name;
        size_t warnings = 0;
        for (size_t at = chk.find("WARNING"); at != std::string::npos;
             at = chk.find("WARNING", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << r.name << ": " << chk;
        EXPECT_NE(chk.find("/Perms field in encryption dictionary doesn't match"),
                  std::string::npos)
            << r.name << ": " << chk;
        std::string enc_in, enc_out;
        ts::run("qpdf --show-encryption " + in + " 2>/dev/null", &enc_in);
        ts::run("qpdf --show-encryption " + out + " 2>/dev/null", &enc_out);
        EXPECT_EQ(enc_out, enc_in) << r.name;
        ts::run("pdftotext " + out + " -", &text);
        EXPECT_NE(text.find("STAMPED"), std::string::npos) << r.name;
        EXPECT_NE(text.find("Original page 2"), std::string::npos) << r.name;
    }
}

// The corpus's encrypted files: those that open with the empty password are stamped or refused
// for their permissions (all stamped with --ignore-permissions); those whose password is
// known open with it under the same rule; the others want their password.
TEST(EncryptedCorpus, StampedOrRefusedAsTheirPasswordsAndPermissionsSay) {
    std::string dir = std::string(ORVIK_CORPUS) + "/pdf";
    std::ifstream manifest(std::string(ORVIK_CORPUS) + "/MANIFEST.tsv");
    if (!manifest || !ts::have_tool("qpdf"))
        GTEST_SKIP() << "corpus or qpdf not available";
    const std::vector<std::pair<std::string, std::string>> known = {
        {"user-password-003.pdf", "Hello"},
        {"user-password-005.pdf", "p\xC3\xA4ssw\xC3\xB6rt"},
        {"user-password-006.pdf", "ELXRTQWS"},
    };
    ts::TempDir tmp;
    std::string out = tmp.file("out.pdf");
    std::string line;
    int stamped = 0, refused_for_permissions = 0, checked = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');)
            col.push_back(c);
        if (col.size() < 4 || col[0].rfind("pdf/", 0) != 0 ||
            col[3].find("encrypted") == std::string::npos)
            continue;
        std::string name = col[0].substr(4), path = dir + "/" + name;
        bool needs_password = col[3].find("user-password") != std::string::npos;
        std::string pw;
        bool pw_known = !needs_password;
        for (const auto& [file, p] : known)
            if (file == name) {
                pw = p;
                pw_known = true;
            }
        ++checked;
        for (bool ignore : {false, true}) {
            std::remove(out.c_str());
            std::string cmd = k_tool + " text " + path + " " + out + " STAMPED --password " +
                              ts::quote(pw) + (ignore ? " --ignore-permissions" : "") + " 2>&1";
            std::string msg;
            int rc = ts::run(cmd, &msg);
            if (!pw_known) {
                EXPECT_EQ(rc, 1) << name;
                EXPECT_NE(msg.find("PDF is encrypted; the password is missing or wrong: "),
                          std::string::npos)
                    << name << ": " << msg;
                continue;
            }
            if (rc != 0) {
                EXPECT_FALSE(ignore) << name << ": " << msg;
                EXPECT_NE(msg.find("PDF permissions do not allow changes to "), std::string::npos)
                    << name << ": " << msg;
                EXPECT_FALSE(ts::file_exists(out)) << name;
                refused_for_permissions += 1;
                continue;
            }
            ++stamped;
            std::string chk, enc_in, enc_out;
            ts::run("qpdf --password=" + ts::quote(pw) + " --check " + out + " 2>&1", &chk);
            EXPECT_NE(chk.find("No syntax or stream encoding errors"), std::string::npos)
                << name << ": " << chk;
            ts::run("qpdf --password=" + ts::quote(pw) + " --show-encryption " + path, &enc_in);
            ts::run("qpdf --password=" + ts::quote(pw) + " --show-encryption " + out, &enc_out);
            EXPECT_EQ(enc_in, enc_out) << name;
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(stamped, 0);
    EXPECT_GT(refused_for_permissions, 0);
}

TEST(Passwords, FormsTriedPerRevision) {
    // Revisions 2 to 4 try PDFDocEncoding: Latin-1 letters as themselves, the euro and the
    // bullet at their own codes; a character outside it leaves the password as given only.
    auto c = password_candidates("p\xC3\xA4ss\xE2\x82\xAC\xE2\x80\xA2", 4);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], "p\xE4ss\xA0\x80");
    EXPECT_EQ(password_candidates("\xE4\xB8\xAD", 3).size(), 1u);
    EXPECT_EQ(password_candidates("plain", 2).size(), 1u);
    // Revision 6 maps non-ASCII spaces to a space and drops soft hyphens; at most 127 bytes.
    c = password_candidates("a\xC2\xA0"
                            "b\xC2\xAD"
                            "c",
                            6);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], "a bc");
    EXPECT_EQ(password_candidates(std::string(200, 'x'), 6)[0].size(), 127u);
}

// Strings survive a decryption and encryption round for every method, whatever their bytes.
TEST(Passwords, StringsRoundTripThroughEveryMethod) {
    SecurityState s;
    for (size_t i = 0; i < 32; ++i)
        s.key[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string text = "<< /A (par\\)en \\(th\\) \\\\ \\n\\r\\t\\101 end) /B <00ff10> "
                             "/C [(x) <>] /D () % (comment)\n/E 5 >>";
    for (CryptMethod m : {CryptMethod::rc4, CryptMethod::aesv2, CryptMethod::aesv3}) {
        s.str = m;
        s.key_len = m == CryptMethod::aesv3 ? 32 : 16;
        std::string once = text, twice = text;
        security_decrypt_strings(SecurityState{}, 1, 0, once); // identity: unchanged
        EXPECT_EQ(once, text);
        ASSERT_TRUE(security_encrypt_strings(s, 12, 3, twice));
        EXPECT_EQ(twice.find("par"), std::string::npos);
        security_decrypt_strings(s, 12, 3, twice);
        std::string expected = "<< /A (par\\)en \\(th\\) \\\\ \\n\\r\tA end) /B (" +
                               std::string("\0\xff\x10", 3) +
                               ") /C [(x) ()] /D () % (comment)\n/E 5 >>";
        EXPECT_EQ(twice, expected) << static_cast<int>(m);
    }
}

} // namespace
