// The worker pool on the fixture installation: the setting, the build check, and runs of the models
// loop's update over many models on every helper at once against the same updates made one after
// another.
#include "animation/natives/natives.h"
#include "animation/pool/loops.h"
#include "animation/pool/pool.h"
#include "animation/testing/skelda_machine.h"
#include "fixtures/test_support.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using namespace skelda;

TEST(ThreadSetting, TheVariableAndTheHostChooseTheThreads) {
    struct Case {
        const char* value;
        uint32_t hardware;
        uint32_t mode, threads, every;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, 2, 0, 0, 64, ""},
        {"", 3, 0, 0, 64, ""},
        {nullptr, 8, 1, 4, 64, "SKELDA_THREADS threads=4"},
        {nullptr, 5, 1, 2, 64, "SKELDA_THREADS threads=2"},
        {nullptr, 11, 1, 5, 64, "SKELDA_THREADS threads=5"},
        {nullptr, 16, 1, 6, 64, "SKELDA_THREADS threads=6"},
        {"0", 8, 0, 0, 64, ""},
        {"3", 8, 1, 3, 64, "SKELDA_THREADS threads=3"},
        {"1", 8, 1, 1, 64, "SKELDA_THREADS threads=1"},
        {"1", 1, 1, 1, 64, "SKELDA_THREADS threads=1"},
        {"01", 8, 0, 0, 64, "SKELDA_THREADS off: one core"},
        {"1x", 8, 0, 0, 64, "SKELDA_THREADS off: one core"},
        {"4", 1, 0, 0, 64, "SKELDA_THREADS off: one core"},
        {"9", 8, 1, 8, 64, "SKELDA_THREADS threads=8"},
        {"9", 16, 0, 0, 64, "SKELDA_THREADS ignored: DRAVEL_SKELDA_THREADS=9 (1..8 or verify:2..8)"},
        {"12", 8, 1, 8, 64, "SKELDA_THREADS threads=8"},
        {"abc", 8, 0, 0, 64, "SKELDA_THREADS ignored: DRAVEL_SKELDA_THREADS=abc (1..8 or verify:2..8)"},
        {"verify", 8, 2, 2, 64,
         "SKELDA_THREADS threads=2, every 64th update checked against the original in a fork"},
        {"verifyx", 8, 2, 2, 64,
         "SKELDA_THREADS threads=2, every 64th update checked against the original in a fork"},
        {"verify:4:100", 8, 2, 4, 64,
         "SKELDA_THREADS threads=4, every 64th update checked against the original in a fork"},
        {"verify:4:1", 8, 2, 4, 1,
         "SKELDA_THREADS threads=4, every 1th update checked against the original in a fork"},
        {"verify:3:16", 8, 2, 3, 16,
         "SKELDA_THREADS threads=3, every 16th update checked against the original in a fork"},
        {"verify:1", 8, 0, 0, 64,
         "SKELDA_THREADS ignored: DRAVEL_SKELDA_THREADS=verify:1 (1..8 or verify:2..8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "unset") + " on " + std::to_string(c.hardware));
        const ThreadSetting s = parse_thread_setting(c.value, c.hardware);
        EXPECT_EQ(s.mode, c.mode);
        if (c.mode) {
            EXPECT_EQ(s.threads, c.threads);
            EXPECT_EQ(s.verify_every, c.every);
        }
        EXPECT_EQ(s.line, c.line);
    }
}

// One machine and one pool for the whole process: helpers live as long as it does.
test::SkeldaMachine& machine() {
    static test::SkeldaMachine* m = [] {
        auto* made = new test::SkeldaMachine(FIXTURE_INSTALLATION, FIXTURE_MODULE);
        made->install(nullptr);
        return made;
    }();
    return *m;
}

uint32_t helpers_wanted() {
    return std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u);
}

TEST(PoolInstall, TheBuildCheckNamesTheDigestItComputed) {
    test::SkeldaMachine& m = machine();
    EXPECT_EQ(pinned_digest(m.memory), skelda_threads_digest);
    EXPECT_NE(skelda_threads_digest, 0u);
    fixtures::ScopedVariable threads("DRAVEL_SKELDA_THREADS", "2");
    m.memory.host(controls_loop_fn)[17] ^= 1;
    const uint32_t changed = pinned_digest(m.memory);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "SKELDA_THREADS off: skelda.dll is not the build this was written for (%08x)\n", changed);
    EXPECT_EQ(test::SkeldaMachine::capture([&] { install_skelda_threads(m.control); }), expected);
    m.memory.host(controls_loop_fn)[17] ^= 1;
    EXPECT_EQ(g_pool, nullptr);
    const uint8_t permissions = m.memory.permissions(0x1001B270);
    m.memory.protect(0x1001B000, 0x1000, 0, "skelda.dll");
    EXPECT_EQ(test::SkeldaMachine::capture([&] { install_skelda_threads(m.control); }),
              "SKELDA_THREADS off: skelda.dll is not the build this was written for (00000000)\n");
    m.memory.protect(0x1001B000, 0x1000, permissions, "skelda.dll");
    EXPECT_EQ(g_pool, nullptr);
}

