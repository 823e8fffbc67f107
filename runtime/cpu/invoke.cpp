// Host code calling guest code: drivers, their return sentinels, nonlocal transfers between them,
// guest setjmp and longjmp, and the checked guest copies of the game module.
#include "runtime/cpu/invoke.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <algorithm>
#include <string>

namespace dravel {

namespace {

// The C runtime's 32-bit jmp_buf: the words setjmp writes.
constexpr uint32_t jmp_ebp = 0, jmp_ebx = 4, jmp_edi = 8, jmp_esi = 12, jmp_esp = 16, jmp_return = 20,
                   jmp_registration = 24;
// The whole buffer must be writable, though guest_setjmp writes only seven words, 28 of these 64
// bytes.
constexpr uint32_t jmp_buf_bytes = 64;
constexpr uint32_t empty_chain = 0xFFFFFFFF;

void drop_records(Control& control, uint64_t driver) {
    if (exception_hooks.driver_leave) exception_hooks.driver_leave(&control.x86, driver);
}

} // namespace

// The sentinel follows the nesting depth: with two drivers live, the next gets base + 32. It
// recurs when that depth is reached again, whereas ids keep counting up, so transfers and jump
// buffers name their driver by id.
Control::Driver& Control::push_driver(uint32_t frame) {
    if (drivers_.size() >= callback_sentinel_limit) throw GuestFault("callback sentinel range exhausted");
    Driver driver;
    driver.id = driver_ids_->fetch_add(1) + 1;
    driver.sentinel = callback_sentinel_base + 16 * uint32_t(drivers_.size());
    driver.frame = frame;
    return drivers_.emplace_back(driver);
}

void Control::end_driver(uint64_t driver) noexcept {
    try {
        drop_records(*this, driver);
    } catch (...) {
        // The records die with the driver whatever their owner reports.
    }
    // Forgetting the driver's jump buffers makes a later guest longjmp to one fail as unowned
    // instead of aiming at a driver that has gone.
    if (!jumps_.empty())
        std::erase_if(jumps_, [driver](const auto& jump) { return jump.second.driver == driver; });
    // The ending driver is the innermost one; the search is only for a caller that ends another.
    if (!drivers_.empty() && drivers_.back().id == driver) {
        drivers_.pop_back();
        return;
    }
    auto live =
        std::find_if(drivers_.begin(), drivers_.end(), [driver](const Driver& d) { return d.id == driver; });
    if (live != drivers_.end()) drivers_.erase(live);
}

// A frame or a copy just below the committed stack would otherwise fail its access check: translated
// code only grows the stack through the fault handler, which host accesses never reach.
void Control::grow_for_access(uint32_t address, uint64_t length) {
    if (helper_) return;
    // Only an access that starts within one page below the limit and ends by the stack top grows
    // the stack. With a limit of 0x50000 and pages of 0x1000, one at 0x4F000 does; one at 0x4EFFF
    // is left to the memory access itself.
    const uint32_t limit = thread_->stack_limit();
    if (address < limit && uint64_t(address) + length <= thread_->stack_top() &&
        address >= limit - guest_page_size)
        thread_->grow_stack();
}

Result Control::invoke(uint32_t address, const Signature& signature, const std::vector<uint64_t>& arguments) {
    // arguments is indexed by the signature's positions below, so the counts must agree before any
    // is placed.
    if (arguments.size() != signature.arguments.size()) throw GuestFault("callback argument count");
    // The extra word holds the return address. With 8 bytes of stack arguments and esp 0x1000, the
    // frame is 12 bytes from 0xFF4: the sentinel there, the arguments at 0xFF8 and 0xFFC.
    const uint64_t frame_bytes = uint64_t(signature.stack_bytes()) + 4;
    if (drivers_.size() >= callback_sentinel_limit) throw GuestFault("callback sentinel range exhausted");

    const X86 saved = x86;
    // The head of the exception chain lies in guest memory, so the register copy does not cover
    // it; it is compared after a return and written back after a failure.
    const uint32_t head = memory->load32(x86.fs);
    if (x86.esp < frame_bytes) throw GuestFault("callback stack address overflow");
    const uint32_t frame = uint32_t(x86.esp - frame_bytes);
    // A callback near the committed end of the stack grows it first, as the fault handler would
    // for translated code, instead of failing the range check below.
    if (!helper_ && frame < thread_->stack_limit() && uint64_t(x86.esp) <= thread_->stack_top())
        thread_->grow_to(frame);
    // Checked in full before a driver exists, so a frame that cannot be written throws with no
    // driver to end.
    memory->check(frame, frame_bytes, page_write);

    if (drivers_.empty()) x86.source = x86.eip;
    const uint32_t source = x86.source;
    const Driver& driver = push_driver(frame);
    // Copied out of the reference, since nested calls add to and remove from drivers_ while the
    // guest runs.
    const uint64_t id = driver.id;
    const uint32_t sentinel = driver.sentinel;

    Result result;
    try {
        x86.esp = frame;
        memory->store32(frame, sentinel);
        place_arguments(signature, [&](size_t i, uint32_t size, ArgumentSlot slot) {
            const uint64_t value = arguments[i];
            if (slot.reg == ArgumentSlot::ecx) {
                x86.ecx = uint32_t(value);
            } else if (slot.reg == ArgumentSlot::edx) {
                x86.edx = uint32_t(value);
            } else {
                memory->store32(frame + 4 + slot.offset, uint32_t(value));
                if (size == 8) memory->store32(frame + 8 + slot.offset, uint32_t(value >> 32));
            }
        });
        x86.eip = address;
        if (drive(id, sentinel) == 1) {
            // The callee has popped the sentinel. A cdecl callee leaves its arguments, so 8 bytes
            // of them put esp at saved.esp - 8; the other conventions remove them and must end at
            // saved.esp exactly.
            const uint32_t cleaned = signature.convention == Convention::cdecl ? frame_bytes - 4 : 0;
            if (x86.esp != saved.esp - cleaned) throw GuestFault("callback stack cleanup mismatch");
            const struct {
                uint32_t now, before;
                int number;
            } nonvolatile[] = {{x86.ebx, saved.ebx, 3},
                               {x86.esi, saved.esi, 6},
                               {x86.edi, saved.edi, 7},
                               {x86.ebp, saved.ebp, 5}};
            for (const auto& reg : nonvolatile)
                if (reg.now != reg.before)
                    throw GuestFault("callback corrupted nonvolatile register r" +
                                     std::to_string(reg.number) + " at guest entry " +
                                     std::to_string(address));
            result.value =
                signature.result == ReturnChannel::edx_eax ? x86.eax | uint64_t(x86.edx) << 32 : x86.eax;
            // Read before the registers are restored, which would lose the guest's st0.
            if (signature.result == ReturnChannel::x87) {
                const X87Register& st0 = x86.st[x86.top & 7];
                result.significand = st0.significand;
                result.sign_exponent = st0.sign_exponent;
            }
            if (x86.fs != saved.fs || memory->load32(x86.fs) != head)
                throw GuestFault("callback changed FS chain");
            // The caller gets its registers back, eax included, so result alone carries the value
            // out. source was set after the copy was taken and is put back separately.
            x86 = saved;
            x86.source = source;
        }
        // Otherwise a transfer for an outer driver is pending: the CPU stays as the guest left it
        // for that driver to continue.
    } catch (...) {
        // Ended before the registers are restored, so driver_leave sees the CPU as the failure
        // left it.
        end_driver(id);
        x86 = saved;
        try {
            memory->store32(saved.fs, head);
        } catch (const GuestFault&) {
            // The TEB is gone; the registers are restored and the original failure matters.
        }
        // The inner handler has finished by now, so this rethrows the original exception, not the
        // one from the store.
        throw;
    }
    end_driver(id);
    return result;
}

bool Control::finish_call(uint32_t slot) {
    // slot may lie above esp when the callee has already pushed words; below esp, the return
    // address has been popped and there is nothing left to replace.
    if (slot < x86.esp) throw GuestFault("finish_call: the return address was already taken");
    const uint32_t return_address = memory->load32(slot);
    const Driver& driver = push_driver(slot);
    const uint64_t id = driver.id;
    const uint32_t sentinel = driver.sentinel;
    uint32_t outcome;
    try {
        // With the sentinel in place of the return address, the guest's return stops drive, and
        // the real address goes to eip afterwards. Unlike invoke, this keeps the registers the
        // call leaves behind.
        memory->store32(slot, sentinel);
        outcome = drive(id, sentinel);
    } catch (...) {
        end_driver(id);
        throw;
    }
    end_driver(id);
    // eip now belongs to the pending transfer, so the return address must not overwrite it.
    if (outcome != 1) return false;
    x86.eip = return_address;
    return true;
}

bool Control::run_call() {
    return finish_call(x86.esp);
}

uint32_t Control::drive(uint64_t driver, uint32_t sentinel) {
    uint32_t outcome;
    do
        outcome = step(driver, sentinel);
    while (outcome == 2);
    return outcome;
}

uint32_t Control::step(uint64_t driver, uint32_t sentinel) {
    // A transfer for another driver stays pending while the inner drivers return 0 and end. If
    // driver 9 defers to driver 7, 9 leaves with 0; 7 then finds its own id, clears it and steps
    // on from the eip that defer set.
    if (pending_transfer_) {
        if (pending_transfer_ != driver) return 0;
        pending_transfer_ = 0;
        ++transfer_count;
        return 2;
    }
    if (drivers_.empty()) throw GuestFault("guest transfer without a live C driver");
    Driver& innermost = drivers_.back();
    const bool first = innermost.first_step != 0;
    // Cleared before the dispatch, during which nested calls may add drivers and leave this
    // reference stale.
    innermost.first_step = 0;
    if (!first && x86.eip == sentinel) return 1;
    // The first step enters the called function; later ones continue where a transfer or an
    // unexpected return left eip.
    dispatch(x86.eip, first ? dispatch_call : dispatch_jump);
    if (pending_transfer_) {
        if (pending_transfer_ != driver) return 0;
        pending_transfer_ = 0;
        ++transfer_count;
    }
    return x86.eip == sentinel ? 1 : 2;
}

void Control::defer(uint64_t driver, uint32_t eip) {
    bool live =
        std::any_of(drivers_.begin(), drivers_.end(), [driver](const Driver& d) { return d.id == driver; });
    // missing does not return, so a dead target leaves no transfer pending that no driver would
    // take.
    if (!live) missing(eip, "nonlocal target has no live driver");
    pending_transfer_ = driver;
    x86.eip = eip;
}

void Control::guest_setjmp() {
    const uint32_t buffer = memory->load32(x86.esp + 4);
    const uint32_t return_address = memory->load32(x86.esp);
    memory->check(buffer, jmp_buf_bytes, page_write);
    // esp is saved as it will be after the return: entered with esp 0x1000, the buffer gets
    // 0x1004, where both the first return and a later longjmp continue.
    const uint32_t words[] = {
        x86.ebp, x86.ebx, x86.edi, x86.esi, x86.esp + 4, return_address, memory->load32(x86.fs)};
    for (uint32_t i = 0; i < 7; ++i)
        memory->store32(buffer + 4 * i, words[i]);
    // The owner is kept outside guest memory, by buffer address; a second setjmp on the same
    // buffer replaces the first.
    jumps_[buffer] = Jump{owner()};
    x86.eax = 0;
    x86.eip = return_address;
    x86.esp += 4;
}

void Control::guest_longjmp() {
    const uint32_t buffer = memory->load32(x86.esp + 4);
    const uint32_t value = memory->load32(x86.esp + 8);
    auto jump = jumps_.find(buffer);
    if (jump == jumps_.end()) missing(buffer, "unowned guest jmp_buf");
    // Copied, like the words below, before the unwind: a driver that ends takes its jumps_ entries
    // with it, and guest memory may change.
    const uint64_t driver = jump->second.driver;
    uint32_t saved[7];
    for (uint32_t i = 0; i < 7; ++i)
        saved[i] = memory->load32(buffer + 4 * i);

    const uint32_t registration = saved[jmp_registration / 4];
    if (registration != memory->load32(x86.fs)) {
        if (exception_hooks.unwind) {
            exception_hooks.unwind(&x86, registration == empty_chain ? 0 : registration, 0, 0, value);
        } else {
            // Without exception emulation no handler can be registered above it: relinking the
            // chain is the whole unwind.
            memory->store32(x86.fs, registration);
        }
    }
    x86.ebp = saved[jmp_ebp / 4];
    x86.ebx = saved[jmp_ebx / 4];
    x86.edi = saved[jmp_edi / 4];
    x86.esi = saved[jmp_esi / 4];
    x86.esp = saved[jmp_esp / 4];
    // A zero would look like the first return of setjmp, so longjmp with 0 makes it return 1.
    x86.eax = value ? value : 1;
    const uint32_t return_address = saved[jmp_return / 4];
    const ExceptionHooks& hooks = exception_hooks;
    // With a target already pending, the hook receives the return address and no transfer is
    // deferred here; the registers are by then those of the setjmp.
    if (hooks.pending_target && hooks.intercept && hooks.pending_target() != 0) {
        hooks.intercept(&x86, return_address);
        return;
    }
    defer(driver, return_address);
}

void Control::guest_read(uint32_t address, void* destination, uint64_t length) {
    // Even an empty read must name a readable address: one byte is checked, without growing the
    // stack.
    if (length == 0) return memory->check(address, 1, page_read);
    grow_for_access(address, length);
    memory->read(address, destination, length);
}

void Control::guest_write(uint32_t address, const void* source, uint64_t length) {
    if (length == 0) return memory->check(address, 1, page_write);
    grow_for_access(address, length);
    memory->write(address, source, length);
}

} // namespace dravel

