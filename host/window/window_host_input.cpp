// Host input: the event pump turns SDL's window, keyboard, mouse and wheel events into HostEvents
// in the window's logical coordinates and Windows virtual keys, keeps the input state, and queues
// the events for the window emulation, whose waiting guest thread the notifier wakes.
#include "host/input/key_map.h"
#include "host/input/mouse_mapping.h"
#include "host/window/host_clock.h"
#include "host/window/window_host.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>

namespace dravel {

namespace {

// The host event kind of an SDL window event; -1 for one that makes none.
int32_t window_event_kind(uint8_t event) {
    switch (event) {
    case SDL_WINDOWEVENT_SHOWN:
        return host_event::shown;
    case SDL_WINDOWEVENT_HIDDEN:
        return host_event::hidden;
    case SDL_WINDOWEVENT_EXPOSED:
        return host_event::exposed;
    case SDL_WINDOWEVENT_MOVED:
        return host_event::moved;
    case SDL_WINDOWEVENT_RESIZED:
        return host_event::resized;
    case SDL_WINDOWEVENT_MINIMIZED:
        return host_event::minimised;
    case SDL_WINDOWEVENT_MAXIMIZED:
        return host_event::maximised;
    case SDL_WINDOWEVENT_RESTORED:
        return host_event::restored;
    case SDL_WINDOWEVENT_ENTER:
        return host_event::mouse_entered;
    case SDL_WINDOWEVENT_LEAVE:
        return host_event::mouse_left;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        return host_event::focus_gained;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        return host_event::focus_lost;
    case SDL_WINDOWEVENT_CLOSE:
        return host_event::close;
    default:
        return -1;
    }
}

// SDL's button numbers to the bits of HostEvent::buttons.
uint32_t button_bit(int32_t sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT:
        return mouse_left_bit;
    case SDL_BUTTON_RIGHT:
        return mouse_right_bit;
    case SDL_BUTTON_MIDDLE:
        return mouse_middle_bit;
    default:
        return 0;
    }
}

bool observed(int32_t kind) {
    return kind == host_event::focus_lost || kind == host_event::button_down ||
           kind == host_event::button_up || kind == host_event::key_down || kind == host_event::key_up ||
           kind == host_event::wheel;
}

} // namespace

void WindowHost::pump(const SDL_Event* first) {
    if (first) handle(*first);
    SDL_Event event;
    while (SDL_PollEvent(&event))
        handle(event);
}

