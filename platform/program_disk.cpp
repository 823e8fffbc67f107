/*
 * Reads the mount flags through statvfs, repeating a call that a signal interrupted; only a
 * reported noexec flag gives false.
 */
#include "platform/program_disk.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace dravel {

bool disk_runs_programs(const std::string& path) {
    struct statvfs disk {};
    int result;
    do
        result = ::statvfs(path.c_str(), &disk);
    while (result != 0 && errno == EINTR);
    return result != 0 || !(disk.f_flag & ST_NOEXEC);
}

} // namespace dravel
