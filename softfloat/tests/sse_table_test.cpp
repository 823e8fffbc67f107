// Single- and double-precision corner cases, among them every mismatch the host sweeps once found.
#include "softfloat/softfloat.h"

#include <gtest/gtest.h>

namespace {

using namespace dravel;

// Runs the library's SSE-style operations on raw bit patterns and compares both the result bits
// and the exception flags with expected constants, so host floating-point arithmetic plays no part
// in the checks. A row's setting passes through status() into a status object, the operation reads
// its modes from there and leaves its flags there, and the test then reads them back. Later tests
// call the library directly and use status() alone. Flags build up in a status object across
// calls, so a flag check speaks for every call since the last status(), and many steps begin by
// building a new one.
struct Setting {
    // The rows name these members in designated initializers such as {.ftz = true, .masks = ...},
    // which must follow the declaration order, so reordering the members breaks them. An empty {}
    // gives rounding to even, denormals kept on both sides and all six exceptions masked.
    uint8_t mode = round_near_even;
    bool daz = false, ftz = false;
    uint8_t masks = 0x3F;
};
softfloat_status_t status(const Setting& s) {
    // Value initialization zeroes the flags and any field not set below, so a test starts with no
    // exception recorded.
    softfloat_status_t st{};
    st.rounding_mode = s.mode;
    st.exception_masks = s.masks;
    st.denormals_are_zero = s.daz;
    st.flush_to_zero = s.ftz;
    st.rounding_precision = 80;
    return st;
}

// One value for each library call that run() can make. A new value needs its own case there, or
// its rows get 0 with no flags raised.
enum class Op { add, sub, mul, div, sqrt, max, min, fma, to_f16, to_i32, trunc_i32, from_i32 };

// Operands and result are bit patterns, not numbers: a 1 in a single-precision operand is the
// smallest denormal. For from_i32, a holds the integer itself, and a half-precision result sits in
// the low 16 bits. Operands that an operation does not use are written as 0 and ignored.
struct Row {
    const char* label;
    Op op;
    uint32_t a, b, c;
    Setting setting;
    uint32_t result;
    uint16_t flags;
};

// Maps a row to one library call and returns the bits widened to 32. Only fma reads c, and the
// square root and the conversions read a alone. Flags come back through st, which the caller must
// have prepared from the row's setting.
uint32_t run(const Row& row, softfloat_status_t* st) {
    switch (row.op) {
    case Op::add:
        return f32_add(row.a, row.b, st);
    case Op::sub:
        return f32_sub(row.a, row.b, st);
    case Op::mul:
        return f32_mul(row.a, row.b, st);
    case Op::div:
        return f32_div(row.a, row.b, st);
    case Op::sqrt:
        return f32_sqrt(row.a, st);
    case Op::max:
        return f32_max(row.a, row.b, st);
    case Op::min:
        return f32_min(row.a, row.b, st);
    case Op::fma:
        return f32_mulAdd(row.a, row.b, row.c, 0, st);
    case Op::to_f16:
        return f32_to_f16(row.a, st);
    case Op::to_i32:
        // This conversion takes its rounding mode as an argument, so the row's mode is handed over
        // from the status. The cast keeps the bit pattern of negative results, so that they
        // compare equal to unsigned constants.
        return uint32_t(f32_to_i32(row.a, st->rounding_mode, true, st));
    case Op::trunc_i32:
        // Truncation needs no rounding mode. The first flag asks for inexact to be reported, as
        // the -2.5 row expects; the second leaves saturation off, so a NaN gives 0x80000000 and
        // not a limit of the range.
        return uint32_t(f32_to_i32_r_minMag(row.a, true, false, st));
    case Op::from_i32:
        return i32_to_f32(int32_t(row.a), st);
    }
    return 0;
}

// A trapping instruction delivers no result: such rows check the flags only.
constexpr uint32_t unchecked = 0xDEADBEEF;
// This qnan has a clear sign bit, while the NaN that an invalid operation produces is 0xFFC00000
// with the sign set. The expected bits therefore show whether a NaN was passed through from an
// operand or newly made.
constexpr uint32_t one = 0x3F800000, qnan = 0x7FC00000, inf = 0x7F800000;
// A set bit masks its exception, so clearing 0x10 leaves 0x2F and unmasks underflow alone. Being a
// constant expression, it may be narrowed into the 8-bit masks field inside braces.
constexpr uint16_t mask_underflow_off = 0x3F & ~0x10;

// In the first row the significands 0xC23E00 and 0xC23E02 add to 0x1847C02, which halves exactly
// to 0xC23E01 with the exponent one higher, so inexact must stay clear. In the second the operands
// differ by one unit, 2^64, and the result is -2^64. The sum of two smallest denormals appears
// under three settings: masked underflow gives 2 without an underflow flag because the result is
// exact, unmasked underflow adds the flag, and flush-to-zero gives 0 with underflow and inexact.
const Row rows[] = {
    // Found by the sweeps.
    {"equal exponents add exactly", Op::add, 0x29423E00, 0x29423E02, 0, {}, 0x29C23E01, 0},
    {"cancellation at equal exponents", Op::add, 0xEB0F0176, 0x6B0F0175, 0, {}, 0xDF800000, 0},
    {"denormal divided by zero: no denormal flag", Op::div, 0x00000100, 0, 0, {}, inf, flag_divbyzero},
    {"half precision ignores flush-to-zero",
     Op::to_f16,
     0x33070634,
     0,
     0,
     {.ftz = true},
     0x0001,
     flag_underflow | flag_inexact},
    // Half precision under unmasked underflow: every tiny result reports underflow, and inexact follows the
    // rounding of the denormal. Processors differ in the flags of this trapping conversion (some report
    // inexact only when the value does not fit in 11 significant bits, some also for every denormal source);
    // these rows hold the rounding's answer.
    {"half precision, unmasked underflow, the denormal half rounds to zero",
     Op::to_f16,
     0x8B020000,
     0,
     0,
     {.masks = mask_underflow_off},
     0x8000,
     flag_underflow | flag_inexact},
    {"half precision, unmasked underflow, flush-to-zero on, single denormal source",
     Op::to_f16,
     0x80000014,
     0,
     0,
     {.ftz = true, .masks = mask_underflow_off},
     0x8000,
     flag_denormal | flag_underflow | flag_inexact},
    {"half precision, unmasked underflow, an exact denormal half reports underflow alone",
     Op::to_f16,
     0x33800000,
     0,
     0,
     {.masks = mask_underflow_off},
     0x0001,
     flag_underflow},
    {"half precision, unmasked underflow, a single-bit value below the half range",
     Op::to_f16,
     0x81800000,
     0,
     0,
     {.mode = round_down, .masks = mask_underflow_off},
     0x8001,
     flag_underflow | flag_inexact},
    {"half precision, underflow masked, flush-to-zero keeps the rounded denormal",
     Op::to_f16,
     0x80000014,
     0,
     0,
     {.mode = round_down, .ftz = true},
     0x8001,
     flag_denormal | flag_underflow | flag_inexact},
    {"fused product far below the range, unmasked underflow",
     Op::fma,
     0x80800000,
     0x80800000,
     0x80000000,
     {.masks = mask_underflow_off},
     unchecked,
     flag_underflow},
    // An exact tiny result under unmasked underflow still reports the underflow; processors differ here,
    // and the host sweep skips the class.
    {"exact denormal sum, unmasked underflow",
     Op::add,
     0x00000001,
     0x00000001,
     0,
     {.masks = mask_underflow_off},
     unchecked,
     flag_denormal | flag_underflow},
    // The usual corners.
    {"max(+0, -0) is the second", Op::max, 0x00000000, 0x80000000, 0, {}, 0x80000000, 0},
    {"max(-0, +0) is the second", Op::max, 0x80000000, 0x00000000, 0, {}, 0x00000000, 0},
    {"min of equal values is the second", Op::min, 0x80000000, 0x00000000, 0, {}, 0x00000000, 0},
    {"max(QNaN, 1) is 1 and invalid", Op::max, qnan, one, 0, {}, one, flag_invalid},
    {"max(1, QNaN) is the NaN", Op::max, one, qnan, 0, {}, qnan, flag_invalid},
    {"denormal sum", Op::add, 1, 1, 0, {}, 2, flag_denormal},
    {"denormal sum, underflow unmasked",
     Op::add,
     1,
     1,
     0,
     {.masks = mask_underflow_off},
     2,
     flag_denormal | flag_underflow},
    {"denormal sum flushed",
     Op::add,
     1,
     1,
     0,
     {.ftz = true},
     0,
     flag_denormal | flag_underflow | flag_inexact},
    {"denormals are zero", Op::add, 1, one, 0, {.daz = true}, one, 0},
    {"x - x is +0", Op::sub, one, one, 0, {}, 0, 0},
    {"x - x rounding down is -0", Op::sub, one, one, 0, {.mode = round_down}, 0x80000000, 0},
    {"1 / 0", Op::div, one, 0, 0, {}, inf, flag_divbyzero},
    {"0 / 0", Op::div, 0, 0, 0, {}, 0xFFC00000, flag_invalid},
    {"sqrt(-0)", Op::sqrt, 0x80000000, 0, 0, {}, 0x80000000, 0},
    {"sqrt(-1)", Op::sqrt, 0xBF800000, 0, 0, {}, 0xFFC00000, flag_invalid},
    {"sqrt(2) rounds", Op::sqrt, 0x40000000, 0, 0, {}, 0x3FB504F3, flag_inexact},
    {"2^31 does not fit", Op::to_i32, 0x4F000000, 0, 0, {}, 0x80000000, flag_invalid},
    {"-2^31 fits", Op::to_i32, 0xCF000000, 0, 0, {}, 0x80000000, 0},
    {"2.5 to even", Op::to_i32, 0x40200000, 0, 0, {}, 2, flag_inexact},
    {"-2.5 truncated", Op::trunc_i32, 0xC0200000, 0, 0, {}, uint32_t(-2), flag_inexact},
    {"NaN truncated", Op::trunc_i32, qnan, 0, 0, {}, 0x80000000, flag_invalid},
    {"16777217 ties to even", Op::from_i32, 16777217, 0, 0, {}, 0x4B800000, flag_inexact},
    {"INT32_MIN", Op::from_i32, 0x80000000, 0, 0, {}, 0xCF000000, 0},
};

TEST(SseTable, Rows) {
    for (const Row& row : rows) {
        // A new status for each row keeps the flags of one row out of the next.
        softfloat_status_t st = status(row.setting);
        uint32_t z = run(row, &st);
        // The sentinel is compared as an ordinary value, so a row that really expected 0xDEADBEEF
        // would have its result skipped.
        if (row.result != unchecked) {
            EXPECT_EQ(z, row.result) << row.label << std::hex << ": " << z;
        }
        // The low six bits are the exception flags. The mask drops flag_rounded_up, which these
        // rows leave out even where the magnitude grows, as in the round_down conversion that
        // yields 0x8001.
        EXPECT_EQ(st.flags & 0x3F, row.flags) << row.label;
    }
}

// Divisions with their bits and flags as SSE gives them (DIVSS, DIVSD; flag_rounded_up where the magnitude
// grew): thirds and tenths in each rounding mode, exact and inexact quotients, divisors and dividends at
// the edges of the significand, denormal and overflowing quotients. They hold on every host, also where no
// SSE unit can check the library, and on x86-64 whichever division the library was built with.
TEST(SseTable, Divisions) {
    // Serves both formats: single-precision patterns lie in the low 32 bits of the 64-bit fields
    // and are cast down at the call. The flags here are complete, including flag_rounded_up,
    // because they are compared without a mask.
    struct Division {
        const char* label;
        uint64_t a, b;
        uint8_t mode;
        bool ftz;
        uint64_t result;
        uint16_t flags;
    };
    // The significand of 1/3 is 0xAAAAAA followed by bits worth two thirds of a unit, so rounding
    // to nearest goes up to 0xAAAAAB and sets flag_rounded_up. For -1/3 the directed modes change
    // places: down enlarges the magnitude and up cuts it. A denormal quotient such as 2^-126 / 3
    // is 0x800000 / 3 = 0x2AAAAA and two thirds, giving 0x2AAAAB. Flushing it sets underflow and
    // inexact but not flag_rounded_up.
    const Division singles[] = {
        {"1/3, near_even", 0x3F800000, 0x40400000, round_near_even, false, 0x3EAAAAAB,
         flag_inexact | flag_rounded_up},
        {"1/3, down", 0x3F800000, 0x40400000, round_down, false, 0x3EAAAAAA, flag_inexact},
        {"1/3, up", 0x3F800000, 0x40400000, round_up, false, 0x3EAAAAAB, flag_inexact | flag_rounded_up},
        {"1/3, to_zero", 0x3F800000, 0x40400000, round_to_zero, false, 0x3EAAAAAA, flag_inexact},
        {"2/3, near_even", 0x40000000, 0x40400000, round_near_even, false, 0x3F2AAAAB,
         flag_inexact | flag_rounded_up},
        {"2/3, down", 0x40000000, 0x40400000, round_down, false, 0x3F2AAAAA, flag_inexact},
        {"2/3, up", 0x40000000, 0x40400000, round_up, false, 0x3F2AAAAB, flag_inexact | flag_rounded_up},
        {"2/3, to_zero", 0x40000000, 0x40400000, round_to_zero, false, 0x3F2AAAAA, flag_inexact},
        {"1/10, near_even", 0x3F800000, 0x41200000, round_near_even, false, 0x3DCCCCCD,
         flag_inexact | flag_rounded_up},
        {"1/10, down", 0x3F800000, 0x41200000, round_down, false, 0x3DCCCCCC, flag_inexact},
        {"1/10, up", 0x3F800000, 0x41200000, round_up, false, 0x3DCCCCCD, flag_inexact | flag_rounded_up},
        {"1/10, to_zero", 0x3F800000, 0x41200000, round_to_zero, false, 0x3DCCCCCC, flag_inexact},
        {"-1/3, near_even", 0xBF800000, 0x40400000, round_near_even, false, 0xBEAAAAAB,
         flag_inexact | flag_rounded_up},
        {"-1/3, down", 0xBF800000, 0x40400000, round_down, false, 0xBEAAAAAB, flag_inexact | flag_rounded_up},
        {"-1/3, up", 0xBF800000, 0x40400000, round_up, false, 0xBEAAAAAA, flag_inexact},
        {"-1/3, to_zero", 0xBF800000, 0x40400000, round_to_zero, false, 0xBEAAAAAA, flag_inexact},
        {"exact: 6/3", 0x40C00000, 0x40400000, round_near_even, false, 0x40000000, 0},
        {"exact: 1/4", 0x3F800000, 0x40800000, round_near_even, false, 0x3E800000, 0},
        {"exact: largest significand / itself", 0x3FFFFFFF, 0x3FFFFFFF, round_near_even, false, 0x3F800000,
         0},
        {"inexact: largest significand / smallest above 1", 0x3FFFFFFF, 0x3F800001, round_near_even, false,
         0x3FFFFFFD, flag_inexact},
        {"inexact: 1 / largest significand", 0x3F800000, 0x3FFFFFFF, round_near_even, false, 0x3F000001,
         flag_inexact | flag_rounded_up},
        {"denormal quotient, inexact: 2^-126 / 3", 0x800000, 0x40400000, round_near_even, false, 0x2AAAAB,
         flag_underflow | flag_inexact | flag_rounded_up},
        {"denormal quotient, inexact, up: 2^-126 / 3", 0x800000, 0x40400000, round_up, false, 0x2AAAAB,
         flag_underflow | flag_inexact | flag_rounded_up},
        {"denormal quotient, exact: 2^-126 / 2", 0x800000, 0x40000000, round_near_even, false, 0x400000, 0},
        {"denormal quotient flushed: 2^-126 / 3", 0x800000, 0x40400000, round_near_even, true, 0x0,
         flag_underflow | flag_inexact},
        {"smallest denormal / 2 ties to zero", 0x1, 0x40000000, round_near_even, false, 0x0,
         flag_denormal | flag_underflow | flag_inexact},
        {"smallest denormal / 2 rounding up", 0x1, 0x40000000, round_up, false, 0x1,
         flag_denormal | flag_underflow | flag_inexact | flag_rounded_up},
        {"denormal dividend: smallest denormal / 2^-149", 0x1, 0x1, round_near_even, false, 0x3F800000,
         flag_denormal},
        {"denormal dividend, normal quotient", 0x400000, 0x3E800000, round_near_even, false, 0x1000000,
         flag_denormal},
        {"overflow: largest / 0.5", 0x7F7FFFFF, 0x3F000000, round_near_even, false, 0x7F800000,
         flag_overflow | flag_inexact | flag_rounded_up},
        {"overflow toward zero: largest / 0.5", 0x7F7FFFFF, 0x3F000000, round_to_zero, false, 0x7F7FFFFF,
         flag_overflow | flag_inexact},
    };
    // In double precision 1/3 leaves only a third of a unit, so rounding to nearest goes down
    // where single precision goes up. The quotient 1 / (2 - 2^-52) is 0.5 * (1 + 2^-53 + 2^-106 +
    // ...), just above halfway between two neighbours. A division that loses the tiny remainder
    // would see a tie and round to 0x3FE0000000000000 instead of 0x3FE0000000000001.
    const Division doubles[] = {
        {"1/3, near_even", 0x3FF0000000000000, 0x4008000000000000, round_near_even, false, 0x3FD5555555555555,
         flag_inexact},
        {"1/3, down", 0x3FF0000000000000, 0x4008000000000000, round_down, false, 0x3FD5555555555555,
         flag_inexact},
        {"1/3, up", 0x3FF0000000000000, 0x4008000000000000, round_up, false, 0x3FD5555555555556,
         flag_inexact | flag_rounded_up},
        {"1/3, to_zero", 0x3FF0000000000000, 0x4008000000000000, round_to_zero, false, 0x3FD5555555555555,
         flag_inexact},
        {"2/3, near_even", 0x4000000000000000, 0x4008000000000000, round_near_even, false, 0x3FE5555555555555,
         flag_inexact},
        {"2/3, down", 0x4000000000000000, 0x4008000000000000, round_down, false, 0x3FE5555555555555,
         flag_inexact},
        {"2/3, up", 0x4000000000000000, 0x4008000000000000, round_up, false, 0x3FE5555555555556,
         flag_inexact | flag_rounded_up},
        {"2/3, to_zero", 0x4000000000000000, 0x4008000000000000, round_to_zero, false, 0x3FE5555555555555,
         flag_inexact},
        {"1/10, near_even", 0x3FF0000000000000, 0x4024000000000000, round_near_even, false,
         0x3FB999999999999A, flag_inexact | flag_rounded_up},
        {"1/10, down", 0x3FF0000000000000, 0x4024000000000000, round_down, false, 0x3FB9999999999999,
         flag_inexact},
        {"1/10, up", 0x3FF0000000000000, 0x4024000000000000, round_up, false, 0x3FB999999999999A,
         flag_inexact | flag_rounded_up},
        {"1/10, to_zero", 0x3FF0000000000000, 0x4024000000000000, round_to_zero, false, 0x3FB9999999999999,
         flag_inexact},
        {"-1/3, near_even", 0xBFF0000000000000, 0x4008000000000000, round_near_even, false,
         0xBFD5555555555555, flag_inexact},
        {"-1/3, down", 0xBFF0000000000000, 0x4008000000000000, round_down, false, 0xBFD5555555555556,
         flag_inexact | flag_rounded_up},
        {"-1/3, up", 0xBFF0000000000000, 0x4008000000000000, round_up, false, 0xBFD5555555555555,
         flag_inexact},
        {"-1/3, to_zero", 0xBFF0000000000000, 0x4008000000000000, round_to_zero, false, 0xBFD5555555555555,
         flag_inexact},
        {"exact: 6/3", 0x4018000000000000, 0x4008000000000000, round_near_even, false, 0x4000000000000000, 0},
        {"exact: 1/4", 0x3FF0000000000000, 0x4010000000000000, round_near_even, false, 0x3FD0000000000000, 0},
        {"exact: largest significand / itself", 0x3FFFFFFFFFFFFFFF, 0x3FFFFFFFFFFFFFFF, round_near_even,
         false, 0x3FF0000000000000, 0},
        {"inexact: largest significand / smallest above 1", 0x3FFFFFFFFFFFFFFF, 0x3FF0000000000001,
         round_near_even, false, 0x3FFFFFFFFFFFFFFD, flag_inexact},
        {"inexact: 1 / largest significand", 0x3FF0000000000000, 0x3FFFFFFFFFFFFFFF, round_near_even, false,
         0x3FE0000000000001, flag_inexact | flag_rounded_up},
        {"inexact: 1 / largest significand, up", 0x3FF0000000000000, 0x3FFFFFFFFFFFFFFF, round_up, false,
         0x3FE0000000000001, flag_inexact | flag_rounded_up},
        {"inexact: smallest above 1 / largest significand", 0x3FF0000000000001, 0x3FFFFFFFFFFFFFFF,
         round_near_even, false, 0x3FE0000000000002, flag_inexact | flag_rounded_up},
        {"denormal quotient, inexact: 2^-1022 / 3", 0x10000000000000, 0x4008000000000000, round_near_even,
         false, 0x5555555555555, flag_underflow | flag_inexact},
        {"denormal quotient, inexact, down: -2^-1022 / 3", 0x8010000000000000, 0x4008000000000000, round_down,
         false, 0x8005555555555556, flag_underflow | flag_inexact | flag_rounded_up},
        {"denormal quotient, exact: 2^-1022 / 2", 0x10000000000000, 0x4000000000000000, round_near_even,
         false, 0x8000000000000, 0},
        {"denormal quotient flushed: 2^-1022 / 3", 0x10000000000000, 0x4008000000000000, round_near_even,
         true, 0x0, flag_underflow | flag_inexact},
        {"smallest denormal / 2 ties to zero", 0x1, 0x4000000000000000, round_near_even, false, 0x0,
         flag_denormal | flag_underflow | flag_inexact},
        {"smallest denormal / 2 rounding up", 0x1, 0x4000000000000000, round_up, false, 0x1,
         flag_denormal | flag_underflow | flag_inexact | flag_rounded_up},
        {"denormal dividend, normal quotient", 0x8000000000000, 0x3FD0000000000000, round_near_even, false,
         0x20000000000000, flag_denormal},
        {"denormal divisor: 1 / largest denormal", 0x3FF0000000000000, 0xFFFFFFFFFFFFF, round_near_even,
         false, 0x7FD0000000000001, flag_denormal | flag_inexact},
        {"overflow: largest / 0.5", 0x7FEFFFFFFFFFFFFF, 0x3FE0000000000000, round_near_even, false,
         0x7FF0000000000000, flag_overflow | flag_inexact | flag_rounded_up},
        {"overflow toward zero: largest / 0.5", 0x7FEFFFFFFFFFFFFF, 0x3FE0000000000000, round_to_zero, false,
         0x7FEFFFFFFFFFFFFF, flag_overflow | flag_inexact},
    };
    for (const Division& d : singles) {
        // The division takes its rounding mode from the status, so each entry needs its own.
        softfloat_status_t st = status({.mode = d.mode, .ftz = d.ftz});
        EXPECT_EQ(f32_div(uint32_t(d.a), uint32_t(d.b), &st), uint32_t(d.result)) << "f32 " << d.label;
        // The whole flags word is compared, so the direction of rounding is checked along with the
        // exceptions.
        EXPECT_EQ(st.flags, d.flags) << "f32 " << d.label;
        // A quotient never lies halfway between two neighbours of its format, so rounding ties away is
        // rounding to even, except where a denormal result has fewer bits.
        if (d.mode == round_near_even && !(d.flags & flag_underflow)) {
            // The status is rebuilt both to change the mode and to drop the flags of the first
            // division. Overflowing entries stay in this second pass because both nearest modes
            // carry them to infinity; flushed quotients are left out with the other underflowing
            // ones.
            st = status({.mode = round_near_max_mag, .ftz = d.ftz});
            EXPECT_EQ(f32_div(uint32_t(d.a), uint32_t(d.b), &st), uint32_t(d.result))
                << "f32 away " << d.label;
            EXPECT_EQ(st.flags, d.flags) << "f32 away " << d.label;
        }
    }
    for (const Division& d : doubles) {
        softfloat_status_t st = status({.mode = d.mode, .ftz = d.ftz});
        EXPECT_EQ(f64_div(d.a, d.b, &st), d.result) << "f64 " << d.label;
        EXPECT_EQ(st.flags, d.flags) << "f64 " << d.label;
        // The condition leaves out the entry for smallest denormal / 2, whose tie gives 0 to even
        // but 1 away from zero. That case is checked separately after the loop.
        if (d.mode == round_near_even && !(d.flags & flag_underflow)) {
            st = status({.mode = round_near_max_mag, .ftz = d.ftz});
            EXPECT_EQ(f64_div(d.a, d.b, &st), d.result) << "f64 away " << d.label;
            EXPECT_EQ(st.flags, d.flags) << "f64 away " << d.label;
        }
    }
    // Half the smallest denormal is a tie, which rounding away takes up.
    softfloat_status_t st = status({.mode = round_near_max_mag});
    // The same operands give 0 in the round_near_even entry, since 0 is the even neighbour of half
    // a unit. Here the result is 1, so the magnitude grew and flag_rounded_up joins the others.
    EXPECT_EQ(f32_div(1, 0x40000000, &st), 1u);
    EXPECT_EQ(st.flags, flag_denormal | flag_underflow | flag_inexact | flag_rounded_up);
    st = status({.mode = round_near_max_mag});
    EXPECT_EQ(f64_div(1, 0x4000000000000000, &st), 1u);
    EXPECT_EQ(st.flags, flag_denormal | flag_underflow | flag_inexact | flag_rounded_up);
}

// The third argument selects the quiet comparison. With true only a signalling NaN raises invalid;
// with false a quiet NaN raises it too. The result is unordered in each of these NaN cases, so
// only the flags tell them apart.
TEST(SseTable, CompareReportsNaNsByQuietness) {
    softfloat_status_t st = status({});
    EXPECT_EQ(f32_compare(qnan, one, true, &st), compare_unordered);
    EXPECT_EQ(st.flags, 0);
    // A NaN is signalling when the top fraction bit is clear and the rest of the fraction is not
    // zero. The status can be reused here because the check above proved its flags empty.
    EXPECT_EQ(f32_compare(0x7F800001, one, true, &st), compare_unordered);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    EXPECT_EQ(f32_compare(qnan, one, false, &st), compare_unordered);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    // The two zeros differ in their bits but must compare equal. This comparison and the next use
    // the signalling form, and one check covers both: without a NaN it raises nothing.
    EXPECT_EQ(f32_compare(0x80000000, 0, false, &st), compare_equal);
    EXPECT_EQ(f64_compare(0xBFF0000000000000ull, 0x3FF0000000000000ull, false, &st), compare_less);
    EXPECT_EQ(st.flags, 0);
}

// Classification takes no status, so it reports no flags and denormals-are-zero cannot turn a
// denormal into a zero. Both infinities are tested because each sign has its own class, while a
// zero has one class even with its sign set.
TEST(SseTable, ClassOfEachKind) {
    EXPECT_EQ(f32_class(0x80000000), class_zero);
    EXPECT_EQ(f32_class(0x7F800001), class_signaling_nan);
    EXPECT_EQ(f32_class(qnan), class_quiet_nan);
    EXPECT_EQ(f32_class(0xFF800000), class_negative_inf);
    EXPECT_EQ(f32_class(inf), class_positive_inf);
    EXPECT_EQ(f32_class(1), class_denormal);
    EXPECT_EQ(f32_class(one), class_normal);
    EXPECT_EQ(f64_class(0x0000000000000001ull), class_denormal);
}

// The last flag before the status asks for saturation: out-of-range values then give the nearest
// limit of the integer type. The _r_minMag forms truncate and take no rounding mode.
TEST(SseTable, SaturatingEightBitConversions) {
    softfloat_status_t st = status({});
    EXPECT_EQ(f32_to_i8(0x47800000, round_near_even, true, true, &st), 127); // 65536
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    // -65536 lies below the unsigned range, whose lower limit is 0.
    EXPECT_EQ(f32_to_ui8(0xC7800000, round_near_even, true, true, &st), 0);
    st = status({});
    EXPECT_EQ(f32_to_i8_r_minMag(0xC3010000, true, false, &st), -128); // -129 is out of range
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    // The range applies to the truncated value, not to the operand. Although -128.75 is below
    // -128, it truncates into range, so it is inexact and not invalid.
    EXPECT_EQ(f32_to_i8_r_minMag(0xC300C000, true, false, &st), -128); // -128.75 truncates to -128
    EXPECT_EQ(st.flags, flag_inexact);
    st = status({});
    // A NaN has no nearest limit, and the saturating unsigned form gives 0 for it.
    EXPECT_EQ(f32_to_ui8_r_minMag(qnan, true, true, &st), 0);
    // 2^31 is one more than INT32_MAX, and 2^32 on the next line is one more than UINT32_MAX, so
    // both are the first values that must saturate.
    EXPECT_EQ(f32_to_i32_r_minMag(0x4F000000, false, true, &st), INT32_MAX);
    EXPECT_EQ(f32_to_ui32_r_minMag(0x4F800000, false, true, &st), UINT32_MAX);
}

} // namespace

