// Reads this process's own memory without the risk of a fault: on this machine through
// process_vm_readv, or, where that call is refused, by having the kernel copy the bytes through a
// pipe. A sampler reads another thread's stack this way, whose pages may go away while it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravel::platform {

// Copies length bytes from address; false, and nothing guaranteed about the destination, when any
// of them is not mapped readable. No allocation, no lock.
bool read_process_memory(uint64_t address, void* destination, size_t length);

// The same through the pipe alone: the way read_process_memory goes where process_vm_readv is refused.
// The pages' protections hold as they do for that call.
bool read_process_memory_by_copy(uint64_t address, void* destination, size_t length);

} // namespace dravel::platform
