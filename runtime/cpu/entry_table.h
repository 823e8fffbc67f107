// The translated entry points of the process. The game's module registers on the order of 100 000
// of them; a dispatch that misses its CPU's cache looks its target up here. The table is a hash
// keyed by guest address whose buckets are cache lines of eight entries, an entry going to the
// first bucket with room from its home bucket on. It is kept at most half full, so that nearly
// every entry lies in its home bucket: a lookup then reads one cache line and compares its
// addresses without a branch the processor could mispredict while the line comes from memory,
// and goes on with the next guest call meanwhile.
#pragma once

#include <atomic>
#include <climits>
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

// Bit i set when four[i] == key, without vector instructions: the form of processors that have
// neither set below, built everywhere so that it stays checked against them.
inline unsigned matching_ways_portable(const uint32_t* four, uint32_t key) {
    return unsigned(four[0] == key) | unsigned(four[1] == key) << 1 | unsigned(four[2] == key) << 2 |
           unsigned(four[3] == key) << 3;
}

// Bit i set when four[i] == key. Done in one vector compare without a branch: which way holds a
// key is as random as the guest's calls are, and a branch on it would often be mispredicted.
inline unsigned matching_ways(const uint32_t* four, uint32_t key) {
#if defined(__SSE2__)
    __m128i equal =
        _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(four)), _mm_set1_epi32(int(key)));
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(equal)));
#elif defined(__aarch64__)
    const uint32x4_t bits = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(vceqq_u32(vld1q_u32(four), vdupq_n_u32(key)), bits));
#else
    return matching_ways_portable(four, key);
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

    // A bucket is one cache line of eight entries. An entry is its address and where its function
    // lies from the table's base function: the game module's functions lie within a few megabytes
    // of each other, so the table needs half the memory full pointers would, and a lookup reads
    // one line. An entry that is not both a call and a jump entry, or whose function lies too far
    // from the base, keeps its address here and the rest in a list beside the buckets.
    static constexpr size_t ways = 8;
    struct alignas(64) Bucket {
        uint32_t address[ways]; // 0 marks a free way
        int32_t offset[ways];   // function - base, or apart
    };
    static_assert(sizeof(Bucket) == 64);
    static constexpr int32_t apart = INT32_MIN;

    // The dispatcher's first look: the entry when the table is settled and holds it in its home
    // bucket, else address 0 (find then decides). One cache line, no call. Address 0 may meet a
    // free way: it comes back with no flags, as an address without an entry.
    Entry find_near(uint32_t address) const {
        const Bucket* buckets = settled_buckets_.load(std::memory_order_acquire);
        if (!buckets) return Entry{};
        const Bucket& home = buckets[home_of(address)];
        const unsigned hits = matching_ways(home.address, address) | matching_ways(home.address + 4, address)
                                                                         << 4;
        if (!hits) return Entry{};
        const int32_t offset = home.offset[__builtin_ctz(hits)];
        if (offset == apart || address == 0) return Entry{};
        return Entry{address, entry_call | entry_jump, decode(offset)};
    }

  private:
    enum State : uint8_t { settled, appended, duplicated };

    // Fibonacci hashing: neighbouring addresses, as a module's functions are, land far apart.
    size_t home_of(uint32_t address) const { return size_t(uint32_t(address * 0x9E3779B9u) >> shift_); }
    NativeFunction decode(int32_t offset) const {
        return reinterpret_cast<NativeFunction>(base_ + uintptr_t(intptr_t(offset)));
    }
    // The offset of a call-and-jump entry whose function lies near the base, else apart.
    int32_t encode(const Entry& entry) const;

    // The bucket and way of address, or null.
    const Bucket* locate(uint32_t address, size_t& way) const;
    Entry lookup(uint32_t address) const;
    // The entry of a located way, whose offset was read there.
    Entry entry_at(uint32_t address, int32_t offset) const;
    Entry apart_entry(uint32_t address) const;

    void settle_locked();
    void settle_for_lookup();
    void grow(size_t needed);
    // False when the address has an entry already.
    bool insert(const Entry& entry);
    void insert_all(const std::vector<Entry>& entries);
    std::vector<Entry> all_entries() const;

    std::atomic<uint8_t> state_{settled};
    // The buckets while the table is settled and sound, else null: all the first look reads.
    std::atomic<const Bucket*> settled_buckets_{nullptr};
    bool duplicate_ = false;
    std::vector<Entry> appended_;
    Bucket* buckets_ = nullptr;
    size_t bucket_count_ = 0; // a power of two
    unsigned shift_ = 32;
    size_t count_ = 0;   // entries in the buckets
    uintptr_t base_ = 0; // the function of the first entry; 0 until there is one
    bool have_base_ = false;
    std::vector<Entry> apart_; // sorted by address
    mutable std::mutex mutex_;
};

} // namespace dravel
