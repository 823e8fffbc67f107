// The host's SSE, AVX, FMA, F16C and AVX-512 units as the reference for the single- and double-precision side
// (cpu_features.h tells which of them the host has).
// Each run loads MXCSR with the flags cleared, executes one instruction, stores MXCSR and reloads the
// default. An unmasked exception traps: the SIGFPE handler reads MXCSR from the signal context and jumps
// back, so the flags of a trapping instruction are compared and its (unwritten) result is not.
#pragma once

#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"
#include "softfloat/tests/cpu_features.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ucontext.h>

namespace dravel::sse {

inline constexpr uint32_t default_mxcsr = 0x1F80;

struct Host {
    uint64_t value = 0;
    uint32_t mxcsr = 0;
    bool trapped = false;
};

inline softfloat_status_t status_from_mxcsr(uint32_t mx) {
    return testing::status_for_mxcsr(mx);
}

// Running the instructions needs an x86-64 host; the status record and the bit helpers serve every host.
#if defined(__x86_64__)
namespace detail {
inline thread_local sigjmp_buf* jump = nullptr;
inline thread_local uint32_t trap_mxcsr = 0;
inline void on_fpe(int, siginfo_t*, void* context) {
    trap_mxcsr = static_cast<ucontext_t*>(context)->uc_mcontext.fpregs->mxcsr;
    siglongjmp(*jump, 1);
}
inline void install_handler() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_fpe;
        // No deferral: the handler leaves by a jump that does not restore the signal mask.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGFPE, &sa, nullptr);
        return true;
    }();
    (void)installed;
}
} // namespace detail

inline void reset_mxcsr() {
    uint32_t mx = default_mxcsr;
    asm volatile("ldmxcsr %0" : : "m"(mx));
}

// Runs body(Host&) under MXCSR mx; a trapping instruction leaves trapped set and the trap's MXCSR.
template <typename Body> Host run(uint32_t mx, Body body) {
    Host h;
    bool unmasked = (mx & 0x1F80) != 0x1F80;
    if (!unmasked) {
        body(h, mx);
        return h;
    }
    detail::install_handler();
    sigjmp_buf env;
    detail::jump = &env;
    if (sigsetjmp(env, 0)) {
        reset_mxcsr();
        Host t;
        t.trapped = true;
        t.mxcsr = detail::trap_mxcsr;
        return t;
    }
    body(h, mx);
    return h;
}
#endif

inline float as_f32(uint64_t bits) {
    float f;
    uint32_t b = uint32_t(bits);
    std::memcpy(&f, &b, 4);
    return f;
}
inline double as_f64(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
inline uint64_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
inline uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

inline const uint32_t default_mxcsr_v = default_mxcsr;

} // namespace dravel::sse
