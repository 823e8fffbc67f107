// The main of the benchmarks that need the window host: the host's loop on the main thread, as in the
// run, and the benchmarks on a thread of their own, which finishes the host when they are done.
#pragma once

#include "host/window/window_host.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <iostream>
#include <thread>

namespace dravel::bench {

inline int run_beside_host(int argc, char** argv, WindowHost& host, const char* name,
                           const std::function<void()>& setup = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int status = 0;
    std::thread guest([&] {
        try {
            if (setup) setup();
            benchmark::RunSpecifiedBenchmarks();
        } catch (const std::exception& failure) {
            std::cerr << name << ": " << failure.what() << '\n';
            status = 1;
        }
        host.finish();
    });
    host.loop();
    guest.join();
    benchmark::Shutdown();
    return status;
}

} // namespace dravel::bench
