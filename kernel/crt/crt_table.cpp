/*
 * Keeps the import rows in one constant array and hands out a view of it, so walking it follows
 * the order written here.
 */
#include "kernel/crt/crt_table.h"

namespace dravel {

namespace {

// For memmove, 0x2 marks argument 1 as read and 0x1 argument 0 as written.
constexpr CrtExport rows[] = {
    {CrtBinder::unconditional, crt_msvcrt, "_CIfmod", CrtFunction::CIfmod, 0, 2, 0, 0},
    {CrtBinder::unconditional, crt_msvcrt, "_CIpow", CrtFunction::CIpow, 0, 2, 0, 0},
    {CrtBinder::unconditional, crt_msvcrt, "_CIacos", CrtFunction::CIacos, 0, 2, 0, 0},
    {CrtBinder::unconditional, crt_msvcrt, "_ftol", CrtFunction::ftol, 0, 1, 0, 0},
    {CrtBinder::unconditional, crt_msvcrt, "free", CrtFunction::free, 1, 4, 0, 0},
    {CrtBinder::unconditional, crt_msvcrt, "memmove", CrtFunction::memmove, 3, 0, 0x2, 0x1},
};

} // namespace

std::span<const CrtExport> crt_exports() {
    return rows;
}

} // namespace dravel
