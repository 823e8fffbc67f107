// The calling contract of a guest call in either direction, and what a host handler returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

enum class Convention : uint32_t {
    cdecl = 0,    // the caller pops the arguments
    stdcall = 1,  // the callee pops them
    thiscall = 2, // argument 0 in ecx, the rest as stdcall
    fastcall = 3, // the first two 4-byte arguments in ecx and edx, the rest as stdcall
};

enum class ReturnChannel : uint32_t {
    eax = 0,
    edx_eax = 1,
    x87 = 2,        // pushed onto the x87 stack as st(0)
    out_buffer = 3, // the handler writes through a pointer argument; nothing goes to registers
    none = 4,
};

// What the handler does with a pointer argument; documentation only, the dispatcher ignores it.
enum class PointerKind : uint32_t { plain = 0, read = 1, written = 2, both = 3 };

struct Argument {
    uint32_t size = 4; // guest bytes: 4 or 8
    PointerKind kind = PointerKind::plain;
};

struct Signature {
    Convention convention = Convention::cdecl;
    ReturnChannel result = ReturnChannel::eax;
    std::vector<Argument> arguments;
    std::string name; // for diagnostics

    // A signature of count plain 4-byte arguments, the common shape of the emulated APIs.
    static Signature of(Convention convention, ReturnChannel result, size_t count, std::string name = {});
    // The same with pointer arguments marked as the export tables give them: bit i of in_mask says
    // the function reads through argument i, bit i of out_mask that it writes through it.
    static Signature of_masks(Convention convention, ReturnChannel result, uint32_t count, uint32_t in_mask,
                              uint32_t out_mask);

    // Bytes the arguments occupy on the guest stack (register arguments left out); throws
    // GuestFault for an argument size the guest ABI cannot have.
    uint32_t stack_bytes() const;
};

// Where one argument of a call travels: in ecx, in edx, or on the guest stack at offset bytes
// from the first argument slot (esp + 4 at the call).
struct ArgumentSlot {
    enum Register : uint8_t { stack, ecx, edx } reg = stack;
    uint32_t offset = 0;
};

// Calls visit(index, size, slot) for every argument in source order and returns the stack bytes.
// The sizes are taken as they are; Signature::stack_bytes is the validating form.
template <class Visit> uint32_t place_arguments(const Signature& signature, Visit&& visit) {
    uint32_t offset = 0;
    unsigned registers = 0;
    for (size_t i = 0; i < signature.arguments.size(); ++i) {
        uint32_t size = signature.arguments[i].size;
        if (signature.convention == Convention::thiscall && i == 0) {
            visit(i, size, ArgumentSlot{ArgumentSlot::ecx, 0});
        } else if (signature.convention == Convention::fastcall && size == 4 && registers < 2) {
            // Only 4-byte arguments travel in registers; an 8-byte one always goes to the stack.
            visit(i, size, ArgumentSlot{registers++ == 0 ? ArgumentSlot::ecx : ArgumentSlot::edx, 0});
        } else {
            visit(i, size, ArgumentSlot{ArgumentSlot::stack, offset});
            offset += size;
        }
    }
    return offset;
}

struct Result {
    uint64_t value = 0; // eax in the low half, edx in the high half
    // The 80-bit value for ReturnChannel::x87.
    uint64_t significand = 0;
    uint16_t sign_exponent = 0;
};

} // namespace dravel
