// The quadruple-precision operations themselves, inline: f128.cpp exports them, and the transcendental
// functions' working steps (transcendental_steps.h) call them directly, so that each step is one copy of
// the operation specialised for its constant mode and width, without a call through the symbol table.
// Every operation takes its rounding mode and significand width as arguments; the status record only
// collects flags.
#pragma once

#include "softfloat/ieee_format.h"

namespace dravel::sf::quad {

// The general operations are inlined into each fixed-precision helper, whose constant mode and width then
// reduce the rounding to the few steps that width needs.
#define DRAVEL_SPECIALISED inline __attribute__((always_inline))

constexpr u128 hidden128 = u128(1) << 112;
constexpr u128 frac_mask128 = hidden128 - 1;

struct Quad {
    bool sign;
    int32_t exp;
    u128 frac; // the 112 fraction bits
    explicit Quad(uint128 a)
        : sign(sign128(a.high)), exp(exp128(a.high)), frac(from_pair(frac128_high(a.high), a.low)) {}
    bool is_nan() const { return exp == 0x7FFF && frac; }
    bool is_inf() const { return exp == 0x7FFF && !frac; }
    bool is_zero() const { return !exp && !frac; }
    // Significand with the hidden bit at 112 and its exponent; a denormal is normalised.
    u128 norm_sig(int32_t& e) const {
        if (exp) {
            e = exp;
            return frac | hidden128;
        }
        exp32_sig128 n = softfloat_normSubnormalF128Sig(uint64_t(frac >> 64), uint64_t(frac));
        e = n.exp;
        return from_pair(n.sig.high, n.sig.low);
    }
};

inline uint128 pack128(bool sign, int32_t exp, u128 frac) {
    return {uint64_t(frac), uint64_t(sign) << 63 | uint64_t(uint32_t(exp)) << 48 |
                                (uint64_t(frac >> 64) & 0xFFFFFFFFFFFFull)};
}
// A significand below 2^113 at exponent field 0: a carry into bit 112 makes the smallest normal by itself.
inline uint128 pack_denormal128(bool sign, u128 sig) {
    return {uint64_t(sig), uint64_t(sign) << 63 | uint64_t(sig >> 64)};
}
inline uint128 inf128(bool sign) {
    return {0, uint64_t(sign) << 63 | 0x7FFF000000000000ull};
}
inline uint128 zero128(bool sign) {
    return {0, uint64_t(sign) << 63};
}
inline uint128 invalid128(softfloat_status_t* st) {
    raise(st, flag_invalid);
    return default_nan128;
}
inline uint128 propagate128(uint128 a, uint128 b, softfloat_status_t* st) {
    return softfloat_propagateNaNF128UI(a.high, a.low, b.high, b.low, st);
}

// Round sig (hidden bit at 112 when normal; bits below it in extra) at exponent argument exp; a normal
// significand inside the exponent range rounds inline.
DRAVEL_SPECIALISED uint128 round_pack(bool sign, int32_t exp, u128 sig, uint64_t extra, uint8_t mode,
                                      uint8_t width, softfloat_status_t* st) {
    if (round_pack128_in_range(exp) && (sig >> 112) == 1)
        return round_pack128_in_range(sign, exp, sig, extra, mode, width, st);
    return softfloat_roundPackToF128(sign, exp, uint64_t(sig >> 64), uint64_t(sig), extra, mode, width, st);
}

// softfloat_normRoundPackToF128 of a non-zero 128-bit magnitude x (value x * 2^(exp - 0x3FFF - 111)),
// with the cases inside the exponent range rounded inline.
DRAVEL_SPECIALISED uint128 norm_round(bool sign, int32_t exp, u128 x, uint8_t mode, uint8_t width,
                                      softfloat_status_t* st) {
    const uint64_t x64 = uint64_t(x >> 64);
    const int lead = x64 ? 127 - clz64(x64) : 63 - clz64(uint64_t(x));
    const int32_t e = exp + lead - 112;
    u128 sig;
    uint64_t extra = 0;
    if (lead > 112) {
        sig = x >> (lead - 112);
        extra = uint64_t(x) << (64 - (lead - 112));
    } else {
        sig = x << (112 - lead);
    }
    return round_pack(sign, e, sig, extra, mode, width, st);
}

// A 256-bit magnitude, most significant half first.
struct U256 {
    u128 hi, lo;
};
DRAVEL_SPECIALISED U256 mul128(u128 a, u128 b) {
    uint64_t a1 = uint64_t(a >> 64), a0 = uint64_t(a), b1 = uint64_t(b >> 64), b0 = uint64_t(b);
    u128 p0 = u128(a0) * b0, p1 = u128(a0) * b1, p2 = u128(a1) * b0, p3 = u128(a1) * b1;
    u128 mid = p1 + p2; // both below 2^113 for significands, so no carry out
    bool mid_carry = mid < p1;
    u128 lo = p0 + (mid << 64);
    u128 hi = p3 + (mid >> 64) + (u128(mid_carry) << 64) + (lo < p0);
    return {hi, lo};
}
inline int lead256(const U256& v) {
    if (v.hi)
        return 128 + 127 - (uint64_t(v.hi >> 64) ? clz64(uint64_t(v.hi >> 64)) : 64 + clz64(uint64_t(v.hi)));
    return 127 - (uint64_t(v.lo >> 64) ? clz64(uint64_t(v.lo >> 64)) : 64 + clz64(uint64_t(v.lo)));
}
inline void to_words(const U256& v, uint64_t* w) {
    w[0] = uint64_t(v.lo);
    w[1] = uint64_t(v.lo >> 64);
    w[2] = uint64_t(v.hi);
    w[3] = uint64_t(v.hi >> 64);
}
inline U256 from_words(const uint64_t* w) {
    return {from_pair(w[3], w[2]), from_pair(w[1], w[0])};
}
inline U256 shift_right_jam256(const U256& v, uint32_t dist) {
    if (!dist) return v;
    uint64_t a[4], z[4];
    to_words(v, a);
    softfloat_shiftRightJam256M(a, dist, z);
    return from_words(z);
}
inline U256 shift_left256(const U256& v, int dist) {
    if (dist == 0) return v;
    if (dist >= 128) return {v.lo << (dist - 128), 0};
    return {v.hi << dist | v.lo >> (128 - dist), v.lo << dist};
}

// A 256-bit magnitude with its leading bit at `lead` reduced to a 113-bit significand, the next 64 bits as
// the extra word and every lower bit as its sticky bit.
inline void split256(const U256& v, int lead, u128& sig, uint64_t& extra) {
    U256 s = shift_left256(v, 255 - lead); // leading bit at 255
    sig = s.hi >> 15;
    extra = uint64_t(s.hi << 49) | uint64_t(s.lo >> 79);
    if (s.lo << 49) extra |= 1;
}

// ---- Addition and subtraction ----

DRAVEL_SPECIALISED uint128 add_mags(uint128 a, uint128 b, bool sign, uint8_t mode, uint8_t width,
                                    softfloat_status_t* st) {
    Quad qa(a), qb(b);
    if (qa.exp == 0x7FFF || qb.exp == 0x7FFF) {
        if (qa.is_nan() || qb.is_nan()) return propagate128(a, b, st);
        return inf128(sign);
    }
    if (!qa.exp && !qb.exp) return pack_denormal128(sign, qa.frac + qb.frac); // exact
    int32_t ea = qa.exp ? qa.exp : 1, eb = qb.exp ? qb.exp : 1;
    // Significands with 14 guard bits below: the sticky bit of the alignment stays far below the rounding.
    u128 sa = (qa.exp ? qa.frac | hidden128 : qa.frac) << 14, sb = (qb.exp ? qb.frac | hidden128 : qb.frac)
                                                                   << 14;
    if (ea < eb) {
        std::swap(sa, sb);
        std::swap(ea, eb);
    }
    if (ea != eb) sb = shift_right_jam128(sb, uint32_t(ea - eb));
    return norm_round(sign, ea - 1 - 14, sa + sb, mode, width, st);
}

DRAVEL_SPECIALISED uint128 sub_mags(uint128 a, uint128 b, bool sign, uint8_t mode, uint8_t width,
                                    softfloat_status_t* st) {
    Quad qa(a), qb(b);
    if (qa.exp == 0x7FFF || qb.exp == 0x7FFF) {
        if (qa.is_nan() || qb.is_nan()) return propagate128(a, b, st);
        if (qa.is_inf() && qb.is_inf()) return invalid128(st);
        return qa.is_inf() ? inf128(sign) : inf128(!sign);
    }
    int32_t ea = qa.exp ? qa.exp : 1, eb = qb.exp ? qb.exp : 1;
    u128 sa = (qa.exp ? qa.frac | hidden128 : qa.frac) << 14, sb = (qb.exp ? qb.frac | hidden128 : qb.frac)
                                                                   << 14;
    if (ea == eb && sa == sb) return zero128(mode == round_down);
    if (ea < eb || (ea == eb && sa < sb)) {
        std::swap(sa, sb);
        std::swap(ea, eb);
        sign = !sign;
    }
    if (ea != eb) sb = shift_right_jam128(sb, uint32_t(ea - eb));
    return norm_round(sign, ea - 1 - 14, sa - sb, mode, width, st);
}

DRAVEL_SPECIALISED uint128 add(uint128 a, uint128 b, bool subtract, uint8_t mode, uint8_t width,
                               softfloat_status_t* st) {
    bool sa = sign128(a.high), sb = sign128(b.high) != subtract;
    return sa == sb ? add_mags(a, b, sa, mode, width, st) : sub_mags(a, b, sa, mode, width, st);
}

// ---- Multiplication and division ----

DRAVEL_SPECIALISED uint128 mul(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    Quad qa(a), qb(b);
    bool sign = qa.sign != qb.sign;
    if (qa.is_nan() || qb.is_nan()) return propagate128(a, b, st);
    if (qa.is_inf() || qb.is_inf()) {
        if (qa.is_zero() || qb.is_zero()) return invalid128(st);
        return inf128(sign);
    }
    if (qa.is_zero() || qb.is_zero()) return zero128(sign);
    int32_t ea, eb;
    u128 ma = qa.norm_sig(ea), mb = qb.norm_sig(eb);
    const U256 p = mul128(ma, mb);
    // The leading bit is at 225 or 224: the 113 bits from there, the next 64 as the extra word and every
    // lower bit as its sticky bit.
    const bool top = uint64_t(p.hi >> 97) != 0;
    const u128 sig = top ? p.hi << 15 | p.lo >> 113 : p.hi << 16 | p.lo >> 112;
    const uint64_t extra =
        top ? uint64_t(p.lo >> 49) | uint64_t((uint64_t(p.lo) & ((uint64_t(1) << 49) - 1)) != 0)
            : uint64_t(p.lo >> 48) | uint64_t((uint64_t(p.lo) & ((uint64_t(1) << 48) - 1)) != 0);
    return round_pack(sign, ea + eb - 0x3FFF - !top, sig, extra, mode, width, st);
}

DRAVEL_SPECIALISED uint128 div(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    Quad qa(a), qb(b);
    bool sign = qa.sign != qb.sign;
    if (qa.is_nan() || qb.is_nan()) return propagate128(a, b, st);
    if (qa.is_inf()) return qb.is_inf() ? invalid128(st) : inf128(sign);
    if (qb.is_zero()) {
        if (qa.is_zero()) return invalid128(st);
        raise(st, flag_divbyzero);
        return inf128(sign);
    }
    if (qb.is_inf() || qa.is_zero()) return zero128(sign);
    int32_t ea, eb;
    u128 rem = qa.norm_sig(ea), mb = qb.norm_sig(eb);
    int32_t e = ea - eb + 0x3FFE;
    if (rem < mb) {
        rem <<= 1;
        --e;
    }
    // rem is now in [mb, 2 mb): take one quotient bit first so that the digits see rem < mb.
    rem -= mb;
    // The quotient in two 58-bit digits. Each digit is estimated from the top 64 bits of the remainder and
    // of the divisor, by one reciprocal of the latter (a single hardware division, which needs only the
    // divisor), so off by a few units at most, and corrected against the exact remainder, which stays
    // below the divisor.
    const uint64_t top = uint64_t(mb >> 49);
    uint64_t unused;
    // floor((2^127 - 1) / top), below 2^64 because top has its leading bit at 63.
    const uint64_t reciprocal = div128by64(~u128(0) >> 1, top, unused);
    auto less = [](const U256& x, const U256& y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); };
    auto minus = [](const U256& x, const U256& y) { return U256{x.hi - y.hi - (x.lo < y.lo), x.lo - y.lo}; };
    const U256 divisor{0, mb};
    u128 q = 0;
    for (int digit_index = 0; digit_index < 2; ++digit_index) {
        constexpr int step = 58;
        // rem_top 2^58 / top = rem_top reciprocal / 2^69, short by at most two units.
        uint64_t digit = uint64_t((u128(uint64_t(rem >> 49)) * reciprocal) >> 69);
        U256 prod = mul128(mb, digit);
        const U256 target = shift_left256({0, rem}, step);
        while (less(target, prod)) {
            --digit;
            prod = minus(prod, divisor);
        }
        U256 left = minus(target, prod);
        while (!less(left, divisor)) {
            ++digit;
            left = minus(left, divisor);
        }
        rem = left.lo;
        q = q << step | digit;
    }
    // q has its leading bit at 116: four more bits than the significand, then the sticky remainder.
    q |= u128(1) << 116;
    u128 sig = q >> 4;
    uint64_t extra = uint64_t(q & 15) << 60 | uint64_t(rem != 0);
    return round_pack(sign, e, sig, extra, mode, width, st);
}

