/*
 * Tests how a guest CPU reaches translated functions and host handlers, and what state it is left
 * in. A typical test registers entries or handlers on a GuestMachine, pushes a return address with
 * arguments, dispatches a target, and then compares registers, stack pointer and fault text. Later
 * parts cover direct calls, helper CPUs, construction and destruction, exception hooks, and
 * several CPUs sharing one set of registrations. Translated functions are plain functions taking
 * an X86*, so they report through file-level variables, which tests clear or count from a known
 * start. Static and global hooks are put back after use because they outlive a machine.
 */
#include "runtime/cpu/control.h"

#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using harness::GuestMachine;
using test::fault_of;

// Nothing has to be registered at the return address, since returning only loads it into eip for
// the test to compare. Both tokens have their low four bits clear and lie above 0xF0000000; the
// registration test shows 0xF0000001 and 0xE0000000 being refused.
constexpr uint32_t return_address = 0x00401234;
constexpr uint32_t import_token = 0xF0008000;
constexpr uint32_t com_token = 0xF0018010;

// A search from the end limited to position 0 can match only at the start, so the rest of a long
// fault text is never scanned.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Sizes go in unchecked, so a test can build a signature with a 2-byte or 16-byte argument and see
// it refused later by stack_bytes.
Signature sized(Convention convention, ReturnChannel result, std::vector<uint32_t> sizes) {
    Signature signature{convention, result, {}, "test"};
    for (uint32_t size : sizes)
        signature.arguments.push_back(Argument{size, PointerKind::plain});
    return signature;
}

TEST(SignatureTest, StackBytesByConvention) {
    struct Case {
        const char* label;
        Signature signature;
        const char* fault; // null when stack_bytes succeeds
        uint32_t bytes;
    };
    // For fastcall {8, 4, 4, 4} the first argument goes to the stack, the next two take ecx and
    // edx, and the last lands at offset 8, giving 12 bytes. The wide-this rows pin the order of
    // the checks: 16 fails the general size loop first, while 8 passes it and is stopped only by
    // the thiscall rule.
    const Case cases[] = {
        {"cdecl counts every argument", sized(Convention::cdecl, ReturnChannel::eax, {4, 8, 4}), nullptr, 16},
        {"stdcall without arguments", sized(Convention::stdcall, ReturnChannel::none, {}), nullptr, 0},
        {"thiscall leaves out this", sized(Convention::thiscall, ReturnChannel::eax, {4, 4, 8}), nullptr, 12},
        {"fastcall 8-byte argument never in a register",
         sized(Convention::fastcall, ReturnChannel::eax, {8, 4, 4, 4}), nullptr, 12},
        {"fastcall two registers", sized(Convention::fastcall, ReturnChannel::eax, {4, 4}), nullptr, 0},
        {"fastcall third 4-byte argument on the stack",
         sized(Convention::fastcall, ReturnChannel::eax, {4, 4, 4}), nullptr, 4},
        {"thiscall with a wide this", sized(Convention::thiscall, ReturnChannel::eax, {8}),
         "thiscall requires a guest-width this pointer", 0},
        {"two-byte argument", sized(Convention::stdcall, ReturnChannel::eax, {4, 2}),
         "ABI arguments must occupy four or eight guest bytes", 0},
        {"sixteen-byte this", sized(Convention::thiscall, ReturnChannel::eax, {16}),
         "ABI arguments must occupy four or eight guest bytes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.fault) {
            EXPECT_EQ(fault_of([&] { c.signature.stack_bytes(); }), c.fault);
        } else {
            EXPECT_EQ(c.signature.stack_bytes(), c.bytes);
        }
    }
}