namespace {

TEST(SseTable, VectorExtensionOperations) {
    softfloat_status_t st = status({});
    // Found by the sweep: with the unit at the hidden bit, 1.5 units is a tie that rounds up to 2 units.
    EXPECT_EQ(f32_roundToInt(0x3E400000, 3, round_near_even, true, &st), 0x3E800000u);
    EXPECT_EQ(st.flags, flag_inexact);
    // A denormal is rounded without the denormal flag.
    st = status({});
    EXPECT_EQ(f32_roundToInt(0x00000100, 0, round_up, true, &st), one);
    EXPECT_EQ(st.flags, flag_inexact);
    // A quiet NaN a gives way to b, which takes a's sign by the sign control; a signalling b wins outright.
    st = status({});
    EXPECT_EQ(f32_range(0xFFC00000, 0x41000000, false, false, 0, &st), 0xC1000000u);
    EXPECT_EQ(st.flags, 0);
    // Quieting sets the top fraction bit, turning 0x7F800001 into 0x7FC00001. The rest of the
    // payload and the clear sign remain.
    EXPECT_EQ(f32_range(0xFFC00000, 0x7F800001, false, false, 3, &st), 0x7FC00001u);
    EXPECT_EQ(st.flags, flag_invalid);
    // Equal magnitudes of opposite sign: the maximum by magnitude is the positive one.
    st = status({});
    // -2 and 2 tie by magnitude, so the sign has to decide. Sign control 1 keeps the sign of the
    // chosen operand.
    EXPECT_EQ(f32_range(0xC0000000, 0x40000000, true, true, 1, &st), 0x40000000u);
    // Scaling reports a denormal a but not a denormal b.
    st = status({});
    // Scaling computes a * 2^floor(b). A denormal positive b has floor 0 and leaves 1 unchanged,
    // while b = 1 in the second call doubles the smallest denormal to 2 units.
    EXPECT_EQ(f32_scalef(one, 0x00000001, &st), one);
    EXPECT_EQ(st.flags, 0);
    EXPECT_EQ(f32_scalef(0x00000001, one, &st), 0x00000002u);
    EXPECT_EQ(st.flags, flag_denormal);
    // getMant: zero gives 1, a negative operand with sign control bit 1 is invalid.
    st = status({});
    // Sign control 0 keeps the operand's sign, so negative zero gives -1. The next call sets bit 1
    // of the control, so -3 gives the default NaN.
    EXPECT_EQ(f32_getMant(0x80000000, &st, 0, 0), 0xBF800000u);
    EXPECT_EQ(f32_getMant(0xC0400000, &st, 2, 0), 0xFFC00000u);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    // Zero has no finite exponent and gives minus infinity. The exponent is returned as a
    // floating-point number, so the next line expects the bits of 3.0 and not the integer 3.
    EXPECT_EQ(f32_getExp(0x00000000, &st), 0xFF800000u);
    EXPECT_EQ(f32_getExp(0x41000000, &st), 0x40400000u); // 8 = 2^3
}

TEST(SseTable, FractionAndMinMax) {
    softfloat_status_t st = status({});
    EXPECT_EQ(f32_frc(0x40300000, &st), 0x3F400000u); // 2.75 gives 0.75
    // The fraction is what truncation toward zero leaves over, so -2.75 gives -0.75 and keeps its
    // sign; taking the floor would give 0.25.
    EXPECT_EQ(f32_frc(0xC0300000, &st), 0xBF400000u);
    EXPECT_EQ(f32_frc(0x40400000, &st), 0u); // 3 gives +0
    EXPECT_EQ(st.flags, 0);
    st = status({.mode = round_down});
    // An exact zero difference takes its sign from the rounding mode: +0 above, but -0 when
    // rounding down.
    EXPECT_EQ(f32_frc(0x40400000, &st), 0x80000000u);
    st = status({});
    EXPECT_EQ(f32_frc(inf, &st), 0xFFC00000u);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({.ftz = true});
    // The fraction of a denormal is the denormal itself, which flush-to-zero turns into a zero of
    // the same sign. Denormals-are-zero is off, so the operand is still reported as denormal.
    EXPECT_EQ(f32_frc(0x80000001, &st), 0x80000000u);
    EXPECT_EQ(st.flags, flag_denormal | flag_underflow | flag_inexact);

    st = status({});
    // With the last flag false a quiet NaN gives way to the number and raises nothing; with true
    // the NaN is the result.
    EXPECT_EQ(f32_minmax(qnan, one, 0, 1, false, &st), one);
    EXPECT_EQ(st.flags, 0);
    EXPECT_EQ(f32_minmax(qnan, one, 0, 1, true, &st), qnan);
    // A signalling NaN does not give way even in the form that prefers numbers. It is returned
    // quieted, ahead of the quiet NaN in a.
    EXPECT_EQ(f32_minmax(qnan, 0x7F800001, 0, 1, false, &st), 0x7FC00001u); // only b signalling
    EXPECT_EQ(st.flags, flag_invalid);
    st = status({});
    EXPECT_EQ(f32_minmax(0xC0400000, 0x40000000, 3, 1, false, &st), 0xC0400000u); // larger magnitude
    // The minimum is chosen first and the sign control is applied afterwards: -3 is below 2, and
    // control 2 then clears its sign to give 3.
    EXPECT_EQ(f32_minmax(0xC0400000, 0x40000000, 0, 2, false, &st), 0x40400000u); // minimum, made positive
}

} // namespace

