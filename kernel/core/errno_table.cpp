/*
 * Turns host errno values into Win32 codes by searching one table from the top. The two throwing
 * functions share that search and differ in their fault text and in what EEXIST gives.
 */
#include "kernel/core/errno_table.h"

#include "runtime/errors.h"

#include <string>

namespace dravel {

namespace {

struct ErrnoRow {
    int host;
    uint32_t win32;
};

// The first matching row wins. Several host numbers may share a code, as EACCES and EROFS both
// give 5, so the table cannot be read backwards.
constexpr ErrnoRow errno_rows[] = {
    {EPERM, 5},          {EACCES, 5},      {EISDIR, 5},   {EROFS, 5},   {ENOENT, 2},  {EIO, 1117},
    {ENXIO, 21},         {ENODEV, 21},     {EBADF, 6},    {ENOMEM, 8},  {EBUSY, 32},  {ETXTBSY, 32},
    {EEXIST, 80},        {EXDEV, 17},      {ENOTDIR, 3},  {EINVAL, 87}, {ENFILE, 4},  {EMFILE, 4},
    {EFBIG, 223},        {ENOSPC, 112},    {EDQUOT, 112}, {ESPIPE, 25}, {EPIPE, 109}, {ELOOP, 1920},
    {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
};

constexpr uint32_t error_already_exists = 183;

} // namespace

std::optional<uint32_t> win32_error_from_errno(int host_error_number) {
    for (const ErrnoRow& row : errno_rows)
        if (row.host == host_error_number) return row.win32;
    return std::nullopt;
}

uint32_t host_error(int host_error_number) {
    if (auto code = win32_error_from_errno(host_error_number)) return *code;
    throw GuestFault("unmapped startup host error " + std::to_string(host_error_number));
}

uint32_t errno_to_win32(int host_error_number) {
    // Asked before the table, whose row would give 80.
    if (host_error_number == EEXIST) return error_already_exists;
    if (auto code = win32_error_from_errno(host_error_number)) return *code;
    throw GuestFault("unmapped system host error " + std::to_string(host_error_number));
}

} // namespace dravel
