// The sampling itself. Each thread is stopped in turn by the platform's parking signal, just long
// enough to read its registers and stacks; every read goes through the fault-free memory reader,
// since a stack may go away under the sampler, and nothing here allocates or takes a lock while a
// thread is stopped (it may hold the allocator's lock or any other).
#include "runtime/profiler/profiler.h"

#include "platform/memory_mappings.h"
#include "platform/process_memory.h"
#include "platform/thread_list.h"
#include "platform/thread_park.h"
#include "runtime/cpu/control.h"
#include "runtime/guest_map.h"
#include "runtime/memory/memory.h"

#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

namespace dravel::profiler {

namespace {

using platform::read_process_memory;

constexpr auto park_timeout = std::chrono::milliseconds(10);
constexpr auto tick_interval = std::chrono::microseconds(500);
constexpr size_t listed_threads = 1024;

// Return addresses of the translated code's own guest images; the HLE tokens and the sentinels above
// are no code of the game's.
constexpr uint32_t guest_code_low = 0x00401000;
constexpr uint32_t guest_code_high = 0x01FFFFFF;
constexpr uint32_t guest_stack_scan = 2048;
// A frame chain longer than a stack could hold is corrupt.
constexpr uint64_t host_stack_window = uint64_t(64) << 20;

template <class T> bool read_value(uint64_t address, T& value) {
    return read_process_memory(address, &value, sizeof value);
}

// The stack mapping of each thread seen, so that the maps are read only for a thread that is new or
// runs on another stack now.
struct StackBounds {
    pid_t thread = 0;
    platform::MappingBounds bounds;
};
StackBounds stack_cache[64];
size_t stack_cache_next = 0;

bool stack_of(pid_t thread, uint64_t sp, platform::MappingBounds& bounds) {
    for (const StackBounds& known : stack_cache)
        if (known.thread == thread && known.bounds.low <= sp && sp < known.bounds.high) {
            bounds = known.bounds;
            return true;
        }
    if (!platform::mapping_of(sp, bounds)) return false;
    stack_cache[stack_cache_next] = {thread, bounds};
    stack_cache_next = (stack_cache_next + 1) % (sizeof stack_cache / sizeof stack_cache[0]);
    return true;
}

// The caller of an interrupted leaf function, which has no frame of its own: where the call left
// its return address, the link register or the word at the stack pointer.
uint64_t leaf_caller(const platform::ParkedRegisters& registers) {
    uint64_t caller = registers.lr;
    if constexpr (!platform::calls_return_through_link_register)
        if (!read_value(registers.sp, caller)) caller = 0;
    return caller;
}

// The host stack: the program counter, the leaf's caller, then the frame-pointer chain while each
// frame lies inside the thread's stack mapping and above the one before.
int host_frames(pid_t thread, const platform::ParkedRegisters& registers,
                uint64_t (&frames)[profile_host_frames]) {
    int count = 0;
    frames[count++] = registers.pc;
    frames[count++] = leaf_caller(registers);
    platform::MappingBounds stack;
    if (!stack_of(thread, registers.sp, stack)) return count;
    const uint64_t high =
        stack.high < registers.sp + host_stack_window ? stack.high : registers.sp + host_stack_window;
    uint64_t fp = registers.fp;
    while (count < profile_host_frames && fp >= registers.sp && fp % 8 == 0 && fp + 16 <= high) {
        uint64_t link[2];
        if (!read_process_memory(fp, link, sizeof link) || link[1] == 0) break;
        frames[count++] = link[1];
        if (link[0] <= fp) break;
        fp = link[0];
    }
    return count;
}

// The guest CPU that runs on the thread, if any.
Control* guest_cpu_of(pid_t thread) {
    for (const ProfiledCpu& slot : profiled_cpus)
        if (slot.thread.load(std::memory_order_acquire) == thread)
            return slot.cpu.load(std::memory_order_acquire);
    return nullptr;
}

bool page_readable(const uint8_t* table, uint32_t address) {
    uint8_t page = 0;
    return read_value(uint64_t(reinterpret_cast<uintptr_t>(table)) + (address >> guest_page_shift), page) &&
           (page & page_read);
}

// The guest addresses: the instruction being run, then the words of the guest stack that look like
// return addresses into the game's code.
int guest_addresses(pid_t thread, uint32_t (&addresses)[profile_guest_addresses]) {
    Control* control = guest_cpu_of(thread);
    if (!control) return 0;
    // The thread is stopped, so its CPU stays alive; the globals are read like its registers, as
    // another thread's memory.
    uint8_t* base = nullptr;
    const uint8_t* table = nullptr;
    if (!read_value(uint64_t(reinterpret_cast<uintptr_t>(&g_mem)), base) || !base) return 0;
    read_value(uint64_t(reinterpret_cast<uintptr_t>(&g_page_access)), table);
    const uint64_t cpu = uint64_t(reinterpret_cast<uintptr_t>(control)) + Control::cpu_offset_;
    uint32_t source = 0, esp = 0;
    if (!read_value(cpu + offsetof(X86, source), source) || !read_value(cpu + offsetof(X86, esp), esp))
        return 0;
    int count = 0;
    addresses[count++] = source;
    if (esp < guest_lowest_address || esp % 4 != 0 || esp > 0xFFFFF7FFu || !table) return count;
    const uint64_t guest = uint64_t(reinterpret_cast<uintptr_t>(base));
    for (uint32_t offset = 0; offset < guest_stack_scan && count < profile_guest_addresses; offset += 4) {
        const uint32_t at = esp + offset;
        if (!page_readable(table, at)) break;
        uint32_t value = 0;
        if (!read_value(guest + at, value)) break;
        if (value < guest_code_low || value > guest_code_high) continue;
        if (!page_readable(table, value) || !page_readable(table, value - 8)) continue;
        uint8_t before[6];
        if (!read_process_memory(guest + value - 6, before, sizeof before)) continue;
        if (ends_with_call(before)) addresses[count++] = value;
    }
    return count;
}

} // namespace

bool ends_with_call(const uint8_t (&before)[6]) {
    auto reg = [](uint8_t modrm) { return (modrm >> 3) & 7; };
    auto mod = [](uint8_t modrm) { return modrm >> 6; };
    auto rm = [](uint8_t modrm) { return modrm & 7; };
    // before[i] is the byte at v - 6 + i.
    if (before[1] == 0xE8) return true; // call rel32
    if (before[4] == 0xFF) {
        const uint8_t modrm = before[5];
        if (modrm >= 0xD0 && modrm <= 0xD7) return true; // call register
        if (modrm <= 0x3F && reg(modrm) == 2 && rm(modrm) != 4 && rm(modrm) != 5)
            return true; // call [register]
    }
    if (before[3] == 0xFF && before[4] >= 0x50 && before[4] <= 0x57) return true; // call [register + disp8]
    if (before[0] == 0xFF && reg(before[1]) == 2 &&
        (mod(before[1]) == 2 || (mod(before[1]) == 0 && rm(before[1]) == 5)))
        return true; // call [register + disp32], call [disp32]
    return false;
}

bool sample_thread(pid_t thread, ProfileSample& sample) {
    platform::ParkedRegisters registers;
    if (!platform::install_thread_parking() || !platform::park_thread(thread, registers, park_timeout))
        return false;
    sample.thread = uint64_t(thread);
    sample.host_count = host_frames(thread, registers, sample.host);
    sample.guest_count = guest_addresses(thread, sample.guest);
    platform::release_parked_thread();
    return true;
}

ProfileRun sample_for(double seconds) {
    ProfileRun run;
    // Sixteen samples per millisecond; a reservation the system refuses only means the list grows
    // between ticks instead.
    try {
        run.samples.reserve(size_t(seconds * 16000));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    platform::install_thread_parking();
    const pid_t self = platform::current_thread_id();
    pid_t threads[listed_threads];
    ProfileSample tick[profile_samples_per_tick];
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::nanoseconds(int64_t(seconds * 1e9));
    while (std::chrono::steady_clock::now() < end) {
        const long listed = platform::list_process_threads(threads, listed_threads);
        if (listed < 0) break;
        size_t taken = 0;
        for (long i = 0; i < listed && taken < profile_samples_per_tick; ++i) {
            if (threads[i] == self || !platform::thread_is_running(threads[i])) continue;
            tick[taken] = ProfileSample{};
            if (sample_thread(threads[i], tick[taken])) ++taken;
        }
        run.samples.insert(run.samples.end(), tick, tick + taken);
        std::this_thread::sleep_for(tick_interval);
        ++run.ticks;
    }
    return run;
}

} // namespace dravel::profiler
