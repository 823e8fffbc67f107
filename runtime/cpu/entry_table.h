// The translated entry points of the process. The game's module registers on the order of 100 000
// of them; a dispatch that misses its CPU's cache looks its target up here. The table is a hash
// keyed by guest address whose buckets are cache lines of four entries, an entry going to the
// first bucket with room from its home bucket on. A lookup compares the home bucket and the next
// without a branch between them, so that the processor can go on with the next guest call while
// the lines come from memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

struct X86;

namespace dravel {

using NativeFunction = void (*)(X86*);

// Entry flags of a translated function.
inline constexpr uint8_t entry_call = 1; // a function start that may be called
inline constexpr uint8_t entry_jump = 2; // a continuation point that may be jumped to

// Bit i set when four[i] == key. Done in one vector compare without a branch: which way holds a
// key is as random as the guest's calls are, and a branch on it would often be mispredicted.
inline unsigned matching_ways(const uint32_t* four, uint32_t key) {
#if defined(__SSE2__)
    __m128i equal =
        _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(four)), _mm_set1_epi32(int(key)));
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(equal)));
#elif defined(__aarch64__)
    static const uint32x4_t bits = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(vceqq_u32(vld1q_u32(four), vdupq_n_u32(key)), bits));
#else
    return unsigned(four[0] == key) | unsigned(four[1] == key) << 1 | unsigned(four[2] == key) << 2 |
           unsigned(four[3] == key) << 3;
#endif
}

struct Entry {
    uint32_t address = 0; // 0: no entry; none lies below 0x10000
    uint8_t flags = 0;
    NativeFunction function = nullptr;
};

class EntryTable {
  public:
    EntryTable() = default;
    ~EntryTable();
    EntryTable(const EntryTable&) = delete;
    EntryTable& operator=(const EntryTable&) = delete;

    // Registration: the entry is kept aside until the table settles.
    void append(const Entry& entry);

    // Takes every appended entry into the table. Registration calls it once at its end, so that
    // no guest call pays for it; a lookup that finds entries appended since does it first. Two
    // entries at one address are not reported here but by every lookup from then on.
    void settle();

    // The entry at exactly this address (address 0 when there is none); throws GuestFault when
    // two entries share one. Safe on several CPUs at once, also when the first lookups find the
    // table unsettled; entries are only appended before guest code runs on more than one CPU.
    Entry find(uint32_t address) {
        if (state_.load(std::memory_order_acquire) != settled) settle_for_lookup();
        return lookup(address);
    }

    // Installs function at the call entry of address and returns the previous one; null (and
    // nothing changed) when there is no call entry there.
    NativeFunction replace(uint32_t address, NativeFunction function);

    size_t size() const;

    static constexpr size_t ways = 4;
    struct alignas(64) Bucket {
        uint32_t address[ways]; // 0 marks a free way
        uint8_t flags[ways];
        NativeFunction function[ways];
    };
    static_assert(sizeof(Bucket) == 64);

    // The dispatcher's first look: the entry when the table is settled and holds it in the two
    // buckets a lookup compares, else address 0 (find then decides). Calls nothing.
    Entry find_near(uint32_t address) const {
        if (state_.load(std::memory_order_acquire) != settled || !buckets_) return Entry{};
        const Bucket* home = buckets_ + home_of(address);
        const Bucket* next = home + 1;
        unsigned hits = matching_ways(home->address, address) | matching_ways(next->address, address) << 4;
        if (!hits || address == 0) return Entry{};
        unsigned way = unsigned(__builtin_ctz(hits));
        const Bucket& bucket = home[way >> 2];
        way &= 3;
        return Entry{address, bucket.flags[way], bucket.function[way]};
    }

  private:
    enum State : uint8_t { settled, appended, duplicated };

    // The first of the two buckets a lookup compares. They share an aligned pair of cache lines,
    // which the processor fetches together. Fibonacci hashing: neighbouring addresses, as a
    // module's functions are, land far apart.
    size_t home_of(uint32_t address) const {
        return size_t(uint32_t(address * 0x9E3779B9u) >> shift_) & ~size_t(1);
    }

    Entry lookup(uint32_t address) const {
        if (!buckets_ || address == 0) return Entry{};
        const Bucket* home = buckets_ + home_of(address);
        const Bucket* next = home + 1;
        unsigned hits = matching_ways(home->address, address) | matching_ways(next->address, address) << 4;
        if (hits) {
            unsigned way = unsigned(__builtin_ctz(hits));
            const Bucket& bucket = home[way >> 2];
            way &= 3;
            return Entry{address, bucket.flags[way], bucket.function[way]};
        }
        return lookup_beyond(home, address);
    }
    Entry lookup_beyond(const Bucket* home, uint32_t address) const;

    void settle_locked();
    void settle_for_lookup();
    void grow(size_t needed);
    // False when the address has an entry already.
    bool insert(const Entry& entry);
    void insert_all(const std::vector<Entry>& entries);

    std::atomic<uint8_t> state_{settled};
    bool duplicate_ = false;
    std::vector<Entry> appended_;
    Bucket* buckets_ = nullptr;
    size_t bucket_count_ = 0; // a power of two
    unsigned shift_ = 32;
    size_t count_ = 0; // entries in the buckets
    mutable std::mutex mutex_;
};

} // namespace dravel
