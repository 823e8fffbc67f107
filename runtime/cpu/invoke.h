// Host-to-guest calls, drivers and nonlocal transfers as the game module sees them. The members of
// Control behind them are declared in runtime/control.h. Entries without an X86* act on the calling
// thread's CPU and fail with "no active guest control" without one.
#pragma once

#include "runtime/cpu/x86.h"

#include <cstdint>

namespace dravel {
class Control;
}

extern "C" {
// Steps the driver until the guest returns to the sentinel (1) or a transfer for another driver is
// pending (0).
uint32_t dravel_drive(dravel::Control* control, uint64_t driver, uint32_t sentinel);
// One step: 2 the driver must step again, 1 the guest returned, 0 a transfer for another driver.
uint32_t dravel_boundary_step(dravel::Control* control, uint64_t driver, uint32_t sentinel);
uint64_t dravel_driver_owner();
bool dravel_transfer_pending();
void dravel_defer_transfer(X86* cpu, uint64_t driver, uint32_t eip);
bool dravel_finish_call(X86* cpu, uint32_t slot);
void dravel_guest_read(uint32_t address, void* destination, uint64_t length);
void dravel_guest_write(uint32_t address, const void* source, uint64_t length);

// Calls the stdcall function at address without arguments; eax receives its result.
void recomp_run(X86* cpu, uint32_t address);
void recomp_guest_setjmp(X86* cpu);
void recomp_guest_longjmp(X86* cpu);
uint32_t recomp_callback_depth();
void recomp_callback_reset();

// Instruction faults of guest code.
[[noreturn]] void recomp_breakpoint(X86* cpu, uint32_t pc);
[[noreturn]] void recomp_int(X86* cpu, uint32_t pc);
// Raises the divide exception; non-zero when a guest handler took it (a transfer is then pending).
uint32_t recomp_div_error(X86* cpu, uint32_t pc);
}
