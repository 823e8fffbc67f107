/*
 * Exercises the registry on one thread, with wakes that record their run or throw.
 */
#include "kernel/threads/blocking_calls.h"

#include <gtest/gtest.h>

#include <vector>

namespace dravel {
namespace {

TEST(BlockingCalls, TheEndWakesEveryLiveCallOnceAndRefusesLaterOnes) {
    BlockingCalls calls;
    std::vector<int> woken;
    {
        // Ends before the interruption, so its wake is erased and 0 must be missing from the list.
        BlockingCalls::Registration gone(calls, [&] { woken.push_back(0); });
        EXPECT_TRUE(gone.admitted());
    }
    BlockingCalls::Registration first(calls, [&] { woken.push_back(1); });
    BlockingCalls::Registration second(calls, [&] { woken.push_back(2); });
    EXPECT_EQ(calls.registered(), 2u);
    EXPECT_FALSE(calls.interrupted());
    calls.interrupt_all();
    calls.interrupt_all();
    // Wakes run in id order, and the second interrupt_all adds nothing.
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    EXPECT_TRUE(calls.interrupted());
    BlockingCalls::Registration late(calls, [&] { woken.push_back(3); });
    EXPECT_FALSE(late.admitted());
    EXPECT_EQ(calls.registered(), 2u);
}

TEST(BlockingCalls, AWakeThatThrowsDoesNotKeepTheOthersBlocked) {
    BlockingCalls calls;
    bool woken = false;
    // Registered first, so it has the lower id and throws before the other wake is reached.
    BlockingCalls::Registration failing(calls, [] { throw std::runtime_error("cannot wake"); });
    BlockingCalls::Registration other(calls, [&] { woken = true; });
    calls.interrupt_all();
    EXPECT_TRUE(woken);
}

} // namespace
} // namespace dravel
