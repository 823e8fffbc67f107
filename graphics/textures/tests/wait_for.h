// Watching a worker's outcome without sleeping: spins until the condition holds, for ten seconds at
// most.
#pragma once

#include <chrono>
#include <thread>

namespace dravel {

template <class Condition> bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace dravel
