// 80-bit square root.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

namespace {

// floor(sqrt(x)) for x = m * 2^63 (odd = 1) or m * 2^64 (odd = 0), m with bit 63 set, and the remainder.
// A 32-bit reciprocal estimate, two correction steps with it and an exact final fix.
uint64_t root64(unsigned odd, uint64_t m, u128 x, u128& remainder) {
    uint64_t a32 = m >> 32;
    uint64_t r = softfloat_approxRecipSqrt32_1(odd, uint32_t(a32));
    uint64_t q = a32 * r;
    if (!odd) q <<= 1;
    // Each step adds (x - q^2) / (2 sqrt(x)), with 1 / (2 sqrt(x)) taken as r * 2^-96.
    for (int step = 0; step < 2; ++step) {
        u128 qq = u128(q) * q;
        if (x >= qq) {
            u128 d = x - qq;
            uint64_t c = d >> 104 ? ~uint64_t(0) : uint64_t((u128(uint64_t(d >> 40)) * r) >> 56);
            q = q + c < q ? ~uint64_t(0) : q + c;
        } else {
            u128 d = qq - x;
            uint64_t c = d >> 104 ? q : uint64_t((u128(uint64_t(d >> 40)) * r) >> 56);
            q = c > q ? 0 : q - c;
        }
    }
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
        raise(st, flag_denormal);
        Norm80 n = norm_denormal80(sig);
        exp = n.exp;
        sig = n.sig;
    }
    int32_t unbiased = exp - 0x3FFF;
    int32_t exp_z = (unbiased >> 1) + 0x3FFF;
    unsigned odd = unsigned(exp & 1);
    u128 x = u128(sig) << (odd ? 63 : 64);
    u128 rem;
    uint64_t q = root64(odd, sig, x, rem);
    // The root is never an exact half above q, so the extra word needs only the half point and stickiness.
    uint64_t extra = !rem ? 0 : rem > q ? int_bit | 1 : 1;
    return round_pack80(false, exp_z, q, extra, st->rounding_precision, st->rounding_mode, st);
}

} // namespace dravel
