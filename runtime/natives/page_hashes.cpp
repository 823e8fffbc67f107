/*
 * Fingerprints guest memory and finds where two fingerprints part. hash_pages walks the page table
 * upward and gives one address and hash for each page it keeps, so its list is ascending;
 * compare_page_hashes merges two lists and relies on that order. Both sides must leave out the
 * same ranges, or equal memory would hash differently.
 */
#include "runtime/natives/page_hashes.h"

#include "runtime/guest_map.h"
#include "runtime/memory/memory.h"

#include <bit>
#include <cstring>

namespace dravel {

// Both hosts the runtime runs on are little-endian, so a word copied out is the little-endian word.
static_assert(std::endian::native == std::endian::little);

uint64_t hash_page(const uint8_t* page) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < guest_page_size; i += 8) {
        uint64_t w;
        std::memcpy(&w, page + i, 8);
        // Each step can be undone (the multiplier is odd), so two pages that differ in a single
        // 8-byte word always hash differently; with more differing words a collision is possible.
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    return h;
}

bool is_excluded(uint32_t address, const std::vector<Excluded>& excluded) {
    for (const Excluded& range : excluded)
        if (range.low <= address && address < range.high) return true;
    return false;
}

PageHashes hash_pages(const Memory& memory, const std::vector<Excluded>& excluded) {
    PageHashes hashes;
    const uint8_t* table = memory.page_table();
    constexpr uint8_t wanted = page_committed | page_read;
    uint8_t copy[guest_page_size];
    for (uint64_t page = guest_lowest_address; page < guest_space_size; page += guest_page_size) {
        if ((table[page >> guest_page_shift] & wanted) != wanted) continue;
        const uint64_t end = page + guest_page_size;
        bool whole = false, part = false;
        for (const Excluded& range : excluded) {
            if (range.low <= page && end <= range.high) whole = true;
            if (range.low < end && range.high > page) part = true;
        }
        if (whole) continue;
        const uint8_t* bytes = memory.host(uint32_t(page));
        if (part) {
            std::memcpy(copy, bytes, guest_page_size);
            for (const Excluded& range : excluded) {
                // An empty range inside a page, low equal to high, still sets part but fails from
                // < to, so the copy is hashed unchanged.
                const uint64_t from = range.low > page ? range.low : page;
                const uint64_t to = range.high < end ? range.high : end;
                if (from < to) std::memset(copy + (from - page), 0, size_t(to - from));
            }
            bytes = copy;
        }
        hashes.emplace_back(uint32_t(page), hash_page(bytes));
    }
    return hashes;
}

} // namespace dravel

namespace dravel {

PageComparison compare_page_hashes(const PageHashes& mine, const PageHashes& theirs) {
    PageComparison result;
    size_t a = 0, b = 0;
    while (a < mine.size() || b < theirs.size()) {
        // The end tests come before the indexing. Pages 10000 and 12000 against 10000 and 11000
        // give one hash comparison and one_side_only 2.
        if (b == theirs.size() || (a < mine.size() && mine[a].first < theirs[b].first)) {
            ++result.one_side_only;
            ++a;
        } else if (a == mine.size() || theirs[b].first < mine[a].first) {
            ++result.one_side_only;
            ++b;
        } else {
            if (mine[a].second != theirs[b].second) result.differing.push_back(mine[a].first);
            ++a;
            ++b;
        }
    }
    return result;
}

} // namespace dravel
