#include "runtime/images/game_module.h"

#include "platform/program_disk.h"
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
#include <string_view>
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

// The processor and system this build runs on, as a module for it must be built.
#if defined(__x86_64__)
constexpr uint16_t host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t host_machine = EM_AARCH64;
#else
constexpr uint16_t host_machine = EM_NONE; // unknown here: the loader judges the processor
#endif

// Names of the processors and systems that the headers of libraries number (258 is LoongArch's ELF
// number, which older headers lack).
struct Named {
    uint32_t number;
    const char* name;
};

constexpr Named elf_processors[] = {
    {EM_386, "x86"},     {EM_X86_64, "x86-64"},        {EM_ARM, "32-bit ARM"}, {EM_AARCH64, "64-bit ARM"},
    {EM_PPC, "PowerPC"}, {EM_PPC64, "64-bit PowerPC"}, {EM_RISCV, "RISC-V"},   {EM_S390, "IBM Z"},
    {EM_MIPS, "MIPS"},   {EM_SPARCV9, "64-bit SPARC"}, {258, "LoongArch"},
};
// Linux's tools mark their files with no system (System V) or with GNU's mark; the dynamic loader
// refuses every other mark.
constexpr Named elf_systems[] = {
    {ELFOSABI_SYSV, "Linux"},      {ELFOSABI_GNU, "Linux"},       {ELFOSABI_NETBSD, "NetBSD"},
    {ELFOSABI_SOLARIS, "Solaris"}, {ELFOSABI_FREEBSD, "FreeBSD"}, {ELFOSABI_OPENBSD, "OpenBSD"},
};
constexpr Named macho_processors[] = {
    {7, "x86"},      {0x01000007, "x86-64"},         {12, "32-bit ARM"}, {0x0100000C, "64-bit ARM"},
    {18, "PowerPC"}, {0x01000012, "64-bit PowerPC"},
};

// The name of the number, or `kind` and the number for one the table does not know.
template <size_t n> std::string name_of(const Named (&table)[n], uint32_t number, const char* kind) {
    for (const Named& row : table)
        if (row.number == number) return row.name;
    return std::string(kind) + " " + std::to_string(number);
}

