// The worker pool on the fixture installation: the setting, the build check, and runs of the models
// loop's update over many models on every helper at once against the same updates made one after
// another.
#include "animation/natives/natives.h"
#include "animation/pool/loops.h"
#include "animation/pool/pool.h"
#include "animation/pool/tests/pool_machine.h"
#include "animation/pool/verify.h"
#include "animation/testing/skelda_machine.h"
#include "fixtures/skelda_meshes.h"
#include "fixtures/test_support.h"
#include "graphics/skin/gpu_skin.h"
#include "graphics/skin/skin_exchange.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using namespace skelda;
using namespace pool_test;

// Each row is a value of the variable, the host's hardware threads and the setting that must come
// out. The rows fix an order of steps: a number is first lowered to the hardware count and then
// checked against 1..8, so "9" on 8 threads gives 8 while "9" on 16 is ignored. With no value,
// half the hardware threads are taken, at most 6: 5 gives 2, 11 gives 5, 16 gives 6, and hosts
// with 2 or 3 stay off without a line.
TEST(ThreadSetting, TheVariableAndTheHostChooseTheThreads) {
    struct Case {
        // A null pointer stands for an unset variable. The table expects the empty text to be
        // treated like it, with no line printed.
        const char* value;
        uint32_t hardware;
        // Mode 0 is off, 1 runs the pool and 2 runs it with verification. In the verify rows a bad
        // interval does not spoil the setting: "verify:4:100" keeps its 4 threads and falls back
        // to every 64th update.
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
        // The null test is needed because building a std::string from a null pointer is undefined.
        SCOPED_TRACE(std::string(c.value ? c.value : "unset") + " on " + std::to_string(c.hardware));
        const ThreadSetting s = parse_thread_setting(c.value, c.hardware);
        EXPECT_EQ(s.mode, c.mode);
        // For mode 0 the thread count and interval are not compared, so the 0 and 64 in those rows
        // are fillers and promise nothing about the parser's result.
        if (c.mode) {
            EXPECT_EQ(s.threads, c.threads);
            EXPECT_EQ(s.verify_every, c.every);
        }
        EXPECT_EQ(s.line, c.line);
    }
}

// The install has to refuse a library whose code differs, and has to print the digest it really
// computed. The test first shows that the untouched image matches the pinned digest, then damages
// it in two ways, one changed bit and one inaccessible page, and undoes each change before going
// on.
TEST(PoolInstall, TheBuildCheckNamesTheDigestItComputed) {
    test::SkeldaMachine& m = machine();
    EXPECT_EQ(pinned_digest(m.memory), skelda_threads_digest);
    EXPECT_NE(skelda_threads_digest, 0u);
    // An explicit count keeps the outcome away from the host's default, which is off on small
    // machines and would end the install before it reached the build check.
    fixtures::ScopedVariable threads("DRAVEL_SKELDA_THREADS", "2");
    // Flipping one bit inside the controls loop is enough to change the digest. The address is in
    // the machine shared by the tests, so the change must be undone below.
    m.memory.host(controls_loop_fn)[17] ^= 1;
    // The changed digest is computed here rather than written as a constant, so the expected line
    // follows from the same memory that the install is about to read.
    const uint32_t changed = pinned_digest(m.memory);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "SKELDA_THREADS off: skelda.dll is not the build this was written for (%08x)\n", changed);
    EXPECT_EQ(test::SkeldaMachine::capture([&] { install_skelda_threads(m.control); }), expected);
    // The same XOR a second time restores the byte. Without it the later tests would run a damaged
    // controls loop and fail the build check.
    m.memory.host(controls_loop_fn)[17] ^= 1;
    // This relies on the test running before the PoolRun tests, whose set-up installs a pool and
    // leaves it in place. Definition order gives that; a shuffled run would not.
    EXPECT_EQ(g_pool, nullptr);
    // The permissions are read at an address inside the page changed next, 0x1001B000 to
    // 0x1001BFFF, so that exactly these can be put back afterwards.
    const uint8_t permissions = m.memory.permissions(0x1001B270);
    // With no access to one page the digest cannot be computed. The expected line then shows
    // 00000000, and the install must report this instead of faulting on the read.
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
    // The pool and the two memory blocks are made by the first test that needs them and kept for
    // those that follow. The tests therefore share their contents, and each must lay out what it
    // uses. A failed ASSERT here keeps the test body from running, so the tests can use g_pool
    // without checking it.
    void SetUp() override {
        test::SkeldaMachine& m = machine();
        if (!thread_pools()) {
            EXPECT_EQ(install_pool(), "SKELDA_THREADS threads=" + std::to_string(helpers_wanted()) + "\n");
            ASSERT_NE(g_pool, nullptr);
        }
        // The two blocks are tested through the first only, as both are allocated together.
        if (!copies[0]) {
            copies[0] = m.control.heap->allocate(span);
            copies[1] = m.control.heap->allocate(span);
        }
    }

    // count models of bones bones each in the copy; gives their addresses.
    std::vector<uint32_t> lay_out(uint32_t copy, uint32_t count, uint32_t bones, uint32_t seed) {
        test::SkeldaMachine& m = machine();
        // The floats depend on the seed alone, so two calls with the same seed, count and bones
        // fill the two copies with equal values. Only the addresses stored in them differ.
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-1, 1);
        const uint32_t base = copies[copy];
        // The whole block is cleared, not just the part the models will fill. This removes what an
        // earlier test left, including the words at +120 and +124 of a model, which the tests
        // below use to choose an extra action for its update.
        std::memset(m.memory.host(base), 0, span);
        std::vector<uint32_t> models;
        uint32_t next = base;
        for (uint32_t i = 0; i < count; ++i) {
            // A model takes 128 bytes and its bone array follows directly, 300 bytes a bone. With
            // 6 bones that is 128 + 1800 = 1928 bytes, so 96 models use 185,088 of the block's
            // 1,048,576 bytes. Nothing here checks the limit; callers must choose counts that fit.
            const uint32_t model = next, array = next + 128;
            next = array + 300 * bones;
            m.w(model + 16) = bones;
            m.w(model + 24) = array;
            // Only the first 60 bytes of a 300-byte bone record get random floats. The rest stays
            // zero from the clearing above.
            for (uint32_t b = 0; b < bones; ++b)
                for (uint32_t f = 0; f < 15; ++f)
                    m.f(array + 300 * b + 4 * f) = value(random);
            models.push_back(model);
        }
        return models;
    }

    // Builds by hand what the planner would otherwise give: one group for each model, handed out
    // in list order. This lets a test run the pool on models that are in no manager's list.
    Phase phase_of(const std::vector<uint32_t>& models) {
        Phase phase;
        phase.models = true;
        // The manager value and the two stack addresses match those the serial runs pass to
        // pool_call. They have to stay equal there and here, or the two sides would be updating
        // with different arguments.
        phase.manager = 0x12345678;
        phase.caller_stack_top = stack() - 4096;
        phase.model_argument = stack() - 16;
        for (size_t i = 0; i < models.size(); ++i) {
            Group group;
            group.objects = {models[i]};
            group.indexes = {uint32_t(i)};
            // Equal weights are enough, because the order of handing out is written directly into
            // phase.order and is not worked out from them.
            group.total_weight = 1;
            phase.groups.push_back(group);
            phase.order.push_back(i);
        }
        return phase;
    }

    // Where the calls of the test build their frames: below the guest thread's stack top.
    static uint32_t stack() { return machine().thread.stack_top() - 256; }

    // One mebibyte for each copy. Tests also use the last pages of a copy for words of their own,
    // far above the laid-out objects.
    static constexpr uint32_t span = 0x100000;
    // Static, so the blocks outlive the fixture object, which GoogleTest makes anew for each test.
    static inline uint32_t copies[2] = {0, 0};
};

