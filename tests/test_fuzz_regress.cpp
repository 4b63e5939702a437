// test_fuzz_regress.cpp: the fuzz harnesses' bodies, built with the ordinary compiler, replayed
// over the inputs that once broke them (tests/data/fuzz/<harness>/) and over their seeds. Each
// input runs in a child process, so a harness that traps fails the test with the file's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

// The harnesses' entry points, renamed for this binary (tests/hardening.cmake).
extern "C" int fuzz_load_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_stamp_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_png_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_job_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_font_names_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_shape_one_input(const uint8_t* data, size_t size);

namespace {

using Harness = int (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Harness run;
    std::vector<std::string> dirs;
};

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return files;
}

// True when the harness returns normally on the bytes, in a child of its own.
bool survives(Harness run, const std::string& bytes) {
    pid_t pid = ::fork();
    if (pid == 0) {
        run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(FuzzRegress, OldCrashersAndSeedsPassEveryHarness) {
    const std::string fixtures = std::string(ORVIK_TEST_DATA) + "/fuzz/";
    const std::string seeds = ORVIK_FUZZ_SEEDS;
    const Target targets[] = {
        {"fuzz_load", fuzz_load_one_input, {fixtures + "fuzz_load", seeds + "/pdf"}},
        {"fuzz_stamp", fuzz_stamp_one_input, {fixtures + "fuzz_stamp", seeds + "/pdf"}},
        {"fuzz_png", fuzz_png_one_input, {fixtures + "fuzz_png", seeds + "/png"}},
        {"fuzz_job", fuzz_job_one_input, {fixtures + "fuzz_job", seeds + "/job"}},
        {"fuzz_font_names",
         fuzz_font_names_one_input,
         {fixtures + "fuzz_font_names", seeds + "/font_names", seeds + "/font"}},
        {"fuzz_shape", fuzz_shape_one_input, {fixtures + "fuzz_shape", seeds + "/shape"}},
    };
    // One harmless input first, here in the parent: whatever a harness sets up on first use
    // (the stamp harness's work folder) is then shared by the children and removed at exit.
    const std::string warm_up = "%PDF-1.4\n\x01";
    for (const Target& t : targets)
        t.run(reinterpret_cast<const uint8_t*>(warm_up.data()), warm_up.size());
    size_t replayed = 0;
    for (const Target& t : targets) {
        for (const std::string& dir : t.dirs) {
            for (const std::string& file : files_in(dir)) {
                EXPECT_TRUE(survives(t.run, ts::read_file(file))) << t.name << " on " << file;
                ++replayed;
            }
        }
    }
    EXPECT_GT(replayed, 0u);
}

// A stamp may leave a damaged input damaged, never make it worse: each output of the stamp
// harness over the kept inputs and the seeds has no qpdf errors that its own input lacks.
TEST(FuzzRegress, StampOutputsHaveNoQpdfErrorsTheirInputsLack) {
    if (!ts::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    const std::string warm_up = "%PDF-1.4\n\x01";
    fuzz_stamp_one_input(reinterpret_cast<const uint8_t*>(warm_up.data()), warm_up.size());
    ts::TempDir dir;
    std::vector<std::string> inputs = files_in(std::string(ORVIK_TEST_DATA) + "/fuzz/fuzz_stamp");
    for (const std::string& seed : files_in(std::string(ORVIK_FUZZ_SEEDS) + "/pdf"))
        inputs.push_back(seed);
    size_t checked = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        // Each input keeps its output and its input in a folder of its own.
        const std::string keep = dir.file(std::to_string(k));
        ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
        const std::string bytes = ts::read_file(inputs[k]);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("ORVIK_FUZZ_KEEP_OUTPUT", keep.c_str(), 1);
            fuzz_stamp_one_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        for (const std::string& name : ts::names_in(keep)) {
            const size_t dot = name.rfind(".out.pdf");
            if (dot == std::string::npos || dot + 8 != name.size())
                continue;
            const std::string out = keep + "/" + name;
            const std::string in = keep + "/" + name.substr(0, dot) + ".in.pdf";
            std::string report;
            const int out_rc = ts::run("qpdf --check '" + out + "' 2>&1", &report);
            const int in_rc = ts::run("qpdf --check '" + in + "' >/dev/null 2>&1");
            EXPECT_FALSE(out_rc == 2 && in_rc != 2) << inputs[k] << ":\n" << report;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

} // namespace
