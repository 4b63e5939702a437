// pool.h: running independent pieces of one call on several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that one call starts once and hands batch after batch of work; they end when the
// pool does. A pool of one thread (or one the system gives no threads) runs everything on the
// calling thread.
class WorkPool {
  public:
    explicit WorkPool(int threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The threads that work, the calling thread among them.
    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls fn(i, worker) for every i in [0, count) and returns when every call has
    // returned. The calling thread is worker 0, the pool's threads 1 to size() - 1, so that
    // each can own a work area. Calls for different i may run at the same time and in any
    // order; fn must not throw. With one thread, everything runs in order.
    void run(size_t count, const std::function<void(size_t, int)>& fn);

  private:
    void work(int worker);
    void take_items(int worker);

    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable start_, done_;
    const std::function<void(size_t, int)>* fn_ = nullptr;
    size_t count_ = 0, next_ = 0;
    int busy_ = 0;            // pool threads still working on the current batch
    uint64_t generation_ = 0; // one more for every batch
    bool stopping_ = false;
};
