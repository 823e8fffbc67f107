/*
 * Turns one gamepad snapshot per presented frame into keys, mouse buttons, wheel turns and pointer
 * moves, and in world play also into walk and other commands given straight to the game. Each
 * frame runs at most one queued step, reads the interface, picks one of four contexts and compares
 * the buttons with the last frame's. The action chosen at a press is kept per button, so the
 * release undoes that same action whatever the trigger or context is by then. Menus and cursor
 * contexts steer the pointer between stops; world play walks the hero or runs a small fight state
 * machine over the game's list of on-screen entries.
 */
#include "addons/gamepad/gamepad_play.h"

#include "addons/frame/game_objects.h"
#include "host/window/window_host.h"
#include "sound/movie/movie_playback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace dravel {

namespace ui = game::ui;

namespace {

// Times from the clock are in nanoseconds, as the factor 1e-9 in run shows, so delays are written
// as multiples of this.
constexpr uint64_t millisecond = 1'000'000;
constexpr float dead_zone = 0.24f;
constexpr int32_t key_escape = 27, key_return = 13, key_tab = 9, key_ctrl = 17;

const Signature font_call = thiscall(2);

// A stick's strength outside the dead zone, 0 inside, and its direction scaled by it.
struct Stick {
    float v = 0, x = 0, y = 0;
};
// The travel beyond the dead zone is stretched back to 0..1, so the strength starts from 0 at its
// edge: (0.62, 0) gives v = (0.62 - 0.24) / 0.76 = 0.5 and x = 0.5. Corners beyond length 1 are
// cut to strength 1. The negated test also sends a NaN radius to the zero result.
Stick stick(float x, float y) {
    const float r = std::sqrt(x * x + y * y);
    if (!(r > dead_zone)) return {};
    const float v = std::min((r - dead_zone) / (1 - dead_zone), 1.0f);
    return {v, x / r * v, y / r * v};
}

// Values that are not finite or lie beyond 1e9 become 0, so the conversion to an integer only sees
// numbers it can hold.
int64_t rounded(float value) {
    if (!std::isfinite(value) || std::fabs(value) > 1e9f) return 0;
    return int64_t(std::llround(value));
}

// Left and top belong to the rectangle, right and bottom do not, so a point on the edge shared by
// two adjoining windows lies in just one of them.
bool inside(const UiRect& r, float x, float y) {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// Takes a single set bit from 1 to 0x8000, which gives an index of 0 to 15 into actions_. The
// builtin has no defined result for 0.
int bit_index(uint32_t button) {
    return __builtin_ctz(button);
}

} // namespace

// Each row holds the button, its action and its action while the left trigger is held. Positive
// numbers are key codes that stay down as long as the button does; the named actions are dealt
// with in press, and 0 does nothing. The y button, for example, sends 54 alone and 50 with the
// trigger.
const GamepadPlay::Row GamepadPlay::world_layout[15] = {
    {pad::a, attack, 48},
    {pad::x, combat_art, 49},
    {pad::y, 54, 50},
    {pad::b, 55, 51},
    {pad::right_shoulder, 56, 52},
    {pad::right_trigger, 57, 53},
    {pad::left_shoulder, 17, 0},
    {pad::up, 32, 81},
    {pad::down, 66, 87},
    {pad::left, 69, 109},
    {pad::right, 82, 107},
    {pad::start, 27, 79},
    {pad::back, 73, 77},
    {pad::left_stick, 18, 65},
    {pad::right_stick, tab_toggle, cursor_toggle},
};

// Indexed with the value that context returns, so the order has to follow that enumeration.
const char* const GamepadPlay::names[4] = {"movie", "menus", "cursor", "world"};

// Sizes below 2 become 1, so the clamps to width_ - 1 and height_ - 1 keep a valid range.
// Distances in this code are given for a picture 768 pixels high and multiplied by scale_: at a
// height of 1536 a distance of 80 becomes 160.
GamepadPlay::GamepadPlay(WindowHost& host, AddOnLog log, bool trace, int width, int height)
    : host_(host), width_(width < 2 ? 1 : width), height_(height < 2 ? 1 : height),
      scale_(float(height_) / 768.0f) {
    state_.log = std::move(log);
    state_.trace = trace;
    state_.name = "GAMEPAD";
    // The callback holds this object's address, so the object has to stay where it was built for
    // as long as ui may trace.
    if (trace) ui.trace = [this](const std::string& text) { note(text); };
}

void GamepadPlay::note(const std::string& text) {
    state_.note(text);
}

// A standard exception from run disables the add-on and then lets go of whatever is held; without
// that second step a key down at the moment of the failure would stay down in the game.
void GamepadPlay::present(Control& control) {
    if (state_.disabled) return;
    try {
        run(control);
    } catch (const std::exception& failure) {
        state_.disable(failure);
        release_all(control);
    }
}

// Each release is tried on its own, so one that throws does not keep the others from being sent.
// The flags are read first and cleared afterwards, and end_fight has to come after the fight's
// button and Ctrl are released because it forgets that they were down.
void GamepadPlay::release_all(Control& control) {
    auto attempt = [](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    };
    for (int i = 0; i < 16; ++i) {
        const int32_t action = actions_[i];
        actions_[i] = 0;
        if (action > 0) attempt([&] { host_.pad_key(action, false); });
    }
    if (left_held_) attempt([&] { host_.pad_button(1, false); });
    if (right_held_) attempt([&] { host_.pad_button(3, false); });
    if (tab_down_) attempt([&] { host_.pad_key(key_tab, false); });
    if (fight_down_) attempt([&] { host_.pad_button(fight_button_, false); });
    if (ctrl_down_) attempt([&] { host_.pad_key(key_ctrl, false); });
    attempt([&] { hold_left(control, false); });
    left_held_ = right_held_ = tab_down_ = false;
    walking_ = false;
    end_fight();
    // Waiting steps are dropped, or a queued button press could still go out after everything was
    // released.
    queue_.clear();
    down_ = 0;
}

void GamepadPlay::run(Control& control) {
    const Memory& memory = *control.memory;
    const uint64_t now = uint64_t(clock_());
    // The first frame has no time step. Later ones are cut to 0.1 s, so after a stall of 2 s the
    // cursor moves as far as in 0.1 s and does not leap across the picture.
    const float dt = last_present_ == 0 ? 0.0f : std::min(float(double(now - last_present_) * 1e-9), 0.1f);
    last_present_ = now;

    GamepadState state = host_.gamepad_state();
    // A lost pad is treated as one with nothing pressed. While a button, a walk, a fight or the
    // held Tab key is still in force, the frame goes on, so that the usual release path can end
    // them; otherwise there is nothing to do.
    if (!state.connected) {
        state = GamepadState{};
        if (down_ == 0 && !walking_ && !fighting_ && !tab_down_) return;
    }
    // Counts the frames since pointer last sent a new position; press uses it to hold back clicks.
    ++frames_still_;
    // The position sent by the last move goes out a second time one frame later. Since this does
    // not pass through pointer, the count of still frames goes on.
    if (resend_) {
        resend_ = false;
        host_.pad_pointer(last_x_, last_y_);
    }
    // Only one step runs per frame, so a queued move, press and release reach the game in
    // different frames.
    if (!queue_.empty()) {
        auto step = std::move(queue_.front());
        queue_.pop_front();
        step();
    }
    // The reader itself makes no guest calls. The line heights it asks for come through this
    // callback, which may call the game for a font not yet in the cache.
    view_ = ui.read(memory, [&](uint32_t font) { return line_height(control, font); });
    const int32_t c = context(memory, view_);
    // Leaves before down_, masked_ or the context change, so a button pressed or released in such
    // a frame is still seen as a change in the next frame that gets past this point.
    if (c == world_play && !main_loop_present(control)) return;
    // Everything held is released under the old context's actions, then the buttons still down are
    // masked until they are let go. Without the mask, the press that closed a dialog would at once
    // act again in the world. The position of -1 makes the next pointer call send even if the
    // place is the same.
    if (c != current_context_) {
        note(std::string("context ") + names[c]);
        leave(control);
        down_ = 0;
        masked_ = state.buttons;
        current_context_ = c;
        last_x_ = last_y_ = -1;
    }
    const uint32_t old = down_;
    // A masked button drops out of the mask once it is up, and only its next press counts. With
    // masked_ = 0x10 and the button held, down_ stays 0; after one frame without it, 0x10 shows up
    // in down_ again.
    masked_ &= state.buttons;
    down_ = state.buttons & ~masked_;
    // Runs before the presses, so a move made in this frame has already reset frames_still_ and a
    // click pressed together with it waits for the pointer to settle.
    if (c == menus || c == cursor) navigate(memory, state, view_, now, dt);
    // Releases come before presses: when attack is let go in the frame that combat art goes down,
    // the old fight ends first, and press would otherwise refuse the new one.
    for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1)
        if ((old & bit) && !(down_ & bit)) release(control, bit);
    for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1) {
        if (!(down_ & bit) || (old & bit)) continue;
        // The left trigger is a modifier and has no action of its own, except over open windows,
        // where it counts as an ordinary button.
        if (bit == pad::left_trigger && !(c == cursor && view_.kind == UiView::open_windows)) continue;
        // The trigger is read from this frame's buttons, so trigger and button pressed together
        // already give the second action. Letting go of the trigger later does not change the
        // action kept for the button.
        press(control, bit, action_for(bit, down_ & pad::left_trigger, view_));
    }
    if (c == world_play) world(control, state, now);
}

