// The kernel32 functions of structured exception handling that Control::bind_exception_imports
// serves. The kernel emulation lists them among the names its binding registers, and the fixture
// executable imports them from that list, so the three cannot drift apart. Header only and free of
// the rest of the runtime, so that the fixture toolkit can use it.
#pragma once

#include <array>
#include <cstdint>

namespace dravel {

struct ExceptionImport {
    const char* name;
    uint32_t argument_count; // 4-byte stdcall arguments
    bool result;             // eax carries a result
};

inline constexpr const char* exception_imports_dll = "kernel32.dll";

inline constexpr std::array<ExceptionImport, 4> exception_imports = {{
    {"RaiseException", 4, false},
    {"RtlUnwind", 4, true},
    {"SetUnhandledExceptionFilter", 1, true},
    {"UnhandledExceptionFilter", 1, true},
}};

} // namespace dravel
