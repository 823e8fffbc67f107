// The steady clock the window host stamps its events with and times its pumps and key taps by.
#pragma once

#include <chrono>
#include <cstdint>

namespace dravel {

inline int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// HostEvent::time: milliseconds, low 32 bits.
inline uint32_t now_ms() {
    return uint32_t(steady_ns() / 1'000'000);
}

} // namespace dravel
