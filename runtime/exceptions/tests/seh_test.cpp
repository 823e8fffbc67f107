// Structured exception handling on a bare guest machine, with the guest code and its handlers
// played by C++ functions: the exception block, the checks and failures of the walk and of the
// unwind, the bookkeeping of checkpoints, and which driver takes a continuation.
#include "runtime/exceptions/seh.h"

#include "runtime/cpu/control.h"
#include "runtime/cpu/invoke.h"
#include "runtime/exceptions/exception_block.h"
#include "runtime/images/game_module.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using namespace seh;
using harness::GuestMachine;
using test::fault_of;

constexpr uint32_t body_address = harness::code_base;            // the guest function a test plays
constexpr uint32_t inner_address = harness::code_base + 0x100;   // a function it runs in a nested driver
constexpr uint32_t handler_address = harness::code_base + 0x200; // a handler answering `handler`
constexpr uint32_t resume_address = harness::code_base + 0x300;  // where a continuation lands
constexpr uint32_t caller_address = harness::code_base + 0x400;  // a return address nothing runs at

// Guest functions are registered as plain function pointers, which cannot capture, so a test
// stores its capturing lambdas here and the functions below forward to them.
std::function<void(X86*)> body;
std::function<void(X86*)> inner;
std::function<void(X86*)> resume;
// (record, registration, context) -> disposition
std::function<uint32_t(X86*, uint32_t, uint32_t, uint32_t)> handler;

void body_fn(X86* cpu) {
    body(cpu);
}
void inner_fn(X86* cpu) {
    inner(cpu);
}
void resume_fn(X86* cpu) {
    resume(cpu);
}
// The arguments lie above the return address: with esp at E, the record is at E+4, the
// registration at E+8 and the context at E+12. The disposition goes back in eax.
void handler_fn(X86* cpu) {
    Memory& memory = *Control::from(cpu)->memory;
    const uint32_t record = memory.load32(cpu->esp + 4);
    const uint32_t registration = memory.load32(cpu->esp + 8);
    const uint32_t context = memory.load32(cpu->esp + 12);
    const uint32_t disposition = handler(cpu, record, registration, context);
    // A handler that has itself started a transfer does not return to the walk, so eax and esp
    // must stay as the transfer left them.
    if (Control::from(cpu)->pending_transfer()) return;
    cpu->eax = disposition;
    harness::ret(cpu);
}

// Gives each test its own guest machine and maps the addresses above to the functions that play
// them. A body that ends normally must unlink its registrations and put esp back to its entry
// value before harness::ret, because run() invokes it as a stdcall function without arguments.
class SehTest : public ::testing::Test {
  protected:
    SehTest() {
        install_exception_hooks();
        machine.translated(body_address, body_fn);
        machine.translated(inner_address, inner_fn);
        machine.translated(handler_address, handler_fn);
        machine.translated(resume_address, resume_fn);
    }
    ~SehTest() override {
        // The lambdas hold references to locals of a test body that has ended by now, so they must
        // not outlive the fixture.
        body = inner = resume = nullptr;
        handler = nullptr;
    }

    // Runs the body under a driver, as host code calls the game.
    uint32_t run() {
        return uint32_t(
            machine.control
                .invoke(body_address, Signature::of(Convention::stdcall, ReturnChannel::eax, 0), {})
                .value);
    }

    // What generated code does to enter a try: a registration on the stack, linked and reported.
    uint32_t link(X86* cpu, uint32_t handler_at = handler_address) {
        // The handler is pushed first and the old head second, so esp ends on the pair with the
        // next link at offset 0 and the handler at offset 4.
        harness::push(cpu, handler_at);
        harness::push(cpu, head());
        // The head must be stored before the report: recomp_seh_register is given no registration
        // and checks the one the head names, as the "odd registration" case below relies on.
        memory.store32(cpu->fs, cpu->esp);
        recomp_seh_register(cpu);
        return cpu->esp;
    }
    uint32_t head() const { return memory.load32(machine.thread.teb()); }
    void set_head(uint32_t registration) { memory.store32(machine.thread.teb(), registration); }

