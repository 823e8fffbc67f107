// Golden results of the x87 transcendental functions at their edges, and every special operand (zeros,
// infinities, NaNs, denormals, unsupported encodings, the ends of each instruction's domain) against the
// host's own x87 unit, result bits and flags alike.
#include "softfloat/tests/transcendental_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace dravel {
namespace {

using testing::name_of;
using testing::Outcome;
using testing::run_library;
using testing::Trans;

constexpr extFloat80M v80(uint16_t se, uint64_t sig) {
    return {sig, se};
}
constexpr uint64_t I = 0x8000000000000000ull;
constexpr extFloat80M one = v80(0x3FFF, I), minus_one = v80(0xBFFF, I), pos_zero = v80(0, 0),
                      neg_zero = v80(0x8000, 0), pos_inf = v80(0x7FFF, I), neg_inf = v80(0xFFFF, I),
                      default_nan = v80(0xFFFF, 0xC000000000000000ull);
constexpr uint16_t cw_near = 0x037F, cw_down = 0x077F, cw_up = 0x0B7F, cw_zero = 0x0F7F;
constexpr uint16_t inexact = flag_inexact, up = flag_rounded_up;

std::string show(extFloat80M v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04X:%016llX", v.sign_exponent, (unsigned long long)v.significand);
    return buf;
}
std::string show(const Outcome& o) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " flags %04X%s", o.flags, o.out_of_range ? " out of range" : "");
    return show(o.first) + " " + show(o.second) + buf;
}

struct Golden {
    const char* label;
    Trans op;
    uint16_t cw;
    extFloat80M a, b;
    Outcome want;
};