// Fifty frames give fifty sets of bone values and fifty chances for the threads to interleave
// differently. In each, copy 0 is updated model by model through pool_call and copy 1 by one run
// of the pool, and the results must agree bit for bit.
TEST_F(PoolRun, EveryHelperAtOnceLeavesWhatOneCpuLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t frame = 0; frame < 50; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<uint32_t> serial = lay_out(0, 96, 6, frame);
        const std::vector<uint32_t> parallel = lay_out(1, 96, 6, frame);
        // The x87 state is reset before the serial updates and again before the pool's run, so
        // that neither side's floating-point results depend on what ran earlier.
        m.default_x87();
        uint32_t last_edx = 0;
        for (uint32_t model : serial) {
            // The marker is planted before each update so that an edx left by the previous model
            // cannot be mistaken for this one's.
            m.control.x86.edx = models_edx_marker;
            pool_call(m.control, stack() - 4096, model_update_fn, models_update_return, model,
                      {0x12345678, stack() - 16});
            // Overwritten on each pass, so after the loop it holds what the last model in the list
            // left, which is what the pool's run must reproduce.
            last_edx = m.control.x86.edx;
        }
        Phase phase = phase_of(parallel);
        m.default_x87();
        g_pool->run(m.control, phase);
        // The copies differ only by where they lie: compare every bone's floats.
        bool same = true;
        // The comparison starts at +128, past the header, because the header's word at +24 holds
        // the address of the bone array and so differs between the copies. The 1800 bytes after it
        // are the 6 bones.
        for (size_t i = 0; i < serial.size() && same; ++i)
            same =
                std::memcmp(m.memory.host(serial[i] + 128), m.memory.host(parallel[i] + 128), 300 * 6) == 0;
        EXPECT_TRUE(same);
        // The last group ran the last model, which recorded its edx.
        int64_t greatest = -1;
        uint32_t edx = 0;
        for (const Group& g : phase.groups)
            if (g.last_index > greatest) {
                // Groups finish in any order, so the final edx is taken from the group that ran
                // the greatest list index, not from the one that ended last. The test expects that
                // index to be 95, the last of 96 models.
                greatest = g.last_index;
                edx = g.edx;
            }
        EXPECT_EQ(greatest, 95);
        // Here edx is an address inside the copy, so each side is reduced to an offset from its
        // own base before comparing.
        EXPECT_EQ(edx - copies[1], last_edx - copies[0]);
    }
}

// Models whose updates draw a mesh each, as the game's rendering does, with the GPU skinning alive:
// the library's deformation runs natively on whichever CPU updates the model and hands each mesh to
// the skinning (taken, or declined when its template does not fit). On the caller and two helpers at
// once, the skinning keeps the records, counts and written vertices that the same updates made one
// after another leave.
TEST_F(PoolRun, ModelsThatDrawMeshesOnTheHelpersLeaveTheSkinningAsOneCpuDoes) {
    test::SkeldaMachine& m = machine();
    // The caller is one of the three threads, which leaves two helpers, as the assertion below
    // checks.
    use_threads(3);
    // A destructor puts the installed thread count back even when an ASSERT leaves the test early.
    // Later tests compare the helper count with helpers_wanted and would fail otherwise.
    struct Restore {
        ~Restore() { use_threads(thread_pools()->installed_threads()); }
    } restore;
    ASSERT_EQ(g_pool->helper_count(), 2u);
    constexpr uint32_t count = 48, arena_size = 0x100000;
    // Allocated by the first run of the test and kept, so repeating the test in one process reuses
    // the block.
    static const uint32_t arena = m.control.heap->allocate(arena_size);
    fixtures::MeshBuilder b([&m](uint32_t a) -> uint32_t& { return m.w(a); }, arena, arena_size, 5);
    // The models are laid out once and serve the serial run and all five parallel ones. What is
    // reset between the runs is done in update_all.
    const std::vector<uint32_t> models = lay_out(1, count, 2, 5);
    std::vector<uint32_t> outputs;
    for (uint32_t i = 0; i < count; ++i) {
        fixtures::MeshShape shape;
        shape.vertices = 40;
        // Every fourth mesh has five influences a vertex, which its template cannot hold.
        if (i % 4 == 3) {
            shape.most_influences = 5;
            shape.exact_influences = true;
        }
        // The update's drawing argument is a block of four words: the mesh, the pose, then two
        // vertex descriptors.
        const uint32_t draw = b.allocate(16);
        b.put(draw, b.build(shape));
        b.put(draw + 4, b.build_pose(shape.bones));
        b.put(draw + 8, b.descriptor(shape.vertices, shape.vertices));
        b.put(draw + 12, b.descriptor(shape.vertices, shape.vertices));
        // The address that the first descriptor holds at +4 is where the positions are written. It
        // is kept because the skinning's records are looked up by it below.
        outputs.push_back(m.w(m.w(draw + 8) + 4));
        // The word at +120 selects the extra action of the model's update and +124 carries its
        // argument. Action 5 draws the mesh described by the block.
        m.w(models[i] + 120) = 5;
        m.w(models[i] + 124) = draw;
    }
    // Per mesh: its record (the mesh's binding, whether the deformation was skipped, the bone rows
    // kept) and the positions written into its output.
    struct Kept {
        bool recorded = false;
        uint32_t binding = 0;
        bool taken = false;
        std::vector<float> bones;
        std::vector<uint8_t> positions;
        // The default comparison goes member by member: floats by value, positions by bytes. A
        // mesh without a record keeps the defaults, so a mesh recorded on one side only is also a
        // difference.
        bool operator==(const Kept&) const = default;
    };
    struct Outcome {
        std::vector<uint64_t> counters; // declined meshes, then the deformations by caller class
        std::vector<Kept> meshes;
    };
    auto update_all = [&](bool parallel) {
        // A new skinning for each run starts with no records and no declined meshes, so nothing
        // counted in an earlier run can make this one look right. It lives until the lambda
        // returns, after the records have been copied out.
        GpuSkin skin(m.memory);
        // These counters are global and outlast the skinning object, so they have to be cleared by
        // hand.
        for (auto& calls : skelda_skin_calls)
            calls = 0;
        // Clearing the outputs makes sure that the positions read back were written by this run.
        // Each output holds 40 vertices of 12 bytes, 480 in all.
        for (uint32_t output : outputs)
            std::memset(m.memory.host(output), 0, 12 * 40);
        m.default_x87();
        if (parallel) {
            Phase phase = phase_of(models);
            g_pool->run(m.control, phase);
        } else {
            for (uint32_t model : models) {
                m.control.x86.edx = models_edx_marker;
                pool_call(m.control, stack() - 4096, model_update_fn, models_update_return, model,
                          {0x12345678, stack() - 16});
            }
        }
        Outcome outcome;
        outcome.counters = {skin.declined_meshes, skelda_skin_calls[0].load(), skelda_skin_calls[1].load(),
                            skelda_skin_calls[2].load()};
        for (uint32_t output : outputs) {
            Kept kept;
            // The fields are copied out of the record because it belongs to the skinning, which is
            // gone when the lambda returns.
            if (const GpuSkin::Record* r = skin.record(output))
                kept = {true, r->binding, r->taken, r->bones, {}};
            kept.positions.assign(m.memory.host(output), m.memory.host(output) + 12 * 40);
            outcome.meshes.push_back(std::move(kept));
        }
        return outcome;
    };
    const Outcome serial = update_all(false);
    // Of the 48 meshes, those with i % 4 equal to 3 are declined, 12 in all. All 48 deformations
    // must be counted under the last of the three caller classes.
    EXPECT_EQ(serial.counters, (std::vector<uint64_t>{count / 4, 0, 0, count}));
    uint32_t taken = 0;
    for (const Kept& kept : serial.meshes)
        taken += kept.recorded && kept.binding != 0 && kept.taken;
    // The other 36 meshes must be recorded with a binding and taken. Without this check the two
    // kinds of run could agree simply because the skinning did nothing in either.
    EXPECT_EQ(taken, count - count / 4);
    // Repeating the parallel run gives the threads five chances to interleave differently against
    // the one serial result.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const Outcome parallel = update_all(true);
        EXPECT_EQ(parallel.counters, serial.counters);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_TRUE(parallel.meshes[i] == serial.meshes[i]) << "mesh " << i;
    }
}

