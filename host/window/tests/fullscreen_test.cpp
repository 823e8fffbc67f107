// Desktop fullscreen: DRAVEL_FULLSCREEN switches the first window that is shown, a move of a
// fullscreen window is only recorded, and leaving fullscreen restores the recorded place. The
// variable is read once per process, so these cases have a program of their own.
#include "host/testing/host_harness.h"
#include "host/testing/window_size.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace dravel {
namespace {

using testing::with_host;

struct SdlPlace {
    int x = 0, y = 0, width = 0, height = 0;
    uint32_t flags = 0;
};

SdlPlace sdl_place(uint32_t id) {
    SdlPlace place;
    SDL_Window* window = SDL_GetWindowFromID(id);
    SDL_GetWindowPosition(window, &place.x, &place.y);
    SDL_GetWindowSize(window, &place.width, &place.height);
    place.flags = SDL_GetWindowFlags(window);
    return place;
}

TEST(Fullscreen, FirstShownWindowGoesFullscreenAndComesBackToItsRecordedPlace) {
    setenv("DRAVEL_FULLSCREEN", "1", 1);
    WindowHost host;
    ::testing::internal::CaptureStderr();
    uint32_t first = 0, second = 0;
    SdlPlace full, moved, restored, other;
    WindowState full_state, moved_state;
    int32_t origin_x = -1, origin_y = -1;
    SDL_Rect bounds{};
    with_host(host, [&] {
        first = host.create_window("first", 10, 20, 320, 200, false, {}, 0, 0);
        second = host.create_window("second", 0, 0, 64, 64, false, {}, 0, 0);
        host.show_window(first, true);
        host.submit([&] { full = sdl_place(first); });
        full_state = host.window_state(first);
        host.position_window(first, 50, 60, 400, 300);
        host.submit([&] {
            moved = sdl_place(first);
            WindowHost::window_origin(SDL_GetWindowFromID(first), origin_x, origin_y);
            SDL_GetDisplayBounds(0, &bounds);
        });
        moved_state = host.window_state(first);
        host.submit([&] { host.toggle_fullscreen(first); });
        EXPECT_TRUE(testing::window_reaches_size(host, first, 400, 300));
        host.submit([&] { restored = sdl_place(first); });
        // The variable is consumed: the next window shown stays windowed.
        host.show_window(second, true);
        host.submit([&] { other = sdl_place(second); });
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SDL_FULLSCREEN id=" + std::to_string(first) + " fullscreen=1\n"), std::string::npos)
        << err;
    EXPECT_TRUE(full.flags & SDL_WINDOW_FULLSCREEN_DESKTOP);
    // While fullscreen the window reports its recorded place.
    EXPECT_EQ(full_state.x, 10);
    EXPECT_EQ(full_state.y, 20);
    EXPECT_EQ(full_state.width, 320);
    EXPECT_EQ(full_state.height, 200);
    EXPECT_EQ(moved_state.x, 50);
    EXPECT_EQ(moved_state.width, 400);
    EXPECT_EQ(moved.width, full.width) << "a fullscreen window is not resized";
    EXPECT_EQ(moved.x, full.x);
    // Without a window manager to size it the fullscreen window keeps its size; it is taken to lie
    // centred across the display and at its bottom.
    EXPECT_EQ(origin_x, bounds.x + std::max(0, bounds.w - full.width) / 2);
    EXPECT_EQ(origin_y, bounds.y + bounds.h - full.height);
    EXPECT_NE(err.find("SDL_FULLSCREEN id=" + std::to_string(first) + " fullscreen=0\n"), std::string::npos)
        << err;
    EXPECT_FALSE(restored.flags & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(restored.width, 400);
    EXPECT_EQ(restored.height, 300);
    EXPECT_EQ(restored.x, 50);
    EXPECT_EQ(restored.y, 60);
    EXPECT_FALSE(other.flags & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(err.find("SDL_FULLSCREEN id=" + std::to_string(second)), std::string::npos) << err;
}

} // namespace
} // namespace dravel
