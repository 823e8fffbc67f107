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

constexpr StartupExport last(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::last_direct, startup_kernel32, name, uint32_t(id), arguments, result};
}

// A direct kernel32 handler of another binder.
constexpr StartupExport kernel32(StartupBinder binder, StartupDirect id, const char* name, uint32_t arguments,
                                 uint32_t result = startup_result_eax) {
    return {binder, startup_kernel32, name, uint32_t(id), arguments, result};
}

using B = StartupBinder;
using D = StartupDirect;

using A = StartupApi;

// In binding order. Rows of the table whose functions are not served yet are left out; an import
// that nobody registers stops the run at its first call.
constexpr StartupExport exports[] = {
    kernel32(B::first_direct, D::ReleaseMutex, "ReleaseMutex", 1),
    kernel32(B::first_direct, D::WaitForSingleObject, "WaitForSingleObject", 2),
    kernel32(B::first_direct, D::Sleep, "Sleep", 1),
    kernel32(B::threads, D::CreateThread, "CreateThread", 6),
    kernel32(B::threads, D::ResumeThread, "ResumeThread", 1),
    kernel32(B::threads, D::GetExitCodeThread, "GetExitCodeThread", 2),
    kernel32(B::threads, D::InterlockedIncrement, "InterlockedIncrement", 1),
    kernel32(B::threads, D::InterlockedDecrement, "InterlockedDecrement", 1),
    kernel32(B::threads, D::InterlockedExchangeAdd, "InterlockedExchangeAdd", 2),
    kernel32(B::threads, D::InterlockedCompareExchange, "InterlockedCompareExchange", 3),
    kernel32(B::threads, D::DeleteCriticalSection, "DeleteCriticalSection", 1, startup_result_none),
    kernel32(B::threads, D::ExitProcess, "ExitProcess", 1, startup_result_none),
    kernel32(B::threads, D::ExitThread, "ExitThread", 1, startup_result_none),
    kernel32(B::system, D::CreateSemaphoreA, "CreateSemaphoreA", 4),
    kernel32(B::system, D::ReleaseSemaphore, "ReleaseSemaphore", 3),
    kernel32(B::system, D::CreateEventA, "CreateEventA", 4),
    kernel32(B::system, D::SetEvent, "SetEvent", 1),
    kernel32(B::system, D::ResetEvent, "ResetEvent", 1),
    row(A::CloseHandle),
    row(A::CreateMutexA),
    row(A::EnterCriticalSection),
    row(A::FlsAlloc),
    row(A::FlsGetValue),
    row(A::FlsSetValue),
    row(A::FlushInstructionCache),
    row(A::GetCurrentThreadId),
    row(A::GetLastError),
    row(A::GetModuleFileNameA),
    row(A::GetModuleHandleA),
    row(A::GetProcAddress),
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
    row(A::SetLastError),
    row(A::TlsAlloc),
    row(A::TlsSetValue),
    row(A::operator_new),
    row(A::operator_delete),
    row(A::malloc),
    last(StartupDirect::TlsGetValue, "TlsGetValue", 1, startup_result_eax),
};

} // namespace

std::span<const StartupExport> startup_exports() {
    return exports;
}

} // namespace dravel
