// The start-up functions of kernel32, winmm and msvcrt: the table of rows that one dispatcher
// serves, and the list of every name that Startup::bind registers. The fixture executable's import
// list is written from the same list, so the two cannot drift apart. Header and source depend on
// nothing else of the runtime, so that the fixture toolkit can use them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dravel {

// The row index of startup_descriptors.
enum class StartupApi : uint32_t {
    CloseHandle = 0,
    CreateFileA,
    CreateMutexA,
    EnterCriticalSection,
    FlsAlloc,
    FlsGetValue,
    FlsSetValue,
    FlushInstructionCache,
    FreeEnvironmentStringsW,
    GetACP,
    GetCPInfo,
    GetCommandLineA,
    GetCurrentThreadId,
    GetEnvironmentStringsW,
    GetFileType,
    GetLastError,
    GetModuleFileNameA,
    GetModuleHandleA,
    GetProcAddress,
    GetStartupInfoA,
    GetStdHandle,
    GetStringTypeW,
    GetSystemDirectoryA,
    GetSystemTimeAsFileTime,
    GetTickCount,
    GetVersion,
    GetVersionExA,
    GetWindowsDirectoryA,
    HeapAlloc,
    HeapCreate,
    HeapFree,
    HeapReAlloc,
    HeapSize,
    InitializeCriticalSection,
    InitializeCriticalSectionAndSpinCount,
    InterlockedExchange,
    IsProcessorFeaturePresent,
    LCMapStringW,
    LeaveCriticalSection,
    LoadLibraryA,
    MultiByteToWideChar,
    ReadFile,
    SetHandleCount,
    SetLastError,
    SetUnhandledExceptionFilter,
    TlsAlloc,
    TlsSetValue,
    VirtualQuery,
    WideCharToMultiByte,
    operator_new,
    operator_delete,
    dllonexit,
    initterm,
    splitpath,
    malloc,
    timeBeginPeriod,
};

inline constexpr uint32_t startup_result_eax = 0;
inline constexpr uint32_t startup_result_none = 4;

struct StartupDescriptor {
    uint64_t id;
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t result_kind; // startup_result_eax or startup_result_none
    uint32_t in_mask;     // bit i: the handler reads through argument i
    uint32_t out_mask;    // bit i: the handler writes through argument i
};

inline constexpr size_t startup_api_count = 56;
inline constexpr const char* startup_kernel32 = "kernel32.dll";
inline constexpr const char* startup_msvcrt = "msvcrt.dll";
inline constexpr const char* startup_winmm = "winmm.dll";

// Argument counts, result kinds and pointer masks as the game's calls use them.
inline constexpr std::array<StartupDescriptor, startup_api_count> startup_descriptors = {{
    {0, startup_kernel32, "CloseHandle", 1, 0, 0, 0},
    {1, startup_kernel32, "CreateFileA", 7, 0, 0x9, 0},
    {2, startup_kernel32, "CreateMutexA", 3, 0, 0x5, 0},
    {3, startup_kernel32, "EnterCriticalSection", 1, 4, 0x1, 0x1},
    {4, startup_kernel32, "FlsAlloc", 1, 0, 0, 0},
    {5, startup_kernel32, "FlsGetValue", 1, 0, 0, 0},
    {6, startup_kernel32, "FlsSetValue", 2, 0, 0, 0},
    {7, startup_kernel32, "FlushInstructionCache", 3, 0, 0x2, 0},
    {8, startup_kernel32, "FreeEnvironmentStringsW", 1, 0, 0x1, 0},
    {9, startup_kernel32, "GetACP", 0, 0, 0, 0},
    {10, startup_kernel32, "GetCPInfo", 2, 0, 0, 0x2},
    {11, startup_kernel32, "GetCommandLineA", 0, 0, 0, 0},
    {12, startup_kernel32, "GetCurrentThreadId", 0, 0, 0, 0},
    {13, startup_kernel32, "GetEnvironmentStringsW", 0, 0, 0, 0},
    {14, startup_kernel32, "GetFileType", 1, 0, 0, 0},
    {15, startup_kernel32, "GetLastError", 0, 0, 0, 0},
    {16, startup_kernel32, "GetModuleFileNameA", 3, 0, 0, 0x2},
    {17, startup_kernel32, "GetModuleHandleA", 1, 0, 0x1, 0},
    {18, startup_kernel32, "GetProcAddress", 2, 0, 0x2, 0},
    {19, startup_kernel32, "GetStartupInfoA", 1, 4, 0, 0x1},
    {20, startup_kernel32, "GetStdHandle", 1, 0, 0, 0},
    {21, startup_kernel32, "GetStringTypeW", 4, 0, 0x2, 0x8},
    {22, startup_kernel32, "GetSystemDirectoryA", 2, 0, 0, 0x1},
    {23, startup_kernel32, "GetSystemTimeAsFileTime", 1, 4, 0, 0x1},
    {24, startup_kernel32, "GetTickCount", 0, 0, 0, 0},
    {25, startup_kernel32, "GetVersion", 0, 0, 0, 0},
    {26, startup_kernel32, "GetVersionExA", 1, 0, 0x1, 0x1},
    {27, startup_kernel32, "GetWindowsDirectoryA", 2, 0, 0, 0x1},
    {28, startup_kernel32, "HeapAlloc", 3, 0, 0, 0},
    {29, startup_kernel32, "HeapCreate", 3, 0, 0, 0},
    {30, startup_kernel32, "HeapFree", 3, 0, 0, 0},
    {31, startup_kernel32, "HeapReAlloc", 4, 0, 0, 0},
    {32, startup_kernel32, "HeapSize", 3, 0, 0, 0},
    {33, startup_kernel32, "InitializeCriticalSection", 1, 4, 0, 0x1},
    {34, startup_kernel32, "InitializeCriticalSectionAndSpinCount", 2, 0, 0, 0x1},
    {35, startup_kernel32, "InterlockedExchange", 2, 0, 0x1, 0x1},
    {36, startup_kernel32, "IsProcessorFeaturePresent", 1, 0, 0, 0},
    {37, startup_kernel32, "LCMapStringW", 6, 0, 0x4, 0x10},
    {38, startup_kernel32, "LeaveCriticalSection", 1, 4, 0x1, 0x1},
    {39, startup_kernel32, "LoadLibraryA", 1, 0, 0x1, 0},
    {40, startup_kernel32, "MultiByteToWideChar", 6, 0, 0x4, 0x10},
    {41, startup_kernel32, "ReadFile", 5, 0, 0x10, 0xa},
    {42, startup_kernel32, "SetHandleCount", 1, 0, 0, 0},
    {43, startup_kernel32, "SetLastError", 1, 4, 0, 0},
    {44, startup_kernel32, "SetUnhandledExceptionFilter", 1, 0, 0, 0},
    {45, startup_kernel32, "TlsAlloc", 0, 0, 0, 0},
    {46, startup_kernel32, "TlsSetValue", 2, 0, 0, 0},
    {47, startup_kernel32, "VirtualQuery", 3, 0, 0, 0x2},
    {48, startup_kernel32, "WideCharToMultiByte", 8, 0, 0x44, 0x90},
    {49, startup_msvcrt, "??2@YAPAXI@Z", 1, 0, 0, 0},
    {50, startup_msvcrt, "??3@YAXPAX@Z", 1, 4, 0x1, 0},
    {51, startup_msvcrt, "__dllonexit", 3, 0, 0x6, 0x6},
    {52, startup_msvcrt, "_initterm", 2, 4, 0x3, 0},
    {53, startup_msvcrt, "_splitpath", 5, 4, 0x1, 0x1e},
    {54, startup_msvcrt, "malloc", 1, 0, 0, 0},
    {55, startup_winmm, "timeBeginPeriod", 1, 0, 0, 0},
}};