// A guest function that returns with a word too many on the stack would shift the frame of
// whatever runs next on that thread. The pool must turn this into a GuestFault on the caller,
// whichever thread ran the model, and be usable again afterwards.
TEST_F(PoolRun, AnIterationThatLeavesAWordOnTheStackFailsTheRun) {
    test::SkeldaMachine& m = machine();
    const std::vector<uint32_t> models = lay_out(1, 40, 2, 1);
    // Action 1 makes this model's update leave the extra word. The model lies in the middle of the
    // list, so ordinary updates stand on both sides of it.
    m.w(models[23] + 120) = 1;
    Phase phase = phase_of(models);
    m.default_x87();
    try {
        g_pool->run(m.control, phase);
        // Reached only when no fault came. FAIL records a failure and returns from the test, so
        // the checks after the try block are skipped.
        FAIL() << "the run went through";
    } catch (const GuestFault& fault) {
        EXPECT_STREQ(fault.what(), "skelda threads: an iteration left ESP unbalanced");
    }
    // The pool is ready for the next run.
    m.w(models[23] + 120) = 0;
    // The phase is built again because a run writes results such as last_index and edx into its
    // groups, and the failed run may have filled some of them.
    Phase again = phase_of(models);
    m.default_x87();
    EXPECT_NO_THROW(g_pool->run(m.control, again));
}

// A caller that takes every group before a helper wakes leaves no call for a helper to make. So
// the import's handler, which runs only on the caller (a helper is refused the import before its
// handler), holds the caller until a helper is half-way through a group. Each group is a model that
// stores its address into a slot of its own (variant 3), then a model that calls the import
// (variant 2): a slot the caller did not fill was filled by a helper, whose next call is the import.
struct HeldCaller {
    // Lets the import's handler know the caller from a helper by comparing the address of the
    // Control it is given.
    Control* caller = nullptr;
    Memory* memory = nullptr;
    // Guest address of an array of count words, one for each group. A word is zero until the
    // group's first model has stored its address there, so the slots must be clear before the run.
    uint32_t slots = 0;
    uint32_t count = 0;
    uint32_t calls = 0; // the caller's calls of the import in this run
    bool gave_up = false;

    // The slots are written by guest code on several threads while the caller polls them, hence
    // the atomic loads. A plain read could be kept in a register by the compiler and the wait
    // would not see a change.
    uint32_t filled() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < count; ++i)
            n += __atomic_load_n(reinterpret_cast<const uint32_t*>(memory->host(slots + 4 * i)),
                                 __ATOMIC_ACQUIRE) != 0;
        return n;
    }
    // The caller fills a slot before each of its own import calls, so at its n-th call it accounts
    // for at most n slots. One more than that proves that a helper has taken a group.
    void hold() {
        ++calls;
        // Only a broken pool keeps the caller here; a run that never ends would hide that.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // At the first call calls is 1 and the caller has filled one slot, so the wait ends when a
        // second is filled. At its second call the caller has two and the helper's slot is still
        // counted, so three are filled and it passes without waiting.
        while (filled() <= calls) {
            if (std::chrono::steady_clock::now() > limit) {
                // The flag lets the test tell this case from a normal release. After it the
                // handler returns, so the run can finish and the failure be reported.
                gave_up = true;
                return;
            }
            std::this_thread::yield();
        }
    }
};
// Global because the import is registered once for the process with a handler that captures
// nothing. Each run of the test assigns new values here, and the handler finds them.
HeldCaller held_caller;

// Eight groups are made, each a storing model followed by an importing one. The expected end is
// the fault raised for a helper's call of the import, with the import's name in the message so
// that the cause can be found.
TEST_F(PoolRun, AHostCallOnAHelperFailsTheRunWithItsName) {
    test::SkeldaMachine& m = machine();
    if (g_pool->helper_count() == 0) GTEST_SKIP() << "one hardware thread: no helper";
    constexpr uint32_t token = 0xF0F00000;
    // The machine is shared and outlives the test, so a repeat in the same process must not
    // register the token a second time.
    static bool registered = false;
    if (!registered) {
        m.control.host(
            token, Signature::of(Convention::cdecl, ReturnChannel::eax, 0),
            [](Control& control, const std::vector<uint64_t>&) {
                // A pool that let a helper make the call is not held: its run goes through.
                if (&control == held_caller.caller) held_caller.hold();
                return Result{};
            },
            "kernel32.dll!GetTickCount");
        registered = true;
    }
    const uint32_t groups = 8;
    const std::vector<uint32_t> models = lay_out(1, 2 * groups, 6, 2);
    // Assigned after lay_out, which has cleared the slots. They lie 4096 bytes below the end of
    // the copy, well past the 16 models, which take 30,848 bytes. The members not listed restart
    // at their defaults, so calls and gave_up do not carry over.
    held_caller = HeldCaller{&m.control, &m.memory, copies[1] + span - 0x1000, groups};
    // An empty list gives a phase with the frame addresses filled in and no groups. The groups are
    // added by hand because phase_of would put each model in one of its own.
    Phase phase = phase_of({});
    for (uint32_t g = 0; g < groups; ++g) {
        // Group g takes models 2g and 2g + 1. Group 3, for example, has models 6 and 7, and its
        // slot is 12 bytes into the array.
        const uint32_t store = models[2 * g], import = models[2 * g + 1];
        m.w(store + 120) = 3;
        m.w(store + 124) = held_caller.slots + 4 * g;
        m.w(import + 120) = 2;
        m.w(import + 124) = token;
        Group group;
        // The order inside the group matters: the store must come before the import, or a helper's
        // slot would still be empty when its import call is refused.
        group.objects = {store, import};
        group.indexes = {2 * g, 2 * g + 1};
        group.total_weight = 2;
        phase.groups.push_back(group);
        phase.order.push_back(g);
    }
    m.default_x87();
    try {
        g_pool->run(m.control, phase);
        FAIL() << "no helper called the import";
    } catch (const GuestFault& fault) {
        // The dispatcher adds where the call came from.
        const std::string message = fault.what();
        // rfind with position 0 can match only at the start, so this is a prefix test that allows
        // for the text added behind the name.
        EXPECT_EQ(message.rfind("skelda threads: host call on a helper thread: kernel32.dll!GetTickCount", 0),
                  0u)
            << message;
    }
    // Separates a pool whose helpers took no work from one that let the call through. In the first
    // case the caller was released by the time limit.
    EXPECT_FALSE(held_caller.gave_up) << "no helper took a group while the caller was held";
}

