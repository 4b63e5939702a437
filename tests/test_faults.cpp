// test_faults.cpp: what the file system can do to a stamp call: a full disk, a folder that
// cannot be written, an output that is a folder, the input as the output, an input that
// changes while it is read. Each fault gives its reason, never leaves a partial output or a
// temporary file behind, and never changes the input.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

using ts::names_in;

// A two-page document; with big_page its content stream holds about 300 KB that do not
// compress, so the output cannot fit a small disk.
std::string two_page_pdf(bool big_page) {
    std::string data = "0 0 1 rg 10 10 80 80 re f\n";
    if (big_page) {
        uint32_t x = 12345;
        data += "%";
        for (int i = 0; i < 300000; ++i) {
            x = x * 1103515245u + 12345u;
            char c = static_cast<char>(' ' + (x >> 16) % 90);
            data += c;
        }
        data += "\n";
    }
    return ts::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>", ts::stream_obj("", data)});
}

int stamp(const std::string& in, const std::string& out) {
    return orvik_text(in.c_str(), out.c_str(), "FAULT", 20, 20, 14, 0, 0, 0, 1, 0);
}

// A small tmpfs of its own, mounted when the test runs as root and may mount.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(const std::string& at, const char* options, unsigned long flags = 0) : path(at) {
        ::mkdir(path.c_str(), 0755);
        mounted = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", flags, options) == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    }
};

class Faults : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in;
    std::string original;

    void SetUp() override {
        in = dir.file("in.pdf");
        original = two_page_pdf(false);
        ts::write_file(in, original);
    }
};

TEST_F(Faults, FullDiskLeavesNoFileAndKeepsTheOldOutput) {
    SmallDisk disk(dir.file("disk"), "size=128k");
    if (!disk.mounted)
        GTEST_SKIP() << "a full disk needs a tmpfs of its own: run as root to mount one";
    const std::string big = dir.file("big.pdf");
    ts::write_file(big, two_page_pdf(true));
    const std::string big_bytes = ts::read_file(big);

    const std::string out = disk.path + "/out.pdf";
    ASSERT_EQ(stamp(big, out), 0);
    EXPECT_EQ(std::string(orvik_last_error()), "write error on " + out);
    EXPECT_TRUE(names_in(disk.path).empty()) << "a partial or temporary file was left";
    EXPECT_TRUE(ts::read_file(big) == big_bytes);

    // An output that exists already stays as it was when its replacement does not fit.
    ASSERT_EQ(stamp(in, out), 1) << orvik_last_error();
    const std::string kept = ts::read_file(out);
    ASSERT_EQ(stamp(big, out), 0);
    EXPECT_EQ(std::string(orvik_last_error()), "write error on " + out);
    EXPECT_TRUE(ts::read_file(out) == kept);
    EXPECT_EQ(names_in(disk.path), std::vector<std::string>{"out.pdf"});
}

TEST_F(Faults, OutputFolderThatCannotBeWritten) {
    // Root writes through permission bits, so it gets a read-only mount instead.
    std::string locked = dir.file("locked");
    std::string reason;
    SmallDisk ro(locked, "size=64k", MS_RDONLY);
    if (ro.mounted) {
        reason = "Read-only file system";
    } else if (::geteuid() != 0) {
        ::chmod(locked.c_str(), 0555);
        reason = "Permission denied";
    } else {
        GTEST_SKIP() << "root without permission to mount: no folder it cannot write";
    }
    const std::string out = locked + "/out.pdf";
    EXPECT_EQ(stamp(in, out), 0);
    EXPECT_EQ(std::string(orvik_last_error()),
              "cannot open output file " + out + " for writing: " + reason);
    EXPECT_TRUE(names_in(locked).empty());
    EXPECT_TRUE(ts::read_file(in) == original);
    if (!ro.mounted)
        ::chmod(locked.c_str(), 0755);
}

TEST_F(Faults, OutputThatIsAFolder) {
    const std::string out = dir.file("folder.pdf");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ts::write_file(out + "/inside", "x");
    EXPECT_EQ(stamp(in, out), 0);
    EXPECT_EQ(std::string(orvik_last_error()),
              "cannot open output file " + out + " for writing: Is a directory");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"inside"});
    EXPECT_EQ(names_in(dir.path).size(), 2u); // in.pdf and the folder, no temporary file
}