TEST(TranscendentalEdges, GoldenResults) {
    const extFloat80M below_half_pi = v80(0x3FFF, 0xC90FDAA22168C234ull);
    const extFloat80M true_denormal = v80(0x0000, 0x0000000012345678ull);
    const extFloat80M two_63 = v80(0x403E, I), below_two_63 = v80(0x403D, ~0ull);
    const Golden rows[] = {
        {"arctangent of +inf over +1, nearest",
         Trans::fpatan,
         cw_near,
         one,
         pos_inf,
         {v80(0x3FFF, 0xC90FDAA22168C235ull), {}, false, uint16_t(inexact | up)}},
        {"arctangent of +inf over +1, toward zero",
         Trans::fpatan,
         cw_zero,
         one,
         pos_inf,
         {v80(0x3FFF, 0xC90FDAA22168C234ull), {}, false, inexact}},
        {"arctangent of +0 over -0 is +pi",
         Trans::fpatan,
         cw_near,
         neg_zero,
         pos_zero,
         {v80(0x4000, 0xC90FDAA22168C235ull), {}, false, uint16_t(inexact | up)}},
        {"arctangent of -0 over +0 is -0",
         Trans::fpatan,
         cw_near,
         pos_zero,
         neg_zero,
         {neg_zero, {}, false, 0}},
        {"sine of 2^63 is out of range", Trans::fsin, cw_near, two_63, {}, {two_63, {}, true, 0}},
        {"cosine of -2^63 is out of range",
         Trans::fcos,
         cw_near,
         v80(0xC03E, I),
         {},
         {v80(0xC03E, I), {}, true, 0}},
        {"tangent of 2^63 is out of range", Trans::fptan, cw_near, two_63, {}, {two_63, two_63, true, 0}},
        {"sine just below the 66-bit pi/2 is 1, rounded up",
         Trans::fsin,
         cw_near,
         below_half_pi,
         {},
         {one, {}, false, uint16_t(inexact | up)}},
        {"sine and cosine of a true denormal",
         Trans::fsincos,
         cw_near,
         true_denormal,
         {},
         {true_denormal, one, false, uint16_t(flag_denormal | inexact | flag_underflow)}},
        {"cosine of a true denormal",
         Trans::fcos,
         cw_near,
         true_denormal,
         {},
         {one, {}, false, uint16_t(flag_denormal | inexact)}},
        {"sine of a true denormal with underflow unmasked comes back scaled by 2^0x6000",
         Trans::fsin,
         0x036F,
         true_denormal,
         {},
         {v80(0x5FDE, 0x91A2B3C000000000ull), {}, false, uint16_t(flag_denormal | inexact | flag_underflow)}},
        {"tangent of a true denormal",
         Trans::fptan,
         cw_near,
         v80(0x8000, 0x0000000012345678ull),
         {},
         {v80(0x8000, 0x0000000012345678ull), one, false,
          uint16_t(flag_denormal | inexact | flag_underflow)}},
        // Tiny arguments under a directed rounding: the argument itself and 1, as one family of processors
        // gives them (another rounds the series to the next value below or above).
        {"sine and cosine of a pseudo-denormal, rounding down",
         Trans::fsincos,
         cw_down,
         v80(0x0000, I),
         {},
         {v80(0x0001, I), one, false, uint16_t(flag_denormal | inexact)}},
        {"sine and cosine of a true denormal, rounding up",
         Trans::fsincos,
         cw_up,
         true_denormal,
         {},
         {true_denormal, one, false, uint16_t(flag_denormal | inexact | flag_underflow)}},
        {"tangent of a pseudo-denormal, toward zero",
         Trans::fptan,
         cw_zero,
         v80(0x8000, I),
         {},
         {v80(0x8001, I), one, false, uint16_t(flag_denormal | inexact)}},
        {"sine of 2^-70, rounding down",
         Trans::fsin,
         cw_down,
         v80(0x3FB9, I),
         {},
         {v80(0x3FB9, I), {}, false, inexact}},
        {"cosine of -2^-70, rounding down",
         Trans::fcos,
         cw_down,
         v80(0xBFB9, I),
         {},
         {one, {}, false, inexact}},
        {"tangent of 2^-69 (1 + 2^-63), rounding up",
         Trans::fptan,
         cw_up,
         v80(0x3FBA, I | 1),
         {},
         {v80(0x3FBA, I | 1), one, false, inexact}},
        {"2^-1 - 1", Trans::f2xm1, cw_near, minus_one, {}, {v80(0xBFFE, I), {}, false, inexact}},
        {"2^x - 1 leaves 1.5 alone",
         Trans::f2xm1,
         cw_near,
         v80(0x3FFF, 0xC000000000000000ull),
         {},
         {v80(0x3FFF, 0xC000000000000000ull), {}, false, inexact}},
        {"2^1 - 1", Trans::f2xm1, cw_near, one, {}, {one, {}, false, inexact}},
        {"3 log2(0) divides by zero",
         Trans::fyl2x,
         cw_near,
         pos_zero,
         v80(0x4000, 0xC000000000000000ull),
         {neg_inf, {}, false, flag_divbyzero}},
        {"-2 log2(1) is -0, exactly", Trans::fyl2x, cw_near, one, v80(0xC000, I), {neg_zero, {}, false, 0}},
        {"log2 of -1 is invalid",
         Trans::fyl2x,
         cw_near,
         minus_one,
         one,
         {default_nan, {}, false, flag_invalid}},
        {"log2(1 + x) leaves x = -1.5 alone",
         Trans::fyl2xp1,
         cw_near,
         v80(0xBFFF, 0xC000000000000000ull),
         v80(0x4000, I),
         {v80(0xBFFF, 0xC000000000000000ull), {}, false, inexact}},
    };
    for (const Golden& row : rows) {
        Outcome got = run_library(row.op, row.cw, row.a, row.b);
        EXPECT_TRUE(testing::same_outcome(got, row.want))
            << row.label << ": got " << show(got) << ", want " << show(row.want);
    }
    // Just below 2^63 the argument is reduced, not refused.
    EXPECT_FALSE(run_library(Trans::fsin, cw_near, below_two_63).out_of_range);
    EXPECT_FALSE(run_library(Trans::fsincos, cw_near, below_two_63).out_of_range);
}

