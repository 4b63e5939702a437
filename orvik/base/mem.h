// mem.h: the library's heap allocations, with a per-thread failure hook for tests.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

void* mem_alloc(size_t n);
void* mem_realloc(void* p, size_t n);
void* mem_calloc(size_t n, size_t size);
// As mem_alloc, for blocks of several MiB that are filled at once (a whole file): the block
// is laid out for huge pages. Released with free like the others.
void* mem_alloc_large(size_t n);

// Test hook: the k-th allocation through mem_* from now on (1 = the next one) fails, on this
// thread only; k <= 0 turns the hook off. Returns how many allocations were made since the
// hook was last set.
long mem_fail_after(long k);

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;
