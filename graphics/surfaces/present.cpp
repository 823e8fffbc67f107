// What happens when a frame reaches the screen: the game writes its primary surface, by the CPU or
// by a blit of the rendered frame. Every such write is a present: the statistics, the per-present
// hook through which the add-ons take their turn, and the picture put into the window, in HD mode
// as an inset of the game's 1024 x 768 screens when the game module asks for one.
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace dravel {

namespace {

// Turns a write to the primary surface into a picture in the window. present_surface lets writes
// to other surfaces pass, then runs present_begin, posts the drawing to the host and closes with
// present_end. The first half takes the periodic counts, runs the hook and settles the inset; the
// second reports that inset to the game, the callback and the trace. The inset state lives between
// presents: a request word in guest memory starts it, and a write to an offscreen surface ends it
// at a later present.
constexpr uint32_t primary_caps = 0x200;

// Looks at the first character alone: "1" and "10" switch the option on, while "true", an empty
// value or an unset variable leave it off.
bool first_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '1';
}

// A statistics line to its sink, else to standard error.
void say(const std::function<void(const std::string&)>& sink, const char* line) {
    if (sink)
        sink(line);
    else
        std::fputs(line, stderr);
}

// Seconds and nanoseconds are joined in 64 bits, so 2 s and 5 ns give 2000000005.
uint64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

} // namespace

// Callers may pass a surface of any kind after writing it; those without the primary bit return
// before anything is counted.
void DirectDraw::present_surface(uint32_t id, const char* reason) {
    const Surface& s = surface(id);
    if (!(s.caps & primary_caps)) return;
    ensure_gpu(id);
    const uint32_t window = s.window;
    const Inset inset = present_begin(window);
    WindowHost* window_host = host;
    // The callback takes copies of the ids, the host pointer and the inset, so it depends on
    // neither this object nor this stack frame. It reads the window's place and size itself when
    // it draws.
    host->render_posted(window, [window_host, window, id, inset](Renderer& renderer) {
        const WindowState state = window_host->host_window_state(window);
        // A negative size is raised to 0 before the conversion, since -1 would otherwise become
        // 4294967295.
        present_inset(renderer, id, state.x, state.y, uint32_t(std::max(state.width, 0)),
                      uint32_t(std::max(state.height, 0)), inset);
    });
    present_end(reason, inset);
}

// The hook runs before next_inset, so a request written to the inset word during the hook already
// counts for this present.
DirectDraw::Inset DirectDraw::present_begin(uint32_t window) {
    hd_present();
    if (present_hook) present_hook(window);
    Inset inset;
    if (next_inset()) {
        const WindowState state = host->window_state(window);
        inset = inset_view(state.width, state.height);
    }
    inset_backdrop(window, inset);
    return inset;
}

void DirectDraw::present_end(const char* reason, const Inset& inset) {
    shown_inset(inset);
    if (inset_callback) inset_callback(inset.on, inset.view);
    trace_inset(reason, inset);
}

