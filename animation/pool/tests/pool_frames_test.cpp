// Frames of both update loops on pools of 1, 2, 4 and 8 threads (up to the host's count), each
// against the original loop on a copy of the same objects: the registers and the animation data
// after every frame, and all committed guest memory after the last one, checked in a forked child
// that runs the original loop. The frames mix the fixture's variants: models linked to others and
// bones linked into other models, models on one bone array, updates that call _CIpow, controls
// sharing models, and the lists the plan refuses (one object, another class, a control that may
// expire, an overlapping bone).
#include "animation/pool/tests/pool_machine.h"
#include "animation/pool/verify.h"

#include <gtest/gtest.h>

#ifndef DRAVEL_POOL_FRAMES
#define DRAVEL_POOL_FRAMES 100
#endif

namespace dravel {
namespace {

using namespace skelda;
using namespace pool_test;

constexpr uint32_t frames = DRAVEL_POOL_FRAMES;
constexpr uint32_t span = 0x100000;

// The thread counts to run: 1, 2, 4 and 8, up to the host's count.
std::vector<uint32_t> thread_counts() {
    std::vector<uint32_t> counts;
    for (uint32_t n : {1u, 2u, 4u, 8u})
        if (n <= helpers_wanted()) counts.push_back(n);
    return counts;
}

class PoolFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        test::SkeldaMachine& m = machine();
        install_pool();
        ASSERT_NE(g_pool, nullptr);
        if (!copies[0]) {
            copies[0] = m.control.heap->allocate(span);
            copies[1] = m.control.heap->allocate(span);
        }
    }
    void TearDown() override { use_threads(thread_pools()->installed_threads()); }

    static uint32_t stack() { return machine().thread.stack_top() - 256 - 4096; }

    static inline uint32_t copies[2] = {0, 0};
};

// Every third model of the manager's list also raises its bones to a power through _CIpow.
void with_powers(test::SkeldaMachine& m, uint32_t manager) {
    const uint32_t head = manager + manager_models;
    uint32_t i = 0;
    for (uint32_t node = m.w(head + node_next); node != head; node = m.w(node + node_next), ++i)
        if (i % 3 == 1) m.w((m.w(node + node_object) & ~3u) + 120) = 4;
}

// The third model of the list takes the second's bone array: the two update the same bones.
void share_bones(test::SkeldaMachine& m, uint32_t manager) {
    const uint32_t second = m.w(m.w(manager + manager_models) + node_next);
    const uint32_t a = m.w(second + node_object) & ~3u, b = m.w(m.w(second + node_next) + node_object) & ~3u;
    m.w(b + model_bones) = m.w(a + model_bones);
    m.w(b + model_bone_count) = m.w(a + model_bone_count);
}

// The models loop through its replacement or, with original, through the loop it replaced.
X86 run_models(test::SkeldaMachine& m, uint32_t manager, uint32_t stack_top, bool original) {
    m.default_x87();
    m.control.x86.edx = 0x5A5A5A5A;
    m.control.x86.ebx = 0x0B0B0B0B;
    g_bypass = original ? 1 : 0;
    pool_call(m.control, stack_top, models_loop_fn, 0x00C0FFEE, manager, {});
    g_bypass = 0;
    return m.control.x86;
}

// An address left in a register by either copy names the same object in both.
bool same_register(uint32_t a, uint32_t b, uint32_t first, uint32_t second) {
    return a == b || a - first == b - second;
}

