// SDL virtual controllers for tests of the host's controller and of controller play: each change is
// applied on the host's main thread, followed by a key of F12 that marks the point by which the host
// has handled what the change caused.
#pragma once

#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
    // handled them and drops what they queued.
    void apply(const std::function<void()>& change) {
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

  private:
    WindowHost& host_;
    uint32_t window_ = 0;
    std::atomic<bool> marker_{false};
};

} // namespace dravel::testing
