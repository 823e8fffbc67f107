// Nanoseconds per operation of the single-precision functions dravel-native imports and their
// double-precision twins, each beside the bare host SSE instruction on the same operands in the same run.
// Both sides run the same dependency chain, so each figure is a latency:
// - a binary operation feeds its result back as its first operand, x = op(x, b), over four second operands
//   that bring x back to where it started (+p, -p, +q, -q for sums and for minimum and maximum; p, 1/p, q,
//   1/q for products and quotients), so the host loop is the four instructions and nothing else;
// - an operation whose result cannot be its own operand (square root, compare, the integer round trip) takes
//   one of four fixed operands with a false dependency on the previous result: AND with zero, then OR with
//   the operand, two one-cycle steps that both sides take.
// The host loads MXCSR once before its loop, never per instruction; the library builds its status record for
// every call and reads its flags, as the glue does.
// The divisions have a third row, soft_portable: the same library built with DRAVEL_SOFTFLOAT_PORTABLE (the
// division in 32-bit digits that hosts without x86-64's 128-by-64-bit DIV take), loaded beside the default
// one, on the same chain.
#include "bench/bench_support.h"
#include "softfloat/softfloat.h"
#include "softfloat/tests/sse_oracle.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace dravel;
using dravel::sse::status_from_mxcsr;

// Round to nearest, every exception masked, no flush: the game's setting.
constexpr uint32_t mxcsr = 0x1F80;

template <typename H> struct Bits;
template <> struct Bits<float> { using type = uint32_t; };
template <> struct Bits<double> { using type = uint64_t; };
template <typename H> using bits_t = typename Bits<H>::type;

template <typename H> H value_of(bits_t<H> v) {
    H h;
    std::memcpy(&h, &v, sizeof h);
    return h;
}
template <typename H> bits_t<H> bits_of(H h) {
    bits_t<H> v;
    std::memcpy(&v, &h, sizeof v);
    return v;
}

// Ordinary game values: magnitudes between 2^-20 and 2^20 with full significands. Four operands per chain.
template <typename H> struct Operands {
    H x0;        // where every chain starts
    H sums[4];   // +p, -p, +q, -q
    H scales[4]; // p, 1/p, q, 1/q
    H fixed[4];  // the fixed operands of the merged chains (positive, for the square root)
    H other[4];  // the second operands of the compare
    Operands() {
        uint64_t s = sizeof(H) == 4 ? 0x9E3779B9 : 0x7F4A7C15;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s >> 11;
        };
        auto ordinary = [&](bool negative) {
            double magnitude = double(next() | (uint64_t(1) << 52)) / double(uint64_t(1) << 52); // [1, 2)
            int exponent = int(next() % 41) - 20;
            return H((negative ? -1.0 : 1.0) * __builtin_ldexp(magnitude, exponent));
        };
        x0 = ordinary(false);
        H p = ordinary(false), q = ordinary(true);
        H sums_init[4] = {p, -p, q, -q};
        H scales_init[4] = {p, H(1) / p, q, H(1) / q};
        for (int j = 0; j < 4; ++j) {
            sums[j] = sums_init[j];
            scales[j] = scales_init[j];
            fixed[j] = ordinary(false);
            other[j] = ordinary(j & 1);
        }
    }
};
template <typename H> const Operands<H>& operands() {
    static const Operands<H> o;
    return o;
}

enum class Set { sums, scales };
template <typename H> const H* chain_operands(Set set) {
    return set == Set::sums ? operands<H>().sums : operands<H>().scales;
}

// MXCSR set once for the host loop and put back after it.
struct HostMxcsr {
    uint32_t saved = 0;
    HostMxcsr() {
        asm volatile("stmxcsr %0" : "=m"(saved));
        asm volatile("ldmxcsr %0" : : "m"(mxcsr));
    }
    ~HostMxcsr() { asm volatile("ldmxcsr %0" : : "m"(saved)); }
};

// ---- Library side ----

template <typename H, bits_t<H> (*F)(bits_t<H>, bits_t<H>, softfloat_status_t*)>
void soft_chain(benchmark::State& state, Set set) {
    using T = bits_t<H>;
    const H* b = chain_operands<H>(set);
    const T operand[4] = {bits_of(b[0]), bits_of(b[1]), bits_of(b[2]), bits_of(b[3])};
    bench::soft_chain(
        state, bits_of(operands<H>().x0), [] { return status_from_mxcsr(mxcsr); },
        [&operand](T x, int j, softfloat_status_t& st) { return F(x, operand[j], &st); });
}

