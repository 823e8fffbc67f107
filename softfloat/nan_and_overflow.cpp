// The processor's rules for NaNs and for overflowed results, kept in one place: NaN tests, conversion through
// the format-neutral NaN, the choice between two NaN operands, and what an overflow delivers.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

// ---- NaN tests ----
bool f16_isNaN(uint16_t a) {
    // An all-ones exponent alone is not enough: 0x7C00 is infinity and fails the fraction test,
    // while 0x7C01 and 0x7E00 pass.
    return (a & 0x7C00) == 0x7C00 && (a & 0x03FF);
}
bool f32_isNaN(uint32_t a) {
    return (a & 0x7F800000) == 0x7F800000 && (a & 0x007FFFFF);
}
bool f64_isNaN(uint64_t a) {
    return (a & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && frac64(a);
}
bool extF80_isNaN(extFloat80M a) {
    return nan80(a.sign_exponent, a.significand);
}
bool f128_isNaN(uint128 a) {
    // The fraction spans both words, so a NaN whose only set bits lie in the low word is still
    // found.
    return exp128(a.high) == 0x7FFF && (frac128_high(a.high) | a.low);
}
bool f16_isSignalingNaN(uint16_t a) {
    // The top fraction bit separates the two kinds: 0x7D00 has it clear and is signalling, 0x7E00
    // has it set and is quiet.
    return f16_isNaN(a) && !(a & 0x0200);
}
bool f32_isSignalingNaN(uint32_t a) {
    return f32_isNaN(a) && !(a & 0x00400000);
}
bool f64_isSignalingNaN(uint64_t a) {
    return f64_isNaN(a) && !(a & 0x0008000000000000ull);
}
bool extF80_isSignalingNaN(extFloat80M a) {
    return snan80(a.sign_exponent, a.significand);
}
bool f128_isSignalingNaN(uint128 a) {
    return f128_isNaN(a) && !(a.high & 0x0000800000000000ull);
}

// ---- Through the format-neutral NaN ----
void softfloat_extF80UIToCommonNaN(uint16_t se, uint64_t sig, commonNaN* z, softfloat_status_t* st) {
    // The neutral form has no mark for a signalling NaN, so the invalid flag must be raised here;
    // after this step the difference is lost.
    if (snan80(se, sig)) raise(st, flag_invalid);
    z->sign = sign80(se);
    // Payloads are kept left-aligned, with the quiet bit in bit 63. Shifting by one drops the
    // explicit integer bit, which the other formats do not store.
    z->payload_high = sig << 1;
    z->payload_low = 0;
}
void softfloat_f128UIToCommonNaN(uint64_t high, uint64_t low, commonNaN* z, softfloat_status_t* st) {
    if (f128_isSignalingNaN({low, high})) raise(st, flag_invalid);
    z->sign = sign128(high);
    // The shift by 16 drops the sign and the 15 exponent bits. The top 16 bits of the low word
    // fill the gap, and its other 48 bits go to payload_low.
    z->payload_high = high << 16 | low >> 48;
    z->payload_low = low << 16;
}
void softfloat_f64UIToCommonNaN(uint64_t a, commonNaN* z, softfloat_status_t* st) {
    if (f64_isSignalingNaN(a)) raise(st, flag_invalid);
    z->sign = sign64(a);
    // Sign and 11 exponent bits fall off the top, leaving the 52 fraction bits left-aligned.
    z->payload_high = a << 12;
    z->payload_low = 0;
}
void softfloat_f32UIToCommonNaN(uint32_t a, commonNaN* z, softfloat_status_t* st) {
    if (f32_isSignalingNaN(a)) raise(st, flag_invalid);
    z->sign = sign32(a);
    // The 23 fraction bits need 64 - 23 = 41 places, which carries bit 22, the quiet bit, to bit
    // 63 and pushes sign and exponent out.
    z->payload_high = uint64_t(a) << 41;
    z->payload_low = 0;
}
void softfloat_f16UIToCommonNaN(uint16_t a, commonNaN* z, softfloat_status_t* st) {
    if (f16_isSignalingNaN(a)) raise(st, flag_invalid);
    z->sign = sign16(a);
    // With 10 fraction bits the distance is 64 - 10 = 54, so bit 9 lands in bit 63.
    z->payload_high = uint64_t(a) << 54;
    z->payload_low = 0;
}

extFloat80M softfloat_commonNaNToExtF80UI(const commonNaN* a) {
    // Only the top 63 payload bits fit below the integer bit, so a quadruple NaN loses its lowest
    // 49 fraction bits here.
    return {a->payload_high >> 1 | quiet_bit80, se80(a->sign, 0x7FFF)};
}
uint128 softfloat_commonNaNToF128UI(const commonNaN* a) {
    // The low word is listed first in uint128. This undoes the 16-bit shift of
    // softfloat_f128UIToCommonNaN, so a quadruple NaN comes back whole apart from being quieted.
    return {a->payload_high << 48 | a->payload_low >> 16,
            uint64_t(a->sign) << 63 | 0x7FFF800000000000ull | a->payload_high >> 16};
}
uint64_t softfloat_commonNaNToF64UI(const commonNaN* a) {
    // The constant holds the exponent and the quiet bit. For example, the single NaN 0x7F800001
    // has payload 1 << 41 and becomes 0x7FF8000020000000.
    return uint64_t(a->sign) << 63 | 0x7FF8000000000000ull | a->payload_high >> 12;
}
uint32_t softfloat_commonNaNToF32UI(const commonNaN* a) {
    // Payload bits below the top 23 are cut off. The forced quiet bit keeps the fraction nonzero;
    // without it a payload held only in the cut bits would turn into infinity.
    return uint32_t(a->sign) << 31 | 0x7FC00000 | uint32_t(a->payload_high >> 41);
}
uint16_t softfloat_commonNaNToF16UI(const commonNaN* a) {
    return uint16_t(unsigned(a->sign) << 15 | 0x7E00 | unsigned(a->payload_high >> 54));
}

// ---- Choice between two NaN operands ----

// The x87 rule: a signalling operand loses against a NaN; otherwise the larger magnitude wins.
extFloat80M sf::propagate_nan80(uint16_t a_se, uint64_t a_sig, uint16_t b_se, uint64_t b_sig,
                                softfloat_status_t* st) {
    // Both operands are classified up front because the choice depends on the pair. At least one
    // of them is expected to be a NaN.
    bool a_snan = snan80(a_se, a_sig), b_snan = snan80(b_se, b_sig);
    bool a_nan = nan80(a_se, a_sig), b_nan = nan80(b_se, b_sig);
    bool take_a;
    if (a_snan || b_snan) raise(st, flag_invalid);
    if (a_snan && !b_snan) {
        // A lone signalling operand is returned only if the other one is no NaN at all; any quiet
        // NaN is preferred to it.
        take_a = !b_nan;
    } else if (b_snan && !a_snan) {
        take_a = a_nan;
    } else if (exp80(a_se) != exp80(b_se)) {
        // Here both operands signal or neither does. A quiet NaN also beats a number at this
        // point: a finite operand has the smaller exponent, and infinity, 0x8000000000000000, has
        // the smaller significand.
        take_a = exp80(a_se) > exp80(b_se);
    } else if (a_sig != b_sig) {
        take_a = a_sig > b_sig;
    } else {
        // With equal magnitudes the words can differ only in the sign, so the smaller one is the
        // positive NaN: 0x7FFF is chosen over 0xFFFF. If they are equal too, either operand gives
        // the same result.
        take_a = a_se < b_se;
    }
    return take_a ? extFloat80M{a_sig | quiet_bit80, a_se} : extFloat80M{b_sig | quiet_bit80, b_se};
}

extFloat80M softfloat_propagateNaNExtF80UI(uint16_t a_se, uint64_t a_sig, uint16_t b_se, uint64_t b_sig,
                                           softfloat_status_t* st) {
    return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
}

// The SSE rule: the first NaN operand wins, quieted.
uint128 softfloat_propagateNaNF128UI(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low,
                                     softfloat_status_t* st) {
    // The parameters come high word first while uint128 holds the low word first, hence the swap.
    uint128 a{a_low, a_high}, b{b_low, b_high};
    constexpr uint64_t quiet = 0x0000800000000000ull;
    if (f128_isSignalingNaN(a)) {
        raise(st, flag_invalid);
        // A signalling first operand wins even against a quiet second one, unlike in
        // propagate_nan80. The second needs no test, as the same flag is already raised.
        return {a_low, a_high | quiet};
    }
    if (f128_isSignalingNaN(b)) raise(st, flag_invalid);
    return f128_isNaN(a) ? uint128{a_low, a_high | quiet} : uint128{b_low, b_high | quiet};
}
uint64_t softfloat_propagateNaNF64UI(uint64_t a, uint64_t b, softfloat_status_t* st) {
    constexpr uint64_t quiet = 0x0008000000000000ull;
    if (f64_isSignalingNaN(a)) {
        raise(st, flag_invalid);
        return a | quiet;
    }
    if (f64_isSignalingNaN(b)) raise(st, flag_invalid);
    // One operand must be a NaN, since b is taken unchecked when a is not one: with 1.0 and 2.0
    // the quiet bit would turn 2.0 into 3.0.
    return (f64_isNaN(a) ? a : b) | quiet;
}
uint32_t softfloat_propagateNaNF32UI(uint32_t a, uint32_t b, softfloat_status_t* st) {
    if (f32_isSignalingNaN(a)) {
        raise(st, flag_invalid);
        return a | 0x00400000;
    }
    if (f32_isSignalingNaN(b)) raise(st, flag_invalid);
    // A signalling b raises the flag even when a quiet a supplies the result.
    return (f32_isNaN(a) ? a : b) | 0x00400000;
}
uint16_t softfloat_propagateNaNF16UI(uint16_t a, uint16_t b, softfloat_status_t* st) {
    if (f16_isSignalingNaN(a)) {
        raise(st, flag_invalid);
        return a | 0x0200;
    }
    if (f16_isSignalingNaN(b)) raise(st, flag_invalid);
    // For example, a = 0x3C00 and b = 0x7D00 raise invalid and give 0x7F00.
    return uint16_t((f16_isNaN(a) ? a : b) | 0x0200);
}

// Raises the flag and supplies the result in one call, so that an invalid operation can end by
// returning it.
extFloat80M sf::invalid80(softfloat_status_t* st) {
    raise(st, flag_invalid);
    return default_nan80;
}

// ---- Overflow results ----

// A masked overflow in a directed mode that does not round away gives the largest finite value of the
// precision; every other overflow gives infinity, which counts as rounded up.
extFloat80M sf::overflow80(bool sign, uint8_t precision, uint8_t mode, softfloat_status_t* st) {
    raise(st, flag_overflow);
    inexact80(st);
    // The nearest modes are missing from the list, so they fall through to infinity, as does an
    // unmasked overflow in any mode.
    if (overflow_masked(st) && (mode == round_down || mode == round_up || mode == round_to_zero) &&
        !rounds_away(sign, mode)) {
        // The reduced precisions keep 53 or 24 leading ones and zeros below, so that the result is
        // itself representable at that precision. The exponent stays 0x7FFE, as only the
        // significand is shortened.
        uint64_t largest = precision == 64   ? 0xFFFFFFFFFFFFF800ull
                           : precision == 32 ? 0xFFFFFF0000000000ull
                                             : ~uint64_t(0);
        return pack80(sign, 0x7FFE, largest);
    }
    raise(st, flag_rounded_up);
    return inf80(sign);
}

// The caller has already decided the direction: a nonzero rounding increment gives infinity, and
// none gives 0x7BFF (65504), the encoding just below it.
uint16_t sf::overflow16(bool sign, bool increment) {
    return uint16_t((unsigned(sign) << 15) | (increment ? 0x7C00 : 0x7BFF));
}
uint32_t sf::overflow32(bool sign, bool increment) {
    return uint32_t(sign) << 31 | (increment ? 0x7F800000 : 0x7F7FFFFF);
}
uint64_t sf::overflow64(bool sign, bool increment) {
    return uint64_t(sign) << 63 | (increment ? 0x7FF0000000000000ull : 0x7FEFFFFFFFFFFFFFull);
}
uint128 sf::overflow128(bool sign, uint8_t mode) {
    uint64_t s = uint64_t(sign) << 63;
    // The low word is all ones for the largest finite value and zero for infinity.
    // softfloat_roundPackToF128 relies on that difference to set the rounded-up flag.
    if (!nearest(mode) && !rounds_away(sign, mode)) return {~uint64_t(0), s | 0x7FFEFFFFFFFFFFFFull};
    return {0, s | 0x7FFF000000000000ull};
}

} // namespace dravel
