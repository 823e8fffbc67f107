// The glue's entries on worked cases: the edge cases of each operation, the rules for the classes
// that the host oracles leave out because processors differ there, the environment images' layout,
// the write-back of host doubles, the switches, the write tracking after stores and the contract
// with the game module.
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"
#include "runtime/x87/tests/x87_host.h"
#include "runtime/x87/x87.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace dravel {
namespace {

using x87_test::value_at;

constexpr extFloat80M one{0x8000000000000000ull, 0x3FFF};
constexpr extFloat80M two{0x8000000000000000ull, 0x4000};
constexpr extFloat80M zero{0, 0};
constexpr extFloat80M indefinite{0xC000000000000000ull, 0xFFFF};

constexpr uint16_t ie = 0x01, de = 0x02, ze = 0x04, oe = 0x08, ue = 0x10, pe = 0x20, sf = 0x40, es = 0x80;
constexpr uint16_t c0 = 0x0100, c1 = 0x0200, c2 = 0x0400, c3 = 0x4000, busy = 0x8000;

// The 80-bit value nearest numerator / denominator, as a decimal constant of the x87 unit's own
// precision is rounded. Worked out in integers: on many hosts long double is not this format.
constexpr extFloat80M f80(int64_t numerator, uint64_t denominator = 1) {
    const uint16_t sign = numerator < 0 ? 0x8000 : 0;
    const uint64_t magnitude = numerator < 0 ? 0 - uint64_t(numerator) : uint64_t(numerator);
    if (magnitude == 0) return {0, sign};
    // Doubled until the quotient has all 64 bits of the significand.
    unsigned __int128 scaled = magnitude;
    int doublings = 0;
    while (scaled / denominator < (unsigned __int128)(1) << 63) {
        scaled <<= 1;
        ++doublings;
    }
    // With a numerator of 63 bits the quotient is never halfway between two values, nor does rounding
    // it up carry out of the 64 bits.
    const uint64_t significand = uint64_t(scaled / denominator) + (2 * (scaled % denominator) > denominator);
    return {significand, uint16_t(sign | (0x3FFF + 63 - doublings))};
}
bool same(extFloat80M a, extFloat80M b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

// A register file as the CPU starts one: everything empty, precision 64 bits, all masked.
X86 fresh(uint16_t cw = 0x037F) {
    X86 x{};
    x.cw = cw;
    x.tag = 0xFFFF;
    x.mxcsr = 0x1F80;
    return x;
}
unsigned tag_of(const X86& x, unsigned i) {
    return (x.tag >> (2 * ((x.top + i) & 7))) & 3;
}
// A push as translated code does it.
void push(X86& x, extFloat80M v) {
    x.top = (x.top - 1) & 7;
    x87_test::put(x, 0, v);
}

class X87Glue : public ::testing::Test {
  protected:
    X87Glue() : scratch(machine.heap().allocate(2 * guest_page_size)) {}
    ~X87Glue() override {
        g_watch_base = g_watch_len = g_dirty_count = 0;
        std::memset(g_dirty, 0, sizeof g_dirty);
        exception_hooks = ExceptionHooks{};
    }
    template <class T> T at(uint32_t address) const {
        T v;
        std::memcpy(&v, machine.memory.host(address), sizeof v);
        return v;
    }
    void fill(uint32_t address, uint8_t byte, size_t count) {
        std::memset(machine.memory.host(address), byte, count);
    }

    harness::GuestMachine machine;
    const uint32_t scratch;
};

TEST_F(X87Glue, PrecisionControlReachesTheBasicOperations) {
    const extFloat80M tiny{0x8000000000000000ull, 0x3FFF - 60};
    X86 x = fresh(0x027F);
    const extFloat80M rounded = x87_binary_soft(&x, one, tiny, x87_add);
    EXPECT_TRUE(same(rounded, one)) << "53 bits keep nothing of 2^-60";
    EXPECT_EQ(x.sw, pe);
    x = fresh(0x037F);
    const extFloat80M kept = x87_binary_soft(&x, one, tiny, x87_add);
    EXPECT_TRUE(same(kept, (extFloat80M{0x8000000000000008ull, 0x3FFF})));
    EXPECT_EQ(x.sw, 0);
}

TEST_F(X87Glue, UnmaskedDivisionByZeroIsPendingAndLeavesTheFlagAlone) {
    X86 x = fresh(0x037B);
    x87_binary_soft(&x, one, zero, x87_divide);
    EXPECT_EQ(x.sw, ze | es | busy);
    EXPECT_EQ(x.pending, ze);
    // A denormal operand with its exception unmasked stops the operation before precision or
    // underflow could be raised, as the unit does.
    x = fresh(0x037D);
    x87_binary_soft(&x, extFloat80M{1, 0}, one, x87_multiply);
    EXPECT_EQ(x.sw, de | es | busy);
}

TEST_F(X87Glue, StoresOfAnEmptyRegisterStoreTheIndefinite) {
    X86 x = fresh();
    x87_store_soft(&x, scratch, 32);
    EXPECT_EQ(at<uint32_t>(scratch), 0xFFC00000u);
    EXPECT_EQ(x.sw, ie | sf);
    x = fresh();
    x87_store_soft(&x, scratch, 80);
    EXPECT_EQ(at<uint64_t>(scratch), indefinite.significand);
    EXPECT_EQ(at<uint16_t>(scratch + 8), indefinite.sign_exponent);
    // With invalid unmasked the unit stores nothing.
    x = fresh(0x037E);
    fill(scratch, 0x5A, 8);
    x87_store_soft(&x, scratch, 64);
    EXPECT_EQ(at<uint64_t>(scratch), 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(x.sw, ie | sf | es | busy);
}

TEST_F(X87Glue, StoresRoundByTheControlWordAndNotByItsPrecision) {
    const extFloat80M third = f80(1, 3);
    struct Case {
        const char* label;
        uint16_t cw;
        uint32_t bits;
        uint64_t stored;
        uint16_t sw;
    };
    const Case cases[] = {
        {"double, nearest", 0x007F, 64, 0x3FD5555555555555ull, pe},
        {"double, up", 0x0B7F, 64, 0x3FD5555555555556ull, pe | c1},
        {"single, nearest under 24-bit precision", 0x007F, 32, 0x3EAAAAABull, pe | c1},
        {"single, toward zero", 0x0F7F, 32, 0x3EAAAAAAull, pe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh(c.cw);
        push(x, third);
        fill(scratch, 0, 8);
        x87_store_soft(&x, scratch, c.bits);
        EXPECT_EQ(c.bits == 64 ? at<uint64_t>(scratch) : at<uint32_t>(scratch), c.stored);
        EXPECT_EQ(x.sw, c.sw);
    }
    // Overflow unmasked: the unit raises it before writing a memory destination.
    X86 x = fresh(0x0377);
    push(x, extFloat80M{0x8000000000000000ull, 0x7000});
    fill(scratch, 0x5A, 8);
    x87_store_soft(&x, scratch, 64);
    EXPECT_EQ(at<uint64_t>(scratch), 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(x.sw & (oe | es), oe | es);
}

TEST_F(X87Glue, BcdStores) {
    struct Case {
        const char* label;
        extFloat80M value;
        uint8_t bytes[10];
        uint16_t sw;
    };
    const Case cases[] = {
        {"-0.4 rounds to a negative zero", f80(-2, 5), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, pe},
        {"10^18 is out of range", f80(1000000000000000000), {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF}, ie},
        {"the largest 18 digits",
         f80(999999999999999999),
         {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0},
         0},
        {"digits, low first", f80(-123456789), {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0x80}, 0},
        {"2.5 rounds to even", f80(5, 2), {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}, pe},
        {"a NaN", indefinite, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF}, ie},
        // The operand rounds to zero with precision alone: FBSTP reports no denormal operand.
        {"a denormal", extFloat80M{1, 0x8000}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, pe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh();
        push(x, c.value);
        fill(scratch, 0x5A, 10);
        x87_store_bcd(&x, scratch);
        EXPECT_EQ(std::memcmp(machine.memory.host(scratch), c.bytes, 10), 0);
        EXPECT_EQ(x.sw, c.sw);
        EXPECT_NE(tag_of(x, 0), 3u) << "the pop is the caller's";
    }
}

TEST_F(X87Glue, IntegerConversions) {
    struct Case {
        const char* label;
        extFloat80M value;
        uint32_t bits;
        bool truncate;
        uint16_t cw;
        int64_t result;
        uint16_t sw;
    };
    const Case cases[] = {
        {"40000 is out of the 16-bit range", f80(40000), 16, false, 0x037F, -32768, ie},
        {"-32768.4 rounds into it", f80(-163842, 5), 16, false, 0x037F, -32768, pe},
        {"-2^31 fits 32 bits", f80(-2147483648), 32, false, 0x037F, INT32_MIN, 0},
        {"2^31 does not", f80(2147483648), 32, false, 0x037F, INT32_MIN, ie},
        {"a NaN gives the 64-bit indefinite", indefinite, 64, false, 0x037F, INT64_MIN, ie},
        {"-2.5 to nearest", f80(-5, 2), 64, false, 0x037F, -2, pe},
        {"-2.5 truncated", f80(-5, 2), 64, true, 0x037F, -2, pe},
        {"2.5 up", f80(5, 2), 32, false, 0x0B7F, 3, pe | c1},
        {"2.5 truncated under rounding up", f80(5, 2), 32, true, 0x0B7F, 2, pe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh(c.cw);
        EXPECT_EQ(x87_to_integer(&x, c.value, c.bits, c.truncate), c.result);
        EXPECT_EQ(x.sw, c.sw);
    }
}

TEST_F(X87Glue, Loads) {
    X86 x = fresh();
    x.sw = c1;
    const extFloat80M stored{0x0123456789ABCDEFull, 0x7FFF}; // an unsupported encoding: copied as it is
    std::memcpy(machine.memory.host(scratch), &stored.significand, 8);
    std::memcpy(machine.memory.host(scratch + 8), &stored.sign_exponent, 2);
    EXPECT_TRUE(same(x87_load_soft(&x, scratch, 80), stored));
    EXPECT_EQ(x.sw, 0) << "C1 cleared, nothing else";

    const uint32_t signalling = 0x7F800001;
    std::memcpy(machine.memory.host(scratch), &signalling, 4);
    x = fresh();
    EXPECT_TRUE(same(x87_load_soft(&x, scratch, 32), (extFloat80M{0xC000010000000000ull, 0x7FFF})));
    EXPECT_EQ(x.sw, ie);
    const uint64_t denormal = 1;
    std::memcpy(machine.memory.host(scratch), &denormal, 8);
    x = fresh();
    EXPECT_TRUE(same(x87_load_soft(&x, scratch, 64), (extFloat80M{0x8000000000000000ull, 0x3BCD})));
    EXPECT_EQ(x.sw, de);
}

TEST_F(X87Glue, Compares) {
    struct Case {
        const char* label;
        extFloat80M a, b;
        bool quiet;
        uint16_t sw;
        uint32_t cf, zf, pf;
    };
    const extFloat80M qnan{0xC000000000000001ull, 0x7FFF};
    const Case cases[] = {
        {"less", one, two, false, c0, 1, 0, 0},
        {"equal", two, two, false, c3, 0, 1, 0},
        {"greater", two, one, false, 0, 0, 0, 0},
        {"unordered, signalling", qnan, one, false, c3 | c2 | c0 | ie, 1, 1, 1},
        {"unordered, quiet", qnan, one, true, c3 | c2 | c0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh();
        x.sw = c3 | c2 | c1 | c0;
        x87_compare(&x, c.a, c.b, c.quiet, false);
        EXPECT_EQ(x.sw, c.sw);
        // FCOMI leaves C0, C2 and C3 alone and clears C1 (host processors differ on C1 there).
        X86 y = fresh();
        y.sw = c3 | c2 | c1 | c0;
        y.of = y.sf = y.af = 1;
        x87_compare(&y, c.a, c.b, c.quiet, true);
        EXPECT_EQ(y.sw, uint16_t(c3 | c2 | c0 | (c.sw & ie)));
        EXPECT_EQ(y.cf, c.cf);
        EXPECT_EQ(y.zf, c.zf);
        EXPECT_EQ(y.pf, c.pf);
        EXPECT_EQ(y.of | y.sf | y.af, 0u);
    }
}

TEST_F(X87Glue, TrigonometricFunctions) {
    // 2^63 is out of range: the stack stays, C2 reports it.
    X86 x = fresh();
    const extFloat80M big{0x8000000000000000ull, 0x403E};
    push(x, big);
    x87_unary(&x, x87_sine);
    EXPECT_TRUE(same(value_at(x, 0), big));
    EXPECT_EQ(x.sw, c2);
    EXPECT_EQ(x.top, 7u);

    // Results and C1 as the unit gives them; host processors differ in these last bits, so this
    // machine's are golden here.
    x = fresh();
    push(x, one);
    x87_unary(&x, x87_sine);
    EXPECT_TRUE(same(value_at(x, 0), (extFloat80M{0xD76AA47848677021ull, 0x3FFE})));
    EXPECT_EQ(x.sw, pe | c1);
    x = fresh();
    push(x, f80(1, 2));
    x87_unary(&x, x87_tangent);
    EXPECT_TRUE(same(value_at(x, 0), one));
    EXPECT_TRUE(same(value_at(x, 1), (extFloat80M{0x8BDA7ADF9A3A5219ull, 0x3FFE})));
    EXPECT_EQ(x.top, 6u);

    // FSINCOS with ST(7) in use: the unit checks the stack first and leaves the indefinite in both
    // registers, with IE, SF and C1.
    x = fresh();
    for (int i = 0; i < 8; ++i)
        push(x, one);
    x87_unary(&x, x87_sine_cosine);
    EXPECT_TRUE(same(value_at(x, 0), indefinite));
    EXPECT_TRUE(same(value_at(x, 1), indefinite));
    EXPECT_EQ(tag_of(x, 0), 2u);
    EXPECT_EQ(tag_of(x, 1), 2u);
    EXPECT_EQ(x.sw, ie | sf | c1);

    // FPTAN of a NaN gives the NaN twice, not the NaN and 1.
    x = fresh();
    push(x, extFloat80M{0xC000000000000005ull, 0x7FFF});
    x87_unary(&x, x87_tangent);
    EXPECT_TRUE(same(value_at(x, 0), value_at(x, 1)));
}

// Golden rows for the class the host oracles leave out: the sine, cosine and tangent of an argument
// below 2^-68 under a directed rounding are the argument itself (a pseudo-denormal in normal form, a
// true denormal with underflow) and 1, without C1, as one family of processors gives them and another
// does not.
TEST_F(X87Glue, TinyTrigonometricArgumentsUnderDirectedRounding) {
    const extFloat80M pseudo_denormal{0x8000000000000000ull, 0x0000}, denormal{0x12345678, 0x8000},
        tiny{0xC000000000000000ull, 0x3F80};
    const extFloat80M normal_form{0x8000000000000000ull, 0x0001};
    // With underflow unmasked the denormal comes back normalised, its exponent raised by 0x6000.
    const extFloat80M raised{0x91A2B3C000000000ull, 0xDFDE};
    struct Case {
        const char* label;
        uint16_t cw;
        extFloat80M a;
        extFloat80M value; // sin x, tan x, or x itself
        uint16_t sw;
    };
    const Case cases[] = {
        {"pseudo-denormal, down", 0x077F, pseudo_denormal, normal_form, de | pe},
        {"pseudo-denormal, up", 0x0B7F, pseudo_denormal, normal_form, de | pe},
        {"pseudo-denormal, toward zero", 0x0F7F, pseudo_denormal, normal_form, de | pe},
        {"denormal, down", 0x077F, denormal, denormal, de | ue | pe},
        {"denormal, up", 0x0B7F, denormal, denormal, de | ue | pe},
        {"denormal, down, underflow unmasked", 0x076F, denormal, raised, de | ue | pe | es | busy},
        {"tiny normal, down", 0x077F, tiny, tiny, pe},
        {"tiny normal, up", 0x0B7F, tiny, tiny, pe},
        {"tiny normal, toward zero", 0x0F7F, tiny, tiny, pe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool true_denormal = (c.a.sign_exponent & 0x7FFF) == 0 && !(c.a.significand >> 63);
        for (uint32_t op : {x87_sine, x87_cosine, x87_sine_cosine, x87_tangent}) {
            SCOPED_TRACE(op);
            X86 x = fresh(c.cw);
            push(x, c.a);
            x87_unary(&x, op);
            // The cosine of a true denormal reports neither underflow nor, unmasked, the pending trap.
            const uint16_t sw = op == x87_cosine && true_denormal ? uint16_t(de | pe) : c.sw;
            EXPECT_EQ(x.sw, sw);
            const bool two = op == x87_sine_cosine || op == x87_tangent;
            EXPECT_EQ(x.top, two ? 6u : 7u);
            if (op == x87_cosine) {
                EXPECT_TRUE(same(value_at(x, 0), one));
            } else {
                EXPECT_TRUE(same(value_at(x, two ? 1 : 0), c.value));
                EXPECT_EQ(tag_of(x, two ? 1 : 0), x87_test::tag_for(c.value));
            }
            if (two) {
                EXPECT_TRUE(same(value_at(x, 0), one)) << "cos x, or the 1 FPTAN pushes";
            }
        }
    }
}

// The unit's precision control reaches only the basic operations and the square root: the
// transcendental functions deliver all 64 bits under a 53-bit control word. Shown here on the host,
// which is the same on every processor, and for the glue.
TEST_F(X87Glue, TranscendentalFunctionsIgnorePrecisionControl) {
    const extFloat80M arguments[] = {one, f80(3, 10), f80(-11, 4), f80(1, 1000)};
    const uint32_t ops[] = {x87_sine, x87_cosine, x87_sine_cosine, x87_tangent, x87_exp2_minus_one};
    unsigned wider_than_53 = 0;
    for (uint32_t op : ops) {
        for (const extFloat80M& a : arguments) {
            if (op == x87_exp2_minus_one && (a.sign_exponent & 0x7FFF) > 0x3FFE) continue;
            X86 at64 = fresh(0x037F), at53 = fresh(0x027F);
            push(at64, a);
            push(at53, a);
            x87_unary(&at64, op);
            x87_unary(&at53, op);
            EXPECT_EQ(std::memcmp(at64.st, at53.st, sizeof at64.st), 0) << op;
            EXPECT_EQ(at64.sw, at53.sw) << op;
            wider_than_53 += (value_at(at53, 0).significand & 0x7FF) != 0;
#if DRAVEL_HAVE_HOST_X87
            const x87_test::HostOp host_ops[] = {x87_test::HostOp::fsin, x87_test::HostOp::fcos,
                                                 x87_test::HostOp::fsincos, x87_test::HostOp::fptan,
                                                 x87_test::HostOp::f2xm1};
            X86 before = fresh(0x027F), host53, host64;
            push(before, a);
            x87_test::Operand unused{};
            x87_test::run_on_host(host_ops[op == x87_exp2_minus_one ? 4 : op - x87_sine], before, host53,
                                  unused);
            before.cw = 0x037F;
            x87_test::run_on_host(host_ops[op == x87_exp2_minus_one ? 4 : op - x87_sine], before, host64,
                                  unused);
            EXPECT_EQ(std::memcmp(host53.st, host64.st, sizeof host53.st), 0) << op;
#endif
        }
    }
    EXPECT_GT(wider_than_53, 10u);
}

TEST_F(X87Glue, TwoOperandFunctionsPopAndClearC2) {
    X86 x = fresh();
    push(x, one);
    push(x, one);
    x.sw = c2;
    x87_unary(&x, x87_arctangent);
    EXPECT_EQ(x.top, 7u);
    EXPECT_TRUE(same(value_at(x, 0), (extFloat80M{0xC90FDAA22168C235ull, 0x3FFE}))) << "pi/4";
    EXPECT_EQ(tag_of(x, 7), 3u);
    // C2 is cleared (the unit leaves C0, C2 and C3 undefined here).
    EXPECT_EQ(x.sw, pe | c1);

    // An empty ST(1): the indefinite, whatever ST(0) holds, and the pop.
    x = fresh();
    push(x, extFloat80M{0xC000000000000001ull, 0x7FFF});
    x87_unary(&x, x87_y_log2_x);
    EXPECT_TRUE(same(value_at(x, 0), indefinite));
    EXPECT_EQ(x.top, 0u);
    EXPECT_EQ(x.sw, ie | sf);
}

TEST_F(X87Glue, PartialRemainders) {
    struct Case {
        const char* label;
        uint32_t op;
        extFloat80M a, b;
        extFloat80M r;
        uint16_t conditions;
    };
    const Case cases[] = {
        {"7 rem 2: quotient 3", x87_partial_remainder, f80(7), f80(2), f80(1), c3 | c1},
        {"7 rem1 2: quotient 4", x87_ieee_partial_remainder, f80(7), f80(2), f80(-1), c0},
        {"far apart: partial", x87_partial_remainder, extFloat80M{0x8000000000000000ull, 0x4100}, f80(3),
         extFloat80M{0x8000000000000000ull, 0x40C2}, c2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh();
        push(x, c.b);
        push(x, c.a);
        x.sw = c0 | c1 | c2 | c3;
        x87_unary(&x, c.op);
        EXPECT_EQ(x.sw & (c0 | c1 | c2 | c3), c.conditions);
        if (c.conditions != c2) {
            EXPECT_TRUE(same(value_at(x, 0), c.r));
        }
    }
    // A NaN clears C1 and C2 and leaves C0 and C3 as they were.
    X86 x = fresh();
    push(x, one);
    push(x, indefinite);
    x.sw = c0 | c1 | c2 | c3;
    x87_unary(&x, x87_partial_remainder);
    EXPECT_EQ(x.sw, c0 | c3);
}

TEST_F(X87Glue, FxamClassifies) {
    struct Case {
        const char* label;
        extFloat80M value;
        bool empty;
        uint16_t conditions;
    };
    const Case cases[] = {
        {"empty with the sign bit set", extFloat80M{0, 0x8000}, true, c3 | c0 | c1},
        {"zero", zero, false, c3},
        {"denormal", extFloat80M{1, 0}, false, c3 | c2},
        {"unsupported", extFloat80M{0x4000000000000000ull, 0x3FFF}, false, 0},
        {"negative normal", f80(-1), false, c2 | c1},
        {"infinity", extFloat80M{0x8000000000000000ull, 0x7FFF}, false, c2 | c0},
        {"NaN", indefinite, false, c0 | c1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        X86 x = fresh();
        push(x, c.value);
        if (c.empty) x.tag = 0xFFFF;
        x.sw = ie | c0 | c1 | c2 | c3;
        fxam(&x);
        EXPECT_EQ(x.sw, ie | c.conditions);
    }
}

TEST_F(X87Glue, EnvironmentImageLayout) {
    X86 x = fresh(0x0362);
    x.top = 5;
    x.sw = c3 | c1 | oe | es | busy;
    x.tag = 0x5AF0;
    x.fip = 0x12345678;
    x.fcs = 0x001B;
    x.fop = 0x07AB;
    x.fdp = 0x9ABCDEF0;
    x.fds = 0x0023;
    x.pending = oe;
    x87_fnstenv(&x, scratch);
    const uint32_t words[7] = {
        0xFFFF0362u, 0xFFFF0000u | 0xC288u | 5u << 11, 0xFFFF5AF0u, 0x12345678u, 0x07AB001Bu, 0x9ABCDEF0u,
        0x00000023u};
    EXPECT_EQ(std::memcmp(machine.memory.host(scratch), words, sizeof words), 0);
    // Everything masked afterwards, so nothing is pending and the summary bits go.
    EXPECT_EQ(x.cw, 0x037F);
    EXPECT_EQ(x.pending, 0);
    EXPECT_EQ(x.sw, c3 | c1 | oe);

    X86 y = fresh();
    x87_fldenv(&y, scratch);
    EXPECT_EQ(y.cw, 0x0362);
    EXPECT_EQ(y.top, 5u);
    EXPECT_EQ(y.sw, c3 | c1 | oe | es | busy);
    EXPECT_EQ(y.pending, oe);
    EXPECT_EQ(y.tag, 0x5AF0);
    EXPECT_EQ(y.fip, 0x12345678u);
    EXPECT_EQ(y.fcs, 0x001B);
    EXPECT_EQ(y.fop, 0x07AB);
    EXPECT_EQ(y.fdp, 0x9ABCDEF0u);
    EXPECT_EQ(y.fds, 0x0023);

    // ES and B follow what the image leaves pending, not what the image says of them.
    const uint32_t stale[7] = {0xFFFF037F, 0xFFFF8081, 0xFFFFFFFF, 0, 0, 0, 0};
    std::memcpy(machine.memory.host(scratch), stale, sizeof stale);
    x87_fldenv(&y, scratch);
    EXPECT_EQ(y.sw, ie);
    EXPECT_EQ(y.pending, 0);
}

TEST_F(X87Glue, SaveAndRestoreGiveBackTheWholeState) {
    X86 x = fresh(0x027F);
    push(x, one);
    push(x, zero);
    push(x, extFloat80M{1, 0});
    push(x, f80(-7, 2));
    x.sw = c2 | pe;
    const X86 before = x;
    x87_fnsave(&x, scratch);
    EXPECT_EQ(x.cw, 0x037F);
    EXPECT_EQ(x.tag, 0xFFFF);
    EXPECT_EQ(x.top, 0u);
    EXPECT_EQ(x.sw, 0);
    // The registers in stack order behind the environment.
    extFloat80M first;
    std::memcpy(&first.significand, machine.memory.host(scratch + 28), 8);
    std::memcpy(&first.sign_exponent, machine.memory.host(scratch + 36), 2);
    EXPECT_TRUE(same(first, f80(-7, 2)));
    x87_frstor(&x, scratch);
    EXPECT_EQ(std::memcmp(x.st, before.st, sizeof x.st), 0);
    EXPECT_EQ(x.tag, before.tag);
    EXPECT_EQ(x.top, before.top);
    EXPECT_EQ(x.sw, before.sw);
    EXPECT_EQ(x.cw, before.cw);
}

TEST_F(X87Glue, SpillWidensHostDoublesExactly) {
    const uint64_t values[] = {
        std::bit_cast<uint64_t>(1.5),
        std::bit_cast<uint64_t>(-0.0),
        std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()),
        0x7FF4000000000123ull, // a signalling NaN keeps its payload and its kind
        std::bit_cast<uint64_t>(std::numeric_limits<double>::denorm_min()),
        0x000FFFFFFFFFFFFFull, // the largest denormal
        std::bit_cast<uint64_t>(-2.0),
    };
    const extFloat80M widened[] = {
        {0xC000000000000000ull, 0x3FFF}, {0, 0x8000},
        {0x8000000000000000ull, 0x7FFF}, {0xA000000000091800ull, 0x7FFF},
        {0x8000000000000000ull, 0x3BCD}, {0xFFFFFFFFFFFFF000ull, 0x3C00},
        {0x8000000000000000ull, 0xC000},
    };
    const uint8_t slots[] = {0, 1, 2, 3, 4, 5, 6};
    X86 x = fresh();
    x.ds = 0x23;
    x87f_spill(&x, 3, 7, slots, values, 0x3F, 6, uint16_t(c1 | pe), 1, 0xCAFEF00D);
    for (unsigned i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const X87Register& r = x.st[(3 + i) & 7];
        EXPECT_TRUE(same({r.significand, r.sign_exponent}, widened[i]));
    }
    const unsigned tags[] = {0, 1, 2, 2, 0, 0, 3}; // a widened denormal is a normal 80-bit value
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ((x.tag >> (2 * ((3 + i) & 7))) & 3, tags[i]) << i;
    EXPECT_EQ(x.top, 1u);
    EXPECT_EQ(x.sw, c1 | pe);
    EXPECT_EQ(x.fdp, 0xCAFEF00Du);
    EXPECT_EQ(x.fds, 0x23);
#if DRAVEL_HAVE_HOST_X87
    // Every double but the signalling NaN (which FLD quiets) loads on the unit as the spill widens it.
    for (unsigned i = 0; i < 7; ++i) {
        if (i == 3) continue;
        X86 before = fresh(), after;
        x87_test::Operand memory{};
        std::memcpy(memory.bytes, &values[i], 8);
        x87_test::run_on_host(x87_test::HostOp::fld64, before, after, memory);
        EXPECT_TRUE(same(value_at(after, 0), widened[i])) << i;
    }
#endif
}

// The values the cases above are written with: the nearest 80-bit value of each fraction, on this
// machine's own x87 unit too where it has one.
TEST(X87TestValues, AreTheNearest80BitValuesOfTheirFractions) {
    struct Row {
        const char* label;
        extFloat80M value, expected;
    };
    const Row rows[] = {
        {"a third", f80(1, 3), {0xAAAAAAAAAAAAAAABull, 0x3FFD}},
        {"-0.4 rounds up", f80(-2, 5), {0xCCCCCCCCCCCCCCCDull, 0xBFFD}},
        {"a thousandth", f80(1, 1000), {0x83126E978D4FDF3Bull, 0x3FF5}},
        {"18 nines", f80(999999999999999999), {0xDE0B6B3A763FFFF0ull, 0x403A}},
        {"-2^31", f80(-2147483648), {0x8000000000000000ull, 0xC01E}},
        {"the most negative integer", f80(INT64_MIN), {0x8000000000000000ull, 0xC03E}},
        {"the largest one", f80(INT64_MAX), {0xFFFFFFFFFFFFFFFEull, 0x403D}},
        {"just above one: the remainder rounds down",
         f80(INT64_MAX, INT64_MAX - 1),
         {0x8000000000000001ull, 0x3FFF}},
        {"zero", f80(0), {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.value.significand, row.expected.significand);
        EXPECT_EQ(row.value.sign_exponent, row.expected.sign_exponent);
    }
#if DRAVEL_HAVE_HOST_X87
    // long double is the unit's own format here.
    for (int64_t numerator : {int64_t(1), int64_t(-7), int64_t(12345), int64_t(-163842), INT64_MAX - 12})
        for (uint64_t denominator :
             {1ull, 3ull, 5ull, 10ull, 1000ull, 0xFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}) {
            const long double host = (long double)(numerator) / (long double)(denominator);
            extFloat80M expected{};
            std::memcpy(&expected.significand, &host, 8);
            std::memcpy(&expected.sign_exponent, reinterpret_cast<const char*>(&host) + 8, 2);
            EXPECT_TRUE(same(f80(numerator, denominator), expected)) << numerator << " / " << denominator;
        }
#endif
}

TEST(X87Switches, ReadFromTheEnvironment) {
    EXPECT_EQ(x87_fast_switch(nullptr), 1);
    EXPECT_EQ(x87_fast_switch("0"), 0);
    EXPECT_EQ(x87_fast_switch("0ff"), 0);
    EXPECT_EQ(x87_fast_switch(""), 1);
    EXPECT_EQ(x87_fast_switch("no"), 1);
    EXPECT_EQ(ftol_mode_switch(nullptr), ftol_inline);
    EXPECT_EQ(ftol_mode_switch("verify"), ftol_verify);
    EXPECT_EQ(ftol_mode_switch("verify "), ftol_inline);
    EXPECT_EQ(ftol_mode_switch("0"), ftol_call_routine);
    EXPECT_EQ(ftol_mode_switch("1"), ftol_inline);
    EXPECT_TRUE(same(floatx80_default_nan, indefinite));
}

TEST(X87Conversions, WithoutGuestState) {
    EXPECT_TRUE(same(x87_integer(-3), f80(-3)));
    EXPECT_TRUE(same(x87_integer(INT64_MIN), (extFloat80M{0x8000000000000000ull, 0xC03E})));
    EXPECT_TRUE(same(x87_from_double(0.1), (extFloat80M{0xCCCCCCCCCCCCD000ull, 0x3FFB})));
    EXPECT_EQ(x87_to_double(f80(1, 3)), 1.0 / 3);
    EXPECT_TRUE(std::isinf(x87_to_double(extFloat80M{0x8000000000000000ull, 0x7FFE})));
    EXPECT_EQ(x87_to_double(extFloat80M{1, 0}), 0.0);
}

TEST_F(X87Glue, StoresReportToTheWatchAndTheDirtyTrackers) {
    X86 x = fresh();
    push(x, one);
    g_dirty_count = 2;
    g_dirty[0] = DirtyTracker{scratch, 64, 0xFFFFFFFF, 0};
    g_dirty[1] = DirtyTracker{scratch + 100, 16, 0xFFFFFFFF, 0};
    g_dirty[2] = DirtyTracker{scratch, 64, 0xFFFFFFFF, 0}; // not active
    x87_store_soft(&x, scratch + 8, 64);
    x87_store_soft(&x, scratch + 20, 80);
    EXPECT_EQ(g_dirty[0].low, scratch + 8);
    EXPECT_EQ(g_dirty[0].high, scratch + 30);
    EXPECT_EQ(g_dirty[1].low, 0xFFFFFFFFu);
    EXPECT_EQ(g_dirty[2].low, 0xFFFFFFFFu);
    x87_fnsave(&x, scratch + 60); // overlaps both
    EXPECT_EQ(g_dirty[0].high, scratch + 168);
    EXPECT_EQ(g_dirty[1].low, scratch + 60);
    EXPECT_EQ(g_dirty[1].high, scratch + 168);

    // A count beyond the four trackers reads no further than them.
    g_dirty_count = 1000;
    recomp_dirty(scratch, 4);
    EXPECT_EQ(g_dirty[2].low, scratch);

    g_watch_base = scratch + 200;
    g_watch_len = 8;
    x = fresh();
    push(x, one);
    EXPECT_NO_THROW(x87_store_soft(&x, scratch + 192, 64)) << "ends where the watch begins";
    EXPECT_EQ(test::fault_of([&] { x87_store_soft(&x, scratch + 198, 32); }), "unadmitted memory watch");
    EXPECT_EQ(at<uint32_t>(scratch + 198), 0x3F800000u) << "reported after the store";
}

TEST_F(X87Glue, GuestMemoryOutsideThePagesFaultsAndWritesNothing) {
    X86 x = fresh();
    push(x, one);
    // Across a page boundary both pages are checked; the second page of the block is writable.
    x87_store_soft(&x, scratch + guest_page_size - 4, 80);
    EXPECT_EQ(at<uint64_t>(scratch + guest_page_size - 4), one.significand);
    const uint32_t unmapped = 0x00200000;
    const std::string fault = test::fault_of([&] { x87_store_soft(&x, unmapped, 64); });
    EXPECT_NE(fault, "no fault");
    EXPECT_NE(fault.find("200000"), std::string::npos) << fault;
    EXPECT_NE(test::fault_of([&] { x87_frstor(&x, unmapped); }), "no fault");
}

TEST(X87Contract, OperationsOutsideTheContractStopTheRun) {
    X86 x = fresh();
    EXPECT_EQ(test::fault_of([&] { x87_binary_soft(&x, one, one, 4); }),
              "x87_binary_soft: operation or width 4 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { x87_unary(&x, 6); }),
              "x87_unary: operation or width 6 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { x87_unary(&x, 17); }),
              "x87_unary: operation or width 17 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { x87_to_integer(&x, one, 8, false); }),
              "x87_to_integer: operation or width 8 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { x87_store_soft(&x, 0x10000, 16); }),
              "x87_store_soft: operation or width 16 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { x87_load_soft(&x, 0x10000, 16); }),
              "x87_load_soft: operation or width 16 is outside the contract with the game module");
    EXPECT_EQ(test::fault_of([&] { simd_float(&x, 0, 0, 14, true); }),
              "simd_float: operation or width 14 is outside the contract with the game module");
}

// Golden rows for the class the host oracles leave out: with underflow unmasked an exact tiny
// result still reports underflow, and the result comes back with its exponent raised by 0x6000
// (80 bits) or 192 (single precision).
TEST_F(X87Glue, UnmaskedUnderflowOfAnExactTinyResult) {
    X86 x = fresh(0x036F);
    const extFloat80M a{0x8000000000000000ull, 383}, b{0x8000000000000000ull, 15983};
    const extFloat80M product = x87_binary_soft(&x, a, b, x87_multiply);
    EXPECT_TRUE(same(product, (extFloat80M{0x8000000000000000ull, 0x5FEF})));
    EXPECT_EQ(x.sw, ue | es | busy);
    EXPECT_EQ(x.pending, ue);

    // A denormal scaled by 2^0 goes through the rounding; by an infinite divisor it comes back as it is.
    x = fresh(0x036F);
    const extFloat80M scaled = x87_binary_soft(&x, extFloat80M{0x17, 0}, zero, x87_scale);
    EXPECT_TRUE(same(scaled, (extFloat80M{0xB800000000000000ull, 0x5FC6})));
    EXPECT_EQ(x.sw, de | ue | es | busy);
    x = fresh(0x036F);
    push(x, extFloat80M{0x8000000000000000ull, 0x7FFF});
    push(x, extFloat80M{0x17, 0});
    x87_unary(&x, x87_partial_remainder);
    EXPECT_TRUE(same(value_at(x, 0), (extFloat80M{0x17, 0})));
    EXPECT_EQ(x.sw & 0x3F, de);

    unsigned raised = 0;
    static unsigned* counter;
    counter = &raised;
    exception_hooks.raise = [](X86*, uint32_t code, uint32_t, uint32_t, uint32_t) {
        *counter += code == 0xC0000090;
        return true;
    };
    X86& cpu = machine.cpu();
    cpu.mxcsr = 0x1F80 & ~0x0800u;
    const uint32_t tiny = 0x1C800000; // 2^-70
    EXPECT_EQ(simd_float(&cpu, tiny, tiny, simd_multiply, false), 0x59800000u) << "2^-140 * 2^192";
    EXPECT_EQ(cpu.mxcsr & 0x3F, ue);
    EXPECT_EQ(raised, 1u);
}

TEST_F(X87Glue, SimdEdgeCases) {
    X86& x = machine.cpu();
    const uint32_t three_billion = 0x4F32D05E, qnan = 0x7FC00000, snan = 0x7F800001;
    struct Case {
        const char* label;
        uint32_t op, a, b;
        bool fast;
        uint32_t result;
        uint32_t flags;
    };
    const Case cases[] = {
        {"3e9 to an integer", simd_truncate_to_int, 0, three_billion, false, 0x80000000, ie},
        {"3e9 to an integer, fast", simd_truncate_to_int, 0, three_billion, true, 0x7FFFFFFF, 0},
        {"-3e9 to an integer, fast", simd_truncate_to_int, 0, three_billion | 0x80000000, true, 0x80000000,
         0},
        {"NaN to an integer, fast", simd_truncate_to_int, 0, 0xFFC00000, true, 0x7FFFFFFF, 0},
        {"a reciprocal raises nothing", simd_reciprocal, 0, 0, false, 0x7F800000, 0},
        {"1/sqrt(-1) raises nothing", simd_reciprocal_sqrt, 0, 0xBF800000, false, 0xFFC00000, 0},
        {"1/4", simd_reciprocal, 0, 0x40800000, false, 0x3E800000, 0},
        {"equal is quiet", simd_equal, qnan, 0x3F800000, false, 0, 0},
        {"equal signals for a signalling NaN", simd_equal, snan, 0x3F800000, false, 0, ie},
        {"not equal is quiet", simd_not_equal, qnan, 0x3F800000, false, 0xFFFFFFFF, 0},
        {"greater signals", simd_greater, qnan, 0x3F800000, false, 0, ie},
        {"greater or equal", simd_greater_equal, 0x3F800000, 0x3F800000, false, 0xFFFFFFFF, 0},
        {"fast minimum: b when b < a", simd_minimum, 0x40000000, 0x3F800000, true, 0x3F800000, 0},
        {"fast minimum: a for a NaN b", simd_minimum, 0x40000000, qnan, true, 0x40000000, 0},
        {"fast minimum: a for equal zeros", simd_minimum, 0x80000000, 0, true, 0x80000000, 0},
        {"minimum: b for a NaN, which it signals", simd_minimum, qnan, 0x3F800000, false, 0x3F800000, ie},
        {"fast maximum: b when a < b", simd_maximum, 0x3F800000, 0x40000000, true, 0x40000000, 0},
        {"fast maximum: a for a NaN b", simd_maximum, 0x3F800000, qnan, true, 0x3F800000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        x.mxcsr = 0x1F80;
        EXPECT_EQ(simd_float(&x, c.a, c.b, c.op, c.fast), c.result);
        EXPECT_EQ(x.mxcsr, 0x1F80 | c.flags);
    }
}

TEST_F(X87Glue, UnmaskedSseExceptionWithoutExceptionHandlingStopsTheRun) {
    X86& x = machine.cpu();
    x.mxcsr = 0x1F80 & ~0x0200u; // divide-by-zero unmasked
    x.eip = 0x00401234;
    const std::string fault = test::fault_of([&] { simd_float(&x, 0x3F800000, 0, simd_add, false); });
    EXPECT_EQ(fault, "no fault") << "no exception";
    x.mxcsr = 0x1F80 & ~0x0080u; // invalid unmasked
    const std::string invalid =
        test::fault_of([&] { simd_float(&x, 0xFF800000, 0x7F800000, simd_add, false); });
    EXPECT_NE(invalid.find("unhandled guest floating-point exception"), std::string::npos) << invalid;
    EXPECT_EQ(x.mxcsr & 0x3F, ie) << "the flag is in MXCSR by then";
}

} // namespace
} // namespace dravel
