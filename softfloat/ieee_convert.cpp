// SSE-style comparison, minimum and maximum, classification, and the conversions between half-, single- and
// double-precision and the integers.
#include "softfloat/ieee_format.h"

#include <limits>
#include <type_traits>

namespace dravel {
using namespace sf;

namespace {

// ---- Comparison ----

template <typename T> int compare(T a, T b, bool quiet, softfloat_status_t* st) {
    Fields<T> fa(a), fb(b);
    // NaNs are settled before anything else, so an unordered pair never reaches the denormal flag
    // below, even when the other operand is denormal.
    if (fa.is_nan() || fb.is_nan()) {
        constexpr T quiet_bit = T(T(1) << (Ieee<T>::frac_bits - 1));
        // A NaN with the top fraction bit clear is signalling and raises invalid even for a quiet
        // comparison; a quiet NaN raises it only when quiet is false.
        bool signalling = (fa.is_nan() && !(a & quiet_bit)) || (fb.is_nan() && !(b & quiet_bit));
        if (signalling || !quiet) raise(st, flag_invalid);
        return compare_unordered;
    }
    a = daz(a, st);
    b = daz(b, st);
    // Under denormals-are-zero the operands are already zeros here, so this flag is raised only
    // when denormals are honoured.
    if (Fields<T>(a).is_denormal() || Fields<T>(b).is_denormal()) raise(st, flag_denormal);
    constexpr T magnitude = T(~sign_bit<T>(true));
    // The second test ignores the signs, so +0 and -0 compare equal although their bits differ.
    if (a == b || !((a | b) & magnitude)) return compare_equal;
    bool sa = Fields<T>(a).sign, sb = Fields<T>(b).sign;
    if (sa != sb) return sa ? compare_less : compare_greater;
    // With equal signs the raw bits order by magnitude, and for negatives that order is reversed.
    // For -1.0f (0xBF800000) against -2.0f (0xC0000000), a < b holds as integers and sa is true,
    // so the result is greater.
    return ((a < b) != sa) ? compare_less : compare_greater;
}

// The second operand is returned whenever the comparison is not strictly in favour of a: for equal
// values, for zeros of either sign and when either operand is a NaN. Swapping the arguments
// therefore changes results. The comparison is the signalling kind, so a quiet NaN raises invalid
// too, and a denormal zeroed by daz is also returned as zero.
template <typename T> T max_min(T a, T b, bool take_max, softfloat_status_t* st) {
    a = daz(a, st);
    b = daz(b, st);
    int r = compare(a, b, false, st);
    return r == (take_max ? compare_greater : compare_less) ? a : b;
}

template <typename T> int classify(T a) {
    Fields<T> f(a);
    if (!f.exp) return f.frac ? class_denormal : class_zero;
    if (f.exp == Ieee<T>::max_exp) {
        // The top fraction bit alone tells a quiet NaN from a signalling one.
        if (f.frac) return (f.frac >> (Ieee<T>::frac_bits - 1)) ? class_quiet_nan : class_signaling_nan;
        return f.sign ? class_negative_inf : class_positive_inf;
    }
    return class_normal;
}

// ---- Between floating-point formats ----

template <typename From, typename To> To widen(From a, softfloat_status_t* st) {
    using FF = Ieee<From>;
    using FT = Ieee<To>;
    Fields<From> f(a);
    // A NaN travels through the common form, which carries it between formats of different widths;
    // the conversion to that form gets the status.
    if (f.is_nan()) {
        commonNaN c;
        FF::to_common(a, &c, st);
        return FT::from_common(&c);
    }
    if (f.is_inf()) return inf_of<To>(f.sign);
    // A denormal taken as zero returns before the denormal flag is raised.
    if (f.is_zero() || (f.is_denormal() && st->denormals_are_zero)) return sign_bit<To>(f.sign);
    if (f.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    From m = f.norm_sig(e);
    // The wider fraction holds every source bit, so nothing is rounded and the fields are packed
    // directly. For 1.5f the fraction 0x400000 moves up by 29 and the exponent becomes 127 + 1023
    // - 127 = 1023. The smallest single denormal gets e = -22 and hence exponent 874, a normal
    // double.
    To frac = To(To(m & Fields<From>::frac_mask) << (FT::frac_bits - FF::frac_bits));
    return To(sign_bit<To>(f.sign) | To(To(e + FT::bias - FF::bias) << FT::frac_bits) | frac);
}

// Unlike widen, this can lose bits and leave the exponent range, so finite non-zero values end in
// the target's round-and-pack, which does the only rounding.
template <typename From, typename To> To narrow(From a, softfloat_status_t* st) {
    using FF = Ieee<From>;
    using FT = Ieee<To>;
    Fields<From> f(a);
    if (f.is_nan()) {
        commonNaN c;
        FF::to_common(a, &c, st);
        return FT::from_common(&c);
    }
    if (f.is_inf()) return inf_of<To>(f.sign);
    if (f.is_zero() || (f.is_denormal() && st->denormals_are_zero)) return sign_bit<To>(f.sign);
    if (f.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    From m = f.norm_sig(e);
    // Moves the leading bit from the source's frac_bits to bits - 2 of the target, with the lost
    // bits kept as sticky. The distance is 22 from double to single, 9 from single to half and 38
    // from double to half.
    To sig = To(shift_right_jam64(uint64_t(m), uint32_t(FF::frac_bits - (FT::bits - 2))));
    // The exponent is one less than the biased one because the hidden bit is added into the
    // exponent field when packing: 1.0 passes 126 for single precision and comes out as 127.
    return FT::round_pack(f.sign, e - FF::bias + FT::bias - 1, sig, st);
}

// ---- To integers ----

// The magnitude of a finite value as a fixed-point number with 64 fraction bits, the dropped bits folded into
// bit 0. The caller has checked that the integer part fits in 64 bits.
template <typename T> u128 fixed64(const Fields<T>& f) {
    int32_t e;
    T m = f.norm_sig(e);
    // The value is m * 2^(e - bias - frac_bits), and the 64 fraction bits add 64 to that power.
    // For 1.5f the shift is 0 - 23 + 64 = 41, which leaves 1 in the high half and
    // 0x8000000000000000 in the low half.
    int shift = e - Ieee<T>::bias - Ieee<T>::frac_bits + 64;
    if (shift >= 0) return u128(m) << shift;
    // At such distances the whole significand lies below bit 0, so only the sticky bit remains.
    return -shift >= 127 ? u128(m != 0) : shift_right_jam128(u128(m), uint32_t(-shift));
}

// The result for an unrepresentable input: only the top bit set for signed types, all bits set for
// unsigned ones.
template <typename I> I invalid_int(softfloat_status_t* st) {
    raise(st, flag_invalid);
    return std::is_signed_v<I> ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// Conversions rounding by mode: the magnitude goes to the integer rounding primitive of the result width.
template <typename T, typename I>
I to_int(T a, uint8_t mode, bool exact, bool saturate, softfloat_status_t* st) {
    Fields<T> f(a);
    // Returning before the rounding means a zeroed denormal cannot be rounded up to 1 or reported
    // as inexact.
    if (st->denormals_are_zero && !f.exp) return 0;
    constexpr int width = sizeof(I) * 8;
    // Magnitudes from 2^16 up stop here, which keeps the 8-bit path's value with 8 fraction bits
    // well inside 32 bits. Smaller values that still exceed the 8-bit range go on to the rounding
    // primitive.
    if (width == 8 && f.exp - Ieee<T>::bias >= 16) {
        raise(st, flag_invalid);
        if (std::is_signed_v<I>) return I(saturate && !f.sign ? 127 : -128);
        return I(saturate && f.sign ? 0 : 255);
    }
    // The limit is what the fixed-point form can hold, not the range of I: 52 integer bits and 12
    // fraction bits fill 64 bits. A value such as 2^40 passes here and is left to the 32-bit
    // rounding primitive.
    if (f.exp == Ieee<T>::max_exp || f.exp - Ieee<T>::bias >= (width == 64 ? 64 : 52))
        return invalid_int<I>(st);
    if constexpr (width == 32) {
        // 12 fraction bits fit in 64 bits for every exponent that reaches here.
        int32_t e;
        const uint64_t m = f.norm_sig(e);
        // Scales the value by 2^12. For the double 1.5 the shift is 0 - 52 + 12 = -40 and sig
        // becomes 0x1800, which is 1.5 * 4096.
        const int shift = e - Ieee<T>::bias - Ieee<T>::frac_bits + 12;
        const uint64_t sig = shift >= 0 ? m << shift : shift_right_jam64(m, uint32_t(-shift));
        if constexpr (std::is_signed_v<I>)
            return softfloat_roundToI32(f.sign, sig, mode, exact, st);
        else
            return softfloat_roundToUI32(f.sign, sig, mode, exact, st);
    }
    u128 x = fixed64(f);
    if constexpr (width == 64) {
        if constexpr (std::is_signed_v<I>)
            return softfloat_roundToI64(f.sign, uint64_t(x >> 64), uint64_t(x), mode, exact, st);
        else
            return softfloat_roundToUI64(f.sign, uint64_t(x >> 64), uint64_t(x), mode, exact, st);
    } else {
        // Keeps 8 of the 64 fraction bits, the last one sticky: 2.5 becomes 0x280.
        uint32_t sig = uint32_t(shift_right_jam128(x, 56));
        if constexpr (std::is_signed_v<I>)
            return softfloat_roundToI8(f.sign, sig, mode, exact, saturate, st);
        else
            return softfloat_roundToUI8(f.sign, sig, mode, exact, saturate, st);
    }
}

// Truncating conversions with their own out-of-range results.
template <typename T, typename I> I to_int_trunc(T a, bool exact, bool saturate, softfloat_status_t* st) {
    using U = std::make_unsigned_t<I>;
    constexpr bool is_signed = std::is_signed_v<I>;
    constexpr int width = sizeof(I) * 8;
    Fields<T> f(a);
    // Zeros leave here, so fixed64 below normalises only non-zero significands.
    if (!f.exp && (st->denormals_are_zero || !f.frac)) return 0;
    bool nan = f.is_nan();
    bool fits = false;
    uint64_t magnitude = 0;
    bool dropped = false;
    // The bound is the precondition of fixed64. Infinities and larger values skip the block and
    // keep fits false.
    if (!nan && f.exp - Ieee<T>::bias < 64) {
        u128 x = fixed64(f);
        magnitude = uint64_t(x >> 64);
        // The sticky bit 0 from fixed64 makes this true even for a value far below 2^-64.
        dropped = uint64_t(x) != 0;
        uint64_t limit =
            width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; // largest unsigned magnitude
        if (is_signed) {
            uint64_t top = uint64_t(1) << (width - 1);
            // The negative range reaches one further than the positive one. For int8_t top is 128,
            // so -128.5 fits as -128 while 128.0 does not. The test is on the truncated magnitude,
            // so the fraction does not matter.
            fits = f.sign ? magnitude <= top : magnitude < top;
        } else {
            // A negative value fits an unsigned type only if it truncates to zero: -0.75 gives 0,
            // -1.0 is invalid.
            fits = f.sign ? magnitude == 0 : magnitude <= limit;
        }
    }
    if (fits) {
        if (dropped && exact) raise(st, flag_inexact);
        // Negating in the unsigned type lets the most negative value through without signed
        // overflow: magnitude 128 in uint8_t negates to 0x80, which is -128.
        return I(f.sign ? U(U(0) - U(magnitude)) : U(magnitude));
    }
    // An out-of-range input raises invalid only; the inexact flag belongs to the path above.
    raise(st, flag_invalid);
    if (is_signed) {
        if (nan) return saturate ? I(0) : std::numeric_limits<I>::min();
        if (!f.sign && saturate) return std::numeric_limits<I>::max();
        // Reached by negative overflow in either mode and by positive overflow without saturation.
        return std::numeric_limits<I>::min();
    }
    // Positive overflow gives the maximum in both modes; saturation changes only negative values
    // and NaNs.
    if (!f.sign && !nan) return std::numeric_limits<I>::max();
    return saturate ? I(0) : std::numeric_limits<I>::max();
}

// ---- From integers ----

template <typename T> T from_magnitude(bool sign, uint64_t magnitude, softfloat_status_t* st) {
    using F = Ieee<T>;
    // Zero has no leading bit to locate, and its result is always +0.
    if (!magnitude) return 0;
    int lead = 63 - clz64(magnitude);
    // Only magnitudes too wide for T are shifted, with a sticky bit; narrower ones stay in place
    // and norm_round_pack moves them up.
    int sh = lead - (F::bits - 2);
    T sig = T(sh > 0 ? shift_right_jam64(magnitude, uint32_t(sh)) : magnitude);
    // The base exponent is that of a leading bit at bits - 2, less one for the packing. For 2^40
    // in single precision sh is 10, sig is 2^30 and the exponent is 127 + 29 + 10 = 166, packed as
    // 167 = 127 + 40.
    return F::norm_round_pack(sign, F::bias + F::bits - 3 + (sh > 0 ? sh : 0), sig, st);
}
template <typename T> T from_signed(int64_t a, softfloat_status_t* st) {
    // The negation is done in unsigned arithmetic so that the smallest int64_t yields 2^63 without
    // overflow.
    return from_magnitude<T>(a < 0, a < 0 ? uint64_t(0) - uint64_t(a) : uint64_t(a), st);
}

} // namespace

// ---- Comparison, minimum and maximum, class ----
int f32_compare(uint32_t a, uint32_t b, bool quiet, softfloat_status_t* st) {
    return compare(a, b, quiet, st);
}
int f64_compare(uint64_t a, uint64_t b, bool quiet, softfloat_status_t* st) {
    return compare(a, b, quiet, st);
}
uint32_t f32_max(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return max_min(a, b, true, st);
}
uint32_t f32_min(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return max_min(a, b, false, st);
}
uint64_t f64_max(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return max_min(a, b, true, st);
}
uint64_t f64_min(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return max_min(a, b, false, st);
}
int f32_class(uint32_t a) {
    return classify(a);
}
int f64_class(uint64_t a) {
    return classify(a);
}

// ---- Between floating-point formats ----
uint64_t f32_to_f64(uint32_t a, softfloat_status_t* st) {
    return widen<uint32_t, uint64_t>(a, st);
}
uint32_t f64_to_f32(uint64_t a, softfloat_status_t* st) {
    return narrow<uint64_t, uint32_t>(a, st);
}
// Narrowing to half precision rounds through the half-precision rounding as every other narrowing does, but
// with flush-to-zero off: the processors' conversions (VCVTPS2PH, and VCVTSS2SH and VCVTSD2SH where they
// exist) keep a tiny result as a denormal whatever MXCSR.FTZ says.
template <typename T> uint16_t to_f16_unflushed(T a, softfloat_status_t* st) {
    // The copy starts with the flags already in *st, so writing back its flags keeps them. Only
    // the flags return, and the caller's flush_to_zero stays as it was.
    softfloat_status_t inner = *st;
    inner.flush_to_zero = 0;
    uint16_t z = narrow<T, uint16_t>(a, &inner);
    st->flags = inner.flags;
    return z;
}
uint16_t f32_to_f16(uint32_t a, softfloat_status_t* st) {
    return to_f16_unflushed(a, st);
}
uint16_t f64_to_f16(uint64_t a, softfloat_status_t* st) {
    return to_f16_unflushed(a, st);
}

// ---- To integers ----
int32_t f32_to_i32(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    // The false is the saturate argument, which to_int reads only for 8-bit results.
    return to_int<uint32_t, int32_t>(a, mode, exact, false, st);
}
int64_t f32_to_i64(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint32_t, int64_t>(a, mode, exact, false, st);
}
uint32_t f32_to_ui32(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint32_t, uint32_t>(a, mode, exact, false, st);
}
uint64_t f32_to_ui64(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint32_t, uint64_t>(a, mode, exact, false, st);
}
int8_t f32_to_i8(uint32_t a, uint8_t mode, bool exact, bool saturate, softfloat_status_t* st) {
    return to_int<uint32_t, int8_t>(a, mode, exact, saturate, st);
}
uint8_t f32_to_ui8(uint32_t a, uint8_t mode, bool exact, bool saturate, softfloat_status_t* st) {
    return to_int<uint32_t, uint8_t>(a, mode, exact, saturate, st);
}
int32_t f64_to_i32(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint64_t, int32_t>(a, mode, exact, false, st);
}
int64_t f64_to_i64(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint64_t, int64_t>(a, mode, exact, false, st);
}
uint32_t f64_to_ui32(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint64_t, uint32_t>(a, mode, exact, false, st);
}
uint64_t f64_to_ui64(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* st) {
    return to_int<uint64_t, uint64_t>(a, mode, exact, false, st);
}
int8_t f64_to_i8(uint64_t a, uint8_t mode, bool exact, bool saturate, softfloat_status_t* st) {
    return to_int<uint64_t, int8_t>(a, mode, exact, saturate, st);
}
uint8_t f64_to_ui8(uint64_t a, uint8_t mode, bool exact, bool saturate, softfloat_status_t* st) {
    return to_int<uint64_t, uint8_t>(a, mode, exact, saturate, st);
}

// Each use defines one exported function, named for example f32_to_i32_r_minMag. No rounding mode
// is taken, since the fraction is simply dropped.
#define DRAVEL_TRUNC(prefix, T, suffix, I)                                                                   \
    I prefix##_to_##suffix##_r_minMag(T a, bool exact, bool saturate, softfloat_status_t* st) {              \
        return to_int_trunc<T, I>(a, exact, saturate, st);                                                   \
    }
DRAVEL_TRUNC(f32, uint32_t, i32, int32_t)
DRAVEL_TRUNC(f32, uint32_t, i64, int64_t)
DRAVEL_TRUNC(f32, uint32_t, ui32, uint32_t)
DRAVEL_TRUNC(f32, uint32_t, ui64, uint64_t)
DRAVEL_TRUNC(f32, uint32_t, i8, int8_t)
DRAVEL_TRUNC(f32, uint32_t, ui8, uint8_t)
DRAVEL_TRUNC(f64, uint64_t, i32, int32_t)
DRAVEL_TRUNC(f64, uint64_t, i64, int64_t)
DRAVEL_TRUNC(f64, uint64_t, ui32, uint32_t)
DRAVEL_TRUNC(f64, uint64_t, ui64, uint64_t)
DRAVEL_TRUNC(f64, uint64_t, i8, int8_t)
DRAVEL_TRUNC(f64, uint64_t, ui8, uint8_t)
#undef DRAVEL_TRUNC

// ---- From integers ----
uint32_t i32_to_f32(int32_t a, softfloat_status_t* st) {
    return from_signed<uint32_t>(a, st);
}
uint32_t i64_to_f32(int64_t a, softfloat_status_t* st) {
    return from_signed<uint32_t>(a, st);
}
uint32_t ui32_to_f32(uint32_t a, softfloat_status_t* st) {
    return from_magnitude<uint32_t>(false, a, st);
}
uint32_t ui64_to_f32(uint64_t a, softfloat_status_t* st) {
    return from_magnitude<uint32_t>(false, a, st);
}
uint64_t i64_to_f64(int64_t a, softfloat_status_t* st) {
    return from_signed<uint64_t>(a, st);
}
uint64_t ui64_to_f64(uint64_t a, softfloat_status_t* st) {
    return from_magnitude<uint64_t>(false, a, st);
}
// A non-zero integer is at least 1 and so never tiny, which is why flush-to-zero needs no special
// handling here as it does in to_f16_unflushed.
uint16_t i32_to_f16(int32_t a, softfloat_status_t* st) {
    return from_signed<uint16_t>(a, st);
}
uint16_t i64_to_f16(int64_t a, softfloat_status_t* st) {
    return from_signed<uint16_t>(a, st);
}
uint16_t ui32_to_f16(uint32_t a, softfloat_status_t* st) {
    return from_magnitude<uint16_t>(false, a, st);
}
uint16_t ui64_to_f16(uint64_t a, softfloat_status_t* st) {
    return from_magnitude<uint16_t>(false, a, st);
}
// Exact: every 32-bit integer is a double.
uint64_t i32_to_f64(int32_t a) {
    // At most 32 significant bits enter a 53-bit significand, so nothing is dropped, and neither
    // the zeroed rounding mode nor the discarded flags matter.
    softfloat_status_t unused{};
    return from_signed<uint64_t>(a, &unused);
}
uint64_t ui32_to_f64(uint32_t a) {
    softfloat_status_t unused{};
    return from_magnitude<uint64_t>(false, a, &unused);
}

} // namespace dravel
