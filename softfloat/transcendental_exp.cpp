// F2XM1: 2^x - 1 for |x| <= 1, as the x87 computes it. Between 1/4 and 1 the argument is split at the
// midpoint of its sixteenth-interval and a table gives 2^x0 - 1; below 1/4 one longer polynomial serves;
// below 2^-68 the result is x ln 2 in one rounding.
#include "softfloat/transcendental_steps.h"

namespace dravel {

using namespace sf;
using namespace sf::tx;

namespace {

// x ln 2 for |x| < 2^-68 (and denormals): one product, rounded once. The processor reports C1 from this
// rounding together with what the conversion to 80 bits did, so the rounded-up bit is not cleared.
extFloat80M f2xm1_tiny(const Parts& x, Status& st) {
    uint128 v = f128_mul_by_extF80(q_ln2, pack80(x.sign, 0x3FFF, x.sig), st.rounding_mode,
                                   st.rounding_precision, &st);
    return to80(v, x.exp - 0x3FFF, st);
}

// 1/4 <= |x| < 1: 2^x - 1 = T + (T + 1)(2^r - 1), T = 2^x0 - 1 from the table, r = x - x0.
extFloat80M f2xm1_main(extFloat80M x, const Parts& px, Status& st) {
    extFloat80M x0 = pack80(px.sign, px.exp, (px.sig & 0xF800000000000000ull) | 0x0400000000000000ull);
    unsigned index = unsigned(px.sign) * 32 + unsigned(px.exp == 0x3FFD) * 16 + unsigned((px.sig >> 59) & 15);
    uint128 T = table_value(exp2m1_table_high, exp2m1_table_low, index);
    extFloat80M r = extF80_sub(x, x0, &st);
    uint128 t = ne_mul(q_ln2, r, st);
    uint128 w = chop_mul(t, t, st);
    uint128 m = ne_add(T, q_one, st);
    // The two chains side by side (see f2xm1_small).
    uint128 o = chop_mul(w, exp2_c7, st);
    uint128 e = chop_mul(w, exp2_c6, st);
    o = ne_add(exp2_c5, o, st);
    e = ne_add(exp2_c4, e, st);
    o = chop_mul(w, o, st);
    e = chop_mul(w, e, st);
    o = ne_add(exp2_c3, o, st);
    e = ne_add(q_half, e, st);
    o = chop_mul(w, o, st);
    uint128 even = chop_mul(w, e, st);
    uint128 odd = chop_mul(t, o, st);
    uint128 p = ne_add(odd, ne_add(t, even, st), st);
    uint128 n = chop_mul(m, p, st);
    uint128 v = final_add(T, n, st);
    clear_rounded_up(st);
    return to80(v, 0, st);
}

// 2^-68 <= |x| < 1/4: t + t^2/2 + ... with t = x ln 2, odd and even terms in separate chains.
extFloat80M f2xm1_small(extFloat80M x, Status& st) {
    uint128 xq = extF80_to_f128(x, &st);
    uint128 tc = chop_mul(q_ln2, xq, st);
    uint128 t = ne_mul(q_ln2, x, st);
    uint128 w = chop_mul(tc, t, st);
    uint128 h = chop_mul(w, q_half, st);
    // The two chains step by step side by side, so that the processor overlaps them; the order of
    // independent steps changes no bit, and the flags they raise are all set or cleared below.
    uint128 o = chop_mul(w, exp2_f11, st);
    uint128 e = chop_mul(w, exp2_f12, st);
    o = ne_add(exp2_f9, o, st);
    e = ne_add(exp2_f10, e, st);
    o = chop_mul(w, o, st);
    e = chop_mul(w, e, st);
    o = ne_add(exp2_f7, o, st);
    e = ne_add(exp2_f8, e, st);
    o = chop_mul(w, o, st);
    e = chop_mul(w, e, st);
    o = ne_add(exp2_f5, o, st);
    e = ne_add(exp2_f6, e, st);
    o = chop_mul(w, o, st);
    e = chop_mul(w, e, st);
    o = ne_add(exp2_f3, o, st);
    e = ne_add(exp2_f4, e, st);
    o = ne_mul(w, o, st);
    e = ne_mul(w, e, st);
    uint128 odd = chop_mul(tc, o, st);
    uint128 even = chop_mul(w, e, st);
    uint128 v = final_add(tc, ne_add(h, ne_add(odd, even, st), st), st);
    clear_rounded_up(st);
    return to80(v, 0, st);
}

} // namespace

extFloat80M f2xm1(extFloat80M x, softfloat_status_t& st) {
    if (is_unsupported80(x)) return invalid(st);
    if (is_nan80(x)) return propagate(x, x, st);
    Parts px = parts_of(x);
    if (is_inf80(x)) return px.sign ? x87_minus_one : x;
    if (is_zero80(x)) return x;
    if (is_denormal80(x)) {
        st.flags |= flag_denormal | flag_inexact;
        return f2xm1_tiny(px, st);
    }
    st.flags |= flag_inexact;
    if (px.exp >= 0x3FFF) {
        // Outside the instruction's domain the operand comes back unchanged, except for exactly +-1.
        if (px.exp == 0x3FFF && px.sig == int_bit) return px.sign ? pack80(true, 0x3FFE, int_bit) : x87_one;
        return x;
    }
    if (px.exp >= 0x3FFD) return f2xm1_main(x, px, st);
    if (px.exp >= 0x3FBB) return f2xm1_small(x, st);
    return f2xm1_tiny(px, st);
}

} // namespace dravel
