/*
 * Hands out guest memory as page blocks and as small cells, keeping its records in host maps, not
 * in guest memory. Large and small requests both end in allocate_pages, which finds a gap,
 * reserves it and commits it. A slab is itself a page block, so its base is a key in both blocks_
 * and slabs_. Freed cells return to their class's free list, while slabs stay until the heap is
 * destroyed.
 */
#include "runtime/memory/heap.h"

#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace dravel {

namespace {

const std::string heap_tag = heap_owner;

// Zeros for the checked clearing of a cell handed out again.
const uint8_t zero_cell[heap_small_limit] = {};

struct Range {
    uint32_t base;
    uint32_t end;
};

// Searched in this order: the second range serves a request only when the first has no gap large
// enough. The ends are exclusive.
constexpr Range heap_ranges[] = {{heap_first_range_base, heap_first_range_end},
                                 {heap_second_range_base, heap_second_range_end}};

} // namespace

Heap::~Heap() {
    // Slabs need no pass of their own, because their bases are in blocks_ too.
    for (const auto& [base, size] : blocks_) {
        try {
            memory_->release(base, heap_tag);
        } catch (const GuestFault&) {
            // Someone released the block behind the heap's back; nothing is left to give back.
        }
    }
}

uint32_t Heap::allocate(uint32_t size) {
    if (size == 0) throw GuestFault("Zero-size guest heap request");
    return allocate_pages(size);
}

uint32_t Heap::allocate_pages(uint32_t size) {
    // Computed in 64 bits so that a size near 4 GiB cannot wrap to a small one. 5000 bytes become
    // 8192.
    uint64_t rounded = (uint64_t(size) + guest_page_size - 1) & ~uint64_t(guest_page_size - 1);
    uint64_t chosen = 0;
    bool found = false;
    for (const Range& range : heap_ranges) {
        uint64_t candidate = range.base;
        // The candidate moves to the end of each block until the gap before the next one fits.
        // With one page used at the range's base and the next block at base + 0x3000, a request
        // for 0x2000 bytes lands at base + 0x1000.
        for (auto block = blocks_.lower_bound(range.base); block != blocks_.end(); ++block) {
            if (block->first >= range.end || block->first >= candidate + rounded) break;
            candidate = uint64_t(block->first) + block->second;
        }
        if (candidate + rounded <= range.end) {
            chosen = candidate;
            found = true;
            break;
        }
    }
    if (!found) {
        uint64_t total = 0;
        for (const auto& [base, bytes] : blocks_)
            total += bytes;
        throw GuestFault("Guest heap exhausted (requested " + std::to_string(rounded) + " bytes, " +
                         std::to_string(total) + " in " + std::to_string(blocks_.size()) + " blocks)");
    }
    uint32_t base = uint32_t(chosen);
    memory_->reserve(base, rounded, heap_tag);
    // A failed commit gives the reservation back, so the range does not stay taken without an
    // entry in blocks_.
    try {
        memory_->commit(base, rounded, page_read | page_write, heap_tag);
    } catch (...) {
        memory_->release(base, heap_tag);
        throw;
    }
    blocks_.emplace(base, uint32_t(rounded));
    return base;
}

uint32_t Heap::allocate_small(uint32_t size) {
    if (size == 0) throw GuestFault("Zero-size guest heap request");
    if (size > heap_small_limit) return allocate_pages(size);
    if (free_lists_.empty()) free_lists_.resize(heap_class_count);
    // The first class not below size: 100 bytes take the 128-byte class, index 6. The limit test
    // above keeps the search from running past the last class.
    size_t index = size_t(std::lower_bound(std::begin(heap_size_classes), std::end(heap_size_classes), size) -
                          std::begin(heap_size_classes));
    uint32_t cell_size = heap_size_classes[index];
    std::vector<uint32_t>& list = free_lists_[index];
    if (list.empty()) {
        uint32_t base = allocate_pages(heap_slab_bytes);
        // Rounds down: 48-byte cells give 1365 per slab and leave 16 bytes unused.
        uint32_t cells = heap_slab_bytes / cell_size;
        slabs_.emplace(base, Slab{heap_slab_bytes, cell_size, std::vector<bool>(cells, false)});
        // Highest first, so that the lowest cell is on top and a fresh slab hands out ascending
        // addresses.
        list.reserve(list.size() + cells);
        for (uint32_t cell = cells; cell-- > 0;)
            list.push_back(base + cell * cell_size);
    }
    uint32_t address = list.back();
    // A recycled cell still holds its last user's bytes. Clearing comes before the pop, so a write
    // that throws leaves the cell on the list.
    memory_->write(address, zero_cell, cell_size);
    list.pop_back();
    auto slab = slab_at(address);
    slab->second.in_use[(address - slab->first) / cell_size] = true;
    return address;
}

std::map<uint32_t, Heap::Slab>::iterator Heap::slab_at(uint32_t address) {
    auto above = slabs_.upper_bound(address);
    // Slabs do not overlap, so only the last one starting at or below address can hold it.
    if (above == slabs_.begin()) return slabs_.end();
    auto slab = std::prev(above);
    if (uint64_t(address) >= uint64_t(slab->first) + slab->second.bytes) return slabs_.end();
    return slab;
}

void Heap::free(uint32_t address) {
    // Slabs are looked up first: the first cell of a slab has the same address as its page block,
    // and freeing it through blocks_ would release the whole slab.
    if (auto found = slab_at(address); found != slabs_.end()) {
        Slab& slab = found->second;
        uint32_t offset = address - found->first;
        uint32_t cell = offset / slab.cell_size;
        // The tail of a slab that holds no whole cell is never a cell.
        if (offset % slab.cell_size != 0 || cell >= slab.in_use.size() || !slab.in_use[cell])
            throw GuestFault("Invalid guest heap allocation");
        auto index = std::find(std::begin(heap_size_classes), std::end(heap_size_classes), slab.cell_size) -
                     std::begin(heap_size_classes);
        free_lists_[size_t(index)].push_back(address);
        slab.in_use[cell] = false;
        return;
    }
    // Only the exact base of a block is accepted; an address inside one faults.
    auto block = blocks_.find(address);
    if (block == blocks_.end()) throw GuestFault("Invalid guest heap allocation");
    memory_->release(address, heap_tag);
    blocks_.erase(block);
}

} // namespace dravel
