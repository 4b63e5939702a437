// test_api.cpp: the exported interface: argument and load errors, the per-thread error text,
// and the shared library's symbol list and dependencies.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

struct LoadError {
    const char* name;
    std::string input;  // "" stands for a null path
    std::string output; // "" stands for a null path
    std::string expect; // exact message
};

class ApiErrors : public ::testing::Test {
  protected:
    ts::TempDir dir;
};

TEST_F(ApiErrors, ArgumentAndLoadStagesReportExactMessages) {
    ts::write_file(dir.file("empty.pdf"), "");
    ::mkdir(dir.file("folder.pdf").c_str(), 0755);
    ::mkfifo(dir.file("fifo.pdf").c_str(), 0644);
    std::string out = dir.file("out.pdf");
    const LoadError cases[] = {
        {"null input", "", out, "NULL path argument"},
        {"null output", dir.file("empty.pdf"), "", "NULL path argument"},
        {"missing", dir.file("missing.pdf"), out,
         "cannot open " + dir.file("missing.pdf") + ": No such file or directory"},
        {"empty", dir.file("empty.pdf"), out, "empty file: " + dir.file("empty.pdf")},
        {"directory", dir.file("folder.pdf"), out,
         "cannot open " + dir.file("folder.pdf") + ": Is a directory"},
        {"fifo", dir.file("fifo.pdf"), out,
         "cannot open " + dir.file("fifo.pdf") + ": Invalid argument"},
    };
    for (const auto& c : cases) {
        const char* in = c.input.empty() ? nullptr : c.input.c_str();
        const char* o = c.output.empty() ? nullptr : c.output.c_str();
        EXPECT_EQ(orvik_text(in, o, "x", 0, 0, 12, 0, 0, 0, 1, 0), 0) << c.name;
        EXPECT_EQ(std::string(orvik_last_error()), c.expect) << c.name;
        EXPECT_FALSE(ts::file_exists(out)) << c.name << ": nothing may be written";
    }
}

TEST_F(ApiErrors, UnreadableFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string p = dir.file("locked.pdf");
    ts::write_file(p, "%PDF-1.4\n");
    ::chmod(p.c_str(), 0);
    EXPECT_EQ(orvik_text(p.c_str(), dir.file("o.pdf").c_str(), "x", 0, 0, 0, 0, 0, 0, 1, 0), 0);
    EXPECT_EQ(std::string(orvik_last_error()), "cannot open " + p + ": Permission denied");
}

TEST_F(ApiErrors, LongPathIsCutCleanly) {
    // A path of 2000 bytes with a two-byte character across the cut at 1023 bytes: the
    // message "cannot open " and "/nonexistent/" take 25 bytes, so the character starts at
    // byte 1022.
    std::string p = "/nonexistent/" + std::string(997, 'a') + "\xc3\xa9" + std::string(990, 'b');
    EXPECT_EQ(orvik_text(p.c_str(), "/tmp/never.pdf", "x", 0, 0, 0, 0, 0, 0, 1, 0), 0);
    std::string msg = orvik_last_error();
    EXPECT_LE(msg.size(), 1023u);
    EXPECT_EQ(msg.rfind("cannot open /nonexistent/aaa", 0), 0u);
    EXPECT_EQ(msg.size(), 1022u) << "the split character is left out whole";
    EXPECT_EQ(msg.back(), 'a');
}

TEST_F(ApiErrors, PageListAndNumbersAreChecked) {
    const int32_t pages[] = {1};
    std::string in = dir.file("missing.pdf"), out = dir.file("out.pdf");
    EXPECT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "x", 0, 0, 0, 1, nullptr, 1), 0);
    EXPECT_STREQ(orvik_last_error(), "pages array cannot be NULL and page_count must be > 0");
    EXPECT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "x", 0, 0, 0, 1, pages, 0), 0);
    EXPECT_STREQ(orvik_last_error(), "pages array cannot be NULL and page_count must be > 0");
    EXPECT_EQ(orvik_text_pages(in.c_str(), out.c_str(), "x", 0, 0, 0, 1, pages, -3), 0);
    EXPECT_STREQ(orvik_last_error(), "pages array cannot be NULL and page_count must be > 0");
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float v : bad) {
        EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "x", v, 0, 0, 0, 0, 0, 1, 0), 0);
        EXPECT_STREQ(orvik_last_error(), "invalid number argument");
        EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "x", 0, 0, 0, 0, 0, 0, v, 0), 0);
        EXPECT_STREQ(orvik_last_error(), "invalid number argument");
        EXPECT_EQ(orvik_text(in.c_str(), out.c_str(), "x", 0, 0, 0, 0, 0, 0, 1, v), 0);
        EXPECT_STREQ(orvik_last_error(), "invalid number argument");
    }
    EXPECT_EQ(orvik_image(in.c_str(), out.c_str(), nullptr, 0, 0, 1, 1), 0);
    EXPECT_STREQ(orvik_last_error(), "NULL image_path");
}

