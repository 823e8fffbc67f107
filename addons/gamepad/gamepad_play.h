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
    enum Target : uint32_t { enemy, thing };
    struct Aim {
        uint32_t id = 0;
        float x = 0, y = 0;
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
    // The target search: the on-screen entry of the kind nearest the hero, weighed by its angle to
    // the aim.
    bool find(Control& control, Target kind, float ax, float ay, Aim& aim);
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
    void release_all(Control& control);

    // World play.
    void world(Control& control, const GamepadState& state, uint64_t now);
    bool hero_point(Control& control, float& x, float& y);
    bool send_walk(Control& control, int32_t x, int32_t y);
    void stop_walk(Control& control, bool send);
    void hold_left(Control& control, bool down);
    void fight(Control& control, float ax, float ay, uint64_t now);
    bool locate(Control& control, uint32_t id, Aim& aim);
    bool search_hiding_place(Control& control);
    void start_fight(int32_t action);
    void end_fight();
    uint32_t ensure_scratch(Control& control);
    // The active view object, 0 for none; with its on-screen list when that is valid.
    uint32_t active_view(const Memory& memory, uint32_t& begin, uint32_t& end) const;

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
    uint32_t scratch_ = 0;
    float facing_x_ = 0, facing_y_ = 1;
    bool walking_ = false;
    uint64_t walk_check_ = 0;
    int32_t hero_x_ = 0, hero_y_ = 0;
    bool fighting_ = false;
    int32_t fight_button_ = 1;
    uint32_t target_kind_ = enemy;
    uint32_t target_ = 0;
    bool fight_down_ = false, ctrl_down_ = false, done_ = false;
    uint64_t next_search_ = 0;
};

} // namespace dravel
