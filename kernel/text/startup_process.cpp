// The process and the Windows it runs on as the game's C runtime start-up asks about them: one fixed
// machine, Windows 6.1 build 7601 with Service Pack 1 in C:\windows; and the C runtime's initialiser
// and exit tables and its path splitting.
#include "kernel/core/startup.h"
#include "kernel/text/code_page_1252.h"
#include "kernel/text/startup_text.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

// Answers the questions a C runtime asks at start-up and does some of that runtime's own work,
// entered through process_row. Version, directory and processor answers are constants, while the
// environment and the standard handles come from Startup. Structures are built in zeroed host
// buffers and written to the guest in one piece. Two pieces of Startup's state tie calls together:
// environment_blocks links obtaining an environment block to freeing it, and heap_blocks vouches
// for the exit table that dll_onexit replaces.
constexpr uint32_t startup_info_bytes = 68;
constexpr uint32_t version_info_bytes = 148;
// The shorter structure is five 32-bit fields and 128 bytes of text, 148 in all; the extended one
// adds 8 bytes.
constexpr uint32_t version_info_ex_bytes = 156;
// Read from the low end: byte 0x06 is the major version, byte 0x01 the minor, and the high half
// 0x1DB1 is 7601. get_version_ex spells out the same numbers, so the two must change together.
constexpr uint32_t windows_version = 0x1DB10106; // 6.1, build 7601
constexpr const char* service_pack = "Service Pack 1";
constexpr const char* system_directory = "C:\\windows\\system32";
constexpr const char* windows_directory = "C:\\windows";

// The C runtime's largest path parts, each with its terminator.
constexpr size_t max_drive = 3;
constexpr size_t max_dir = 256;
constexpr size_t max_fname = 256;
constexpr size_t max_ext = 256;

Memory& memory_of(Startup& startup) {
    return *startup.control->memory;
}

// Copies in host byte order, which must be little-endian for the x86 guest. There is no bounds
// check: offset + 4 must not exceed the vector's size.
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}

void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    std::memcpy(bytes.data() + offset, &value, 2);
}

void get_startup_info(Startup& startup, uint32_t address) {
    std::vector<uint8_t> info(startup_info_bytes, 0);
    put32(info, 0, startup_info_bytes);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t handle = standard_handle_base + i;
        // Offsets 56, 60 and 64 are the standard input, output and error handles of STARTUPINFOA.
        // A handle no longer in the table is reported as 0.
        put32(info, 56 + 4 * i, startup.handles.count(handle) ? handle : 0);
    }
    memory_of(startup).write(address, info.data(), info.size());
}

// Builds the block as UTF-16 strings, each ended by a zero, with one more zero after the last. A
// single entry "A=1" takes 5 units, so 10 bytes.
uint32_t get_environment_strings(Startup& startup) {
    std::vector<uint16_t> block;
    for (const std::string& entry : startup.environment.environment_strings) {
        for (char byte : entry)
            block.push_back(unicode_of_cp1252(uint8_t(byte)));
        block.push_back(0);
    }
    block.push_back(0);
    if (block.size() == 1) block.push_back(0); // an empty environment still ends with two zeros
    const uint32_t bytes = uint32_t(2 * block.size());
    const uint32_t address = startup.control->heap->allocate(bytes);
    memory_of(startup).write(address, block.data(), bytes);
    // Remembered so that free_environment_strings can tell its own blocks from other addresses.
    startup.environment_blocks.insert(address);
    return address;
}

uint32_t free_environment_strings(Startup& startup, uint32_t address) {
    // The erase is both the check and the removal, so a second free of the same block, or a
    // foreign address, returns an error and never reaches the heap.
    if (!startup.environment_blocks.erase(address)) return startup.error(error_invalid_parameter, 0);
    startup.control->heap->free(address);
    return 1;
}

