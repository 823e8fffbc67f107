// The command queue and the main thread's loop. Exactly one command runs per turn; while commands
// keep coming, events are pumped after one whenever 2 ms have passed, and an idle loop sleeps in
// SDL's event wait, from which an SDL event and a wake-up both release it. Before SDL video is
// started the loop never calls SDL and sleeps on its condition variable instead.
#include "host/window/window_host.h"

#include "host/render/renderer.h"
#include "host/window/host_clock.h"
#include "runtime/errors.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

namespace dravel {

namespace {

constexpr uint32_t wake_event_type = 0x8000; // SDL_USEREVENT
constexpr auto command_linger = std::chrono::microseconds(500);
constexpr int64_t pump_interval_ns = 2'000'000;
constexpr int idle_wait_ms = 20;

[[noreturn]] void rethrow_taken(std::exception_ptr& failure) {
    std::exception_ptr taken = std::exchange(failure, nullptr);
    std::rethrow_exception(taken);
}

} // namespace

WindowHost::WindowHost() = default;

WindowHost::~WindowHost() {
    const size_t window_count = windows.size();
    const size_t renderer_count = renderers.size();
    // Each renderer deletes its GL context, which needs the window it was made for.
    renderers.clear();
    for (const auto& [id, window] : windows)
        SDL_DestroyWindow(window);
    windows.clear();
    const bool cursor_freed = arrow_cursor != nullptr;
    if (arrow_cursor) SDL_FreeCursor(arrow_cursor);
    arrow_cursor = nullptr;
    const bool quit = video_ready;
    if (video_ready) SDL_Quit();
    std::fprintf(
        stderr, "SDL_TEARDOWN windows_destroyed=%zu contexts_destroyed=%zu cursor_destroyed=%u SDL_quit=%u\n",
        window_count, renderer_count, cursor_freed ? 1u : 0u, quit ? 1u : 0u);
}

void WindowHost::wake() {
    if (video_ready && in_sdl_wait) {
        SDL_Event event{};
        event.type = wake_event_type;
        // 0 means an event filter dropped it: the wait would not return either.
        if (SDL_PushEvent(&event) < 1) throw GuestFault("cannot wake SDL host");
    } else {
        work_ready.notify_one();
    }
}

void WindowHost::admit(std::unique_lock<std::mutex>& lock) {
    if (!stopping.load(std::memory_order_acquire))
        space_ready.wait(lock, [this] {
            return finishing || commands.size() < queue_limit || stopping.load(std::memory_order_acquire);
        });
    if (stopping.load(std::memory_order_acquire)) throw HostStopped();
    if (finishing) throw GuestFault("invalid host command queue submission");
    if (async_failure) rethrow_taken(async_failure);
}

// Appends the command and wakes the loop. A wake-up that fails takes the command back out first:
// the caller reports the failure and never waits for it, and a command left behind could still run
// with references to the caller's frame.
void WindowHost::queue(std::unique_lock<std::mutex>&, Command command) {
    commands.push_back(std::move(command));
    try {
        wake();
    } catch (...) {
        commands.pop_back();
        throw;
    }
}

namespace {

// What a waited command hands back. The failure passes whole to the waiting thread: the loop lets
// go of it (its own handler included) before it says the command is done, and the waiter takes it
// out under the lock, so that the thread that rethrows a failure is the one that frees it. With a
// promise, the loop's last reference could go after the waiter had read it; their reference counts
// live where the thread sanitizer cannot see them, so that the two threads had no order it knew of.
struct Outcome {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::exception_ptr failure;

    void finish(std::exception_ptr failed) {
        {
            std::lock_guard lock(mutex);
            failure = std::move(failed);
            done = true;
        }
        ready.notify_one();
    }
    std::exception_ptr wait() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return done; });
        return std::exchange(failure, nullptr);
    }
};

} // namespace

