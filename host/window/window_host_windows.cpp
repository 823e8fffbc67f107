// SDL video, the chosen display, the host windows and the cursor. Every public operation here is a
// command that runs on the main thread and waits for its result; video, select_display,
// toggle_fullscreen, window_origin and host_window_state run inside other commands.
#include "host/render/renderer.h"
#include "host/window/display_reach.h"
#include "host/window/displays.h"
#include "host/window/window_host.h"
#include "host/window/x11_wakeups.h"
#include "runtime/errors.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dravel {

namespace {

// DRAVEL_FULLSCREEN is read at the first show of the process and consumed by the first window
// that can go fullscreen.
enum class FullscreenRequest { unread, pending, done };
// Moves one way only, from unread to pending or done, and from pending to done. It belongs to the
// process and not to a WindowHost, so a second host does not read the variable again. Only
// show_window's command touches it, on the main thread, so it needs no lock.
FullscreenRequest fullscreen_request = FullscreenRequest::unread;

// Throws where the bounds are themselves the answer. select_display and window_origin ask SDL
// directly instead, because they can go on without an answer.
SDL_Rect display_bounds(int index) {
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(index, &bounds) != 0) throw GuestFault("cannot query SDL display bounds");
    return bounds;
}

} // namespace

// Called at the head of every command that may be the first to need SDL; once the video is up it
// returns at once. A throw leaves video_ready false, so the next command tries the whole start
// again.
void WindowHost::video() {
    if (video_ready) return;
    set_app_identity();
    // The program's own handlers take the terminating signals and stop the run; SDL's would turn
    // them into a quit request, which closes every window under the game.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The loop's wait is woken from other threads while windows come and go on the main thread.
    ignore_messages_to_gone_windows();
    // A display that cannot be had is a failure of the machine's set-up, not of the game: it is told
    // as a plain failure (std::runtime_error), which the dispatch passes on without a register dump.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        throw std::runtime_error(std::string("SDL video initialization failed: ") + SDL_GetError());
    const char* driver = SDL_GetCurrentVideoDriver();
    // SDL can report success while it has only a driver that shows nothing. That counts as a
    // failed start here, or the game would run with no window to be seen.
    if (video_driver_draws_nowhere(driver)) {
        // Copied before SDL shuts the driver down, since the message below is built after that and
        // must not lean on SDL's own pointer.
        const std::string fallback = driver;
        // Gives back the successful SDL_InitSubSystem above, so that a later attempt starts from
        // nothing.
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        // SDL's drivers only say that they are not available; where a display is named, what
        // reaching it gives says why (no server there, no descriptor left for its connection).
        const std::string reasons = unreachable_displays(
            std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
        throw std::runtime_error(
            "SDL video initialization failed: no display to open windows on (SDL found only its " + fallback +
            " driver; " + (reasons.empty() ? "is DISPLAY or WAYLAND_DISPLAY set?" : reasons) + ")");
    }
    load_app_icon(app_icon);
    std::fprintf(stderr, "SDL_VIDEO driver=%s\n", driver ? driver : "?");
    std::lock_guard lock(command_mutex);
    // Set last, when nothing more can throw. The check at the top reads it without the lock, which
    // works because that read and this write are both on the main thread.
    video_ready = true;
}

// Chooses the display once and keeps its index and its desktop origin. Window places given by the
// game are relative to that origin: with a display at 1920,0 a window asked for at 10,20 is
// created at 1930,20.
void WindowHost::select_display() {
    video();
    if (displays_chosen) return;
    // Set before the search, so the choice is made once even when no display is found. Displays
    // that come or go later do not move the origin under open windows.
    displays_chosen = true;
    std::vector<DisplayRect> displays;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds;
        // Stops instead of skipping, because choice.index serves both this list and SDL. If
        // display 1 failed and were skipped, display 2 would sit at index 1 and SDL would be asked
        // about the wrong one.
        if (SDL_GetDisplayBounds(i, &bounds) != 0) break;
        displays.push_back({bounds.x, bounds.y, bounds.w, bounds.h});
    }
    const int32_t requested = requested_display(display_setting.load(), std::getenv("DRAVEL_DISPLAY"));
    int pointer_x = 0, pointer_y = 0;
    SDL_GetGlobalMouseState(&pointer_x, &pointer_y);
    const DisplayChoice choice = choose_display(displays, requested, pointer_x, pointer_y);
    display_index = int32_t(choice.index);
    // With an empty list choice.index points at no entry, so the origin keeps the values it had.
    if (!displays.empty()) {
        display_x = displays[choice.index].x;
        display_y = displays[choice.index].y;
    }
    for (size_t i = 0; i < displays.size(); ++i) {
        const char* name = SDL_GetDisplayName(int(i));
        const DisplayRect& d = displays[i];
        // The log counts displays from 1 while SDL and display_index count from 0, hence the added
        // one here and in the line below.
        std::fprintf(stderr, "DRAVEL_DISPLAY_LIST number=%zu name=%s bounds=%d,%d %dx%d%s\n", i + 1,
                     name ? name : "?", d.x, d.y, d.width, d.height, i == choice.index ? " chosen" : "");
    }
    std::fprintf(stderr, "DRAVEL_DISPLAY number=%d of=%zu source=%s requested=%d pointer=%d,%d\n",
                 display_index + 1, displays.size(), choice.source, requested, pointer_x, pointer_y);
}

