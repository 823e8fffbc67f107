// Seeded random sweeps of the 80-bit operations against the host's x87 unit, across the four rounding modes,
// the three precisions and masked or unmasked overflow and underflow. Bits, flags and C1 must all agree.
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"
#include "softfloat/tests/cpu_features.h"
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/x87_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#ifndef DRAVEL_SWEEP_CASES
// Gives the same random operands to the library and to the host's x87 and fails with a list of the
// cases in which they differ. The sweeps table ties a name and a seed to a case function,
// all_chunks splits each entry into separately seeded test parameters, and MatchesHost loops over
// one chunk, changing the control word from case to case. A case function draws operands from the
// Rng, runs the host, drops cases on which processors disagree, runs the library under a status
// made from the same control word and reports to the Checker. The Checker's mismatch count decides
// the test.
#define DRAVEL_SWEEP_CASES 20000
#endif
#ifndef DRAVEL_SWEEP_CHUNKS
// The cases are divided among the chunks, not repeated for each: 20000 cases in 3 chunks make 6666
// apiece and the remaining 2 are not run. As a divisor it must not be zero.
#define DRAVEL_SWEEP_CHUNKS 1
#endif
// The short and the full sweep are built from this file; their tests need distinct names.
#ifndef DRAVEL_SWEEP_NAME
#define DRAVEL_SWEEP_NAME Quick
#endif

namespace {

using namespace dravel;
using namespace dravel::testing;

#if DRAVEL_HAVE_X87_ORACLE
// Control word of configuration i: rounding, precision control (24, reserved, 53, 64 bits; the reserved
// setting acts as 64) and the overflow/underflow masks; the other exceptions stay masked so that every
// instruction delivers a result.
uint16_t config_cw(unsigned i) {
    // Bits 0-1 of i choose the rounding, bits 2-3 the precision and bit 4 the masks. For i = 21
    // (binary 10101) rounding and precision are both 1 and the masks 0x27, which leaves overflow
    // (0x08) and underflow (0x10) unmasked, so the word is 0x567.
    unsigned rc = i & 3;
    unsigned pc = (i >> 2) & 3;
    bool unmasked = (i >> 4) & 1;
    return uint16_t(0x40 | (unmasked ? 0x27 : 0x3F) | pc << 8 | rc << 10);
}
// Four roundings, four precision settings and two mask choices. A chunk needs at least this many
// cases to visit them all.
constexpr unsigned config_count = 32;

// Each library call gets a new status, so no flags carry over from an earlier case, just as the
// host runner starts with FNINIT.
softfloat_status_t status_for(uint16_t cw) {
    return status_for_control_word(cw);
}

// Sign and exponent, then significand: 1.0 prints as 3fff:8000000000000000.
std::string hex(extFloat80M v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%016" PRIx64, v.sign_exponent, v.significand);
    return buf;
}
// Compares encodings, not values: +0 and -0 differ, and a NaN equals only a NaN with the same sign
// and payload.
bool same(extFloat80M a, extFloat80M b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}
#endif

// Collects the first mismatches as ready-made table rows.
class Checker {
  public:
    explicit Checker(const char* op) : op_(op) {}
    // Counts each mismatch but keeps the text of the first twelve, so a systematic difference
    // cannot flood the log. The format attribute counts the hidden this as argument 1, hence 2 and
    // 3.
    void mismatch(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (++count_ > 12) return;
        char buf[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, args);
        va_end(args);
        text_ += std::string(op_) + ": " + buf + "\n";
    }
    int count() const { return count_; }
    // A case of a class on which processors differ: a golden row holds the answer, the sweep only counts it.
    void skip(const char* why) {
        ++skipped_;
        // A reason is added once, found by substring search, so a new reason must not be contained
        // in the text of another or it would be lost.
        if (why_.find(why) == std::string::npos) why_ += std::string(why_.empty() ? "" : "; ") + why;
    }
    unsigned skipped() const { return skipped_; }
    const char* why() const { return why_.c_str(); }
    const std::string& text() const { return text_; }
    // Tallies the host's flags, to show that the sweep reaches every exception and both C1 values.
    void saw(uint16_t sw) {
        // Counts whichever bits the caller passes. check80 and compare_case pass flags already
        // masked, without ES; load_case and store_case pass the whole status word.
        for (int bit = 0; bit < 16; ++bit)
            if (sw & (1u << bit)) ++seen_[bit];
    }
    std::string coverage() const {
        static constexpr struct {
            int bit;
            const char* name;
        } names[] = {{0, "IE"}, {1, "DE"}, {2, "ZE"}, {3, "OE"}, {4, "UE"}, {5, "PE"}, {9, "C1"}, {7, "ES"}};
        std::string s;
        for (const auto& n : names)
            s += std::string(" ") + n.name + "=" + std::to_string(seen_[n.bit]);
        return s;
    }

