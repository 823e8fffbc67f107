// Hashes of every readable guest page, the fingerprint by which the fork verifications compare the
// guest memory of two processes without sending it across: the native paths' and the animation
// worker pool's. Ranges that both sides may use as scratch space are left out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace dravel {

class Memory;

// Guest bytes low <= address < high that a comparison leaves out.
struct Excluded {
    uint32_t low = 0;
    uint32_t high = 0;
};

// {page address, hash}, ascending by address.
using PageHashes = std::vector<std::pair<uint32_t, uint64_t>>;

// The hash of one 4 KiB page: its 512 little-endian 64-bit words folded in order.
uint64_t hash_page(const uint8_t* page);

// Every committed, readable guest page from 0x10000 up: a page that one range covers whole is left
// out, one that ranges cover in part is hashed with the covered bytes read as zero.
PageHashes hash_pages(const Memory& memory, const std::vector<Excluded>& excluded);

// Whether a range holds the guest byte.
bool is_excluded(uint32_t address, const std::vector<Excluded>& excluded);

} // namespace dravel

namespace dravel {

// Two page hash lists walked together in address order.
struct PageComparison {
    std::vector<uint32_t> differing; // pages on both sides whose hashes differ, ascending
    uint32_t one_side_only = 0;      // pages committed on one side only
};
PageComparison compare_page_hashes(const PageHashes& mine, const PageHashes& theirs);

} // namespace dravel
