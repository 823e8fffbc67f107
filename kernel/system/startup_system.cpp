/*
 * Answers the guest's calls about memory, processor, process and environment, does MulDiv, and
 * passes virtual-memory calls on to their own functions. system_direct picks the handler by id and
 * takes the arguments by position; system_row serves the single table row VirtualQuery. Larger
 * answers are written into guest memory, and the return value is the function's result. A failure
 * the game may handle goes through startup.error, while a request that is not supported raises
 * GuestFault. The two environment functions share one list of "NAME=value" strings, so a variable
 * set by one is seen by the other.
 */
#include "kernel/system/startup_system.h"

#include "kernel/core/startup.h"
#include "platform/ascii.h"
#include "platform/host_memory.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_envvar_not_found = 203;

// The Win32 pseudo handle for the calling process, a constant (-1) rather than an entry in some
// handle table.
constexpr uint32_t current_process = 0xFFFFFFFF;
// The user part of the address space a 32-bit Windows process sees.
constexpr uint32_t virtual_space = 0x7FFE0000;

Memory& memory_of(Startup& startup) {
    return *startup.control->memory;
}

// Holds large figures at the 32-bit maximum. A plain cast would wrap, and a host with 8 GiB would
// report 0 bytes.
uint32_t clamped(uint64_t bytes) {
    return uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFF));
}

// A host without memory figures stops the run.
HostMemory host_memory_or_stop() {
    try {
        return host_memory();
    } catch (const HostMemoryUnavailable& refusal) {
        throw GuestFault(refusal.what());
    }
}

// Fills the eight words of MEMORYSTATUS in order, starting with the structure's own length. The
// load is a whole percentage: 16 GiB in total with 4 GiB available gives 75, and a total of 0
// gives 0 instead of a division by zero. The page-file figures count memory and swap together. The
// last word stops at 0 when the reservations fill the whole user space.
void global_memory_status(Startup& startup, uint32_t address) {
    const HostMemory host = host_memory_or_stop();
    const uint64_t reserved = memory_of(startup).reserved_below(virtual_space);
    const uint32_t status[8] = {
        32,
        uint32_t(host.total == 0 ? 0 : (host.total - host.available) * 100 / host.total),
        clamped(host.total),
        clamped(host.available),
        clamped(host.total + host.swap_total),
        clamped(host.available + host.swap_available),
        virtual_space,
        uint32_t(reserved >= virtual_space ? 0 : virtual_space - reserved),
    };
    memory_of(startup).write(address, status, sizeof status);
}

// One processor of the Pentium family; the page size and allocation granularity of Windows.
void get_system_info(Startup& startup, uint32_t address) {
    // The 36 bytes of SYSTEM_INFO, placed by offset and zeroed first so that fields not set below
    // read as 0.
    uint8_t info[36] = {};
    auto put16 = [&](size_t offset, uint16_t value) { std::memcpy(info + offset, &value, 2); };
    auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(info + offset, &value, 4); };
    put16(0, 0); // x86
    put32(4, guest_page_size);
    put32(8, 0x00010000);
    put32(12, 0x7FFEFFFF);
    put32(16, 1);
    put32(20, 1);
    put32(24, 586);
    put32(28, 65536);
    put16(32, 6);
    put16(34, 0);
    memory_of(startup).write(address, info, sizeof info);
}

// A range that fails the access test is reported, not faulted on: the game probes with these.
uint32_t bad_pointer(Startup& startup, uint32_t address, uint32_t size, uint32_t access) {
    // An empty range is good at any address, null included, and is never checked.
    if (size == 0) return 0;
    try {
        memory_of(startup).check(address, size, access);
    } catch (const GuestFault&) {
        return 1;
    }
    return 0;
}

uint32_t local_free(uint32_t handle) {
    // Freeing null succeeds, and LocalFree reports success as 0.
    if (handle != 0) throw GuestFault("LocalFree of a block no implemented API allocates");
    return 0;
}

// No process is ever started; the line says what the game tried.
uint32_t create_process(Startup& startup, const GuestArguments& args) {
    auto text = [&](uint32_t address) { return address == 0 ? std::string() : startup.ansi(address, -1); };
    // Null pointers print as empty text. The game gets an ordinary failure, result 0 with "file
    // not found", and carries on.
    const std::string line = "CREATE_PROCESS application=" + text(args.pointer(0)) + " command=\"" +
                             text(args.pointer(1)) + "\" result=unsupported\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return startup.error(error_file_not_found, 0);
}

// The first entry whose name, up to the first '=' after its first character, matches in ASCII case.
std::vector<std::string>::iterator environment_entry(std::vector<std::string>& strings,
                                                     const std::string& name) {
    return std::find_if(strings.begin(), strings.end(), [&](const std::string& entry) {
        // Starting at 1 lets a name begin with '=': the entry "=C:=C:\\GAME" has the name "=C:".
        // An entry with no later '=' matches nothing. The iterator holds only until the list
        // changes.
        size_t equals = entry.find('=', 1);
        return equals != std::string::npos &&
               ascii_equal_ignoring_case(std::string_view(entry).substr(0, equals), name);
    });
}

