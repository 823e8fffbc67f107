// File names of the installation resolve without regard to letter case, as on the default macOS
// file system: a folder copied from Windows may spell "skelda.dll" as "Skelda.dll" or "SKELDA.DLL".
#pragma once

#include <filesystem>
#include <string>

namespace dravel {

// The path of `relative` below `folder`, each element matched against the folder's entries without
// regard to ASCII letter case; an element spelt exactly as it exists wins over other spellings, and
// among several others the first in byte order. An element without a match is kept as given, so the
// caller's open fails with the path it asked for. `relative` must not leave the folder (no root,
// no ".." elements); such a path is returned joined unchanged.
std::filesystem::path find_case_insensitive(const std::filesystem::path& folder, const std::string& relative);

} // namespace dravel
