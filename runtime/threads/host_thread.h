// A thin owner of one host thread with the 16 MiB stack that guest threads run on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace dravel {

inline constexpr size_t host_thread_stack_size = 16u * 1024 * 1024;

class HostThread {
  public:
    explicit HostThread(std::function<void()> body);
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Waits for the thread's end. A join that fails throws std::runtime_error "pthread_join: " and the
    // reason, and the thread is no longer joinable.
    void join();
    // Joins the thread if its body ends before the deadline and returns true; otherwise returns
    // false and the thread stays joinable. The end of a run uses it so that one thread stuck in a
    // host call cannot hold the whole process.
    bool join_until(std::chrono::steady_clock::time_point deadline);
    // Lets the thread run on without an owner; it is no longer joinable.
    void detach();
    bool joinable() const { return joinable_; }

  private:
    // Set by the thread itself once its body has returned.
    struct Ending {
        std::mutex mutex;
        std::condition_variable signal;
        bool ended = false;
    };
    struct Start {
        std::function<void()> body;
        std::shared_ptr<Ending> ending;
    };
    static void* run(void* start);

    pthread_t handle_{};
    bool joinable_ = false;
    std::shared_ptr<Ending> ending_;
};

} // namespace dravel
