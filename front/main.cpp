// The entry of dravel-native.
#include "front/run.h"
#include "front/stop_signals.h"
#include "front/windowed_start.h"
#include "runtime/profiler/profiler.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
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
