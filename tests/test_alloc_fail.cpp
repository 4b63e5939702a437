// test_alloc_fail.cpp: every allocation of a stamp call is made to fail in turn, and each run
// must end cleanly: 0 with a message, no output and the input untouched, or 1 with a file
// that loads. The test binary routes operator new, malloc, calloc, realloc and the library's
// mem_* functions through the countdown of mem_fail_after (see tests/hardening.cmake for the
// linker's --wrap options), so the k-th allocation of whatever kind is the one that fails.
#include "include/orvik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "jpeg/jpeg_codec.h"
#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"
#include "png/png_codec.h"
#include "test_support.h"

// The linker's names for the originals; mem_* are C++ functions, hence their mangled names.
extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
void* __real__Z9mem_allocm(size_t n);
}

namespace {

thread_local bool t_probing = false;

// Asks the countdown in mem.cpp whether this allocation is the one that fails. The probe is
// itself an allocation through mem_alloc, whose own malloc must not ask again.
bool injected_failure() {
    if (t_probing)
        return false;
    t_probing = true;
    void* probe = __real__Z9mem_allocm(1);
    t_probing = false;
    if (!probe)
        return true;
    std::free(probe);
    return false;
}

void* checked_new(size_t n) {
    void* p = injected_failure() ? nullptr : __real_malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* checked_new_aligned(size_t n, std::align_val_t al) {
    const size_t a = static_cast<size_t>(al);
    void* p = injected_failure() ? nullptr : std::aligned_alloc(a, (n + a - 1) / a * a + a);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

extern "C" {
void* __wrap_malloc(size_t n) { return injected_failure() ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t n, size_t size) {
    return injected_failure() ? nullptr : __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n) {
    return injected_failure() ? nullptr : __real_realloc(p, n);
}
void* __wrap__Z9mem_allocm(size_t n) {
    return injected_failure() ? nullptr : __real_malloc(n ? n : 1);
}
void* __wrap__Z10mem_callocmm(size_t n, size_t size) {
    return injected_failure() ? nullptr : __real_calloc(n ? n : 1, size ? size : 1);
}
void* __wrap__Z11mem_reallocPvm(void* p, size_t n) {
    return injected_failure() ? nullptr : __real_realloc(p, n ? n : 1);
}
}

void* operator new(size_t n) { return checked_new(n); }
void* operator new[](size_t n) { return checked_new(n); }
void* operator new(size_t n, std::align_val_t al) { return checked_new_aligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return checked_new_aligned(n, al); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return checked_new_aligned(n, al);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
    return operator new(n, al, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Pages with our reader, or -1 when the file does not load.
long pages_in(const std::string& path) {
    std::string bytes = ts::read_file(path);
    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(bytes.size() + 1)));
    std::memcpy(doc.file_data.get(), bytes.data(), bytes.size());
    doc.file_data[bytes.size()] = 0;
    doc.file_len = static_cast<int64_t>(bytes.size());
    if (!doc_parse(doc, path.c_str()) || !find_pages(doc, path.c_str()))
        return -1;
    return static_cast<long>(doc.page_list.size());
}

using ts::names_in;

// A three-page document that takes every allocating path of a call: a compressed content
// stream, a content array, inherited resources, an object stream and an information entry.
std::string three_page_pdf() {
    const std::string content = ts::zlib_compress("BT /F1 12 Tf 72 700 Td (Page) Tj ET\n");
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >> ";
    const std::string info = "<< /Title (alloc) >>";
    const std::string packed_hdr = "6 0 7 " + std::to_string(font.size()) + " ";
    std::string objstm = ts::stream_obj(
        "/Type /ObjStm /N 2 /First " + std::to_string(packed_hdr.size()) + " /Filter /FlateDecode",
        ts::zlib_compress(packed_hdr + font + info));
    return ts::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources << /Font << /F1 6 0 R "
         ">> >> /MediaBox [0 0 300 400] >>",
         "<< /Type /Page /Parent 2 0 R /Contents 9 0 R >>",
         "<< /Type /Page /Parent 2 0 R /Contents [9 0 R 10 0 R] /CropBox [10 10 200 200] >>",
         "<< /Type /Page /Parent 2 0 R /Rotate 90 >>", "", "", objstm,
         ts::stream_obj("/Filter /FlateDecode", content),
         ts::stream_obj("", "0 0 1 rg 10 10 50 50 re f")},
        "/Info 7 0 R");
}

struct Scenario {
    const char* name;
    std::function<int(const char* in, const char* out)> call;
};

class AllocFail : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in, png, jpeg;