// Results of an exact model of the processor's steps (every truncation and rounding done on exact rational
// values, by softfloat/tools/emulate_transcendental.py), for seeded arguments on every path of every
// function, each under round-to-nearest and one directed mode.
struct ModelRow {
    Trans op;
    uint16_t cw;
    extFloat80M a, b, first, second;
    bool c1;
};
const ModelRow model_rows[] = {
#include "softfloat/tests/transcendental_golden.inc"
};

TEST(TranscendentalEdges, MatchesExactModelOfTheSteps) {
    for (const ModelRow& row : model_rows) {
        Outcome got = run_library(row.op, row.cw, row.a, row.b);
        Outcome want{row.first, row.second, false, uint16_t(inexact | (row.c1 ? up : 0))};
        got.flags &= uint16_t(inexact | up);
        EXPECT_TRUE(testing::same_outcome(got, want))
            << name_of(row.op) << " cw " << std::hex << row.cw << " of " << show(row.a) << " " << show(row.b)
            << ": got " << show(got) << ", want " << show(want);
    }
}

// Out of range: nothing is written and the flags the caller already holds stay as they are.
TEST(TranscendentalEdges, OutOfRangeWritesNothing) {
    const extFloat80M marker = v80(0x1234, 0x5555555555555555ull);
    for (extFloat80M x : {v80(0x403E, I), v80(0xC03E, I), v80(0x7FFE, ~0ull)}) {
        softfloat_status_t st = testing::status_for(cw_near);
        st.flags = flag_overflow;
        extFloat80M s = marker, c = marker;
        EXPECT_EQ(fsincos(x, &s, &c, st), -1);
        EXPECT_TRUE(testing::same80(s, marker) && testing::same80(c, marker));
        extFloat80M t = x;
        EXPECT_EQ(fptan(t, st), -1);
        EXPECT_EQ(fsin(t, st), -1);
        EXPECT_EQ(fcos(t, st), -1);
        EXPECT_TRUE(testing::same80(t, x));
        EXPECT_EQ(st.flags, flag_overflow);
    }
}

#if DRAVEL_HAVE_X87_ORACLE
// The operands every instruction must classify before computing anything.
std::vector<extFloat80M> special_operands() {
    return {
        pos_zero,
        neg_zero,
        pos_inf,
        neg_inf,
        one,
        minus_one,
        v80(0x7FFF, 0xC000000000000000ull),
        v80(0xFFFF, 0xC000000000001234ull), // quiet NaNs
        v80(0x7FFF, 0x8000000000000001ull),
        v80(0xFFFF, 0xA5A5A5A5A5A5A5A5ull), // signalling NaNs
        v80(0x0000, 0x0000000000000001ull),
        v80(0x8000, 0x7FFFFFFFFFFFFFFFull), // denormals
        v80(0x0000, 0xC000000000000000ull),
        v80(0x8000, I), // pseudo-denormals
        v80(0x3FFF, 0x4000000000000000ull),
        v80(0xC123, 0), // unnormals
        v80(0x7FFF, 0),
        v80(0xFFFF, 0x4000000000000000ull), // pseudo-infinity, pseudo-NaN
        v80(0x0001, I),
        v80(0x7FFE, ~0ull),
        v80(0xFFFE, ~0ull), // range ends
        v80(0x403E, I),
        v80(0xC03E, 0xF000000000000000ull), // trigonometric range
        v80(0x3FFF, 0xC000000000000000ull),
        v80(0xBFFF, 0xC000000000000000ull), // +-1.5
        v80(0x3FFE, I),
        v80(0xBFFE, 0xFFFFFFFFFFFFFFFFull), // +0.5, -(1 - 2^-64)
        v80(0x3F00, I),
        v80(0xBF80, 0x9000000000000000ull), // tiny normals
    };
}