// The checks are in order of precedence, and the first that fits decides. The method also works
// out typing_ afresh on each call, which action_for reads, so it has to run before the presses are
// handled.
int32_t GamepadPlay::context(const Memory& memory, const UiView& view) {
    typing_ = false;
    // When the callback movie_playing_ is set, it takes the place of the movie module's own
    // answer.
    if (movie_playing_ ? movie_playing_() : movie_playing()) return movie;
    const uint32_t root = memory.load32(ui::root_cell);
    if (root == 0) return menus;
    const uint32_t focus = memory.load32(root + ui::root_focus);
    if (focus != 0 && view.kind != UiView::none) {
        const uint32_t bits = memory.load32(focus + ui::state);
        if (bits & 0x8000) typing_ = bits & 1;
    }
    // Of the masked bits, 4 and 8 have to be set and 1 and 0x10 clear, while 2 is not looked at:
    // 0x0E passes and 0x0D counts as menus.
    if ((memory.load32(root + ui::root_screen) & 0x1D) != 0x0C) return menus;
    const uint32_t chat = memory.load32(root + ui::root_chat);
    if (chat != 0 && (memory.load32(chat + ui::state) & 1)) {
        note("chat line open");
        typing_ = true;
    }
    if (typing_ || view.kind != UiView::none) {
        note(typing_ ? "cursor: typing" : "cursor: ui");
        return cursor;
    }
    // An item on the mouse pointer keeps the cursor context even with no window open and cursor
    // mode off, so that the item can still be put down with the pointer.
    const uint32_t item = memory.load32(ui::mouse_object);
    if (item != 0 && memory.load32(item + ui::mouse_item) != 0) {
        note("cursor: item held");
        return cursor;
    }
    return cursor_mode_ ? cursor : world_play;
}

// Gives 0 where the button does nothing in the current context. It only chooses; press carries the
// action out and remembers it.
int32_t GamepadPlay::action_for(uint32_t button, bool lt_held, const UiView& view) const {
    auto world_row = [&](bool lt) {
        for (const Row& row : world_layout)
            if (row.button == button) return lt ? row.with_lt : row.action;
        return 0;
    };
    if (current_context_ == movie)
        return button == pad::a || button == pad::b || button == pad::start ? skip_movie : 0;
    if (current_context_ == world_play) return world_row(lt_held);
    // Over open windows the trigger has an action itself, so it must not also switch the other
    // buttons to their second column.
    if (view.kind == UiView::open_windows) lt_held = false;
    switch (button) {
    case pad::a:
        return left_click;
    case pad::b:
        return key_escape;
    case pad::x:
        return right_click;
    // The directions have no press action here because navigate reads them from down_ and adds its
    // own repeat.
    case pad::up:
    case pad::down:
    case pad::left:
    case pad::right:
        return 0;
    default:
        break;
    }
    if (current_context_ == menus) return button == pad::start ? key_return : 0;
    // While text is being typed, the world's keys would end up in it as letters. Only trigger and
    // right stick together get through, which toggles cursor mode.
    if (typing_ && !(button == pad::right_stick && lt_held)) return 0;
    if (view.kind == UiView::open_windows) {
        static constexpr int32_t windows_table[8] = {previous_tab, next_tab, 0, previous_window, 0, 0, 0,
                                                     next_window};
        // Divides the button bit less 0x10 by 16, with odd remainders turned into large numbers
        // that fail the range test. Bits 0x10, 0x20, 0x40 and 0x80 give 0, 1, 3 and 7, the
        // positions set in 0x8B: previous tab, next tab, previous window and next window. The
        // other buttons keep their world action.
        const uint32_t index = button - 0x10;
        const uint32_t rotated = index >> 4 | index << 28;
        if (rotated < 8 && (0x8B >> rotated & 1)) return windows_table[rotated];
        return world_row(lt_held);
    }
    // With no interface showing, cursor mode replaces only a, b, x and the directions; the
    // remaining buttons work as in the world.
    if (view.kind == UiView::none) return world_row(lt_held);
    return button == pad::start && view.kind == UiView::game_menu ? key_escape : 0;
}