    // The failure a body provokes, and what it wrote to standard error.
    std::pair<std::string, std::string> failure() {
        ::testing::internal::CaptureStderr();
        std::string fault = fault_of([&] { run(); });
        return {fault, ::testing::internal::GetCapturedStderr()};
    }

    GuestMachine machine;
    Memory& memory = machine.memory;
};

// A handler copies the block during the walk and declines; after the run the copy is compared word
// by word with the registers and arguments the body set.
TEST_F(SehTest, TheExceptionBlockHoldsTheRecordAndTheContextAsLaidOut) {
    // Twenty parameters, 0x100 to 0x113, are five more than a record holds, so the count must come
    // out as 15 and the values as 0x100 to 0x10E.
    const uint32_t parameters = machine.heap().allocate(4096);
    for (uint32_t i = 0; i < 20; ++i)
        memory.store32(parameters + 4 * i, 0x100 + i);
    std::vector<uint8_t> block(block_bytes);
    uint32_t seen_record = 0, seen_context = 0, raise_esp = 0;
    handler = [&](X86*, uint32_t record, uint32_t, uint32_t context) {
        seen_record = record;
        seen_context = context;
        memory.read(record, block.data(), block.size());
        return continue_search;
    };
    bool taken = true;
    body = [&](X86* cpu) {
        const X86 entry = *cpu;
        const uint32_t registration = link(cpu);
        // Each register gets a value of its own, so two swapped context slots would show. The
        // flags cf, zf and df are held apart from eflags and must be merged into one context word.
        cpu->eax = 0xA0;
        cpu->ecx = 0xC0;
        cpu->edx = 0xD0;
        cpu->ebx = 0xB0;
        cpu->ebp = 0xBE;
        cpu->esi = 0x51;
        cpu->edi = 0xD1;
        cpu->cf = 1;
        cpu->zf = 1;
        cpu->df = 1;
        cpu->eflags = 0x200;
        // The raise takes the word at esp as its return address. It becomes both the exception
        // address and the context's eip, while the context's esp still points at that word.
        harness::push(cpu, caller_address);
        raise_esp = cpu->esp;
        taken = recomp_seh_raise(cpu, 0xE0000042, flag_noncontinuable, 20, parameters);
        // Once the chain has declined, the raise returns here, so the body cleans up by hand: the
        // head goes back to the saved next link, and esp and the callee-saved registers to their
        // entry values.
        set_head(memory.load32(registration));
        cpu->esp = entry.esp;
        cpu->ebx = entry.ebx;
        cpu->ebp = entry.ebp;
        cpu->esi = entry.esi;
        cpu->edi = entry.edi;
        harness::ret(cpu);
    };
    ::testing::internal::CaptureStderr();
    run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(taken);

    EXPECT_EQ(seen_context, seen_record + context_offset);
    auto word = [&](uint32_t offset) {
        uint32_t value;
        std::memcpy(&value, block.data() + offset, 4);
        return value;
    };
    EXPECT_EQ(word(record_code), 0xE0000042u);
    EXPECT_EQ(word(record_flags), flag_noncontinuable);
    EXPECT_EQ(word(record_chained), 0u);
    EXPECT_EQ(word(record_address), caller_address);
    EXPECT_EQ(word(record_parameter_count), 15u);
    for (uint32_t i = 0; i < 15; ++i)
        EXPECT_EQ(word(record_parameters + 4 * i), 0x100 + i);
    // The expected eflags is 0x200 from the register plus 0x400 for df, 0x40 for zf, 0x01 for cf
    // and 0x02, the bit that x86 reads as one: 0x643 in all.
    const struct {
        uint32_t offset, value;
    } context[] = {
        {context_flags, 0x10003}, {context_seg_fs, 0x3B},
        {context_seg_es, 0x23},   {context_seg_ds, 0x23},
        {context_edi, 0xD1},      {context_esi, 0x51},
        {context_ebx, 0xB0},      {context_edx, 0xD0},
        {context_ecx, 0xC0},      {context_eax, 0xA0},
        {context_ebp, 0xBE},      {context_eip, caller_address},
        {context_seg_cs, 0x1B},   {context_eflags, 0x200 | 0x400 | 0x40 | 0x02 | 0x01},
        {context_esp, raise_esp}, {context_seg_ss, 0x23},
    };
    // Marks the 64 bytes covered by the sixteen words above. The rest of the context must be zero,
    // so a field written to an unlisted place is caught.
    std::vector<bool> written(block_bytes - context_offset, false);
    for (const auto& field : context) {
        SCOPED_TRACE(field.offset);
        EXPECT_EQ(word(context_offset + field.offset), field.value);
        for (uint32_t i = 0; i < 4; ++i)
            written[field.offset + i] = true;
    }
    for (uint32_t i = 0; i < written.size(); ++i)
        if (!written[i]) {
            EXPECT_EQ(block[context_offset + i], 0) << "context byte " << i;
        }

    char line[160];
    std::snprintf(line, sizeof line,
                  "SEH: unhandled exception record=%08x context=%08x code=e0000042 flags=00000001\n",
                  seen_record, seen_context);
    EXPECT_EQ(err, line);
}

