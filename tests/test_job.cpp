// test_job.cpp: the job interface of orvik.h: every option by name, runs on files and in
// memory, progress and cancelling, the report of each run, and many jobs in many threads.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png/png_codec.h"
#include "test_support.h"

namespace {

// A document of n pages, each drawing a line of text.
std::string document(int n) {
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < n; ++i) {
        int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents " +
                       std::to_string(page + 1) + " 0 R >>");
        objs.push_back(
            ts::stream_obj("", "BT /F1 12 Tf 20 20 Td (p" + std::to_string(i + 1) + ") Tj ET"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return ts::make_pdf(objs);
}

using ts::Job;

// The stamped bytes of a memory run, or "" with the job's error.
std::string run_memory(orvik_job* job, const std::string& in) {
    void* out = nullptr;
    size_t n = 0;
    if (!orvik_job_run_memory(job, in.data(), in.size(), &out, &n))
        return "";
    std::string bytes(static_cast<const char*>(out), n);
    orvik_free(out);
    return bytes;
}

// The options the usage text lists, by name.
std::set<std::string> listed_options() {
    std::set<std::string> names;
    std::string usage = orvik_options_usage();
    for (size_t at = usage.find("  --"); at != std::string::npos; at = usage.find("\n  --", at)) {
        at = usage.find("--", at) + 2;
        names.insert(usage.substr(at, usage.find_first_of(" \n", at) - at));
    }
    return names;
}

// Every option of the table, with a value it takes and one it refuses.
TEST(Job, EveryOptionByName) {
    struct Case {
        const char *name, *good, *bad;
    };
    const Case cases[] = {
        {"at", "10,20", "10"},
        {"size", "12", "0"},
        {"threads", "4", "0"},
        {"color", "#ff8000", "300,0,0"},
        {"opacity", "0.5", "2"}, // refused, not clamped
        {"rotate", "45", "1e300"},
        {"pages", "1,3-5", "5-3"},
        {"format", "DD.MM.YYYY", nullptr},
        {"time", "2027-01-01T09:30:00+01:00", "2027-02-29"},
        {"scale", "0.5", "0"},
        {"upright", nullptr, "maybe"},
        {"anchor", "top-right", "middle"},
        {"margin", "10%", "60%"},
        {"align", "center", "justify"},
        {"placeholders", "1", "2"},
        {"under", "true", "yes please"},
        {"blend", "multiply", "screen"},
        {"artifact", "on", "x"},
        {"strict-text", "yes", "x"},
        {"font", "Times-Bold", ""},
        {"direction", "rtl", "up"},
        {"language", "fa", "f a"},
        {"features", "-liga,+smcp", nullptr}, // checked by the shaping library when run
        {"vertical", "yes", "x"},
        {"shared", "", "x"},
        {"incremental", "0", "x"},
        {"rewrite", "false", "x"},
        {"stamp-page", "2", "0"},
        {"stamp-password", "secret", nullptr}, // any text is a password
        {"multistamp", "1", "x"},
        {"fit", "on", "x"},
        {"diagonal", "yes", "x"},
        {"tile", "on", "x"},
        {"spacing", "10,5%", "10"},
        {"outline", "1.5", "-1"},
        {"outline-color", "#ff0000", "red"},
        {"box", "yes", "x"},
        {"padding", "4", "-4"},
        {"box-color", "0,0,0", "0,0"},
        {"box-opacity", "0.5", "2"},
        {"border", "1", "y"},
        {"border-color", "#000000", "#00"},
        {"radius", "3", "z"},
        {"link", "mailto:someone@example.com", "javascript:alert(1)"},
        {"password", "secret", nullptr},
        {"pdfa", "drop", "lose"},
        {"width", "30mm", "0"},
        {"height", "10%", "-2"},
        {"dpi", "300", "0"},
        {"ignore-permissions", "yes", "x"},
        {"dry-run", "1", "x"},
        {"name", "DRAFT", "two\nlines"},
        {"replace", "on", "x"},
        {"visibility", "print", "never"},
        {"annotation", "watermark", "note"},
        {"page-offset", "120", "-1"},
        {"pages-total", "500", "x"},
        {"bates-offset", "0", "1e3"},
    };
    std::set<std::string> covered;
    Job job;
    for (const Case& c : cases) {
        covered.insert(c.name);
        EXPECT_EQ(orvik_job_set(job, c.name, c.good), 1) << c.name << ": " << orvik_job_error(job);
        EXPECT_STREQ(orvik_job_error(job), "");
        if (!c.bad)
            continue; // any text is a date layout, or a password
        EXPECT_EQ(orvik_job_set(job, c.name, c.bad), 0) << c.name;
        // The message names the option and the value, and what the option takes unless the
        // usage text says it.
        std::string want = std::string("bad value for --") + c.name + ": " + c.bad;
        std::string got = orvik_job_error(job);
        EXPECT_EQ(got.substr(0, want.size()), want);
        EXPECT_TRUE(got.size() == want.size() || got.compare(want.size(), 2, " (") == 0) << got;
        EXPECT_EQ(std::string(orvik_last_error()), got);
    }
    EXPECT_EQ(orvik_job_set(job, "anchor", "middle"), 0);
    EXPECT_STREQ(orvik_job_error(job),
                 "bad value for --anchor: middle (one of top-left, top, top-right, left, center, "
                 "right, bottom-left, bottom, bottom-right)");
    EXPECT_EQ(orvik_job_set(job, "time", "now"), 0);
    EXPECT_STREQ(orvik_job_error(job),
                 "bad value for --time: now (one of 2027-01-01, 2027-01-01T09:30:00, "
                 "2027-01-01T09:30:00Z, 2027-01-01T09:30:00+01:00, @SECONDS)");
    // A password file that cannot be read; the message names no password, not even its file.
    ts::TempDir dir;
    ts::write_file(dir.file("pw"), "secret\n");
    covered.insert("password-file");
    EXPECT_EQ(orvik_job_set(job, "password-file", dir.file("pw").c_str()), 1);
    EXPECT_EQ(orvik_job_set(job, "password-file", dir.file("none").c_str()), 0);
    EXPECT_STREQ(orvik_job_error(job), "bad value for --password-file");
    // A new option of the table needs a row here.
    EXPECT_EQ(covered, listed_options());

    EXPECT_EQ(orvik_job_set(job, "bogus", "1"), 0);
    EXPECT_STREQ(orvik_job_error(job), "unknown option --bogus");
    EXPECT_EQ(orvik_job_set(job, "size", nullptr), 0);
    EXPECT_STREQ(orvik_job_error(job), "option --size needs a value");
    EXPECT_EQ(orvik_option_kind("anchor"), 1);
    EXPECT_EQ(orvik_option_kind("strict_text"), 0); // "_" for "-", as bindings pass names
    EXPECT_EQ(orvik_option_kind("--shared"), 0);
    EXPECT_EQ(orvik_option_kind("bogus"), -1);
}

// Options are checked against what the job stamps, at the check and at every run.
TEST(Job, OptionsFitTheStamp) {
    std::string in = document(2);
    Job job;
    EXPECT_EQ(run_memory(job, in), "");
    EXPECT_STREQ(orvik_job_error(job), "nothing to stamp: choose text, datetime, image or pdf");
    ASSERT_EQ(orvik_job_set(job, "format", "YYYY"), 1);
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    EXPECT_EQ(orvik_job_check(job, nullptr), 0);
    EXPECT_STREQ(orvik_job_error(job), "--format applies to datetime only");
    EXPECT_EQ(run_memory(job, in), "");
    EXPECT_STREQ(orvik_job_error(job), "--format applies to datetime only");
    EXPECT_EQ(orvik_job_check(job, "datetime"), 1);
    ASSERT_EQ(orvik_job_stamp_datetime(job), 1);
    EXPECT_NE(run_memory(job, in), "") << orvik_job_error(job);
    EXPECT_EQ(orvik_job_check(job, "poster"), 0);
    EXPECT_STREQ(orvik_job_error(job), "unknown command poster");
}

// --time pins the moment of the date/time stamp and of {date:...} alike; without it the clock
// is read, never the environment's SOURCE_DATE_EPOCH.
TEST(Job, TimePinsEveryDateItDraws) {
    ts::TempDir dir;
    std::string in = document(2);
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char *kind, *content, *time, *want;
    };
    const Case cases[] = {
        {"datetime", nullptr, "2027-01-01T09:30:00+01:00", "2027-01-01 08:30:00"},
        {"datetime", nullptr, "@0", "1970-01-01 00:00:00"},
        {"text", "{date:DD.MM.YYYY HH:mm} {page}", "2031-06-15", "15.06.2031 00:00 2"},
    };
    for (const Case& c : cases) {
        Job job;
        ASSERT_EQ(orvik_job_set(job, "time", c.time), 1) << orvik_job_error(job);
        if (c.content) {
            ASSERT_EQ(orvik_job_set(job, "placeholders", nullptr), 1);
            ASSERT_EQ(orvik_job_stamp_text(job, c.content), 1);
        } else {
            ASSERT_EQ(orvik_job_stamp_datetime(job), 1);
        }
        std::string first = run_memory(job, in);
        ts::write_file(dir.file("out.pdf"), first);
        EXPECT_NE(ts::pdf_text(dir.file("out.pdf"), 2).find(c.want), std::string::npos)
            << c.time << ": " << ts::pdf_text(dir.file("out.pdf"), 2);
    }
    // A shell that sets SOURCE_DATE_EPOCH for every program does not turn "now" into 1980.
    setenv("SOURCE_DATE_EPOCH", "315532800", 1);
    Job job;
    ASSERT_EQ(orvik_job_set(job, "format", "%Y"), 1);
    ASSERT_EQ(orvik_job_stamp_datetime(job), 1);
    ts::write_file(dir.file("out.pdf"), run_memory(job, in));
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(ts::pdf_text(dir.file("out.pdf"), 1).find("1980"), std::string::npos);
}

// Each kind of failure has its code, on the job and on the thread, and a success clears both.
TEST(Job, ErrorCodes) {
    ts::TempDir dir;
    std::string in = document(2);
    ts::write_file(dir.file("in.pdf"), in);
    ts::write_file(dir.file("text.pdf"), "hello, no PDF here\n");
    ts::write_file(dir.file("empty.pdf"), "");
    ts::write_file(dir.file("nopages.pdf"), ts::make_pdf({"<< /Type /Catalog >>", "<< /A 1 >>"}));
    ASSERT_TRUE(ts::have_tool("qpdf"));
    ASSERT_EQ(ts::run("qpdf --encrypt user owner 256 -- " + ts::quote(dir.file("in.pdf")) + " " +
                      ts::quote(dir.file("locked.pdf"))),
              0);
    ASSERT_EQ(ts::run("qpdf --encrypt '' owner 256 --modify=none -- " +
                      ts::quote(dir.file("in.pdf")) + " " + ts::quote(dir.file("fixed.pdf"))),
              0);
    struct Case {
        const char* input;
        const char *option, *value;
        int content; // 0 text, 1 a picture of bad bytes, 2 a font that is not there
        orvik_error code;
    };
    const Case cases[] = {
        {"in.pdf", nullptr, nullptr, 0, ORVIK_OK},
        {"in.pdf", "anchor", "middle", 0, ORVIK_ERROR_USAGE},
        {"in.pdf", "pages", "9", 0, ORVIK_ERROR_USAGE},
        {"missing.pdf", nullptr, nullptr, 0, ORVIK_ERROR_IO},
        {"text.pdf", nullptr, nullptr, 0, ORVIK_ERROR_NOT_PDF},
        {"empty.pdf", nullptr, nullptr, 0, ORVIK_ERROR_NOT_PDF},
        {"nopages.pdf", nullptr, nullptr, 0, ORVIK_ERROR_DAMAGED},
        {"locked.pdf", nullptr, nullptr, 0, ORVIK_ERROR_ENCRYPTED_PASSWORD},
        {"locked.pdf", "password", "wrong", 0, ORVIK_ERROR_ENCRYPTED_PASSWORD},
        {"locked.pdf", "password", "user", 0, ORVIK_OK},
        {"fixed.pdf", nullptr, nullptr, 0, ORVIK_ERROR_PERMISSIONS},
        {"in.pdf", nullptr, nullptr, 1, ORVIK_ERROR_PICTURE},
        {"in.pdf", "font", "/nonexistent/font.ttf", 2, ORVIK_ERROR_FONT},
    };
    for (const Case& c : cases) {
        Job job;
        if (c.option && orvik_job_set(job, c.option, c.value) == 0) {
            EXPECT_EQ(orvik_job_error_code(job), c.code) << c.option << " " << c.value;
            EXPECT_EQ(orvik_last_error_code(), c.code);
            continue;
        }
        if (c.content == 1) {
            EXPECT_EQ(orvik_job_stamp_image_data(job, "GIF89a....", 10), 0);
            EXPECT_EQ(orvik_job_error_code(job), c.code);
            EXPECT_EQ(orvik_last_error_code(), c.code);
            continue;
        }
        ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
        int ok = orvik_job_run(job, dir.file(c.input).c_str(), dir.file("out.pdf").c_str());
        EXPECT_EQ(ok, c.code == ORVIK_OK) << c.input;
        EXPECT_EQ(orvik_job_error_code(job), c.code) << c.input << ": " << orvik_job_error(job);
        EXPECT_EQ(orvik_last_error_code(), c.code) << c.input;
        EXPECT_EQ(orvik_job_report_flag(job, "ok"), c.code == ORVIK_OK);
    }
    // Cancelling, and a success after a failure.
    Job job;
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    orvik_job_progress(
        job, [](void*, int64_t, int64_t) { return 1; }, nullptr);
    EXPECT_EQ(run_memory(job, in), "");
    EXPECT_EQ(orvik_job_error_code(job), ORVIK_ERROR_CANCELLED);
    orvik_job_progress(job, nullptr, nullptr);
    EXPECT_NE(run_memory(job, in), "");
    EXPECT_EQ(orvik_job_error_code(job), ORVIK_OK);
    EXPECT_EQ(orvik_last_error_code(), ORVIK_OK);
    EXPECT_EQ(orvik_job_error_code(nullptr), ORVIK_OK);
}

// The typed report reads what the JSON says; unknown names, and a job not yet run, give -1.
TEST(Job, TypedReport) {
    Job job;
    EXPECT_EQ(orvik_job_report_int(job, "pages_stamped"), -1);
    EXPECT_EQ(orvik_job_report_flag(job, "ok"), -1);
    ASSERT_EQ(orvik_job_set(job, "pages", "2"), 1);
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    // A page tree whose /Count is wrong: one repair to report.
    std::string in = document(3);
    size_t count = in.find("/Count 3");
    ASSERT_NE(count, std::string::npos);
    in.replace(count, 8, "/Count 7");
    ASSERT_NE(run_memory(job, in), "") << orvik_job_error(job);
    EXPECT_EQ(orvik_job_report_int(job, "pages_stamped"), 1);
    EXPECT_EQ(orvik_job_report_flag(job, "ok"), 1);
    EXPECT_EQ(orvik_job_report_flag(job, "incremental"), 0);
    EXPECT_EQ(orvik_job_report_flag(job, "encryption_kept"), 0);
    EXPECT_EQ(orvik_job_report_flag(job, "signatures_broken"), 0);
    std::string json = orvik_job_report(job);
    for (const char* name : {"lengths_fixed", "page_counts_fixed", "balancing_added"}) {
        int64_t v = orvik_job_report_int(job, name);
        EXPECT_EQ(v, orvik_job_report_int(job, (std::string("repairs.") + name).c_str()));
        EXPECT_NE(json.find("\"" + std::string(name) + "\":" + std::to_string(v)),
                  std::string::npos)
            << name << " " << json;
    }
    EXPECT_EQ(orvik_job_report_int(job, "page_counts_fixed"), 1);
    EXPECT_EQ(orvik_job_report_flag(job, "repairs.xref_rebuilt"),
              json.find("\"xref_rebuilt\":true") != std::string::npos);
    EXPECT_EQ(orvik_job_report_int(job, "bogus"), -1);
    EXPECT_EQ(orvik_job_report_flag(job, "pages_stamped"), -1);
    EXPECT_EQ(orvik_job_report_int(job, nullptr), -1);
    EXPECT_EQ(orvik_job_report_flag(nullptr, "ok"), -1);
    EXPECT_STREQ(orvik_version(), ORVIK_VERSION_STRING);
}

// A stamp PDF from memory draws what the same file does.
TEST(Job, StampPdfFromMemory) {
    ts::TempDir dir;
    std::string in = document(2);
    Job marker;
    ASSERT_EQ(orvik_job_stamp_text(marker, "MARK"), 1);
    std::string stamp = run_memory(marker, document(1));
    ts::write_file(dir.file("stamp.pdf"), stamp);
    Job from_file, from_memory;
    ASSERT_EQ(orvik_job_stamp_pdf(from_file, dir.file("stamp.pdf").c_str()), 1);
    ASSERT_EQ(orvik_job_stamp_pdf_data(from_memory, stamp.data(), stamp.size()), 1);
    std::string a = run_memory(from_file, in), b = run_memory(from_memory, in);
    ASSERT_NE(b, "") << orvik_job_error(from_memory);
    ts::write_file(dir.file("a.pdf"), a);
    ts::write_file(dir.file("b.pdf"), b);
    EXPECT_TRUE(ts::qpdf_clean(dir.file("b.pdf")));
    EXPECT_EQ(ts::pdf_text(dir.file("a.pdf")), ts::pdf_text(dir.file("b.pdf")));
    EXPECT_NE(ts::pdf_text(dir.file("b.pdf"), 2).find("MARK"), std::string::npos);
    // Bytes that are no PDF: the message names the memory, the code says what failed.
    ASSERT_EQ(orvik_job_stamp_pdf_data(from_memory, "nothing", 7), 1);
    EXPECT_EQ(run_memory(from_memory, in), "");
    EXPECT_EQ(std::string(orvik_job_error(from_memory)).find("cannot open stamp file <memory>"), 0u)
        << orvik_job_error(from_memory);
    EXPECT_EQ(orvik_job_error_code(from_memory), ORVIK_ERROR_NOT_PDF);
    EXPECT_EQ(orvik_job_stamp_pdf_data(from_memory, nullptr, 5), 0);
    EXPECT_EQ(orvik_job_error_code(from_memory), ORVIK_ERROR_USAGE);
}

// A memory run gives the bytes the file run writes, for text and for a picture, and one job
// runs any number of times.
TEST(Job, MemoryRunMatchesFileRun) {
    ts::TempDir dir;
    std::string in = document(3);
    ts::write_file(dir.file("in.pdf"), in);
    std::vector<uint8_t> rgba(4 * 6 * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<uint8_t>(i * 37);
    size_t png_len = 0;
    uint8_t* png = ko_png_encode(6, 4, rgba.data(), &png_len);
    ASSERT_NE(png, nullptr);
    std::string png_bytes(reinterpret_cast<const char*>(png), png_len);
    std::free(png);
    ts::write_file(dir.file("pic.png"), png_bytes);

    Job text, image;
    ASSERT_EQ(orvik_job_stamp_text(text, "Hello\nworld"), 1);
    for (const char* opt : {"anchor=top-right", "color=#0000ff", "shared", "pages=1,3"}) {
        std::string o = opt;
        size_t eq = o.find('=');
        ASSERT_EQ(orvik_job_set(text, o.substr(0, eq).c_str(),
                                eq == std::string::npos ? nullptr : o.c_str() + eq + 1),
                  1);
    }
    ASSERT_EQ(orvik_job_stamp_image(image, dir.file("pic.png").c_str()), 1);
    ASSERT_EQ(orvik_job_set(image, "opacity", "0.4"), 1);
    Job image_mem;
    ASSERT_EQ(orvik_job_stamp_image_data(image_mem, png_bytes.data(), png_bytes.size()), 1);
    ASSERT_EQ(orvik_job_set(image_mem, "opacity", "0.4"), 1);

    Job appended;
    ASSERT_EQ(orvik_job_stamp_text(appended, "Appended"), 1);
    ASSERT_EQ(orvik_job_set(appended, "incremental", nullptr), 1);
    // The pages record the moment of the stamp: every run shows the same one.
    for (orvik_job* job : {text.j, image.j, image_mem.j, appended.j})
        ASSERT_EQ(orvik_job_set(job, "time", "2027-01-01T09:30:00Z"), 1);

    for (orvik_job* job : {text.j, image.j, appended.j}) {
        std::string out = dir.file("out.pdf");
        ASSERT_EQ(orvik_job_run(job, dir.file("in.pdf").c_str(), out.c_str()), 1)
            << orvik_job_error(job);
        std::string file_bytes = ts::without_id(ts::read_file(out));
        EXPECT_TRUE(ts::qpdf_clean(out));
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(ts::without_id(run_memory(job, in)), file_bytes) << orvik_job_error(job);
        if (job == image.j) {
            EXPECT_EQ(ts::without_id(run_memory(image_mem, in)), file_bytes)
                << orvik_job_error(image_mem);
        }
    }

    // A clone runs alone once its original is gone.
    orvik_job* clone = orvik_job_clone(image);
    ASSERT_NE(clone, nullptr);
    std::string expected = ts::without_id(run_memory(image, in));
    orvik_job_free(image.j);
    image.j = nullptr;
    EXPECT_EQ(ts::without_id(run_memory(clone, in)), expected);
    orvik_job_free(clone);

    // A failed memory run hands out nothing; a picture that cannot be read keeps the old one.
    void* out = reinterpret_cast<void*>(1);
    size_t n = 7;
    EXPECT_EQ(orvik_job_run_memory(text, "junk", 4, &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(orvik_job_error(text), "no PDF objects found in <memory>");
    EXPECT_EQ(orvik_job_stamp_image_data(image_mem, "GIF89a..", 8), 0);
    EXPECT_STREQ(orvik_job_error(image_mem),
                 "unsupported image format (must be PNG or JPEG): <memory>");
    EXPECT_NE(run_memory(image_mem, in), "");
}

struct Progress {
    int64_t cancel_at = -1;
    std::vector<std::pair<int64_t, int64_t>> calls;
};

int on_progress(void* user, int64_t done, int64_t total) {
    auto* p = static_cast<Progress*>(user);
    p->calls.emplace_back(done, total);
    return done == p->cancel_at;
}

// Pages composed on several threads: the same bytes as on one, progress in page order on the
// calling thread, and a cancel that stops the run, whatever the count.
TEST(Job, ThreadsChangeNothingButTheSpeed) {
    // 120 pages whose drawings are compressed (long enough for their blocks to be taken
    // over), compressed and unbalanced, or plain.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < 120; ++i) {
        kids += std::to_string(3 + 2 * i) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents " +
                       std::to_string(4 + 2 * i) + " 0 R >>");
        std::string ops;
        for (int k = 0; k < 40 * (i % 5); ++k)
            ops +=
                "q 1 0 0 1 " + std::to_string(k) + " " + std::to_string(i) + " cm 0 0 5 5 re f Q\n";
        ops += i % 3 == 1 ? "q BT /F1 12 Tf (open) Tj" : "BT /F1 12 Tf (p) Tj ET";
        objs.push_back(i % 3 == 2 ? ts::stream_obj("", ops)
                                  : ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress(ops)));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 120 >>";
    const std::string in = ts::make_pdf(objs);
    Job job;
    ASSERT_EQ(orvik_job_stamp_text(job, "Page {page} of {pages}"), 1);
    ASSERT_EQ(orvik_job_set(job, "placeholders", nullptr), 1);
    ASSERT_EQ(orvik_job_set(job, "time", "2026-06-01T12:00:00Z"), 1);
    const std::string one = ts::without_id(run_memory(job, in));
    ASSERT_NE(one, "") << orvik_job_error(job);
    const auto caller = std::this_thread::get_id();
    struct Seen {
        std::vector<int64_t> done;
        bool other_thread = false;
        std::thread::id caller;
        int64_t cancel_at = -1;
    };
    for (const char* threads : {"2", "5", "16"}) {
        ASSERT_EQ(orvik_job_set(job, "threads", threads), 1);
        Seen seen;
        seen.caller = caller;
        orvik_job_progress(
            job,
            [](void* user, int64_t done, int64_t) {
                auto* s = static_cast<Seen*>(user);
                s->done.push_back(done);
                s->other_thread = s->other_thread || std::this_thread::get_id() != s->caller;
                return done == s->cancel_at ? 1 : 0;
            },
            &seen);
        EXPECT_EQ(ts::without_id(run_memory(job, in)), one) << threads;
        ASSERT_EQ(seen.done.size(), 120u) << threads;
        for (size_t k = 0; k < seen.done.size(); ++k)
            EXPECT_EQ(seen.done[k], static_cast<int64_t>(k + 1));
        EXPECT_FALSE(seen.other_thread) << threads;

        seen = Seen();
        seen.caller = caller;
        seen.cancel_at = 37;
        EXPECT_EQ(run_memory(job, in), "") << threads;
        EXPECT_STREQ(orvik_job_error(job), "cancelled");
        EXPECT_EQ(seen.done.size(), 37u);
        orvik_job_progress(job, nullptr, nullptr);
    }
    for (const char* bad : {"0", "-1", "257", "two"})
        EXPECT_EQ(orvik_job_set(job, "threads", bad), 0) << bad;
}

// A run cancelled at page 5 of 100 writes nothing and keeps what was at the output.
TEST(Job, CancelAtPageFive) {
    ts::TempDir dir;
    ts::write_file(dir.file("in.pdf"), document(100));
    ts::write_file(dir.file("out.pdf"), "old");
    Job job;
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    Progress p;
    p.cancel_at = 5;
    orvik_job_progress(job, on_progress, &p);
    EXPECT_EQ(orvik_job_run(job, dir.file("in.pdf").c_str(), dir.file("out.pdf").c_str()), 0);
    EXPECT_STREQ(orvik_job_error(job), "cancelled");
    EXPECT_STREQ(orvik_last_error(), "cancelled");
    ASSERT_EQ(p.calls.size(), 5u);
    for (size_t k = 0; k < p.calls.size(); ++k)
        EXPECT_EQ(p.calls[k], std::make_pair(static_cast<int64_t>(k + 1), int64_t{100}));
    EXPECT_EQ(ts::read_file(dir.file("out.pdf")), "old");
    EXPECT_EQ(ts::names_in(dir.path).size(), 2u); // no temporary file left
    EXPECT_NE(std::string(orvik_job_report(job)).find("\"ok\":false"), std::string::npos);

    // Not cancelled: every selected page is reported, the total being the selection.
    p = Progress();
    ASSERT_EQ(orvik_job_set(job, "pages", "10-19"), 1);
    ASSERT_NE(run_memory(job, document(100)), "") << orvik_job_error(job);
    ASSERT_EQ(p.calls.size(), 10u);
    EXPECT_EQ(p.calls.back(), std::make_pair(int64_t{10}, int64_t{10}));
}

// The corpus PDFs the manifest lists with the feature (a pattern) and without any of the
// `unlike` features; encrypted ones are always left out.
std::vector<std::string> corpus_files(const std::string& feature, const std::string& unlike = "") {
    std::string list;
    ts::run("awk -F'\\t' '$4 ~ /(^|,)(" + feature + ")(,|$)/ && $4 !~ /encrypted|password" +
                (unlike.empty() ? "" : "|" + unlike) + "/ && $1 ~ /^pdf\\// {print $1}' '" +
                std::string(ORVIK_CORPUS) + "/MANIFEST.tsv' 2>/dev/null",
            &list);
    std::vector<std::string> out;
    for (size_t at = 0, nl; at < list.size(); at = nl + 1) {
        nl = list.find('\n', at);
        if (nl == std::string::npos)
            nl = list.size();
        if (nl > at)
            out.push_back(std::string(ORVIK_CORPUS) + "/" + list.substr(at, nl - at));
    }
    return out;
}

// The report's keys, for a clean document and for corpus files the reader had to mend.
TEST(Job, Report) {
    Job job;
    EXPECT_STREQ(orvik_job_report(job), "{}");
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    ASSERT_NE(run_memory(job, document(4)), "");
    EXPECT_STREQ(
        orvik_job_report(job),
        "{\"ok\":true,\"error\":\"\",\"pages_stamped\":4,\"pages\":4,\"output\":\"rewrite\","
        "\"signatures_broken\":false,\"certification_broken\":false,\"encryption_kept\":false,"
        "\"permissions_altered\":false,\"dry_run\":false,\"pages_total\":4,\"signed\":false,"
        "\"encrypted\":false,\"pdfa\":null,\"notes\":[],\"repairs\":{\"xref_rebuilt\":false,"
        "\"lengths_fixed\":0,\"page_counts_fixed\":0,\"pages_found_by_type\":false,"
        "\"balancing_added\":0}}");

    // Damage of our own making: a wrong /Count, a wrong /Length, unbalanced content, and a
    // cross-reference table pointing nowhere.
    std::string bad = ts::make_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                                    "<< /Type /Pages /Kids [3 0 R] /Count 7 >>",
                                    "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                                    ts::stream_obj("", "q q 1 0 0 RG"),
                                    "<< /Length 99 >>\nstream\nabc\nendstream"});
    size_t xref = bad.rfind("startxref\n");
    ASSERT_NE(xref, std::string::npos);
    bad.replace(xref + 10, bad.find('\n', xref + 10) - xref - 10, "20");
    ASSERT_NE(run_memory(job, bad), "") << orvik_job_error(job);
    std::string r = orvik_job_report(job);
    for (const char* key :
         {"\"xref_rebuilt\":true", "\"lengths_fixed\":1", "\"page_counts_fixed\":1",
          "\"balancing_added\":1", "\"pages_found_by_type\":false", "\"pages_stamped\":1"})
        EXPECT_NE(r.find(key), std::string::npos) << key << " in " << r;

