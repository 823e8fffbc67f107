// The strict start of the fixture (--stop-at-winmain: the images mapped and checked, the game module
// loaded, Startup bound, the DLLs initialised and the C runtime start-up run to WinMain) in process
// time, beside the process start itself: the same program ending at once on a rejected command
// line. Each run takes a fresh profile, as a first start does. The figure is the median of ten
// strict starts less the median of ten plain process starts; the goal is under 100 ms.
// A second row runs the strict start with a 50 MB Settings.cfg of short lines in the profile beside
// the same start with the installation's own; the goal is under 2 s more.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int runs = 10;

// Runs the program to its end with its output thrown away; returns its exit status and the
// processor time it used (user and system) in seconds.
double process_seconds(const std::vector<std::string>& arguments, int& status) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + arguments[0]);
    int wait_status = 0;
    struct rusage usage {};
    while (wait4(child, &wait_status, 0, &usage) < 0) {
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2] + values[(values.size() - 1) / 2]) / 2;
}

// The fixture's strict start with the profile given.
double strict_start_seconds(const std::string& profile, int& status) {
    return process_seconds({DRAVEL_NATIVE_FIXTURE, "--stop-at-winmain", "--assets",
                            DRAVEL_FIXTURE_INSTALLATION, "--profile", profile, "--game-module",
                            DRAVEL_FIXTURE_GAME_MODULE},
                           status);
}

void strict_start_beyond_process_start(benchmark::State& state) {
    std::string folder = (fs::temp_directory_path() / "dravel-bench-start-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    std::vector<double> strict, plain;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            const std::string profile = folder + "/profile-" + std::to_string(run);
            int status = 0;
            strict.push_back(strict_start_seconds(profile, status));
            if (status != 0) {
                state.SkipWithError("the strict start did not reach WinMain");
                break;
            }
            plain.push_back(process_seconds({DRAVEL_NATIVE_FIXTURE, "--stop-at-winmain"}, status));
            if (status != 2) {
                state.SkipWithError("the program did not refuse its command line");
                break;
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (strict.size() != size_t(runs) || plain.size() != size_t(runs)) return;
    const double beyond = median(strict) - median(plain);
    state.counters["strict_start_ms"] = median(strict) * 1e3;
    state.counters["process_start_ms"] = median(plain) * 1e3;
    state.counters["beyond_ms"] = beyond * 1e3;
    state.SetLabel(beyond < 0.1 ? "under the 100 ms goal" : "OVER the 100 ms goal");
}
BENCHMARK(strict_start_beyond_process_start)->Iterations(1)->Unit(benchmark::kMillisecond);

// A profile whose Settings.cfg is the installation's, followed, when long, by short lines up to 50 MB.
void write_profile(const std::string& profile, bool long_file) {
    fs::create_directories(profile);
    std::ifstream source(fs::path(DRAVEL_FIXTURE_INSTALLATION) / "Settings.cfg", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    if (long_file) {
        std::string chunk;
        for (int i = 0; i < 100000; ++i)
            chunk += 'K' + std::to_string(i) + ":" + std::to_string(i % 10) + "\n";
        while (text.size() < 50u * 1024 * 1024)
            text += chunk;
    }
    std::ofstream(fs::path(profile) / "Settings.cfg", std::ios::binary) << text;
}

void strict_start_with_a_50mb_settings_file(benchmark::State& state) {
    constexpr int long_runs = 3;
    std::string folder = (fs::temp_directory_path() / "dravel-bench-settings-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    std::vector<double> normal, long_file;
    for (auto _ : state) {
        for (int run = 0; run < long_runs && !state.error_occurred(); ++run) {
            for (const bool is_long : {false, true}) {
                const std::string profile =
                    folder + "/profile-" + std::to_string(run) + (is_long ? "-long" : "");
                write_profile(profile, is_long);
                int status = 0;
                const double seconds = strict_start_seconds(profile, status);
                if (status != 0) {
                    state.SkipWithError("the strict start did not reach WinMain");
                    break;
                }
                (is_long ? long_file : normal).push_back(seconds);
                fs::remove_all(profile);
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (normal.size() != size_t(long_runs) || long_file.size() != size_t(long_runs)) return;
    const double more = median(long_file) - median(normal);
    state.counters["normal_settings_ms"] = median(normal) * 1e3;
    state.counters["50mb_settings_ms"] = median(long_file) * 1e3;
    state.counters["more_ms"] = more * 1e3;
    state.SetLabel(more < 2 ? "under the 2 s goal" : "OVER the 2 s goal");
}
BENCHMARK(strict_start_with_a_50mb_settings_file)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
