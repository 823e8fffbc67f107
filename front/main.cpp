// The entry of dravel-native.
#include "front/run.h"
#include "front/standard_descriptors.h"
#include "front/stop_signals.h"
#include "front/windowed_start.h"
#include "runtime/profiler/profiler.h"

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    dravel::park_closed_standard_descriptors();
    // A write past the file-size limit fails with EFBIG and takes its writer's error path (a plain
    // message, nothing half-written left) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Output into a pipe whose reader has gone (a run piped into head) fails with EPIPE, and that
    // output is dropped: the game goes on instead of ending with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const dravel::StopSignals stop_signals;
    // The command line is parsed once; the start is chosen from the parsed options, so that
    // "--stop-at-winmain" given as an option's value does not choose the strict start.
    auto options = dravel::parse_run_options(argc, argv, std::cerr);
    if (!options) return 2;
    if (!options->stop_at_winmain) {
        // Before anything else of the windowed start exists; the strict start is never profiled.
        dravel::start_profiler();
        try {
            return dravel::run_windowed(*options);
        } catch (const std::exception& failure) {
            // The guest thread could not be started or joined.
            std::cerr << "RUN_FAILURE " << failure.what() << '\n';
            return 1;
        }
    }
    try {
        return dravel::run_guest(*options, nullptr);
    } catch (const std::exception& failure) {
        // A failure before the run's guarded region (a missing installation, a folder that cannot
        // be created) has no log sink yet.
        std::cerr << "STRICT_FAILURE " << failure.what() << '\n';
        return 1;
    }
}
