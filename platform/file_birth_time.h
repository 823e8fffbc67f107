// A file's birth time. The target's file status carries it; this host's comes from statx, and a file
// system that keeps none (or a kernel without statx) gives the modification time in its place.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace dravel {

// The birth time of the file at path (symbolic links followed), or the modification time of status,
// the same file's status as the caller read it, when the host knows no birth time.
timespec file_birth_time(const char* path, const struct stat& status);

} // namespace dravel
