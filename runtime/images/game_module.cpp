#include "runtime/images/game_module.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
const uint32_t recomp_resumable_stacks = 1;
}

namespace dravel {

namespace {

// Leaves 0x0-0xD and 0x80000000-0x80000021 in order; the rows not listed in the processor's answer
// are all zero.
constexpr std::array<CpuidRow, cpuid_row_count> make_cpuid_table() {
    constexpr CpuidRow answered[] = {
        {0x00000000, 0x0000000D, 0x68747541, 0x444D4163, 0x69746E65},
        {0x00000001, 0x00000663, 0x00000800, 0xFFFA320B, 0x0FCBFBFD},
        {0x00000005, 0x00000000, 0x00000000, 0x00000003, 0x00000000},
        {0x00000006, 0x00000004, 0x00000000, 0x00000000, 0x00000000},
        {0x00000007, 0x00000001, 0x219C47A9, 0x8041020C, 0x84000010},
        {0x0000000B, 0x00000000, 0x00000001, 0x00000100, 0x00000000},
        {0x0000000D, 0x0000021F, 0x00000A88, 0x00000A88, 0x00000000},
        {0x80000000, 0x80000021, 0x68747541, 0x444D4163, 0x69746E65},
        {0x80000001, 0x00000663, 0x00000000, 0x00000377, 0xEFD3FBFD},
        {0x80000002, 0x554D4551, 0x47435420, 0x55504320, 0x72657620},
        {0x80000003, 0x6E6F6973, 0x352E3220, 0x0000002B, 0x00000000},
        {0x80000005, 0x01FF01FF, 0x01FF01FF, 0x40020140, 0x40020140},
        {0x80000006, 0x00000000, 0x42004200, 0x02008140, 0x00808140},
        {0x80000008, 0x00003924, 0x1102D204, 0x00000000, 0x00000000},
        {0x8000000A, 0x00000001, 0x00000010, 0x00000000, 0x12010009},
        {0x8000001D, 0x00000121, 0x0040003F, 0x000001FF, 0x00000001},
        {0x80000021, 0x00000141, 0x00000000, 0x00000000, 0x00000000},
    };
    std::array<CpuidRow, cpuid_row_count> table{};
    size_t row = 0;
    auto add = [&](uint32_t leaf) {
        table[row] = CpuidRow{leaf, 0, 0, 0, 0};
        for (const CpuidRow& known : answered)
            if (known.leaf == leaf) table[row] = known;
        ++row;
    };
    for (uint32_t leaf = 0; leaf <= 0xD; ++leaf)
        add(leaf);
    for (uint32_t leaf = 0x80000000; leaf <= 0x80000021; ++leaf)
        add(leaf);
    return table;
}

[[noreturn]] void missing_here(uint32_t target, const char* message) {
    active_control().missing(target, message);
}

[[noreturn]] void missing_at_eip(const char* message) {
    Control& control = active_control();
    control.missing(control.x86.eip, message);
}

// A module cut short (a copy or a build interrupted) is mapped by the dynamic loader all the same, and
// its first touch of a page past the end of the file kills the process with SIGBUS. The file's own
// headers say how long it must be: every part they name has to lie inside it. A file that is no
// 64-bit ELF file is left to the loader, whose refusal names the reason.
// file is the path opened, path the one the user named.
void check_module_file(const std::string& file, const std::string& path) {
    const auto damaged = [&](const std::string& how) {
        return std::runtime_error("the game module " + path + " is damaged: " + how + "; rebuild it");
    };
    int fd;
    do
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return; // the loader names the reason
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const uint64_t size = regular ? uint64_t(status.st_size) : 0;
    const auto read_at = [&](void* buffer, size_t length, uint64_t offset) {
        size_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    };
    Elf64_Ehdr header{};
    const bool elf = regular && size >= SELFMAG &&
                     read_at(&header, std::min<uint64_t>(size, sizeof header), 0) &&
                     std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
    std::vector<Elf64_Phdr> segments;
    bool segments_read = false;
    if (elf && size >= sizeof header && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr) &&
        header.e_phoff + uint64_t(header.e_phnum) * sizeof(Elf64_Phdr) <= size) {
        segments.resize(header.e_phnum);
        segments_read = read_at(segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff);
    }
    ::close(fd);
    if (!regular) throw std::runtime_error("the game module " + path + " is not a regular file");
    if (!elf || (size >= EI_CLASS + 1 && header.e_ident[EI_CLASS] != ELFCLASS64)) return;
    const auto short_of = [&](uint64_t needed) {
        return damaged("the file has " + std::to_string(size) + " bytes where its headers need " +
                       std::to_string(needed));
    };
    if (size < sizeof header) throw short_of(sizeof header);
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        throw damaged("its program headers are not those of a 64-bit module");
    const uint64_t segment_table = header.e_phoff + uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
    if (segment_table > size) throw short_of(segment_table);
    if (!segments_read) throw damaged("its program headers cannot be read");
    uint64_t needed = 0;
    for (const Elf64_Phdr& segment : segments)
        if (segment.p_type != PT_NULL) needed = std::max(needed, segment.p_offset + segment.p_filesz);
    if (header.e_shoff != 0)
        needed = std::max(needed, header.e_shoff + uint64_t(header.e_shnum) * header.e_shentsize);
    if (needed > size) throw short_of(needed);
}

} // namespace

