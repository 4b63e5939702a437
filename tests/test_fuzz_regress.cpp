// test_fuzz_regress.cpp: the fuzz harnesses' bodies, built with the ordinary compiler, replayed
// over the inputs that once broke them (tests/data/fuzz/<harness>/) and over their seeds. Each
// input runs in a child process, so a harness that traps fails the test with the file's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

// The harnesses' entry points, renamed for this binary (tests/hardening.cmake).
extern "C" int fuzz_load_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_stamp_one_input(const uint8_t* data, size_t size);
extern "C" int fuzz_png_one_input(const uint8_t* data, size_t size);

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
        {"fuzz_png", fuzz_png_one_input, {fixtures + "fuzz_png"}},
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

} // namespace
