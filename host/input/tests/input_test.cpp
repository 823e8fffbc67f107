// The pieces of host input that need no display: the key map, the wheel's notches and the mapping
// of mouse positions into the logical picture with the virtual cursor.
#include "host/input/host_event.h"
#include "host/input/key_map.h"
#include "host/input/mouse_mapping.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

namespace dravel {
namespace {

TEST(KeyMap, GivesTheGamesVirtualKeys) {
    struct Case {
        int32_t sdl;
        int32_t virtual_key;
    };
    const Case cases[] = {
        {SDLK_BACKSPACE, 8},
        {SDLK_TAB, 9},
        {SDLK_RETURN, 13},
        {SDLK_ESCAPE, 27},
        {SDLK_SPACE, 32},
        {SDLK_0, 48},
        {SDLK_9, 57},
        {SDLK_a, 65},
        {SDLK_z, 90},
        {SDLK_QUOTE, 222},
        {SDLK_COMMA, 188},
        {SDLK_MINUS, 189},
        {SDLK_PERIOD, 190},
        {SDLK_SLASH, 191},
        {SDLK_SEMICOLON, 186},
        {SDLK_EQUALS, 187},
        {SDLK_LEFTBRACKET, 219},
        {SDLK_BACKSLASH, 220},
        {SDLK_RIGHTBRACKET, 221},
        {SDLK_BACKQUOTE, 192},
        {SDLK_DELETE, 46},
        {SDLK_CAPSLOCK, 20},
        {SDLK_F1, 112},
        {SDLK_F12, 123},
        {SDLK_PRINTSCREEN, 44},
        {SDLK_SCROLLLOCK, 145},
        {SDLK_PAUSE, 19},
        {SDLK_INSERT, 45},
        {SDLK_HOME, 36},
        {SDLK_PAGEUP, 33},
        {SDLK_END, 35},
        {SDLK_PAGEDOWN, 34},
        {SDLK_RIGHT, 39},
        {SDLK_LEFT, 37},
        {SDLK_DOWN, 40},
        {SDLK_UP, 38},
        {SDLK_NUMLOCKCLEAR, 144},
        {SDLK_KP_DIVIDE, 111},
        {SDLK_KP_MULTIPLY, 106},
        {SDLK_KP_MINUS, 109},
        {SDLK_KP_PLUS, 107},
        {SDLK_KP_ENTER, 13},
        {SDLK_KP_1, 97},
        {SDLK_KP_9, 105},
        {SDLK_KP_0, 96},
        {SDLK_KP_PERIOD, 110},
        {SDLK_APPLICATION, 93},
        {SDLK_LCTRL, 17},
        {SDLK_RCTRL, 17},
        {SDLK_LSHIFT, 16},
        {SDLK_RSHIFT, 16},
        {SDLK_LALT, 18},
        {SDLK_RALT, 18},
        {SDLK_LGUI, 91},
        {SDLK_RGUI, 92},
        // Keys the game has no code for.
        {SDLK_F13, 0},
        {SDLK_KP_EQUALS, 0},
        {SDLK_EXCLAIM, 0},
        {SDLK_MUTE, 0},
        {'A', 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(virtual_key(c.sdl), c.virtual_key) << SDL_GetKeyName(c.sdl) << " (" << c.sdl << ")";
}

TEST(WheelNotches, TouchpadDeltasGatherIntoNotchesAndMouseStepsPassThrough) {
    struct Step {
        float delta;
        uint32_t timestamp;
        int32_t notches;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two small deltas make one notch, a step after a pause passes",
         {{0.2f, 1000, 0}, {0.2f, 1050, 1}, {-1.0f, 1350, -1}}},
        {"a mouse's steps pass through", {{2.0f, 10, 2}, {-3.0f, 20, -3}, {0.0f, 30, 0}}},
        {"the next notch comes 4.5 later", {{0.5f, 0, 1}, {4.0f, 100, 0}, {0.5f, 200, 1}, {4.5f, 300, 1}}},
        {"downwards", {{-0.5f, 0, -1}, {-4.5f, 100, -1}}},
        {"a small turn back is ignored, a larger one starts a gesture",
         {{0.5f, 0, 1}, {0.5f, 10, 0}, {-0.2f, 20, 0}, {-0.2f, 30, -1}}},
        {"a turn back ends with the next delta in the gesture's direction",
         {{0.5f, 0, 1}, {-0.2f, 10, 0}, {0.1f, 20, 0}, {-0.2f, 30, 0}}},
        {"a step within a gesture counts as a delta of it", {{0.5f, 0, 1}, {5.0f, 100, 1}}},
        {"200 ms keep the gesture, 201 end it", {{0.2f, 0, 0}, {0.2f, 200, 1}, {0.2f, 401, 0}}},
        // 0x10 comes 272 ms after 0xFFFFFF00.
        {"the timestamp wraps", {{0.2f, 0xFFFFFF00u, 0}, {0.2f, 0x10, 0}, {0.2f, 0x20, 1}}},
    };
    for (const Case& c : cases) {
        WheelNotches wheel;
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(wheel.feed(c.steps[i].delta, c.steps[i].timestamp), c.steps[i].notches)
                << c.label << ", step " << i;
    }
}

// A window of 1600 x 900 points showing the game's 1024 x 768 picture: the picture fills 1200 x 900
// of it, 200 points in from either side.
MouseWindow wide_window(int32_t pointer_x, int32_t pointer_y) {
    MouseWindow window;
    window.exists = true;
    window.width = 1600;
    window.height = 900;
    window.logical_width = 1024;
    window.logical_height = 768;
    window.pointer_x = pointer_x;
    window.pointer_y = pointer_y;
    return window;
}

struct Position {
    int32_t x, y;
    bool operator==(const Position&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Position& p) {
    return out << p.x << "," << p.y;
}

Position mapped(VirtualCursor& cursor, const MouseWindow& window, int32_t x, int32_t y) {
    map_mouse_position(cursor, window, x, y);
    return {x, y};
}

TEST(MouseMapping, PositionsGoIntoTheLetterboxedPicture) {
    VirtualCursor cursor;
    // The pointer is where the event says: the cursor catches it and follows from then on.
    EXPECT_EQ(mapped(cursor, wide_window(1000, 450), 1000, 450), (Position{682, 384}));
    EXPECT_TRUE(cursor.synced);
    EXPECT_EQ(cursor.width, 1024);
    EXPECT_EQ(mapped(cursor, wide_window(100, 10), 100, 10), (Position{0, 8}));
    EXPECT_EQ(mapped(cursor, wide_window(1500, 450), 1500, 450), (Position{1023, 384}));
}

TEST(MouseMapping, ACursorThatLostThePointerJumpsToIt) {
    VirtualCursor cursor;
    // The pointer lies at (300, 100) of the window, (85, 85) of the picture.
    EXPECT_EQ(mapped(cursor, wide_window(300, 100), 1000, 450), (Position{85, 85}));
    EXPECT_FALSE(cursor.synced);
    // Within two pixels of it the event's own position counts.
    EXPECT_EQ(mapped(cursor, wide_window(300, 100), 302, 102), (Position{87, 87}));
    EXPECT_TRUE(cursor.synced);
    // The window moved: the cursor must find the pointer again.
    MouseWindow moved = wide_window(300 + 50, 100);
    moved.origin_x = 50;
    EXPECT_EQ(mapped(cursor, moved, 900, 450), (Position{85, 85}));
    EXPECT_FALSE(cursor.synced);
}

TEST(MouseMapping, ASyncedCursorFollowsRelativeMotionToEveryEdge) {
    MouseWindow plain;
    plain.exists = true;
    plain.width = plain.logical_width = 800;
    plain.height = plain.logical_height = 600;
    plain.pointer_x = 500;
    plain.pointer_y = 300;
    VirtualCursor cursor;
    EXPECT_EQ(mapped(cursor, plain, 500, 300), (Position{500, 300}));
    ASSERT_TRUE(cursor.synced);
    // The game put its cursor elsewhere; the host's pointer stayed.
    cursor.x = 100;
    cursor.y = 100;
    EXPECT_EQ(mapped(cursor, plain, 510, 290), (Position{110, 90}));
    // At the window's edges the cursor reaches the picture's, however far it was from them.
    EXPECT_EQ(mapped(cursor, plain, 0, 0), (Position{0, 0}));
    EXPECT_EQ(mapped(cursor, plain, 799, 599), (Position{799, 599}));
    EXPECT_EQ(mapped(cursor, plain, 700, 500), (Position{700, 500}));
    // A new logical size unsyncs the cursor.
    MouseWindow larger = plain;
    larger.logical_width = 1024;
    larger.logical_height = 768;
    larger.pointer_x = 400;
    larger.pointer_y = 300;
    EXPECT_EQ(mapped(cursor, larger, 400, 300), (Position{512, 384}));
    EXPECT_EQ(cursor.width, 1024);
}

TEST(MouseMapping, AWindowSdlNoLongerHasKeepsThePosition) {
    VirtualCursor cursor;
    EXPECT_EQ(mapped(cursor, MouseWindow{}, 40, 30), (Position{40, 30}));
    EXPECT_TRUE(cursor.synced);
    EXPECT_EQ(mapped(cursor, MouseWindow{}, 45, 20), (Position{45, 20}));
    VirtualCursor fresh;
    EXPECT_EQ(mapped(fresh, MouseWindow{}, -5, 10), (Position{0, 10}));
    EXPECT_FALSE(fresh.synced);
}

} // namespace
} // namespace dravel
