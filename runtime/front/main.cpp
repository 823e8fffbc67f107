// The entry of dravel-native.
#include "runtime/front/run.h"
#include "runtime/profiler/profiler.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    // The command line is parsed once; the start is chosen from the parsed options.
    auto options = dravel::parse_run_options(argc, argv, std::cerr);
    if (!options) return 2;
    if (!options->stop_at_winmain) {
        // Before anything else of the windowed start exists; the strict start is never profiled.
        dravel::start_profiler();
        std::cerr << "The windowed start is not available in this build: it has no window host yet. "
                     "Run the strict start with --stop-at-winmain.\n";
        return 1;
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
