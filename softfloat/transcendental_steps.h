// The working-format steps of the x87 transcendental functions. The processor keeps intermediate results
// either truncated to 67 bits or rounded to nearest-even at 64 bits; every step below is one such rounding,
// named after it, so that the chains in the function sources read as the processor's sequence of steps.
// Each is the library's exported operation of that name, inlined with its mode and width fixed.
#pragma once

#include "softfloat/f128_ops.h"
#include "softfloat/internal.h"
#include "softfloat/transcendental_internal.h"

namespace dravel::sf::tx {

using Status = softfloat_status_t;

// ---- One rounding each ----
inline uint128 chop_mul(uint128 a, uint128 b, Status& st) {
    return quad::mul_67_chop(a, b, &st);
}
inline uint128 chop_add(uint128 a, uint128 b, Status& st) {
    return quad::add_67_chop(a, b, &st);
}
inline uint128 chop_div(uint128 a, uint128 b, Status& st) {
    return quad::div_67_chop(a, b, &st);
}
// The second operand truncated to 64 bits first.
inline uint128 e67_mul(uint128 a, uint128 b, Status& st) {
    return quad::mul_e67(a, b, &st);
}
inline uint128 ne_add(uint128 a, uint128 b, Status& st) {
    return quad::add_64_ne(a, b, &st);
}
// a + a: for a normal value of at most 64 significant bits below the top of the range that is exact, so
// the sum is a with its exponent one higher and no flag.
inline uint128 ne_twice(uint128 a, Status& st) {
    const int32_t exp = exp128(a.high);
    if (exp >= 1 && exp <= 0x7FFD && !(a.low & ((uint64_t(1) << 49) - 1)))
        return {a.low, a.high + (uint64_t(1) << 48)};
    return ne_add(a, a, st);
}
inline uint128 ne_div(uint128 a, uint128 b, Status& st) {
    return quad::div_64_ne(a, b, &st);
}
// The second operand goes to 80 bits first, chopped (f128_mul_64_ne); a normal one whose exponent the
// 80-bit format holds is its top 64 bits, with the flags that conversion leaves.
inline uint128 ne_mul(uint128 a, uint128 b, Status& st) {
    const int32_t exp = exp128(b.high);
    if (!round_pack80_in_range(exp)) return f128_mul_64_ne(a, b, &st);
    if (b.low & ((uint64_t(1) << 49) - 1)) inexact80(&st);
    const uint64_t sig = int_bit | (b.high & 0xFFFFFFFFFFFFull) << 15 | b.low >> 49;
    return quad::mul_64_ne(a, pack80(sign128(b.high), exp, sig), &st);
}
inline uint128 ne_mul(uint128 a, extFloat80M b, Status& st) {
    return quad::mul_64_ne(a, b, &st);
}
// One rounding at full quadruple precision with the caller's mode: the last step before the 80-bit result.
inline uint128 final_add(uint128 a, uint128 b, Status& st) {
    return quad::add_rounded(a, b, st.rounding_mode, argument_width(st.rounding_precision), &st);
}
inline extFloat80M to80(uint128 v, int adjustment, Status& st) {
    return f128_to_extF80(v, adjustment, st.rounding_mode, &st);
}

// ---- Exact handling of quadruple-precision values ----
inline uint128 neg(uint128 a) {
    return {a.low, a.high ^ 0x8000000000000000ull};
}
inline uint128 with_sign(uint128 a, bool negative) {
    return negative ? neg(a) : a;
}
inline bool qsign(uint128 a) {
    return a.high >> 63;
}
inline int32_t qexp(uint128 a) {
    return exp128(a.high);
}
inline bool qzero(uint128 a) {
    return !(a.high << 1) && !a.low;
}
inline bool qsame(uint128 a, uint128 b) {
    return a.high == b.high && a.low == b.low;
}
// a > b for non-negative finite values: the bit patterns order as the values do.
inline bool qgreater_positive(uint128 a, uint128 b) {
    return a.high != b.high ? a.high > b.high : a.low > b.low;
}
inline uint128 table_value(const uint64_t* high, const uint64_t* low, unsigned i) {
    return {low[i], high[i]};
}

// A normalised 80-bit significand with the given sign and exponent (in the 80-bit range), exactly.
inline uint128 quad_of(bool sign, int32_t exp, uint64_t sig, Status& st) {
    return extF80_to_f128(pack80(sign, exp, sig), &st);
}

// An 80-bit operand taken apart, with a denormal normalised (a pseudo-denormal counts as exponent 1).
struct Parts {
    bool sign;
    int32_t exp;
    uint64_t sig;
};
inline Parts parts_of(extFloat80M a) {
    Parts p{sign80(a.sign_exponent), exp80(a.sign_exponent), a.significand};
    if (p.exp == 0 && p.sig) {
        Norm80 n = norm_denormal80(p.sig);
        p.exp = n.exp;
        p.sig = n.sig;
    }
    return p;
}
inline bool is_denormal80(extFloat80M a) {
    return exp80(a.sign_exponent) == 0 && a.significand != 0;
}
inline bool is_zero80(extFloat80M a) {
    return exp80(a.sign_exponent) == 0 && a.significand == 0;
}
inline bool is_inf80(extFloat80M a) {
    return exp80(a.sign_exponent) == 0x7FFF && !(a.significand << 1);
}
inline bool is_nan80(extFloat80M a) {
    return nan80(a.sign_exponent, a.significand);
}
inline bool is_unsupported80(extFloat80M a) {
    return unsupported80(a.sign_exponent, a.significand);
}
inline extFloat80M propagate(extFloat80M a, extFloat80M b, Status& st) {
    return propagate_nan80(a.sign_exponent, a.significand, b.sign_exponent, b.significand, &st);
}
inline extFloat80M invalid(Status& st) {
    return invalid80(&st);
}
inline void clear_rounded_up(Status& st) {
    st.flags = uint16_t(st.flags & ~flag_rounded_up);
}

} // namespace dravel::sf::tx
