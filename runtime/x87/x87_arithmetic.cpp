// Loads, stores, integer and BCD conversions, the four basic operations with FSCALE, and compares.
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

using dravel::extFloat80M;
using dravel::softfloat_status_t;
namespace x87 = dravel::x87;

namespace dravel::x87 {

namespace {

// The status-word update of an operation whose result the caller stores.
void report_operation(X86* x, uint16_t flags) {
    // Called for its effect on flags alone. The return value is dropped because the caller
    // receives the result whether or not an operand exception is unmasked.
    stopped_by_operands(flags, x->cw);
    report(x, flags);
}

// A store to memory does not happen after an unmasked exception other than precision: the unit
// raises overflow and underflow of a memory destination before it writes.
bool store_suppressed(uint16_t& flags, uint16_t cw) {
    // Operand exceptions are judged first, and flags goes by reference so that the caller later
    // reports what this check leaves in it.
    if (stopped_by_operands(flags, cw)) return true;
    // Mask bits in cw sit at the same positions as the flags in the status word, so ~cw keeps the
    // unmasked ones. With overflow and precision raised (0x28) and cw 0x0377, the overflow bit
    // 0x08 survives and the store is held back; precision alone never does that.
    return (flags & ~cw & (sw_overflow | sw_underflow)) != 0;
}

constexpr extFloat80M absolute(extFloat80M v) {
    return {v.significand, uint16_t(v.sign_exponent & 0x7FFF)};
}

constexpr uint8_t bcd_indefinite[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};

} // namespace

} // namespace dravel::x87

