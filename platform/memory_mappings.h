// The extent of the mapping that holds an address (on this machine from /proc/self/maps). A thread's
// stack is one mapping, so the one that holds its stack pointer bounds a walk over its frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravel::platform {

struct MappingBounds {
    uint64_t low = 0;  // the first byte
    uint64_t high = 0; // one past the last
};

// The bounds of the mapping that holds address; false when no mapping does or the list cannot be
// read. No allocation, so that it may run while another thread is parked.
bool mapping_of(uint64_t address, MappingBounds& bounds);

// Reads a maps text piece by piece, as the system hands it out, and finds the mapping that holds
// one address. Lines look like "7f12a000-7f12c000 rw-p 00000000 00:00 0   [stack]".
class MappingScanner {
  public:
    explicit MappingScanner(uint64_t address) : address_(address) {}
    // Feeds more text; true once the mapping was found.
    bool feed(const char* text, size_t length);
    const MappingBounds& bounds() const { return bounds_; }

  private:
    enum class Field { low, high, rest };
    uint64_t address_;
    MappingBounds bounds_;
    Field field_ = Field::low;
    uint64_t low_ = 0, high_ = 0;
    bool digits_ = false, bad_ = false, found_ = false;
};

} // namespace dravel::platform
