// Mouse positions from window points into the window's logical picture. The picture is drawn
// letterboxed into the window, so a position is first taken into the picture's rectangle; the
// window's virtual cursor then follows the pointer's relative motion, so that it reaches every
// edge of the picture even when the pointer stops at the window's edge first.
#pragma once

#include "host/input/host_event.h"

#include <cstdint>

namespace dravel {

// What the host knows of the window when a mouse event arrives.
struct MouseWindow {
    bool exists = false; // SDL still has the window
    int32_t width = 0;   // its size in points
    int32_t height = 0;
    int32_t origin_x = 0; // where its content lies on the desktop
    int32_t origin_y = 0;
    int32_t logical_width = 0; // the game's size of it; the window's own when none is recorded
    int32_t logical_height = 0;
    int32_t pointer_x = 0; // the pointer's global position
    int32_t pointer_y = 0;
};

// Moves (x, y) from window points to the logical position the event reports, and keeps the
// window's cursor up to date.
void map_mouse_position(VirtualCursor& cursor, const MouseWindow& window, int32_t& x, int32_t& y);

} // namespace dravel
