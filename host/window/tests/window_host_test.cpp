// The command queue and the loop before SDL video starts: nothing here needs a display, and the
// loop sleeps on its condition variable between commands.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using testing::thrown;
using testing::with_host;

// Four guest-side threads at once, each with its own run of waited and posted commands: every
// command runs exactly once, on the loop's thread, and each thread's commands run in the order it
// gave them.
TEST(WindowHostQueue, CommandsOfFourThreadsRunOnTheLoopThreadInEachThreadsOrder) {
    constexpr int threads = 4, per_thread = 500;
    WindowHost host;
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(threads); // written by the loop's commands only
    std::atomic<int> off_thread{0};
    with_host(host, [&] {
        std::vector<std::thread> guests;
        for (int t = 0; t < threads; ++t)
            guests.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto record = [&, t, i] {
                        if (std::this_thread::get_id() != loop_thread) ++off_thread;
                        seen[t].push_back(i);
                    };
                    if (i % 3 == 0)
                        host.submit(record);
                    else
                        host.enqueue(record);
                }
                // The last submission comes back only after every earlier command of this thread.
                host.submit([] {});
            });
        for (auto& guest : guests)
            guest.join();
    });
    EXPECT_EQ(off_thread.load(), 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(per_thread)) << "thread " << t;
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(WindowHostQueue, SubmitRethrowsItsOwnFailure) {
    WindowHost host;
    with_host(host, [&] {
        EXPECT_EQ(thrown<GuestFault>([&] { host.submit([] { throw GuestFault("unknown native window"); }); }),
                  "unknown native window");
        // The host goes on serving.
        int answer = 0;
        host.submit([&] { answer = 42; });
        EXPECT_EQ(answer, 42);
    });
}

// A failure is made on the loop's thread and ends on the caller's: the caller reads it and frees it
// while the loop goes on with the next command. Many rounds, so that the thread sanitizer sees any
// order in which the two threads could let go of it.
TEST(WindowHostQueue, FailuresPassWholeToTheCallingThread) {
    WindowHost host;
    with_host(host, [&] {
        for (int round = 0; round < 300; ++round) {
            ASSERT_EQ(thrown<GuestFault>([&] { host.submit([] { throw GuestFault("waited failure"); }); }),
                      "waited failure");
            host.enqueue([] { throw std::runtime_error("posted failure"); });
            ASSERT_EQ(thrown<std::runtime_error>([&] { host.submit([] {}); }), "posted failure");
        }
    });
}

// The first failure of a posted command reaches the next caller once, through a submission or a
// posting; a second one, made while the first is held, is dropped. A held failure stops the caller
// before its own function is queued. The failing commands are queued before the loop runs, and a
// last one tells the guest side that they have all run.
TEST(WindowHostQueue, PostedFailuresReachTheNextCallerOnce) {
    for (const bool through_submit : {true, false}) {
        SCOPED_TRACE(through_submit ? "submit" : "enqueue");
        WindowHost host;
        host.enqueue([] { throw std::runtime_error("first"); });
        host.enqueue([] { throw std::runtime_error("second"); });
        std::promise<void> both_ran;
        host.enqueue([&] { both_ran.set_value(); });
        with_host(host, [&] {
            both_ran.get_future().wait();
            bool ran = false;
            auto call = [&] {
                if (through_submit)
                    host.submit([&] { ran = true; });
                else
                    host.enqueue([&] { ran = true; });
            };
            EXPECT_EQ(thrown<std::runtime_error>(call), "first");
            host.submit([] {});
            EXPECT_FALSE(ran);
            EXPECT_EQ(thrown<std::runtime_error>(call), "");
            host.submit([] {});
            EXPECT_TRUE(ran);
        });
    }
}

// A failure that arrives while a submission waits comes out of it after its own function ran.
TEST(WindowHostQueue, PostedFailureQueuedBeforeASubmissionComesOutAfterIt) {
    WindowHost host;
    std::string caught;
    bool ran = false;
    std::thread guest([&] {
        host.enqueue([] { throw std::runtime_error("late"); });
        caught = thrown<std::runtime_error>([&] { host.submit([&] { ran = true; }); });
        host.finish();
    });
    // Both are queued before the loop runs either.
    while (host.queued() < 2)
        std::this_thread::yield();
    host.loop();
    guest.join();
    EXPECT_EQ(caught, "late");
    EXPECT_TRUE(ran);
}