void GamepadPlay::press(Control& control, uint32_t button, int32_t action) {
    (void)control;
    // Kept even if it is 0, so that release finds what this press started.
    actions_[bit_index(button)] = action;
    if (action > 0) {
        host_.pad_key(action, true);
        return;
    }
    switch (action) {
    case skip_movie:
        // A tap brings its own release, so nothing has to be done when the button comes up.
        host_.pad_key_tap(key_escape, 100);
        break;
    case next_window:
    case previous_window:
        switch_window(view_, action == next_window ? 1 : -1);
        break;
    case next_tab:
    case previous_tab: {
        UiPoint point;
        if (ui.inventory_tab(*control.memory, action == next_tab ? 1 : -1, point)) click_at(point.x, point.y);
        break;
    }
    case left_click:
    case right_click: {
        const int32_t mouse = action == left_click ? 1 : 3;
        (action == left_click ? left_held_ : right_held_) = true;
        // A click goes out directly only if the pointer has rested for three frames and nothing is
        // queued. Otherwise empty steps fill up the wait: with frames_still_ at 1 and an empty
        // queue two are added, and the button goes down on the third frame from now.
        if (frames_still_ >= 3 && queue_.empty()) {
            host_.pad_button(mouse, true);
            break;
        }
        while (int64_t(queue_.size()) + frames_still_ < 3)
            queue_.push_back([] {});
        queue_.push_back([this, mouse] { host_.pad_button(mouse, true); });
        break;
    }
    // One press puts Tab down and the next lets it up; the release of the button leaves it alone.
    // A change of context ends it in leave.
    case tab_toggle:
        tab_down_ = !tab_down_;
        host_.pad_key(key_tab, tab_down_);
        break;
    case cursor_toggle:
        cursor_mode_ = !cursor_mode_;
        note(std::string("cursor mode ") + (cursor_mode_ ? "on" : "off"));
        break;
    case attack:
    case combat_art:
        // Only one fight runs at a time. The second button's action is cleared, so letting go of
        // it does not end the fight that the first one started.
        if (fighting_)
            actions_[bit_index(button)] = 0;
        else
            start_fight(action);
        break;
    default:
        break;
    }
}

// A button without a recorded action does nothing here, which is why leave can call this for all
// sixteen bits.
void GamepadPlay::release(Control& control, uint32_t button) {
    (void)control;
    const int32_t action = actions_[bit_index(button)];
    actions_[bit_index(button)] = 0;
    if (action > 0) {
        host_.pad_key(action, false);
    } else if (action == attack || action == combat_art) {
        // The mouse button goes up before Ctrl, so that the attack does not spend a moment without
        // the modifier. Both have to be up before end_fight clears their flags.
        if (fight_down_) host_.pad_button(fight_button_, false);
        if (ctrl_down_) host_.pad_key(key_ctrl, false);
        end_fight();
    } else if (action == left_click || action == right_click) {
        bool& held = action == left_click ? left_held_ : right_held_;
        if (!held) return;
        held = false;
        const int32_t mouse = action == left_click ? 1 : 3;
        // With steps still waiting, the button-up joins the end of the queue. Sent directly, the
        // release of a quick tap would overtake its own queued press and leave the button down.
        if (!queue_.empty())
            queue_.push_back([this, mouse] { host_.pad_button(mouse, false); });
        else
            host_.pad_button(mouse, false);
    }
}

// Ends what was started in the old context. Tab needs its own step, as its toggle outlives the
// button's release, and so does a walk, which belongs to the stick and to no button.
void GamepadPlay::leave(Control& control) {
    for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1)
        release(control, bit);
    if (tab_down_) {
        tab_down_ = false;
        host_.pad_key(key_tab, false);
    }
    if (walking_) {
        walking_ = false;
        hold_left(control, false);
        note("walk stop");
    }
    wheel_ = 0;
    held_dx_ = held_dy_ = 0;
}

// Positions are held inside the picture: at a width of 1024, x = 2000 becomes 1023. An unchanged
// position returns early, so frames_still_ goes on counting and a stick pushed against the edge
// does not delay clicks.
void GamepadPlay::pointer(int64_t x, int64_t y) {
    x = std::clamp<int64_t>(x, 0, width_ - 1);
    y = std::clamp<int64_t>(y, 0, height_ - 1);
    if (x == last_x_ && y == last_y_) return;
    last_x_ = int32_t(x), last_y_ = int32_t(y);
    cursor_ = {float(x), float(y)};
    host_.pad_pointer(last_x_, last_y_);
    resend_ = true;
    frames_still_ = 0;
}

void GamepadPlay::move_cursor(float sx, float sy, float speed, float dt) {
    const Stick s = stick(sx, sy);
    if (s.v == 0) return;
    // The direction already carries the strength once, the step a second time: the speed grows with
    // its square, so that a slight tilt makes the fine moves a menu needs.
    const float step = dt * s.v * (speed * 900 * scale_);
    const float nx = std::clamp(cursor_.x + s.x * step, 0.0f, float(width_ - 1));
    const float ny = std::clamp(cursor_.y + s.y * step, 0.0f, float(height_ - 1));
    pointer(rounded(nx), rounded(ny));
    // pointer leaves whole pixels in cursor_, so the exact place is put back to let slow moves add
    // up. At 0.3 pixels a frame from 100, the cursor goes 100.3, 100.6 and reaches pixel 101 on
    // the second frame; without this it would never leave 100.
    cursor_ = {nx, ny};
}

// Collects fractions of a wheel step until a whole one is due. At full tilt and 0.05 s a frame,
// each frame adds 0.5, so every second frame sends one step, negative for a positive sy.
// Truncation rounds toward 0 in both directions, and letting the stick go drops the rest.
void GamepadPlay::scroll(float sy, float dt) {
    const Stick s = stick(0, sy);
    if (s.v == 0) {
        wheel_ = 0;
        return;
    }
    wheel_ += (sy > 0 ? 1.0f : -1.0f) * s.v * -10.0f * dt;
    const int32_t n = int32_t(wheel_);
    if (n != 0) {
        host_.pad_wheel(n);
        wheel_ -= float(n);
    }
}

// Moves the point to the middle of its 32-pixel cell, counted from the corner of the first window
// that contains it: with left = 100, x = 170 lies in cell 2 and becomes 100 + 64 + 16 = 180. A
// point outside all windows stays as it is.
void GamepadPlay::snap_to_cell(const UiView& view, float& x, float& y) const {
    for (const UiView::Window& window : view.windows)
        if (inside(window.rect, x, y)) {
            x = window.rect.left + std::floor((x - window.rect.left) / 32) * 32 + 16;
            y = window.rect.top + std::floor((y - window.rect.top) / 32) * 32 + 16;
            return;
        }
}

// Takes over the host's pointer position when it differs from the last one sent, as after a move
// of the real mouse. If they agree, cursor_ is left alone, because it may hold a fraction of a
// pixel that must not be lost.
void GamepadPlay::sync_cursor() {
    const InputState input = host_.input_state();
    if (input.x == last_x_ && input.y == last_y_) return;
    last_x_ = input.x, last_y_ = input.y;
    cursor_ = {float(input.x), float(input.y)};
}

