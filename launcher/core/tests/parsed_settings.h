// A settings file read from text, as the launcher reads Settings.cfg.
#pragma once

#include "launcher/core/settings_file.h"

#include <string>

namespace dravel::launcher {

inline SettingsFile parsed(const std::string& text) {
    SettingsFile file;
    file.parse(text);
    return file;
}

} // namespace dravel::launcher
