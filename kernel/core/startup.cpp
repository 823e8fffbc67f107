/*
 * Answers the game's Win32 and C runtime imports and sets up the process state they work on. The
 * constructor prepares the standard handles, command line and profile; bind then registers the
 * exports with Control as functions that hold this object, so it must outlive every guest call. A
 * guest call enters through call or direct, which pick a handler by id and wrap its 32-bit value
 * in a Result. Handlers share the handle tables and guest memory, and report failure through the
 * last error kept in the calling thread's TEB.
 */
#include "kernel/core/startup.h"

#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "kernel/files/host_files.h"
#include "kernel/system/startup_system.h"
#include "kernel/text/startup_text.h"
#include "kernel/time/startup_time.h"
#include "platform/ascii.h"
#include "platform/case_insensitive_path.h"
#include "platform/profile_folder.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/natives/guest_descriptors.h"
#include "runtime/threads/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace dravel {

namespace fs = std::filesystem;

namespace {

// The length each emulated DLL covers from its handle when an address is given a module name: a
// handle of 0x70000000 covers up to 0x7000FFFF.
constexpr uint32_t native_module_extent = 0x10000;

std::string backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The Win32 file type of an open host descriptor.
uint32_t file_type_of(const struct stat& status) {
    if (S_ISCHR(status.st_mode)) return file_type_char;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return file_type_pipe;
    // Whatever is neither a character device, a pipe nor a socket counts as disk, directories and
    // block devices included.
    return file_type_disk;
}

// The number of bytes or code units before the terminator at address, each read with a read check;
// -1 when no terminator comes within guest_string_limit units.
template <class Unit> int64_t terminated_length(const Memory& memory, uint32_t address) {
    for (uint32_t i = 0; i < guest_string_limit; ++i) {
        uint32_t at = address + i * uint32_t(sizeof(Unit));
        // Checked unit by unit, so a string that ends just before an unreadable page is accepted.
        // One check over the whole limit would refuse it.
        memory.check(at, sizeof(Unit), page_read);
        Unit unit;
        // Copied out because the guest may pass an odd address for 16-bit units.
        std::memcpy(&unit, memory.host(at), sizeof(Unit));
        // Counts units, not bytes: "ab" gives 2 in either width.
        if (unit == 0) return i;
    }
    return -1;
}

} // namespace

GuestArguments::GuestArguments(const std::vector<uint64_t>& values) : count_(values.size()) {
    // Checked before the copy, since the loop below would otherwise write past the fixed array.
    // Each value is then cut to its low 32 bits, the width of a guest argument.
    if (count_ > most) throw GuestFault("startup ABI argument count");
    for (size_t i = 0; i < count_; ++i)
        values_[i] = uint32_t(values[i]);
}

// Accepts both separators and lowers the case, so Z:\Game\DRAVEL.EXE and Game/dravel.exe both give
// dravel.exe. A path that ends in a separator gives an empty name.
std::string basename(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return ascii_lowercase(slash == std::string::npos ? path : path.substr(slash + 1));
}

Startup::Startup(Control& control_, const Loader& loader_, StartupEnvironment environment_)
    : control(&control_), loader(&loader_), environment(std::move(environment_)) {
    if (loader->native_catalog().empty()) throw GuestFault("Startup requires native module metadata");
    open_standard_handles();
    // Three numbers are passed over even when some standard descriptors are closed, so the handles
    // given out later do not depend on which were open.
    next_handle += 3;
    place_command_line();
    prepare_profile();
}

// Threads leave first, as they may still be using the handles and the clock taken away below.
Startup::~Startup() {
    // The run's end has stopped the threads already; this catches a run that ended on a failure.
    leave_threads();
    // The guest's time-stamp counter reads this object's clock.
    control->shared().timestamp = nullptr;
    // The standard handles' descriptors 0 to 2 belong to the host process and stay open.
    for (const auto& [handle, entry] : handles)
        if (handle >= first_object_handle && entry.descriptor >= 0) {
            // Taken off the list before the close: once closed, the number may be given to another
            // open, and removing it then would strike that one.
            remove_guest_descriptor(entry.descriptor);
            ::close(entry.descriptor);
        }
}

