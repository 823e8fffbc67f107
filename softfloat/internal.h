// Field helpers and inline primitives shared by the library's sources. Nothing here is exported.
#pragma once

#include "softfloat/softfloat.h"

#include <bit>
#include <limits>
#include <type_traits>
#include <utility>

namespace dravel::sf {

using u128 = unsigned __int128;

// ---- 80-bit fields ----
inline constexpr uint64_t int_bit = 0x8000000000000000ull;
inline constexpr uint64_t quiet_bit80 = 0xC000000000000000ull;

inline constexpr int32_t exp80(uint16_t se) {
    return se & 0x7FFF;
}
inline constexpr bool sign80(uint16_t se) {
    return se >> 15;
}
inline constexpr uint16_t se80(bool sign, int32_t exp) {
    return uint16_t((unsigned(sign) << 15) | unsigned(exp));
}
inline constexpr extFloat80M pack80(bool sign, int32_t exp, uint64_t sig) {
    return {sig, se80(sign, exp)};
}
// Non-zero exponent with the integer bit clear: unnormal, pseudo-infinity or pseudo-NaN.
inline constexpr bool unsupported80(uint16_t se, uint64_t sig) {
    return exp80(se) != 0 && !(sig >> 63);
}
inline constexpr bool nan80(uint16_t se, uint64_t sig) {
    return exp80(se) == 0x7FFF && (sig << 1) != 0;
}
inline constexpr bool snan80(uint16_t se, uint64_t sig) {
    return exp80(se) == 0x7FFF && !(sig & 0x4000000000000000ull) && (sig & 0x3FFFFFFFFFFFFFFFull);
}
inline constexpr extFloat80M default_nan80{quiet_bit80, 0xFFFF};
inline constexpr extFloat80M inf80(bool sign) {
    return pack80(sign, 0x7FFF, int_bit);
}
inline constexpr extFloat80M zero80(bool sign) {
    return pack80(sign, 0, 0);
}

// ---- IEEE fields ----
inline constexpr bool sign16(uint16_t a) {
    return a >> 15;
}
inline constexpr int exp16(uint16_t a) {
    return (a >> 10) & 0x1F;
}
inline constexpr uint16_t frac16(uint16_t a) {
    return a & 0x3FF;
}
inline constexpr bool sign32(uint32_t a) {
    return a >> 31;
}
inline constexpr int exp32(uint32_t a) {
    return (a >> 23) & 0xFF;
}
inline constexpr uint32_t frac32(uint32_t a) {
    return a & 0x007FFFFF;
}
inline constexpr bool sign64(uint64_t a) {
    return a >> 63;
}
inline constexpr int exp64(uint64_t a) {
    return int((a >> 52) & 0x7FF);
}
inline constexpr uint64_t frac64(uint64_t a) {
    return a & 0x000FFFFFFFFFFFFFull;
}
inline constexpr bool sign128(uint64_t high) {
    return high >> 63;
}
inline constexpr int32_t exp128(uint64_t high) {
    return int32_t((high >> 48) & 0x7FFF);
}
inline constexpr uint64_t frac128_high(uint64_t high) {
    return high & 0x0000FFFFFFFFFFFFull;
}

inline constexpr uint16_t default_nan16 = 0xFE00;
inline constexpr uint32_t default_nan32 = 0xFFC00000;
inline constexpr uint64_t default_nan64 = 0xFFF8000000000000ull;
inline constexpr uint128 default_nan128{0, 0xFFFF800000000000ull};

// ---- Status helpers ----
inline constexpr bool nearest(uint8_t mode) {
    return mode == round_near_even || mode == round_near_max_mag;
}
// The directed mode that increases the magnitude of a result with this sign.
inline constexpr bool rounds_away(bool sign, uint8_t mode) {
    return sign ? mode == round_down : mode == round_up;
}
inline bool overflow_masked(const softfloat_status_t* st) {
    return st->exception_masks & flag_overflow;
}
inline bool underflow_masked(const softfloat_status_t* st) {
    return st->exception_masks & flag_underflow;
}
inline void raise(softfloat_status_t* st, uint16_t flags) {
    st->flags |= flags;
}
// An inexact 80-bit rounding: the rounded-up bit describes only the last inexact rounding.
inline void inexact80(softfloat_status_t* st) {
    st->flags = uint16_t((st->flags & ~flag_rounded_up) | flag_inexact);
}

// ---- Bit primitives ----
inline int clz64(uint64_t a) {
    return a ? __builtin_clzll(a) : 64;
}
inline int clz32(uint32_t a) {
    return a ? __builtin_clz(a) : 32;
}

// Quadruple-precision widths. One passed as an argument above 129 would place the rounding unit below the
// significand; 129 already keeps all 113 bits.
inline uint8_t argument_width(uint8_t width) {
    return width > 129 ? 129 : width;
}
// A width taken from the status record follows the 80-bit rule: 32, 64 or 80, anything else acts as 80, so a
// status can never select a shortened significand.
inline uint8_t status_width(const softfloat_status_t* st) {
    uint8_t p = st->rounding_precision;
    return p == 32 || p == 64 ? p : 80;
}

// The sticky bit collects exactly the bits shifted out, so a shift by 0 leaves the value alone.
inline uint64_t shift_right_jam64(uint64_t a, uint32_t dist) {
    return dist < 63 ? a >> dist | uint64_t((a & ((uint64_t(1) << dist) - 1)) != 0) : uint64_t(a != 0);
}
inline uint32_t shift_right_jam32(uint32_t a, uint32_t dist) {
    return dist < 31 ? a >> dist | uint32_t((a & ((uint32_t(1) << dist) - 1)) != 0) : uint32_t(a != 0);
}
inline uint64_extra shift_right_jam64_extra(uint64_t a, uint64_t extra, uint32_t dist) {
    uint64_extra z;
    if (dist == 0) {
        z.v = a;
        z.extra = extra;
    } else if (dist < 64) {
        z.v = a >> dist;
        z.extra = a << (-dist & 63);
    } else {
        z.v = 0;
        z.extra = dist == 64 ? a : uint64_t(a != 0);
    }
    z.extra |= uint64_t(extra != 0);
    return z;
}
// 128-bit right shift with every shifted-out 1 folded into bit 0.
inline u128 shift_right_jam128(u128 a, uint32_t dist) {
    if (dist == 0) return a;
    if (dist < 127) return a >> dist | u128((a << (128 - dist)) != 0);
    return u128(a != 0);
}
inline uint128 to_pair(u128 a) {
    return {uint64_t(a), uint64_t(a >> 64)};
}
inline u128 from_pair(uint64_t high, uint64_t low) {
    return u128(high) << 64 | low;
}

// Normalise an 80-bit denormal significand: the exponent becomes 1 - shift (a pseudo-denormal keeps 1).
struct Norm80 {
    int32_t exp;
    uint64_t sig;
};
inline Norm80 norm_denormal80(uint64_t sig) {
    int shift = clz64(sig);
    return {1 - shift, sig << shift};
}

// 128-by-64-bit division for hosts without a 128-by-64-bit divide instruction: any non-zero divisor, the
// high word of the numerator below it (so that the quotient fits in 64 bits). A numerator that fits in 64
// bits (the single-precision quotients) takes one 64-bit hardware division. Otherwise the divisor and the
// numerator are shifted left until the divisor's bit 63 is set, which leaves the quotient unchanged and the
// remainder shifted by as much, and the quotient is developed in two steps of schoolbook division in 32-bit
// digits. Each digit is estimated with one 64-by-32-bit hardware division from the top digit of the
// normalised divisor, which is at least 2^31, so the estimate is at most two above the digit and at most two
// corrections follow. `corrections` receives the most that either digit took.
inline uint64_t div128by64_digits(u128 n, uint64_t d, uint64_t& remainder, unsigned& corrections) {
    if (uint64_t(n >> 64) == 0) {
        corrections = 0;
        remainder = uint64_t(n) % d;
        return uint64_t(n) / d;
    }
    constexpr uint64_t base = uint64_t(1) << 32;
    const int shift = std::countl_zero(d);
    d <<= shift;
    n <<= shift;
    const uint64_t d1 = d >> 32, d0 = d & 0xFFFFFFFF;
    const uint64_t n1 = uint64_t(n >> 64), n0 = uint64_t(n);
    const uint64_t n0_high = n0 >> 32, n0_low = n0 & 0xFFFFFFFF;
    uint64_t q1 = n1 / d1;
    uint64_t rest = n1 - q1 * d1;
    unsigned high_steps = 0, low_steps = 0;
    while (q1 >= base || q1 * d0 > (rest << 32 | n0_high)) {
        ++high_steps;
        --q1;
        rest += d1;
        if (rest >= base) break;
    }
    const uint64_t mid = (n1 << 32 | n0_high) - q1 * d;
    uint64_t q0 = mid / d1;
    rest = mid - q0 * d1;
    while (q0 >= base || q0 * d0 > (rest << 32 | n0_low)) {
        ++low_steps;
        --q0;
        rest += d1;
        if (rest >= base) break;
    }
    remainder = ((mid << 32 | n0_low) - q0 * d) >> shift;
    corrections = high_steps > low_steps ? high_steps : low_steps;
    return q1 << 32 | q0;
}
inline uint64_t div128by64_digits(u128 n, uint64_t d, uint64_t& remainder) {
    unsigned corrections;
    return div128by64_digits(n, d, remainder, corrections);
}

// The library takes its portable forms on every host when it is built with DRAVEL_SOFTFLOAT_PORTABLE, so
// that an x86-64 run checks the paths that only other hosts take.
#if defined(__x86_64__) && !defined(DRAVEL_SOFTFLOAT_PORTABLE)
#define DRAVEL_SOFTFLOAT_X86_64 1
#else
#define DRAVEL_SOFTFLOAT_X86_64 0
#endif

inline uint64_t div128by64(u128 n, uint64_t d, uint64_t& remainder) {
#if DRAVEL_SOFTFLOAT_X86_64
    uint64_t q, r;
    asm("divq %[d]" : "=a"(q), "=d"(r) : [d] "r"(d), "a"(uint64_t(n)), "d"(uint64_t(n >> 64)) : "cc");
    remainder = r;
    return q;
#else
    return div128by64_digits(n, d, remainder);
#endif
}

// The reciprocal square root estimate (see softfloat_approxRecipSqrt32_1), inline for the square roots.
inline uint32_t approx_recip_sqrt32(unsigned odd_exponent, uint32_t a) {
    unsigned index = ((a >> 27) & 0xE) + odd_exponent;
    uint32_t eps = (a >> 12) & 0xFFFF;
    uint32_t r0 = uint16_t(softfloat_approxRecipSqrt_1k0s[index] -
                           ((uint32_t(softfloat_approxRecipSqrt_1k1s[index]) * eps) >> 20));
    uint32_t e = r0 * r0;
    if (!odd_exponent) e <<= 1;
    uint32_t sigma = ~uint32_t((uint64_t(e) * a) >> 23);
    uint32_t r = (r0 << 16) + uint32_t((uint64_t(r0) * sigma) >> 25);
    uint32_t sq = uint32_t((uint64_t(sigma) * sigma) >> 32);
    r += uint32_t((uint64_t(uint32_t((r >> 1) + (r >> 3) - (r0 << 14))) * sq) >> 48);
    if (!(r & 0x80000000)) r = 0x80000000;
    return r;
}

// floor(sqrt(n)) for n in [2^48, 2^50) and whether the root is inexact, from the host's double root. n is
// exact in a double; its root lies in [2^24, 2^25 - 2^-26], where a double's unit in the last place is 2^-28.
// A root that is not an integer is at least 2^-26 from every integer (|n - k^2| >= 1), so a host root y
// within one unit in the last place, in any rounding, has the same integer part, and y is an integer exactly
// when the root is. Both are read from y's bits: the significand with its leading bit at 52 holds the integer
// part above bit 28 and the fraction below.
struct Root50 {
    uint64_t root;
    bool inexact;
};
inline Root50 root50(uint64_t n) {
    constexpr int fraction_bits = 52 - 24;
    const uint64_t y = std::bit_cast<uint64_t>(__builtin_sqrt(double(int64_t(n))));
    return {((y & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52)) >> fraction_bits,
            (y & ((uint64_t(1) << fraction_bits) - 1)) != 0};
}

// ---- Rounding to integers (round_int.cpp, and in line for the 80-bit conversions) ----

// Rounds a magnitude with `bits` fraction bits to an integer of at most `width` bits. Flags other than
// invalid are applied by the caller once the result is known to be valid.
struct FixedRound {
    uint64_t magnitude;
    bool fits;
    bool inexact;
    bool grew;
};

inline FixedRound round_fixed(uint64_t sig, int bits, int width, uint8_t mode, bool sign) {
    const uint64_t one = uint64_t(1) << bits;
    const uint64_t frac_mask = one - 1;
    const uint64_t half = one >> 1;
    const uint64_t increment = nearest(mode) ? half : rounds_away(sign, mode) ? frac_mask : 0;
    const uint64_t frac = sig & frac_mask;
    const uint64_t sum = sig + increment;
    FixedRound r;
    r.fits = sum >= sig && (sum >> bits) >> width == 0;
    r.magnitude = sum >> bits;
    if (mode == round_near_even && frac == half) r.magnitude &= ~uint64_t(1);
    r.inexact = frac != 0;
    r.grew = r.magnitude > (sig >> bits);
    return r;
}

inline void apply_inexact(bool inexact, bool grew, bool exact, softfloat_status_t* st) {
    if (!inexact) return;
    if (exact) raise(st, flag_inexact);
    if (grew) raise(st, flag_rounded_up);
}

// Signed result of `width` bits from a rounded magnitude; invalid when the sign does not survive.
template <typename I> inline bool signed_result(bool sign, uint64_t magnitude, I& out) {
    using U = std::make_unsigned_t<I>;
    U m = U(magnitude);
    out = I(sign ? U(-m) : m);
    return !(out && ((out < 0) != sign));
}

template <typename I>
inline I round_signed(bool sign, uint64_t sig, int bits, uint8_t mode, bool exact, softfloat_status_t* st,
                      bool& invalid) {
    FixedRound r = round_fixed(sig, bits, sizeof(I) * 8, mode, sign);
    I z = 0;
    invalid = !r.fits || !signed_result<I>(sign, r.magnitude, z);
    if (invalid) {
        raise(st, flag_invalid);
        return std::numeric_limits<I>::min();
    }
    apply_inexact(r.inexact, r.grew, exact, st);
    return z;
}

// A denormal operand that an operation consumes: flag it and normalise it in place.
inline void take_denormal80(int32_t& exp, uint64_t& sig, softfloat_status_t* st) {
    raise(st, flag_denormal);
    Norm80 n = norm_denormal80(sig);
    exp = n.exp;
    sig = n.sig;
}

// ---- Rounding of 80-bit results (the status supplies masks and flags) ----
// Every case, out of line (round_pack.cpp); round_pack80() below takes the exponents where neither
// overflow nor underflow can happen inline, through the same two finishing steps.
extFloat80M round_pack80_general(bool sign, int32_t exp, uint64_t sig, uint64_t extra, uint8_t precision,
                                 uint8_t mode, softfloat_status_t* st);
inline constexpr bool round_pack80_in_range(int32_t exp) {
    return exp >= 1 && exp <= 0x7FFD;
}
// The last step of an 80-bit rounding at full precision, with e inside the exponent range.
inline extFloat80M finish80(bool sign, int32_t e, uint64_t sig, uint64_t extra, bool increment, uint8_t mode,
                            softfloat_status_t* st) {
    if (extra) inexact80(st);
    if (!increment) return pack80(sign, sig ? e : 0, sig);
    if (sig == ~uint64_t(0)) {
        raise(st, flag_rounded_up);
        return pack80(sign, e + 1, int_bit);
    }
    uint64_t rounded = sig + 1;
    if (mode == round_near_even && extra == int_bit) rounded &= ~uint64_t(1);
    if (rounded > sig) raise(st, flag_rounded_up);
    return pack80(sign, e, rounded);
}
inline bool increments80(bool sign, uint64_t extra, uint8_t mode) {
    return nearest(mode) ? bool(extra >> 63) : rounds_away(sign, mode) && extra;
}
// The rounding mask of 53 or 24 significant bits.
inline constexpr uint64_t reduced_mask80(uint8_t precision) {
    return precision == 64 ? 0x7FF : 0xFFFFFFFFFFull;
}
inline constexpr uint64_t reduced_increment80(bool sign, uint64_t mask, uint8_t mode) {
    return nearest(mode) ? (mask >> 1) + 1 : rounds_away(sign, mode) ? mask : 0;
}
// The last step of a rounding to 53 or 24 bits (sig with its sticky bit folded in), with e inside the
// exponent range or biased into it.
inline extFloat80M finish80_reduced(bool sign, int32_t e, uint64_t sig, uint64_t mask, uint64_t increment,
                                    uint8_t mode, softfloat_status_t* st) {
    const uint64_t half = (mask >> 1) + 1;
    const uint64_t round_bits = sig & mask;
    uint64_t sum = sig + increment;
    const bool carried = sum < sig;
    if (carried) {
        ++e;
        sum = int_bit;
    }
    uint64_t rounded = sum & ~mask;
    if (mode == round_near_even && round_bits == half) rounded &= ~(mask + 1);
    if (round_bits) {
        inexact80(st);
        if (carried || rounded > sig) raise(st, flag_rounded_up);
    }
    return pack80(sign, rounded ? e : 0, rounded);
}
inline __attribute__((always_inline)) extFloat80M round_pack80(bool sign, int32_t exp, uint64_t sig,
                                                               uint64_t extra, uint8_t precision,
                                                               uint8_t mode, softfloat_status_t* st) {
    if (!round_pack80_in_range(exp)) return round_pack80_general(sign, exp, sig, extra, precision, mode, st);
    if (precision == 64 || precision == 32) {
        const uint64_t mask = reduced_mask80(precision);
        return finish80_reduced(sign, exp, sig | uint64_t(extra != 0), mask,
                                reduced_increment80(sign, mask, mode), mode, st);
    }
    return finish80(sign, exp, sig, extra, increments80(sign, extra, mode), mode, st);
}
inline extFloat80M norm_round_pack80(bool sign, int32_t exp, uint64_t sig, uint64_t extra, uint8_t precision,
                                     softfloat_status_t* st) {
    if (!sig) {
        if (!extra) return round_pack80(sign, 0, 0, 0, precision, st->rounding_mode, st);
        sig = extra;
        extra = 0;
        exp -= 64;
    }
    const int shift = clz64(sig);
    if (shift) {
        sig = sig << shift | extra >> (64 - shift);
        extra <<= shift;
        exp -= shift;
    }
    return round_pack80(sign, exp, sig, extra, precision, st->rounding_mode, st);
}

// ---- NaN and overflow rules (nan_and_overflow.cpp) ----
extFloat80M propagate_nan80(uint16_t a_se, uint64_t a_sig, uint16_t b_se, uint64_t b_sig,
                            softfloat_status_t* st);
extFloat80M invalid80(softfloat_status_t* st);
extFloat80M overflow80(bool sign, uint8_t precision, uint8_t mode, softfloat_status_t* st);
uint16_t overflow16(bool sign, bool increment);
uint32_t overflow32(bool sign, bool increment);
uint64_t overflow64(bool sign, bool increment);
uint128 overflow128(bool sign, uint8_t mode);

// ---- Quadruple-precision rounding inside the exponent range ----
// softfloat_roundPackToF128 where neither overflow nor underflow can happen (0 <= exp <= 0x7FFC, the
// significand normalised with its hidden bit at 112), inline so that the transcendental functions' working
// steps, whose mode and width are constants, round without a call. The exported function takes this path
// for every such exponent, so the two cannot differ.
inline constexpr bool round_pack128_in_range(int32_t exp) {
    return exp >= 0 && exp <= 0x7FFC;
}
// The rounding to a width above 82 (the transcendental functions' working precision, 129 - width bits
// dropped from the significand's low word, the extra word below them): the rounded significand, which may
// have carried to 2^113.
inline __attribute__((always_inline)) u128 round_to_working_width(bool sign, u128 sig, uint64_t extra,
                                                                  uint8_t mode, uint8_t width,
                                                                  softfloat_status_t* st) {
    const uint64_t unit = uint64_t(1) << (129 - (width > 129 ? 129 : width));
    const uint64_t dropped = uint64_t(sig) & (unit - 1);
    const uint64_t half = unit >> 1;
    const bool exact = !dropped && !extra;
    bool increment = false;
    switch (mode) {
    case round_near_even:
        increment = dropped > half || (dropped == half && (uint64_t(sig) & unit));
        break;
    case round_down:
        increment = sign && !exact;
        break;
    case round_up:
        increment = !sign && !exact;
        break;
    case round_near_max_mag:
        increment = dropped >= half;
        break;
    default:
        break;
    }
    if (!exact) raise(st, flag_inexact);
    sig &= ~u128(unit - 1);
    if (increment) sig += unit;
    return sig;
}
inline __attribute__((always_inline)) uint128 round_pack128_in_range(bool sign, int32_t exp, u128 sig,
                                                                     uint64_t extra, uint8_t mode,
                                                                     uint8_t width, softfloat_status_t* st) {
    if (width > 82) {
        sig = round_to_working_width(sign, sig, extra, mode, width, st);
        if (sig >> 113) {
            sig >>= 1;
            ++exp;
        }
        return {uint64_t(sig),
                (uint64_t(sign) << 63) + (uint64_t(uint32_t(exp)) << 48) + uint64_t(sig >> 64)};
    }
    const bool increment = nearest(mode) ? bool(extra >> 63) : rounds_away(sign, mode) && extra;
    if (extra) raise(st, flag_inexact);
    if (increment) {
        u128 s = sig + 1;
        if (mode == round_near_even && extra == int_bit) s &= ~u128(1);
        if (s > sig) raise(st, flag_rounded_up);
        sig = s;
    }
    return {uint64_t(sig), (uint64_t(sign) << 63) + (uint64_t(uint32_t(exp)) << 48) + uint64_t(sig >> 64)};
}

} // namespace dravel::sf