// Counts the present and prints whichever statistics are due. The counters run on different
// periods: 600 presents for skinning, 300 for the draw and HD lines.
void DirectDraw::hd_present() {
    ++presents;
    if (gpu_skin && presents % 600 == 0) {
        for (const std::string& line : gpu_skin->take_statistics(600))
            say(stats_log, line.c_str());
        GpuSkin::report_traps();
    }
    perf_log();
    // A negative value means the environment has not been read yet; after this line it is 0 or 1
    // and stays so for later presents.
    if (draw_stats_on < 0) draw_stats_on = first_is_one("DRAVEL_DRAW_STATS") ? 1 : 0;
    if (draw_stats_on == 1 && presents % 300 == 0) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "DRAW_STATS per frame: %.0f draw calls, %.0f texture changes, %.0f state changes\n",
                      double(draw_calls) / 300, double(texture_changes) / 300, double(state_changes) / 300);
        // Zeroed with each report, so that dividing by 300 gives an average for the last 300
        // presents and not for the whole run.
        draw_calls = texture_changes = state_changes = 0;
        say(stats_log, line);
    }
    // The texture pack's turn: identified textures and the replacements that became ready.
    texture_path.present();
    if (render_scale < 2 && !texture_path.pack) return;
    // hd_presents advances only on presents that get past the test above, so it can lag behind
    // presents.
    if (++hd_presents % 300 != 0) return;
    const TexturePath::Counters& c = texture_path.counters;
    const std::array<uint64_t, 6> now = {scaled_reads, scaled_uploads, c.replaced,
                                         c.deferred,   c.rejected,     c.reverted};
    // These counters are never reset here; the difference from the last snapshot gives the period.
    // With 1200 now and 900 in the snapshot the line shows 300.
    auto last300 = [&](size_t i) { return static_cast<unsigned long long>(now[i] - hd_snapshot[i]); };
    char line[320];
    std::snprintf(
        line, sizeof line,
        "DRAVEL_HD presents=%llu scale=%u last300: scaled_reads=%llu scaled_uploads=%llu replaced=%llu "
        "deferred=%llu rejected=%llu reverted=%llu pending=%zu\n",
        static_cast<unsigned long long>(hd_presents), render_scale, last300(0), last300(1), last300(2),
        last300(3), last300(4), last300(5), texture_path.pending_replacements.size());
    say(stats_log, line);
    texture_path.print_stats(stats_log);
    hd_snapshot = now;
}

// Prints about one line a second. The first present only sets the baseline; later ones return
// until a full second has passed since it.
void DirectDraw::perf_log() {
    if (perf_on < 0) perf_on = first_is_one("DRAVEL_PERF_LOG") ? 1 : 0;
    if (perf_on != 1) return;
    const uint64_t now = perf_clock ? perf_clock() : clock_ns(CLOCK_MONOTONIC);
    const uint64_t cpu = perf_cpu_clock ? perf_cpu_clock() : clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t n = perf_frames++;
    if (n == 0) {
        perf_cpu_start = cpu;
        perf_time_start = now;
        perf_draws_start = perf_draws;
        return;
    }
    if (now - perf_time_start < 1000000000u) return;
    const double seconds = double(now - perf_time_start) / 1e9;
    const double busy = double(cpu - perf_cpu_start);
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    char line[192];
    // Busy time is in nanoseconds: over 60 frames in 1 s, 300000000 gives 5.00 ms a frame and 30%
    // busy.
    std::snprintf(line, sizeof line, "PERF %s fps=%.1f game_cpu_ms=%.2f game_busy=%.0f%% draws=%.0f\n", clock,
                  double(n) / seconds, busy / 1e6 / double(n), busy / 1e7 / seconds,
                  double(perf_draws - perf_draws_start) / double(n));
    perf_cpu_start = cpu;
    perf_time_start = now;
    perf_draws_start = perf_draws;
    // This present is the new baseline, so the count restarts at 1 and the next present reads n as
    // 1, one frame after it.
    perf_frames = 1;
    say(stats_log, line);
}

// Takes the game's request and says whether this present shows an inset. Without a new request the
// last inset goes on until an offscreen surface has been written.
bool DirectDraw::next_inset() {
    inset_request = 0;
    if (inset_word) {
        Memory& memory = *control.memory;
        const uint32_t v = memory.load32(inset_word);
        if (v) {
            // Cleared once read, so one request is taken by one present.
            memory.store32(inset_word, 0);
            inset_request = v;
            // The high half asks for centring, bits 8 to 15 name the screen: 0x00010400 gives
            // centred and screen 0x04. A value with an empty low half is kept for the trace but
            // starts no inset.
            if (v & 0xFFFF) {
                inset_centred = (v >> 16) != 0;
                inset_screen = (v >> 8) & 0xFF;
                inset_active = true;
                offscreen_written = false;
                inset_fresh = true;
                return true;
            }
        }
    }
    inset_active = inset_active && !offscreen_written;
    offscreen_written = false;
    inset_fresh = false;
    return inset_active;
}