extern "C" {

extFloat80M x87_load_soft(X86* x, uint32_t address, uint32_t bits) {
    softfloat_status_t status = x87::control_status(x->cw);
    extFloat80M result;
    switch (bits) {
    case 80: {
        uint8_t bytes[10];
        x87::read_guest(address, bytes, sizeof bytes);
        // A plain copy, which no value can make fail; only C1 is cleared, as by every load.
        x->sw &= uint16_t(~x87::sw_c1);
        return x87::load80(bytes);
    }
    case 64: {
        uint64_t value;
        x87::read_guest(address, &value, sizeof value);
        // Widening is exact, so the rounding mode cannot change the value; flags come only from
        // the operand itself, such as a signaling NaN or a denormal.
        result = dravel::f64_to_extF80(value, &status);
        break;
    }
    case 32: {
        uint32_t value;
        x87::read_guest(address, &value, sizeof value);
        result = dravel::f32_to_extF80(value, &status);
        break;
    }
    default:
        // result is set only by the cases above, so this path relies on contract_violation not
        // returning.
        x87::contract_violation("x87_load_soft", bits);
    }
    x87::report_operation(x, status.flags);
    return result;
}

void x87_store_soft(X86* x, uint32_t address, uint32_t bits) {
    if (bits != 80 && bits != 64 && bits != 32) x87::contract_violation("x87_store_soft", bits);
    // Emptiness is tested apart from the value, because an empty register reads as the indefinite
    // and could not be told from a register that really holds that NaN.
    const bool underflow = x87::empty(x, 0);
    const extFloat80M value = x87::operand(x, 0);
    // An empty register with invalid unmasked stops the store as any unmasked invalid operand does.
    const bool stack_fault_stops = underflow && !(x->cw & x87::sw_invalid);
    // The 80-bit form copies the register without conversion, so it has no flags of its own to
    // report, and C1 is cleared even when the write is skipped.
    if (bits == 80) {
        if (!stack_fault_stops) {
            uint8_t bytes[10];
            x87::store80(bytes, value);
            x87::write_guest(x, address, bytes, sizeof bytes);
        }
        x->sw &= uint16_t(~x87::sw_c1);
        return;
    }
    softfloat_status_t status = x87::control_status(x->cw);
    uint64_t bits64 = 0;
    uint32_t bits32 = 0;
    if (bits == 64)
        bits64 = dravel::extF80_to_f64(value, &status);
    else
        bits32 = dravel::extF80_to_f32(value, &status);
    uint16_t flags = status.flags;
    // store_suppressed stays on the left of the && so that it runs, and can adjust flags, even
    // when a stack fault already stops the write.
    if (!x87::store_suppressed(flags, x->cw) && !stack_fault_stops) {
        if (bits == 64)
            x87::write_guest(x, address, &bits64, sizeof bits64);
        else
            x87::write_guest(x, address, &bits32, sizeof bits32);
    }
    x87::report(x, flags);
}

void x87_store_bcd(X86* x, uint32_t address) {
    const extFloat80M value = x87::operand(x, 0);
    // The sign comes from the operand before rounding, so -0.25 rounded to nearest is stored as
    // zero with the sign byte 0x80.
    const bool negative = (value.sign_exponent & 0x8000) != 0;
    softfloat_status_t status = x87::control_status(x->cw);
    const extFloat80M rounded = dravel::extF80_roundToInt(value, status.rounding_mode, true, &status);
    static const extFloat80M limit = dravel::i64_to_extF80(1000000000000000000);
    // The range check follows rounding: 999999999999999999.5 is below the limit, but rounds to
    // nearest as 10^18, which needs a 19th digit and is refused.
    const int order = dravel::extF80_compare(x87::absolute(rounded), limit, 0, &status);
    uint8_t bytes[10];
    uint16_t flags;
    if ((status.flags & dravel::flag_invalid) || order == dravel::compare_equal ||
        order == dravel::compare_greater || order == dravel::compare_unordered) {
        std::memcpy(bytes, x87::bcd_indefinite, sizeof bytes);
        // Invalid replaces whatever rounding raised, so no precision flag accompanies the
        // indefinite.
        flags = x87::sw_invalid;
    } else {
        // The value is already integral and in range, so this conversion is exact; the copy keeps
        // its flags out of the reported status.
        softfloat_status_t scratch = status;
        uint64_t m =
            uint64_t(dravel::extF80_to_i64(x87::absolute(rounded), dravel::round_to_zero, false, &scratch));
        // Each byte takes two digits, lowest pair first and the lower digit in the low nibble:
        // 1234 gives 0x34, then 0x12. Nine bytes hold the 18 digits that the limit allows.
        for (int i = 0; i < 9; ++i) {
            bytes[i] = uint8_t(m % 10 | (m / 10 % 10) << 4);
            m /= 100;
        }
        bytes[9] = negative ? 0x80 : 0;
        // FBSTP reports no denormal operand: the operand rounds to zero with precision only.
        flags = status.flags & uint16_t(~x87::sw_denormal);
    }
    // An empty register gives the indefinite, whose conversion is invalid like any NaN's.
    if (!x87::stopped_by_operands(flags, x->cw)) x87::write_guest(x, address, bytes, sizeof bytes);
    x87::report(x, flags);
}

int64_t x87_to_integer(X86* x, extFloat80M value, uint32_t bits, bool truncate) {
    if (bits != 16 && bits != 32 && bits != 64) x87::contract_violation("x87_to_integer", bits);
    softfloat_status_t status = x87::control_status(x->cw);
    // Truncation overrides the rounding control for this conversion only; the control word is left
    // alone.
    const uint8_t mode = truncate ? uint8_t(dravel::round_to_zero) : status.rounding_mode;
    int64_t m = dravel::extF80_to_i64(value, mode, true, &status);
    uint16_t flags = status.flags;
    // Narrow widths are checked on the rounded 64-bit integer. To nearest, 32767.4 gives 32767 and
    // fits, while 32767.5 gives 32768 and becomes -32768 with invalid alone.
    if (bits == 16 && (m < -0x8000 || m > 0x7FFF)) {
        m = -0x8000;
        flags = x87::sw_invalid;
    } else if (bits == 32 && (m < INT32_MIN || m > INT32_MAX)) {
        m = INT32_MIN;
        flags = x87::sw_invalid;
    } else if (flags & x87::sw_invalid) {
        // Drops any flag raised beside invalid; m keeps the value the library returned.
        flags = x87::sw_invalid;
    }
    x87::report_operation(x, flags);
    return m;
}

extFloat80M x87_binary_soft(X86* x, extFloat80M a, extFloat80M b, uint32_t op) {
    softfloat_status_t status = x87::control_status(x->cw);
    extFloat80M result;
    switch (op) {
    case dravel::x87_add:
        result = dravel::extF80_add(a, b, &status);
        break;
    case dravel::x87_subtract:
        // Operand order counts here and in the division: the results are a - b and a / b, so a
        // reversed instruction needs its operands swapped by the caller.
        result = dravel::extF80_sub(a, b, &status);
        break;
    case dravel::x87_multiply:
        result = dravel::extF80_mul(a, b, &status);
        break;
    case dravel::x87_divide:
        result = dravel::extF80_div(a, b, &status);
        break;
    case dravel::x87_scale:
        // Scales a by two to the power of b truncated toward zero: 3 scaled by 2.7 gives 12.
        result = dravel::extF80_scale(a, b, &status);
        break;
    default:
        x87::contract_violation("x87_binary_soft", op);
    }
    x87::report_operation(x, status.flags);
    return result;
}

void x87_compare(X86* x, extFloat80M a, extFloat80M b, bool quiet, bool to_eflags) {
    softfloat_status_t status = x87::control_status(x->cw);
    // With quiet set, a quiet NaN compares as unordered without raising invalid; a signaling NaN
    // raises it either way.
    const int c = dravel::extF80_compare(a, b, quiet ? 1 : 0, &status);
    const bool less = c == dravel::compare_less, unordered = c == dravel::compare_unordered;
    const bool equal = c == dravel::compare_equal;
    if (to_eflags) {
        // Unordered sets all three flags, so pf must be tested before cf or zf is trusted: 1
        // against 2 gives cf alone, a NaN gives cf, zf and pf.
        x->cf = less || unordered;
        x->zf = equal || unordered;
        x->pf = unordered;
        x->of = x->sf = x->af = 0;
    } else {
        // The old condition codes are cleared first, since the lines below only set bits; a
        // greater than b is the outcome that leaves all three clear.
        uint16_t sw = x->sw & uint16_t(~(x87::sw_c0 | x87::sw_c2 | x87::sw_c3));
        if (less || unordered) sw |= x87::sw_c0;
        if (unordered) sw |= x87::sw_c2;
        if (equal || unordered) sw |= x87::sw_c3;
        x->sw = sw;
    }
    x87::report_operation(x, status.flags);
}
}
