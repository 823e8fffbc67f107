// The launcher's processor use while it waits for the user and while a build runs: processor time per
// second of its frame loop with its real sleeps (goal: within 1.5x of a bare SDL loop that shows the
// backdrop with the same sleeps, measured in the same run). And the settings page scrolled one wheel
// step a frame, without sleeps: after the first pass over the page no texture is made (counted), and a
// frame stays within 1.3x of a still frame of the same page. Needs a display (scripts/with-display).
#include "fixtures/test_support.h"
#include "launcher/app/launcher_app.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// One second of frames; the figure is processor milliseconds per second of wall time.
template <typename Frame> void one_second(benchmark::State& state, Frame&& frame) {
    double busy = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = process_seconds(), wall0 = wall_seconds();
        while (wall_seconds() - wall0 < 1.0)
            frame();
        busy += process_seconds() - cpu0;
        wall += wall_seconds() - wall0;
    }
    state.counters["cpu_ms_per_s"] = 1000 * busy / wall;
}

struct Fixture {
    Fixture() {
        fs::create_directories(folder.path() / "home");
        fs::create_directories(folder.path() / "source" / "tools" / "launcher");
        fs::copy_file(FIXTURE_BUILD_TOOL, folder.path() / "source" / "tools" / "launcher" / "build_game.py");
        std::ofstream(folder.path() / "source" / "recipe.json.gz")
            << "{\"variant\": \"gated\", \"module\": \"" << FIXTURE_MODULE << "\"}";
        setenv("HOME", (folder.path() / "home").c_str(), 1);
        setenv("DRAVEL_PROFILE", (folder.path() / "profile").c_str(), 1);
        setenv("DRAVEL_AMBER_DIR", FIXTURE_INSTALLATION, 1);
        setenv("DRAVEL_LAUNCHER_ROOT", (folder.path() / "source").c_str(), 1);
        setenv("DRAVEL_LAUNCHER_PYTHON", "python3", 1);
    }
    ~Fixture() {
        std::ofstream(folder.path() / "game-module" / "go"); // lets a gated build end
    }
    dravel::fixtures::TemporaryFolder folder{"dravel-bench-launcher"};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_bare_sdl_loop(benchmark::State& state) {
    fixture();
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Window* window =
        SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, 0);
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    SDL_RenderSetLogicalSize(renderer, 800, 600);
    std::vector<uint32_t> pixels(800 * 600, 0xFF172022);
    SDL_Texture* texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 800, 600);
    SDL_UpdateTexture(texture, nullptr, pixels.data(), 800 * 4);
    const int sleep = int(state.range(0));
    one_second(state, [&] {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        SDL_Delay(Uint32(sleep));
    });
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

void BM_launcher_idle(benchmark::State& state) {
    fixture();
    auto app = std::make_unique<dravel::launcher::LauncherApp>("/proc/self/exe");
    one_second(state, [&] { app->frame(); });
}

void BM_launcher_building(benchmark::State& state) {
    fixture();
    auto app = std::make_unique<dravel::launcher::LauncherApp>("/proc/self/exe");
    app->frame();
    dravel::launcher::start_build(app->build, app->context, app->paths);
    one_second(state, [&] { app->frame(); });
    std::ofstream(fs::path(app->paths.module_directory) / "go");
}

std::unique_ptr<dravel::launcher::LauncherApp> settings_app() {
    auto app = std::make_unique<dravel::launcher::LauncherApp>("/proc/self/exe");
    app->sleep = [](int) {};
    app->page = 1;
    app->frame();
    return app;
}

void BM_settings_still(benchmark::State& state) {
    fixture();
    auto app = settings_app();
    for (auto _ : state)
        app->frame();
}

void BM_settings_scrolling(benchmark::State& state) {
    fixture();
    auto app = settings_app();
    int direction = -1; // down first
    auto scrolled_frame = [&] {
        SDL_Event event{};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = direction;
        SDL_PushEvent(&event);
        app->frame();
        const int most = app->content_height - 446;
        if (app->scroll >= most) direction = 1;
        if (app->scroll <= 0) direction = -1;
    };
    // The first pass, down and back up, makes what the page needs.
    do
        scrolled_frame();
    while (direction == -1);
    do
        scrolled_frame();
    while (direction == 1);
    const uint64_t made = app->ui->textures_made();
    for (auto _ : state)
        scrolled_frame();
    state.counters["textures_made_after_first_pass"] = double(app->ui->textures_made() - made);
}

} // namespace

BENCHMARK(BM_settings_still);
BENCHMARK(BM_settings_scrolling);
BENCHMARK(BM_bare_sdl_loop)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_launcher_idle)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_bare_sdl_loop)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_launcher_building)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