// An id that was never created or is already destroyed becomes a GuestFault here, so SDL is not
// handed a null window. The pointer stays SDL's and is good only until destroy_window runs for
// that id.
SDL_Window* WindowHost::native_window(uint32_t id) const {
    auto found = windows.find(id);
    if (found == windows.end()) throw GuestFault("unknown native window");
    return found->second;
}

// The command writes into a local of the caller through a reference. That holds because submit
// returns only after the command has run; the other queries here rely on the same thing.
bool WindowHost::screen_saver() {
    bool enabled = false;
    submit([&] {
        video();
        enabled = SDL_IsScreenSaverEnabled();
    });
    return enabled;
}

void WindowHost::screen_saver(bool enable) {
    submit([&] {
        video();
        if (enable)
            SDL_EnableScreenSaver();
        else
            SDL_DisableScreenSaver();
    });
}

// May be called repeatedly: a cursor already made is kept. After a failure each call tries again,
// but the message is written just once.
void WindowHost::load_arrow_cursor() {
    submit([&] {
        video();
        if (arrow_cursor) return;
        arrow_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
        if (!arrow_cursor && !arrow_failure_logged) {
            arrow_failure_logged = true;
            std::fprintf(stderr, "SDL_CURSOR arrow unavailable: %s\n", SDL_GetError());
        }
    });
}

bool WindowHost::hide_cursor() {
    bool was_shown = false;
    submit([&] {
        video();
        // SDL_QUERY reads the state without changing it. It has to come before the cursor is
        // hidden, as the caller gets back whether it was visible until now.
        const int shown = SDL_ShowCursor(SDL_QUERY);
        if (shown < 0) throw GuestFault("cannot query native cursor visibility");
        was_shown = shown == SDL_ENABLE;
        if (SDL_ShowCursor(SDL_DISABLE) < 0) throw GuestFault("cannot hide native cursor");
    });
    return was_shown;
}

DisplaySize WindowHost::display_size() {
    DisplaySize size;
    submit([&] {
        select_display();
        const SDL_Rect bounds = display_bounds(display_index);
        size = {bounds.w, bounds.h};
    });
    // Each side is raised to its minimum on its own: a 1280x720 display with a minimum of 1024x768
    // is reported as 1280x768, a shape the real display does not have.
    size.width = std::max(size.width, min_display_width.load());
    size.height = std::max(size.height, min_display_height.load());
    return size;
}

// The part of the chosen display left after its safe insets, without the minimums that
// display_size applies. A display of 1512x982 with a top inset of 32 gives 1512x950.
DisplaySize WindowHost::fullscreen_size() {
    DisplaySize size;
    submit([&] {
        select_display();
        const SDL_Rect bounds = display_bounds(display_index);
        const SafeInsets insets = display_safe_insets(bounds.x, bounds.y, bounds.w, bounds.h);
        // Insets as large as the display would give zero or less; one pixel is the least size
        // handed out.
        size.width = std::max(1, bounds.w - insets.left - insets.right);
        size.height = std::max(1, bounds.h - insets.top - insets.bottom);
        std::fprintf(stderr,
                     "DRAVEL_DISPLAY_FULLSCREEN number=%d bounds=%dx%d insets=%d,%d,%d,%d size=%dx%d\n",
                     display_index + 1, bounds.w, bounds.h, insets.top, insets.left, insets.bottom,
                     insets.right, size.width, size.height);
    });
    return size;
}

int32_t WindowHost::display_refresh_rate() {
    int32_t rate = 0;
    submit([&] {
        select_display();
        SDL_DisplayMode mode;
        // A failed query leaves the rate at 0, which is also SDL's value for an unspecified rate,
        // so callers must take 0 as unknown.
        if (SDL_GetCurrentDisplayMode(display_index, &mode) == 0) rate = mode.refresh_rate;
    });
    return rate;
}