// Models of a few bones each, the same twice: one copy updated one model after another on the
// calling CPU, the other by the pool.
class PoolRun : public ::testing::Test {
  protected:
    void SetUp() override {
        test::SkeldaMachine& m = machine();
        if (!g_pool) {
            const std::string count = std::to_string(helpers_wanted());
            fixtures::ScopedVariable threads("DRAVEL_SKELDA_THREADS", count.c_str());
            EXPECT_EQ(test::SkeldaMachine::capture([&] { install_skelda_threads(m.control); }),
                      "SKELDA_THREADS threads=" + count + "\n");
            ASSERT_NE(g_pool, nullptr);
        }
        if (!copies[0]) {
            copies[0] = m.control.heap->allocate(span);
            copies[1] = m.control.heap->allocate(span);
        }
    }

    // count models of bones bones each in the copy; gives their addresses.
    std::vector<uint32_t> lay_out(uint32_t copy, uint32_t count, uint32_t bones, uint32_t seed) {
        test::SkeldaMachine& m = machine();
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-1, 1);
        const uint32_t base = copies[copy];
        std::memset(m.memory.host(base), 0, span);
        std::vector<uint32_t> models;
        uint32_t next = base;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t model = next, array = next + 128;
            next = array + 300 * bones;
            m.w(model + 16) = bones;
            m.w(model + 24) = array;
            for (uint32_t b = 0; b < bones; ++b)
                for (uint32_t f = 0; f < 15; ++f)
                    m.f(array + 300 * b + 4 * f) = value(random);
            models.push_back(model);
        }
        return models;
    }

    Phase phase_of(const std::vector<uint32_t>& models) {
        Phase phase;
        phase.models = true;
        phase.manager = 0x12345678;
        phase.caller_stack_top = stack() - 4096;
        phase.model_argument = stack() - 16;
        for (size_t i = 0; i < models.size(); ++i) {
            Group group;
            group.objects = {models[i]};
            group.indexes = {uint32_t(i)};
            group.total_weight = 1;
            phase.groups.push_back(group);
            phase.order.push_back(i);
        }
        return phase;
    }

    // Where the calls of the test build their frames: below the guest thread's stack top.
    static uint32_t stack() { return machine().thread.stack_top() - 256; }

    static constexpr uint32_t span = 0x100000;
    static inline uint32_t copies[2] = {0, 0};
};

TEST_F(PoolRun, EveryHelperAtOnceLeavesWhatOneCpuLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t frame = 0; frame < 50; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<uint32_t> serial = lay_out(0, 96, 6, frame);
        const std::vector<uint32_t> parallel = lay_out(1, 96, 6, frame);
        m.default_x87();
        uint32_t last_edx = 0;
        for (uint32_t model : serial) {
            m.control.x86.edx = models_edx_marker;
            pool_call(m.control, stack() - 4096, model_update_fn, models_update_return, model,
                      {0x12345678, stack() - 16});
            last_edx = m.control.x86.edx;
        }
        Phase phase = phase_of(parallel);
        m.default_x87();
        g_pool->run(m.control, phase);
        // The copies differ only by where they lie: compare every bone's floats.
        bool same = true;
        for (size_t i = 0; i < serial.size() && same; ++i)
            same =
                std::memcmp(m.memory.host(serial[i] + 128), m.memory.host(parallel[i] + 128), 300 * 6) == 0;
        EXPECT_TRUE(same);
        // The last group ran the last model, which recorded its edx.
        int64_t greatest = -1;
        uint32_t edx = 0;
        for (const Group& g : phase.groups)
            if (g.last_index > greatest) {
                greatest = g.last_index;
                edx = g.edx;
            }
        EXPECT_EQ(greatest, 95);
        EXPECT_EQ(edx - copies[1], last_edx - copies[0]);
    }
}

TEST_F(PoolRun, AnIterationThatLeavesAWordOnTheStackFailsTheRun) {
    test::SkeldaMachine& m = machine();
    const std::vector<uint32_t> models = lay_out(1, 40, 2, 1);
    m.w(models[23] + 120) = 1;
    Phase phase = phase_of(models);
    m.default_x87();
    try {
        g_pool->run(m.control, phase);
        FAIL() << "the run went through";
    } catch (const GuestFault& fault) {
        EXPECT_STREQ(fault.what(), "skelda threads: an iteration left ESP unbalanced");
    }
    // The pool is ready for the next run.
    m.w(models[23] + 120) = 0;
    Phase again = phase_of(models);
    m.default_x87();
    EXPECT_NO_THROW(g_pool->run(m.control, again));
}

