/*
 * Raises and unwinds guest exceptions by walking the registrations linked at FS:[0] and calling
 * their handlers as guest functions. Each raise or unwind opens a dispatch, which owns a guest
 * heap block with the record and context, and closes it in last-in, first-out order. A handler
 * never jumps by itself: continuing leaves a deferred transfer in Control, and an unwind leaves a
 * pending target that recomp_seh_intercept turns into one. Checkpoints tie a registration to the
 * driver it was linked under, so that the transfer reaches the right driver. Checkpoints,
 * dispatches and the pending target are kept per host thread.
 */
#include "runtime/exceptions/seh.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/exceptions/exception_block.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dravel {

namespace {

using namespace seh;

// A checkpoint: a registration that generated code linked, and the driver it was linked under.
struct SehFrame {
    X86* cpu;
    // Guest address of the registration; an unwind target is matched against it.
    uint32_t registration;
    uint64_t driver; // the innermost live driver at that moment, 0 for none
    uint32_t depth;  // the number of live drivers at that moment
};

// One raise or unwind in progress.
struct SehDispatch {
    X86* cpu;
    // Identifies the dispatch when it is closed, since record may point elsewhere by then.
    uint32_t block;   // the guest exception block
    uint32_t record;  // the block, or the record an unwind's caller passed
    uint32_t context; // block + 80
    // The number of live drivers when it began, which recomp_seh_callback_leave compares with the
    // level being left.
    uint32_t depth;
    uint64_t owner; // the innermost live driver when it began
};

// Turns the fault of active_control into null, so that the destructor of SehState, fail and
// recomp_seh_reset can also run where no CPU is active.
Control* calling_cpu() noexcept {
    try {
        return &active_control();
    } catch (const GuestFault&) {
        return nullptr;
    }
}

// Per host thread. A block is given back only through the thread's own CPU, whose guest heap is
// sure to exist; records of a CPU that is gone are only forgotten.
struct SehState {
    // In the order they were linked; recomp_seh_intercept searches from the back, so the newest
    // match wins.
    std::vector<SehFrame> checkpoints;
    // Innermost last: a handler that raises or unwinds pushes its dispatch on top of the one that
    // called it.
    std::vector<SehDispatch> dispatches;
    // The registration a finished unwind stopped at, 0 for none. It stays set until
    // recomp_seh_intercept or a reset takes it, and pending_cpu is set and cleared with it.
    uint32_t pending_target = 0;
    X86* pending_cpu = nullptr;

    ~SehState() {
        Control* cpu = calling_cpu();
        for (const SehDispatch& dispatch : dispatches) {
            // Only the pointers are compared, so a CPU that no longer exists is not touched.
            if (!cpu || dispatch.cpu != &cpu->x86) continue;
            try {
                cpu->heap->free(dispatch.block);
            } catch (const GuestFault&) {
                // The thread is ending; a block the heap does not know is lost either way.
            }
        }
    }
};

SehState& state() {
    thread_local SehState seh_state;
    return seh_state;
}

Control& control_of(X86* cpu) {
    return *Control::from(cpu);
}

Memory& memory_of(X86* cpu) {
    return *Control::from(cpu)->memory;
}

// Answers with a bool instead of a fault, so that callers can report through fail with the
// registration and target at hand.
bool readable(const Memory& memory, uint32_t address, uint64_t length) {
    try {
        memory.check(address, length, page_read);
        return true;
    } catch (const GuestFault&) {
        return false;
    }
}

// Reports through the calling thread's CPU when there is one and falls back to the CPU passed in.
// Callers rely on this not returning: they go on to use the values they have just checked.
[[noreturn]] void fail(X86* cpu, const char* message, uint32_t registration, uint32_t target) {
    std::fprintf(stderr, "SEH: %s (registration=%08x target=%08x FS=%08x ESP=%08x)\n", message, registration,
                 target, cpu->fs, cpu->esp);
    Control* control = calling_cpu();
    (control ? *control : control_of(cpu)).missing(target, message);
}

uint32_t chain_head(X86* cpu) {
    const Memory& memory = memory_of(cpu);
    if (cpu->fs == 0 || !readable(memory, cpu->fs, 12)) fail(cpu, "invalid TEB", 0, cpu->fs);
    return memory.load32(cpu->fs + teb_exception_list);
}

// A registration lives on the thread's committed stack, dword aligned, with room for both words.
void validate(X86* cpu, uint32_t registration, uint32_t target) {
    const Memory& memory = memory_of(cpu);
    bool valid = false;
    // The 8 bytes cover both the base and the limit word read below.
    if (readable(memory, cpu->fs + teb_stack_base, 8)) {
        const uint32_t base = memory.load32(cpu->fs + teb_stack_base);
        const uint32_t limit = memory.load32(cpu->fs + teb_stack_limit);
        // The sum is taken in 64 bits so that an address near the top cannot wrap to a small one.
        // With a base of 0x130000, a registration at 0x12FFF8 ends exactly at the base and passes,
        // while 0x12FFFC would end at 0x130004 and fails. The chain end 0xFFFFFFFF fails as well,
        // being unaligned.
        valid = limit < base && readable(memory, limit, base - limit) && registration % 4 == 0 &&
                limit <= registration && uint64_t(registration) + registration_bytes <= base;
    }
    if (!valid) fail(cpu, "registration outside guest stack", registration, target);
}

// The registrations a walk has passed, so that a chain that comes back to itself ends the walk.
class Walk {
  public:
    void pass(X86* cpu, uint32_t registration) {
        // Tested before the push, so 4096 registrations pass and the next one fails. The limit
        // also bounds the linear search below.
        if (visited_.size() >= chain_link_limit)
            fail(cpu, "chain exceeds 4096 links", registration, registration);
        if (std::find(visited_.begin(), visited_.end(), registration) != visited_.end())
            fail(cpu, "cyclic chain", registration, registration);
        visited_.push_back(registration);
    }

