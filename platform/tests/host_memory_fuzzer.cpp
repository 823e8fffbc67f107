// Any text gives the figures or one of the two refusals, and never more available memory than there is.
#include "platform/host_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const dravel::HostMemory memory =
            dravel::host_memory_from_meminfo(std::string_view(reinterpret_cast<const char*>(data), size));
        if (memory.available > memory.total) std::abort();
    } catch (const dravel::HostMemoryUnavailable&) {
    }
    return 0;
}
