// The host's memory figures that the guest's memory status reports: on this machine from
// /proc/meminfo.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace dravel {

// The host gives no usable memory figures; the kernel emulation turns this into the run's stop.
class HostMemoryUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HostMemory {
    uint64_t total = 0;     // physical memory, bytes
    uint64_t available = 0; // at most total
    uint64_t swap_total = 0;
    uint64_t swap_available = 0;
};

// Queried afresh at each call; a host that gives no figures throws HostMemoryUnavailable.
HostMemory host_memory();

// The figures of a /proc/meminfo text: MemTotal and MemAvailable must be there, the swap lines may
// be missing (0).
HostMemory host_memory_from_meminfo(std::string_view text);

} // namespace dravel