// Bits of agreement that the host cannot give: last-bit differences of real arithmetic between processor
// makers are measured by the accuracy sweep, so a finite computed result is compared only in its flags
// here when both results are finite, non-zero and within one unit.
bool within_one_unit(extFloat80M a, extFloat80M b) {
    if (a.sign_exponent != b.sign_exponent) {
        // Across a power of two: all ones below, the integer bit alone above.
        unsigned __int128 ia = (unsigned __int128)(a.sign_exponent & 0x7FFF) << 64 | a.significand;
        unsigned __int128 ib = (unsigned __int128)(b.sign_exponent & 0x7FFF) << 64 | b.significand;
        if ((a.sign_exponent ^ b.sign_exponent) & 0x8000) return false;
        unsigned __int128 d = ia > ib ? ia - ib : ib - ia;
        // Exponent 1 and the denormals share one unit.
        const unsigned __int128 to_denormal = ((unsigned __int128)1 << 64) + 1;
        return d == ((unsigned __int128)1 << 64) - ((unsigned __int128)1 << 63) + 1 || d == to_denormal;
    }
    uint64_t d =
        a.significand > b.significand ? a.significand - b.significand : b.significand - a.significand;
    return d <= 1;
}

TEST(TranscendentalEdges, SpecialOperandsAgainstHost) {
    const std::vector<extFloat80M> specials = special_operands();
    int compared = 0, near = 0, undefined = 0, tiny_directed = 0;
    for (Trans op : testing::all_transcendentals) {
        // The four rounding modes, then underflow and overflow unmasked.
        for (uint16_t cw : {cw_near, cw_down, cw_up, cw_zero, uint16_t(0x036F), uint16_t(0x0377)}) {
            for (extFloat80M a : specials) {
                const size_t nb = testing::two_operands(op) ? specials.size() : 1;
                for (size_t j = 0; j < nb; ++j) {
                    extFloat80M b = testing::two_operands(op) ? specials[j] : pos_zero;
                    if (testing::undefined_argument(op, a)) {
                        ++undefined; // processors differ where the instruction defines no result
                        continue;
                    }
                    if (testing::reports_range(op) && x87::tiny_trigonometric_directed(cw, a)) {
                        ++tiny_directed; // processors differ; the golden rows hold the answer
                        continue;
                    }
                    Outcome got = run_library(op, cw, a, b);
                    Outcome want = testing::run_host(op, cw, a, b);
                    ++compared;
                    if (testing::same_outcome(got, want)) continue;
                    // FPTAN's pushed value belongs to the caller, which pushes 1.0 (the unit pushes a NaN
                    // result twice).
                    if (op == Trans::fptan) {
                        want.second = got.second;
                        if (testing::same_outcome(got, want)) continue;
                    }
                    // A real computation (both results finite, within one unit): the last bit belongs to the
                    // accuracy sweep, and so do the underflow and precision flags and C1 that follow from
                    // it (near the bottom of the range the instruction's shortcuts, x itself for the sine of
                    // a tiny x or the product for a tiny arctangent, keep a tiny operand that one processor
                    // rounds and another does not). The other flags come from the operands and must agree.
                    const uint16_t differ =
                        uint16_t((got.flags ^ want.flags) & 0x3F & ~(flag_underflow | flag_inexact));
                    bool computed =
                        differ == 0 && (got.flags & flag_inexact) && got.out_of_range == want.out_of_range &&
                        (got.first.sign_exponent & 0x7FFF) != 0x7FFF &&
                        within_one_unit(got.first, want.first) && within_one_unit(got.second, want.second);
                    if (computed) {
                        ++near;
                        continue;
                    }
                    ADD_FAILURE() << name_of(op) << " cw " << std::hex << cw << " a " << show(a) << " b "
                                  << show(b) << ": library " << show(got) << ", host " << show(want);
                }
            }
        }
    }
    std::printf("special operands: %d cases, %d finite results within one unit of the host; skipped as "
                "processor-dependent: %d outside the argument range of F2XM1 or FYL2XP1, %d tiny "
                "trigonometric arguments under a directed rounding\n",
                compared, near, undefined, tiny_directed);
}
#endif

} // namespace
} // namespace dravel
