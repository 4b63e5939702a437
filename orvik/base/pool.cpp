// pool.cpp: threads started for one batch of work and joined at its end. A batch is a few
// dozen pages, so starting its threads costs little next to the work.
#include "orvik/base/pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

void run_parallel(int threads, size_t count, const std::function<void(size_t, int)>& fn) {
    if (threads <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            fn(i, 0);
        return;
    }
    std::atomic<size_t> next{0};
    auto work = [&](int worker) {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            fn(i, worker);
    };
    std::vector<std::thread> helpers;
    const size_t extra = std::min(static_cast<size_t>(threads), count) - 1;
    try {
        helpers.reserve(extra);
        for (size_t k = 0; k < extra; ++k)
            helpers.emplace_back(work, static_cast<int>(k + 1));
    } catch (const std::system_error&) {
        // fewer threads than asked: the ones started and this one share the work
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& t : helpers)
        t.join();
}
