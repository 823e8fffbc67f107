// The mesh deformation natives and the hand-off to the GPU skinning on the fixture installation:
// verify mode over random meshes, poses and special values, the hand-over of rows 0 and 1, the
// templates, the caller classes, the hooks and the skin check.
#include "animation/bodies/bodies.h"
#include "animation/natives/natives.h"
#include "animation/skin/skin_hooks.h"
#include "animation/testing/skelda_machine.h"
#include "fixtures/skelda_meshes.h"
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#ifndef SKELDA_SWEEP_CALLS
// The build may set another count. The mesh sweep below runs a tenth of it, so 3000 gives 300
// rounds, since a round costs far more than one small call.
#define SKELDA_SWEEP_CALLS 3000
#endif

namespace dravel {
namespace {

using namespace skelda;

// The hooks, the native mode and the call counters are process globals, not members, so the
// constructor and the destructor both have to put them back or one test would see another's
// settings.
class Mesh : public ::testing::Test {
  protected:
    Mesh() : machine(FIXTURE_INSTALLATION, FIXTURE_MODULE) {
        // One block of guest memory serves the whole test; the builders lay their meshes, poses
        // and output buffers in it.
        arena = machine.control.heap->allocate(arena_size);
        skelda_skin_hook = nullptr;
        skelda_skin_take = nullptr;
        skelda_skin_forget = nullptr;
        for (auto& counter : skelda_skin_calls)
            counter = 0;
        g_skin_check = 0;
    }
    // A hook left set would write through hook_log, which is null or points at a dead HookLog once
    // the test that set it has ended.
    ~Mesh() override {
        skelda_native_mode = native_off;
        skelda_skin_hook = nullptr;
        skelda_skin_take = nullptr;
        skelda_skin_forget = nullptr;
    }

    // Each builder is given the whole arena from its start, so a second builder may overwrite what
    // the first one laid out: use one at a time. The accessor captures this, so a builder must not
    // outlive the fixture.
    fixtures::MeshBuilder builder(uint32_t seed) {
        return fixtures::MeshBuilder([this](uint32_t a) -> uint32_t& { return machine.w(a); }, arena,
                                     arena_size, seed);
    }

    // Deforms the binding through the library's entry: both outputs, normalised.
    void deform(uint32_t binding, uint32_t pose, uint32_t positions, uint32_t normals,
                bool positions_flag = true, bool normals_flag = true, bool normalise = true) {
        // The binding goes in as the this pointer. The six words after it have the order that the
        // direct calls of implementation_1001e660 below also use, with the flags widened to 0 or
        // 1.
        machine.call_this(deform_fn, binding,
                          {pose, positions, uint32_t(positions_flag), normals, uint32_t(normals_flag),
                           uint32_t(normalise)});
    }

