// The vector-extension scalar operations on single and double precision: rounding to a multiple of a power of
// two, exponent and mantissa extraction, scaling, range selection, minimum and maximum with a NaN rule, and
// the fraction. One template per operation serves both formats.
#include "softfloat/ieee_format.h"

namespace dravel {
using namespace sf;

namespace {

// Works directly on the raw bit patterns of the operands: each exported f32_ or f64_ function
// forwards to a template, and the width of its argument picks the format. Operands pass through
// daz, then NaNs, infinities and zeros are settled in an order that decides both the result and
// the flags, so that just finite values reach the arithmetic. The caller's status record is shared
// by all steps: it supplies the modes and masks and accumulates the flags. scalef and frc leave
// the final normalising and rounding to norm_round_pack, while range and minmax share select and
// with_sign.
template <typename T> constexpr T magnitude_of(T a) {
    return T(a & ~sign_bit<T>(true));
}
template <typename T> constexpr T one_of(bool sign) {
    return T(sign_bit<T>(sign) | T(T(Ieee<T>::bias) << Ieee<T>::frac_bits));
}
// Sets the top fraction bit, which marks a NaN as quiet; the sign and the rest of the payload
// stay.
template <typename T> constexpr T quiet_of(T a) {
    return T(a | (T(1) << (Ieee<T>::frac_bits - 1)));
}
template <typename T> bool is_snan(T a) {
    return Fields<T>(a).is_nan() && !(a & (T(1) << (Ieee<T>::frac_bits - 1)));
}

// a rounded to a multiple of 2^-M.
template <typename T> T round_to_int(T a, uint8_t scale, uint8_t mode, bool exact, softfloat_status_t* st) {
    using F = Ieee<T>;
    a = daz(a, st);
    Fields<T> f(a);
    // Only the low four bits of scale count, so the unit runs from 2^0 down to 2^-15.
    const int m = scale & 15;
    if (f.is_nan()) return F::propagate(a, a, st);
    // No bit of a lies below the unit: in single precision with m = 0 this holds from 2^23
    // upwards. Infinities leave here too, through their maximal exponent, so the NaN test has to
    // come first.
    if (f.exp + m >= F::bias + F::frac_bits || f.is_zero()) return a;
    T z; // as the unit does, a denormal operand is not reported here
    if (f.exp < F::bias - m) {
        // Below one unit: zero or one unit, by mode.
        const T unit = T(T(F::bias - m) << F::frac_bits);
        // The exponent of half a unit. With m = 0, 0.5 has this exponent and a zero fraction, a
        // tie that goes to the even neighbour 0, while 0.75 has fraction bits and becomes 1.
        const int half_exp = F::bias - m - 1;
        bool up = false;
        switch (mode) {
        case round_near_even:
            up = f.exp > half_exp || (f.exp == half_exp && f.frac);
            break;
        case round_near_max_mag:
            up = f.exp >= half_exp;
            break;
        case round_down:
            up = f.sign;
            break;
        case round_up:
            up = !f.sign;
            break;
        default:
            break;
        }
        z = T(sign_bit<T>(f.sign) | (up ? unit : T(0)));
    } else {
        // The bit of the encoding that weighs one unit. The two exponent tests above keep the
        // shift between 1 and frac_bits, so there is at least one bit to round off and last never
        // passes the hidden bit's position.
        const T last = T(T(1) << (F::bias + F::frac_bits - m - f.exp));
        const T round_mask = T(last - 1);
        z = a;
        switch (mode) {
        case round_near_even:
            // A carry out of the fraction runs into the exponent field, which is the correct
            // encoding of the next power of two. In single precision with m = 0, 2.5 (0x40200000)
            // plus half a unit is 0x40400000, and clearing last for the tie gives 2.0; 3.5 carries
            // to 0x40800000, which is 4.0.
            z = T(z + (last >> 1));
            // When the unit is the hidden bit, the kept value is odd: a tie rounds up.
            if ((a & round_mask) == (last >> 1) && last != Fields<T>::hidden) z &= T(~last);
            break;
        case round_near_max_mag:
            z = T(z + (last >> 1));
            break;
        default:
            // Adding the whole mask moves any value with bits below the unit to the next multiple
            // and leaves an exact multiple alone. Truncation adds nothing, and the masking below
            // does the work.
            if (rounds_away(f.sign, mode)) z = T(z + round_mask);
            break;
        }
        z &= T(~round_mask);
    }
    // The caller's exact argument decides whether a changed value is reported; it does not alter
    // the result.
    if (exact && z != a) raise(st, flag_inexact);
    return z;
}

// Returns the exponent of |a| as a floating-point number: both 10.0 and -10.0 give 3.0, since 10 =
// 1.25 * 2^3. Zero gives minus infinity and an infinity of either sign gives plus infinity,
// without a flag.
template <typename T> T get_exp(T a, softfloat_status_t* st) {
    using F = Ieee<T>;
    a = daz(a, st);
    Fields<T> f(a);
    if (f.is_nan()) return F::propagate(a, a, st);
    if (f.is_inf()) return inf_of<T>(false);
    if (f.is_zero()) return inf_of<T>(true);
    if (f.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    f.norm_sig(e);
    // The exponent is a small integer that single precision holds exactly, so the conversion gets
    // a scratch record and the caller's flags are left alone.
    softfloat_status_t exact{};
    int32_t unbiased = e - F::bias;
    if constexpr (F::bits == 32)
        return i32_to_f32(unbiased, &exact);
    else
        return i32_to_f64(unbiased);
}

// Keeps the fraction bits and replaces the exponent, so no rounding occurs. Bit 0 of sign_control
// forces a positive result; bit 1 makes a negative operand invalid.
template <typename T> T get_mant(T a, softfloat_status_t* st, int sign_control, int interval) {
    using F = Ieee<T>;
    a = daz(a, st);
    Fields<T> f(a);
    if (f.is_nan()) return F::propagate(a, a, st);
    const bool sign = (sign_control & 1) ? false : f.sign;
    // Zero is settled before the negative test, so -0 never raises invalid, whereas minus infinity
    // does when bit 1 is set. Both zero and infinity give one in magnitude, whatever the interval.
    if (f.is_zero()) return one_of<T>(sign);
    if (f.sign && (sign_control & 2)) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (f.is_inf()) return one_of<T>(sign);
    if (f.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    T m = f.norm_sig(e);
    const T frac = T(m & Fields<T>::frac_mask);
    int32_t exp = F::bias;
    switch (interval & 3) {
    case 1:
        // The range is [1/2, 2), chosen so that the power of two removed is even: 10.0 = 1.25 *
        // 2^3 has an odd exponent and gives 0.625, which is 10 / 2^4.
        exp = ((e - F::bias) & 1) ? F::bias - 1 : F::bias;
        break;
    case 2:
        exp = F::bias - 1;
        break;
    case 3:
        // The range is [3/4, 3/2): a significand of 1.5 or more is halved, so 1.75 gives 0.875
        // while 1.25 stays.
        exp = (frac >> (F::frac_bits - 1)) ? F::bias - 1 : F::bias;
        break;
    default:
        break;
    }
    return T(sign_bit<T>(sign) | T(T(exp) << F::frac_bits) | frac);
}

// Computes a * 2^floor(b), with a single rounding at the end.
template <typename T> T scalef(T a, T b, softfloat_status_t* st) {
    using F = Ieee<T>;
    // Large enough to push any non-zero finite a past either end of its format: single precision
    // spans fewer than 278 powers of two from its smallest denormal to overflow, double precision
    // fewer than 2099. Limiting n also keeps the exponent sum small.
    constexpr int32_t limit = F::bits == 32 ? 512 : 4096;
    a = daz(a, st);
    b = daz(b, st);
    Fields<T> fa(a), fb(b);
    if (fb.is_nan() || is_snan(a)) return F::propagate(a, b, st);
    if (fa.is_nan()) {
        // An infinite b overrides a quiet NaN in a: the result is +0 or plus infinity, with no
        // flag. A signalling a has already left above.
        if (fb.is_inf()) return fb.sign ? T(0) : inf_of<T>(false);
        return F::propagate(a, a, st);
    }
    // As the unit does, only a denormal a is reported.
    if (fa.is_denormal()) raise(st, flag_denormal);
    if (fa.is_zero()) {
        if (fb.is_inf() && !fb.sign) {
            raise(st, flag_invalid);
            return F::default_nan;
        }
        return a;
    }
    if (fa.is_inf()) {
        if (fb.is_inf() && fb.sign) {
            raise(st, flag_invalid);
            return F::default_nan;
        }
        return a;
    }
    if (fb.is_inf()) return fb.sign ? sign_bit<T>(fa.sign) : inf_of<T>(fa.sign);
    // floor(b), limited: magnitudes below 1 give 0 or -1.
    int32_t n;
    if (fb.exp < F::bias) {
        n = fb.sign && !fb.is_zero() ? -1 : 0;
    } else if (fb.exp - F::bias >= 14) {
        // From 2^14 on, |b| exceeds either limit, so it is not converted; this also keeps the
        // shift below positive and the integer part within int32_t.
        n = fb.sign ? -limit : limit;
    } else {
        int32_t eb;
        T mb = fb.norm_sig(eb);
        int shift = F::frac_bits - (eb - F::bias);
        int32_t whole = int32_t(mb >> shift);
        bool fraction = (mb & ((T(1) << shift) - 1)) != 0;
        // Truncation is already the floor for a positive b; a negative b with a fraction needs one
        // more step down. For b = -2.5, whole is 2 and fraction is true, so n = -3.
        n = fb.sign ? -whole - int32_t(fraction) : whole;
        if (n > limit) n = limit;
        if (n < -limit) n = -limit;
    }
    int32_t ea;
    T ma = fa.norm_sig(ea);
    // The hidden bit moves to bit bits - 2 (bit 30 in single precision), and the exponent passed
    // is one below the biased exponent of that position. frc relies on the same convention.
    return F::norm_round_pack(fa.sign, ea - 1 + n, T(ma << (F::bits - 2 - F::frac_bits)), st);
}

// The selected value's sign, or a sign by control: 0 the sign of a, 1 the selection's, 2 positive, 3
// negative.
template <typename T> T with_sign(T z, T a, int sign_control) {
    switch (sign_control & 3) {
    case 0:
        // The sign is that of a even when b was selected: the maximum of -1.0 and 3.0 comes out as
        // -3.0.
        return T(magnitude_of(z) | (a & sign_bit<T>(true)));
    case 1:
        return z;
    case 2:
        return magnitude_of(z);
    default:
        return T(magnitude_of(z) | sign_bit<T>(true));
    }
}

// The order of values, with -0 below +0; by magnitude, equal magnitudes order by sign as well.
template <typename T> bool less_value(T a, T b) {
    bool sa = Fields<T>(a).sign, sb = Fields<T>(b).sign;
    if (sa != sb) return sa;
    return sa ? magnitude_of(a) > magnitude_of(b) : magnitude_of(a) < magnitude_of(b);
}
template <typename T> T select(T a, T b, bool take_max, bool by_magnitude) {
    bool a_less;
    if (by_magnitude && magnitude_of(a) != magnitude_of(b))
        a_less = magnitude_of(a) < magnitude_of(b);
    else
        a_less = less_value(a, b);
    return (a_less != take_max) ? a : b;
}

template <typename T>
T range(T a, T b, bool take_max, bool by_magnitude, int sign_control, softfloat_status_t* st) {
    // A signalling NaN wins over anything, a's first, even over a quiet NaN a; its sign stays.
    if (is_snan(a) || is_snan(b)) {
        raise(st, flag_invalid);
        return quiet_of(is_snan(a) ? a : b);
    }
    a = daz(a, st);
    b = daz(b, st);
    Fields<T> fa(a), fb(b);
    // A quiet NaN gives way to the other operand (a when both are NaNs); the sign control applies to the
    // chosen operand as to any other result, as the unit does.
    if (fa.is_nan()) return with_sign(fb.is_nan() ? a : b, a, sign_control);
    if (fb.is_nan()) return with_sign(a, a, sign_control);
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    return with_sign(select(a, b, take_max, by_magnitude), a, sign_control);
}

// Bit 0 of op asks for the maximum, bit 1 compares by magnitude. With nan_rule a NaN operand makes
// the result a NaN, a signalling one taking precedence; without it a number wins over a NaN.
template <typename T> T minmax(T a, T b, int op, int sign_control, bool nan_rule, softfloat_status_t* st) {
    a = daz(a, st);
    b = daz(b, st);
    Fields<T> fa(a), fb(b);
    const bool sa = is_snan(a), sb = is_snan(b);
    // Raised before the choice of result, so a signalling NaN is reported even when the number is
    // returned.
    if (sa || sb) raise(st, flag_invalid);
    if (fa.is_nan() || fb.is_nan()) {
        if (nan_rule) {
            if (sa) return quiet_of(a);
            if (sb) return quiet_of(b);
            return fa.is_nan() ? quiet_of(a) : quiet_of(b);
        }
        if (!fb.is_nan()) return b;
        if (!fa.is_nan()) return a;
        return (sb && !sa) ? quiet_of(b) : quiet_of(a);
    }
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    return with_sign(select(a, b, op & 1, op & 2), a, sign_control);
}

// Returns what is left of a after truncation towards zero, with the sign of a: -5.75 gives -0.75.
template <typename T> T frc(T a, softfloat_status_t* st) {
    using F = Ieee<T>;
    const bool dazed = st->denormals_are_zero && Fields<T>(a).is_denormal();
    a = daz(a, st);
    Fields<T> f(a);
    if (f.is_nan()) return F::propagate(a, a, st);
    if (f.is_inf()) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (f.is_zero() || f.exp >= F::bias + F::frac_bits) {
        if (dazed || f.is_zero()) return a;
        // A non-zero integer leaves an exact zero, whose sign follows the rounding mode as in x -
        // x: negative only when rounding down.
        return sign_bit<T>(st->rounding_mode == round_down);
    }
    if (f.exp < F::bias) {
        if (!f.is_denormal()) return a;
        raise(st, flag_denormal);
        // The result is tiny but exact, so with underflow masked it is flagged only if it is
        // flushed to zero; with underflow unmasked, being tiny is enough.
        if (underflow_masked(st)) {
            if (st->flush_to_zero) {
                raise(st, flag_underflow | flag_inexact);
                return sign_bit<T>(f.sign);
            }
        } else {
            raise(st, flag_underflow);
        }
        return a;
    }
    const int int_bits = f.exp - F::bias; // bits of the integer part below the hidden bit
    // Shifts the integer bits out above the fraction field. For 5.75 in single precision int_bits
    // is 2 and the field becomes 0x600000, that is 0.75 * 2^23.
    const T fraction = T((f.frac << int_bits) & Fields<T>::frac_mask);
    if (!fraction) return sign_bit<T>(st->rounding_mode == round_down);
    // fraction * 2^-frac_bits, exact: normalise it.
    return F::norm_round_pack(f.sign, F::bias - 1 + F::bits - 2 - F::frac_bits, fraction, st);
}

} // namespace

// The rounding mode is this argument, not the one in the status record. The template type is
// deduced from a, so the parameter type selects the format.
uint32_t f32_roundToInt(uint32_t a, uint8_t scale, uint8_t mode, bool exact, softfloat_status_t* st) {
    return round_to_int(a, scale, mode, exact, st);
}
uint64_t f64_roundToInt(uint64_t a, uint8_t scale, uint8_t mode, bool exact, softfloat_status_t* st) {
    return round_to_int(a, scale, mode, exact, st);
}
uint32_t f32_getExp(uint32_t a, softfloat_status_t* st) {
    return get_exp(a, st);
}
uint64_t f64_getExp(uint64_t a, softfloat_status_t* st) {
    return get_exp(a, st);
}
uint32_t f32_getMant(uint32_t a, softfloat_status_t* st, int sign_control, int interval) {
    return get_mant(a, st, sign_control, interval);
}
uint64_t f64_getMant(uint64_t a, softfloat_status_t* st, int sign_control, int interval) {
    return get_mant(a, st, sign_control, interval);
}
uint32_t f32_scalef(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return scalef(a, b, st);
}
uint64_t f64_scalef(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return scalef(a, b, st);
}
uint32_t f32_range(uint32_t a, uint32_t b, bool take_max, bool by_magnitude, int sign_control,
                   softfloat_status_t* st) {
    return range(a, b, take_max, by_magnitude, sign_control, st);
}
uint64_t f64_range(uint64_t a, uint64_t b, bool take_max, bool by_magnitude, int sign_control,
                   softfloat_status_t* st) {
    return range(a, b, take_max, by_magnitude, sign_control, st);
}
// Only the low two bits of op and of sign_control are read.
uint32_t f32_minmax(uint32_t a, uint32_t b, int op, int sign_control, bool nan_rule, softfloat_status_t* st) {
    return minmax(a, b, op, sign_control, nan_rule, st);
}
uint64_t f64_minmax(uint64_t a, uint64_t b, int op, int sign_control, bool nan_rule, softfloat_status_t* st) {
    return minmax(a, b, op, sign_control, nan_rule, st);
}
// The status record has to be set up beforehand: besides collecting flags, it supplies the
// rounding mode, the underflow mask and both denormal controls.
uint32_t f32_frc(uint32_t a, softfloat_status_t* st) {
    return frc(a, st);
}
uint64_t f64_frc(uint64_t a, softfloat_status_t* st) {
    return frc(a, st);
}

} // namespace dravel
