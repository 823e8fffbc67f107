// Where this platform keeps the user's and the system's font files.
#pragma once

#include <string>
#include <vector>

namespace dravel::platform {

// The system font folders, then the user's (under HOME when it is set).
std::vector<std::string> default_font_directories();

} // namespace dravel::platform
