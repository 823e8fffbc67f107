// Host-side helpers of the file functions: the status of a host file, whole-file copies that never
// leave a half-written target, and the test that keeps every change out of the installation.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace dravel {

class Startup;

namespace files {

// 0, or the host error number when the status query of path fails (symbolic links followed).
int host_status(const std::filesystem::path& path, struct stat& status);

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies the bytes and permission bits of `from` into a new file beside `to` and renames that over
// `to` (replace_whole_file), so that a copy cut short (a full disk, a killed run) never stands in for
// the whole file.
// Host failures throw std::filesystem::filesystem_error.
void copy_whole(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the bytes and permission bits of `from` over `to` in place, creating it when missing; 0 or the
// host error number.
int copy_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The canonical installation root (symbolic links resolved).
std::filesystem::path canonical_installation(const Startup& startup);

// Stops the run when the host path, with its links resolved, lies inside the installation: no
// write, deletion or attribute change the game asks for may reach it, whatever the way there.
void refuse_installation_change(const Startup& startup, const std::filesystem::path& host);

} // namespace files
} // namespace dravel
