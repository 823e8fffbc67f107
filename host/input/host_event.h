// Host input as the window emulation reads it: one record per event in the window's logical
// coordinates and Windows virtual-key codes, the input state it leaves behind, the virtual cursor
// that follows the pointer, the wheel's notch counter, and the game controller's state.
#pragma once

#include <cstdint>
#include <string>

namespace dravel {

// The kinds of HostEvent.
namespace host_event {
inline constexpr int32_t shown = 0;
inline constexpr int32_t hidden = 1;
inline constexpr int32_t exposed = 2;
inline constexpr int32_t moved = 3;   // x, y: the new position
inline constexpr int32_t resized = 4; // x, y: the new size
inline constexpr int32_t focus_gained = 5;
inline constexpr int32_t focus_lost = 6;
inline constexpr int32_t close = 7;
inline constexpr int32_t mouse_move = 8;  // x, y: logical position
inline constexpr int32_t button_down = 9; // x, y: logical position; code: 1 left, 2 middle, 3 right
inline constexpr int32_t button_up = 10;
inline constexpr int32_t key_down = 11; // code: virtual key; x: scancode; y: 1 for an auto-repeat
inline constexpr int32_t key_up = 12;
inline constexpr int32_t text = 13; // text: UTF-8
inline constexpr int32_t mouse_entered = 14;
inline constexpr int32_t mouse_left = 15;
inline constexpr int32_t minimised = 16;
inline constexpr int32_t restored = 17;
inline constexpr int32_t maximised = 18;
inline constexpr int32_t wheel = 19; // x: the horizontal amount; y: whole notches away from the user
} // namespace host_event

// Mouse buttons as HostEvent and InputState hold them.
inline constexpr uint32_t mouse_left_bit = 1;
inline constexpr uint32_t mouse_right_bit = 2;
inline constexpr uint32_t mouse_middle_bit = 4;

struct HostEvent {
    int32_t kind = 0;
    uint32_t window = 0; // SDL window id; 0 for none
    uint32_t time = 0;   // steady-clock milliseconds, low 32 bits
    int32_t x = 0;
    int32_t y = 0;
    int32_t code = 0;
    std::string text;
    uint32_t buttons = 0; // held after the event
};

struct InputState {
    uint32_t window = 0; // of the last mouse or key event
    uint32_t buttons = 0;
    int32_t x = 0; // last logical mouse position
    int32_t y = 0;
    uint64_t keys[4] = {}; // bit n set while virtual key n is held

    bool key_held(int32_t key) const { return (keys[(key & 0xFF) >> 6] >> (key & 63)) & 1; }
    void set_key(int32_t key, bool held) {
        const uint64_t bit = uint64_t(1) << (key & 63);
        uint64_t& word = keys[(key & 0xFF) >> 6];
        word = held ? word | bit : word & ~bit;
    }
};

// The logical cursor of one window: it follows the pointer's relative motion once it has caught up
// with it, so that a picture scaled into the window keeps the game's cursor where the game put it.
struct VirtualCursor {
    int32_t width = 32768; // logical size last used, at least 1
    int32_t height = 32768;
    int32_t x = 0;
    int32_t y = 0;
    int32_t raw_x = 0; // the last position taken from an event
    int32_t raw_y = 0;
    int32_t origin_x = 0; // the window origin last used
    int32_t origin_y = 0;
    bool synced = false;
};

// Turns a touchpad's fractional wheel deltas into whole notches, one gesture at a time; a mouse's
// whole-number steps pass straight through.
struct WheelNotches {
    bool active = false;
    uint32_t last = 0; // SDL timestamp of the last delta, ms
    float sum = 0;
    float reverse = 0;
    int32_t notches = 0;

    // The change in notches that this delta makes.
    int32_t feed(float delta, uint32_t timestamp);
};

// Controller buttons as GamepadState holds them.
namespace pad {
inline constexpr uint32_t a = 0x1;
inline constexpr uint32_t b = 0x2;
inline constexpr uint32_t x = 0x4;
inline constexpr uint32_t y = 0x8;
inline constexpr uint32_t left_shoulder = 0x10;
inline constexpr uint32_t right_shoulder = 0x20;
inline constexpr uint32_t left_trigger = 0x40; // the trigger beyond a third
inline constexpr uint32_t right_trigger = 0x80;
inline constexpr uint32_t back = 0x100;
inline constexpr uint32_t start = 0x200;
inline constexpr uint32_t left_stick = 0x400;
inline constexpr uint32_t right_stick = 0x800;
inline constexpr uint32_t up = 0x1000;
inline constexpr uint32_t down = 0x2000;
inline constexpr uint32_t left = 0x4000;
inline constexpr uint32_t right = 0x8000;
} // namespace pad

struct GamepadState {
    bool connected = false;
    uint32_t buttons = 0;
    float lx = 0, ly = 0, rx = 0, ry = 0; // sticks in [-1, 1]
    float lt = 0, rt = 0;                 // triggers in [0, 1]
};

struct KeyTap {
    int32_t key = 0;
    int64_t due = 0; // steady-clock nanoseconds
};

} // namespace dravel
