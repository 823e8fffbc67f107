#include "runtime/cpu/entry_table.h"

#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using test::fault_of;

void first(X86*) {}
void second(X86*) {}
void third(X86*) {}

// A function as far from the others as a host function can lie from a loaded module's; never
// called, only stored and compared.
const NativeFunction far_away =
    reinterpret_cast<NativeFunction>(reinterpret_cast<uintptr_t>(&first) ^ (uintptr_t(1) << 40));

// The bucket an address hashes to while the table has its smallest size (256 buckets).
uint32_t smallest_table_home(uint32_t address) {
    return uint32_t(address * 0x9E3779B9u) >> 24;
}

// The vector compare of this processor against the plain one, on every pattern of matching ways,
// with keys that differ from the match in one bit only, in the sign bit, or are zero (an empty way).
TEST(EntryTableTest, TheWaysMatchAsThePlainCompareHasThem) {
    const uint32_t keys[] = {0, 1, 0x00401000, 0x80000000, 0xFFFFFFFF};
    for (uint32_t key : keys)
        for (uint32_t other : {key ^ 1u, key ^ 0x80000000u, uint32_t(0), key + 4})
            for (unsigned pattern = 0; pattern < 16; ++pattern) {
                alignas(16) uint32_t four[4];
                for (unsigned i = 0; i < 4; ++i)
                    four[i] = (pattern >> i) & 1 ? key : other;
                SCOPED_TRACE(std::to_string(key) + " among " + std::to_string(other) + ", pattern " +
                             std::to_string(pattern));
                EXPECT_EQ(matching_ways_portable(four, key), key == other ? 15u : pattern);
                EXPECT_EQ(matching_ways(four, key), matching_ways_portable(four, key));
            }
}

TEST(EntryTableTest, EveryEntryIsFoundAndNothingElse) {
    struct Case {
        const char* label;
        size_t count;
        uint32_t max_gap;    // addresses ascend by 1..max_gap bytes
        bool settle_between; // registration in two halves with a settle between them
    };
    const Case cases[] = {
        {"a few", 10, 16, false},
        {"neighbouring bytes", 5000, 1, false},
        {"a module's worth", 120000, 31, false},
        {"registered in two rounds, the table grows", 50000, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::mt19937 random(uint32_t(c.count));
        std::vector<Entry> entries;
        uint32_t address = 0x00401000;
        // Every kind of entry: call, jump, both; near the first function and far from it.
        NativeFunction functions[] = {first, second, third, far_away};
        for (size_t i = 0; i < c.count; ++i) {
            entries.push_back(Entry{address, uint8_t(1 + i % 3), functions[i % 4]});
            address += 1 + random() % c.max_gap;
        }
        std::shuffle(entries.begin(), entries.end(), random);
        EntryTable table;
        for (size_t i = 0; i < entries.size(); ++i) {
            table.append(entries[i]);
            if (c.settle_between && i == entries.size() / 2) table.settle();
        }
        table.settle();
        EXPECT_EQ(table.size(), c.count);
        std::set<uint32_t> registered;
        size_t wrong = 0;
        for (const Entry& entry : entries) {
            registered.insert(entry.address);
            Entry found = table.find(entry.address);
            Entry near = table.find_near(entry.address);
            wrong += found.address != entry.address || found.flags != entry.flags ||
                     found.function != entry.function;
            // The first look finds it or leaves the answer to find, never a wrong one.
            wrong += near.address != 0 && (near.address != entry.address || near.function != entry.function);
        }
        EXPECT_EQ(wrong, 0u);
        size_t phantoms = 0;
        for (const Entry& entry : entries)
            for (uint32_t other : {entry.address - 1, entry.address + 1})
                if (!registered.count(other))
                    phantoms += table.find(other).flags != 0 || table.find_near(other).flags != 0;
        EXPECT_EQ(phantoms, 0u);
        EXPECT_EQ(table.find(0).flags, 0);
    }
}

TEST(EntryTableTest, ACrowdAtTheLastBucketsGoesOnAtTheFirst) {
    // Far more entries than a bucket holds, all at home in the last one: the rest go on at the
    // first bucket, and lookups follow them there.
    std::vector<uint32_t> crowd;
    for (uint32_t address = 0x10000; crowd.size() < 400; ++address)
        if (smallest_table_home(address) == 255) crowd.push_back(address);
    EntryTable table;
    for (uint32_t address : crowd)
        table.append(Entry{address, entry_call, first});
    table.settle();
    size_t missing = 0;
    for (uint32_t address : crowd)
        missing += table.find(address).function != first;
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(table.size(), crowd.size());
}

TEST(EntryTableTest, DuplicatesFailEveryLookupFromTheNextOn) {
    EntryTable table;
    table.append(Entry{0x401000, 3, first});
    table.append(Entry{0x401010, 3, first});
    table.settle();
    table.append(Entry{0x401000, 3, second});
    // Settling at the end of registration reports nothing; the lookups do.
    EXPECT_EQ(fault_of([&] { table.settle(); }), "no fault");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fault_of([&] { table.find(0x401010); }), "invalid or duplicate compiled dispatch entry");
        EXPECT_EQ(fault_of([&] { table.replace(0x401010, third); }),
                  "invalid or duplicate compiled dispatch entry");
    }
    EXPECT_EQ(table.find_near(0x401010).address, 0u) << "the first look leaves a broken table to find";
}

TEST(EntryTableTest, ReplaceOnlyAtCallEntries) {
    EntryTable table;
    table.append(Entry{0x401000, entry_call, first});
    table.append(Entry{0x401010, entry_jump, first});
    table.append(Entry{0x401020, entry_call | entry_jump, first});
    EXPECT_EQ(table.replace(0x401000, second), &first) << "appended entries are settled first";
    EXPECT_EQ(table.find(0x401000).function, &second);
    EXPECT_EQ(table.replace(0x401000, third), &second);
    EXPECT_EQ(table.replace(0x401010, second), nullptr);
    EXPECT_EQ(table.find(0x401010).function, &first);
    EXPECT_EQ(table.replace(0x401030, second), nullptr);
    // A replacement may lie anywhere, and back again.
    for (NativeFunction function : {far_away, second, far_away, third}) {
        NativeFunction before = table.find(0x401020).function;
        EXPECT_EQ(table.replace(0x401020, function), before);
        const Entry found = table.find(0x401020);
        EXPECT_EQ(found.function, function);
        EXPECT_EQ(found.flags, entry_call | entry_jump);
        const Entry near = table.find_near(0x401020);
        EXPECT_TRUE(near.address == 0 || near.function == function);
    }
}

} // namespace
} // namespace dravel
