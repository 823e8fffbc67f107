#include "runtime/cpu/fault_handler.h"
#include "runtime/memory/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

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
// The stack: 0x40000000 to 0x40100000, grown one guest page at a time.
constexpr uint32_t stack_low = 0x40000000, stack_high = 0x40100000;
bool grow_for_test(void* owner, uint32_t guest) noexcept {
    auto* growth = static_cast<Growth*>(owner);
    ++growth->calls;
    if (guest < stack_low || guest >= stack_high) return false;
    growth->memory->commit(guest & ~(guest_page_size - 1), guest_page_size, 3, "thread:0");
    return true;
}

TEST_F(FaultHandler, StackGrowthOnlyForTheGuestThreadItself) {
    memory.reserve(stack_low, stack_high - stack_low, "thread:0");
    Growth growth{&memory};
    state.grow_stack = grow_for_test;
    state.grow_owner = &growth;
    const uint32_t top_page = stack_high - guest_page_size;
    poke(g_mem + top_page, 7);
    EXPECT_EQ(growth.calls, 1);
    EXPECT_EQ(memory.load32(top_page), 7u);
    // A helper CPU of the worker pool never grows a stack. Its access lies in the host page below the
    // one the growth made accessible, which may hold several guest pages.
    state.helper = true;
    const uint32_t below = uint32_t((top_page & ~(memory.host_page_size() - 1)) - guest_page_size);
    char expected[80];
    std::snprintf(expected, sizeof expected, "DRAVEL_GUEST_FAULT address=%08x source_pc=00401234", below);
    EXPECT_EXIT(poke(g_mem + below, 1), ended_by_fault, expected);
}

} // namespace
} // namespace dravel
