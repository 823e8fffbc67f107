// FYL2X and FYL2XP1: y log2(x) and y log2(x + 1) as the x87 computes them. Near one the logarithm comes
// from an atanh series of (x - 1)/(x + 1); elsewhere from a table of log2 at 32 points of [1, 2) and a short
// series of the quotient around the point. The product with y is the one rounding to 80 bits.
#include "softfloat/transcendental_steps.h"

namespace dravel {

using namespace sf;
using namespace sf::tx;

namespace {

// log2(m/m0) from r: (1/ln 2) r + r^3 (l1 + l2 v + l3 v^2), v = r^2.
template <class V, class S> V log2_of_quotient(V r, S& st) {
    V lead = chop_mul(value_of<V>(q_inv_ln2), r, st);
    V v = chop_mul(r, r, st);
    V p = ne_add(chop_mul(v, ne_add(chop_mul(v, value_of<V>(log2_l3), st), value_of<V>(log2_l2), st), st),
                 value_of<V>(log2_l1), st);
    return ne_add(lead, chop_mul(chop_mul(v, p, st), r, st), st);
}

// D (1 + c1 q + ... + c6 q^6), q = D^2, the odd and even powers of q in two chains.
inline Unpacked log2_series_near_one(Unpacked D, Flags& st) {
    Unpacked q = ne_mul(D, D, st);
    Unpacked q2 = chop_mul(q, q, st);
    Unpacked o =
        chop_mul(q,
                 ne_add(chop_mul(q2, ne_add(chop_mul(q2, unpack(log2_m5), st), unpack(log2_m3), st), st),
                        unpack(log2_m1), st),
                 st);
    Unpacked e =
        chop_mul(q2,
                 ne_add(chop_mul(q2, ne_add(chop_mul(q2, unpack(log2_m6), st), unpack(log2_m4), st), st),
                        unpack(log2_m2), st),
                 st);
    return chop_add(D, chop_mul(D, ne_add(o, e, st), st), st);
}

// log2(m) + k for m in [1, 2): log2(m0) from the table (a 40-bit head and a tail), and
// log2(m/m0) = (2/ln 2) atanh(r/2) with r = 2(m - m0)/(m + m0).
uint128 log2_by_table(uint128 m, int32_t k, Status& st) {
    const unsigned j = unsigned(m.high >> 43) & 31;
    const uint128 m0{0, 0x3FFF000000000000ull | uint64_t(j) << 43 | uint64_t(1) << 42};
    const uint128 tail = table_value(log2_tail_high, log2_tail_low, j);
    uint128 hi = ne_add(i32_to_f128(k), uint128{0, log2_head_high[j]}, st);
    if (!qsame(m, m0)) {
        // m - m0 is not zero, so 2^-65 < |r| < 2^-5: every value from here to g is far inside the exponent
        // range, the coefficients are positive, each later sum has terms of one sign, and both division
        // operands come from 64-bit roundings, so the steps run unpacked. So does the sum with the tail
        // unless it cancels, and then the sum with hi, which is never zero and which the sum never
        // cancels: that is k + log2(m) = log2 of the operand (or of x + 1), at least log2(17/16) away from
        // zero on this path.
        Flags f{st.flags};
        const Unpacked um = unpack(m), um0 = unpack(m0), ut = unpack(tail);
        Unpacked e = ne_add(um, neg(um0), f);
        Unpacked g = log2_of_quotient(ne_div(ne_twice(e, f), ne_add(um, um0, f), f), f);
        if (g.exp != ut.exp || g.sig != ut.sig || g.sign == ut.sign) {
            const uint128 L = pack(chop_add(unpack(hi), chop_add(ut, g, f), f));
            st.flags = f.bits;
            return L;
        }
        st.flags = f.bits;
        return chop_add(hi, chop_add(tail, pack(g), st), st);
    }
    uint128 e = ne_add(m, neg(m0), st);
    uint128 g = pack(log2_of_quotient(ne_div(ne_twice(e, st), ne_add(m, m0, st), st), st));
    return chop_add(hi, chop_add(tail, g, st), st);
}

// log2 of (b + a)/(b - a) for a small quotient a/b: D (1 + c1 q + c2 q^2 + ...) with D = (2/ln 2)(a/b).
// a is never zero, so neither is D, and |D| < 1/4: every value after it is far inside the exponent range,
// the coefficients are positive and each sum has terms of one sign, so the series runs unpacked.
uint128 log2_near_one(uint128 a, uint128 b, Status& st) {
    uint128 D = chop_div(chop_mul(q_two_inv_ln2, a, st), b, st);
    Flags f{st.flags};
    const uint128 L = pack(log2_series_near_one(unpack(D), f));
    st.flags = f.bits;
    return L;
}

// L times y, rounded once; the exponents of y and the adjustment go into the conversion.
extFloat80M scale_log_by_y(uint128 L, extFloat80M y, int32_t adjustment, Status& st) {
    clear_rounded_up(st);
    Parts py = parts_of(y);
    uint128 v =
        f128_mul_by_extF80(L, pack80(py.sign, 0x3FFF, py.sig), st.rounding_mode, st.rounding_precision, &st);
    return to80(v, adjustment + py.exp - 0x3FFF, st);
}

} // namespace

extFloat80M fyl2x(extFloat80M x, extFloat80M y, softfloat_status_t& st) {
    if (is_unsupported80(x) || is_unsupported80(y)) return invalid(st);
    if (is_nan80(x) || is_nan80(y)) return propagate(x, y, st);
    const bool sx = sign80(x.sign_exponent), sy = sign80(y.sign_exponent);
    Parts px = parts_of(x);
    if (is_inf80(x)) {
        if (sx || is_zero80(y)) return invalid(st);
        if (is_denormal80(y)) st.flags |= flag_denormal;
        return inf80(sy);
    }
    // x below one (also a zero or a denormal) turns the sign of the result.
    const bool below_one = px.exp < 0x3FFF || is_zero80(x);
    if (is_inf80(y)) {
        if (sx && !is_zero80(x)) return invalid(st);
        if (is_denormal80(x)) st.flags |= flag_denormal;
        if (below_one) return inf80(!sy);
        if (px.exp == 0x3FFF && px.sig == int_bit) return invalid(st);
        return inf80(sy);
    }
    if (is_zero80(x)) {
        if (is_zero80(y)) return invalid(st);
        st.flags |= flag_divbyzero;
        return inf80(!sy);
    }
    if (sx) return invalid(st);
    if (is_denormal80(x)) st.flags |= flag_denormal;
    if (is_zero80(y)) return zero80(below_one ? !sy : sy);
    if (is_denormal80(y)) st.flags |= flag_denormal;
    if (px.exp == 0x3FFF && px.sig == int_bit) return zero80(sy);

    st.flags |= flag_inexact;
    uint128 L;
    if ((px.exp == 0x3FFE && px.sig > 0xE000000000000000ull) ||
        (px.exp == 0x3FFF && px.sig < 0x9000000000000000ull)) {
        uint128 xq = quad_of(false, px.exp, px.sig, st);
        L = log2_near_one(ne_add(xq, q_minus_one, st), chop_add(xq, q_one, st), st);
    } else {
        L = log2_by_table(quad_of(false, 0x3FFF, px.sig, st), px.exp - 0x3FFF, st);
    }
    return scale_log_by_y(L, y, 0, st);
}

extFloat80M fyl2xp1(extFloat80M x, extFloat80M y, softfloat_status_t& st) {
    if (is_unsupported80(x) || is_unsupported80(y)) return invalid(st);
    if (is_nan80(x) || is_nan80(y)) return propagate(x, y, st);
    const bool sx = sign80(x.sign_exponent), sy = sign80(y.sign_exponent);
    if (is_inf80(x)) {
        if (sx || is_zero80(y)) return invalid(st);
        if (is_denormal80(y)) st.flags |= flag_denormal;
        return inf80(sy);
    }
    if (is_inf80(y)) {
        if (is_zero80(x)) return invalid(st);
        if (is_denormal80(x)) st.flags |= flag_denormal;
        return inf80(sx != sy);
    }
    if (is_zero80(x)) {
        if (is_denormal80(y)) st.flags |= flag_denormal;
        return zero80(sx != sy);
    }
    if (is_denormal80(x)) st.flags |= flag_denormal;
    if (is_zero80(y)) return zero80(sx != sy);
    if (is_denormal80(y)) st.flags |= flag_denormal;

    st.flags |= flag_inexact;
    Parts px = parts_of(x);
    // Outside the instruction's domain (x <= -1) the operand comes back unchanged.
    if (sx && px.exp >= 0x3FFF) return x;
    if (px.exp >= 0x3FFC) {
        uint128 w = chop_add(quad_of(sx, px.exp, px.sig, st), q_one, st);
        uint128 m{w.low, (w.high & 0x0000FFFFFFFFFFFFull) | 0x3FFF000000000000ull};
        return scale_log_by_y(log2_by_table(m, qexp(w) - 0x3FFF, st), y, 0, st);
    }
    if (px.exp >= 0x3FB9) {
        uint128 xq = quad_of(sx, px.exp, px.sig, st);
        return scale_log_by_y(log2_near_one(xq, chop_add(xq, q_two, st), st), y, 0, st);
    }
    uint128 L = chop_mul(q_inv_ln2, quad_of(sx, 0x3FFF, px.sig, st), st);
    return scale_log_by_y(L, y, px.exp - 0x3FFF, st);
}

} // namespace dravel
