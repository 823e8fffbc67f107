/*
 * Drives HostThread through the ways its ownership can end: a join, a bounded join that times out
 * and is repeated, a detach, a join the host refuses, and destruction while still joinable. Bodies
 * that must stay alive block on a condition variable until the test sets a flag, so the outcomes
 * don't hang on how fast a thread starts. The refused join runs in a child process, because what
 * it checks is that the process survives.
 */
#include "runtime/threads/host_thread.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace dravel {
namespace {

TEST(HostThread, RunsItsBodyOnALargeStackAndJoinsOnce) {
    size_t stack_size = 0;
    bool ran = false;
    HostThread thread([&] {
        // Asked from inside the running thread, so the size is that of the stack it really got,
        // not of one that was requested.
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        ran = true;
    });
    EXPECT_TRUE(thread.joinable());
    // The join orders the body's writes before the reads below, so the captured variables need no
    // lock.
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_GE(stack_size, host_thread_stack_size);
    EXPECT_FALSE(thread.joinable());
    try {
        thread.join();
        ADD_FAILURE() << "second join accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "host thread is not joinable");
    }
}

TEST(HostThread, ABoundedJoinWaitsOnlyUntilItsDeadline) {
    std::mutex mutex;
    std::condition_variable signal;
    bool go = false;
    // The body cannot end before go is set, so the first bounded join below has to time out.
    HostThread thread([&] {
        std::unique_lock lock(mutex);
        signal.wait(lock, [&] { return go; });
    });
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.join_until(now + std::chrono::milliseconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - now, std::chrono::milliseconds(10));
    // A timed-out join leaves the thread owned, which is what allows the second join_until to
    // collect it.
    EXPECT_TRUE(thread.joinable());
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    signal.notify_all();
    EXPECT_TRUE(thread.join_until(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    EXPECT_FALSE(thread.joinable());
}

TEST(HostThread, ADetachedThreadRunsOnWithoutAnOwner) {
    // Shared with the thread, which may still be leaving its body when the test ends.
    struct State {
        std::mutex mutex;
        std::condition_variable signal;
        bool ran = false;
    };
    auto state = std::make_shared<State>();
    {
        // The state is captured by value: the thread holds its own reference and may outlive this
        // block.
        HostThread thread([state] {
            std::lock_guard lock(state->mutex);
            state->ran = true;
            state->signal.notify_all();
        });
        thread.detach();
        EXPECT_FALSE(thread.joinable());
        EXPECT_THROW(thread.detach(), std::logic_error);
    }
    std::unique_lock lock(state->mutex);
    state->signal.wait(lock, [&] { return state->ran; });
}

// A join that fails (the thread was detached behind its owner's back) throws with the host's reason,
// and the owner's frame unwinds past the thread to where the error is reported; the process does not
// end on the way.
TEST(HostThread, AFailedJoinIsReportedWhereItsOwnerCatchesIt) {
    if (fixtures::address_sanitizer || fixtures::thread_sanitizer)
        GTEST_SKIP() << "the sanitizers' own record of threads stops the process at a join that fails";
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            struct State {
                std::mutex mutex;
                std::condition_variable signal;
                bool detached = false, released = false;
            };
            auto state = std::make_shared<State>();
            std::string said;
            try {
                HostThread thread([state] {
                    // Detached before it is announced, so the owner's join is sure to come after
                    // the detach.
                    pthread_detach(pthread_self());
                    std::unique_lock lock(state->mutex);
                    state->detached = true;
                    state->signal.notify_all();
                    // Alive until the owner is done with it, so that the join finds a live thread.
                    state->signal.wait(lock, [&] { return state->released; });
                });
                {
                    std::unique_lock lock(state->mutex);
                    state->signal.wait(lock, [&] { return state->detached; });
                }
                // The throw also destroys the HostThread while unwinding; a destructor that still
                // took it for joinable would end the child before said is compared.
                thread.join();
            } catch (const std::runtime_error& error) {
                said = error.what();
            }
            {
                std::lock_guard lock(state->mutex);
                state->released = true;
            }
            state->signal.notify_all();
            return said == "pthread_join: Invalid argument" ? 0 : 1;
        },
        2);
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.status, 0) << "1: another message, 2: another exception";
}

TEST(HostThreadDeathTest, DestroyingAJoinableThreadEndsTheProcess) {
    // This style runs the death test in a freshly executed process instead of a plain fork, which
    // matters where threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ HostThread thread([] {}); }, "host thread destroyed while joinable");
}

} // namespace
} // namespace dravel
