// 80-bit square root.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

namespace {

// The root is found for x = m * 2^63 (odd = 1) or m * 2^64 (odd = 0), m with bit 63 set, as floor(sqrt(x))
// and a remainder, from a 32-bit reciprocal square root estimate and correction steps that use it.

// The first estimate is m's top 32 bits times the reciprocal estimate r, which is at most 2 units below the
// truth; the product is never above floor(sqrt(x)) and at most 2^35 below it.
struct RootStep {
    uint64_t q;
    int64_t r;
};
[[gnu::always_inline]] inline RootStep root_estimate(unsigned odd, uint64_t m) {
    uint64_t a32 = m >> 32;
    int64_t r = approx_recip_sqrt32(odd, uint32_t(a32));
    uint64_t q = a32 * uint64_t(r);
    if (!odd) q <<= 1;
    return {q, r};
}

// A correction step adds (x - q^2) / (2 sqrt(x)), with 1 / (2 sqrt(x)) taken as r * 2^-96. The difference
// stays far below 2^104, so it is taken as a signed value without branches.
[[gnu::always_inline]] inline uint64_t correction(u128 x, uint64_t q, int64_t r) {
    __int128 d = __int128(x - u128(q) * q);
    return uint64_t(int64_t((__int128(int64_t(d >> 40)) * r) >> 56));
}

// After one step the estimate lies between 26 below and 1 above floor(sqrt(x)).
[[gnu::always_inline]] inline RootStep root_first(unsigned odd, uint64_t m, u128 x) {
    RootStep e = root_estimate(odd, m);
    return {e.q + correction(x, e.q, e.r), e.r};
}

// floor(sqrt(x)) and its remainder, from the estimate after the first step.
uint64_t root64(const RootStep& first, u128 x, u128& remainder) {
    // A second step leaves the estimate exact or one above.
    uint64_t q = first.q + correction(x, first.q, first.r);
    u128 qq = u128(q) * q;
    while (qq > x) {
        qq -= (u128(q) << 1) - 1;
        --q;
    }
    u128 rem = x - qq;
    while (rem > (u128(q) << 1)) {
        rem -= (u128(q) << 1) + 1;
        ++q;
    }
    remainder = rem;
    return q;
}

u128 root_operand(unsigned odd, uint64_t m) {
    return u128(m) << (odd ? 63 : 64);
}

// The exact root with its sticky bit, rounded at any precision.
[[gnu::always_inline]] inline extFloat80M exact_root80(unsigned odd, uint64_t sig, int32_t exp_z,
                                                       uint8_t precision, softfloat_status_t* st) {
    u128 x = root_operand(odd, sig);
    u128 rem;
    uint64_t q = root64(root_first(odd, sig, x), x, rem);
    // The root is never an exact half above q, so the extra word needs only the half point and stickiness.
    uint64_t extra = !rem ? 0 : rem > q ? int_bit | 1 : 1;
    return round_pack80(false, exp_z, q, extra, precision, st->rounding_mode, st);
}

// At single precision the root to 25 bits decides the rounding: the kept bits, the half bit, and whether the
// root is inexact, which is all the rounding looks at. With x = m * 2^(64 - odd), floor(sqrt(x)) >> 39 is
// floor(sqrt(t)) for t = m * 2^-(14 + odd), and floor(sqrt(t)) = floor(sqrt(floor(t))), with floor(t) in
// [2^48, 2^50); the root is inexact when bits of m fall below floor(t) or floor(t) is not a square.
[[gnu::noinline]] extFloat80M root80_single(unsigned odd, uint64_t sig, int32_t exp_z,
                                            softfloat_status_t* st) {
    const int dropped = 14 + int(odd);
    const Root50 r = root50(sig >> dropped);
    const bool inexact = r.inexact || (sig & ((uint64_t(1) << dropped) - 1));
    return round_pack80(false, exp_z, r.root << 39 | uint64_t(inexact), 0, 32, st->rounding_mode, st);
}

// The rare reduced-precision case that the estimate does not settle, out of line so that the common path
// stays short.
[[gnu::noinline]] extFloat80M exact_root80_reduced(unsigned odd, uint64_t sig, int32_t exp_z,
                                                   uint8_t precision, softfloat_status_t* st) {
    return exact_root80(odd, sig, exp_z, precision, st);
}

} // namespace

extFloat80M extF80_sqrt(extFloat80M a, softfloat_status_t* st) {
    uint16_t se = a.sign_exponent;
    uint64_t sig = a.significand;
    if (unsupported80(se, sig)) return invalid80(st);
    int32_t exp = exp80(se);
    bool sign = sign80(se);
    if (exp == 0x7FFF) {
        if (sig << 1) return propagate_nan80(se, sig, 0, 0, st);
        if (!sign) return a;
        return invalid80(st);
    }
    if (sign) {
        if (!exp && !sig) return a;
        return invalid80(st);
    }
    if (!exp) {
        if (!sig) return a;
        take_denormal80(exp, sig, st);
    }
    int32_t exp_z = ((exp - 0x3FFF) >> 1) + 0x3FFF;
    unsigned odd = unsigned(exp & 1);
    const uint8_t precision = st->rounding_precision;
    if (precision != 64 && precision != 32) return exact_root80(odd, sig, exp_z, precision, st);
    if (precision == 32) return root80_single(odd, sig, exp_z, st);
    {
        // At double precision an estimate usually settles the rounding: when every value it may stand for
        // lies strictly between two multiples of half a unit in the last kept place, the rounding is the
        // same for all of them and inexact.
        const uint64_t half = 0x400;
        const uint64_t q1 = root_first(odd, sig, root_operand(odd, sig)).q;
        const uint64_t lo = q1 - 2, hi = q1 + 64;
        if (hi > q1 && (lo & ~(half - 1)) == (hi & ~(half - 1)) && (lo & (half - 1))) {
            // A root is never tiny nor too large, so only the significand needs rounding, and never to a tie.
            const uint64_t mask = (half << 1) - 1;
            const uint8_t mode = st->rounding_mode;
            const uint64_t sticky = q1 | 1;
            uint64_t sum = sticky + (nearest(mode) ? half : mode == round_up ? mask : 0);
            inexact80(st);
            if (sum < sticky) {
                raise(st, flag_rounded_up);
                return pack80(false, exp_z + 1, int_bit);
            }
            uint64_t rounded = sum & ~mask;
            if (rounded > sticky) raise(st, flag_rounded_up);
            return pack80(false, exp_z, rounded);
        }
    }
    return exact_root80_reduced(odd, sig, exp_z, precision, st);
}

} // namespace dravel
