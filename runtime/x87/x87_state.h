// The glue's view of the guest x87 unit: the status record a control word asks for, the status-word
// update after an operation, tags, stack faults, and guest memory reached the way translated code
// reaches it. Shared by the glue and the C runtime helpers (kernel/crt), which work on the same
// guest stack.
#pragma once

#include "runtime/cpu/x86.h"
#include "softfloat/softfloat.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace dravel::x87 {

inline constexpr extFloat80M indefinite{0xC000000000000000ull, 0xFFFF};

// Status-word bits.
inline constexpr uint16_t sw_invalid = 0x0001;
inline constexpr uint16_t sw_denormal = 0x0002;
inline constexpr uint16_t sw_zero_divide = 0x0004;
inline constexpr uint16_t sw_overflow = 0x0008;
inline constexpr uint16_t sw_underflow = 0x0010;
inline constexpr uint16_t sw_precision = 0x0020;
inline constexpr uint16_t sw_exceptions = 0x003F;
inline constexpr uint16_t sw_stack_fault = 0x0040;
inline constexpr uint16_t sw_summary = 0x0080; // ES
inline constexpr uint16_t sw_c0 = 0x0100;
inline constexpr uint16_t sw_c1 = 0x0200;
inline constexpr uint16_t sw_c2 = 0x0400;
inline constexpr uint16_t sw_c3 = 0x4000;
inline constexpr uint16_t sw_busy = 0x8000;
inline constexpr uint16_t sw_conditions = sw_c0 | sw_c1 | sw_c2 | sw_c3;
// What an operation's flags may bring into the status word: the six exceptions and C1.
inline constexpr uint16_t sw_from_flags = sw_exceptions | sw_c1;

inline constexpr unsigned tag_valid = 0;
inline constexpr unsigned tag_zero = 1;
inline constexpr unsigned tag_special = 2;
inline constexpr unsigned tag_empty = 3;

// The library's status record for an x87 operation under control word cw.
inline softfloat_status_t control_status(uint16_t cw) {
    static constexpr uint8_t precision[4] = {32, 80, 64, 80};
    softfloat_status_t status{};
    status.rounding_mode = uint8_t((cw >> 10) & 3);
    status.exception_masks = uint8_t(cw & sw_exceptions);
    status.rounding_precision = precision[(cw >> 8) & 3];
    return status;
}

inline unsigned tag_of(extFloat80M v) {
    const unsigned exponent = v.sign_exponent & 0x7FFF;
    if (exponent == 0 && v.significand == 0) return tag_zero;
    if (exponent != 0 && exponent != 0x7FFF && (v.significand >> 63)) return tag_valid;
    return tag_special;
}

inline unsigned physical(const X86* x, unsigned i) {
    return (x->top + i) & 7;
}
inline unsigned tag_at(const X86* x, unsigned physical_register) {
    return (x->tag >> (2 * physical_register)) & 3;
}
inline void set_tag(X86* x, unsigned physical_register, unsigned tag) {
    x->tag = uint16_t((x->tag & ~(3u << (2 * physical_register))) | tag << (2 * physical_register));
}
inline bool empty(const X86* x, unsigned i) {
    return tag_at(x, physical(x, i)) == tag_empty;
}
inline extFloat80M value_at(const X86* x, unsigned i) {
    const X87Register& r = x->st[physical(x, i)];
    return {r.significand, r.sign_exponent};
}
// Writes ST(i) and its tag.
inline void put(X86* x, unsigned i, extFloat80M v) {
    const unsigned p = physical(x, i);
    x->st[p].significand = v.significand;
    x->st[p].sign_exponent = v.sign_exponent;
    set_tag(x, p, tag_of(v));
}

// The pending exceptions, and ES and B when there are any.
inline void refresh_pending(X86* x) {
    x->pending = uint16_t(x->sw & ~x->cw & sw_exceptions);
    if (x->pending) x->sw |= sw_busy | sw_summary;
}

// The status-word update after an operation: C1 becomes the library's rounded-up bit and the raised
// exceptions are ORed in (they are sticky).
inline void report(X86* x, uint16_t flags) {
    x->sw = uint16_t((x->sw & ~sw_c1) | (flags & sw_from_flags));
    refresh_pending(x);
}

// An operand register was empty: IE and SF, C1 clear.
inline void stack_underflow(X86* x) {
    x->sw = uint16_t((x->sw & ~(sw_c1 | sw_stack_fault | sw_invalid)) | sw_stack_fault | sw_invalid);
    refresh_pending(x);
}

// A push found its register full: IE, SF and C1.
inline void stack_overflow(X86* x) {
    x->sw |= sw_c1 | sw_stack_fault | sw_invalid;
    refresh_pending(x);
}

// ST(i), or the indefinite after a stack underflow when the register is empty.
inline extFloat80M operand(X86* x, unsigned i) {
    if (!empty(x, i)) return value_at(x, i);
    stack_underflow(x);
    return indefinite;
}

// The unit checks operands before it computes: an invalid operand or operation, a denormal operand
// and a division by zero are found in that order, and the first of them that is unmasked ends the
// instruction with the flags found so far and nothing written. Returns true when flags is such a
// set; it then holds the flags the unit reports.
inline bool stopped_by_operands(uint16_t& flags, uint16_t cw) {
    if (!(flags & ~cw & (sw_invalid | sw_denormal | sw_zero_divide))) [[likely]]
        return false;
    uint16_t found = 0;
    for (uint16_t flag : {sw_invalid, sw_denormal, sw_zero_divide}) {
        if (!(flags & flag)) continue;
        found |= flag;
        if (!(cw & flag)) {
            flags = found;
            return true;
        }
    }
    return false;
}

// Guest memory, reached as translated code reaches it: straight through g_mem where the page bytes
// allow the access, else through the runtime's checked copy (which grows the stack or stops the run).
void read_guest(uint32_t address, void* destination, uint32_t length);
// Stores and then reports the store to the memory watch and the dirty-range trackers.
void write_guest(X86* x, uint32_t address, const void* source, uint32_t length);

inline extFloat80M load80(const uint8_t* bytes) {
    extFloat80M v;
    std::memcpy(&v.significand, bytes, 8);
    std::memcpy(&v.sign_exponent, bytes + 8, 2);
    return v;
}
inline void store80(uint8_t* bytes, extFloat80M v) {
    std::memcpy(bytes, &v.significand, 8);
    std::memcpy(bytes + 8, &v.sign_exponent, 2);
}

// A broken contract with the game module: an operation code or width it never passes.
[[noreturn]] void contract_violation(const char* entry, uint32_t value);

} // namespace dravel::x87
