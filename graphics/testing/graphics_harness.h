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