void GamepadPlay::switch_window(const UiView& view, int direction) {
    if (view.windows.empty()) return;
    std::vector<UiView::Window> order = view.windows;
    // Sorts by horizontal centre, left to right. Twice the centre is compared, which saves the
    // division, and of windows with equal centres the lower one comes first.
    std::stable_sort(order.begin(), order.end(), [](const UiView::Window& a, const UiView::Window& b) {
        const float sa = a.rect.left + a.rect.right, sb = b.rect.left + b.rect.right;
        return sa != sb ? sa < sb : a.rect.top > b.rect.top;
    });
    int current = -1;
    // Where windows overlap under the cursor, the last in this order counts as the current one.
    for (size_t i = 0; i < order.size(); ++i)
        if (inside(order[i].rect, cursor_.x, cursor_.y)) current = int(i);
    const int count = int(order.size());
    // Outside all windows, forward starts at the first and backward at the last. Otherwise the
    // index wraps round; the added count corrects the negative remainder, so with three windows,
    // one step back from 0 is (-1 + 3) % 3 = 2.
    const int target =
        current < 0 ? (direction < 1 ? count - 1 : 0) : ((current + direction) % count + count) % count;
    const UiView::Window& window = order[size_t(target)];
    UiPoint point{(window.rect.left + window.rect.right) / 2, (window.rect.top + window.rect.bottom) / 2};
    snap_to_cell(view, point.x, point.y);
    // The place where the cursor last was in this window comes first, provided the window still
    // covers it. Next comes the window's top-most stop, and the middle cell is used only when it
    // has no stops.
    if (auto kept = window_cursor_.find(window.object);
        kept != window_cursor_.end() && inside(window.rect, kept->second.x, kept->second.y)) {
        point = kept->second;
    } else {
        std::vector<UiPoint> within;
        for (const UiPoint& stop : view.stops)
            if (inside(window.rect, stop.x, stop.y)) within.push_back(stop);
        if (!within.empty()) point = GamepadUi::first_stop(within);
    }
    pointer(rounded(point.x), rounded(point.y));
}

// Queues the move, the press, the release and the way back as separate steps, so the click takes
// several frames. The old position is taken now, as the queued move will overwrite it; a negative
// one means no position is known, and the pointer then stays at the target.
void GamepadPlay::click_at(float x, float y) {
    const int32_t back_x = last_x_, back_y = last_y_;
    queue_.push_back([this, x, y] { pointer(rounded(x), rounded(y)); });
    queue_.push_back([this] { host_.pad_button(1, true); });
    queue_.push_back([this] { host_.pad_button(1, false); });
    if (back_x >= 0) queue_.push_back([this, back_x, back_y] { pointer(back_x, back_y); });
}

// A height is kept once it is found, so the game is called at most once for such a font. The early
// returns store nothing: a font list that is not there yet is looked up again next time.
int32_t GamepadPlay::line_height(Control& control, uint32_t font) {
    if (auto known = line_heights_.find(font); known != line_heights_.end()) return known->second;
    const Memory& memory = *control.memory;
    const uint32_t list = memory.load32(ui::font_list);
    if (list == 0) return 0;
    const uint32_t begin = memory.load32(list), end = memory.load32(list + 4);
    // The sum is made in 64 bits, so a large font number cannot wrap round and pass. With begin
    // 0x1000 and end 0x1010, font 3 at 0x100C is accepted and font 4 is not.
    if (begin == 0 || uint64_t(begin) + 4 * uint64_t(font) >= end) return 0;
    int32_t height = 0;
    if (const uint32_t object = memory.load32(begin + 4 * font))
        if (const uint32_t method = memory.load32(memory.load32(object) + ui::font_height_method))
            height = int16_t(control.invoke(method, font_call, {object, 65}).value & 0xFFFF);
    line_heights_[font] = height;
    return height;
}

void GamepadPlay::navigate(const Memory& memory, const GamepadState& state, const UiView& view, uint64_t now,
                           float dt) {
    // Has to come first, since everything below measures from cursor_.
    sync_cursor();
    // In these views the left stick steps from stop to stop and the right one moves the pointer
    // freely. Without stops, or over open windows, the left stick moves the pointer and the right
    // one scrolls.
    const bool snap = (view.kind == UiView::message_box || view.kind == UiView::game_menu ||
                       view.kind == UiView::npc_dialog || view.kind == UiView::menus) &&
                      !view.stops.empty();
    if (view.kind != last_kind_ || view.signature != last_signature_) {
        std::string text = std::string("ui ") + ui_kind_name(view.kind) +
                           " stops=" + std::to_string(view.stops.size()) +
                           " windows=" + std::to_string(view.windows.size());
        for (size_t i = 0; i < view.stops.size() && i < 24; ++i)
            text += ' ' + std::to_string(int64_t(view.stops[i].x)) + "," +
                    std::to_string(int64_t(view.stops[i].y));
        note(text);
        if (state_.trace) {
            for (const UiView::Window& window : view.windows)
                state_.log("GAMEPAD_TRACE window " + ui.describe(memory, window.object, 3));
            if (view.kind == UiView::open_windows) {
                std::string tabs = "GAMEPAD_TRACE tabs";
                UiPoint point;
                if (ui.inventory_tab(memory, -1, point))
                    tabs +=
                        " left " + std::to_string(int64_t(point.x)) + "," + std::to_string(int64_t(point.y));
                if (ui.inventory_tab(memory, 1, point))
                    tabs +=
                        " right " + std::to_string(int64_t(point.x)) + "," + std::to_string(int64_t(point.y));
                state_.log(tabs);
            }
        }
        const bool entered = view.kind == UiView::open_windows && last_kind_ != UiView::open_windows;
        last_kind_ = view.kind;
        last_signature_ = view.signature;
        held_dx_ = held_dy_ = 0;
        if (view.has_focus) {
            // The countdown drops to 1 in this same frame and to 0 in the next, so the pointer
            // goes to the focus one frame after the view changed, and to the focus that is valid
            // by then.
            focus_countdown_ = 2;
        } else if (entered) {
            // When windows have just opened and none lies under the cursor, the pointer jumps to
            // the first one; a cursor already inside a window stays where it is.
            bool in_one = false;
            for (const UiView::Window& window : view.windows)
                in_one = in_one || inside(window.rect, cursor_.x, cursor_.y);
            if (!in_one) switch_window(view, 1);
        }
    }
    if (focus_countdown_ > 0 && --focus_countdown_ == 0 && view.has_focus)
        pointer(rounded(view.focus.x), rounded(view.focus.y));
    // Remembers the cursor per window for switch_window to come back to.
    if (view.kind == UiView::open_windows)
        for (const UiView::Window& window : view.windows)
            if (inside(window.rect, cursor_.x, cursor_.y)) window_cursor_[window.object] = cursor_;
    if (snap) {
        move_cursor(state.rx, state.ry, 0.6f, dt);
    } else {
        move_cursor(state.lx, state.ly, 1.0f, dt);
        scroll(state.ry, dt);
    }
    const uint32_t b = down_;
    int32_t dx = ((b & pad::right) ? 1 : 0) - ((b & pad::left) ? 1 : 0);
    int32_t dy = ((b & pad::down) ? 1 : 0) - ((b & pad::up) ? 1 : 0);
    // The stick stands in for the directions only while none is pressed. It needs strength above
    // 0.5, a raw tilt of about 0.62, so small movements do not step; the larger axis wins, and a
    // tie goes to the vertical.
    if (snap && dx == 0 && dy == 0) {
        const Stick s = stick(state.lx, state.ly);
        if (s.v > 0.5f) {
            if (std::fabs(s.x) > std::fabs(s.y))
                dx = s.x > 0 ? 1 : -1;
            else
                dy = s.y > 0 ? 1 : -1;
        }
    }
    // A new direction steps at once, again after 400 ms and then every 120 ms: held from time 0,
    // the steps fall at about 0, 400 and 520 ms. Each change of direction starts this over, and a
    // return to the centre makes nothing due.
    bool due = false;
    if (dx == held_dx_ && dy == held_dy_) {
        if ((dx != 0 || dy != 0) && now >= next_repeat_) {
            due = true;
            next_repeat_ = now + 120 * millisecond;
        }
    } else {
        held_dx_ = dx, held_dy_ = dy;
        next_repeat_ = now + 400 * millisecond;
        due = dx != 0 || dy != 0;
    }
    if (view.list)
        note(std::string("savegame list") + (view.more_above ? " more above" : "") +
             (view.more_below ? " more below" : ""));
    if (!due) return;
    // On the outermost row of the list, with more entries beyond it, the step turns the wheel and
    // leaves the pointer where it is. With list_down.y = 500 and list_half = 10, a cursor at y =
    // 495 scrolls, while one at 480 goes on to the next stop.
    if (dx == 0 && dy != 0 && view.list) {
        const UiPoint p = dy > 0 ? view.list_down : view.list_up;
        if (std::fabs(cursor_.y - p.y) <= view.list_half && std::fabs(cursor_.x - p.x) <= 400 &&
            (dy > 0 ? view.more_below : view.more_above)) {
            note(dy > 0 ? "list scroll down" : "list scroll up");
            host_.pad_wheel(dy > 0 ? -1 : 1);
            return;
        }
    }
    UiPoint target;
    if (!GamepadUi::next(view.stops, cursor_.x, cursor_.y, float(dx), float(dy), target)) {
        // With no stop in that direction, a menu keeps its place. Elsewhere the pointer moves on
        // by one 32-pixel cell and is centred if it lands in a window, so empty cells can be
        // reached too.
        if (snap) return;
        target = {cursor_.x + 32.0f * float(dx), cursor_.y + 32.0f * float(dy)};
        snap_to_cell(view, target.x, target.y);
    }
    pointer(rounded(target.x), rounded(target.y));
}

} // namespace dravel

