// The process-wide SIGSEGV/SIGBUS handler for faults of translated code on guest memory.
#pragma once

#include <cstdint>

extern "C" {
// Consulted first for a fault inside the guest arena; returning true retries the access.
extern bool (*dravel_guest_fault_hook)(uint32_t guest_address, uint32_t source_pc, void* machine_context);
}

namespace dravel {

// What the handler needs of the guest CPU running on the faulting host thread. The CPU registers
// one for its thread; everything reachable from it must be usable inside a signal handler.
struct FaultThreadState {
    // The CPU's word holding the guest address of the instruction being run.
    const uint32_t* source = nullptr;
    // Helper CPUs of the animation worker pool never grow a stack.
    bool helper = false;
    // Grows the thread's guest stack so that the address becomes committed; must not allocate,
    // lock or throw. Returns false when the address is not in the thread's stack slot.
    bool (*grow_stack)(void* owner, uint32_t guest_address) noexcept = nullptr;
    void* grow_owner = nullptr;
};

// The calling host thread's registration; null when no guest CPU runs on it.
FaultThreadState*& fault_thread_state() noexcept;

// Installs the handler once per process; later calls do nothing.
void install_fault_handler();

} // namespace dravel
