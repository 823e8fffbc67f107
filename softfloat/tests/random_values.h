// Random operands biased to the edges of the formats: zeros, denormals, pseudo-denormals, unsupported
// encodings, NaN payloads, exponent boundaries and near-ties at 24, 53 and 64 bits. Deterministic per seed,
// and the same on every host: no two draws are arguments of one call or operands of one operator, whose
// order of evaluation differs between compilers and targets (x86-64 and aarch64 g++ evaluate arguments in
// opposite orders). The draws keep the order they had on x86-64.
#pragma once

#include "softfloat/softfloat.h"

#include <cstdint>

namespace dravel::testing {

class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(below(uint64_t(hi - lo + 1))); }
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    uint64_t state_;
};

// A significand with the integer bit set, in one of the shapes that stress rounding.
inline uint64_t random_significand(Rng& r) {
    static constexpr int widths[] = {24, 53, 64, 11, 32};
    switch (r.below(9)) {
    case 0:
        return ~uint64_t(0);
    case 1:
        return 0x8000000000000000ull;
    case 2: {
        // Only the top k bits may be set: exact products and sums, ties after alignment.
        int k = int(r.between(1, 64));
        uint64_t top = r.next() | 0x8000000000000000ull;
        return k == 64 ? top : top & ~(~uint64_t(0) >> k);
    }
    case 3:
    case 4: {
        // Near a tie at a rounding position: a random head, then 1000..., 0111..., 1000...01 or the like.
        int p = widths[r.below(5)];
        uint64_t head = (r.next() | 0x8000000000000000ull) & (p == 64 ? ~uint64_t(0) : ~(~uint64_t(0) >> p));
        if (p == 64) return head ^ r.below(4);
        uint64_t half = uint64_t(1) << (63 - p);
        uint64_t tails[] = {half, half - 1, half + 1, 1, half - 1 + half, 0, half >> 1};
        return head | tails[r.below(7)];
    }
    case 5: {
        // Long runs of ones and zeros.
        uint64_t v = 0x8000000000000000ull;
        int pos = 62;
        bool bit = r.chance(50);
        while (pos >= 0) {
            int run = int(r.between(1, 20));
            for (int i = 0; i < run && pos >= 0; ++i, --pos)
                if (bit) v |= uint64_t(1) << pos;
            bit = !bit;
        }
        return v;
    }
    default:
        return r.next() | 0x8000000000000000ull;
    }
}

// An exponent near one of the interesting places, or anywhere.
inline int32_t random_exponent(Rng& r) {
    static constexpr int32_t centres[] = {1,      0x3FFF, 0x7FFE, 0x3F81, 0x407E, 0x3C01, 0x43FE,
                                          0x3F6A, 0x3BCD, 0x401E, 0x403E, 0x3FFE, 0x2000, 0x5FFF};
    if (r.chance(30)) return int32_t(r.between(1, 0x7FFE));
    const int32_t centre = centres[r.below(sizeof centres / sizeof centres[0])];
    int32_t e = centre + int32_t(r.between(-70, 70));
    return e < 1 ? 1 : e > 0x7FFE ? 0x7FFE : e;
}

enum class Kind {
    normal,
    zero,
    denormal,
    pseudo_denormal,
    unnormal,
    pseudo_inf,
    pseudo_nan,
    inf,
    qnan,
    snan
};

inline Kind random_kind(Rng& r) {
    uint64_t k = r.below(100);
    if (k < 70) return Kind::normal;
    if (k < 75) return Kind::zero;
    if (k < 82) return Kind::denormal;
    if (k < 85) return Kind::pseudo_denormal;
    if (k < 87) return Kind::unnormal;
    if (k < 88) return Kind::pseudo_inf;
    if (k < 89) return Kind::pseudo_nan;
    if (k < 93) return Kind::inf;
    if (k < 97) return Kind::qnan;
    return Kind::snan;
}

inline extFloat80M make80(bool sign, int32_t exp, uint64_t sig) {
    return {sig, uint16_t((unsigned(sign) << 15) | unsigned(exp))};
}

inline extFloat80M random_of_kind(Rng& r, Kind kind, bool sign) {
    switch (kind) {
    case Kind::zero:
        return make80(sign, 0, 0);
    case Kind::denormal: {
        uint64_t sig = random_significand(r) >> r.between(1, 63);
        return make80(sign, 0, sig ? sig : 1);
    }
    case Kind::pseudo_denormal:
        return make80(sign, 0, random_significand(r));
    case Kind::unnormal: {
        // Integer bit clear; a shift of 64 gives a pseudo-zero.
        int64_t shift = r.between(1, 64);
        uint64_t sig = shift == 64 ? 0 : random_significand(r) >> shift;
        return make80(sign, int32_t(r.between(1, 0x7FFE)), sig);
    }
    case Kind::pseudo_inf:
        return make80(sign, 0x7FFF, 0);
    case Kind::pseudo_nan:
        return make80(sign, 0x7FFF, (r.next() >> 1) | 1);
    case Kind::inf:
        return make80(sign, 0x7FFF, 0x8000000000000000ull);
    case Kind::qnan: {
        uint64_t payload = r.chance(30) ? 0 : r.next() >> r.between(2, 63);
        return make80(sign, 0x7FFF, 0xC000000000000000ull | payload);
    }
    case Kind::snan: {
        uint64_t payload = (r.next() >> r.between(2, 63)) & 0x3FFFFFFFFFFFFFFFull;
        return make80(sign, 0x7FFF, 0x8000000000000000ull | (payload ? payload : 1));
    }
    default: {
        const uint64_t sig = random_significand(r);
        return make80(sign, random_exponent(r), sig);
    }
    }
}

