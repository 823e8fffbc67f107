// The dispatcher at the size of the real game: calls of random translated functions, uniform over
// 100 000 and 1 000 000 registered entries (beside 2000 registered hosts), and over a hot set of
// 4096 of them, beside the same calls through a flat array of native functions indexed by the
// same random sequence, the floor that any lookup adds to. Also the end of registering 1 000 000
// entries beside std::sort of the same entries, and the first dispatch after it beside the next
// one.
#include "runtime/cpu/control.h"
#include "runtime/images/game_module.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace dravel;

constexpr uint32_t code_base = 0x00401000;
constexpr uint32_t host_count = 2000;
constexpr uint32_t call_site = code_base;
// A power of two: the benchmark loops walk the sequence with a mask.
constexpr size_t sequence_length = size_t(1) << 20;

// What generated code does with the guest stack: a look at the page byte, then g_mem.
inline void guest_push(X86* cpu, uint32_t value) {
    cpu->esp -= 4;
    if (!(g_page_access[cpu->esp >> guest_page_shift] & page_write)) std::abort();
    std::memcpy(g_mem + cpu->esp, &value, 4);
}

inline void guest_ret(X86* cpu) {
    if (!(g_page_access[cpu->esp >> guest_page_shift] & page_read)) std::abort();
    std::memcpy(&cpu->eip, g_mem + cpu->esp, 4);
    cpu->esp += 4;
}

// Every registered entry runs this: the smallest translated function, a return.
void translated_return(X86* cpu) {
    guest_ret(cpu);
}

// A guest with count translated entries at irregular addresses (gaps of 1 to 31 bytes, as function
// starts and continuation points lie) and the hosts of bound imports.
struct ScaleMachine {
    explicit ScaleMachine(size_t count) : memory(0) {
        std::mt19937 random{uint32_t(count)};
        addresses.reserve(count);
        uint32_t address = code_base + 0x10;
        for (size_t i = 0; i < count; ++i) {
            addresses.push_back(address);
            address += 1 + random() % 31;
        }
        code_size = (address - code_base + guest_page_size) & ~(guest_page_size - 1);
        memory.reserve(code_base, code_size, "bench code");
        memory.commit(code_base, code_size, page_read | page_execute, "bench code");
        thread = std::make_unique<Thread>(memory, 0, std::vector<TlsTemplate>{}, 0);
        control = std::make_unique<Control>(memory, *thread);
        for (uint32_t k = 1; k <= host_count; ++k) {
            uint32_t token = hle_token_base | k << 4;
            control->host(
                token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0, "import"),
                [](Control&, const std::vector<uint64_t>&) { return Result{}; }, "kernel32.dll!Import");
            control->shared().import_names[token] = "kernel32.dll!Import";
        }
        // The module's units hold neighbouring functions and come in no particular order.
        std::vector<size_t> unit_starts;
        for (size_t start = 0; start < count; start += unit_size)
            unit_starts.push_back(start);
        std::shuffle(unit_starts.begin(), unit_starts.end(), random);
        for (size_t start : unit_starts) {
            uint32_t* counted = &unit_counts.emplace_back(0);
            units.push_back(GameModuleUnit{nullptr, counted, "bench"});
            for (size_t i = start; i < std::min(count, start + unit_size); ++i) {
                module_entries.push_back(GameModuleEntry{addresses[i], 0, translated_return});
                ++*counted;
            }
        }
        size_t at = 0;
        for (GameModuleUnit& unit : units) {
            unit.entries = module_entries.data() + at;
            at += *unit.entry_count;
        }
        module =
            DravelGameModule{game_module_version, 0, "", uint32_t(units.size()), 0, units.data(), nullptr};
    }

    // What the start of a run does with the game's module.
    void register_entries() { register_generated(*control, module); }

    static constexpr size_t unit_size = 256;
    std::vector<GameModuleEntry> module_entries;
    std::deque<uint32_t> unit_counts;
    std::vector<GameModuleUnit> units;
    DravelGameModule module{};
    std::vector<uint32_t> addresses;
    uint32_t code_size = 0;
    Memory memory;
    std::unique_ptr<Thread> thread;
    std::unique_ptr<Control> control;
};

