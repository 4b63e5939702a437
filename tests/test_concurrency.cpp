// test_concurrency.cpp: stamp calls from many threads at once give exactly what the same calls
// give one after another, and each thread reads its own failure from orvik_last_error.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jpeg/jpeg_codec.h"
#include "png/png_codec.h"
#include "test_support.h"

namespace {

constexpr int k_threads = 16;
constexpr int k_calls_per_thread = 50;

enum class Kind { text, pages, image, datetime, shaped };

// One call: which function, which input and picture, and a setting that tells calls apart.
struct CallSpec {
    Kind kind;
    const char* input;   // file name in the test folder
    const char* picture; // for images
    int variant;
    bool shared_output; // every call of this spec writes the same output file
};

const int32_t k_pages_ok[] = {2, 1};
const int32_t k_pages_bad[] = {1, 9};

const CallSpec k_specs[] = {
    {Kind::text, "a.pdf", nullptr, 0, false},
    {Kind::text, "b.pdf", nullptr, 1, false},
    {Kind::text, "a.pdf", nullptr, 2, true},
    {Kind::pages, "a.pdf", nullptr, 0, false},
    {Kind::pages, "b.pdf", nullptr, 1, false}, // page 9 of 3: fails
    {Kind::image, "a.pdf", "pic.png", 0, false},
    {Kind::image, "b.pdf", "pic.jpg", 1, false},
    {Kind::image, "a.pdf", "bad.png", 0, false}, // fails in the picture
    {Kind::datetime, "b.pdf", nullptr, 0, false},
    {Kind::text, "missing.pdf", nullptr, 0, false}, // fails to open
    {Kind::text, "garbage.pdf", nullptr, 0, false}, // fails: no objects
    {Kind::datetime, "c.pdf", nullptr, 1, false},   // a larger document
    {Kind::image, "c.pdf", "pic.png", 1, false},
    // Shaped text: the shaping libraries are loaded by whichever call comes first.
    {Kind::shaped, "c.pdf", nullptr, 0, false},
    {Kind::shaped, "a.pdf", nullptr, 1, false},
};
constexpr int k_spec_count = sizeof k_specs / sizeof k_specs[0];

struct Outcome {
    int rc = -1;
    std::string message; // with the output path replaced by "OUT"
    std::string output;  // the file's bytes without its /ID, "" when none was written
};

class Concurrency : public ::testing::Test {
  protected:
    ts::TempDir dir;