// The last frame once more, through the replacement in verify mode on every update: the child's
// original loop leaves every committed page (helpers' slots and the stack below esp left out) and
// every register as the parallel run leaves them.
template <class Run> void verify_last(int loop, Run&& run) {
    const uint32_t mode = g_mode, every = g_verify_every;
    g_mode = 2;
    g_verify_every = 1;
    VerifyCounters& v = g_verify[loop];
    const uint64_t runs = v.runs.load(), identical = v.identical.load();
    std::string printed = test::SkeldaMachine::capture(run);
    g_mode = mode;
    g_verify_every = every;
    EXPECT_EQ(v.runs.load(), runs + 1) << printed;
    EXPECT_EQ(v.identical.load(), identical + 1) << printed;
    EXPECT_EQ(printed.find("registers"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("differing"), std::string::npos) << printed;
}

TEST_F(PoolFrames, TheModelsLoopOnEachThreadCountLeavesWhatTheOriginalLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t threads : thread_counts()) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        use_threads(threads);
        const uint64_t parallel = g_loop_stats[1].parallel.load(), few = g_loop_stats[1].fallback[0].load();
        uint32_t managers[2] = {0, 0};
        for (uint32_t frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE(frame);
            const uint32_t count = frame % 10 == 0 ? 1 : 20 + frame % 30;
            for (int copy = 0; copy < 2; ++copy) {
                managers[copy] = lay_out_manager(m, copies[copy], span, count, frame);
                with_powers(m, managers[copy]);
                if (frame % 10 == 4) share_bones(m, managers[copy]);
            }
            const X86 after[2] = {run_models(m, managers[0], stack(), false),
                                  run_models(m, managers[1], stack(), true)};
            ASSERT_TRUE(same_relative(m, copies[0], copies[1], span));
            EXPECT_EQ(after[1].eax, after[0].eax + 1) << "each run advances the loop counter";
            EXPECT_EQ(after[0].ecx, after[1].ecx);
            EXPECT_TRUE(same_register(after[0].edx, after[1].edx, copies[0], copies[1]));
            EXPECT_EQ(after[0].ebx, after[1].ebx);
            EXPECT_EQ(after[0].esp, after[1].esp);
            EXPECT_EQ(after[0].eip, after[1].eip);
            EXPECT_EQ(after[0].sw & 0x473F, after[1].sw & 0x473F);
            EXPECT_EQ(m.memory.host(models_loop_flag)[0], 0);
            // The second model raised its first bone to a power through the C runtime.
            if (count > 1) {
                const uint32_t second = m.w(m.w(m.w(managers[0] + manager_models)) + node_object) & ~3u;
                EXPECT_GT(m.f(m.w(second + model_bones) + 60), 0.0f);
            }
        }
        EXPECT_EQ(g_loop_stats[1].fallback[0].load() - few, (frames + 9) / 10);
        EXPECT_EQ(g_loop_stats[1].parallel.load() - parallel, frames - (frames + 9) / 10);
        if (threads > 1) verify_last(1, [&] { run_models(m, managers[0], stack(), false); });
    }
}

TEST_F(PoolFrames, TheControlsLoopOnEachThreadCountLeavesWhatTheOriginalLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t threads : thread_counts()) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        use_threads(threads);
        uint64_t before[8];
        for (int r = 0; r < 8; ++r)
            before[r] = g_loop_stats[0].fallback[r].load();
        const uint64_t parallel = g_loop_stats[0].parallel.load();
        uint32_t managers[2] = {0, 0};
        uint32_t expected[8] = {};
        std::string printed;
        for (uint32_t frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE(frame);
            ControlsLayout layout;
            layout.count = 10 + frame % 40;
            // The lists the plan refuses, one frame in ten each.
            switch (frame % 10) {
            case 0:
                layout.count = 1, ++expected[0];
                break;
            case 3:
                layout.foreign_class_at = layout.count / 2, ++expected[1];
                break;
            case 5:
                layout.may_expire_at = layout.count - 1, ++expected[2];
                break;
            case 7:
                layout.overlapping_at = 0, ++expected[5];
                break;
            default:
                break;
            }
            for (int copy = 0; copy < 2; ++copy)
                managers[copy] = lay_out_controls(m, copies[copy], span, layout, frame);
            X86 after[2];
            printed += test::SkeldaMachine::capture([&] {
                after[0] = run_controls(m, managers[0], stack(), false);
                after[1] = run_controls(m, managers[1], stack(), true);
            });
            ASSERT_TRUE(same_relative(m, copies[0], copies[1], span));
            EXPECT_TRUE(same_register(after[0].eax, after[1].eax, copies[0], copies[1]));
            EXPECT_TRUE(same_register(after[0].ecx, after[1].ecx, copies[0], copies[1]));
            EXPECT_TRUE(same_register(after[0].edx, after[1].edx, copies[0], copies[1]));
            EXPECT_EQ(after[0].ebx, after[1].ebx);
            EXPECT_EQ(after[0].esp, after[1].esp);
            EXPECT_EQ(after[0].eip, after[1].eip);
            EXPECT_EQ(after[0].sw & 0x473F, after[1].sw & 0x473F);
        }
        // A random list of frame's layout may have no tracked control at the overlapping place, or
        // fewer than two groups: the counters say which road each frame took, and every frame the
        // plan did not refuse for its variant ran in parallel or had too few groups.
        for (int r : {1, 2, 5})
            EXPECT_EQ(g_loop_stats[0].fallback[r].load() - before[r], expected[r]) << "reason " << r;
        EXPECT_GE(g_loop_stats[0].fallback[0].load() - before[0], expected[0]);
        uint64_t total = g_loop_stats[0].parallel.load() - parallel;
        for (int r = 0; r < 8; ++r)
            total += g_loop_stats[0].fallback[r].load() - before[r];
        EXPECT_EQ(total, frames);
        EXPECT_GT(g_loop_stats[0].parallel.load() - parallel, frames / 2);
        if (threads > 1) {
            // The last frame's list (a plain one, planned in parallel) once more in verify mode.
            ControlsLayout layout;
            layout.count = 40;
            const uint32_t manager = lay_out_controls(m, copies[0], span, layout, 4242);
            verify_last(0, [&] { run_controls(m, manager, stack(), false); });
        }
    }
}

} // namespace
} // namespace dravel
