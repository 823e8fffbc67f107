// The main of the benchmarks that run against a window host as the program does: the main thread
// runs the host's loop, the benchmarks run on a guest thread after `prepare` has opened what they need.
#pragma once

#include "host/window/window_host.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <iostream>
#include <thread>

namespace dravel::bench {

inline int run_on_window_host(int argc, char** argv, const char* name, WindowHost& host,
                              const std::function<void()>& prepare) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int status = 0;
    std::thread guest([&] {
        try {
            prepare();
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
