// Quadruple-precision working arithmetic for the transcendental functions: every operation takes its rounding
// mode and significand width as arguments (the status record only collects flags), and the fixed-precision
// helpers imitate the unit's internal precision (67-bit chopping, 64-bit nearest-even).
#include "softfloat/f128_ops.h"

namespace dravel {
using namespace sf;

namespace {

using namespace sf::quad;

// ---- Fused multiply-add ----

uint128 mul_add(uint128 a, uint128 b, uint128 c, uint8_t op, softfloat_status_t* st) {
    // Rounding mode and width come from the status record here, whereas the other arithmetic
    // functions receive them as arguments.
    const uint8_t mode = st->rounding_mode, width = status_width(st);
    Quad qa(a), qb(b), qc(c);
    // NaNs are settled before the infinity-times-zero test, so a NaN in c is propagated without
    // that invalid being raised.
    if (qa.is_nan() || qb.is_nan()) return propagate128(propagate128(a, b, st), c, st);
    if (qc.is_nan()) return propagate128(c, c, st);
    // Bit 1 of op negates the product and bit 0 negates c: 0 is ab + c, 1 is ab - c, 2 is -ab + c
    // and 3 is -ab - c. Only the signs change, so a single rounding serves all four.
    bool sign_p = (qa.sign != qb.sign) != bool(op & 2);
    bool sign_c = qc.sign != bool(op & 1);
    bool prod_inf = qa.is_inf() || qb.is_inf(), prod_zero = qa.is_zero() || qb.is_zero();
    if ((prod_inf && prod_zero) || (prod_inf && qc.is_inf() && sign_c != sign_p)) {
        raise(st, flag_invalid);
        return propagate128(default_nan128, c, st);
    }
    if (prod_inf) return inf128(sign_p);
    if (qc.is_inf()) return inf128(sign_c);
    if (prod_zero) {
        // Zeros of opposite sign add up to +0, or to -0 when rounding down. A nonzero c is
        // returned with its adjusted sign and is not rounded to the width.
        if (qc.is_zero()) return sign_p == sign_c ? zero128(sign_c) : zero128(mode == round_down);
        return pack128(sign_c, qc.exp, qc.frac);
    }
    int32_t ea, eb;
    u128 ma = qa.norm_sig(ea), mb = qb.norm_sig(eb);
    // The product's leading bit at 226 or 227 (value p * 2^scale) and c's at 227: the lowest bit of either
    // lies above bit 1, so the sticky bit of an alignment never meets a set bit of the larger operand.
    U256 p = shift_left256(mul128(ma, mb), 2);
    // For 1.0 times 1.0 the product is 2^224, shifted to 2^226, and the scale comes to -226.
    int32_t p_scale = ea + eb - 2 * 0x3FFF - 224 - 2;
    bool sign = sign_p;
    U256 r = p;
    int32_t scale = p_scale;
    if (!qc.is_zero()) {
        int32_t ec;
        u128 mc = qc.norm_sig(ec);
        U256 cv = shift_left256({0, mc}, 115);
        int32_t c_scale = ec - 0x3FFF - 112 - 115;
        auto less = [](const U256& x, const U256& y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); };
        // Comparing scales alone may pick the wrong operand. If p has the higher scale by one but
        // leads at bit 226, c also leads at bit 226 once aligned and can still be the larger; the
        // subtraction below corrects for this.
        bool c_big = c_scale > p_scale || (c_scale == p_scale && less(p, cv));
        U256 big = c_big ? cv : p, small = c_big ? p : cv;
        int32_t big_scale = c_big ? c_scale : p_scale, small_scale = c_big ? p_scale : c_scale;
        // Both lead at bit 227 or below, so the sum has room; only the smaller operand loses bits to the
        // sticky bit, and then the two are too far apart to cancel.
        small = shift_right_jam256(small, uint32_t(big_scale - small_scale));
        scale = big_scale;
        if (sign_p == sign_c) {
            u128 lo = big.lo + small.lo;
            // The low halves wrap on overflow, which shows as a sum smaller than one addend and
            // carries one into the high half.
            r = {big.hi + small.hi + (lo < big.lo), lo};
        } else {
            // Exact cancellation has no leading bit for the normalization below to find, so it
            // leaves here with the zero sign that the rounding mode dictates.
            if (big.hi == small.hi && big.lo == small.lo) return zero128(mode == round_down);
            const U256& x = less(big, small) ? small : big;
            const U256& y = less(big, small) ? big : small;
            r = {x.hi - y.hi - (x.lo < y.lo), x.lo - y.lo};
            sign = c_big ? sign_c : sign_p;
            // When alignment shows the supposedly smaller operand to be larger, the difference was
            // taken the other way round and belongs to that operand's sign.
            if (less(big, small)) sign = !sign;
        }
    }
    int lead = lead256(r);
    u128 sig;
    uint64_t extra;
    split256(r, lead, sig, extra);
    // sig (leading bit at 112) * 2^(lead - 112 + scale) = sig * 2^(exp + 1 - 0x3FFF - 112).
    return round_pack(sign, lead + scale + 0x3FFF - 1, sig, extra, mode, width, st);
}

} // namespace

