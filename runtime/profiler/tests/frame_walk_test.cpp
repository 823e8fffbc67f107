// The frame walk of the sampler: it ends after a fixed number of frames and where the thread's
// stack ends. These read exact host frames, so they stay out of the ThreadSanitizer run: that
// sanitizer holds an asynchronous signal back until the thread reaches one of its own entry points,
// so that a thread spinning in plain code is never parked, and the registers the handler is given
// then describe where the signal came, not the stack the thread stands on by then.
#include "runtime/profiler/profiler.h"
#include "runtime/profiler/tests/sampled_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace dravel {
namespace {

using platform::current_thread_id;
using test::sample_of;
using test::Sampled;
using test::spin_until;

__attribute__((noinline)) void descend(int depth, const std::atomic<bool>& stop,
                                       const std::function<void()>& ready) {
    if (depth == 0) {
        ready();
        spin_until(stop);
        return;
    }
    descend(depth - 1, stop, ready);
    asm volatile("" ::: "memory"); // no tail call: every level keeps its frame
}

TEST(Sampler, TheFrameWalkEndsAtTheFrameLimit) {
    Sampled deep(
        [](const std::atomic<bool>& stop, const std::function<void()>& ready) { descend(40, stop, ready); });
    EXPECT_EQ(sample_of(deep.id()).host_count, profile_host_frames);
}

// A frame pointer that leads out of the thread's stack into the mapping above it, where a chain of
// frames waits: the walk must not follow it, near as it lies.
TEST(Sampler, TheFrameWalkEndsAtTheThreadsStack) {
    const size_t half = 8u << 20;
    auto* area = static_cast<uint8_t*>(
        ::mmap(nullptr, 2 * half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    uint8_t* above = area + half;
    for (uint64_t frame = 0; frame < 30; ++frame) {
        const uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(above)) + 0x1000 * frame;
        const uint64_t link[2] = {at + 0x1000, 0x1000 + frame};
        std::memcpy(above + 0x1000 * frame, link, sizeof link);
    }
    // Another protection makes the upper half a mapping of its own.
    ASSERT_EQ(::mprotect(above, half, PROT_READ), 0);

    struct Chain {
        uint64_t fake_frame;
        std::atomic<int> stop{0};
        std::atomic<pid_t> id{0};
    } chain;
    chain.fake_frame = uint64_t(reinterpret_cast<uintptr_t>(above));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, area, half);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* data) -> void* {
                      auto& chain = *static_cast<Chain*>(data);
                      chain.id.store(current_thread_id());
                      const int* stop = reinterpret_cast<const int*>(&chain.stop);
                      asm volatile("sub $128, %%rsp\n\t"
                                   "push %%rbp\n\t"
                                   "mov %[frame], %%rbp\n\t"
                                   "1: pause\n\t"
                                   "cmpl $0, (%[stop])\n\t"
                                   "je 1b\n\t"
                                   "pop %%rbp\n\t"
                                   "add $128, %%rsp\n\t"
                                   :
                                   : [frame] "r"(chain.fake_frame), [stop] "r"(stop)
                                   : "memory", "cc");
                      return nullptr;
                  },
                  &chain),
              0);
    pthread_attr_destroy(&attributes);
    while (!chain.id.load())
        std::this_thread::yield();
    const ProfileSample sample = sample_of(chain.id.load());
    chain.stop.store(1);
    pthread_join(thread, nullptr);
    ::munmap(area, 2 * half);
    EXPECT_EQ(sample.host_count, 2) << "only the program counter and the word at the stack pointer";
}

} // namespace
} // namespace dravel
