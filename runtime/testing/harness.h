// A guest machine for tests and benchmarks: guest memory, the first guest thread, the primary
// CPU and committed code pages, with helpers that let plain C++ functions act as translated code.
#pragma once

#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace dravel::harness {

// Code pages in the executable's range (read and execute), where translated entries live.
inline constexpr uint32_t code_base = 0x00401000;
inline constexpr uint32_t code_size = 0x10000;
inline constexpr const char* code_owner = "harness code";

// Reserves and commits the code pages before the thread and the CPU exist.
struct CodePages {
    explicit CodePages(Memory& memory);
};

class GuestMachine {
  public:
    GuestMachine();

    X86& cpu() { return control.x86; }
    Heap& heap() { return *control.heap; }

    // Registers fn as the translated function at address (flags as Control::entry).
    void translated(uint32_t address, NativeFunction fn, uint8_t flags = entry_call | entry_jump);
    // Writes bytes into the code pages, which stay read-only for the guest.
    void write_code(uint32_t address, std::initializer_list<uint8_t> bytes);
    // The guest side of a call: pushes the stack arguments right to left, then the return address.
    void push_call(std::initializer_list<uint32_t> stack_arguments, uint32_t return_address);

    Memory memory;
    CodePages code;
    Thread thread;
    Control control;
};

// What generated code does, for C++ functions registered as translated entries. Memory goes
// through the checked accessors of the CPU's Memory.
void push(X86* cpu, uint32_t value);
uint32_t pop(X86* cpu);
// A call: pushes the return address and calls recomp_call. True when a nonlocal transfer is
// pending afterwards, in which case the caller must return at once.
bool call(X86* cpu, uint32_t target, uint32_t return_address);
// The pending-transfer word at recomp_transfer_offset.
bool transfer_pending(const X86* cpu);
// ret n: eip = the return address, esp past it and n argument bytes.
void ret(X86* cpu, uint32_t argument_bytes = 0);

} // namespace dravel::harness
