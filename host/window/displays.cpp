/*
 * Decides which display to use and how much of its edges the desktop reserves. The number from
 * requested_display is meant for choose_display, which works purely on the list and pointer
 * position it is given, while the driver check and the insets ask SDL. No state is kept between
 * calls.
 */
#include "host/window/displays.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace dravel {

bool video_driver_draws_nowhere(const char* driver) {
    if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0)) return false;
    const char* requested = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // A substring search, because the hint may list several drivers: "x11,dummy" counts as asking
    // for "dummy".
    return !requested || !std::strstr(requested, driver);
}

int32_t requested_display(int32_t setting, const char* environment) {
    if (!environment || !*environment) return setting;
    const size_t length = std::strlen(environment);
    // A malformed value still overrides the setting: 0 matches no display, so the choice falls to
    // the pointer. "12" gives 1 * 10 + 2 = 12.
    if (length > 2) return 0;
    int32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (environment[i] < '0' || environment[i] > '9') return 0;
        value = value * 10 + (environment[i] - '0');
    }
    return value;
}

DisplayChoice choose_display(const std::vector<DisplayRect>& displays, int32_t requested, int32_t pointer_x,
                             int32_t pointer_y) {
    // Index 0 is returned even though the list has no such element.
    if (displays.empty()) return {0, "first"};
    if (requested >= 1 && size_t(requested) <= displays.size()) return {size_t(requested) - 1, "setting"};
    for (size_t i = 0; i < displays.size(); ++i) {
        const DisplayRect& d = displays[i];
        // The far edges are exclusive, so with two 1920-wide displays side by side, x = 1920
        // belongs to the second alone. The sums are 64-bit to avoid overflow.
        if (pointer_x >= d.x && int64_t(pointer_x) < int64_t(d.x) + d.width && pointer_y >= d.y &&
            int64_t(pointer_y) < int64_t(d.y) + d.height)
            return {i, "cursor"};
    }
    return {0, "first"};
}

// The desktop's reserved edges are what SDL's usable bounds leave out of the display's bounds; a
// macOS screen's safe area and menu bar come out the same way there.
SafeInsets display_safe_insets(int32_t x, int32_t y, int32_t width, int32_t height) {
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds, usable;
        if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
        // The display is found by its exact bounds; of two with equal bounds, the first decides.
        if (bounds.x != x || bounds.y != y || bounds.w != width || bounds.h != height) continue;
        if (SDL_GetDisplayUsableBounds(i, &usable) != 0) return {};
        // Negative insets become 0. For a 1920x1080 display at 0,0 with usable bounds 0,32
        // 1920x1000, top is 32 and bottom is 1080 - 1032 = 48.
        auto edge = [](int64_t inset) { return int32_t(std::clamp<int64_t>(inset, 0, INT32_MAX)); };
        return {edge(int64_t(usable.y) - y), edge(int64_t(usable.x) - x),
                edge(int64_t(y) + height - (int64_t(usable.y) + usable.h)),
                edge(int64_t(x) + width - (int64_t(usable.x) + usable.w))};
    }
    return {};
}

} // namespace dravel
