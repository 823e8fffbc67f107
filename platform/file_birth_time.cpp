/*
 * Asks statx for the birth time alone, with the caller's status as fallback.
 */
#include "platform/file_birth_time.h"

#include <fcntl.h>

namespace dravel {

timespec file_birth_time(const char* path, const struct stat& status) {
    struct statx extended;
    // statx can succeed without a birth time, so the mask is tested too.
    if (::statx(AT_FDCWD, path, 0, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME))
        return timespec{time_t(extended.stx_btime.tv_sec), long(extended.stx_btime.tv_nsec)};
    return status.st_mtim;
}

} // namespace dravel