// Gives host descriptors 0 to 2 their guest handles. One that the environment declares closed, or
// that the host does not have open, gets no entry, so CloseHandle on it fails as for an unknown
// handle.
void Startup::open_standard_handles() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (environment.standard_closed[size_t(descriptor)]) continue;
        struct stat status;
        if (retry_interrupted([&] { return ::fstat(descriptor, &status); }) != 0) {
            if (errno == EBADF) continue;
            throw GuestFault("cannot inspect startup standard handle");
        }
        uint32_t type = environment.standard_handle_types[size_t(descriptor)];
        // A type set in the environment goes before the one found on the descriptor; zero means
        // that none was set.
        handles[standard_handle_base + uint32_t(descriptor)] =
            Handle{descriptor, type ? type : file_type_of(status), {}};
    }
}

// Puts the command line into guest memory. When none is given it is built from the installation:
// /games/dravel becomes "Z:\games\dravel\Dravel.exe", with the quotes, so that spaces in the path
// do not split it.
void Startup::place_command_line() {
    std::string& line = environment.command_line;
    if (line.empty()) {
        // Only the folder is resolved, so it must exist, while the executable's name is joined on
        // without a look at the disk.
        fs::path executable = fs::canonical(environment.installation_root) / "Dravel.exe";
        line = "\"Z:" + backslashes(executable.string()) + "\"";
    }
    // One byte more than the text, for the terminator that c_str supplies to the write.
    command_line = control->heap->allocate(uint32_t(line.size() + 1));
    memory().write(command_line, line.c_str(), line.size() + 1);
}

// Without a profile folder nothing is touched. Otherwise the placement is judged before anything
// is created, so a refused folder leaves no trace on the disk.
void Startup::prepare_profile() {
    if (environment.profile_directory.empty()) return;
    // The profile may not exist yet, which canonical would refuse. weakly_canonical resolves the
    // links in the part that exists, so the real place is compared with the installation.
    const fs::path profile = fs::weakly_canonical(fs::absolute(environment.profile_directory));
    if (const std::string refusal =
            profile_placement_refusal(fs::canonical(environment.installation_root), profile);
        !refusal.empty())
        throw GuestFault(refusal);
    fs::create_directories(environment.profile_directory);
    // What an earlier run cut short left behind.
    remove_stale_temporaries(environment.profile_directory);
    fs::path settings = fs::path(environment.profile_directory) / "Settings.cfg";
    // Looks at the entry itself and does not follow a link, so even a link to nothing counts as
    // present and is left alone. The player's settings from earlier runs are kept the same way.
    if (!fs::exists(fs::symlink_status(settings)))
        copy_installation_settings(environment.installation_root, settings);
}

// Tries the source in full before copying, so that trouble reading the installation and trouble
// writing the profile get different messages, each with its own advice.
void copy_installation_settings(const std::string& installation, const fs::path& target) {
    // The installation was copied from Windows: the file may be spelt SETTINGS.CFG.
    const fs::path source = find_case_insensitive(installation, "Settings.cfg");
    const std::string refusal = "cannot copy the game's settings into the profile: ";
    const std::string restore = "; restore the game's own Settings.cfg there (reinstall or repair the game)";
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        // Kept at once, because building the message may change errno.
        const int failure = errno;
        // ENOTDIR means that some part of the path is not a folder, which for the player is the
        // same as a missing file.
        if (failure == ENOENT || failure == ENOTDIR)
            throw GuestFault(refusal + source.string() + " does not exist" + restore);
        throw GuestFault(refusal + "cannot read " + source.string() + " (" + std::strerror(failure) + ")" +
                         restore);
    }
    // stat follows links, so a link to a regular file passes while a folder or a device does not.
    if (!S_ISREG(status.st_mode)) throw GuestFault(refusal + source.string() + " is not a file" + restore);
    // Opened without blocking, as every file the run reads.
    const int probe = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // stat succeeds on a file this user may not read; only opening it shows that.
    if (probe < 0) {
        const int failure = errno;
        throw GuestFault(refusal + "cannot read " + source.string() + " (" + std::strerror(failure) +
                         "); make it readable for this user");
    }
    ::close(probe);
    try {
        // The source has just been opened for reading, so a failure here is put down to the
        // target.
        files::copy_whole(source, target);
    } catch (const fs::filesystem_error& failure) {
        // The copy is whole or not made: nothing of it is left in the profile.
        const bool full = disk_full(failure.code().value());
        throw GuestFault(refusal + "cannot write " + target.string() + " (" + failure.code().message() +
                         "); " +
                         (full ? "make room on its disk" : "give a profile folder this user can write to") +
                         " (or --profile PATH)");
    }
}

