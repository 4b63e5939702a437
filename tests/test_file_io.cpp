// test_file_io.cpp: the input file and the output file of a run through the job interface: an
// input that changes during the call fails the run and leaves every file as it was; the runs
// of an output copied from the input file in the kernel give the bytes a run in memory gives.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

namespace {

// A document of n pages; each page draws a form whose stream holds `data_len` bytes, so that a
// long one goes to the output as a run of the input.
std::string document(int n, size_t data_len) {
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        int page = 3 + 3 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << "
                       "/XObject << /Fm1 " +
                       std::to_string(page + 2) + " 0 R >> >> /Contents " +
                       std::to_string(page + 1) + " 0 R >>");
        objs.push_back(ts::stream_obj("", "/Fm1 Do"));
        std::string form = "0 0 m 10 10 l S\n%";
        while (form.size() < data_len) {
            x = x * 1103515245u + 12345u;
            form += static_cast<char>('A' + (x >> 16) % 26); // a comment the form never draws
        }
        objs.push_back(ts::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", form));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return ts::make_pdf(objs);
}

using ts::Job;

// How another program changes the input while it is being stamped.
enum class Change { rewrite_longer, rewrite_same_size, replace_by_rename };

struct Changer {
    std::string path;
    Change how;
    std::string now; // the input's bytes after the change
    bool done = false;
};

int change_input(void* user, int64_t, int64_t) {
    auto* c = static_cast<Changer*>(user);
    if (c->done)
        return 0;
    c->done = true;
    const std::string old = ts::read_file(c->path);
    switch (c->how) {
    case Change::rewrite_longer: // truncated, then written anew
        c->now = old + "% appended\n";
        ts::write_file(c->path, c->now);
        break;
    case Change::rewrite_same_size: {
        c->now = old;
        c->now[c->now.size() - 2] = '\n';
        ts::write_file(c->path, c->now);
        // A fixed time, far from the one the file had: the change shows even where the system
        // keeps coarse times.
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, c->path.c_str(), times, 0);
        break;
    }
    case Change::replace_by_rename:
        c->now = old;
        ts::write_file(c->path + ".new", c->now);
        std::rename((c->path + ".new").c_str(), c->path.c_str());
        break;
    }
    return 0;
}

struct ChangeCase {
    const char* name;
    Change how;
    bool incremental;
    size_t data_len;      // long page streams go to the output as runs of the input file
    bool in_place;        // the output is the input
    bool old_output;      // a file is at the output path before the run
    bool replace = false; // the input holds a stamp, which the run replaces
};

class ChangedDuringCall : public ::testing::TestWithParam<ChangeCase> {};

