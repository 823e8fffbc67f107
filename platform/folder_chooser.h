// The system's folder chooser: zenity's directory selection where it is installed, none elsewhere.
#pragma once

#include <optional>
#include <string>

namespace dravel::platform {

// The chooser's output as it printed it (a path and a line end), empty when the user cancelled; nothing
// when this system has no chooser.
std::optional<std::string> choose_folder(const std::string& prompt);

} // namespace dravel::platform
