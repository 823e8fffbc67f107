// Playing with a game controller: once a presented frame it reads the controller and what the game
// shows, decides the frame's context (a movie, the menus, the free cursor, the world) and turns the
// controller into the mouse moves, clicks, wheel notches and keys the game understands, queued through
// the window host's pad input.
#pragma once

#include "addons/frame/add_on_frame.h"
#include "addons/gamepad/game_ui.h"
#include "host/input/host_event.h"
#include "runtime/cpu/control.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace dravel {

class WindowHost;

class GamepadPlay {
  public:
    enum Context : int32_t { movie, menus, cursor, world_play };
    // Action codes a press starts; positive codes are Windows virtual keys.
    enum Action : int32_t {
        attack = -1,
        combat_art = -2,
        cursor_toggle = -3,
        tab_toggle = -4,
        left_click = -5,
        right_click = -6,
        previous_tab = -7,
        next_tab = -8,
        previous_window = -9,
        next_window = -10,
        skip_movie = -11,
    };
    struct Row {
        uint32_t button;
        int32_t action, with_lt;
    };
    static const Row world_layout[15];
    static const char* const names[4];

    GamepadPlay(WindowHost& host, AddOnLog log, bool trace, int width, int height);

    // The per-present entry; no std::exception leaves it.
    void present(Control& control);
    void set_inset(bool on, const InsetView& view) { ui.set_inset(on, view); }
    void note(const std::string& text);
    void use_clock(AddOnClock clock) { clock_ = clock; }
    // Whether a movie plays; the product asks the movie playback, tests say.
    void use_movie_test(bool (*playing)()) { movie_playing_ = playing; }

    int32_t context(const Memory& memory, const UiView& view);
    int32_t action_for(uint32_t button, bool lt_held, const UiView& view) const;
    bool disabled() const { return state_.disabled; }

    GamepadUi ui;

  private:
    void run(Control& control);
    void navigate(const Memory& memory, const GamepadState& state, const UiView& view, uint64_t now,
                  float dt);
    void leave(Control& control);
    void press(Control& control, uint32_t button, int32_t action);
    void release(Control& control, uint32_t button);
    void click_at(float x, float y);
    void switch_window(const UiView& view, int direction);
    void pointer(int64_t x, int64_t y);
    void move_cursor(float sx, float sy, float speed, float dt);
    void scroll(float sy, float dt);
    void sync_cursor();
    void snap_to_cell(const UiView& view, float& x, float& y) const;
    int32_t line_height(Control& control, uint32_t font);
    // Lets go of everything held, each release's failure ignored: at a failure.
    void release_all();
    // World play's stand-ins until it lands: stopping a walk lets go of the game's button bit.
    void hold_left(Control& control, bool down);

    WindowHost& host_;
    AddOnState state_;
    AddOnClock clock_ = steady_nanoseconds;
    bool (*movie_playing_)() = nullptr;
    int32_t width_, height_;
    float scale_;
    uint64_t last_present_ = 0;
    uint32_t down_ = 0, masked_ = 0;
    int32_t actions_[16] = {};
    int32_t current_context_ = menus;
    bool cursor_mode_ = false, tab_down_ = false, left_held_ = false, right_held_ = false, typing_ = false;
    UiPoint cursor_{};
    int32_t last_x_ = -1, last_y_ = -1;
    bool resend_ = false;
    int32_t frames_still_ = 99;
    float wheel_ = 0;
    UiView view_;
    uint64_t last_signature_ = 0;
    int32_t last_kind_ = UiView::none;
    int32_t held_dx_ = 0, held_dy_ = 0;
    int32_t focus_countdown_ = 0;
    uint64_t next_repeat_ = 0;
    std::unordered_map<uint32_t, UiPoint> window_cursor_;
    std::deque<std::function<void()>> queue_;
    std::unordered_map<uint32_t, int32_t> line_heights_;
    // World play.
    bool walking_ = false, fighting_ = false;
    int32_t fight_button_ = 1;
};

} // namespace dravel