// Helper 0 gets slot 31, helper 1 slot 30 and so on downwards, each slot being one mebibyte.
// Starting from the top keeps the helpers away from the low slots.
TEST_F(PoolRun, HelpersTakeGuestThreadsFromTheTopSlotDown) {
    // helpers_wanted counts the caller as well, hence the subtraction. This also needs earlier
    // tests to have restored the thread count.
    ASSERT_EQ(g_pool->helper_count(), helpers_wanted() - 1);
    for (uint32_t i = 0; i < g_pool->helper_count(); ++i) {
        const Helper& helper = g_pool->helper(i);
        EXPECT_EQ(helper.thread->slot_base(), stack_small_base + (31 - i) * 0x100000);
        // The first frame on a helper starts 64 bytes below the top of its stack, so the words at
        // the very top are left alone.
        EXPECT_EQ(helper.stack_top, helper.thread->stack_top() - 64);
        // The top 448 KiB of the stack are committed.
        EXPECT_NE(machine().memory.permissions(helper.thread->stack_top() - 0x70000) & page_write, 0u);
    }
}

// The whole models loop is run on two equal managers, once through the pool's hook and once past
// it. Both memory and registers must agree, since the code that called the loop may go on to use
// either.
TEST_F(PoolRun, TheModelsLoopOnThePoolLeavesWhatTheOriginalLeaves) {
    test::SkeldaMachine& m = machine();
    for (uint32_t frame = 0; frame < 100; ++frame) {
        SCOPED_TRACE(frame);
        // Every tenth frame has a single model, which leaves nothing to share out and takes the
        // fallback. The others have 20 to 49 models, for example 33 in frame 13. The two counters
        // checked after the loop prove that both roads were used.
        const uint32_t count = frame % 10 == 0 ? 1 : 20 + frame % 30;
        const uint32_t managers[2] = {lay_out_manager(m, copies[0], span, count, frame),
                                      lay_out_manager(m, copies[1], span, count, frame)};
        X86 after[2];
        for (int copy = 0; copy < 2; ++copy) {
            m.default_x87();
            // Both runs start with the same recognisable values, so a register that only one of
            // them changes shows up as a difference.
            m.control.x86.edx = 0x5A5A5A5A;
            m.control.x86.ebx = 0x0B0B0B0B;
            // A nonzero g_bypass makes the call skip the pool, so copy 1 gives the reference. It
            // is cleared right after the call because it is global.
            g_bypass = copy == 1;
            pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, managers[copy], {});
            g_bypass = 0;
            after[copy] = m.control.x86;
        }
        // Relative to its copy, every word is the same.
        bool same = true;
        for (uint32_t at = 0; at < span && same; at += 4) {
            // Two words agree when they are equal, or when both are addresses at the same distance
            // from their own copy's base. The subtraction is unsigned, so it is defined for any
            // value.
            const uint32_t a = m.w(copies[0] + at), b = m.w(copies[1] + at);
            same = a == b || a - copies[0] == b - copies[1];
        }
        EXPECT_TRUE(same);
        // The counter is shared by the two runs and not kept in the copies, so the second run
        // returns one more than the first. Swapping the order of the copies would break this line.
        EXPECT_EQ(after[1].eax, after[0].eax + 1) << "each run advances the loop counter";
        EXPECT_EQ(after[0].ecx, after[1].ecx);
        EXPECT_EQ(after[0].ebx, after[1].ebx);
        EXPECT_EQ(after[0].esp, after[1].esp);
        EXPECT_EQ(after[0].eip, after[1].eip);
        EXPECT_TRUE(after[0].edx == after[1].edx || after[0].edx - copies[0] == after[1].edx - copies[1]);
        EXPECT_EQ(after[0].sw & 0x473F, after[1].sw & 0x473F);
        // The loop's flag has to be down again after the call, however the updates were run.
        EXPECT_EQ(m.memory.host(models_loop_flag)[0], 0);
    }
    EXPECT_GT(g_loop_stats[1].parallel.load(), 0u);
    EXPECT_GT(g_loop_stats[1].fallback[0].load(), 0u);
}

// The count is global and earlier tests have already raised it, so the test makes just enough
// calls to reach the next multiple of 1024. After 100 calls that is 924 more, and exactly one line
// must be printed on the way.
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

// The same comparison as for the models loop, with the pool's result first and the bypassed one
// second. The braces of the array evaluate in order, so the pooled run is complete before the
// other starts.
TEST_F(PoolRun, TheControlsLoopOnThePoolLeavesWhatTheOriginalLeaves) {
    test::SkeldaMachine& m = machine();
    // Taken before the frames, because other tests may have raised the counter already. The growth
    // checked at the end shows that the pool really ran some of these lists.
    const uint64_t parallel_before = g_loop_stats[0].parallel.load();
    for (uint32_t frame = 0; frame < 100; ++frame) {
        SCOPED_TRACE(frame);
        ControlsLayout layout;
        // One control every tenth frame, and 11 to 49 in the others.
        layout.count = frame % 10 == 0 ? 1 : 10 + frame % 40;
        const uint32_t managers[2] = {lay_out_controls(m, copies[0], span, layout, frame),
                                      lay_out_controls(m, copies[1], span, layout, frame)};
        const X86 after[2] = {run_controls(m, managers[0], stack() - 4096, false),
                              run_controls(m, managers[1], stack() - 4096, true)};
        bool same = true;
        for (uint32_t at = 0; at < span && same; at += 4) {
            const uint32_t a = m.w(copies[0] + at), b = m.w(copies[1] + at);
            same = a == b || a - copies[0] == b - copies[1];
            // The loop stops at the first difference, so at most one offset is reported for a
            // frame.
            if (!same) ADD_FAILURE() << "word " << at;
        }
        // Which kind of value the loop leaves in these registers depends on the list, so both a
        // plain equal value and an equal offset into the copy are accepted.
        EXPECT_TRUE(after[0].eax == after[1].eax || after[0].eax - copies[0] == after[1].eax - copies[1]);
        EXPECT_TRUE(after[0].ecx == after[1].ecx || after[0].ecx - copies[0] == after[1].ecx - copies[1]);
        EXPECT_TRUE(after[0].edx == after[1].edx || after[0].edx - copies[0] == after[1].edx - copies[1]);
        EXPECT_EQ(after[0].ebx, after[1].ebx);
        EXPECT_EQ(after[0].esp, after[1].esp);
        EXPECT_EQ(after[0].eip, after[1].eip);
        EXPECT_EQ(after[0].sw & 0x473F, after[1].sw & 0x473F);
    }
    EXPECT_GT(g_loop_stats[0].parallel.load(), parallel_before);
}

// Each layout contains one thing that the planner must refuse, and the test reads the matching
// fallback counter: 1 for a control of another class, 2 for one that may expire, 5 for a bone that
// partly overlaps another model's.
TEST_F(PoolRun, ControlsThePlanCannotSplitRunTheOriginalLoop) {
    test::SkeldaMachine& m = machine();
    struct Case {
        const char* label;
        ControlsLayout layout;
        int reason;
    };
    ControlsLayout foreign, expiring, overlapping;
    // The numbers are positions in the list, so the offending control comes after some that the
    // planner accepts.
    foreign.foreign_class_at = 4;
    expiring.may_expire_at = 6;
    overlapping.overlapping_at = 0;
    for (const Case& c : {Case{"another class", foreign, 1}, Case{"may expire", expiring, 2}}) {
        SCOPED_TRACE(c.label);
        const uint64_t before = g_loop_stats[0].fallback[c.reason].load();
        const uint32_t manager = lay_out_controls(m, copies[0], span, c.layout, 77);
        run_controls(m, manager, stack() - 4096, false);
        EXPECT_EQ(g_loop_stats[0].fallback[c.reason].load(), before + 1);
    }
    // A bone 4 bytes into another model's records: the DIAG line, and the original loop.
    const uint64_t before = g_loop_stats[0].fallback[5].load();
    const uint32_t manager = lay_out_controls(m, copies[0], span, overlapping, 78);
    const std::string printed =
        test::SkeldaMachine::capture([&] { run_controls(m, manager, stack() - 4096, false); });
    EXPECT_EQ(printed.rfind("SKELDA_THREADS_DIAG control ", 0), 0u) << printed;
    EXPECT_NE(printed.find(" overlaps model "), std::string::npos) << printed;
    EXPECT_EQ(g_loop_stats[0].fallback[5].load(), before + 1);
}