    void SetUp() override {
        auto page = [](int n) {
            return "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(n) + " 0 R >>";
        };
        std::vector<std::string> objs = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 "
            "/MediaBox [0 0 400 300] >>",
            page(6),
            page(6),
            page(7),
            ts::stream_obj("/Filter /FlateDecode", ts::zlib_compress("0 0 m 50 50 l S")),
            ts::stream_obj("", "1 0 0 rg 5 5 20 20 re f")};
        ts::write_file(dir.file("a.pdf"), ts::make_pdf(objs));
        objs[1] = "<< /Type /Pages /Kids [5 0 R 4 0 R 3 0 R] /Count 3 >>";
        ts::write_file(dir.file("b.pdf"), ts::make_pdf(objs));
        // 60 pages, each with its own content stream.
        std::vector<std::string> many = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
        std::string kids;
        for (int i = 0; i < 60; ++i) {
            int n = 3 + 2 * i;
            kids += std::to_string(n) + " 0 R ";
            many.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(n + 1) +
                           " 0 R >>");
            many.push_back(
                ts::stream_obj("/Filter /FlateDecode",
                               ts::zlib_compress("BT /F1 9 Tf (" + std::to_string(i) + ") Tj ET")));
        }
        many[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 60 >>";
        ts::write_file(dir.file("c.pdf"), ts::make_pdf(many));
        ts::write_file(dir.file("garbage.pdf"), "%PDF-1.4\nnothing here\n");
        ts::write_file(dir.file("bad.png"), "\x89PNG\r\n\x1a\nshort");
        std::vector<uint8_t> rgba(32 * 20 * 4);
        for (size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<uint8_t>(i * 13 + (i % 4 == 3 ? 100 : 0));
        ASSERT_EQ(ko_png_write(dir.file("pic.png").c_str(), 32, 20, rgba.data()), 1);
        ASSERT_EQ(ko_jpeg_write(dir.file("pic.jpg").c_str(), 32, 20, rgba.data()), 1);
    }

    int call(const CallSpec& s, const std::string& out) const {
        std::string in = dir.file(s.input);
        switch (s.kind) {
        case Kind::text:
            return orvik_text(in.c_str(), out.c_str(), s.variant ? "Zwei\nZeilen" : "Eins",
                              10.0f * s.variant, 20, 10 + s.variant, 255, 10 * s.variant, 0, 0.5f,
                              15.0f * s.variant);
        case Kind::pages:
            return orvik_text_pages(in.c_str(), out.c_str(), "listed", 5, 5, 8, 1,
                                    s.variant ? k_pages_bad : k_pages_ok, 2);
        case Kind::image:
            return orvik_image(in.c_str(), out.c_str(), dir.file(s.picture).c_str(), 3, 4,
                               s.variant ? 0.5f : 2.0f, s.variant ? 1.0f : 0.4f);
        case Kind::datetime:
            // Literal text only, so that the result does not depend on the moment of the call.
            return orvik_datetime(in.c_str(), out.c_str(), s.variant ? "%% approved" : "%%", 30, 30,
                                  9);
        case Kind::shaped: {
            const char* font = s.variant ? "/usr/share/fonts/truetype/noto/NotoSansDevanagari-"
                                           "Regular.ttf"
                                         : "/usr/share/fonts/truetype/noto/NotoNaskhArabic-"
                                           "Regular.ttf";
            orvik_job* job = orvik_job_new();
            int rc =
                job && orvik_job_set(job, "font", font) &&
                orvik_job_set(job, "placeholders", nullptr) &&
                orvik_job_stamp_text(job, s.variant ? "पृष्ठ {page} क्षत्रिय" : "صفحة {page} بِسْمِ لا") &&
                orvik_job_run(job, in.c_str(), out.c_str());
            orvik_job_free(job);
            return rc;
        }
        }
        return -1;
    }

    Outcome run(const CallSpec& s, const std::string& out) const {
        Outcome o;
        o.rc = call(s, out);
        o.message = orvik_last_error(); // read at once: it must be this call's own
        for (size_t at; (at = o.message.find(out)) != std::string::npos;)
            o.message.replace(at, out.size(), "OUT");
        if (!s.shared_output && ts::file_exists(out))
            o.output = ts::without_id(ts::undated(ts::read_file(out)));
        return o;
    }

    std::string output_path(const CallSpec& s, int thread, int call_no) const {
        if (s.shared_output)
            return dir.file("shared.pdf");
        return dir.file("out-" + std::to_string(thread) + "-" + std::to_string(call_no) + ".pdf");
    }
};

TEST_F(Concurrency, SixteenThreadsGiveTheSerialResults) {
    // The serial reference: each kind of call once, on a thread of its own so that nothing is
    // left over in the error text of the main thread.
    std::vector<Outcome> expected(k_spec_count);
    std::thread([&] {
        for (int i = 0; i < k_spec_count; ++i) {
            expected[i] = run(k_specs[i], dir.file("serial-" + std::to_string(i) + ".pdf"));
            if (k_specs[i].shared_output)
                expected[i].output = ts::without_id(
                    ts::undated(ts::read_file(dir.file("serial-" + std::to_string(i) + ".pdf"))));
        }
    }).join();
    int failing = 0;
    for (int i = 0; i < k_spec_count; ++i) {
        failing += expected[i].rc == 0;
        EXPECT_EQ(expected[i].rc == 0, !expected[i].message.empty()) << i;
        EXPECT_EQ(expected[i].rc == 1, !expected[i].output.empty()) << i;
    }
    ASSERT_GE(failing, 4);
    ASSERT_GE(k_spec_count - failing, 8);

    // Each thread walks the table from its own starting point, so the same call runs on
    // several threads at the same moment and neighbouring calls differ.
    std::vector<std::vector<Outcome>> got(k_threads, std::vector<Outcome>(k_calls_per_thread));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < k_threads) {
            }
            for (int c = 0; c < k_calls_per_thread; ++c) {
                const CallSpec& s = k_specs[(t * 5 + c) % k_spec_count];
                got[t][c] = run(s, output_path(s, t, c));
            }
        });
    }
    for (std::thread& th : threads)
        th.join();

    for (int t = 0; t < k_threads; ++t) {
        for (int c = 0; c < k_calls_per_thread; ++c) {
            const int i = (t * 5 + c) % k_spec_count;
            const Outcome& e = expected[i];
            const Outcome& g = got[t][c];
            EXPECT_EQ(g.rc, e.rc) << "thread " << t << " call " << c;
            EXPECT_EQ(g.message, e.message) << "thread " << t << " call " << c;
            if (!k_specs[i].shared_output) {
                EXPECT_TRUE(g.output == e.output)
                    << "thread " << t << " call " << c << ": output differs from the serial one";
            }
        }
    }
    // The file all threads replaced holds one complete copy, and nothing else is left over.
    for (int i = 0; i < k_spec_count; ++i) {
        if (k_specs[i].shared_output) {
            EXPECT_TRUE(ts::without_id(ts::undated(ts::read_file(dir.file("shared.pdf")))) ==
                        expected[i].output);
        }
    }
    std::set<std::string> names;
    if (DIR* d = opendir(dir.path.c_str())) {
        while (dirent* ent = readdir(d))
            names.insert(ent->d_name);
        closedir(d);
    }
    for (const std::string& n : names) {
        EXPECT_TRUE(n.find(".tmp") == std::string::npos) << "temporary file left: " << n;
    }
}

} // namespace
