#include "runtime/threads/host_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace dravel {
namespace {

TEST(HostThread, RunsItsBodyOnALargeStackAndJoinsOnce) {
    size_t stack_size = 0;
    bool ran = false;
    HostThread thread([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        ran = true;
    });
    EXPECT_TRUE(thread.joinable());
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
    HostThread thread([&] {
        std::unique_lock lock(mutex);
        signal.wait(lock, [&] { return go; });
    });
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.join_until(now + std::chrono::milliseconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - now, std::chrono::milliseconds(10));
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

TEST(HostThreadDeathTest, DestroyingAJoinableThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ HostThread thread([] {}); }, "host thread destroyed while joinable");
}

} // namespace
} // namespace dravel