constinit const std::array<CpuidRow, cpuid_row_count> cpuid_table = make_cpuid_table();

CpuidRow cpuid_lookup(uint32_t leaf) {
    auto found = std::lower_bound(cpuid_table.begin(), cpuid_table.end(), leaf,
                                  [](const CpuidRow& row, uint32_t value) { return row.leaf < value; });
    return found != cpuid_table.end() && found->leaf == leaf ? *found : CpuidRow{0, 0, 0, 0, 0};
}

const DravelGameModule* load_game_module(const std::string& path, const std::string& expected_sha256) {
    if (path.empty())
        throw std::runtime_error("no game module given (--game-module PATH; the launcher builds it)");
    // A bare file name would make dlopen search the system's library folders: the module is always
    // the file the user named, so such a name is taken as relative to the working folder.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    check_module_file(file, path);
    // Never closed: the translated functions and the descriptor live until the process ends.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load the game module " + path + ": " + (error ? error : ""));
    }
    void* symbol = dlsym(library, game_module_entry_symbol);
    if (!symbol) throw std::runtime_error(path + " is not a game module (no dravel_game_module)");
    auto entry = reinterpret_cast<GameModuleEntryFunction>(symbol);
    const DravelGameModule* module = entry();
    if (!module || module->version != game_module_version)
        throw std::runtime_error("the game module was built for another runtime version: rebuild it");
    if (module->qa != 0)
        throw std::runtime_error("the game module's QA setting differs from the runtime's: rebuild it");
    if (!expected_sha256.empty() && (!module->exe_sha256 || expected_sha256 != module->exe_sha256))
        throw std::runtime_error("the game module was generated from another Dravel.exe: rebuild it");
    return module;
}

void register_generated(Control& control, const DravelGameModule& module) {
    // The tables come from outside the runtime: a null where a table must be is refused like any
    // other invalid entry instead of being followed.
    if (module.unit_count && !module.units) throw GuestFault("invalid or duplicate compiled dispatch entry");
    for (uint32_t u = 0; u < module.unit_count; ++u) {
        const GameModuleUnit& unit = module.units[u];
        if (!unit.entry_count) throw GuestFault("invalid or duplicate compiled dispatch entry");
        const uint32_t count = *unit.entry_count;
        if (count && !unit.entries) throw GuestFault("invalid or duplicate compiled dispatch entry");
        const std::string name = unit.name ? unit.name : "";
        for (uint32_t i = 0; i < count; ++i)
            control.entry(unit.entries[i].address, unit.entries[i].fn, entry_call | entry_jump, name);
    }
    // Here, not inside the first guest call: the game's module brings on the order of 100 000
    // entries, and several CPUs may make that call at once.
    control.shared().entries.settle();
}

} // namespace dravel

extern "C" {

void recomp_rdtsc(X86*) {
    dravel::Control& control = dravel::active_control();
    const auto& source = control.shared().timestamp;
    if (!source) throw dravel::GuestFault("no guest timestamp source");
    uint64_t value = source();
    control.x86.eax = uint32_t(value);
    control.x86.edx = uint32_t(value >> 32);
}

void recomp_cpuid(X86*) {
    dravel::Control& control = dravel::active_control();
    dravel::CpuidRow row = dravel::cpuid_lookup(control.x86.eax);
    control.x86.eax = row.eax;
    control.x86.ebx = row.ebx;
    control.x86.ecx = row.ecx;
    control.x86.edx = row.edx;
}

void recomp_in(X86*) {
    dravel::missing_at_eip("unqualified port input");
}

void recomp_out(X86*) {
    dravel::missing_at_eip("unqualified port output");
}

void recomp_cli(X86*) {
    dravel::missing_at_eip("privileged CLI");
}

void recomp_sti(X86*) {
    dravel::missing_at_eip("privileged STI");
}

void recomp_yield(X86*) {
    dravel::Control& control = dravel::active_control();
    control.x86.budget = 0;
    // Helper CPUs run beside the lock holder without the lock; a parallel loop keeps the lock.
    if (control.helper() || control.no_yield) return;
    control.shared().scheduler.yield();
}

void recomp_unknown_call(X86*, uint32_t target) {
    dravel::missing_here(target, "unknown call");
}

void recomp_unknown_jump(X86*, uint32_t target) {
    dravel::missing_here(target, "unknown jump");
}

void recomp_unmodelled(X86*, uint32_t address) {
    dravel::missing_here(address, "unmodelled instruction");
}

uint32_t recomp_fpu_error(X86*) {
    dravel::Control& control = dravel::active_control();
    // 0xC0000090: an invalid floating-point operation.
    const auto raise = dravel::exception_hooks.raise;
    if (raise && raise(&control.x86, 0xC0000090, 0, 0, 0)) return 1;
    control.missing(control.x86.eip, "unhandled guest floating-point exception");
}

void recomp_alignment_error(X86*, uint32_t address) {
    dravel::missing_here(address, "guest alignment exception");
}

void recomp_watch_hit(X86*, uint32_t, uint32_t, uint32_t) {
    throw dravel::GuestFault("unadmitted memory watch");
}
}
