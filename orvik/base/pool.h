// pool.h: running independent pieces of one call on several threads.
#pragma once

#include <cstddef>
#include <functional>

// Calls fn(i, worker) for every i in [0, count) on up to `threads` threads, the calling
// thread among them (worker 0; the others are 1 to threads - 1, so that each can own a work
// area), and returns when every call has returned. Calls for different i may run at the same
// time and in any order; fn must not throw. With threads 1 or less, or a count of 1,
// everything runs on the calling thread, in order. A thread the system refuses to start
// leaves its share to the others.
void run_parallel(int threads, size_t count, const std::function<void(size_t, int)>& fn);
