// SSE-style single- and double-precision arithmetic: add, subtract, multiply, divide, square root and fused
// multiply-add. One template per operation serves both formats (and half precision for the add kernels);
// every result is the exact value truncated with a sticky bit and rounded once by the format's
// round-and-pack, which applies flush-to-zero, the masks and the flags.
#include "softfloat/ieee_format.h"

namespace dravel {
using namespace sf;

namespace {

// The significand of a finite operand at the round-and-pack position (leading bit at bits - 2), and the
// exponent it counts from (a denormal counts as exponent 1).
template <typename T> T placed_sig(const Fields<T>& f, int32_t& e) {
    constexpr int round_bits = Ieee<T>::bits - 2 - Ieee<T>::frac_bits;
    e = f.exp ? f.exp : 1;
    return T((f.exp ? f.frac | Fields<T>::hidden : f.frac) << round_bits);
}

// The sticky shift of the primitives is meant for non-zero distances.
inline uint64_t align(uint64_t sig, int32_t dist) {
    return dist ? shift_right_jam64(sig, uint32_t(dist)) : sig;
}

// A result that is exact and denormal (or zero) without rounding: flushed under flush-to-zero, and an
// unmasked underflow is reported.
template <typename T> T exact_tiny(T z, softfloat_status_t* st) {
    if (!(z & ~sign_bit<T>(true))) return z;
    if (underflow_masked(st)) {
        if (st->flush_to_zero) {
            raise(st, flag_underflow | flag_inexact);
            return T(z & sign_bit<T>(true));
        }
    } else {
        raise(st, flag_underflow);
    }
    return z;
}

template <typename T> T zero_of_difference(const softfloat_status_t* st) {
    return sign_bit<T>(st->rounding_mode == round_down);
}

// |a| + |b| with the sign signZ; NaNs are already settled by the caller unless it calls the kernel alone.
template <typename T> T add_mags(T a, T b, bool signZ, softfloat_status_t* st) {
    using F = Ieee<T>;
    Fields<T> fa(a), fb(b);
    if (fa.is_nan() || fb.is_nan()) return F::propagate(a, b, st);
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    if (fa.is_inf() || fb.is_inf()) return inf_of<T>(signZ);
    if (!fa.exp && !fb.exp) {
        // Both zero or denormal: the sum is exact (a carry into the hidden bit gives the smallest normal).
        T z = T(sign_bit<T>(signZ) | T(fa.frac + fb.frac));
        return T(fa.frac + fb.frac) < Fields<T>::hidden ? exact_tiny<T>(z, st) : z;
    }
    int32_t ea, eb;
    T sa = placed_sig(fa, ea), sb = placed_sig(fb, eb);
    if (ea < eb) {
        std::swap(sa, sb);
        std::swap(ea, eb);
    }
    sb = T(align(sb, ea - eb));
    T sum = T(sa + sb);
    int32_t e = ea - 1;
    if (sum >> (F::bits - 1)) {
        sum = T(sum >> 1 | (sum & 1));
        ++e;
    }
    return F::round_pack(signZ, e, sum, st);
}

template <typename T> T sub_mags(T a, T b, bool signZ, softfloat_status_t* st) {
    using F = Ieee<T>;
    Fields<T> fa(a), fb(b);
    if (fa.is_nan() || fb.is_nan()) return F::propagate(a, b, st);
    if (fa.is_inf() && fb.is_inf()) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    if (fa.is_inf()) return inf_of<T>(signZ);
    if (fb.is_inf()) return inf_of<T>(!signZ);
    int32_t ea, eb;
    T sa = placed_sig(fa, ea), sb = placed_sig(fb, eb);
    if (ea == eb && sa == sb) return zero_of_difference<T>(st);
    if (ea < eb || (ea == eb && sa < sb)) {
        std::swap(sa, sb);
        std::swap(ea, eb);
        signZ = !signZ;
    }
    sb = T(align(sb, ea - eb));
    return F::norm_round_pack(signZ, ea - 1, T(sa - sb), st);
}

template <typename T> T add(T a, T b, bool subtract, softfloat_status_t* st) {
    a = daz(a, st);
    b = daz(b, st);
    bool sa = Fields<T>(a).sign, sb = Fields<T>(b).sign != subtract;
    return sa == sb ? add_mags(a, b, sa, st) : sub_mags(a, b, sa, st);
}

// The wide type that holds a product of two significands.
template <typename T> struct Wide;
template <> struct Wide<uint32_t> { using type = uint64_t; };
template <> struct Wide<uint64_t> { using type = u128; };

template <typename T> T mul(T a, T b, softfloat_status_t* st) {
    using F = Ieee<T>;
    using W = typename Wide<T>::type;
    a = daz(a, st);
    b = daz(b, st);
    Fields<T> fa(a), fb(b);
    bool sign = fa.sign != fb.sign;
    if (fa.is_nan() || fb.is_nan()) return F::propagate(a, b, st);
    if (fa.is_inf() || fb.is_inf()) {
        if (fa.is_zero() || fb.is_zero()) {
            raise(st, flag_invalid);
            return F::default_nan;
        }
        if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
        return inf_of<T>(sign);
    }
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    if (fa.is_zero() || fb.is_zero()) return sign_bit<T>(sign);
    int32_t ea, eb;
    T ma = fa.norm_sig(ea), mb = fb.norm_sig(eb);
    // Leading bits at bits - 2 and bits - 1: the product's leading bit lands at 2 * bits - 3 or 2 * bits - 2.
    W p = W(T(ma << (F::bits - 2 - F::frac_bits))) * W(T(mb << (F::bits - 1 - F::frac_bits)));
    T z = T(T(p >> F::bits) | T(T(p) != 0));
    int32_t e = ea + eb - F::bias;
    if (z < (T(1) << (F::bits - 2))) {
        z = T(z << 1);
        --e;
    }
    return F::round_pack(sign, e, z, st);
}

template <typename T> T div(T a, T b, softfloat_status_t* st) {
    using F = Ieee<T>;
    a = daz(a, st);
    b = daz(b, st);
    Fields<T> fa(a), fb(b);
    bool sign = fa.sign != fb.sign;
    if (fa.is_nan() || fb.is_nan()) return F::propagate(a, b, st);
    if ((fa.is_inf() && fb.is_inf()) || (fa.is_zero() && fb.is_zero())) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (fb.is_zero() && !fa.is_inf()) {
        // Division by zero takes precedence over the denormal operand.
        raise(st, flag_divbyzero);
        return inf_of<T>(sign);
    }
    if (fa.is_denormal() || fb.is_denormal()) raise(st, flag_denormal);
    if (fa.is_inf()) return inf_of<T>(sign);
    if (fb.is_inf()) return sign_bit<T>(sign);
    if (fa.is_zero()) return sign_bit<T>(sign);
    int32_t ea, eb;
    T ma = fa.norm_sig(ea), mb = fb.norm_sig(eb);
    int32_t e = ea - eb + F::bias - 1;
    int shift = F::bits - 2;
    if (ma < mb) {
        --e;
        ++shift;
    }
    // The quotient of (ma << shift) by mb has its leading bit at bits - 2; the remainder makes the sticky
    // bit.
    u128 n = u128(ma) << shift;
    uint64_t r;
    uint64_t q = div128by64(n, uint64_t(mb), r);
    return F::round_pack(sign, e, T(q | uint64_t(r != 0)), st);
}

// The root of a significand m (leading bit at frac_bits) scaled by 2^(frac_bits + 2 + odd): floor(sqrt(n))
// has frac_bits + 2 bits, the kept bits and the half bit. The root is placed at the round-and-pack position
// with a sticky bit for an inexact root. That is what rounding the wider root (bits - 1 bits with its own
// sticky bit) gives: the rounding looks only at the kept bits, the half bit and whether anything below it is
// set, and sqrt(n) is inexact exactly when the wider root is (n is an integer, so its root is either an
// integer or irrational). The host's root is only an estimate: each format's steps below make the result
// exact whatever the host's rounding.
template <typename T> T placed_root(T m, unsigned odd);

template <> uint32_t placed_root<uint32_t>(uint32_t m, unsigned odd) {
    // n is in [2^48, 2^50): see root50.
    const Root50 r = root50(uint64_t(m) << (Ieee<uint32_t>::frac_bits + 2 + odd));
    constexpr int place = Ieee<uint32_t>::bits - 3 - Ieee<uint32_t>::frac_bits;
    return uint32_t(r.root << place | uint64_t(r.inexact));
}

template <> uint64_t placed_root<uint64_t>(uint64_t m, unsigned odd) {
    // n is below 2^108, m times a power of two, so exact in a double. Its root lies in [2^53, 2^54), where a
    // double's unit is 2; the host's root, in any rounding, is an integer x less than 2 from it. The
    // remainder n - x^2 is then below 2^56 in magnitude, so its low 64 bits (from the low 64 bits of n and of
    // x^2) are its value.
    constexpr int shift = Ieee<uint64_t>::frac_bits + 2;
    const double scale = odd ? 0x1p55 : 0x1p54;
    uint64_t x = uint64_t(int64_t(__builtin_sqrt(double(int64_t(m)) * scale)));
    int64_t rem = int64_t((m << (shift + odd)) - x * x);
    // With the host rounding to nearest the root is x or x - 1: settled without a branch.
    const int64_t below = rem >> 63;
    x += uint64_t(below);
    rem += below & int64_t(2 * x + 1);
    while (rem < 0) {
        --x;
        rem += int64_t(2 * x + 1);
    }
    while (rem > int64_t(2 * x)) {
        rem -= int64_t(2 * x + 1);
        ++x;
    }
    constexpr int place = Ieee<uint64_t>::bits - 3 - Ieee<uint64_t>::frac_bits;
    return x << place | uint64_t(rem != 0);
}

template <typename T> T sqrt(T a, softfloat_status_t* st) {
    using F = Ieee<T>;
    a = daz(a, st);
    Fields<T> fa(a);
    if (fa.is_nan()) return F::propagate(a, a, st);
    if (fa.is_zero()) return a;
    if (fa.sign) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (fa.is_inf()) return a;
    if (fa.is_denormal()) raise(st, flag_denormal);
    int32_t e;
    T m = fa.norm_sig(e);
    int32_t unbiased = e - F::bias;
    // An odd exponent moves one bit into the significand. A root is never tiny nor too large.
    const uint8_t mode = st->rounding_mode;
    return round_pack_tail<T>(false, (unbiased >> 1) + F::bias - 1, placed_root<T>(m, unsigned(unbiased & 1)),
                              round_increment<T>(false, mode), mode, st);
}

// A finite non-zero value as X * 2^scale with X at most 126 bits wide.
struct Scaled {
    u128 x;
    int32_t scale;
};

template <typename T> T mul_add(T a, T b, T c, uint8_t op, softfloat_status_t* st) {
    using F = Ieee<T>;
    {
        Fields<T> fa(a), fb(b), fc(c);
        if (fa.is_nan() || fb.is_nan()) return F::propagate(F::propagate(a, b, st), c, st);
        if (fc.is_nan()) return F::propagate(c, c, st);
    }
    a = daz(a, st);
    b = daz(b, st);
    c = daz(c, st);
    Fields<T> fa(a), fb(b), fc(c);
    bool sign_p = (fa.sign != fb.sign) != bool(op & 2);
    bool sign_c = fc.sign != bool(op & 1);
    bool prod_inf = fa.is_inf() || fb.is_inf();
    bool prod_zero = fa.is_zero() || fb.is_zero();
    if ((prod_inf && prod_zero) || (prod_inf && fc.is_inf() && sign_c != sign_p)) {
        raise(st, flag_invalid);
        return F::default_nan;
    }
    if (fa.is_denormal() || fb.is_denormal() || fc.is_denormal()) raise(st, flag_denormal);
    if (prod_inf) return inf_of<T>(sign_p);
    if (fc.is_inf()) return inf_of<T>(sign_c);
    if (prod_zero) {
        if (fc.is_zero()) return sign_p == sign_c ? sign_bit<T>(sign_c) : zero_of_difference<T>(st);
        T z = T(c ^ sign_bit<T>(fc.sign != sign_c));
        return fc.is_denormal() ? exact_tiny<T>(z, st) : z;
    }
    int32_t ea, eb;
    T ma = fa.norm_sig(ea), mb = fb.norm_sig(eb);
    Scaled p{(u128(ma) * mb) << (124 - 2 * F::frac_bits), ea + eb - 2 * F::bias - 124};
    bool sign = sign_p;
    Scaled r = p;
    if (!fc.is_zero()) {
        int32_t ec;
        T mc = fc.norm_sig(ec);
        Scaled q{u128(mc) << (125 - F::frac_bits), ec - F::bias - 125};
        bool c_larger = q.scale > p.scale || (q.scale == p.scale && q.x > p.x);
        Scaled& big = c_larger ? q : p;
        Scaled& small = c_larger ? p : q;
        uint32_t dist = uint32_t(big.scale - small.scale);
        u128 aligned = dist >= 127 ? u128(small.x != 0) : shift_right_jam128(small.x, dist);
        r.scale = big.scale;
        if (sign_p == sign_c) {
            r.x = big.x + aligned;
        } else {
            if (big.x == aligned) return zero_of_difference<T>(st);
            r.x = big.x > aligned ? big.x - aligned : aligned - big.x;
            sign = c_larger ? sign_c : sign_p;
            if (big.x < aligned) sign = !sign;
        }
    }
    // Bring the leading bit to bits - 2 of T with the dropped bits as sticky, then round once.
    int lead = 127 - (uint64_t(r.x >> 64) ? clz64(uint64_t(r.x >> 64)) : 64 + clz64(uint64_t(r.x)));
    int sh = lead - (F::bits - 2);
    T sig = T(sh >= 0 ? shift_right_jam128(r.x, uint32_t(sh)) : r.x << -sh);
    int32_t e = r.scale + sh + F::bias + F::bits - 3;
    return F::round_pack(sign, e, sig, st);
}

} // namespace

// ---- Kernels ----
uint16_t softfloat_addMagsF16(uint16_t a, uint16_t b, softfloat_status_t* st) {
    return add_mags<uint16_t>(a, b, sign16(a), st);
}
uint16_t softfloat_subMagsF16(uint16_t a, uint16_t b, softfloat_status_t* st) {
    return sub_mags<uint16_t>(a, b, sign16(a), st);
}
uint32_t softfloat_addMagsF32(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return add_mags<uint32_t>(a, b, sign32(a), st);
}
uint32_t softfloat_subMagsF32(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return sub_mags<uint32_t>(a, b, sign32(a), st);
}
uint64_t softfloat_addMagsF64(uint64_t a, uint64_t b, bool signZ, softfloat_status_t* st) {
    return add_mags<uint64_t>(a, b, signZ, st);
}
uint64_t softfloat_subMagsF64(uint64_t a, uint64_t b, bool signZ, softfloat_status_t* st) {
    return sub_mags<uint64_t>(a, b, signZ, st);
}

// ---- Single precision ----
uint32_t f32_add(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return add<uint32_t>(a, b, false, st);
}
uint32_t f32_sub(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return add<uint32_t>(a, b, true, st);
}
uint32_t f32_mul(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return mul<uint32_t>(a, b, st);
}
uint32_t f32_div(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return div<uint32_t>(a, b, st);
}
uint32_t f32_sqrt(uint32_t a, softfloat_status_t* st) {
    return sqrt<uint32_t>(a, st);
}
uint32_t f32_mulAdd(uint32_t a, uint32_t b, uint32_t c, uint8_t op, softfloat_status_t* st) {
    return mul_add<uint32_t>(a, b, c, op, st);
}

// ---- Double precision ----
uint64_t f64_add(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return add<uint64_t>(a, b, false, st);
}
uint64_t f64_sub(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return add<uint64_t>(a, b, true, st);
}
uint64_t f64_mul(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return mul<uint64_t>(a, b, st);
}
uint64_t f64_div(uint64_t a, uint64_t b, softfloat_status_t* st) {
    return div<uint64_t>(a, b, st);
}
uint64_t f64_sqrt(uint64_t a, softfloat_status_t* st) {
    return sqrt<uint64_t>(a, st);
}
uint64_t f64_mulAdd(uint64_t a, uint64_t b, uint64_t c, uint8_t op, softfloat_status_t* st) {
    return mul_add<uint64_t>(a, b, c, op, st);
}

} // namespace dravel
