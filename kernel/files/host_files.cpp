/*
 * Copies files between host paths and guards the installation against changes. Both copies open
 * the source, take its permission bits and pump its bytes through copy_bytes. One hands that pump
 * to replace_whole_file and throws on failure, the other writes straight into the target and
 * returns the error number.
 */
#include "kernel/files/host_files.h"

#include "kernel/core/errno_table.h"
#include "kernel/core/startup.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dravel::files {

namespace fs = std::filesystem;

namespace {

constexpr size_t copy_chunk = 1 << 16;

[[noreturn]] void throw_host(const char* what, const fs::path& from, const fs::path& to, int number) {
    throw fs::filesystem_error(what, from, to, std::error_code(number, std::generic_category()));
}

// Copies every byte of one descriptor into the other; 0 or the host error number.
int copy_bytes(int from, int to) {
    std::string buffer(copy_chunk, '\0');
    for (;;) {
        ssize_t got = retry_interrupted([&] { return ::read(from, buffer.data(), buffer.size()); });
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (int failure = write_whole(to, buffer.data(), size_t(got))) return failure;
    }
}

} // namespace

int host_status(const fs::path& path, struct stat& status) {
    return retry_interrupted([&] { return ::stat(path.c_str(), &status); }) == 0 ? 0 : errno;
}

void copy_whole(const fs::path& from, const fs::path& to) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait until a writer came.
    int source = retry_interrupted([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (source < 0) throw_host("cannot copy", from, to, errno);
    struct stat status;
    if (::fstat(source, &status) != 0) {
        // Saved first, because close may overwrite errno.
        int failure = errno;
        ::close(source);
        throw_host("cannot copy", from, to, failure);
    }
    // The source stays open throughout, so `from` and `to` may be one path, as
    // detach_shared_contents passes: the old contents remain readable until the new file takes the
    // name.
    int failure = replace_whole_file(
        to.string(), [source](int target) { return copy_bytes(source, target); },
        mode_t(status.st_mode & 07777));
    ::close(source);
    if (failure != 0) throw_host("cannot copy", from, to, failure);
}

int copy_over(const fs::path& from, const fs::path& to) {
    int source = retry_interrupted([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (source < 0) return errno;
    struct stat status;
    int failure = ::fstat(source, &status) == 0 ? 0 : errno;
    int target = -1;
    if (failure == 0) {
        // O_TRUNC empties the target before the first byte is read, so the two paths must not name
        // the same file.
        target = retry_interrupted(
            [&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600); });
        if (target < 0) failure = errno;
    }
    if (failure == 0) failure = copy_bytes(source, target);
    // The mode given to open counts only for a new file, so the source's bits are set here for an
    // existing target too.
    if (failure == 0 && ::fchmod(target, status.st_mode & 07777) != 0) failure = errno;
    // An earlier failure keeps its number. EINTR is not counted, since Linux has released the
    // descriptor by then.
    if (target >= 0 && ::close(target) != 0 && failure == 0 && errno != EINTR) failure = errno;
    ::close(source);
    return failure;
}

fs::path canonical_installation(const Startup& startup) {
    return fs::canonical(startup.environment.installation_root);
}

void refuse_installation_change(const Startup& startup, const fs::path& host) {
    // For /a/install, the host path /a/profile/x gives ../profile/x and passes, while the root
    // itself gives "." and is refused.
    fs::path inside = fs::weakly_canonical(host).lexically_relative(canonical_installation(startup));
    if (!inside.empty() && *inside.begin() != "..")
        throw GuestFault("file changes must stay outside the installation");
}

} // namespace dravel::files