// With one thread configured a successful plan is counted as parallel and the original loop runs.
TEST_F(PoolRun, OneThreadRunsTheOriginalLoopTimed) {
    test::SkeldaMachine& m = machine();
    // The global count is saved here and put back before the checks, so a failed one cannot leave
    // later tests with a single thread.
    const uint32_t threads = g_threads;
    g_threads = 1;
    const uint32_t managers[2] = {lay_out_manager(m, copies[0], span, 20, 9),
                                  lay_out_manager(m, copies[1], span, 20, 9)};
    const uint64_t parallel = g_loop_stats[1].parallel.load();
    X86 after[2];
    for (int copy = 0; copy < 2; ++copy) {
        m.default_x87();
        g_bypass = copy == 1;
        pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, managers[copy], {});
        g_bypass = 0;
        after[copy] = m.control.x86;
    }
    g_threads = threads;
    // Only copy 0 is planned, as copy 1 bypasses the pool, so the counter rises by one and not by
    // two.
    EXPECT_EQ(g_loop_stats[1].parallel.load(), parallel + 1);
    EXPECT_EQ(after[0].esp, after[1].esp);
    EXPECT_EQ(after[0].eip, 0x00C0FFEEu);
    // The call starts with the stack top at stack() - 4096 and puts its return address in the word
    // below. That word is part of what the original leaves behind, so it is checked too.
    EXPECT_EQ(m.w(stack() - 4096 - 4), 0x00C0FFEEu) << "the return slot reads as the loop's call leaves it";
    bool same = true;
    for (uint32_t at = 0; at < span && same; at += 4) {
        const uint32_t a = m.w(copies[0] + at), b = m.w(copies[1] + at);
        same = a == b || a - copies[0] == b - copies[1];
    }
    EXPECT_TRUE(same);
}

// Two active tracked controls, each on a model of its own with one bone, and their track maps.
struct TwoControls {
    // The guest addresses a test needs to change one thing in the layout before it is planned. The
    // maps are lists of bone addresses, one word a track.
    uint32_t manager, controls[2], models[2], maps[2], bindings[2];
};

TwoControls two_controls(test::SkeldaMachine& m, uint32_t base, uint32_t span,
                         uint32_t word = control_class_tracked) {
    // The fields not set below must read as zero, and the planner may look at them, so the block
    // is cleared first.
    std::memset(m.memory.host(base), 0, span);
    TwoControls t;
    t.manager = base;
    // With the time at 5 and each control starting at 9 with a span of 2, the unchanged layout is
    // one the planner accepts.
    put_f64(m, t.manager + manager_time, 5.0);
    uint32_t next = base + 0x100;
    // Hands out the block piece by piece and rounds sizes up to 16: a request for 300 bytes moves
    // the next one on by 304. There is no check against span, but both controls together need only
    // about 35,000 bytes.
    auto take = [&](uint32_t bytes) {
        const uint32_t at = next;
        next += (bytes + 15) & ~15u;
        return at;
    };
    const uint32_t models_head = t.manager + manager_models, controls_head = t.manager + manager_controls;
    // Both lists start at a head inside the manager. Each new node is linked behind the previous
    // one, and after the loop the last node points back to the head, closing the ring.
    uint32_t previous_model = models_head, previous_control = controls_head;
    for (int i = 0; i < 2; ++i) {
        const uint32_t model = take(128), bones = take(model_bone_size);
        m.w(model + model_bone_count) = 1;
        m.w(model + model_bones) = bones;
        m.memory.host(model + model_bone_flag)[0] = 1;
        const uint32_t node = take(16);
        m.w(previous_model + node_next) = node;
        m.w(node + node_object) = model;
        previous_model = node;
        // The map has room for 4200 tracks, so the case with 4097 can be told apart by its count
        // without reading past the map. Entries that are not set stay zero.
        const uint32_t control = take(160), binding = take(32), inner = take(32), map = take(4 * 4200);
        m.w(control) = word;
        m.memory.host(control + control_active_flag)[0] = 1;
        put_f64(m, control + control_start, 9.0);
        put_f64(m, control + control_span, 2.0);
        put_f64(m, control + control_rate, 1.0);
        // The two control classes keep the same things at different offsets. A bound control has
        // its model at 104 and its map at 120, a tracked one at 112 and 128, and the bound map's
        // bone lies at +4 instead of +0.
        put_f64(m, control + (word == control_class_bound ? 128 : 104), 1.0);
        m.w(control + (word == control_class_bound ? 104 : 112)) = model;
        m.w(control + (word == control_class_bound ? 120 : 128)) = map;
        m.w(control + control_binding) = binding;
        m.w(binding + 4) = inner;
        m.w(binding + 8) = 1;
        // The number of tracks. Tests that fill a second map entry must raise it to 2, or that
        // entry is not looked at.
        m.w(binding + 16) = 1;
        m.w(inner + 28) = 2;
        m.w(map + (word == control_class_bound ? 4 : 0)) = bones;
        const uint32_t cnode = take(16);
        m.w(previous_control + node_next) = cnode;
        m.w(cnode + node_object) = control;
        previous_control = cnode;
        t.controls[i] = control;
        t.models[i] = model;
        t.maps[i] = map;
        t.bindings[i] = binding;
    }
    m.w(previous_model + node_next) = models_head;
    m.w(previous_control + node_next) = controls_head;
    return t;
}

// Which road the plan of one call of a loop (0 controls, 1 models) took: -1 parallel, else the
// fallback counted.
int road(int loop, const std::function<void()>& call) {
    // The road is read from the loop's counters: they are copied, the call is made, and the one
    // that moved tells the result.
    LoopStats& s = g_loop_stats[loop];
    uint64_t before[8], parallel = s.parallel.load();
    for (int r = 0; r < 8; ++r)
        before[r] = s.fallback[r].load();
    call();
    if (s.parallel.load() != parallel) return -1;
    for (int r = 0; r < 8; ++r)
        if (s.fallback[r].load() != before[r]) return r;
    // Matches no expected road, so a call that was not planned at all fails the comparison instead
    // of passing for a fallback.
    return -2;
}
int road_of(test::SkeldaMachine& m, uint32_t manager, uint32_t stack_top) {
    return road(0, [&] { run_controls(m, manager, stack_top, false); });
}

