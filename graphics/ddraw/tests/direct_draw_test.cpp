// The DirectDraw objects as the game meets them: the exports and every COM call through its thunk,
// over a window host with a guest window, with callbacks as translated functions of the fixture
// executable's graphics page.
#include "graphics/ddraw/direct_draw.h"

#include "fixtures/fixture_areas.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/testing/graphics_harness.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/cpu/entry_table.h"
#include "runtime/testing/harness.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;
using user_test::UserMachine;

// Guest address that the tests pass as the callback pointer. It works as a function only once the
// Graphics constructor has registered callback_entry there.
constexpr uint32_t callback_address = fixtures::fixture_area(fixtures::FixtureArea::graphics) + 0xC00;

// The test's callback: every call's stack arguments, and what it answers.
struct Callback {
    // Number of 32-bit stack arguments, which must match the callback type under test: it decides
    // both how many words are read and how many bytes the return pops. The driver enumeration
    // passes 5, the device enumeration 4, display modes and depth formats 2.
    uint32_t arguments = 0;
    std::vector<std::vector<uint32_t>> calls;
    // May be empty; the callback then returns 1, which lets an enumeration go on.
    std::function<uint32_t(Memory&, const std::vector<uint32_t>&)> answer;
};
// The entry function receives only the CPU, so it reaches the test's state through these two
// pointers. The Graphics constructor sets them, which allows one live Graphics at a time.
Callback* active_callback = nullptr;
Memory* active_memory = nullptr;

// Plays the guest callback: it copies the arguments off the guest stack, records them, puts the
// answer in eax and returns to the caller.
void callback_entry(X86* cpu) {
    std::vector<uint32_t> arguments;
    // The return address lies at esp, so the arguments begin at esp + 4; with five of them the
    // last is at esp + 20.
    for (uint32_t i = 0; i < active_callback->arguments; ++i)
        arguments.push_back(active_memory->load32(cpu->esp + 4 + 4 * i));
    active_callback->calls.push_back(arguments);
    cpu->eax = active_callback->answer ? active_callback->answer(*active_memory, arguments) : 1;
    // The callbacks are stdcall, so the callee removes its own arguments: 20 bytes for five. A
    // wrong count would leave the caller's stack pointer off.
    harness::ret(cpu, 4 * active_callback->arguments);
}

const Guid& iid_ddraw7 = iid_idirectdraw7;
const Guid& iid_unknown = iid_iunknown;
const Guid& iid_ddraw = iid_idirectdraw;
const Guid& iid_d3d7 = iid_idirect3d7;
const Guid& iid_hal = iid_hal_device;
// An identifier that the objects do not know, used for the refused query and as a wrong device
// class.
constexpr Guid iid_other = guid(0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});

// A machine with DirectDraw bound; with a window host it has a guest window as the game makes one.
struct Graphics {
    // A null menu and host give DirectDraw without a window, enough for reference counts, argument
    // checks and pacing. The calls that need a window or the renderer then stop with a message,
    // which the tests also use.
    explicit Graphics(KernelMachine& machine, Menu* menu, WindowHost* host)
        : m(machine), ddraw(machine.control, machine.loader, menu, host) {
        // The exports must be bound before create() can call DirectDrawCreateEx by name.
        ddraw.bind();
        m.control.entry(callback_address, callback_entry, entry_call, "graphics test");
        // The pointer refers to the member itself. Tests may therefore assign a new Callback to
        // g.callback between calls, but a Graphics must stay where it was built.
        active_callback = &callback;
        active_memory = &m.memory;
    }
    ~Graphics() { active_callback = nullptr; }