// World play.

namespace dravel {

namespace {

namespace play = game::play;

// The number counts all arguments with the object itself as the first, so call2 passes the object
// and one more.
const Signature call1 = thiscall(1), call2 = thiscall(2), call3 = thiscall(3), call4 = thiscall(4),
                call6 = thiscall(6), cdecl5 = cdecl_call(5);

// The block's layout: a command record in bytes 0 to 63, a converted position or cell from 72 to
// 87, and the hero's screen offset at 96 and 100. The parts do not overlap, so a record can be
// written while the cell is still needed.
constexpr uint32_t scratch_bytes = 128;
constexpr uint32_t record_bytes = 64;

// The arguments go through one buffer per thread: the search calls the game several times per
// candidate, and invoke places them on the guest stack before the game runs (a nested call may reuse it).
uint32_t call(Control& control, uint32_t address, const Signature& signature,
              std::initializer_list<uint64_t> arguments) {
    thread_local std::vector<uint64_t> buffer;
    buffer.assign(arguments);
    return uint32_t(control.invoke(address, signature, buffer).value);
}

// The character under control, 0 for none.
uint32_t controlled(Control& control) {
    const Memory& memory = *control.memory;
    const uint32_t player = memory.load32(play::player_pointer);
    const uint32_t world = memory.load32(game::world_pointer);
    if (player == 0 || world == 0) return 0;
    // Either flag is enough to report no character, which stops walk commands and target searches
    // alike.
    if ((memory.load32(player + play::player_control) & play::player_no_control) ||
        (memory.load32(play::control_word) & play::control_word_off))
        return 0;
    const int32_t id = int32_t(memory.load32(player + play::player_character));
    if (id < 1) return 0;
    return call(control, game::pickup::object_by_id, call2, {world, uint32_t(id)});
}

// Makes two guest calls and gives 0 both when the id has no object and when the object does not
// convert to a creature. Callers have to allow for guest memory changing meanwhile.
uint32_t creature_of(Control& control, uint32_t world, uint32_t id) {
    const uint32_t object = call(control, game::pickup::object_by_id, call2, {world, id});
    if (object == 0) return 0;
    return call(control, play::as_creature, cdecl5, {object, 0, play::creature_from, play::creature_to, 0});
}

bool hostile(Control& control, uint32_t character, uint32_t creature) {
    // Only the low byte of the returned word counts; whatever the upper bytes hold is dropped.
    return call(control, play::hostile, call2, {character, creature}) & 0xFF;
}

// A command record at the scratch block: the words given, all others 0.
void write_record(Memory& memory, uint32_t at, uint32_t kind, uint32_t mode, int32_t x, int32_t y,
                  uint32_t last) {
    // Clears the whole record first, because the block is used again and again and may still hold
    // an older record or a cell query.
    uint8_t zero[record_bytes] = {};
    memory.write(at, zero, record_bytes);
    memory.store32(at, play::record_vtable);
    memory.store32(at + 4, kind);
    memory.store32(at + 20, mode);
    memory.store32(at + 24, uint32_t(x));
    memory.store32(at + 28, uint32_t(y));
    memory.store32(at + 32, last);
}

struct ScreenEntry {
    uint32_t id;
    float x, y; // the centre
};
// The entry's first 16 bytes, read unchecked: for the list's walks, which check the rest of the list
// at their start and again after each guest call.
uint32_t entry_id(const Memory& memory, uint32_t at) {
    uint32_t id;
    std::memcpy(&id, memory.host(at), sizeof id);
    return id;
}
// The fourth word packs two signed 16-bit numbers, width below and height above. With x = 100 and
// 0x00400020, the width is 32 and the height 64, so the centre lies at x = 116 and 32 below y.
ScreenEntry entry_at(const uint8_t* entry) {
    uint32_t words[4];
    std::memcpy(words, entry, sizeof words);
    return {words[0], float(int32_t(words[1])) + float(int16_t(words[3] & 0xFFFF)) / 2,
            float(int32_t(words[2])) + float(int16_t(words[3] >> 16)) / 2};
}
ScreenEntry entry_at(const Memory& memory, uint32_t at) {
    return entry_at(memory.host(at));
}

// A cheap first test of the radius in whole numbers, on twice an entry's centre (2 x + width, 2 y +
// height), which rejects only entries the exact test below rejects too: with the hero point and the
// radius within 2^20, a centre more than radius + 1 off the hero point on one axis has that axis's
// difference alone, squared, above the radius squared, in float as in exact sums. Otherwise (hero
// point or radius out of that range, not finite) it lets every entry through.
struct RadiusBox {
    // Holds a lower bound and a span per axis, so one unsigned comparison tests both sides: a
    // value below the bound wraps round to a huge number. With hx = 400 and radius 260 the reach
    // is 522, x_low is 278 and x_span 1044, which lets centres from 139 to 661 through.
    int64_t x_low, x_span, y_low, y_span;