// Each case starts from two controls that can run in parallel and changes one thing. Road 0 means
// that everything joined into one group, so there was nothing to share out; 5 means that bones or
// arrays overlap in a way the planner does not split, or that there are too many tracks.
TEST_F(PoolRun, ThePlanOfTheControlsMeetsItsEdges) {
    test::SkeldaMachine& m = machine();
    struct Case {
        const char* label;
        std::function<void(TwoControls&)> change;
        int road;
        bool diag;
    };
    const uint32_t foreign = copies[0] + span - 0x2000; // bone records of no model
    const std::vector<Case> cases = {
        {"two models of their own", [](TwoControls&) {}, -1, false},
        {"one model for both", [&](TwoControls& t) { m.w(t.controls[1] + 112) = t.models[0]; }, 0, false},
        {"a bone of the other model joins them",
         [&](TwoControls& t) {
             // A bone that is exactly one of the other model's is an ordinary shared bone. It
             // joins the two controls into one group and prints nothing.
             m.w(t.maps[0] + 4) = m.w(t.models[1] + model_bones);
             m.w(t.bindings[0] + 16) = 2;
         },
         0, false},
        {"a bone 4 bytes into the other model",
         [&](TwoControls& t) {
             // Four bytes into the record the address is no bone of that model, yet the memory is
             // shared. This is refused with a DIAG line.
             m.w(t.maps[0] + 4) = m.w(t.models[1] + model_bones) + 4;
             m.w(t.bindings[0] + 16) = 2;
         },
         5, true},
        {"foreign bones 299 bytes apart",
         [&](TwoControls& t) {
             // A bone record is 300 bytes. At a distance of 299 the two share their last and first
             // byte, which is enough to join the controls.
             m.w(t.maps[0] + 4) = foreign;
             m.w(t.maps[1] + 4) = foreign + 299;
             m.w(t.bindings[0] + 16) = m.w(t.bindings[1] + 16) = 2;
         },
         0, false},
        {"foreign bones 300 bytes apart",
         [&](TwoControls& t) {
             m.w(t.maps[0] + 4) = foreign;
             // At 300 the records touch without sharing a byte, so the controls stay apart and can
             // run in parallel.
             m.w(t.maps[1] + 4) = foreign + 300;
             m.w(t.bindings[0] + 16) = m.w(t.bindings[1] + 16) = 2;
         },
         -1, false},
        {"4096 tracks", [&](TwoControls& t) { m.w(t.bindings[0] + 16) = 4096; }, -1, false},
        {"4097 tracks", [&](TwoControls& t) { m.w(t.bindings[0] + 16) = 4097; }, 5, false},
        {"two tracks of one foreign bone",
         [&](TwoControls& t) {
             // Both controls write the same record, which belongs to neither model, so they must
             // end up in one group.
             m.w(t.maps[0] + 4) = m.w(t.maps[1] + 4) = foreign;
             m.w(t.bindings[0] + 16) = m.w(t.bindings[1] + 16) = 2;
         },
         0, false},
        {"the bone arrays of the two models overlap",
         [&](TwoControls& t) { m.w(t.models[1] + model_bones) = m.w(t.models[0] + model_bones) + 4; }, 5,
         false},
        {"two models on one bone array",
         [&](TwoControls& t) { m.w(t.models[1] + model_bones) = m.w(t.models[0] + model_bones); }, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The layout is made again for each case, so no change carries over into the next.
        TwoControls t = two_controls(m, copies[0], span);
        c.change(t);
        // This local hides the function of the same name, so the call goes through road_of.
        int road = 0;
        const std::string printed =
            test::SkeldaMachine::capture([&] { road = road_of(m, t.manager, stack() - 4096); });
        EXPECT_EQ(road, c.road);
        // The DIAG line is printed for the first eight overlaps of the process only. The case that
        // expects it therefore needs to run before that many have been met.
        EXPECT_EQ(printed.find("SKELDA_THREADS_DIAG") != std::string::npos, c.diag) << printed;
    }
    // A binding whose u16 at +8 is 0, of a bound control.
    TwoControls bound = two_controls(m, copies[0], span, control_class_bound);
    EXPECT_EQ(road_of(m, bound.manager, stack() - 4096), -1);
    bound = two_controls(m, copies[0], span, control_class_bound);
    // The write is a full word, so it clears the u16 at +8 and the one after it. Such a binding
    // sends the list to the original loop under reason 3.
    m.w(bound.bindings[1] + 8) = 0;
    EXPECT_EQ(road_of(m, bound.manager, stack() - 4096), 3);
}

// Verify mode on every update: identical runs only count, the summary comes with the sixteenth.
TEST_F(PoolRun, VerifiedUpdatesMatchTheOriginalInTheChild) {
    test::SkeldaMachine& m = machine();
    // The mode and the interval are global. They are put back before the checks, so that later
    // tests are not verified as well.
    const uint32_t mode = g_mode, every = g_verify_every;
    g_mode = 2;
    g_verify_every = 1;
    const uint64_t before = g_verify[1].runs.load(), identical = g_verify[1].identical.load();
    std::string printed;
    uint32_t verified = 0;
    // Goes on until at least sixteen updates were verified and the process's total is a multiple
    // of sixteen, the point at which the summary is printed. From a total of 0 that is sixteen
    // updates and one line.
    for (uint32_t frame = 0; verified < 16 || (before + verified) % 16 != 0; ++frame) {
        const uint32_t manager = lay_out_manager(m, copies[0], span, 12, frame);
        const uint64_t runs = g_verify[1].runs.load();
        printed += test::SkeldaMachine::capture([&] {
            m.default_x87();
            pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, manager, {});
        });
        // Counts what the verification itself recorded, so an update that was not verified adds
        // nothing.
        verified += uint32_t(g_verify[1].runs.load() - runs);
    }
    g_mode = mode;
    g_verify_every = every;
    EXPECT_EQ(g_verify[1].identical.load() - identical, verified);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), verified / 16) << printed;
    EXPECT_NE(printed.find("SKELDA_THREADS_VERIFY models runs="), std::string::npos) << printed;
    EXPECT_NE(printed.find(" page_mismatch=0 register_mismatch=0 failed=0 pages_compared="),
              std::string::npos);
}

