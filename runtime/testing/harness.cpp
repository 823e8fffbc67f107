/*
 * Builds a guest machine and gives C++ functions the stack steps of translated code: push_call or
 * call lays down a return address, and ret in the callee takes it off again.
 */
#include "runtime/testing/harness.h"

#include <cstring>

namespace dravel::harness {

CodePages::CodePages(Memory& memory) {
    memory.reserve(code_base, code_size, code_owner);
    memory.commit(code_base, code_size, page_read | page_execute, code_owner);
}

GuestMachine::GuestMachine() : memory(0), code(memory), thread(memory, 0, {}, 0), control(memory, thread) {}

void GuestMachine::translated(uint32_t address, NativeFunction fn, uint8_t flags) {
    control.entry(address, fn, flags, "harness");
}

void GuestMachine::write_code(uint32_t address, std::initializer_list<uint8_t> bytes) {
    // Asks for page_read only: the code pages lack write permission, so the bytes go in through
    // the host pointer.
    memory.check(address, bytes.size(), page_read);
    std::memcpy(memory.host(address), bytes.begin(), bytes.size());
}

void GuestMachine::push_call(std::initializer_list<uint32_t> stack_arguments, uint32_t return_address) {
    // Backwards, so that for {1, 2} the 1 ends up just above the return address.
    for (auto it = stack_arguments.end(); it != stack_arguments.begin();)
        push(&cpu(), *--it);
    push(&cpu(), return_address);
}

void push(X86* cpu, uint32_t value) {
    cpu->esp -= 4;
    Control::from(cpu)->memory->store32(cpu->esp, value);
}

uint32_t pop(X86* cpu) {
    uint32_t value = Control::from(cpu)->memory->load32(cpu->esp);
    cpu->esp += 4;
    return value;
}

bool call(X86* cpu, uint32_t target, uint32_t return_address) {
    push(cpu, return_address);
    recomp_call(cpu, target);
    return transfer_pending(cpu);
}

bool transfer_pending(const X86* cpu) {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(cpu) + recomp_transfer_offset, sizeof word);
    return word != 0;
}

void ret(X86* cpu, uint32_t argument_bytes) {
    // For ret 8, esp rises by 12: 4 for the address, 8 for the arguments.
    cpu->eip = pop(cpu);
    cpu->esp += argument_bytes;
}

} // namespace dravel::harness
