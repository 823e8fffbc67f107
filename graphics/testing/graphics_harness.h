// What the graphics tests share: COM calls made as translated code makes them (the vtable read from
// the object, the call through its slot), ids in guest memory, and a run over a window host with the
// game's window and a DirectDraw object. Header only, over the window system's test machine.
#pragma once

#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "user/testing/user_harness.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace dravel::graphics_test {

inline uint32_t com(kernel_test::KernelMachine& m, uint32_t object, uint32_t slot,
                    std::vector<uint32_t> arguments) {
    arguments.insert(arguments.begin(), object);
    return m.call_address(m.memory.load32(m.memory.load32(object) + 4 * slot), arguments);
}

inline uint32_t guest_guid(kernel_test::KernelMachine& m, const Guid& bytes) {
    const uint32_t at = m.scratch(16);
    m.memory.write(at, bytes.data(), bytes.size());
    return at;
}

// The game's DirectDraw object with the cooperative level on its window, and its IDirect3D7.
struct Adapter {
    uint32_t ddraw7 = 0;
    uint32_t d3d7 = 0;
};
inline Adapter open_adapter(user_test::UserMachine& m, uint32_t hwnd) {
    Adapter adapter;
    const uint32_t out = m.scratch(4);
    m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guest_guid(m, iid_idirectdraw7), 0});
    adapter.ddraw7 = m.memory.load32(out);
    com(m, adapter.ddraw7, 20, {hwnd, 8});
    com(m, adapter.ddraw7, 0, {guest_guid(m, iid_idirect3d7), out});
    adapter.d3d7 = m.memory.load32(out);
    return adapter;
}

// A 32-bit surface's pixels as the game reads them: a read-only Lock of the whole surface.
inline std::vector<uint32_t> locked_pixels(kernel_test::KernelMachine& m, uint32_t id) {
    const uint32_t d = m.scratch(124);
    m.memory.store32(d, 124);
    if (com(m, id, 25, {0, d, 0x11, 0}) != 0) return {};
    const uint32_t pitch = m.memory.load32(d + 16), bits = m.memory.load32(d + 36);
    const uint32_t w = m.memory.load32(d + 12), h = m.memory.load32(d + 8);
    std::vector<uint32_t> pixels(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        m.memory.read(bits + y * pitch, pixels.data() + size_t(y) * w, 4 * w);
    com(m, id, 32, {0});
    return pixels;
}

using WindowBody = std::function<void(user_test::UserMachine&, WindowHost&, uint32_t hwnd, DirectDraw&)>;

// On the guest side of a window host: the machine, a window of the size, DirectDraw over both.
inline void with_window(int32_t width, int32_t height, const WindowBody& body) {
    WindowHost host;
    testing::with_host(host, [&] {
        user_test::UserMachine machine(&host);
        machine.register_class("GraphicsTest");
        const uint32_t hwnd = machine.create_window("GraphicsTest", 0, 0, width, height);
        DirectDraw ddraw(machine.control, machine.loader, &machine.menu, &host);
        body(machine, host, hwnd, ddraw);
    });
}

} // namespace dravel::graphics_test
