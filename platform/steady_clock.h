// Nanoseconds of the host's steady clock, the one clock that pacing and throttles read in the
// product (their tests give clocks of their own).
#pragma once

#include <cstdint>
#include <ctime>

namespace dravel {

inline int64_t steady_nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace dravel
