// mem.cpp: heap allocations of the library, with a per-thread failure hook for tests.
#include "orvik/mem.h"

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