TEST_F(PoolRun, HelpersTakeGuestThreadsFromTheTopSlotDown) {
    ASSERT_EQ(g_pool->helper_count(), helpers_wanted() - 1);
    for (uint32_t i = 0; i < g_pool->helper_count(); ++i) {
        const Helper& helper = g_pool->helper(i);
        EXPECT_EQ(helper.thread->slot_base(), stack_small_base + (31 - i) * 0x100000);
        EXPECT_EQ(helper.stack_top, helper.thread->stack_top() - 64);
        // The top 448 KiB of the stack are committed.
        EXPECT_NE(machine().memory.permissions(helper.thread->stack_top() - 0x70000) & page_write, 0u);
    }
}

// A manager with a circular list of models in one copy: every model flagged, some linked to the
// next, some with a bone linked into another model's bones. Gives the manager.
uint32_t lay_out_manager(test::SkeldaMachine& m, uint32_t base, uint32_t span, uint32_t count,
                         uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    std::memset(m.memory.host(base), 0, span);
    const uint32_t manager = base, head = manager + manager_models, nodes = base + 0x100;
    std::vector<uint32_t> models;
    uint32_t next = nodes + 16 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t model = next, array = next + 128, bones = 1 + random() % 5;
        next = array + model_bone_size * bones;
        m.w(model + model_bone_count) = bones;
        m.w(model + model_bones) = array;
        m.memory.host(model + model_bone_flag)[0] = 1;
        for (uint32_t b = 0; b < bones; ++b)
            for (uint32_t f = 0; f < 15; ++f)
                m.f(array + model_bone_size * b + 4 * f) = value(random);
        models.push_back(model);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (random() % 5 == 0 && i + 1 < count) m.w(models[i] + model_linked) = models[i + 1];
        if (random() % 7 == 0)
            m.w(m.w(models[i] + model_bones) + bone_linked) = m.w(models[random() % count] + model_bones);
        const uint32_t node = nodes + 16 * i;
        m.w(node + node_next) = i + 1 < count ? node + 16 : head;
        m.w(node + node_object) = models[i] | (i & 3);
    }
    m.w(head + node_next) = count ? nodes : head;
    return manager;
}

TEST_F(PoolRun, TheModelsLoopOnThePoolLeavesWhatTheOriginalLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t frame = 0; frame < 100; ++frame) {
        SCOPED_TRACE(frame);
        const uint32_t count = frame % 10 == 0 ? 1 : 20 + frame % 30;
        const uint32_t managers[2] = {lay_out_manager(m, copies[0], span, count, frame),
                                      lay_out_manager(m, copies[1], span, count, frame)};
        X86 after[2];
        for (int copy = 0; copy < 2; ++copy) {
            m.default_x87();
            m.control.x86.edx = 0x5A5A5A5A;
            m.control.x86.ebx = 0x0B0B0B0B;
            g_bypass = copy == 1;
            pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, managers[copy], {});
            g_bypass = 0;
            after[copy] = m.control.x86;
        }
        // Relative to its copy, every word is the same.
        bool same = true;
        for (uint32_t at = 0; at < span && same; at += 4) {
            const uint32_t a = m.w(copies[0] + at), b = m.w(copies[1] + at);
            same = a == b || a - copies[0] == b - copies[1];
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(after[1].eax, after[0].eax + 1) << "each run advances the loop counter";
        EXPECT_EQ(after[0].ecx, after[1].ecx);
        EXPECT_EQ(after[0].ebx, after[1].ebx);
        EXPECT_EQ(after[0].esp, after[1].esp);
        EXPECT_EQ(after[0].eip, after[1].eip);
        EXPECT_EQ(after[0].edx - copies[0], after[1].edx - copies[1]);
        EXPECT_EQ(after[0].sw & 0x3F, after[1].sw & 0x3F);
        EXPECT_EQ(m.memory.host(models_loop_flag)[0], 0);
    }
    EXPECT_GT(g_loop_stats[1].parallel.load(), 0u);
    EXPECT_GT(g_loop_stats[1].fallback[0].load(), 0u);
}

TEST_F(PoolRun, TheStatisticsLineComesEvery1024Calls) {
    test::SkeldaMachine& m = machine();
    const uint32_t manager = lay_out_manager(m, copies[0], span, 1, 3);
    const uint64_t done = g_loop_stats[1].calls.load();
    const std::string printed = test::SkeldaMachine::capture([&] {
        for (uint64_t i = done % 1024; i < 1024; ++i) {
            m.default_x87();
            pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, manager, {});
        }
    });
    EXPECT_EQ(printed.rfind("SKELDA_THREADS models calls=", 0), 0u) << printed;
    EXPECT_NE(printed.find(" fallback: few-groups="), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

} // namespace
} // namespace dravel
