// The screen size the game runs at: its own 1024 x 768, following the display, or one fixed HD size,
// stored in Settings.cfg as HD_WIDTH and HD_HEIGHT (the first two are told apart only by the launcher's
// own fit flag).
#pragma once

#include "launcher/core/settings_file.h"

#include <string>
#include <vector>

namespace dravel::launcher {

struct ScreenSize {
    int width = 0; // 0: no HD size
    int height = 0;
    bool fit = false; // with width 0: follow the display (else the game's own size)

    std::string label() const;
    bool operator==(const ScreenSize&) const = default;
};

// The choices offered for a display of that size (0 x 0 when unknown) and the current choice.
std::vector<ScreenSize> screen_sizes(int display_width, int display_height, const ScreenSize& current);
ScreenSize read_screen_size(const SettingsFile& settings, bool fit);
void write_screen_size(SettingsFile& settings, const ScreenSize& size);

} // namespace dravel::launcher
