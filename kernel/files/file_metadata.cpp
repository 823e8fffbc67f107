#include "kernel/files/file_metadata.h"

#include "kernel/files/host_files.h"
#include "platform/file_birth_time.h"

#include <ctime>

namespace dravel {

uint64_t filetime_from_host(int64_t seconds, int64_t nanoseconds) {
    // Seconds from 1601 to 1970, the earliest stamp a FILETIME can hold.
    constexpr int64_t earliest = -int64_t(filetime_unix_epoch / filetime_per_second);
    if (seconds < earliest) return 0;
    int64_t units = (seconds - earliest) * int64_t(filetime_per_second) + nanoseconds / 100;
    return units < 0 ? 0 : uint64_t(units);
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
