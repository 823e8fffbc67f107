// The choice of the one display the host's windows open on, and the part of a display that a
// fullscreen picture may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravel {

// One display's bounds as SDL reports them, in desktop coordinates.
struct DisplayRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// SDL's drivers that draw nowhere ("offscreen", "dummy"). SDL falls back to them when no display
// answers; a window there would run unseen, so they count only when SDL_VIDEODRIVER names one. True
// when the current driver is such a fallback.
bool video_driver_draws_nowhere(const char* driver);

struct DisplayChoice {
    size_t index = 0;
    const char* source = "first"; // "setting", "cursor" or "first"
};

// The requested display number: DRAVEL_DISPLAY's value when it is set and not empty (one or two
// decimal digits, anything else counts as 0), else the DISPLAY setting.
int32_t requested_display(int32_t setting, const char* environment);

// The requested display when it exists (numbered from 1), else the one under the pointer, else
// the first.
DisplayChoice choose_display(const std::vector<DisplayRect>& displays, int32_t requested, int32_t pointer_x,
                             int32_t pointer_y);

struct SafeInsets {
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
};

// What the desktop keeps for itself along each edge of the display with these bounds (a panel, a
// menu bar); zero for a display that is not found. Main thread, with SDL video started.
SafeInsets display_safe_insets(int32_t x, int32_t y, int32_t width, int32_t height);

} // namespace dravel
