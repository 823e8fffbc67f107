// SDL virtual controllers for tests of the host's controller and of controller play: each change is
// applied on the host's main thread, followed (once a window is watched) by a key of F12 that marks the
// point by which the host has handled what the change caused.
#pragma once

#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace dravel::testing {

class VirtualPads {
  public:
    static constexpr int32_t end_key = 123; // F12

    explicit VirtualPads(WindowHost& host) : host_(host) {}

    // Watches for the marker in the window's input; SDL holds a controller's events back while none
    // of the program's windows has the focus, and the tests' windows are never shown.
    void watch(uint32_t window) {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        window_ = window;
        host_.set_input_observer([this](const HostEvent& event) {
            if (event.kind == host_event::key_down && event.code == end_key) marker_ = true;
            return false;
        });
    }

    // Runs the change on the main thread, lets SDL turn it into events, waits until the host has
    // handled them and drops what they queued. Without a watched window (a game running in the host
    // takes its input itself) the change is only made; the host handles its events in its loop.
    void apply(const std::function<void()>& change) {
        if (window_ == 0) {
            host_.submit([&] {
                change();
                SDL_JoystickUpdate();
            });
            return;
        }
        marker_ = false;
        host_.submit([&] {
            change();
            SDL_JoystickUpdate();
            SDL_Event end{};
            end.type = SDL_KEYDOWN;
            end.key.windowID = window_;
            end.key.keysym.sym = SDLK_F12;
            SDL_PushEvent(&end);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!marker_.load()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host never handled the change";
            std::this_thread::yield();
        }
        for (HostEvent event; host_.take_event(event);) {
        }
    }

    // A virtual game controller with every axis and button; the test's own handle on it.
    SDL_Joystick* attach(const char* name) {
        SDL_Joystick* joystick = nullptr;
        apply([&] {
            SDL_VirtualJoystickDesc description{};
            description.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            description.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            description.naxes = SDL_CONTROLLER_AXIS_MAX;
            description.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
            description.name = name;
            const int index = SDL_JoystickAttachVirtualEx(&description);
            ASSERT_GE(index, 0) << SDL_GetError();
            joystick = SDL_JoystickOpen(index);
        });
        return joystick;
    }

    // Holds exactly these controller buttons (the triggers full or at rest) and sets the sticks.
    void set(SDL_Joystick* joystick, uint32_t buttons, float lx = 0, float ly = 0, float rx = 0,
             float ry = 0) {
        static const std::pair<uint32_t, SDL_GameControllerButton> map[] = {
            {pad::a, SDL_CONTROLLER_BUTTON_A},
            {pad::b, SDL_CONTROLLER_BUTTON_B},
            {pad::x, SDL_CONTROLLER_BUTTON_X},
            {pad::y, SDL_CONTROLLER_BUTTON_Y},
            {pad::left_shoulder, SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
            {pad::right_shoulder, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
            {pad::back, SDL_CONTROLLER_BUTTON_BACK},
            {pad::start, SDL_CONTROLLER_BUTTON_START},
            {pad::left_stick, SDL_CONTROLLER_BUTTON_LEFTSTICK},
            {pad::right_stick, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
            {pad::up, SDL_CONTROLLER_BUTTON_DPAD_UP},
            {pad::down, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
            {pad::left, SDL_CONTROLLER_BUTTON_DPAD_LEFT},
            {pad::right, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
        };
        auto axis = [](float value) { return int16_t(std::clamp(value * 32767.0f, -32768.0f, 32767.0f)); };
        apply([&] {
            for (auto [bit, sdl] : map)
                SDL_JoystickSetVirtualButton(joystick, sdl, (buttons & bit) ? 1 : 0);
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT,
                                       (buttons & pad::left_trigger) ? 32767 : -32768);
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
                                       (buttons & pad::right_trigger) ? 32767 : -32768);
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, axis(lx));
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, axis(ly));
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, axis(rx));
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, axis(ry));
        });
    }

  private:
    WindowHost& host_;
    uint32_t window_ = 0;
    std::atomic<bool> marker_{false};
};

// A queued input event as controller play's tests write what the game gets: "move x,y", "down b",
// "up b", "key k", "key up k", "wheel n"; empty for other kinds.
inline std::string pad_said(const HostEvent& event) {
    switch (event.kind) {
    case host_event::mouse_move:
        return "move " + std::to_string(event.x) + "," + std::to_string(event.y);
    case host_event::button_down:
        return "down " + std::to_string(event.code);
    case host_event::button_up:
        return "up " + std::to_string(event.code);
    case host_event::key_down:
        return "key " + std::to_string(event.code);
    case host_event::key_up:
        return "key up " + std::to_string(event.code);
    case host_event::wheel:
        return "wheel " + std::to_string(event.y);
    default:
        return {};
    }
}

} // namespace dravel::testing