uint32_t get_version_ex(Startup& startup, uint32_t address) {
    // The guest states which structure it passed in the first field, so this is read before
    // anything is written. Any other size is refused and the structure left alone.
    const uint32_t size = memory_of(startup).load32(address);
    if (size != version_info_bytes && size != version_info_ex_bytes)
        return startup.error(error_invalid_parameter, 0);
    std::vector<uint8_t> info(size, 0);
    put32(info, 0, size);
    put32(info, 4, 6);
    put32(info, 8, 1);
    put32(info, 12, 7601);
    put32(info, 16, 2); // VER_PLATFORM_WIN32_NT
    // Copied without its terminator; the zero fill supplies that and the rest of the 128-byte
    // field.
    std::memcpy(info.data() + 20, service_pack, std::strlen(service_pack));
    // These fields lie at 148 to 155, past the end of the vector for the shorter structure.
    if (size == version_info_ex_bytes) {
        put16(info, 148, 1); // service pack 1.0
        put16(info, 150, 0);
        put16(info, 152, 0x0100); // VER_SUITE_SINGLEUSERTS
        info[154] = 1;            // VER_NT_WORKSTATION
    }
    memory_of(startup).write(address, info.data(), info.size());
    return 1;
}

// A buffer too small for the text and its terminator gets nothing and the size it would need.
uint32_t directory(Startup& startup, const GuestArguments& args, const std::string& text) {
    // Equality is too small as well, since the terminator needs a byte. For the 10 characters of
    // C:\windows, a size of 10 returns 11 and writes nothing, while a size of 11 writes the text
    // and returns 10.
    if (text.size() >= args.u32(1)) return uint32_t(text.size() + 1);
    startup.put_ansi(args.pointer(0), text);
    return uint32_t(text.size());
}

// Answers only the listed features; another number stops the run, so a new query gets a deliberate
// answer rather than a default one.
uint32_t is_processor_feature_present(uint32_t feature) {
    switch (feature) {
    case 0: // PF_FLOATING_POINT_PRECISION_ERRATA
        return 0;
    case 3:  // PF_MMX_INSTRUCTIONS_AVAILABLE
    case 6:  // PF_XMMI_INSTRUCTIONS_AVAILABLE
    case 7:  // PF_3DNOW_INSTRUCTIONS_AVAILABLE
    case 10: // PF_XMMI64_INSTRUCTIONS_AVAILABLE
        return 1;
    default:
        throw GuestFault("unobserved processor feature query");
    }
}

// Each registration moves the table into a new C runtime block one entry longer.
uint32_t dll_onexit(Startup& startup, const GuestArguments& args) {
    Memory& memory = memory_of(startup);
    const uint32_t function = args.u32(0), begin_pointer = args.pointer(1), end_pointer = args.pointer(2);
    const uint32_t begin = memory.load32(begin_pointer), end = memory.load32(end_pointer);
    auto table = startup.heap_blocks.find(begin);
    // The table must start exactly at a live block of heap 0, since that block is released below.
    // The order test guards the subtractions, which are unsigned and would wrap.
    if (table == startup.heap_blocks.end() || table->second.heap != 0 || end < begin ||
        (end - begin) % 4 != 0 || end - begin > table->second.size)
        throw GuestFault("invalid DLL onexit table");
    const uint32_t used = end - begin;
    std::vector<uint8_t> entries(used);
    memory.read(begin, entries.data(), used);
    // With begin 0x1000 and end 0x1008, 8 bytes are in use: the new block has 12, the function
    // goes at offset 8, and the new end is 12 past the new start.
    const uint32_t moved = startup.allocate(0, 0, used + 4);
    memory.write(moved, entries.data(), used);
    memory.store32(moved + used, function);
    // The old block goes only after the new one is complete, and the guest's two pointers are
    // updated last, together, so that they describe the new table.
    startup.release(0, begin);
    memory.store32(begin_pointer, moved);
    memory.store32(end_pointer, moved + used + 4);
    return function;
}

