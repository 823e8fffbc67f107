/*
 * Reads the program's own path from a kernel link.
 */
#include "platform/executable_path.h"

#include <climits>
#include <unistd.h>

namespace dravel::platform {

std::string executable_path() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts silently, so a full buffer counts as failure; it adds no terminator either.
    if (length <= 0 || size_t(length) >= sizeof buffer) return {};
    return std::string(buffer, size_t(length));
}

} // namespace dravel::platform