// ---- Exported arithmetic ----

uint128 softfloat_addMagsF128(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low, bool signZ,
                              uint8_t mode, uint8_t width, softfloat_status_t* st) {
    // The 128-bit values are built low word first, the reverse of the parameter order.
    return add_mags({a_low, a_high}, {b_low, b_high}, signZ, mode, argument_width(width), st);
}
uint128 softfloat_subMagsF128(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low, bool signZ,
                              uint8_t mode, uint8_t width, softfloat_status_t* st) {
    return sub_mags({a_low, a_high}, {b_low, b_high}, signZ, mode, argument_width(width), st);
}
uint128 f128_add(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    return add(a, b, false, mode, argument_width(width), st);
}
uint128 f128_sub(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    // Subtraction is the same routine as f128_add with its third argument set to true.
    return add(a, b, true, mode, argument_width(width), st);
}
uint128 f128_mul(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    return mul(a, b, mode, argument_width(width), st);
}
uint128 f128_div(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    return div(a, b, mode, argument_width(width), st);
}
uint128 f128_mulAdd(uint128 a, uint128 b, uint128 c, uint8_t op, softfloat_status_t* st) {
    return mul_add(a, b, c, op, st);
}
uint128 f128_mul_by_extF80(uint128 a, extFloat80M b, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    return mul_by_extF80(a, b, mode, argument_width(width), st);
}

// The width comes before the mode here, opposite to the arithmetic functions above, and it is
// passed on without argument_width.
uint128 f128_round(uint128 a, uint8_t width, uint8_t mode, softfloat_status_t* st) {
    return round_to_width(a, width, mode, st);
}

// ---- Conversions ----

extFloat80M f128_to_extF80(uint128 a, int exponent_adjustment, uint8_t mode, softfloat_status_t* st) {
    Quad q(a);
    if (q.is_nan()) {
        commonNaN c;
        softfloat_f128UIToCommonNaN(a.high, a.low, &c, st);
        return softfloat_commonNaNToExtF80UI(&c);
    }
    if (q.is_inf()) return inf80(q.sign);
    if (q.is_zero()) return zero80(q.sign);
    int32_t e;
    u128 sig = q.norm_sig(e);
    extFloat80M z =
        round_pack80(q.sign, e + exponent_adjustment, uint64_t(sig >> 49), uint64_t(sig) << 15, 80, mode, st);
    // A nonzero input that ends with exponent 0 reports underflow and inexact even if no bits were
    // lost.
    if (!exp80(z.sign_exponent)) raise(st, flag_underflow | flag_inexact);
    return z;
}

namespace {
template <typename T, T (*round_pack)(bool, int16_t, T, softfloat_status_t*), T (*from_nan)(const commonNaN*)>
T narrow(uint128 a, int32_t rebase, int32_t floor, int shift, T inf, int sign_shift, softfloat_status_t* st) {
    Quad q(a);
    if (q.is_nan()) {
        commonNaN c;
        softfloat_f128UIToCommonNaN(a.high, a.low, &c, st);
        return from_nan(&c);
    }
    if (q.is_inf()) return T(T(T(q.sign) << sign_shift) | inf);
    if (q.is_zero()) return T(T(q.sign) << sign_shift);
    // As with the 80-bit sources, the floor keeps the rebased exponent within int16_t while the
    // value stays far too small for the target. A denormal source has no hidden bit, but at the
    // floor only its being nonzero counts.
    int32_t exp = q.exp < floor ? floor : q.exp;
    u128 sig = q.exp ? q.frac | hidden128 : q.frac;
    return round_pack(q.sign, int16_t(exp - rebase), T(shift_right_jam128(sig, uint32_t(shift))), st);
}
} // namespace

