// Host error numbers as Win32 error codes: one table and the two ways a missing entry stops the run.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>

namespace dravel {

// The Win32 code of a host error number; none for a number the table does not name.
std::optional<uint32_t> win32_error_from_errno(int host_error_number);
// The table's code, or GuestFault "unmapped startup host error " and the number.
uint32_t host_error(int host_error_number);
// ERROR_ALREADY_EXISTS for EEXIST, else the table's code, or GuestFault "unmapped system host
// error " and the number.
uint32_t errno_to_win32(int host_error_number);

// Runs a host call again while a signal interrupts it (-1 with EINTR), so that an interruption
// never reaches the table as an error of its own.
template <class Call> auto retry_interrupted(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

} // namespace dravel
