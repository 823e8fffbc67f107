/*
 * Puts the base folder first, then share/dravel beside it, checking neither for existence.
 */
#include "platform/resource_folders.h"

namespace dravel {

std::vector<std::filesystem::path> resource_folders(const std::filesystem::path& base_path) {
    return {base_path, base_path / ".." / "share" / "dravel"};
}

} // namespace dravel
