// The cost of one translated call into a host handler and back through recomp_call (a dispatch
// cache hit), beside a plain indirect C++ call, and the heap allocations on that path, counted by
// a replaced global operator new.
#include "bench/bench_allocations.h"
#include "runtime/cpu/control.h"
#include "runtime/testing/harness.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

using namespace dravel;

constexpr uint32_t token = 0xF0018010;
constexpr uint32_t call_site = harness::code_base + 0x100;

// What a typical COM method handler does: read an argument, answer in eax.
Result add_ref(Control&, const std::vector<uint64_t>& args) {
    return Result{args[0] + 1};
}

// The reference: the same work behind a plain indirect call.
__attribute__((noinline)) uint32_t plain_handler(X86* cpu, uint32_t value) {
    cpu->eax = value + 1;
    return cpu->eax;
}

void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_TranslatedCallIntoHost(benchmark::State& state) {
    harness::GuestMachine machine;
    machine.control.host(token, Signature::of(Convention::stdcall, ReturnChannel::eax, 1, "IUnknown::AddRef"),
                         add_ref, "IDirectDraw7::AddRef");
    X86* cpu = &machine.cpu();
    uint32_t esp = cpu->esp;
    // The first call fills the dispatch cache and the argument vector of its depth.
    harness::push(cpu, 41);
    harness::call(cpu, token, call_site);
    uint64_t before = allocations.load();
    for (auto _ : state) {
        harness::push(cpu, cpu->eax);
        harness::call(cpu, token, call_site);
        benchmark::DoNotOptimize(cpu->eax);
    }
    report_allocations(state, before);
    if (cpu->esp != esp || cpu->eip != call_site) state.SkipWithError("the host call broke the guest stack");
}
BENCHMARK(BM_TranslatedCallIntoHost);

void BM_PlainIndirectCall(benchmark::State& state) {
    X86 cpu{};
    uint32_t (*volatile target)(X86*, uint32_t) = plain_handler;
    uint64_t before = allocations.load();
    for (auto _ : state) {
        target(&cpu, cpu.eax);
        benchmark::DoNotOptimize(cpu.eax);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_PlainIndirectCall);

// One translated function calling another through the dispatcher (a call entry, cache hit).
void callee(X86* cpu) {
    cpu->eax += 1;
    harness::ret(cpu);
}

void BM_TranslatedCallIntoTranslated(benchmark::State& state) {
    harness::GuestMachine machine;
    machine.translated(harness::code_base, callee);
    X86* cpu = &machine.cpu();
    harness::call(cpu, harness::code_base, call_site);
    uint64_t before = allocations.load();
    for (auto _ : state) {
        harness::call(cpu, harness::code_base, call_site);
        benchmark::DoNotOptimize(cpu->eax);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_TranslatedCallIntoTranslated);

} // namespace

BENCHMARK_MAIN();