  private:
    // Kept as a pointer, so the name must outlive the Checker; the sweeps use string literals.
    const char* op_;
    int count_ = 0;
    std::string text_;
    unsigned seen_[16] = {};
    unsigned skipped_ = 0;
    std::string why_;
};

#if DRAVEL_HAVE_X87_ORACLE

// The library's flags sit at the status word's own bit positions, so one mask serves both sides
// and the results compare directly.
uint16_t soft_sw(const softfloat_status_t& st) {
    return st.flags & x87::sw_flags;
}
uint16_t hw_sw(const x87::Result& r) {
    return r.sw & x87::sw_flags;
}

// The flags arrive already masked because the callers do not all compare the same bits:
// remainder_case leaves C1 out.
void check80(Checker& c, uint16_t cw, const char* what, extFloat80M a, extFloat80M b, extFloat80M soft,
             uint16_t soft_flags, extFloat80M hw, uint16_t hw_flags) {
    c.saw(hw_flags);
    if (same(soft, hw) && soft_flags == hw_flags) return;
    c.mismatch("cw=%04x %s a=%s b=%s host=%s/%03x soft=%s/%03x", cw, what, hex(a).c_str(), hex(b).c_str(),
               hex(hw).c_str(), hw_flags, hex(soft).c_str(), soft_flags);
}

using Binary = extFloat80M (*)(extFloat80M, extFloat80M, softfloat_status_t*);

using x87::exact_tiny_unmasked;
constexpr const char* exact_tiny = "an exact tiny result under unmasked underflow";

// The lambda repeats the host instruction with underflow masked, to learn whether the tiny result
// was exact. At 64-bit precision, 2^-16382 times 0.5 is exactly the denormal 2^-16383, so the
// masked run raises no precision flag and the case is skipped.
void binary_case(Checker& c, Rng& r, uint16_t cw, x87::Op op, Binary soft, bool division) {
    Pair p = random_pair(r, division);
    x87::Result hw = x87::binary(op, cw, p.a, p.b);
    if (exact_tiny_unmasked(cw, hw.sw, [&](uint16_t m) { return x87::binary(op, m, p.a, p.b).sw; })) {
        c.skip(exact_tiny);
        return;
    }
    softfloat_status_t st = status_for(cw);
    extFloat80M z = soft(p.a, p.b, &st);
    check80(c, cw, "", p.a, p.b, z, soft_sw(st), hw.st0, hw_sw(hw));
}

// The quotient bits that FPREM1 leaves in C0, C3 and C1 are not part of the library's answer.
void remainder_case(Checker& c, Rng& r, uint16_t cw) {
    Pair p = random_pair(r, true);
    // Half of the divisors are placed near the dividend, from 2 exponents above it to 200 below.
    // One FPREM1 lowers the exponent difference by at most 63, so the wider gaps take several
    // rounds.
    if (r.chance(50)) p.b = normal_at(r, (p.a.sign_exponent & 0x7FFF) - r.between(-2, 200));
    if (x87::denormal_by_infinity_unmasked(cw, p.a, p.b)) {
        c.skip("a denormal by an infinite divisor under unmasked underflow");
        return;
    }
    x87::Result hw = x87::remainder(true, cw, p.a, p.b);
    // With C2 set, ST(0) holds a partial remainder, which cannot be compared with the library's
    // complete one. Such a case is not counted as skipped either.
    if (hw.sw & x87::sw_c2) return; // stopped early by an unmasked exception
    if (exact_tiny_unmasked(cw, hw.sw, [&](uint16_t m) { return x87::remainder(true, m, p.a, p.b).sw; })) {
        c.skip(exact_tiny);
        return;
    }
    softfloat_status_t st = status_for(cw);
    extFloat80M z = extF80_rem(p.a, p.b, &st);
    check80(c, cw, "", p.a, p.b, z, st.flags & 0x3F, hw.st0, hw.sw & 0x3F);
}

// FSCALE drops the fraction of its scale, so the second kind, 2^-7 up to 2^20, tests scales that
// truncate, including those that become 0. The third starts at 2^19, more than the whole span from
// the smallest denormal to the largest finite value, so a finite non-zero operand must overflow or
// underflow.
extFloat80M random_scale_operand(Rng& r) {
    switch (r.below(5)) {
    case 0:
        return random80(r);
    case 1:
        return normal_at(r, r.between(0x3FF8, 0x4012));
    case 2:
        return normal_at(r, r.between(0x4012, 0x4020));
    // A scale of 20000 either way carries a value near 1 past 2^16384 or below 2^-16445. The
    // narrower choice of 70 stays close to the width of the 64-bit significand, where a result can
    // become denormal and lose some of its bits.
    default: {
        // A small integer, the usual scale.
        int64_t n = r.between(-20000, 20000);
        if (r.chance(30)) n = r.between(-70, 70);
        return i64_to_extF80(n);
    }
    }
}

void scale_case(Checker& c, Rng& r, uint16_t cw) {
    extFloat80M a = random80(r), b = random_scale_operand(r);
    // This depends on the operands and the control word alone, so it is settled before the host
    // runs; the exact-tiny test needs the host's status word and comes after.
    if (x87::denormal_scaled_by_zero_unmasked(cw, a, b)) {
        c.skip("a denormal scaled by a zero under unmasked underflow");
        return;
    }
    x87::Result hw = x87::binary(x87::Op::scale, cw, a, b);
    if (exact_tiny_unmasked(cw, hw.sw, [&](uint16_t m) { return x87::binary(x87::Op::scale, m, a, b).sw; })) {
        c.skip(exact_tiny);
        return;
    }
    softfloat_status_t st = status_for(cw);
    extFloat80M z = extF80_scale(a, b, &st);
    check80(c, cw, "", a, b, z, soft_sw(st), hw.st0, hw_sw(hw));
}

// FCOM raises invalid for a quiet NaN and FUCOM does not, so quiet must select the same behaviour
// on both sides.
void compare_case(Checker& c, Rng& r, uint16_t cw, bool quiet) {
    Pair p = random_pair(r, false);
    x87::Result hw = x87::binary(quiet ? x87::Op::ucom : x87::Op::com, cw, p.a, p.b);
    softfloat_status_t st = status_for(cw);
    int result = extF80_compare(p.a, p.b, quiet, &st);
    // Translates the library's answer into the condition codes of FCOM: a below b sets C0,
    // equality C3, an unordered pair C0, C2 and C3, and a above b none.
    uint16_t cc = result == compare_less        ? x87::sw_c0
                  : result == compare_equal     ? x87::sw_c3
                  : result == compare_unordered ? uint16_t(x87::sw_c0 | x87::sw_c2 | x87::sw_c3)
                                                : uint16_t(0);
    // TOP, ES and B stay outside the mask, since they describe the state of the host's unit and
    // not the outcome of the comparison.
    const uint16_t mask = x87::sw_flags | x87::sw_c0 | x87::sw_c2 | x87::sw_c3;
    c.saw(hw.sw & x87::sw_flags);
    uint16_t soft = uint16_t(soft_sw(st) | cc), host = uint16_t(hw.sw & mask);
    if (soft != host)
        c.mismatch("cw=%04x a=%s b=%s host=%04x soft=%04x", cw, hex(p.a).c_str(), hex(p.b).c_str(), host,
                   soft);
}

extFloat80M random_unary_operand(Rng& r, bool mostly_positive) {
    extFloat80M a = r.chance(30) ? random_for_integer(r) : random80(r);
    // The square root of a negative non-zero number is just an invalid operation, so most signs
    // are cleared for FSQRT; some stay to cover that path and -0.
    if (mostly_positive && r.chance(80)) a.sign_exponent &= 0x7FFF;
    return a;
}

void sqrt_case(Checker& c, Rng& r, uint16_t cw) {
    extFloat80M a = random_unary_operand(r, true);
    x87::Result hw = x87::unary(x87::Op::sqrt, cw, a);
    softfloat_status_t st = status_for(cw);
    extFloat80M z = extF80_sqrt(a, &st);
    check80(c, cw, "", a, {}, z, soft_sw(st), hw.st0, hw_sw(hw));
}

void rndint_case(Checker& c, Rng& r, uint16_t cw) {
    extFloat80M a = random_unary_operand(r, false);
    x87::Result hw = x87::unary(x87::Op::rndint, cw, a);
    softfloat_status_t st = status_for(cw);
    // FRNDINT rounds by the control word and raises the precision flag when the value changes,
    // hence the status's own mode and true for exact.
    extFloat80M z = extF80_roundToInt(a, st.rounding_mode, true, &st);
    check80(c, cw, "", a, {}, z, soft_sw(st), hw.st0, hw_sw(hw));
}

void xtract_case(Checker& c, Rng& r, uint16_t cw) {
    extFloat80M a = random_unary_operand(r, false);
    x87::Result hw = x87::unary(x87::Op::xtract, cw, a);
    softfloat_status_t st = status_for(cw);
    // extF80_extract overwrites its operand with the significand and returns the exponent, so it
    // works on a copy and a stays intact for the report.
    extFloat80M significand = a;
    extFloat80M exponent = extF80_extract(&significand, &st);
    check80(c, cw, "significand", a, {}, significand, soft_sw(st), hw.st0, hw_sw(hw));
    // Both halves come from one instruction and share its flags, so a difference in the flags
    // alone counts as two mismatches.
    check80(c, cw, "exponent", a, {}, exponent, soft_sw(st), hw.st1, hw_sw(hw));
}

// For the floating-point loads T is the raw bit pattern, not float or double, so a signalling NaN
// reaches both sides without the compiler converting or quieting it.
template <typename T>
void load_case(Checker& c, uint16_t cw, T a, x87::Result (*host)(uint16_t, T),
               extFloat80M (*soft)(T, softfloat_status_t*)) {
    x87::Result hw = host(cw, a);
    softfloat_status_t st = status_for(cw);
    extFloat80M z = soft(a, &st);
    c.saw(hw.sw);
    if (!same(z, hw.st0) || soft_sw(st) != hw_sw(hw))
        c.mismatch("cw=%04x a=%016" PRIx64 " host=%s/%03x soft=%s/%03x", cw, uint64_t(a), hex(hw.st0).c_str(),
                   hw_sw(hw), hex(z).c_str(), soft_sw(st));
}

// Any 64-bit integer fits the 64-bit significand, so loading one is exact under every precision
// and rounding and must raise nothing. A host flag therefore counts as a mismatch, and the
// library's conversions take no status.
void fild_case(Checker& c, Rng& r, uint16_t cw) {
    int64_t a = random_i64(r);
    x87::Result hw64 = x87::load_int64(cw, a);
    extFloat80M z64 = i64_to_extF80(a);
    if (!same(z64, hw64.st0) || hw_sw(hw64))
        c.mismatch("fild64 a=%" PRId64 " host=%s soft=%s", a, hex(hw64.st0).c_str(), hex(z64).c_str());
    // Keeps the low 32 bits, so one draw serves both widths: 0x180000000 becomes -2^31.
    int32_t a32 = int32_t(uint64_t(a));
    x87::Result hw32 = x87::load_int32(cw, a32);
    extFloat80M z32 = i32_to_extF80(a32);
    if (!same(z32, hw32.st0) || hw_sw(hw32))
        c.mismatch("fild32 a=%" PRId32 " host=%s soft=%s", a32, hex(hw32.st0).c_str(), hex(z32).c_str());
}

// Values near the single- and double-precision ranges for stores.
extFloat80M random_for_store(Rng& r, bool double_precision) {
    if (r.chance(30)) return random80(r);
    // Biased exponents at which a store changes behaviour. For single precision 0x3F81 is the
    // smallest normal, 2^-126, 0x3F6A the smallest denormal, 2^-149, 0x3F69 half of that, where
    // rounding picks zero or the smallest denormal, 0x407E the top exponent, 2^127, and 0x3FFF is
    // 1. The double-precision row holds the same points: 2^-1022, 2^-1074, 2^-1075, 2^1023 and 1.
    static constexpr int32_t single_centres[] = {0x3F81, 0x3F6A, 0x407E, 0x3FFF, 0x3F69};
    static constexpr int32_t double_centres[] = {0x3C01, 0x3BCD, 0x43FE, 0x3FFF, 0x3BCC};
    int32_t centre = (double_precision ? double_centres : single_centres)[r.below(5)];
    // Within 3 exponents of the centre, and sometimes up to 40 further, so that values well beyond
    // the limits occur too.
    return normal_at(r, centre + r.between(-3, 3) + (r.chance(30) ? r.between(-40, 40) : 0));
}

template <typename T, typename Host, typename Soft>
void store_case(Checker& c, uint16_t cw, extFloat80M a, Host host, Soft soft, const char* what) {
    // The fill shows where an unmasked exception kept the store from happening.
    const T fill = T(0x5A5A5A5A5A5A5A5Aull);
    x87::Stored<T> hw = host(cw, a, fill);
    if (exact_tiny_unmasked(cw, hw.sw, [&](uint16_t m) { return host(m, a, fill).sw; })) {
        c.skip(exact_tiny);
        return;
    }
    softfloat_status_t st = status_for(cw);
    T z = soft(a, st);
    // ES is set when an unmasked exception is pending, here overflow or underflow. The destination
    // then still holds the fill, so just the flags are compared.
    bool suppressed = (hw.sw & 0x80) != 0;
    uint16_t hw_flags = hw.sw & x87::sw_flags;
    c.saw(hw.sw);
    // Values are compared as T but printed widened to 64 bits, so a 16-bit -1 appears as
    // ffffffffffffffff.
    if ((!suppressed && z != hw.value) || soft_sw(st) != hw_flags)
        c.mismatch("%s cw=%04x a=%s host=%016" PRIx64 "/%03x%s soft=%016" PRIx64 "/%03x", what, cw,
                   hex(a).c_str(), uint64_t(hw.value), hw_flags, suppressed ? " (not stored)" : "",
                   uint64_t(z), soft_sw(st));
}

void fst32_case(Checker& c, Rng& r, uint16_t cw) {
    store_case<uint32_t>(
        c, cw, random_for_store(r, false), x87::store32,
        [](extFloat80M a, softfloat_status_t& st) { return extF80_to_f32(a, &st); }, "fst32");
}
void fst64_case(Checker& c, Rng& r, uint16_t cw) {
    store_case<uint64_t>(
        c, cw, random_for_store(r, true), x87::store64,
        [](extFloat80M a, softfloat_status_t& st) { return extF80_to_f64(a, &st); }, "fst64");
}

// A 16-bit integer store goes through the 64-bit conversion and a range check, as the runtime does.
int16_t to_int16(extFloat80M a, uint8_t mode, softfloat_status_t& st) {
    // The range is checked after rounding: 32767.4 to nearest gives 32767 and fits, while 32767.5
    // gives 32768 and does not.
    int64_t m = extF80_to_i64(a, mode, true, &st);
    if (m < -0x8000 || m > 0x7FFF || (st.flags & flag_invalid)) {
        // An assignment, not an OR: FIST reports invalid alone. For 40000.5 the 64-bit conversion
        // succeeds and raises inexact, which has to go. Earlier flags go too, so the status must
        // be a new one.
        st.flags = flag_invalid;
        // 0x8000, the x87's integer indefinite, which a masked invalid store writes.
        return INT16_MIN;
    }
    return int16_t(m);
}

// Each integer store beside the conversion the runtime makes for it.
template <typename T> struct IntegerStore {
    const char* name;
    // Plain function pointers, so the soft lambdas in the tables below must not capture anything.
    x87::Stored<T> (*host)(uint16_t, extFloat80M, T);
    T (*soft)(extFloat80M, softfloat_status_t&);
};

// Row 0 is the store that rounds by the control word and row 1 the truncating one, in all three
// tables, because integer_store_case uses one index for them all.
const IntegerStore<int16_t> stores16[] = {
    {"fist16", x87::store_int16,
     [](extFloat80M v, softfloat_status_t& st) { return to_int16(v, st.rounding_mode, st); }},
    {"fisttp16", x87::store_trunc16,
     [](extFloat80M v, softfloat_status_t& st) { return to_int16(v, round_to_zero, st); }},
};
const IntegerStore<int32_t> stores32[] = {
    {"fist32", x87::store_int32,
     [](extFloat80M v, softfloat_status_t& st) { return extF80_to_i32(v, st.rounding_mode, true, &st); }},
    {"fisttp32", x87::store_trunc32,
     [](extFloat80M v, softfloat_status_t& st) { return extF80_to_i32_r_minMag(v, true, &st); }},
};
// The x87 has no 64-bit integer store that leaves its operand on the stack, hence FISTP here and
// FIST for the narrower widths.
const IntegerStore<int64_t> stores64[] = {
    {"fistp64", x87::store_int64,
     [](extFloat80M v, softfloat_status_t& st) { return extF80_to_i64(v, st.rounding_mode, true, &st); }},
    {"fisttp64", x87::store_trunc64,
     [](extFloat80M v, softfloat_status_t& st) { return extF80_to_i64_r_minMag(v, true, &st); }},
};

// which: 0 rounds by the control word (FIST), 1 truncates (FISTTP).
void integer_store_case(Checker& c, Rng& r, uint16_t cw, int which) {
    // One operand goes through all three widths, so a value that fits 64 bits can be out of range
    // for 16 or 32. Each mismatch carries the store's name, since the sweep's name covers all
    // three.
    extFloat80M a = random_for_integer(r);
    store_case<int16_t>(c, cw, a, stores16[which].host, stores16[which].soft, stores16[which].name);
    store_case<int32_t>(c, cw, a, stores32[which].host, stores32[which].soft, stores32[which].name);
    store_case<int64_t>(c, cw, a, stores64[which].host, stores64[which].soft, stores64[which].name);
}

#endif

struct Sweep {
    const char* name;
    uint64_t seed;
    bool needs_sse3; // FISTTP came with SSE3
#if DRAVEL_HAVE_X87_ORACLE
    // Present only with the oracle, since the case functions it points to exist only then; the
    // macro below has two forms to match.
    void (*run)(Checker&, Rng&, uint16_t);
#endif
};

#if DRAVEL_HAVE_X87_ORACLE
// The body is pasted into a lambda and may use c, r and cw, which are its parameters. A comma
// outside parentheses would split the macro argument, so a case template can be given one explicit
// template argument here but not two.
#define DRAVEL_SWEEP_WITH(name, seed, needs_sse3, body)                                                      \
    Sweep {                                                                                                  \
        name, seed, needs_sse3, [](Checker& c, Rng& r, uint16_t cw) { body; }                                \
    }
#else
// Drops the body unexpanded, because the functions it names are not declared without the oracle.
// The entry remains, so its tests are still listed and report themselves as skipped.
#define DRAVEL_SWEEP_WITH(name, seed, needs_sse3, body)                                                      \
    Sweep {                                                                                                  \
        name, seed, needs_sse3                                                                               \
    }
#endif
#define DRAVEL_SWEEP(name, seed, body) DRAVEL_SWEEP_WITH(name, seed, false, body)

// A seed belongs to its entry, not to its position, so rows can move without changing their
// operands. Names become part of test names and must be unique and free of punctuation.
const Sweep sweeps[] = {
    DRAVEL_SWEEP("FADD", 0x5EED0001, binary_case(c, r, cw, x87::Op::add, extF80_add, false)),
    DRAVEL_SWEEP("FSUB", 0x5EED0002, binary_case(c, r, cw, x87::Op::sub, extF80_sub, false)),
    DRAVEL_SWEEP("FMUL", 0x5EED0003, binary_case(c, r, cw, x87::Op::mul, extF80_mul, false)),
    DRAVEL_SWEEP("FDIV", 0x5EED0004, binary_case(c, r, cw, x87::Op::div, extF80_div, true)),
    DRAVEL_SWEEP("FSQRT", 0x5EED0005, sqrt_case(c, r, cw)),
    DRAVEL_SWEEP("FSCALE", 0x5EED0006, scale_case(c, r, cw)),
    DRAVEL_SWEEP("FRNDINT", 0x5EED0007, rndint_case(c, r, cw)),
    DRAVEL_SWEEP("FXTRACT", 0x5EED0008, xtract_case(c, r, cw)),
    DRAVEL_SWEEP("FPREM1", 0x5EED0012, remainder_case(c, r, cw)),
    DRAVEL_SWEEP("FCOM", 0x5EED0009, compare_case(c, r, cw, false)),
    DRAVEL_SWEEP("FUCOM", 0x5EED000A, compare_case(c, r, cw, true)),
    DRAVEL_SWEEP("FLD32", 0x5EED000B, load_case<uint32_t>(c, cw, random_f32(r), x87::load32, f32_to_extF80)),
    DRAVEL_SWEEP("FLD64", 0x5EED000C, load_case<uint64_t>(c, cw, random_f64(r), x87::load64, f64_to_extF80)),
    DRAVEL_SWEEP("FST32", 0x5EED000D, fst32_case(c, r, cw)),
    DRAVEL_SWEEP("FST64", 0x5EED000E, fst64_case(c, r, cw)),
    DRAVEL_SWEEP("FILD", 0x5EED000F, fild_case(c, r, cw)),
    DRAVEL_SWEEP("FIST", 0x5EED0010, integer_store_case(c, r, cw, 0)),
    DRAVEL_SWEEP_WITH("FISTTP", 0x5EED0011, true, integer_store_case(c, r, cw, 1)),
};

// Points into the static sweeps array, so gtest can copy it freely.
struct Chunk {
    const Sweep* sweep;
    unsigned index;
};

std::vector<Chunk> all_chunks() {
    std::vector<Chunk> chunks;
    for (const Sweep& s : sweeps)
        for (unsigned i = 0; i < DRAVEL_SWEEP_CHUNKS; ++i)
            chunks.push_back({&s, i});
    return chunks;
}

// gtest finds this by argument-dependent lookup. Without it the parameter would be printed as raw
// bytes, including a pointer that can change from run to run.
void PrintTo(const Chunk& chunk, std::ostream* os) {
    *os << chunk.sweep->name << " chunk " << chunk.index;
}

class X87Sweep : public ::testing::TestWithParam<Chunk> {};

TEST_P(X87Sweep, MatchesHost) {
#if !DRAVEL_HAVE_X87_ORACLE
    GTEST_SKIP() << "the x87 oracle needs an x86-64 host";
#else
    const Chunk& chunk = GetParam();
    // Must come before the first case: without SSE3, FISTTP is an illegal instruction and would
    // end the whole test program.
    if (chunk.sweep->needs_sse3 && !cpu_features().sse3) GTEST_SKIP() << chunk.sweep->name << " needs SSE3";
    // Chunk 2 of seed 0x5EED0001 runs with 0x5EED000102. The factor leaves room for 256 chunks
    // before the seeds would run into those of the next sweep number.
    const uint64_t seed = chunk.sweep->seed * 0x100 + chunk.index;
    const unsigned cases = DRAVEL_SWEEP_CASES / DRAVEL_SWEEP_CHUNKS;
    // Printed before the loop, so the seed is in the log even if a case crashes.
    std::printf("%s: seed %#" PRIx64 ", %u cases\n", chunk.sweep->name, seed, cases);
    Checker checker(chunk.sweep->name);
    Rng rng(seed);
    // The control word follows the case number, so 20000 cases in one chunk give each of the 32
    // configurations 625. The operands follow from all earlier draws, so reproducing a case means
    // running its chunk from the start.
    for (unsigned i = 0; i < cases; ++i)
        chunk.sweep->run(checker, rng, config_cw(i % config_count));
    std::printf("%s host flags seen:%s\n", chunk.sweep->name, checker.coverage().c_str());
    std::printf("%s: %u cases skipped as processor-dependent%s%s\n", chunk.sweep->name, checker.skipped(),
                checker.skipped() ? ": " : "", checker.why());
    // The count includes mismatches beyond the twelve whose text is shown.
    EXPECT_EQ(checker.count(), 0) << checker.text();
#endif
}

INSTANTIATE_TEST_SUITE_P(DRAVEL_SWEEP_NAME, X87Sweep, ::testing::ValuesIn(all_chunks()),
                         [](const ::testing::TestParamInfo<Chunk>& info) {
                             // gtest accepts only letters, digits and underscores here and needs
                             // unique names, such as FADD_0.
                             return std::string(info.param.sweep->name) + "_" +
                                    std::to_string(info.param.index);
                         });

} // namespace