void initterm(Startup& startup, const GuestArguments& args) {
    const uint32_t begin = args.pointer(0), end = args.pointer(1);
    // The loop below stops only when entry equals end, so a reversed or uneven range would run
    // past it. An empty range is valid and calls nothing.
    if (end < begin || (end - begin) % 4 != 0) throw GuestFault("invalid initializer table");
    Control& control = active_control();
    const Signature initializer = Signature::of(Convention::cdecl, ReturnChannel::none, 0);
    for (uint32_t entry = begin; entry != end; entry += 4) {
        // Each slot is read just before its call, so an initialiser may still change the later
        // ones. Zero slots are skipped.
        const uint32_t function = memory_of(startup).load32(entry);
        if (function == 0) continue;
        control.invoke(function, initializer, {});
        // The initialiser left through a longjmp or an unwind: the transfer goes on from here.
        if (control.pending_transfer()) return;
    }
}

// Each part is cut to the C runtime's limit, its terminator included, as the C runtime does, so
// that no byte lands past the buffers the game sized by those limits.
void put_part(Startup& startup, uint32_t buffer, const std::string& part, size_t limit) {
    // The cut leaves room for the terminator: a limit of 256 keeps 255 characters. A null buffer
    // means the caller does not want that part.
    if (buffer != 0) startup.put_ansi(buffer, part.substr(0, limit - 1));
}

// Peels the path from the left, then the extension from the right, entirely in host memory before
// the first write. For C:\dir\a.tar.gz the parts are "C:", "\dir\", "a.tar" and ".gz", so the
// separators and the dot stay with their parts.
void splitpath(Startup& startup, const GuestArguments& args) {
    std::string rest = startup.ansi(args.pointer(0), -1);
    std::string drive;
    if (rest.size() >= 2 && rest[1] == ':') {
        drive = rest.substr(0, 2);
        rest.erase(0, 2);
    }
    std::string directory_part;
    const size_t slash = rest.find_last_of("\\/");
    if (slash != std::string::npos) {
        directory_part = rest.substr(0, slash + 1);
        rest.erase(0, slash + 1);
    }
    std::string extension;
    // Searched only after the directory is gone, so the dot in a.b\c does not start an extension.
    // A name such as .profile is all extension, with an empty file name.
    const size_t dot = rest.rfind('.');
    if (dot != std::string::npos) {
        extension = rest.substr(dot);
        rest.erase(dot);
    }
    // A part the path lacks is still written, as an empty string, so a buffer does not keep old
    // text.
    put_part(startup, args.pointer(1), drive, max_drive);
    put_part(startup, args.pointer(2), directory_part, max_dir);
    put_part(startup, args.pointer(3), rest, max_fname);
    put_part(startup, args.pointer(4), extension, max_ext);
}

} // namespace

// The entry point for this group. Calls without a result of their own, such as initterm and
// splitpath, return 0 to fill the shared return type, and an id of another group throws.
uint32_t process_row(Startup& startup, StartupApi api, const GuestArguments& args) {
    using A = StartupApi;
    switch (api) {
    case A::GetCommandLineA:
        return startup.command_line;
    case A::GetStartupInfoA:
        get_startup_info(startup, args.pointer(0));
        return 0;
    case A::GetEnvironmentStringsW:
        return get_environment_strings(startup);
    case A::FreeEnvironmentStringsW:
        return free_environment_strings(startup, args.pointer(0));
    case A::GetVersion:
        return windows_version;
    case A::GetVersionExA:
        return get_version_ex(startup, args.pointer(0));
    case A::GetSystemDirectoryA:
        return directory(startup, args, system_directory);
    case A::GetWindowsDirectoryA:
        return directory(startup, args, windows_directory);
    case A::IsProcessorFeaturePresent:
        return is_processor_feature_present(args.u32(0));
    case A::SetHandleCount:
        return args.u32(0);
    case A::dllonexit:
        return dll_onexit(startup, args);
    case A::initterm:
        initterm(startup, args);
        return 0;
    case A::splitpath:
        splitpath(startup, args);
        return 0;
    default:
        throw GuestFault(std::string("not a process function: ") + Startup::symbol(api));
    }
}

} // namespace dravel