    void SetUp() override {
        in = dir.file("in.pdf");
        ts::write_file(in, three_page_pdf());
        ASSERT_EQ(pages_in(in), 3);
        std::vector<uint8_t> rgba(24 * 16 * 4);
        for (size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<uint8_t>(i * 37 + (i % 4 == 3 ? 128 : 0));
        png = dir.file("pic.png");
        jpeg = dir.file("pic.jpg");
        ASSERT_EQ(ko_png_write(png.c_str(), 24, 16, rgba.data()), 1);
        ASSERT_EQ(ko_jpeg_write(jpeg.c_str(), 24, 16, rgba.data()), 1);
    }

    // Fails allocation 1, 2, ... of one call until a run makes fewer allocations than the
    // one chosen to fail. Returns the number of allocation points that were failed.
    long fail_each_allocation(const Scenario& s) {
        const std::string out = dir.file("out.pdf");
        const std::string original = ts::read_file(in);
        std::remove(out.c_str());
        const size_t files_before = names_in(dir.path).size();
        std::set<std::string> messages;
        long k = 1;
        for (;; ++k) {
            std::remove(out.c_str());
            mem_fail_after(k);
            int rc = s.call(in.c_str(), out.c_str());
            long made = mem_fail_after(0);
            std::string msg = orvik_last_error();
            EXPECT_EQ(ts::read_file(in), original) << s.name << " k=" << k;
            if (rc == 1) {
                EXPECT_EQ(msg, "") << s.name << " k=" << k;
                EXPECT_EQ(pages_in(out), 3) << s.name << " k=" << k;
                if (made >= k) { // a failure was absorbed: the file must still be sound
                    EXPECT_TRUE(ts::qpdf_clean(out)) << s.name << " k=" << k;
                }
            } else {
                EXPECT_EQ(rc, 0) << s.name << " k=" << k;
                EXPECT_NE(msg, "") << s.name << " k=" << k;
                EXPECT_FALSE(ts::file_exists(out)) << s.name << " k=" << k;
                // The reason names the shortage, never a fault of the files; the picture's
                // compression reports its own fixed text.
                EXPECT_TRUE(msg.find("memory") != std::string::npos ||
                            msg.rfind("failed to deflate PNG", 0) == 0)
                    << s.name << " k=" << k << ": " << msg;
                messages.insert(msg);
            }
            EXPECT_EQ(names_in(dir.path).size(), files_before + (rc == 1 ? 1 : 0))
                << s.name << " k=" << k << ": a temporary file was left";
            if (made < k) {
                EXPECT_EQ(rc, 1) << s.name << ": the call fails without any injected failure";
                break;
            }
            if (::testing::Test::HasFailure())
                break;
        }
        EXPECT_TRUE(ts::qpdf_clean(out)) << s.name;
        std::printf("%-10s %5ld allocation points, messages:", s.name, k - 1);
        for (const std::string& m : messages)
            std::printf(" \"%s\"", m.c_str());
        std::printf("\n");
        return k - 1;
    }
};

TEST_F(AllocFail, EveryAllocationOfEachKindOfStampFailsCleanly) {
    const int32_t pages[] = {3, 1};
    const Scenario scenarios[] = {
        {"text",
         [](const char* i, const char* o) {
             return orvik_text(i, o, "Draft (1)\nZ\xc3\xbcrich", 20, 30, 18, 200, 0, 0, 0.5f, 30);
         }},
        {"pages",
         [&](const char* i, const char* o) {
             return orvik_text_pages(i, o, "listed", 5, 5, 0, 1, pages, 2);
         }},
        {"png", [&](const char* i,
                    const char* o) { return orvik_image(i, o, png.c_str(), 5, 5, 2, 0.5f); }},
        {"jpeg",
         [&](const char* i, const char* o) { return orvik_image(i, o, jpeg.c_str(), 5, 5, 1, 1); }},
        {"datetime",
         [](const char* i, const char* o) {
             return orvik_datetime(i, o, "DD.MM.YYYY HH:mm", 9, 9, 10);
         }},
        // Pages composed on several threads: the batches, their drawings and work areas.
        {"threads",
         [](const char* i, const char* o) {
             orvik_job* job = orvik_job_new();
             int ok = job && orvik_job_stamp_text(job, "threads") &&
                      orvik_job_set(job, "threads", "3") && orvik_job_run(job, i, o);
             orvik_job_free(job);
             return ok;
         }},
    };
    for (const Scenario& s : scenarios)
        EXPECT_GT(fail_each_allocation(s), 10) << s.name; // the hook must see the call's work
}

} // namespace
