/*
 * Turns host memory faults inside the guest arena into stack growth or a diagnostic line.
 * Installation saves the previous SIGSEGV and SIGBUS dispositions, which the handler falls back
 * on; the faulting thread's registration supplies its source address and stack grower. A fault
 * goes to the hook, then to the grower, and a true answer from either retries the access.
 * Otherwise, or outside the arena, the previous disposition returns.
 */
#include "runtime/cpu/fault_handler.h"

#include "runtime/memory/memory.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

extern "C" {
bool (*dravel_guest_fault_hook)(uint32_t guest_address, uint32_t source_pc, void* machine_context) = nullptr;
}

namespace dravel {

namespace {

struct sigaction previous_segv;
struct sigaction previous_bus;

thread_local FaultThreadState* current_state = nullptr;

// Formatting that is safe inside a signal handler: no locale, no allocation.
size_t append(char* line, size_t at, const char* text) {
    while (*text)
        line[at++] = *text++;
    return at;
}

size_t append_hex8(char* line, size_t at, uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4)
        line[at++] = "0123456789abcdef"[(value >> shift) & 0xF];
    return at;
}

void on_guest_fault(int sig, siginfo_t* info, void* context) {
    FaultThreadState* state = current_state;
    uint32_t source = (state && state->source) ? *state->source : 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t base = reinterpret_cast<uintptr_t>(g_mem);
    // Testing address >= base first keeps the subtraction from wrapping: with base 0x100000000, a
    // fault at 0x100012345 is guest address 0x12345.
    if (g_mem && address >= base && address - base < guest_space_size) {
        uint32_t guest = uint32_t(address - base);
        auto hook = dravel_guest_fault_hook;
        if (hook && hook(guest, source, context)) return;
        if (state && !state->helper && state->grow_stack && state->grow_stack(state->grow_owner, guest))
            return;
        // The line takes 27 + 8 + 11 + 8 + 1 = 55 of the 96 bytes; append checks no bounds, so
        // longer text must be counted against the array.
        char line[96];
        size_t length = append(line, 0, "DRAVEL_GUEST_FAULT address=");
        length = append_hex8(line, length, guest);
        length = append(line, length, " source_pc=");
        length = append_hex8(line, length, source);
        line[length++] = '\n';
        ssize_t ignored = ::write(STDERR_FILENO, line, length);
        (void)ignored;
    }
    // Put the previous disposition back; the access faults again under it.
    sigaction(sig, sig == SIGBUS ? &previous_bus : &previous_segv, nullptr);
}

} // namespace

FaultThreadState*& fault_thread_state() noexcept {
    return current_state;
}

void install_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = on_guest_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_segv);
        sigaction(SIGBUS, &action, &previous_bus);
    });
}

} // namespace dravel
