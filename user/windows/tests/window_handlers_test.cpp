// The window handlers over a running window host: classes, creation and the messages of each
// step, placement, showing, painting, the default procedure, the cursor and rectangles, and
// procedures that destroy their own window in the middle of a handler.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using testing::with_host;
using user_test::Seen;
using user_test::UserMachine;

// Leaves out ws_visible, so creation sends no WM_SHOWWINDOW and a test can start from a window not
// yet shown.
constexpr uint32_t hidden_popup = ws_popup;

class WindowHandlers : public ::testing::Test {
  protected:
    // The machine is built and destroyed inside the guest side, so each run starts with no classes
    // or windows, while the host belongs to the fixture and outlives it.
    void run(const std::function<void(UserMachine&)>& body) {
        with_host(host, [&] {
            UserMachine machine(&host);
            body(machine);
        });
    }

    std::vector<uint32_t> messages_of(const std::vector<Seen>& seen) {
        std::vector<uint32_t> result;
        for (const Seen& s : seen)
            result.push_back(s.message);
        return result;
    }

    WindowHost host;
};

TEST_F(WindowHandlers, ClassesGetAtomsInOrderAndRefuseBadRegistrations) {
    ::testing::internal::CaptureStderr();
    // Kept outside the body because the log line that contains the address is checked after the
    // machine is gone.
    uint32_t procedure = 0;
    run([&](UserMachine& m) {
        procedure = m.procedure(0);
        const uint32_t short_class = m.scratch(48);
        // 44 instead of 48: a wrong structure size is an ordinary failure with a last error, not a
        // fault.
        m.memory.store32(short_class, 44);
        EXPECT_EQ(m.user32("RegisterClassExA", {short_class}), 0u);
        EXPECT_EQ(m.last_error(), 87u);
        EXPECT_EQ(m.register_class("first"), 0xC000u);
        EXPECT_EQ(m.register_class("second"), 0xC001u);
        EXPECT_EQ(m.register_class("first"), 0u);
        EXPECT_EQ(m.last_error(), 1410u);
        // The refused duplicate used up no atom, so this class gets the one right after "second".
        EXPECT_EQ(m.register_class("FIRST"), 0xC002u) << "letter case makes another class";
        // A procedure that is no code is refused; so is an icon that was never loaded.
        const uint32_t wc = m.scratch(48);
        const uint32_t fields[12] = {48, 0, 0x00900000 + 0xF000 * 16, 0, 0, 0, 0, 0,
                                     0,  0, m.put_string("x"),        0};
        m.memory.write(wc, fields, 48);
        EXPECT_NE(call_fault([&] { m.user32("RegisterClassExA", {wc}); }), "no fault");
        // The same block is mended one field at a time, so each fault has a single cause: first
        // the procedure at byte 8, then the icon at 24, then the class's extra bytes at 12.
        m.memory.store32(wc + 8, m.procedure(0));
        m.memory.store32(wc + 24, 0xE2000001);
        EXPECT_EQ(call_fault([&] { m.user32("RegisterClassExA", {wc}); }),
                  "invalid window-class drawing object");
        m.memory.store32(wc + 24, 0);
        m.memory.store32(wc + 12, 0x10001);
        EXPECT_EQ(call_fault([&] { m.user32("RegisterClassExA", {wc}); }),
                  "unqualified class extra-byte extent");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    char line[128];
    std::snprintf(line, sizeof line,
                  "REGISTER_CLASS name=first atom=c000 wndproc=%x class_extra=0 window_extra=0 menu=0\n",
                  procedure);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The first and the last match are the same place only if there is exactly one such line, and
    // it is the one with atom c000.
    EXPECT_EQ(err.find("REGISTER_CLASS name=first atom=c000"), err.rfind("REGISTER_CLASS name=first "))
        << "a refused registration writes no line:\n"
        << err;
    EXPECT_NE(err.find("REGISTER_CLASS name=FIRST atom=c002 wndproc="), std::string::npos) << err;
}

TEST_F(WindowHandlers, CreationSendsItsMessagesInOrder) {
    run([&](UserMachine& m) {
        std::vector<Seen> seen;
        m.procedures[0] = m.recording(seen);
        const uint32_t atom = m.register_class("game");
        // No class of that name exists, so creation fails before any procedure could run.
        EXPECT_EQ(m.create_window("other", 0, 0, 1024, 768), 0u);
        EXPECT_EQ(m.last_error(), 1407u);
        // The class is named by its atom here, where create_window passes a string; both forms
        // must find it.
        const uint32_t hwnd = m.user32(
            "CreateWindowExA", {0, atom, 0, hidden_popup | ws_visible, 0, 0, 1024, 768, 0, 0, 0x00400000, 0});
        // The failed creation above took no handle, so this is still the first.
        EXPECT_EQ(hwnd, 0xE1000001u);
        const std::vector<uint32_t> order = {wm::nccreate, wm::nccalcsize, wm::create,
                                             wm::size,     wm::move,       wm::showwindow};
        ASSERT_EQ(messages_of(seen), order);
        // At creation WM_NCCALCSIZE carries 0 in wParam; a later change of size carries 1.
        EXPECT_EQ(seen[1].wparam, 0u);
        // Height in the high word and width in the low one: 0x0300 is 768 and 0x0400 is 1024.
        EXPECT_EQ(seen[3].lparam, 0x03000400u);
        EXPECT_EQ(seen[4].lparam, 0u);
        EXPECT_EQ(seen[5].wparam, 1u);
        EXPECT_TRUE(host.window_state(m.menu.native_window(hwnd)).shown);
        // While this is the only window, handle 0 leads to the same native window.
        EXPECT_EQ(m.menu.native_window(0), m.menu.native_window(hwnd));
        seen.clear();
        const uint32_t second = m.create_window("game", -10, 5, 64, 32, hidden_popup);
        EXPECT_EQ(second, 0xE1000002u);
        ASSERT_EQ(seen.size(), 5u) << "no WM_SHOWWINDOW without WS_VISIBLE";
        // -10 is cut to 16 bits, 0xFFF6, and must not spill into the y of 5 above it.
        EXPECT_EQ(seen[4].lparam, 0x0005FFF6u) << "x -10 in the low word";
        EXPECT_EQ(call_fault([&] { m.create_window("game", 0, 0, 0, 10, hidden_popup); }),
                  "unqualified window dimensions");
        EXPECT_EQ(call_fault([&] { m.create_window("game", 0, 0, 10, 10, ws_child); }),
                  "unqualified child window or supplied menu");
        EXPECT_EQ(call_fault([&] { m.menu.native_window(0xE1000009); }), "unknown DirectDraw guest window");
    });
}

TEST_F(WindowHandlers, ACreationTheProcedureRefusesLeavesNoWindow) {
    run([&](UserMachine& m) {
        std::vector<Seen> seen;
        auto record = m.recording(seen);
        // The procedure holds this by reference, so changing it later moves the refusal to another
        // message without a new procedure.
        uint32_t refuse = wm::create;
        m.procedures[0] = [&](uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
            if (message == refuse) {
                seen.push_back({hwnd, message, wparam, lparam});
                // The two messages refuse in different ways: WM_CREATE with -1 and WM_NCCREATE
                // with 0.
                return refuse == wm::create ? 0xFFFFFFFFu : 0u;
            }
            return record(hwnd, message, wparam, lparam);
        };
        m.register_class("game");
        EXPECT_EQ(m.create_window("game", 0, 0, 100, 100, hidden_popup), 0u);
        EXPECT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::nccreate, wm::nccalcsize, wm::create}));
        const uint32_t rect = m.scratch(16);
        // The handle the refused window had during its messages is no longer valid afterwards.
        EXPECT_EQ(m.user32("GetWindowRect", {0xE1000001, rect}), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        seen.clear();
        refuse = wm::nccreate;
        EXPECT_EQ(m.create_window("game", 0, 0, 100, 100, hidden_popup), 0u);
        // A refusal at the first message ends creation there: no size is calculated and WM_CREATE
        // is not sent.
        EXPECT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::nccreate}));
        EXPECT_TRUE(m.menu.windows.empty());
    });
}