// Walks the export table once for each binder group, in a fixed order of groups. In a gated group
// only the exports that the game really imports are registered; the other groups are registered
// whole.
void Startup::bind() {
    auto bind_all = [this](StartupBinder binder) {
        for (const StartupExport& entry : startup_exports())
            if (entry.binder == binder && (!gated(binder) || imported(entry.dll, entry.name)))
                register_export(entry);
    };
    bind_all(StartupBinder::first_direct);
    // Fault dumps name the emulated DLL an address lies in.
    for (const NativeModule& module : loader->native_catalog())
        control->module(module.dll, module.handle, native_module_extent);
    control->bind_exception_imports(*loader);
    // The guest's time-stamp counter ticks with the virtual clock, at 1 GHz.
    control->shared().timestamp = [this] { return counter(); };
    // Groups named here are bound after the exception imports and the clock. A new binder has to
    // be added to this list, or its exports are never registered.
    for (StartupBinder binder :
         {StartupBinder::threads, StartupBinder::strings, StartupBinder::virtual_memory,
          StartupBinder::locale, StartupBinder::system, StartupBinder::table, StartupBinder::last_direct})
        bind_all(binder);
}

// Ties one export to its handler. Table entries go through call with the signature from their
// descriptor; all others go through direct with a signature made from the entry itself.
void Startup::register_export(const StartupExport& entry) {
    uint32_t token = loader->resolve(entry.dll, entry.name);
    std::string name = std::string(entry.dll) + "!" + entry.name;
    if (entry.binder == StartupBinder::table) {
        // The meaning of entry.id depends on the binder: a StartupApi for table entries, a
        // StartupDirect for the rest. Reading it as the wrong one would pick an unrelated
        // function.
        auto api = StartupApi(entry.id);
        control->host(
            token, signature(api),
            [this, api](Control&, const std::vector<uint64_t>& args) { return call(api, args); },
            std::move(name));
        return;
    }
    // C runtime functions leave their arguments for the caller to remove, while stdcall functions
    // remove them themselves. The wrong choice would leave the guest's stack pointer off by 8
    // bytes after a call with two arguments.
    Convention convention =
        std::strcmp(entry.dll, startup_msvcrt) == 0 ? Convention::cdecl : Convention::stdcall;
    auto id = StartupDirect(entry.id);
    control->host(
        token, Signature::of(convention, ReturnChannel(entry.result_kind), entry.argument_count),
        [this, id](Control&, const std::vector<uint64_t>& args) { return direct(id, GuestArguments(args)); },
        std::move(name));
}

// Reads the same descriptor row that call checks its arguments against, so the registered count
// and the expected count cannot drift apart.
Signature Startup::signature(StartupApi api) {
    const StartupDescriptor& row = descriptor(api);
    Signature result = Signature::of_masks(
        std::strcmp(row.dll, startup_msvcrt) == 0 ? Convention::cdecl : Convention::stdcall,
        ReturnChannel(row.result_kind), row.argument_count, row.in_mask, row.out_mask);
    // The contract of the guest function that the call receives.
    if (api == StartupApi::FlsAlloc) result.name = "stdcall void(guest_pointer)";
    if (api == StartupApi::SetUnhandledExceptionFilter) result.name = "stdcall LONG(EXCEPTION_POINTERS*)";
    if (api == StartupApi::initterm) result.name = "cdecl void(void)";
    return result;
}

