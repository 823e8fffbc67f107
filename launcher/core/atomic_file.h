// Writes a whole file so that a failure or a crash at any point leaves either the old file or the new
// one, never a part of either: the text goes to a temporary file beside the target, is synced, and is
// renamed over the target.
#pragma once

#include <functional>
#include <string>

namespace dravel::launcher {

// The temporary file is `path` + `suffix`. False when it cannot be written, synced or renamed; the
// target is then unchanged and no temporary file is left behind, except after a failed write, which
// leaves it for inspection.
bool replace_file(const std::string& path, const std::string& text,
                  const std::string& suffix = ".launcher-tmp");

// Called with the temporary file's path after it was written and synced, right before the rename;
// tests set it to stop the process there.
extern std::function<void(const std::string& temporary)> before_replace;

} // namespace dravel::launcher
