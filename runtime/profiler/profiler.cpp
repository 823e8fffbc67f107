/*
 * Turns one signal into one report file. The starting call reads the environment, installs the
 * handler and detaches a thread, which shares only an atomic flag with the handler. Once that flag
 * is set, the thread samples for the chosen time, builds the report in memory and hands it over in
 * one piece.
 */
#include "runtime/profiler/profiler.h"

#include "platform/replace_file.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace dravel {

namespace profiler {

std::atomic<bool> requested{false};

// Only stores to an atomic, since a signal can interrupt code that holds a lock; run() polls the
// flag rather than being woken.
void on_signal(int) {
    requested.store(true);
}

std::optional<double> parse_seconds(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    // Blanks after the number are passed over, other text is not: "8 " gives 8, "8s" gives none;
    // 600 passes, 601 does not.
    if (end == text || !end || *end || !std::isfinite(value) || value < 0 || value > profile_longest_seconds)
        return std::nullopt;
    return value;
}

std::optional<Settings> settings_from_environment() {
    const char* path = std::getenv("DRAVEL_PROFILE");
    if (!path || !*path) return std::nullopt;
    Settings settings;
    settings.path = path;
    if (const char* given = std::getenv("DRAVEL_PROFILE_SECONDS")) {
        if (auto parsed = parse_seconds(given))
            settings.seconds = *parsed;
        else {
            char line[160];
            std::snprintf(line, sizeof line,
                          "DRAVEL_PROFILE_SECONDS=%.60s not understood (seconds from 0 to %g): %g\n", given,
                          profile_longest_seconds, profile_default_seconds);
            settings.message = line;
        }
    }
    return settings;
}

void run(const std::string& path, double seconds) {
    while (!requested.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProfileRun samples = sample_for(seconds);
    // Replaced whole: a report cut short (a full disk) would pass for a short run, and one that is
    // not written at all must not be announced as done.
    char* text = nullptr;
    size_t size = 0;
    int failure = 0;
    if (FILE* out = ::open_memstream(&text, &size)) {
        write_report(out, samples, seconds);
        // Closing flushes the stream and settles text and size, so a lack of memory may show only
        // here; ENOMEM keeps failure nonzero if errno is 0.
        if (std::fclose(out) != 0) failure = errno ? errno : ENOMEM;
    } else {
        failure = errno ? errno : ENOMEM;
    }
    if (!failure) failure = replace_whole_file(path, std::string_view(text, size));
    std::free(text);
    if (failure)
        std::fprintf(stderr, "PROFILE_FAILED path=%s reason=%s\n", path.c_str(), std::strerror(failure));
    else
        std::fprintf(stderr, "PROFILE_DONE %s ticks=%u samples=%zu\n", path.c_str(), samples.ticks,
                     samples.samples.size());
}

} // namespace profiler

bool start_profiler() {
    static std::atomic<bool> started{false};
    const auto settings = profiler::settings_from_environment();
    // Settings are tested first, so a call without a path leaves started unset for a later one.
    if (!settings || started.exchange(true)) return false;
    if (!settings->message.empty()) std::fputs(settings->message.c_str(), stderr);
    ::signal(SIGUSR1, profiler::on_signal);
    // The thread holds its own copies of both arguments, as it outlives settings.
    std::thread(profiler::run, settings->path, settings->seconds).detach();
    return true;
}

} // namespace dravel