    // Real files: those whose table qpdf had to rebuild, those whose /Count is wrong; a file
    // the reader refuses has nothing to report, but most of them are stamped and mended.
    for (auto [feature, key] : {std::pair{"xref-reconstructed", "\"xref_rebuilt\":true"},
                                std::pair{"count-mismatch", "\"page_counts_fixed\":1"}}) {
        std::vector<std::string> files = corpus_files(feature);
        if (files.empty())
            GTEST_SKIP() << "no corpus file with " << feature;
        ts::TempDir dir;
        size_t mended = 0;
        for (const std::string& f : files) {
            if (!orvik_job_run(job, f.c_str(), dir.file("o.pdf").c_str()))
                continue;
            r = orvik_job_report(job);
            mended += r.find(key) != std::string::npos;
        }
        EXPECT_GE(mended * 2, files.size()) << feature;
    }
    // Files that every reader opens without a warning report no mended table.
    for (const std::string& f :
         corpus_files("xref-table|xref-stream", "broken|warnings|reconstructed|incremental")) {
        ts::TempDir dir;
        if (orvik_job_run(job, f.c_str(), dir.file("o.pdf").c_str())) {
            EXPECT_NE(std::string(orvik_job_report(job)).find("\"xref_rebuilt\":false"),
                      std::string::npos)
                << f;
        }
    }
}