// Serves the table's functions. An argument count other than the descriptor's stops the run before
// any handler reads its arguments.
Result Startup::call(StartupApi api, const std::vector<uint64_t>& arguments) {
    const StartupDescriptor& row = descriptor(api);
    if (arguments.size() != row.argument_count) throw GuestFault("startup ABI argument count");
    GuestArguments args(arguments);
    uint32_t value = 0;
    using A = StartupApi;
    // There is no default case, so a compiler that warns about switches can name an id that was
    // added without a handler.
    switch (api) {
    case A::CloseHandle:
        value = close_handle(args);
        break;
    case A::CreateMutexA:
        value = create_mutex(args);
        break;
    case A::EnterCriticalSection:
        value = enter_critical(args);
        break;
    case A::FlsAlloc:
        value = fls_alloc(args);
        break;
    case A::FlsGetValue:
        value = fls_get_value(args);
        break;
    case A::FlsSetValue:
        value = fls_set_value(args);
        break;
    case A::FlushInstructionCache:
        value = flush_instruction_cache(args);
        break;
    case A::GetCurrentThreadId:
        value = thread_id();
        break;
    case A::GetLastError:
        value = last_error();
        break;
    case A::GetModuleFileNameA:
        value = get_module_file_name(args);
        break;
    case A::GetModuleHandleA:
        value = get_module_handle(args);
        break;
    case A::GetProcAddress:
        value = get_proc_address(args);
        break;
    case A::HeapAlloc:
        value = heap_alloc(args);
        break;
    case A::HeapCreate:
        value = heap_create(args);
        break;
    case A::HeapFree:
        value = heap_free(args);
        break;
    case A::HeapReAlloc:
        value = heap_realloc(args);
        break;
    case A::HeapSize:
        value = heap_size(args);
        break;
    case A::InitializeCriticalSection:
        // The plain form is the one with a spin count, called with a count of zero.
        value = initialize_critical(args.pointer(0), 0);
        break;
    case A::InitializeCriticalSectionAndSpinCount:
        value = initialize_critical(args.pointer(0), args.u32(1));
        break;
    case A::InterlockedExchange:
        value = interlocked_exchange(args);
        break;
    case A::LeaveCriticalSection:
        value = leave_critical(args);
        break;
    case A::LoadLibraryA:
        value = load_library(args);
        break;
    case A::SetLastError:
        // Used for its store alone; the value returned to the guest stays 0.
        error(args.u32(0), 0);
        break;
    case A::TlsAlloc:
        value = tls_alloc(args);
        break;
    case A::TlsSetValue:
        value = tls_set_value(args);
        break;
    case A::operator_new:
    case A::malloc:
        // operator new and malloc share one handler.
        value = crt_new(args);
        break;
    case A::operator_delete:
        value = crt_delete(args);
        break;
    case A::GetSystemTimeAsFileTime:
    case A::GetTickCount:
    case A::timeBeginPeriod:
        value = time_row(*this, api, args);
        break;
    case A::VirtualQuery:
        value = system_row(*this, api, args);
        break;
    case A::FreeEnvironmentStringsW:
    case A::GetCommandLineA:
    case A::GetEnvironmentStringsW:
    case A::GetStartupInfoA:
    case A::GetSystemDirectoryA:
    case A::GetVersion:
    case A::GetVersionExA:
    case A::GetWindowsDirectoryA:
    case A::IsProcessorFeaturePresent:
    case A::SetHandleCount:
    case A::dllonexit:
    case A::initterm:
    case A::splitpath:
        value = process_row(*this, api, args);
        break;
    case A::GetACP:
    case A::GetCPInfo:
    case A::GetStringTypeW:
    case A::LCMapStringW:
    case A::MultiByteToWideChar:
    case A::WideCharToMultiByte:
        value = conversion_row(*this, api, args);
        break;
    case A::CreateFileA:
    case A::GetFileType:
    case A::GetStdHandle:
    case A::ReadFile:
        value = files::file_row(*this, api, args);
        break;
    // Bound by the exception emulation itself, never through this table.
    case A::SetUnhandledExceptionFilter:
        throw GuestFault(std::string("unimplemented import ") + row.dll + "!" + row.name);
    }
    return Result{value, 0, 0};
}