constexpr const StartupDescriptor& descriptor(StartupApi api) {
    return startup_descriptors[size_t(api)];
}

// The handlers that Startup::bind registers directly, outside the row dispatcher.
enum class StartupDirect : uint32_t {
    TlsGetValue,
    // Time and clocks
    FileTimeToSystemTime,
    FileTimeToLocalFileTime,
    timeEndPeriod,
    timeGetTime,
    QueryPerformanceCounter,
    QueryPerformanceFrequency,
    GetLocalTime,
    GetSystemTime,
    GetTimeZoneInformation,
    SystemTimeToFileTime,
    // System information, processes and virtual memory
    GlobalMemoryStatus,
    MulDiv,
    GetCurrentProcessId,
    HeapDestroy,
    VirtualProtect,
    GetCurrentProcess,
    IsBadReadPtr,
    IsBadWritePtr,
    IsBadCodePtr,
    LocalFree,
    CreateProcessA,
    OutputDebugStringA,
    GetSystemInfo,
    GetEnvironmentVariableA,
    SetEnvironmentVariableA,
    VirtualAlloc,
    VirtualFree,
    // Strings and locale
    lstrlenA,
    lstrcpyA,
    lstrcpynA,
    lstrcatA,
    lstrcmpA,
    lstrcmpiA,
    GetDateFormatA,
    GetTimeFormatA,
    GetLocaleInfoA,
    GetUserDefaultLCID,
    IsValidLocale,
    IsValidCodePage,
    GetOEMCP,
    // Files, searches and mappings.
    FindClose,
    FindNextFileA,
    FindFirstFileA,
    WriteFile,
    GetFileSize,
    CreateFileMappingA,
    MapViewOfFile,
    UnmapViewOfFile,
    FlushFileBuffers,
    SetEndOfFile,
    CreateDirectoryA,
    CopyFileA,
    SetFileAttributesA,
    GetCurrentDirectoryA,
    GetFileAttributesA,
    DeleteFileA,
    SetFilePointer,
    // Threads, waits and synchronisation objects.
    ReleaseMutex,
    WaitForSingleObject,
    Sleep,
    CreateThread,
    ResumeThread,
    GetExitCodeThread,
    InterlockedIncrement,
    InterlockedDecrement,
    InterlockedExchangeAdd,
    InterlockedCompareExchange,
    DeleteCriticalSection,
    ExitProcess,
    ExitThread,
    CreateSemaphoreA,
    ReleaseSemaphore,
    CreateEventA,
    SetEvent,
    ResetEvent,
};

// Who registers a name, in the order Startup::bind runs them. The gated binders register a name
// only when the game imports it; the others resolve it unconditionally, so the game must import it.
enum class StartupBinder : uint8_t {
    first_direct, // before the catalog modules and the exception imports
    exceptions,   // the exception functions, which Control::bind_exception_imports serves
    threads,
    strings,
    virtual_memory,
    locale,
    system,
    table, // a row of startup_descriptors through the dispatcher
    last_direct,
};

bool gated(StartupBinder binder);

struct StartupExport {
    StartupBinder binder;
    const char* dll;
    const char* name;
    uint32_t id; // StartupApi for StartupBinder::table, else StartupDirect
    // For the direct handlers; a table row's signature comes from its descriptor.
    uint32_t argument_count;
    uint32_t result_kind;
};

// Every name Startup::bind registers, in its binding order.
std::span<const StartupExport> startup_exports();

} // namespace dravel