// The library with the portable forms, loaded once; the functions are found by their exported names.
class PortableLibrary {
  public:
    PortableLibrary() {
#ifdef DRAVEL_SOFTFLOAT_PORTABLE_LIBRARY
        handle_ = dlopen(DRAVEL_SOFTFLOAT_PORTABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) why_ = std::string("cannot load the library with the portable forms: ") + dlerror();
#elif defined(DRAVEL_SOFTFLOAT_PORTABLE)
        why_ = "the default library takes the portable forms already";
#else
        why_ = "this build has no library with the portable forms";
#endif
    }
    // The function of that name, or null with the reason in why().
    void* find(const char* symbol) {
        if (!handle_) return nullptr;
        void* f = dlsym(handle_, symbol);
        if (!f) why_ = std::string("the library with the portable forms lacks ") + symbol;
        return f;
    }
    const std::string& why() const {
        return why_;
    }

  private:
    void* handle_ = nullptr;
    std::string why_;
};
PortableLibrary& portable_library() {
    static PortableLibrary library;
    return library;
}

// The chain of soft_chain through the portable library's function `symbol` (F's mangled name).
template <typename H> void portable_chain(benchmark::State& state, const char* symbol, Set set) {
    using T = bits_t<H>;
    using Function = T (*)(T, T, softfloat_status_t*);
    const auto f = reinterpret_cast<Function>(portable_library().find(symbol));
    if (!f) {
        state.SkipWithError(portable_library().why().c_str());
        return;
    }
    const H* b = chain_operands<H>(set);
    const T operand[4] = {bits_of(b[0]), bits_of(b[1]), bits_of(b[2]), bits_of(b[3])};
    bench::soft_chain(
        state, bits_of(operands<H>().x0), [] { return status_from_mxcsr(mxcsr); },
        [&operand, f](T x, int j, softfloat_status_t& st) { return f(x, operand[j], &st); });
}

// The merged chains: body(operand, j, st) gives the next x from fixed operand j.
template <typename H, typename Body> void soft_merged(benchmark::State& state, Body body) {
    using T = bits_t<H>;
    const Operands<H>& o = operands<H>();
    const bench::FalseDependency after;
    T a[4];
    for (int j = 0; j < 4; ++j)
        a[j] = bits_of(o.fixed[j]);
    bench::soft_chain(
        state, bits_of(o.x0), [] { return status_from_mxcsr(mxcsr); },
        [&](T x, int j, softfloat_status_t& st) { return body(after(a[j], x), j, st); });
}

template <typename H> bits_t<H> other_bits(int j) {
    return bits_of(operands<H>().other[j]);
}

// ---- Host side ----

// x = op(x, b_j) for the four operands held in registers.
#define DRAVEL_HOST_CHAIN(name, H, insn)                                                                     \
    void name(benchmark::State& state, Set set) {                                                            \
        const H* b = chain_operands<H>(set);                                                                 \
        H x = operands<H>().x0, b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];                                  \
        HostMxcsr host;                                                                                      \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile(insn " %[b0], %[x]\n\t" insn " %[b1], %[x]\n\t" insn " %[b2], %[x]\n\t" insn        \
                              " %[b3], %[x]"                                                                 \
                         : [x] "+x"(x)                                                                       \
                         : [b0] "x"(b0), [b1] "x"(b1), [b2] "x"(b2), [b3] "x"(b3));                          \
        }                                                                                                    \
        benchmark::DoNotOptimize(x);                                                                         \
    }
DRAVEL_HOST_CHAIN(host_addss, float, "addss")
DRAVEL_HOST_CHAIN(host_subss, float, "subss")
DRAVEL_HOST_CHAIN(host_mulss, float, "mulss")
DRAVEL_HOST_CHAIN(host_divss, float, "divss")
DRAVEL_HOST_CHAIN(host_minss, float, "minss")
DRAVEL_HOST_CHAIN(host_maxss, float, "maxss")
DRAVEL_HOST_CHAIN(host_addsd, double, "addsd")
DRAVEL_HOST_CHAIN(host_subsd, double, "subsd")
DRAVEL_HOST_CHAIN(host_mulsd, double, "mulsd")
DRAVEL_HOST_CHAIN(host_divsd, double, "divsd")
DRAVEL_HOST_CHAIN(host_minsd, double, "minsd")
DRAVEL_HOST_CHAIN(host_maxsd, double, "maxsd")
#undef DRAVEL_HOST_CHAIN

