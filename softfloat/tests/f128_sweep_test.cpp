// Quadruple-precision working arithmetic against the host's __float128 (libgcc's software quadruple
// precision, which follows the MXCSR rounding mode and raises its flags there) and libquadmath's fmaq, under
// fesetround and fetestexcept. The 67-bit chopping helpers are checked against a truncated host result.
#include "softfloat/softfloat.h"
#include "softfloat/tests/quad.h"
#include "softfloat/tests/random_values.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef DRAVEL_F128_CASES
// Cases for one operation, shared among its chunks by an integer division that drops the
// remainder: 20000 cases in 8 chunks make 2500 each.
#define DRAVEL_F128_CASES 20000
#endif
#ifndef DRAVEL_F128_CHUNKS
// Must not be 0, as the case count is divided by it. Seeds of neighbouring operations lie 0x100
// apart, so more than 256 chunks would make them repeat each other's seeds.
#define DRAVEL_F128_CHUNKS 1
#endif

namespace {

using namespace dravel;
using dravel::testing::Rng;
using u128 = unsigned __int128;

// Goes through a 128-bit integer, so the order of the two words in uint128 does not matter here.
// It copies bits and raises no host flag, even for a signalling NaN.
quad128 as_q(uint128 v) {
    quad128 q;
    u128 bits = u128(v.high) << 64 | v.low;
    std::memcpy(&q, &bits, 16);
    return q;
}
uint128 bits_q(quad128 q) {
    u128 bits;
    std::memcpy(&bits, &q, 16);
    // The low word comes first in the initialiser; swapping the two would still compile.
    return {uint64_t(bits), uint64_t(bits >> 64)};
}

uint128 edge128(Rng& r) {
    static constexpr int32_t edges[] = {0, 1, 2, 0x7FFE, 0x7FFD, 0x7FFF, 0x3FFF, 0x3FFE, 0x4000};
    uint64_t sign = uint64_t(r.chance(50)) << 63;
    int32_t e = r.chance(40) ? edges[r.below(9)] : int32_t(r.between(1, 0x7FFE));
    // This draw replaces the one above, putting more operands within a few hundred binades of 1,
    // where sums overlap and products stay in range.
    if (r.chance(20)) e = int32_t(0x3FFF + r.between(-200, 200));
    u128 frac;
    const u128 mask = (u128(1) << 112) - 1;
    switch (r.below(7)) {
    case 0:
        frac = 0;
        break;
    case 1:
        frac = mask;
        break;
    case 2:
        frac = u128(1) << r.below(112);
        break;
    case 3:
        // Keeps the top n fraction bits and clears the rest: n = 1 leaves just bit 111, n = 112
        // leaves them all. Such short significands make exact results and ties far more likely
        // than uniform bits do.
        frac = (u128(r.next()) << 64 | r.next()) & mask & ~(mask >> r.between(1, 112));
        break;
    case 4:
        // A run of ones down to bit 0, so that a rounding increment has a long carry to propagate.
        frac = mask >> r.below(112);
        break;
    default:
        frac = (u128(r.next()) << 64 | r.next()) & mask;
        break;
    }
    // The test for a nonzero fraction matters: setting bit 111 on a zero fraction would turn an
    // infinity into a NaN.
    if (e == 0x7FFF && frac && r.chance(50)) frac |= u128(1) << 111; // quiet NaNs as well as signalling ones
    return {uint64_t(frac), sign | uint64_t(e) << 48 | uint64_t(frac >> 64)};
}
// Replaces the exponent field of an edge value and keeps its sign and fraction. Clamping to 0x7FFE
// means the result is never an infinity or a NaN, while a request below 0 gives a zero or a
// denormal.
uint128 with_exp(Rng& r, int64_t e) {
    uint128 v = edge128(r);
    if (e < 0) e = 0;
    if (e > 0x7FFE) e = 0x7FFE;
    v.high = (v.high & 0x8000FFFFFFFFFFFFull) | uint64_t(e) << 48;
    return v;
}
uint128 partner128(Rng& r, uint128 a) {
    int64_t ea = int64_t((a.high >> 48) & 0x7FFF);
    switch (r.below(5)) {
    case 0:
    case 1:
        return edge128(r);
    case 2:
        // A distance of up to about 116 places covers the whole 113-bit significand and a little
        // more, from full overlap in an addition to an addend that survives as a sticky bit.
        return with_exp(r, ea + r.between(-116, 116));
    case 3: {
        uint128 b = a;
        b.high ^= r.chance(50) ? 0x8000000000000000ull : 0;
        // Equal or nearly equal magnitudes provoke cancellation. The addition wraps within the low
        // word and does not carry into the high one, so a low word of 0 less 1 becomes all ones
        // under the same high word.
        b.low += uint64_t(r.between(-2, 2));
        return b;
    }
    default: {
        static constexpr int64_t targets[] = {0, 1, -1, -112, 0x7FFE, 0x7FFF};
        int64_t t = targets[r.below(6)] + r.between(-1, 1);
        // Picks b so that the product or the quotient lands near field t. With ea = 0x4000 and t =
        // 0x7FFE the first form gives 0x7FFD, and 0x4000 + 0x7FFD - 0x3FFF = 0x7FFE again. The
        // target -112 is about half the smallest denormal.
        return with_exp(r, r.chance(50) ? t - ea + 0x3FFF : ea - t + 0x3FFF);
    }
    }
}

uint16_t host_flags() {
    int e = std::fetestexcept(FE_ALL_EXCEPT);
    return uint16_t((e & FE_INVALID ? flag_invalid : 0) | (e & FE_DIVBYZERO ? flag_divbyzero : 0) |
                    (e & FE_OVERFLOW ? flag_overflow : 0) | (e & FE_UNDERFLOW ? flag_underflow : 0) |
                    (e & FE_INEXACT ? flag_inexact : 0));
}
// Indexed by the library's rounding mode number, so the order of the entries must follow that
// numbering.
constexpr int fe_modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// NaN results compare as NaNs: libgcc and the library agree on quieting but the payload choice between two
// NaNs is the first-operand rule here, which the host follows as well; compare bits except for that.
bool same128(uint128 x, uint128 y) {
    // Comparing bits keeps +0 and -0 apart, which a floating-point comparison would not.
    return x.high == y.high && x.low == y.low;
}

// Clears the significand bits below 67 significant bits of a normal value; dropping bits is inexact.
uint128 chop67(uint128 v) {
    int32_t e = int32_t((v.high >> 48) & 0x7FFF);
    if (e == 0 || e == 0x7FFF) return v;
    // A normal value has 112 stored fraction bits and an implicit leading one; clearing 46 leaves
    // 66 + 1 = 67.
    const uint64_t dropped = (uint64_t(1) << 46) - 1;
    // The host operation may have been exact at 113 bits, so the loss here has to be raised by
    // hand before host_flags() reads the environment.
    if (v.low & dropped) std::feraiseexcept(FE_INEXACT);
    v.low &= ~dropped;
    return v;
}
bool is_nan(uint128 v) {
    // The shift by 16 discards sign and exponent, leaving the high fraction bits; if those and the
    // low word are all zero, the value is an infinity.
    return (v.high & 0x7FFF000000000000ull) == 0x7FFF000000000000ull && ((v.high << 16) | v.low);
}

// Each kind needs a case in both switches of the test, one for the host and one for the library,
// and a row in ops to be run at all.
enum class Kind {
    add,
    sub,
    mul,
    div,
    fma,
    chop_add,
    chop_mul,
    chop_div,
    to_f32,
    to_f64,
    to_extF80,
    mul_by_extF80,
    from_f32,
    from_f64
};

struct Op {
    const char* name;
    Kind kind;
};
// A row's position goes into its seed, so inserting or reordering rows changes the operands that
// later operations draw. The names become part of the test names and must keep to letters, digits
// and underscores.
const Op ops[] = {
    {"add", Kind::add},
    {"sub", Kind::sub},
    {"mul", Kind::mul},
    {"div", Kind::div},
    {"mulAdd", Kind::fma},
    {"add_67_chop", Kind::chop_add},
    {"mul_67_chop", Kind::chop_mul},
    {"div_67_chop", Kind::chop_div},
    {"to_f32", Kind::to_f32},
    {"to_f64", Kind::to_f64},
    {"to_extF80", Kind::to_extF80},
    {"mul_by_extF80", Kind::mul_by_extF80},
    {"f32_to_f128", Kind::from_f32},
    {"f64_to_f128", Kind::from_f64},
};

struct Chunk {
    // Points into ops; the test subtracts the start of that array to recover the row number.
    const Op* op;
    unsigned index;
};

class F128Sweep : public ::testing::TestWithParam<Chunk> {};

TEST_P(F128Sweep, MatchesHostQuadruplePrecision) {
#if !defined(__x86_64__)
    // Elsewhere libgcc's binary128 follows that host's rules (aarch64 detects tininess before rounding) and
    // long double is no 80-bit value.
    GTEST_SKIP() << "the reference is libgcc's binary128 with x86-64's rules and the x87's long double";
#endif
    const Op& op = *GetParam().op;
    const uint64_t seed = 0xF1280000 + uint64_t(&op - ops) * 0x100 + GetParam().index;
    const unsigned cases = DRAVEL_F128_CASES / DRAVEL_F128_CHUNKS;
    std::printf("%s: seed %#" PRIx64 ", %u cases\n", op.name, seed, cases);
    Rng r(seed);
    unsigned mismatches = 0;
    // The host works at full quadruple precision whatever the width, so the comparison also checks
    // that none of these four widths shortens a result.
    static constexpr uint8_t widths[] = {80, 64, 32, 0};
    for (unsigned i = 0; i < cases; ++i) {
        const bool chop = op.kind == Kind::chop_add || op.kind == Kind::chop_mul || op.kind == Kind::chop_div;
        // The chopping helpers take no mode, so the host must truncate too; chopping a value
        // already rounded up could give a different answer.
        const uint8_t mode = chop ? uint8_t(round_to_zero) : uint8_t(r.below(4));
        const uint8_t width = widths[r.below(4)];
        uint128 a = edge128(r), b = partner128(r, a), c = r.chance(50) ? edge128(r) : partner128(r, a);
        // Bit 1 negates the product and bit 0 negates c, so 3 asks for -(a * b) - c.
        const uint8_t fma_op = uint8_t(r.below(4));
        // An 80-bit operand the host converts exactly: no unsupported encodings and no pseudo-denormals.
        extFloat80M b80 = dravel::testing::random80(r);
        while (((b80.sign_exponent & 0x7FFF) != 0) != bool(b80.significand >> 63))
            b80 = dravel::testing::random80(r);
        softfloat_status_t st{};
        st.rounding_mode = mode;
        st.exception_masks = 0x3F;
        st.rounding_precision = width;
        uint128 soft{}, host{};
        uint16_t hf = 0;
        std::fesetround(fe_modes[mode]);
        std::feclearexcept(FE_ALL_EXCEPT);
        const quad128 qa = as_q(a), qb = as_q(b), qc = as_q(c);
        // The leading bits of a are reinterpreted, not converted: a quadruple 1.0 has the high
        // word 0x3FFF000000000000, which reads as the double 1.9375.
        uint32_t f32_in = uint32_t(a.high >> 32);
        uint64_t f64_in = a.high;
        switch (op.kind) {
        case Kind::add:
            host = bits_q(qa + qb);
            break;
        case Kind::sub:
            host = bits_q(qa - qb);
            break;
        case Kind::mul:
            host = bits_q(qa * qb);
            break;
        case Kind::div:
            host = bits_q(qa / qb);
            break;
        case Kind::fma:
            host = bits_q(fmaq((fma_op & 2) ? -qa : qa, qb, (fma_op & 1) ? -qc : qc));
            break;
        case Kind::chop_add:
            host = chop67(bits_q(qa + qb));
            break;
        case Kind::chop_mul:
            host = chop67(bits_q(qa * qb));
            break;
        case Kind::chop_div:
            host = chop67(bits_q(qa / qb));
            break;
        case Kind::to_f32: {
            float f = float(qa);
            uint32_t v;
            std::memcpy(&v, &f, 4);
            host = {v, 0};
            break;
        }
        case Kind::to_f64: {
            double d = double(qa);
            uint64_t v;
            std::memcpy(&v, &d, 8);
            host = {v, 0};
            break;
        }
        case Kind::to_extF80: {
            long double x = (long double)qa;
            uint64_t sig;
            uint16_t se;
            std::memcpy(&sig, &x, 8);
            // An x87 long double holds 10 bytes of value in 16 bytes of storage; copying just 8 +
            // 2 leaves the padding out of the comparison.
            std::memcpy(&se, reinterpret_cast<const char*>(&x) + 8, 2);
            host = {sig, se};
            break;
        }
        case Kind::mul_by_extF80: {
            long double x;
            std::memcpy(&x, &b80.significand, 8);
            std::memcpy(reinterpret_cast<char*>(&x) + 8, &b80.sign_exponent, 2);
            host = bits_q(qa * quad128(x));
            break;
        }
        case Kind::from_f32: {
            float f;
            std::memcpy(&f, &f32_in, 4);
            host = bits_q(quad128(f));
            break;
        }
        case Kind::from_f64: {
            double d;
            std::memcpy(&d, &f64_in, 8);
            host = bits_q(quad128(d));
            break;
        }
        }
        // Read straight after the reference operation and before any library call, so that nothing
        // else can add to the flags.
        hf = host_flags();
        std::fesetround(FE_TONEAREST);
        switch (op.kind) {
        case Kind::add:
            soft = f128_add(a, b, mode, width, &st);
            break;
        case Kind::sub:
            soft = f128_sub(a, b, mode, width, &st);
            break;
        case Kind::mul:
            soft = f128_mul(a, b, mode, width, &st);
            break;
        case Kind::div:
            soft = f128_div(a, b, mode, width, &st);
            break;
        case Kind::fma:
            soft = f128_mulAdd(a, b, c, fma_op, &st);
            break;
        case Kind::chop_add:
            soft = f128_add_67_chop(a, b, &st);
            break;
        case Kind::chop_mul:
            soft = f128_mul_67_chop(a, b, &st);
            break;
        case Kind::chop_div:
            soft = f128_div_67_chop(a, b, &st);
            break;
        case Kind::to_f32:
            soft = {f128_to_f32(a, &st), 0};
            break;
        case Kind::to_f64:
            soft = {f128_to_f64(a, &st), 0};
            break;
        case Kind::mul_by_extF80:
            soft = f128_mul_by_extF80(a, b80, mode, width, &st);
            break;
        case Kind::to_extF80: {
            extFloat80M z = f128_to_extF80(a, 0, mode, &st);
            soft = {z.significand, z.sign_exponent};
            // A result with exponent field 0 reports underflow and inexact whatever the rounding did.
            const bool a_zero = (a.high << 1) == 0 && a.low == 0;
            // For 2^-16400, an exact 80-bit denormal, the host raises nothing, yet both flags are
            // expected. A zero operand of either sign is exempt.
            if (!(z.sign_exponent & 0x7FFF) && !a_zero) hf |= flag_underflow | flag_inexact;
            break;
        }
        case Kind::from_f32:
            soft = f32_to_f128(f32_in, &st);
            break;
        case Kind::from_f64:
            soft = f64_to_f128(f64_in, &st);
            break;
        }
        uint16_t sf_flags = st.flags & 0x3D; // the host has no denormal flag
        if (chop) {
            // Truncating twice is truncating once, but only for results that stay normal.
            int32_t e = int32_t((host.high >> 48) & 0x7FFF);
            // The skip drops the flags as well as the value, and field 0 covers zero results too.
            if (e == 0 || (sf_flags & (flag_underflow | flag_overflow))) continue;
            // Two denormal addends are added exactly, without the chopping.
            if (op.kind == Kind::chop_add && !(a.high & 0x7FFF000000000000ull) &&
                !(b.high & 0x7FFF000000000000ull))
                continue;
        }
        // The host chooses between two NaNs by its own rule, flips the sign of a NaN it negates, and gives
        // infinity times zero plus a NaN the default NaN where the unit keeps the NaN addend: in those cases
        // only NaN-ness and the flags are compared.
        const bool unary = op.kind == Kind::to_f32 || op.kind == Kind::to_f64 || op.kind == Kind::to_extF80;
        const int nans = is_nan(a) +
                         (unary                            ? 0
                          : op.kind == Kind::mul_by_extF80 ? int(extF80_isNaN(b80))
                                                           : int(is_nan(b))) +
                         (op.kind == Kind::fma ? is_nan(c) : 0);
        const bool negated_nan = op.kind == Kind::fma && nans > 0;
        // Both results must still be NaNs; a number against a NaN remains a mismatch.
        const bool nan_loose = (nans > 1 || negated_nan) && is_nan(soft) && is_nan(host);
        if ((!nan_loose && !same128(soft, host)) || sf_flags != hf) {
            // The first eight mismatches are printed in full and the rest just counted, which
            // keeps a broad failure readable.
            if (++mismatches <= 8)
                ADD_FAILURE() << op.name << " mode " << int(mode) << " width " << int(width) << " op "
                              << int(fma_op) << std::hex << " a " << a.high << ":" << a.low << " b " << b.high
                              << ":" << b.low << " c " << c.high << ":" << c.low << ": host " << host.high
                              << ":" << host.low << " flags " << hf << ", library " << soft.high << ":"
                              << soft.low << " flags " << sf_flags;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

std::vector<Chunk> chunks() {
    std::vector<Chunk> v;
    for (const Op& op : ops)
        for (unsigned i = 0; i < DRAVEL_F128_CHUNKS; ++i)
            v.push_back({&op, i});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Host, F128Sweep, ::testing::ValuesIn(chunks()),
                         [](const ::testing::TestParamInfo<Chunk>& info) {
                             return std::string(info.param.op->name) + "_" + std::to_string(info.param.index);
                         });

} // namespace
