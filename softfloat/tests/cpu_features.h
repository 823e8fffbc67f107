// The instruction-set extensions the host oracles and benchmarks use, read once at run time from CPUID and
// XCR0, so that a test or benchmark that needs one skips on a processor (or an operating system) without it.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace dravel::testing {

struct CpuFeatures {
    bool sse3 = false;       // FISTTP
    bool avx = false;        // the VEX encodings
    bool fma = false;        // VFMADD231SS and the like
    bool f16c = false;       // VCVTPS2PH
    bool avx512f = false;    // the EVEX scalar forms, unsigned conversions
    bool avx512dq = false;   // VRANGESS
    bool avx512fp16 = false; // VCVTSD2SH
    CpuFeatures() {
#if defined(__x86_64__)
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        sse3 = (c & bit_SSE3) != 0;
        if (!(c & bit_OSXSAVE)) return;
        unsigned xcr0_low, xcr0_high;
        asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        // The operating system must save the XMM and YMM state (and the mask and ZMM state for AVX-512).
        const bool avx_state = (xcr0_low & 0x6) == 0x6, avx512_state = (xcr0_low & 0xE6) == 0xE6;
        avx = avx_state && (c & bit_AVX);
        fma = avx && (c & bit_FMA);
        f16c = avx && (c & bit_F16C);
        if (!avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return;
        avx512f = avx512_state && (b & bit_AVX512F);
        avx512dq = avx512f && (b & bit_AVX512DQ);
        avx512fp16 = avx512f && (b & bit_AVX512BW) && (d & (1u << 23));
#endif
    }
};

inline const CpuFeatures& cpu_features() {
    static const CpuFeatures f;
    return f;
}

} // namespace dravel::testing
