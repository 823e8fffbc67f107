// FSIN, FCOS, FSINCOS and FPTAN as the x87 computes them: an exact reduction by the processor's 66-bit pi/2,
// then below 1/4 polynomials in z^2, above it one of eight table points and short polynomials of the offset.
// The one-output and two-output forms round their polynomial steps differently, as the processor does, so
// they may differ in the last bit.
#include "softfloat/transcendental_steps.h"

namespace dravel {

using namespace sf;
using namespace sf::tx;

namespace {

using u128 = unsigned __int128;

// pi/2 truncated to 66 bits as an integer: the divisor P without its 62 trailing zero bits.
constexpr u128 p66 = reduction_p >> 62;

struct Reduced {
    unsigned quadrant;
    bool reflected;
    uint128 z; // |x| - k P (or its reflection), exactly
};

// |x| = k P + r, 0 <= r < P, exactly; r above P/2 is reflected to P - r with k + 1. P is a 66-bit integer
// times 2^-65, and |x| < 2^63 counted in units of 2^-65 fits in 128 bits, so one integer division does it.
Reduced reduce_by_half_pi(uint32_t exp, uint64_t sig, Status& st) {
    if (exp <= 0x3FFD) return {0, false, quad_of(false, int32_t(exp), sig, st)};
    const u128 n = u128(sig) << (exp - 0x3FFF + 2);
    u128 k = n / p66;
    u128 r = (n - k * p66) << 62;
    bool reflected = false;
    if (r > reduction_half_p) {
        r = reduction_p - r;
        ++k;
        reflected = true;
    }
    Reduced out{unsigned(k & 3), reflected, q_zero};
    if (r) {
        // At most 66 significant bits: the conversion to quadruple precision is exact.
        int lead = 127 - (r >> 64 ? clz64(uint64_t(r >> 64)) : 64 + clz64(uint64_t(r)));
        u128 sig113 = lead > 112 ? r >> (lead - 112) : r << (112 - lead);
        uint64_t high =
            uint64_t(0x3FFF + lead - 127) << 48 | (uint64_t(sig113 >> 64) & 0x0000FFFFFFFFFFFFull);
        out.z = {uint64_t(sig113), high};
    }
    return out;
}

// sin and cos of the offset from a table point: sin d, and cos d - 1.
template <class V> struct Offset { V sin, cos_minus_one; };
template <class V, class S> Offset<V> sincos_of_offset(V delta, S& st) {
    // The two chains step by step side by side, so that the processor overlaps them; the order of
    // independent steps changes no bit, and every caller sets or clears the rounded-up bit afterwards.
    V s = chop_mul(delta, delta, st);
    V p = value_of<V>(offset_t4), c = value_of<V>(offset_u4);
    for (const auto& [tp, uc] : {std::pair{offset_t3, offset_u3}, std::pair{offset_t2, offset_u2},
                                 std::pair{offset_t1, offset_u1}}) {
        p = chop_mul(s, p, st);
        c = chop_mul(s, c, st);
        p = ne_add(p, value_of<V>(tp), st);
        c = ne_add(c, value_of<V>(uc), st);
    }
    V sin = ne_add(delta, chop_mul(chop_mul(s, p, st), delta, st), st);
    return {sin, ne_mul(s, c, st)};
}

// z >= 1/4: the table point r0 below z (its top two fraction bits and a half step), sin and cos there, and
// the offset functions of d = z - r0.
struct TableIndex {
    uint128 r0;
    unsigned k;
    // z is the table point itself: d is zero, and the chains run packed.
    bool at_point;
};
inline TableIndex table_index(uint128 z) {
    const uint128 r0{0, (z.high & 0xFFFFC00000000000ull) | 0x0000200000000000ull};
    return {r0, unsigned(z.high >> 46) & 7, qsame(z, r0)};
}
template <class V> struct TablePoint {
    V sin_r0, cos_r0;
    Offset<V> offset;
};
template <class V, class S> TablePoint<V> table_point(uint128 z, const TableIndex& i, S& st) {
    V delta = chop_add(value_of<V>(z), neg(value_of<V>(i.r0)), st);
    return {value_of<V>(table_value(sin_table_high, sin_table_low, i.k)),
            value_of<V>(table_value(cos_table_high, cos_table_low, i.k)), sincos_of_offset(delta, st)};
}

// sin(r0 + d) - sin r0 and cos(r0 + d) - cos r0 as the two-output form and FPTAN form them.
template <class V, class S> V sine_offset_sum(const TablePoint<V>& t, S& st) {
    return chop_add(chop_mul(t.cos_r0, t.offset.sin, st), chop_mul(t.sin_r0, t.offset.cos_minus_one, st), st);
}
template <class V, class S> V cosine_offset_sum(const TablePoint<V>& t, S& st) {
    return chop_add(neg(chop_mul(t.sin_r0, t.offset.sin, st)), chop_mul(t.cos_r0, t.offset.cos_minus_one, st),
                    st);
}

// Horner chains in s = z^2 for the two-output form: sin z = z + z s ps(s), cos z = 1 + s pc(s), side by
// side as in sincos_of_offset.
template <class V> struct Series { V ps, pc; };
template <class V, class S> Series<V> sine_and_cosine_series(V s, S& st) {
    Series<V> out{value_of<V>(sin_s[5]), value_of<V>(cos_k[5])};
    for (int i = 4; i >= 0; --i) {
        out.ps = chop_mul(s, out.ps, st);
        out.pc = chop_mul(s, out.pc, st);
        out.ps = ne_add(out.ps, value_of<V>(sin_s[i]), st);
        out.pc = ne_add(out.pc, value_of<V>(cos_k[i]), st);
    }
    return out;
}

// Why the chains below may run unpacked. The reduced argument z is never zero (P is odd times a power of
// two and wider than any 80-bit significand) and at least 2^-69, so no value of any chain leaves the
// middle of the exponent range. Each sum is dominated by one of its terms, so none cancels: in the series
// each coefficient dominates the product added to it (s < 1/16, each coefficient at least 12 times the
// next); z + z s ps and 1 + s pc are dominated by z and 1, d + d s p by d; the two terms of each offset
// sum differ by a factor of at least 2 tan(r0)/|d| >= 9 for the cosine and 2/(tan(r0) |d|) >= 30 for the
// sine (|d| <= 1/16, 1/4 < r0 < 0.82); sin r0 and cos r0 plus their offset sums are sin z and cos z, above
// 1/5. Only d itself is zero, when z is its table point, and that case runs packed.

// base + corr rounded to 80 bits. When the correction vanishes in the quadruple-precision sum the processor
// still knows it was there: the result is inexact, and rounded up when the correction pointed down.
extFloat80M round_sum_to_extF80(uint128 base, uint128 corr, Status& st) {
    clear_rounded_up(st);
    uint128 v = final_add(base, corr, st);
    if (!qsame(v, base) || qzero(corr)) return to80(v, 0, st);
    st.flags |= flag_inexact;
    extFloat80M out = to80(base, 0, st);
    if (qsign(base) != qsign(corr)) st.flags |= flag_rounded_up;
    return out;
}

// One output of the reduced argument: sine-like or cosine-like after the quadrant, with its sign.
extFloat80M sin_or_cos(const Reduced& r, bool want_cos, bool sg, Status& st) {
    const unsigned qw = r.quadrant + unsigned(want_cos);
    const bool h = (qw >> 1) & 1;
    const bool sine_negative = r.reflected != (sg != h);
    const bool cosine_negative = sg != h;
    const bool cosine_like = qw & 1;
    uint128 base, corr;
    if (qexp(r.z) >= 0x3FFD) {
        const TableIndex i = table_index(r.z);
        const bool negative = cosine_like ? cosine_negative : sine_negative;
        base = with_sign(table_value(cosine_like ? cos_table_high : sin_table_high,
                                     cosine_like ? cos_table_low : sin_table_low, i.k),
                         negative);
        run_chain(i.at_point, st, [&](auto v, auto& s) {
            using V = decltype(v);
            TablePoint<V> t = table_point<V>(r.z, i, s);
            V sr0 = with_sign(t.sin_r0, negative), cr0 = with_sign(t.cos_r0, negative);
            if (cosine_like)
                corr = pack(chop_add(chop_mul(sr0, neg(t.offset.sin), s),
                                     chop_mul(cr0, t.offset.cos_minus_one, s), s));
            else
                corr = pack(
                    chop_add(chop_mul(sr0, t.offset.cos_minus_one, s), chop_mul(cr0, t.offset.sin, s), s));
        });
    } else {
        run_chain(false, st, [&](auto v, auto& st) {
            using V = decltype(v);
            const V z = value_of<V>(r.z);
            V s = e67_mul(z, z, st);
            V s2 = e67_mul(s, s, st);
            // Odd and even powers of s in two chains: c1 s + c3 s^3 + c5 s^5 and c2 s^2 + c4 s^4 + c6 s^6.
            // Side by side, as in sincos_of_offset.
            auto two_chains = [&](const uint128* c) {
                V v = chop_mul(s2, value_of<V>(c[4]), st);
                V w = chop_mul(s2, value_of<V>(c[5]), st);
                v = ne_add(v, value_of<V>(c[2]), st);
                w = ne_add(w, value_of<V>(c[3]), st);
                v = chop_mul(s2, v, st);
                w = chop_mul(s2, w, st);
                v = ne_add(v, value_of<V>(c[0]), st);
                w = ne_add(w, value_of<V>(c[1]), st);
                return std::pair<V, V>{chop_mul(s, v, st), chop_mul(s2, w, st)};
            };
            if (cosine_like) {
                auto [v, w] = two_chains(cos_k);
                base = with_sign(q_one, cosine_negative);
                corr = pack(with_sign(chop_add(v, w, st), cosine_negative));
            } else {
                auto [v, w] = two_chains(sin_s);
                base = with_sign(r.z, sine_negative);
                corr = pack(chop_mul(with_sign(z, sine_negative), ne_add(v, w, st), st));
            }
        });
    }
    return round_sum_to_extF80(base, corr, st);
}

} // namespace

int fsincos(extFloat80M x, extFloat80M* sin_out, extFloat80M* cos_out, softfloat_status_t& st) {
    if (is_unsupported80(x) || is_inf80(x) || is_nan80(x)) {
        extFloat80M r = is_nan80(x) && !is_unsupported80(x) ? propagate(x, x, st) : invalid(st);
        if (sin_out) *sin_out = r;
        if (cos_out) *cos_out = r;
        return 0;
    }
    if (is_zero80(x)) {
        if (sin_out) *sin_out = x;
        if (cos_out) *cos_out = x87_one;
        return 0;
    }
    Parts px = parts_of(x);
    if (is_denormal80(x)) {
        st.flags |= flag_denormal;
        if (!(x.significand >> 63)) {
            st.flags |= flag_inexact;
            if (cos_out) *cos_out = x87_one;
            if (sin_out) {
                st.flags |= flag_underflow;
                *sin_out = softfloat_roundPackToExtF80(px.sign, px.exp, px.sig, 0, 80, &st);
            }
            return 0;
        }
    }
    if (px.exp > 0x403D) return -1;
    st.flags |= flag_inexact;
    if (px.exp <= 0x3FBA) {
        if (sin_out) *sin_out = pack80(px.sign, px.exp, px.sig);
        if (cos_out) *cos_out = x87_one;
        return 0;
    }
    const Reduced r = reduce_by_half_pi(uint32_t(px.exp), px.sig, st);
    if (!sin_out || !cos_out) {
        if (sin_out) *sin_out = sin_or_cos(r, false, px.sign, st);
        if (cos_out) *cos_out = sin_or_cos(r, true, false, st);
        return 0;
    }

    uint128 sine_base, sine_corr, cosine_base, cosine_corr;
    if (qexp(r.z) <= 0x3FFC) {
        run_chain(false, st, [&](auto v, auto& st) {
            using V = decltype(v);
            V s = e67_mul(value_of<V>(r.z), value_of<V>(r.z), st);
            const Series<V> series = sine_and_cosine_series(s, st);
            V zs = with_sign(value_of<V>(r.z), r.reflected);
            sine_corr = pack(chop_mul(zs, ne_mul(s, series.ps, st), st));
            cosine_corr = pack(chop_mul(s, series.pc, st));
        });
        sine_base = with_sign(r.z, r.reflected);
        cosine_base = q_one;
    } else {
        const TableIndex i = table_index(r.z);
        run_chain(i.at_point, st, [&](auto v, auto& st) {
            using V = decltype(v);
            TablePoint<V> t = table_point<V>(r.z, i, st);
            sine_corr = pack(with_sign(sine_offset_sum(t, st), r.reflected));
            cosine_corr = pack(cosine_offset_sum(t, st));
        });
        sine_base = with_sign(table_value(sin_table_high, sin_table_low, i.k), r.reflected);
        cosine_base = table_value(cos_table_high, cos_table_low, i.k);
    }
    const unsigned q = r.quadrant;
    if (q & 1) {
        std::swap(sine_base, cosine_base);
        std::swap(sine_corr, cosine_corr);
    }
    const bool negate_sin = (q >> 1) != unsigned(px.sign);
    const bool negate_cos = (q & 1) != (q >> 1);
    // The cosine is rounded first: the unit reports C1 of the sine, the value it leaves in ST(1).
    *cos_out =
        round_sum_to_extF80(with_sign(cosine_base, negate_cos), with_sign(cosine_corr, negate_cos), st);
    *sin_out = round_sum_to_extF80(with_sign(sine_base, negate_sin), with_sign(sine_corr, negate_sin), st);
    return 0;
}

int fsin(extFloat80M& x, softfloat_status_t& st) {
    return fsincos(x, &x, nullptr, st);
}

int fcos(extFloat80M& x, softfloat_status_t& st) {
    return fsincos(x, nullptr, &x, st);
}

int fptan(extFloat80M& x, softfloat_status_t& st) {
    if (is_unsupported80(x) || is_inf80(x)) {
        x = invalid(st);
        return 0;
    }
    if (is_nan80(x)) {
        x = propagate(x, x, st);
        return 0;
    }
    if (is_zero80(x)) return 0;
    Parts px = parts_of(x);
    if (is_denormal80(x)) {
        st.flags |= flag_denormal;
        if (!(x.significand >> 63)) {
            st.flags |= flag_underflow | flag_inexact;
            x = softfloat_roundPackToExtF80(px.sign, px.exp, px.sig, 0, 80, &st);
            return 0;
        }
    }
    if (px.exp > 0x403D) return -1;
    st.flags |= flag_inexact;
    if (px.exp <= 0x3FBA) {
        x = pack80(px.sign, px.exp, px.sig);
        return 0;
    }
    const Reduced r = reduce_by_half_pi(uint32_t(px.exp), px.sig, st);
    uint128 sin, cos;
    if (qexp(r.z) <= 0x3FFC) {
        run_chain(false, st, [&](auto v, auto& st) {
            using V = decltype(v);
            V s = e67_mul(value_of<V>(r.z), value_of<V>(r.z), st);
            const Series<V> series = sine_and_cosine_series(s, st);
            V zs = with_sign(value_of<V>(r.z), r.reflected);
            sin = pack(chop_add(zs, chop_mul(zs, ne_mul(s, series.ps, st), st), st));
            cos = pack(chop_add(value_of<V>(q_one), chop_mul(s, series.pc, st), st));
        });
    } else {
        const TableIndex i = table_index(r.z);
        run_chain(i.at_point, st, [&](auto v, auto& st) {
            using V = decltype(v);
            TablePoint<V> t = table_point<V>(r.z, i, st);
            sin = pack(with_sign(chop_add(t.sin_r0, sine_offset_sum(t, st), st), r.reflected));
            cos = pack(chop_add(t.cos_r0, cosine_offset_sum(t, st), st));
        });
    }
    clear_rounded_up(st);
    sin = with_sign(sin, px.sign);
    uint128 t = (r.quadrant & 1) ? f128_div(neg(cos), sin, st.rounding_mode, st.rounding_precision, &st)
                                 : f128_div(sin, cos, st.rounding_mode, st.rounding_precision, &st);
    x = to80(t, 0, st);
    return 0;
}

} // namespace dravel
