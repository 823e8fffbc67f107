/*
 * Converts an event's x and y in place: a scaling step if the window exists, then track() on each
 * axis. The cursor carries the state between calls; raw_x and raw_y hold the last tracked event
 * position, from which the next movement is measured, so events must come in order. While synced
 * is false, the position itself is used instead of the movement.
 */
#include "host/input/mouse_mapping.h"

#include <algorithm>

namespace dravel {

namespace {

// Division rounding toward minus infinity.
int64_t floor_divide(int64_t numerator, int64_t denominator) {
    int64_t quotient = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --quotient;
    return quotient;
}

int32_t clamp_to(int64_t value, int32_t most) {
    return int32_t(std::clamp<int64_t>(value, 0, std::max(most, 0)));
}

// One axis of the cursor's relative tracking.
int32_t track(int32_t cursor, int32_t raw, int32_t r, bool synced, int32_t most) {
    if (!synced) return clamp_to(r, most);
    const int64_t d = int64_t(r) - raw;
    // At an edge the cursor is pinned even if it lagged behind the pointer: cursor 40, raw 3 and r
    // 0 give 0, not 37.
    if (r <= 0 && d <= 0) return 0;
    if (d >= 0 && r >= most) return most;
    return clamp_to(cursor + d, most);
}

} // namespace

void map_mouse_position(VirtualCursor& cursor, const MouseWindow& window, int32_t& x, int32_t& y) {
    if (window.exists) {
        const int64_t w = window.width, h = window.height;
        const int64_t lw = window.logical_width, lh = window.logical_height;
        int64_t cw = 0, ch = 0, offset_x = 0, offset_y = 0;
        bool scaled = false;
        if (w >= 1 && h >= 1 && lw >= 1 && lh >= 1) {
            // The window is wider than the picture, so the height is filled: 1000x600 points for
            // 640x480 gives 800x600 with 100 points on each side, and x 500 maps to 400 * 640 /
            // 800 = 320.
            if (w * lh > h * lw) {
                ch = h;
                cw = (h * lw + lh / 2) / lh;
            } else {
                cw = w;
                ch = (w * lh + lw / 2) / lw;
            }
            cw = std::max<int64_t>(std::min(cw, w), 1);
            ch = std::max<int64_t>(std::min(ch, h), 1);
            offset_x = (w - cw) / 2;
            offset_y = (h - ch) / 2;
            scaled = cw != lw || ch != lh;
        }
        const int32_t most_width = int32_t(std::max<int64_t>(lw, 1)),
                      most_height = int32_t(std::max<int64_t>(lh, 1));
        // The stored raw position belongs to the old coordinates, so a movement measured from it
        // would be wrong.
        if (most_width != cursor.width || most_height != cursor.height ||
            window.origin_x != cursor.origin_x || window.origin_y != cursor.origin_y)
            cursor.synced = false;
        cursor.width = most_width;
        cursor.height = most_height;
        cursor.origin_x = window.origin_x;
        cursor.origin_y = window.origin_y;
        cursor.x = clamp_to(cursor.x, most_width - 1);
        cursor.y = clamp_to(cursor.y, most_height - 1);

        // True only if the sizes above were positive, so cw and ch are at least 1 and map never
        // divides by zero.
        const bool mapped = offset_x != 0 || offset_y != 0 || scaled;
        auto map = [&](int64_t& px, int64_t& py) {
            px = clamp_to(floor_divide((px - offset_x) * lw, cw), int32_t(lw - 1));
            py = clamp_to(floor_divide((py - offset_y) * lh, ch), int32_t(lh - 1));
        };
        int64_t event_x = x, event_y = y;
        if (mapped) map(event_x, event_y);
        x = int32_t(event_x);
        y = int32_t(event_y);
        if (!cursor.synced) {
            // A cursor that has lost the pointer jumps to it.
            int64_t pointer_x = int64_t(window.pointer_x) - window.origin_x;
            int64_t pointer_y = int64_t(window.pointer_y) - window.origin_y;
            if (mapped) map(pointer_x, pointer_y);
            // The event is more than 2 away from the pointer's current position, so the pointer
            // wins. Returning here leaves synced false, and the next event tries again.
            if (pointer_x - x > 2 || x - pointer_x > 2 || pointer_y - y > 2 || y - pointer_y > 2) {
                cursor.x = clamp_to(pointer_x, cursor.width - 1);
                cursor.y = clamp_to(pointer_y, cursor.height - 1);
                x = cursor.x;
                y = cursor.y;
                return;
            }
        }
    }
    const int32_t new_x = track(cursor.x, cursor.raw_x, x, cursor.synced, cursor.width - 1);
    const int32_t new_y = track(cursor.y, cursor.raw_y, y, cursor.synced, cursor.height - 1);
    // Holds only if neither axis was clamped: x -5 becomes 0 and the cursor stays unsynced.
    if (!cursor.synced) cursor.synced = new_x == x && new_y == y;
    cursor.x = new_x;
    cursor.y = new_y;
    // Saved before x and y are overwritten, or the next movement would be measured from the cursor
    // instead of the pointer.
    cursor.raw_x = x;
    cursor.raw_y = y;
    x = cursor.x;
    y = cursor.y;
}

} // namespace dravel
