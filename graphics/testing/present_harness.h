// What the present tests share: a machine with DirectDraw bound on the game's window, its primary and
// the inset word, the surfaces it makes, and the window's picture captured after a present.
#pragma once

#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/testing/graphics_harness.h"
#include "host/window/window_host.h"
#include "user/testing/user_harness.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dravel::graphics_test {

using user_test::UserMachine;

// ddsd_size joins the height flag 2 and the width flag 4, so a description that carries it must
// give both sides.
constexpr uint32_t ddsd_caps = 1, ddsd_size = 6, ddsd_pixelformat = 0x1000;
constexpr uint32_t offscreen = 0x40, primary = 0x200, device3d = 0x2000;
// Pixel formats as eight words: size, flags, four-character code, bit count, then the red, green,
// blue and alpha masks. Flag 0x40 means RGB; argb adds 1, which makes the alpha mask in the last
// word count.
constexpr std::array<uint32_t, 8> xrgb = {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
constexpr std::array<uint32_t, 8> argb = {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};

// A machine with DirectDraw bound, an adapter on the game's window, its primary and the inset word.
struct Presents {
    // Order matters: DirectDraw is bound before it is called through the loader, the adapter
    // exists before a surface is made, and the window is looked up from the new primary. A
    // constructor cannot use ASSERT, so a failed step is recorded and the rest still runs. Both
    // hooks capture this, so the object must stay at its address while ddraw can call them.
    Presents(UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw)
        : m(machine), host(host), ddraw(ddraw) {
        ddraw.bind();
        const uint32_t out = m.scratch(4), iid = graphics_test::guest_guid(m, iid_idirectdraw7);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, iid, 0}), 0u);
        adapter = m.memory.load32(out);
        EXPECT_EQ(com(adapter, 20, {hwnd, 8}), 0u);
        // Only the caps flag is set, so the zero width and height are not claimed as a size.
        screen = create(description(ddsd_caps, primary, 0, 0));
        window = ddraw.surface(screen).window;
        word = m.scratch(8);
        ddraw.inset_word = word;
        ddraw.hd_width = 1920;
        ddraw.hd_height = 1080;
        ddraw.present_hook = [this](uint32_t w) { hooks.push_back(w); };
        ddraw.inset_trace = [this](const std::string& line) { traces.push_back(line); };
    }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    // Builds a 124-byte surface description in guest memory. The pixel format is written whatever
    // the flags say, but counts only with ddsd_pixelformat. It fills bytes 72 to 103, and the caps
    // follow at 104.
    uint32_t description(uint32_t flags, uint32_t caps, uint32_t width, uint32_t height,
                         const std::array<uint32_t, 8>& format = xrgb) {
        const uint32_t d = m.scratch(124);
        // The structure holds height before width, the reverse of the parameters.
        const uint32_t head[4] = {124, flags, height, width};
        m.memory.write(d, head, sizeof head);
        m.memory.write(d + 72, format.data(), 32);
        m.memory.store32(d + 104, caps);
        return d;
    }
    uint32_t create(uint32_t d) {
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        return m.memory.load32(out);
    }
    uint32_t rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        const uint32_t r = m.scratch(16);
        const int32_t words[4] = {left, top, right, bottom};
        m.memory.write(r, words, sizeof words);
        return r;
    }
    // A Lock and Unlock of the whole primary, writing each pixel through fill(x, y).
    void write_primary(const std::function<uint32_t(uint32_t, uint32_t)>& fill) {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        ASSERT_EQ(com(screen, 25, {0, d, 0, 0}), 0u);
        const uint32_t at = m.memory.load32(d + 36), pitch = m.memory.load32(d + 16);
        const DirectDraw::Surface& s = ddraw.surface(screen);
        // Rows are written one at a time because the pitch is in bytes and may exceed four times
        // the width.
        std::vector<uint32_t> row(s.image.width);
        for (uint32_t y = 0; y < s.image.height; ++y) {
            for (uint32_t x = 0; x < s.image.width; ++x)
                row[x] = fill(x, y);
            m.memory.write(at + y * pitch, row.data(), row.size() * 4);
        }
        ASSERT_EQ(com(screen, 32, {0}), 0u);
    }
    // Locks a single pixel, since right and bottom are exclusive, and unlocks it without writing,
    // so the primary's contents stay as they were.
    void unlock_present() {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        ASSERT_EQ(com(screen, 25, {rect(0, 0, 1, 1), d, 0, 0}), 0u);
        ASSERT_EQ(com(screen, 32, {0}), 0u);
    }
    uint32_t shown() const { return m.memory.load32(word + 4); }

    UserMachine& m;
    WindowHost& host;
    DirectDraw& ddraw;
    uint32_t adapter = 0, screen = 0, window = 0, word = 0;
    std::vector<uint32_t> hooks;
    std::vector<std::string> traces;
};

inline void with_presents(int32_t width, int32_t height, const std::function<void(Presents&)>& body) {
    graphics_test::with_window(width, height,
                               [&](UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw) {
                                   Presents presents(machine, host, hwnd, ddraw);
                                   body(presents);
                               });
}

// The window's picture, as RGBA rows.
inline std::vector<uint8_t> capture(Presents& p, const std::function<void()>& present, int& width,
                                    int& height) {
    // The process id keeps test processes running side by side from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("present-" + std::to_string(::getpid()) + ".bmp");
    // The capture is armed before present() runs, so that it takes the picture being presented.
    // The file is opened only after a further, empty render has returned.
    p.host.render(p.window, [&](Renderer& renderer) { renderer.capture_next(path.string(), false); });
    present();
    p.host.render(p.window, [](Renderer&) {});
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    std::filesystem::remove(path);
    // ASSERT cannot be used in a function that returns a value, hence the check and the early
    // return, which leaves width and height untouched.
    EXPECT_NE(loaded, nullptr) << SDL_GetError();
    if (!loaded) return {};
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(loaded);
    width = rgba->w;
    height = rgba->h;
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    // A surface's rows may be padded to its pitch; the result is packed, so each row is copied by
    // itself.
    for (int y = 0; y < height; ++y)
        std::memcpy(&pixels[size_t(y) * size_t(width) * 4],
                    static_cast<uint8_t*>(rgba->pixels) + y * rgba->pitch, size_t(width) * 4);
    SDL_FreeSurface(rgba);
    return pixels;
}

} // namespace dravel::graphics_test