  private:
    std::vector<uint32_t> visited_;
};

// Guest heap for exception records; a heap that has none to give ends the run.
uint32_t allocate_records(X86* cpu, uint32_t bytes, uint32_t target) {
    uint32_t block = 0;
    // A heap that throws and a heap that returns 0 end in the same failure.
    try {
        block = control_of(cpu).heap->allocate_small(bytes);
    } catch (const GuestFault&) {
        block = 0;
    }
    if (block == 0) fail(cpu, "cannot allocate exception records", 0, target);
    return block;
}

// Allocates the exception block, fills its context from the CPU and records the dispatch.
SehDispatch open_dispatch(X86* cpu, RaiseSite site) {
    Control& control = control_of(cpu);
    Memory& memory = *control.memory;
    // The owner first: without a live driver no block is taken that nothing would give back.
    const uint64_t owner = control.owner();
    const uint32_t block = allocate_records(cpu, block_bytes, site.address);

    const uint32_t context = block + context_offset;
    // The segment values are fixed; the registers come from the CPU, but Eip and Esp come from the
    // site, because the state to resume need not be the CPU's present one.
    const struct {
        uint32_t offset, value;
    } fields[] = {
        {context_flags, context_flags_value},
        {context_seg_fs, 0x3B},
        {context_seg_es, 0x23},
        {context_seg_ds, 0x23},
        {context_edi, cpu->edi},
        {context_esi, cpu->esi},
        {context_ebx, cpu->ebx},
        {context_edx, cpu->edx},
        {context_ecx, cpu->ecx},
        {context_eax, cpu->eax},
        {context_ebp, cpu->ebp},
        {context_eip, site.address},
        {context_seg_cs, 0x1B},
        {context_eflags, x86_get_eflags(cpu)},
        {context_esp, site.esp},
        {context_seg_ss, 0x23},
    };
    for (const auto& field : fields)
        memory.store32(context + field.offset, field.value);

    // The record starts out as the block itself; only an unwind given a record by its caller
    // changes that.
    const SehDispatch dispatch{cpu, block, block, context, uint32_t(control.drivers().size()), owner};
    state().dispatches.push_back(dispatch);
    return dispatch;
}

// Accepts only the innermost dispatch, so an inner one left open shows up here instead of the
// wrong block being freed. The entry is popped before the block is freed, so a free that throws
// cannot lead to a second one.
void finish_dispatch(X86* cpu, const SehDispatch& dispatch) {
    std::vector<SehDispatch>& dispatches = state().dispatches;
    if (dispatches.empty() || dispatches.back().block != dispatch.block)
        fail(cpu, "dispatch ownership mismatch", 0, dispatch.block);
    dispatches.pop_back();
    control_of(dispatch.cpu).heap->free(dispatch.block);
}

// Gives back the blocks of the dispatches that match and forgets them.
template <class Match> void drop_dispatches(Match match) {
    // The predicate runs twice for each dispatch, first to free and then to erase, so it must give
    // the same answer both times.
    std::vector<SehDispatch>& dispatches = state().dispatches;
    for (const SehDispatch& dispatch : dispatches)
        if (match(dispatch)) control_of(dispatch.cpu).heap->free(dispatch.block);
    std::erase_if(dispatches, match);
}

// Resumes at the context: its registers, and a transfer to its Eip for the driver that runs the
// guest code its Esp belongs to. That is the innermost driver whose part of the guest stack (from
// its sentinel's slot down to the next inner driver's) holds the Esp: the exception may have been
// raised in a callback nested inside the function that linked the registration, and only the
// callback's driver can take the guest code back to its own sentinel.
void continue_at_context(X86* cpu, const SehDispatch& dispatch, uint32_t registration) {
    Control& control = control_of(cpu);
    const Memory& memory = *control.memory;
    // Registers are read back from guest memory and not from a saved copy, so changes a handler
    // made to the context take effect.
    const uint32_t context = dispatch.context;
    const uint32_t esp = memory.load32(context + context_esp);
    const uint32_t eip = memory.load32(context + context_eip);
    const std::vector<Control::Driver>& drivers = control.drivers();
    // The search runs from the innermost driver outwards. With frames at 0x12FF00 (outer) and
    // 0x12F800 (inner), an Esp of 0x12F900 lies above the inner frame and goes to the outer
    // driver, while 0x12F700 goes to the inner one.
    auto holder = std::find_if(drivers.rbegin(), drivers.rend(),
                               [esp](const Control::Driver& driver) { return driver.frame >= esp; });
    // Checked before the first register is written, so the failure report still shows the CPU's
    // own ESP.
    if (holder == drivers.rend()) fail(cpu, "continuation lacks a live driver", registration, eip);

    cpu->edi = memory.load32(context + context_edi);
    cpu->esi = memory.load32(context + context_esi);
    cpu->ebx = memory.load32(context + context_ebx);
    cpu->edx = memory.load32(context + context_edx);
    cpu->ecx = memory.load32(context + context_ecx);
    cpu->eax = memory.load32(context + context_eax);
    cpu->ebp = memory.load32(context + context_ebp);
    cpu->esp = esp;
    // Undoes x86_get_eflags: 0x246 gives pf = 1, zf = 1, the other five flags 0 and eflags 0x202,
    // from which x86_get_eflags builds 0x246 again.
    const uint32_t flags = memory.load32(context + context_eflags);
    cpu->cf = flags & 1;
    cpu->pf = (flags >> 2) & 1;
    cpu->af = (flags >> 4) & 1;
    cpu->zf = (flags >> 6) & 1;
    cpu->sf = (flags >> 7) & 1;
    cpu->df = (flags >> 10) & 1;
    cpu->of = (flags >> 11) & 1;
    cpu->eflags = (flags & ~0x0CD7u) | 2;
    // Nothing jumps here; the callers see the pending transfer and return.
    control.defer(holder->id, eip);
}

// Returns in one of two states: no transfer pending, and the walk goes on, or a transfer pending,
// and the walk must stop. Every other outcome ends in fail.
void call_handler(X86* cpu, uint32_t registration, const SehDispatch& dispatch, bool unwinding) {
    Control& control = control_of(cpu);
    const Memory& memory = *control.memory;
    const uint32_t handler = memory.load32(registration + registration_handler);
    if (handler == 0 || !readable(memory, handler, 1)) fail(cpu, "invalid handler", registration, handler);

    static const Signature handler_call = Signature::of(Convention::cdecl, ReturnChannel::eax, 4, "SEH");
    const Result result =
        control.invoke(handler, handler_call, {dispatch.record, registration, dispatch.context, 0});
    // The handler may have left through an unwind or a nested continuation instead of returning,
    // and then the result is no disposition to judge.
    if (control.pending_transfer()) return;
    const uint32_t disposition = uint32_t(result.value);
    if (disposition == continue_search) return;
    if (disposition != continue_execution) {
        std::fprintf(stderr, "SEH: unsupported disposition %u (record=%08x registration=%08x handler=%08x)\n",
                     disposition, dispatch.record, registration, handler);
        fail(cpu, "unsupported handler disposition", registration, handler);
    }
    // Continuing execution is a transfer, which an unwind cannot make.
    if (unwinding) fail(cpu, "nonlocal transfer during unwind handler", registration, handler);
    // The flags are read from the record after the call, so a handler's own change to them counts.
    if (memory.load32(dispatch.record + record_flags) & flag_noncontinuable)
        fail(cpu, "continuation of noncontinuable exception", registration, handler);
    continue_at_context(cpu, dispatch, registration);
}

// Raises at the CPU's present eip and esp, for callers that pass no separate site.
bool raise_fault(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters) {
    return raise_exception(cpu, code, flags, count, parameters, RaiseSite{cpu->eip, cpu->esp});
}

bool raise_fault_at(X86* cpu, uint32_t code, uint32_t pc) {
    return raise_exception(cpu, code, 0, 0, 0, RaiseSite{pc, cpu->esp});
}

} // namespace

