// The window host on a real display: SDL video, the chosen display, windows, the cursor and the
// wake-up of the loop's SDL wait. What SDL itself reports, asked inside a command, is the oracle.
#include "host/render/renderer.h"
#include "host/testing/host_harness.h"
#include "host/testing/window_size.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace dravel {
namespace {

using testing::thrown;
using testing::with_host;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

TEST(WindowHostVideo, StartsWithTheFirstCommandThatNeedsItAndQuitsAtTeardown) {
    std::string driver, err;
    ::testing::internal::CaptureStderr();
    {
        // The inner scope ends the host's life before the captured text is read, since the
        // SDL_TEARDOWN line is printed by its destructor.
        WindowHost host;
        with_host(host, [&] {
            // Has to come first: once a command has started SDL video, it stays up until the host
            // is destroyed.
            host.submit(
                [] { EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "a plain command starts nothing"; });
            host.screen_saver(false);
            EXPECT_FALSE(host.screen_saver());
            host.screen_saver(true);
            EXPECT_TRUE(host.screen_saver());
            // SDL gives a null driver name while video is down, and a std::string must not be
            // assigned from null. The screen saver calls above have started it by now.
            host.submit([&] { driver = SDL_GetCurrentVideoDriver(); });
        });
    }
    err = ::testing::internal::GetCapturedStderr();
    // Exactly one line, although several commands in a row needed video: the later ones found it
    // running.
    EXPECT_EQ(count(err, "SDL_VIDEO driver=" + driver + "\n"), 1u) << err;
    EXPECT_TRUE(contains(
        err, "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=1\n"))
        << err;
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST(WindowHostVideo, DisplaySizesFollowTheChosenDisplay) {
    // The setting counts displays from 1 while SDL's index starts at 0, so "01" is expected to
    // read as 1 and to choose the display that the SDL calls below ask for as 0.
    setenv("DRAVEL_DISPLAY", "01", 1);
    WindowHost host;
    SDL_Rect bounds{}, usable{};
    int refresh = 0;
    DisplaySize size, raised, fullscreen;
    // Starts at a value that differs from refresh's initial 0, so a rate that was never filled in
    // cannot pass as equal when SDL has no current mode to report.
    int32_t rate = -1;
    ::testing::internal::CaptureStderr();
    with_host(host, [&] {
        size = host.display_size();
        host.submit([&] {
            SDL_GetDisplayBounds(0, &bounds);
            SDL_GetDisplayUsableBounds(0, &usable);
            SDL_DisplayMode mode;
            if (SDL_GetCurrentDisplayMode(0, &mode) == 0) refresh = mode.refresh_rate;
        });
        // One minimum lies above the display and one below it. On a 1920x1080 display they become
        // 2560 and 1079, and the raised size must be 2560x1080.
        host.min_display_width = bounds.w + 640;
        host.min_display_height = bounds.h - 1;
        raised = host.display_size();
        // Asked while the raised minimum is in force, yet compared below with the display's real
        // bounds less its insets: the minimum must not widen a fullscreen picture.
        fullscreen = host.fullscreen_size();
        rate = host.display_refresh_rate();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The environment belongs to the whole process; left set, it would choose the display for the
    // tests that run after this one.
    unsetenv("DRAVEL_DISPLAY");
    EXPECT_EQ(size.width, bounds.w);
    EXPECT_EQ(size.height, bounds.h);
    EXPECT_EQ(raised.width, bounds.w + 640) << "a side below the minimum is raised to it";
    EXPECT_EQ(raised.height, bounds.h) << "a side above the minimum stays";
    // The desktop's own edges (a panel) are left out of a fullscreen picture.
    const int top = usable.y - bounds.y, left = usable.x - bounds.x;
    // With bounds 0,0 1920x1080 and a usable area of 0,27 1920x1053, top is 27, bottom is 0 + 1080
    // - 27 - 1053 = 0, and the fullscreen size is 1920x1053. Subtracting the display's origin
    // keeps this right for a display that does not start at 0,0.
    const int bottom = bounds.y + bounds.h - usable.y - usable.h,
              right = bounds.x + bounds.w - usable.x - usable.w;
    EXPECT_EQ(fullscreen.width, bounds.w - left - right);
    EXPECT_EQ(fullscreen.height, bounds.h - top - bottom);
    EXPECT_EQ(rate, refresh);
    const std::string place = std::to_string(bounds.x) + "," + std::to_string(bounds.y) + " " +
                              std::to_string(bounds.w) + "x" + std::to_string(bounds.h);
    EXPECT_TRUE(contains(err, "DRAVEL_DISPLAY_LIST number=1 name=")) << err;
    EXPECT_TRUE(contains(err, " bounds=" + place + " chosen\n")) << err;
    EXPECT_TRUE(contains(err, "DRAVEL_DISPLAY number=1 of=")) << err;
    EXPECT_TRUE(contains(err, " source=setting requested=1 pointer=")) << err;
    // The display is chosen once per host.
    EXPECT_EQ(count(err, "DRAVEL_DISPLAY number="), 1u) << err;
    // The insets are logged in the order top, left, bottom, right.
    EXPECT_TRUE(contains(err, "DRAVEL_DISPLAY_FULLSCREEN number=1 bounds=" + std::to_string(bounds.w) + "x" +
                                  std::to_string(bounds.h) + " insets=" + std::to_string(top) + "," +
                                  std::to_string(left) + "," + std::to_string(bottom) + "," +
                                  std::to_string(right) + " size=" + std::to_string(fullscreen.width) + "x" +
                                  std::to_string(fullscreen.height) + "\n"))
        << err;
}

TEST(WindowHostWindows, CreateShowPlaceAndDestroy) {
    WindowHost host;
    ::testing::internal::CaptureStderr();
    uint32_t id = 0;
    WindowState created, shown, placed, hidden;
    int sdl_x = 0, sdl_y = 0, sdl_width = 0, sdl_height = 0;
    with_host(host, [&] {
        // The flag after the size asks for a shown window, so false appears as hidden=1 in the
        // log. The last three arguments are the icon's bytes, width and height, here none.
        id = host.create_window("Dravel Amber", 10, 20, 320, 200, false, {}, 0, 0);
        created = host.window_state(id);
        host.show_window(id, true);
        shown = host.window_state(id);
        host.raise_window(id);
        host.position_window(id, 30, 40, 400, 300);
        // The state must give the new place and size at once. SDL's own size is asked for further
        // down, after window_reaches_size has confirmed it, because a window system may apply a
        // resize late.
        placed = host.window_state(id);
        EXPECT_TRUE(testing::window_reaches_size(host, id, 400, 300));
        host.submit([&] {
            // The host's id is SDL's own window id, so SDL can be asked about the same window
            // directly.
            SDL_Window* window = SDL_GetWindowFromID(id);
            SDL_GetWindowPosition(window, &sdl_x, &sdl_y);
            SDL_GetWindowSize(window, &sdl_width, &sdl_height);
        });
        host.show_window(id, false);
        hidden = host.window_state(id);
        host.destroy_window(id);
        // A destroyed id must be refused by each of these. thrown returns the fault's message, or
        // an empty string if nothing was thrown, so an operation that quietly succeeds fails the
        // comparison as well.
        for (auto& [label, operation] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"show", [&] { host.show_window(id, true); }},
                 {"raise", [&] { host.raise_window(id); }},
                 {"position", [&] { host.position_window(id, 0, 0, 10, 10); }},
                 {"destroy", [&] { host.destroy_window(id); }},
                 {"state", [&] { host.window_state(id); }},
             })
            EXPECT_EQ(thrown<GuestFault>(operation), "unknown native window") << label;
        // Drawing gets different words from the window operations: they are those renderer_for
        // throws for an id that is not among the open windows.
        EXPECT_EQ(thrown<GuestFault>([&] { host.erase_window(id, 0); }), "unknown renderer window");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "SDL_WINDOW id=" + std::to_string(id) +
                                  " title=Dravel Amber width=320 height=200 hidden=1\n"))
        << err;
    EXPECT_EQ(created.x, 10);
    EXPECT_EQ(created.y, 20);
    EXPECT_EQ(created.width, 320);
    EXPECT_EQ(created.height, 200);
    EXPECT_FALSE(created.shown);
    EXPECT_TRUE(shown.shown);
    EXPECT_FALSE(shown.minimized);
    EXPECT_EQ(placed.x, 30);
    EXPECT_EQ(placed.y, 40);
    EXPECT_EQ(placed.width, 400);
    EXPECT_EQ(placed.height, 300);
    EXPECT_EQ(sdl_width, 400);
    EXPECT_EQ(sdl_height, 300);
    EXPECT_TRUE(contains(err, "SDL_POSITION id=" + std::to_string(id) + " x=30 y=40 width=400 height=300\n"))
        << err;
    EXPECT_FALSE(hidden.shown);
}

TEST(WindowHostWindows, TeardownDestroysWhatIsLeft) {
    ::testing::internal::CaptureStderr();
    {
        WindowHost host;
        with_host(host, [&] {
            const uint32_t first = host.create_window("one", 0, 0, 64, 64, true, {}, 0, 0);
            host.create_window("two", 0, 0, 64, 64, false, {}, 0, 0);
            // A renderer is made on the first render to a window. The second window never gets
            // one, hence two windows but one context in the teardown line.
            host.render(first, [](Renderer&) {});
            // cursor_destroyed is a flag, not a count, so it reads 1 after two loads.
            host.load_arrow_cursor();
            host.load_arrow_cursor();
        });
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(
        err, "SDL_TEARDOWN windows_destroyed=2 contexts_destroyed=1 cursor_destroyed=1 SDL_quit=1\n"))
        << err;
}

TEST(WindowHostWindows, EachWindowHasOneRendererUntilItIsDestroyed) {
    std::string err;
    ::testing::internal::CaptureStderr();
    {
        WindowHost host;
        with_host(host, [&] {
            const uint32_t id = host.create_window("one", 0, 0, 64, 48, false, {}, 0, 0);
            Renderer* first = nullptr;
            Renderer* again = nullptr;
            // The address may be kept past the call because the host owns the renderer in its map
            // until the window goes; render itself returns after the function has run.
            host.render(id, [&](Renderer& renderer) { first = &renderer; });
            host.render(id, [&](Renderer& renderer) { again = &renderer; });
            EXPECT_EQ(first, again);
            host.render(
                id, [](Renderer& renderer) { renderer.create_surface(7, 4, 4, RenderFormat::colour, 1); });
            host.retire_surface(id, 7);
            // The second retirement fails because the first one removed surface 7 from this
            // window's renderer.
            EXPECT_EQ(thrown<GuestFault>([&] { host.retire_surface(id, 7); }),
                      "unknown native rendering surface");
            const uint32_t second = host.create_window("two", 0, 0, 64, 48, false, {}, 0, 0);
            // A window without a renderer gets none for a retired surface.
            host.retire_surface(second, 7);
            host.erase_window(id, 0xFF204060);
            host.destroy_window(id);
            host.destroy_window(second);
        });
    }
    err = ::testing::internal::GetCapturedStderr();
    // One GL start for two windows: the repeated renders reused the first renderer, and retiring a
    // surface on the second window made none.
    EXPECT_EQ(count(err, "DRAVEL_GL path="), 1u) << err;
    // The literal id relies on SDL numbering windows from 1 each time its video starts.
    EXPECT_TRUE(contains(err, "WINDOW_ERASE id=1 argb=ff204060\n")) << err;
    // Destroyed windows took their renderers along.
    EXPECT_TRUE(
        contains(err, "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=1"))
        << err;
}

TEST(WindowHostCursor, HideReportsTheVisibilityBefore) {
    WindowHost host;
    with_host(host, [&] {
        // The cursor starts visible, so the first call reports true and the second reports what
        // the first one left.
        EXPECT_TRUE(host.hide_cursor());
        EXPECT_FALSE(host.hide_cursor());
    });
}

// The icon's sizes come from the game's resources: ones that do not describe its bytes are refused
// before anything is copied, and the window opens without it.
TEST(WindowHostWindows, CallersIconMustMatchItsSizes) {
    WindowHost host;
    ::testing::internal::CaptureStderr();
    with_host(host, [&] {
        const std::vector<uint8_t> icon(16 * 16 * 4, 0x80);
        host.create_window("fits", 0, 0, 64, 64, false, icon, 16, 16);
        // The sizes need width * height * 4 bytes. 16x16 needs 1024 and gets 960; 16x1024 needs
        // 65536 and gets 1024. -16 * -16 * 4 is again 1024, so the product alone would accept it
        // and the signs matter. 0x10000 * 0x4000 * 4 is 2^32, which is 0 in 32 bits.
        struct Case {
            const char* label;
            int32_t width, height;
            size_t bytes;
        } cases[] = {
            {"short of a row", 16, 16, 16 * 15 * 4},
            {"a taller icon", 16, 1024, 16 * 16 * 4},
            {"negative", -16, -16, 16 * 16 * 4},
            {"wrapping in 32 bits", 0x10000, 0x4000, 0},
        };
        for (const Case& c : cases) {
            // A byte count of 0 is replaced by 4, since an empty vector is how a caller passes no
            // icon at all.
            const std::vector<uint8_t> short_icon(c.bytes == 0 ? 4 : c.bytes, 0x80);
            EXPECT_NE(host.create_window(c.label, 0, 0, 64, 64, false, short_icon, c.width, c.height), 0u)
                << c.label;
        }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Four refusals for five windows: the icon that fits adds none.
    EXPECT_EQ(count(err, "SDL_WINDOW_ICON refused"), 4u) << err;
    EXPECT_TRUE(contains(err, " width=16 height=1024 bytes=1024\n")) << err;
    EXPECT_TRUE(contains(err, " width=65536 height=16384 bytes=4\n")) << err;
}

// When the wake-up cannot reach SDL's wait, the caller learns so and its command is taken back: it
// never runs later with a reference to the caller's function.
TEST(WindowHostWake, FailedWakeTakesTheCommandBack) {
    WindowHost host;
    // Declared outside the host's run because the event filter holds its address until it is
    // removed.
    int filtered = 0;
    with_host(host, [&] {
        const uint32_t id = host.create_window("wake", 0, 0, 64, 64, false, {}, 0, 0);
        host.submit([&] {
            SDL_SetEventFilter(
                [](void* data, SDL_Event* event) {
                    // SDL_USEREVENT is the type wake() pushes. Returning 0 drops it, SDL_PushEvent
                    // then reports 0 and wake() throws; other events pass with 1.
                    if (event->type != SDL_USEREVENT) return 1;
                    ++*static_cast<int*>(data);
                    return 0;
                },
                &filtered);
        });
        bool called = false;
        // render captures this function by reference, which holds only while the caller waits. A
        // command left in the queue after a failed wake-up would call it through a dangling
        // reference.
        const std::function<void(Renderer&)> draw = [&](Renderer&) { called = true; };
        std::string failure;
        // Only a loop asleep in SDL's wait needs the event: after a command it lingers half a
        // millisecond on its own condition variable first. A submission that finds it there simply
        // runs, and the next one comes after the linger.
        for (int attempt = 0; attempt < 200 && failure.empty(); ++attempt) {
            // Four times the 500 microsecond linger, so the loop has normally reached SDL's wait,
            // where wake() pushes an event instead of notifying the condition variable.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // An earlier attempt may have found the loop awake and drawn; the flag must speak for
            // the failing attempt alone.
            called = false;
            failure = thrown<GuestFault>([&] { host.render(id, draw); });
        }
        EXPECT_EQ(failure, "cannot wake SDL host");
        EXPECT_EQ(host.queued(), 0u);
        // Every wake-up fails while the filter drops them; SDL lets any thread remove it.
        SDL_SetEventFilter(nullptr, nullptr);
        // Anything left in the queue would have run before this.
        host.submit([] {});
        EXPECT_FALSE(called);
    });
    // Shows that the filter really dropped a wake-up, as SDL_PushEvent can also fail for other
    // reasons.
    EXPECT_GE(filtered, 1);
}

} // namespace
} // namespace dravel
