// Stops one thread of this process for a moment so that another can read its registers and stack:
// on this machine a signal sent to that thread alone, whose handler publishes the interrupted
// registers and waits until it is let go. Only one thread of the process may park others at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace dravel::platform {

struct ParkedRegisters {
    uint64_t pc = 0; // the instruction the thread was interrupted at
    uint64_t sp = 0;
    uint64_t fp = 0; // the frame pointer
    // The link register (x30 on AArch64): the return address of an interrupted function that has not
    // saved it, as a leaf function never does. 0 on x86-64, whose calls leave the return address at
    // the stack pointer.
    uint64_t lr = 0;
};

// Whether a call leaves its return address in the link register rather than on the stack.
#if defined(__aarch64__)
inline constexpr bool calls_return_through_link_register = true;
#else
inline constexpr bool calls_return_through_link_register = false;
#endif

// Installs the handler of the parking signal; later calls do nothing. False when it cannot be
// installed.
bool install_thread_parking();

// Parks the thread and gives its registers. False, with the thread left to run on, when it cannot
// be signalled or does not stop within the time-out (it blocks the signal, has ended, or gets no
// processor); a signal that arrives later is ignored by the handler. A parked thread stays parked,
// at most a couple of seconds, until release_parked_thread. While it is parked, the caller must not
// allocate or take a lock that the parked thread may hold.
bool park_thread(pid_t thread, ParkedRegisters& registers, std::chrono::microseconds timeout);

// Lets the parked thread go on.
void release_parked_thread();

} // namespace dravel::platform
