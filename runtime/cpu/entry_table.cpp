/*
 * Maps guest addresses to native functions in a hash table of buckets that is filled lazily:
 * append only queues entries, and the next settle, settle_for_lookup or replace moves the queue
 * into the buckets under the mutex. A bucket keeps a 4-byte offset from one base function; an
 * entry that does not fit this form lives in the sorted vector apart_, and its bucket holds a
 * marker instead. lookup takes no lock and sees only the buckets, so the table must be settled
 * first. A rejected entry marks the table duplicated, which makes settle_for_lookup and replace
 * throw.
 */
#include "runtime/cpu/entry_table.h"

#include "platform/large_pages.h"
#include "runtime/errors.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>

namespace dravel {

namespace {

constexpr size_t smallest_bucket_count = 256;
constexpr uint8_t call_and_jump = entry_call | entry_jump;

// A table of the game's size spans megabytes that lookups hit at random.
EntryTable::Bucket* allocate_buckets(size_t bucket_count) {
    return static_cast<EntryTable::Bucket*>(platform::map_large(bucket_count * sizeof(EntryTable::Bucket)));
}

void free_buckets(EntryTable::Bucket* buckets, size_t bucket_count) {
    platform::unmap_large(buckets, bucket_count * sizeof(EntryTable::Bucket));
}

bool by_address(const Entry& a, const Entry& b) {
    return a.address < b.address;
}

} // namespace

EntryTable::~EntryTable() {
    free_buckets(buckets_, bucket_count_);
}

void EntryTable::append(const Entry& entry) {
    appended_.push_back(entry);
    // Withdraws the published buckets, as they lack the queued entry. A table in the duplicated
    // state keeps that state.
    if (state_.load(std::memory_order_relaxed) == settled) {
        state_.store(appended, std::memory_order_relaxed);
        settled_buckets_.store(nullptr, std::memory_order_relaxed);
    }
}

void EntryTable::settle() {
    std::lock_guard lock(mutex_);
    settle_locked();
}

void EntryTable::settle_for_lookup() {
    std::lock_guard lock(mutex_);
    settle_locked();
    // settle records a duplicate silently; here it becomes an error before a lookup can rely on
    // the table.
    if (duplicate_) throw GuestFault("invalid or duplicate compiled dispatch entry");
}

void EntryTable::settle_locked() {
    if (!appended_.empty()) {
        if (!have_base_) {
            // Chosen once and then kept, because every stored offset is relative to it: a later
            // change would make them decode to other functions.
            base_ = reinterpret_cast<uintptr_t>(appended_.front().function);
            have_base_ = true;
        }
        // Makes room for the whole batch up front, since insert itself never grows the table.
        grow(count_ + appended_.size());
        insert_all(appended_);
        // The registration's copy is not needed once the buckets hold every entry.
        std::vector<Entry>().swap(appended_);
    }
    // Published last: a CPU that sees the table settled sees its buckets complete.
    settled_buckets_.store(duplicate_ ? nullptr : buckets_, std::memory_order_release);
    state_.store(duplicate_ ? duplicated : settled, std::memory_order_release);
}

int32_t EntryTable::encode(const Entry& entry) const {
    // Offsets carry no flags, so only entries that allow both call and jump can use one. A
    // function 0x400 bytes past base_ is stored as 0x400, one below it as a negative offset, and
    // one 3 GiB away goes apart.
    if (entry.flags != call_and_jump) return apart;
    const intptr_t offset = intptr_t(reinterpret_cast<uintptr_t>(entry.function) - base_);
    return offset > INT32_MIN && offset <= INT32_MAX ? int32_t(offset) : apart;
}

std::vector<Entry> EntryTable::all_entries() const {
    std::vector<Entry> entries;
    entries.reserve(count_);
    for (size_t b = 0; b < bucket_count_; ++b)
        for (size_t way = 0; way < ways; ++way) {
            const uint32_t address = buckets_[b].address[way];
            if (!address) continue;
            entries.push_back(entry_at(address, buckets_[b].offset[way]));
        }
    return entries;
}

void EntryTable::grow(size_t needed) {
    // At most half full: beyond its home bucket lies about one entry in a thousand.
    const size_t bucket_count =
        std::bit_ceil(std::max(smallest_bucket_count, (needed * 2 + ways - 1) / ways));
    if (bucket_count <= bucket_count_) return;
    // Must run before the buckets are freed and apart_ is cleared, as it rebuilds each entry from
    // both.
    std::vector<Entry> kept = buckets_ ? all_entries() : std::vector<Entry>();
    free_buckets(buckets_, bucket_count_);
    buckets_ = nullptr;
    buckets_ = allocate_buckets(bucket_count);
    bucket_count_ = bucket_count;
    // Leaves as many top bits of a 32-bit hash as the bucket index needs: 256 buckets give 32 - 8
    // = 24.
    shift_ = 32 - unsigned(std::countr_zero(bucket_count));
    count_ = 0;
    apart_.clear();
    insert_all(kept);
}

void EntryTable::insert_all(const std::vector<Entry>& entries) {
    // A million entries inserted in the order they came would each miss the processor's caches
    // somewhere in tens of megabytes. Grouped first by the part of the table they belong in, the
    // inserts of a group stay within a few kilobytes.
    constexpr unsigned group_bits = 12;
    std::vector<Entry> grouped;
    const std::vector<Entry>* ordered = &entries;
    if (entries.size() >= (size_t(1) << group_bits) && bucket_count_ >= (size_t(1) << group_bits)) {
        auto group = [](uint32_t address) { return uint32_t(address * 0x9E3779B9u) >> (32 - group_bits); };
        std::vector<uint32_t> starts((size_t(1) << group_bits) + 1, 0);
        for (const Entry& entry : entries)
            ++starts[group(entry.address) + 1];
        // Running sums turn counts into start positions: groups of 2, 0 and 3 entries, counted as
        // 0, 2, 0, 3, become 0, 2, 2, 5. Each placement below then advances its group's start.
        for (size_t i = 1; i < starts.size(); ++i)
            starts[i] += starts[i - 1];
        grouped.resize(entries.size());
        for (const Entry& entry : entries)
            grouped[starts[group(entry.address)]++] = entry;
        ordered = &grouped;
    }
    const size_t apart_before = apart_.size();
    for (const Entry& entry : *ordered)
        if (!insert(entry)) duplicate_ = true;
    // Restores the order that the binary searches in apart_ need; insert only appends there.
    if (apart_.size() != apart_before) std::sort(apart_.begin(), apart_.end(), by_address);
}

bool EntryTable::insert(const Entry& entry) {
    // Never full (grow keeps half the ways free), so the walk ends at a free way.
    for (size_t b = home_of(entry.address);; b = (b + 1) & (bucket_count_ - 1)) {
        Bucket& bucket = buckets_[b];
        for (size_t way = 0; way < ways; ++way) {
            // Tested before the free-way check, so address 0 matches a free way and is rejected
            // just like a duplicate.
            if (bucket.address[way] == entry.address) return false;
            if (bucket.address[way] != 0) continue;
            bucket.address[way] = entry.address;
            bucket.offset[way] = encode(entry);
            if (bucket.offset[way] == apart) apart_.push_back(entry);
            ++count_;
            return true;
        }
    }
}

const EntryTable::Bucket* EntryTable::locate(uint32_t address, size_t& way) const {
    // Address 0 marks free ways and would otherwise be found in one. The way is meaningful only
    // when a bucket is returned.
    if (!buckets_ || address == 0) return nullptr;
    for (size_t b = home_of(address);; b = (b + 1) & (bucket_count_ - 1)) {
        const Bucket& bucket = buckets_[b];
        // Entries fill the buckets from their home on, so a free way before the entry means none.
        for (way = 0; way < ways; ++way) {
            if (bucket.address[way] == address) return &bucket;
            if (bucket.address[way] == 0) return nullptr;
        }
    }
}

Entry EntryTable::lookup(uint32_t address) const {
    size_t way = 0;
    const Bucket* bucket = locate(address, way);
    return bucket ? entry_at(address, bucket->offset[way]) : Entry{};
}

Entry EntryTable::entry_at(uint32_t address, int32_t offset) const {
    return offset == apart ? apart_entry(address) : Entry{address, call_and_jump, decode(offset)};
}

Entry EntryTable::apart_entry(uint32_t address) const {
    auto at = std::lower_bound(apart_.begin(), apart_.end(), Entry{address, 0, nullptr}, by_address);
    return at != apart_.end() && at->address == address ? *at : Entry{};
}

// Swaps the function of an existing entry, keeps its flags and returns the old function. Null
// means that nothing changed: the address is unknown or its entry does not allow calls.
NativeFunction EntryTable::replace(uint32_t address, NativeFunction function) {
    std::lock_guard lock(mutex_);
    settle_locked();
    if (duplicate_) throw GuestFault("invalid or duplicate compiled dispatch entry");
    size_t way = 0;
    Bucket* bucket = const_cast<Bucket*>(locate(address, way));
    if (!bucket) return nullptr;
    const Entry old = entry_at(address, bucket->offset[way]);
    if (!(old.flags & entry_call)) return nullptr;
    const Entry replaced{address, old.flags, function};
    const int32_t offset = encode(replaced);
    // The new function may encode differently from the old one, so the entry can stay in its form
    // or move into or out of apart_; marker and vector must change together.
    if (bucket->offset[way] == apart) {
        auto at = std::lower_bound(apart_.begin(), apart_.end(), replaced, by_address);
        if (offset == apart) {
            at->function = function;
        } else {
            apart_.erase(at);
            bucket->offset[way] = offset;
        }
    } else {
        bucket->offset[way] = offset;
        if (offset == apart)
            apart_.insert(std::lower_bound(apart_.begin(), apart_.end(), replaced, by_address), replaced);
    }
    return old.function;
}

size_t EntryTable::size() const {
    std::lock_guard lock(mutex_);
    // Queued entries count before they are checked: one address appended twice to an empty table
    // gives 2, and 1 after settling.
    return count_ + appended_.size();
}

} // namespace dravel
