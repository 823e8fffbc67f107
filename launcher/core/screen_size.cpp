/*
 * Turns the HD_WIDTH and HD_HEIGHT settings into a ScreenSize and back, and builds the list of
 * sizes to choose from. Width 0 means no HD size, and then the fit flag alone tells the two
 * remaining choices apart. Reading raises a stored size to at least 1024 x 720, the same floor the
 * list puts under the display's own size.
 */
#include "launcher/core/screen_size.h"

#include "runtime/settings/settings_file.h"

#include <algorithm>

namespace dravel::launcher {

namespace {

// The runtime's reading of one size: 1 to 6 decimal digits and nothing else, at most max_hd_size (a
// larger value is ignored there, and so here: the game would not run at it).
bool hd_size(const std::string& text, int& value) {
    const std::optional<int32_t> number = setting_digits(text);
    if (!number || *number > max_hd_size) return false;
    value = *number;
    return true;
}

} // namespace

std::string ScreenSize::label() const {
    if (width == 0) return fit ? "Fit the display" : "1024 x 768 (original)";
    return std::to_string(width) + " x " + std::to_string(height);
}

std::vector<ScreenSize> screen_sizes(int display_width, int display_height, const ScreenSize& current) {
    std::vector<ScreenSize> sizes = {{0, 0, false}, {0, 0, true}};
    // Equality covers all three fields, so a current choice of {0, 0, true} is found as the second
    // entry and not listed twice.
    auto add = [&sizes](const ScreenSize& size) {
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    };
    constexpr ScreenSize candidates[] = {{1280, 720, false},  {1366, 768, false},  {1600, 900, false},
                                         {1920, 1080, false}, {2560, 1080, false}, {2560, 1440, false},
                                         {3440, 1440, false}, {3840, 2160, false}};
    for (const ScreenSize& candidate : candidates)
        if (display_width < 1 || (candidate.width <= display_width && candidate.height <= display_height))
            sizes.push_back(candidate);
    // A 1920 x 1080 display is already among the candidates, so add drops it; an 800 x 600 one
    // gives 1024 x 720.
    if (display_width >= 1 && !(display_width == 1024 && display_height == 768))
        add({std::max(display_width, 1024), std::max(display_height, 720), false});
    add(current);
    // Sorting starts after the first two entries, which keep their place at the top.
    std::stable_sort(sizes.begin() + 2, sizes.end(), [](const ScreenSize& a, const ScreenSize& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return sizes;
}

ScreenSize read_screen_size(const SettingsFile& settings, bool fit) {
    int width = 0, height = 0;
    // Both keys must hold a valid number: a width without a height counts as no HD size.
    if (!hd_size(settings.get("HD_WIDTH"), width) || !hd_size(settings.get("HD_HEIGHT"), height))
        return {0, 0, fit};
    return {std::max(width, 1024), std::max(height, 720), false};
}

void write_screen_size(SettingsFile& settings, const ScreenSize& size) {
    if (size.width != 0) {
        settings.set("HD_WIDTH", std::to_string(size.width));
        settings.set("HD_HEIGHT", std::to_string(size.height));
    } else {
        // An empty value makes set remove the key.
        settings.set("HD_WIDTH", "");
        settings.set("HD_HEIGHT", "");
    }
}

} // namespace dravel::launcher