    uint32_t guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    // Returns the guest address of a new adapter's IDirectDraw7, which holds one reference. The
    // caller has to release it if the test is about counts.
    uint32_t create() {
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guid(iid_ddraw7), 0}), 0u);
        return m.memory.load32(out);
    }
    // A COM call through the object's vtable, as translated code makes it.
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    // Gives the message with which the call stopped the run, or "no fault" if it returned
    // normally.
    std::string fault(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return call_fault([&] { com(object, slot, std::move(arguments)); });
    }
    uint32_t query(uint32_t object, const Guid& iid, uint32_t& result) {
        const uint32_t out = m.scratch(4);
        // The marker tells a stored 0 from an out pointer left untouched, which matters for the
        // refused query.
        m.memory.store32(out, 0xDEADBEEF);
        const uint32_t hr = com(object, 0, {guid(iid), out});
        result = m.memory.load32(out);
        return hr;
    }
    // Copies a zero-terminated guest string byte by byte. Callbacks use it while they run, when
    // the strings they were given are certain to be valid.
    std::string text(uint32_t address) {
        std::string value;
        for (char c = 0;; ++address) {
            m.memory.read(address, &c, 1);
            if (c == 0) return value;
            value += c;
        }
        return value;
    }

    KernelMachine& m;
    DirectDraw ddraw;
    Callback callback;
};

// Over a window host, with the game's window made.
void with_window(const std::function<void(UserMachine&, Graphics&, uint32_t hwnd)>& body) {
    // The host is declared first and so outlives the machine and the Graphics, which both keep
    // using it. The body runs inside with_host, and everything built there is gone before
    // with_host returns.
    WindowHost host;
    testing::with_host(host, [&] {
        UserMachine machine(&host);
        machine.register_class("DdrawTest");
        const uint32_t hwnd = machine.create_window("DdrawTest", 0, 0, 64, 48);
        Graphics graphics(machine, &machine.menu, &host);
        body(machine, graphics, hwnd);
    });
}

// Follows the count step by step. Creation makes it 1, the four successful queries 5, and the two
// AddRef calls 6 and 7, whichever of the three pointers each call goes through.
TEST(DirectDrawObjects, TheAdaptersThreeObjectsShareOneCount) {
    KernelMachine machine;
    Graphics g(machine, nullptr, nullptr);
    const uint32_t ddraw7 = g.create();
    ASSERT_NE(ddraw7, 0u);
    // The object's first word points to its vtable, whose entries are 4 bytes each, so slot 22 is
    // at byte 88. The thunk there is named by interface 0 and the same slot.
    EXPECT_EQ(machine.memory.load32(machine.memory.load32(ddraw7) + 4 * 22), com_thunk(0, 22));

    uint32_t d3d7 = 0, again = 0, ddraw = 0, unknown = 0, none = 0;
    EXPECT_EQ(g.query(ddraw7, iid_d3d7, d3d7), 0u);
    EXPECT_NE(d3d7, 0u);
    EXPECT_EQ(machine.memory.load32(machine.memory.load32(d3d7) + 4 * 3), com_thunk(1, 3));
    // The IDirect3D7 object gives the adapter's IDirectDraw7 and raises the one count.
    EXPECT_EQ(g.query(d3d7, iid_ddraw7, again), 0u);
    EXPECT_EQ(again, ddraw7);
    EXPECT_EQ(g.query(ddraw7, iid_ddraw, ddraw), 0u);
    EXPECT_EQ(g.query(ddraw, iid_unknown, unknown), 0u);
    // COM wants one identity per object: asking for IUnknown gives the same pointer from every
    // interface, here the IDirectDraw7 one.
    EXPECT_EQ(unknown, ddraw7);
    EXPECT_EQ(g.com(d3d7, 1), 6u); // AddRef
    // An unknown IID stores 0 and keeps the count.
    EXPECT_EQ(g.query(ddraw7, iid_other, none), e_nointerface);
    EXPECT_EQ(none, 0u);
    // The step from 6 to 7 shows that the refused query before it took no reference.
    EXPECT_EQ(g.com(ddraw, 1), 7u);
    // A second adapter is a world of its own.
    const uint32_t second = g.create();
    EXPECT_NE(second, ddraw7);
    // One release brings the second adapter to 0 while the first still stands at 7, so the counts
    // are separate.
    EXPECT_EQ(g.com(second, 2), 0u);
    // A released pointer called through the thunk the game still holds.
    const auto add_ref = [&](uint32_t object) {
        // Calls the AddRef thunk by its address instead of reading the vtable through the object,
        // since a released object's memory can no longer be relied on to lead there.
        return call_fault([&] { machine.call_address(com_thunk(0, 1), {object}); });
    };
    EXPECT_EQ(add_ref(second), "invalid or released DirectDraw COM pointer");

    // Even counts release through IDirectDraw and odd ones through IDirect3D7. The results run
    // from 6 down to 1, although neither pointer was handed out that often, because only the
    // shared total matters.
    for (uint32_t count = 6; count > 0; --count)
        EXPECT_EQ(g.com(count % 2 ? d3d7 : ddraw, 2), count);
    EXPECT_EQ(g.com(ddraw7, 2), 0u);
    EXPECT_TRUE(g.ddraw.adapters.empty());
    EXPECT_EQ(add_ref(ddraw7), "invalid or released DirectDraw COM pointer");
    // The release that reached 0 went through IDirectDraw7, yet the IDirect3D7 pointer is dead as
    // well. This call goes to the method directly, so the check does not depend on the thunk.
    EXPECT_EQ(call_fault([&] {
                  g.ddraw.method(DirectDraw::d3d7, 3, {d3d7, callback_address, 0});
              }),
              "invalid or released DirectDraw COM pointer");
}

