/*
 * Builds at compile time the ordered list of functions the emulation offers to the game's imports,
 * and hands it out as a read-only view. Each entry joins a binder group, a DLL and function name,
 * a numeric id, an argument count and a result kind. Small constexpr helpers make the entries: one
 * copies them from the startup descriptors, one from the exception import list, and two take them
 * spelt out. The id has no meaning without the binder, which tells whether it came from
 * StartupApi, from StartupDirect or is a plain 0. A separate predicate sorts the binder groups
 * into gated and ungated ones.
 */
#include "kernel/core/startup_table.h"

#include "runtime/exceptions/exception_imports.h"

namespace dravel {

// Answers for a whole group, so two exports with the same binder cannot differ. The gated groups
// do not form one run in the list below: virtual_memory rows stand between strings and locale. A
// caller therefore has to ask for each entry's binder and cannot treat a range of the list as
// gated.
bool gated(StartupBinder binder) {
    // Every group is named and there is no default label, so a compiler that checks enum switches
    // can point here when a new binder is added without a decision.
    switch (binder) {
    case StartupBinder::threads:
    case StartupBinder::strings:
    case StartupBinder::locale:
    case StartupBinder::system:
        return true;
    // These groups are listed although they give the same answer as the fallthrough, which keeps
    // the choice for each one explicit.
    case StartupBinder::first_direct:
    case StartupBinder::exceptions:
    case StartupBinder::virtual_memory:
    case StartupBinder::table:
    case StartupBinder::last_direct:
        return false;
    }
    // Reached only by a value that matches none of the labels, such as an integer cast to the
    // enum; it counts as ungated.
    return false;
}

namespace {

// Makes the entry of a function that has a StartupApi descriptor. Name, DLL, argument count and
// result kind are all read from there, so they are changed in the descriptor and not in the list,
// and the name stays the one Startup::symbol returns.
constexpr StartupExport row(StartupApi api) {
    const StartupDescriptor& d = descriptor(api);
    // The id is the StartupApi value. It may equal the number of some StartupDirect value, so only
    // the table binder keeps the two apart.
    return {StartupBinder::table, d.dll, d.name, uint32_t(api), d.argument_count, d.result_kind};
}

// The list names the imports one by one, as indices 0 to 3. Without this check a fifth import
// would compile and simply have no entry; when the size changes, the exception_import rows and
// this number must change together.
static_assert(exception_imports.size() == 4, "the table below lists every exception import");

// Turns one exception import into an entry. The index must be below 4; the list calls it with
// constants.
constexpr StartupExport exception_import(size_t i) {
    const ExceptionImport& e = exception_imports[i];
    // All these entries carry the id 0, so the name, not the id, distinguishes them. The import's
    // result flag becomes a result kind: eax when it is set, none otherwise.
    return {StartupBinder::exceptions,
            exception_imports_dll,
            e.name,
            0,
            e.argument_count,
            e.result ? startup_result_eax : startup_result_none};
}

// Makes an entry of the closing last_direct group. The DLL is fixed to kernel32, so a function of
// another DLL needs direct instead, and the result kind has no default: each row states it, as
// GetLocalTime does with none.
constexpr StartupExport last(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::last_direct, startup_kernel32, name, uint32_t(id), arguments, result};
}

// Makes an entry from values written out in the row. The enumerator and the name string are given
// separately and nothing here compares them, so both must be edited together. Leaving out the
// result means eax; functions without a return value, such as ExitThread, must pass none.
constexpr StartupExport direct(StartupBinder binder, const char* dll, StartupDirect id, const char* name,
                               uint32_t arguments, uint32_t result = startup_result_eax) {
    // The MulDiv row, for example, becomes first_direct, kernel32, "MulDiv", the number of
    // D::MulDiv, 3 arguments and eax.
    return {binder, dll, name, uint32_t(id), arguments, result};
}

using B = StartupBinder;
using D = StartupDirect;
// Short names that keep each row of the list on one line.
constexpr const char* k32 = startup_kernel32;
constexpr uint32_t none = startup_result_none;

using A = StartupApi;

// In binding order. Every row of the table is here but SetUnhandledExceptionFilter, which comes
// with the exception imports; an import that nobody registers stops the run at its first call.
constexpr StartupExport exports[] = {
    direct(B::first_direct, k32, D::FindClose, "FindClose", 1),
    direct(B::first_direct, k32, D::FindNextFileA, "FindNextFileA", 2),
    direct(B::first_direct, k32, D::FileTimeToSystemTime, "FileTimeToSystemTime", 2),
    direct(B::first_direct, k32, D::FileTimeToLocalFileTime, "FileTimeToLocalFileTime", 2),
    direct(B::first_direct, k32, D::FindFirstFileA, "FindFirstFileA", 2),
    direct(B::first_direct, k32, D::ReleaseMutex, "ReleaseMutex", 1),
    direct(B::first_direct, k32, D::WaitForSingleObject, "WaitForSingleObject", 2),
    direct(B::first_direct, k32, D::GlobalMemoryStatus, "GlobalMemoryStatus", 1, none),
    direct(B::first_direct, k32, D::WriteFile, "WriteFile", 5),
    direct(B::first_direct, k32, D::GetFileSize, "GetFileSize", 2),
    direct(B::first_direct, k32, D::CreateFileMappingA, "CreateFileMappingA", 6),
    direct(B::first_direct, k32, D::MapViewOfFile, "MapViewOfFile", 5),
    direct(B::first_direct, k32, D::UnmapViewOfFile, "UnmapViewOfFile", 1),
    direct(B::first_direct, startup_winmm, D::timeEndPeriod, "timeEndPeriod", 1),
    direct(B::first_direct, startup_winmm, D::timeGetTime, "timeGetTime", 0),
    direct(B::first_direct, k32, D::MulDiv, "MulDiv", 3),
    direct(B::first_direct, k32, D::Sleep, "Sleep", 1),
    exception_import(0),
    exception_import(1),
    exception_import(2),
    exception_import(3),
    direct(B::threads, k32, D::CreateThread, "CreateThread", 6),
    direct(B::threads, k32, D::ResumeThread, "ResumeThread", 1),
    direct(B::threads, k32, D::GetExitCodeThread, "GetExitCodeThread", 2),
    direct(B::threads, k32, D::InterlockedIncrement, "InterlockedIncrement", 1),
    direct(B::threads, k32, D::InterlockedDecrement, "InterlockedDecrement", 1),
    direct(B::threads, k32, D::InterlockedExchangeAdd, "InterlockedExchangeAdd", 2),
    direct(B::threads, k32, D::InterlockedCompareExchange, "InterlockedCompareExchange", 3),
    direct(B::threads, k32, D::DeleteCriticalSection, "DeleteCriticalSection", 1, none),
    direct(B::threads, k32, D::ExitProcess, "ExitProcess", 1, none),
    direct(B::threads, k32, D::ExitThread, "ExitThread", 1, none),
    direct(B::strings, k32, D::lstrlenA, "lstrlenA", 1),
    direct(B::strings, k32, D::lstrcpyA, "lstrcpyA", 2),
    direct(B::strings, k32, D::lstrcpynA, "lstrcpynA", 3),
    direct(B::strings, k32, D::lstrcatA, "lstrcatA", 2),
    direct(B::strings, k32, D::lstrcmpA, "lstrcmpA", 2),
    direct(B::strings, k32, D::lstrcmpiA, "lstrcmpiA", 2),
    direct(B::virtual_memory, k32, D::HeapDestroy, "HeapDestroy", 1),
    direct(B::virtual_memory, k32, D::VirtualProtect, "VirtualProtect", 4),
    direct(B::locale, k32, D::GetDateFormatA, "GetDateFormatA", 6),
    direct(B::locale, k32, D::GetTimeFormatA, "GetTimeFormatA", 6),
    direct(B::locale, k32, D::GetLocaleInfoA, "GetLocaleInfoA", 4),
    direct(B::locale, k32, D::GetUserDefaultLCID, "GetUserDefaultLCID", 0),
    direct(B::locale, k32, D::IsValidLocale, "IsValidLocale", 2),
    direct(B::locale, k32, D::IsValidCodePage, "IsValidCodePage", 1),
    direct(B::locale, k32, D::GetOEMCP, "GetOEMCP", 0),
    direct(B::locale, k32, D::SystemTimeToFileTime, "SystemTimeToFileTime", 2),
    direct(B::system, k32, D::GetCurrentProcess, "GetCurrentProcess", 0),
    direct(B::system, k32, D::IsBadReadPtr, "IsBadReadPtr", 2),
    direct(B::system, k32, D::IsBadWritePtr, "IsBadWritePtr", 2),
    direct(B::system, k32, D::IsBadCodePtr, "IsBadCodePtr", 1),
    direct(B::system, k32, D::LocalFree, "LocalFree", 1),
    direct(B::system, k32, D::CreateProcessA, "CreateProcessA", 10),
    direct(B::system, k32, D::OutputDebugStringA, "OutputDebugStringA", 1, none),
    direct(B::system, k32, D::GetSystemInfo, "GetSystemInfo", 1, none),
    direct(B::system, k32, D::GetCurrentDirectoryA, "GetCurrentDirectoryA", 2),
    direct(B::system, k32, D::GetEnvironmentVariableA, "GetEnvironmentVariableA", 3),
    direct(B::system, k32, D::SetEnvironmentVariableA, "SetEnvironmentVariableA", 2),
    direct(B::system, k32, D::FlushFileBuffers, "FlushFileBuffers", 1),
    direct(B::system, k32, D::SetEndOfFile, "SetEndOfFile", 1),
    direct(B::system, k32, D::CreateDirectoryA, "CreateDirectoryA", 2),
    direct(B::system, k32, D::CopyFileA, "CopyFileA", 3),
    direct(B::system, k32, D::SetFileAttributesA, "SetFileAttributesA", 2),
    direct(B::system, k32, D::CreateSemaphoreA, "CreateSemaphoreA", 4),
    direct(B::system, k32, D::ReleaseSemaphore, "ReleaseSemaphore", 3),
    direct(B::system, k32, D::CreateEventA, "CreateEventA", 4),
    direct(B::system, k32, D::SetEvent, "SetEvent", 1),
    direct(B::system, k32, D::ResetEvent, "ResetEvent", 1),
    direct(B::system, k32, D::VirtualAlloc, "VirtualAlloc", 4),
    direct(B::system, k32, D::VirtualFree, "VirtualFree", 3),
    row(A::CloseHandle),
    row(A::CreateFileA),
    row(A::CreateMutexA),
    row(A::EnterCriticalSection),
    row(A::FlsAlloc),
    row(A::FlsGetValue),
    row(A::FlsSetValue),
    row(A::FlushInstructionCache),
    row(A::FreeEnvironmentStringsW),
    row(A::GetACP),
    row(A::GetCPInfo),
    row(A::GetCommandLineA),
    row(A::GetCurrentThreadId),
    row(A::GetEnvironmentStringsW),
    row(A::GetFileType),
    row(A::GetLastError),
    row(A::GetModuleFileNameA),
    row(A::GetModuleHandleA),
    row(A::GetProcAddress),
    row(A::GetStartupInfoA),
    row(A::GetStdHandle),
    row(A::GetStringTypeW),
    row(A::GetSystemDirectoryA),
    row(A::GetSystemTimeAsFileTime),
    row(A::GetTickCount),
    row(A::GetVersion),
    row(A::GetVersionExA),
    row(A::GetWindowsDirectoryA),
    row(A::HeapAlloc),
    row(A::HeapCreate),
    row(A::HeapFree),
    row(A::HeapReAlloc),
    row(A::HeapSize),
    row(A::InitializeCriticalSection),
    row(A::InitializeCriticalSectionAndSpinCount),
    row(A::InterlockedExchange),
    row(A::IsProcessorFeaturePresent),
    row(A::LCMapStringW),
    row(A::LeaveCriticalSection),
    row(A::LoadLibraryA),
    row(A::MultiByteToWideChar),
    row(A::ReadFile),
    row(A::SetHandleCount),
    row(A::SetLastError),
    row(A::TlsAlloc),
    row(A::TlsSetValue),
    row(A::VirtualQuery),
    row(A::WideCharToMultiByte),
    row(A::operator_new),
    row(A::operator_delete),
    row(A::dllonexit),
    row(A::initterm),
    row(A::splitpath),
    row(A::malloc),
    row(A::timeBeginPeriod),
    last(StartupDirect::GetFileAttributesA, "GetFileAttributesA", 1, startup_result_eax),
    last(StartupDirect::DeleteFileA, "DeleteFileA", 1, startup_result_eax),
    last(StartupDirect::SetFilePointer, "SetFilePointer", 4, startup_result_eax),
    last(StartupDirect::GetCurrentProcessId, "GetCurrentProcessId", 0, startup_result_eax),
    last(StartupDirect::QueryPerformanceCounter, "QueryPerformanceCounter", 1, startup_result_eax),
    last(StartupDirect::QueryPerformanceFrequency, "QueryPerformanceFrequency", 1, startup_result_eax),
    last(StartupDirect::TlsGetValue, "TlsGetValue", 1, startup_result_eax),
    last(StartupDirect::GetLocalTime, "GetLocalTime", 1, startup_result_none),
    last(StartupDirect::GetSystemTime, "GetSystemTime", 1, startup_result_none),
    last(StartupDirect::GetTimeZoneInformation, "GetTimeZoneInformation", 1, startup_result_eax),
};

} // namespace

// The view covers the whole array in its written order, and its length follows the number of rows,
// so adding one needs no count updated. The array is constexpr with static storage: the view stays
// valid for the whole run and can be used even while other static objects are being initialised.
std::span<const StartupExport> startup_exports() {
    return exports;
}

} // namespace dravel
