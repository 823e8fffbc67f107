// The sampling profiler of the windowed start. With DRAVEL_PROFILE naming an output file it waits,
// idle, until the process receives SIGUSR1; then, for DRAVEL_PROFILE_SECONDS (8 by default), it
// samples every running thread of the process every 500 microseconds: the host call stack, and for
// threads that run guest code the guest instruction being run and the guest return addresses found
// on the guest stack. At the end it writes a text report for offline symbolisation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace dravel {

inline constexpr int profile_host_frames = 24;
inline constexpr int profile_guest_addresses = 16;
inline constexpr size_t profile_samples_per_tick = 64;
inline constexpr double profile_default_seconds = 8;
inline constexpr double profile_longest_seconds = 600;

// One sampled thread at one tick.
struct ProfileSample {
    uint64_t thread = 0;     // the host thread's system-wide id
    int32_t host_count = 0;  // 2 to 24
    int32_t guest_count = 0; // 0 to 16
    // [0] the program counter, [1] the link register where calls return through one (AArch64), else
    // the word at the stack pointer (x86-64): the caller of a leaf function that has no frame, and
    // of any function at its first instruction. Then return addresses from the frame-pointer chain.
    uint64_t host[profile_host_frames] = {};
    // [0] the guest address being run, then plausible guest return addresses from the guest stack.
    uint32_t guest[profile_guest_addresses] = {};
};

struct ProfileRun {
    uint32_t ticks = 0;
    std::vector<ProfileSample> samples;
};

// Reads DRAVEL_PROFILE and, when it names a file, installs the SIGUSR1 handler and starts the
// sampler on a detached thread of its own. True when it started one; only the first call can.
bool start_profiler();

namespace profiler {

// Set by the SIGUSR1 handler.
extern std::atomic<bool> requested;
void on_signal(int signal_number);

// The seconds that DRAVEL_PROFILE_SECONDS asks for: a finite number from 0 to 600, else none.
std::optional<double> parse_seconds(const char* text);

// What the environment asks of the profiler.
struct Settings {
    std::string path; // the report file
    double seconds = profile_default_seconds;
    std::string message; // a line for standard error about a seconds value that was not taken
};
// None when DRAVEL_PROFILE is unset or empty: then there is no profiler.
std::optional<Settings> settings_from_environment();

// The sampler's thread: waits for the request, samples, writes the report to the path (replacing the
// file whole) and the "PROFILE_DONE" line to standard error; a report that cannot be written gives
// a "PROFILE_FAILED" line with the path and the reason instead.
void run(const std::string& path, double seconds);

// Samples every running thread but the caller's for the given seconds.
ProfileRun sample_for(double seconds);

// Samples one thread now; false, with the thread untouched, when it cannot be stopped and read.
bool sample_thread(pid_t thread, ProfileSample& sample);

// Whether the six guest bytes before a word on the guest stack end with a call instruction, so that
// the word can be a return address. before[5] is the byte just below the word's value.
bool ends_with_call(const uint8_t (&before)[6]);

// The report: the tick line, the symbol lines, one line per sample.
void write_report(FILE* out, const ProfileRun& run, double seconds);

} // namespace profiler

} // namespace dravel
