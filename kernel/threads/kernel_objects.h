// The kernel objects behind the game's thread, mutex, semaphore and event handles. Guest state:
// every field is read and written only by the holder of the run lock.
#pragma once

#include "kernel/core/startup.h"
#include "runtime/threads/host_thread.h"
#include "runtime/threads/thread.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace dravel {

// Win32 values of the thread and wait functions.
inline constexpr uint32_t still_active = 259;
inline constexpr uint32_t create_suspended = 4;
inline constexpr uint32_t infinite_wait = 0xFFFFFFFF;
inline constexpr uint32_t wait_object_0 = 0;
inline constexpr uint32_t wait_timeout = 258;
inline constexpr uint32_t wait_failed = 0xFFFFFFFF;
inline constexpr uint32_t error_already_exists = 183;
inline constexpr uint32_t error_not_owner = 288;
inline constexpr uint32_t error_too_many_posts = 298;

struct Startup::Mutex {
    uint32_t owner = 0; // thread id, 0 when free
    uint32_t count = 0; // recursion count
};

struct Startup::Semaphore {
    int32_t count = 0;
    int32_t maximum = 0;
};

struct Startup::Event {
    bool manual_reset = false;
    bool signaled = false;
};

// Owned through shared pointers by Startup::threads, the handle map and the thread's own body.
struct Startup::GuestThread {
    GuestThread(Memory& memory, uint32_t index, const std::vector<TlsTemplate>& templates,
                uint32_t stack_request, uint32_t start_address, uint32_t start_parameter, bool suspended)
        : thread(memory, index, templates, stack_request), id(index + 1), start(start_address),
          parameter(start_parameter), suspend_count(suspended ? 1 : 0) {}

    Thread thread;
    uint32_t id;
    uint32_t start;
    uint32_t parameter;
    uint32_t suspend_count;
    uint32_t exit_code = still_active;
    bool started = false;
    bool finished = false;
    std::unique_ptr<HostThread> host_thread; // empty until started, and again once joined
};

} // namespace dravel