void WindowHost::handle(const SDL_Event& sdl) {
    HostEvent event;
    event.time = now_ms();
    switch (sdl.type) {
    case SDL_QUIT: {
        std::function<void()> notifier;
        {
            std::lock_guard lock(command_mutex);
            for (const auto& [id, window] : windows) {
                HostEvent close;
                close.kind = host_event::close;
                close.window = id;
                queue_event(std::move(close), notifier);
            }
        }
        if (notifier) notifier();
        return;
    }
    case SDL_WINDOWEVENT:
        event.kind = window_event_kind(sdl.window.event);
        if (event.kind < 0) return;
        event.window = sdl.window.windowID;
        event.x = sdl.window.data1;
        event.y = sdl.window.data2;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        event.window = sdl.key.windowID;
        const int32_t key = sdl.key.keysym.sym;
        if (sdl.type == SDL_KEYDOWN && key == SDLK_RETURN && (sdl.key.keysym.mod & KMOD_ALT)) {
            // Alt+Return switches fullscreen; neither its press nor the release of Return reaches the game.
            if (!sdl.key.repeat) toggle_fullscreen(event.window);
            swallow_return = true;
            return;
        }
        if (sdl.type == SDL_KEYUP && key == SDLK_RETURN && swallow_return) {
            swallow_return = false;
            return;
        }
        event.code = virtual_key(key);
        if (event.code == 0) return;
        event.kind = sdl.type == SDL_KEYDOWN ? host_event::key_down : host_event::key_up;
        event.x = sdl.key.keysym.scancode;
        event.y = sdl.key.repeat ? 1 : 0;
        break;
    }
    case SDL_TEXTINPUT:
        event.kind = host_event::text;
        event.window = sdl.text.windowID;
        event.text = sdl.text.text;
        break;
    case SDL_MOUSEMOTION:
        event.kind = host_event::mouse_move;
        event.window = sdl.motion.windowID;
        event.x = sdl.motion.x;
        event.y = sdl.motion.y;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        event.kind = sdl.type == SDL_MOUSEBUTTONDOWN ? host_event::button_down : host_event::button_up;
        event.window = sdl.button.windowID;
        event.x = sdl.button.x;
        event.y = sdl.button.y;
        event.code = sdl.button.button;
        break;
    case SDL_MOUSEWHEEL: {
        const int32_t notches = wheel.feed(sdl.wheel.preciseY, sdl.wheel.timestamp);
        if (notches == 0) return;
        event.kind = host_event::wheel;
        event.window = sdl.wheel.windowID;
        event.x = sdl.wheel.x;
        event.y = notches;
        break;
    }
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
        gamepad_event(sdl);
        return;
    default:
        return;
    }

    // Mapping a position asks SDL about the window, which only this thread may do; the cursor it
    // moves is kept under the lock.
    MouseWindow place;
    const bool mouse = event.kind == host_event::mouse_move || event.kind == host_event::button_down ||
                       event.kind == host_event::button_up;
    if (mouse && event.window != 0) {
        if (SDL_Window* window = SDL_GetWindowFromID(event.window)) {
            place.exists = true;
            SDL_GetWindowSize(window, &place.width, &place.height);
            window_origin(window, place.origin_x, place.origin_y);
            place.logical_width = place.width;
            place.logical_height = place.height;
            auto logical = logical_windows.find(event.window);
            if (logical != logical_windows.end()) {
                place.logical_width = logical->second.width;
                place.logical_height = logical->second.height;
            }
            SDL_GetGlobalMouseState(&place.pointer_x, &place.pointer_y);
        }
    }

    std::function<void()> notifier;
    {
        std::unique_lock lock(command_mutex);
        if (mouse) {
            if (event.window == 0) {
                event.x = input.x;
                event.y = input.y;
            } else {
                map_mouse_position(cursors[event.window], place, event.x, event.y);
            }
        }
        if (input_observer && observed(event.kind) && input_observer(event) &&
            (event.kind == host_event::key_down || event.kind == host_event::key_up))
            return;
        switch (event.kind) {
        case host_event::focus_lost:
            // Keys and buttons released while the window had no focus never report their release.
            event.buttons = input.buttons;
            for (uint64_t& word : input.keys)
                word = 0;
            input.buttons = 0;
            break;
        case host_event::mouse_move:
        case host_event::button_down:
        case host_event::button_up:
            input.window = event.window;
            input.x = event.x;
            input.y = event.y;
            if (event.kind != host_event::mouse_move) {
                const uint32_t bit = button_bit(event.code);
                input.buttons =
                    event.kind == host_event::button_down ? input.buttons | bit : input.buttons & ~bit;
            }
            event.buttons = input.buttons;
            break;
        case host_event::key_down:
        case host_event::key_up:
            // The input state names the window of the last mouse or key event.
            input.window = event.window;
            input.set_key(event.code, event.kind == host_event::key_down);
            event.buttons = input.buttons;
            break;
        default:
            event.buttons = input.buttons;
            break;
        }
        queue_event(std::move(event), notifier);
    }
    if (notifier) notifier();
}

