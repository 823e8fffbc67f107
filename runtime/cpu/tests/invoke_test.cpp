// Host code calling guest code: invoke's frame, checks and restore, nesting through host handlers,
// finish_call, nonlocal transfers, guest setjmp/longjmp across drivers and the guest copies.
#include "runtime/cpu/control.h"
#include "runtime/cpu/invoke.h"
#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using harness::call;
using harness::code_base;
using harness::GuestMachine;
using harness::pop;
using harness::push;
using harness::ret;
using test::fault_of;

// Guest functions here are plain function pointers that receive nothing but the register file, so
// they reach guest memory through the Control that owns it.
Memory& memory_of(X86* cpu) {
    return *Control::from(cpu)->memory;
}
// Valid on entry to a guest function, before ret pops anything: the dword at esp is the return
// address, so argument 0 lies at esp + 4 and argument 1 at esp + 8.
uint32_t stack_argument(X86* cpu, uint32_t i) {
    return memory_of(cpu).load32(cpu->esp + 4 + 4 * i);
}

// A search for the last match that may start no later than position 0 can only match at the very
// beginning. It serves fault messages whose tail carries details the tests don't pin down.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Compares the register file byte for byte, so a change in any register, the x87 stack or the
// bookkeeping fields shows. Tests that accept one change, such as source, must first write it into
// their expected copy.
bool same_registers(const X86& a, const X86& b) {
    return std::memcmp(&a, &b, sizeof(X86)) == 0;
}

// With no arguments there is nothing to pop, so this signature suits each guest function below
// that returns with a plain ret.
const Signature no_arguments{Convention::stdcall, ReturnChannel::eax, {}, {}};

// add(a, b) returning a + b, popping its two arguments.
constexpr uint32_t add_address = code_base;
// The callee removes its own arguments: ret takes the return address and 8 more bytes, 12 in all.
// Declaring this function cdecl therefore has to fail the stack check.
void add_stdcall(X86* cpu) {
    cpu->eax = stack_argument(cpu, 0) + stack_argument(cpu, 1);
    ret(cpu, 8);
}

// Changes one register (chosen by the test) and returns.
constexpr uint32_t clobber_address = code_base + 0x10;
// A pointer to member, so that one guest function can damage whichever register a case names. It
// must be set before clobber runs; cases that call other functions leave it null.
uint32_t X86::*clobbered = nullptr;
void clobber(X86* cpu) {
    cpu->*clobbered += 1;
    ret(cpu);
}

// Records how it was called: ecx, edx and the first four stack dwords; pops pop_bytes.
constexpr uint32_t recorder_address = code_base + 0x20;
// The recorder overwrites this on each call, and a test clears it beforehand so that values from
// an earlier case can't pass for new ones.
struct Seen {
    uint32_t ecx, edx, stack[4];
} seen;
// Has to agree with the convention under test: 0 when the caller cleans up, otherwise the bytes of
// the arguments that went on the stack. It keeps its value between tests, so each user of the
// recorder sets it first.
uint32_t pop_bytes = 0;
void recorder(X86* cpu) {
    seen.ecx = cpu->ecx;
    seen.edx = cpu->edx;
    // Reads four dwords however many arguments were passed, up to 20 bytes above esp. Near the top
    // of the stack this would leave it, which is why callers lower esp first.
    for (uint32_t i = 0; i < 4; ++i)
        seen.stack[i] = stack_argument(cpu, i);
    cpu->eax = 0x600D;
    ret(cpu, pop_bytes);
}

// Calls the host at nest_token and returns: the host calls it again, deeper each time.
constexpr uint32_t nest_address = code_base + 0x30;
constexpr uint32_t nest_token = 0xF0008000;
void nest(X86* cpu) {
    // A true result means control is not coming back to this point, so the function leaves without
    // a ret; popping here would disturb a stack that is no longer its own. The return address is
    // the one a five-byte call at nest_address would leave.
    if (call(cpu, nest_token, nest_address + 5)) return;
    ret(cpu);
}

// Links a new registration into FS:[0] and returns without removing it.
constexpr uint32_t chain_address = code_base + 0x40;
void change_chain(X86* cpu) {
    // The damage is in guest memory, not in a register: fs holds the address of the chain head
    // here. Putting the register file back is therefore not enough to undo it.
    memory_of(cpu).store32(cpu->fs, 0x12345678);
    ret(cpu);
}