// The run fails with the input's path and its own code, writes nothing, leaves no temporary
// file, and leaves the input as the other program wrote it.
TEST_P(ChangedDuringCall, FailsAndWritesNothing) {
    const ChangeCase& c = GetParam();
    ts::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = c.in_place ? in : dir.file("out.pdf");
    ts::write_file(in, document(3, c.data_len));
    if (c.old_output)
        ts::write_file(out, "old");
    Job job;
    ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
    if (c.incremental) {
        ASSERT_EQ(orvik_job_set(job, "incremental", nullptr), 1);
    }
    if (c.replace) {
        // The stamp to replace; the new one is made from the input's bytes in memory.
        const std::string stamped = dir.file("stamped.pdf");
        ASSERT_EQ(orvik_job_run(job, in.c_str(), stamped.c_str()), 1) << orvik_job_error(job);
        ASSERT_EQ(std::rename(stamped.c_str(), in.c_str()), 0);
        ASSERT_EQ(orvik_job_set(job, "replace", nullptr), 1);
    }
    Changer changer{in, c.how, "", false};
    orvik_job_progress(job, change_input, &changer);

    EXPECT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 0);
    EXPECT_EQ(std::string(orvik_job_error(job)), in + " changed while it was being stamped");
    EXPECT_EQ(orvik_job_error_code(job), ORVIK_ERROR_CHANGED_DURING_CALL);
    EXPECT_EQ(orvik_last_error_code(), ORVIK_ERROR_CHANGED_DURING_CALL);
    EXPECT_EQ(ts::read_file(in), changer.now);
    if (!c.in_place) {
        if (c.old_output)
            EXPECT_EQ(ts::read_file(out), "old");
        else
            EXPECT_FALSE(ts::file_exists(out));
    }
    const size_t files = 1 + (!c.in_place && c.old_output ? 1 : 0);
    EXPECT_EQ(ts::names_in(dir.path).size(), files); // no temporary file left

    // Unchanged, the same run succeeds.
    orvik_job_progress(job, nullptr, nullptr);
    EXPECT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 1) << orvik_job_error(job);
    EXPECT_TRUE(ts::qpdf_clean(out));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ChangedDuringCall,
    ::testing::Values(
        ChangeCase{"rewrite_longer", Change::rewrite_longer, false, 100, false, false},
        ChangeCase{"rewrite_same_size", Change::rewrite_same_size, false, 100, false, true},
        ChangeCase{"replace_by_rename", Change::replace_by_rename, false, 100, false, false},
        ChangeCase{"rewrite_long_streams", Change::rewrite_longer, false, 300000, false, true},
        ChangeCase{"rewrite_in_place", Change::rewrite_longer, false, 100, true, false},
        ChangeCase{"incremental_longer", Change::rewrite_longer, true, 100, false, false},
        ChangeCase{"incremental_same_size", Change::rewrite_same_size, true, 300000, false, true},
        ChangeCase{"incremental_rename", Change::replace_by_rename, true, 100, false, false},
        ChangeCase{"incremental_in_place", Change::rewrite_same_size, true, 300000, true, false},
        ChangeCase{"replace_longer", Change::rewrite_longer, false, 100, false, true, true},
        ChangeCase{"replace_rename", Change::replace_by_rename, false, 300000, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The output's runs copied from the input file are the bytes a run in memory writes, for a
// full rewrite and an update, into a folder on the input's file system and, where there is
// one, on another (where the kernel may refuse to copy, and memory serves).
TEST(KernelCopy, SameBytesAsMemory) {
    const std::string pdf = document(4, 300000);
    ts::TempDir dir;
    std::vector<std::string> out_dirs = {dir.path};
    struct stat shm;
    if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0)
        out_dirs.push_back("/dev/shm");
    const std::string in = dir.file("in.pdf");
    ts::write_file(in, pdf);
    for (bool incremental : {false, true}) {
        Job job;
        ASSERT_EQ(orvik_job_stamp_text(job, "x"), 1);
        ASSERT_EQ(orvik_job_set(job, "time", "2024-05-06T07:08:09"), 1);
        if (incremental) {
            ASSERT_EQ(orvik_job_set(job, "incremental", nullptr), 1);
        }
        void* mem = nullptr;
        size_t mem_len = 0;
        ASSERT_EQ(orvik_job_run_memory(job, pdf.data(), pdf.size(), &mem, &mem_len), 1);
        const std::string expected(static_cast<const char*>(mem), mem_len);
        orvik_free(mem);
        for (const std::string& d : out_dirs) {
            const std::string out = d + "/orvik-kernel-copy-" + std::to_string(::getpid()) + ".pdf";
            ASSERT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 1) << orvik_job_error(job);
            const std::string got = ts::read_file(out);
            std::remove(out.c_str());
            EXPECT_TRUE(ts::without_id(got) == ts::without_id(expected))
                << d << (incremental ? " incremental" : " rewrite");
            if (incremental) {
                EXPECT_EQ(got.compare(0, pdf.size(), pdf), 0);
            }
        }
        const std::string out = dir.file("out.pdf");
        ts::write_file(out, expected);
        EXPECT_TRUE(ts::qpdf_clean(out));
    }
}

} // namespace