void install_exception_hooks() {
    // Written once: every later binding finds them in place and leaves the word alone, so that no
    // two threads ever write it.
    if (exception_hooks.raise == raise_fault) return;
    exception_hooks.pending_target = recomp_seh_pending_target;
    exception_hooks.intercept = recomp_seh_intercept;
    exception_hooks.reset = recomp_seh_reset;
    exception_hooks.raise = raise_fault;
    exception_hooks.raise_at = raise_fault_at;
    exception_hooks.unwind = recomp_seh_unwind;
    exception_hooks.driver_leave = recomp_seh_driver_leave;
}

// Returns true with a transfer pending, which the caller must let happen, or false when nobody
// took the exception. The dispatch is closed on both paths.
bool raise_exception(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters,
                     RaiseSite site) {
    Control& control = control_of(cpu);
    Memory& memory = *control.memory;
    // Handlers run on this same CPU and may leave its registers changed; the copy gives the
    // top-level filter the state of the raise again.
    const X86 saved = *cpu;
    // Parameters past the fifteenth are dropped: a count of 20 is recorded as 15, and only 60
    // bytes have to be readable. With a count of 0 the pointer is not looked at.
    const uint32_t kept = std::min(count, record_parameter_limit);
    if (count != 0 && (parameters == 0 || !readable(memory, parameters, 4ull * kept)))
        fail(cpu, "invalid exception information", 0, parameters);

    // Opened after the parameter check, so that bad parameters fail before a block is taken.
    const SehDispatch dispatch = open_dispatch(cpu, site);
    const uint32_t record = dispatch.record;
    memory.store32(record + record_code, code);
    memory.store32(record + record_flags, flags);
    memory.store32(record + record_address, site.address);
    memory.store32(record + record_parameter_count, kept);
    for (uint32_t i = 0; i < kept; ++i)
        memory.store32(record + record_parameters + 4 * i, memory.load32(parameters + 4 * i));

    Walk walk;
    for (uint32_t registration = chain_head(cpu); registration != chain_end;) {
        validate(cpu, registration, registration);
        walk.pass(cpu, registration);
        // Read before the handler runs, so the walk goes on along the old chain even if the
        // handler rewrites its own registration.
        const uint32_t next = memory.load32(registration + registration_next);
        call_handler(cpu, registration, dispatch, false);
        if (control.pending_transfer()) {
            finish_dispatch(cpu, dispatch);
            return true;
        }
        registration = next;
    }

    *cpu = saved;
    if (const uint32_t filter = *control.filter) {
        const uint32_t pointers = allocate_records(cpu, pointers_bytes, filter);
        memory.store32(pointers, record);
        memory.store32(pointers + 4, dispatch.context);
        static const Signature filter_call =
            Signature::of(Convention::stdcall, ReturnChannel::eax, 1, "UnhandledExceptionFilter");
        Result result;
        // The pointers block belongs to no dispatch, so nothing else would give it back if the
        // filter throws. The exception block stays listed and is freed when its driver or callback
        // level is left.
        try {
            result = control.invoke(filter, filter_call, {pointers});
        } catch (...) {
            control.heap->free(pointers);
            throw;
        }
        control.heap->free(pointers);
        if (control.pending_transfer()) {
            finish_dispatch(cpu, dispatch);
            return true;
        }
        const uint32_t verdict = uint32_t(result.value);
        if (verdict == filter_continue_execution) {
            if (memory.load32(record + record_flags) & flag_noncontinuable)
                fail(cpu, "filter continued a noncontinuable exception", 0, filter);
            // There is no registration behind a filter; the 0 only shows up in the failure
            // message.
            continue_at_context(cpu, dispatch, 0);
            finish_dispatch(cpu, dispatch);
            return true;
        }
        // A verdict of 0 falls through to the unhandled report; anything else, such as 1, ends the
        // run here.
        if (verdict != 0) fail(cpu, "unhandled filter requested process termination", 0, filter);
    }

    // Printed before finish_dispatch, because the code and flags are read from the block it frees.
    std::fprintf(stderr, "SEH: unhandled exception record=%08x context=%08x code=%08x flags=%08x\n", record,
                 dispatch.context, memory.load32(record + record_code), memory.load32(record + record_flags));
    finish_dispatch(cpu, dispatch);
    return false;
}

} // namespace dravel

