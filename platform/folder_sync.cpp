#include "platform/folder_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dravel {

int sync_folder(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int failure = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // A file system that cannot sync a folder (EINVAL) keeps its entries as it keeps them.
        if (errno != EINVAL && errno != EROFS) failure = errno;
        break;
    }
    ::close(fd);
    return failure;
}

} // namespace dravel