void WindowHost::submit(std::function<void()> fn) {
    auto outcome = std::make_shared<Outcome>();
    {
        // The draw mutex comes first; the pending draw batch is flushed under it.
        std::lock_guard draw(draw_mutex);
        flush_draws();
        std::unique_lock lock(command_mutex);
        admit(lock);
        queue(lock, [fn = std::move(fn), outcome](bool cancelled) {
            std::exception_ptr failure;
            if (cancelled) {
                failure = std::make_exception_ptr(HostStopped());
            } else {
                try {
                    fn();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            outcome->finish(std::move(failure));
        });
    }
    if (std::exception_ptr failure = outcome->wait()) std::rethrow_exception(failure);
    std::unique_lock lock(command_mutex);
    if (async_failure) rethrow_taken(async_failure);
}

void WindowHost::enqueue(std::function<void()> fn) {
    std::unique_lock lock(command_mutex);
    admit(lock);
    queue(lock, [this, fn = std::move(fn)](bool cancelled) {
        if (cancelled) return;
        std::exception_ptr failure;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) return;
        // Outside the handler, so that the caller that takes it holds the only reference. The
        // first failure waits for the next caller; later ones are dropped while it waits.
        std::lock_guard held(command_mutex);
        if (!async_failure) async_failure = std::move(failure);
    });
}

void WindowHost::render(uint32_t window, const std::function<void(Renderer&)>& fn) {
    submit([this, window, &fn] { fn(renderer_for(window)); });
}

void WindowHost::render_posted(uint32_t window, std::function<void(Renderer&)> fn) {
    std::lock_guard draw(draw_mutex);
    flush_draws();
    enqueue([this, window, fn = std::move(fn)] { fn(renderer_for(window)); });
}

void WindowHost::flush_draws() {
    if (pending.items.empty()) return;
    std::shared_ptr<DrawBatch> batch;
    {
        std::lock_guard lock(spare_mutex);
        if (!spare_batches.empty()) {
            batch = std::move(spare_batches.back());
            spare_batches.pop_back();
        }
    }
    if (!batch) batch = std::make_shared<DrawBatch>();
    // The spare is empty, as a reset leaves a batch; its lists keep the room they had.
    std::swap(*batch, pending);
    // Steady frames append without growing the lists again.
    pending.states.reserve(batch->states.size());
    pending.items.reserve(batch->items.size());
    pending.vertices.reserve(batch->vertices.size());
    pending.indices.reserve(batch->indices.size());
    pending.raw.reserve(batch->raw.size());
    enqueue([this, window = batch_window, batch = std::move(batch)]() mutable {
        Renderer& renderer = renderer_for(window);
        expand_raw_vertices(*batch);
        renderer.draw(*batch);
        recycle(std::move(batch));
    });
}

// Empties a drawn batch to the values a reset gives and keeps it for a later flush.
void WindowHost::recycle(std::shared_ptr<DrawBatch> batch) {
    constexpr size_t most_spares = 4;
    DrawBatch& b = *batch;
    b.lit_ground = 0;
    const float view[4] = {1, 1, 0, 0};
    std::copy(view, view + 4, b.ground_view);
    for (auto& corner : b.ground_corners)
        corner[0] = corner[1] = 0;
    // The rarely used lists start without room, as after a reset.
    b.light_palette = {};
    b.ground_lights = {};
    b.mesh_ranges = {};
    b.skin_rows = {};
    b.states.clear();
    b.items.clear();
    b.vertices.clear();
    b.indices.clear();
    b.raw.clear();
    std::lock_guard lock(spare_mutex);
    if (spare_batches.size() < most_spares) spare_batches.push_back(std::move(batch));
}

void WindowHost::set_renderer_factory(std::function<std::unique_ptr<Renderer>(SDL_Window*)> factory) {
    renderer_factory = std::move(factory);
}

Renderer& WindowHost::renderer_for(uint32_t window) {
    auto found = windows.find(window);
    if (found == windows.end()) throw GuestFault("unknown renderer window");
    auto renderer = renderers.find(window);
    if (renderer == renderers.end())
        renderer = renderers
                       .emplace(window, renderer_factory ? renderer_factory(found->second)
                                                         : make_renderer(found->second))
                       .first;
    return *renderer->second;
}

size_t WindowHost::queued() const {
    std::lock_guard lock(command_mutex);
    return commands.size();
}

void WindowHost::finish() {
    std::lock_guard lock(command_mutex);
    finishing = true;
    space_ready.notify_all();
    wake();
}

void WindowHost::stop() {
    std::lock_guard lock(command_mutex);
    stop_requested = true;
    try {
        wake();
    } catch (const GuestFault&) {
        // The loop's idle wait ends within its 20 ms anyway.
    }
}

void WindowHost::run_loop() {
    bool ran_command = false;
    for (;;) {
        release_taps();
        Command command;
        {
            std::unique_lock lock(command_mutex);
            auto ready = [this] { return !commands.empty() || finishing || stop_requested; };
            if (!video_ready)
                work_ready.wait(lock, ready);
            else if (commands.empty() && ran_command && !finishing)
                work_ready.wait_for(lock, command_linger, ready);
            if (stop_requested) return;
            if (!commands.empty()) {
                command = std::move(commands.front());
                commands.pop_front();
                space_ready.notify_all();
            } else if (finishing) {
                return;
            } else {
                in_sdl_wait = true;
            }
        }
        if (command) {
            command(false);
            if (video_ready) {
                const int64_t now = steady_ns();
                if (pump_requested || now - last_pump >= pump_interval_ns) {
                    pump_requested = false;
                    last_pump = now;
                    pump(nullptr);
                }
            }
            ran_command = true;
            continue;
        }
        SDL_Event event;
        const int waited = SDL_WaitEventTimeout(&event, idle_wait_ms);
        {
            std::lock_guard lock(command_mutex);
            in_sdl_wait = false;
        }
        if (waited < 0) {
            std::fprintf(stderr, "SDL event wait failed: %s\n", SDL_GetError());
            return;
        }
        if (waited > 0) pump(&event);
        ran_command = false;
    }
}

void WindowHost::shutdown() {
    std::deque<Command> cancelled;
    std::function<void()> notifier;
    {
        std::lock_guard lock(command_mutex);
        stopping.store(true, std::memory_order_release);
        cancelled.swap(commands);
        space_ready.notify_all();
        if (!finishing) notifier = event_notifier;
    }
    for (Command& command : cancelled)
        command(true);
    // A guest thread waiting for input wakes up and meets the stop.
    if (notifier) notifier();
}

void WindowHost::loop() {
    try {
        run_loop();
    } catch (...) {
        shutdown();
        throw;
    }
    shutdown();
}

} // namespace dravel
