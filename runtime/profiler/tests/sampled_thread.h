// A host thread for the sampler's tests: it runs a body until the test is done with it.
#pragma once

#include "platform/thread_list.h"
#include "runtime/profiler/profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dravel::test {

using platform::current_thread_id;

// A host thread that runs a body until the test is done with it. The body is handed the stop flag
// and says when it is ready to be sampled.
class Sampled {
  public:
    using Body = std::function<void(const std::atomic<bool>& stop, const std::function<void()>& ready)>;
    explicit Sampled(Body body) {
        worker_ = std::thread([this, body] {
            body(stop_, [this] {
                std::lock_guard lock(mutex_);
                id_ = current_thread_id();
                changed_.notify_all();
            });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~Sampled() {
        stop_.store(true);
        worker_.join();
    }
    pid_t id() const { return id_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t id_ = 0;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

inline void spin_until(const std::atomic<bool>& stop) {
    while (!stop.load()) {
    }
}

// One sample of the thread; a loaded machine may keep it off the processors for a while.
inline ProfileSample sample_of(pid_t thread) {
    ProfileSample sample;
    for (int attempt = 0; attempt < 500; ++attempt)
        if (profiler::sample_thread(thread, sample)) return sample;
    ADD_FAILURE() << "thread " << thread << " was never sampled";
    return sample;
}

} // namespace dravel::test