// Serves the functions outside the descriptor table. Small families are handed on with this
// object, so that their code works on the same handles and memory.
Result Startup::direct(StartupDirect id, const GuestArguments& args) {
    uint32_t value = 0;
    switch (id) {
    case StartupDirect::TlsGetValue:
        value = tls_get_value(args);
        break;
    case StartupDirect::ReleaseMutex:
        value = release_mutex(args);
        break;
    case StartupDirect::WaitForSingleObject:
        value = wait_for_single_object(args);
        break;
    case StartupDirect::Sleep:
        value = sleep(args);
        break;
    case StartupDirect::CreateThread:
        value = create_thread(args);
        break;
    case StartupDirect::ResumeThread:
        value = resume_thread(args);
        break;
    case StartupDirect::GetExitCodeThread:
        value = get_exit_code_thread(args);
        break;
    case StartupDirect::InterlockedIncrement:
        value = interlocked_add(args, 1, false);
        break;
    case StartupDirect::InterlockedDecrement:
        // Adding 0xFFFFFFFF is subtracting one in 32-bit arithmetic: 5 becomes 4, and 0 becomes
        // 0xFFFFFFFF.
        value = interlocked_add(args, 0xFFFFFFFF, false);
        break;
    case StartupDirect::InterlockedExchangeAdd:
        // Win32 returns the value from before the addition here, but the new value for increment
        // and decrement, hence the different last argument.
        value = interlocked_add(args, args.u32(1), true);
        break;
    case StartupDirect::InterlockedCompareExchange:
        value = interlocked_compare_exchange(args);
        break;
    case StartupDirect::DeleteCriticalSection:
        value = delete_critical(args);
        break;
    case StartupDirect::ExitProcess:
        // Neither this call nor exit_thread below may return: with no break after them, control
        // would run on into the next case.
        exit_process(args);
    case StartupDirect::ExitThread:
        exit_thread(args);
    case StartupDirect::CreateSemaphoreA:
        value = create_semaphore(args);
        break;
    case StartupDirect::ReleaseSemaphore:
        value = release_semaphore(args);
        break;
    case StartupDirect::CreateEventA:
        value = create_event(args);
        break;
    case StartupDirect::SetEvent:
        value = set_event(args);
        break;
    case StartupDirect::ResetEvent:
        value = reset_event(args);
        break;
    case StartupDirect::FileTimeToSystemTime:
    case StartupDirect::FileTimeToLocalFileTime:
    case StartupDirect::timeEndPeriod:
    case StartupDirect::timeGetTime:
    case StartupDirect::QueryPerformanceCounter:
    case StartupDirect::QueryPerformanceFrequency:
    case StartupDirect::GetLocalTime:
    case StartupDirect::GetSystemTime:
    case StartupDirect::GetTimeZoneInformation:
    case StartupDirect::SystemTimeToFileTime:
        value = time_direct(*this, id, args);
        break;
    case StartupDirect::GlobalMemoryStatus:
    case StartupDirect::MulDiv:
    case StartupDirect::GetCurrentProcessId:
    case StartupDirect::HeapDestroy:
    case StartupDirect::VirtualProtect:
    case StartupDirect::GetCurrentProcess:
    case StartupDirect::IsBadReadPtr:
    case StartupDirect::IsBadWritePtr:
    case StartupDirect::IsBadCodePtr:
    case StartupDirect::LocalFree:
    case StartupDirect::CreateProcessA:
    case StartupDirect::OutputDebugStringA:
    case StartupDirect::GetSystemInfo:
    case StartupDirect::GetEnvironmentVariableA:
    case StartupDirect::SetEnvironmentVariableA:
    case StartupDirect::VirtualAlloc:
    case StartupDirect::VirtualFree:
        value = system_direct(*this, id, args);
        break;
    case StartupDirect::lstrlenA:
    case StartupDirect::lstrcpyA:
    case StartupDirect::lstrcpynA:
    case StartupDirect::lstrcatA:
    case StartupDirect::lstrcmpA:
    case StartupDirect::lstrcmpiA:
        value = string_function(*this, id, args);
        break;
    case StartupDirect::GetDateFormatA:
    case StartupDirect::GetTimeFormatA:
    case StartupDirect::GetLocaleInfoA:
    case StartupDirect::GetUserDefaultLCID:
    case StartupDirect::IsValidLocale:
    case StartupDirect::IsValidCodePage:
    case StartupDirect::GetOEMCP:
        value = locale_function(*this, id, args);
        break;
    case StartupDirect::FindClose:
    case StartupDirect::FindNextFileA:
    case StartupDirect::FindFirstFileA:
    case StartupDirect::WriteFile:
    case StartupDirect::GetFileSize:
    case StartupDirect::CreateFileMappingA:
    case StartupDirect::MapViewOfFile:
    case StartupDirect::UnmapViewOfFile:
    case StartupDirect::FlushFileBuffers:
    case StartupDirect::SetEndOfFile:
    case StartupDirect::CreateDirectoryA:
    case StartupDirect::CopyFileA:
    case StartupDirect::SetFileAttributesA:
    case StartupDirect::GetCurrentDirectoryA:
    case StartupDirect::GetFileAttributesA:
    case StartupDirect::DeleteFileA:
    case StartupDirect::SetFilePointer:
        value = files::file_direct(*this, id, args);
        break;
    }
    return Result{value, 0, 0};
}

