// The working-format steps of the x87 transcendental functions. The processor keeps intermediate results
// either truncated to 67 bits or rounded to nearest-even at 64 bits; every step below is one such rounding,
// named after it, so that the chains in the function sources read as the processor's sequence of steps.
// Each is the library's exported operation of that name, inlined with its mode and width fixed.
#pragma once

#include "softfloat/f128_ops.h"
#include "softfloat/internal.h"
#include "softfloat/transcendental_internal.h"

#include <type_traits>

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

// ---- Unpacked chains ----
// A chain of working steps whose operands are all normal, non-zero and far inside the exponent range, and
// whose sums never cancel to zero (each chain shows why), keeps its values unpacked: sign, exponent field
// and the significand with its leading bit at 127. No step then unpacks, classifies, range-checks or packs.
// Each step gives the bits and flags its packed namesake above gives for such operands.
// The flags a chain raises, kept apart from the status record so that they stay in a register: taken from it
// before the chain and stored back after.
struct Flags {
    uint16_t bits;
};
struct Unpacked {
    u128 sig; // leading bit at 127; a value from quadruple precision has its low 15 bits clear
    int32_t exp;
    bool sign;
};
inline constexpr Unpacked unpack(uint128 a) {
    return {(u128(frac128_high(a.high) | (uint64_t(1) << 48)) << 64 | a.low) << 15, exp128(a.high),
            sign128(a.high)};
}
// A normal 80-bit operand (the 80-bit and quadruple-precision exponents share their bias).
DRAVEL_SPECIALISED Unpacked unpack(const Parts& p) {
    return {u128(p.sig) << 64, p.exp, p.sign};
}
inline uint128 pack(const Unpacked& a) {
    return quad::pack128(a.sign, a.exp, (a.sig >> 15) & quad::frac_mask128);
}
DRAVEL_SPECIALISED Unpacked neg(Unpacked a) {
    a.sign = !a.sign;
    return a;
}
DRAVEL_SPECIALISED Unpacked with_sign(Unpacked a, bool negative) {
    a.sign = a.sign != negative;
    return a;
}

namespace unpacked {
constexpr u128 keep67 = ~((u128(1) << 61) - 1);

// x (leading bit at 127, every lower bit exact, `rest` the sticky bit of what lies below) rounded to
// nearest-even at 113 bits, then at 64: add_64_ne() and mul_64_ne() after their products and sums.
DRAVEL_SPECIALISED Unpacked round_ne_113_then_64(u128 x, bool rest, int32_t exp, bool sign, Flags& st) {
    const uint64_t dropped = uint64_t(x) & 0x7FFF;
    if (dropped || rest) st.bits |= flag_inexact;
    // Above half, or exactly half with an odd last bit.
    if (dropped > 0x4000 || (dropped == 0x4000 && (rest || (uint64_t(x) & 0x8000)))) {
        st.bits |= flag_rounded_up;
        x = (x | 0x7FFF) + 1;
        if (!x) {
            x = u128(1) << 127;
            ++exp;
        }
    } else {
        x &= ~u128(0x7FFF);
    }
    uint64_t high = uint64_t(x >> 64);
    const uint64_t low = uint64_t(x); // its low 15 bits are clear now
    if (low) {
        st.bits |= flag_inexact;
        if (low > int_bit || (low == int_bit && (high & 1))) {
            if (!++high) {
                high = int_bit;
                ++exp;
            }
        }
    }
    return {u128(high) << 64, exp, sign};
}

// The exact sum of a and b (of different signs, never zero), normalised to its leading bit at 127, with the
// sticky bit of the alignment (and of a carry) in bit 0: normal_sum(). Every significand here has its low 15
// bits clear, so the sticky bit of a sum of one sign can join after the addition, off the way of the
// value, and a carry is shifted back with its last bit as sticky: the 113 bits above bit 15 and the
// sticky bit below them are the same as with a guard bit above the significands.
struct Sum {
    u128 x;
    int32_t exp;
    bool sign;
};
DRAVEL_SPECIALISED Sum sum(const Unpacked& a, const Unpacked& b) {
    const bool same = a.sign == b.sign;
    u128 sa = a.sig, sb = b.sig;
    int32_t ea = a.exp, eb = b.exp;
    bool sign = a.sign;
    if (ea < eb || (!same && ea == eb && sa < sb)) {
        std::swap(sa, sb);
        std::swap(ea, eb);
        sign = same ? sign : !sign;
    }
    uint64_t sticky = 0;
    if (const uint32_t dist = uint32_t(ea - eb); dist - 1 < 63) {
        const uint64_t high = uint64_t(sb >> 64), low = uint64_t(sb);
        sb = from_pair(high >> dist, low >> dist | high << (64 - dist));
        sticky = uint64_t((low << (64 - dist)) != 0);
    } else if (dist) {
        sb = shift_right_jam128(sb, dist);
    }
    if (same) {
        const u128 x = sa + sb;
        if (x < sa) return {x >> 1 | u128(1) << 127 | (x & 1) | sticky, ea + 1, sign};
        return {x | sticky, ea, sign};
    }
    const u128 x = sa - (sb | sticky);
    if (uint64_t(x >> 64) >> 63) return {x, ea, sign};
    if (uint64_t(x >> 64) >> 62) return {x << 1, ea - 1, sign};
    const uint64_t x64 = uint64_t(x >> 64);
    const int shift = x64 ? clz64(x64) : 64 + clz64(uint64_t(x));
    return {x << shift, ea - shift, sign};
}
} // namespace unpacked