uint16_t get16(const uint8_t* p, bool big) {
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
uint32_t get32(const uint8_t* p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

constexpr const char* remedy = ": give the module the build tool made";

// What the first bytes of the file say it is, when it is not a shared library that this build can
// load; empty when it is one (or a library of that kind cut short, which the size checks name).
// `head` holds the file's first bytes (all of them when the file is shorter); `read_at` reads
// further ones.
template <typename ReadAt>
std::string wrong_kind(const uint8_t* head, size_t length, const ReadAt& read_at, const std::string& path) {
    const std::string other = " is built for another system or processor (";
    const std::string ours =
        ") than this build runs on (Linux on " + name_of(elf_processors, host_machine, "processor") + ")";
    if (length >= 20 && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
        if (head[EI_CLASS] == ELFCLASS32)
            return path + " is a 32-bit library, not a 64-bit game module" + remedy;
        if (head[EI_CLASS] != ELFCLASS64 || (head[EI_DATA] != ELFDATA2LSB && head[EI_DATA] != ELFDATA2MSB))
            return path + " is not a shared library" + remedy;
        const bool big = head[EI_DATA] == ELFDATA2MSB;
        const uint16_t machine = get16(head + 18, big);
        const bool linux_file = head[EI_OSABI] == ELFOSABI_SYSV || head[EI_OSABI] == ELFOSABI_GNU;
        if ((host_machine != EM_NONE && machine != host_machine) || !linux_file)
            return path + other + name_of(elf_systems, head[EI_OSABI], "system") + " on " +
                   name_of(elf_processors, machine, "processor") + ours + remedy;
        if (get16(head + 16, big) != ET_DYN) return path + " is not a shared library" + remedy;
        return {};
    }
    if (length >= SELFMAG && std::memcmp(head, ELFMAG, SELFMAG) == 0) return {}; // cut short
    if (length >= 8) {
        const uint32_t magic = get32(head, true);
        // A thin Mach-O file in either byte order: its processor follows the magic number.
        if (magic == 0xFEEDFACE || magic == 0xFEEDFACF || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE) {
            const bool big = magic == 0xFEEDFACE || magic == 0xFEEDFACF;
            return path + other + "macOS on " + name_of(macho_processors, get32(head + 4, big), "processor") +
                   ours + remedy;
        }
        // A universal Mach-O file: a count of processors and one record for each. A Java class file
        // begins with the same four bytes, followed by version numbers far above any such count.
        const uint32_t count = get32(head + 4, true);
        if ((magic == 0xCAFEBABE || magic == 0xCAFEBABF) && count >= 1 && count <= 32) {
            const size_t record = magic == 0xCAFEBABE ? 20 : 32;
            std::string processors;
            for (uint32_t i = 0; i < count && 8 + (i + 1) * record <= length; ++i)
                processors += (i ? " and " : "") +
                              name_of(macho_processors, get32(head + 8 + i * record, true), "processor");
            return path + other + "macOS on " + (processors.empty() ? "unknown processors" : processors) +
                   ours + remedy;
        }
    }
    // A Windows image: the MZ stub, whose word at 0x3C locates the PE header; bit 0x2000 of the
    // header's characteristics marks a DLL.
    if (length >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
        uint8_t pe[24] = {};
        if (read_at(pe, sizeof pe, get32(head + 0x3C, false)) && std::memcmp(pe, "PE\0\0", 4) == 0) {
            const bool library = get16(pe + 22, false) & 0x2000;
            return path + (library ? " is a Windows library (PE)" : " is a Windows program (PE)") +
                   ", not a game module" + remedy;
        }
    }
    return path + " is not a shared library" + remedy;
}

} // namespace

// A module cut short (a copy or a build interrupted) is mapped by the dynamic loader all the same, and
// its first touch of a page past the end of the file kills the process with SIGBUS. The file's own
// headers say how long it must be: every part they name has to lie inside it. A file of another kind
// is named for what it is, where the loader would give its own raw text or take a library for
// another processor for one that is not there.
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
    uint8_t head[512] = {};
    const size_t head_length = size_t(std::min<uint64_t>(size, sizeof head));
    const bool head_read = regular && read_at(head, head_length, 0);
    const std::string kind = head_read ? wrong_kind(head, head_length, read_at, path) : std::string();
    Elf64_Ehdr header{};
    std::memcpy(&header, head, std::min(head_length, sizeof header));
    std::vector<Elf64_Phdr> segments;
    bool segments_read = false;
    if (head_read && kind.empty() && size >= sizeof header && header.e_phentsize == sizeof(Elf64_Phdr) &&
        header.e_phoff + uint64_t(header.e_phnum) * sizeof(Elf64_Phdr) <= size) {
        segments.resize(header.e_phnum);
        segments_read = read_at(segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff);
    }
    // A program built position-independent (this one, or /bin/ls) has the header of a shared library;
    // its dynamic section's flags mark it, and the loader refuses to load it with a text of its own.
    bool program = false;
    for (const Elf64_Phdr& segment : segments) {
        if (!segments_read || segment.p_type != PT_DYNAMIC || segment.p_offset > size ||
            segment.p_filesz > size - segment.p_offset)
            continue;
        std::vector<Elf64_Dyn> entries(std::min<uint64_t>(segment.p_filesz / sizeof(Elf64_Dyn), 65536));
        if (!read_at(entries.data(), entries.size() * sizeof(Elf64_Dyn), segment.p_offset)) continue;
        for (const Elf64_Dyn& entry : entries) {
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) program = true;
        }
    }
    ::close(fd);
    if (!regular) throw std::runtime_error("the game module " + path + " is not a regular file");
    if (!head_read) return; // the loader names the reason
    if (!kind.empty()) throw std::runtime_error(kind);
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
    if (program) throw std::runtime_error(path + " is not a shared library" + remedy);
}

namespace {

// What the user is told when the dynamic loader refuses the module at `file` (`path` as the user named
// it): a cause the user can mend in plain words, any other after the module's path in the loader's own.
std::string loader_refusal(const std::string& file, const std::string& path, const std::string& loader_text) {
    // The loader says only that it could not map a segment.
    if (!disk_runs_programs(file))
        return "the game module " + path +
               " lies on a disk that does not allow running programs (it is mounted noexec): keep the "
               "module on a disk that does";
    // The loader names the library it looked for and did not find; the module itself it names by its
    // own path.
    constexpr std::string_view not_found = ": cannot open shared object file: No such file or directory";
    if (loader_text.size() > not_found.size() && loader_text.ends_with(not_found)) {
        const std::string library = loader_text.substr(0, loader_text.size() - not_found.size());
        if (library != file)
            return "the game module " + path + " needs the library " + library +
                   ", which is not installed on this machine: install it";
    }
    return "cannot load the game module " + path + ": " + loader_text;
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
        throw std::runtime_error(loader_refusal(file, path, error ? error : ""));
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