    static constexpr uint32_t arena_size = 0x100000;
    test::SkeldaMachine machine;
    uint32_t arena = 0;
};

// The kinds of mesh the sweep draws from.
fixtures::MeshShape random_shape(fixtures::MeshBuilder& b) {
    fixtures::MeshShape shape;
    shape.bones = 1 + b.below(6);
    // One mesh in twelve is empty; the others have 1 to 24 vertices.
    shape.vertices = b.below(12) == 0 ? 0 : 1 + b.below(24);
    // Rigid, bone-list and nine-influence meshes come up once in five each. The two remaining
    // draws, 3 and 4, give a mesh with duplicates.
    switch (b.below(5)) {
    case 0:
        shape.rigid = true;
        break;
    case 1:
        shape.bone_lists = true;
        // The draw above may have given a single bone, which is raised to two here.
        shape.bones = std::max(shape.bones, 2u);
        break;
    case 2:
        // A template has room for four influences a vertex, so nine is a mesh that only the
        // deformation itself can handle.
        shape.most_influences = 9;
        break;
    default:
        shape.duplicates = shape.vertices / 3;
    }
    // vertices / 3 is below vertices for any mesh that has some, so this acts where a branch above
    // left duplicates at its starting value and the drawn vertex count happens to equal it.
    if (shape.vertices == shape.duplicates && shape.vertices) shape.duplicates = 0;
    return shape;
}

// A special word, or a value whose sums overflow.
uint32_t special_word(fixtures::MeshBuilder& b) {
    // Both infinities, quiet NaNs of both signs, a signalling NaN, the largest finite floats of
    // both signs, zero and the smallest denormal. The bound in the draw below has to follow the
    // length of this table.
    static constexpr uint32_t words[] = {0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
                                         0x7F7FFFFF, 0xFF7FFFFF, 0x00000000, 0x00000001};
    return words[b.below(9)];
}

// The verify mode runs the native and the translated function on each call and prints a line where
// they differ, so the test passes when no such line appears and the counters show that real work
// was compared.
TEST_F(Mesh, VerifyModeFindsNothingOnRandomMeshes) {
    ASSERT_EQ(machine.install("verify"), "SKELDA_NATIVE installed=14 of 14 (verifying every call)\n");
    const uint32_t rounds = SKELDA_SWEEP_CALLS / 10;
    std::string printed = test::SkeldaMachine::capture([&] {
        for (uint32_t round = 0; round < rounds; ++round) {
            // The seed depends on the round alone, so a failing round can be repeated without the
            // ones before it.
            auto b = builder(1000 + round);
            const fixtures::MeshShape shape = random_shape(b);
            // The two initialisers run from left to right, so the mesh takes its random draws
            // before the pose does. A rigid mesh follows a single bone.
            const uint32_t binding = b.build(shape), pose = b.build_pose(shape.rigid ? 1 : shape.bones);
            const uint32_t v = shape.vertices;
            // Too small buffers now and then.
            const uint32_t positions = b.descriptor(b.below(10) ? v : v / 2, v);
            const uint32_t normals = b.descriptor(b.below(10) ? v : v / 2, v);
            // Special values in the inputs now and then: positions, normals, a weight, a bone's inverse
            // bind, a world transform; and zero normals.
            const uint32_t kind = b.below(8);
            if (v && kind == 0) machine.w(b.positions + 4 * b.below(3 * v)) = special_word(b);
            if (v && kind == 1) machine.w(b.normals + 4 * b.below(3 * v)) = special_word(b);
            // An influence record is a count followed by pairs of bone and weight, 4 bytes each,
            // so offset 8 is the first weight of the first vertex. A binding without influences
            // has no such stream to write to.
            if (v && kind == 2 && machine.w(binding + binding_has_influences))
                machine.w(machine.w(binding + binding_influences) + 8) = special_word(b);
            // No vertex is needed here, so an empty mesh can meet a special value too, in one of
            // the first nine words of its first bone's inverse matrix.
            if (kind == 3)
                machine.w(machine.w(binding + binding_bones) + bone_inverse_matrix + 4 * b.below(9)) =
                    special_word(b);
            if (v && kind == 4)
                for (uint32_t i = 0; i < 3; ++i)
                    machine.w(b.normals + 12 * b.below(v) + 4 * i) = 0;
            // The status flags a round leaves behind would otherwise carry into the next one, and
            // the natives decline calls that start from an unusual x87 state.
            machine.default_x87();
            deform(binding, pose, positions, normals, b.below(4) != 0, b.below(4) != 0, b.below(2) != 0);
            // Rows 0 and 1 on their own, over the binding's streams.
            if (v && machine.w(binding + binding_has_influences)) {
                // Row 0 gets the weighted count and row 1 gets v, because duplicated vertices
                // share a position but have normals of their own; expected_templates shows the
                // same split.
                const uint32_t weighted = machine.w(binding + binding_weighted_count);
                machine.call_this(skin_positions_fn, binding,
                                  {weighted, b.positions, machine.w(binding + binding_influences),
                                   machine.w(positions + 4)});
                machine.call_this(
                    skin_normals_fn, binding,
                    {v, b.normals, machine.w(binding + binding_normal_influences), machine.w(normals + 4)});
            }
        }
    });
    EXPECT_EQ(printed.find("MISMATCH"), std::string::npos) << printed.substr(0, 3000);
    // These are the three rows that the sweep in natives_test.cpp leaves out. The checks for calls
    // and writes above zero keep the test from passing because nothing ran, and the last one shows
    // that special values did reach the hand-over to the translation.
    for (uint32_t row : {0u, 1u, 12u}) {
        SCOPED_TRACE(row);
        EXPECT_GT(g_stats[row].calls.load(), 0u);
        EXPECT_GT(g_stats[row].writes.load(), 0u);
        EXPECT_EQ(g_stats[row].bad_writes.load(), 0u);
        EXPECT_EQ(g_stats[row].bad_registers.load(), 0u);
        EXPECT_GT(g_stats[row].resumed.load() + g_stats[row].abandoned.load(), 0u);
    }
}

// A direct call of a body, its arguments behind a return address on the guest stack.
struct DirectCall {
    // x is a copy, so the machine's own registers stay as they were, while the guest memory is
    // shared. The return address lies at esp and the arguments follow from esp + 4.
    DirectCall(test::SkeldaMachine& m, uint32_t back, std::vector<uint32_t> words, uint32_t self) {
        x = m.control.x86;
        // The distance keeps the call clear of the machine's live stack and leaves room above the
        // arguments: the caller test below writes up to offset 2096, well under 0x1000.
        x.esp = m.control.x86.esp - 0x1000;
        m.w(x.esp) = back;
        for (size_t i = 0; i < words.size(); ++i)
            m.w(x.esp + 4 + 4 * uint32_t(i)) = words[i];
        x.ecx = self;
    }
    X86 x;
};

// A body that returns 0 leaves the rest to the translated function. Row 0 first rewrites its own
// arguments on the guest stack, so the translation starts at the vertex that failed and not at the
// beginning.
TEST_F(Mesh, ARowZeroVertexThatFailsBothPassesIsHandedOver) {
    machine.install(nullptr);
    auto b = builder(7);
    fixtures::MeshShape shape;
    shape.vertices = 3;
    shape.most_influences = 2;
    const uint32_t binding = b.build(shape);
    b.build_pose(shape.bones);
    const uint32_t stream = machine.w(binding + binding_influences), out = b.allocate(36);
    // The count gives the size of the first record, 4 + 8 * first_n bytes. With two influences the
    // second record starts at stream + 20 and its first weight lies at stream + 28.
    const uint32_t first_n = machine.w(stream);
    machine.w(stream + 4 + 8 * first_n + 8) = 0x7FC00001; // the second vertex's first weight
    // The pattern makes a finished vertex distinguishable from one that was never stored.
    for (uint32_t i = 0; i < 9; ++i)
        machine.w(out + 4 * i) = 0xDEADBEEF;
    DirectCall call(machine, 0x00C0FFEE, {3, b.positions, stream, out}, binding);
    const uint32_t budget = call.x.budget;
    ASSERT_EQ(bodies::implementation_1001df00(&call.x), 0);
    // One of three vertices is done, so the count drops to 2, and the three pointers below each
    // move past the first vertex: 12 bytes of position, one record, 12 bytes of output.
    EXPECT_EQ(machine.w(call.x.esp + 4), 2u);
    EXPECT_EQ(machine.w(call.x.esp + 8), b.positions + 12);
    EXPECT_EQ(machine.w(call.x.esp + 12), stream + 4 + 8 * first_n);
    EXPECT_EQ(machine.w(call.x.esp + 16), out + 12);
    // The budget grows by the share of the finished vertex: with two influences that is 6 + 88 +
    // 27 = 121.
    EXPECT_EQ(call.x.budget - budget, 6 + 44 * first_n + 27);
    EXPECT_EQ(call.x.source, skin_positions_fn);
    EXPECT_NE(machine.w(out), 0xDEADBEEFu) << "the first vertex keeps its stores";
    EXPECT_EQ(machine.w(out + 12), 0xDEADBEEFu);
}

// Templates built by the test from what the builder wrote.
std::vector<float> expected_templates(test::SkeldaMachine& m, const fixtures::MeshBuilder& b, uint32_t v) {
    // Starting from zeros matters, since the bone and weight places a vertex does not use are
    // expected to be 0.
    std::vector<float> t(size_t(template_floats) * v, 0.0f);
    for (uint32_t i = 0; i < v; ++i) {
        float* row = t.data() + size_t(template_floats) * i;
        for (uint32_t c = 0; c < 3; ++c) {
            // A duplicate takes its position from its source vertex, but the normal on the next
            // line is its own.
            row[c] = m.f(b.positions + 12 * b.source_vertex[i] + 4 * c);
            row[3 + c] = m.f(b.normals + 12 * i + 4 * c);
        }
        // Bones fill places 6 to 9 and weights 10 to 13, so this holds for at most four
        // influences; a fifth bone would land on the first weight.
        for (size_t k = 0; k < b.influences[i].size(); ++k) {
            row[6 + k] = float(b.influences[i][k].bone);
            row[10 + k] = b.influences[i][k].weight;
        }
    }
    return t;
}

TEST_F(Mesh, TemplatesOfRigidAndFourInfluenceMeshesAreTheMeshes) {
    machine.install(nullptr);
    ASSERT_NE(skelda_skin_template_fn, nullptr);
    struct Case {
        const char* label;
        fixtures::MeshShape shape;
    };
    fixtures::MeshShape rigid, four, lists;
    rigid.rigid = true;
    four.vertices = 40;
    four.duplicates = 10;
    lists.bone_lists = true;
    // With three influences at most, the fourth bone and weight place has to come out as 0.
    lists.most_influences = 3;
    four.exact_influences = true;
    for (const Case& c : {Case{"rigid", rigid}, Case{"four influences", four}, Case{"bone lists", lists}}) {
        SCOPED_TRACE(c.label);
        auto b = builder(11);
        const uint32_t binding = b.build(c.shape);
        // The -1 fill shows any place the template function leaves unwritten, including the unused
        // influence places it has to zero.
        std::vector<float> got(size_t(template_floats) * c.shape.vertices, -1.0f);
        ASSERT_TRUE(skelda_skin_template_fn(binding, c.shape.vertices, got.data()));
        // The comparison is exact: the template has to carry the mesh's floats over unchanged.
        EXPECT_EQ(got, expected_templates(machine, b, c.shape.vertices));
    }
}

TEST_F(Mesh, TemplatesRefuseWhatTheyCannotHold) {
    machine.install(nullptr);
    struct Case {
        const char* label;
        uint32_t influences;                       // most influences of a vertex
        std::function<void(uint32_t binding)> mar; // what is changed after the build
    };
    const std::vector<Case> cases = {
        {"five influences", 5, nullptr},
        {"nine influences", 9, nullptr},
        {"normals that disagree", 4,
         [&](uint32_t binding) {
             // The normals reach their records through a table of pointers, hence the double read,
             // while the positions read one packed stream. Changing a weight in the normals'
             // record alone makes the two disagree about the first vertex.
             const uint32_t record = machine.w(machine.w(binding + binding_normal_influences));
             machine.f(record + 8) += 0.25f;
         }},
        {"a bone out of range", 4,
         [&](uint32_t binding) { machine.w(machine.w(binding + binding_influences) + 4) = 99; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto b = builder(5);
        fixtures::MeshShape shape;
        shape.most_influences = c.influences;
        shape.exact_influences = true;
        const uint32_t binding = b.build(shape);
        // The first two cases carry no function, and calling an empty std::function throws.
        if (c.mar) c.mar(binding);
        std::vector<float> t(size_t(template_floats) * shape.vertices);
        EXPECT_FALSE(skelda_skin_template(binding, shape.vertices, t.data()));
    }
}

// What the three hooks were told, in call order. notified and notified_taken grow together, one
// entry each per call of test_hook.
struct HookLog {
    std::vector<uint32_t> taken_bindings, forgotten, notified;
    std::vector<int> notified_taken;
    bool take_answer = true;
};
// The hooks are plain function pointers and cannot capture, so they find the log here. It has to
// be set before a deformation runs with a hook in place.
HookLog* hook_log = nullptr;

void test_hook(uint32_t, uint32_t positions, uint32_t, uint32_t, int, const float*, uint32_t, int taken) {
    hook_log->notified.push_back(positions);
    hook_log->notified_taken.push_back(taken);
}
// The answer decides whether the deformation counts as taken, which test_hook then sees as its
// last argument.
bool test_take(uint32_t binding, uint32_t) {
    hook_log->taken_bindings.push_back(binding);
    return hook_log->take_answer;
}
void test_forget(uint32_t positions) {
    hook_log->forgotten.push_back(positions);
}

TEST_F(Mesh, CallersAreClassedByTheirReturnAddressesAndTheStackAbove) {
    machine.install(nullptr);
    auto b = builder(3);
    fixtures::MeshShape shape;
    const uint32_t binding = b.build(shape), pose = b.build_pose(shape.bones);
    const uint32_t positions = b.descriptor(shape.vertices, shape.vertices);
    const uint32_t normals = b.descriptor(shape.vertices, shape.vertices);
    HookLog log;
    hook_log = &log;
    skelda_skin_hook = test_hook;
    struct Case {
        // back is the return address of the call, word is planted at esp + offset, and caller is
        // the class whose counter should go up.
        uint32_t back, offset, word, caller;
    };
    // The first two cases differ only in the offset: the mesh drawing's address is found at 2040
    // but no longer at 2048. In the last case the return address is no rendering site, so the
    // planted word does not matter.
    for (const Case& c : {Case{render_site_second, 2040, mesh_draw_second, caller_mesh_draw},
                          Case{render_site_second, 2048, mesh_draw_second, caller_rendering},
                          Case{render_site_first, 28, mesh_draw_first, caller_mesh_draw},
                          Case{0x10001234, 40, mesh_draw_first, caller_other}}) {
        for (auto& counter : skelda_skin_calls)
            counter = 0;
        DirectCall call(machine, c.back, {pose, positions, 1, normals, 1, 1}, binding);
        // Offset 28 is the first word above the return address and the six arguments, 4 + 6 * 4.
        // Clearing from there removes the previous case's planted word, which could otherwise
        // class this call.
        for (uint32_t offset = 28; offset < 2100; offset += 4)
            machine.w(call.x.esp + offset) = 0;
        machine.w(call.x.esp + c.offset) = c.word;
        EXPECT_EQ(bodies::implementation_1001e660(&call.x), 1);
        EXPECT_EQ(skelda_skin_calls[c.caller].load(), 1u) << c.back << " " << c.offset;
    }
    // Through the game's own road: its mesh drawing calls the library's rendering site.
    for (auto& counter : skelda_skin_calls)
        counter = 0;
    // Set only now, so the four direct calls above were notified but never offered, and the single
    // entry in taken_bindings comes from the call below.
    skelda_skin_take = test_take;
    skelda_skin_forget = test_forget;
    // mesh_draw_first is the return address behind the call, so the drawing code is entered the
    // call's length before it. Its seven arguments are the binding and then the six words of the
    // deformation.
    machine.control.invoke(mesh_draw_first - fixtures::skelda_code::mesh_draw_call_length,
                           Signature::of(Convention::stdcall, ReturnChannel::eax, 7),
                           {binding, pose, positions, 1, normals, 1, 1});
    EXPECT_EQ(skelda_skin_calls[caller_mesh_draw].load(), 1u);
    ASSERT_EQ(log.taken_bindings.size(), 1u);
    EXPECT_EQ(log.notified_taken.back(), 1);
    // Output that test_take accepted is not reported as forgotten.
    EXPECT_TRUE(log.forgotten.empty());
    hook_log = nullptr;
}

// test_take would answer true here, so an empty taken_bindings shows that the verify mode does not
// even ask.
TEST_F(Mesh, InVerifyModeNothingIsTakenAndEveryPositionsOutputIsForgotten) {
    machine.install("verify");
    HookLog log;
    hook_log = &log;
    skelda_skin_hook = test_hook;
    skelda_skin_take = test_take;
    skelda_skin_forget = test_forget;
    auto b = builder(9);
    fixtures::MeshShape shape;
    const uint32_t binding = b.build(shape), pose = b.build_pose(shape.bones);
    std::vector<uint32_t> outputs;
    const std::string printed = test::SkeldaMachine::capture([&] {
        for (int i = 0; i < 3; ++i) {
            const uint32_t positions = b.descriptor(shape.vertices, shape.vertices);
            const uint32_t normals = b.descriptor(shape.vertices, shape.vertices);
            // The second word of a descriptor is the address of its buffer, and that address, not
            // the descriptor's, is what the forget hook receives.
            outputs.push_back(machine.w(positions + 4));
            machine.control.invoke(mesh_draw_second - fixtures::skelda_code::mesh_draw_call_length,
                                   Signature::of(Convention::stdcall, ReturnChannel::eax, 7),
                                   {binding, pose, positions, 1, normals, 1, 1});
        }
    });
    EXPECT_EQ(printed.find("MISMATCH"), std::string::npos) << printed;
    EXPECT_TRUE(log.taken_bindings.empty());
    // Equality of the whole vectors also checks the order and that no output is forgotten twice.
    EXPECT_EQ(log.forgotten, outputs);
    EXPECT_EQ(skelda_skin_calls[caller_mesh_draw].load(), 3u);
    hook_log = nullptr;
}

TEST_F(Mesh, AMeshWithoutVerticesOnlyGetsItsSkinningMatrices) {
    machine.install(nullptr);
    HookLog log;
    hook_log = &log;
    skelda_skin_hook = test_hook;
    skelda_skin_forget = test_forget;
    auto b = builder(13);
    fixtures::MeshShape shape;
    shape.vertices = 0;
    const uint32_t binding = b.build(shape), pose = b.build_pose(shape.bones);
    const uint32_t positions = b.descriptor(0, 0), normals = b.descriptor(0, 0);
    const uint32_t bone = machine.w(binding + binding_bones);
    machine.w(bone + bone_skin_matrix) = 0x12345678;
    // The buffer address is valid even for a descriptor of no vertices, so a marker can show
    // whether anything is written there.
    machine.w(machine.w(positions + 4)) = 0x0BADF00D;
    deform(binding, pose, positions, normals);
    EXPECT_NE(machine.w(bone + bone_skin_matrix), 0x12345678u) << "the skinning matrices are built";
    EXPECT_EQ(machine.w(machine.w(positions + 4)), 0x0BADF00Du) << "nothing is zeroed";
    EXPECT_TRUE(log.notified.empty());
    EXPECT_TRUE(log.forgotten.empty());
    // The call does not reach the caller classes either, so the three counters stay at 0.
    EXPECT_EQ(skelda_skin_calls[0].load() + skelda_skin_calls[1].load() + skelda_skin_calls[2].load(), 0u);
    hook_log = nullptr;
}

TEST_F(Mesh, AZeroNormalBecomesTheDefaultNaNAndRaisesZeroDivideAndInvalid) {
    machine.install(nullptr);
    auto b = builder(17);
    fixtures::MeshShape shape;
    shape.rigid = true;
    shape.vertices = 4;
    const uint32_t binding = b.build(shape), pose = b.build_pose(1);
    const uint32_t positions = b.descriptor(4, 4), normals = b.descriptor(4, 4);
    // Offset 12 is the second vertex's normal; the first stays ordinary and serves as the control
    // below.
    for (uint32_t c = 0; c < 3; ++c)
        machine.w(b.normals + 12 + 4 * c) = 0;
    DirectCall call(machine, 0x00C0FFEE, {pose, positions, 1, normals, 1, 1}, binding);
    call.x.sw = 0x20;
    ASSERT_EQ(bodies::implementation_1001e660(&call.x), 1);
    const uint32_t out = machine.w(normals + 4);
    for (uint32_t c = 0; c < 3; ++c)
        EXPECT_EQ(machine.w(out + 12 + 4 * c), 0xFFC00000u) << c;
    EXPECT_NE(machine.w(out), 0xFFC00000u);
    // 0x25 is the precision flag 0x20 set beforehand, plus zero divide 0x04 and invalid 0x01. A
    // plain 0 / 0 would raise invalid alone.
    EXPECT_EQ(call.x.sw, 0x25);
    // The body pops the return address and its six arguments, 4 + 24 = 28 bytes.
    EXPECT_EQ(call.x.esp, machine.control.x86.esp - 0x1000 + 28);
}

// The line is printed when the process exits, so the meshes are deformed in a child whose standard
// error goes to a file that the parent then reads.
TEST_F(Mesh, TheSkinCheckPrintsOneLineAtExit) {
    const fixtures::TemporaryFolder folder("dravel-skin-check");
    const std::string path = (folder / "stderr").string();
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 2);
            ::setenv("DRAVEL_SKIN_CHECK", "1", 1);
            machine.install(nullptr);
            // The fixture stored 0 here before the child began; -1 is written after the variable
            // is set so that the variable counts.
            g_skin_check = -1;
            for (uint32_t round = 0; round < 20; ++round) {
                auto b = builder(100 + round);
                fixtures::MeshShape shape;
                // The rounds rotate through rigid, bone-list, duplicated and plain meshes, five of
                // each in the twenty.
                shape.rigid = round % 4 == 0;
                shape.bone_lists = round % 4 == 1;
                shape.duplicates = round % 4 == 2 ? 5 : 0;
                const uint32_t binding = b.build(shape), pose = b.build_pose(shape.rigid ? 1 : shape.bones);
                deform(binding, pose, b.descriptor(shape.vertices, shape.vertices),
                       b.descriptor(shape.vertices, shape.vertices));
            }
            // std::exit runs the exit handlers, which print the line; the return below is not
            // reached and only gives the lambda its int result.
            std::exit(0);
            return 0;
        },
        1);
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    const std::string printed = fixtures::read_file(path);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("SKIN_CHECK calls=20 built=20 failed=0 overflow=0 pos_vs_nrm_differ=0"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(" bad=0 "), std::string::npos) << printed;
}

// With the natives on, the meshes come out as with them off.
TEST(MeshNatives, NativesLeaveWhatTheTranslationsLeave) {
    // The machine lives inside the lambda, so the first one is gone before the second run creates
    // its own.
    auto run = [](const char* setting) {
        test::SkeldaMachine m(FIXTURE_INSTALLATION, FIXTURE_MODULE);
        m.install(setting);
        const uint32_t size = 0x40000, arena = m.control.heap->allocate(size);
        std::vector<uint32_t> results;
        for (uint32_t round = 0; round < 60; ++round) {
            // Leftovers of the previous round are cleared because the whole arena is compared, not
            // only the outputs.
            for (uint32_t i = 0; i < size; i += 4)
                m.w(arena + i) = 0;
            fixtures::MeshBuilder b([&](uint32_t a) -> uint32_t& { return m.w(a); }, arena, size,
                                    500 + round);
            const fixtures::MeshShape shape = random_shape(b);
            const uint32_t binding = b.build(shape), pose = b.build_pose(shape.rigid ? 1 : shape.bones);
            const uint32_t v = shape.vertices;
            if (v && round % 3 == 0) m.w(b.normals + 4 * b.below(3 * v)) = special_word(b);
            const uint32_t positions = b.descriptor(v, v), normals = b.descriptor(v, v);
            m.default_x87();
            // Normalising alternates with the round while special values come every third, so
            // rounds 0 and 3 cover special values without and with it.
            results.push_back(m.call_this(deform_fn, binding, {pose, positions, 1, normals, 1, round % 2}));
            // A round adds the returned eax and 65536 words. These include guest pointers inside
            // the mesh, so the comparison also needs both machines to hand out the same arena
            // address.
            for (uint32_t i = 0; i < size; i += 4)
                results.push_back(m.w(arena + i));
        }
        return results;
    };
    const std::vector<uint32_t> on = run(nullptr), off = run("0");
    ASSERT_EQ(on.size(), off.size());
    EXPECT_TRUE(on == off);
}

} // namespace
} // namespace dravel