TEST_F(Faults, InputAsOutputIsReplacedOnlyOnSuccess) {
    const int32_t bad_pages[] = {3};
    EXPECT_EQ(orvik_text_pages(in.c_str(), in.c_str(), "x", 0, 0, 10, 1, bad_pages, 1), 0);
    EXPECT_EQ(std::string(orvik_last_error()), "page 3 is out of range (document has 2 pages)");
    EXPECT_TRUE(ts::read_file(in) == original);

    ::chmod(in.c_str(), 0640);
    ASSERT_EQ(stamp(in, in), 1) << orvik_last_error();
    EXPECT_TRUE(ts::qpdf_clean(in));
    EXPECT_NE(ts::pdf_text(in, 2).find("FAULT"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(in.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"in.pdf"});
}

TEST_F(Faults, ReadOnlyInput) {
    ::chmod(in.c_str(), 0444);
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(stamp(in, out), 1) << orvik_last_error();
    EXPECT_TRUE(ts::qpdf_clean(out));
    EXPECT_TRUE(ts::read_file(in) == original);

    // Stamping it in place is refused as writing it would be: by its permission bits, or by
    // a read-only mount for root.
    std::string target = in, reason = "Permission denied";
    SmallDisk ro(dir.file("ro"), "size=64k");
    if (::geteuid() == 0) {
        if (!ro.mounted)
            GTEST_SKIP() << "root writes read-only files; a read-only mount needs mount rights";
        target = ro.path + "/in.pdf";
        ts::write_file(target, original);
        ASSERT_EQ(::mount(nullptr, ro.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        reason = "Read-only file system";
    }
    EXPECT_EQ(stamp(target, target), 0);
    EXPECT_EQ(std::string(orvik_last_error()),
              "cannot open output file " + target + " for writing: " + reason);
    EXPECT_TRUE(ts::read_file(target) == original);
    EXPECT_EQ(names_in(target.substr(0, target.rfind('/'))).size(), target == in ? 2u : 1u);
}

TEST_F(Faults, InputChangingWhileRead) {
    // Another writer keeps growing the input (comment lines after its end) and cutting it back
    // to its own length: each call sees some size of it, and must either stamp a whole
    // document or fail with a reason and no output.
    const std::string out = dir.file("out.pdf");
    const std::string junk = "%" + std::string(1022, 'j') + "\n";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = ::open(in.c_str(), O_WRONLY);
        while (fd >= 0 && !stop.load()) {
            ::lseek(fd, 0, SEEK_END);
            for (int k = 0; k < 256; ++k)
                if (::write(fd, junk.data(), junk.size()) < 0)
                    break;
            if (::ftruncate(fd, static_cast<off_t>(original.size())) != 0)
                break;
        }
        if (fd >= 0)
            ::close(fd);
    });
    int stamped = 0, failed = 0;
    std::set<std::string> reasons;
    for (int i = 0; i < 100; ++i) {
        std::remove(out.c_str());
        if (stamp(in, out) == 1) {
            ++stamped;
            EXPECT_EQ(std::string(orvik_last_error()), "");
            ASSERT_TRUE(ts::qpdf_clean(out)) << "call " << i;
        } else {
            ++failed;
            std::string reason = orvik_last_error();
            EXPECT_NE(reason, "");
            EXPECT_FALSE(ts::file_exists(out)) << "call " << i;
            reasons.insert(reason.substr(0, reason.find(in)));
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(stamped, 0);
    EXPECT_TRUE(ts::read_file(in).compare(0, original.size(), original) == 0);
    std::printf("input changing while read: %d stamped, %d failed:", stamped, failed);
    for (const std::string& r : reasons)
        std::printf(" \"%s\"", r.c_str());
    std::printf("\n");
    for (const std::string& n : names_in(dir.path))
        EXPECT_TRUE(n == "in.pdf" || n == "out.pdf") << "left over: " << n;
}

} // namespace
