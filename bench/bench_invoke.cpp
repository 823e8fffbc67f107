// The cost of one host-to-guest call through Control::invoke (frame, driver, checks and the
// restore of the register file) beside the same translated function entered by a plain indirect
// call on a frame built by hand.
#include "runtime/cpu/control.h"
#include "runtime/testing/harness.h"

#include <benchmark/benchmark.h>

namespace {

using dravel::harness::code_base;

void add_stdcall(X86* cpu) {
    dravel::Memory& memory = *dravel::Control::from(cpu)->memory;
    cpu->eax = memory.load32(cpu->esp + 4) + memory.load32(cpu->esp + 8);
    dravel::harness::ret(cpu, 8);
}

void BM_Invoke(benchmark::State& state) {
    dravel::harness::GuestMachine machine;
    machine.translated(code_base, add_stdcall);
    const dravel::Signature signature =
        dravel::Signature::of(dravel::Convention::stdcall, dravel::ReturnChannel::eax, 2);
    const std::vector<uint64_t> arguments{40, 2};
    for (auto _ : state) {
        dravel::Result result = machine.control.invoke(code_base, signature, arguments);
        benchmark::DoNotOptimize(result.value);
    }
}
BENCHMARK(BM_Invoke);

// Reference: the guest frame pushed by hand and the function called directly, without a driver.
void BM_PlainCall(benchmark::State& state) {
    dravel::harness::GuestMachine machine;
    X86& cpu = machine.cpu();
    void (*volatile function)(X86*) = add_stdcall;
    for (auto _ : state) {
        machine.push_call({40, 2}, 0x00402000);
        function(&cpu);
        benchmark::DoNotOptimize(cpu.eax);
    }
}
BENCHMARK(BM_PlainCall);

} // namespace

BENCHMARK_MAIN();
