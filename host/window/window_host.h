// The window host: the one way from the rest of the system to the host's windows, displays, events
// and OpenGL. Every such call runs on the main thread inside `loop`; other threads hand their work to
// it as commands, waited for (`submit`, `render`) or not (`enqueue`, `render_posted`).
#pragma once

#include "host/window/app_icon.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SDL_Window;
struct SDL_Cursor;
union SDL_Event;

namespace dravel {

class Renderer;

// A window's place and state as the window emulation reads it.
struct WindowState {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool shown = false;
    bool minimized = false;
    bool focused = false;
};

struct DisplaySize {
    int32_t width = 0;
    int32_t height = 0;
};

class WindowHost {
  public:
    // The window's position and size as the game set them.
    struct LogicalWindow {
        int32_t x = 0; // relative to the chosen display's origin
        int32_t y = 0;
        int32_t width = 0;
        int32_t height = 0;
        bool fullscreen = false;
    };

    // The most commands queued at once; admission waits for room beyond it.
    static constexpr size_t queue_limit = 64;

    WindowHost();
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Commands; never called on the main thread, whose loop has to run them.
    void submit(std::function<void()> fn);
    void enqueue(std::function<void()> fn);
    void render(uint32_t window, const std::function<void(Renderer&)>& fn);
    void render_posted(uint32_t window, std::function<void(Renderer&)> fn);

    // No further commands are admitted; the loop ends once the queue is empty. Idempotent.
    void finish();
    // The main thread's loop; shuts the host down when it ends, also when it fails.
    void loop();
    // The number of commands waiting for the loop.
    size_t queued() const;

    // Host commands of the windows, displays and cursor; each waits for the main thread.
    bool screen_saver();
    void screen_saver(bool enable);
    void load_arrow_cursor();
    bool hide_cursor();
    DisplaySize display_size();
    DisplaySize fullscreen_size();
    int32_t display_refresh_rate();
    uint32_t create_window(const std::string& title, int32_t x, int32_t y, int32_t width, int32_t height,
                           bool borderless, const std::vector<uint8_t>& icon_rgba, int32_t icon_width,
                           int32_t icon_height);
    void show_window(uint32_t id, bool show);
    void raise_window(uint32_t id);
    void position_window(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height);
    void destroy_window(uint32_t id);
    void erase_window(uint32_t id, uint32_t argb);
    void retire_surface(uint32_t id, uint32_t surface);
    void capture_next(uint32_t id, const std::string& path, bool scaled);
    WindowState window_state(uint32_t id);

    // Main thread only: inside a command or the event pump.
    void video();
    void select_display();
    void toggle_fullscreen(uint32_t id);
    static void window_origin(SDL_Window* window, int32_t& x, int32_t& y);
    WindowState host_window_state(uint32_t id);

    // Written by start-up before the first window exists.
    std::atomic<int32_t> min_display_width{0};
    std::atomic<int32_t> min_display_height{0};
    std::atomic<bool> hidpi{false};
    std::atomic<int32_t> display_setting{0}; // 1-based display number; 0 for none

  private:
    using Command = std::function<void(bool cancelled)>;

    void wake();
    void admit(std::unique_lock<std::mutex>& lock);
    void queue(std::unique_lock<std::mutex>& lock, Command command);
    void run_loop();
    void shutdown();
    void pump(const SDL_Event* first);
    Renderer& renderer_for(uint32_t window);
    SDL_Window* native_window(uint32_t id) const;

    std::mutex draw_mutex;

    mutable std::mutex command_mutex;
    std::condition_variable work_ready;
    std::condition_variable space_ready;
    std::exception_ptr async_failure;
    std::deque<Command> commands;
    bool finishing = false;
    bool video_ready = false;
    bool in_sdl_wait = false;
    std::atomic<bool> stopping{false};

    IconImage app_icon;
    bool displays_chosen = false;
    int32_t display_index = 0;
    int32_t display_x = 0;
    int32_t display_y = 0;
    SDL_Cursor* arrow_cursor = nullptr;
    bool arrow_failure_logged = false;
    std::map<uint32_t, SDL_Window*> windows;
    std::map<uint32_t, LogicalWindow> logical_windows;
    std::map<uint32_t, std::unique_ptr<Renderer>> renderers;
    int64_t last_pump = 0;
    bool pump_requested = false;
};

} // namespace dravel
