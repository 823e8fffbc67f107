// Single- and double-precision field access shared by the SSE-style operations: one set of templates serves
// both formats. Nothing here is exported.
#pragma once

#include "softfloat/internal.h"

namespace dravel::sf {

template <typename T> struct Ieee;

template <> struct Ieee<uint16_t> {
    static constexpr int bits = 16;
    static constexpr int frac_bits = 10;
    static constexpr int max_exp = 0x1F;
    static constexpr int bias = 0xF;
    static constexpr uint16_t default_nan = default_nan16;
    static uint16_t round_pack(bool s, int32_t e, uint16_t sig, softfloat_status_t* st) {
        return softfloat_roundPackToF16(s, int16_t(e), sig, st);
    }
    static uint16_t norm_round_pack(bool s, int32_t e, uint16_t sig, softfloat_status_t* st) {
        return softfloat_normRoundPackToF16(s, int16_t(e), sig, st);
    }
    static uint16_t propagate(uint16_t a, uint16_t b, softfloat_status_t* st) {
        return softfloat_propagateNaNF16UI(a, b, st);
    }
    static uint16_t from_common(const commonNaN* c) { return softfloat_commonNaNToF16UI(c); }
    static void to_common(uint16_t a, commonNaN* c, softfloat_status_t* st) {
        softfloat_f16UIToCommonNaN(a, c, st);
    }
};

template <> struct Ieee<uint32_t> {
    static constexpr int bits = 32;
    static constexpr int frac_bits = 23;
    static constexpr int max_exp = 0xFF;
    static constexpr int bias = 0x7F;
    static constexpr uint32_t default_nan = default_nan32;
    static uint32_t round_pack(bool s, int32_t e, uint32_t sig, softfloat_status_t* st) {
        return softfloat_roundPackToF32(s, int16_t(e), sig, st);
    }
    static uint32_t norm_round_pack(bool s, int32_t e, uint32_t sig, softfloat_status_t* st) {
        return softfloat_normRoundPackToF32(s, int16_t(e), sig, st);
    }
    static uint32_t propagate(uint32_t a, uint32_t b, softfloat_status_t* st) {
        return softfloat_propagateNaNF32UI(a, b, st);
    }
    static uint32_t from_common(const commonNaN* c) { return softfloat_commonNaNToF32UI(c); }
    static void to_common(uint32_t a, commonNaN* c, softfloat_status_t* st) {
        softfloat_f32UIToCommonNaN(a, c, st);
    }
};

template <> struct Ieee<uint64_t> {
    static constexpr int bits = 64;
    static constexpr int frac_bits = 52;
    static constexpr int max_exp = 0x7FF;
    static constexpr int bias = 0x3FF;
    static constexpr uint64_t default_nan = default_nan64;
    static uint64_t round_pack(bool s, int32_t e, uint64_t sig, softfloat_status_t* st) {
        return softfloat_roundPackToF64(s, int16_t(e), sig, st);
    }
    static uint64_t norm_round_pack(bool s, int32_t e, uint64_t sig, softfloat_status_t* st) {
        return softfloat_normRoundPackToF64(s, int16_t(e), sig, st);
    }
    static uint64_t propagate(uint64_t a, uint64_t b, softfloat_status_t* st) {
        return softfloat_propagateNaNF64UI(a, b, st);
    }
    static uint64_t from_common(const commonNaN* c) { return softfloat_commonNaNToF64UI(c); }
    static void to_common(uint64_t a, commonNaN* c, softfloat_status_t* st) {
        softfloat_f64UIToCommonNaN(a, c, st);
    }
};

// Decoded fields of one operand.
template <typename T> struct Fields {
    using F = Ieee<T>;
    static constexpr T hidden = T(1) << F::frac_bits;
    static constexpr T frac_mask = hidden - 1;
    bool sign;
    int32_t exp;
    T frac;
    explicit Fields(T a)
        : sign(a >> (F::bits - 1)), exp(int32_t((a >> F::frac_bits) & F::max_exp)), frac(a & frac_mask) {}
    bool is_nan() const { return exp == F::max_exp && frac; }
    bool is_inf() const { return exp == F::max_exp && !frac; }
    bool is_zero() const { return !exp && !frac; }
    bool is_denormal() const { return !exp && frac; }
    // The significand with the hidden bit and the exponent of a finite non-zero value, a denormal
    // normalised so that the hidden bit is set (its exponent then drops below 1).
    T norm_sig(int32_t& e) const {
        if (exp) {
            e = exp;
            return frac | hidden;
        }
        int shift = clz64(uint64_t(frac)) - (63 - F::frac_bits);
        e = 1 - shift;
        return T(frac << shift);
    }
};

template <typename T> constexpr T sign_bit(bool s) {
    return T(T(s) << (Ieee<T>::bits - 1));
}
template <typename T> constexpr T inf_of(bool s) {
    return T(sign_bit<T>(s) | (T(Ieee<T>::max_exp) << Ieee<T>::frac_bits));
}

// The last step of the rounding, for a result that is neither tiny nor too large, or one already shifted to
// the denormal place (exp 0): the significand's leading bit is at bits - 2, the exponent counts from one
// below the leading bit's. Rounds at the format's place by `increment` (half a unit, a whole unit less one,
// or nothing), sets inexact and rounded-up, and packs.
template <typename T>
inline T round_pack_tail(bool sign, int32_t exp, T sig, T increment, uint8_t mode, softfloat_status_t* st) {
    constexpr int round_bits = Ieee<T>::bits - 2 - Ieee<T>::frac_bits;
    constexpr T mask = T((T(1) << round_bits) - 1);
    constexpr T half = T(T(1) << (round_bits - 1));
    const T dropped = T(sig & mask);
    T rounded = T(T(sig + increment) >> round_bits);
    if (mode == round_near_even && dropped == half) rounded &= T(~T(1));
    if (dropped) {
        raise(st, flag_inexact);
        if (T(rounded << round_bits) > sig) raise(st, flag_rounded_up);
    }
    return T(sign_bit<T>(sign) + (rounded ? T(T(exp) << Ieee<T>::frac_bits) : T(0)) + rounded);
}

// The increment of a rounding at the format's place in `mode`.
template <typename T> inline T round_increment(bool sign, uint8_t mode) {
    constexpr int round_bits = Ieee<T>::bits - 2 - Ieee<T>::frac_bits;
    constexpr T mask = T((T(1) << round_bits) - 1);
    return nearest(mode) ? T(T(1) << (round_bits - 1)) : rounds_away(sign, mode) ? mask : T(0);
}

// The input rule: under denormals-are-zero a denormal operand becomes the zero of its sign.
template <typename T> inline T daz(T a, const softfloat_status_t* st) {
    Fields<T> f(a);
    return st->denormals_are_zero && f.is_denormal() ? sign_bit<T>(f.sign) : a;
}

} // namespace dravel::sf
