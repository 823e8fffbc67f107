/*
 * Replaces a file's contents in one step as seen by readers. The temporary sits beside the target
 * because a rename is atomic only within one file system, and its data is synced before the rename
 * so that the new name cannot outlive the bytes it stands for.
 */
#include "launcher/core/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace dravel::launcher {

std::function<void(const std::string&)> before_replace;

namespace {

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the buffer, so each pass resumes at `done`.
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += size_t(wrote);
    }
    return true;
}

// Syncs the folder, so that the rename itself survives a crash.
void sync_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

bool replace_file(const std::string& path, const std::string& text, const std::string& suffix) {
    const std::string temporary = path + suffix;
    int fd;
    do {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool written = write_all(fd, text);
    int synced;
    do {
        // After a failed write the sync is skipped, and the 0 ends the loop.
        synced = written ? ::fsync(fd) : 0;
    } while (synced != 0 && errno == EINTR);
    written = written && synced == 0;
    // Some file systems report a write error only at close.
    if (::close(fd) != 0) written = false;
    if (!written) return false;
    if (before_replace) before_replace(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder_of(path);
    return true;
}

} // namespace dravel::launcher
