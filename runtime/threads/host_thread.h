// A thin owner of one host thread with the 16 MiB stack that guest threads run on.
#pragma once

#include <pthread.h>

#include <functional>

namespace dravel {

inline constexpr size_t host_thread_stack_size = 16u * 1024 * 1024;

class HostThread {
  public:
    explicit HostThread(std::function<void()> body);
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    void join();
    bool joinable() const { return joinable_; }

  private:
    static void* run(void* body);

    pthread_t handle_{};
    bool joinable_ = false;
};

} // namespace dravel
