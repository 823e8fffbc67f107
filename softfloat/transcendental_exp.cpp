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

// 2^r - 1 = t + t^2/2 + ... for t = r ln 2, times m = T + 1: the odd and even terms in separate chains,
// written step by step side by side so that the processor overlaps them (the order of independent steps
// changes no bit, and the flags they raise are all set or cleared by the caller).
template <class V, class S> V exp2_of_offset(V t, V T, S& st) {
    V w = chop_mul(t, t, st);
    V m = ne_add(T, value_of<V>(q_one), st);
    V o = chop_mul(w, value_of<V>(exp2_c7), st);
    V e = chop_mul(w, value_of<V>(exp2_c6), st);
    o = ne_add(value_of<V>(exp2_c5), o, st);
    e = ne_add(value_of<V>(exp2_c4), e, st);
    o = chop_mul(w, o, st);
    e = chop_mul(w, e, st);
    o = ne_add(value_of<V>(exp2_c3), o, st);
    e = ne_add(value_of<V>(q_half), e, st);
    o = chop_mul(w, o, st);
    V even = chop_mul(w, e, st);
    V odd = chop_mul(t, o, st);
    V p = ne_add(odd, ne_add(t, even, st), st);
    return chop_mul(m, p, st);
}

// 1/4 <= |x| < 1: 2^x - 1 = T + (T + 1)(2^r - 1), T = 2^x0 - 1 from the table, r = x - x0.
extFloat80M f2xm1_main(extFloat80M x, const Parts& px, Status& st) {
    extFloat80M x0 = pack80(px.sign, px.exp, (px.sig & 0xF800000000000000ull) | 0x0400000000000000ull);
    unsigned index = unsigned(px.sign) * 32 + unsigned(px.exp == 0x3FFD) * 16 + unsigned((px.sig >> 59) & 15);
    uint128 T = table_value(exp2m1_table_high, exp2m1_table_low, index);
    extFloat80M r = extF80_sub(x, x0, &st);
    // Unless x is the midpoint itself, r is normal with 2^-66 < |r| <= 1/32, so every value of the chain is
    // far inside the exponent range: the coefficients and 1/2 are positive and above 2^-14, w = t^2 lies in
    // [2^-134, 2^-10], and each sum is dominated by its larger term (t + even by t, even < |t|/64; the odd
    // term by that sum; T + 1 by 1, T > -1/2), so none cancels.
    uint128 v;
    if (is_zero80(r)) {
        v = final_add(T, exp2_of_offset(ne_mul(q_ln2, r, st), T, st), st);
    } else {
        // T + n is 2^x - 1, |T| > 1/8 and |n| < |T|/4: the last sum does not cancel either.
        Flags f{st.flags};
        const Unpacked uT = unpack(T);
        const Unpacked n = exp2_of_offset(ne_mul(unpack(q_ln2), unpack(parts_of(r)), f), uT, f);
        st.flags = f.bits;
        v = final_add(uT, n, st);
    }
    clear_rounded_up(st);
    return to80(v, 0, st);
}

// 2^-68 <= |x| < 1/4: t + t^2/2 + ... with t = x ln 2, odd and even terms in separate chains, side by side
// as in exp2_of_offset. Every value is far inside the exponent range (|t| >= 2^-69, w >= 2^-139, the
// coefficients above 2^-30) and every sum is dominated by its first term (the coefficient; h = t^2/2 by more
// than 16 times the odd and even terms, the odd term t^3/6 by more than 4 times the even one), so the chain
// runs unpacked.
extFloat80M f2xm1_small(const Parts& px, Status& st) {
    const Unpacked x = unpack(px), ln2 = unpack(q_ln2);
    Flags f{st.flags};
    Unpacked tc = chop_mul(ln2, x, f);
    Unpacked t = ne_mul(ln2, x, f);
    Unpacked w = chop_mul(tc, t, f);
    Unpacked h = chop_mul(w, unpack(q_half), f);
    Unpacked o = chop_mul(w, unpack(exp2_f11), f);
    Unpacked e = chop_mul(w, unpack(exp2_f12), f);
    o = ne_add(unpack(exp2_f9), o, f);
    e = ne_add(unpack(exp2_f10), e, f);
    o = chop_mul(w, o, f);
    e = chop_mul(w, e, f);
    o = ne_add(unpack(exp2_f7), o, f);
    e = ne_add(unpack(exp2_f8), e, f);
    o = chop_mul(w, o, f);
    e = chop_mul(w, e, f);
    o = ne_add(unpack(exp2_f5), o, f);
    e = ne_add(unpack(exp2_f6), e, f);
    o = chop_mul(w, o, f);
    e = chop_mul(w, e, f);
    o = ne_add(unpack(exp2_f3), o, f);
    e = ne_add(unpack(exp2_f4), e, f);
    o = ne_mul(w, o, f);
    e = ne_mul(w, e, f);
    Unpacked odd = chop_mul(tc, o, f);
    Unpacked even = chop_mul(w, e, f);
    const Unpacked sum = ne_add(h, ne_add(odd, even, f), f);
    st.flags = f.bits;
    uint128 v = final_add(tc, sum, st);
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
    if (px.exp >= 0x3FBB) return f2xm1_small(px, st);
    return f2xm1_tiny(px, st);
}

} // namespace dravel
