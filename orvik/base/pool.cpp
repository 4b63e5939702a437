// pool.cpp: a fixed set of threads for one call. Items are handed out one at a time under
// the lock; an item is a page's decoding or compression, which costs far more than the lock.
#include "orvik/base/pool.h"

#include <new>
#include <system_error>

WorkPool::WorkPool(int threads) {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    threads = 1; // a WebAssembly build without threads runs everything on the calling thread
#endif
    try {
        for (int k = 1; k < threads; ++k)
            workers_.emplace_back([this, k] { work(k); });
    } catch (const std::system_error&) {
        // fewer threads than asked: those started and the calling thread share the work
    } catch (const std::bad_alloc&) {
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void WorkPool::take_items(int worker) {
    std::unique_lock<std::mutex> lock(mu_);
    while (next_ < count_) {
        size_t i = next_++;
        const auto* fn = fn_;
        lock.unlock();
        (*fn)(i, worker);
        lock.lock();
    }
}

void WorkPool::work(int worker) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
        }
        take_items(worker);
        std::lock_guard<std::mutex> lock(mu_);
        if (--busy_ == 0)
            done_.notify_one();
    }
}

void WorkPool::run(size_t count, const std::function<void(size_t, int)>& fn) {
    if (workers_.empty() || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            fn(i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        fn_ = &fn;
        count_ = count;
        next_ = 0;
        busy_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    take_items(0);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    fn_ = nullptr;
    count_ = 0;
}
