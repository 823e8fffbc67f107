// The entry points translated code calls for instructions it does not expand: processor
// identification, the time-stamp counter, yields and the error exits.
#include "runtime/cpu/control.h"
#include "runtime/cpu/invoke.h"
#include "runtime/images/game_module.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace dravel {
namespace {

using harness::GuestMachine;
using test::fault_of;

std::string text_of(std::initializer_list<uint32_t> words) {
    std::string text;
    for (uint32_t word : words)
        text.append(reinterpret_cast<const char*>(&word), 4);
    return text;
}

// The answers are the product's table, row for row; what the test adds is what holds of the table as
// a whole: its two ranges of leaves, their highest leaves in leaves 0 and 0x80000000, the vendor and
// brand texts they spell, and zero for every other leaf whatever ecx holds.
TEST(CpuidTest, AnswersEveryLeafOfTheTableAndZeroElsewhere) {
    GuestMachine machine;
    X86& cpu = machine.cpu();
    auto ask = [&](uint32_t leaf, uint32_t ecx) {
        cpu.eax = leaf;
        cpu.ebx = 0xBBBBBBBB;
        cpu.ecx = ecx;
        cpu.edx = 0xDDDDDDDD;
        recomp_cpuid(&cpu);
        return CpuidRow{leaf, cpu.eax, cpu.ebx, cpu.ecx, cpu.edx};
    };
    // Leaves 0 to the highest basic leaf, then 0x80000000 to the highest extended leaf, ascending.
    const uint32_t highest_basic = cpuid_lookup(0).eax;
    const uint32_t highest_extended = cpuid_lookup(0x80000000).eax;
    ASSERT_EQ(cpuid_table.size(), size_t(highest_basic + 1) + (highest_extended - 0x80000000 + 1));
    size_t row = 0;
    for (uint32_t base : {0x00000000u, 0x80000000u}) {
        for (uint32_t leaf = base; leaf <= (base ? highest_extended : highest_basic); ++leaf, ++row) {
            SCOPED_TRACE(leaf);
            const CpuidRow& expected = cpuid_table[row];
            EXPECT_EQ(expected.leaf, leaf);
            EXPECT_EQ(cpuid_lookup(leaf).leaf, leaf);
            for (uint32_t ecx : {0u, 1u, 0xFFFFFFFFu}) {
                CpuidRow got = ask(leaf, ecx);
                EXPECT_EQ(got.eax, expected.eax);
                EXPECT_EQ(got.ebx, expected.ebx);
                EXPECT_EQ(got.ecx, expected.ecx);
                EXPECT_EQ(got.edx, expected.edx);
            }
        }
    }
    for (uint32_t leaf : {highest_basic + 1, 0x40000000u, 0x7FFFFFFFu, highest_extended + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(cpuid_lookup(leaf).leaf, 0u) << leaf;
        for (uint32_t ecx : {0u, 1u}) {
            CpuidRow got = ask(leaf, ecx);
            EXPECT_EQ(got.eax | got.ebx | got.ecx | got.edx, 0u) << leaf;
        }
    }

    // The texts the rows spell: vendor in ebx, edx, ecx of both range leaves, and the 48-byte brand
    // of the virtual CPU, whose last 16 bytes are zero.
    for (uint32_t leaf : {0x00000000u, 0x80000000u}) {
        CpuidRow vendor = ask(leaf, 0);
        EXPECT_EQ(text_of({vendor.ebx, vendor.edx, vendor.ecx}), "AuthenticAMD") << leaf;
    }
    std::string brand;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
        CpuidRow part = ask(leaf, 0);
        brand += text_of({part.eax, part.ebx, part.ecx, part.edx});
    }
    EXPECT_STREQ(brand.c_str(), "QEMU TCG CPU version 2.5+");
    EXPECT_EQ(brand.find_first_not_of('\0', 32), std::string::npos);
}

TEST(ErrorExitTest, EachNamesItsFaultAndAddress) {
    GuestMachine machine;
    X86& cpu = machine.cpu();
    cpu.eip = 0x00401ABC;
    struct Case {
        const char* label;
        void (*exit)(X86*);
        std::string prefix;
    };
    const Case cases[] = {
        {"in", [](X86* x) { recomp_in(x); }, "unqualified port input target=401abc "},
        {"out", [](X86* x) { recomp_out(x); }, "unqualified port output target=401abc "},
        {"cli", [](X86* x) { recomp_cli(x); }, "privileged CLI target=401abc "},
        {"sti", [](X86* x) { recomp_sti(x); }, "privileged STI target=401abc "},
        {"unknown call", [](X86* x) { recomp_unknown_call(x, 0x00500000); }, "unknown call target=500000 "},
        {"unknown jump", [](X86* x) { recomp_unknown_jump(x, 0x00500004); }, "unknown jump target=500004 "},
        {"unmodelled", [](X86* x) { recomp_unmodelled(x, 0x00500008); },
         "unmodelled instruction target=500008 "},
        {"alignment", [](X86* x) { recomp_alignment_error(x, 0x0050000C); },
         "guest alignment exception target=50000c "},
        {"fpu", [](X86* x) { recomp_fpu_error(x); },
         "unhandled guest floating-point exception target=401abc "},
        {"breakpoint", [](X86* x) { recomp_breakpoint(x, 0x00500010); },
         "unexpected guest breakpoint target=500010 "},
        {"interrupt", [](X86* x) { recomp_int(x, 0x00500014); }, "unexpected guest interrupt target=500014 "},
        {"divide", [](X86* x) { recomp_div_error(x, 0x00500018); },
         "unhandled guest divide exception target=500018 "},
        {"watch", [](X86* x) { recomp_watch_hit(x, 1, 2, 3); }, "unadmitted memory watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string message = fault_of([&] { c.exit(&cpu); });
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    }
    EXPECT_EQ(recomp_resumable_stacks, 1u);
}

TEST(ErrorExitTest, AGuestHandlerMayTakeTheFloatingPointAndDivideFaults) {
    GuestMachine machine;
    static uint32_t raised, raised_at;
    ExceptionHooks saved = exception_hooks;
    exception_hooks.raise = [](X86*, uint32_t code, uint32_t, uint32_t, uint32_t) {
        raised = code;
        return true;
    };
    // The divide fault names its instruction.
    exception_hooks.raise_at = [](X86*, uint32_t code, uint32_t pc) {
        raised = code;
        raised_at = pc;
        return true;
    };
    EXPECT_NE(recomp_fpu_error(&machine.cpu()), 0u);
    EXPECT_EQ(raised, 0xC0000090u);
    EXPECT_NE(recomp_div_error(&machine.cpu(), 0x00401000), 0u);
    EXPECT_EQ(raised, 0xC0000094u);
    EXPECT_EQ(raised_at, 0x00401000u);
    exception_hooks = saved;
}

TEST(TimestampTest, FromTheSharedSourceOrAFault) {
    GuestMachine machine;
    X86& cpu = machine.cpu();
    EXPECT_EQ(fault_of([&] { recomp_rdtsc(&cpu); }), "no guest timestamp source");
    machine.control.shared().timestamp = [] { return uint64_t(0x123456789ABCDEF0); };
    recomp_rdtsc(&cpu);
    EXPECT_EQ(cpu.eax, 0x9ABCDEF0u);
    EXPECT_EQ(cpu.edx, 0x12345678u);
}

TEST(YieldTest, ClearsTheBudgetAndKeepsTheLockWhenNobodyWaits) {
    GuestMachine machine;
    X86& cpu = machine.cpu();
    cpu.budget = 1000;
    recomp_yield(&cpu);
    EXPECT_EQ(cpu.budget, 0u);
    EXPECT_TRUE(machine.control.shared().scheduler.holds());
    // A helper CPU only clears its budget.
    machine.control.set_helper(true);
    cpu.budget = 5;
    recomp_yield(&cpu);
    EXPECT_EQ(cpu.budget, 0u);
    machine.control.set_helper(false);
}

// Another guest thread waits for the run lock: a yield hands it over, unless the CPU must not yield.
TEST(YieldTest, HandsTheLockToAWaitingThreadUnlessTold) {
    GuestMachine machine;
    Scheduler& scheduler = machine.control.shared().scheduler;
    std::atomic<int> turns{0};
    auto other = [&] {
        scheduler.acquire();
        turns.fetch_add(1);
        scheduler.release();
    };
    std::thread waiting(other);
    while (scheduler.queued() == 0)
        std::this_thread::yield();
    machine.control.no_yield = 1;
    recomp_yield(&machine.cpu());
    EXPECT_EQ(turns.load(), 0);
    machine.control.no_yield = 0;
    recomp_yield(&machine.cpu());
    EXPECT_EQ(turns.load(), 1);
    EXPECT_TRUE(scheduler.holds());
    waiting.join();
}

} // namespace
} // namespace dravel