// The top 67 bits of the product (mul_67_chop).
DRAVEL_SPECIALISED Unpacked chop_mul(const Unpacked& a, const Unpacked& b, Flags& st) {
    const quad::U256 p = quad::mul128(a.sig, b.sig);
    const bool top = uint64_t(p.hi >> 127);
    const u128 sig = top ? p.hi : p.hi << 1 | p.lo >> 127;
    const u128 below = top ? p.lo : p.lo << 1;
    if ((sig & ~unpacked::keep67) || below) st.bits |= flag_inexact;
    return {sig & unpacked::keep67, a.exp + b.exp - 0x3FFF + int32_t(top), a.sign != b.sign};
}
// The second operand chopped to 64 bits first (mul_e67).
DRAVEL_SPECIALISED Unpacked e67_mul(const Unpacked& a, Unpacked b, Flags& st) {
    if (uint64_t(b.sig)) st.bits |= flag_inexact;
    b.sig = b.sig >> 64 << 64;
    return chop_mul(a, b, st);
}
// The second operand chopped to 64 bits (as to 80 bits, which clears the rounded-up bit when inexact), then
// the product rounded at 113 and at 64 bits (ne_mul).
DRAVEL_SPECIALISED Unpacked ne_mul(const Unpacked& a, const Unpacked& b, Flags& st) {
    if (uint64_t(b.sig)) st.bits = uint16_t((st.bits & ~flag_rounded_up) | flag_inexact);
    const uint64_t m = uint64_t(b.sig >> 64);
    const u128 p0 = u128(uint64_t(a.sig)) * m, p1 = u128(uint64_t(a.sig >> 64)) * m;
    // The 192-bit product high:low, its leading bit at 191 or 190.
    const u128 high = p1 + (p0 >> 64);
    const uint64_t low = uint64_t(p0);
    const bool top = uint64_t(high >> 127);
    const u128 x = top ? high : high << 1 | low >> 63;
    const uint64_t rest = top ? low : low << 1;
    return unpacked::round_ne_113_then_64(x, rest != 0, a.exp + b.exp - 0x3FFF + int32_t(top),
                                          a.sign != b.sign, st);
}
// Nearest-even at 113 bits, then at 64 (add_64_ne).
DRAVEL_SPECIALISED Unpacked ne_add(const Unpacked& a, const Unpacked& b, Flags& st) {
    const unpacked::Sum s = unpacked::sum(a, b);
    return unpacked::round_ne_113_then_64(s.x, false, s.exp, s.sign, st);
}
// Chopped to 67 bits (add_67_chop).
DRAVEL_SPECIALISED Unpacked chop_add(const Unpacked& a, const Unpacked& b, Flags& st) {
    const unpacked::Sum s = unpacked::sum(a, b);
    if (s.x & ~unpacked::keep67) st.bits |= flag_inexact;
    return {s.x & unpacked::keep67, s.exp, s.sign};
}

