// FPREM and FPREM1: the worked cases (including the partial steps, whose reduction amount is the unit's own)
// and a sweep of complete remainders against the host's x87, both sides repeated until the reduction is done.
#include "softfloat/tests/control_word.h"
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/x87_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>

#ifndef DRAVEL_FPREM_CASES
// Cases for one of the two instructions, divided among its chunks.
#define DRAVEL_FPREM_CASES 20000
#endif
#ifndef DRAVEL_FPREM_CHUNKS
// Must not be 0, because the case count is divided by it. Each chunk has its own seed and its own
// test instance.
#define DRAVEL_FPREM_CHUNKS 1
#endif

namespace {

using namespace dravel;
using dravel::testing::make80;
using dravel::testing::Rng;

using RemainderFn = int (*)(extFloat80M, extFloat80M, extFloat80M&, unsigned long long&, softfloat_status_t*);

// Widening a double to 80 bits is exact, so tests can write operands as literals. The status is
// local, and flags raised by the conversion never reach the step under test.
extFloat80M from_double(double d) {
    softfloat_status_t st{};
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return f64_to_extF80(bits, &st);
}
bool same(extFloat80M x, extFloat80M y) {
    // A bitwise comparison, so -0 differs from +0, and a pseudo-denormal differs from the
    // normalised encoding of the same value.
    return x.significand == y.significand && x.sign_exponent == y.sign_exponent;
}

struct Step {
    // 0 means the remainder is complete, 1 that the step was partial and must be repeated on its
    // result, and -1 that the operands were invalid and the result is the default NaN.
    int ret;
    extFloat80M r;
    unsigned long long q;
    uint16_t flags;
};
// Makes a single call with every exception masked and a fresh status, so the flags belong to this
// step alone.
Step step(RemainderFn fn, extFloat80M a, extFloat80M b) {
    softfloat_status_t st{};
    st.exception_masks = 0x3F;
    st.rounding_precision = 80;
    Step s{};
    s.ret = fn(a, b, s.r, s.q, &st);
    s.flags = st.flags;
    return s;
}

struct Worked {
    const char* label;
    RemainderFn fn;
    extFloat80M a, b;
    int ret;
    extFloat80M r;
    unsigned long long q;
    uint16_t flags;
};

TEST(Fprem, WorkedCases) {
    const extFloat80M default_nan{0xC000000000000000ull, 0xFFFF};
    const extFloat80M denormal = make80(false, 0, 0x0000000012345678ull);
    // The quotient is expected as a magnitude: -7 by 2 gives 3 with remainder -1. FPREM truncates,
    // so 7 by 2 is 3 remainder 1, while FPREM1 rounds 3.5 to 4 and leaves 7 - 8 = -1.
    const Worked cases[] = {
        {"FPREM 7 by 2", floatx80_remainder, from_double(7), from_double(2), 0, from_double(1), 3, 0},
        {"FPREM1 7 by 2 rounds 3.5 to 4", floatx80_ieee754_remainder, from_double(7), from_double(2), 0,
         from_double(-1), 4, 0},
        {"FPREM1 5 by 2 ties to even 2", floatx80_ieee754_remainder, from_double(5), from_double(2), 0,
         from_double(1), 2, 0},
        {"FPREM1 3 by 2 ties to even 2", floatx80_ieee754_remainder, from_double(3), from_double(2), 0,
         from_double(-1), 2, 0},
        {"FPREM 1.5 by 2^70 keeps a", floatx80_remainder, from_double(1.5), from_double(0x1p70), 0,
         from_double(1.5), 0, 0},
        {"FPREM of a denormal by infinity", floatx80_remainder, denormal, make80(false, 0x7FFF, 1ull << 63),
         0, denormal, 0, flag_denormal},
        {"FPREM of infinity by 1", floatx80_remainder, make80(false, 0x7FFF, 1ull << 63), from_double(1), -1,
         default_nan, 0, flag_invalid},
        {"FPREM of 1 by 0", floatx80_remainder, from_double(1), from_double(0), -1, default_nan, 0,
         flag_invalid},
        {"FPREM of -0 by 5", floatx80_remainder, from_double(-0.0), from_double(5), 0, from_double(-0.0), 0,
         0},
        {"FPREM -7 by 2 keeps the sign of a", floatx80_remainder, from_double(-7), from_double(2), 0,
         from_double(-1), 3, 0},
        {"FPREM of a pseudo-denormal by infinity comes back normalised", floatx80_remainder,
         make80(true, 0, 0x8000000000000001ull), make80(false, 0x7FFF, 1ull << 63), 0,
         make80(true, 1, 0x8000000000000001ull), 0, flag_denormal},
        {"FPREM with an unnormal divisor", floatx80_remainder, from_double(1), make80(false, 0x3FFF, 1), -1,
         default_nan, 0, flag_invalid},
    };
    for (const Worked& w : cases) {
        Step s = step(w.fn, w.a, w.b);
        EXPECT_EQ(s.ret, w.ret) << w.label;
        EXPECT_TRUE(same(s.r, w.r)) << w.label << ": " << std::hex << s.r.sign_exponent << ":"
                                    << s.r.significand;
        EXPECT_EQ(s.q, w.q) << w.label;
        EXPECT_EQ(s.flags & 0x3F, w.flags) << w.label;
    }
}

TEST(Fprem, PartialStepsReduceByTheirOwnAmount) {
    // 2^100 by 3: exponent difference 99, so the first step reduces by (99 AND 31) OR 32 = 35 places.
    extFloat80M a = from_double(0x1p100), b = from_double(3);
    Step s = step(floatx80_remainder, a, b);
    ASSERT_EQ(s.ret, 1);
    // A partial step reports no quotient bits; they come with the step that completes the
    // reduction.
    EXPECT_EQ(s.q, 0u);
    // 2^35 * 2^63 mod (3 * 2^62), taken at the exponent of a less 35: an exact multiple of b was removed.
    uint64_t expected = uint64_t(((unsigned __int128)(1ull << 63) << 35) % (3ull << 62));
    softfloat_status_t st{};
    extFloat80M want = softfloat_normRoundPackToExtF80(false, 0x3FFF + 100 - 35, expected, 0, 80, &st);
    EXPECT_TRUE(same(s.r, want));
    int rounds = 1;
    // Each result becomes the next dividend under the same divisor. The bound of 10 turns a
    // reduction that makes no progress into a failure instead of a hang.
    while (s.ret == 1 && rounds < 10) {
        s = step(floatx80_remainder, s.r, b);
        ++rounds;
    }
    EXPECT_EQ(s.ret, 0);
    // 2^100 = 3 * k + 1 (2^even is 1 modulo 3).
    EXPECT_TRUE(same(s.r, from_double(1)));
    // Just the low three quotient bits can be compared, because the last step does not know what
    // earlier ones removed. The first took out a multiple of 2^64 times b, which leaves these bits
    // alone. The full quotient is binary 0101...01, so they are 5.
    EXPECT_EQ(s.q & 7, ((((unsigned __int128)1 << 100) / 3) & 7));
}

TEST(Fprem, DenormalDividendByAFarLargerValueComesBackRaisedUnderUnmaskedUnderflow) {
    // Found by the host sweep, and what the processors do: a denormal a returned as the remainder of a far
    // larger finite b goes through the unit's rounding, so an unmasked underflow raises its exponent by
    // 0x6000.
    const extFloat80M a = make80(true, 0, 0x2C845);
    const extFloat80M b = make80(false, 0x43D2, 0xE84ACD190DBBD765ull);
    for (RemainderFn fn : {floatx80_remainder, floatx80_ieee754_remainder}) {
        softfloat_status_t st{};
        // 0x2F leaves bit 4 clear, which unmasks underflow and keeps the other five exceptions
        // masked.
        st.exception_masks = 0x2F;
        extFloat80M r;
        unsigned long long q;
        EXPECT_EQ(fn(a, b, r, q, &st), 0);
        // The leading bit of 0x2C845 is bit 17, so normalising shifts it left 46 places to
        // 0xB211400000000000. The field becomes 1 - 46 = -45, and adding 0x6000 gives 0x5FD3. Both
        // functions agree because the quotient is 0 either way.
        EXPECT_TRUE(same(r, make80(true, 0x5FD3, 0xB211400000000000ull)))
            << std::hex << r.sign_exponent << ":" << r.significand;
        EXPECT_EQ(st.flags & 0x3F, flag_denormal | flag_underflow);
    }
}

TEST(Fprem, InfiniteDivisorReturnsADenormalUnchangedWhateverTheUnderflowMask) {
    // An infinite b leaves a as it is: no rounding takes place, so an unmasked underflow does not raise a
    // denormal's exponent; only the denormal flag is set. Processors differ here, and the host sweep skips
    // the case.
    struct Case {
        const char* label;
        // An x87 control word: exception masks in bits 0 to 5, precision in bits 8 and 9, rounding
        // in bits 10 and 11. In 0x086F the mask bit for underflow is clear, the precision is 24
        // bits and rounding is upwards.
        uint16_t cw;
        extFloat80M a, b;
    };
    const Case cases[] = {
        {"smallest negative denormal, rounding up at precision 24", 0x086F, make80(true, 0, 1),
         make80(false, 0x7FFF, 1ull << 63)},
        {"denormal by -infinity, nearest at precision 80", 0x036F, make80(false, 0, 0x193BBD76),
         make80(true, 0x7FFF, 1ull << 63)},
        {"negative denormal, rounding down at precision 64", 0x066F, make80(true, 0, 0x01FFFFFFFFFFFFFFull),
         make80(false, 0x7FFF, 1ull << 63)},
        {"denormal, underflow masked", 0x037F, make80(false, 0, 0x400000000ull),
         make80(false, 0x7FFF, 1ull << 63)},
    };
    for (const Case& c : cases) {
        for (RemainderFn fn : {floatx80_remainder, floatx80_ieee754_remainder}) {
            softfloat_status_t st = dravel::testing::status_for_control_word(c.cw);
            // The outputs start at values that no case expects, so a function that returned 0
            // without writing them would be caught.
            extFloat80M r{1, 1};
            unsigned long long q = 99;
            EXPECT_EQ(fn(c.a, c.b, r, q, &st), 0) << c.label;
            EXPECT_TRUE(same(r, c.a))
                << c.label << ": " << std::hex << r.sign_exponent << ":" << r.significand;
            EXPECT_EQ(q, 0u) << c.label;
            // Compared without a mask, so any further status bit, not just another exception,
            // fails the case.
            EXPECT_EQ(st.flags, flag_denormal) << c.label;
        }
        // extF80_rem must follow the same rule. It gets a new status because flags accumulate and
        // the calls above have already set the denormal flag in theirs.
        softfloat_status_t st = dravel::testing::status_for_control_word(c.cw);
        extFloat80M r = extF80_rem(c.a, c.b, &st);
        EXPECT_TRUE(same(r, c.a)) << c.label << " (extF80_rem): " << std::hex << r.sign_exponent << ":"
                                  << r.significand;
        EXPECT_EQ(st.flags, flag_denormal) << c.label << " (extF80_rem)";
    }
}

// ---- Against the host ----

#if DRAVEL_HAVE_X87_ORACLE
struct Sweep {
    const char* name;
    bool ieee;
    unsigned chunk;
};
// GoogleTest finds this overload by argument lookup and prints the parameter with it instead of
// dumping its bytes.
void PrintTo(const Sweep& sweep, std::ostream* os) {
    *os << sweep.name << " chunk " << sweep.chunk;
}

class FpremSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(FpremSweep, CompleteRemaindersMatchHost) {
    const Sweep& sw = GetParam();
    RemainderFn fn = sw.ieee ? floatx80_ieee754_remainder : floatx80_remainder;
    const uint64_t seed = (sw.ieee ? 0xF9E1000 : 0xF9E0000) + sw.chunk;
    const unsigned cases = DRAVEL_FPREM_CASES / DRAVEL_FPREM_CHUNKS;
    std::printf("%s: seed %#" PRIx64 ", %u cases\n", sw.name, seed, cases);
    Rng r(seed);
    // Rounding control and precision do not matter to an exact remainder; underflow unmasked does.
    static constexpr uint16_t control_words[] = {0x037F, 0x0F7F, 0x007F, 0x036F, 0x076F};
    // Processors differ on a denormal by an infinity and on an exact tiny remainder, each under unmasked
    // underflow; the worked cases above hold the answer.
    unsigned mismatches = 0, skipped = 0, dependent = 0, exact_tiny = 0;
    for (unsigned i = 0; i < cases; ++i) {
        uint16_t cw = control_words[r.below(5)];
        dravel::testing::Pair p = dravel::testing::random_pair(r, true);
        if (x87::denormal_by_infinity_unmasked(cw, p.a, p.b)) {
            ++dependent;
            continue;
        }
        x87::Result hw = x87::remainder(sw.ieee, cw, p.a, p.b);
        if ((hw.sw & 0x480) != 0 && (hw.sw & x87::sw_c2)) {
            ++skipped; // an unmasked exception stopped the host before the end
            continue;
        }
        // The lambda lets the check repeat the same operands under another control word and look
        // at the resulting status word.
        if (x87::exact_tiny_unmasked(cw, hw.sw,
                                     [&](uint16_t m) { return x87::remainder(sw.ieee, m, p.a, p.b).sw; })) {
            ++exact_tiny;
            continue;
        }
        softfloat_status_t st{};
        st.rounding_mode = uint8_t((cw >> 10) & 3);
        st.exception_masks = uint8_t(cw & 0x3F);
        // Stays at 80 even for 0x007F, which asks the host for 24 bits, since an exact remainder
        // is not shortened to the precision in force.
        st.rounding_precision = 80;
        extFloat80M a = p.a, res{};
        unsigned long long q = 0;
        int ret = 1;
        // At 32 to 63 places a step, the widest gap, from field 0x7FFE to the smallest denormal,
        // is about 32828 places and needs at most 1026 steps, so 1100 is enough.
        for (int round = 0; round < 1100 && ret == 1; ++round) {
            // The same status serves all steps, so flags gather in it. A denormal seen in the
            // first step is still recorded at the end, when the flags meet the host's.
            ret = fn(a, p.b, res, q, &st);
            a = res;
        }
        bool ok = same(res, hw.st0) && (st.flags & 0x3F) == (hw.sw & 0x3F);
        if (ret == 0) {
            // The x87 scatters the low quotient bits: bit 0 in C1, bit 1 in C3 and bit 2 in C0. A
            // quotient of 5 sets C1 and C0 and leaves C3 clear. An invalid operation has no
            // quotient, so it is left out of this check.
            bool c0 = hw.sw & x87::sw_c0, c1 = hw.sw & 0x0200, c3 = hw.sw & x87::sw_c3;
            ok = ok && c1 == bool(q & 1) && c3 == bool(q & 2) && c0 == bool(q & 4);
        }
        // Counts each mismatch but prints the first eight, with all that is needed to rebuild the
        // case by hand.
        if (!ok && ++mismatches <= 8)
            ADD_FAILURE() << sw.name << " cw " << std::hex << cw << " a " << p.a.sign_exponent << ":"
                          << p.a.significand << " b " << p.b.sign_exponent << ":" << p.b.significand
                          << ": host " << hw.st0.sign_exponent << ":" << hw.st0.significand << " sw " << hw.sw
                          << ", library " << res.sign_exponent << ":" << res.significand << " flags "
                          << st.flags << " q " << q << " ret " << std::dec << ret;
    }
    // The skip counts are printed so that a run which left out many cases does not look like full
    // coverage.
    std::printf("%u cases skipped after an unmasked exception\n", skipped);
    std::printf("%u cases skipped as processor-dependent: a denormal by an infinite divisor under unmasked "
                "underflow\n",
                dependent);
    std::printf("%u cases skipped as processor-dependent: an exact tiny remainder under unmasked underflow\n",
                exact_tiny);
    EXPECT_EQ(mismatches, 0u);
}

// Gives both instructions every chunk index; the ieee member picks the function, the host
// instruction and the seed range.
std::vector<Sweep> sweeps() {
    std::vector<Sweep> v;
    for (unsigned i = 0; i < DRAVEL_FPREM_CHUNKS; ++i) {
        v.push_back({"FPREM", false, i});
        v.push_back({"FPREM1", true, i});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Host, FpremSweep, ::testing::ValuesIn(sweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                             // Name and chunk index together make each instance name unique, as in
                             // FPREM1_0.
                             return std::string(info.param.name) + "_" + std::to_string(info.param.chunk);
                         });
#endif

} // namespace
