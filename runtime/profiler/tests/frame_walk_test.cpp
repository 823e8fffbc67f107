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
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

// A leaf function that builds no frame: it gives the address it returns to, says that it is in, and
// spins until told to stop. Written out in assembly so that no compiler choice puts a frame around it.
extern "C" void dravel_frame_walk_leaf(const int* stop, uint64_t* return_address, int* inside);
#if defined(__x86_64__)
asm(".text\n"
    ".p2align 4\n"
    ".globl dravel_frame_walk_leaf\n"
    ".hidden dravel_frame_walk_leaf\n"
    ".type dravel_frame_walk_leaf, @function\n"
    "dravel_frame_walk_leaf:\n"
    "    movq (%rsp), %rax\n"
    "    movq %rax, (%rsi)\n"
    "    movl $1, (%rdx)\n"
    "1:  pause\n"
    "    cmpl $0, (%rdi)\n"
    "    je 1b\n"
    "    ret\n"
    ".size dravel_frame_walk_leaf, . - dravel_frame_walk_leaf\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".p2align 4\n"
    ".globl dravel_frame_walk_leaf\n"
    ".hidden dravel_frame_walk_leaf\n"
    ".type dravel_frame_walk_leaf, %function\n"
    "dravel_frame_walk_leaf:\n"
    "    str x30, [x1]\n"
    "    mov w3, #1\n"
    "    stlr w3, [x2]\n"
    "1:  yield\n"
    "    ldar w3, [x0]\n"
    "    cbz w3, 1b\n"
    "    ret\n"
    ".size dravel_frame_walk_leaf, . - dravel_frame_walk_leaf\n");
#endif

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

// A thread interrupted in a leaf function: the second frame is the leaf's caller, taken from where
// the call left it (the link register, or the word at the stack pointer), since the leaf has no frame
// record that the chain could give it from.
TEST(Sampler, TheSecondFrameIsTheCallerOfAnInterruptedLeaf) {
#if !defined(__x86_64__) && !defined(__aarch64__)
    GTEST_SKIP() << "the leaf function is written for x86-64 and AArch64 only";
#else
    struct Leaf {
        std::atomic<int> stop{0};
        std::atomic<int> inside{0};
        uint64_t return_address = 0;
        std::atomic<pid_t> id{0};
    } leaf;
    std::thread thread([&leaf] {
        leaf.id.store(current_thread_id());
        dravel_frame_walk_leaf(reinterpret_cast<const int*>(&leaf.stop), &leaf.return_address,
                               reinterpret_cast<int*>(&leaf.inside));
        asm volatile("" ::: "memory"); // no tail call: the leaf returns here
    });
    while (!leaf.inside.load(std::memory_order_acquire))
        std::this_thread::yield();
    const ProfileSample sample = sample_of(leaf.id.load());
    leaf.stop.store(1);
    thread.join();
    const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(&dravel_frame_walk_leaf));
    ASSERT_GE(sample.host_count, 2);
    EXPECT_GE(sample.host[0], start) << "the program counter lies in the leaf";
    EXPECT_LT(sample.host[0], start + 64) << "the program counter lies in the leaf";
    EXPECT_EQ(sample.host[1], leaf.return_address) << "the leaf's caller";
#endif
}

// A frame pointer that leads out of the thread's stack into the mapping above it, where a chain of
// frames waits: the walk must not follow it, near as it lies.
TEST(Sampler, TheFrameWalkEndsAtTheThreadsStack) {
#if !defined(__x86_64__) && !defined(__aarch64__)
    GTEST_SKIP() << "the false frame is set up for x86-64 and AArch64 only";
#else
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
#if defined(__x86_64__)
                      // Below the red zone, the frame pointer saved and pointed at the false frame.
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
#else
                      // The frame pointer and link register saved, the frame pointer pointed at the
                      // false frame.
                      int seen;
                      asm volatile("stp x29, x30, [sp, #-16]!\n\t"
                                   "mov x29, %[frame]\n\t"
                                   "1: yield\n\t"
                                   "ldar %w[seen], [%[stop]]\n\t"
                                   "cbz %w[seen], 1b\n\t"
                                   "ldp x29, x30, [sp], #16\n\t"
                                   : [seen] "=&r"(seen)
                                   : [frame] "r"(chain.fake_frame), [stop] "r"(stop)
                                   : "memory", "cc");
#endif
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
    EXPECT_EQ(sample.host_count, 2) << "only the program counter and the leaf's caller";
#endif
}

} // namespace
} // namespace dravel