// Sixteen threads, each with jobs of its own, get what one thread gets.
TEST(Job, ThreadsWithTheirOwnJobs) {
    std::string in = document(6);
    const char* anchors[] = {"top-left", "center", "bottom-right", "top"};
    std::vector<std::string> expected;
    // Each output records the moment of its stamp: every run shows the same one.
    const char* when = "2027-01-01T09:30:00Z";
    for (const char* a : anchors) {
        Job job;
        orvik_job_set(job, "anchor", a);
        orvik_job_set(job, "time", when);
        orvik_job_stamp_text(job, a);
        expected.push_back(ts::without_id(run_memory(job, in)));
        ASSERT_NE(expected.back(), "");
    }
    std::vector<int> wrong(16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                size_t k = static_cast<size_t>(t + round) % 4;
                Job job;
                orvik_job_set(job, "anchor", anchors[k]);
                orvik_job_set(job, "time", when);
                orvik_job_stamp_text(job, anchors[k]);
                Progress p;
                orvik_job_progress(job, on_progress, &p);
                if (ts::without_id(run_memory(job, in)) != expected[k] || p.calls.size() != 6)
                    ++wrong[static_cast<size_t>(t)];
                // A failure in this thread stays this thread's and this job's.
                if (orvik_job_set(job, "size", "-1") ||
                    std::string(orvik_last_error()) != "bad value for --size: -1 (1 to 10000)")
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 16; ++t)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

} // namespace
