// Each x87 entry of the glue against the same instruction on this machine's x87 unit, from the same
// register stack, control word and status word: seeded random states under every precision and
// rounding, with every exception masked and with each one unmasked. The whole x87 state that results
// must agree: the eight registers, tags, TOP, the status word with C0-C3, pending, and the memory an
// instruction writes.
//
// Classes in which x86-64 processors differ from one another are left out of the comparison and
// counted (softfloat/tests/x87_oracle.h tells them apart); golden rows in x87_glue_test.cpp hold the
// glue's rule for them:
//   - an unmasked underflow whose tiny result is exact, FSCALE of a denormal by a zero and FPREM or
//     FPREM1 of a denormal by an infinity, each under unmasked underflow;
//   - the sine, cosine and tangent of an argument below 2^-68 under a directed rounding;
//   - the last bits of a transcendental result and all that follows from them: UE, PE, C1 (with ES
//     and B when UE or PE is unmasked), and the tag of the register that holds it (a denormal on one
//     processor may be a normal on another), which only has to describe the glue's own value;
//   - F2XM1 and FYL2XP1 outside the argument ranges the instruction defines;
//   - C0, C2 and C3 after FPATAN, F2XM1, FYL2X and FYL2XP1, which the architecture leaves undefined, and
//     C1 after FCOMI and FUCOMI, which it documents as cleared and this family of processors keeps;
//   - the pointer fields and reserved halves of the environment image.
// Where an unmasked exception stops the instruction before its result is written, the write that
// translated code makes after an entry returns (the stored result of x87_binary_soft, the pushed load,
// the integer store, the pops) is not the glue's and is left out too; the status word still is.
#include "runtime/testing/harness.h"
#include "runtime/x87/tests/x87_host.h"
#include "runtime/x87/x87.h"
#include "softfloat/tests/cpu_features.h"
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/x87_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef DRAVEL_X87_ORACLE_CASES
#define DRAVEL_X87_ORACLE_CASES 6000
#endif