// The random sequence of entry indexes that both the dispatcher and the reference follow.
std::vector<uint32_t> random_indexes(size_t count, size_t hot) {
    std::mt19937 random(11);
    std::vector<uint32_t> chosen(hot ? hot : count);
    if (hot) {
        for (uint32_t& index : chosen)
            index = uint32_t(random() % count);
    } else {
        for (size_t i = 0; i < count; ++i)
            chosen[i] = uint32_t(i);
    }
    std::vector<uint32_t> sequence(sequence_length);
    for (uint32_t& index : sequence)
        index = chosen[random() % chosen.size()];
    return sequence;
}

// range(0): registered entries; range(1): size of the hot set, 0 for uniform over all.
void dispatch_random_function(benchmark::State& state) {
    ScaleMachine machine(size_t(state.range(0)));
    machine.register_entries();
    std::vector<uint32_t> targets = random_indexes(machine.addresses.size(), size_t(state.range(1)));
    for (uint32_t& target : targets)
        target = machine.addresses[target];
    X86* cpu = &machine.control->x86;
    // Every target once, so that the measurement sees the steady state.
    for (uint32_t target : targets) {
        guest_push(cpu, call_site);
        recomp_call(cpu, target);
    }
    size_t i = 0;
    for (auto _ : state) {
        guest_push(cpu, call_site);
        recomp_call(cpu, targets[i++ & (sequence_length - 1)]);
    }
    if (cpu->eip != call_site) state.SkipWithError("a call did not return");
}
BENCHMARK(dispatch_random_function)
    ->ArgNames({"entries", "hot"})
    ->Args({100000, 4096})
    ->Args({100000, 0})
    ->Args({1000000, 0});

// The reference: the same calls through a flat array of native functions, one per entry.
void reference_flat_table_call(benchmark::State& state) {
    ScaleMachine machine(0);
    std::vector<NativeFunction> table(size_t(state.range(0)), translated_return);
    std::vector<uint32_t> indexes = random_indexes(table.size(), size_t(state.range(1)));
    NativeFunction* volatile functions = table.data();
    X86* cpu = &machine.control->x86;
    size_t i = 0;
    for (auto _ : state) {
        guest_push(cpu, call_site);
        functions[indexes[i++ & (sequence_length - 1)]](cpu);
    }
    if (cpu->eip != call_site) state.SkipWithError("a call did not return");
}
BENCHMARK(reference_flat_table_call)
    ->ArgNames({"entries", "hot"})
    ->Args({100000, 4096})
    ->Args({100000, 0})
    ->Args({1000000, 0});

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One iteration: a fresh guest registers 1 000 000 entries; the figure is the first dispatch after
// that (counter first_us), beside the next dispatch of another function (next_us). The counters
// registration_ms and reference_sort_ms compare the registration with std::sort of its entries.
void first_dispatch_after_registration(benchmark::State& state) {
    double first = 0, next = 0, registration = 0, sort = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<ScaleMachine>(size_t(state.range(0)));
        std::vector<Entry> copy;
        copy.reserve(machine->module_entries.size());
        for (const GameModuleEntry& entry : machine->module_entries)
            copy.push_back(Entry{entry.address, entry_call | entry_jump, entry.fn});
        auto start = std::chrono::steady_clock::now();
        std::sort(copy.begin(), copy.end(),
                  [](const Entry& a, const Entry& b) { return a.address < b.address; });
        sort += milliseconds_since(start);
        benchmark::DoNotOptimize(copy.data());

        start = std::chrono::steady_clock::now();
        machine->register_entries();
        registration += milliseconds_since(start);
        X86* cpu = &machine->control->x86;
        state.ResumeTiming();
        start = std::chrono::steady_clock::now();
        guest_push(cpu, call_site);
        recomp_call(cpu, machine->addresses[machine->addresses.size() / 2]);
        first += milliseconds_since(start) * 1000;
        start = std::chrono::steady_clock::now();
        guest_push(cpu, call_site);
        recomp_call(cpu, machine->addresses[machine->addresses.size() / 3]);
        next += milliseconds_since(start) * 1000;
        state.PauseTiming();
        machine.reset();
        state.ResumeTiming();
    }
    double runs = double(state.iterations());
    state.counters["first_us"] = first / runs;
    state.counters["next_us"] = next / runs;
    state.counters["registration_ms"] = registration / runs;
    state.counters["reference_sort_ms"] = sort / runs;
}
BENCHMARK(first_dispatch_after_registration)
    ->ArgName("entries")
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
