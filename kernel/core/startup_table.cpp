#include "kernel/core/startup_table.h"

namespace dravel {

bool gated(StartupBinder binder) {
    switch (binder) {
    case StartupBinder::threads:
    case StartupBinder::strings:
    case StartupBinder::locale:
    case StartupBinder::system:
        return true;
    case StartupBinder::first_direct:
    case StartupBinder::virtual_memory:
    case StartupBinder::table:
    case StartupBinder::last_direct:
        return false;
    }
    return false;
}

namespace {

constexpr StartupExport row(StartupApi api) {
    const StartupDescriptor& d = descriptor(api);
    return {StartupBinder::table, d.dll, d.name, uint32_t(api), d.argument_count, d.result_kind};
}

constexpr StartupExport first(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::first_direct, startup_kernel32, name, uint32_t(id), arguments, result};
}

constexpr StartupExport system(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::system, startup_kernel32, name, uint32_t(id), arguments, result};
}

constexpr StartupExport last(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::last_direct, startup_kernel32, name, uint32_t(id), arguments, result};
}

using A = StartupApi;

// In binding order. Rows of the table whose functions are not served yet are left out; an import
// that nobody registers stops the run at its first call.
constexpr StartupExport exports[] = {
    first(StartupDirect::FindClose, "FindClose", 1, startup_result_eax),
    first(StartupDirect::FindNextFileA, "FindNextFileA", 2, startup_result_eax),
    first(StartupDirect::FindFirstFileA, "FindFirstFileA", 2, startup_result_eax),
    first(StartupDirect::WriteFile, "WriteFile", 5, startup_result_eax),
    first(StartupDirect::GetFileSize, "GetFileSize", 2, startup_result_eax),
    first(StartupDirect::CreateFileMappingA, "CreateFileMappingA", 6, startup_result_eax),
    first(StartupDirect::MapViewOfFile, "MapViewOfFile", 5, startup_result_eax),
    first(StartupDirect::UnmapViewOfFile, "UnmapViewOfFile", 1, startup_result_eax),
    system(StartupDirect::FlushFileBuffers, "FlushFileBuffers", 1, startup_result_eax),
    system(StartupDirect::SetEndOfFile, "SetEndOfFile", 1, startup_result_eax),
    system(StartupDirect::CreateDirectoryA, "CreateDirectoryA", 2, startup_result_eax),
    system(StartupDirect::CopyFileA, "CopyFileA", 3, startup_result_eax),
    system(StartupDirect::SetFileAttributesA, "SetFileAttributesA", 2, startup_result_eax),
    system(StartupDirect::GetCurrentDirectoryA, "GetCurrentDirectoryA", 2, startup_result_eax),
    row(A::CloseHandle),
    row(A::CreateFileA),
    row(A::EnterCriticalSection),
    row(A::FlsAlloc),
    row(A::FlsGetValue),
    row(A::FlsSetValue),
    row(A::FlushInstructionCache),
    row(A::GetCurrentThreadId),
    row(A::GetFileType),
    row(A::GetLastError),
    row(A::GetModuleFileNameA),
    row(A::GetModuleHandleA),
    row(A::GetProcAddress),
    row(A::GetStdHandle),
    row(A::HeapAlloc),
    row(A::HeapCreate),
    row(A::HeapFree),
    row(A::HeapReAlloc),
    row(A::HeapSize),
    row(A::InitializeCriticalSection),
    row(A::InitializeCriticalSectionAndSpinCount),
    row(A::InterlockedExchange),
    row(A::LeaveCriticalSection),
    row(A::LoadLibraryA),
    row(A::ReadFile),
    row(A::SetLastError),
    row(A::TlsAlloc),
    row(A::TlsSetValue),
    row(A::operator_new),
    row(A::operator_delete),
    row(A::malloc),
    last(StartupDirect::GetFileAttributesA, "GetFileAttributesA", 1, startup_result_eax),
    last(StartupDirect::DeleteFileA, "DeleteFileA", 1, startup_result_eax),
    last(StartupDirect::SetFilePointer, "SetFilePointer", 4, startup_result_eax),
    last(StartupDirect::TlsGetValue, "TlsGetValue", 1, startup_result_eax),
};

} // namespace

std::span<const StartupExport> startup_exports() {
    return exports;
}

} // namespace dravel