// Each row is a call that must stop the run instead of returning an error code. The calls share
// one adapter, so a stopped call must also leave it usable for the rows after it.
TEST(DirectDrawObjects, UnqualifiedCallsStopTheRunWithTheirMessages) {
    KernelMachine machine;
    Graphics g(machine, nullptr, nullptr);
    const uint32_t ddraw7 = g.create();
    uint32_t d3d7 = 0;
    g.query(ddraw7, iid_d3d7, d3d7);
    const uint32_t out = machine.scratch(4), caps = machine.scratch(380), hal = g.guid(iid_hal);
    // The first word of the caps block is its size. 316 is refused, while the test over the window
    // host passes 380 and is served.
    machine.memory.store32(caps, 316);
    struct Row {
        uint32_t object, slot;
        std::vector<uint32_t> arguments;
        std::string message;
    };
    // The last row passes arguments that are accepted, so it gets past the checks of the two
    // earlier mode rows and stops only for want of a host. In the same way, the cooperative level
    // with handle 0x10001 stops at the missing host before the handle is looked up.
    const std::vector<Row> rows = {
        {ddraw7, 4, {1, out, 0}, "unqualified clipper flags or aggregation"},
        {ddraw7, 4, {0, out, 1}, "unqualified clipper flags or aggregation"},
        {ddraw7, 6, {0, out, 1}, "unqualified surface aggregation"},
        {ddraw7, 8, {1, 0, 0, callback_address}, "unqualified display mode enumeration"},
        {ddraw7, 8, {0, 0, 0, 0}, "unqualified display mode enumeration"},
        {ddraw7, 11, {caps, 0}, "unqualified DDCAPS layout"},
        {ddraw7, 20, {0, 0xC08}, "missing cooperative window"},
        {ddraw7, 20, {0, 0x11}, "unqualified DirectDraw cooperative mode"},
        {ddraw7, 20, {0x10001, 8}, "cooperative level requires the SDL window host"},
        {ddraw7, 22, {0, 0}, "unqualified vertical blank flags or event"},
        {ddraw7, 22, {1, 5}, "unqualified vertical blank flags or event"},
        {ddraw7, 9, {}, "unimplemented DirectDraw COM method"}, // registered nowhere: no handler
        {d3d7, 3, {0, 0}, "missing D3D7 device enumeration callback"},
        {d3d7, 4, {g.guid(iid_other), 0, out}, "unqualified D3D device class"},
        {d3d7,
         6,
         {g.guid(iid_other), callback_address, 0},
         "unqualified Z-buffer enumeration device or callback"},
        {d3d7, 6, {hal, 0, 0}, "unqualified Z-buffer enumeration device or callback"},
        {ddraw7, 8, {0, 0, 0, callback_address}, "DirectDraw requires the SDL host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const std::string fault = g.fault(row.object, row.slot, row.arguments);
        // Slot 9 has no handler, so the test asks only that the call stops. The row's message
        // serves as a label there.
        if (row.slot == 9)
            EXPECT_NE(fault, "no fault");
        else
            EXPECT_EQ(fault, row.message);
    }
    // The exports.
    EXPECT_EQ(call_fault([&] {
                  machine.call("ddraw.dll", "DirectDrawCreateEx", {1, out, g.guid(iid_ddraw7), 0});
              }),
              "unqualified DirectDraw adapter, aggregation or interface");
    EXPECT_EQ(call_fault([&] {
                  machine.call("ddraw.dll", "DirectDrawCreateEx", {0, out, g.guid(iid_d3d7), 0});
              }),
              "unqualified DirectDraw adapter, aggregation or interface");
    EXPECT_EQ(call_fault([&] {
                  machine.call("ddraw.dll", "DirectDrawCreateEx", {0, out, g.guid(iid_ddraw7), 1});
              }),
              "unqualified DirectDraw adapter, aggregation or interface");
    EXPECT_EQ(call_fault([&] {
                  machine.call("ddraw.dll", "DirectDrawEnumerateExA", {0, 0, 0});
              }),
              "unqualified DirectDraw enumeration");
    // Flags of 8 are refused, whereas the enumeration test below passes 7 and succeeds.
    EXPECT_EQ(call_fault([&] {
                  machine.call("ddraw.dll", "DirectDrawEnumerateExA", {callback_address, 0, 8});
              }),
              "unqualified DirectDraw enumeration");
    // Without a window the normal level needs none.
    EXPECT_EQ(g.com(ddraw7, 20, {0, 8}), 0u);
    // RestoreDisplayMode, slot 19, succeeds even though no mode was set and there is no window.
    EXPECT_EQ(g.com(ddraw7, 19), 0u);
}

TEST(DirectDrawObjects, TheDriverEnumerationNamesTheOneAdapter) {
    KernelMachine machine;
    Graphics g(machine, nullptr, nullptr);
    g.callback.arguments = 5;
    std::string description, driver;
    g.callback.answer = [&](Memory&, const std::vector<uint32_t>& a) {
        description = g.text(a[1]);
        driver = g.text(a[2]);
        // The answer is to go on, so the single call counted below means that there is one adapter
        // and not that the callback ended the enumeration.
        return 1u;
    };
    EXPECT_EQ(machine.call("ddraw.dll", "DirectDrawEnumerateExA", {callback_address, 0x1234, 7}), 0u);
    ASSERT_EQ(g.callback.calls.size(), 1u);
    EXPECT_EQ(g.callback.calls[0][0], 0u);
    // The two strings lie next to each other: the description has 20 characters and a terminating
    // zero, so the driver name starts 21 bytes later.
    EXPECT_EQ(g.callback.calls[0][2], g.callback.calls[0][1] + 21);
    EXPECT_EQ(g.callback.calls[0][3], 0x1234u);
    EXPECT_EQ(g.callback.calls[0][4], 0u);
    EXPECT_EQ(description, "Dravel Native OpenGL");
    EXPECT_EQ(driver, "display");
}

// The user's close reaches the game before its DirectDraw takes the window: the window is gone, and
// the cooperative level on it fails as DirectDraw fails it (DDERR_INVALIDPARAMS), in both modes the
// game asks for, leaving the adapter's window as it was. A value that was never a window handle
// still stops the run.
TEST(DirectDrawObjects, ACooperativeLevelOnAClosedWindowFailsAndKeepsTheAdaptersWindow) {
    with_window([](UserMachine& m, Graphics& g, uint32_t hwnd) {
        // A second window that stays open. The adapter takes it first, so that the failed calls
        // have something to preserve.
        const uint32_t other = m.create_window("DdrawTest", 0, 0, 32, 24);
        ASSERT_NE(other, 0u);
        const uint32_t ddraw7 = g.create();
        ASSERT_EQ(g.com(ddraw7, 20, {other, 8}), 0u);
        constexpr uint32_t wm_close = 0x10;
        // The default handling of WM_CLOSE destroys the window, which makes hwnd a handle that was
        // once valid.
        EXPECT_EQ(m.def_window_proc(hwnd, wm_close, 0, 0), 0u);
        // If the window were still there, the calls below would succeed and test nothing.
        ASSERT_EQ(m.menu.windows.count(hwnd), 0u) << "the close destroyed the window";
        for (uint32_t flags : {0x8u, 0xC08u}) {
            EXPECT_EQ(g.com(ddraw7, 20, {hwnd, flags}), dderr_invalidparams) << flags;
            EXPECT_EQ(g.ddraw.adapter(ddraw7).hwnd, other) << flags;
        }
        EXPECT_EQ(g.com(ddraw7, 20, {other, 0xC08}), 0u) << "the live window is still taken";
        // A handle of another kind and the value just below the first window handle were never
        // windows. They stop the run, unlike the destroyed window, which yields an error code the
        // game can handle.
        EXPECT_EQ(g.fault(ddraw7, 20, {first_icon_handle, 8}), "unknown DirectDraw guest window");
        EXPECT_EQ(g.fault(ddraw7, 20, {first_window_handle - 1, 8}), "unknown DirectDraw guest window");
    });
}

TEST(DirectDrawObjects, CapsModesDevicesAndDepthFormatsOverTheWindowHost) {
    with_window([](UserMachine& m, Graphics& g, uint32_t hwnd) {
        const uint32_t ddraw7 = g.create();
        EXPECT_EQ(g.com(ddraw7, 20, {hwnd, 0xC08}), 0u);
        EXPECT_EQ(g.ddraw.adapter(ddraw7).hwnd, hwnd);
        // A null window at the normal level clears the adapter's window instead of keeping the
        // previous one.
        EXPECT_EQ(g.com(ddraw7, 20, {0, 8}), 0u);
        EXPECT_EQ(g.ddraw.adapter(ddraw7).hwnd, 0u);
        EXPECT_EQ(g.fault(ddraw7, 20, {0x7777, 8}), "unknown DirectDraw guest window");

        // GetCaps fills both blocks alike.
        const uint32_t driver = m.scratch(380), emulation = m.scratch(380);
        // The caller must fill in the size of each block before the call, as it is checked first.
        m.memory.store32(driver, 380);
        m.memory.store32(emulation, 380);
        // Sets the memory in use by hand so that free memory differs from the total: 0x10000000 -
        // 0x1000 = 0x0FFFF000, read at offset 64.
        g.ddraw.adapter(ddraw7).bytes_in_use = 0x1000;
        EXPECT_EQ(g.com(ddraw7, 11, {driver, emulation}), 0u);
        for (uint32_t block : {driver, emulation}) {
            EXPECT_EQ(m.memory.load32(block + 4), 1u);
            EXPECT_EQ(m.memory.load32(block + 8), 0x80000u);
            EXPECT_EQ(m.memory.load32(block + 56), 0x500u);
            EXPECT_EQ(m.memory.load32(block + 60), 0x10000000u);
            EXPECT_EQ(m.memory.load32(block + 64), 0x0FFFF000u);
            EXPECT_EQ(m.memory.load32(block + 132), 0x27000u);
            EXPECT_EQ(m.memory.load32(block + 364), 0x27000u);
            EXPECT_EQ(m.memory.load32(block + 368), 0u);
        }
        // Either block may be null, so asking for the second alone still succeeds.
        EXPECT_EQ(g.com(ddraw7, 11, {0, driver}), 0u);

        // The modes: 1024 x 768, then the HD size unless it is that one; a zero answer stops.
        struct Mode {
            uint32_t width, height, answer;
            std::vector<uint32_t> widths;
        };
        // No HD size and an HD size equal to 1024 x 768 both list one mode, so nothing is listed
        // twice. 1920 x 1080 adds a second, unless the callback answers 0 on the first.
        for (const Mode& mode : {Mode{0, 0, 1, {1024}}, Mode{1024, 768, 1, {1024}},
                                 Mode{1920, 1080, 1, {1024, 1920}}, Mode{1920, 1080, 0, {1024}}}) {
            g.ddraw.hd_width = mode.width;
            g.ddraw.hd_height = mode.height;
            // Starts each round with a fresh callback of two arguments. The old answer refers to
            // the previous round's local list and must not be called again.
            g.callback = Callback{2, {}, nullptr};
            std::vector<uint32_t> widths;
            g.callback.answer = [&](Memory& memory, const std::vector<uint32_t>& a) {
                widths.push_back(memory.load32(a[0] + 12));
                EXPECT_EQ(memory.load32(a[0]), 124u);
                EXPECT_EQ(memory.load32(a[0] + 4), 0x4100Eu);
                // The pitch is four bytes a pixel: 4096 for the width 1024 and 7680 for 1920.
                EXPECT_EQ(memory.load32(a[0] + 16), 4 * memory.load32(a[0] + 12));
                EXPECT_EQ(memory.load32(a[0] + 24), 60u);
                EXPECT_EQ(memory.load32(a[0] + 72), 32u);
                EXPECT_EQ(memory.load32(a[0] + 76), 0x40u);
                EXPECT_EQ(memory.load32(a[0] + 84), 32u);
                EXPECT_EQ(memory.load32(a[0] + 88), 0xFF0000u);
                EXPECT_EQ(a[1], 0x55u);
                return mode.answer;
            };
            EXPECT_EQ(g.com(ddraw7, 8, {0, 0, 0x55, callback_address}), 0u);
            EXPECT_EQ(widths, mode.widths);
        }
        // One past the renderer's limit is the smallest width that must be refused. The limit is
        // read from the renderer because it differs between machines.
        g.ddraw.hd_width = g.ddraw.texture_limit() + 1;
        EXPECT_EQ(g.fault(ddraw7, 8, {0, 0, 0, callback_address}),
                  "renderer cannot support the configured game resolution");

        // The one device.
        uint32_t d3d7 = 0;
        g.query(ddraw7, iid_d3d7, d3d7);
        g.callback = Callback{4, {}, nullptr};
        std::string name;
        std::vector<uint32_t> words;
        g.callback.answer = [&](Memory& memory, const std::vector<uint32_t>& a) {
            name = g.text(a[1]);
            for (uint32_t offset :
                 {0u, 4u, 8u, 40u, 60u, 116u, 120u, 132u, 144u, 152u, 164u, 184u, 188u, 192u, 196u})
                words.push_back(memory.load32(a[2] + offset));
            // The 0 would end the enumeration after the first device, and EnumDevices must still
            // return success.
            return 0u;
        };
        EXPECT_EQ(g.com(d3d7, 3, {callback_address, 9}), 0u);
        ASSERT_EQ(g.callback.calls.size(), 1u);
        // The description and the name are the same guest string, passed twice.
        EXPECT_EQ(g.callback.calls[0][0], g.callback.calls[0][1]);
        EXPECT_EQ(g.callback.calls[0][3], 9u);
        EXPECT_EQ(name, "Dravel Native RGB");
        const uint32_t limit = g.ddraw.texture_limit();
        // The words stand in the order of the offsets read in the callback. The first, 0x741, is
        // the value the game logs as device.caps, the 0x500 at offset 120 equals the depth mask of
        // GetCaps, and the words at 132 and 144 follow the renderer's limit.
        EXPECT_EQ(words, (std::vector<uint32_t>{0x741, 56, 0x70, 0x3000303, 56, 0x100, 0x500, limit, limit,
                                                0xBF800000, 0x3F800000, 0x20002, 8, 0x7F7FFFFF, 0xA4665C60}));

        // Both depth formats, the second only while the callback goes on.
        for (uint32_t answer : {1u, 0u}) {
            g.callback = Callback{2, {}, nullptr};
            std::vector<std::vector<uint32_t>> formats;
            g.callback.answer = [&](Memory& memory, const std::vector<uint32_t>& a) {
                // A pixel format is eight 32-bit words, 32 bytes, and its first word repeats that
                // size.
                std::vector<uint32_t> format(8);
                memory.read(a[0], format.data(), 32);
                formats.push_back(format);
                return answer;
            };
            EXPECT_EQ(g.com(d3d7, 6, {g.guid(iid_hal), callback_address, 3}), 0u);
            std::vector<std::vector<uint32_t>> expected = {{32, 0x400, 0, 16, 0, 0xFFFF, 0, 0}};
            // The 32 bits include 8 of stencil, which leaves 24 for depth: the masks 0xFFFFFF and
            // 0xFF000000 together cover the whole word.
            if (answer) expected.push_back({32, 0x4400, 0, 32, 8, 0xFFFFFF, 0xFF000000, 0});
            EXPECT_EQ(formats, expected);
        }
        // CreateDevice hands the surface on: no surface, no device.
        EXPECT_EQ(g.fault(d3d7, 4, {g.guid(iid_hal), 0, m.scratch(4)}),
                  "invalid surface COM pointer 00000000 (call from 00401000)");

        // A clipper, its cell and its vtable.
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(g.com(ddraw7, 4, {0, out, 0}), 0u);
        const uint32_t clipper = m.memory.load32(out);
        EXPECT_EQ(g.ddraw.clippers.count(clipper), 1u);
        // The clipper's methods are interface 4 in the thunk table, and slot 8 is read through its
        // vtable as for the adapter above.
        EXPECT_EQ(m.memory.load32(m.memory.load32(clipper) + 4 * 8), com_thunk(4, 8));
    });
}

// Pacing through WaitForVerticalBlank on a clock of the test's: which clock each call site uses,
// and the call site that returns at once without WAITRETRACE.
TEST(DirectDrawObjects, WaitForVerticalBlankPacesByItsCallSite) {
    KernelMachine machine;
    Graphics g(machine, nullptr, nullptr);
    const uint32_t ddraw7 = g.create();
    int64_t now = 0;
    uint64_t waits = 0;
    // Simulated time: a sleep jumps straight to its end and a yield adds 1000 ns. The last
    // millisecond then takes exactly 1000 yields, so the wait ends on the deadline to the
    // nanosecond and the rows can demand exact times.
    g.ddraw.pacing_time = PacingTime{[&] { return now; },
                                     [&](int64_t until) {
                                         ++waits;
                                         now = until;
                                     },
                                     [&] { now += 1000; }};
    g.ddraw.pacing = {0, 60};
    g.ddraw.pacing60 = {0, 60};
    // The cap changes only the general clock. The rows for the 60 Hz call site still expect a
    // sixtieth of a second.
    g.ddraw.set_frame_cap(144);
    EXPECT_EQ(g.ddraw.pacing.rate, 144u);
    struct Row {
        uint32_t caller;
        bool no_wait;
        int64_t returns; // from 0
    };
    // Times are rounded up: 10^9 / 144 gives 6'944'445 and 10^9 / 60 gives 16'666'667. Only the
    // unpaced call site with no_wait set returns at 0; the same setting leaves the 60 Hz site
    // waiting.
    for (const Row& row :
         {Row{0x401000, false, 6'944'445}, Row{game::vblank_60hz_return, false, 16'666'667},
          Row{game::vblank_unpaced_return, false, 6'944'445}, Row{game::vblank_unpaced_return, true, 0},
          Row{game::vblank_60hz_return, true, 16'666'667}}) {
        now = 0;
        g.ddraw.no_wait_retrace = row.no_wait;
        // The direct call below bypasses the thunk, which otherwise records the caller, so the
        // test sets it by hand.
        g.ddraw.vblank_caller = row.caller;
        EXPECT_EQ(g.ddraw.method(DirectDraw::ddraw7, 22, {ddraw7, 1, 0}).value, 0u);
        EXPECT_EQ(now, row.returns) << std::hex << row.caller;
    }
    // Through the thunk the return address is the caller; the count of COM calls grows.
    const uint64_t calls = g.ddraw.com_calls;
    now = 0;
    EXPECT_EQ(g.com(ddraw7, 22, {1, 0}), 0u);
    EXPECT_EQ(g.ddraw.vblank_caller, 0x00401000u);
    EXPECT_EQ(g.ddraw.com_calls, calls + 1);
    // A cap of 0 means no cap of the user's and brings back the default 60.
    g.ddraw.set_frame_cap(0);
    EXPECT_EQ(g.ddraw.pacing.rate, 60u);
}

} // namespace
} // namespace dravel
