#include "runtime/threads/host_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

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

TEST(HostThreadDeathTest, DestroyingAJoinableThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ HostThread thread([] {}); }, "host thread destroyed while joinable");
}

} // namespace
} // namespace dravel