// Two models that each end by writing the same word, the heavy one first in the list: on the pool
// the light one, on a helper, finishes first, so the word ends with the heavy one's address where
// the original loop leaves the light one's. Verify mode shows that word.
TEST_F(PoolRun, AnOrderDependentWordIsFoundByTheVerification) {
    if (g_pool->helper_count() == 0) GTEST_SKIP() << "no helper on this host";
    test::SkeldaMachine& m = machine();
    const uint32_t manager = lay_out_manager(m, copies[0], span, 2, 11);
    // The last 16 bytes of the copy, which the two small models do not reach.
    const uint32_t cell = copies[0] + span - 16;
    const uint32_t head = manager + manager_models;
    // The two low bits of the object word in a node are not part of the address and are masked
    // off.
    const uint32_t heavy = m.w(m.w(head) + node_object) & ~3u;
    const uint32_t light = m.w(m.w(m.w(head)) + node_object) & ~3u;
    // The heavy model gets 1500 bones in a block of its own.
    const uint32_t bones = m.control.heap->allocate(model_bone_size * 1500);
    for (uint32_t b = 0; b < 1500; ++b)
        for (uint32_t f = 0; f < 15; ++f)
            m.f(bones + model_bone_size * b + 4 * f) = float(f % 5) / 8;
    m.w(heavy + model_bone_count) = 1500;
    m.w(heavy + model_bones) = bones;
    // Action 3 stores the model's own address at the given place, so the word tells which of the
    // two wrote last. The planner does not see this dependence: the models share no bones and get
    // separate groups.
    for (uint32_t model : {heavy, light}) {
        m.w(model + 120) = 3;
        m.w(model + 124) = cell;
    }
    const uint32_t mode = g_mode, every = g_verify_every;
    g_mode = 2;
    g_verify_every = 1;
    // Which model's write lands last is up to the helpers' timing: the heavy one does on a quiet
    // machine, but a loaded one may let the light one finish later, when the result equals the
    // original's and there is nothing to find. The run is repeated until the order differs.
    uint64_t mismatches = 0;
    std::string printed;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The cell is cleared for each attempt, so the value read afterwards was written in that
        // attempt.
        m.w(cell) = 0;
        // Taken again before each attempt, so the check after the loop counts the mismatches of
        // the last one only.
        mismatches = g_verify[1].page_mismatch.load();
        printed = test::SkeldaMachine::capture([&] {
            m.default_x87();
            pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, manager, {});
        });
        if (m.w(cell) == heavy) break;
        EXPECT_EQ(m.w(cell), light) << "one of the two models' words";
        EXPECT_EQ(g_verify[1].page_mismatch.load(), mismatches) << "the original order finds nothing";
    }
    g_mode = mode;
    g_verify_every = every;
    // Verification only reports. The memory the game goes on with is the result of the parallel
    // run, even where the original would have left something else.
    EXPECT_EQ(m.w(cell), heavy) << "the game keeps the parallel result";
    EXPECT_EQ(g_verify[1].page_mismatch.load(), mismatches + 1) << printed;
    char word_line[128];
    std::snprintf(word_line, sizeof word_line,
                  "SKELDA_THREADS_VERIFY models   %08x threaded=%08x original=%08x\n", cell, heavy, light);
    EXPECT_NE(printed.find(" differing=1 committed_in_one_only=0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(word_line), std::string::npos) << printed;
    EXPECT_NE(printed.find("SKELDA_THREADS_VERIFY models runs="), std::string::npos) << printed;
    m.control.heap->free(bones);
}

// A parallel run that leaves one guest word different: the pages line, the page, the word, the summary.
TEST_F(PoolRun, AWordTheParallelRunLeavesDifferentIsShown) {
    test::SkeldaMachine& m = machine();
    const uint32_t manager = lay_out_manager(m, copies[0], span, 12, 5);
    const uint32_t word = copies[0] + span - 64;
    X86& x = m.control.x86;
    // The test sets up the call by hand instead of through pool_call, so it has to keep the
    // registers and restore them itself.
    const X86 saved = x;
    m.default_x87();
    // The state at the loop's entry: the return address on top of the stack, eip at the loop and
    // the manager in ecx. verify_loop needs it complete, because the original loop is run from the
    // same state for comparison.
    x.esp = stack() - 4096 - 4;
    m.w(x.esp) = 0x00C0FFEE;
    x.eip = models_loop_fn;
    x.ecx = manager;
    const uint64_t mismatches = g_verify[1].page_mismatch.load();
    const std::string printed = test::SkeldaMachine::capture([&] {
        verify_loop(m.control, 1, [&] {
            Phase phase;
            phase.models = true;
            phase.manager = manager;
            // Both addresses are counted from the entry esp and lie where the original's own frame
            // would have them.
            phase.caller_stack_top = x.esp - 28;
            phase.model_argument = x.esp - 16;
            // ASSERT returns from this lambda only. The checks after verify_loop still run and
            // would then fail in their turn.
            ASSERT_EQ(plan_models(m.memory, phase), -1);
            parallel_models(m.control, phase);
            // Written after the parallel run, so the original loop's result does not have it. The
            // layout leaves this word zero, which is why the report must show 00ddba11 against
            // 00000000.
            m.w(word) = 0x0DDBA11;
        });
    });
    x = saved;
    EXPECT_EQ(g_verify[1].page_mismatch.load(), mismatches + 1);
    const unsigned long run = static_cast<unsigned long>(g_verify[1].runs.load());
    char page_line[128], word_line[128];
    // Masking the low 12 bits gives the start of the 4096-byte page that holds the word.
    std::snprintf(page_line, sizeof page_line, "SKELDA_THREADS_VERIFY models  page %08x\n", word & ~0xFFFu);
    std::snprintf(word_line, sizeof word_line,
                  "SKELDA_THREADS_VERIFY models   %08x threaded=00ddba11 original=00000000\n", word);
    EXPECT_NE(printed.find("SKELDA_THREADS_VERIFY models run=" + std::to_string(run) + " pages="),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(" differing=1 committed_in_one_only=0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(page_line), std::string::npos) << printed;
    EXPECT_NE(printed.find(word_line), std::string::npos) << printed;
    EXPECT_NE(printed.find("SKELDA_THREADS_VERIFY models runs=" + std::to_string(run)), std::string::npos)
        << printed;
    // The stray write changed memory only, so nothing may be reported about registers.
    EXPECT_EQ(printed.find("registers"), std::string::npos) << printed;
}

// A tracked bone 4 bytes into another model's bones, met again and again: a DIAG line for the first
// eight of the process only, and foreign-bone each time.
TEST_F(PoolRun, OnlyTheFirstEightOverlappingBonesArePrinted) {
    test::SkeldaMachine& m = machine();
    // Earlier tests in the process may already have met overlapping bones, so the expected number
    // of lines is worked out from the counter's present value.
    const int before = g_overlaps_shown;
    std::string printed;
    for (int i = 0; i < 10; ++i) {
        TwoControls t = two_controls(m, copies[0], span);
        m.w(t.maps[0] + 4) = m.w(t.models[1] + model_bones) + 4;
        m.w(t.bindings[0] + 16) = 2;
        int taken = 0;
        printed += test::SkeldaMachine::capture([&] { taken = road_of(m, t.manager, stack() - 4096); });
        EXPECT_EQ(taken, 5);
    }
    // The counter goes on past eight; only the printing stops.
    EXPECT_EQ(g_overlaps_shown, before + 10);
    // What is left of the eight, between 0 and 10. After 2 earlier overlaps 6 lines are expected,
    // after 8 or more none.
    const long lines = std::max(0, std::min(10, 8 - before));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), lines) << printed;
    size_t at = 0;
    // Moving one character past the last match makes the next search find a further line and not
    // the same one again.
    for (long i = 0; i < lines; ++i, ++at) {
        at = printed.find("SKELDA_THREADS_DIAG control ", at);
        ASSERT_NE(at, std::string::npos) << printed;
    }
}

// Lists of n objects alternating between two objects of no bones, in a block of their own: the
// controls loop over two plain controls, the models loop over two models. Gives the manager.
uint32_t long_list(test::SkeldaMachine& m, uint32_t base, bool models, uint32_t n) {
    // The manager and the two objects share the first 4096 bytes and the nodes follow, 16 bytes
    // each. The block must therefore hold 0x1000 + 16 * n bytes.
    const uint32_t manager = base, objects = base + 0x100, nodes = base + 0x1000;
    std::memset(m.memory.host(base), 0, nodes + 16 * n - base);
    put_f64(m, manager + manager_time, 5.0);
    // A head that points to itself is an empty list. Both are made empty first, and the one under
    // test is filled at the end.
    for (uint32_t head : {manager + manager_models, manager + manager_controls})
        m.w(head + node_next) = head;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t object = objects + 0x100 * i;
        // A cleared model has no bones and needs no further fields.
        if (models) continue;
        m.w(object) = control_class_plain;
        m.memory.host(object + control_active_flag)[0] = 1;
        put_f64(m, object + control_start, 9.0);
        put_f64(m, object + control_span, 2.0);
        put_f64(m, object + control_rate, 1.0);
        put_f64(m, object + 96, 1.0);
    }
    const uint32_t head = manager + (models ? manager_models : manager_controls);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t node = nodes + 16 * i;
        m.w(node + node_next) = i + 1 < n ? node + 16 : head;
        // Odd and even nodes take turns between two objects. The list is as long as wanted while
        // its updates form just two groups, enough for the parallel road.
        m.w(node + node_object) = objects + 0x100 * (i & 1);
    }
    m.w(head + node_next) = nodes;
    return manager;
}

// 100,001 objects are still planned; one more is list-too-long, for either loop.
TEST_F(PoolRun, ListsOfMoreThan100001ObjectsRunTheOriginalLoop) {
    test::SkeldaMachine& m = machine();
    // Room for the longer of the two lists, so the same block serves all four runs.
    const uint32_t block = m.control.heap->allocate(0x1000 + 16 * (loop_list_limit + 2));
    for (bool models : {false, true}) {
        for (uint32_t n : {loop_list_limit + 1, loop_list_limit + 2}) {
            SCOPED_TRACE(std::string(models ? "models " : "controls ") + std::to_string(n));
            const uint32_t manager = long_list(m, block, models, n);
            // The bool serves as the loop's number as well: false is 0, the controls, and true is
            // 1, the models.
            const int taken = road(models, [&] {
                if (models) {
                    m.default_x87();
                    pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, manager, {});
                } else {
                    run_controls(m, manager, stack() - 4096, false);
                }
            });
            EXPECT_EQ(taken, n == loop_list_limit + 1 ? -1 : 4);
        }
    }
    m.control.heap->free(block);
}