DRAVEL_SPECIALISED uint128 mul_by_extF80(uint128 a, extFloat80M b, uint8_t mode, uint8_t width,
                                         softfloat_status_t* st) {
    const uint16_t b_se = b.sign_exponent;
    const uint64_t b_sig = b.significand;
    if (unsupported80(b_se, b_sig)) return invalid128(st);
    Quad qa(a);
    const int32_t b_exp = exp80(b_se);
    const bool b_zero = !b_exp && !b_sig, b_denormal = !b_exp && b_sig;
    bool sign = qa.sign != sign80(b_se);
    if (qa.exp == 0x7FFF || b_exp == 0x7FFF) {
        if (qa.is_nan() || nan80(b_se, b_sig)) return propagate128(a, extF80_to_f128(b, st), st);
        if (qa.exp == 0x7FFF) {
            if (b_zero) return invalid128(st);
            if (b_denormal) raise(st, flag_denormal);
        } else {
            if (qa.is_zero()) return invalid128(st);
            if (!qa.exp) raise(st, flag_denormal);
        }
        return inf128(sign);
    }
    if (qa.is_zero() || b_zero) return zero128(sign);
    int32_t ea;
    if (!qa.exp) raise(st, flag_denormal);
    u128 ma = qa.norm_sig(ea);
    int32_t eb = b_exp;
    uint64_t mb = b_sig;
    if (b_denormal) {
        raise(st, flag_denormal);
        Norm80 n = norm_denormal80(b_sig);
        eb = n.exp;
        mb = n.sig;
    }
    // 113 by 64 bits: the product's leading bit is at 175 or 176 of a 192-bit value high:low.
    u128 p0 = u128(uint64_t(ma)) * mb, p1 = u128(uint64_t(ma >> 64)) * mb;
    u128 high = p1 + (p0 >> 64);
    uint64_t low = uint64_t(p0);
    bool top = high >> 112; // leading bit at 176
    u128 sig = top ? high : (high << 1 | low >> 63);
    uint64_t extra = top ? low : low << 1;
    return round_pack(sign, ea + eb - 0x3FFF - !top, sig, extra, mode, width, st);
}

