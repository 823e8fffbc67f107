// The terminating signals' handlers and hooks, each case in a child process of its own: the handlers
// belong to the process, and a second signal ends it.
#include "fixtures/test_support.h"
#include "front/stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace dravel {
namespace {

// A hook made before the signal runs once, on the watcher's thread; one made after it runs at once
// on its maker's; a second signal ends the process with 128 plus its number.
TEST(StopSignals, HooksRunOnceAndASecondSignalEndsTheProcess) {
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            const StopSignals signals;
            std::atomic<int> early_runs{0};
            std::thread::id early_thread;
            const StopHook early([&] {
                early_thread = std::this_thread::get_id();
                ++early_runs;
            });
            if (stop_signal() != 0) return 10;
            std::raise(SIGTERM);
            if (stop_signal() != SIGTERM) return 11;
            while (early_runs == 0)
                std::this_thread::yield();
            if (early_thread == std::this_thread::get_id()) return 12;
            int late_runs = 0;
            {
                const StopHook late([&] { ++late_runs; });
            }
            if (late_runs != 1 || early_runs != 1) return 13;
            if (stop_line(SIGTERM) != "RUN_STOPPED signal=SIGTERM" ||
                stop_line(SIGHUP) != "RUN_STOPPED signal=SIGHUP")
                return 14;
            std::raise(SIGINT);
            return 15;
        },
        1);
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.status, 128 + SIGINT);
}

// A signal the process was started with ignored (nohup's SIGHUP) stays ignored; the others are taken.
TEST(StopSignals, ASignalIgnoredFromTheStartStaysIgnored) {
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            std::signal(SIGHUP, SIG_IGN);
            const StopSignals signals;
            std::raise(SIGHUP);
            if (stop_signal() != 0) return 10;
            std::raise(SIGTERM);
            return stop_signal() == SIGTERM ? 0 : 11;
        },
        1);
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.status, 0);
}

} // namespace
} // namespace dravel
