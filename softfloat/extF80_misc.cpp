// FSCALE, FRNDINT, FXTRACT, comparison and classification of 80-bit values.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

// Multiplies a by 2 to the power of b truncated toward zero. Special operands are settled first,
// with NaNs ahead of infinities, and what remains is an exponent addition followed by one
// rounding.
extFloat80M extF80_scale(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    uint16_t a_se = a.sign_exponent, b_se = b.sign_exponent;
    uint64_t a_sig = a.significand, b_sig = b.significand;
    if (unsupported80(a_se, a_sig) || unsupported80(b_se, b_sig)) return invalid80(st);
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    bool sign_a = sign80(a_se), sign_b = sign80(b_se);
    if (exp_a == 0x7FFF) {
        if ((a_sig << 1) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        // Infinity times 2^-infinity has no value, just like zero times 2^+infinity further down.
        if (exp_b == 0x7FFF && sign_b) return invalid80(st);
        if (!exp_b && b_sig) raise(st, flag_denormal);
        return a;
    }
    if (exp_b == 0x7FFF) {
        if (b_sig << 1) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_a && !a_sig) {
            if (!sign_b) return invalid80(st);
            return a;
        }
        if (!exp_a) raise(st, flag_denormal);
        return sign_b ? zero80(sign_a) : inf80(sign_a);
    }
    if (!exp_a) {
        if (!a_sig) {
            if (!exp_b && b_sig) raise(st, flag_denormal);
            return a;
        }
        if (!exp_b && b_sig) raise(st, flag_denormal);
        take_denormal80(exp_a, a_sig, st);
        // With |b| below 1 the scale is 2^0, yet a denormal a still goes through rounding, where a
        // normal a is returned untouched below.
        if (exp_b < 0x3FFF) return norm_round_pack80(sign_a, exp_a, a_sig, 0, 80, st);
    }
    if (!exp_b) {
        if (!b_sig) return a;
        raise(st, flag_denormal);
        return a;
    }
    if (exp_b < 0x3FFF) return a;
    int32_t shift;
    // Below 2^16 the integer part of b is read straight from its significand: for b = -3.7
    // (exponent 0x4000) the shift by 62 gives 3, and the exponent of a drops by 3.
    if (exp_b < 0x400F) {
        shift = int32_t(b_sig >> (0x403E - exp_b));
    } else {
        // 65536 exceeds the whole exponent range, so any larger b overflows or underflows just the
        // same, and exp_a cannot overflow its own type.
        shift = 0x10000;
    }
    exp_a += sign_b ? -shift : shift;
    return round_pack80(sign_a, exp_a, a_sig, 0, 80, st->rounding_mode, st);
}

extFloat80M extF80_roundToInt(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    if (unsupported80(se, sig)) return invalid80(st);
    int32_t exp = exp80(se);
    bool sign = sign80(se);
    if (exp >= 0x403E) {
        if (nan80(se, sig)) return propagate_nan80(se, sig, 0, 0, st);
        return a;
    }
    if (exp >= 0x3FFF) {
        // The weight of 1 within the significand: bit 63 at exponent 0x3FFF, bit 1 at 0x403D. The
        // wide sum keeps a carry out of bit 63 visible.
        const uint64_t unit = uint64_t(1) << (0x403E - exp);
        const uint64_t below = unit - 1;
        u128 sum = sig;
        if (mode == round_near_even || mode == round_near_max_mag) {
            sum += unit >> 1;
            // Zero bits below the unit after adding half mean an exact tie, and clearing the unit
            // bit picks the even neighbour: 2.5 becomes 3 and then 2, while 3.5 becomes 4 and
            // stays.
            if (mode == round_near_even && !(uint64_t(sum) & below)) sum &= ~u128(unit);
        } else if (rounds_away(sign, mode)) {
            sum += below;
        }
        sum &= ~u128(below);
        extFloat80M z;
        // A carry makes the sum exactly 2^64, as when 1.5 rounds to 2. Its low word is then 0, so
        // the comparison with sig further down cannot notice the increase and the flag is raised
        // here.
        if (sum >> 64) {
            z = pack80(sign, exp + 1, int_bit);
            raise(st, flag_rounded_up);
        } else {
            z = pack80(sign, exp, uint64_t(sum));
        }
        if (z.significand != sig || z.sign_exponent != se) {
            if (exact) raise(st, flag_inexact);
            if (uint64_t(sum) > sig) raise(st, flag_rounded_up);
        }
        return z;
    }
    if (!exp && !sig) return a;
    if (!exp) raise(st, flag_denormal);
    if (exact) raise(st, flag_inexact);
    bool one = false;
    switch (mode) {
    case round_near_even:
        // Exponent 0x3FFE covers [1/2, 1). Exactly one half has only the integer bit set and goes
        // to the even 0; anything above it goes to 1.
        one = exp == 0x3FFE && sig != int_bit;
        break;
    case round_near_max_mag:
        one = exp == 0x3FFE;
        break;
    case round_down:
        one = sign;
        break;
    case round_up:
        one = !sign;
        break;
    default:
        break;
    }
    if (one) {
        raise(st, flag_rounded_up);
        return pack80(sign, 0x3FFF, int_bit);
    }
    // The sign survives, so -0.3 rounded up gives -0.
    return zero80(sign);
}