namespace dravel {
namespace {

using testing::Rng;
using x87_test::HostOp;
using x87_test::Operand;
using x87_test::put;
using x87_test::value_at;

constexpr uint16_t ie = 0x01, de = 0x02, ze = 0x04, ue = 0x10, pe = 0x20;
constexpr uint16_t c1 = 0x0200;

// The control words of the sweep: precision 24, 53 and 64 bits and the reserved setting, the four
// roundings, every exception masked, each one unmasked alone, and all unmasked.
std::vector<uint16_t> control_words() {
    std::vector<uint16_t> words;
    const uint16_t masks[] = {0x3F, 0x3E, 0x3D, 0x3B, 0x37, 0x2F, 0x1F, 0x00};
    for (uint16_t precision : {0x000, 0x100, 0x200, 0x300})
        for (uint16_t rounding : {0x000, 0x400, 0x800, 0xC00})
            for (uint16_t mask : masks)
                words.push_back(uint16_t(0x40 | precision | rounding | mask));
    return words;
}

void make_empty(X86& x, unsigned i) {
    x.tag |= uint16_t(3u << (2 * ((x.top + i) & 7)));
}
void pop(X86& x) {
    make_empty(x, 0);
    x.top = (x.top + 1) & 7;
}

std::string hex80(extFloat80M v) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%016" PRIx64, v.sign_exponent, v.significand);
    return text;
}

// What the operands of an instruction look like.
enum class Values {
    general,
    pair,
    division,
    scale,
    near_integer,
    remainder,
    trigonometric,
    arctangent,
    exp2,
    logarithm,
    logarithm_plus_one,
    none
};

// How an entry is called, and what translated code does around it.
enum class Call { binary, compare, unary, examine, load, store, bcd, integer, environment };

struct Instruction {
    const char* name;
    HostOp host;
    Call call;
    uint32_t code; // operation, or width in bits
    Values values;
    bool pops = false;
    bool quiet = false;
    bool to_eflags = false;
    bool truncate = false;
    bool transcendental = false;
};

const Instruction instructions[] = {
    {"FADD", HostOp::fadd, Call::binary, x87_add, Values::pair},
    {"FSUB", HostOp::fsub, Call::binary, x87_subtract, Values::pair},
    {"FMUL", HostOp::fmul, Call::binary, x87_multiply, Values::pair},
    {"FDIV", HostOp::fdiv, Call::binary, x87_divide, Values::division},
    {"FSCALE", HostOp::fscale, Call::binary, x87_scale, Values::scale},
    {"FCOM", HostOp::fcom, Call::compare, 0, Values::pair},
    {"FUCOM", HostOp::fucom, Call::compare, 0, Values::pair, false, true},
    {"FCOMI", HostOp::fcomi, Call::compare, 0, Values::pair, false, false, true},
    {"FUCOMI", HostOp::fucomi, Call::compare, 0, Values::pair, false, true, true},
    {"FSQRT", HostOp::fsqrt, Call::unary, x87_sqrt, Values::general},
    {"FRNDINT", HostOp::frndint, Call::unary, x87_round_to_integer, Values::near_integer},
    {"FPREM", HostOp::fprem, Call::unary, x87_partial_remainder, Values::remainder},
    {"FPREM1", HostOp::fprem1, Call::unary, x87_ieee_partial_remainder, Values::remainder},
    {"FSIN", HostOp::fsin, Call::unary, x87_sine, Values::trigonometric, false, false, false, false, true},
    {"FCOS", HostOp::fcos, Call::unary, x87_cosine, Values::trigonometric, false, false, false, false, true},
    {"FSINCOS", HostOp::fsincos, Call::unary, x87_sine_cosine, Values::trigonometric, false, false, false,
     false, true},
    {"FPTAN", HostOp::fptan, Call::unary, x87_tangent, Values::trigonometric, false, false, false, false,
     true},
    {"FPATAN", HostOp::fpatan, Call::unary, x87_arctangent, Values::arctangent, false, false, false, false,
     true},
    {"F2XM1", HostOp::f2xm1, Call::unary, x87_exp2_minus_one, Values::exp2, false, false, false, false, true},
    {"FYL2X", HostOp::fyl2x, Call::unary, x87_y_log2_x, Values::logarithm, false, false, false, false, true},
    {"FYL2XP1", HostOp::fyl2xp1, Call::unary, x87_y_log2_x_plus_one, Values::logarithm_plus_one, false, false,
     false, false, true},
    {"FXAM", HostOp::fxam, Call::examine, 0, Values::general},
    {"FLD32", HostOp::fld32, Call::load, 32, Values::none},
    {"FLD64", HostOp::fld64, Call::load, 64, Values::none},
    {"FLD80", HostOp::fld80, Call::load, 80, Values::none},
    {"FST32", HostOp::fst32, Call::store, 32, Values::general},
    {"FST64", HostOp::fst64, Call::store, 64, Values::general},
    {"FSTP80", HostOp::fstp80, Call::store, 80, Values::general, true},
    {"FBSTP", HostOp::fbstp, Call::bcd, 0, Values::near_integer, true},
    {"FIST16", HostOp::fist16, Call::integer, 16, Values::near_integer},
    {"FIST32", HostOp::fist32, Call::integer, 32, Values::near_integer},
    {"FISTP64", HostOp::fistp64, Call::integer, 64, Values::near_integer, true},
    {"FISTTP16", HostOp::fisttp16, Call::integer, 16, Values::near_integer, true, false, false, true},
    {"FISTTP32", HostOp::fisttp32, Call::integer, 32, Values::near_integer, true, false, false, true},
    {"FISTTP64", HostOp::fisttp64, Call::integer, 64, Values::near_integer, true, false, false, true},
    {"FNSTENV", HostOp::fnstenv, Call::environment, 0, Values::general},
    {"FLDENV", HostOp::fldenv, Call::environment, 0, Values::general},
    {"FNSAVE", HostOp::fnsave, Call::environment, 0, Values::general},
    {"FRSTOR", HostOp::frstor, Call::environment, 0, Values::general},
};

bool reads_st1(const Instruction& in) {
    return in.call == Call::binary || in.call == Call::compare || in.host == HostOp::fprem ||
           in.host == HostOp::fprem1 || in.host == HostOp::fpatan || in.host == HostOp::fyl2x ||
           in.host == HostOp::fyl2xp1;
}

extFloat80M finite_at(Rng& r, int32_t low, int32_t high) {
    return testing::normal_at(r, r.between(low, high));
}

// Operands for ST(0) and ST(1).
testing::Pair operands(Rng& r, Values values) {
    const bool special = r.chance(12);
    switch (values) {
    case Values::pair:
        return testing::random_pair(r, false);
    case Values::division:
    case Values::remainder:
        return testing::random_pair(r, true);
    case Values::scale: {
        extFloat80M b = r.chance(70) ? i32_to_extF80(int32_t(r.between(-70000, 70000)))
                                     : (r.chance(50) ? finite_at(r, 0x3FF0, 0x4010) : testing::random80(r));
        return {testing::random80(r), b};
    }
    case Values::near_integer: {
        if (special) return {testing::random80(r), {}};
        extFloat80M a = finite_at(r, 0x3FF0, 0x4040);
        if (r.chance(30)) a.significand &= ~uint64_t(0) << r.below(64);
        return {a, {}};
    }
    case Values::trigonometric:
        if (special) return {testing::random80(r), {}};
        return {r.chance(5) ? finite_at(r, 0x403E, 0x4050) : finite_at(r, 0x3FB0, 0x4030), {}};
    case Values::arctangent: {
        if (special) return {testing::random80(r), testing::random80(r)};
        const extFloat80M a = finite_at(r, 0x3F80, 0x4080);
        const int32_t e = a.sign_exponent & 0x7FFF;
        return {a, finite_at(r, e - 70, e + 70)};
    }
    case Values::exp2:
        if (special) return {testing::random80(r), {}};
        return {r.chance(5) ? finite_at(r, 0x3FFF, 0x4002) : finite_at(r, 0x3FB0, 0x3FFE), {}};
    case Values::logarithm: {
        if (special) return {testing::random80(r), testing::random80(r)};
        extFloat80M a = finite_at(r, 0x3F00, 0x4100);
        if (r.chance(90)) a.sign_exponent &= 0x7FFF;
        return {a, finite_at(r, 0x3F00, 0x4100)};
    }
    case Values::logarithm_plus_one:
        if (special) return {testing::random80(r), testing::random80(r)};
        return {finite_at(r, 0x3F80, r.chance(5) ? 0x4000 : 0x3FFD), finite_at(r, 0x3F00, 0x4100)};
    default:
        return {testing::random80(r), testing::random80(r)};
    }
}

// A register file whose x87 part the unit could hold: tags that match the values, sticky exception
// flags only where the control word masks them (so nothing is pending), random condition codes.
X86 random_state(Rng& r, uint16_t cw, const Instruction& in) {
    X86 x{};
    x.cw = cw;
    x.top = uint32_t(r.below(8));
    x.mxcsr = 0x1F80;
    for (unsigned i = 0; i < 8; ++i) {
        put(x, i, testing::random80(r));
        if (r.chance(25)) make_empty(x, i);
    }
    uint16_t sticky = uint16_t(r.next() & 0x3F & cw);
    // After an unmasked underflow, PE tells whether the tiny result was exact.
    if (!(cw & ue)) sticky &= uint16_t(~pe);
    x.sw = uint16_t(sticky | (r.next() & 0x4700) | (r.chance(10) ? 0x40 : 0));
    const testing::Pair p = operands(r, in.values);
    const bool operands_given =
        in.call == Call::binary || in.call == Call::compare || in.call == Call::integer;
    if (in.values != Values::none) {
        put(x, 0, p.a);
        if (reads_st1(in)) put(x, 1, p.b);
        // The unary entries and the stores meet empty registers themselves.
        if (!operands_given && r.chance(8)) make_empty(x, 0);
        if (!operands_given && reads_st1(in) && r.chance(8)) make_empty(x, 1);
    }
    if (in.call == Call::load) make_empty(x, 7);
    if (in.host == HostOp::fsincos || in.host == HostOp::fptan) {
        if (r.chance(85)) make_empty(x, 7);
    }
    return x;
}

// The memory operand: a value to load, an image to restore, or a fill that shows what a store wrote.
void random_memory(Rng& r, const Instruction& in, const X86& state, uint16_t cw, Operand& memory) {
    std::memset(memory.bytes, 0x5A, sizeof memory.bytes);
    if (in.host == HostOp::fld32) {
        const uint32_t v = testing::random_f32(r);
        std::memcpy(memory.bytes, &v, 4);
    } else if (in.host == HostOp::fld64) {
        const uint64_t v = testing::random_f64(r);
        std::memcpy(memory.bytes, &v, 8);
    } else if (in.host == HostOp::fld80) {
        const extFloat80M v = testing::random80(r);
        std::memcpy(memory.bytes, &v.significand, 8);
        std::memcpy(memory.bytes + 8, &v.sign_exponent, 2);
    } else if (in.host == HostOp::fldenv || in.host == HostOp::frstor) {
        // An image as FNSAVE writes it, of another state, possibly with exceptions pending.
        X86 other = random_state(r, cw, in);
        if (r.chance(30)) other.sw |= uint16_t(r.next() & 0x3F);
        other.pending = uint16_t(other.sw & ~other.cw & 0x3F);
        if (other.pending || r.chance(15)) other.sw |= 0x8080;
        if (in.host == HostOp::fldenv) {
            // FLDENV keeps the registers, so the tags must describe this state's.
            other.tag = state.tag;
        }
        const x87_test::StateImage image = x87_test::image_of(other);
        std::memcpy(memory.bytes, image.bytes, sizeof image.bytes);
    }
}

struct Tally {
    unsigned cases = 0;
    unsigned exact_tiny_unmasked = 0;     // skipped: processors differ
    unsigned undefined_argument = 0;      // skipped: the instruction defines no result
    unsigned denormal_operand = 0;        // skipped: processors differ
    unsigned tiny_directed = 0;           // skipped: processors differ
    unsigned stopped_before_write = 0;    // compared without translated code's write
    unsigned transcendental_results = 0;  // result bits and C1 not compared
    unsigned transcendental_agreeing = 0; // of those, equal to this host's anyway
    unsigned mismatches = 0;
    std::string text;
};

class X87Oracle : public ::testing::TestWithParam<Instruction> {
  protected:
    static void SetUpTestSuite() { machine_ = new harness::GuestMachine(); }
    static void TearDownTestSuite() {
        delete machine_;
        machine_ = nullptr;
    }
    static uint32_t scratch() {
        static uint32_t address = machine_->heap().allocate(4096);
        return address;
    }
    static harness::GuestMachine* machine_;
};
harness::GuestMachine* X87Oracle::machine_ = nullptr;

// What translated code does for the instruction, with the glue entry in the middle.
void run_glue(const Instruction& in, X86& x, uint32_t address) {
    switch (in.call) {
    case Call::binary:
        put(x, 0, x87_binary_soft(&x, value_at(x, 0), value_at(x, 1), in.code));
        break;
    case Call::compare:
        x87_compare(&x, value_at(x, 0), value_at(x, 1), in.quiet, in.to_eflags);
        break;
    case Call::unary:
        x87_unary(&x, in.code);
        break;
    case Call::examine:
        fxam(&x);
        break;
    case Call::load: {
        const extFloat80M v = x87_load_soft(&x, address, in.code);
        x.top = (x.top - 1) & 7;
        put(x, 0, v);
        break;
    }
    case Call::store:
        x87_store_soft(&x, address, in.code);
        if (in.pops) pop(x);
        break;
    case Call::bcd:
        x87_store_bcd(&x, address);
        pop(x);
        break;
    case Call::integer: {
        const int64_t m = x87_to_integer(&x, value_at(x, 0), in.code, in.truncate);
        std::memcpy(g_mem + address, &m, in.code / 8);
        if (in.pops) pop(x);
        break;
    }
    case Call::environment:
        if (in.host == HostOp::fnstenv) x87_fnstenv(&x, address);
        if (in.host == HostOp::fldenv) x87_fldenv(&x, address);
        if (in.host == HostOp::fnsave) x87_fnsave(&x, address);
        if (in.host == HostOp::frstor) x87_frstor(&x, address);
        break;
    }
}

// The physical registers an instruction writes its computed results to, as the host left them; the 1
// that FPTAN pushes above the tangent is no computed result.
std::vector<unsigned> result_registers(const Instruction& in, const X86& host) {
    if (in.host == HostOp::fsincos) return {host.top, (host.top + 1) & 7};
    if (in.host == HostOp::fptan) return {(host.top + 1) & 7};
    return {host.top};
}

bool finite_nonzero(extFloat80M v) {
    const unsigned exponent = v.sign_exponent & 0x7FFF;
    return exponent != 0x7FFF && (exponent != 0 || v.significand != 0);
}

// The guest state the unit left, as a line of text for the report of a mismatch.
std::string describe(const X86& x) {
    std::string text;
    char part[96];
    for (unsigned i = 0; i < 8; ++i) {
        const bool is_empty = ((x.tag >> (2 * ((x.top + i) & 7))) & 3) == 3;
        std::snprintf(part, sizeof part, " st%u=%s%s", i, hex80(value_at(x, i)).c_str(),
                      is_empty ? "(e)" : "");
        text += part;
    }
    std::snprintf(part, sizeof part, " top=%u tag=%04x sw=%04x pending=%02x", x.top, x.tag, x.sw, x.pending);
    return text + part;
}

// The bytes of an instruction's memory operand that are compared, and which of them the glue writes.
size_t memory_extent(const Instruction& in) {
    switch (in.host) {
    case HostOp::fst32:
        return 4;
    case HostOp::fst64:
        return 8;
    case HostOp::fstp80:
    case HostOp::fbstp:
        return 10;
    case HostOp::fist16:
    case HostOp::fisttp16:
        return 2;
    case HostOp::fist32:
    case HostOp::fisttp32:
        return 4;
    case HostOp::fistp64:
    case HostOp::fisttp64:
        return 8;
    case HostOp::fnstenv:
        return 28;
    case HostOp::fnsave:
        return 108;
    default:
        return 0;
    }
}

// The pointer fields (offsets 12-27) and the reserved upper halves of the first three words of an
// environment image differ between processors.
bool processor_specific_byte(const Instruction& in, size_t offset) {
    if (in.host != HostOp::fnstenv && in.host != HostOp::fnsave) return false;
    return offset >= 12 ? offset < 28 : (offset & 3) >= 2;
}

// The argument ranges outside which F2XM1 and FYL2XP1 define no result.
bool undefined_argument(const Instruction& in, const X86& before) {
    if (in.host != HostOp::f2xm1 && in.host != HostOp::fyl2xp1) return false;
    if (((before.tag >> (2 * before.top)) & 3) == 3) return false;
    const extFloat80M a = value_at(before, 0);
    const unsigned exponent = a.sign_exponent & 0x7FFF;
    if (exponent == 0x7FFF || !(a.significand >> 63) || exponent == 0) return false;
    const double magnitude = std::fabs(x87_to_double(a));
    return in.host == HostOp::f2xm1 ? magnitude > 1.0 : magnitude >= 0.2928932;
}

bool empty_at(const X86& x, unsigned i) {
    return ((x.tag >> (2 * ((x.top + i) & 7))) & 3) == 3;
}

// A denormal ST(0) scaled by a zero or reduced by an infinity under unmasked underflow.
bool processor_dependent_denormal(const Instruction& in, const X86& before) {
    if (empty_at(before, 0) || empty_at(before, 1)) return false;
    const extFloat80M a = value_at(before, 0), b = value_at(before, 1);
    if (in.host == HostOp::fscale) return x87::denormal_scaled_by_zero_unmasked(before.cw, a, b);
    if (in.host == HostOp::fprem || in.host == HostOp::fprem1)
        return x87::denormal_by_infinity_unmasked(before.cw, a, b);
    return false;
}

// The sine, cosine or tangent of a tiny ST(0) under a directed rounding.
bool tiny_trigonometric_directed(const Instruction& in, const X86& before) {
    const bool trigonometric = in.host == HostOp::fsin || in.host == HostOp::fcos ||
                               in.host == HostOp::fsincos || in.host == HostOp::fptan;
    return trigonometric && !empty_at(before, 0) &&
           x87::tiny_trigonometric_directed(before.cw, value_at(before, 0));
}

// An underflow with underflow unmasked whose tiny result is exact: the same instruction with underflow
// masked raises no precision exception (the state before holds no sticky PE while underflow is unmasked).
bool exact_tiny_unmasked(const Instruction& in, const X86& before, const Operand& original, const X86& host) {
    if (in.call == Call::environment) return false;
    return x87::exact_tiny_unmasked(before.cw, host.sw, [&](uint16_t masked_cw) {
        X86 masked = before, after;
        masked.cw = masked_cw;
        Operand memory = original;
        x87_test::run_on_host(in.host, masked, after, memory);
        return after.sw;
    });
}

TEST_P(X87Oracle, WholeStateMatchesTheHostUnit) {
    if (!x87_test::host_has_x87) GTEST_SKIP() << "the x87 oracle needs an x86-64 host";
    const Instruction& in = GetParam();
    // FISTTP came with SSE3, which the first x86-64 processors lack.
    const bool truncating_store =
        in.host == HostOp::fisttp16 || in.host == HostOp::fisttp32 || in.host == HostOp::fisttp64;
    if (truncating_store && !testing::cpu_features().sse3) GTEST_SKIP() << "this processor has no SSE3";
    const std::vector<uint16_t> words = control_words();
    Rng r(0x87A100 + uint64_t(&in - instructions));
    Tally tally;
    const uint32_t address = scratch();
    const size_t extent = memory_extent(in);
    for (unsigned n = 0; n < DRAVEL_X87_ORACLE_CASES; ++n) {
        const uint16_t cw = words[n % words.size()];
        X86 before = random_state(r, cw, in);
        // Non-waiting instructions may start with exceptions pending; the others would trap first.
        if ((in.host == HostOp::fnstenv || in.host == HostOp::fnsave) && r.chance(30)) {
            before.sw |= uint16_t(r.next() & 0x3F);
            before.pending = uint16_t(before.sw & ~cw & 0x3F);
            if (before.pending) before.sw |= 0x8080;
        }
        Operand memory;
        random_memory(r, in, before, cw, memory);
        std::memcpy(g_mem + address, memory.bytes, sizeof memory.bytes);
        const Operand original = memory;
        ++tally.cases;
        if (undefined_argument(in, before)) {
            ++tally.undefined_argument;
            continue;
        }
        if (processor_dependent_denormal(in, before)) {
            ++tally.denormal_operand;
            continue;
        }
        if (tiny_trigonometric_directed(in, before)) {
            ++tally.tiny_directed;
            continue;
        }

        X86 host;
        x87_test::run_on_host(in.host, before, host, memory);
        X86 glue = before;
        run_glue(in, glue, address);

        if (exact_tiny_unmasked(in, before, original, host)) {
            ++tally.exact_tiny_unmasked;
            continue;
        }
        // An unmasked invalid operand or operation, denormal operand or division by zero stops the
        // instruction before it writes, and translated code, which does not know that, writes all the
        // same: the result of x87_binary_soft, the pushed load and the integer store leave only the
        // status word to compare, and a pop leaves TOP and the tags out.
        const bool stopped = (host.sw & ~cw & (ie | de | ze)) != 0;
        const bool status_only =
            stopped && (in.call == Call::binary || in.call == Call::load || in.call == Call::integer);
        const bool stack_kept = stopped && (status_only || in.pops);
        if (stack_kept) ++tally.stopped_before_write;

        // A transcendental result that is finite and not zero on either side and inexact on either side
        // is not compared, nor anything that follows from its last bits.
        std::vector<bool> skip_register(8, false);
        bool last_bits_skipped = false;
        if (in.transcendental) {
            bool agree = true;
            for (unsigned p : result_registers(in, host)) {
                const extFloat80M hv{host.st[p].significand, host.st[p].sign_exponent};
                const extFloat80M gv{glue.st[p].significand, glue.st[p].sign_exponent};
                if (!(finite_nonzero(hv) || finite_nonzero(gv)) || !((host.sw | glue.sw) & pe) ||
                    ((host.tag >> (2 * p)) & 3) == 3)
                    continue;
                skip_register[p] = true;
                last_bits_skipped = true;
                agree = agree && hv.significand == gv.significand && hv.sign_exponent == gv.sign_exponent;
            }
            if (last_bits_skipped) {
                ++tally.transcendental_results;
                const uint16_t derived = x87::sw_from_last_bits(cw);
                if (agree && (host.sw & derived) == (glue.sw & derived)) ++tally.transcendental_agreeing;
            }
        }

        std::string differences;
        auto differ = [&](const char* field, uint64_t h, uint64_t g) {
            if (h == g) return;
            char part[96];
            std::snprintf(part, sizeof part, " %s host=%" PRIx64 " glue=%" PRIx64, field, h, g);
            differences += part;
        };
        uint16_t sw_mask = uint16_t(last_bits_skipped ? ~x87::sw_from_last_bits(cw) : 0xFFFF);
        const uint16_t pending_mask = uint16_t(last_bits_skipped ? ~(ue | pe) : 0xFFFF);
        // C0, C2 and C3 after FPATAN, F2XM1, FYL2X and FYL2XP1, and C1 after FCOMI and FUCOMI, are
        // left undefined or documented otherwise than this family of processors sets them.
        if (in.host == HostOp::fpatan || in.host == HostOp::f2xm1 || in.host == HostOp::fyl2x ||
            in.host == HostOp::fyl2xp1)
            sw_mask &= uint16_t(~0x4500);
        if (in.to_eflags) sw_mask &= uint16_t(~c1);
        differ("sw", host.sw & sw_mask, glue.sw & sw_mask);
        differ("pending", host.pending & pending_mask, glue.pending & pending_mask);
        differ("cw", host.cw, glue.cw);
        if (!status_only) {
            for (unsigned p = 0; p < 8; ++p) {
                if (skip_register[p]) continue;
                char field[16];
                std::snprintf(field, sizeof field, "r%u", p);
                differ(field, host.st[p].significand, glue.st[p].significand);
                std::snprintf(field, sizeof field, "r%u.se", p);
                differ(field, host.st[p].sign_exponent, glue.st[p].sign_exponent);
            }
            if (!stack_kept) {
                differ("top", host.top, glue.top);
                uint16_t tag_mask = 0xFFFF;
                for (unsigned p = 0; p < 8; ++p) {
                    if (!skip_register[p]) continue;
                    // The tag of an uncompared result only has to describe the glue's own value.
                    tag_mask = uint16_t(tag_mask & ~(3u << (2 * p)));
                    const extFloat80M gv{glue.st[p].significand, glue.st[p].sign_exponent};
                    differ("own tag", x87_test::tag_for(gv), (glue.tag >> (2 * p)) & 3);
                }
                differ("tag", host.tag & tag_mask, glue.tag & tag_mask);
            }
        }
        if (in.to_eflags) {
            differ("cf", host.cf, glue.cf);
            differ("zf", host.zf, glue.zf);
            differ("pf", host.pf, glue.pf);
            differ("of", host.of, glue.of);
            differ("sf", host.sf, glue.sf);
            differ("af", host.af, glue.af);
        }
        if (!status_only) {
            for (size_t i = 0; i < extent; ++i) {
                if (processor_specific_byte(in, i)) continue;
                char field[24]; // "m" and any size_t
                std::snprintf(field, sizeof field, "m%zu", i);
                differ(field, memory.bytes[i], g_mem[address + i]);
            }
        }
        if (differences.empty()) continue;
        if (++tally.mismatches <= 10) {
            char head[64];
            std::snprintf(head, sizeof head, "cw=%04x", cw);
            tally.text += std::string(in.name) + " " + head + " before:" + describe(before) +
                          "\n    host:" + describe(host) + "\n    glue:" + describe(glue) + "\n   " +
                          differences + "\n";
        }
    }
    std::printf(
        "%s: %u cases; skipped: %u exact tiny results with underflow unmasked, %u denormals scaled by "
        "zero or reduced by infinity with underflow unmasked, %u tiny trigonometric arguments under a "
        "directed rounding, %u arguments without a defined result; %u stopped before translated code's "
        "write; %u transcendental results not compared with UE, PE, C1 and their tags (%u equal to this "
        "host's anyway)\n",
        in.name, tally.cases, tally.exact_tiny_unmasked, tally.denormal_operand, tally.tiny_directed,
        tally.undefined_argument, tally.stopped_before_write, tally.transcendental_results,
        tally.transcendental_agreeing);
    EXPECT_EQ(tally.mismatches, 0u) << tally.text;
}

INSTANTIATE_TEST_SUITE_P(Instructions, X87Oracle, ::testing::ValuesIn(instructions),
                         [](const ::testing::TestParamInfo<Instruction>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace dravel
