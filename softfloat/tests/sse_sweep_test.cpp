// Single- and double-precision operations against the host's SSE, FMA, F16C and AVX-512 units, under every
// MXCSR setting the library reads: four rounding modes, denormals-are-zero, flush-to-zero, and the underflow
// and overflow masks. Operands are biased to the edges; seeds are fixed and printed.
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/sse_oracle.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#ifndef DRAVEL_SSE_CASES
// A short run divides this count by the 28 settings that settings() builds, so 20000 gives 714
// cases for a setting with share 1, 178 for share 4 and 89 for share 8. A count below 224 leaves
// the settings of share 8 with no cases, since 223 / 28 is 7 and 7 / 8 is 0.
#define DRAVEL_SSE_CASES 20000 // per operation, spread over every setting
#endif
#ifndef DRAVEL_SSE_CHUNKS
// Number of gtest cases made for each operation, each with its own seed. In a slow run the chunks
// divide the count between them; in a short run each chunk goes through the whole spread again
// with different operands.
#define DRAVEL_SSE_CHUNKS 1
#endif

// The host instructions exist on x86-64 only; elsewhere the table rows and the recorded digests carry the
// check.
#if defined(__x86_64__)

namespace {

using namespace dravel;
using namespace dravel::sse;
using dravel::testing::Rng;

// ---- Operands ----

template <int Frac, int MaxExp> uint64_t edge_float(Rng& r) {
    // Builds a floating-point encoding from sign, exponent field and fraction, each drawn
    // separately so that rare boundary patterns meet often. It is instantiated for single (23,
    // 0xFF) and double (52, 0x7FF), and the Frac == 23 tests choose the exponent width, 8 or 11,
    // which puts the sign at bit 31 or bit 63.
    const uint64_t frac_mask = (uint64_t(1) << Frac) - 1;
    const int bias = MaxExp >> 1;
    uint64_t sign = uint64_t(r.chance(50)) << (Frac + (Frac == 23 ? 8 : 11));
    // About three values in ten come from the shared random generators instead of the exponent and
    // fraction cases below.
    if (r.chance(30)) {
        return Frac == 23 ? sign | dravel::testing::random_f32(r) : sign | dravel::testing::random_f64(r);
    }
    // Negative entries count down from the all-ones exponent: in single precision -1 becomes 255 -
    // 1 = 254, the largest finite exponent, while 0 selects zeros and subnormals.
    static constexpr int exps_from_edge[] = {0, 1, 2, 3, -1, -2, -3};
    int64_t e;
    switch (r.below(4)) {
    case 0:
        e = exps_from_edge[r.below(7)];
        e = e < 0 ? MaxExp + e : e;
        break;
    case 1:
        // Exponents near the bias give magnitudes around 1.0, where sums cancel and conversions to
        // integer meet the fractions next to 0 and 1.
        e = bias + r.between(-3, 3);
        break;
    case 2:
        e = r.between(0, MaxExp);
        break;
    default:
        // Bounds of 1 and MaxExp - 1 keep this case to normal numbers, with neither subnormals nor
        // infinities and NaNs.
        e = r.between(1, MaxExp - 1);
        break;
    }
    uint64_t frac;
    switch (r.below(8)) {
    case 0:
        // A zero fraction gives an exact power of two, or a zero or an infinity when the exponent
        // field is 0 or all ones.
        frac = 0;
        break;
    case 1:
        // An all-ones fraction is the last value before the next exponent, so rounding it up
        // carries into the exponent field.
        frac = frac_mask;
        break;
    case 2:
        frac = uint64_t(1) << r.below(Frac);
        break;
    case 3:
        // Leaves a run of ones at the low end: a shift of 20 in single precision gives 0x7FFFFF >>
        // 20 = 7, the three lowest bits.
        frac = frac_mask >> r.below(Frac);
        break;
    case 4:
        // Keeps the top n fraction bits and clears the rest. With n = 3 in single precision the
        // mask 0x7FFFFF >> 3 covers bits 0 to 19, so bits 20 to 22 survive. Such short
        // significands make exact products and exact ties likely.
        frac = (r.next() & frac_mask) & ~(frac_mask >> r.between(1, Frac));
        break; // few significant bits
    case 5:
        // With the lowest bit set the significand uses the full precision, so most results built
        // from it are inexact.
        frac = (r.next() & frac_mask) | 1;
        break;
    default:
        frac = r.next() & frac_mask;
        break;
    }
    return sign | uint64_t(e) << Frac | frac;
}

// Random sign and fraction under a chosen exponent field. The field is clamped to 0 through MaxExp
// - 1, so callers may pass a target outside the format: 300 becomes 254 in single precision and
// -40 becomes 0. Infinities and NaNs therefore do not come from here, but zeros and subnormals do.
template <int Frac, int MaxExp> uint64_t with_exponent(Rng& r, int64_t e) {
    const uint64_t frac_mask = (uint64_t(1) << Frac) - 1;
    if (e < 0) e = 0;
    if (e > MaxExp - 1) e = MaxExp - 1;
    // The first form is a run of n ones at the top of the fraction: n = 0 gives a zero fraction
    // and n = Frac a full one, because the shifted mask is then 0. The other form is plain random
    // bits.
    uint64_t frac = r.chance(30) ? frac_mask & ~(frac_mask >> r.between(0, Frac)) : r.next() & frac_mask;
    return uint64_t(r.chance(50)) << (Frac + (Frac == 23 ? 8 : 11)) | uint64_t(e) << Frac | frac;
}

// A second operand placed against the first: close exponents (cancellation, alignment ties), the same
// magnitude, or exponents whose sum or difference sits at the overflow and underflow thresholds.
template <int Frac, int MaxExp> uint64_t partner(Rng& r, uint64_t a) {
    const int bias = MaxExp >> 1;
    // Masking with MaxExp drops the sign bit that lies just above the exponent, leaving the biased
    // field alone.
    int64_t ea = int64_t((a >> Frac) & uint64_t(MaxExp));
    switch (r.below(6)) {
    case 0:
    case 1:
        // Two of the six cases ignore the first operand, so unrelated pairs, including those with
        // NaNs and infinities, stay common.
        return edge_float<Frac, MaxExp>(r);
    case 2:
        // The distance runs slightly past the width of the significand. At 24 or more places in
        // single precision the smaller operand lies below the larger one's last bit and affects a
        // sum only through rounding.
        return with_exponent<Frac, MaxExp>(r, ea + r.between(-Frac - 3, Frac + 3));
    case 3: {
        // Flipping the sign half of the time makes the same pair cancel to zero in either an
        // addition or a subtraction.
        uint64_t b = a ^ (r.chance(50) ? uint64_t(1) << (Frac + (Frac == 23 ? 8 : 11)) : 0);
        // The offset is added to the encoding, so it moves to a neighbouring value even across an
        // exponent: 0x3F800000 - 1 is 0x3F7FFFFF, the value just below 1.0. Going below an
        // encoding of 0 wraps through all 64 bits, and single-precision users then take the low
        // 32.
        return r.chance(50) ? b + uint64_t(r.between(-2, 2)) : b;
    }
    case 4: {
        // Targets are exponent fields wanted for the result. Zero and below mean a subnormal:
        // field -23 in single precision stands for 2^-150, half of the smallest subnormal 2^-149,
        // which is where rounding decides between zero and that subnormal. The entries beside it
        // lie on either side of that point.
        static constexpr int64_t targets[] = {0, 1, -1, 2, -Frac, -Frac - 1, -Frac + 1};
        int64_t t = r.chance(50) ? targets[r.below(7)] : MaxExp - 1 + r.between(-2, 1);
        // A product has a field of about ea + eb - bias, so eb = t - ea + bias aims it at t. With
        // ea = 100 and t = 0 in single precision, eb is 27 and 100 + 27 - 127 is 0. The last
        // random term allows for the carry when the significands multiply to 2 or more. If eb
        // falls outside the format, the clamp in with_exponent leaves the product short of the
        // target.
        return with_exponent<Frac, MaxExp>(r, t - ea + bias + r.between(-1, 1)); // product edge
    }
    default: {
        static constexpr int64_t targets[] = {0, 1, -1, 2, -Frac, -Frac - 1};
        int64_t t = r.chance(50) ? targets[r.below(6)] : MaxExp - 1 + r.between(-2, 1);
        // A quotient has a field of about ea - eb + bias, so the equation is solved for the
        // divisor: ea = 200 and t = 254 give eb = 73, and 200 - 73 + 127 is 254 again.
        return with_exponent<Frac, MaxExp>(r, ea - t + bias + r.between(-1, 1)); // quotient edge
    }
    }
}

uint64_t edge32(Rng& r) {
    return edge_float<23, 0xFF>(r);
}
uint64_t edge64(Rng& r) {
    return edge_float<52, 0x7FF>(r);
}
uint64_t partner32(Rng& r, uint64_t a) {
    return partner<23, 0xFF>(r, a);
}
uint64_t partner64(Rng& r, uint64_t a) {
    return partner<52, 0x7FF>(r, a);
}

// Yields a 32-bit pattern zero-extended to 64 bits. The same pattern serves signed and unsigned
// conversions, and the rows that want a signed value cast it themselves.
uint64_t edge_i32(Rng& r) {
    switch (r.below(5)) {
    case 0:
        // The sum is done in unsigned arithmetic and gives 0x80000000 and the values just above
        // it, the most negative signed integers.
        return uint32_t(INT32_MIN) + uint32_t(r.below(3));
    case 1:
        // INT32_MAX needs 31 significant bits, so a conversion to single precision has to round
        // it, up to 2^31 under round-to-nearest.
        return uint32_t(INT32_MAX - int32_t(r.below(3)));
    case 2:
        // Neighbours of powers of two from 2^23 up lie where single precision stops holding every
        // integer: 2^24 + 1 falls exactly between 16777216 and 16777218 and tests the tie rule.
        return uint32_t((uint32_t(1) << r.between(23, 31)) + uint32_t(r.between(-2, 2)));
    default:
        return uint32_t(r.next() >> r.below(32));
    }
}
uint64_t edge_i64(Rng& r) {
    // Sign extension turns a 32-bit edge such as 0x80000000 into -2147483648 as a 64-bit operand,
    // so small negative magnitudes occur as well.
    if (r.chance(30)) return uint64_t(int64_t(int32_t(edge_i32(r))));
    // The same idea for double precision, where 2^53 + 1 is the first integer that needs rounding.
    // Unsigned arithmetic keeps the sum defined when the shift reaches bit 63.
    if (r.chance(30)) return (uint64_t(1) << r.between(52, 63)) + uint64_t(r.between(-3, 3));
    return uint64_t(dravel::testing::random_i64(r));
}

// ---- Host instructions ----

using HostFn = Host (*)(uint64_t a, uint64_t b, uint64_t c, uint32_t mx);
using SoftFn = uint64_t (*)(uint64_t a, uint64_t b, uint64_t c, softfloat_status_t* st);

// Ends the asm statements below. The store must come before the reload, because loading the
// default value would wipe the flags the instruction has just raised. Both sit in the same
// statement as the tested instruction, so the compiler cannot place other floating-point work
// under the test's rounding mode or masks.
#define DRAVEL_ASM_TAIL "\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
// Memory inputs shared by the asm statements, since LDMXCSR takes its operand from memory. The
// macro uses whatever mx is in scope, which inside the lambdas is their own parameter.
#define DRAVEL_ASM_IN [m] "m"(mx), [d] "m"(default_mxcsr_v)

// Operand images are moved as bits: a signalling NaN must reach the instruction unchanged.
template <typename T> T load(uint64_t bits) {
    // Copies the first sizeof(T) bytes, which on little-endian x86 are the low ones, so a float
    // takes bits 0 to 31 and ignores anything above them.
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// x op= y; the square roots and conversions read y (b) only.
#define DRAVEL_FBIN2(fname, T, S, insn)                                                                      \
    Host fname(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {                                              \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = load<T>(a);                                                                                \
            S y = load<S>(b);                                                                                \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x]" DRAVEL_ASM_TAIL                               \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [y] "x"(y), DRAVEL_ASM_IN);                                                       \
            h.value = bits_of(x);                                                                            \
        });                                                                                                  \
    }
// Shorthand for instructions whose source and destination have the same type. The two conversions
// between single and double need the longer form, because the source must be loaded with its own
// width.
#define DRAVEL_FBIN(fname, T, insn) DRAVEL_FBIN2(fname, T, T, insn)
// AT&T syntax puts the destination last, so x, loaded from a, is the left operand. The order
// matters for SUB and DIV, and also for MIN and MAX, which return the second operand when either
// one is a NaN or both are zeros.
DRAVEL_FBIN(host_addss, float, "addss")
DRAVEL_FBIN(host_subss, float, "subss")
DRAVEL_FBIN(host_mulss, float, "mulss")
DRAVEL_FBIN(host_divss, float, "divss")
DRAVEL_FBIN(host_minss, float, "minss")
DRAVEL_FBIN(host_maxss, float, "maxss")
DRAVEL_FBIN(host_addsd, double, "addsd")
DRAVEL_FBIN(host_subsd, double, "subsd")
DRAVEL_FBIN(host_mulsd, double, "mulsd")
DRAVEL_FBIN(host_divsd, double, "divsd")
DRAVEL_FBIN(host_minsd, double, "minsd")
DRAVEL_FBIN(host_maxsd, double, "maxsd")
DRAVEL_FBIN(host_sqrtss, float, "sqrtss")
DRAVEL_FBIN(host_sqrtsd, double, "sqrtsd")
DRAVEL_FBIN2(host_cvtss2sd, double, float, "cvtss2sd")
DRAVEL_FBIN2(host_cvtsd2ss, float, double, "cvtsd2ss")
template <int Imm> Host host_cmpss(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {
    // The predicate is a template parameter because the instruction encodes it as an immediate,
    // which the "i" constraint accepts only as a compile-time constant. The lambda's mx hides the
    // outer one, so the asm loads the value that run passes in.
    return run(mx, [&](Host& h, uint32_t mx) {
        float x = load<float>(a), y = load<float>(b);
        asm volatile("ldmxcsr %[m]\n\tcmpss %[i], %[y], %[x]" DRAVEL_ASM_TAIL
                     : [x] "+x"(x), [o] "=m"(h.mxcsr)
                     : [y] "x"(y), [i] "i"(Imm), DRAVEL_ASM_IN);
        // The result is a mask of all ones or all zeros, and all ones is a NaN when seen as a
        // float, so it is handed on as bits and not as a number.
        h.value = bits_of(x);
    });
}
template <int Imm> Host host_cmpsd(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {
    // Double-precision twin of host_cmpss, with a mask 64 bits wide.
    return run(mx, [&](Host& h, uint32_t mx) {
        double x = load<double>(a), y = load<double>(b);
        asm volatile("ldmxcsr %[m]\n\tcmpsd %[i], %[y], %[x]" DRAVEL_ASM_TAIL
                     : [x] "+x"(x), [o] "=m"(h.mxcsr)
                     : [y] "x"(y), [i] "i"(Imm), DRAVEL_ASM_IN);
        h.value = bits_of(x);
    });
}

// COMISS/UCOMISS: ZF, PF and CF packed as bits 0, 1 and 2.
#define DRAVEL_COMI(fname, T, insn)                                                                          \
    Host fname(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {                                              \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = load<T>(a), y = load<T>(b);                                                                \
            uint8_t z, p, c;                                                                                 \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x]" DRAVEL_ASM_TAIL                               \
                         "\n\tsetz %[z]\n\tsetp %[p]\n\tsetc %[c]"                                           \
                         : [o] "=m"(h.mxcsr), [z] "=&r"(z), [p] "=&r"(p), [c] "=&r"(c)                       \
                         : [x] "x"(x), [y] "x"(y), DRAVEL_ASM_IN                                             \
                         : "cc");                                                                            \
            h.value = uint64_t(z | p << 1 | c << 2);                                                         \
        });                                                                                                  \
    }
// The SETcc instructions can follow the shared tail because STMXCSR and LDMXCSR leave EFLAGS
// alone. An unordered pair sets all three flags and gives 7, less gives 4, equal gives 1 and
// greater gives 0, the same codes that comi_bits produces.
DRAVEL_COMI(host_comiss, float, "comiss")
DRAVEL_COMI(host_ucomiss, float, "ucomiss")
DRAVEL_COMI(host_comisd, double, "comisd")
DRAVEL_COMI(host_ucomisd, double, "ucomisd")

// Fused multiply-add, a * b + c in the four sign forms.
#define DRAVEL_FMA(fname, T, insn)                                                                           \
    Host fname(uint64_t a, uint64_t b, uint64_t c, uint32_t mx) {                                            \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = load<T>(c), y = load<T>(a), z = load<T>(b);                                                \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[z], %[y], %[x]" DRAVEL_ASM_TAIL                         \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [y] "x"(y), [z] "x"(z), DRAVEL_ASM_IN);                                           \
            h.value = bits_of(x);                                                                            \
        });                                                                                                  \
    }
DRAVEL_FMA(host_vfmadd_ss, float, "vfmadd231ss")
DRAVEL_FMA(host_vfmsub_ss, float, "vfmsub231ss")
DRAVEL_FMA(host_vfnmadd_ss, float, "vfnmadd231ss")
DRAVEL_FMA(host_vfnmsub_ss, float, "vfnmsub231ss")
DRAVEL_FMA(host_vfmadd_sd, double, "vfmadd231sd")
DRAVEL_FMA(host_vfmsub_sd, double, "vfmsub231sd")
DRAVEL_FMA(host_vfnmadd_sd, double, "vfnmadd231sd")
DRAVEL_FMA(host_vfnmsub_sd, double, "vfnmsub231sd")

// Floating point to an integer register.
#define DRAVEL_TO_INT(fname, T, R, insn)                                                                     \
    Host fname(uint64_t, uint64_t b, uint64_t, uint32_t mx) {                                                \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T y = load<T>(b);                                                                                \
            R r;                                                                                             \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[r]" DRAVEL_ASM_TAIL                               \
                         : [r] "=&r"(r), [o] "=m"(h.mxcsr)                                                   \
                         : [y] "x"(y), DRAVEL_ASM_IN);                                                       \
            h.value = uint64_t(r);                                                                           \
        });                                                                                                  \
    }
DRAVEL_TO_INT(host_cvtss2si, float, uint32_t, "cvtss2si")
DRAVEL_TO_INT(host_cvttss2si, float, uint32_t, "cvttss2si")
DRAVEL_TO_INT(host_cvtss2si64, float, uint64_t, "cvtss2si")
DRAVEL_TO_INT(host_cvttss2si64, float, uint64_t, "cvttss2si")
DRAVEL_TO_INT(host_cvtsd2si, double, uint32_t, "cvtsd2si")
DRAVEL_TO_INT(host_cvttsd2si, double, uint32_t, "cvttsd2si")
DRAVEL_TO_INT(host_cvtsd2si64, double, uint64_t, "cvtsd2si")
DRAVEL_TO_INT(host_cvttsd2si64, double, uint64_t, "cvttsd2si")
DRAVEL_TO_INT(host_vcvtss2usi, float, uint32_t, "vcvtss2usi")
DRAVEL_TO_INT(host_vcvttss2usi, float, uint32_t, "vcvttss2usi")
DRAVEL_TO_INT(host_vcvtsd2usi64, double, uint64_t, "vcvtsd2usi")
DRAVEL_TO_INT(host_vcvtss2usi64, float, uint64_t, "vcvtss2usi")
DRAVEL_TO_INT(host_vcvttss2usi64, float, uint64_t, "vcvttss2usi")
DRAVEL_TO_INT(host_vcvtsd2usi, double, uint32_t, "vcvtsd2usi")
DRAVEL_TO_INT(host_vcvttsd2usi, double, uint32_t, "vcvttsd2usi")
DRAVEL_TO_INT(host_vcvttsd2usi64, double, uint64_t, "vcvttsd2usi")

// An integer register to floating point: `instruction` with its operands, %[r] the integer and %[x] the
// destination.
#define DRAVEL_FROM_INT_AS(fname, T, R, instruction)                                                         \
    Host fname(uint64_t, uint64_t b, uint64_t, uint32_t mx) {                                                \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = T(0);                                                                                      \
            R r = R(b);                                                                                      \
            asm volatile("ldmxcsr %[m]\n\t" instruction DRAVEL_ASM_TAIL                                      \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [r] "r"(r), DRAVEL_ASM_IN);                                                       \
            h.value = bits_of(x);                                                                            \
        });                                                                                                  \
    }
// The VEX encodings take the upper lanes from a second source, here the destination itself.
#define DRAVEL_FROM_INT(fname, T, R, insn) DRAVEL_FROM_INT_AS(fname, T, R, insn " %[r], %[x], %[x]")
DRAVEL_FROM_INT(host_vcvtsi2ss, float, uint32_t, "vcvtsi2ssl")
DRAVEL_FROM_INT(host_vcvtsi2ss64, float, uint64_t, "vcvtsi2ssq")
DRAVEL_FROM_INT(host_vcvtsi2sd, double, uint32_t, "vcvtsi2sdl")
DRAVEL_FROM_INT(host_vcvtsi2sd64, double, uint64_t, "vcvtsi2sdq")
DRAVEL_FROM_INT(host_vcvtusi2ss, float, uint32_t, "vcvtusi2ssl")
DRAVEL_FROM_INT(host_vcvtusi2sd64, double, uint64_t, "vcvtusi2sdq")
DRAVEL_FROM_INT(host_vcvtusi2ss64, float, uint64_t, "vcvtusi2ssq")
DRAVEL_FROM_INT(host_vcvtusi2sd, double, uint32_t, "vcvtusi2sdl")

// The legacy SSE encodings, which every x86-64 processor has: the destination is also the source of the
// upper lanes.
#define DRAVEL_FROM_INT_SSE(fname, T, R, insn) DRAVEL_FROM_INT_AS(fname, T, R, insn " %[r], %[x]")
DRAVEL_FROM_INT_SSE(host_cvtsi2ss, float, uint32_t, "cvtsi2ssl")
DRAVEL_FROM_INT_SSE(host_cvtsi2ss64, float, uint64_t, "cvtsi2ssq")
DRAVEL_FROM_INT_SSE(host_cvtsi2sd, double, uint32_t, "cvtsi2sdl")
DRAVEL_FROM_INT_SSE(host_cvtsi2sd64, double, uint64_t, "cvtsi2sdq")

// VCVTPS2PH with the rounding taken from MXCSR (immediate bit 2).
Host host_vcvtps2ph(uint64_t, uint64_t b, uint64_t, uint32_t mx) {
    // The instruction is a packed one that converts four lanes at once; only lane 0 carries the
    // operand.
    return run(mx, [&](Host& h, uint32_t mx) {
        float y = load<float>(b);
        float x;
        asm volatile("ldmxcsr %[m]\n\tvcvtps2ph $4, %[y], %[x]" DRAVEL_ASM_TAIL
                     : [x] "=x"(x), [o] "=m"(h.mxcsr)
                     : [y] "x"(y), DRAVEL_ASM_IN);
        // Two half-precision results share the low 32 bits of the register, so the mask keeps lane
        // 0 and drops its neighbour.
        h.value = bits_of(x) & 0xFFFF;
    });
}

// The AVX-512 half-precision conversions from single and double precision.
#define DRAVEL_TO_HALF(fname, S, insn)                                                                       \
    Host fname(uint64_t, uint64_t b, uint64_t, uint32_t mx) {                                                \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            S y = load<S>(b);                                                                                \
            float x = 0;                                                                                     \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x], %[x]" DRAVEL_ASM_TAIL                         \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [y] "x"(y), DRAVEL_ASM_IN);                                                       \
            h.value = bits_of(x) & 0xFFFF;                                                                   \
        });                                                                                                  \
    }
// These scalar forms write 16 bits and take the rest of the register from their first source, here
// the zeroed x, so the value is cut to 16 bits before the comparison.
DRAVEL_TO_HALF(host_vcvtss2sh, float, "vcvtss2sh")
DRAVEL_TO_HALF(host_vcvtsd2sh, double, "vcvtsd2sh")

// AVX-512 scalar forms: dst = op(src1 = a, src2 = b); the unary ones read b only.
#define DRAVEL_AVX_IMM(fname, T, insn, imm)                                                                  \
    Host fname(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {                                              \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = load<T>(a), y = load<T>(b);                                                                \
            asm volatile("ldmxcsr %[m]\n\t" insn " $" #imm ", %[y], %[x], %[x]" DRAVEL_ASM_TAIL              \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [y] "x"(y), DRAVEL_ASM_IN);                                                       \
            h.value = bits_of(x);                                                                            \
        });                                                                                                  \
    }
#define DRAVEL_AVX_BIN(fname, T, insn)                                                                       \
    Host fname(uint64_t a, uint64_t b, uint64_t, uint32_t mx) {                                              \
        return run(mx, [&](Host& h, uint32_t mx) {                                                           \
            T x = load<T>(a), y = load<T>(b);                                                                \
            asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x], %[x]" DRAVEL_ASM_TAIL                         \
                         : [x] "+x"(x), [o] "=m"(h.mxcsr)                                                    \
                         : [y] "x"(y), DRAVEL_ASM_IN);                                                       \
            h.value = bits_of(x);                                                                            \
        });                                                                                                  \
    }
DRAVEL_AVX_IMM(host_vrndscaless_04, float, "vrndscaless", 0x04)
DRAVEL_AVX_IMM(host_vrndscaless_34, float, "vrndscaless", 0x34)
DRAVEL_AVX_IMM(host_vrndscaless_0c, float, "vrndscaless", 0x0C)
DRAVEL_AVX_IMM(host_vrndscaless_f1, float, "vrndscaless", 0xF1)
DRAVEL_AVX_IMM(host_vrndscaless_a0, float, "vrndscaless", 0xA0)
DRAVEL_AVX_IMM(host_vrndscalesd_24, double, "vrndscalesd", 0x24)
DRAVEL_AVX_BIN(host_vgetexpss, float, "vgetexpss")
DRAVEL_AVX_BIN(host_vgetexpsd, double, "vgetexpsd")
DRAVEL_AVX_IMM(host_vgetmantss_0, float, "vgetmantss", 0x00)
DRAVEL_AVX_IMM(host_vgetmantss_1, float, "vgetmantss", 0x01)
DRAVEL_AVX_IMM(host_vgetmantss_2, float, "vgetmantss", 0x02)
DRAVEL_AVX_IMM(host_vgetmantss_3, float, "vgetmantss", 0x03)
DRAVEL_AVX_IMM(host_vgetmantss_4, float, "vgetmantss", 0x04)
DRAVEL_AVX_IMM(host_vgetmantss_9, float, "vgetmantss", 0x09)
DRAVEL_AVX_IMM(host_vgetmantsd_d, double, "vgetmantsd", 0x0D)
DRAVEL_AVX_BIN(host_vscalefss, float, "vscalefss")
DRAVEL_AVX_BIN(host_vscalefsd, double, "vscalefsd")
DRAVEL_AVX_IMM(host_vrangess_0, float, "vrangess", 0x00)
DRAVEL_AVX_IMM(host_vrangess_1, float, "vrangess", 0x01)
DRAVEL_AVX_IMM(host_vrangess_2, float, "vrangess", 0x02)
DRAVEL_AVX_IMM(host_vrangess_3, float, "vrangess", 0x03)
DRAVEL_AVX_IMM(host_vrangess_5, float, "vrangess", 0x05)
DRAVEL_AVX_IMM(host_vrangess_a, float, "vrangess", 0x0A)
DRAVEL_AVX_IMM(host_vrangess_f, float, "vrangess", 0x0F)
DRAVEL_AVX_IMM(host_vrangesd_7, double, "vrangesd", 0x07)

// ---- Library side ----

inline uint32_t f(uint64_t v) {
    // Takes the low 32 bits of an operand image, the same bits that load<float> gives the host.
    // Both sides therefore see one operand even when partner has carried or borrowed past bit 31.
    return uint32_t(v);
}

// Turns a compare result into the mask that CMPSS or CMPSD writes for predicate Imm. Predicates 4
// to 6 are plain negations of 0 to 2, so they hold for unordered operands: with a NaN and Imm = 5,
// lt is false and the mask is all ones. A result of greater matches none of the three flags.
template <int Imm, typename T> uint64_t cmp_mask(int r) {
    bool lt = r == compare_less, eq = r == compare_equal, un = r == compare_unordered;
    bool v = false;
    switch (Imm) {
    case 0:
        v = eq;
        break;
    case 1:
        v = lt;
        break;
    case 2:
        v = lt || eq;
        break;
    case 3:
        v = un;
        break;
    case 4:
        v = !eq;
        break;
    case 5:
        v = !lt;
        break;
    case 6:
        v = !(lt || eq);
        break;
    default:
        v = !un;
        break;
    }
    // The mask is as wide as T and zero-extended: 0xFFFFFFFF for single precision, and all 64 bits
    // for double.
    return v ? uint64_t(T(~T(0))) : 0;
}
// Equal, unordered, not-equal and ordered raise the invalid flag for signalling NaNs only. The
// less-than family and its negations raise it for quiet NaNs too, so the library has to be told
// which kind it is asked for.
constexpr bool quiet_predicate(int imm) {
    return imm == 0 || imm == 3 || imm == 4 || imm == 7;
}
// Same signature as the SOFT lambdas, so the table can hold it beside them; the unnamed third
// operand is unused.
template <int Imm> uint64_t soft_cmpss(uint64_t a, uint64_t b, uint64_t, softfloat_status_t* st) {
    return cmp_mask<Imm, uint32_t>(f32_compare(f(a), f(b), quiet_predicate(Imm), st));
}
template <int Imm> uint64_t soft_cmpsd(uint64_t a, uint64_t b, uint64_t, softfloat_status_t* st) {
    return cmp_mask<Imm, uint64_t>(f64_compare(a, b, quiet_predicate(Imm), st));
}
// Packs the library's compare result the way DRAVEL_COMI packs the host flags: ZF is 1, PF is 2
// and CF is 4. Unordered sets all three, hence 7, and greater falls through to 0.
uint64_t comi_bits(int r) {
    switch (r) {
    case compare_unordered:
        return 7;
    case compare_less:
        return 4;
    case compare_equal:
        return 1;
    default:
        return 0;
    }
}

// ---- The table ----

// Operand kinds; the narrowing conversions get most of their operands near the target format's range.
enum class In { f32, f64, i32, i64, f32_near16, f64_near16, f64_near32 };

// One row of the sweep: an instruction on the host and the library call that must agree with it,
// sharing the operand order a, b, c. The in field selects how operands are generated. The last two
// members have defaults, so a row names them only when some of its cases must be skipped.
struct Operation {
    const char* name;
    HostFn host;
    SoftFn soft;
    In in;
    int operands; // 1: b only, 2: a and b, 3: a, b and c
    bool (*available)();
    // A class of operands and settings on which processors differ: the sweep counts such cases and skips
    // them, and golden rows hold the answer.
    bool (*processor_dependent)(uint64_t b, uint32_t mx) = nullptr;
    // Printed after the count of skipped cases to say what they were; it is empty for rows without
    // a predicate.
    const char* dependent_class = "";
};

// A half-precision conversion that traps on an unmasked underflow: processors differ in the flags they
// report at the trap (inexact by the 11-bit significand alone, or also for every denormal source).
bool half_trap(uint64_t b, uint32_t mx) {
    // Dropping the sign lets a single threshold serve both positive and negative operands.
    const uint32_t magnitude = uint32_t(b) & 0x7FFFFFFF;
    // Below 0x00800000 the source is subnormal, and with denormals-are-zero (bit 0x40) it counts
    // as zero, so it cannot underflow.
    const bool zeroed = magnitude < 0x00800000 && (mx & 0x40);
    // 0x38800000 is 2^-14 (field 113, and 113 - 127 is -14), the smallest normal half. The test
    // looks at the operand before rounding, so 0x387FFFFF is included although it can round up to
    // 2^-14. With underflow masked (bit 0x0800 set) nothing traps and the case is kept.
    return !(mx & 0x0800) && magnitude && magnitude < 0x38800000 && !zeroed;
}
// The same test for a double source: 0x3F10000000000000 is again 2^-14, as field 1009 less the
// bias 1023 is -14, and subnormals end at 0x0010000000000000.
bool half_trap64(uint64_t b, uint32_t mx) {
    const uint64_t magnitude = b & 0x7FFFFFFFFFFFFFFFull;
    const bool zeroed = magnitude < 0x0010000000000000ull && (mx & 0x40);
    return !(mx & 0x0800) && magnitude && magnitude < 0x3F10000000000000ull && !zeroed;
}

// For rows that need nothing beyond SSE and SSE2, which belong to the x86-64 baseline.
bool always() {
    return true;
}
bool has_avx() {
    return dravel::testing::cpu_features().avx;
}
bool has_fma() {
    return dravel::testing::cpu_features().fma;
}
bool has_f16c() {
    return dravel::testing::cpu_features().f16c;
}
// The foundation subset covers the unsigned conversions and the VRNDSCALE, VGETEXP, VGETMANT and
// VSCALEF scalar rows. VRANGE needs the DQ extension, and the conversions to half from a scalar
// source need FP16, so these have their own checks.
bool has_avx512() {
    return dravel::testing::cpu_features().avx512f;
}
bool has_avx512dq() {
    return dravel::testing::cpu_features().avx512dq;
}
bool has_avx512fp16() {
    return dravel::testing::cpu_features().avx512fp16;
}

// Wraps a library call in a lambda without captures, which converts to the plain function pointer
// SoftFn. The expression may use a, b, c and st by name, and the void casts quiet the warnings for
// those it leaves out.
#define SOFT(expr)                                                                                           \
    [](uint64_t a, uint64_t b, uint64_t c, softfloat_status_t* st) -> uint64_t {                             \
        (void)a;                                                                                             \
        (void)b;                                                                                             \
        (void)c;                                                                                             \
        (void)st;                                                                                            \
        return expr;                                                                                         \
    }

// The table lives in a function-local static that is not changed after it is built, because Chunk
// keeps pointers to its rows and the test derives a seed from a row's position. Adding a row
// anywhere but at the end therefore changes the random operands of the rows after it.
const std::vector<Operation>& operations() {
    // Library arguments must repeat the host immediate. VRNDSCALE keeps the fraction bit count in
    // its high four bits, so 0x34 passes 3 and 0xF1 passes 15 with rounding down; bit 3, as in
    // 0x0C, silences inexact. VGETMANT 0x09 splits into sign control 2 and interval 1. VRANGE 0x0A
    // means minimum, by absolute value, sign control 2. Casts to uint32_t stop a negative 32-bit
    // result from being sign-extended, since the host side zero-extends it.
    static const std::vector<Operation> ops = {
        {"ADDSS", host_addss, SOFT(f32_add(f(a), f(b), st)), In::f32, 2, always},
        {"SUBSS", host_subss, SOFT(f32_sub(f(a), f(b), st)), In::f32, 2, always},
        {"MULSS", host_mulss, SOFT(f32_mul(f(a), f(b), st)), In::f32, 2, always},
        {"DIVSS", host_divss, SOFT(f32_div(f(a), f(b), st)), In::f32, 2, always},
        {"SQRTSS", host_sqrtss, SOFT(f32_sqrt(f(b), st)), In::f32, 1, always},
        {"MINSS", host_minss, SOFT(f32_min(f(a), f(b), st)), In::f32, 2, always},
        {"MAXSS", host_maxss, SOFT(f32_max(f(a), f(b), st)), In::f32, 2, always},
        {"ADDSD", host_addsd, SOFT(f64_add(a, b, st)), In::f64, 2, always},
        {"SUBSD", host_subsd, SOFT(f64_sub(a, b, st)), In::f64, 2, always},
        {"MULSD", host_mulsd, SOFT(f64_mul(a, b, st)), In::f64, 2, always},
        {"DIVSD", host_divsd, SOFT(f64_div(a, b, st)), In::f64, 2, always},
        {"SQRTSD", host_sqrtsd, SOFT(f64_sqrt(b, st)), In::f64, 1, always},
        {"MINSD", host_minsd, SOFT(f64_min(a, b, st)), In::f64, 2, always},
        {"MAXSD", host_maxsd, SOFT(f64_max(a, b, st)), In::f64, 2, always},
        {"VFMADDSS", host_vfmadd_ss, SOFT(f32_mulAdd(f(a), f(b), f(c), 0, st)), In::f32, 3, has_fma},
        {"VFMSUBSS", host_vfmsub_ss, SOFT(f32_mulAdd(f(a), f(b), f(c), 1, st)), In::f32, 3, has_fma},
        {"VFNMADDSS", host_vfnmadd_ss, SOFT(f32_mulAdd(f(a), f(b), f(c), 2, st)), In::f32, 3, has_fma},
        {"VFNMSUBSS", host_vfnmsub_ss, SOFT(f32_mulAdd(f(a), f(b), f(c), 3, st)), In::f32, 3, has_fma},
        {"VFMADDSD", host_vfmadd_sd, SOFT(f64_mulAdd(a, b, c, 0, st)), In::f64, 3, has_fma},
        {"VFMSUBSD", host_vfmsub_sd, SOFT(f64_mulAdd(a, b, c, 1, st)), In::f64, 3, has_fma},
        {"VFNMADDSD", host_vfnmadd_sd, SOFT(f64_mulAdd(a, b, c, 2, st)), In::f64, 3, has_fma},
        {"VFNMSUBSD", host_vfnmsub_sd, SOFT(f64_mulAdd(a, b, c, 3, st)), In::f64, 3, has_fma},
        {"CMPEQSS", host_cmpss<0>, soft_cmpss<0>, In::f32, 2, always},
        {"CMPLTSS", host_cmpss<1>, soft_cmpss<1>, In::f32, 2, always},
        {"CMPLESS", host_cmpss<2>, soft_cmpss<2>, In::f32, 2, always},
        {"CMPUNORDSS", host_cmpss<3>, soft_cmpss<3>, In::f32, 2, always},
        {"CMPNEQSS", host_cmpss<4>, soft_cmpss<4>, In::f32, 2, always},
        {"CMPNLTSS", host_cmpss<5>, soft_cmpss<5>, In::f32, 2, always},
        {"CMPNLESS", host_cmpss<6>, soft_cmpss<6>, In::f32, 2, always},
        {"CMPORDSS", host_cmpss<7>, soft_cmpss<7>, In::f32, 2, always},
        {"CMPLTSD", host_cmpsd<1>, soft_cmpsd<1>, In::f64, 2, always},
        {"CMPNEQSD", host_cmpsd<4>, soft_cmpsd<4>, In::f64, 2, always},
        {"COMISS", host_comiss, SOFT(comi_bits(f32_compare(f(a), f(b), false, st))), In::f32, 2, always},
        {"UCOMISS", host_ucomiss, SOFT(comi_bits(f32_compare(f(a), f(b), true, st))), In::f32, 2, always},
        {"COMISD", host_comisd, SOFT(comi_bits(f64_compare(a, b, false, st))), In::f64, 2, always},
        {"UCOMISD", host_ucomisd, SOFT(comi_bits(f64_compare(a, b, true, st))), In::f64, 2, always},
        {"CVTSS2SD", host_cvtss2sd, SOFT(f32_to_f64(f(b), st)), In::f32, 1, always},
        {"CVTSD2SS", host_cvtsd2ss, SOFT(f64_to_f32(b, st)), In::f64_near32, 1, always},
        {"CVTSS2SI", host_cvtss2si, SOFT(uint32_t(f32_to_i32(f(b), st->rounding_mode, true, st))), In::f32, 1,
         always},
        {"CVTTSS2SI", host_cvttss2si, SOFT(uint32_t(f32_to_i32_r_minMag(f(b), true, false, st))), In::f32, 1,
         always},
        {"CVTSS2SI64", host_cvtss2si64, SOFT(uint64_t(f32_to_i64(f(b), st->rounding_mode, true, st))),
         In::f32, 1, always},
        {"CVTTSS2SI64", host_cvttss2si64, SOFT(uint64_t(f32_to_i64_r_minMag(f(b), true, false, st))), In::f32,
         1, always},
        {"CVTSD2SI", host_cvtsd2si, SOFT(uint32_t(f64_to_i32(b, st->rounding_mode, true, st))), In::f64, 1,
         always},
        {"CVTTSD2SI", host_cvttsd2si, SOFT(uint32_t(f64_to_i32_r_minMag(b, true, false, st))), In::f64, 1,
         always},
        {"CVTSD2SI64", host_cvtsd2si64, SOFT(uint64_t(f64_to_i64(b, st->rounding_mode, true, st))), In::f64,
         1, always},
        {"CVTTSD2SI64", host_cvttsd2si64, SOFT(uint64_t(f64_to_i64_r_minMag(b, true, false, st))), In::f64, 1,
         always},
        {"VCVTSS2USI", host_vcvtss2usi, SOFT(f32_to_ui32(f(b), st->rounding_mode, true, st)), In::f32, 1,
         has_avx512},
        {"VCVTTSS2USI", host_vcvttss2usi, SOFT(f32_to_ui32_r_minMag(f(b), true, false, st)), In::f32, 1,
         has_avx512},
        {"VCVTSD2USI64", host_vcvtsd2usi64, SOFT(f64_to_ui64(b, st->rounding_mode, true, st)), In::f64, 1,
         has_avx512},
        {"VCVTTSD2USI64", host_vcvttsd2usi64, SOFT(f64_to_ui64_r_minMag(b, true, false, st)), In::f64, 1,
         has_avx512},
        {"VCVTSS2USI64", host_vcvtss2usi64, SOFT(f32_to_ui64(f(b), st->rounding_mode, true, st)), In::f32, 1,
         has_avx512},
        {"VCVTTSS2USI64", host_vcvttss2usi64, SOFT(f32_to_ui64_r_minMag(f(b), true, false, st)), In::f32, 1,
         has_avx512},
        {"VCVTSD2USI", host_vcvtsd2usi, SOFT(f64_to_ui32(b, st->rounding_mode, true, st)), In::f64, 1,
         has_avx512},
        {"VCVTTSD2USI", host_vcvttsd2usi, SOFT(f64_to_ui32_r_minMag(b, true, false, st)), In::f64, 1,
         has_avx512},
        {"VCVTUSI2SS64", host_vcvtusi2ss64, SOFT(ui64_to_f32(b, st)), In::i64, 1, has_avx512},
        {"VCVTUSI2SD", host_vcvtusi2sd, SOFT(ui32_to_f64(uint32_t(b))), In::i32, 1, has_avx512},
        {"CVTSI2SS", host_cvtsi2ss, SOFT(i32_to_f32(int32_t(uint32_t(b)), st)), In::i32, 1, always},
        {"CVTSI2SS64", host_cvtsi2ss64, SOFT(i64_to_f32(int64_t(b), st)), In::i64, 1, always},
        {"CVTSI2SD", host_cvtsi2sd, SOFT(i32_to_f64(int32_t(uint32_t(b)))), In::i32, 1, always},
        {"CVTSI2SD64", host_cvtsi2sd64, SOFT(i64_to_f64(int64_t(b), st)), In::i64, 1, always},
        {"VCVTSI2SS", host_vcvtsi2ss, SOFT(i32_to_f32(int32_t(uint32_t(b)), st)), In::i32, 1, has_avx},
        {"VCVTSI2SS64", host_vcvtsi2ss64, SOFT(i64_to_f32(int64_t(b), st)), In::i64, 1, has_avx},
        {"VCVTSI2SD", host_vcvtsi2sd, SOFT(i32_to_f64(int32_t(uint32_t(b)))), In::i32, 1, has_avx},
        {"VCVTSI2SD64", host_vcvtsi2sd64, SOFT(i64_to_f64(int64_t(b), st)), In::i64, 1, has_avx},
        {"VCVTUSI2SS", host_vcvtusi2ss, SOFT(ui32_to_f32(uint32_t(b), st)), In::i32, 1, has_avx512},
        {"VCVTUSI2SD64", host_vcvtusi2sd64, SOFT(ui64_to_f64(b, st)), In::i64, 1, has_avx512},
        {"VCVTPS2PH", host_vcvtps2ph, SOFT(f32_to_f16(f(b), st)), In::f32_near16, 1, has_f16c, half_trap,
         "a result below the half-precision range under unmasked underflow"},
        {"VCVTSS2SH", host_vcvtss2sh, SOFT(f32_to_f16(f(b), st)), In::f32_near16, 1, has_avx512fp16,
         half_trap, "a result below the half-precision range under unmasked underflow"},
        {"VCVTSD2SH", host_vcvtsd2sh, SOFT(f64_to_f16(b, st)), In::f64_near16, 1, has_avx512fp16, half_trap64,
         "a result below the half-precision range under unmasked underflow"},
        {"VRNDSCALESS_04", host_vrndscaless_04, SOFT(f32_roundToInt(f(b), 0, st->rounding_mode, true, st)),
         In::f32, 1, has_avx512},
        {"VRNDSCALESS_34", host_vrndscaless_34, SOFT(f32_roundToInt(f(b), 3, st->rounding_mode, true, st)),
         In::f32, 1, has_avx512},
        {"VRNDSCALESS_0C", host_vrndscaless_0c, SOFT(f32_roundToInt(f(b), 0, st->rounding_mode, false, st)),
         In::f32, 1, has_avx512},
        {"VRNDSCALESS_F1", host_vrndscaless_f1, SOFT(f32_roundToInt(f(b), 15, round_down, true, st)), In::f32,
         1, has_avx512},
        {"VRNDSCALESS_A0", host_vrndscaless_a0, SOFT(f32_roundToInt(f(b), 10, round_near_even, true, st)),
         In::f32, 1, has_avx512},
        {"VRNDSCALESD_24", host_vrndscalesd_24, SOFT(f64_roundToInt(b, 2, st->rounding_mode, true, st)),
         In::f64, 1, has_avx512},
        {"VGETEXPSS", host_vgetexpss, SOFT(f32_getExp(f(b), st)), In::f32, 1, has_avx512},
        {"VGETEXPSD", host_vgetexpsd, SOFT(f64_getExp(b, st)), In::f64, 1, has_avx512},
        {"VGETMANTSS_0", host_vgetmantss_0, SOFT(f32_getMant(f(b), st, 0, 0)), In::f32, 1, has_avx512},
        {"VGETMANTSS_1", host_vgetmantss_1, SOFT(f32_getMant(f(b), st, 0, 1)), In::f32, 1, has_avx512},
        {"VGETMANTSS_2", host_vgetmantss_2, SOFT(f32_getMant(f(b), st, 0, 2)), In::f32, 1, has_avx512},
        {"VGETMANTSS_3", host_vgetmantss_3, SOFT(f32_getMant(f(b), st, 0, 3)), In::f32, 1, has_avx512},
        {"VGETMANTSS_4", host_vgetmantss_4, SOFT(f32_getMant(f(b), st, 1, 0)), In::f32, 1, has_avx512},
        {"VGETMANTSS_9", host_vgetmantss_9, SOFT(f32_getMant(f(b), st, 2, 1)), In::f32, 1, has_avx512},
        {"VGETMANTSD_D", host_vgetmantsd_d, SOFT(f64_getMant(b, st, 3, 1)), In::f64, 1, has_avx512},
        {"VSCALEFSS", host_vscalefss, SOFT(f32_scalef(f(a), f(b), st)), In::f32, 2, has_avx512},
        {"VSCALEFSD", host_vscalefsd, SOFT(f64_scalef(a, b, st)), In::f64, 2, has_avx512},
        {"VRANGESS_0", host_vrangess_0, SOFT(f32_range(f(a), f(b), false, false, 0, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_1", host_vrangess_1, SOFT(f32_range(f(a), f(b), true, false, 0, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_2", host_vrangess_2, SOFT(f32_range(f(a), f(b), false, true, 0, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_3", host_vrangess_3, SOFT(f32_range(f(a), f(b), true, true, 0, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_5", host_vrangess_5, SOFT(f32_range(f(a), f(b), true, false, 1, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_A", host_vrangess_a, SOFT(f32_range(f(a), f(b), false, true, 2, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESS_F", host_vrangess_f, SOFT(f32_range(f(a), f(b), true, true, 3, st)), In::f32, 2,
         has_avx512dq},
        {"VRANGESD_7", host_vrangesd_7, SOFT(f64_range(a, b, true, true, 1, st)), In::f64, 2, has_avx512dq},
    };
    // The reference stays valid for the rest of the program, so callers may keep addresses of
    // rows.
    return ops;
}
#undef SOFT

// Every setting the library reads: rounding, denormals-are-zero and flush-to-zero with all exceptions masked,
// then underflow unmasked and overflow unmasked. An unmasked exception traps, and a trap costs microseconds,
// so each unmasked group shares one setting's number of cases among its roundings.
struct Setting {
    // Loaded before the instruction and also turned into the library's status. The six exception
    // flags in bits 0 to 5 are clear in every setting built below, so any flag read back was
    // raised by the instruction.
    uint32_t mxcsr;
    unsigned share; // the number of settings that share one setting's cases
};
// Builds 28 control words: 16 with everything masked, 8 with underflow unmasked and 4 with
// overflow unmasked. They start from 0x1F80, which masks all exceptions; rounding goes to bits 13
// and 14, denormals-are-zero to bit 6 and flush-to-zero to bit 15. With rc = 3 and both switches
// on, the word is 0xFFC0.
std::vector<Setting> settings() {
    std::vector<Setting> s;
    for (uint32_t rc = 0; rc < 4; ++rc)
        for (uint32_t daz = 0; daz < 2; ++daz)
            for (uint32_t ftz = 0; ftz < 2; ++ftz)
                s.push_back({0x1F80 | rc << 13 | daz << 6 | ftz << 15, 1});
    // Clearing 0x0800 unmasks underflow. The processor flushes tiny results only while underflow
    // is masked, so the words with bit 15 set check that the library ignores flush-to-zero here.
    // Eight settings each take an eighth of the cases.
    for (uint32_t rc = 0; rc < 4; ++rc)
        for (uint32_t ftz = 0; ftz < 2; ++ftz)
            s.push_back({(0x1F80 & ~0x0800u) | rc << 13 | ftz << 15, 8});
    // Clearing 0x0400 unmasks overflow, with denormals-are-zero on in all four rounding modes,
    // giving 0x1BC0 for round-to-nearest. Share must match the number of settings in the group,
    // here 4.
    for (uint32_t rc = 0; rc < 4; ++rc)
        s.push_back({(0x1F80 & ~0x0400u) | rc << 13 | 0x40, 4});
    return s;
}

// Test parameter: one operation and the number of its slice. The pointer refers to the static
// table, so copies made by gtest stay valid.
struct Chunk {
    const Operation* op;
    unsigned index;
};

// Lists the chunks of each operation in table order, including operations this host cannot run;
// the test skips those itself so that they show up in the report.
std::vector<Chunk> all_chunks() {
    std::vector<Chunk> chunks;
    for (const Operation& op : operations())
        for (unsigned i = 0; i < DRAVEL_SSE_CHUNKS; ++i)
            chunks.push_back({&op, i});
    return chunks;
}

// Draws an operand of the kind a row asks for. The near kinds still use the general generator for
// 40 percent of draws, so NaNs, infinities and far-out values reach the narrowing conversions too.
uint64_t operand(Rng& r, In in) {
    switch (in) {
    case In::f32:
        return edge32(r);
    case In::f64:
        return edge64(r);
    case In::i32:
        return edge_i32(r);
    case In::f32_near16:
        // Exponents from about 2^-30 to 2^17 surround the half-precision range, whose smallest
        // subnormal is 2^-24 and whose largest finite value is 65504, just under 2^16.
        return r.chance(40) ? edge32(r) : with_exponent<23, 0xFF>(r, 127 + r.between(-30, 17));
    case In::f64_near16:
        return r.chance(40) ? edge64(r) : with_exponent<52, 0x7FF>(r, 1023 + r.between(-30, 17));
    case In::f64_near32:
        // Covers the single-precision range in the same way: its smallest subnormal is 2^-149 and
        // its finite values end just below 2^128.
        return r.chance(40) ? edge64(r) : with_exponent<52, 0x7FF>(r, 1023 + r.between(-155, 129));
    default:
        return edge_i64(r);
    }
}

// Called just for rows with two or three operands, which in this table are of kind f32 or f64. Any
// kind other than f32 gets a double-precision partner, so a new row with several operands of
// another kind needs a case of its own.
uint64_t partner_of(Rng& r, In in, uint64_t a) {
    return in == In::f32 ? partner32(r, a) : partner64(r, a);
}

// gtest finds this overload through the namespace of Chunk, so the two must stay together. It
// makes a failing parameter print as the operation's name and chunk instead of raw bytes.
void PrintTo(const Chunk& chunk, std::ostream* os) {
    *os << chunk.op->name << " chunk " << chunk.index;
}

class SseSweep : public ::testing::TestWithParam<Chunk> {};

// Runs one operation through every setting, on the processor and in the library, and compares the
// flags and the result bits. Cases on which processors themselves disagree are counted and left
// out.
TEST_P(SseSweep, MatchesHost) {
    const Chunk& chunk = GetParam();
    const Operation& op = *chunk.op;
    // This must come before the first host call, since an instruction the processor lacks would
    // raise an illegal-instruction fault and end the whole run.
    if (!op.available()) GTEST_SKIP() << op.name << ": the host lacks the instruction set";
    const std::vector<Setting> all = settings();
    // Rows are 0x100 apart, so seeds stay distinct for up to 256 chunks per operation: row 2,
    // chunk 1 gets 0x55E0201.
    uint64_t seed = 0x55E0000 + uint64_t(&op - operations().data()) * 0x100 + chunk.index;
    // The slow sweep runs its cases under every setting; the short one spreads them over the settings.
    const unsigned per_setting = DRAVEL_SSE_CASES >= 1000000 ? DRAVEL_SSE_CASES / DRAVEL_SSE_CHUNKS
                                                             : DRAVEL_SSE_CASES / unsigned(all.size());
    // Printed up front so that a run can be repeated; the count is the one for share 1, and the
    // unmasked groups run a fraction of it.
    std::printf("%s: seed %#" PRIx64 ", %u cases under each masked setting\n", op.name, seed, per_setting);
    Rng r(seed);
    unsigned mismatches = 0, dependent = 0, exact_tiny = 0;
    for (const Setting& setting : all) {
        const uint32_t mx = setting.mxcsr;
        for (unsigned i = 0; i < per_setting / setting.share; ++i) {
            uint64_t a = operand(r, op.in), b, c = 0;
            if (op.operands == 1) {
                // Unary instructions and their library calls read b, so the generated value is
                // copied there; a stays equal to it and is shown in failure messages.
                b = a;
            } else {
                b = partner_of(r, op.in, a);
                // Half of the addends are drawn independently and half are placed against a; the
                // latter do not follow the product a * b directly.
                if (op.operands == 3) c = r.chance(50) ? operand(r, op.in) : partner_of(r, op.in, a);
            }
            // Checked after the operands are drawn, so a skipped case uses up the same random
            // numbers and the later cases stay the same.
            if (op.processor_dependent && op.processor_dependent(b, mx)) {
                ++dependent;
                continue;
            }
            Host h = op.host(a, b, c, mx);
            // Underflow unmasked and the tiny result exact (the same instruction with underflow masked and
            // no flushing raises no precision exception): processors differ on whether they report it.
            if (!(mx & 0x0800) && (h.mxcsr & 0x10) &&
                !(op.host(a, b, c, (mx | 0x0800) & ~0x8000u).mxcsr & 0x20)) {
                // The second run clears flush-to-zero because flushing a tiny result raises the
                // precision flag itself, which would make an exact result look inexact. These
                // cases are counted and not compared.
                ++exact_tiny;
                continue;
            }
            // A fresh status for each case keeps flags from an earlier operation out of the
            // comparison.
            softfloat_status_t st = status_from_mxcsr(mx);
            uint64_t v = op.soft(a, b, c, &st);
            uint32_t host_flags = h.mxcsr & 0x3F;
            // The library's flags are compared directly with the low six bits of MXCSR, so they
            // have to use the same bit order: invalid, denormal, divide-by-zero, overflow,
            // underflow, precision.
            uint32_t soft_flags = st.flags & 0x3F;
            // An unmasked exception stops the instruction before it writes its destination, so
            // after a trap there is no host result to compare and the flags alone decide.
            if (host_flags != soft_flags || (!h.trapped && h.value != v)) {
                // Reports the first eight mismatches in full and only counts the rest, which keeps
                // the log readable when an operation is broadly wrong.
                if (++mismatches <= 8)
                    ADD_FAILURE() << op.name << " mxcsr " << std::hex << mx << " a " << a << " b " << b
                                  << " c " << c << ": host " << h.value << " flags " << host_flags
                                  << (h.trapped ? " (trapped)" : "") << ", library " << v << " flags "
                                  << soft_flags;
            }
        }
    }
    // Printed even when the count is zero, so that the log shows how much of the sweep was really
    // compared.
    std::printf("%s: %u cases skipped as processor-dependent%s%s\n", op.name, dependent,
                dependent ? ": " : "", op.dependent_class);
    std::printf("%s: %u exact tiny results with underflow unmasked skipped as processor-dependent\n", op.name,
                exact_tiny);
    // Gives the total number of mismatches, including those beyond the eight reported above.
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ops, SseSweep, ::testing::ValuesIn(all_chunks()),
                         [](const ::testing::TestParamInfo<Chunk>& info) {
                             // gtest requires unique names made of letters, digits and
                             // underscores, so row names in the table must keep to that too. Row
                             // VGETMANTSS_9 with chunk 0 becomes VGETMANTSS_9_0.
                             return std::string(info.param.op->name) + "_" + std::to_string(info.param.index);
                         });

} // namespace

#else

// Keeps the suite and test name on other architectures, so the run shows a skipped test instead of
// nothing at all.
TEST(SseSweep, MatchesHost) {
    GTEST_SKIP() << "the SSE oracle needs an x86-64 host";
}

#endif
