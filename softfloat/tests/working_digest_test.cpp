// Digests of the quadruple-precision operations and the x87 transcendental functions over 100 000 seeded
// operands each (every class of operand, every rounding mode, both overflow and underflow masks, each
// precision): recorded from the straightforward implementation before the working steps were inlined and
// specialised, they show that speeding the steps up changed no result bit and no flag.
#include "softfloat/softfloat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace dravel {
namespace {

// Folds the result and flags of each softfloat operation, run on seeded random operands, into one
// 64-bit hash and compares it with a recorded constant. One generator supplies random_status,
// random128 and random80 throughout the test, so each case depends on the draws made before it:
// adding, removing or reordering a draw, a case or an operation shifts the operands of everything
// that follows. A mismatch names the operation, not the operand that caused it.
struct Rng {
    uint64_t s;
    // A xorshift step whose new state is also the output. Zero maps to itself, so the seed must be
    // non-zero; every step is invertible, so a non-zero state cannot become zero.
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

class Digest {
  public:
    // FNV-1a order, XOR and then multiply modulo 2^64, which makes the digest depend on the order
    // of the bytes as well as their values.
    void add(const void* p, size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h_ ^= c[i];
            h_ *= 1099511628211ull;
        }
    }
    void add(uint128 v) {
        add(&v.low, 8);
        add(&v.high, 8);
    }
    // Hashed member by member, ten bytes in all, so that no padding with unspecified content can
    // enter the digest.
    void add(extFloat80M v) {
        add(&v.significand, 8);
        add(&v.sign_exponent, 2);
    }
    uint64_t value() const { return h_; }

