// One digest per operation group of the library's results and flags over a fixed-seed sweep (80-bit
// arithmetic under every precision control, rounding mode and overflow and underflow mask, remainders,
// conversions, single and double precision under every MXCSR setting, quadruple precision at every mode and
// width, the transcendental functions), compared with the values recorded here from a run on x86-64. The
// recorded values need no host unit: on a host without an x87 or SSE unit they show that the library still
// gives the bits the processor gives. On x86-64 the same run also computes every case the host's x87 and
// SSE units can compute (the arithmetic and square roots, with the classes on which processors differ left
// out) and requires the same bits and flags, so the recorded values are the host's wherever it answers.
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/x87_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace dravel;
using namespace dravel::testing;

// Each group draws its inputs one after another from a single generator, so changing this number
// changes what is fed to the digests, and the recorded values below no longer apply. The
// transcendental group runs a third of it, 3333 cases.
constexpr int cases = 10000; // per operation

// FNV-1a over the bytes of each value, least significant byte first, so that the digest is the same on any
// host.
class Digest {
  public:
    // The low `bytes` bytes count, so a signed result that was sign-extended by the cast to 64
    // bits gives the same digest as its own width. A call with 0x0102 and 2 feeds 0x02, then 0x01.
    // The count must not exceed 8, or the shift would reach the width of the type. The result
    // depends on the order of the calls, so moving one add past another changes a group's digest.
    void add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h_ ^= (v >> (8 * i)) & 0xFF;
            h_ *= 1099511628211ull;
        }
    }
    void add(extFloat80M v) {
        // The fields go in one at a time, ten bytes in all, so that neither the layout of the
        // struct nor its padding can reach the digest.
        add(v.significand, 8);
        add(v.sign_exponent, 2);
    }
    void add(uint128 v) {
        add(v.low, 8);
        add(v.high, 8);
    }
    // One call covers whatever was computed with this status record since it was set up. Where a
    // group runs several operations on one record, the digest sees the flags they leave together,
    // not those of each operation.
    void flags(const softfloat_status_t& st) { add(st.flags, 2); }
    uint64_t value() const { return h_; }

  private:
    uint64_t h_ = 1469598103934665603ull;
};

// What the host comparisons found: the number of cases compared and the first mismatches.
struct HostCheck {
    // One HostCheck is passed through all the groups, so these counts are totals for the whole
    // run.
    long compared = 0;
    long mismatches = 0;
    std::string first;
    // The caller decides whether the two sides agree; a, b and setting serve the message alone.
    // After the eighth mismatch further ones are counted but not described, which keeps the
    // failure text readable when an entire class of cases goes wrong.
    void compare(bool same, const char* what, uint64_t a, uint64_t b, unsigned setting) {
        ++compared;
        if (same) return;
        if (++mismatches <= 8) {
            char line[160];
            std::snprintf(line, sizeof line, "%s a=%" PRIx64 " b=%" PRIx64 " setting=%x\n", what, a, b,
                          setting);
            first += line;
        }
    }
};