DRAVEL_SPECIALISED uint128 round_to_width(uint128 a, uint8_t width, uint8_t mode, softfloat_status_t* st) {
    Quad q(a);
    if (q.exp == 0x7FFF || q.is_zero()) return a;
    int unit_shift = 129 - int(argument_width(width));
    if (unit_shift <= 0) return a;
    if (unit_shift > 114) unit_shift = 114; // every significand bit below the unit
    u128 sig = q.exp ? q.frac | hidden128 : q.frac;
    const u128 unit = u128(1) << unit_shift, half = unit >> 1;
    const u128 dropped = sig & (unit - 1);
    if (!dropped) return a;
    bool increment = false;
    switch (mode) {
    case round_near_even:
        increment = (dropped & half) && ((dropped & (half - 1)) || (sig & unit));
        break;
    case round_near_max_mag:
        increment = (dropped & half) != 0;
        break;
    case round_down:
        increment = q.sign;
        break;
    case round_up:
        increment = !q.sign;
        break;
    default:
        break;
    }
    raise(st, flag_inexact);
    sig &= ~(unit - 1);
    int32_t exp = q.exp;
    if (increment) sig += unit;
    if (!exp) return pack_denormal128(q.sign, sig);
    if (sig >> 113) {
        sig >>= 1;
        ++exp;
    }
    if (exp >= 0x7FFF) {
        raise(st, flag_overflow | flag_inexact);
        return inf128(q.sign);
    }
    return pack128(q.sign, exp, sig & frac_mask128);
}

