// The six msvcrt functions that the game's translated code calls while it runs, and that Crt
// answers: one row each, in binding order. The fixture executable imports them from the same rows.
// Like the start-up table, this depends on nothing else of the runtime, so that the fixture toolkit
// can use it.
#pragma once

#include <cstdint>
#include <span>

namespace dravel {

enum class CrtFunction : uint32_t {
    CIfmod = 0,
    CIpow,
    CIacos,
    ftol,
    free,
    memmove,
};

// Crt registers every row whether or not it is called: the game imports all six.
enum class CrtBinder : uint8_t { unconditional };
constexpr bool gated(CrtBinder) {
    return false;
}

inline constexpr const char* crt_msvcrt = "msvcrt.dll";

struct CrtExport {
    CrtBinder binder;
    const char* dll;
    const char* name;
    CrtFunction id;
    uint32_t argument_count; // 4-byte stack arguments; the floating-point ones take theirs on the x87 stack
    uint32_t result_kind;    // a ReturnChannel: 0 eax, 1 edx:eax, 2 x87 ST(0), 4 none
    uint32_t in_mask;        // bit i: the function reads through argument i
    uint32_t out_mask;       // bit i: the function writes through argument i
};

std::span<const CrtExport> crt_exports();

} // namespace dravel