// Leaves the significand, scaled to [1, 2) with its sign, in *a and returns the unbiased exponent:
// 12.0 becomes 1.5 and 3. An infinite *a is left as it is with +infinity returned, and zero
// returns -infinity.
extFloat80M extF80_extract(extFloat80M* a, softfloat_status_t* st) {
    uint16_t se = a->sign_exponent;
    uint64_t sig = a->significand;
    if (unsupported80(se, sig)) {
        *a = invalid80(st);
        return *a;
    }
    int32_t exp = exp80(se);
    bool sign = sign80(se);
    if (exp == 0x7FFF) {
        if (sig << 1) {
            *a = propagate_nan80(se, sig, 0, 0, st);
            return *a;
        }
        return inf80(false);
    }
    if (!exp) {
        if (!sig) {
            raise(st, flag_divbyzero);
            *a = zero80(sign);
            return inf80(true);
        }
        // Normalizing first lets the returned exponent go below the normal range, down to -16445
        // for the smallest denormal.
        take_denormal80(exp, sig, st);
    }
    *a = pack80(sign, 0x3FFF, sig);
    return i32_to_extF80(exp - 0x3FFF);
}

int extF80_class(extFloat80M a) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    // Encodings with a nonzero exponent but no integer bit are classed as signaling NaNs, which
    // makes extF80_compare report them as invalid even in quiet mode.
    if (exp && !(sig >> 63)) return class_signaling_nan;
    if (exp == 0x7FFF) {
        if (sig << 1) return (sig & 0x4000000000000000ull) ? class_quiet_nan : class_signaling_nan;
        return sign80(se) ? class_negative_inf : class_positive_inf;
    }
    if (exp) return class_normal;
    return sig ? class_denormal : class_zero;
}

int extF80_compare(extFloat80M a, extFloat80M b, int quiet, softfloat_status_t* st) {
    int class_a = extF80_class(a), class_b = extF80_class(b);
    if (class_a == class_signaling_nan || class_b == class_signaling_nan) {
        raise(st, flag_invalid);
        return compare_unordered;
    }
    // Signaling NaNs must be checked before this, because quiet suppresses invalid only for quiet
    // NaNs.
    if (class_a == class_quiet_nan || class_b == class_quiet_nan) {
        if (!quiet) raise(st, flag_invalid);
        return compare_unordered;
    }
    if (class_a == class_denormal || class_b == class_denormal) raise(st, flag_denormal);
    bool sign_a = sign80(a.sign_exponent), sign_b = sign80(b.sign_exponent);
    if (class_a == class_zero) {
        if (class_b == class_zero) return compare_equal;
        return sign_b ? compare_greater : compare_less;
    }
    if (class_b == class_zero || sign_a != sign_b) return sign_a ? compare_less : compare_greater;
    // Same signs: order the magnitudes, a denormal counting as exponent 1.
    int32_t exp_a = exp80(a.sign_exponent), exp_b = exp80(b.sign_exponent);
    uint64_t sig_a = a.significand, sig_b = b.significand;
    // Normalizing gives denormals exponents that order correctly, and makes a pseudo-denormal
    // equal to the normal number of the same value at exponent 1.
    if (!exp_a) {
        Norm80 n = norm_denormal80(sig_a);
        exp_a = n.exp;
        sig_a = n.sig;
    }
    if (!exp_b) {
        Norm80 n = norm_denormal80(sig_b);
        exp_b = n.exp;
        sig_b = n.sig;
    }
    if (exp_a == exp_b && sig_a == sig_b) return compare_equal;
    bool a_larger = exp_a != exp_b ? exp_a > exp_b : sig_a > sig_b;
    // For negative values the larger magnitude is the lesser number: comparing -3 with -2,
    // a_larger and sign_a are both true, so the result is less.
    return a_larger != sign_a ? compare_greater : compare_less;
}

} // namespace dravel
