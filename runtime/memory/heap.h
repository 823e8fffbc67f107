// The guest heap: guest memory for what the emulated APIs hand to the game, as page blocks of
// whole 4 KiB pages (first fit by address) and as cells of 17 size classes cut from 64 KiB slabs.
#pragma once

#include "runtime/guest_map.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace dravel {

class Memory;

// Every block is one reservation with this owner tag.
inline constexpr const char* heap_owner = "heap";

inline constexpr uint32_t heap_slab_bytes = 65536;
inline constexpr uint32_t heap_small_limit = 2048;
inline constexpr uint32_t heap_size_classes[] = {16,  32,  48,  64,  80,  96,   128,  160, 192,
                                                 256, 320, 384, 512, 768, 1024, 1536, 2048};
inline constexpr size_t heap_class_count = sizeof(heap_size_classes) / sizeof(heap_size_classes[0]);

// No lock: only the guest thread that holds the run lock uses it (and start-up).
class Heap {
  public:
    struct Slab {
        uint32_t bytes;
        uint32_t cell_size;
        std::vector<bool> in_use;
    };

    explicit Heap(Memory& memory) : memory_(&memory) {}
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // A zeroed, 4 KiB aligned page block of at least size bytes.
    uint32_t allocate(uint32_t size);
    // The page-block allocator behind allocate: size rounded up to whole pages, no zero test.
    uint32_t allocate_pages(uint32_t size);
    // A zeroed cell of the smallest class that holds size bytes; above 2048 bytes a page block.
    uint32_t allocate_small(uint32_t size);
    // Gives back a cell in use or a whole page block.
    void free(uint32_t address);

    const std::map<uint32_t, uint32_t>& page_blocks() const { return blocks_; }
    const std::map<uint32_t, Slab>& slabs() const { return slabs_; }

  private:
    // The slab whose 64 KiB hold address, or the end of the map.
    std::map<uint32_t, Slab>::iterator slab_at(uint32_t address);

    Memory* memory_;
    std::map<uint32_t, uint32_t> blocks_;
    std::map<uint32_t, Slab> slabs_;
    std::vector<std::vector<uint32_t>> free_lists_;
};

} // namespace dravel
