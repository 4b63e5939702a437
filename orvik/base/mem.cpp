// mem.cpp: heap allocations of the library, with a per-thread failure hook for tests.
#include "orvik/base/mem.h"

#include <sys/mman.h>

namespace {
// Countdown to the allocation that fails; 0 when the hook is off. Per thread, so a test that
// injects failures never disturbs calls on other threads.
thread_local long s_fail_countdown = 0;
thread_local long s_alloc_count = 0;

bool should_fail() {
    ++s_alloc_count;
    if (s_fail_countdown <= 0)
        return false;
    return --s_fail_countdown == 0;
}
} // namespace

void* mem_alloc(size_t n) { return should_fail() ? nullptr : std::malloc(n ? n : 1); }

void* mem_alloc_large(size_t n) {
    constexpr size_t k_huge = size_t(2) << 20;
    if (n < 2 * k_huge)
        return mem_alloc(n);
    if (should_fail() || n > SIZE_MAX - k_huge)
        return nullptr;
    // Whole, aligned 2 MiB pages let the kernel back the block with huge pages: a large file
    // then costs a few hundred page faults instead of one per 4 KiB.
    const size_t rounded = (n + k_huge - 1) & ~(k_huge - 1);
    void* p = nullptr;
    if (::posix_memalign(&p, k_huge, rounded) != 0)
        return nullptr;
    ::madvise(p, rounded, MADV_HUGEPAGE); // advice only: without huge pages nothing changes
    return p;
}

void* mem_realloc(void* p, size_t n) {
    return should_fail() ? nullptr : std::realloc(p, n ? n : 1);
}

void* mem_calloc(size_t n, size_t size) {
    return should_fail() ? nullptr : std::calloc(n ? n : 1, size ? size : 1);
}

long mem_fail_after(long k) {
    long made = s_alloc_count;
    s_alloc_count = 0;
    s_fail_countdown = k > 0 ? k : 0;
    return made;
}