    RadiusBox(float hx, float hy, float radius) {
        constexpr double most = 1 << 20;
        const double r = std::fabs(double(radius));
        if (!(std::fabs(double(hx)) <= most && std::fabs(double(hy)) <= most && r <= most)) {
            // Half the minimum, so that subtracting this bound from an entry's coordinate cannot
            // overflow and the difference still fits the span.
            x_low = y_low = INT64_MIN / 2;
            x_span = y_span = INT64_MAX;
            return;
        }
        const double reach = 2 * (r + 1);
        x_low = int64_t(std::floor(2 * double(hx) - reach));
        x_span = int64_t(std::ceil(2 * double(hx) + reach)) - x_low;
        y_low = int64_t(std::floor(2 * double(hy) - reach));
        y_span = int64_t(std::ceil(2 * double(hy) + reach)) - y_low;
    }
    // The four words of an entry: id, x, y, width and height.
    bool outside(const uint32_t* words) const {
        // Worked out in 64 bits, as doubling a 32-bit coordinate could overflow, and on the
        // doubled centre, which stays whole for odd widths.
        const int64_t x = 2 * int64_t(int32_t(words[1])) + int16_t(words[3] & 0xFFFF);
        const int64_t y = 2 * int64_t(int32_t(words[2])) + int16_t(words[3] >> 16);
        return uint64_t(x - x_low) > uint64_t(x_span) || uint64_t(y - y_low) > uint64_t(y_span);
    }
};

// The first entry from `at` on, other than id 0 and `own`, whose centre lies within the radius of
// (hx, hy); `end` for none. Unchecked: the caller checks the list first.
uint32_t next_near(const Memory& memory, uint32_t at, uint32_t end, uint32_t own, float hx, float hy,
                   float radius, const RadiusBox& box) {
    const uint8_t* base = memory.host(0);
    const float radius_squared = radius * radius;
    for (; at + play::entry_bytes <= end; at += play::entry_bytes) {
        uint32_t words[4];
        std::memcpy(words, base + at, sizeof words);
        // The whole-number test goes first, as it throws out distant entries before any float is
        // computed.
        if (box.outside(words) || words[0] == 0 || words[0] == own) continue;
        const ScreenEntry entry = entry_at(base + at);
        const float dx = entry.x - hx, dy = entry.y - hy;
        if (dx * dx + dy * dy <= radius_squared) return at;
    }
    return end;
}

} // namespace

// Presses nothing yet: world calls fight later in the same frame. A next_search_ of 0 marks the
// first search, the only one after which fight tries something other than an enemy. Mouse button 1
// stands for attack and 3 for combat art.
void GamepadPlay::start_fight(int32_t action) {
    target_kind_ = enemy;
    target_ = 0;
    fight_down_ = ctrl_down_ = done_ = false;
    next_search_ = 0;
    fighting_ = true;
    fight_button_ = action == attack ? 1 : 3;
}

// Only resets the state. The caller has to let go of the mouse button and Ctrl beforehand, since
// the flags that record them are cleared here.
void GamepadPlay::end_fight() {
    target_kind_ = enemy;
    target_ = 0;
    fight_down_ = ctrl_down_ = done_ = false;
    next_search_ = 0;
    fighting_ = false;
    fight_button_ = 1;
}

// Allocated from the guest heap at first use and kept from then on. Each use overwrites the last,
// so results have to be read before the next call that writes to the same part.
uint32_t GamepadPlay::ensure_scratch(Control& control) {
    if (scratch_ == 0) scratch_ = control.heap->allocate(scratch_bytes);
    return scratch_;
}

// A view can be returned with begin and end both 0, when its list is empty or its bounds are
// implausible, so callers that walk the list have to test begin as well as the result.
uint32_t GamepadPlay::active_view(const Memory& memory, uint32_t& begin, uint32_t& end) const {
    begin = end = 0;
    const uint32_t player = memory.load32(play::player_pointer);
    if (player == 0) return 0;
    const uint32_t slot = memory.load32(player + play::player_slot) & 0xFFFF;
    if (slot > 7) return 0;
    const uint32_t view = memory.load32(player + play::player_views + 4 * slot);
    if (view == 0) return 0;
    const uint32_t first = memory.load32(view + play::view_list),
                   last = memory.load32(view + play::view_list + 4);
    if (first >= 1 && first <= last && last - first <= play::view_list_most) begin = first, end = last;
    return view;
}

void GamepadPlay::world(Control& control, const GamepadState& state, uint64_t now) {
    const Stick left = stick(state.lx, state.ly), right = stick(state.rx, state.ry);
    // Dividing by the strength gives a direction of length 1. It is kept when the stick goes back
    // to the centre, so a fight started standing still aims where the hero last headed.
    if (left.v > 0) facing_x_ = left.x / left.v, facing_y_ = left.y / left.v;
    if (fighting_) {
        // The walk ends without a stop command, because the fight takes over from here.
        if (walking_) {
            walking_ = false;
            hold_left(control, false);
            note("walk stop");
        }
        // The right stick aims if it is tilted; otherwise the last walking direction does.
        if (right.v > 0)
            fight(control, right.x, right.y, now);
        else
            fight(control, facing_x_, facing_y_, now);
        return;
    }
    if (left.v == 0) {
        if (walking_) stop_walk(control, true);
        return;
    }
    float hx, hy;
    if (!hero_point(control, hx, hy)) {
        if (walking_) {
            walking_ = false;
            hold_left(control, false);
            note("walk stop");
        }
        return;
    }
    // The pointer leads the hero by 160 pixels at a picture height of 768. While it walks, the
    // game is steered by this pointer together with the held left button.
    pointer(rounded(hx + facing_x_ * 160 * scale_), rounded(hy + facing_y_ * 160 * scale_));
    if (walking_) {
        hold_left(control, true);
        // Every 200 ms the hero's position is compared with the one last noted. If it has not
        // changed, the walk command is sent again, so a walk that came to a halt starts anew while
        // the stick is still tilted.
        if (now - walk_check_ >= 200 * millisecond) {
            walk_check_ = now;
            if (const uint32_t character = controlled(control)) {
                const int32_t x = int32_t(control.memory->load32(character + play::hero_x));
                const int32_t y = int32_t(control.memory->load32(character + play::hero_y));
                if (x == hero_x_ && y == hero_y_)
                    send_walk(control, last_x_, last_y_);
                else
                    hero_x_ = x, hero_y_ = y;
            }
        }
        return;
    }
    if (send_walk(control, last_x_, last_y_)) {
        walking_ = true;
        walk_check_ = now;
        note("walk");
    }
}

// Starts at the middle of the picture and takes off twice the offset that the game writes to the
// scratch block: at a width of 1024 and an offset of 10, x = 512 - 20 = 492. Without an active
// view it returns false and leaves x and y untouched.
bool GamepadPlay::hero_point(Control& control, float& x, float& y) {
    Memory& memory = *control.memory;
    uint32_t begin, end;
    if (active_view(memory, begin, end) == 0) return false;
    const uint32_t scratch = ensure_scratch(control);
    call(control, play::hero_screen_offset, call3,
         {memory.load32(play::player_pointer), scratch + 96, scratch + 100});
    const int32_t a = int32_t(memory.load32(scratch + 96)), b = int32_t(memory.load32(scratch + 100));
    x = float(width_) / 2 - 2 * float(a);
    y = float(height_) / 2 - 2 * float(b);
    return true;
}

// Has the view convert the screen point to a world position, puts that into a command record and
// gives it to the controlled character. On false no command was sent and the held bit is
// unchanged, so the caller must not count the hero as walking.
bool GamepadPlay::send_walk(Control& control, int32_t x, int32_t y) {
    Memory& memory = *control.memory;
    uint32_t begin, end;
    const uint32_t view = active_view(memory, begin, end);
    if (view == 0) return false;
    const uint32_t character = controlled(control);
    if (character == 0) return false;
    const uint32_t scratch = ensure_scratch(control);
    for (uint32_t offset : {72u, 76u, 80u, 84u})
        memory.store32(scratch + offset, 0);
    // The address is read from the view's own method table, so the call reaches the method of that
    // object's class.
    const uint32_t method = memory.load32(memory.load32(view) + play::view_to_world_method);
    call(control, method, call4, {view, uint32_t(x), uint32_t(y), scratch + 72});
    write_record(memory, scratch, 4, 2, int32_t(memory.load32(scratch + 76)),
                 int32_t(memory.load32(scratch + 80)), 1);
    hold_left(control, true);
    call(control, play::command, call3, {memory.load32(play::player_pointer), character, scratch});
    // Noted as the starting point for the check in world that sees whether the hero has moved.
    hero_x_ = int32_t(memory.load32(character + play::hero_x));
    hero_y_ = int32_t(memory.load32(character + play::hero_y));
    return true;
}

// The flag and the held bit are cleared first, so the walk is over on this side even if there is
// no character to command. The stop is a record of the same kind as the walk, with mode 0 and no
// position.
void GamepadPlay::stop_walk(Control& control, bool send) {
    walking_ = false;
    hold_left(control, false);
    note("walk stop");
    if (!send) return;
    Memory& memory = *control.memory;
    const uint32_t player = memory.load32(play::player_pointer);
    if (player == 0 || scratch_ == 0) return;
    const uint32_t character = controlled(control);
    if (character == 0) return;
    write_record(memory, scratch_, 4, 0, 0, 0, 0);
    call(control, play::command, call3, {player, character, scratch_});
}

// Sets or clears the held bit in the game's own mouse object instead of sending a button event
// through the host. The other bits of the word are kept, and memory is written only if the word
// changes.
void GamepadPlay::hold_left(Control& control, bool down) {
    Memory& memory = *control.memory;
    const uint32_t mouse = memory.load32(ui::mouse_object);
    if (mouse == 0) return;
    uint16_t word;
    memory.read(mouse, &word, 2);
    const uint16_t next =
        down ? uint16_t(word | play::mouse_left_held) : uint16_t(word & ~play::mouse_left_held);
    if (next != word) memory.write(mouse, &next, 2);
}

void GamepadPlay::fight(Control& control, float ax, float ay, uint64_t now) {
    // A use, a hiding place or an attack in place is started once per press; after that nothing
    // more happens until the button is released.
    if (done_ || ctrl_down_) return;
    Aim aim;
    if (target_ != 0) {
        // A target that left the list or is no longer hostile is dropped and the button let go, so
        // the next target gets a press of its own. The search for it starts in a later frame.
        if (!locate(control, target_, aim)) {
            note("target gone");
            target_ = 0;
            if (fight_down_) {
                host_.pad_button(fight_button_, false);
                fight_down_ = false;
            }
            return;
        }
    } else {
        // Without a target, enemies are searched for at most every 150 ms, which limits the guest
        // calls made for each candidate.
        if (now < next_search_) return;
        const bool first = next_search_ == 0;
        next_search_ = now + 150 * millisecond;
        if (find(control, enemy, ax, ay, aim)) {
            target_ = aim.id;
            note("target " + std::to_string(aim.id));
        } else {
            // The fallbacks below belong to the first search of a press. Later searches only wait
            // for an enemy, so holding the button does not use one thing after another.
            if (!first) return;
            const bool attacking = fight_button_ == 1;
            if (attacking && find(control, thing, ax, ay, aim)) {
                note("use " + std::to_string(aim.id));
                pointer(rounded(aim.x), rounded(aim.y));
                host_.pad_button(1, true);
                host_.pad_button(1, false);
                done_ = true;
                return;
            }
            if (attacking && search_hiding_place(control)) {
                done_ = true;
                return;
            }
            float hx, hy;
            if (hero_point(control, hx, hy)) {
                // The lower limit keeps an aim of length 0 from dividing by zero; the pointer then
                // goes to the hero's own place.
                const float n = std::max(std::sqrt(ax * ax + ay * ay), 0.001f);
                pointer(rounded(hx + ax / n * 80 * scale_), rounded(hy + ay / n * 80 * scale_));
                if (attacking) {
                    // Ctrl goes down before the mouse button, so the press already finds it held.
                    // Combat art does without it, so ctrl_down_ stays false and the search for an
                    // enemy goes on while its button is held.
                    host_.pad_key(key_ctrl, true);
                    ctrl_down_ = true;
                }
                host_.pad_button(fight_button_, true);
                fight_down_ = true;
                note("in place");
            }
            return;
        }
    }
    // The pointer follows the target in each frame, while the button is pressed only once and then
    // stays down.
    pointer(rounded(aim.x), rounded(aim.y));
    if (!fight_down_) {
        host_.pad_button(fight_button_, true);
        fight_down_ = true;
    }
}

bool GamepadPlay::locate(Control& control, uint32_t id, Aim& aim) {
    const Memory& memory = *control.memory;
    uint32_t begin, end;
    if (active_view(memory, begin, end) == 0 || begin == 0) return false;
    // One check covers the whole walk: the first guest call comes after the entry has been copied,
    // and from there the method returns without reading the list again.
    if (end - begin >= play::entry_bytes) memory.check(begin, end - begin, page_read);
    for (uint32_t at = begin; at + play::entry_bytes <= end; at += play::entry_bytes) {
        if (entry_id(memory, at) != id) continue;
        const ScreenEntry entry = entry_at(memory, at);
        aim = {id, entry.x, entry.y};
        // A thing only has to be on the list still; an enemy also has to be hostile still, which
        // takes guest calls.
        if (target_kind_ == thing) return true;
        const uint32_t world = memory.load32(game::world_pointer);
        if (world == 0) return false;
        const uint32_t character = controlled(control);
        if (character == 0) return false;
        const uint32_t creature = creature_of(control, world, id);
        return creature != 0 && hostile(control, character, creature);
    }
    return false;
}

bool GamepadPlay::find(Control& control, Target kind, float ax, float ay, Aim& aim) {
    const Memory& memory = *control.memory;
    const uint32_t world = memory.load32(game::world_pointer);
    if (world == 0) return false;
    const uint32_t character = controlled(control);
    if (character == 0) return false;
    float hx, hy;
    if (!hero_point(control, hx, hy)) return false;
    uint32_t begin, end;
    active_view(memory, begin, end);
    const uint32_t own = memory.load32(character + play::hero_id);
    if (begin == 0 || end - begin < play::entry_bytes) return false;
    memory.check(begin, end - begin, page_read);
    // The hero's own entry, if listed, gives a centre measured in the same way as the candidates';
    // otherwise the computed hero point stays in use.
    for (uint32_t at = begin; at + play::entry_bytes <= end; at += play::entry_bytes)
        if (entry_id(memory, at) == own) {
            const ScreenEntry entry = entry_at(memory, at);
            hx = entry.x, hy = entry.y;
            break;
        }
    // Enemies are sought farther out than things: 450 against 260 pixels at a height of 768, so
    // 900 against 520 at 1536.
    const float radius = (kind == enemy ? 450.0f : 260.0f) * scale_;
    const float aim_length = std::sqrt(ax * ax + ay * ay);
    bool found = false;
    double best = 0;
    const RadiusBox box(hx, hy, radius);
    bool checked = true;
    for (uint32_t at = begin;; at += play::entry_bytes) {
        // Guest calls for the last candidate may have changed the memory, and next_near reads
        // without checks, so the rest of the list is checked again before the walk goes on.
        if (!checked && at + play::entry_bytes <= end) memory.check(at, end - at, page_read);
        at = next_near(memory, at, end, own, hx, hy, radius, box);
        if (at + play::entry_bytes > end) break;
        const ScreenEntry entry = entry_at(memory, at);
        const float dx = entry.x - hx, dy = entry.y - hy;
        checked = false; // the game's calls below may change its memory
        uint32_t creature = 0;
        // Ids that are negative as signed numbers are not looked up and never count as enemies,
        // but they can still be found as things.
        const bool is_enemy = int32_t(entry.id) >= 0 &&
                              (creature = creature_of(control, world, entry.id)) != 0 &&
                              hostile(control, character, creature);
        const float dist = std::sqrt(dx * dx + dy * dy);
        if (state_.trace && kind == thing) {
            std::string name = "-";
            if (int32_t(entry.id) >= 0)
                if (const uint32_t object =
                        call(control, game::pickup::object_by_id, call2, {world, entry.id}))
                    name = GamepadUi::class_name(memory, object);
            state_.log("GAMEPAD_TRACE candidate id=" + std::to_string(entry.id) + " class=" + name +
                       " distance=" + std::to_string(int64_t(dist)) + (is_enemy ? " enemy" : ""));
        }
        // The two searches split the candidates: one takes only hostile creatures, the other
        // everything else.
        if (is_enemy != (kind == enemy)) continue;
        // The angle's weight only adds to the distance: one no nearer than the best cannot beat it.
        if (found && dist >= best) continue;
        double score = dist;
        // Within 45 degrees of the aim, the distance grows by up to half; beyond that, a million
        // is added, so anything inside the cone wins. A candidate at 200 straight ahead scores 200
        // and beats one at 150 and 45 degrees, which scores 225. Without an aim, or less than a
        // pixel away, the distance alone counts.
        if (aim_length >= 0.001f && dist >= 1) {
            const double cosine =
                std::clamp(double(dx * ax + dy * ay) / (double(dist) * aim_length), -1.0, 1.0);
            const double angle = std::acos(cosine) * 180.0 / 3.14159265358979323846;
            score = angle <= 45 ? dist * (1 + angle * 0.5 / 45) : dist + 1'000'000.0;
        }
        if (!found || score < best) {
            found = true;
            best = score;
            aim = {entry.id, entry.x, entry.y};
        }
    }
    // Set only on success, so that locate later applies the same test that the target was chosen
    // by.
    if (found) target_kind_ = kind;
    return found;
}

// Searches the hero's cell and then the rings around it, 1, 8 and 16 cells, so the nearest ring
// wins, and sends the character to the first hiding place found. False means no command was given.
bool GamepadPlay::search_hiding_place(Control& control) {
    Memory& memory = *control.memory;
    const uint32_t world = memory.load32(game::world_pointer);
    if (world == 0) return false;
    const uint32_t map = memory.load32(world);
    if (map == 0) return false;
    const uint32_t character = controlled(control);
    if (character == 0) return false;
    const uint32_t scratch = ensure_scratch(control);
    call(control, game::cell_of_position, call2, {scratch + 72, character + play::hero_position});
    // The layer comes from the character and completes the cell that the call before wrote to the
    // scratch block.
    memory.store32(scratch + 84, memory.load32(character + play::hero_layer) & 0xFF);
    const uint32_t count =
        (memory.load32(play::places_end) - memory.load32(play::places_begin)) / play::place_record_bytes;
    const uint32_t value = call(control, play::cell_query_value, call1, {character});
    // Copied out before the loop; each round builds its query from these values at the start of
    // the block.
    const uint32_t word = memory.load32(scratch + 72), layer = memory.load32(scratch + 84);
    const int32_t cx = int32_t(memory.load32(scratch + 76)), cy = int32_t(memory.load32(scratch + 80));
    for (int32_t r = 0; r <= 2; ++r)
        for (int32_t dy = -r; dy <= r; ++dy)
            for (int32_t dx = -r; dx <= r; ++dx) {
                // Keeps to the rim of the square, as the inner cells had their turn with a smaller
                // r: at r = 1 the cell (0, 0) is skipped.
                if (std::max(std::abs(dx), std::abs(dy)) != r) continue;
                const int32_t x = cx + dx, y = cy + dy;
                memory.store32(scratch, word);
                memory.store32(scratch + 4, uint32_t(x));
                memory.store32(scratch + 8, uint32_t(y));
                memory.store32(scratch + 12, layer);
                const uint32_t object =
                    call(control, game::pickup::cell_lookup, call3, {map, scratch, value});
                if (object == 0 ||
                    !(memory.load32(object + play::hiding_place_word) & play::hiding_place_bit))
                    continue;
                const uint32_t index =
                    call(control, play::place_index, call6,
                         {play::place_index_object, word, uint32_t(x), uint32_t(y), layer, 0}) &
                    0xFFFF;
                // An index at or past the end of the places table names no record, so the search
                // moves on to the next cell.
                if (index >= count) continue;
                // The record takes the place of the cell query at the start of the block, which is
                // no longer needed once both lookups are done.
                write_record(memory, scratch, 7, 0, x, y, 11);
                // Unlike a walk, this command goes straight to the character through its own
                // method table.
                const uint32_t method = memory.load32(memory.load32(character) + play::take_command_method);
                call(control, method, call2, {character, scratch});
                note("hiding place " + std::to_string(index) + " at cell " + std::to_string(dx) + "," +
                     std::to_string(dy));
                return true;
            }
    return false;
}

} // namespace dravel