// Any x87 control word: rounding, precision control (the reserved setting included) and the overflow and
// underflow masks; the other exceptions masked.
uint16_t random_cw(Rng& r) {
    // Starting from 0x3F, all six exceptions masked, 0x2F clears the underflow mask (0x10), 0x37
    // the overflow mask (0x08) and 0x27 both.
    static constexpr uint16_t masks[] = {0x3F, 0x2F, 0x37, 0x27};
    // Bit 6 is the one the x87 holds at 1. Precision control sits in bits 8 and 9 and rounding in
    // bits 10 and 11: masks 0x27 with precision 1 and rounding 2 give 0x967, which
    // status_for_control_word turns into precision 80, the reserved setting's meaning there.
    return uint16_t(0x40 | masks[r.below(4)] | r.below(4) << 8 | r.below(4) << 10);
}
// Any MXCSR: rounding, DAZ, FTZ, and every exception masked or the overflow and underflow unmasked.
uint32_t random_mxcsr(Rng& r) {
    // The six exception flags in bits 0 to 5 stay clear. The host functions load this word as it
    // is, so what they read back afterwards was raised by their one instruction.
    uint32_t mx = uint32_t(r.below(4)) << 13 | (r.chance(20) ? 0x40 : 0) | (r.chance(20) ? 0x8000 : 0);
    // A word with all of 0x1F80 set is the condition for a host comparison in sse_arithmetic_of;
    // the other words reach the digest alone.
    return mx | (r.chance(75) ? 0x1F80 : 0x1980);
}
uint128 random128(Rng& r) {
    // The value starts as a widened 80-bit number, so it inherits that generator's special cases.
    // The flags of the widening go to a local record and are dropped.
    const extFloat80M x = random80(r);
    softfloat_status_t st{};
    uint128 v = extF80_to_f128(x, &st);
    // The 63 fraction bits of an 80-bit value fill the 48 in the high word and the top 15 of the
    // low word, leaving 49 zero bits. The random shift, 0 to 63, varies how far up the changed
    // bits reach.
    if (r.chance(50)) v.low ^= r.next() >> r.below(64); // bits below the 80-bit significand
    // The mask keeps the sign and the upper fraction and clears the exponent, which then becomes
    // 0, 1 or 2: a denormal, or one of the two smallest normal exponents.
    if (r.chance(10)) v.high = (v.high & 0x8000FFFFFFFFFFFFull) | uint64_t(r.below(3)) << 48; // tiny
    return v;
}