TEST(Api, InitAndCleanupEmptyTheError) {
    EXPECT_EQ(orvik_text(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 1, 0), 0);
    EXPECT_STRNE(orvik_last_error(), "");
    EXPECT_EQ(orvik_init(), 1);
    EXPECT_STREQ(orvik_last_error(), "");
    EXPECT_EQ(orvik_text(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 1, 0), 0);
    orvik_cleanup();
    EXPECT_STREQ(orvik_last_error(), "");
    EXPECT_NE(orvik_last_error(), nullptr);
}

// The shared library as a host program sees it.
struct SharedLib {
    // Never closed: the library's runtime keeps a buffer for exceptions, which a leak
    // checker would report once the library is unmapped.
    void* handle = dlopen(ORVIK_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    template <class F> F get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

// The seven functions and the job interface, exactly as the version script lists them, each
// with the version node ORVIK_1.0 as its default version; nothing else is exported.
TEST(SharedLibrary, ExportsExactlyTheVersionScript) {
    std::string out, listed, nodes;
    ASSERT_EQ(ts::run(std::string("nm -D --defined-only '") + ORVIK_SHARED_LIB +
                          "' | awk '$2 ~ /^[TtWwDdBbRrVviu]$/ {print $3}' | sort",
                      &out),
              0);
    ASSERT_EQ(ts::run(std::string("sed -n 's/^ *\\(orvik_[a-z_]*\\);$/\\1@@ORVIK_1.0/p' '") +
                          ORVIK_SOURCE_DIR + "/orvik.map' | sort",
                      &listed),
              0);
    EXPECT_EQ(out, listed);
    for (const char* name :
         {"orvik_cleanup@@ORVIK_1.0\n", "orvik_datetime@@ORVIK_1.0\n", "orvik_image@@ORVIK_1.0\n",
          "orvik_init@@ORVIK_1.0\n", "orvik_last_error@@ORVIK_1.0\n", "orvik_text@@ORVIK_1.0\n",
          "orvik_text_pages@@ORVIK_1.0\n", "orvik_job_set@@ORVIK_1.0\n", "orvik_free@@ORVIK_1.0\n",
          "orvik_version@@ORVIK_1.0\n", "orvik_job_error_code@@ORVIK_1.0\n"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
    // The version definitions: the file's own and ORVIK_1.0, no other.
    ASSERT_EQ(ts::run(std::string("readelf -V '") + ORVIK_SHARED_LIB +
                          "' | sed -n '/.gnu.version_d/,/.gnu.version_r/p' | grep -o 'Name: [^ ]*'",
                      &nodes),
              0);
    EXPECT_EQ(nodes, "Name: liborvik.so.1\nName: ORVIK_1.0\n");
}

TEST(SharedLibrary, NeedsOnlyLibcAndLibm) {
    std::string out;
    ASSERT_EQ(ts::run(std::string("readelf -d '") + ORVIK_SHARED_LIB + "' | grep NEEDED", &out), 0);
    bool sanitized = out.find("libasan") != std::string::npos ||
                     out.find("libubsan") != std::string::npos ||
                     out.find("libtsan") != std::string::npos;
    if (sanitized)
        GTEST_SKIP() << "sanitizer runtimes are linked in this build";
    for (const char* forbidden : {"libstdc++", "libgcc_s", "libz", "libpng", "libjpeg"})
        EXPECT_EQ(out.find(forbidden), std::string::npos) << forbidden << " in\n" << out;
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
}

TEST(SharedLibrary, ErrorTextIsPerThread) {
    SharedLib lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    using TextFn = int (*)(const char*, const char*, const char*, float, float, int32_t, int32_t,
                           int32_t, int32_t, float, float);
    using ErrFn = const char* (*)();
    auto text = lib.get<TextFn>("orvik_text");
    auto last_error = lib.get<ErrFn>("orvik_last_error");
    ASSERT_TRUE(text && last_error);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string path = "/nonexistent/thread-" + std::to_string(t) + ".pdf";
            std::string expect = "cannot open " + path + ": No such file or directory";
            int ok = 1;
            for (int k = 0; k < 200; ++k) {
                ok &= text(path.c_str(), "/tmp/never.pdf", "x", 0, 0, 0, 0, 0, 0, 1, 0) == 0;
                ok &= expect == last_error();
            }
            good[static_cast<size_t>(t)] = ok;
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(good[static_cast<size_t>(t)], 1) << "thread " << t;
}

} // namespace
