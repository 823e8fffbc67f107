// Structured exception handling over the guest's own registration chain at FS:[0]: raising,
// the dispatch walk over the handlers, unwinding, the top-level filter, and the per-thread
// bookkeeping that tells which host driver resumes guest execution when a handler continues it or
// an unwind reaches its target. The registration records stay in guest memory as the game's code
// lays them out; the host keeps a checkpoint per registration that generated code reports.
#pragma once

#include "runtime/cpu/x86.h"

#include <cstdint>

namespace dravel {

// Fills exception_hooks, so that the dispatcher, the drivers and the fault raisers reach the
// structured exception handling. Done when the exception imports are bound.
void install_exception_hooks();

// Where a raise takes place, as the exception record and the context name it.
struct RaiseSite {
    uint32_t address; // ExceptionAddress and the context's Eip
    uint32_t esp;     // the context's Esp
};

// Raises an exception at the site; true when a handler or the top-level filter took it (a
// transfer is then pending). False after the "SEH: unhandled exception" line.
bool raise_exception(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters,
                     RaiseSite site);

} // namespace dravel

// The entries of the game module (plain names).
extern "C" {
// Generated code has just linked a registration at FS:[0].
void recomp_seh_register(X86* cpu);
// A function that linked registrations is leaving: forgets the checkpoints below esp at this
// callback depth.
void recomp_seh_frame_leave(X86* cpu);
// Forgets the checkpoints and exception records of callback depth depth and deeper.
void recomp_seh_callback_leave(X86* cpu, uint32_t depth);
// Forgets the checkpoints and exception records a driver owned; its driver has ended.
void recomp_seh_driver_leave(X86* cpu, uint64_t driver);
// The number of checkpoints of the CPU.
uint32_t recomp_seh_driver_records(X86* cpu);
// Forgets every checkpoint and exception record of the CPU, of every CPU of the thread for null.
void recomp_seh_reset(X86* cpu);
void recomp_seh_validate_chain(X86* cpu);
// The registration an unwind of this host thread stopped at, 0 when none.
uint32_t recomp_seh_pending_target();
// Continues at eip in the driver that linked the registration a finished unwind stopped at.
void recomp_seh_intercept(X86* cpu, uint32_t eip);
// Raises an exception at the return address on the guest stack, which the record and the context's
// Eip name; the context's Esp is esp. True when a handler or the filter took it.
bool recomp_seh_raise(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters);
// Calls the handlers above the target registration (0: the whole chain) and links FS:[0] to it.
void recomp_seh_unwind(X86* cpu, uint32_t target, uint32_t ip, uint32_t record, uint32_t value);
}
