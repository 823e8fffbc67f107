// What the add-ons' file-open observer adds to the game's CreateFileA of a file that is no save:
// an open and close of one installation file through the emulation, without the observer and with
// the town portal's and the region kills' observer set, in the same run.
#include "front/add_ons.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/testing/harness.h"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace dravel;

constexpr uint32_t call_site = 0x00401000;

kernel_test::KernelMachine& machine() {
    static kernel_test::KernelMachine made;
    static const bool written = [] {
        std::ofstream(made.installation / "data.bin") << "the game's data";
        return true;
    }();
    (void)written;
    return made;
}

uint32_t guest_call(X86* cpu, uint32_t token, std::initializer_list<uint32_t> arguments) {
    for (auto it = arguments.end(); it != arguments.begin();)
        harness::push(cpu, *--it);
    harness::call(cpu, token, call_site);
    return cpu->eax;
}

void open_and_close(benchmark::State& state) {
    kernel_test::KernelMachine& m = machine();
    X86* cpu = &m.control.x86;
    const uint32_t create = m.loader.resolve("kernel32.dll", "CreateFileA");
    const uint32_t close = m.loader.resolve("kernel32.dll", "CloseHandle");
    const uint32_t name = m.put_string("data.bin");
    for (auto _ : state) {
        const uint32_t handle = guest_call(cpu, create, {name, 0x80000000, 1, 0, 3, 0, 0});
        if (handle == 0xFFFFFFFF) state.SkipWithError("CreateFileA failed");
        guest_call(cpu, close, {handle});
    }
}

void BM_CreateFileWithoutAddOns(benchmark::State& state) {
    machine().startup.environment.file_open_observer = {};
    open_and_close(state);
}
BENCHMARK(BM_CreateFileWithoutAddOns);

void BM_CreateFileWithTheSaveWatchers(benchmark::State& state) {
    AddOns add_ons;
    const auto quiet = [](const std::string&) {};
    add_ons.town_portal =
        std::make_unique<TownPortal>(quiet, TownPortal::Options{false, false, 0x76, "", "/none"});
    add_ons.region_kills = std::make_unique<RegionKills>(quiet, RegionKills::Options{false, "/none"});
    machine().startup.environment.file_open_observer = add_on_file_observer(add_ons);
    open_and_close(state);
    machine().startup.environment.file_open_observer = {};
}
BENCHMARK(BM_CreateFileWithTheSaveWatchers);

} // namespace

BENCHMARK_MAIN();