// x = op(a_j with a false dependency on x); `step` is the operation on %[x] (and %[b] and %[r] where it needs
// them). The merge is ANDPS with zero and ORPS with a_j, as on the library side.
#define DRAVEL_MERGE(j) "andps %[zero], %[x]\n\torps %[a" #j "], %[x]\n\t"
#define DRAVEL_HOST_MERGED(name, H, R, step0, step1, step2, step3)                                           \
    void name(benchmark::State& state) {                                                                     \
        const Operands<H>& o = operands<H>();                                                                \
        H x = o.x0, zero = H(0);                                                                             \
        H a0 = o.fixed[0], a1 = o.fixed[1], a2 = o.fixed[2], a3 = o.fixed[3];                                \
        H b0 = o.other[0], b1 = o.other[1], b2 = o.other[2], b3 = o.other[3];                                \
        R r = 0;                                                                                             \
        HostMxcsr host;                                                                                      \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile(DRAVEL_MERGE(0) step0 "\n\t" DRAVEL_MERGE(1) step1 "\n\t" DRAVEL_MERGE(2) step2     \
                         "\n\t" DRAVEL_MERGE(3) step3                                                        \
                         : [x] "+x"(x), [r] "=&r"(r)                                                         \
                         : [zero] "x"(zero), [a0] "x"(a0), [a1] "x"(a1), [a2] "x"(a2), [a3] "x"(a3),         \
                           [b0] "x"(b0), [b1] "x"(b1), [b2] "x"(b2), [b3] "x"(b3));                          \
        }                                                                                                    \
        benchmark::DoNotOptimize(x);                                                                         \
        benchmark::DoNotOptimize(r);                                                                         \
    }
// SQRTSS keeps the upper lanes of its destination, so the instruction also waits for the previous x.
DRAVEL_HOST_MERGED(host_sqrtss, float, int32_t, "sqrtss %[x], %[x]", "sqrtss %[x], %[x]", "sqrtss %[x], %[x]",
                   "sqrtss %[x], %[x]")
DRAVEL_HOST_MERGED(host_sqrtsd, double, int32_t, "sqrtsd %[x], %[x]", "sqrtsd %[x], %[x]",
                   "sqrtsd %[x], %[x]", "sqrtsd %[x], %[x]")
// The ordered compare as a mask (CMPLTSS signals on any NaN, as COMISS does).
DRAVEL_HOST_MERGED(host_cmpltss, float, int32_t, "cmpltss %[b0], %[x]", "cmpltss %[b1], %[x]",
                   "cmpltss %[b2], %[x]", "cmpltss %[b3], %[x]")
DRAVEL_HOST_MERGED(host_cmpltsd, double, int32_t, "cmpltsd %[b0], %[x]", "cmpltsd %[b1], %[x]",
                   "cmpltsd %[b2], %[x]", "cmpltsd %[b3], %[x]")
// To a 32-bit integer and back.
#define DRAVEL_ROUND_TRIP(to, from) to " %[x], %k[r]\n\t" from " %k[r], %[x]"
DRAVEL_HOST_MERGED(host_cvtss2si_cvtsi2ss, float, int32_t, DRAVEL_ROUND_TRIP("cvtss2si", "cvtsi2ssl"),
                   DRAVEL_ROUND_TRIP("cvtss2si", "cvtsi2ssl"), DRAVEL_ROUND_TRIP("cvtss2si", "cvtsi2ssl"),
                   DRAVEL_ROUND_TRIP("cvtss2si", "cvtsi2ssl"))
DRAVEL_HOST_MERGED(host_cvtsd2si_cvtsi2sd, double, int32_t, DRAVEL_ROUND_TRIP("cvtsd2si", "cvtsi2sdl"),
                   DRAVEL_ROUND_TRIP("cvtsd2si", "cvtsi2sdl"), DRAVEL_ROUND_TRIP("cvtsd2si", "cvtsi2sdl"),
                   DRAVEL_ROUND_TRIP("cvtsd2si", "cvtsi2sdl"))
#undef DRAVEL_ROUND_TRIP
#undef DRAVEL_HOST_MERGED
#undef DRAVEL_MERGE

// The merge alone, the share of the merged chains that is not the operation.
void host_merge_only(benchmark::State& state) {
    const Operands<float>& o = operands<float>();
    float x = o.x0, zero = 0, a0 = o.fixed[0], a1 = o.fixed[1], a2 = o.fixed[2], a3 = o.fixed[3];
    while (state.KeepRunningBatch(4)) {
        asm volatile("andps %[zero], %[x]\n\torps %[a0], %[x]\n\tandps %[zero], %[x]\n\torps %[a1], %[x]\n\t"
                     "andps %[zero], %[x]\n\torps %[a2], %[x]\n\tandps %[zero], %[x]\n\torps %[a3], %[x]"
                     : [x] "+x"(x)
                     : [zero] "x"(zero), [a0] "x"(a0), [a1] "x"(a1), [a2] "x"(a2), [a3] "x"(a3));
    }
    benchmark::DoNotOptimize(x);
}

// ---- The table ----