TEST(InvokeTest, StdcallPopsItsArgumentsAndTheRegisterFileComesBack) {
    GuestMachine machine;
    machine.translated(add_address, add_stdcall);
    X86& cpu = machine.cpu();
    // A recognisable eip, different from the entry being called, so that its later appearance in
    // source can only come from the caller's state.
    cpu.eip = 0x00405555;
    cpu.ecx = 0xCCCC;
    const X86 before = cpu;
    Result result = machine.control.invoke(
        add_address, Signature::of(Convention::stdcall, ReturnChannel::eax, 2), {40, 2});
    EXPECT_EQ(result.value, 42u);
    // The outermost call leaves the entry eip as its source.
    X86 expected = before;
    expected.source = before.eip;
    EXPECT_TRUE(same_registers(cpu, expected));
    EXPECT_TRUE(machine.control.drivers().empty());
}

TEST(InvokeTest, ConventionMismatchAndClobberedRegistersAreCaughtAndUndone) {
    GuestMachine machine;
    machine.translated(add_address, add_stdcall);
    machine.translated(clobber_address, clobber);
    machine.translated(chain_address, change_chain);
    X86& cpu = machine.cpu();
    // Four different values, so that a register restored from the wrong place would show. They are
    // set once for all the cases: each case starts from what the undo of the one before it left.
    cpu.ebx = 0x1B;
    cpu.esi = 0x51;
    cpu.edi = 0xD1;
    cpu.ebp = 0xB9;
    struct Case {
        const char* label;
        uint32_t address;
        Signature signature;
        std::vector<uint64_t> arguments;
        // The register that clobber changes, or null for cases that run another function.
        uint32_t X86::*reg;
        std::string message;
    };
    // The message gives the entry in decimal, as std::to_string does. The register numbers beside
    // it are the x86 encoding: ebx 3, ebp 5, esi 6, edi 7.
    const std::string entry = std::to_string(clobber_address);
    const Case cases[] = {
        {"stdcall function declared cdecl",
         add_address,
         Signature::of(Convention::cdecl, ReturnChannel::eax, 2),
         {1, 2},
         nullptr,
         "callback stack cleanup mismatch"},
        {"ebx",
         clobber_address,
         no_arguments,
         {},
         &X86::ebx,
         "callback corrupted nonvolatile register r3 at guest entry " + entry},
        {"esi",
         clobber_address,
         no_arguments,
         {},
         &X86::esi,
         "callback corrupted nonvolatile register r6 at guest entry " + entry},
        {"edi",
         clobber_address,
         no_arguments,
         {},
         &X86::edi,
         "callback corrupted nonvolatile register r7 at guest entry " + entry},
        {"ebp",
         clobber_address,
         no_arguments,
         {},
         &X86::ebp,
         "callback corrupted nonvolatile register r5 at guest entry " + entry},
        {"registration left behind", chain_address, no_arguments, {}, nullptr, "callback changed FS chain"},
        {"argument count",
         add_address,
         Signature::of(Convention::stdcall, ReturnChannel::eax, 2),
         {1},
         nullptr,
         "callback argument count"},
    };
    // Read before the first case, since change_chain overwrites this dword. Comparing after every
    // case shows that the head is put back, not merely that the change was noticed.
    const uint32_t head = machine.memory.load32(cpu.fs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clobbered = c.reg;
        const X86 before = cpu;
        EXPECT_EQ(fault_of([&] { machine.control.invoke(c.address, c.signature, c.arguments); }), c.message);
        // No allowance for source here, unlike after a call that succeeds: a failed invoke must
        // leave the whole file as it was.
        EXPECT_TRUE(same_registers(cpu, before));
        EXPECT_EQ(machine.memory.load32(cpu.fs), head);
        EXPECT_TRUE(machine.control.drivers().empty());
    }
}

