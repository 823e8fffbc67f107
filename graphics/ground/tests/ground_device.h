// What the ground tests share: a Direct3D device on a render target of the window, made as the game
// makes it, textures filled through Lock, and the target read back through Lock.
#pragma once

#include "graphics/testing/graphics_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace dravel::ground_test {

using user_test::UserMachine;

struct Device {
    Device(UserMachine& machine, uint32_t hwnd, uint32_t width, uint32_t height)
        : m(machine), width(width), height(height) {
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guid(iid_idirectdraw7), 0}), 0u);
        adapter = m.memory.load32(out);
        EXPECT_EQ(com(adapter, 20, {hwnd, 8}), 0u);
        EXPECT_EQ(com(adapter, 0, {guid(iid_idirect3d7), out}), 0u);
        const uint32_t d3d7 = m.memory.load32(out);
        target = surface(width, height, {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0}, 0x2040);
        EXPECT_EQ(com(d3d7, 4, {guid(iid_hal_device), target, out}), 0u);
        device = m.memory.load32(out);
        EXPECT_EQ(com(device, 20, {7, 0}), 0u); // no z-buffer
    }
    uint32_t guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    uint32_t surface(uint32_t w, uint32_t h, const std::vector<uint32_t>& format, uint32_t caps) {
        const uint32_t d = m.scratch(124), out = m.scratch(4);
        const uint32_t head[4] = {124, 0x1007, h, w};
        m.memory.write(d, head, sizeof head);
        m.memory.write(d + 72, format.data(), 4 * format.size());
        m.memory.store32(d + 104, caps);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        return m.memory.load32(out);
    }
    // An A8R8G8B8 texture of size x size texels, each the colour of its (x, y).
    uint32_t texture(uint32_t size, const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
        const uint32_t t = surface(size, size, {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0x1000);
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        EXPECT_EQ(com(t, 25, {0, d, 0x1, 0}), 0u);
        const uint32_t pitch = m.memory.load32(d + 16), bits = m.memory.load32(d + 36);
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x)
                m.memory.store32(bits + y * pitch + 4 * x, colour(x, y));
        EXPECT_EQ(com(t, 32, {0}), 0u);
        return t;
    }
    void clear() {
        EXPECT_EQ(com(device, 5), 0u);
        EXPECT_EQ(com(device, 10, {0, 0, 1, 0xFF203040, std::bit_cast<uint32_t>(1.0f), 0}), 0u);
    }
    // The target's pixels without alpha, read through Lock.
    std::vector<uint32_t> read() {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        EXPECT_EQ(com(target, 25, {0, d, 0x11, 0}), 0u);
        const uint32_t pitch = m.memory.load32(d + 16), bits = m.memory.load32(d + 36);
        std::vector<uint32_t> pixels(size_t(width) * height);
        for (uint32_t y = 0; y < height; ++y)
            m.memory.read(bits + y * pitch, pixels.data() + size_t(y) * width, 4 * width);
        EXPECT_EQ(com(target, 32, {0}), 0u);
        for (uint32_t& p : pixels)
            p &= 0xFFFFFF;
        return pixels;
    }
    // The end of the scene, then the read-back.
    std::vector<uint32_t> frame() {
        EXPECT_EQ(com(device, 6), 0u);
        return read();
    }
    UserMachine& m;
    uint32_t width, height;
    uint32_t adapter = 0, target = 0, device = 0;
};

} // namespace dravel::ground_test