// The shift of 82 brings the hidden bit from 112 to 30; for double precision 50 brings it to 62.
uint32_t f128_to_f32(uint128 a, softfloat_status_t* st) {
    return narrow<uint32_t, softfloat_roundPackToF32, softfloat_commonNaNToF32UI>(a, 0x3F81, 0x2F81, 82,
                                                                                  0x7F800000, 31, st);
}
uint64_t f128_to_f64(uint128 a, softfloat_status_t* st) {
    return narrow<uint64_t, softfloat_roundPackToF64, softfloat_commonNaNToF64UI>(
        a, 0x3C01, 0x2C01, 50, 0x7FF0000000000000ull, 63, st);
}

namespace {
// Exact widening; denormals-are-zero is not consulted.
template <typename T> uint128 widen_to_f128(T a, softfloat_status_t* st) {
    Fields<T> f(a);
    if (f.is_nan()) {
        commonNaN c;
        Ieee<T>::to_common(a, &c, st);
        return softfloat_commonNaNToF128UI(&c);
    }
    if (f.is_inf()) return inf128(f.sign);
    if (f.is_zero()) return zero128(f.sign);
    if (f.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    T m = f.norm_sig(e);
    // The leading one is masked off because the quadruple format implies it, and the remaining
    // fraction is left-aligned in 112 bits, a shift of 89 for single precision. Source denormals
    // come out as normal numbers, since norm_sig has already moved their leading one into place.
    return pack128(f.sign, e + 0x3FFF - Ieee<T>::bias,
                   u128(m & Fields<T>::frac_mask) << (112 - Ieee<T>::frac_bits));
}
} // namespace
uint128 f32_to_f128(uint32_t a, softfloat_status_t* st) {
    return widen_to_f128(a, st);
}
uint128 f64_to_f128(uint64_t a, softfloat_status_t* st) {
    return widen_to_f128(a, st);
}

namespace {
uint128 from_magnitude(bool sign, uint64_t m) {
    // Zero has no leading bit to align, so it is returned as +0 before the count of leading zeros.
    if (!m) return zero128(false);
    int lz = clz64(m);
    // The leading one lands on bit 112 and is masked off: 5 has 61 leading zeros, so it is shifted
    // by 110 and gets exponent 0x403E - 61 = 0x4001, that is 2^2.
    return pack128(sign, 0x403E - lz, (u128(m) << (lz + 49)) & frac_mask128);
}
} // namespace
uint128 i32_to_f128(int32_t a) {
    // Sign extension to 64 bits before the unsigned subtraction keeps INT32_MIN exact at magnitude
    // 2^31.
    return from_magnitude(a < 0, a < 0 ? uint64_t(0) - uint64_t(int64_t(a)) : uint64_t(a));
}
uint128 i64_to_f128(int64_t a) {
    return from_magnitude(a < 0, a < 0 ? uint64_t(0) - uint64_t(a) : uint64_t(a));
}
uint128 ui32_to_f128(uint32_t a) {
    return from_magnitude(false, a);
}
uint128 ui64_to_f128(uint64_t a) {
    return from_magnitude(false, a);
}

// ---- Fixed-precision helpers ----

uint128 f128_mul_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    return mul_67_chop(a, b, st);
}
uint128 f128_add_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    return add_67_chop(a, b, st);
}
uint128 f128_div_67_chop(uint128 a, uint128 b, softfloat_status_t* st) {
    return div_67_chop(a, b, st);
}
uint128 f128_mul_e67(uint128 a, uint128 b, softfloat_status_t* st) {
    return mul_e67(a, b, st);
}
uint128 f128_add_64_ne(uint128 a, uint128 b, softfloat_status_t* st) {
    return add_64_ne(a, b, st);
}
uint128 f128_div_64_ne(uint128 a, uint128 b, softfloat_status_t* st) {
    return div_64_ne(a, b, st);
}
uint128 f128_mul_64_ne(uint128 a, extFloat80M b, softfloat_status_t* st) {
    return mul_64_ne(a, b, st);
}
uint128 f128_mul_64_ne(uint128 a, uint128 b, softfloat_status_t* st) {
    // b is first cut to a 64-bit significand by truncation, and only the product is then rounded
    // to nearest even, so b's low 49 bits never reach the multiplication. Flags raised by the
    // conversion also go to st. The converted argument selects the overload above, so this is not
    // a recursion.
    return f128_mul_64_ne(a, f128_to_extF80(b, 0, round_to_zero, st), st);
}

} // namespace dravel
