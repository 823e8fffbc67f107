// The strict start of the fixture (--stop-at-winmain: the images mapped and checked, the game module
// loaded, Startup bound, the DLLs initialised and the C runtime start-up run to WinMain) in process
// time, beside the process start itself: the same program ending at once on a rejected command
// line. Each run takes a fresh profile, as a first start does. The figure is the median of ten
// strict starts less the median of ten plain process starts; the goal is under 100 ms.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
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
            strict.push_back(process_seconds({DRAVEL_NATIVE_FIXTURE, "--stop-at-winmain", "--assets",
                                              DRAVEL_FIXTURE_INSTALLATION, "--profile", profile,
                                              "--game-module", DRAVEL_FIXTURE_GAME_MODULE},
                                             status));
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

} // namespace

BENCHMARK_MAIN();