// Two flagged models of two bones each: what joins them in the models loop's plan.
TEST_F(PoolRun, ThePlanOfTheModelsJoinsModelsThatShareBones) {
    test::SkeldaMachine& m = machine();
    struct Case {
        const char* label;
        std::function<void(uint32_t, uint32_t)> change; // the two models
        int road;
    };
    // An address in the copy that lies in neither model's bones.
    const uint32_t outside = copies[0] + span - 0x1000;
    auto bone = [&](uint32_t model, uint32_t i) { return m.w(model + model_bones) + model_bone_size * i; };
    const std::vector<Case> cases = {
        {"nothing shared", [](uint32_t, uint32_t) {}, -1},
        {"a bone linked to a bone of the other",
         [&](uint32_t a, uint32_t b) { m.w(bone(a, 1) + bone_linked) = bone(b, 0); }, 0},
        {"a bone linked into the middle of the other's record",
         [&](uint32_t a, uint32_t b) { m.w(bone(b, 0) + bone_linked) = bone(a, 1) + 40; }, 0},
        {"a bone linked to one of its own model",
         [&](uint32_t a, uint32_t) { m.w(bone(a, 0) + bone_linked) = bone(a, 1); }, -1},
        {"a bone linked outside every model",
         [&](uint32_t a, uint32_t) { m.w(bone(a, 0) + bone_linked) = outside; }, -1},
        {"a linked model", [&](uint32_t a, uint32_t b) { m.w(b + model_linked) = a; }, 0},
        {"one bone array for both",
         [&](uint32_t a, uint32_t b) { m.w(b + model_bones) = m.w(a + model_bones); }, 0},
        {"bone arrays that overlap",
         [&](uint32_t a, uint32_t b) { m.w(b + model_bones) = m.w(a + model_bones) + model_bone_size + 8; },
         0},
        {"bone arrays that touch",
         [&](uint32_t a, uint32_t b) { m.w(b + model_bones) = m.w(a + model_bones) + 2 * model_bone_size; },
         -1},
        {"a link to the other without the bone flag",
         [&](uint32_t a, uint32_t b) {
             // The link alone would join the two models, as the second case shows. With the flag
             // cleared, the planner does not follow the links of this model's bones.
             m.w(bone(a, 1) + bone_linked) = bone(b, 0);
             m.memory.host(a + model_bone_flag)[0] = 0;
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t manager = lay_out_manager(m, copies[0], span, 2, 0);
        const uint32_t head = manager + manager_models;
        // The first two objects of the list, reached through the head's first word, with the low
        // bits of the object words masked off.
        const uint32_t a = m.w(m.w(head) + node_object) & ~3u, b = m.w(m.w(m.w(head)) + node_object) & ~3u;
        // Bone arrays of their own, zeroed with the copy.
        for (uint32_t model : {a, b}) {
            m.w(model + model_bone_count) = 2;
            // The arrays start 4096 bytes apart and are 600 bytes long, so they are separate until
            // a case moves one. An offset of 308 falls into the other's second bone, while 600
            // only touches its end.
            m.w(model + model_bones) = copies[0] + (model == a ? 0x8000 : 0x9000);
            m.w(model + model_linked) = 0;
            for (uint32_t i = 0; i < 2; ++i)
                m.w(bone(model, i) + bone_linked) = 0;
        }
        // Comes after the plain layout has been set up, so the case's own change is the only thing
        // that can join the models.
        c.change(a, b);
        EXPECT_EQ(road(1,
                       [&] {
                           m.default_x87();
                           pool_call(m.control, stack() - 4096, models_loop_fn, 0x00C0FFEE, manager, {});
                       }),
                  c.road);
    }
}

// Groups by the union's roots, heaviest first and equal weights in list order; a phase planned
// again keeps nothing of the groups it had.
TEST(FormGroups, RootsMakeGroupsHandedOutHeaviestFirst) {
    // The joined addresses need not all be objects: 0x9000 stands for something two objects could
    // share and makes no group of its own. An object joined with 0 still forms a group by itself.
    Union sets;
    sets.join(0x100, 0x300); // objects 0x100 and 0x300 share a model
    sets.join(0x300, 0x9000);
    sets.join(0x500, 0);
    Phase phase;
    const std::vector<uint32_t> objects = {0x100, 0x200, 0x300, 0x400, 0x500};
    // The weights belong to the objects by position: 0x100 has 1 and 0x300 has 2, so their group
    // weighs 3, as much as 0x200 and 0x400 alone. The groups are numbered by their first object in
    // the list.
    form_groups(phase, objects, objects, {1, 3, 2, 3, 1}, sets);
    ASSERT_EQ(phase.groups.size(), 4u);
    EXPECT_EQ(phase.groups[0].objects, (std::vector<uint32_t>{0x100, 0x300}));
    EXPECT_EQ(phase.groups[0].indexes, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(phase.groups[0].total_weight, 3u);
    EXPECT_EQ(phase.order, (std::vector<uint64_t>{0, 1, 2, 3})) << "weights 3, 3, 3, 1";
    // Leftovers planted in a group that the second call will use again. They must be reset, as
    // last_index tells a run's reader which group ran the latest object.
    phase.groups[1].last_index = 7;
    phase.groups[1].edx = 0x1234;
    // An object listed twice stays twice in its group and its weight counts twice: 2 + 2 = 4
    // against 1. That is why group 1 is handed out before group 0.
    const std::vector<uint32_t> again = {0x400, 0x200, 0x200};
    form_groups(phase, again, again, {1, 2, 2}, sets);
    ASSERT_EQ(phase.groups.size(), 2u);
    EXPECT_EQ(phase.groups[0].objects, (std::vector<uint32_t>{0x400}));
    EXPECT_EQ(phase.groups[1].objects, (std::vector<uint32_t>{0x200, 0x200}));
    EXPECT_EQ(phase.groups[1].last_index, -1);
    EXPECT_EQ(phase.groups[1].edx, 0u);
    EXPECT_EQ(phase.order, (std::vector<uint64_t>{1, 0}));
}

// The keys start at 0 and lie 4096 apart, so the map has to grow many times, cope with keys whose
// low bits are all equal and take 0 as an ordinary key.
TEST(FormGroups, TheAddressMapGrowsAndEmpties) {
    AddressMap map;
    bool fresh = false;
    for (uint32_t i = 0; i < 5000; ++i) {
        map.insert(i * 4096, i, fresh);
        EXPECT_TRUE(fresh);
    }
    EXPECT_EQ(map.size(), 5000u);
    bool all = true;
    // One flag for 5000 lookups keeps a broken map from printing thousands of failures. The
    // pointer is tested before it is read, since find gives null for a missing key.
    for (uint32_t i = 0; i < 5000; ++i)
        all = all && map.find(i * 4096) && *map.find(i * 4096) == i;
    EXPECT_TRUE(all);
    // Inserting a key that is already there keeps the old value, here 1 from the second pass of
    // the loop, and gives a pointer to it. fresh tells the two cases apart.
    EXPECT_EQ(*map.insert(4096, 99, fresh), 1u);
    EXPECT_FALSE(fresh);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(4096), nullptr);
    // Key 0 must be absent from the emptied map and must be accepted again as new.
    EXPECT_EQ(map.find(0), nullptr);
    EXPECT_EQ(*map.insert(0, 5, fresh), 5u);
    EXPECT_TRUE(fresh);
}

} // namespace
} // namespace dravel