Memory& Startup::memory() const {
    return *control->memory;
}

// Taken from the thread that is running now and not from the Control given at construction, so
// each guest thread has its own last error and id.
uint32_t Startup::teb() const {
    return active_control().thread().teb();
}

// Hands the value back so that a handler can set the error and return its failure result in one
// statement, as close_handle does.
uint32_t Startup::error(uint32_t code, uint32_t value) {
    memory().store32(teb() + teb_last_error, code);
    return value;
}

uint32_t Startup::last_error() const {
    return memory().load32(teb() + teb_last_error);
}

// The id the guest knows, read from its TEB, and not the host's thread id.
uint32_t Startup::thread_id() const {
    return memory().load32(teb() + teb_thread_id);
}

bool Startup::imported(const std::string& dll, const std::string& name) const {
    return loader->imported(dll, name);
}

// Waits until the predicate holds or the time is up and returns whether it held. 0xFFFFFFFF is
// Win32's INFINITE; a time of 0 sets the deadline to the present moment.
bool Startup::wait_for(const std::function<bool()>& predicate, uint32_t ms) {
    bool infinite = ms == 0xFFFFFFFF;
    // A faster clock shortens timed waits: 1000 ms at scale 4 become 250. The division rounds
    // down, so 3 ms at that scale become 0. Scales 0 and 1 leave the time as it is.
    if (!infinite && environment.time_scale >= 2) ms /= environment.time_scale;
    Scheduler& scheduler = control->shared().scheduler;
    Scheduler::Clock::time_point deadline = scheduler.now();
    // For an infinite wait the deadline stays at the present and means nothing; the flag passed
    // beside it is what counts.
    if (!infinite) deadline += std::chrono::milliseconds(ms);
    bool held = scheduler.wait(predicate, infinite, deadline);
    // A thread that ended while the lock was given up leaves its host thread to be joined.
    if (finished_unreaped) reap_threads();
    return held;
}