inline extFloat80M random80(Rng& r) {
    const bool sign = r.chance(50);
    return random_of_kind(r, random_kind(r), sign);
}

// A finite normal value with the given exponent, clamped into range.
inline extFloat80M normal_at(Rng& r, int64_t exp) {
    int32_t e = exp < 1 ? 1 : exp > 0x7FFE ? 0x7FFE : int32_t(exp);
    const uint64_t sig = random_significand(r);
    return make80(r.chance(50), e, sig);
}

// Operand pairs for a binary operation; the second is often placed relative to the first so that results
// land on cancellations, exact ties and the overflow and underflow thresholds.
enum class PairShape { independent, near_exponent, product_edge, quotient_edge, same_magnitude };

struct Pair {
    extFloat80M a, b;
};

inline Pair random_pair(Rng& r, bool for_division) {
    static constexpr int64_t edges[] = {0,
                                        1,
                                        -1,
                                        -63,
                                        -64,
                                        -65,
                                        0x7FFE,
                                        0x7FFF,
                                        0x7FFD,
                                        -0x5FFF,
                                        -0x6000,
                                        -0x6001,
                                        0x7FFE + 0x6000,
                                        0x7FFF + 0x6000,
                                        0x3FFF,
                                        2};
    extFloat80M a = random80(r);
    uint64_t shape = r.below(10);
    if (shape < 3 || (a.sign_exponent & 0x7FFF) == 0x7FFF || (a.sign_exponent & 0x7FFF) == 0)
        return {a, random80(r)};
    int64_t ea = a.sign_exponent & 0x7FFF;
    if (shape < 6) return {a, normal_at(r, ea + r.between(-70, 70))};
    if (shape < 9) {
        const int64_t edge = edges[r.below(sizeof edges / sizeof edges[0])];
        int64_t target = edge + r.between(-2, 2);
        int64_t eb = for_division ? ea - target + 0x3FFE : target - ea + 0x3FFE;
        if (eb < 1) return {a, random_of_kind(r, Kind::denormal, r.chance(50))};
        return {a, normal_at(r, eb)};
    }
    extFloat80M b = a;
    b.sign_exponent ^= uint16_t(r.chance(50) ? 0x8000 : 0);
    if (r.chance(50)) b.significand ^= uint64_t(1) << r.below(64) >> 1;
    return {a, b};
}

// Single- and double-precision bit patterns.
inline uint32_t random_f32(Rng& r) {
    uint32_t sign = uint32_t(r.chance(50)) << 31;
    uint32_t frac = uint32_t(r.next()) & 0x7FFFFF;
    if (r.chance(30)) frac >>= r.below(23);
    switch (r.below(10)) {
    case 0:
        return sign;
    case 1:
        return sign | (frac ? frac : 1);
    case 2:
        return sign | 0x7F800000;
    case 3:
        return sign | 0x7FC00000 | (frac >> 1);
    case 4:
        return sign | 0x7F800000 | ((frac >> 1) ? frac >> 1 : 1);
    default:
        return sign | uint32_t(r.between(1, 254)) << 23 | frac;
    }
}
inline uint64_t random_f64(Rng& r) {
    uint64_t sign = uint64_t(r.chance(50)) << 63;
    uint64_t frac = r.next() & 0xFFFFFFFFFFFFFull;
    if (r.chance(30)) frac >>= r.below(52);
    switch (r.below(10)) {
    case 0:
        return sign;
    case 1:
        return sign | (frac ? frac : 1);
    case 2:
        return sign | 0x7FF0000000000000ull;
    case 3:
        return sign | 0x7FF8000000000000ull | (frac >> 1);
    case 4:
        return sign | 0x7FF0000000000000ull | ((frac >> 1) ? frac >> 1 : 1);
    default:
        return sign | uint64_t(r.between(1, 2046)) << 52 | frac;
    }
}

inline int64_t random_i64(Rng& r) {
    switch (r.below(8)) {
    case 0:
        return INT64_MIN;
    case 1:
        return int64_t(r.below(5)) - 2;
    case 2:
        return INT64_MAX - int64_t(r.below(3));
    default: {
        uint64_t v = r.next() >> r.below(64);
        return r.chance(50) ? int64_t(-v) : int64_t(v);
    }
    }
}

// Values for conversions to integers: exponents from below one half to beyond 2^64, with ties.
inline extFloat80M random_for_integer(Rng& r) {
    if (r.chance(15)) return random80(r);
    static constexpr int32_t centres[] = {0x3FFE, 0x3FFF, 0x400E, 0x401E, 0x403D, 0x403E};
    const int32_t centre = centres[r.below(6)];
    int32_t exp = centre + int32_t(r.between(-3, 3));
    if (r.chance(30)) exp = int32_t(r.between(0x3FF0, 0x4040));
    uint64_t sig = random_significand(r);
    int unit = 0x403E - exp;
    if (unit > 0 && unit < 64 && r.chance(40)) {
        // A fraction of exactly one half, or just off it.
        uint64_t half = uint64_t(1) << (unit - 1);
        uint64_t below = (uint64_t(1) << unit) - 1;
        sig = (sig & ~below) | half;
        sig += uint64_t(r.between(-1, 1));
        sig |= 0x8000000000000000ull;
    }
    return make80(r.chance(50), exp, sig);
}

} // namespace dravel::testing
