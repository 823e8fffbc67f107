// The system's folder chooser: zenity's directory selection where it is installed, none elsewhere.
#pragma once

#include <string>

namespace dravel::platform {

// The chooser's output as it printed it (a path and a line end), or empty when the user cancelled or no
// chooser exists.
std::string choose_folder(const std::string& prompt);

} // namespace dravel::platform
