// FPATAN: the arctangent of y/x in the quadrant of (x, y), as the x87 computes it. The smaller operand is
// divided by the larger; a quotient below 1/16 goes through one odd polynomial, a larger one is reduced to
// the nearest multiple of 1/32 with the partial remainder and finished from a table; pi or pi/2 is added
// for the other octants.
#include "softfloat/transcendental_steps.h"

namespace dravel {

using namespace sf;
using namespace sf::tx;

namespace {

// The x87's own constants (pi/2 truncated to 66 bits, 3pi/4 from it), rounded once with the caller's mode.
extFloat80M x87_constant(bool sign, int32_t exp, uint64_t sig, uint64_t extra, Status& st) {
    return softfloat_roundPackToExtF80(sign, exp, sig, extra, 80, &st);
}
extFloat80M signed_pi(bool sign, Status& st) {
    return x87_constant(sign, 0x4000, x87_half_pi_sig, x87_half_pi_extra, st);
}
extFloat80M signed_half_pi(bool sign, Status& st) {
    return x87_constant(sign, 0x3FFF, x87_half_pi_sig, x87_half_pi_extra, st);
}

// arctan of z = S1/L1 < 1/16 minus z itself: z^3 times an odd series in z^2, in two interleaved chains.
template <class V, class S> V small_quotient_correction(V z, S& st) {
    V q = ne_mul(z, z, st);
    V q2 = chop_mul(q, q, st);
    V z3 = chop_mul(z, q, st);
    V i = chop_mul(q2, value_of<V>(atan_b5), st);
    i = ne_add(i, value_of<V>(atan_b3), st);
    i = chop_mul(q2, i, st);
    i = chop_add(i, value_of<V>(atan_b1), st);
    V j = chop_mul(q2, value_of<V>(atan_b6), st);
    j = ne_add(j, value_of<V>(atan_b4), st);
    j = chop_mul(q2, j, st);
    j = chop_add(j, value_of<V>(atan_b2), st);
    j = chop_mul(j, q, st);
    return chop_mul(z3, ne_add(i, j, st), st);
}

// arctan(z) for the offset quotient z from a table point, |z| <= 1/64: z + z^3 (a1 + a2 q + ...).
template <class V, class S> V offset_arctangent(V zs, S& st) {
    V q = ne_mul(zs, zs, st);
    V q2 = chop_mul(q, q, st);
    V z3 = chop_mul(zs, q, st);
    V i = chop_mul(q2, value_of<V>(atan_a3), st);
    i = chop_add(value_of<V>(atan_a1), i, st);
    V j = chop_mul(q2, value_of<V>(atan_a4), st);
    j = ne_add(value_of<V>(atan_a2), j, st);
    j = chop_mul(q, j, st);
    return chop_add(zs, chop_mul(z3, ne_add(i, j, st), st), st);
}

// Both chains run unpacked for a quotient that is not zero: it is then above 2^-80, the coefficients
// of each sum have one sign, the added products are below 2^-7 of them (q < 2^-8), and the odd term
// z^3 (...) is below |z|/2, so no value leaves the middle of the exponent range and no sum cancels.

} // namespace

extFloat80M fpatan(extFloat80M x, extFloat80M y, softfloat_status_t& st) {
    if (is_unsupported80(x) || is_unsupported80(y)) return invalid(st);
    if (is_nan80(x) || is_nan80(y)) return propagate(x, y, st);
    const bool sx = sign80(x.sign_exponent), sy = sign80(y.sign_exponent);
    if (is_inf80(y)) {
        if (is_inf80(x)) {
            if (sx) return x87_constant(sy, 0x4000, x87_three_quarter_pi_sig, x87_three_quarter_pi_extra, st);
            return x87_constant(sy, 0x3FFE, x87_half_pi_sig, x87_half_pi_extra, st);
        }
        if (is_denormal80(x)) st.flags |= flag_denormal;
        return signed_half_pi(sy, st);
    }
    if (is_inf80(x)) {
        if (is_denormal80(y)) st.flags |= flag_denormal;
        return sx ? signed_pi(sy, st) : zero80(sy);
    }
    if (is_zero80(y)) {
        if (is_denormal80(x)) st.flags |= flag_denormal;
        return sx ? signed_pi(sy, st) : zero80(sy);
    }
    if (is_denormal80(y)) st.flags |= flag_denormal;
    if (is_zero80(x)) return signed_half_pi(sy, st);
    if (is_denormal80(x)) st.flags |= flag_denormal;

    st.flags |= flag_inexact;
    Parts px = parts_of(x), py = parts_of(y);
    bool s = sx != sy;
    const bool swapped = px.exp < py.exp || (px.exp == py.exp && px.sig < py.sig);
    Parts L = px, S = py;
    if (swapped) {
        L = py;
        S = px;
        s = !s;
    }
    const int32_t d = S.exp - L.exp;

    uint128 base = q_zero, corr = q_zero;
    if (d <= -16383) {
        if (!swapped && !sx) {
            // The quotient itself, scaled back by the exponent difference in the conversion.
            clear_rounded_up(st);
            uint128 yq = quad_of(sy, 0x3FFF, py.sig, st), xq = quad_of(false, 0x3FFF, px.sig, st);
            return to80(chop_div(yq, xq, st), d, st);
        }
    } else {
        const extFloat80M L1 = pack80(false, 0x3FFF, L.sig);
        const uint128 S1 = quad_of(false, 0x3FFF + d, S.sig, st);
        // n = the multiple of 1/32 nearest to S1/L1 and R = 32 S1 - n L1, exactly; these steps leave no
        // flags.
        const uint16_t saved = st.flags;
        extFloat80M r80;
        unsigned long long quotient = 0;
        floatx80_remainder(pack80(false, 0x4004 + d, S.sig), L1, r80, quotient, &st);
        uint64_t n = quotient;
        const uint128 L1q = extF80_to_f128(L1, &st);
        uint128 R = extF80_to_f128(r80, &st);
        if (qgreater_positive(R, quad_of(false, 0x3FFE, L.sig, st))) {
            R = f128_sub(R, L1q, st.rounding_mode, st.rounding_precision, &st);
            ++n;
        }
        st.flags = saved;
        if (n > 32) n = 32;

        if (n < 2) {
            uint128 z = with_sign(chop_div(S1, L1q, st), s);
            if (qexp(z) >= 0x3FD7)
                run_chain(false, st, [&](auto v, auto& st) {
                    corr = pack(small_quotient_correction(value_of<decltype(v)>(z), st));
                });
            base = z;
        } else {
            // arctan(S1/L1) = arctan(n/32) + arctan(z), z = R / (32 L1 + n S1).
            const uint128 L32 = quad_of(false, 0x3FFF + 5, L.sig, st);
            uint128 z = chop_div(R, chop_add(L32, chop_mul(S1, ui64_to_f128(n), st), st), st);
            run_chain(qzero(z), st, [&](auto v, auto& st) {
                corr = pack(offset_arctangent(with_sign(value_of<decltype(v)>(z), s), st));
            });
            base = with_sign(table_value(atan_table_high, atan_table_low, unsigned(n)), s);
        }
    }
    if (swapped || sx) {
        corr = chop_add(base, corr, st);
        base = with_sign(swapped ? q_half_pi : q_pi, sy);
    }
    uint128 v = final_add(base, corr, st);
    clear_rounded_up(st);
    return to80(v, 0, st);
}

} // namespace dravel
