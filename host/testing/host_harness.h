// Runs a test's guest side against a window host as the program's entry does: the calling thread
// runs the host's loop, the guest side runs on a thread of its own and finishes the host.
#pragma once

#include "host/window/window_host.h"

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace dravel::testing {

// Returns once the loop has ended; rethrows what the guest side threw.
inline void with_host(WindowHost& host, const std::function<void()>& guest) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            guest();
        } catch (...) {
            failure = std::current_exception();
        }
        host.finish();
    });
    host.loop();
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

// The message of what `action` throws as T; empty when it throws nothing.
template <class T, class Action> std::string thrown(Action&& action) {
    try {
        action();
    } catch (const T& failure) {
        return failure.what();
    }
    return {};
}

} // namespace dravel::testing
