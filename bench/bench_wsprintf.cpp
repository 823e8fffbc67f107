// wsprintfA through the whole emulated call, the game's status-line format, beside the host's
// snprintf of the same values followed by the 64-byte write into guest memory that the handler
// also makes.
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/harness.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using dravel::user_test::UserMachine;

constexpr const char* format = "%s: %d/%d %08X";

void wsprintf_status_line(benchmark::State& state) {
    UserMachine machine(nullptr);
    const uint32_t buffer = machine.scratch(64), text = machine.put_string(format);
    const uint32_t name = machine.put_string("fixture");
    const uint32_t token = machine.loader.resolve("user32.dll", "wsprintfA");
    X86* cpu = &machine.control.x86;
    for (auto _ : state) {
        const uint32_t esp = cpu->esp;
        for (uint32_t value : {0xABCu, 4u, 3u, name, text, buffer})
            dravel::harness::push(cpu, value);
        dravel::harness::call(cpu, token, 0x00401000);
        cpu->esp = esp;
        benchmark::DoNotOptimize(cpu->eax);
    }
}
BENCHMARK(wsprintf_status_line);

void reference_snprintf_and_guest_write(benchmark::State& state) {
    UserMachine machine(nullptr);
    const uint32_t buffer = machine.scratch(64);
    char out[64];
    for (auto _ : state) {
        const int n = std::snprintf(out, sizeof out, format, "fixture", 3, 4, 0xABCu);
        machine.memory.write(buffer, out, sizeof out);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(reference_snprintf_and_guest_write);

} // namespace

BENCHMARK_MAIN();
