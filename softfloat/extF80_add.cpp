// 80-bit addition and subtraction.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

// Adds the magnitudes and gives the result sign, which both callers set to a's sign. b_se still
// carries b's own sign, which under extF80_sub is the opposite one, so an infinite b takes its
// sign from the parameter.
extFloat80M softfloat_addMagsExtF80(uint16_t a_se, uint64_t a_sig, uint16_t b_se, uint64_t b_sig, bool sign,
                                    softfloat_status_t* st) {
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    const uint8_t precision = st->rounding_precision;
    if (exp_a == 0x7FFF) {
        // The shift drops the integer bit, so what is left is nonzero only for a NaN; the callers
        // have already turned unsupported encodings away.
        if ((a_sig << 1) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        // An infinity absorbs the other operand, but a denormal there must still be flagged.
        if (!exp_b && b_sig) raise(st, flag_denormal);
        return {a_sig, a_se};
    }
    if (exp_b == 0x7FFF) {
        if (b_sig << 1) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_a && a_sig) raise(st, flag_denormal);
        return inf80(sign);
    }
    if (!exp_a) {
        if (!a_sig) {
            if (!exp_b && b_sig) {
                take_denormal80(exp_b, b_sig, st);
            }
            // Adding zero still goes through rounding, because b may hold more bits than the
            // precision in force.
            return round_pack80(sign, exp_b, b_sig, 0, precision, st->rounding_mode, st);
        }
        take_denormal80(exp_a, a_sig, st);
    }
    if (!exp_b) {
        if (!b_sig) return round_pack80(sign, exp_a, a_sig, 0, precision, st->rounding_mode, st);
        take_denormal80(exp_b, b_sig, st);
    }
    // With both integer bits set the sum reaches bit 64, so one right shift is due and the bit it
    // drops heads the extra word. For 1.5 + 1.0 the top bytes 0xC0 + 0x80 give 0x140, halved to
    // 0xA0 with the exponent one higher: 2.5.
    if (exp_a == exp_b) {
        u128 sum = u128(a_sig) + b_sig;
        return round_pack80(sign, exp_a + 1, uint64_t(sum >> 1), uint64_t(sum) << 63, precision,
                            st->rounding_mode, st);
    }
    if (exp_a < exp_b) {
        std::swap(exp_a, exp_b);
        std::swap(a_sig, b_sig);
    }
    uint64_extra shifted = shift_right_jam64_extra(b_sig, 0, uint32_t(exp_a - exp_b));
    uint64_t sig = a_sig + shifted.v;
    uint64_t extra = shifted.extra;
    // A sum below a_sig has wrapped. For 1.5 + 0.75, 0xC0 + 0x60 leaves 0x20; halving it and
    // restoring the integer bit gives 0x90 one exponent up, 2.25. The old extra bits shrink to a
    // sticky bit so that rounding still sees them.
    if (sig < a_sig) {
        extra = sig << 63 | uint64_t(extra != 0);
        sig = sig >> 1 | int_bit;
        ++exp_a;
    }
    return round_pack80(sign, exp_a, sig, extra, precision, st->rounding_mode, st);
}

// Computes |a| - |b| under a's sign and inverts the sign wherever b proves the larger.
extFloat80M softfloat_subMagsExtF80(uint16_t a_se, uint64_t a_sig, uint16_t b_se, uint64_t b_sig, bool sign,
                                    softfloat_status_t* st) {
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    const uint8_t precision = st->rounding_precision;
    if (exp_a == 0x7FFF) {
        if ((a_sig << 1) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        // Two infinities cancel to no meaningful value; NaNs had to be ruled out first.
        if (exp_b == 0x7FFF) return invalid80(st);
        if (!exp_b && b_sig) raise(st, flag_denormal);
        return {a_sig, a_se};
    }
    if (exp_b == 0x7FFF) {
        if (b_sig << 1) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_a && a_sig) raise(st, flag_denormal);
        return inf80(!sign);
    }
    if (!exp_a) {
        if (!a_sig) {
            if (!exp_b) {
                // An exact zero difference is +0, except when rounding down, where it is -0.
                if (!b_sig) return zero80(st->rounding_mode == round_down);
                take_denormal80(exp_b, b_sig, st);
            }
            return round_pack80(!sign, exp_b, b_sig, 0, precision, st->rounding_mode, st);
        }
        take_denormal80(exp_a, a_sig, st);
    }
    if (!exp_b) {
        if (!b_sig) return round_pack80(sign, exp_a, a_sig, 0, precision, st->rounding_mode, st);
        take_denormal80(exp_b, b_sig, st);
    }
    if (exp_a == exp_b) {
        if (a_sig == b_sig) return zero80(st->rounding_mode == round_down);
        // Leading bits may cancel, so the result needs normalising: 1.5 - 1.25 leaves 0x20 in the
        // top byte, two places short of the integer bit.
        if (a_sig > b_sig) return norm_round_pack80(sign, exp_a, a_sig - b_sig, 0, precision, st);
        return norm_round_pack80(!sign, exp_a, b_sig - a_sig, 0, precision, st);
    }
    if (exp_a < exp_b) {
        std::swap(exp_a, exp_b);
        std::swap(a_sig, b_sig);
        // Swapping the operands negates the difference.
        sign = !sign;
    }
    // The low 64 bits keep what the alignment shifts out of b, with anything lower jammed into a
    // sticky bit, so the borrow and the rounding come out right.
    u128 diff = (u128(a_sig) << 64) - shift_right_jam128(u128(b_sig) << 64, uint32_t(exp_a - exp_b));
    return norm_round_pack80(sign, exp_a, uint64_t(diff >> 64), uint64_t(diff), precision, st);
}

// Equal signs add magnitudes and unequal ones subtract: -1 + 3 enters the subtraction with a
// negative sign, which the operand swap flips to give +2.
extFloat80M extF80_add(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    if (unsupported80(a.sign_exponent, a.significand) || unsupported80(b.sign_exponent, b.significand))
        return invalid80(st);
    bool sign_a = sign80(a.sign_exponent);
    if (sign_a == sign80(b.sign_exponent))
        return softfloat_addMagsExtF80(a.sign_exponent, a.significand, b.sign_exponent, b.significand, sign_a,
                                       st);
    return softfloat_subMagsExtF80(a.sign_exponent, a.significand, b.sign_exponent, b.significand, sign_a,
                                   st);
}

extFloat80M extF80_sub(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    if (unsupported80(a.sign_exponent, a.significand) || unsupported80(b.sign_exponent, b.significand))
        return invalid80(st);
    bool sign_a = sign80(a.sign_exponent);
    // Subtracting reverses b's sign, so the test is the opposite of the one for addition; b itself
    // is passed unchanged, which leaves a NaN's sign intact for propagation.
    if (sign_a != sign80(b.sign_exponent))
        return softfloat_addMagsExtF80(a.sign_exponent, a.significand, b.sign_exponent, b.significand, sign_a,
                                       st);
    return softfloat_subMagsExtF80(a.sign_exponent, a.significand, b.sign_exponent, b.significand, sign_a,
                                   st);
}

} // namespace dravel