// Every failure a bare chain provokes: the fault's text and the "SEH:" line before it.
TEST_F(SehTest, FailuresOfTheWalkAndTheUnwind) {
    // The fault texts carry absolute addresses: code_base is 0x401000, so 401200 is the handler,
    // 401300 the resume address and 401400 the caller address. The space after a number pins all
    // of it; without it, "target=10" would also match "target=100000".
    struct Case {
        const char* label;
        std::function<void(X86*)> body;
        std::function<uint32_t(X86*, uint32_t, uint32_t, uint32_t)> handler;
        std::string fault;
        std::string line; // a line or part of one that standard error must hold besides the failure's
    };
    auto declining = [](X86*, uint32_t, uint32_t, uint32_t) { return continue_search; };
    auto raising = [this](uint32_t flags) {
        return [this, flags](X86* cpu) {
            link(cpu);
            harness::push(cpu, caller_address);
            recomp_seh_raise(cpu, 0xE0000001, flags, 0, 0);
        };
    };
    const std::vector<Case> cases = {
        {"no TEB",
         [](X86* cpu) {
             harness::push(cpu, caller_address);
             // The CPU's fs holds the TEB's address, so zero leaves the raise nowhere to read the
             // chain head from.
             cpu->fs = 0;
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "invalid TEB target=0 ",
         "SEH: invalid TEB (registration=00000000 target=00000000 FS=00000000"},
        {"parameters without an address",
         [](X86* cpu) {
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 2, 0);
         },
         declining, "invalid exception information target=0 ", ""},
        {"unreadable parameters",
         [](X86* cpu) {
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 1, 0x00000010);
         },
         declining, "invalid exception information target=10 ", ""},
        {"handler zero",
         [this](X86* cpu) {
             link(cpu, 0);
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "invalid handler target=0 ", ""},
        {"handler in unmapped memory",
         [this](X86* cpu) {
             link(cpu, 0x00100000);
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "invalid handler target=100000 ", ""},
        {"disposition 2", raising(0), [](X86*, uint32_t, uint32_t, uint32_t) { return 2u; },
         "unsupported handler disposition target=401200 ", "SEH: unsupported disposition 2 (record="},
        {"continuing a noncontinuable exception", raising(flag_noncontinuable),
         [](X86*, uint32_t, uint32_t, uint32_t) { return continue_execution; },
         "continuation of noncontinuable exception target=401200 ", ""},
        {"continuing above every driver", raising(0),
         [this](X86*, uint32_t, uint32_t, uint32_t context) {
             // The stack grows down from its top, so this esp lies above the part that belongs to
             // any driver. The context's eip is still the pushed caller address, hence 401400 in
             // the fault.
             memory.store32(context + context_esp, machine.thread.stack_top());
             return continue_execution;
         },
         "continuation lacks a live driver target=401400 ", ""},
        {"odd registration",
         [this](X86* cpu) {
             // Makes room for the pair, then places it one byte off. Its next link is valid and it
             // lies on the stack, so only the alignment is wrong.
             cpu->esp -= 16;
             memory.store32(cpu->esp + 1, head());
             set_head(cpu->esp + 1);
             recomp_seh_register(cpu);
         },
         declining, "registration outside guest stack target=", ""},
        {"registration at the stack's top",
         [this](X86* cpu) {
             // A registration takes 8 bytes, so at four below the top its handler word would begin
             // just past the stack.
             set_head(machine.thread.stack_top() - 4);
             recomp_seh_register(cpu);
         },
         declining, "registration outside guest stack target=", ""},
        {"registration in the heap",
         [this](X86* cpu) {
             // Linked by hand and never reported, so here the walk of the raise has to make the
             // check itself.
             const uint32_t registration = machine.heap().allocate(4096);
             memory.store32(registration, head());
             set_head(registration);
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "registration outside guest stack target=", ""},
        {"a chain of 4097 links",
         [this](X86* cpu) {
             // One link more than the limit. The pairs take 4097 * 8 = 32776 bytes, which the
             // guest stack must have room for.
             for (int i = 0; i < 4097; ++i)
                 link(cpu);
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "chain exceeds 4096 links target=", ""},
        {"a chain back to its first link",
         [this](X86* cpu) {
             // link() makes the first registration the second's next, and the store below makes
             // the second the first's next, so a walk goes second, first, second.
             const uint32_t first = link(cpu);
             const uint32_t second = link(cpu);
             memory.store32(first, second);
             harness::push(cpu, caller_address);
             recomp_seh_raise(cpu, 0xE0000001, 0, 0, 0);
         },
         declining, "cyclic chain target=", ""},
        {"unwind with an unreadable record",
         [](X86* cpu) {
             harness::push(cpu, caller_address);
             recomp_seh_unwind(cpu, 0, 0, 0x00000010, 0);
         },
         declining, "invalid exception record target=10 ",
         "SEH: invalid exception record (registration=00000000"},
        {"unwind to a registration off the chain",
         [this](X86* cpu) {
             link(cpu);
             const uint32_t elsewhere = cpu->esp - 64;
             harness::push(cpu, caller_address);
             recomp_seh_unwind(cpu, elsewhere, 0, 0, 0);
         },
         declining, "unwind target is absent from chain target=", ""},
        {"a handler continuing during an unwind",
         [this](X86* cpu) {
             link(cpu);
             harness::push(cpu, caller_address);
             recomp_seh_unwind(cpu, 0, 0, 0, 0);
         },
         [](X86*, uint32_t, uint32_t, uint32_t) { return continue_execution; },
         "nonlocal transfer during unwind handler target=401200 ", ""},
        {"a jump after an unwind to a registration never reported",
         [this](X86* cpu) {
             // Builds the same pair as link() but leaves out recomp_seh_register. The unwind needs
             // only the chain and succeeds, calling no handler because the target is the head; the
             // jump needs the checkpoint and fails.
             harness::push(cpu, handler_address);
             harness::push(cpu, head());
             set_head(cpu->esp);
             const uint32_t target = cpu->esp;
             harness::push(cpu, caller_address);
             recomp_seh_unwind(cpu, target, 0, 0, 0);
             EXPECT_EQ(recomp_seh_pending_target(), target);
             recomp_jump(cpu, resume_address);
         },
         declining, "unwind target has no live checkpoint target=401300 ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        body = c.body;
        handler = c.handler;
        const X86 before = machine.cpu();
        auto [fault, err] = failure();
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        // The failure's own line comes last; some failures write another line before it.
        const std::string message = fault.substr(0, fault.find(" target="));
        // The message is the fault's text up to its target: "invalid handler target=0 " gives
        // "invalid handler", which standard error must repeat as "SEH: invalid handler
        // (registration=".
        const size_t last = err.rfind("SEH: ");
        ASSERT_NE(last, std::string::npos) << err;
        EXPECT_EQ(err.substr(last).rfind("SEH: " + message + " (registration=", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
        if (!c.line.empty()) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        // The CPU, the chain head and the bookkeeping come back as they were.
        EXPECT_EQ(std::memcmp(&before, &machine.cpu(), sizeof(X86)), 0);
        EXPECT_EQ(head(), chain_end);
        // Checked before the reset, so the failed run must have dropped its records itself. The
        // reset then clears what can outlast a run, such as the target left pending by the last
        // case.
        EXPECT_EQ(recomp_seh_driver_records(&machine.cpu()), 0u);
        recomp_seh_reset(&machine.cpu());
    }
}

// The fault raisers of translated code name the faulting instruction: the pc it passes, or the
// address the dispatcher last entered, and the stack as it was at the fault.
TEST_F(SehTest, TheFaultRaisersNameTheFaultingInstruction) {
    struct Case {
        const char* label;
        void (*raise)(X86*);
        uint32_t code;
        uint32_t address;
    };
    // The second raiser is given no pc and so reports the address last entered, which is
    // body_address because run() enters there.
    const Case cases[] = {
        {"divide", [](X86* cpu) { recomp_div_error(cpu, harness::code_base + 0x1234); }, code_integer_divide,
         harness::code_base + 0x1234},
        {"floating point", [](X86* cpu) { recomp_fpu_error(cpu); }, code_float_invalid, body_address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t code = 0, address = 0, eip = 0, esp = 0, fault_esp = 0, entry = 0, registration = 0;
        handler = [&](X86*, uint32_t record, uint32_t, uint32_t context) {
            code = memory.load32(record + record_code);
            address = memory.load32(record + record_address);
            eip = memory.load32(context + context_eip);
            esp = memory.load32(context + context_esp);
            // Without a new eip the continuation would go back to the reported address; in the
            // floating-point case that is the body itself, which would fault again.
            memory.store32(context + context_eip, resume_address);
            return continue_execution;
        };
        body = [&](X86* cpu) {
            entry = cpu->esp;
            registration = link(cpu);
            fault_esp = cpu->esp;
            // The body ends without harness::ret: the continuation is pending, and the driver
            // enters resume next.
            c.raise(cpu);
        };
        resume = [&](X86* cpu) {
            set_head(memory.load32(registration));
            cpu->esp = entry;
            harness::ret(cpu);
        };
        run();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(eip, c.address);
        EXPECT_EQ(esp, fault_esp);
    }
}

TEST_F(SehTest, AnExceptionOutsideEveryDriverHasNoOwner) {
    X86& cpu = machine.cpu();
    harness::push(&cpu, caller_address);
    EXPECT_EQ(fault_of([&] { recomp_seh_raise(&cpu, 0xE0000001, 0, 0, 0); }),
              "guest transfer without a live C driver");
}

TEST_F(SehTest, UnwindingTheWholeChainCallsEveryHandlerWithTheExitFlag) {
    std::vector<std::pair<uint32_t, uint32_t>> calls; // registration, flags
    uint32_t code = 0, address = 0;
    handler = [&](X86*, uint32_t record, uint32_t registration, uint32_t) {
        calls.emplace_back(registration, memory.load32(record + record_flags));
        code = memory.load32(record + record_code);
        address = memory.load32(record + record_address);
        return continue_search;
    };
    uint32_t outer = 0, inner_registration = 0, eax = 0, after = 0;
    body = [&](X86* cpu) {
        const uint32_t entry = cpu->esp;
        outer = link(cpu);
        inner_registration = link(cpu);
        harness::push(cpu, caller_address);
        // Target 0 unwinds to the end of the chain, and record 0 makes the unwind supply its own,
        // with code_unwind and the return address pushed above. The last argument is the value eax
        // must hold afterwards.
        recomp_seh_unwind(cpu, 0, 0, 0, 0x77);
        eax = cpu->eax;
        after = head();
        set_head(chain_end);
        cpu->esp = entry;
        harness::ret(cpu);
    };
    run();
    // The innermost registration comes first. The flags are 2 for unwinding plus 4 for the exit
    // unwind, which marks an unwind without a target.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{inner_registration, 6}, {outer, 6}}));
    EXPECT_EQ(code, code_unwind);
    EXPECT_EQ(address, caller_address);
    EXPECT_EQ(after, chain_end);
    EXPECT_EQ(eax, 0x77u);
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
}

// Control crosses two drivers: run() enters the body, the body runs inner in a nested driver, and
// inner's jump abandons that driver to land in resume under the outer one, where the target was
// linked.
TEST_F(SehTest, AnUnwindToATargetContinuesThroughTheDriverThatLinkedIt) {
    uint32_t entry = 0, outer = 0, flags = 0, record_seen = 0;
    std::vector<uint32_t> unwound;
    handler = [&](X86*, uint32_t record, uint32_t registration, uint32_t) {
        unwound.push_back(registration);
        flags = memory.load32(record + record_flags);
        record_seen = record;
        return continue_search;
    };
    const uint32_t unwind_record = machine.heap().allocate(4096);
    // The caller's record starts with one flag, to show that the unwind hands this very record to
    // the handler and adds its own flag without clearing the one already there.
    memory.store32(unwind_record + record_flags, flag_noncontinuable);
    body = [&](X86* cpu) {
        entry = cpu->esp;
        outer = link(cpu);
        // A callback links a registration of its own and unwinds back to the outer one.
        inner = [&](X86* in) {
            const uint32_t mine = link(in);
            harness::push(in, caller_address);
            // Handlers run for the registrations ahead of the target but not for the target
            // itself, so here only for the callback's own.
            recomp_seh_unwind(in, outer, 0, unwind_record, 0);
            EXPECT_EQ(head(), outer);
            EXPECT_EQ(recomp_seh_pending_target(), outer);
            EXPECT_EQ(unwound, std::vector<uint32_t>{mine});
            recomp_jump(in, resume_address);
        };
        // Nothing may follow this call: it returns with the transfer pending, and the outer driver
        // takes it once the body has returned as well.
        recomp_run(cpu, inner_address);
    };
    resume = [&](X86* cpu) {
        set_head(memory.load32(outer));
        cpu->esp = entry;
        cpu->eax = 0x5E5E;
        recomp_seh_frame_leave(cpu);
        harness::ret(cpu);
    };
    const uint32_t transfers = machine.control.transfer_count;
    EXPECT_EQ(run(), 0x5E5Eu);
    EXPECT_EQ(machine.control.transfer_count, transfers + 1);
    EXPECT_EQ(record_seen, unwind_record);
    EXPECT_EQ(flags, flag_noncontinuable | flag_unwinding);
    // The jump uses up the target that the unwind left pending; without a jump it would stay, as
    // the last test shows.
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
    EXPECT_EQ(recomp_seh_driver_records(&machine.cpu()), 0u);
}

// A handler that moves the context into the outer function continues there, under the outer driver,
// while one that keeps it continues under the inner driver that raised.
TEST_F(SehTest, AContinuationGoesToTheDriverWhoseStackHoldsTheContextsEsp) {
    struct Case {
        const char* label;
        bool move_outward;
    };
    for (const Case& c : {Case{"kept in the callback", false}, Case{"moved to the caller", true}}) {
        SCOPED_TRACE(c.label);
        uint32_t entry = 0, registration = 0, outer_esp = 0;
        std::vector<const char*> resumed;
        handler = [&](X86*, uint32_t, uint32_t, uint32_t context) {
            memory.store32(context + context_eax, 0xF1ED);
            if (c.move_outward) {
                // outer_esp is the body's esp at its nested call, which belongs to the outer
                // driver's part of the stack. When esp is left alone it is still that of the
                // raise, so the inner driver keeps the continuation.
                memory.store32(context + context_esp, outer_esp);
                memory.store32(context + context_eip, resume_address);
            }
            return continue_execution;
        };
        inner = [&](X86* in) {
            // This return address becomes the context's eip, so the kept case lands in resume
            // without the handler setting eip.
            harness::push(in, resume_address);
            recomp_seh_raise(in, 0xE0000005, 0, 0, 0);
        };
        body = [&](X86* cpu) {
            entry = cpu->esp;
            registration = link(cpu);
            outer_esp = cpu->esp;
            recomp_run(cpu, inner_address);
            // In the moved case the nested run ends with a transfer meant for the outer driver.
            // Changing esp or the chain here would disturb the state that resume starts from.
            if (harness::transfer_pending(cpu)) return;
            resumed.push_back("body");
            set_head(memory.load32(registration));
            cpu->esp = entry;
            harness::ret(cpu);
        };
        resume = [&](X86* cpu) {
            EXPECT_EQ(cpu->eax, 0xF1EDu);
            if (cpu->esp == outer_esp) {
                resumed.push_back("outer");
                set_head(memory.load32(registration));
                cpu->esp = entry;
            } else {
                resumed.push_back("inner");
                cpu->esp += 4; // the raise's pushed return address
            }
            harness::ret(cpu);
        };
        run();
        // In the kept case inner returns normally and the body carries on after its nested run, so
        // it comes second. In the moved case the body returns early and is not listed.
        const std::vector<const char*> expected =
            c.move_outward ? std::vector<const char*>{"outer"} : std::vector<const char*>{"inner", "body"};
        EXPECT_EQ(resumed, expected);
        EXPECT_EQ(recomp_seh_driver_records(&machine.cpu()), 0u);
    }
}

TEST_F(SehTest, CheckpointsLiveUntilTheirFrameTheirDepthOrTheirDriverEnds) {
    X86& cpu = machine.cpu();
    body = [&](X86* in) {
        const uint32_t entry = in->esp;
        link(in);
        link(in);
        EXPECT_EQ(recomp_seh_driver_records(in), 2u);
        // A frame leave at a depth of its own keeps them.
        recomp_run(in, inner_address);
        EXPECT_EQ(recomp_seh_driver_records(in), 2u);
        // Once esp is above them they go.
        in->esp = entry;
        recomp_seh_frame_leave(in);
        EXPECT_EQ(recomp_seh_driver_records(in), 0u);
        link(in);
        // The argument is the depth being left. The body runs at depth 1, so leaving depth 2 keeps
        // its record and leaving depth 1 drops it.
        recomp_seh_callback_leave(in, 2);
        EXPECT_EQ(recomp_seh_driver_records(in), 1u);
        recomp_seh_callback_leave(in, 1);
        EXPECT_EQ(recomp_seh_driver_records(in), 0u);
        // Left for the driver's end to drop.
        link(in);
        set_head(chain_end);
        in->esp = entry;
        // The body still runs inside run()'s driver, so a reset must be refused even when it names
        // no CPU.
        EXPECT_EQ(fault_of([] { recomp_seh_reset(nullptr); }),
                  "cannot reset a CPU with live C callback drivers");
        harness::ret(in);
    };
    inner = [&](X86* in) {
        // Lifts esp above both registrations during the leave, so esp alone would drop them and
        // the deeper nesting is what keeps them. It is lowered again because the ret needs esp at
        // the return address.
        in->esp += 64;
        recomp_seh_frame_leave(in);
        in->esp -= 64;
        harness::ret(in);
    };
    run();
    EXPECT_EQ(recomp_seh_driver_records(&cpu), 0u);
}

TEST_F(SehTest, ResetForgetsThePendingTarget) {
    uint32_t target = 0;
    body = [&](X86* cpu) {
        const uint32_t entry = cpu->esp;
        target = link(cpu);
        harness::push(cpu, caller_address);
        // The target is the head itself, so no registration has to be unwound and no handler is
        // called; this test sets none.
        recomp_seh_unwind(cpu, target, 0, 0, 0);
        set_head(chain_end);
        cpu->esp = entry;
        harness::ret(cpu);
    };
    // Nothing jumps after the unwind, so its target stays pending past the driver.
    run();
    EXPECT_EQ(recomp_seh_pending_target(), target);
    recomp_seh_reset(&machine.cpu());
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
}

} // namespace
} // namespace dravel