template <typename H> auto soft_sqrt() {
    return [](bits_t<H> a, int, softfloat_status_t& st) -> bits_t<H> {
        if constexpr (sizeof(H) == 4)
            return f32_sqrt(a, &st);
        else
            return f64_sqrt(a, &st);
    };
}
// The compare's result as the mask CMPLTSS gives.
template <typename H> auto soft_compare() {
    return [](bits_t<H> a, int j, softfloat_status_t& st) -> bits_t<H> {
        int c;
        if constexpr (sizeof(H) == 4)
            c = f32_compare(a, other_bits<H>(j), false, &st);
        else
            c = f64_compare(a, other_bits<H>(j), false, &st);
        return bits_t<H>(bits_t<H>(0) - bits_t<H>(c == compare_less));
    };
}
template <typename H> auto soft_round_trip() {
    return [](bits_t<H> a, int, softfloat_status_t& st) -> bits_t<H> {
        if constexpr (sizeof(H) == 4) {
            int32_t i = f32_to_i32(a, st.rounding_mode, true, &st);
            softfloat_status_t back = status_from_mxcsr(mxcsr);
            uint32_t z = i32_to_f32(i, &back);
            st.flags |= back.flags;
            return z;
        } else {
            int32_t i = f64_to_i32(a, st.rounding_mode, true, &st);
            return i32_to_f64(i);
        }
    };
}

template <typename Soft, typename Host>
void pair(const std::string& op, const std::string& insn, Soft soft, Host host) {
    benchmark::RegisterBenchmark((op + "/soft").c_str(), soft);
    benchmark::RegisterBenchmark((op + "/host_" + insn).c_str(), host);
}

template <typename H, bits_t<H> (*F)(bits_t<H>, bits_t<H>, softfloat_status_t*)>
void chain_pair(const char* op, const char* insn, void (*host)(benchmark::State&, Set), Set set) {
    pair(
        op, insn, [set](benchmark::State& s) { soft_chain<H, F>(s, set); },
        [host, set](benchmark::State& s) { host(s, set); });
}

void register_all() {
    chain_pair<float, f32_add>("f32_add", "ADDSS", host_addss, Set::sums);
    chain_pair<float, f32_sub>("f32_sub", "SUBSS", host_subss, Set::sums);
    chain_pair<float, f32_mul>("f32_mul", "MULSS", host_mulss, Set::scales);
    chain_pair<float, f32_div>("f32_div", "DIVSS", host_divss, Set::scales);
    benchmark::RegisterBenchmark("f32_div/soft_portable", [](benchmark::State& s) {
        portable_chain<float>(s, "_ZN6dravel7f32_divEjjPNS_18softfloat_status_tE", Set::scales);
    });
    pair(
        "f32_sqrt", "SQRTSS", [](benchmark::State& s) { soft_merged<float>(s, soft_sqrt<float>()); },
        host_sqrtss);
    pair(
        "f32_compare", "CMPLTSS", [](benchmark::State& s) { soft_merged<float>(s, soft_compare<float>()); },
        host_cmpltss);
    chain_pair<float, f32_min>("f32_min", "MINSS", host_minss, Set::sums);
    chain_pair<float, f32_max>("f32_max", "MAXSS", host_maxss, Set::sums);
    pair(
        "f32_to_i32+i32_to_f32", "CVTSS2SI+CVTSI2SS",
        [](benchmark::State& s) { soft_merged<float>(s, soft_round_trip<float>()); }, host_cvtss2si_cvtsi2ss);

    chain_pair<double, f64_add>("f64_add", "ADDSD", host_addsd, Set::sums);
    chain_pair<double, f64_sub>("f64_sub", "SUBSD", host_subsd, Set::sums);
    chain_pair<double, f64_mul>("f64_mul", "MULSD", host_mulsd, Set::scales);
    chain_pair<double, f64_div>("f64_div", "DIVSD", host_divsd, Set::scales);
    benchmark::RegisterBenchmark("f64_div/soft_portable", [](benchmark::State& s) {
        portable_chain<double>(s, "_ZN6dravel7f64_divEmmPNS_18softfloat_status_tE", Set::scales);
    });
    pair(
        "f64_sqrt", "SQRTSD", [](benchmark::State& s) { soft_merged<double>(s, soft_sqrt<double>()); },
        host_sqrtsd);
    pair(
        "f64_compare", "CMPLTSD", [](benchmark::State& s) { soft_merged<double>(s, soft_compare<double>()); },
        host_cmpltsd);
    chain_pair<double, f64_min>("f64_min", "MINSD", host_minsd, Set::sums);
    chain_pair<double, f64_max>("f64_max", "MAXSD", host_maxsd, Set::sums);
    pair(
        "f64_to_i32+i32_to_f64", "CVTSD2SI+CVTSI2SD",
        [](benchmark::State& s) { soft_merged<double>(s, soft_round_trip<double>()); },
        host_cvtsd2si_cvtsi2sd);

    benchmark::RegisterBenchmark("merge_step/host_ANDPS+ORPS", host_merge_only);
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    return bench::run_benchmarks(argc, argv);
}
