// What several benchmarks share: the library side of the soft-float chains and the host x87 stack they run
// beside, the plain mutex reference, and the main of the benchmarks that register their rows at run time.
#pragma once

#include "softfloat/softfloat.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace dravel::bench {

// A zero the compiler cannot see through, for the library side's false dependency.
template <typename T> T opaque_zero() {
    T zero = 0;
    asm volatile("" : "+r"(zero));
    return zero;
}

// An operation whose result cannot be its own operand is chained by a false dependency: the fixed operand
// with the previous result ANDed with zero and ORed in, two one-cycle steps the host side takes too.
class FalseDependency {
  public:
    template <typename T> T operator()(T operand, T previous) const {
        return T(operand | (previous & T(zero64_)));
    }
    extFloat80M operator()(const extFloat80M& operand, const extFloat80M& previous) const {
        return {operand.significand | (previous.significand & zero64_),
                uint16_t(operand.sign_exponent | (previous.sign_exponent & zero16_))};
    }

  private:
    uint64_t zero64_ = opaque_zero<uint64_t>();
    uint16_t zero16_ = opaque_zero<uint16_t>();
};

// The library side of a chain, four calls a batch as the host loop has four instructions: next(x, j, st)
// gives the next x from the previous one and operand j. Every call gets a fresh status record from
// make_status() and has its flags read, as the glue does.
template <typename T, typename MakeStatus, typename Next>
void soft_chain(benchmark::State& state, T x, MakeStatus make_status, Next next) {
    auto step = [&](int j) {
        softfloat_status_t st = make_status();
        x = next(x, j, st);
        benchmark::DoNotOptimize(st.flags);
    };
    while (state.KeepRunningBatch(4)) {
        step(0);
        step(1);
        step(2);
        step(3);
    }
    benchmark::DoNotOptimize(x);
}

// An 80-bit image padded to 16 bytes for the host loads.
struct alignas(16) Image80 {
    uint64_t significand;
    uint16_t sign_exponent;
};
static_assert(sizeof(Image80) == 16);

inline Image80 image(const extFloat80M& v) {
    return {v.significand, v.sign_exponent};
}
inline extFloat80M value(const Image80& v) {
    return {v.significand, v.sign_exponent};
}

#if defined(__x86_64__)
// The host x87 unit set up with the control word and the operands pushed, the first of `below` in ST(1) and x
// on top; emptied afterwards.
struct HostStack {
    HostStack(uint16_t cw, const extFloat80M* below, int count, extFloat80M x) {
        asm volatile("fninit\n\tfldcw %0" : : "m"(cw));
        for (int j = count - 1; j >= 0; --j) {
            Image80 v = image(below[j]);
            asm volatile("fldt %0" : : "m"(v));
        }
        Image80 top = image(x);
        asm volatile("fldt %0" : : "m"(top));
    }
    ~HostStack() { asm volatile("fninit"); }
    HostStack(const HostStack&) = delete;
    HostStack& operator=(const HostStack&) = delete;
};
#endif

// The two rows of an x87 operation: "x87/<op>/softfloat", and "x87/<op>/host" where there is a host x87 unit.
template <typename Soft, typename Host> void register_x87_pair(const char* op, Soft soft, Host host) {
    benchmark::RegisterBenchmark((std::string("x87/") + op + "/softfloat").c_str(), soft);
#if defined(__x86_64__)
    benchmark::RegisterBenchmark((std::string("x87/") + op + "/host").c_str(), host);
#else
    (void)host;
#endif
}

// The reference of the lock benchmarks: a plain host mutex, locked and unlocked with nobody else near it.
inline void reference_mutex_lock_unlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

// The main of a benchmark whose rows are registered before it runs.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace dravel::bench