TEST(InvokeTest, ArgumentsTravelByConvention) {
    GuestMachine machine;
    machine.translated(recorder_address, recorder);
    X86& cpu = machine.cpu();
    cpu.esp -= 0x100; // the recorder reads past the arguments
    // Builds a signature from argument sizes in bytes, because the cases mix 4-byte and 8-byte
    // arguments.
    auto sized = [](Convention convention, std::vector<uint32_t> sizes) {
        Signature signature{convention, ReturnChannel::eax, {}, {}};
        for (uint32_t size : sizes)
            signature.arguments.push_back(Argument{size, PointerKind::plain});
        return signature;
    };
    struct Case {
        const char* label;
        Signature signature;
        std::vector<uint64_t> arguments;
        uint32_t popped;
        // Stack dwords left out are zero. Three are compared, so a case with two stack dwords also
        // expects a zero just past its arguments.
        Seen expected; // ecx, edx, stack
    };
    // In the fastcall case 0x1 takes ecx, the 8-byte value goes to the stack as 0x00000002 then
    // 0xAAAABBBB, and 0x3 still gets edx although it comes later. Only the 8 stack bytes are
    // popped. For thiscall the first value goes in ecx and the other two, again 8 bytes, on the
    // stack.
    const Case cases[] = {
        {"cdecl in order", sized(Convention::cdecl, {4, 4}), {0x11, 0x22}, 0, {0xEC, 0xED, {0x11, 0x22}}},
        {"thiscall puts this in ecx",
         sized(Convention::thiscall, {4, 4, 4}),
         {0x7, 0x11, 0x22},
         8,
         {0x7, 0xED, {0x11, 0x22}}},
        {"fastcall 4, 8, 4",
         sized(Convention::fastcall, {4, 8, 4}),
         {0x1, 0xAAAABBBB00000002ull, 0x3},
         8,
         {0x1, 0x3, {0x00000002, 0xAAAABBBB}}},
        {"stdcall 8-byte argument low dword first",
         sized(Convention::stdcall, {8, 4}),
         {0x0102030405060708ull, 9},
         12,
         {0xEC, 0xED, {0x05060708, 0x01020304, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Marker values: a convention that passes nothing in ecx or edx must let them through to
        // the callee unchanged.
        cpu.ecx = 0xEC;
        cpu.edx = 0xED;
        seen = {};
        pop_bytes = c.popped;
        EXPECT_EQ(machine.control.invoke(recorder_address, c.signature, c.arguments).value, 0x600Du);
        EXPECT_EQ(seen.ecx, c.expected.ecx);
        EXPECT_EQ(seen.edx, c.expected.edx);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(seen.stack[i], c.expected.stack[i]) << i;
        // Thiscall and fastcall load ecx for the callee, so this checks that the caller's own
        // value returns afterwards.
        EXPECT_EQ(cpu.ecx, 0xECu);
    }
}

TEST(InvokeTest, ResultChannels) {
    GuestMachine machine;
    // Static, because the guest function must convert to a plain function pointer and so cannot
    // capture a local.
    static uint32_t high;
    machine.translated(add_address, [](X86* cpu) {
        cpu->eax = 0x11111111;
        cpu->edx = high;
        // The x87 value sits in the slot that top selects, so a reader that took slot 0 would miss
        // it. The significand with only its top bit set and exponent 0x3FFF is 1.0 in the 80-bit
        // format.
        cpu->top = 5;
        cpu->st[5] = X87Register{0x8000000000000000ull, 0x3FFF, {}};
        ret(cpu);
    });
    high = 0x22222222;
    Result pair =
        machine.control.invoke(add_address, {Convention::cdecl, ReturnChannel::edx_eax, {}, {}}, {});
    // The same function serves both calls and only the signature picks the channel: edx supplies
    // the upper half, 0x22222222, and eax the lower, 0x11111111.
    EXPECT_EQ(pair.value, 0x2222222211111111ull);
    Result x87 = machine.control.invoke(add_address, {Convention::cdecl, ReturnChannel::x87, {}, {}}, {});
    EXPECT_EQ(x87.significand, 0x8000000000000000ull);
    EXPECT_EQ(x87.sign_exponent, 0x3FFF);
    // The stack is not popped by taking the result, and the whole file comes back.
    EXPECT_EQ(machine.cpu().top, 0u);
}

// A host handler that calls guest code, which calls the handler again: 256 levels of drivers live at
// once, and the next one is refused.
TEST(InvokeTest, NestingThroughHostHandlersStopsAtTheSentinelPage) {
    GuestMachine machine;
    machine.translated(nest_address, nest);
    Control& control = machine.control;
    std::vector<uint32_t> sentinels;
    std::set<uint64_t> ids;
    std::string refusal;
    // Each handler call sees one more live driver than the one before and records its sentinel and
    // id before going deeper. At the limit the nested invoke is wrapped in fault_of, so the
    // refusal ends the recursion and all levels return normally.
    control.host(
        nest_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
        [&](Control& cpu, const std::vector<uint64_t>&) {
            sentinels.push_back(cpu.drivers().back().sentinel);
            ids.insert(cpu.drivers().back().id);
            const X86 before = cpu.x86;
            if (cpu.drivers().size() == callback_sentinel_limit) {
                refusal = fault_of([&] { cpu.invoke(nest_address, no_arguments, {}); });
                // A refused invoke must not have begun a frame: the registers match the state just
                // before the attempt.
                EXPECT_TRUE(same_registers(cpu.x86, before));
            } else {
                cpu.invoke(nest_address, no_arguments, {});
            }
            // Counted after the nested invoke has returned, so its driver is already gone. The
            // outermost handler sees 1, and nest leaves eax alone, so that is the value the first
            // invoke returns.
            return Result{cpu.drivers().size()};
        },
        "test!nest");
    const X86 before = machine.cpu();
    EXPECT_EQ(control.invoke(nest_address, no_arguments, {}).value, 1u);
    EXPECT_EQ(refusal, "callback sentinel range exhausted");
    ASSERT_EQ(sentinels.size(), 256u);
    // Each depth has its own sentinel address 16 bytes on: depth 0 gives 0xF1000000 and depth 255
    // gives 0xF1000FF0, the last slot in a 4096-byte page.
    for (uint32_t depth = 0; depth < 256; ++depth)
        ASSERT_EQ(sentinels[depth], 0xF1000000u + 16 * depth);
    // Ids are distinct among live drivers, and 0 is not one of them.
    EXPECT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids.count(0), 0u);
    X86 expected = before;
    expected.source = before.eip;
    EXPECT_TRUE(same_registers(machine.cpu(), expected));
    EXPECT_EQ(recomp_callback_depth(), 0u);
}

TEST(InvokeTest, ExceptionsPassThroughUnchangedAndEveryLevelIsRestored) {
    GuestMachine machine;
    machine.translated(nest_address, nest);
    Control& control = machine.control;
    int depth = 0;
    control.host(
        nest_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
        [&](Control& cpu, const std::vector<uint64_t>&) -> Result {
            cpu.x86.ebx = 0xBAD; // clobbered on the way; every invoke must put it back
            // Thrown with three drivers live, so the exception crosses three invokes and the two
            // host handlers between them before the test catches it.
            if (++depth == 3) throw ProcessExit{7};
            cpu.invoke(nest_address, no_arguments, {});
            return {};
        },
        "test!nest");
    const X86 before = machine.cpu();
    try {
        control.invoke(nest_address, no_arguments, {});
        ADD_FAILURE() << "no exit";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 7u);
    }
    // The call did not return, so source too must have its old value.
    EXPECT_TRUE(same_registers(machine.cpu(), before));
    EXPECT_TRUE(control.drivers().empty());
}

// A callback whose frame falls below the committed part of the stack grows the stack instead of
// failing the access check.
TEST(InvokeTest, FrameBelowTheCommittedStackGrowsIt) {
    GuestMachine machine;
    machine.translated(add_address, add_stdcall);
    X86& cpu = machine.cpu();
    const uint32_t limit = machine.thread.stack_limit();
    // The frame needs 12 bytes, two arguments and a return address, but only 4 remain above the
    // limit, so it reaches into the page below.
    cpu.esp = limit + 4;
    EXPECT_EQ(
        machine.control.invoke(add_address, Signature::of(Convention::stdcall, ReturnChannel::eax, 2), {5, 6})
            .value,
        11u);
    EXPECT_LT(machine.thread.stack_limit(), limit);
    // The registers come back, while the lowered limit stays: growth is not undone with the call.
    EXPECT_EQ(cpu.esp, limit + 4);
}

TEST(InvokeTest, StackAddressOverflowAndUnwritableFrame) {
    GuestMachine machine;
    machine.translated(add_address, add_stdcall);
    X86& cpu = machine.cpu();
    const Signature two = Signature::of(Convention::stdcall, ReturnChannel::eax, 2);
    // Twelve bytes of frame do not fit under address 8: the subtraction would wrap to 0xFFFFFFFC,
    // so this has to be caught before any store.
    cpu.esp = 8;
    EXPECT_EQ(fault_of([&] {
                  machine.control.invoke(add_address, two, {1, 2});
              }),
              "callback stack address overflow");
    // Outside any stack: the access check fails as for any guest access.
    cpu.esp = 0x30000000;
    EXPECT_TRUE(starts_with(fault_of([&] {
                                machine.control.invoke(add_address, two, {1, 2});
                            }),
                            "Guest access to uncommitted or protected page"));
    EXPECT_TRUE(machine.control.drivers().empty());
}

TEST(FinishCallTest, RunsTheCallTheGuestSetUp) {
    GuestMachine machine;
    machine.translated(add_address, add_stdcall);
    X86& cpu = machine.cpu();
    machine.push_call({20, 22}, 0x00402222);
    // Taken after push_call, so it points at the return address. The callee pops that and two
    // arguments, which gives the 12 checked below.
    const uint32_t esp = cpu.esp;
    cpu.eip = add_address;
    EXPECT_TRUE(machine.control.run_call());
    EXPECT_EQ(cpu.eax, 42u);
    EXPECT_EQ(cpu.eip, 0x00402222u);
    EXPECT_EQ(cpu.esp, esp + 12);
    EXPECT_TRUE(machine.control.drivers().empty());
    // The position given lies below the current esp and is thus already popped, so there is no
    // return left to wait for.
    EXPECT_EQ(fault_of([&] { machine.control.finish_call(cpu.esp - 4); }),
              "finish_call: the return address was already taken");
}

// setjmp in an outer callback, longjmp from a callback nested inside it: the inner driver gives up,
// the host handler between them returns, and the outer driver continues after setjmp.
constexpr uint32_t setjmp_address = code_base + 0x100;
// Entered in two ways: directly from call_setjmp the first time, and through the entry table when
// a longjmp resumes here.
constexpr uint32_t after_setjmp_address = code_base + 0x110;
constexpr uint32_t longjmp_address = code_base + 0x200;
constexpr uint32_t inner_token = 0xF0008010;
constexpr uint32_t jmp_buf_address = 0x70000000 + 0x000F8000; // in the committed stack of slot 0
// What the guest passes to longjmp; each case sets it before invoking.
uint32_t longjmp_value = 0;
uint32_t calls_after_longjmp = 0;

// The code after "call setjmp": pop the argument; 0 calls the host, anything else returns it.
void after_setjmp(X86* cpu) {
    // Setjmp has popped only its return address, so the caller still has to drop the jmp_buf
    // argument. On the second entry esp is the saved one, which makes the same step right again.
    cpu->esp += 4;
    if (cpu->eax == 0) {
        // After the longjmp this call reports true and the function returns at once. The outer
        // driver then enters the function afresh with eax nonzero, which takes it straight to ret.
        if (call(cpu, inner_token, after_setjmp_address + 0x10)) return;
        ++calls_after_longjmp; // never reached when the host's callback jumps out
    }
    ret(cpu);
}

// The argument goes first and the return address last, so setjmp finds the address at esp and the
// buffer at esp + 4, as after a real call.
void call_setjmp(X86* cpu) {
    push(cpu, jmp_buf_address);
    push(cpu, after_setjmp_address);
    recomp_guest_setjmp(cpu);
    after_setjmp(cpu);
}

// Pushed in reverse, so longjmp finds the return address, the buffer and then the value. The
// return address is not used, since the jump leaves this frame behind.
void call_longjmp(X86* cpu) {
    push(cpu, longjmp_value);
    push(cpu, jmp_buf_address);
    push(cpu, longjmp_address + 0x10);
    recomp_guest_longjmp(cpu);
    // A transfer is pending: return at once.
}

class GuestJumpTest : public ::testing::Test {
  protected:
    GuestJumpTest() {
        machine.translated(setjmp_address, call_setjmp);
        // Registered as a jump entry: a resumed setjmp arrives by a transfer to this address, not
        // by a call.
        machine.translated(after_setjmp_address, after_setjmp, entry_jump);
        machine.translated(longjmp_address, call_longjmp);
        machine.control.host(
            inner_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
            [this](Control& cpu, const std::vector<uint64_t>&) {
                // Recorded before the nested invoke, so it counts the outer driver alone.
                inner_depth = uint32_t(cpu.drivers().size());
                cpu.invoke(longjmp_address, no_arguments, {});
                // Reached only if the nested invoke returns to the host in the ordinary way. The
                // handler's result, 0xDEAD, must then be dropped in favour of the value longjmp
                // delivers.
                host_returned = true;
                return Result{0xDEAD};
            },
            "test!inner");
    }
    GuestMachine machine;
    uint32_t inner_depth = 0;
    bool host_returned = false;
};

TEST_F(GuestJumpTest, LongjmpAcrossDriversResumesAfterSetjmp) {
    struct Case {
        uint32_t value, eax;
    };
    // A longjmp with 0 must look like 1 to setjmp's caller; otherwise after_setjmp would take it
    // for the first return and call the host again.
    for (Case c : {Case{5, 5}, Case{0, 1}}) {
        SCOPED_TRACE(c.value);
        longjmp_value = c.value;
        calls_after_longjmp = 0;
        host_returned = false;
        X86& cpu = machine.cpu();
        cpu.ebx = 0xB0;
        const X86 before = cpu;
        // The machine is shared by both cases and its count keeps growing, so only the difference
        // is checked: one jump, one transfer.
        const uint32_t transfers = machine.control.transfer_count;
        Result result = machine.control.invoke(setjmp_address, no_arguments, {});
        EXPECT_EQ(result.value, c.eax);
        EXPECT_EQ(inner_depth, 1u);
        EXPECT_TRUE(host_returned);
        EXPECT_EQ(calls_after_longjmp, 0u);
        EXPECT_EQ(machine.control.transfer_count, transfers + 1);
        EXPECT_EQ(machine.control.pending_transfer(), 0u);
        X86 expected = before;
        expected.source = before.eip;
        EXPECT_TRUE(same_registers(cpu, expected));
        // The jmp_buf's owner died with its driver.
        EXPECT_TRUE(machine.control.jumps().empty());
    }
}

TEST_F(GuestJumpTest, SetjmpWritesTheBuffer) {
    X86& cpu = machine.cpu();
    cpu.ebp = 0xEB;
    cpu.ebx = 0xEB2;
    cpu.edi = 0xED1;
    cpu.esi = 0xE51;
    // Without a driver setjmp still fills the buffer, then refuses to record an owner.
    machine.push_call({jmp_buf_address}, 0x00403333);
    const uint32_t esp = cpu.esp;
    EXPECT_EQ(fault_of([&] { recomp_guest_setjmp(&cpu); }), "guest transfer without a live C driver");
    // The order in the buffer is ebp, ebx, edi, esi, esp, eip and the FS chain head. The saved esp
    // is 4 above the current one because it is the value after setjmp's return address is popped.
    const uint32_t expected[] = {
        0xEB, 0xEB2, 0xED1, 0xE51, esp + 4, 0x00403333, machine.memory.load32(cpu.fs)};
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(machine.memory.load32(jmp_buf_address + 4 * i), expected[i]) << i;
}

TEST_F(GuestJumpTest, JumpsWithoutALiveOwnerAreRefused) {
    X86& cpu = machine.cpu();
    // A buffer nobody set.
    machine.push_call({jmp_buf_address + 0x100, 1}, 0x00403333);
    EXPECT_TRUE(
        starts_with(fault_of([&] { recomp_guest_longjmp(&cpu); }), "unowned guest jmp_buf target=700f8100 "));

    // A buffer set inside a callback that has returned: its owner entry died with the driver.
    machine.translated(code_base + 0x300, [](X86* x) {
        // Sets the buffer and returns at once, so its driver ends while the seven dwords remain in
        // guest memory.
        push(x, jmp_buf_address);
        push(x, code_base + 0x308);
        recomp_guest_setjmp(x);
        x->esp += 4;
        ret(x);
    });
    machine.control.invoke(code_base + 0x300, no_arguments, {});
    // The buffer's contents are still intact, so this refusal rests on the missing owner and not
    // on what the memory holds.
    machine.push_call({jmp_buf_address, 1}, 0x00403333);
    EXPECT_TRUE(
        starts_with(fault_of([&] { recomp_guest_longjmp(&cpu); }), "unowned guest jmp_buf target=700f8000 "));

    // A transfer for a driver that has returned.
    uint64_t finished = 0;
    machine.control.host(
        nest_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
        [&](Control& control, const std::vector<uint64_t>&) {
            // Only code running under a driver can ask for the owner, so the id is picked up
            // inside a handler and used after that driver has ended.
            finished = dravel_driver_owner();
            return Result{control.drivers().size()};
        },
        "test!owner");
    machine.translated(nest_address, nest);
    machine.control.invoke(nest_address, no_arguments, {});
    ASSERT_NE(finished, 0u);
    EXPECT_TRUE(starts_with(fault_of([&] { dravel_defer_transfer(&cpu, finished, 0x00401234); }),
                            "nonlocal target has no live driver target=401234 "));
    // The refusal must leave nothing pending, or the next guest call would give up for a transfer
    // that can't be delivered.
    EXPECT_FALSE(dravel_transfer_pending());
    EXPECT_EQ(fault_of([] { dravel_driver_owner(); }), "guest transfer without a live C driver");
}

TEST(CallbackResetTest, OnlyWithoutLiveDrivers) {
    GuestMachine machine;
    EXPECT_EQ(fault_of([] { recomp_callback_reset(); }), "no fault");
    machine.translated(nest_address, nest);
    std::string inside;
    machine.control.host(
        nest_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
        [&](Control&, const std::vector<uint64_t>&) {
            // The driver running nest is live while the handler executes, so the reset must be
            // refused; the fault is caught here so that the call can still finish.
            inside = fault_of([] { recomp_callback_reset(); });
            return Result{};
        },
        "test!reset");
    machine.control.invoke(nest_address, no_arguments, {});
    EXPECT_EQ(inside, "cannot reset a CPU with live C callback drivers");
}

TEST(RecompRunTest, ResultLandsInEaxAndTheRestIsRestored) {
    GuestMachine machine;
    machine.translated(recorder_address, recorder);
    // Other tests leave their own count here, and the recorder is entered with no stack arguments
    // to pop.
    pop_bytes = 0;
    X86& cpu = machine.cpu();
    cpu.esp -= 0x100; // the recorder reads past the arguments
    cpu.ecx = 0x77;
    recomp_run(&cpu, recorder_address);
    // Here the result stays in the register file, whereas invoke hands it back separately and
    // restores eax with the rest.
    EXPECT_EQ(cpu.eax, 0x600Du);
    EXPECT_EQ(cpu.ecx, 0x77u);
}

TEST(GuestCopyTest, CopiesGrowTheStackByOnePageJustBelowTheLimit) {
    GuestMachine machine;
    const uint32_t limit = machine.thread.stack_limit();
    const uint32_t value = 0xFEEDF00D;
    // The 4 bytes lie wholly in the page next to the limit, which is the one place where a copy
    // may grow the stack.
    dravel_guest_write(limit - 8, &value, 4);
    // The local limit keeps its old value, so the address three pages below it, used next, is in
    // the second page under the new limit.
    EXPECT_EQ(machine.thread.stack_limit(), limit - guest_page_size);
    uint32_t back = 0;
    dravel_guest_read(limit - 8, &back, 4);
    EXPECT_EQ(back, value);
    // Two pages below the limit is not the growth path: the access check fails.
    EXPECT_TRUE(starts_with(fault_of([&] { dravel_guest_write(limit - 3 * guest_page_size, &value, 4); }),
                            "Guest access to uncommitted or protected page"));
    // A copy of nothing still checks the address.
    EXPECT_EQ(fault_of([] { dravel_guest_read(0x30000000, nullptr, 0); }).substr(0, 24),
              "Guest access to uncommit");
    // Zero bytes at an accessible address pass even with a null host pointer, since nothing is
    // copied.
    EXPECT_EQ(fault_of([&] { dravel_guest_read(limit, nullptr, 0); }), "no fault");
}

// No GuestMachine exists in this test, so the functions, which take no CPU argument, have no
// control to act on and must fault.
TEST(GuestCopyTest, NeedsAnActiveControl) {
    uint32_t value = 0;
    EXPECT_EQ(fault_of([&] { dravel_guest_read(0x10000, &value, 4); }), "no active guest control");
    EXPECT_EQ(fault_of([] { recomp_callback_depth(); }), "no active guest control");
}

} // namespace
} // namespace dravel