namespace {

TEST(SseTable, HalfPrecisionKernels) {
    struct Case {
        const char* label;
        bool subtract;
        uint16_t a, b, result;
        uint16_t flags;
    };
    // 65504 is the largest finite half and its spacing is 32, so adding 32 reaches 65536 and
    // overflows to infinity. For 1 - 2 the subtraction itself must find that b is larger and
    // return a negative result.
    const Case cases[] = {
        {"1 + 1", false, 0x3C00, 0x3C00, 0x4000, 0},
        {"denormal sum", false, 0x0001, 0x0001, 0x0002, flag_denormal},
        {"65504 + 32 overflows", false, 0x7BFF, 0x5000, 0x7C00, flag_overflow | flag_inexact},
        {"1 + 2^-12 ties to even", false, 0x3C00, 0x0C00, 0x3C00, flag_inexact},
        {"1 - 1", true, 0x3C00, 0x3C00, 0x0000, 0},
        {"1 - 2", true, 0x3C00, 0x4000, 0xBC00, 0},
        {"infinity - infinity", true, 0x7C00, 0x7C00, 0xFE00, flag_invalid},
    };
    for (const Case& c : cases) {
        softfloat_status_t st = status({});
        // These kernels add or subtract magnitudes and do not choose between the two by operand
        // sign, so the case has to say which one to call.
        uint16_t z = c.subtract ? softfloat_subMagsF16(c.a, c.b, &st) : softfloat_addMagsF16(c.a, c.b, &st);
        EXPECT_EQ(z, c.result) << c.label << std::hex << ": " << z;
        EXPECT_EQ(st.flags & 0x3F, c.flags) << c.label;
    }
}

// The half-precision rounding itself flushes a tiny result under flush-to-zero, as single precision does;
// the narrowing conversions run it with flush-to-zero off, as the processors' conversions do.
TEST(SseTable, HalfPrecisionRoundingAndNarrowing) {
    struct Case {
        const char* label;
        bool ftz;
        uint8_t masks;
        bool rounding; // true: the rounding routine on 2^-19 as (exponent -5, 0x4000); false:
                       // f64_to_f16(2^-20)
        uint16_t result;
        uint16_t flags;
    };
    // Declared with 8 bits because the masks member it initializes has that width.
    const uint8_t underflow_unmasked = 0x3F & ~0x10;
    // The smallest denormal half is 2^-24, so 2^-19 is 32 units, 0x0020, and 2^-20 is 16 units,
    // 0x0010. Both are exact: masked underflow therefore reports nothing, unmasked underflow
    // reports itself without inexact, and inexact appears only where flushing discards the value.
    const Case cases[] = {
        {"rounding: exact denormal", false, 0x3F, true, 0x0020, 0},
        {"rounding: flush-to-zero gives zero", true, 0x3F, true, 0x0000, flag_underflow | flag_inexact},
        {"rounding: unmasked underflow keeps the denormal", false, underflow_unmasked, true, 0x0020,
         flag_underflow},
        {"double to half: exact denormal", false, 0x3F, false, 0x0010, 0},
        {"double to half: flush-to-zero is ignored", true, 0x3F, false, 0x0010, 0},
        {"double to half: unmasked underflow, flush-to-zero on", true, underflow_unmasked, false, 0x0010,
         flag_underflow},
    };
    for (const Case& c : cases) {
        softfloat_status_t st = status({.ftz = c.ftz, .masks = c.masks});
        // The significand has its leading one at bit 14, and packing it adds one to the exponent
        // field. An exponent of -5 therefore stands for a field of -4, or 2^(-4 - 15) = 2^-19.
        uint16_t z = c.rounding ? softfloat_roundPackToF16(false, -5, 0x4000, &st)
                                : f64_to_f16(0x3EB0000000000000ull, &st);
        EXPECT_EQ(z, c.result) << c.label << std::hex << ": " << z;
        EXPECT_EQ(st.flags & 0x3F, c.flags) << c.label;
    }
}

} // namespace