TEST_F(WindowHandlers, PlacementSendsWhatChanged) {
    run([&](UserMachine& m) {
        std::vector<Seen> seen;
        m.procedures[0] = m.recording(seen);
        m.register_class("game");
        const uint32_t hwnd = m.create_window("game", 0, 0, 200, 100, hidden_popup);
        seen.clear();
        // Flag 0x40 is accepted in the next call, so the added 2 is what makes this one fault.
        EXPECT_EQ(call_fault([&] {
                      m.user32("SetWindowPos", {hwnd, 0, 0, 0, 200, 100, 0x42});
                  }),
                  "unqualified window positioning flags");
        // Place and size are those of the creation, so only the pair of position messages goes
        // out.
        EXPECT_EQ(m.user32("SetWindowPos", {hwnd, 0, 0, 0, 200, 100, 0x40}), 1u);
        ASSERT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::windowposchanging, wm::windowposchanged}));
        seen.clear();
        // The WINDOWPOS of the last message is gone with its block; the flags are checked by what
        // DefWindowProcA sent after it: nothing, as neither the place nor the size changed.
        EXPECT_EQ(m.user32("SetWindowPos", {hwnd, 0, 0, 0, 300, 150, 0x40}), 1u);
        // The new size adds WM_NCCALCSIZE between the pair and WM_SIZE after it. There is no
        // WM_MOVE, as the window stays at 0, 0.
        ASSERT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::windowposchanging, wm::nccalcsize,
                                                            wm::windowposchanged, wm::size}));
        EXPECT_EQ(seen[1].wparam, 1u);
        EXPECT_EQ(seen[3].lparam, (150u << 16) | 300u);
        // The host's window must have followed, not just the guest's record of it.
        const WindowState state = host.window_state(m.menu.native_window(hwnd));
        EXPECT_EQ(state.width, 300);
        EXPECT_EQ(state.height, 150);
        // The window was created hidden; flag 0x40 has shown it, and its style records that.
        EXPECT_TRUE(m.menu.windows.at(hwnd).style & ws_visible);
        const uint32_t rect = m.scratch(16);
        EXPECT_EQ(m.user32("GetClientRect", {hwnd, rect}), 1u);
        // Right and bottom are at bytes 8 and 12. They equal the window's full size, as this popup
        // has no frame.
        EXPECT_EQ(m.memory.load32(rect + 8), 300u);
        EXPECT_EQ(m.memory.load32(rect + 12), 150u);
    });
}