using dravel::control_of;
using dravel::state;
using namespace dravel::seh;

extern "C" {

// Must run after the guest code has linked its registration, since the checkpoint is taken from
// the current head of the chain. An empty chain fails validation.
void recomp_seh_register(X86* cpu) {
    const uint32_t head = dravel::chain_head(cpu);
    dravel::validate(cpu, head, head);
    const auto& drivers = control_of(cpu).drivers();
    state().checkpoints.push_back(
        {cpu, head, drivers.empty() ? 0 : drivers.back().id, uint32_t(drivers.size())});
}

// Must run once ESP has moved past the frame. With ESP at 0x12FF40 a checkpoint at 0x12FF30 is
// dropped and one at 0x12FF60 stays. The depth test spares checkpoints made under another number
// of live drivers.
void recomp_seh_frame_leave(X86* cpu) {
    const uint32_t depth = uint32_t(control_of(cpu).drivers().size());
    const uint32_t esp = cpu->esp;
    std::erase_if(state().checkpoints, [&](const dravel::SehFrame& frame) {
        return frame.cpu == cpu && frame.registration < esp && frame.depth == depth;
    });
}

// Drops the given level and everything nested deeper: a depth of 2 takes the entries of 2 and 3
// and leaves those of 1.
void recomp_seh_callback_leave(X86* cpu, uint32_t depth) {
    std::erase_if(state().checkpoints,
                  [&](const dravel::SehFrame& frame) { return frame.cpu == cpu && frame.depth >= depth; });
    dravel::drop_dispatches(
        [&](const dravel::SehDispatch& dispatch) { return dispatch.cpu == cpu && dispatch.depth >= depth; });
}

// Matches by driver id instead of depth, so only what this one driver owned goes, including blocks
// of dispatches that an exception cut short.
void recomp_seh_driver_leave(X86* cpu, uint64_t driver) {
    std::erase_if(state().checkpoints,
                  [&](const dravel::SehFrame& frame) { return frame.cpu == cpu && frame.driver == driver; });
    dravel::drop_dispatches(
        [&](const dravel::SehDispatch& dispatch) { return dispatch.cpu == cpu && dispatch.owner == driver; });
}

// Counts checkpoints of this host thread only; open dispatches are not included.
uint32_t recomp_seh_driver_records(X86* cpu) {
    const auto& checkpoints = state().checkpoints;
    return uint32_t(std::count_if(checkpoints.begin(), checkpoints.end(),
                                  [cpu](const dravel::SehFrame& frame) { return frame.cpu == cpu; }));
}

// A null CPU clears the records of every CPU on this host thread. Live drivers on the calling CPU
// refuse the reset, as they may still need their checkpoints.
void recomp_seh_reset(X86* cpu) {
    dravel::Control* calling = dravel::calling_cpu();
    if (calling && !calling->drivers().empty())
        throw dravel::GuestFault("cannot reset a CPU with live C callback drivers");
    dravel::SehState& seh = state();
    auto mine = [cpu](X86* owner) { return !cpu || owner == cpu; };
    // Blocks are freed only through the calling CPU's heap; entries of other CPUs are just
    // forgotten below.
    for (const dravel::SehDispatch& dispatch : seh.dispatches)
        if (mine(dispatch.cpu) && calling && dispatch.cpu == &calling->x86)
            calling->heap->free(dispatch.block);
    std::erase_if(seh.dispatches, [&](const dravel::SehDispatch& dispatch) { return mine(dispatch.cpu); });
    std::erase_if(seh.checkpoints, [&](const dravel::SehFrame& frame) { return mine(frame.cpu); });
    if (!cpu || seh.pending_cpu == cpu) {
        seh.pending_target = 0;
        seh.pending_cpu = nullptr;
    }
}

void recomp_seh_validate_chain(X86*) {}

uint32_t recomp_seh_pending_target() {
    return state().pending_target;
}

// Second half of an unwind: once the guest code has moved on to eip, this hands the transfer to
// the driver the target registration was linked under.
void recomp_seh_intercept(X86* cpu, uint32_t eip) {
    dravel::SehState& seh = state();
    const uint32_t target = seh.pending_target;
    auto checkpoint =
        std::find_if(seh.checkpoints.rbegin(), seh.checkpoints.rend(), [&](const dravel::SehFrame& frame) {
            return frame.cpu == cpu && frame.registration == target;
        });
    if (checkpoint == seh.checkpoints.rend() || seh.pending_cpu != cpu)
        dravel::fail(cpu, "unwind target has no live checkpoint", target, eip);
    // The driver is copied out and the pending target cleared before the transfer is deferred, so
    // the same unwind cannot be intercepted twice.
    const uint64_t driver = checkpoint->driver;
    seh.pending_target = 0;
    seh.pending_cpu = nullptr;
    control_of(cpu).defer(driver, eip);
}

// The context resumes at the return address on the stack, with Esp still pointing at that
// address's slot.
bool recomp_seh_raise(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters) {
    const uint32_t return_address = dravel::memory_of(cpu).load32(cpu->esp);
    return dravel::raise_exception(cpu, code, flags, count, parameters,
                                   dravel::RaiseSite{return_address, cpu->esp});
}

// Calls the handlers between the head of the chain and the target, unlinking each one, and stops
// at the target without calling its handler. A target of 0 unwinds the whole chain.
void recomp_seh_unwind(X86* cpu, uint32_t target, uint32_t, uint32_t record, uint32_t value) {
    dravel::Control& control = control_of(cpu);
    dravel::Memory& memory = *control.memory;
    const uint32_t return_address = memory.load32(cpu->esp);
    dravel::SehDispatch dispatch = dravel::open_dispatch(cpu, dravel::RaiseSite{return_address, cpu->esp});
    if (record != 0) {
        if (!dravel::readable(memory, record, record_bytes))
            dravel::fail(cpu, "invalid exception record", 0, record);
        dispatch.record = record;
        // The listed copy has to follow the local one; the block remains the unwind's own and
        // still holds the context.
        state().dispatches.back().record = record;
    } else {
        memory.store32(dispatch.record + record_code, code_unwind);
        memory.store32(dispatch.record + record_address, return_address);
    }
    const uint32_t unwinding = target ? flag_unwinding : flag_unwinding | flag_exit_unwind;
    // Added to the flags already there: a caller's record with flag 1 becomes 3 with a target and
    // 7 without one.
    memory.store32(dispatch.record + record_flags, memory.load32(dispatch.record + record_flags) | unwinding);

    const uint32_t stop = target ? target : chain_end;
    dravel::Walk walk;
    for (uint32_t registration = dravel::chain_head(cpu);;) {
        // Tested before the chain end, so that a full unwind, whose stop is the chain end,
        // finishes normally and only a missing target fails below.
        if (registration == stop) {
            if (target) dravel::validate(cpu, target, target);
            memory.store32(cpu->fs + dravel::teb_exception_list, stop);
            dravel::SehState& seh = state();
            seh.pending_target = target;
            seh.pending_cpu = target ? cpu : nullptr;
            // Set after the last handler has run, since the handlers use the same eax.
            cpu->eax = value;
            dravel::finish_dispatch(cpu, dispatch);
            return;
        }
        if (registration == chain_end) dravel::fail(cpu, "unwind target is absent from chain", 0, target);
        dravel::validate(cpu, registration, target);
        walk.pass(cpu, registration);
        const uint32_t next = memory.load32(registration + registration_next);
        dravel::call_handler(cpu, registration, dispatch, true);
        if (control.pending_transfer()) {
            // The transfer cannot be taken; the run ends with the failure, not in the handler's target.
            control.pending_transfer() = 0;
            dravel::fail(cpu, "nonlocal transfer during unwind handler", registration,
                         memory.load32(registration + registration_handler));
        }
        // Unlinked only after its handler has returned, so the handler still runs with its own
        // registration on the chain.
        memory.store32(cpu->fs + dravel::teb_exception_list, next);
        registration = next;
    }
}
}
