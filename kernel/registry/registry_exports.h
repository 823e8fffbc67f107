// The registry functions of advapi32.dll that the game imports, in the order Registry::bind registers
// them. The fixture executable's imports are written from the same table; the header depends on
// nothing else, so that the fixture toolkit can use it.
#pragma once

#include <array>
#include <cstdint>

namespace dravel {

inline constexpr const char* registry_dll = "advapi32.dll";

// The row index of registry_exports.
enum class RegistryApi : uint32_t {
    RegOpenKeyA = 0,
    RegOpenKeyExA,
    RegCreateKeyExA,
    RegCloseKey,
    RegQueryValueExA,
    RegSetValueExA,
};

// Every function is stdcall and returns its code in eax. Bit i of a mask stands for argument i: the
// handler reads through (in) or writes through (out) that argument.
struct RegistryExport {
    uint32_t id; // RegistryApi
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t in_mask;
    uint32_t out_mask;
};

inline constexpr std::array<RegistryExport, 6> registry_exports = {{
    {0, registry_dll, "RegOpenKeyA", 3, 0x2, 0x4},
    {1, registry_dll, "RegOpenKeyExA", 5, 0x2, 0x10},
    {2, registry_dll, "RegCreateKeyExA", 9, 0x2, 0x180},
    {3, registry_dll, "RegCloseKey", 1, 0, 0},
    {4, registry_dll, "RegQueryValueExA", 6, 0x22, 0x38},
    {5, registry_dll, "RegSetValueExA", 6, 0x12, 0},
}};

} // namespace dravel