using dravel::active_control;
using dravel::Control;

extern "C" {

// The Control argument is ignored in favour of the calling thread's active one.
uint32_t dravel_drive(Control*, uint64_t driver, uint32_t sentinel) {
    return active_control().drive(driver, sentinel);
}

uint32_t dravel_boundary_step(Control*, uint64_t driver, uint32_t sentinel) {
    return active_control().step(driver, sentinel);
}

uint64_t dravel_driver_owner() {
    return active_control().owner();
}

bool dravel_transfer_pending() {
    return active_control().pending_transfer() != 0;
}

void dravel_defer_transfer(X86*, uint64_t driver, uint32_t eip) {
    active_control().defer(driver, eip);
}

bool dravel_finish_call(X86* cpu, uint32_t slot) {
    return Control::from(cpu)->finish_call(slot);
}

void dravel_guest_read(uint32_t address, void* destination, uint64_t length) {
    active_control().guest_read(address, destination, length);
}

void dravel_guest_write(uint32_t address, const void* source, uint64_t length) {
    active_control().guest_write(address, source, length);
}

void recomp_run(X86* cpu, uint32_t address) {
    Control& control = *Control::from(cpu);
    static const dravel::Signature no_arguments{
        dravel::Convention::stdcall, dravel::ReturnChannel::eax, {}, {}};
    dravel::Result result = control.invoke(address, no_arguments, {});
    // invoke has restored eax with the rest, so the result is stored here. With a transfer
    // pending, eax may already hold what its target is to see, such as a longjmp value, and stays.
    if (!control.pending_transfer()) cpu->eax = uint32_t(result.value);
}

void recomp_guest_setjmp(X86* cpu) {
    Control::from(cpu)->guest_setjmp();
}

void recomp_guest_longjmp(X86* cpu) {
    Control::from(cpu)->guest_longjmp();
}

uint32_t recomp_callback_depth() {
    return uint32_t(active_control().drivers().size());
}

void recomp_callback_reset() {
    // Nothing is cleared here: without a live driver the call simply returns.
    if (!active_control().drivers().empty())
        throw dravel::GuestFault("cannot reset a CPU with live C callback drivers");
}

void recomp_breakpoint(X86* cpu, uint32_t pc) {
    Control::from(cpu)->missing(pc, "unexpected guest breakpoint");
}

void recomp_int(X86* cpu, uint32_t pc) {
    Control::from(cpu)->missing(pc, "unexpected guest interrupt");
}

uint32_t recomp_div_error(X86* cpu, uint32_t pc) {
    // 0xC0000094: an integer divide by zero. Handlers see the dividing instruction as the place of
    // the fault, as on the processor.
    const auto raise_at = dravel::exception_hooks.raise_at;
    // Returns only when the hook reports the exception as taken; without a hook, or when it
    // declines, missing ends the run of this code.
    if (raise_at && raise_at(cpu, 0xC0000094, pc)) return 1;
    Control::from(cpu)->missing(pc, "unhandled guest divide exception");
}
}