  private:
    uint64_t h_ = 1469598103934665603ull;
};

// Zeros, denormals, infinities, NaNs, any exponent and, most often, the exponents the transcendental
// functions work at; low words cleared as the working steps' 67- and 64-bit values have them.
uint128 random128(Rng& r) {
    const uint64_t kind = r.next() % 16;
    // Braced initialisers run left to right, so the first draw is the low word and the second the
    // high word.
    uint128 v{r.next(), r.next()};
    const uint64_t sign = r.next() & 0x8000000000000000ull;
    uint64_t e;
    // Of the sixteen kinds, 0 gives zeros and denormals, 1 infinities and NaNs, 2 to 5 an exponent
    // anywhere below 0x7FFF, and the other ten 0x3F80 to 0x407F, that is 2^-127 to 2^128.
    if (kind == 0)
        e = 0;
    else if (kind == 1)
        e = 0x7FFF;
    else if (kind < 6)
        e = r.next() % 0x7FFF;
    else
        e = 0x3F80 + r.next() % 0x100;
    if (kind == 1 && (r.next() & 1)) v = {0, 0};
    // Clearing 46 of the 112 stored fraction bits leaves 66, or 67 significant bits with the
    // implicit one.
    if (r.next() % 4 == 0) v.low &= ~((1ull << 46) - 1);
    if (r.next() % 8 == 0) {
        // 28 fraction bits remain. The product of two such normal values needs at most 58 bits and
        // so is exact even at 64.
        v.low = 0;
        v.high &= ~((1ull << 20) - 1);
    }
    v.high = sign | e << 48 | (v.high & 0xFFFFFFFFFFFFull);
    if (kind == 0 && (r.next() & 1)) v = {0, sign};
    return v;
}

extFloat80M random80(Rng& r, int low, int high) {
    const uint64_t kind = r.next() % 12;
    extFloat80M v;
    // The 80-bit format stores its integer bit. Setting it here keeps unsupported encodings, a
    // clear bit under a non-zero exponent, out of the operands.
    v.significand = r.next() | 0x8000000000000000ull;
    int e = low + int(r.next() % uint64_t(high - low + 1));
    if (kind == 0) {
        e = 0;
        // The shift is at most 63, so the significand stays non-zero; a shift of 0 leaves the
        // integer bit set and gives a pseudo-denormal.
        v.significand >>= r.next() % 64;
    }
    if (kind == 1) {
        e = 0x7FFF;
        if (r.next() & 1) v.significand = 0x8000000000000000ull;
    }
    if (kind == 2) v.significand &= ~((1ull << 40) - 1);
    v.sign_exponent = uint16_t(e | ((r.next() & 1) ? 0x8000 : 0));
    return v;
}

softfloat_status_t random_status(Rng& r) {
    static constexpr uint8_t precisions[] = {32, 64, 80, 80};
    softfloat_status_t s{};
    s.rounding_mode = uint8_t(r.next() % 5);
    // Half of the cases set both mask bits, the rest just one of 0x08 and 0x10; they are never
    // both clear.
    s.exception_masks = uint8_t((r.next() & 1) ? 0x18 : (r.next() & 1) ? 0x08 : 0x10);
    s.rounding_precision = precisions[r.next() % 4];
    // Flags are already set at random on entry, so the digest also covers what an operation does
    // with earlier ones.
    s.flags = uint16_t(r.next() & 0x23F);
    return s;
}

struct Expected {
    const char* name;
    uint64_t digest;
};

TEST(WorkingSteps, GiveTheBitsAndFlagsTheyGaveBefore) {
    constexpr long cases = 100000;
    Rng r{0x1234567887654321ull};
    // A row's position is its case number in the switch below, so the two must be reordered
    // together.
    const Expected operations[] = {
        {"f128_mul_67_chop", 0x11d31860985a4109},
        {"f128_add_67_chop", 0xb5e92624f60f179e},
        {"f128_div_67_chop", 0x0887a3009579f206},
        {"f128_mul_e67", 0x78a5daa296a43e14},
        {"f128_add_64_ne", 0x87931ced436033ac},
        {"f128_div_64_ne", 0xbe30a0f48fafe526},
        {"f128_mul_64_ne (80-bit)", 0x154ae923f8778abb},
        {"f128_mul_64_ne", 0x00d62ab282b06776},
        {"f128_add", 0x06b450ad033617bf},
        {"f128_sub", 0xd704f9fb67b1c33d},
        {"f128_mul", 0xc9f6c5c872bb5dc8},
        {"f128_div", 0x8ef9130da3a1313e},
        {"f128_mul_by_extF80", 0x3d7b4e17aebe6b46},
        {"f128_round", 0x639e792c1fb795db},
        {"f128_to_extF80", 0xb85aeec30cc1f338},
    };
    static constexpr uint8_t widths[] = {32, 64, 80, 83, 113, 129, 200, 100};
    for (size_t f = 0; f < std::size(operations); ++f) {
        Digest d;
        for (long i = 0; i < cases; ++i) {
            softfloat_status_t s = random_status(r);
            // Half of the time b's exponent is replaced below by one from 70 under a's to 69 over
            // it, modulo 2^15: 0 less 70 becomes 0x7FBA and leaves the sign bit alone.
            uint128 a = random128(r), b = random128(r);
            const extFloat80M x = random80(r, 1, 0x7FFE);
            // Half of the pairs have exponents close together, where additions cancel and round.
            if (r.next() % 2)
                b.high = (b.high & 0x8000FFFFFFFFFFFFull) |
                         (uint64_t(((a.high >> 48) & 0x7FFF) + (r.next() % 140) - 70) & 0x7FFF) << 48;
            const uint8_t mode = uint8_t(r.next() % 5), width = widths[r.next() % 8];
            // A case writes just one of these, and the other enters the digest as zeros.
            uint128 z{};
            extFloat80M z80{};
            switch (f) {
            case 0:
                z = f128_mul_67_chop(a, b, &s);
                break;
            case 1:
                z = f128_add_67_chop(a, b, &s);
                break;
            case 2:
                z = f128_div_67_chop(a, b, &s);
                break;
            case 3:
                z = f128_mul_e67(a, b, &s);
                break;
            case 4:
                z = f128_add_64_ne(a, b, &s);
                break;
            case 5:
                z = f128_div_64_ne(a, b, &s);
                break;
            case 6:
                z = f128_mul_64_ne(a, x, &s);
                break;
            case 7:
                z = f128_mul_64_ne(a, b, &s);
                break;
            case 8:
                z = f128_add(a, b, mode, width, &s);
                break;
            case 9:
                z = f128_sub(a, b, mode, width, &s);
                break;
            case 10:
                z = f128_mul(a, b, mode, width, &s);
                break;
            case 11:
                z = f128_div(a, b, mode, width, &s);
                break;
            case 12:
                z = f128_mul_by_extF80(a, x, mode, width, &s);
                break;
            case 13:
                z = f128_round(a, width, mode, &s);
                break;
            case 14:
                // This extra draw, from -100 to 99, belongs to the last operation alone, so no
                // other row of this table depends on it, but the functions below do.
                z80 = f128_to_extF80(a, int(r.next() % 200) - 100, mode, &s);
                break;
            }
            d.add(z);
            d.add(z80);
            d.add(&s.flags, 2);
        }
        EXPECT_EQ(d.value(), operations[f].digest) << operations[f].name;
    }

    const Expected functions[] = {
        {"f2xm1", 0x84e8430edee030fd}, {"fpatan", 0x22800cfa42bbf6a2},  {"fsin", 0x7b3678dc60e5f5b7},
        {"fcos", 0x9129abe0d47281e7},  {"fsincos", 0xb50200d28061341f}, {"fptan", 0x3df018ba765c32c3},
        {"fyl2x", 0xf7fe7c19ffaa0f85}, {"fyl2xp1", 0x90359e8d9e495f0b},
    };
    // Lowest and highest biased exponent of a for each function. 0x403E covers 2^63 to just under
    // 2^64, beyond the x87's argument limit of 2^63 for the trigonometric instructions.
    static constexpr int ranges[8][2] = {{0x3F00, 0x3FFF}, {0x3F80, 0x4080}, {0x3FA0, 0x403E},
                                         {0x3FA0, 0x403E}, {0x3FA0, 0x403E}, {0x3FA0, 0x403E},
                                         {0x3F00, 0x4100}, {0x3F80, 0x3FFD}};
    for (size_t f = 0; f < std::size(functions); ++f) {
        Digest d;
        for (long i = 0; i < cases; ++i) {
            softfloat_status_t s = random_status(r);
            s.rounding_precision = 80;
            // The x87 rounding field has two bits and so four modes; the fifth is folded into mode
            // 0.
            if (s.rounding_mode == 4) s.rounding_mode = 0;
            const extFloat80M a = random80(r, ranges[f][0], ranges[f][1]), b = random80(r, 0x3F00, 0x4100);
            // fsin, fcos and fptan take their operand in first and their answer is read back from
            // it. Where a function does not write second, a itself is hashed.
            extFloat80M first = a, second = a;
            int result = 0;
            switch (f) {
            case 0:
                first = f2xm1(a, s);
                break;
            case 1:
                first = fpatan(a, b, s);
                break;
            case 2:
                result = fsin(first, s);
                break;
            case 3:
                result = fcos(first, s);
                break;
            case 4:
                result = fsincos(a, &first, &second, s);
                break;
            case 5:
                result = fptan(first, s);
                break;
            case 6:
                first = fyl2x(a, b, s);
                break;
            case 7:
                first = fyl2xp1(a, b, s);
                break;
            }
            d.add(first);
            d.add(second);
            d.add(&result, 4);
            d.add(&s.flags, 2);
        }
        EXPECT_EQ(d.value(), functions[f].digest) << functions[f].name;
    }
}

} // namespace
} // namespace dravel