// Fits a 1024 x 768 part of the surface into the window with its proportions kept. A window
// smaller than that in either direction gets no inset.
DirectDraw::Inset DirectDraw::inset_view(int32_t width, int32_t height) const {
    Inset inset;
    if (width < 1024 || height < 768) return inset;
    inset.on = true;
    // Side panels need at least one column each: an HD width of 1026 or more at a height of 768.
    const int32_t c = side_width();
    const bool panels = c >= 1 && (inset_screen & 0x0C) && !(inset_screen & 0x33);
    InsetView& view = inset.view;
    view.source_x = inset_centred ? (width - 1024) / 2 : panels ? c : 0;
    const uint64_t w = uint64_t(width), h = uint64_t(height);
    // Both divisions round to the nearest pixel. 1920 x 1080 is too wide, so it gives 1440 x 1080
    // at x 240; 1280 x 1024 gives 1280 x 960 at y 32.
    uint64_t fitted_width = w, fitted_height = (w * 768 + 512) / 1024;
    if (w * 768 > h * 1024) {
        fitted_width = (h * 1024 + 256) / 768;
        fitted_height = h;
    }
    view.width = int32_t(std::min(w, fitted_width));
    view.height = int32_t(std::min(h, fitted_height));
    view.x = (width - view.width) / 2;
    view.y = (height - view.height) / 2;
    view.scaled = view.width != 1024 || view.height != 768;
    view.source_width = 1024;
    view.source_height = 768;
    inset.side = panels && !inset_centred ? c : 0;
    inset.window_width = uint32_t(width);
    inset.window_height = uint32_t(height);
    return inset;
}

// The source part starts at row 0 of the window's area and is moved sideways by source_x; without
// an inset the whole area is presented and the view arguments are zero.
void DirectDraw::present_inset(Renderer& renderer, uint32_t surface, int32_t x, int32_t y, uint32_t width,
                               uint32_t height, const Inset& inset) {
    if (!inset.on) return renderer.present(surface, x, y, width, height, 0, 0, 0, 0, 0, 0, nullptr);
    const InsetView& v = inset.view;
    renderer.present(surface, x + v.source_x, y, uint32_t(v.source_width), uint32_t(v.source_height), width,
                     height, v.x, v.y, uint32_t(v.width), uint32_t(v.height),
                     inset.backdrop.surface ? &inset.backdrop : nullptr);
}

// Answers in the word after the request: 0 for no inset, 3 with side panels, 2 for a screen with
// bit 0x20, 1 for the rest.
void DirectDraw::shown_inset(const Inset& inset) {
    if (!inset_word) return;
    const uint32_t state = !inset.on ? 0 : inset.side ? 3 : (inset_screen & 0x20) ? 2 : 1;
    control.memory->store32(inset_word + 4, state);
}

void DirectDraw::trace_inset(const char* reason, const Inset& inset) {
    // Numbered even when no trace is attached, so a trace switched on later still shows the true
    // count of presents.
    ++inset_traces;
    if (!inset_trace) {
        inset_scenes = 0;
        return;
    }
    char line[224];
    std::snprintf(
        line, sizeof line,
        "INSET_TRACE %llu %s raised=%#x on=%d fresh=%d screen=%#x centred=%d canvas=%d backdrop=%zu "
        "scenes=%u",
        static_cast<unsigned long long>(inset_traces), reason, inset_request, int(inset.on), int(inset_fresh),
        inset_screen, int(inset_centred), inset.side, size_t(current_backdrop), uint32_t(inset_scenes));
    inset_request = 0;
    inset_scenes = 0;
    inset_trace(line);
}

} // namespace dravel
