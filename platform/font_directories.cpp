/*
 * Lists the fixed system font folders and, when HOME is set and not empty, two folders under it,
 * without checking that they exist.
 */
#include "platform/font_directories.h"

#include <cstdlib>

namespace dravel::platform {

std::vector<std::string> default_font_directories() {
    std::vector<std::string> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
    if (const char* home = std::getenv("HOME"); home && *home) {
        folders.push_back(std::string(home) + "/.local/share/fonts");
        folders.push_back(std::string(home) + "/.fonts");
    }
    return folders;
}

} // namespace dravel::platform
