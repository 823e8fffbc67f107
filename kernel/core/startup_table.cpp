#include "kernel/core/startup_table.h"

#include "runtime/exceptions/exception_imports.h"

namespace dravel {

bool gated(StartupBinder binder) {
    switch (binder) {
    case StartupBinder::threads:
    case StartupBinder::strings:
    case StartupBinder::locale:
    case StartupBinder::system:
        return true;
    case StartupBinder::first_direct:
    case StartupBinder::exceptions:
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

static_assert(exception_imports.size() == 4, "the table below lists every exception import");

constexpr StartupExport exception_import(size_t i) {
    const ExceptionImport& e = exception_imports[i];
    return {StartupBinder::exceptions,
            exception_imports_dll,
            e.name,
            0,
            e.argument_count,
            e.result ? startup_result_eax : startup_result_none};
}

constexpr StartupExport last(StartupDirect id, const char* name, uint32_t arguments, uint32_t result) {
    return {StartupBinder::last_direct, startup_kernel32, name, uint32_t(id), arguments, result};
}

using A = StartupApi;

// In binding order. Rows of the table whose functions are not served yet are left out; an import
// that nobody registers stops the run at its first call.
constexpr StartupExport exports[] = {
    exception_import(0),
    exception_import(1),
    exception_import(2),
    exception_import(3),
    row(A::CloseHandle),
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
