/*
 * Drives the emulated kernel32 and msvcrt calls for heaps, critical sections, interlocked exchange
 * and thread or fibre local storage, then checks the result, the last error and the state left in
 * machine.startup or guest memory. Bad input is answered in two ways: some calls return a failure
 * value and set the last error, others stop the run with a fault, which call_fault catches and
 * turns into its message. Every test starts with a fresh KernelMachine, so the exact handles and
 * slot indices it expects depend on the order of calls within that test.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

// The Win32 HEAP_ZERO_MEMORY bit, which HeapAlloc accepts; the flags test below uses 0x4 as one it
// refuses.
constexpr uint32_t heap_zero_memory = 8;

// A size of 0 counts as zero filled. The reallocation test relies on this when no tail follows the
// copied bytes.
bool zero_filled(const Memory& memory, uint32_t address, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        if (memory.host(address)[i] != 0) return false;
    return true;
}

class StartupHeapTest : public ::testing::Test {
  protected:
    // Options and initial size stay 0; a maximum of 0 puts no limit on a request.
    uint32_t heap_create(uint32_t maximum = 0) { return machine.kernel32("HeapCreate", {0, 0, maximum}); }
    uint32_t alloc(uint32_t heap, uint32_t size, uint32_t flags = 0) {
        return machine.kernel32("HeapAlloc", {heap, flags, size});
    }
    // Calls the function and returns {result, last error}, with the last error preset to a marker.
    std::pair<uint32_t, uint32_t> failing(const char* name, const std::vector<uint32_t>& arguments) {
        // If the call failed without setting an error, the marker would come back instead of the
        // expected code, so an old error cannot pass for a new one.
        machine.set_last_error(0xDEAD);
        uint32_t result = machine.kernel32(name, arguments);
        return {result, machine.last_error()};
    }

    KernelMachine machine;
};

TEST_F(StartupHeapTest, HeapsAreHandlesOfTheSharedCounterAndHandOutZeroedBlocks) {
    const uint32_t heap = heap_create();
    // The exact value holds only while this is the first handle made on the machine; creating
    // anything before it would shift the number.
    EXPECT_EQ(heap, 0xE0000003u) << "the first handle made";
    // Even a request of 0 bytes must give a nonzero address of its own, because 0 is how HeapAlloc
    // reports failure.
    const uint32_t empty = alloc(heap, 0);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(machine.kernel32("HeapSize", {heap, 0, empty}), 0u) << "a request of 0 bytes is recorded as 0";
    const uint32_t block = alloc(heap, 300, heap_zero_memory);
    ASSERT_NE(block, 0u);
    EXPECT_TRUE(zero_filled(machine.memory, block, 300));
    EXPECT_EQ(machine.kernel32("HeapSize", {heap, 0x12345, block}), 300u) << "the flags are not examined";
    EXPECT_NE(block, empty);
}

TEST_F(StartupHeapTest, MaximumLimitsEachRequestNotTheTotal) {
    // One byte over the limit is refused, yet five blocks of 4096 bytes succeed, 20480 bytes in
    // all from a heap whose maximum is 4096.
    const uint32_t heap = heap_create(4096);
    EXPECT_EQ(failing("HeapAlloc", {heap, 0, 4097}), std::pair(0u, error_not_enough_memory));
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(alloc(heap, 4096), 0u);
}

TEST_F(StartupHeapTest, RefusedHeapsAndBlocks) {
    const uint32_t heap = heap_create();
    // The second heap gives a valid handle that does not own the block, so those rows test
    // ownership and not merely whether the handle exists.
    const uint32_t other = heap_create();
    const uint32_t block = alloc(heap, 32);
    const uint32_t crt = machine.call("msvcrt.dll", "malloc", {32});
    struct Case {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        uint32_t result;
    };
    // HeapSize reports failure as 0xFFFFFFFF because 0 is a valid size; the other calls fail with
    // 0. The address block + 4 lies inside a live block but is refused, since a block is known
    // only by its start. CloseHandle refuses a heap even though heap handles come from the same
    // counter as other handles.
    const std::vector<Case> cases = {
        {"HeapAlloc on the C runtime heap", "HeapAlloc", {0, 0, 16}, 0},
        {"HeapAlloc on no heap", "HeapAlloc", {0xE0000100, 0, 16}, 0},
        {"HeapFree with the wrong heap", "HeapFree", {other, 0, block}, 0},
        {"HeapFree of a C runtime block", "HeapFree", {heap, 0, crt}, 0},
        {"HeapFree on no heap", "HeapFree", {0x1234, 0, block}, 0},
        {"HeapSize with the wrong heap", "HeapSize", {other, 0, block}, 0xFFFFFFFF},
        {"HeapSize inside a block", "HeapSize", {heap, 0, block + 4}, 0xFFFFFFFF},
        {"HeapReAlloc with the wrong heap", "HeapReAlloc", {other, 0, block, 64}, 0},
        {"HeapReAlloc of no block", "HeapReAlloc", {heap, 0, 0, 64}, 0},
        {"CloseHandle of a heap", "CloseHandle", {heap}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for every row, so that the same error code left by the row before cannot satisfy
        // the check.
        machine.set_last_error(0);
        const uint32_t result = machine.kernel32(c.function, c.arguments);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
    }
    // Every refused block is still alive.
    EXPECT_EQ(machine.kernel32("HeapSize", {heap, 0, block}), 32u);
    // The refused HeapFree left the C runtime block on record, still under heap 0.
    EXPECT_EQ(machine.startup.heap_blocks.at(crt).heap, 0u);
    // Block 0 is accepted here, while HeapReAlloc in the table above refuses it.
    EXPECT_EQ(machine.kernel32("HeapFree", {heap, 0, 0}), 1u) << "freeing block 0 succeeds";
    EXPECT_EQ(machine.kernel32("HeapFree", {heap, 0, block}), 1u);
    // The first free removed the record of the block, so the second finds nothing to release.
    EXPECT_EQ(failing("HeapFree", {heap, 0, block}), std::pair(0u, error_invalid_handle)) << "freed twice";
}

TEST_F(StartupHeapTest, ReAllocAlwaysMovesAndKeepsThePrefix) {
    const uint32_t heap = heap_create();
    struct Case {
        const char* label;
        uint32_t size;
        // The smaller of the old size, 100, and the new one: growing to 200 keeps bytes 0 to 99
        // and expects bytes 100 to 199 to be zero.
        uint32_t copied;
    };
    for (const Case& c : std::vector<Case>{{"shrink", 50, 50}, {"grow", 200, 100}, {"same size", 100, 100}}) {
        SCOPED_TRACE(c.label);
        const uint32_t block = alloc(heap, 100);
        // The pattern runs from 1 to 100 and so holds no zero, which keeps a copied byte distinct
        // from a cleared one.
        for (uint32_t i = 0; i < 100; ++i)
            machine.memory.host(block)[i] = uint8_t(i + 1);
        const uint32_t moved = machine.kernel32("HeapReAlloc", {heap, 0, block, c.size});
        ASSERT_NE(moved, 0u);
        // Holds for shrinking and for an unchanged size too, so a guest pointer to the old block
        // is stale after any successful call.
        EXPECT_NE(moved, block);
        for (uint32_t i = 0; i < c.copied; ++i)
            ASSERT_EQ(machine.memory.host(moved)[i], uint8_t(i + 1)) << i;
        // The tail is cleared although the call passes no zeroing flag. When shrinking or keeping
        // the size, the length here is 0 and the check passes at once.
        EXPECT_TRUE(zero_filled(machine.memory, moved + c.copied, c.size - c.copied));
        EXPECT_EQ(machine.kernel32("HeapSize", {heap, 0, moved}), c.size);
        EXPECT_EQ(machine.startup.heap_blocks.count(block), 0u) << "the old block is released";
    }

    // A request above the maximum fails and leaves the old block as it was.
    const uint32_t limited = heap_create(128);
    const uint32_t block = alloc(limited, 100);
    machine.memory.host(block)[0] = 0x5A;
    // The limit is compared with the whole new size: 129 exceeds 128, although the block would
    // grow by only 29 bytes.
    EXPECT_EQ(failing("HeapReAlloc", {limited, 0, block, 129}), std::pair(0u, error_not_enough_memory));
    EXPECT_EQ(machine.kernel32("HeapSize", {limited, 0, block}), 100u);
    EXPECT_EQ(machine.memory.host(block)[0], 0x5A);
}

TEST_F(StartupHeapTest, FlagsOutsideTheServedSetStopTheRun) {
    const uint32_t heap = heap_create();
    const uint32_t block = alloc(heap, 16);
    // An unserved flag is not reported through the last error but faults. The machine stays usable
    // after a caught fault, which the later calls in this test depend on.
    EXPECT_EQ(call_fault([&] { alloc(heap, 16, 0x4); }), "unobserved heap allocation flags");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("HeapFree", {heap, 1, block});
              }),
              "unobserved HeapFree flags");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("HeapReAlloc", {heap, 0x10, block, 8});
              }),
              "unobserved HeapReAlloc flags");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("HeapCreate", {4, 0, 0});
              }),
              "unobserved HeapCreate configuration");
    EXPECT_EQ(call_fault([&] {
                  // The initial size may not exceed a nonzero maximum: 8192 over 4096 faults,
                  // while the equal sizes at the end of the test are accepted.
                  machine.kernel32("HeapCreate", {0, 8192, 4096});
              }),
              "unobserved HeapCreate configuration");
    EXPECT_NE(machine.kernel32("HeapCreate", {0, 4096, 4096}), 0u);
}

TEST_F(StartupHeapTest, CRuntimeAllocatorsShareHeapZero) {
    // The decorated names are the Microsoft C++ operator new(unsigned int) and, further down,
    // operator delete(void*). Both work on the same block table as malloc, under heap 0.
    const uint32_t a = machine.call("msvcrt.dll", "??2@YAPAXI@Z", {24});
    const uint32_t b = machine.call("msvcrt.dll", "malloc", {0});
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(machine.startup.heap_blocks.at(a).heap, 0u);
    // As with HeapAlloc, a request of 0 bytes yields a real block recorded with size 0.
    EXPECT_EQ(machine.startup.heap_blocks.at(b).size, 0u);
    machine.call("msvcrt.dll", "??3@YAXPAX@Z", {a});
    EXPECT_EQ(machine.startup.heap_blocks.count(a), 0u);
    // Deleting null does nothing, as C++ requires; a fault here would end the test.
    machine.call("msvcrt.dll", "??3@YAXPAX@Z", {0});

    const uint32_t heap = heap_create();
    const uint32_t win32_block = alloc(heap, 8);
    // The block is live but belongs to a heap other than 0. Delete has no result to report that
    // with, so it faults, as it does below for an address inside a block and for a second delete.
    EXPECT_EQ(call_fault([&] { machine.call("msvcrt.dll", "??3@YAXPAX@Z", {win32_block}); }),
              "invalid CRT delete");
    EXPECT_EQ(call_fault([&] { machine.call("msvcrt.dll", "??3@YAXPAX@Z", {b + 4}); }), "invalid CRT delete");
    EXPECT_EQ(call_fault([&] { machine.call("msvcrt.dll", "??3@YAXPAX@Z", {a}); }), "invalid CRT delete");
}

// The words of the 24-byte guest CRITICAL_SECTION that change with use or configuration. The
// remaining two, DebugInfo and LockSemaphore, must stay 0 and are checked while reading.
struct CriticalBytes {
    // Signed because a free section holds -1. Without contention it is one less than the recursion
    // count: 0 after one enter, 1 after two.
    int32_t lock_count;
    uint32_t recursion;
    uint32_t owner;
    uint32_t spin;
};

// Reads the structure from guest memory rather than from the host's record, so a comparison proves
// that the guest sees the change. A nonzero DebugInfo or LockSemaphore fails the calling test from
// in here.
CriticalBytes critical_bytes(const Memory& memory, uint32_t address) {
    uint32_t words[6];
    std::memcpy(words, memory.host(address), sizeof words);
    EXPECT_EQ(words[0], 0u) << "DebugInfo";
    EXPECT_EQ(words[4], 0u) << "LockSemaphore";
    return {int32_t(words[1]), words[2], words[3], words[5]};
}

// Needed by EXPECT_EQ, as the struct has no comparison of its own.
bool operator==(const CriticalBytes& a, const CriticalBytes& b) {
    return a.lock_count == b.lock_count && a.recursion == b.recursion && a.owner == b.owner &&
           a.spin == b.spin;
}

TEST(StartupCriticalSection, GuestBytesMirrorEveryEnterAndLeave) {
    KernelMachine machine;
    const uint32_t section = machine.scratch(24);
    // Filling with 0xCC first means that words read as 0 later were written by the initialization
    // and not left over from fresh memory.
    std::memset(machine.memory.host(section), 0xCC, 24);
    EXPECT_EQ(machine.kernel32("InitializeCriticalSectionAndSpinCount", {section, 4000}), 1u);
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{-1, 0, 0, 4000}));
    machine.kernel32("EnterCriticalSection", {section});
    // The owner word holds the id of the calling thread, 2 for the machine's first thread.
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{0, 1, 2, 4000}));
    machine.kernel32("EnterCriticalSection", {section});
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{1, 2, 2, 4000}));
    machine.kernel32("LeaveCriticalSection", {section});
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{0, 1, 2, 4000}));
    machine.kernel32("LeaveCriticalSection", {section});
    // Only the last leave clears the owner and brings the lock count back to -1; the spin count
    // outlives the cycle.
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{-1, 0, 0, 4000}));
    // A free section has no owner, so leaving it once too often is treated like leaving one held
    // by another thread.
    EXPECT_EQ(call_fault([&] { machine.kernel32("LeaveCriticalSection", {section}); }),
              "foreign critical section leave");
}

TEST(StartupCriticalSection, MisuseStopsTheRun) {
    KernelMachine machine;
    // Room for two structures: the first gets initialized, and the second, at section + 24, does
    // not.
    const uint32_t section = machine.scratch(48);
    machine.kernel32("InitializeCriticalSection", {section});
    EXPECT_EQ(critical_bytes(machine.memory, section), (CriticalBytes{-1, 0, 0, 0}));
    EXPECT_EQ(call_fault([&] { machine.kernel32("InitializeCriticalSection", {section}); }),
              "critical section already initialized");
    EXPECT_EQ(call_fault([&] { machine.kernel32("EnterCriticalSection", {section + 24}); }),
              "uninitialized critical section");
    EXPECT_EQ(call_fault([&] { machine.kernel32("LeaveCriticalSection", {section + 24}); }),
              "uninitialized critical section");
    // Owned by a thread that does not exist while no guest thread was created: nobody could leave it.
    machine.startup.criticals.at(section) = Startup::Critical{7, 1, 0};
    // Only the host's record was replaced; the guest bytes still describe a free section. The
    // fault shows that ownership is decided by the record, with the guest bytes as a mirror.
    EXPECT_EQ(call_fault([&] { machine.kernel32("EnterCriticalSection", {section}); }),
              "contended startup critical section");
    EXPECT_EQ(call_fault([&] { machine.kernel32("LeaveCriticalSection", {section}); }),
              "foreign critical section leave");
    // The structure must be writable guest memory.
    const uint32_t read_only = machine.loader.module_handle("kernel32.dll");
    // A module handle is the address of its image, whose start is mapped but not writable. Any
    // message other than "no fault" passes, as the wording belongs to the memory layer.
    EXPECT_NE(call_fault([&] { machine.kernel32("InitializeCriticalSection", {read_only}); }), "no fault");
    // The failed write must not leave a record behind, or the address would count as initialized.
    EXPECT_EQ(machine.startup.criticals.count(read_only), 0u);
}

TEST(StartupInterlocked, ExchangeReturnsThePreviousValue) {
    KernelMachine machine;
    const uint32_t cell = machine.scratch(4);
    machine.memory.store32(cell, 41);
    EXPECT_EQ(machine.kernel32("InterlockedExchange", {cell, 99}), 41u);
    EXPECT_EQ(machine.memory.load32(cell), 99u);
    EXPECT_NE(call_fault([&] { machine.kernel32("InterlockedExchange", {0x100, 1}); }), "no fault");
}

TEST(StartupLocalStorage, ThreadLocalSlotsInTheThreadBlock) {
    KernelMachine machine;
    EXPECT_EQ(machine.kernel32("TlsAlloc", {}), 0u);
    machine.set_last_error(55);
    // 0 is both the value of an unset slot and the failure result, so the last error is what tells
    // the two apart; this is why a successful read clears it.
    EXPECT_EQ(machine.kernel32("TlsGetValue", {0}), 0u);
    EXPECT_EQ(machine.last_error(), 0u) << "a read of a never set slot clears the last error";
    machine.set_last_error(55);
    EXPECT_EQ(machine.kernel32("TlsSetValue", {0, 0xBEEF}), 1u);
    EXPECT_EQ(machine.last_error(), 55u) << "a store leaves the last error alone";
    // The slots are an array of 32-bit words at offset 0xE10 of the thread block, so a guest
    // reading it directly finds the value there.
    EXPECT_EQ(machine.memory.load32(machine.thread.teb() + 0xE10), 0xBEEFu);
    EXPECT_EQ(machine.kernel32("TlsGetValue", {0}), 0xBEEFu);
    // Slot 1 has room in the thread block but was not handed out yet, so storing to it is refused.
    EXPECT_EQ(machine.kernel32("TlsSetValue", {1, 5}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);

    // Index 0 is taken, so this uses up the remaining 63 of the 64 slots, handed out in ascending
    // order.
    for (uint32_t i = 1; i < 64; ++i)
        ASSERT_EQ(machine.kernel32("TlsAlloc", {}), i);
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("TlsAlloc", {}), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), error_no_more_items);
    EXPECT_EQ(machine.kernel32("TlsSetValue", {63, 6}), 1u);
    // The last slot lies at 0xE10 + 252 = 0xF0C.
    EXPECT_EQ(machine.memory.load32(machine.thread.teb() + 0xE10 + 4 * 63), 6u);
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("TlsGetValue", {64}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
}

TEST(StartupLocalStorage, FibreLocalValuesBelongToEachThread) {
    KernelMachine machine;
    // Index 0 is refused until FlsAlloc has handed it out.
    EXPECT_EQ(machine.kernel32("FlsSetValue", {0, 1}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
    const uint32_t index = machine.kernel32("FlsAlloc", {0x00401234});
    EXPECT_EQ(index, 0u);
    // The callback address is stored under the index that was returned.
    EXPECT_EQ(machine.startup.fls_callbacks.at(0), 0x00401234u);
    EXPECT_EQ(machine.kernel32("FlsSetValue", {index, 111}), 1u);

    // A second guest thread with a CPU of its own on another host thread.
    Thread second_thread(machine.memory, 2, machine.loader.tls_templates(), 0);
    // The starting values differ from the expected ones, so a lambda that did not assign them
    // would fail the checks.
    uint32_t seen_before = 1, seen_after = 0, error_after = 1, second_id = 0;
    std::thread host([&] {
        // Must be built on the host thread that makes the calls and live as long as they do, since
        // it ties that host thread to the second guest thread.
        Control second(machine.control, second_thread);
        seen_before = machine.startup.call(StartupApi::FlsGetValue, {index}).value;
        machine.startup.call(StartupApi::FlsSetValue, {index, 222});
        seen_after = machine.startup.call(StartupApi::FlsGetValue, {index}).value;
        error_after = machine.startup.last_error();
        second_id = machine.startup.thread_id();
        // Leaves 31 in the second thread's block, to be read from its memory after the join.
        machine.startup.error(31, 0);
    });
    // The results may be read only after the join, and second_thread must outlive the host thread
    // using it.
    host.join();
    EXPECT_EQ(seen_before, 0u);
    EXPECT_EQ(seen_after, 222u);
    EXPECT_EQ(error_after, 0u);
    EXPECT_EQ(second_id, 3u);
    EXPECT_EQ(machine.memory.load32(second_thread.teb() + 0x34), 31u) << "each thread has its own last error";
    // The 222 stored under the same index by the other thread did not replace this thread's value.
    EXPECT_EQ(machine.kernel32("FlsGetValue", {index}), 111u);

    // Fibre slots run to 128, twice the thread local ones, and a callback of 0 is allowed.
    for (uint32_t i = 1; i < 128; ++i)
        ASSERT_EQ(machine.kernel32("FlsAlloc", {0}), i);
    EXPECT_EQ(machine.kernel32("FlsAlloc", {0}), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), error_no_more_items);
    EXPECT_EQ(machine.kernel32("FlsGetValue", {128}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
}

} // namespace
} // namespace dravel