// The caller holds command_mutex. A move replaces a move of the same window that is still the
// newest event, so that a run of moves leaves one with the newest position.
void WindowHost::queue_event(HostEvent event, std::function<void()>& notifier) {
    if (event.kind == host_event::mouse_move && !events.empty() &&
        events.back().kind == host_event::mouse_move && events.back().window == event.window) {
        events.back() = std::move(event);
    } else {
        drop_oldest_if_full();
        events.push_back(std::move(event));
    }
    notifier = event_notifier;
}

void WindowHost::drop_oldest_if_full() {
    if (events.size() < event_limit) return;
    events.pop_front();
    if (!queue_full_logged) {
        queue_full_logged = true;
        std::fputs("native input queue full: dropping oldest events\n", stderr);
    }
}

bool WindowHost::take_event(HostEvent& out) {
    std::lock_guard lock(command_mutex);
    if (events.empty()) return false;
    out = std::move(events.front());
    events.pop_front();
    return true;
}

InputState WindowHost::input_state() {
    std::lock_guard lock(command_mutex);
    return input;
}

void WindowHost::set_event_notifier(std::function<void()> fn) {
    std::shared_ptr<NotifierGuard> old;
    {
        std::lock_guard lock(command_mutex);
        old = std::move(notifier_guard);
        event_notifier = {};
        if (fn) {
            notifier_guard = std::make_shared<NotifierGuard>();
            notifier_guard->fn = std::move(fn);
            event_notifier = [guard = notifier_guard] {
                std::lock_guard held(guard->mutex);
                if (guard->fn) guard->fn();
            };
        }
    }
    // The main thread may be calling the old notifier from a copy it took under the lock: wait for
    // that call, and leave every such copy with nothing to run.
    if (old) {
        std::lock_guard held(old->mutex);
        old->fn = {};
    }
}

void WindowHost::set_input_observer(std::function<bool(const HostEvent&)> fn) {
    std::lock_guard lock(command_mutex);
    input_observer = std::move(fn);
}

ScreenPoint WindowHost::global_mouse() {
    ScreenPoint point;
    submit([&] {
        select_display();
        SDL_GetGlobalMouseState(&point.x, &point.y);
        point.x -= display_x;
        point.y -= display_y;
    });
    return point;
}

// The smallest id among the open windows, 0 for none; a command, as the windows are the main
// thread's.
uint32_t WindowHost::first_window() {
    uint32_t id = 0;
    submit([&] {
        if (!windows.empty()) id = windows.begin()->first;
    });
    return id;
}

// The mouse's window may be gone (the user closed it): the first window takes a cursor move then,
// and with none left there is nothing to move over (0).
uint32_t WindowHost::cursor_window(WindowState& state) {
    const uint32_t mouse_window = input_state().window;
    uint32_t window = 0;
    submit([&] {
        if (windows.count(mouse_window))
            window = mouse_window;
        else if (!windows.empty())
            window = windows.begin()->first;
        if (window) state = host_window_state(window);
    });
    return window;
}

void WindowHost::set_cursor_pos(int32_t x, int32_t y) {
    WindowState state;
    const uint32_t window = cursor_window(state);
    if (window == 0) return;
    std::function<void()> notifier;
    {
        std::lock_guard lock(command_mutex);
        VirtualCursor& cursor = cursors[window];
        // In 64 bits: the game's coordinates are any 32-bit values, and one far outside must not
        // wrap past the window's edge to the other one.
        cursor.x = int32_t(std::clamp<int64_t>(int64_t(x) - state.x, 0, std::max(cursor.width - 1, 0)));
        cursor.y = int32_t(std::clamp<int64_t>(int64_t(y) - state.y, 0, std::max(cursor.height - 1, 0)));
        input.window = window;
        input.x = cursor.x;
        input.y = cursor.y;
        HostEvent event;
        event.kind = host_event::mouse_move;
        event.window = window;
        event.time = now_ms();
        event.x = cursor.x;
        event.y = cursor.y;
        event.buttons = input.buttons;
        queue_event(std::move(event), notifier);
    }
    if (notifier) notifier();
}

} // namespace dravel