// ---- The fixed-precision steps ----
// 67-bit chopping, and nearest-even at 64 bits after a first rounding at full width (the status width is
// 32, 64 or 80, each of which keeps all 113 bits there).
DRAVEL_SPECIALISED uint128 mul_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    // Two normal operands whose product lies well inside the exponent range, the usual case: the top 67
    // bits of the product, inexact when any bit below them is set. The same as mul() gives for them.
    const uint32_t ea = uint32_t(exp128(a.high)), eb = uint32_t(exp128(b.high));
    const int32_t e = int32_t(ea + eb) - 0x3FFF;
    if (ea - 1 < 0x7FFE && eb - 1 < 0x7FFE && e >= 1 && e <= 0x7FFC) {
        const U256 p = mul128(from_pair(frac128_high(a.high) | (uint64_t(1) << 48), a.low),
                              from_pair(frac128_high(b.high) | (uint64_t(1) << 48), b.low));
        const bool top = uint64_t(p.hi >> 97) != 0;
        const u128 sig = top ? p.hi << 15 | p.lo >> 113 : p.hi << 16 | p.lo >> 112;
        const u128 below = top ? p.lo << 15 : p.lo << 16;
        if ((uint64_t(sig) & ((uint64_t(1) << 46) - 1)) || below) raise(st, flag_inexact);
        const u128 kept = sig & ~u128((uint64_t(1) << 46) - 1);
        return {uint64_t(kept), (uint64_t(a.high ^ b.high) & 0x8000000000000000ull) +
                                    (uint64_t(uint32_t(e - !top)) << 48) + uint64_t(kept >> 64)};
    }
    return mul(a, b, round_to_zero, 83, st);
}
DRAVEL_SPECIALISED uint128 div_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    return div(a, b, round_to_zero, 83, st);
}
DRAVEL_SPECIALISED uint128 mul_e67(uint128 a, uint128 b, softfloat_status_t* st) {
    // A normal second operand chopped to 64 bits is its pattern with the low 49 bits cleared, inexact
    // when any was set: round_to_width() toward zero for it.
    const int32_t exp = exp128(b.high);
    if (exp == 0 || exp == 0x7FFF) return mul_67_chop(a, round_to_width(b, 80, round_to_zero, st), st);
    constexpr uint64_t dropped = (uint64_t(1) << 49) - 1;
    if (b.low & dropped) raise(st, flag_inexact);
    return mul_67_chop(a, {b.low & ~dropped, b.high}, st);
}
// The sum of two normal operands away from both ends of the exponent range, the usual case of the
// working steps, where no rounding can overflow or underflow: add_mags() or sub_mags() and norm_round()
// step for step up to the rounding, which the caller does. False for a sum that is exactly zero (a zero
// whose sign the mode gives, as sub_mags() returns it); otherwise the sign, the exponent field the
// significand (hidden bit at 112) has before rounding, and the extra word.
struct NormalSum {
    bool sign;
    int32_t exp;
    u128 sig;
    uint64_t extra;
};
inline bool normal_operands_for_sum(uint128 a, uint128 b) {
    const int32_t exp_a = exp128(a.high), exp_b = exp128(b.high);
    return exp_a > 0x200 && exp_a < 0x7FF0 && exp_b > 0x200 && exp_b < 0x7FF0;
}
DRAVEL_SPECIALISED bool normal_sum(uint128 a, uint128 b, NormalSum& out) {
    bool sign = sign128(a.high);
    const bool same = sign == sign128(b.high);
    int32_t ea = exp128(a.high), eb = exp128(b.high);
    u128 sa = from_pair(frac128_high(a.high) | (uint64_t(1) << 48), a.low) << 14;
    u128 sb = from_pair(frac128_high(b.high) | (uint64_t(1) << 48), b.low) << 14;
    if (!same && ea == eb && sa == sb) return false;
    if (ea < eb || (!same && ea == eb && sa < sb)) {
        std::swap(sa, sb);
        std::swap(ea, eb);
        sign = sign != !same;
    }
    if (const uint32_t dist = uint32_t(ea - eb); dist - 1 < 63) {
        // The usual alignment, by less than a word: shrd-style, without the 128-bit shift's word select.
        const uint64_t high = uint64_t(sb >> 64), low = uint64_t(sb);
        sb = from_pair(high >> dist, low >> dist | high << (64 - dist) | uint64_t((low << (64 - dist)) != 0));
    } else if (dist) {
        sb = shift_right_jam128(sb, dist);
    }
    const u128 x = same ? sa + sb : sa - sb;
    const uint64_t x64 = uint64_t(x >> 64);
    out.sign = sign;
    // The usual leading bits, 127 (a carry) and 126, by constant shifts.
    if (x64 >> 63) {
        out.exp = ea + 1;
        out.sig = x >> 15;
        out.extra = uint64_t(x) << 49;
        return true;
    }
    if (x64 >> 62) {
        out.exp = ea;
        out.sig = x >> 14;
        out.extra = uint64_t(x) << 50;
        return true;
    }
    const int lead = x64 ? 127 - clz64(x64) : 63 - clz64(uint64_t(x));
    out.exp = ea - 15 + lead - 112 + 1;
    if (lead > 112) {
        out.sig = x >> (lead - 112);
        out.extra = uint64_t(x) << (64 - (lead - 112));
    } else {
        out.sig = x << (112 - lead);
        out.extra = 0;
    }
    return true;
}

