// The window host: the one way from the rest of the system to the host's windows, displays, events
// and OpenGL. Every such call runs on the main thread inside `loop`; other threads hand their work to
// it as commands, waited for (`submit`, `render`) or not (`enqueue`, `render_posted`).
#pragma once

#include "host/input/host_event.h"
#include "host/render/draw_batch.h"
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

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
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

    // Appends one draw to the window's pending batch: `fill` (called as fill(DrawBatch&), with the
    // draw mutex held) appends the draw's state, vertices, indices, raw bytes and item. The batch
    // goes to the main thread when the draws move to another window and when it is full; submit and
    // render_posted send it before their own commands.
    template <class Fill> void draw(uint32_t window, Fill&& fill) {
        std::lock_guard lock(draw_mutex);
        if (window != batch_window) {
            flush_draws();
            batch_window = window;
        }
        fill(pending);
        if (pending.full()) flush_draws();
    }
    // Sends the pending batch to its window's renderer, unless it holds no item; the caller holds
    // the draw mutex.
    void flush_draws();

    // Before the loop runs: makes each window's renderer with `factory` instead of OpenGL's.
    void set_renderer_factory(std::function<std::unique_ptr<Renderer>(SDL_Window*)> factory);

    // No further commands are admitted; the loop ends once the queue is empty. Idempotent.
    void finish();
    // The loop ends at its next turn, as when it stops for a reason of its own: what is queued is
    // cancelled and every command from then on throws HostStopped. From any thread; the run's stop
    // on a terminating signal.
    void stop();
    // The main thread's loop; shuts the host down when it ends, also when it fails.
    void loop();
    // The number of commands waiting for the loop.
    size_t queued() const;
    // False once the loop has stopped: every command from then on throws HostStopped.
    bool running() const { return !stopping.load(std::memory_order_acquire); }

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

    // The audio device. Starting, opening and closing are commands; queueing, asking what is
    // still queued and clearing the queue are called directly from any thread.
    std::string start_audio();
    void stop_audio();
    uint32_t open_audio(uint32_t frequency, std::string& error);
    void close_audio(uint32_t device);
    int32_t queue_audio(uint32_t device, const void* data, uint32_t bytes);
    uint32_t queued_audio(uint32_t device);
    void clear_audio(uint32_t device);

    // Host input, taken by the window emulation one event at a time.
    bool take_event(HostEvent& out);
    InputState input_state();
    // Called after each queued event, outside the host's locks. Once a new notifier (or none) is set,
    // the old one is not running and never runs again: its owner may go.
    void set_event_notifier(std::function<void()> fn);
    // Sees focus losses, buttons, keys and wheel steps before they are queued, with the host's lock
    // held; true swallows a key event.
    void set_input_observer(std::function<bool(const HostEvent&)> fn);
    // The pointer relative to the chosen display.
    ScreenPoint global_mouse();
    // Moves the logical cursor (not the host's pointer) to a place relative to the chosen display.
    void set_cursor_pos(int32_t x, int32_t y);
    // The window a cursor move goes over and its state: the mouse's window, or the first one left when
    // that one is gone; 0 when no window is left.
    uint32_t cursor_window(WindowState& state);

    // The game controller, and input that controller play injects into the same queue.
    void enable_gamepad();
    GamepadState gamepad_state();
    void pad_pointer(int32_t x, int32_t y);
    void pad_button(int32_t button, bool pressed);
    void pad_key(int32_t key, bool pressed);
    void pad_wheel(int32_t notches);
    // A key press that releases itself after the delay.
    void pad_key_tap(int32_t key, int32_t milliseconds);

    // The most host events queued at once; the oldest give way.
    static constexpr size_t event_limit = 256;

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
    void handle(const SDL_Event& event);
    void map_mouse(HostEvent& event);
    void queue_event(HostEvent event, std::function<void()>& notifier);
    void drop_oldest_if_full();
    uint32_t first_window();
    void gamepad_event(const SDL_Event& event);
    void deliver_pad(HostEvent event);
    void release_taps();
    Renderer& renderer_for(uint32_t window);
    void recycle(std::shared_ptr<DrawBatch> batch);
    SDL_Window* native_window(uint32_t id) const;

    // The game thread's draws and the main thread's queue handling keep to cache lines of their own.
    alignas(64) std::mutex draw_mutex;
    uint32_t batch_window = 0;
    DrawBatch pending;
    // Drawn batches whose lists keep their room for the next ones: handed back by the main thread,
    // taken by a flush. Its mutex is taken alone, or under the draw mutex.
    std::mutex spare_mutex;
    std::vector<std::shared_ptr<DrawBatch>> spare_batches;

    alignas(64) mutable std::mutex command_mutex;
    std::condition_variable work_ready;
    std::condition_variable space_ready;
    std::exception_ptr async_failure;
    std::deque<Command> commands;
    bool finishing = false;
    bool stop_requested = false;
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
    bool swallow_return = false;
    WheelNotches wheel;
    std::map<uint32_t, std::unique_ptr<Renderer>> renderers;
    std::function<std::unique_ptr<Renderer>(SDL_Window*)> renderer_factory;
    std::deque<HostEvent> events;
    bool queue_full_logged = false;
    InputState input;
    std::map<uint32_t, VirtualCursor> cursors;
    int64_t last_pump = 0;
    bool pump_requested = false;
    // The notifier the host calls; it runs the owner's function under the guard's lock, so that
    // set_event_notifier can wait for a call in flight.
    struct NotifierGuard {
        std::mutex mutex;
        std::function<void()> fn;
    };
    std::shared_ptr<NotifierGuard> notifier_guard;
    std::function<void()> event_notifier;
    std::function<bool(const HostEvent&)> input_observer;
    bool gamepad_enabled = false;
    int32_t controller = -1; // SDL joystick instance id of the controller `gamepad` describes
    GamepadState gamepad;
    std::vector<KeyTap> key_taps;
};

} // namespace dravel