TEST(WindowHostQueue, FinishRunsWhatIsQueuedThenRefusesAndTheStoppedHostThrowsHostStopped) {
    WindowHost host;
    std::vector<int> ran;
    // Queued before the loop runs: the loop takes all of them before it ends.
    for (int i = 0; i < 10; ++i)
        host.enqueue([&ran, i] { ran.push_back(i); });
    host.finish();
    host.finish(); // idempotent
    EXPECT_EQ(thrown<GuestFault>([&] { host.enqueue([] {}); }), "invalid host command queue submission");
    host.loop();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Stopping is tested before finishing.
    EXPECT_EQ(thrown<HostStopped>([&] { host.submit([] {}); }), "native window host stopped");
    EXPECT_EQ(thrown<HostStopped>([&] { host.enqueue([] {}); }), "native window host stopped");
}

// A stop, from another thread, ends the loop at its next turn without what is queued: the posted
// commands never run, a submission waiting in the queue is refused, and so is every later one. An
// idle loop wakes for it.
TEST(WindowHostQueue, StopEndsTheLoopWithoutWhatIsQueuedAndRefusesWhatComes) {
    WindowHost host;
    std::atomic<bool> ran{false};
    for (int i = 0; i < 3; ++i)
        host.enqueue([&ran] { ran = true; });
    std::string refusal;
    std::thread waiting([&] { refusal = thrown<HostStopped>([&] { host.submit([&ran] { ran = true; }); }); });
    while (host.queued() < 4)
        std::this_thread::yield();
    std::thread([&host] { host.stop(); }).join();
    host.loop();
    waiting.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(refusal, "native window host stopped");
    EXPECT_EQ(thrown<HostStopped>([&] { host.enqueue([] {}); }), "native window host stopped");

    WindowHost idle;
    std::thread guest([&idle] {
        idle.submit([] {});
        idle.stop();
    });
    idle.loop();
    guest.join();
    EXPECT_FALSE(idle.running());
}

// 64 commands fill the queue. A submission beyond them is admitted only once the loop has taken
// one, and after them in order; one that waits for room when the host finishes is refused.
TEST(WindowHostQueue, SixtyFourCommandsFillTheQueue) {
    WindowHost host;
    std::vector<int> order;
    for (int i = 0; i < int(WindowHost::queue_limit); ++i)
        host.enqueue([&order, i] { order.push_back(i); });
    std::thread beyond([&] { host.submit([&order] { order.push_back(64); }); });
    std::thread stopper([&] {
        beyond.join();
        host.finish();
    });
    host.loop();
    stopper.join();
    ASSERT_EQ(order.size(), 65u);
    for (int i = 0; i <= 64; ++i)
        EXPECT_EQ(order[size_t(i)], i);

    WindowHost full;
    for (int i = 0; i < int(WindowHost::queue_limit); ++i)
        full.enqueue([] {});
    std::string refusal;
    std::thread waiting([&] { refusal = thrown<GuestFault>([&] { full.submit([] {}); }); });
    full.finish();
    waiting.join();
    EXPECT_EQ(refusal, "invalid host command queue submission");
    full.loop();
}

TEST(WindowHostQueue, RenderingNeedsAnOpenWindow) {
    WindowHost host;
    with_host(host, [&] {
        bool called = false;
        EXPECT_EQ(thrown<GuestFault>([&] { host.render(5, [&](Renderer&) { called = true; }); }),
                  "unknown renderer window");
        host.render_posted(5, [&](Renderer&) { called = true; });
        EXPECT_EQ(thrown<GuestFault>([&] { host.submit([] {}); }), "unknown renderer window");
        EXPECT_FALSE(called);
    });
}

// Controller play's input and the game's cursor moves need a window to go to.
TEST(WindowHostInput, InjectedInputWithoutAWindowIsDropped) {
    WindowHost host;
    int woken = 0;
    host.set_event_notifier([&] { ++woken; });
    with_host(host, [&] {
        host.pad_pointer(10, 10);
        host.pad_button(1, true);
        host.pad_key(65, true);
        host.pad_key_tap(66, 0);
        host.pad_wheel(1);
        host.set_cursor_pos(5, 5);
        // A few turns of the loop, in which the tap would be released if it had a window.
        for (int i = 0; i < 3; ++i)
            host.submit([] {});
    });
    HostEvent event;
    EXPECT_FALSE(host.take_event(event));
    EXPECT_EQ(woken, 0);
    const InputState state = host.input_state();
    EXPECT_EQ(state.window, 0u);
    EXPECT_EQ(state.buttons, 0u);
    EXPECT_FALSE(state.key_held(65));
    EXPECT_FALSE(host.gamepad_state().connected);
}

TEST(WindowHostTeardown, HostWithoutVideoTearsDownNothing) {
    ::testing::internal::CaptureStderr();
    { WindowHost host; }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=0\n");
}

} // namespace
} // namespace dravel