uint32_t get_environment_variable(Startup& startup, const GuestArguments& args) {
    std::vector<std::string>& strings = startup.environment.environment_strings;
    const auto entry = environment_entry(strings, startup.ansi(args.pointer(0), -1));
    if (entry == strings.end()) return startup.error(error_envvar_not_found, 0);
    const std::string value = entry->substr(entry->find('=', 1) + 1);
    // The buffer needs room for the terminator too. For a five-letter value, a size of 5 writes
    // nothing and returns 6, the size needed; a size of 6 copies the value and returns 5.
    if (args.u32(2) <= value.size()) return uint32_t(value.size() + 1);
    startup.put_ansi(args.pointer(1), value);
    return uint32_t(value.size());
}

uint32_t set_environment_variable(Startup& startup, const GuestArguments& args) {
    const std::string name = startup.ansi(args.pointer(0), -1);
    // A name containing '=' would be cut at the wrong place when looked up, so it is refused along
    // with the empty name.
    if (name.empty() || name.find('=') != std::string::npos) return startup.error(error_invalid_parameter, 0);
    std::vector<std::string>& strings = startup.environment.environment_strings;
    const auto entry = environment_entry(strings, name);
    // A null value deletes the variable; an empty string sets it to nothing.
    if (args.pointer(1) == 0) {
        if (entry == strings.end()) return startup.error(error_envvar_not_found, 0);
        strings.erase(entry);
        return 1;
    }
    // The whole entry is rebuilt, so a replaced variable keeps its place in the list but takes the
    // letter case of the new name.
    std::string assignment = name + "=" + startup.ansi(args.pointer(1), -1);
    if (entry == strings.end())
        strings.push_back(std::move(assignment));
    else
        *entry = std::move(assignment);
    return 1;
}

} // namespace

// Divides magnitudes and puts the sign back, which makes halves round away from zero: 7 * 1 / 2 is
// (7 + 1) / 2 = 4, and -7 * 1 / 2 is -4. The product of two 32-bit numbers fits in 64 bits. A
// result of -1 may also be a true quotient.
int32_t mul_div(int32_t number, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return -1;
    const int64_t product = int64_t(number) * numerator;
    // Negating as unsigned after widening also works for the lowest 32-bit value, whose magnitude
    // has no signed 32-bit form.
    const uint64_t dividend = product < 0 ? 0 - uint64_t(product) : uint64_t(product);
    const uint64_t divisor = denominator < 0 ? 0 - uint64_t(int64_t(denominator)) : uint64_t(denominator);
    const uint64_t magnitude = (dividend + divisor / 2) / divisor;
    const bool negative = (product < 0) != (denominator < 0);
    // The negative side reaches one further: -2147483648 * 1 / 1 is returned, but divided by -1 it
    // would be 2147483648 and gives -1.
    if (magnitude > (negative ? 2147483648u : 2147483647u)) return -1;
    return negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
}

uint32_t system_row(Startup& startup, StartupApi api, const GuestArguments& args) {
    if (api != StartupApi::VirtualQuery)
        throw GuestFault(std::string("not a system function: ") + Startup::symbol(api));
    return virtual_query(startup, args);
}

// Functions without a result return 0 here. The case labels must agree with the ids the binders
// register; an id not listed stops the run.
uint32_t system_direct(Startup& startup, StartupDirect id, const GuestArguments& args) {
    using D = StartupDirect;
    switch (id) {
    case D::GlobalMemoryStatus:
        global_memory_status(startup, args.pointer(0));
        return 0;
    case D::GetSystemInfo:
        get_system_info(startup, args.pointer(0));
        return 0;
    case D::GetCurrentProcess:
        return current_process;
    case D::GetCurrentProcessId:
        // This is the host's own process id, so it differs from run to run.
        return uint32_t(::getpid());
    case D::IsBadReadPtr:
        return bad_pointer(startup, args.pointer(0), args.u32(1), page_read);
    case D::IsBadWritePtr:
        return bad_pointer(startup, args.pointer(0), args.u32(1), page_write);
    case D::IsBadCodePtr:
        // IsBadCodePtr takes no size, so a single byte is tested.
        return bad_pointer(startup, args.pointer(0), 1, page_execute);
    case D::LocalFree:
        return local_free(args.u32(0));
    case D::CreateProcessA:
        return create_process(startup, args);
    case D::OutputDebugStringA:
        // The game's debug output is read and dropped; nothing is printed.
        if (args.pointer(0) != 0) startup.ansi(args.pointer(0), -1);
        return 0;
    case D::GetEnvironmentVariableA:
        return get_environment_variable(startup, args);
    case D::SetEnvironmentVariableA:
        return set_environment_variable(startup, args);
    case D::MulDiv:
        return uint32_t(mul_div(args.i32(0), args.i32(1), args.i32(2)));
    case D::VirtualAlloc:
        return virtual_alloc(startup, args);
    case D::VirtualFree:
        return virtual_free(startup, args);
    case D::VirtualProtect:
        return virtual_protect(startup, args);
    case D::HeapDestroy:
        return heap_destroy(startup, args);
    default:
        throw GuestFault("not a system function");
    }
}

} // namespace dravel