// The guest-visible effect of one host call of each convention and result kind.
TEST(CallHostTest, ConventionsAndResultKinds) {
    // esp_delta includes the return address: cdecl gives 4 whatever its arguments, while stdcall
    // with two 4-byte arguments gives 4 + 8 = 12.
    struct Case {
        const char* label;
        Signature signature;
        std::vector<uint64_t> arguments; // what the handler must see
        uint32_t esp_delta;
        uint32_t eax, edx;
    };
    // Each register starts with its own pattern, so a row can tell an argument taken from ecx or
    // edx from one read off the stack, and an untouched register from a written one. The handler's
    // value has different halves: 0x87654321 belongs in eax and 0x12345678 in edx.
    constexpr uint32_t ecx = 0xC0C0C0C0, edx = 0xD0D0D0D0, eax = 0xA0A0A0A0;
    constexpr uint64_t value = 0x1234567887654321;
    // The 8-byte rows read stack dwords 0x11 and 0x22 as 0x2200000011. In the fastcall {4, 8, 4}
    // row the wide argument doesn't use up a register, so the last argument still comes from edx
    // and only 8 argument bytes are popped.
    const Case cases[] = {
        {"cdecl eax", sized(Convention::cdecl, ReturnChannel::eax, {4, 4}), {0x11, 0x22}, 4, 0x87654321, edx},
        {"stdcall eax",
         sized(Convention::stdcall, ReturnChannel::eax, {4, 4}),
         {0x11, 0x22},
         12,
         0x87654321,
         edx},
        {"stdcall edx:eax, 8-byte argument low dword first",
         sized(Convention::stdcall, ReturnChannel::edx_eax, {8}),
         {0x2200000011},
         12,
         0x87654321,
         0x12345678},
        {"thiscall",
         sized(Convention::thiscall, ReturnChannel::eax, {4, 4, 4}),
         {ecx, 0x11, 0x22},
         12,
         0x87654321,
         edx},
        {"fastcall with an 8-byte argument between",
         sized(Convention::fastcall, ReturnChannel::eax, {4, 8, 4}),
         {ecx, 0x2200000011, edx},
         12,
         0x87654321,
         edx},
        {"fastcall third argument from the stack",
         sized(Convention::fastcall, ReturnChannel::eax, {4, 4, 4}),
         {ecx, edx, 0x11},
         8,
         0x87654321,
         edx},
        {"out-buffer leaves the registers",
         sized(Convention::stdcall, ReturnChannel::out_buffer, {4}),
         {0x11},
         8,
         eax,
         edx},
        {"none leaves the registers", sized(Convention::stdcall, ReturnChannel::none, {}), {}, 4, eax, edx},
        {"x87 leaves eax and edx", sized(Convention::cdecl, ReturnChannel::x87, {4}), {0x11}, 4, eax, edx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A token can be registered once per machine, so each case needs a fresh one to reuse
        // com_token.
        GuestMachine machine;
        std::vector<uint64_t> seen;
        machine.control.host(
            com_token, c.signature,
            [&](Control&, const std::vector<uint64_t>& args) {
                // Copied, because the dispatcher reuses its argument vector for later calls at the
                // same depth.
                seen = args;
                // Fills both the integer value and the x87 fields (1.0) in one result; the
                // signature's channel decides which of them reaches the CPU.
                return Result{value, 0x8000000000000000, 0x3FFF};
            },
            "IDevice::Call");
        X86& x = machine.cpu();
        x.eax = eax;
        x.ecx = ecx;
        x.edx = edx;
        // Four dwords are pushed whatever the signature says, so a handler that is given too many
        // or too few arguments shows up in seen, and a wrong pop count in esp.
        machine.push_call({0x11, 0x22, 0x33, 0x44}, return_address);
        uint32_t esp = x.esp;
        recomp_call(&x, com_token);
        EXPECT_EQ(seen, c.arguments);
        EXPECT_EQ(x.esp - esp, c.esp_delta);
        EXPECT_EQ(x.eip, return_address);
        EXPECT_EQ(x.eax, c.eax);
        EXPECT_EQ(x.edx, c.edx);
        // An x87 push steps top down by one, which wraps from 0 to 7; the other channels must
        // leave the x87 stack alone.
        EXPECT_EQ(x.top, c.signature.result == ReturnChannel::x87 ? 7u : 0u);
    }
}

TEST(CallHostTest, X87ResultPush) {
    // The tag word holds two bits for each physical register: 0 valid, 1 zero, 2 special, 3 empty.
    // Register 7 sits in bits 14 and 15, so 0xFFFF means all empty and 0x3FFF means register 7 is
    // already occupied, which turns the push into a stack overflow.
    struct Case {
        const char* label;
        uint16_t tag_before; // physical register 7 receives the push from top 0
        uint16_t cw;
        uint64_t significand;
        uint16_t sign_exponent;
        uint64_t stored_significand;
        uint16_t stored_sign_exponent;
        uint16_t tag7;
        uint16_t sw;
        uint16_t pending;
    };
    constexpr uint64_t one = 0x8000000000000000;
    // The control word 0x037F masks all x87 exceptions, and 0x037E unmasks invalid operation
    // alone. The overflow status 0x0241 is C1 (0x200), SF (0x40) and IE (1); unmasked, B (0x8000)
    // and ES (0x80) join it to make 0x82C1. An unnormal has a nonzero exponent but a clear top
    // significand bit, hence special and not valid.
    const Case cases[] = {
        {"normal value is valid", 0xFFFF, 0x037F, one, 0x3FFF, one, 0x3FFF, 0, 0, 0},
        {"negative zero is zero", 0xFFFF, 0x037F, 0, 0x8000, 0, 0x8000, 1, 0, 0},
        {"denormal is special", 0xFFFF, 0x037F, 1, 0, 1, 0, 2, 0, 0},
        {"infinity is special", 0xFFFF, 0x037F, one, 0x7FFF, one, 0x7FFF, 2, 0, 0},
        {"unnormal is special", 0xFFFF, 0x037F, 0x4000000000000000, 0x3FFF, 0x4000000000000000, 0x3FFF, 2, 0,
         0},
        {"overflow, masked: indefinite, C1 SF IE", 0x3FFF, 0x037F, one, 0x3FFF, 0xC000000000000000, 0xFFFF, 2,
         0x0241, 0},
        {"overflow, invalid unmasked: also B and ES", 0x3FFF, 0x037E, one, 0x3FFF, 0xC000000000000000, 0xFFFF,
         2, 0x82C1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GuestMachine machine;
        Result result{0, c.significand, c.sign_exponent};
        machine.control.host(
            com_token, sized(Convention::stdcall, ReturnChannel::x87, {}),
            [&](Control&, const std::vector<uint64_t>&) { return result; }, "x87");
        X86& x = machine.cpu();
        x.tag = c.tag_before;
        x.cw = c.cw;
        x.sw = 0x0200; // C1 from an earlier operation; the push clears it
        machine.push_call({}, return_address);
        uint32_t esp = x.esp;
        machine.control.dispatch(com_token, dispatch_call);
        EXPECT_EQ(x.esp, esp + 4);
        EXPECT_EQ(x.eip, return_address);
        // Top is kept in its own field, which is why the expected status words have no top bits in
        // them.
        EXPECT_EQ(x.top, 7u);
        EXPECT_EQ(x.st[7].significand, c.stored_significand);
        EXPECT_EQ(x.st[7].sign_exponent, c.stored_sign_exponent);
        EXPECT_EQ((x.tag >> 14) & 3, c.tag7);
        // The other seven registers keep their tags, whether the push succeeded or overflowed.
        EXPECT_EQ(x.tag & 0x3FFF, c.tag_before & 0x3FFF);
        EXPECT_EQ(x.sw, c.sw);
        EXPECT_EQ(x.pending, c.pending);
    }
}

TEST(CallHostTest, HandlerFaultNamesHostAndArguments) {
    GuestMachine machine;
    machine.control.host(
        import_token, sized(Convention::stdcall, ReturnChannel::eax, {4, 4}),
        [](Control&, const std::vector<uint64_t>&) -> Result { throw GuestFault("bad handle"); },
        "kernel32.dll!CloseHandle");
    // The fault text takes source_pc from this field and prints it in hex without a prefix, as it
    // does the arguments: 0xAB becomes ab.
    machine.cpu().source = 0x401010;
    machine.push_call({5, 0xAB}, return_address);
    EXPECT_EQ(fault_of([&] { machine.control.dispatch(import_token, dispatch_call); }),
              "kernel32.dll!CloseHandle source_pc=401010 args=5,ab, bad handle");
    // The nesting depth went back down: the next call reuses the same argument vector.
    const std::vector<uint64_t>* first = nullptr;
    // The handler remembers the address of the vector, not its contents, since both calls have
    // empty argument lists that would compare equal anyway.
    machine.control.host(
        com_token, sized(Convention::cdecl, ReturnChannel::none, {}),
        [&](Control&, const std::vector<uint64_t>& args) {
            if (!first) first = &args;
            EXPECT_EQ(first, &args);
            return Result{};
        },
        "IThing::Poke");
    for (int i = 0; i < 2; ++i) {
        machine.push_call({}, return_address);
        machine.control.dispatch(com_token, dispatch_call);
    }
}

TEST(CallHostTest, PendingTransferLeavesTheCpuToTheDriver) {
    GuestMachine machine;
    bool reported = false;
    machine.control.report_hook = [&](const std::string&, uint32_t, const std::vector<uint64_t>&,
                                      ReturnChannel, const Result&) { reported = true; };
    // The handler moves eip itself and leaves a nonzero pending word. From then on call_host must
    // not finish the call: result 1 stays out of eax, the return address and the argument stay on
    // the stack, and the report hook isn't run.
    machine.control.host(
        import_token, sized(Convention::stdcall, ReturnChannel::eax, {4}),
        [](Control& cpu, const std::vector<uint64_t>&) {
            cpu.x86.eip = 0x00402000;
            cpu.pending_transfer() = 7;
            return Result{1};
        },
        "kernel32.dll!RaiseException");
    machine.cpu().eax = 0x99;
    machine.push_call({1}, return_address);
    uint32_t esp = machine.cpu().esp;
    // Calls the registered host record directly, without the dispatcher's lookup, so the return
    // value and the untouched CPU state can be checked at this level.
    EXPECT_EQ(machine.control.call_host(machine.control.shared().hosts.at(import_token)), 0u);
    EXPECT_TRUE(harness::transfer_pending(&machine.cpu()));
    EXPECT_EQ(machine.cpu().esp, esp);
    EXPECT_EQ(machine.cpu().eip, 0x00402000u);
    EXPECT_EQ(machine.cpu().eax, 0x99u);
    EXPECT_FALSE(reported);
}

// Stays 0 as long as the code behind the inner call is never reached.
int after_transfer = 0;

void call_raise_then_continue(X86* cpu) {
    // A true result means a transfer is pending, and the caller must then return without touching
    // the CPU, because eip and esp already belong to the transfer. Running on would make
    // harness::ret pop a return address and overwrite the eip the handler chose.
    if (harness::call(cpu, import_token, harness::code_base + 0x105)) return;
    ++after_transfer;
    harness::ret(cpu, 4);
}

TEST(CallHostTest, TranslatedCallerReturnsAtOnceOnAPendingTransfer) {
    GuestMachine machine;
    machine.control.host(
        import_token, sized(Convention::stdcall, ReturnChannel::eax, {}),
        [](Control& cpu, const std::vector<uint64_t>&) {
            cpu.x86.eip = 0x00402000;
            cpu.pending_transfer() = 3;
            return Result{1};
        },
        "kernel32.dll!RaiseException");
    machine.translated(harness::code_base + 0x100, call_raise_then_continue);
    // One argument is pushed to match the 4 bytes that call_raise_then_continue would pop if it
    // ran to its end.
    machine.push_call({9}, return_address);
    uint32_t esp = machine.cpu().esp;
    machine.control.dispatch(harness::code_base + 0x100, dispatch_call);
    EXPECT_EQ(after_transfer, 0);
    EXPECT_EQ(machine.cpu().eip, 0x00402000u);
    // The inner return address stays pushed: the driver continues from the handler's state.
    EXPECT_EQ(machine.cpu().esp, esp - 4);
    machine.control.pending_transfer() = 0;
}

TEST(CallHostTest, ReportHookArgAndHostName) {
    GuestMachine machine;
    std::string name;
    uint32_t source = 0;
    std::vector<uint64_t> arguments;
    // Starts as none, which differs from the registered channel, so the final comparison proves
    // that the hook delivered it.
    ReturnChannel channel = ReturnChannel::none;
    uint64_t value = 0;
    machine.control.report_hook = [&](const std::string& n, uint32_t pc, const std::vector<uint64_t>& args,
                                      ReturnChannel kind, const Result& result) {
        // The hook receives references, so everything the test checks after the dispatch is copied
        // out here.
        name = n;
        source = pc;
        arguments = args;
        channel = kind;
        value = result.value;
    };
    // The signature names one argument, so args and the report hold only {1}. arg() counts from
    // the same first stack slot, making arg(1) 20 and arg(2) 300, and the sum 321. With cdecl the
    // unnamed arguments don't affect what the callee pops.
    machine.control.host(
        import_token, sized(Convention::cdecl, ReturnChannel::edx_eax, {4}),
        [](Control& cpu, const std::vector<uint64_t>& args) {
            // Variable arguments beyond the signature are read through arg().
            return Result{args[0] + cpu.arg(1) + cpu.arg(2)};
        },
        "msvcrt.dll!sprintf");
    machine.cpu().source = 0x401020;
    machine.push_call({1, 20, 300}, return_address);
    machine.control.dispatch(import_token, dispatch_call);
    EXPECT_EQ(machine.cpu().eax, 321u);
    EXPECT_EQ(name, "msvcrt.dll!sprintf");
    EXPECT_EQ(source, 0x401020u);
    EXPECT_EQ(arguments, std::vector<uint64_t>{1});
    EXPECT_EQ(channel, ReturnChannel::edx_eax);
    EXPECT_EQ(value, 321u);
    ASSERT_NE(machine.control.host_name(import_token), nullptr);
    EXPECT_EQ(*machine.control.host_name(import_token), "msvcrt.dll!sprintf");
    EXPECT_EQ(machine.control.host_name(com_token), nullptr);
}

TEST(RegistrationTest, Failures) {
    GuestMachine machine;
    Control& control = machine.control;
    auto handler = [](Control&, const std::vector<uint64_t>&) { return Result{}; };
    Signature plain = sized(Convention::stdcall, ReturnChannel::eax, {4});
    // Takes the token that the duplicate row below needs to find already registered.
    control.host(import_token, plain, handler, "kernel32.dll!Sleep");
    auto dummy = [](X86*) {};
    struct Case {
        const char* label;
        std::function<void()> action;
        const char* fault;
    };
    // The rows share one Control, so a refused registration must leave nothing behind: code_base
    // is refused three times as an entry, and the replace row still expects none there. The row
    // with both a bad token and a 2-byte argument shows that the signature is checked before the
    // token. Flags 4 has neither of the bits that make up 3, the value for both call and jump.
    const Case cases[] = {
        {"token with low bits", [&] { control.host(0xF0000001, plain, handler, "x"); },
         "invalid or duplicate host callable token"},
        {"token outside the HLE range", [&] { control.host(0xE0000000, plain, handler, "x"); },
         "invalid or duplicate host callable token"},
        {"duplicate token", [&] { control.host(import_token, plain, handler, "x"); },
         "invalid or duplicate host callable token"},
        {"empty handler", [&] { control.host(com_token, plain, nullptr, "x"); },
         "invalid or duplicate host callable token"},
        {"bad signature is found first",
         [&] { control.host(0xF0000001, sized(Convention::cdecl, ReturnChannel::eax, {2}), handler, "x"); },
         "ABI arguments must occupy four or eight guest bytes"},
        {"entry below 0x10000", [&] { control.entry(0x8000, dummy, 3, "u"); },
         "invalid or duplicate compiled dispatch entry"},
        {"entry without a function", [&] { control.entry(harness::code_base, nullptr, 3, "u"); },
         "invalid or duplicate compiled dispatch entry"},
        {"entry without flags", [&] { control.entry(harness::code_base, dummy, 4, "u"); },
         "invalid or duplicate compiled dispatch entry"},
        {"entry without a unit", [&] { control.entry(harness::code_base, dummy, 3, ""); },
         "invalid or duplicate compiled dispatch entry"},
        {"replace without an entry", [&] { control.replace_entry(harness::code_base, dummy); },
         "no compiled call entry to replace"},
        {"empty module", [&] { control.module("a.dll", 0x10000000, 0); }, "invalid dispatch module extent"},
        {"module past 4 GiB", [&] { control.module("a.dll", 0xFFFFF000, 0x2000); },
         "invalid dispatch module extent"},
        {"empty catalog", [&] { control.catalog({}); }, "invalid or duplicate dispatch boundary catalog"},
        {"ragged catalog",
         [&] {
             // Catalog records are four bytes each, so three bytes can't form a whole one.
             control.catalog({1, 2, 3});
         },
         "invalid or duplicate dispatch boundary catalog"},
        {"unsorted catalog",
         [&] {
             // Two equal records, both the little-endian address 0x00401000: strict order rules
             // out duplicates as well as descending addresses.
             control.catalog({0, 0x10, 0x40, 0, 0, 0x10, 0x40, 0});
         },
         "dispatch boundary catalog is not strictly sorted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fault_of(c.action), c.fault);
    }
    // An entry outside executable memory fails the access check of guest memory.
    EXPECT_TRUE(starts_with(fault_of([&] { control.entry(machine.cpu().esp - 4, dummy, 3, "u"); }),
                            "Guest access to uncommitted or protected page"));
    // Covers 0x400000 up to but not including 0x500000, so the second module at 0x4FF000 overlaps
    // its last 0x1000 bytes.
    control.module("dravel.exe", 0x400000, 0x100000);
    EXPECT_EQ(fault_of([&] { control.module("skelda.dll", 0x4FF000, 0x1000); }), "dispatch module collision");
    // The unsorted catalog was emptied, so a good one can follow; a second one cannot.
    control.catalog({0, 0x10, 0x40, 0});
    // The record is well formed and differs from the loaded one, so the refusal can come only from
    // a catalog being present already.
    EXPECT_EQ(fault_of([&] {
                  control.catalog({0, 0x20, 0x40, 0});
              }),
              "invalid or duplicate dispatch boundary catalog");
}

// Registering a duplicate raises nothing by itself; the table is checked as a whole at lookup. The
// fault therefore appears even for code_base, which is registered once, and it comes again on the
// second lookup. The two equal addresses aren't neighbours in registration order, so comparing
// each entry with the one before it would miss them.
TEST(RegistrationTest, DuplicateEntriesFailAtTheNextLookup) {
    GuestMachine machine;
    auto dummy = [](X86*) {};
    machine.translated(harness::code_base + 0x10, dummy);
    machine.translated(harness::code_base, dummy);
    machine.translated(harness::code_base + 0x10, dummy);
    EXPECT_EQ(fault_of([&] { machine.control.shared().entries.find(harness::code_base); }),
              "invalid or duplicate compiled dispatch entry");
    EXPECT_EQ(fault_of([&] { machine.control.shared().entries.find(harness::code_base); }),
              "invalid or duplicate compiled dispatch entry");
}

// Translated functions for the dispatch tests; they record what they saw.
std::vector<uint32_t> entered;

void record_and_return(X86* cpu) {
    // Recording eip and not a constant proves that the dispatcher set eip to the target before it
    // entered the function.
    entered.push_back(cpu->eip);
    harness::ret(cpu);
}

TEST(DispatchTest, CallAndJumpByEntryFlags) {
    constexpr uint32_t call_only = harness::code_base, jump_only = harness::code_base + 0x10,
                       both = harness::code_base + 0x20;
    struct Case {
        const char* label;
        uint32_t target;
        uint8_t kind;
        const char* fault; // null: the function runs
    };
    // Order matters: all rows run on one machine, and each row marked as cached follows a
    // successful dispatch of the same target with the other kind. It shows that a cache hit still
    // checks the entry's flags against the kind of transfer. The two sentinel rows take both ends
    // of the page 0xF1000000 to 0xF1000FFF.
    const Case cases[] = {
        {"call of a call entry", call_only, dispatch_call, nullptr},
        {"jump to a call entry (now cached)", call_only, dispatch_jump, "missing compiled guest target"},
        {"jump to a jump entry", jump_only, dispatch_jump, nullptr},
        {"call of a jump entry (now cached)", jump_only, dispatch_call, "missing compiled guest target"},
        {"call of flags 3", both, dispatch_call, nullptr},
        {"jump to flags 3", both, dispatch_jump, nullptr},
        {"unknown address", both + 0x10, dispatch_call, "missing compiled guest target"},
        {"first sentinel", 0xF1000000, dispatch_call, "unowned callback return sentinel"},
        {"last byte of the sentinel page", 0xF1000FFF, dispatch_jump, "unowned callback return sentinel"},
        {"import without a handler", import_token, dispatch_call,
         "unimplemented import user32.dll!MessageBoxA"},
    };
    GuestMachine machine;
    machine.translated(call_only, record_and_return, entry_call);
    machine.translated(jump_only, record_and_return, entry_jump);
    machine.translated(both, record_and_return);
    // Only the name is registered, without a handler, so that the fault can say which import was
    // called.
    machine.control.shared().import_names[import_token] = "user32.dll!MessageBoxA";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        entered.clear();
        machine.push_call({}, return_address);
        uint32_t esp = machine.cpu().esp;
        std::string fault = fault_of([&] { machine.control.dispatch(c.target, c.kind); });
        if (c.fault) {
            // Only the reason up to the target field is compared here; the register dump after it
            // has its own test.
            EXPECT_TRUE(starts_with(fault, std::string(c.fault) + " target=")) << fault;
            EXPECT_TRUE(entered.empty());
            // A failed dispatch leaves the pushed return address in place, so it is dropped by
            // hand and the next row starts at the same stack depth.
            machine.cpu().esp = esp + 4;
        } else {
            // This is the text fault_of gives when the action throws nothing.
            EXPECT_EQ(fault, "no fault");
            EXPECT_EQ(entered, std::vector<uint32_t>{c.target});
            EXPECT_EQ(machine.cpu().eip, return_address);
            EXPECT_EQ(machine.cpu().esp, esp + 4);
        }
    }
}

TEST(DispatchTest, MissingTargetRegisterDump) {
    GuestMachine machine;
    Control& control = machine.control;
    X86& x = machine.cpu();
    constexpr uint32_t target = harness::code_base + 0x500;
    // The base gives the rva in the dump: 0x401500 - 0x400000 = 0x1500.
    control.module("dravel.exe", 0x400000, 0x100000);
    // Two little-endian records in ascending order, 0x00401500 and 0x10000000. The first equals
    // the target, which makes the dump say exported_candidate.
    control.catalog({0x00, 0x15, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10});
    // Sixteen bytes placed where source points, the full length of the source_bytes field.
    machine.write_code(harness::code_base + 0x10, {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0xE8, 0x00, 0x01, 0x02,
                                                   0x03, 0xC3, 0x90, 0x0F, 0xA2, 0xFF});
    // Seven arguments and the return address fill the eight dwords that the dump prints from esp.
    machine.push_call({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 0x401234);
    // The dump numbers registers in x86 encoding order, eax, ecx, edx, ebx, esp, ebp, esi, edi.
    // Each gets its number plus one, so a swapped pair would show; r4 is left out here because it
    // is esp.
    x.eax = 1, x.ecx = 2, x.edx = 3, x.ebx = 4, x.ebp = 6, x.esi = 7, x.edi = 8;
    // Differs from both target and source, so the dump can't pass by printing one address in place
    // of another.
    x.eip = 0x401ABC;
    x.source = harness::code_base + 0x10;
    // The dump lists x87 registers by physical number, not relative to top: with top at 5, the
    // value in st[0] still prints as st0. Tag 0xF3FC marks registers 0 and 5 valid and the rest
    // empty.
    x.st[0] = X87Register{0x8000000000000000, 0x3FFF, {}};
    x.st[5] = X87Register{0xC000000000000000, 0xC000, {}};
    x.tag = 0xF3FC;
    x.top = 5;
    x.xmm[1][0] = 1, x.xmm[1][1] = 2, x.xmm[1][2] = 0xFFFFFFFF, x.xmm[1][3] = 0x10;
    // The flags field is put together from the separate flag members and the other eflags bits: 1
    // for carry, 0x40 for zero, 0x800 for overflow, 0x200 from eflags, and bit 1, which reads as
    // set on x86, make 0xa43.
    x.cf = 1, x.zf = 1, x.of = 1;
    x.eflags = 0x200 | 0x0CD7; // the flag positions are ignored
    const std::string esp = "700fffe0";
    const std::string expected =
        "missing compiled guest target target=401500 source_pc=401010 eip=401abc boundary=exported_candidate "
        "module=dravel.exe rva=1500 r0=1 r1=2 r2=3 r3=4 r4=" +
        esp +
        " r5=6 r6=7 r7=8 x87_cw=37f x87_sw=0 x87_top=5 x87_tag=f3fc mxcsr=1f80"
        " st0=3fff:8000000000000000 xmm0=0,0,0,0, st1=0:0 xmm1=1,2,ffffffff,10, st2=0:0 xmm2=0,0,0,0,"
        " st3=0:0 xmm3=0,0,0,0, st4=0:0 xmm4=0,0,0,0, st5=c000:c000000000000000 xmm5=0,0,0,0,"
        " st6=0:0 xmm6=0,0,0,0, st7=0:0 xmm7=0,0,0,0, flags=a43 fs=7f000000"
        " stack=401234,11,22,33,44,55,66,77, source_bytes=558bec83ec10e800010203c3900fa2ff";
    EXPECT_EQ(x.esp, 0x700FFFE0u);
    EXPECT_EQ(fault_of([&] { control.dispatch(target, dispatch_call); }), expected);
}

TEST(DispatchTest, UnreadableStackAndSourceEndTheirParts) {
    struct Case {
        const char* label;
        uint32_t esp_below_top;
        uint32_t source;
        const char* stack_and_source;
    };
    // Eight bytes below the top leave two readable dwords before the marker, and 32 bytes are just
    // enough for all eight. A source two bytes before the end of the code pages prints two zero
    // bytes and then the marker, so a dump keeps what it could read and doesn't fail itself.
    const Case cases[] = {
        {"stack ends after two dwords", 8, 0, " stack=0,0,<unreadable> source_bytes=<unreadable>"},
        {"source runs off the code pages", 32, harness::code_base + harness::code_size - 2,
         " stack=0,0,0,0,0,0,0,0, source_bytes=0000<unreadable>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GuestMachine machine;
        machine.cpu().esp = machine.thread.stack_top() - c.esp_below_top;
        machine.cpu().source = c.source;
        std::string fault = fault_of([&] { machine.control.missing(0x1234, "unknown call"); });
        EXPECT_TRUE(starts_with(fault, "unknown call target=1234 source_pc=")) << fault;
        // No catalog or module is registered here, so the boundary is not_admitted and r0 follows
        // at once, without module and rva fields.
        EXPECT_NE(fault.find(" boundary=not_admitted r0=0 "), std::string::npos) << fault;
        std::string tail = c.stack_and_source;
        ASSERT_GE(fault.size(), tail.size());
        EXPECT_EQ(fault.substr(fault.size() - tail.size()), tail);
    }
}

constexpr uint32_t outer = harness::code_base + 0x40, inner_missing = harness::code_base + 0x800;

// The inner dispatch throws through this function, so neither return is reached in the test; the
// code keeps the shape of a normal translated call.
void call_missing(X86* cpu) {
    if (harness::call(cpu, inner_missing, outer + 5)) return;
    harness::ret(cpu);
}

TEST(DispatchTest, FaultGainsOneDumpPerDispatchLevel) {
    GuestMachine machine;
    machine.translated(outer, call_missing);
    machine.push_call({}, return_address);
    std::string fault = fault_of([&] { machine.control.dispatch(outer, dispatch_call); });
    EXPECT_TRUE(starts_with(fault, "missing compiled guest target target=401800 ")) << fault;
    // The outer level names its own entry, where eip still stands.
    EXPECT_NE(fault.find(" target=401040 source_pc=0 eip=401040 "), std::string::npos) << fault;
    size_t dumps = 0;
    // This field occurs once in each dump, so counting it counts the dumps: one for the inner
    // target and one added by the outer level as the fault passes through.
    for (size_t at = fault.find(" r0="); at != std::string::npos; at = fault.find(" r0=", at + 1))
        ++dumps;
    EXPECT_EQ(dumps, 2u);
}

std::vector<std::string> traced;

void trace(Control*, uint32_t target, uint8_t flags, uint8_t kind) {
    // Only the low 16 bits of the target are kept, in decimal: code_base + 0x30 is 0x401030 and
    // gives 4144, and com_token gives 0x8010 = 32784.
    traced.push_back(std::to_string(target & 0xFFFF) + "/" + std::to_string(flags) + "/" +
                     std::to_string(kind));
}

TEST(DispatchTest, CacheTraceHookAndOneShotObserver) {
    GuestMachine machine;
    constexpr uint32_t fn = harness::code_base + 0x30;
    machine.translated(fn, record_and_return);
    machine.control.host(
        com_token, sized(Convention::stdcall, ReturnChannel::eax, {}),
        [](Control&, const std::vector<uint64_t>&) { return Result{5}; }, "ISurface::Lock");
    std::vector<uint32_t> observed;
    // Setting observer_once from inside the callback makes this its last run: the dispatcher then
    // drops pc_observer, so four dispatches record a single address.
    machine.control.pc_observer = [&](uint32_t address) {
        observed.push_back(address);
        machine.control.observer_once = 1;
    };
    Control::trace_hook_ = trace;
    traced.clear();
    // Each target is dispatched twice, so the second pass is served from the cache; the trace hook
    // must fire there too. Host tokens trace with flags 0, as they have no entry flags.
    for (uint32_t target : {fn, fn, com_token, com_token}) {
        machine.push_call({}, return_address);
        machine.control.dispatch(target, target == fn ? dispatch_jump : dispatch_call);
    }
    // The hook is static and would otherwise still be called for the machines of later tests.
    Control::trace_hook_ = nullptr;
    EXPECT_EQ(traced, (std::vector<std::string>{"4144/3/2", "4144/3/2", "32784/0/1", "32784/0/1"}));
    EXPECT_EQ(observed, std::vector<uint32_t>{fn});
    EXPECT_FALSE(machine.control.pc_observer);
    EXPECT_EQ(machine.control.cache_entry(fn).address, fn);
    // The cache points at the registered host itself and not at a copy, so registered hosts must
    // keep their addresses while a CPU may have them cached.
    EXPECT_EQ(machine.control.cache_entry(com_token).host, &machine.control.shared().hosts.at(com_token));
    EXPECT_EQ(machine.cpu().eax, 5u);
}

// These totals are never reset, and the replacement test expects exact numbers, so other tests
// here take only the address of original and don't run it.
int original_runs = 0, replacement_runs = 0;
void original(X86* cpu) {
    ++original_runs;
    harness::ret(cpu);
}
void replacement(X86* cpu) {
    ++replacement_runs;
    harness::ret(cpu);
}

TEST(DirectCallTest, ReplacingAnExecutableEntryTurnsDirectCallsOffForGood) {
    GuestMachine machine;
    Control& control = machine.control;
    constexpr uint32_t fn = harness::code_base + 0x60;
    machine.translated(fn, original);
    control.enable_direct_calls(true);
    EXPECT_TRUE(control.direct_calls());
    EXPECT_EQ(recomp_direct_enabled, 1u);
    machine.push_call({}, return_address);
    // Puts the original into the dispatch cache, so the later dispatches prove that replace_entry
    // also gets rid of cached copies.
    control.dispatch(fn, dispatch_call);
    EXPECT_EQ(control.replace_entry(fn, replacement), &original);
    EXPECT_EQ(recomp_direct_enabled, 0u);
    // Asking again must have no effect, because a direct call bound to the original function would
    // bypass the replacement.
    control.enable_direct_calls(true);
    EXPECT_FALSE(control.direct_calls());
    // The replacement runs for calls and jumps, also where the original was cached.
    for (uint8_t kind : {dispatch_call, dispatch_jump}) {
        machine.push_call({}, return_address);
        control.dispatch(fn, kind);
    }
    // One run came before the replacement, none after it; the call and the jump both went to the
    // new function.
    EXPECT_EQ(original_runs, 1);
    EXPECT_EQ(replacement_runs, 2);
    EXPECT_EQ(recomp_direct_target(&machine.cpu(), fn), &replacement);
}

TEST(DirectCallTest, DirectTargets) {
    GuestMachine machine;
    Control& control = machine.control;
    // One entry allows call and jump, the other only calls; the lookup hands out a function for
    // the first and null for the second.
    constexpr uint32_t both = harness::code_base + 0x70, call_only = harness::code_base + 0x80;
    machine.translated(both, original);
    machine.translated(call_only, original, entry_call);
    auto five = [](Control&, const std::vector<uint64_t>&) { return Result{5}; };
    control.host(import_token, sized(Convention::stdcall, ReturnChannel::eax, {}), five,
                 "kernel32.dll!GetVersion");
    control.shared().import_names[import_token] = "kernel32.dll!GetVersion";
    control.host(com_token, sized(Convention::stdcall, ReturnChannel::eax, {4}), five,
                 "IDirectDraw7::AddRef");
    X86* x = &machine.cpu();

    // Null tells generated code to take the ordinary dispatch path. That is the answer for a
    // call-only entry, a sentinel, an address without an entry and an import, even though the
    // import has a handler.
    EXPECT_EQ(recomp_direct_target(x, both), &original);
    EXPECT_EQ(recomp_direct_target(x, both), &original) << "cache hit";
    EXPECT_EQ(recomp_direct_target(x, call_only), nullptr);
    EXPECT_EQ(recomp_direct_target(x, 0xF1000010), nullptr);
    EXPECT_EQ(recomp_direct_target(x, harness::code_base + 0x90), nullptr);
    EXPECT_EQ(recomp_direct_target(x, import_token), nullptr);
    // After the dispatcher has cached the import, it still gets no thunk.
    machine.push_call({}, return_address);
    control.dispatch(import_token, dispatch_call);
    EXPECT_EQ(control.cache_entry(import_token).address, import_token);
    EXPECT_EQ(recomp_direct_target(x, import_token), nullptr);

    // A host token that isn't an import gets a native thunk, which does the work of a dispatched
    // host call. Later lookups must return the same pointer.
    NativeFunction thunk = recomp_direct_target(x, com_token);
    ASSERT_NE(thunk, nullptr);
    EXPECT_EQ(recomp_direct_target(x, com_token), thunk) << "cache hit";
    // Generated code sets eip to the token and pushes the return address before the call.
    machine.push_call({0x77}, return_address);
    uint32_t esp = x->esp;
    x->eip = com_token;
    x->eax = 0;
    thunk(x);
    EXPECT_EQ(x->eax, 5u);
    EXPECT_EQ(x->eip, return_address);
    // The thunk pops the return address and the one stdcall argument, 4 + 4 bytes.
    EXPECT_EQ(x->esp, esp + 8);

    // The switch is static and also holds back a thunk that was already handed out and cached. It
    // is turned on again because it applies beyond this machine.
    Control::set_host_direct_calls(false);
    EXPECT_EQ(recomp_direct_target(x, com_token), nullptr);
    Control::set_host_direct_calls(true);
}

TEST(HelperCpuTest, AllowListAndFaultState) {
    GuestMachine machine;
    auto one = [](Control&, const std::vector<uint64_t>&) { return Result{1}; };
    constexpr uint32_t pow_token = 0xF0000010, other_token = 0xF0000020;
    // Both hosts share a handler and a signature, so the name alone decides which of them a helper
    // CPU may call.
    machine.control.host(pow_token, sized(Convention::cdecl, ReturnChannel::eax, {}), one,
                         "msvcrt.dll!_CIpow");
    machine.control.host(other_token, sized(Convention::cdecl, ReturnChannel::eax, {}), one,
                         "msvcrt.dll!_CIsin");
    EXPECT_TRUE(worker_host_allowed("msvcrt.dll!_CIfmod"));
    EXPECT_TRUE(worker_host_allowed("msvcrt.dll!_CIacos"));
    EXPECT_TRUE(worker_host_allowed("msvcrt.dll!_ftol"));
    // Names must match exactly; a trailing space is enough for a refusal.
    EXPECT_FALSE(worker_host_allowed("msvcrt.dll!_CIpow "));

    Thread worker_thread(machine.memory, 1, {}, 0);
    std::string allowed, refused;
    bool helper_in_fault_state = false, grows_own_stack = false;
    uint32_t eax = 0;
    // The helper needs its own host thread, because a thread can have only one active Control.
    // What it sees goes into locals that are checked after the join.
    std::thread worker([&] {
        // Built from the primary Control, the helper shares its registrations, so tokens
        // registered there resolve here as well.
        Control helper(machine.control, worker_thread);
        helper.set_helper(true);
        helper_in_fault_state = fault_thread_state()->helper;
        // The fault handler must grow the stack of the guest thread this CPU runs, not that of the
        // primary.
        grows_own_stack = fault_thread_state()->grow_owner == &worker_thread;
        harness::push(&helper.x86, return_address);
        allowed = fault_of([&] { recomp_call(&helper.x86, pow_token); });
        eax = helper.x86.eax;
        harness::push(&helper.x86, return_address);
        refused = fault_of([&] { recomp_call(&helper.x86, other_token); });
    });
    worker.join();
    EXPECT_EQ(allowed, "no fault");
    EXPECT_EQ(eax, 1u);
    EXPECT_EQ(refused, "host call on a helper thread: msvcrt.dll!_CIsin");
    EXPECT_TRUE(helper_in_fault_state);
    EXPECT_TRUE(grows_own_stack);
    // The primary CPU is not a helper.
    machine.push_call({}, return_address);
    EXPECT_EQ(fault_of([&] { recomp_call(&machine.cpu(), other_token); }), "no fault");
}

TEST(LifecycleTest, ConstructionAndDestruction) {
    // Held by pointer so that the machine can be destroyed in the middle of the test and the state
    // left behind examined.
    auto machine = std::make_unique<GuestMachine>();
    Control& control = machine->control;
    X86& x = machine->cpu();
    EXPECT_EQ(&active_control(), &control);
    EXPECT_EQ(Control::from(&x), &control);
    EXPECT_EQ(g_mem, machine->memory.base());
    EXPECT_EQ(g_page_access, machine->memory.page_table());
    // The distance in bytes from the X86 state to the pending-transfer word. Translated code adds
    // it to its cpu pointer, as generated_call does below, so it must match the layout of Control.
    EXPECT_EQ(recomp_transfer_offset,
              uint64_t(reinterpret_cast<char*>(&control.pending_transfer()) - reinterpret_cast<char*>(&x)));
    ASSERT_NE(fault_thread_state(), nullptr);
    EXPECT_EQ(fault_thread_state()->source, &x.source);
    EXPECT_EQ(fault_thread_state()->grow_owner, &machine->thread);
    EXPECT_FALSE(fault_thread_state()->helper);
    EXPECT_TRUE(control.owns_scheduler());
    EXPECT_TRUE(control.shared().scheduler.holds());
    EXPECT_EQ(x.esp, machine->thread.stack_top());
    EXPECT_EQ(x.fs, machine->thread.teb());
    EXPECT_EQ(x.cs, 0x1B);
    EXPECT_EQ(x.ds, 0x23);
    // The starting values mask all SSE and x87 exceptions, and the tag word marks all eight x87
    // registers empty.
    EXPECT_EQ(x.mxcsr, 0x1F80u);
    EXPECT_EQ(x.cw, 0x037F);
    EXPECT_EQ(x.tag, 0xFFFF);
    // Joined with or, the result is zero only if each of the five fields is zero.
    EXPECT_EQ(x.eax | x.eip | x.top | x.sw | x.source, 0u);
    bool profiled = false;
    for (const ProfiledCpu& slot : profiled_cpus)
        profiled |= slot.cpu.load() == &control;
    EXPECT_TRUE(profiled);

    {
        Thread second_thread(machine->memory, 1, {}, 0);
        // A second CPU on a thread that already has one is refused, and the failed construction
        // must leave the first one active.
        EXPECT_EQ(fault_of([&] { Control second(control, second_thread); }),
                  "guest control ownership collision");
        EXPECT_EQ(&active_control(), &control);
    }

    // Kept only for comparing addresses with the profiler slots; it is never dereferenced after
    // the reset.
    Control* gone = &control;
    machine.reset();
    EXPECT_EQ(g_mem, nullptr);
    EXPECT_EQ(g_page_access, no_guest_pages);
    EXPECT_EQ(fault_thread_state(), nullptr);
    EXPECT_EQ(fault_of([] { active_control(); }), "no active guest control");
    // The null CPU pointer is harmless because the check for an active Control comes first.
    EXPECT_EQ(fault_of([] { recomp_call(nullptr, 0x401000); }), "no active guest control");
    for (const ProfiledCpu& slot : profiled_cpus)
        EXPECT_NE(slot.cpu.load(), gone);
}

TEST(LifecycleTest, GuestStackGrowsThroughTheFaultHandler) {
    GuestMachine machine;
    uint32_t limit = machine.thread.stack_limit();
    // Two 4 KiB pages under the limit, so the store hits uncommitted stack and not a page that is
    // already there.
    uint32_t below = limit - 0x2000;
    // A store of translated code through g_mem below the committed stack.
    *reinterpret_cast<volatile uint8_t*>(g_mem + below) = 7;
    EXPECT_LE(machine.thread.stack_limit(), below);
    // Reading a whole dword as 7 also shows that the three bytes above the stored one are zero on
    // the new page.
    EXPECT_EQ(machine.memory.load32(below), 7u);
}

TEST(LifecycleTest, GuestMemoryStaysOpenWhileAnotherCpuLives) {
    GuestMachine machine;
    Thread second_thread(machine.memory, 1, {}, 0);
    // The second CPU is created and destroyed entirely on another thread. Its destructor must not
    // clear the global memory base, which the first CPU still uses.
    std::thread other([&] {
        Control second(machine.control, second_thread);
        EXPECT_FALSE(second.owns_scheduler());
        EXPECT_EQ(second.x86.esp, second_thread.stack_top());
    });
    other.join();
    EXPECT_EQ(g_mem, machine.memory.base());
}

uint32_t intercepted = 0;
int resets = 0;

TEST(ExceptionSeamTest, PendingUnwindTakesTheJumpAndDestructionResets) {
    // The hooks are global, so the earlier set is saved here and put back as the last step, after
    // the machine has been destroyed with the test's hooks in place.
    ExceptionHooks saved = exception_hooks;
    exception_hooks.pending_target = [] { return uint32_t(0x700FF000); };
    exception_hooks.intercept = [](X86*, uint32_t eip) { intercepted = eip; };
    exception_hooks.reset = [](X86*) { ++resets; };
    {
        GuestMachine machine;
        // Nothing is registered at this address, so an ordinary dispatch would fault. The nonzero
        // pending target makes the jump go to the intercept hook with its eip.
        recomp_jump(&machine.cpu(), 0x00401777);
        EXPECT_EQ(intercepted, 0x00401777u);
        // With no unwind pending the same kind of jump runs through the dispatcher and enters the
        // registered function.
        exception_hooks.pending_target = [] { return uint32_t(0); };
        machine.translated(0x00401700, record_and_return, entry_jump);
        machine.push_call({}, return_address);
        entered.clear();
        recomp_jump(&machine.cpu(), 0x00401700);
        EXPECT_EQ(entered, std::vector<uint32_t>{0x00401700});
    }
    // Checked outside the block, because the reset comes from destroying the machine's CPU.
    EXPECT_EQ(resets, 1);
    exception_hooks = saved;
}

TEST(ControlTest, OwnerNeedsALiveDriver) {
    GuestMachine machine;
    EXPECT_EQ(fault_of([&] { machine.control.owner(); }), "guest transfer without a live C driver");
    // The owner is taken from the driver list, which is empty on a new machine; the pushed
    // driver's 42 is what comes back.
    machine.control.drivers().push_back(Control::Driver{42, callback_sentinel_base, 1});
    EXPECT_EQ(machine.control.owner(), 42u);
}

// Translated code as the game module makes it: the stack through g_mem after a look at the page
// byte, and the pending-transfer word at recomp_transfer_offset after every call.
void counting_return(X86* cpu) {
    const uint32_t esp = cpu->esp;
    if (!(g_page_access[esp >> guest_page_shift] & page_read)) throw GuestFault("stack not readable");
    std::memcpy(&cpu->eip, g_mem + esp, 4);
    cpu->esp = esp + 4;
    // Eax serves as the call counter: it starts at 0 on a new CPU, so afterwards it equals the
    // number of calls that really ran.
    cpu->eax += 1;
}

bool generated_call(X86* cpu, uint32_t target) {
    // The page is checked at the new stack pointer before the store, and esp moves only after the
    // store, so a refused push leaves esp unchanged.
    const uint32_t esp = cpu->esp - 4;
    if (!(g_page_access[esp >> guest_page_shift] & page_write)) throw GuestFault("stack not writable");
    std::memcpy(g_mem + esp, &return_address, 4);
    cpu->esp = esp;
    recomp_call(cpu, target);
    uint64_t pending;
    // Reads the pending word the way generated code does, by offset from the CPU pointer. The call
    // counts as returned only if the word is zero and eip is back at the pushed address.
    std::memcpy(&pending, reinterpret_cast<const char*>(cpu) + recomp_transfer_offset, sizeof pending);
    return pending == 0 && cpu->eip == return_address;
}

TEST(ConcurrencyTest, TwoCpusStartWhileAThirdDispatches) {
    GuestMachine machine;
    constexpr uint32_t fn = harness::code_base + 0x40;
    machine.translated(fn, counting_return);
    Thread first_thread(machine.memory, 1, {}, 0), second_thread(machine.memory, 2, {}, 0);
    std::atomic<bool> dispatching{false};
    std::atomic<int> finished{0};
    constexpr uint32_t calls_each = 500;
    struct Outcome {
        uint32_t counted = 0;
        bool returned = true;
    } outcomes[2];
    auto start_cpu = [&](Thread& thread, Outcome& outcome) {
        // Waits until the main thread has completed a dispatch, so that the CPU is constructed
        // while guest calls are running.
        while (!dispatching.load()) {
        }
        Control cpu(machine.control, thread);
        for (uint32_t i = 0; i < calls_each; ++i)
            outcome.returned &= generated_call(&cpu.x86, fn);
        outcome.counted = cpu.x86.eax;
        finished.fetch_add(1);
    };
    // A std::thread copies its arguments, so std::ref is needed for the worker to use the real
    // guest thread and fill in the real outcome. Each worker writes only its own outcome, which is
    // read after the join.
    std::thread first(start_cpu, std::ref(first_thread), std::ref(outcomes[0]));
    std::thread second(start_cpu, std::ref(second_thread), std::ref(outcomes[1]));
    X86* x = &machine.cpu();
    uint32_t calls = 0;
    bool returned = true;
    // At least one call is made before the workers are released, and the calls go on until both
    // are done. This thread's dispatches therefore overlap the construction, the 500 calls and the
    // destruction of the other CPUs.
    do {
        returned &= generated_call(x, fn);
        ++calls;
        dispatching.store(true);
    } while (finished.load() < 2);
    first.join();
    second.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(x->eax, calls);
    for (const Outcome& outcome : outcomes) {
        EXPECT_TRUE(outcome.returned);
        EXPECT_EQ(outcome.counted, calls_each);
    }
    EXPECT_EQ(g_mem, machine.memory.base());
    EXPECT_EQ(g_page_access, machine.memory.page_table());
}

TEST(ConcurrencyTest, FirstLookupsOfTwoCpusAtOnceFindEveryEntry) {
    GuestMachine machine;
    // Registered, not settled: the first lookups of both CPUs find the table unsettled.
    constexpr uint32_t count = 4000;
    // The addresses are 3 bytes apart, so all 4000 are distinct and none counts as a duplicate.
    for (uint32_t i = 0; i < count; ++i)
        machine.translated(harness::code_base + 0x100 + 3 * i, counting_return);
    Thread first_thread(machine.memory, 1, {}, 0), second_thread(machine.memory, 2, {}, 0);
    std::atomic<int> ready{0};
    struct Outcome {
        uint32_t counted = 0;
        bool returned = true;
    } outcomes[2];
    auto look_up = [&](Thread& thread, Outcome& outcome) {
        Control cpu(machine.control, thread);
        // Each worker announces itself only after its CPU exists and then waits for the other, so
        // that both begin their lookups as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (uint32_t i = 0; i < count; ++i)
            outcome.returned &= generated_call(&cpu.x86, harness::code_base + 0x100 + 3 * i);
        outcome.counted = cpu.x86.eax;
    };
    std::thread first(look_up, std::ref(first_thread), std::ref(outcomes[0]));
    std::thread second(look_up, std::ref(second_thread), std::ref(outcomes[1]));
    first.join();
    second.join();
    for (const Outcome& outcome : outcomes) {
        EXPECT_TRUE(outcome.returned);
        EXPECT_EQ(outcome.counted, count);
    }
    // Settling the table from two threads must neither lose nor double an entry.
    EXPECT_EQ(machine.control.shared().entries.size(), count);
}

TEST(DispatchTest, RegistrationOfAModuleEndsSettled) {
    GuestMachine machine;
    const GameModuleEntry entries[] = {{harness::code_base + 0x10, 0, counting_return},
                                       {harness::code_base + 0x20, 0, counting_return}};
    const uint32_t entry_count = 2;
    // The unit takes the count by address, so entry_count must be alive when the registration
    // reads it.
    const GameModuleUnit unit{entries, &entry_count, "unit"};
    const DravelGameModule module{game_module_version, 0, "", 1, 0, &unit, nullptr};
    register_generated(machine.control, module);
    // The first look of a dispatch finds what registration brought: no guest call settles.
    EXPECT_EQ(machine.control.shared().entries.find_near(harness::code_base + 0x20).function,
              &counting_return);
    EXPECT_TRUE(generated_call(&machine.cpu(), harness::code_base + 0x20));
}

TEST(DispatchTest, ManyEntriesAndHostsInOneCache) {
    // More targets than the cache holds, calls and host tokens mixed: every call reaches its own
    // function or handler, also once the ways of a set have been replaced.
    GuestMachine machine;
    constexpr uint32_t functions = 6000, hosts = 300;
    for (uint32_t i = 0; i < functions; ++i)
        machine.translated(harness::code_base + 0x100 + 7 * i, counting_return);
    for (uint32_t k = 1; k <= hosts; ++k)
        machine.control.host(
            0xF0000000 | k << 4, sized(Convention::stdcall, ReturnChannel::eax, {}),
            [k](Control&, const std::vector<uint64_t>&) { return Result{k}; }, "host");
    // A fixed seed makes the mix of targets the same in each run, so a failure can be repeated.
    std::mt19937 random(5);
    size_t wrong = 0;
    X86* x = &machine.cpu();
    for (int call = 0; call < 40000; ++call) {
        // About one call in eight goes to a host token; the rest go to translated functions.
        if (random() % 8 == 0) {
            const uint32_t k = 1 + random() % hosts;
            harness::push(x, return_address);
            recomp_call(x, 0xF0000000 | k << 4);
            // The comparison yields 0 or 1, so wrong counts failed calls and the test reports one
            // total instead of up to 40000 messages.
            wrong += x->eax != k || x->eip != return_address;
        } else {
            // An earlier host call leaves its k in eax. Starting from zero, a value of 1
            // afterwards means that the function ran exactly once.
            x->eax = 0;
            wrong +=
                !generated_call(x, harness::code_base + 0x100 + 7 * (random() % functions)) || x->eax != 1;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
} // namespace dravel
