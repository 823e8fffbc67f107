// Whether a disk lets programs run from it. The target reads its mount's flags with statfs
// (MNT_NOEXEC); this host's come from statvfs (ST_NOEXEC).
#pragma once

#include <string>

namespace dravel {

// False when the disk that holds `path` is mounted so that nothing on it may run (noexec): the
// dynamic loader cannot map a library's code from there. True where the flags cannot be read.
bool disk_runs_programs(const std::string& path);

} // namespace dravel
