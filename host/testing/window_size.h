// Waits until SDL reports a window at the size it was given: the display server resizes a window
// in its own time, and a loaded machine can take longer than SDL waits for it.
#pragma once

#include "host/window/window_host.h"

#include <SDL.h>

#include <chrono>

namespace dravel::testing {

// True once SDL reports the size, false after ten seconds without.
inline bool window_reaches_size(WindowHost& host, uint32_t id, int width, int height) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int w = 0, h = 0;
        host.submit([&] {
            SDL_PumpEvents();
            SDL_GetWindowSize(SDL_GetWindowFromID(id), &w, &h);
        });
        if (w == width && h == height) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

} // namespace dravel::testing
