#include "kernel/files/file_metadata.h"

#include "kernel/files/host_files.h"
#include "platform/file_birth_time.h"

#include <cstdint>
#include <ctime>

namespace dravel {

uint64_t filetime_from_host(int64_t seconds, int64_t nanoseconds) {
    // Seconds from 1601 to 1970, the earliest stamp a FILETIME can hold.
    constexpr int64_t earliest = -int64_t(filetime_unix_epoch / filetime_per_second);
    if (seconds < earliest) return 0;
    // Counted from 1601 without a sign, so that no stamp a file system holds can overflow: one past
    // the last FILETIME is that FILETIME.
    const uint64_t since = uint64_t(seconds) - uint64_t(earliest);
    const int64_t fraction = nanoseconds / 100;
    uint64_t units;
    if (__builtin_mul_overflow(since, filetime_per_second, &units)) return UINT64_MAX;
    if (fraction < 0) return units < uint64_t(-fraction) ? 0 : units - uint64_t(-fraction);
    if (__builtin_add_overflow(units, uint64_t(fraction), &units)) return UINT64_MAX;
    return units;
}

int file_metadata(const std::filesystem::path& path, FileMetadata& metadata) {
    struct stat status;
    if (int failure = files::host_status(path, status)) return failure;
    bool directory = S_ISDIR(status.st_mode);
    metadata.attributes = directory ? file_attribute_directory : file_attribute_archive;
    if (!(status.st_mode & S_IWUSR)) metadata.attributes |= file_attribute_readonly;
    metadata.size = directory ? 0 : uint64_t(status.st_size);
    timespec birth = file_birth_time(path.c_str(), status);
    metadata.creation = filetime_from_host(birth.tv_sec, birth.tv_nsec);
    metadata.last_access = filetime_from_host(status.st_atim.tv_sec, status.st_atim.tv_nsec);
    metadata.last_write = filetime_from_host(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    return 0;
}

} // namespace dravel