// The window starts hidden and appears through show_window or position_window. The id returned is
// SDL's window id, and it is the key for windows, logical_windows and renderers alike.
uint32_t WindowHost::create_window(const std::string& title, int32_t x, int32_t y, int32_t width,
                                   int32_t height, bool borderless, const std::vector<uint8_t>& icon_rgba,
                                   int32_t icon_width, int32_t icon_height) {
    uint32_t id = 0;
    submit([&] {
        select_display();
        // SDL fixes a window's OpenGL attributes as it creates the window, so the renderer's
        // window set-up has to come before SDL_CreateWindow.
        configure_renderer_window();
        uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
        if (borderless) flags |= SDL_WINDOW_BORDERLESS;
        if (hidpi.load()) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
        SDL_Window* window =
            SDL_CreateWindow(title.c_str(), x + display_x, y + display_y, width, height, flags);
        if (!window) throw GuestFault(std::string("SDL window creation failed: ") + SDL_GetError());
        id = SDL_GetWindowID(window);
        windows[id] = window;
        // Keeps the place as the game gave it, without the display's origin. Fullscreen changes
        // the native window but not this record, which is what the window returns to.
        logical_windows[id] = LogicalWindow{x, y, width, height, false};
        // The application's own icon wins; the game's is looked at only when there is none.
        if (!app_icon.pixels.empty()) {
            set_window_icon(window, app_icon.pixels, app_icon.width, app_icon.height);
        } else if (!icon_rgba.empty()) {
            // The icon comes from the game's resources: its sizes must describe its bytes.
            if (icon_width < 1 || icon_height < 1 ||
                uint64_t(icon_rgba.size()) != uint64_t(icon_width) * uint64_t(icon_height) * 4) {
                // A wrong icon costs only the icon, and the window is kept. A 32x32 icon must have
                // exactly 4096 bytes; the sizes are multiplied in 64 bits so that large ones
                // cannot wrap round to a matching count.
                std::fprintf(stderr, "SDL_WINDOW_ICON refused id=%u width=%d height=%d bytes=%zu\n", id,
                             icon_width, icon_height, icon_rgba.size());
            } else if (!set_window_icon(window, icon_rgba, icon_width, icon_height)) {
                throw GuestFault("cannot allocate window icon surface");
            }
        }
        std::fprintf(stderr, "SDL_WINDOW id=%u title=%s width=%d height=%d hidden=1\n", id, title.c_str(),
                     width, height);
    });
    return id;
}

void WindowHost::show_window(uint32_t id, bool show) {
    submit([&] {
        SDL_Window* window = native_window(id);
        if (show) {
            SDL_ShowWindow(window);
            SDL_RaiseWindow(window);
            if (fullscreen_request == FullscreenRequest::unread) {
                const char* value = std::getenv("DRAVEL_FULLSCREEN");
                // Only the first character counts: "1" and "10" ask for fullscreen, while "0",
                // "true" or an unset variable do not.
                fullscreen_request =
                    value && value[0] == '1' ? FullscreenRequest::pending : FullscreenRequest::done;
            }
            auto logical = logical_windows.find(id);
            if (fullscreen_request == FullscreenRequest::pending && logical != logical_windows.end() &&
                !logical->second.fullscreen) {
                // Consumed before the attempt, so a refused switch is not tried again at every
                // later show.
                fullscreen_request = FullscreenRequest::done;
                toggle_fullscreen(id);
            }
        } else {
            SDL_HideWindow(window);
        }
        pump_requested = true;
    });
}

void WindowHost::raise_window(uint32_t id) {
    submit([&] {
        SDL_RaiseWindow(native_window(id));
        pump_requested = true;
    });
}

// Records the new place even while the window is fullscreen, but moves the native window only when
// it is not. A place of 800x600 given during fullscreen takes effect when toggle_fullscreen leaves
// it.
void WindowHost::position_window(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height) {
    submit([&] {
        SDL_Window* window = native_window(id);
        // native_window has already thrown for an unknown id, and both maps are filled and emptied
        // together, so this finds an entry and does not create a stray one.
        LogicalWindow& logical = logical_windows[id];
        logical.x = x;
        logical.y = y;
        logical.width = width;
        logical.height = height;
        if (!logical.fullscreen) {
            SDL_SetWindowPosition(window, x + display_x, y + display_y);
            SDL_SetWindowSize(window, width, height);
        }
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        pump_requested = true;
        std::fprintf(stderr, "SDL_POSITION id=%u x=%d y=%d width=%d height=%d\n", id, x, y, width, height);
    });
}