TEST_F(WindowHandlers, ThePlacementMessagesCarryTheRectanglesAndFlags) {
    run([&](UserMachine& m) {
        // Holds both kinds of block in order of arrival: 13 words for a size calculation and a
        // single word of flags for a finished placement.
        std::vector<std::vector<uint32_t>> blocks;
        m.procedures[0] = [&](uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
            // The test on wParam leaves out the WM_NCCALCSIZE of the creation, which carries 0.
            if (message == wm::nccalcsize && wparam == 1) {
                // 52 bytes: three rectangles of four words each, then one pointer.
                std::vector<uint32_t> words(13);
                m.memory.read(lparam, words.data(), 52);
                blocks.push_back(words);
            }
            // The flags are the seventh word of WINDOWPOS, so they are at byte 24.
            if (message == wm::windowposchanged) blocks.push_back({m.memory.load32(lparam + 24)});
            return m.def_window_proc(hwnd, message, wparam, lparam);
        };
        m.register_class("game");
        const uint32_t hwnd = m.create_window("game", 0, 0, 200, 100, hidden_popup);
        m.user32("SetWindowPos", {hwnd, 0, 0, 0, 200, 100, 0x40});
        m.user32("SetWindowPos", {hwnd, 0, 0, 0, 300, 150, 0x40});
        // The first placement changes nothing and adds only its flags; the second adds a size
        // calculation and then its flags.
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[0], std::vector<uint32_t>{0x1840});
        // The new window rectangle comes first, then the old window and the old client area. The
        // last word is a guest address with no fixed value, so it is compared with itself.
        EXPECT_EQ(blocks[1],
                  (std::vector<uint32_t>{0, 0, 300, 150, 0, 0, 200, 100, 0, 0, 200, 100, blocks[1][12]}));
        // It differs from the first flags only by 0x800, which is there when the size stayed and
        // gone when it changed.
        EXPECT_EQ(blocks[2], std::vector<uint32_t>{0x1040});
    });
}

