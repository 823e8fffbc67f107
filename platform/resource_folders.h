// Where the programs find their resources (the icon, the launcher's pictures). A macOS application
// bundle keeps them in Contents/Resources, which is the folder the host's base path names there.
// Here the programs live in bin/ with the resources in share/dravel/ beside it, or the resources
// lie beside the programs (a build folder).
#pragma once

#include <filesystem>
#include <vector>

namespace dravel {

// The folders to look in for a resource, in order, given the folder the host's base path names.
std::vector<std::filesystem::path> resource_folders(const std::filesystem::path& base_path);

} // namespace dravel