// Unlike the commands that go through native_window, this passes over an unknown id without a
// fault.
void WindowHost::toggle_fullscreen(uint32_t id) {
    auto window = windows.find(id);
    auto logical = logical_windows.find(id);
    if (window == windows.end() || logical == logical_windows.end()) return;
    LogicalWindow& place = logical->second;
    if (place.fullscreen) {
        // Fullscreen is left first, so that the size and place below apply to an ordinary window.
        SDL_SetWindowFullscreen(window->second, 0);
        SDL_SetWindowSize(window->second, place.width, place.height);
        SDL_SetWindowPosition(window->second, place.x + display_x, place.y + display_y);
        place.fullscreen = false;
    } else {
        // SDL's desktop fullscreen keeps the display's current mode. On a refusal place.fullscreen
        // stays false, so the record still agrees with the window.
        if (SDL_SetWindowFullscreen(window->second, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
            std::fprintf(stderr, "native fullscreen refused: %s\n", SDL_GetError());
            return;
        }
        place.fullscreen = true;
    }
    std::fprintf(stderr, "SDL_FULLSCREEN id=%u fullscreen=%d\n", id, place.fullscreen ? 1 : 0);
}

void WindowHost::destroy_window(uint32_t id) {
    submit([&] {
        SDL_Window* window = native_window(id);
        // The renderer goes while the window it draws to still exists; SDL_DestroyWindow comes
        // after it.
        renderers.erase(id);
        logical_windows.erase(id);
        SDL_DestroyWindow(window);
        windows.erase(id);
    });
}

void WindowHost::erase_window(uint32_t id, uint32_t argb) {
    render(id, [&](Renderer& renderer) {
        renderer.erase(argb);
        std::fprintf(stderr, "WINDOW_ERASE id=%u argb=%08x\n", id, argb);
    });
}

void WindowHost::retire_surface(uint32_t id, uint32_t surface) {
    submit([&] {
        // A window without a renderer has no surface to destroy, so a late call does nothing. The
        // lookup does not make a renderer just to retire something from it.
        auto renderer = renderers.find(id);
        if (renderer != renderers.end()) renderer->second->destroy_surface(surface);
    });
}

void WindowHost::capture_next(uint32_t id, const std::string& path, bool scaled) {
    render(id, [&](Renderer& renderer) { renderer.capture_next(path, scaled); });
}

// Gives the picture's corner in desktop coordinates. When SDL cannot tell the display or its
// bounds, the position SDL reported first stands.
void WindowHost::window_origin(SDL_Window* window, int32_t& x, int32_t& y) {
    SDL_GetWindowPosition(window, &x, &y);
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN)) return;
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect bounds;
    if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return;
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    // A fullscreen window smaller than its display lies centred across and at the bottom.
    x = bounds.x + std::max(0, bounds.w - width) / 2;
    // On a 1920x1080 display at 0,0 a 1600x900 window gets x 160 and y 180. A window taller than
    // the display starts at the display's top edge.
    y = bounds.h - height >= 0 ? bounds.y + (bounds.h - height) : bounds.y;
}

// Reports the window in the game's terms: relative to the chosen display, so that desktop 2020,50
// on a display at 1920,0 becomes 100,50, and with the logical size.
WindowState WindowHost::host_window_state(uint32_t id) {
    SDL_Window* window = native_window(id);
    WindowState state;
    SDL_GetWindowPosition(window, &state.x, &state.y);
    state.x -= display_x;
    state.y -= display_y;
    SDL_GetWindowSize(window, &state.width, &state.height);
    auto logical = logical_windows.find(id);
    if (logical != logical_windows.end()) {
        state.width = logical->second.width;
        state.height = logical->second.height;
        // In fullscreen the native position is the display's, so the place the game last set is
        // reported in its stead.
        if (logical->second.fullscreen) {
            state.x = logical->second.x;
            state.y = logical->second.y;
        }
    }
    const uint32_t flags = SDL_GetWindowFlags(window);
    state.shown = flags & SDL_WINDOW_SHOWN;
    state.minimized = flags & SDL_WINDOW_MINIMIZED;
    state.focused = flags & SDL_WINDOW_INPUT_FOCUS;
    return state;
}

// For callers outside a command; code already running in one uses host_window_state.
WindowState WindowHost::window_state(uint32_t id) {
    WindowState state;
    submit([&] { state = host_window_state(id); });
    return state;
}

} // namespace dravel