TEST_F(WindowHandlers, ShowingPaintingAndTheDefaultProcedure) {
    ::testing::internal::CaptureStderr();
    run([&](UserMachine& m) {
        std::vector<Seen> seen;
        m.procedures[0] = m.recording(seen);
        m.register_class("game");
        // The default style includes ws_visible, so the window is already shown when the first
        // ShowWindow comes.
        const uint32_t hwnd = m.create_window("game", 0, 0, 64, 64);
        seen.clear();
        EXPECT_EQ(m.user32("ShowWindow", {hwnd, 5}), 1u);
        EXPECT_TRUE(seen.empty()) << "no WM_SHOWWINDOW for a window already visible";
        EXPECT_EQ(call_fault([&] { m.user32("ShowWindow", {hwnd, 6}); }), "unqualified window show mode");
        // The result is the visibility before the call: 1, then 0. The second hide changes nothing
        // and so sends no message.
        EXPECT_EQ(m.user32("ShowWindow", {hwnd, 0}), 1u);
        EXPECT_EQ(m.user32("ShowWindow", {hwnd, 0}), 0u);
        EXPECT_EQ(messages_of(seen), std::vector<uint32_t>{wm::showwindow});
        seen.clear();
        EXPECT_EQ(m.user32("UpdateWindow", {hwnd}), 1u);
        EXPECT_EQ(m.user32("UpdateWindow", {hwnd}), 1u);
        EXPECT_EQ(messages_of(seen), std::vector<uint32_t>{wm::paint}) << "one WM_PAINT for two updates";
        EXPECT_EQ(m.def_window_proc(hwnd, wm::syskeydown, 0, 0), 0u);
        EXPECT_EQ(m.def_window_proc(hwnd, 0x8001, 0, 0), 0u);
        // 0x113 is 275. The default procedure faults on a message it has no answer for, instead of
        // quietly returning 0.
        EXPECT_EQ(call_fault([&] { m.def_window_proc(hwnd, 0x113, 0, 0); }),
                  "unimplemented default window message 275");
        EXPECT_EQ(m.def_window_proc(0xE1000005, 0, 0, 0), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        // The cursor, stock objects, FindWindowA and rectangles.
        EXPECT_EQ(m.user32("LoadCursorA", {0, 0x7F00}), arrow_cursor_handle);
        // SetCursor returns the cursor it replaces: the arrow first, and then the 0 that this call
        // set.
        EXPECT_EQ(m.user32("SetCursor", {0}), arrow_cursor_handle);
        EXPECT_EQ(m.user32("SetCursor", {0}), 0u);
        EXPECT_EQ(m.call("gdi32.dll", "GetStockObject", {4}), black_brush_handle);
        EXPECT_EQ(call_fault([&] { m.call("gdi32.dll", "GetStockObject", {0}); }),
                  "unqualified stock GDI object");
        // Finding nothing is a normal answer, so the 5 set here must be replaced by 0.
        m.set_last_error(5);
        EXPECT_EQ(m.user32("FindWindowA", {m.put_string("other"), 0}), 0u);
        EXPECT_EQ(m.last_error(), 0u);
        EXPECT_EQ(call_fault([&] { m.user32("FindWindowA", {0, 0}); }), "unqualified FindWindowA query");
        // The class exists, though it has no window in this test beyond the one made above; the
        // lookup faults rather than give a handle.
        EXPECT_EQ(call_fault([&] {
                      m.user32("FindWindowA", {m.put_string("game"), 0});
                  }),
                  "FindWindowA on a registered class");
        const uint32_t rect = m.scratch(16);
        m.user32("SetRect", {rect, 0, 0, 10, 10});
        // Moved by -5 and 3, the corners 0, 0 and 10, 10 become -5, 3 and 5, 13. The signed read
        // below is needed for the negative one.
        m.user32("OffsetRect", {rect, uint32_t(-5), 3});
        int32_t v[4];
        m.memory.read(rect, v, 16);
        EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{-5, 3, 5, 13}));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The black brush of the class must come out as opaque black.
    EXPECT_NE(err.find("argb=ff000000"), std::string::npos) << err;
    EXPECT_EQ(err.find("WINDOW_ERASE"), err.rfind("WINDOW_ERASE")) << "the second paint erases nothing";
}

TEST_F(WindowHandlers, FocusFollowsTheHostAndWaitsWhereItHasNone) {
    run([&](UserMachine& m) {
        m.register_class("game");
        const uint32_t hwnd = m.create_window("game", 0, 0, 64, 64, hidden_popup);
        EXPECT_EQ(m.user32("IsIconic", {hwnd}), 0u);
        EXPECT_EQ(m.user32("SetForegroundWindow", {0xE1000007}), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        // A hidden window cannot take the focus: the request waits.
        EXPECT_EQ(m.user32("SetForegroundWindow", {hwnd}), 1u);
        // Whether a hidden window gets the focus depends on the system the host runs on, so the
        // waiting state is checked only where it did not.
        if (!host.window_state(m.menu.native_window(hwnd)).focused) {
            EXPECT_EQ(m.menu.pending_foreground, hwnd);
            // While the request waits, the guest is told that its window is already in the
            // foreground.
            EXPECT_EQ(m.user32("GetForegroundWindow", {}), hwnd);
            // Pretends that another thread owns the window, which a test with one guest thread
            // could not arrange otherwise.
            m.menu.windows.at(hwnd).owner_thread += 1;
            EXPECT_EQ(m.user32("GetFocus", {}), 0u) << "not a window of the calling thread";
        }
    });
}

// The procedure may destroy its own window from inside any handler that runs it; the handler then
// stops as for a nonlocal exit, with no record left behind.
TEST_F(WindowHandlers, AProcedureThatDestroysItsWindowEndsTheHandler) {
    run([&](UserMachine& m) {
        std::vector<Seen> seen;
        auto record = m.recording(seen);
        // Held by reference, so each part of the test picks the message during which the window
        // dies.
        uint32_t destroy_on = wm::create;
        m.procedures[0] = [&](uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
            // The message is recorded and given to the default procedure first, so the window is
            // destroyed only after its normal handling.
            const uint32_t result = record(hwnd, message, wparam, lparam);
            if (message == destroy_on) {
                EXPECT_EQ(m.user32("DestroyWindow", {hwnd}), 1u);
            }
            return result;
        };
        m.register_class("game");
        // The creation's blocks go back to the heap: the next block of that size is the same.
        const uint32_t cell = m.control.heap->allocate_small(48);
        m.control.heap->free(cell);
        EXPECT_EQ(m.create_window("game", 0, 0, 64, 64, hidden_popup), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        EXPECT_TRUE(m.menu.windows.empty());
        EXPECT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::nccreate, wm::nccalcsize, wm::create,
                                                            wm::destroy, wm::ncdestroy}));
        const uint32_t again = m.control.heap->allocate_small(48);
        EXPECT_EQ(again, cell);
        m.control.heap->free(again);

        destroy_on = wm::windowposchanging;
        const uint32_t hwnd = m.create_window("game", 0, 0, 64, 64, hidden_popup);
        ASSERT_NE(hwnd, 0u);
        seen.clear();
        // The handler stops after the first message: no size is calculated and no
        // WM_WINDOWPOSCHANGED goes to a window that is gone.
        EXPECT_EQ(m.user32("SetWindowPos", {hwnd, 0, 0, 0, 80, 80, 0x40}), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        EXPECT_EQ(messages_of(seen),
                  (std::vector<uint32_t>{wm::windowposchanging, wm::destroy, wm::ncdestroy}));
        EXPECT_TRUE(m.menu.windows.empty());

        // Destroyed again from inside its own WM_DESTROY: one WM_NCDESTROY, and no loop.
        destroy_on = wm::destroy;
        const uint32_t third = m.create_window("game", 0, 0, 64, 64, hidden_popup);
        seen.clear();
        // The outer call still reports success, although the inner one from WM_DESTROY also
        // returned 1.
        EXPECT_EQ(m.user32("DestroyWindow", {third}), 1u);
        EXPECT_EQ(messages_of(seen), (std::vector<uint32_t>{wm::destroy, wm::ncdestroy}));
        EXPECT_TRUE(m.menu.windows.empty());
        EXPECT_EQ(m.user32("DestroyWindow", {third}), 0u);
        EXPECT_EQ(m.last_error(), 1400u);

        destroy_on = wm::showwindow;
        const uint32_t fourth = m.create_window("game", 0, 0, 64, 64, hidden_popup);
        // The 0 says that the window was hidden before the call; it does not report the
        // destruction.
        EXPECT_EQ(m.user32("ShowWindow", {fourth, 5}), 0u) << "the previous visibility";
        EXPECT_TRUE(m.menu.windows.empty());
        destroy_on = wm::paint;
        const uint32_t fifth = m.create_window("game", 0, 0, 64, 64, hidden_popup);
        // Here 0 does tell the caller that the window did not survive its WM_PAINT; a normal
        // update returns 1.
        EXPECT_EQ(m.user32("UpdateWindow", {fifth}), 0u);
        EXPECT_TRUE(m.menu.windows.empty());
    });
}

} // namespace
} // namespace dravel