// A sum at the given mode and width, the normal case the short way.
DRAVEL_SPECIALISED uint128 add_rounded(uint128 a, uint128 b, uint8_t mode, uint8_t width,
                                       softfloat_status_t* st) {
    if (normal_operands_for_sum(a, b)) {
        NormalSum sum;
        if (!normal_sum(a, b, sum)) return zero128(mode == round_down);
        return round_pack128_in_range(sum.sign, sum.exp - 1, sum.sig, sum.extra, mode, width, st);
    }
    return add(a, b, false, mode, width, st);
}
DRAVEL_SPECIALISED uint128 add_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    return add_rounded(a, b, round_to_zero, 83, st);
}

DRAVEL_SPECIALISED uint128 add_64_ne(uint128 a, uint128 b, softfloat_status_t* st) {
    if (normal_operands_for_sum(a, b)) {
        // add() and round_to_width() step for step, without packing in between: all 113 bits first.
        NormalSum sum;
        if (!normal_sum(a, b, sum)) return zero128(false);
        u128 sig = sum.sig;
        int32_t exp = sum.exp;
        if (sum.extra) raise(st, flag_inexact);
        if (sum.extra >> 63) {
            u128 rounded = sig + 1;
            if (sum.extra == int_bit) rounded &= ~u128(1);
            if (rounded > sig) raise(st, flag_rounded_up);
            sig = rounded;
            if (sig >> 113) {
                sig = hidden128;
                ++exp;
            }
        }
        // Then at 64 bits.
        constexpr u128 unit = u128(1) << 49, half = unit >> 1;
        const u128 dropped = sig & (unit - 1);
        if (dropped) {
            const bool increment = (dropped & half) && ((dropped & (half - 1)) || (sig & unit));
            raise(st, flag_inexact);
            sig &= ~(unit - 1);
            if (increment) sig += unit;
            if (sig >> 113) {
                sig >>= 1;
                ++exp;
            }
        }
        return pack128(sum.sign, exp, sig & frac_mask128);
    }
    return round_to_width(add(a, b, false, round_near_even, 80, st), 80, round_near_even, st);
}
DRAVEL_SPECIALISED uint128 div_64_ne(uint128 a, uint128 b, softfloat_status_t* st) {
    return round_to_width(div(a, b, round_near_even, 80, st), 80, round_near_even, st);
}
DRAVEL_SPECIALISED uint128 mul_64_ne(uint128 a, extFloat80M b, softfloat_status_t* st) {
    return round_to_width(mul_by_extF80(a, b, round_near_even, 80, st), 80, round_near_even, st);
}

} // namespace dravel::sf::quad
