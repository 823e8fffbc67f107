// The operations on ST(0) (and ST(1)) that keep the stack themselves: square root, rounding, the
// partial remainders and the transcendental functions; and FXAM.
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

using dravel::extFloat80M;
using dravel::softfloat_status_t;
namespace x87 = dravel::x87;

namespace dravel::x87 {

namespace {

// The transcendental functions compute at full precision whatever the control word's precision
// says: the unit applies precision control only to the basic operations and the square root.
softfloat_status_t full_precision_status(uint16_t cw) {
    softfloat_status_t status = control_status(cw);
    status.rounding_precision = 80;
    return status;
}

// FPREM and FPREM1: the remainder, then C2 for a partial one or the quotient's low bits. An invalid
// operand, a NaN and an unmasked exception clear C1 and C2 and leave C0 and C3 as they were (C2 is
// cleared before the operands are looked at).
void partial_remainder(X86* x, uint32_t op, extFloat80M a, extFloat80M b) {
    softfloat_status_t status = control_status(x->cw);
    extFloat80M r;
    unsigned long long q = 0;
    const int done = op == x87_partial_remainder ? floatx80_remainder(a, b, r, q, &status)
                                                 : floatx80_ieee754_remainder(a, b, r, q, &status);
    uint16_t flags = status.flags;
    if (stopped_by_operands(flags, x->cw)) return report(x, flags);
    put(x, 0, r);
    report(x, flags);
    if (done < 0) return;
    x->sw &= uint16_t(~sw_conditions);
    if (done > 0) {
        x->sw |= sw_c2;
    } else {
        if (q & 4) x->sw |= sw_c0;
        if (q & 2) x->sw |= sw_c3;
        if (q & 1) x->sw |= sw_c1;
    }
}

void pop(X86* x) {
    set_tag(x, physical(x, 0), tag_empty);
    x->top = (x->top + 1) & 7;
}

// Where the result of an operation other than the trigonometric ones goes: ST(1), with a pop, for
// FPATAN, FYL2X and FYL2XP1, else ST(0).
bool replaces_st1(uint32_t op) {
    return op == x87_arctangent || op == x87_y_log2_x || op == x87_y_log2_x_plus_one;
}

bool pushes(uint32_t op) {
    return op == x87_sine_cosine || op == x87_tangent;
}

// The trigonometric functions. C2 reports an operand of 2^63 or more, which leaves the stack as it
// is. The unit checks the stack before it computes: an empty ST(0) underflows, and FSINCOS and FPTAN
// with ST(7) in use overflow; either leaves the indefinite in every register the instruction writes,
// or with invalid unmasked leaves the stack alone.
void trigonometric(X86* x, uint32_t op) {
    x->sw &= uint16_t(~sw_c2);
    const bool underflow = empty(x, 0);
    if (underflow || (pushes(op) && !empty(x, 7))) {
        if (underflow)
            stack_underflow(x);
        else
            stack_overflow(x);
        if (!(x->cw & sw_invalid)) return;
        put(x, 0, indefinite);
        if (pushes(op)) {
            // After an underflow the push reports nothing of its own.
            x->top = (x->top - 1) & 7;
            put(x, 0, indefinite);
        }
        return;
    }
    const extFloat80M a = value_at(x, 0);
    softfloat_status_t status = full_precision_status(x->cw);
    extFloat80M first = a, second{};
    int in_range;
    switch (op) {
    case x87_sine:
        in_range = fsin(first, status);
        break;
    case x87_cosine:
        in_range = fcos(first, status);
        break;
    case x87_sine_cosine:
        in_range = fsincos(a, &first, &second, status);
        break;
    default:
        in_range = fptan(first, status);
        // A NaN operand gives its NaN in both registers; a number gives the tangent and 1.
        second = extF80_isNaN(first) ? first : i32_to_extF80(1);
        break;
    }
    uint16_t flags = status.flags;
    if (in_range < 0) {
        report(x, flags);
        x->sw |= sw_c2;
        return;
    }
    if (stopped_by_operands(flags, x->cw)) return report(x, flags);
    put(x, 0, first);
    if (pushes(op)) {
        x->top = (x->top - 1) & 7;
        put(x, 0, second);
    }
    report(x, flags);
}

// FPATAN, FYL2X and FYL2XP1 replace ST(1) and pop; F2XM1 replaces ST(0).
void two_operand_function(X86* x, uint32_t op, extFloat80M a, extFloat80M b) {
    softfloat_status_t status = full_precision_status(x->cw);
    extFloat80M result;
    switch (op) {
    case x87_arctangent:
        result = fpatan(a, b, status);
        break;
    case x87_exp2_minus_one:
        result = f2xm1(a, status);
        break;
    case x87_y_log2_x:
        result = fyl2x(a, b, status);
        break;
    default:
        result = fyl2xp1(a, b, status);
        break;
    }
    uint16_t flags = status.flags;
    if (stopped_by_operands(flags, x->cw)) return report(x, flags);
    x->sw &= uint16_t(~sw_c2);
    if (op == x87_exp2_minus_one) {
        put(x, 0, result);
    } else {
        put(x, 1, result);
        pop(x);
    }
    report(x, flags);
}

} // namespace

} // namespace dravel::x87