// a + a rounded at 64 bits (ne_twice): exact for a value of at most 64 significant bits.
DRAVEL_SPECIALISED Unpacked ne_twice(Unpacked a, Flags& st) {
    if (uint64_t(a.sig)) return ne_add(a, a, st);
    ++a.exp;
    return a;
}
// a / b rounded at 113 and at 64 bits (ne_div), for operands of at most 64 significant bits (each the result
// of a 64-bit rounding): the quotient's first 128 bits from two hardware divisions, the last remainder as
// the sticky bit, so that both roundings see the exact quotient.
DRAVEL_SPECIALISED Unpacked ne_div(const Unpacked& a, const Unpacked& b, Flags& st) {
    const uint64_t x = uint64_t(a.sig >> 64), y = uint64_t(b.sig >> 64);
    const bool at_least_one = x >= y;
    // x 2^63 / y or x 2^64 / y: the first digit has its leading bit at 63 either way.
    uint64_t rem;
    const uint64_t q1 = div128by64(at_least_one ? from_pair(x >> 1, x << 63) : from_pair(x, 0), y, rem);
    const uint64_t q2 = div128by64(from_pair(rem, 0), y, rem);
    return unpacked::round_ne_113_then_64(
        from_pair(q1, q2), rem != 0, a.exp - b.exp + 0x3FFF - int32_t(!at_least_one), a.sign != b.sign, st);
}

// The last sum at full quadruple precision with the caller's mode (final_add), of two values whose sum
// does not cancel; a width the status record gives above 82 bits goes the packed way.
inline uint128 final_add(const Unpacked& a, const Unpacked& b, Status& st) {
    const uint8_t width = argument_width(st.rounding_precision), mode = st.rounding_mode;
    if (width > 82) return final_add(pack(a), pack(b), st);
    const unpacked::Sum s = unpacked::sum(a, b);
    // round_pack128_in_range() with the 15 bits below the significand as its extra word.
    const uint64_t dropped = uint64_t(s.x) & 0x7FFF;
    u128 x = s.x & ~u128(0x7FFF);
    int32_t exp = s.exp;
    if (dropped) {
        st.flags |= flag_inexact;
        const bool increment = nearest(mode) ? dropped >= 0x4000 : rounds_away(s.sign, mode);
        if (increment && !(mode == round_near_even && dropped == 0x4000 && !(uint64_t(x) & 0x8000))) {
            st.flags |= flag_rounded_up;
            x += 0x8000;
            if (!x) {
                x = u128(1) << 127;
                ++exp;
            }
        }
    }
    return pack(Unpacked{x, exp, s.sign});
}

// A chain written once for both forms: its constants enter through value_of, its result leaves by pack.
template <class V> constexpr V value_of(uint128 q) {
    if constexpr (std::is_same_v<V, Unpacked>)
        return unpack(q);
    else
        return q;
}
inline uint128 pack(uint128 a) {
    return a;
}
// Runs chain(V{}, status) unpacked (V = Unpacked, the flags in a register) unless `packed` says that one of
// its values may be zero; the chain stores its results itself.
template <class Chain> inline void run_chain(bool packed, Status& st, Chain&& chain) {
    if (packed) {
        chain(uint128{}, st);
        return;
    }
    Flags f{st.flags};
    chain(Unpacked{}, f);
    st.flags = f.bits;
}

} // namespace dravel::sf::tx
