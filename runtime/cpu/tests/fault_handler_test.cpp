#include "runtime/cpu/fault_handler.h"
#include "runtime/memory/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

namespace dravel {
namespace {

// A fault that the handler cannot resolve ends the process under the previous disposition: a
// signal normally, or the sanitizer's own report and exit when one is installed.
// Stores through an address the compiler cannot see through.
void poke(uint8_t* address, uint8_t value) {
    volatile uint8_t* target = address;
    asm volatile("" : "+r"(target));
    *target = value;
}

bool ended_by_fault(int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

class FaultHandler : public ::testing::Test {
  protected:
    Memory memory{0};
    uint32_t source = 0x00401234;
    FaultThreadState state;
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        g_mem = memory.base();
        state.source = &source;
        fault_thread_state() = &state;
        install_fault_handler();
    }
    void TearDown() override {
        fault_thread_state() = nullptr;
        dravel_guest_fault_hook = nullptr;
        g_mem = nullptr;
    }
};

TEST_F(FaultHandler, ReportsAnUnresolvedGuestFault) {
    EXPECT_EXIT(poke(g_mem + 0x30000010, 1), ended_by_fault,
                "DRAVEL_GUEST_FAULT address=30000010 source_pc=00401234\n");
}

TEST_F(FaultHandler, HostAddressOutsideTheArenaIsNotReported) {
    EXPECT_EXIT(poke(reinterpret_cast<uint8_t*>(uintptr_t(16)), 1), ended_by_fault,
                ::testing::Not(::testing::HasSubstr("DRAVEL_GUEST_FAULT")));
}

Memory* hooked_memory = nullptr;
uint32_t hooked_address = 0;
bool commit_in_hook(uint32_t guest, uint32_t, void*) {
    hooked_address = guest;
    hooked_memory->reserve(0x30000000, 0x1000, "trap");
    hooked_memory->commit(0x30000000, 0x1000, 3, "trap");
    return true;
}

TEST_F(FaultHandler, HookResolvesAndTheAccessIsRetried) {
    hooked_memory = &memory;
    dravel_guest_fault_hook = commit_in_hook;
    poke(g_mem + 0x30000008, 0x5A);
    EXPECT_EQ(hooked_address, 0x30000008u);
    EXPECT_EQ(memory.base()[0x30000008], 0x5A);
}

struct Growth {
    Memory* memory;
    int calls = 0;
};
bool grow_for_test(void* owner, uint32_t guest) noexcept {
    auto* growth = static_cast<Growth*>(owner);
    ++growth->calls;
    if (guest < 0x40000000 || guest >= 0x40010000) return false;
    growth->memory->commit(guest & ~0xFFFu, 0x1000, 3, "thread:0");
    return true;
}

TEST_F(FaultHandler, StackGrowthOnlyForTheGuestThreadItself) {
    memory.reserve(0x40000000, 0x10000, "thread:0");
    Growth growth{&memory};
    state.grow_stack = grow_for_test;
    state.grow_owner = &growth;
    poke(g_mem + 0x4000F000, 7);
    EXPECT_EQ(growth.calls, 1);
    EXPECT_EQ(memory.load32(0x4000F000), 7u);
    // A helper CPU of the worker pool never grows a stack.
    state.helper = true;
    EXPECT_EXIT(poke(g_mem + 0x4000E000, 1), ended_by_fault,
                "DRAVEL_GUEST_FAULT address=4000e000 source_pc=00401234");
}

} // namespace
} // namespace dravel