// A length of -1 reads up to the terminator and leaves it out; a positive length takes exactly
// that many bytes, zeros among them included. Null, zero and lengths below -1 stop the run, while
// an empty terminated string is a valid input.
std::string Startup::ansi(uint32_t address, int32_t length) const {
    if (address == 0 || length == 0 || length < -1) throw GuestFault("invalid startup ANSI input");
    uint64_t count = uint32_t(length);
    if (length == -1) {
        int64_t found = terminated_length<uint8_t>(memory(), address);
        if (found < 0) throw GuestFault("unterminated startup ANSI string");
        count = uint64_t(found);
    } else {
        // A given length is checked as one range before the copy. In the other branch
        // terminated_length has already checked each byte it passed.
        memory().check(address, count, page_read);
    }
    return std::string(reinterpret_cast<const char*>(memory().host(address)), count);
}

// Follows the rules of ansi except for the terminator: with -1, "ab" gives three units here and
// two characters there. Win32's text conversions count the terminator in the same way when the
// length is -1.
std::vector<uint16_t> Startup::wide(uint32_t address, int32_t length) const {
    if (address == 0 || length == 0 || length < -1) throw GuestFault("invalid startup UTF-16 input");
    uint64_t count = uint32_t(length);
    if (length == -1) {
        int64_t found = terminated_length<uint16_t>(memory(), address);
        if (found < 0) throw GuestFault("unterminated startup UTF-16 string");
        count = uint64_t(found) + 1; // the terminator belongs to the result
    } else {
        // The count is 64 bits wide, so doubling it cannot wrap: 0x7FFFFFFF units are checked as
        // 0xFFFFFFFE bytes.
        memory().check(address, 2 * count, page_read);
    }
    std::vector<uint16_t> units(count);
    std::memcpy(units.data(), memory().host(address), 2 * count);
    return units;
}

// Writes one byte more than the text has, so the caller must have made sure that the guest's
// buffer has room for the terminator.
void Startup::put_ansi(uint32_t address, const std::string& text) {
    memory().write(address, text.c_str(), text.size() + 1);
}

// Thread handles lie in their own table and are tried first; everything else goes through handles.
// An unknown or already closed handle gives 0 with the last error set.
uint32_t Startup::close_handle(const GuestArguments& args) {
    uint32_t handle = args.u32(0);
    if (thread_handles.erase(handle)) {
        // A finished thread whose last handle this was gives its slot back now.
        reap_threads();
        return 1;
    }
    auto found = handles.find(handle);
    if (found == handles.end()) return error(error_invalid_handle, 0);
    // Closing descriptors 0 to 2 would let the next host open reuse them, and the run's own output
    // would land in a game file; the guest handle goes, the host descriptor stays.
    bool standard = handle < first_object_handle;
    // An entry with a negative descriptor has nothing to close on the host, and only its guest
    // side is removed.
    if (found->second.descriptor >= 0 && !standard) {
        remove_guest_descriptor(found->second.descriptor);
        // On this host a close interrupted by a signal has released the descriptor all the same;
        // closing it again could close one that another open has been given meanwhile.
        if (::close(found->second.descriptor) != 0 && errno != EINTR) {
            // The descriptor is released even when close fails; the handle stays, but a later
            // CloseHandle or the destructor must not close a number another open may now hold.
            int failure = errno;
            found->second.descriptor = -1;
            // Returns before the erases below, so after a failed close the guest handle is still
            // known and a second CloseHandle on it succeeds without touching the host.
            return error(host_error(failure), 0);
        }
    }
    // The handle's kind is not looked up: erasing a number that a table does not hold does
    // nothing, so trying each table is enough. A new kind of object with its own table needs its
    // line here, or its state would outlive the handle.
    mutexes.erase(handle);
    semaphores.erase(handle);
    events.erase(handle);
    file_mappings.erase(handle);
    handles.erase(found);
    return 1;
}

} // namespace dravel