extern "C" {

void x87_unary(X86* x, uint32_t op) {
    if (op < dravel::x87_sqrt || op > dravel::x87_y_log2_x_plus_one || op == 6)
        x87::contract_violation("x87_unary", op);
    if (op >= dravel::x87_sine && op <= dravel::x87_tangent) return x87::trigonometric(x, op);
    const bool remainder = op == dravel::x87_partial_remainder || op == dravel::x87_ieee_partial_remainder;
    const bool two = remainder || x87::replaces_st1(op);
    if (remainder) x->sw &= uint16_t(~x87::sw_c2);
    // An empty operand: the indefinite is the result, computed from nothing; with invalid unmasked
    // the instruction ends before it writes.
    if (x87::empty(x, 0) || (two && x87::empty(x, 1))) {
        x87::stack_underflow(x);
        if (!(x->cw & x87::sw_invalid)) return;
        if (x87::replaces_st1(op)) {
            x87::put(x, 1, x87::indefinite);
            x87::pop(x);
        } else {
            x87::put(x, 0, x87::indefinite);
        }
        return;
    }
    const extFloat80M a = x87::value_at(x, 0);
    const extFloat80M b = two ? x87::value_at(x, 1) : extFloat80M{};
    switch (op) {
    case dravel::x87_sqrt:
    case dravel::x87_round_to_integer: {
        softfloat_status_t status = x87::control_status(x->cw);
        const extFloat80M result = op == dravel::x87_sqrt
                                       ? dravel::extF80_sqrt(a, &status)
                                       : dravel::extF80_roundToInt(a, status.rounding_mode, true, &status);
        uint16_t flags = status.flags;
        if (!x87::stopped_by_operands(flags, x->cw)) x87::put(x, 0, result);
        x87::report(x, flags);
        return;
    }
    case dravel::x87_partial_remainder:
    case dravel::x87_ieee_partial_remainder:
        return x87::partial_remainder(x, op, a, b);
    default:
        return x87::two_operand_function(x, op, a, b);
    }
}

void fxam(X86* x) {
    const extFloat80M v = x87::value_at(x, 0);
    const unsigned exponent = v.sign_exponent & 0x7FFF;
    uint16_t c;
    if (x87::empty(x, 0))
        c = x87::sw_c3 | x87::sw_c0;
    else if (exponent == 0)
        c = v.significand == 0 ? x87::sw_c3 : x87::sw_c3 | x87::sw_c2;
    else if (!(v.significand >> 63))
        c = 0;
    else if (exponent != 0x7FFF)
        c = x87::sw_c2;
    else
        c = (v.significand << 1) == 0 ? x87::sw_c2 | x87::sw_c0 : x87::sw_c0;
    if (v.sign_exponent & 0x8000) c |= x87::sw_c1;
    x->sw = uint16_t((x->sw & ~x87::sw_conditions) | c);
}
}
