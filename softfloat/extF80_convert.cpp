// Conversions between the 80-bit format and the integer, half-, single-, double- and quadruple-precision
// formats.
#include "softfloat/ieee_format.h"

namespace dravel {
using namespace sf;

// ---- To narrower IEEE formats ----

namespace {

struct Narrowing {
    // One more than the difference between the two exponent biases, so the rebased exponent is one
    // below the target's biased exponent: 1.0 has 0x3FFF here and becomes 0x7E for single
    // precision, where 1.0 is stored as 0x7F. The integer bit still present in the significand
    // makes up the difference on packing.
    int32_t rebase; // subtracted from the 80-bit exponent
    int32_t floor;  // lower exponents leave only a sticky bit either way
    uint8_t shift;  // significand to the format's rounding position
};

template <typename T, T (*round_pack)(bool, int16_t, T, softfloat_status_t*), T (*from_nan)(const commonNaN*)>
T narrow(extFloat80M a, const Narrowing& n, T default_nan, T inf, int sign_shift, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    bool sign = sign80(se);
    if (unsupported80(se, sig)) {
        raise(st, flag_invalid);
        return default_nan;
    }
    int32_t exp = exp80(se);
    if (exp == 0x7FFF) {
        // The shift drops the integer bit, so anything left is a NaN's fraction and zero means
        // infinity.
        if (sig << 1) {
            commonNaN c;
            softfloat_extF80UIToCommonNaN(se, sig, &c, st);
            return from_nan(&c);
        }
        return T(T(T(sign) << sign_shift) | inf);
    }
    if (!exp && !sig) return T(T(sign) << sign_shift);
    // Tiny values and 80-bit denormals are lifted to the floor. That keeps e at -0x1000 or above
    // (-0x40 for half precision), still far below the target's smallest denormal, so rounding sees
    // the same tiny nonzero value.
    if (exp < n.floor) exp = n.floor;
    const int32_t e = exp - n.rebase;
    const T placed = T(shift_right_jam64(sig, n.shift));
    // Because e is one below the biased exponent, e = 0 is already a normal number. The upper
    // bound leaves room for a rounding carry to raise the exponent by one without reaching
    // infinity.
    if (e >= 0 && e < Ieee<T>::max_exp - 2) {
        // Neither tiny nor too large: only the rounding, which raises nothing but inexact and rounded-up.
        const uint8_t mode = st->rounding_mode;
        return round_pack_tail<T>(sign, e, placed, round_increment<T>(sign, mode), mode, st);
    }
    // An x87 store that overflows or underflows with that exception unmasked writes nothing and reports that
    // exception alone: no inexact and no rounded-up bit.
    const uint16_t before = st->flags;
    // Clearing the flags separates what this rounding raises from what earlier operations left
    // behind; the older flags are merged back below.
    st->flags = 0;
    T z = round_pack(sign, int16_t(e), placed, st);
    uint16_t raised = st->flags;
    uint16_t unmasked = raised & uint16_t(~st->exception_masks) & (flag_overflow | flag_underflow);
    // With overflow unmasked, for example, overflow plus inexact is reduced to overflow alone.
    // When both exceptions are masked, everything raised is kept.
    if (unmasked) raised = unmasked;
    st->flags = before | raised;
    return z;
}

} // namespace

// For 1.0 the exponent becomes 0x3FFF - 0x3FF1 = 0xE and the integer bit moves from bit 63 to bit
// 14, leaving four bits below the 11-bit significand for rounding.
uint16_t extF80_to_f16(extFloat80M a, softfloat_status_t* st) {
    return narrow<uint16_t, softfloat_roundPackToF16, softfloat_commonNaNToF16UI>(
        a, {0x3FF1, 0x3FB1, 49}, default_nan16, 0x7C00, 15, st);
}
uint32_t extF80_to_f32(extFloat80M a, softfloat_status_t* st) {
    return narrow<uint32_t, softfloat_roundPackToF32, softfloat_commonNaNToF32UI>(
        a, {0x3F81, 0x2F81, 33}, default_nan32, 0x7F800000, 31, st);
}
// The integer bit moves only from bit 63 to bit 62, leaving ten rounding bits below the 53-bit
// significand; the one bit shifted out survives as the sticky bit.
uint64_t extF80_to_f64(extFloat80M a, softfloat_status_t* st) {
    return narrow<uint64_t, softfloat_roundPackToF64, softfloat_commonNaNToF64UI>(
        a, {0x3C01, 0x2C01, 1}, default_nan64, 0x7FF0000000000000ull, 63, st);
}

uint128 extF80_to_f128(extFloat80M a, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    if (unsupported80(se, sig)) {
        raise(st, flag_invalid);
        return default_nan128;
    }
    int32_t exp = exp80(se);
    if (exp == 0x7FFF && (sig << 1)) {
        commonNaN c;
        softfloat_extF80UIToCommonNaN(se, sig, &c, st);
        return softfloat_commonNaNToF128UI(&c);
    }
    // Both formats share the bias 0x3FFF and the same least exponent, so a true denormal keeps
    // exponent 0 and its fraction unchanged.
    if (!exp && sig) {
        raise(st, flag_denormal);
        // A pseudo-denormal carries its integer bit: it is the value at exponent 1, which the quadruple
        // format holds as a normal number.
        if (sig >> 63) exp = 1;
    }
    // The 63 fraction bits are split 48 and 15: bits 62 to 15 go into the high word below the
    // exponent, bits 14 to 0 to the top of the low word. Zeros and infinities take this path too,
    // as their fractions are zero.
    uint64_t high = uint64_t(sign80(se)) << 63 | uint64_t(exp) << 48 | ((sig << 1) >> 16);
    return {sig << 49, high};
}

// ---- To integers ----

namespace {

// Integer part and left-aligned fraction of a finite value whose exponent is at most 0x403E.
uint64_extra split_integer(int32_t exp, uint64_t sig) {
    if (exp >= 0x403E) return {0, sig};
    // Here shift runs from 63 down to 1, so both shifts are defined; exponent 0x403E would need a
    // shift by 64 and is handled above. For 2.5 (exponent 0x4000, significand 0xA000000000000000)
    // shift is 62, giving integer 2 and a fraction word of exactly one half, bit 63.
    if (exp >= 0x3FFF) {
        int shift = 0x403E - exp;
        return {sig << (64 - shift), sig >> shift};
    }
    // A value in [1/2, 1) has its significand already left-aligned as the fraction. Anything
    // smaller is below half, so a sticky 1 is enough for rounding.
    if (exp == 0x3FFE) return {sig, 0};
    return {uint64_t(sig != 0), 0};
}

} // namespace

int64_t extF80_to_i64(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    // Exponents above 0x403E mean a magnitude of at least 2^64, an infinity or a NaN. Magnitudes
    // from 2^63 up to 2^64 still go on to the rounding routine, since -2^63 is representable.
    if (unsupported80(se, sig) || exp > 0x403E) {
        raise(st, flag_invalid);
        return INT64_MIN;
    }
    uint64_extra parts = split_integer(exp, sig);
    return softfloat_roundToI64(sign80(se), parts.v, parts.extra, mode, exact, st);
}

uint64_t extF80_to_ui64(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    if (unsupported80(se, sig) || exp > 0x403E) {
        raise(st, flag_invalid);
        return ~uint64_t(0);
    }
    uint64_extra parts = split_integer(exp, sig);
    return softfloat_roundToUI64(sign80(se), parts.v, parts.extra, mode, exact, st);
}

int32_t extF80_to_i32(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    if (unsupported80(se, sig)) {
        raise(st, flag_invalid);
        return INT32_MIN;
    }
    // Shifting by this amount leaves the value in fixed point with 12 fraction bits: for 1.0 it is
    // 0x4032 - 0x3FFF = 51, and 2^63 >> 51 = 2^12.
    int32_t shift = 0x4032 - exp80(se);
    // From exponent 0x4032 on the shift stays at 1, which leaves bit 62 set and so stands for at
    // least 2^50. Large values, infinities and NaNs therefore all arrive far outside the 32-bit
    // range.
    if (shift < 1) shift = 1;
    bool invalid;
    return round_signed<int32_t>(sign80(se), shift_right_jam64(sig, uint32_t(shift)), 12, mode, exact, st,
                                 invalid);
}

uint32_t extF80_to_ui32(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    if (unsupported80(se, sig)) {
        raise(st, flag_invalid);
        return ~uint32_t(0);
    }
    int32_t shift = 0x4032 - exp80(se);
    if (shift < 1) shift = 1;
    return softfloat_roundToUI32(sign80(se), shift_right_jam64(sig, uint32_t(shift)), mode, exact, st);
}

namespace {

// Truncation toward zero: the integer part of a value with exponent below `limit`, or nothing when invalid.
struct Truncated {
    uint64_t magnitude;
    bool in_range;
};

Truncated truncate80(int32_t exp, uint64_t sig, int32_t limit, bool exact, softfloat_status_t* st) {
    if (exp < 0x3FFF) {
        if (exact && (exp || sig)) raise(st, flag_inexact);
        return {0, true};
    }
    // Infinities and NaNs end here as well, their exponent being above every limit used. No flag
    // is raised: the caller turns a false in_range into invalid.
    if (exp >= limit) return {0, false};
    int shift = 0x403E - exp;
    uint64_t magnitude = shift ? sig >> shift : sig;
    // The test of shift must come first, because at exponent 0x403E it is 0 and a shift by 64
    // would be undefined.
    if (exact && shift && (sig << (64 - shift))) raise(st, flag_inexact);
    return {magnitude, true};
}

} // namespace

int32_t extF80_to_i32_r_minMag(extFloat80M a, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    bool sign = sign80(se);
    if (!unsupported80(se, sig)) {
        // -2^31 has exponent 0x401E, which the limit below rejects, so it is taken first. The
        // integer part is the upper 32 bits, so -2147483648.75 also lands here, with its fraction
        // in the lower 32 bits.
        if (sign && exp == 0x401E && (sig >> 32) == 0x80000000) {
            if (exact && uint32_t(sig)) raise(st, flag_inexact);
            return INT32_MIN;
        }
        Truncated t = truncate80(exp, sig, 0x401E, exact, st);
        // Negating as unsigned wraps by definition: 5 becomes 0xFFFFFFFB, which is -5 as int32_t.
        if (t.in_range) return int32_t(sign ? -uint32_t(t.magnitude) : uint32_t(t.magnitude));
    }
    raise(st, flag_invalid);
    return INT32_MIN;
}

int64_t extF80_to_i64_r_minMag(extFloat80M a, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    bool sign = sign80(se);
    if (!unsupported80(se, sig)) {
        // At this exponent the significand has no fraction bits, so only exactly -2^63 fits and
        // nothing can be inexact.
        if (sign && exp == 0x403E && sig == int_bit) return INT64_MIN;
        Truncated t = truncate80(exp, sig, 0x403E, exact, st);
        if (t.in_range) return int64_t(sign ? -t.magnitude : t.magnitude);
    }
    raise(st, flag_invalid);
    return INT64_MIN;
}

uint32_t extF80_to_ui32_r_minMag(extFloat80M a, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    // A negative value is acceptable only when it truncates to zero: -0.75 gives 0, but -1.0 is
    // invalid.
    if (!unsupported80(se, sig) && (!sign80(se) || exp < 0x3FFF)) {
        Truncated t = truncate80(exp, sig, 0x401F, exact, st);
        if (t.in_range) return uint32_t(t.magnitude);
    }
    raise(st, flag_invalid);
    return ~uint32_t(0);
}

uint64_t extF80_to_ui64_r_minMag(extFloat80M a, bool exact, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    int32_t exp = exp80(se);
    if (!unsupported80(se, sig) && (!sign80(se) || exp < 0x3FFF)) {
        Truncated t = truncate80(exp, sig, 0x403F, exact, st);
        if (t.in_range) return t.magnitude;
    }
    raise(st, flag_invalid);
    return ~uint64_t(0);
}

// ---- From integers (exact) ----

namespace {

extFloat80M from_magnitude(bool sign, uint64_t magnitude) {
    if (!magnitude) return zero80(false);
    // The leading one moves to bit 63 and the exponent drops by the same count: 1 has 63 leading
    // zeros and gets 0x403E - 63 = 0x3FFF. A 64-bit significand holds every input, so nothing is
    // rounded.
    int shift = clz64(magnitude);
    return pack80(sign, 0x403E - shift, magnitude << shift);
}

} // namespace

extFloat80M i32_to_extF80(int32_t a) {
    // Widening before the unsigned negation gives INT32_MIN its true magnitude 2^31.
    return from_magnitude(a < 0, a < 0 ? -uint64_t(int64_t(a)) : uint64_t(a));
}
extFloat80M i64_to_extF80(int64_t a) {
    return from_magnitude(a < 0, a < 0 ? -uint64_t(a) : uint64_t(a));
}
extFloat80M ui32_to_extF80(uint32_t a) {
    return from_magnitude(false, a);
}
extFloat80M ui64_to_extF80(uint64_t a) {
    return from_magnitude(false, a);
}

// ---- From single and double precision (exact) ----

extFloat80M f32_to_extF80(uint32_t a, softfloat_status_t* st) {
    bool sign = sign32(a);
    int exp = exp32(a);
    uint32_t frac = frac32(a);
    if (exp == 0xFF) {
        if (frac) {
            commonNaN c;
            softfloat_f32UIToCommonNaN(a, &c, st);
            return softfloat_commonNaNToExtF80UI(&c);
        }
        return inf80(sign);
    }
    if (!exp) {
        if (!frac) return zero80(sign);
        raise(st, flag_denormal);
        exp16_sig32 n = softfloat_normSubnormalF32Sig(frac);
        // 0x3F80 is the bias difference 0x3FFF - 0x7F, and the shift takes bit 23 to bit 63. Every
        // single-precision denormal becomes a normal number: 2^-149 gets exponent 0x3F6A.
        return pack80(sign, n.exp + 0x3F80, uint64_t(n.sig) << 40);
    }
    return pack80(sign, exp + 0x3F80, uint64_t(frac | 0x00800000) << 40);
}

extFloat80M f64_to_extF80(uint64_t a, softfloat_status_t* st) {
    bool sign = sign64(a);
    int exp = exp64(a);
    uint64_t frac = frac64(a);
    if (exp == 0x7FF) {
        if (frac) {
            commonNaN c;
            softfloat_f64UIToCommonNaN(a, &c, st);
            return softfloat_commonNaNToExtF80UI(&c);
        }
        return inf80(sign);
    }
    if (!exp) {
        if (!frac) return zero80(sign);
        raise(st, flag_denormal);
        exp16_sig64 n = softfloat_normSubnormalF64Sig(frac);
        return pack80(sign, n.exp + 0x3C00, n.sig << 11);
    }
    // The fraction lacks its leading one, so the integer bit is added here; the normalized
    // denormal above already carries it.
    return pack80(sign, exp + 0x3C00, frac << 11 | int_bit);
}

} // namespace dravel