#if DRAVEL_HAVE_X87_ORACLE
// The host's SSE arithmetic under MXCSR mx, all exceptions masked (nothing traps): result and flags.
template <typename T> struct SseResult {
    T value;
    // The low six bits of MXCSR after the instruction, in the same order as the low six bits of
    // the library's flags.
    uint32_t flags;
};
// The operand bits are copied into doubles because the instruction needs XMM registers; a single
// fills the low four bytes and the rest stays zero. Loading the control word, computing, storing
// the flags and going back to 0x1F80 form one asm statement, so the compiler cannot place other
// floating-point code under the test's setting. mx must have all exceptions masked, or the
// instruction may trap.
#define DRAVEL_SSE_BINARY(name, T, insn)                                                                     \
    SseResult<T> name(uint32_t mx, T a, T b) {                                                               \
        uint32_t out = 0, back = 0x1F80;                                                                     \
        double x = 0, y = 0;                                                                                 \
        std::memcpy(&x, &a, sizeof a);                                                                       \
        std::memcpy(&y, &b, sizeof b);                                                                       \
        asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"                   \
                     : [x] "+x"(x), [o] "=m"(out)                                                            \
                     : [y] "x"(y), [m] "m"(mx), [d] "m"(back));                                              \
        T z;                                                                                                 \
        std::memcpy(&z, &x, sizeof z);                                                                       \
        return {z, out & 0x3F};                                                                              \
    }
// In the operand order used here the first argument is also the destination, so these give a - b
// and a / b. The square roots read their source from the second argument, and a caller has to pass
// the value there.
DRAVEL_SSE_BINARY(host_addss, uint32_t, "addss")
DRAVEL_SSE_BINARY(host_subss, uint32_t, "subss")
DRAVEL_SSE_BINARY(host_mulss, uint32_t, "mulss")
DRAVEL_SSE_BINARY(host_divss, uint32_t, "divss")
DRAVEL_SSE_BINARY(host_sqrtss, uint32_t, "sqrtss")
DRAVEL_SSE_BINARY(host_addsd, uint64_t, "addsd")
DRAVEL_SSE_BINARY(host_subsd, uint64_t, "subsd")
DRAVEL_SSE_BINARY(host_mulsd, uint64_t, "mulsd")
DRAVEL_SSE_BINARY(host_divsd, uint64_t, "divsd")
DRAVEL_SSE_BINARY(host_sqrtsd, uint64_t, "sqrtsd")
#undef DRAVEL_SSE_BINARY
#endif

// ---- The groups ----

using Binary80 = extFloat80M (*)(extFloat80M, extFloat80M, softfloat_status_t*);

// Three sweeps run in turn: the four binary operations, the square root, and then scale, round to
// integer, compare and extract, which go to the digest without a host comparison.
void x87_arithmetic(Rng& r, Digest& d, HostCheck& host) {
    (void)host; // without a host unit there is nothing to compare
    struct Op {
        Binary80 soft;
        x87::Op op;
        bool division;
    } ops[] = {{extF80_add, x87::Op::add, false},
               {extF80_sub, x87::Op::sub, false},
               {extF80_mul, x87::Op::mul, false},
               {extF80_div, x87::Op::div, true}};
    for (const Op& op : ops) {
        for (int i = 0; i < cases; ++i) {
            const uint16_t cw = random_cw(r);
            const Pair p = random_pair(r, op.division);
            // A new record for each case, so the flags belong to this operation alone.
            softfloat_status_t st = status_for_control_word(cw);
            const extFloat80M z = op.soft(p.a, p.b, &st);
            // The digest is fed before the host part can skip the case. A case left out of the
            // comparison still counts, and the digest is the same with or without the host unit.
            d.add(z);
            d.flags(st);
#if DRAVEL_HAVE_X87_ORACLE
            const x87::Result hw = x87::binary(op.op, cw, p.a, p.b);
            // The lambda repeats the operation on the host under another control word, which lets
            // the check tell whether this case belongs to a class where processors differ. Such a
            // case is dropped from the comparison.
            if (x87::exact_tiny_unmasked(cw, hw.sw,
                                         [&](uint16_t m) { return x87::binary(op.op, m, p.a, p.b).sw; }))
                continue;
            // Both flag words are cut to x87::sw_flags, because the host's status word also holds
            // condition codes and the stack top. The value is compared field by field as bits, so
            // NaN payloads and the sign of zero count.
            host.compare(z.significand == hw.st0.significand && z.sign_exponent == hw.st0.sign_exponent &&
                             (st.flags & x87::sw_flags) == (hw.sw & x87::sw_flags),
                         "80-bit arithmetic", p.a.significand, p.b.significand, cw);
#endif
        }
    }
    for (int i = 0; i < cases; ++i) {
        const uint16_t cw = random_cw(r);
        const extFloat80M a = random80(r);
        softfloat_status_t st = status_for_control_word(cw);
        const extFloat80M z = extF80_sqrt(a, &st);
        d.add(z);
        d.flags(st);
#if DRAVEL_HAVE_X87_ORACLE
        const x87::Result hw = x87::unary(x87::Op::sqrt, cw, a);
        if (x87::exact_tiny_unmasked(cw, hw.sw,
                                     [&](uint16_t m) { return x87::unary(x87::Op::sqrt, m, a).sw; }))
            continue;
        // There is one operand, so the message shows its significand as a and its sign and
        // exponent as b.
        host.compare(z.significand == hw.st0.significand && z.sign_exponent == hw.st0.sign_exponent &&
                         (st.flags & x87::sw_flags) == (hw.sw & x87::sw_flags),
                     "80-bit square root", a.significand, a.sign_exponent, cw);
#endif
    }
    for (int i = 0; i < cases; ++i) {
        const uint16_t cw = random_cw(r);
        const Pair p = random_pair(r, false);
        // The four calls below share this record, and its flags are digested once at the end.
        softfloat_status_t st = status_for_control_word(cw);
        // The scale's exponent runs from 0x3FF8 to 0x4010, about 2^-7 to 2^17. That covers scales
        // that truncate to zero as well as ones large enough to leave the 80-bit exponent range.
        d.add(extF80_scale(p.a, normal_at(r, r.between(0x3FF8, 0x4010)), &st));
        d.add(extF80_roundToInt(p.a, st.rounding_mode, r.chance(50), &st));
        d.add(uint64_t(extF80_compare(p.a, p.b, int(r.below(2)), &st)), 4);
        // extF80_extract returns the exponent and replaces its argument with the significand, so
        // it works on a copy, which is digested in a separate statement once it has been written.
        extFloat80M x = p.b;
        d.add(extF80_extract(&x, &st));
        d.add(x);
        d.flags(st);
    }
}

void x87_remainders(Rng& r, Digest& d, HostCheck&) {
    for (int i = 0; i < cases; ++i) {
        const uint16_t cw = random_cw(r);
        Pair p = random_pair(r, true);
        // This puts b from two exponents above a to 200 below it, so quotients go from a fraction
        // to about 2^200, well beyond what 64 bits can hold.
        if (r.chance(50)) p.b = normal_at(r, (p.a.sign_exponent & 0x7FFF) - r.between(-2, 200));
        softfloat_status_t st = status_for_control_word(cw);
        d.add(extF80_rem(p.a, p.b, &st));
        // z and q start at zero and are not reset between the two remainder calls, so what is
        // digested is defined even after a call that leaves them as they were.
        extFloat80M z{};
        unsigned long long q = 0;
        d.add(uint64_t(floatx80_remainder(p.a, p.b, z, q, &st)), 4);
        d.add(z);
        d.add(q, 8);
        d.add(uint64_t(floatx80_ieee754_remainder(p.a, p.b, z, q, &st)), 4);
        d.add(z);
        d.add(q, 8);
        d.flags(st);
    }
}

void x87_conversions(Rng& r, Digest& d, HostCheck&) {
    for (int i = 0; i < cases; ++i) {
        const uint16_t cw = random_cw(r);
        const extFloat80M a = r.chance(50) ? random80(r) : random_for_integer(r);
        softfloat_status_t st = status_for_control_word(cw);
        // Conversions to integers take their rounding mode as an argument. Passing the record's
        // mode makes them follow the control word, as the narrowing ones do through the record
        // itself; the r_minMag forms take no mode.
        const uint8_t mode = st.rounding_mode;
        const bool exact = r.chance(50);
        d.add(extF80_to_f16(a, &st), 2);
        d.add(extF80_to_f32(a, &st), 4);
        d.add(extF80_to_f64(a, &st), 8);
        d.add(extF80_to_f128(a, &st));
        d.add(uint64_t(extF80_to_i32(a, mode, exact, &st)), 4);
        d.add(uint64_t(extF80_to_i64(a, mode, exact, &st)), 8);
        d.add(extF80_to_ui32(a, mode, exact, &st), 4);
        d.add(extF80_to_ui64(a, mode, exact, &st), 8);
        d.add(uint64_t(extF80_to_i32_r_minMag(a, exact, &st)), 4);
        d.add(uint64_t(extF80_to_i64_r_minMag(a, exact, &st)), 8);
        d.flags(st);
        const int64_t n = random_i64(r);
        // One 64-bit draw feeds all four conversions, the 32-bit ones taking its low half. They
        // need no status record, since a 64-bit significand holds any of these integers exactly.
        d.add(i32_to_extF80(int32_t(n)));
        d.add(i64_to_extF80(n));
        d.add(ui32_to_extF80(uint32_t(n)));
        d.add(ui64_to_extF80(uint64_t(n)));
        // The record starts again here so that the flags of the narrowing conversions do not hide
        // those of the widening ones.
        st = status_for_control_word(cw);
        d.add(f32_to_extF80(random_f32(r), &st));
        d.add(f64_to_extF80(random_f64(r), &st));
        d.flags(st);
    }
}

// Left undefined, so that a type other than the two below fails to compile.
template <typename T> struct Sse;
template <> struct Sse<uint32_t> {
    // Names declared with one auto must have one type, so this line also requires the six
    // functions to share the signature that the table in sse_arithmetic_of stores.
    static constexpr auto add = f32_add, sub = f32_sub, mul = f32_mul, div = f32_div, min = f32_min,
                          max = f32_max;
    static constexpr auto sqrt = f32_sqrt;
    static constexpr auto mul_add = f32_mulAdd;
    static constexpr auto compare = f32_compare;
    static uint32_t random(Rng& r) { return random_f32(r); }
#if DRAVEL_HAVE_X87_ORACLE
    static constexpr auto host_add = host_addss, host_sub = host_subss, host_mul = host_mulss,
                          host_div = host_divss, host_sqrt = host_sqrtss;
#endif
};
template <> struct Sse<uint64_t> {
    static constexpr auto add = f64_add, sub = f64_sub, mul = f64_mul, div = f64_div, min = f64_min,
                          max = f64_max;
    static constexpr auto sqrt = f64_sqrt;
    static constexpr auto mul_add = f64_mulAdd;
    static constexpr auto compare = f64_compare;
    static uint64_t random(Rng& r) { return random_f64(r); }
#if DRAVEL_HAVE_X87_ORACLE
    static constexpr auto host_add = host_addsd, host_sub = host_subsd, host_mul = host_mulsd,
                          host_div = host_divsd, host_sqrt = host_sqrtsd;
#endif
};

template <typename T> void sse_arithmetic_of(Rng& r, Digest& d, HostCheck& host) {
    (void)host;
    using S = Sse<T>;
    using Binary = T (*)(T, T, softfloat_status_t*);
    struct Op {
        Binary soft;
#if DRAVEL_HAVE_X87_ORACLE
        // Null for min and max, which have no host function here and go to the digest alone.
        SseResult<T> (*hw)(uint32_t, T, T);
#endif
    } ops[] = {
#if DRAVEL_HAVE_X87_ORACLE
        {S::add, S::host_add},
        {S::sub, S::host_sub},
        {S::mul, S::host_mul},
        {S::div, S::host_div},
        {S::min, nullptr},
        {S::max, nullptr},
#else
        {S::add},
        {S::sub},
        {S::mul},
        {S::div},
        {S::min},
        {S::max},
#endif
    };
    for (const Op& op : ops) {
        for (int i = 0; i < cases; ++i) {
            const uint32_t mx = random_mxcsr(r);
            const T a = S::random(r), b = S::random(r);
            softfloat_status_t st = status_for_mxcsr(mx);
            const T z = op.soft(a, b, &st);
            d.add(z, sizeof(T));
            d.flags(st);
#if DRAVEL_HAVE_X87_ORACLE
            // Unmasked exceptions trap on the host; those settings are the sweeps' business.
            if (!op.hw || (mx & 0x1F80) != 0x1F80) continue;
            const SseResult<T> hw = op.hw(mx, a, b);
            // Results are compared as integers, so a NaN must match in its payload and a zero in
            // its sign. The library's flags are cut to the six exceptions, which is all that MXCSR
            // reports.
            host.compare(z == hw.value && (st.flags & 0x3F) == hw.flags,
                         sizeof(T) == 4 ? "single-precision arithmetic" : "double-precision arithmetic", a, b,
                         mx);
#endif
        }
    }
    for (int i = 0; i < cases; ++i) {
        const uint32_t mx = random_mxcsr(r);
        const T a = S::random(r);
        softfloat_status_t st = status_for_mxcsr(mx);
        const T z = S::sqrt(a, &st);
        d.add(z, sizeof(T));
        d.flags(st);
#if DRAVEL_HAVE_X87_ORACLE
        if ((mx & 0x1F80) != 0x1F80) continue;
        // The value is passed twice because the host function takes the root of its second
        // argument.
        const SseResult<T> hw = S::host_sqrt(mx, a, a);
        host.compare(z == hw.value && (st.flags & 0x3F) == hw.flags,
                     sizeof(T) == 4 ? "single-precision square root" : "double-precision square root", a, 0,
                     mx);
#endif
    }
    for (int i = 0; i < cases; ++i) {
        softfloat_status_t st = status_for_mxcsr(random_mxcsr(r));
        const T a = S::random(r), b = S::random(r), c = S::random(r);
        d.add(S::mul_add(a, b, c, uint8_t(r.below(4)), &st), sizeof(T));
        d.add(uint64_t(S::compare(a, b, r.chance(50), &st)), 4);
        d.flags(st);
    }
}

void sse_arithmetic(Rng& r, Digest& d, HostCheck& host) {
    // Both types draw from the same generator and feed the same digest, so the order of these two
    // calls is part of the recorded value.
    sse_arithmetic_of<uint32_t>(r, d, host);
    sse_arithmetic_of<uint64_t>(r, d, host);
}

void sse_conversions(Rng& r, Digest& d, HostCheck&) {
    for (int i = 0; i < cases; ++i) {
        softfloat_status_t st = status_for_mxcsr(random_mxcsr(r));
        // 0 to 4, one value more than the two-bit rounding field of MXCSR can hold, so the mode is
        // drawn apart from the record.
        const uint8_t mode = uint8_t(r.below(5));
        const bool exact = r.chance(50), saturate = r.chance(50);
        const uint32_t a = random_f32(r);
        const uint64_t b = random_f64(r);
        d.add(f32_to_f64(a, &st), 8);
        d.add(f32_to_f16(a, &st), 2);
        d.add(f64_to_f32(b, &st), 4);
        d.add(f64_to_f16(b, &st), 2);
        d.add(uint64_t(f32_to_i32(a, mode, exact, &st)), 4);
        d.add(uint64_t(f32_to_i64(a, mode, exact, &st)), 8);
        d.add(f32_to_ui32(a, mode, exact, &st), 4);
        d.add(f32_to_ui64(a, mode, exact, &st), 8);
        d.add(uint64_t(f32_to_i8(a, mode, exact, saturate, &st)), 1);
        d.add(f32_to_ui8(a, mode, exact, saturate, &st), 1);
        d.add(uint64_t(f32_to_i32_r_minMag(a, exact, saturate, &st)), 4);
        d.add(f32_to_ui64_r_minMag(a, exact, saturate, &st), 8);
        d.add(uint64_t(f64_to_i32(b, mode, exact, &st)), 4);
        d.add(uint64_t(f64_to_i64(b, mode, exact, &st)), 8);
        d.add(f64_to_ui32(b, mode, exact, &st), 4);
        d.add(f64_to_ui64(b, mode, exact, &st), 8);
        d.add(uint64_t(f64_to_i8(b, mode, exact, saturate, &st)), 1);
        d.add(uint64_t(f64_to_i64_r_minMag(b, exact, saturate, &st)), 8);
        d.add(f64_to_ui32_r_minMag(b, exact, saturate, &st), 4);
        d.flags(st);
        const int64_t n = random_i64(r);
        d.add(i32_to_f32(int32_t(n), &st), 4);
        d.add(i64_to_f32(n, &st), 4);
        d.add(ui32_to_f32(uint32_t(n), &st), 4);
        d.add(ui64_to_f32(uint64_t(n), &st), 4);
        d.add(i64_to_f64(n, &st), 8);
        d.add(ui64_to_f64(uint64_t(n), &st), 8);
        d.add(i32_to_f16(int32_t(n), &st), 2);
        d.add(ui64_to_f16(uint64_t(n), &st), 2);
        d.add(i32_to_f64(int32_t(n)), 8);
        d.add(ui32_to_f64(uint32_t(n)), 8);
        // The record was not reset after the first half, so this second flags word still carries
        // what the conversions to integers and between formats raised.
        d.flags(st);
    }
}

void sse_vector_extension(Rng& r, Digest& d, HostCheck&) {
    for (int i = 0; i < cases; ++i) {
        softfloat_status_t st = status_for_mxcsr(random_mxcsr(r));
        const uint32_t a = random_f32(r), b = random_f32(r);
        const uint64_t x = random_f64(r), y = random_f64(r);
        const uint8_t scale = uint8_t(r.below(16)), mode = uint8_t(r.below(5));
        // These values serve several operations: sign_control goes to getMant and range whole and
        // to minmax by its low bit, so changing its range affects all three.
        const int sign_control = int(r.below(4)), interval = int(r.below(4)), op = int(r.below(4));
        const bool exact = r.chance(50), flag = r.chance(50), other = r.chance(50);
        d.add(f32_roundToInt(a, scale, mode, exact, &st), 4);
        d.add(f32_getExp(a, &st), 4);
        d.add(f32_getMant(a, &st, sign_control, interval), 4);
        d.add(f32_scalef(a, b, &st), 4);
        d.add(f32_range(a, b, flag, other, sign_control, &st), 4);
        d.add(f32_minmax(a, b, op, sign_control & 1, flag, &st), 4);
        d.add(f32_frc(a, &st), 4);
        d.add(f64_roundToInt(x, scale, mode, exact, &st), 8);
        d.add(f64_getExp(x, &st), 8);
        d.add(f64_getMant(x, &st, sign_control, interval), 8);
        d.add(f64_scalef(x, y, &st), 8);
        d.add(f64_range(x, y, flag, other, sign_control, &st), 8);
        d.add(f64_minmax(x, y, op, sign_control & 1, flag, &st), 8);
        d.add(f64_frc(x, &st), 8);
        d.flags(st);
    }
}

void binary128(Rng& r, Digest& d, HostCheck&) {
    // 32, 64 and 80 are the precision codes that status_for_control_word also produces, and 113 is
    // the full quadruple-precision significand.
    static constexpr uint8_t widths[] = {32, 64, 80, 83, 113};
    for (int i = 0; i < cases; ++i) {
        softfloat_status_t st = status_for_control_word(random_cw(r));
        const uint128 a = random128(r), b = random128(r), c = random128(r);
        const extFloat80M x = random80(r);
        const uint8_t mode = uint8_t(r.below(5)), width = widths[r.below(5)];
        d.add(f128_add(a, b, mode, width, &st));
        d.add(f128_sub(a, b, mode, width, &st));
        d.add(f128_mul(a, b, mode, width, &st));
        d.add(f128_div(a, b, mode, width, &st));
        d.add(f128_mulAdd(a, b, c, uint8_t(r.below(4)), &st));
        d.add(f128_mul_by_extF80(a, x, mode, width, &st));
        d.add(f128_round(a, width, mode, &st));
        d.add(f128_to_extF80(a, int(r.between(-100, 100)), mode, &st));
        d.add(f128_to_f32(a, &st), 4);
        d.add(f128_to_f64(a, &st), 8);
        d.add(f32_to_f128(random_f32(r), &st));
        d.add(f64_to_f128(random_f64(r), &st));
        const int64_t n = random_i64(r);
        d.add(i32_to_f128(int32_t(n)));
        d.add(i64_to_f128(n));
        d.add(ui32_to_f128(uint32_t(n)));
        d.add(ui64_to_f128(uint64_t(n)));
        d.add(f128_mul_67_chop(a, b, &st));
        d.add(f128_mul_e67(a, b, &st));
        d.add(f128_add_67_chop(a, b, &st));
        d.add(f128_div_67_chop(a, b, &st));
        d.add(f128_add_64_ne(a, b, &st));
        d.add(f128_div_64_ne(a, b, &st));
        // The same name is called with an 80-bit and with a 128-bit second operand, so both forms
        // are covered.
        d.add(f128_mul_64_ne(a, x, &st));
        d.add(f128_mul_64_ne(a, b, &st));
        d.flags(st);
    }
}

void transcendentals(Rng& r, Digest& d, HostCheck&) {
    for (int i = 0; i < cases / 3; ++i) {
        softfloat_status_t st = status_for_control_word(random_cw(r));
        // Mostly the arguments each function is made for, now and then anything.
        const extFloat80M any = random80(r);
        // Exponents 0x3FC0 to 0x3FFE give magnitudes from 2^-63 to just below 1, the range in
        // which f2xm1 is defined.
        const extFloat80M small = r.chance(80) ? normal_at(r, r.between(0x3FC0, 0x3FFE)) : any;
        // The upper end, exponent 0x403E, lies at 2^63 and above, where the x87 trigonometric
        // instructions report an argument out of range instead of reducing it.
        const extFloat80M wide = r.chance(80) ? normal_at(r, r.between(0x3FA0, 0x403E)) : any;
        const extFloat80M y = r.chance(80) ? normal_at(r, r.between(0x3F00, 0x4100)) : random80(r);
        d.add(f2xm1(small, st));
        d.add(fpatan(wide, y, st));
        // The functions write their result over their argument, hence the copies of wide. c starts
        // at zero so that its digest is defined even if fsincos returns without writing it.
        extFloat80M s = wide, c{}, t = wide;
        d.add(uint64_t(fsin(s, st)), 4);
        d.add(s);
        // fsin has replaced s, so the argument is put back before fcos.
        s = wide;
        d.add(uint64_t(fcos(s, st)), 4);
        d.add(s);
        d.add(uint64_t(fsincos(wide, &s, &c, st)), 4);
        d.add(s);
        d.add(c);
        d.add(uint64_t(fptan(t, st)), 4);
        d.add(t);
        d.add(fyl2x(r.chance(80) ? normal_at(r, r.between(0x3F00, 0x4100)) : any, y, st));
        d.add(fyl2xp1(small, y, st));
        d.flags(st);
    }
}

struct Group {
    const char* name;
    void (*run)(Rng&, Digest&, HostCheck&);
    uint64_t seed;
    // The digest the group must give. Each group has its own generator and digest, so a change in
    // one operation disturbs the row of its own group and leaves the others.
    uint64_t recorded;
};

TEST(AcrossHosts, EveryGroupGivesTheRecordedDigest) {
    const Group groups[] = {
        {"80-bit arithmetic and square root", x87_arithmetic, 0xA1, 0x0190a1c842e16bea},
        {"80-bit remainders", x87_remainders, 0xA2, 0xf093f8de01d95be1},
        {"80-bit conversions", x87_conversions, 0xA3, 0x99f49a1683bd4cd9},
        {"single and double precision arithmetic", sse_arithmetic, 0xA4, 0xfe0dedbc72582c9b},
        {"single and double precision conversions", sse_conversions, 0xA5, 0xea1b636a3ece7b3c},
        {"vector-extension operations", sse_vector_extension, 0xA6, 0x419f95ed7c05ee0f},
        {"quadruple precision", binary128, 0xA7, 0x71487b66b3ed49a9},
        {"transcendental functions", transcendentals, 0xA8, 0xebca82f3e713042d},
    };
    HostCheck host;
    for (const Group& g : groups) {
        // The seed fills the low bits under a fixed pattern; group 0xA1 starts at
        // 0x5EED0000000000A1.
        Rng r(0x5EED000000000000ull | g.seed);
        Digest d;
        g.run(r, d, host);
        // The message prints the digest just computed in hexadecimal, the form used in the table.
        EXPECT_EQ(d.value(), g.recorded) << g.name << std::hex << ": 0x" << d.value();
    }
#if DRAVEL_HAVE_X87_ORACLE
    std::printf("%ld cases compared with the host's x87 and SSE units\n", host.compared);
    // This guards against a run in which the skips leave almost nothing compared. There are 50,000
    // candidates in 80-bit arithmetic and 100,000 in single and double precision before any case
    // is skipped.
    EXPECT_GT(host.compared, 10000);
    EXPECT_EQ(host.mismatches, 0) << host.first;
#endif
}

} // namespace
