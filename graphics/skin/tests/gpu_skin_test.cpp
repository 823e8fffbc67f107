// GPU skinning against guest memory: the hooks as the deform native calls them, the draws the
// device hands over, and a double-precision skinning as the reference for buffers written on the
// processor.
#include "graphics/skin/gpu_skin.h"

#include "graphics/skin/skin_exchange.h"
#include "runtime/memory/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace dravel {
namespace {

// These tests drive the skinning through the same global hooks the deform native uses, over a
// small guest arena laid out below. A test builds a GpuSkin, calls deform to offer the mesh and
// report the bones, then hands the strided streams to draw and inspects the result, the counters
// and the guest buffers. Expected positions and normals come from reference, which reads the same
// template and bone rows as the instance. The template function and the hooks are process-wide, so
// SetUp must install the template before a GpuSkin is asked, and TearDown takes it out again.
constexpr uint32_t arena = 0x00600000, binding = arena, positions = arena + 0x10000,
                   normals = arena + 0x30000, uvs = arena + 0x50000, colours = arena + 0x70000,
                   strided = arena + 0x90000, unreadable = arena + 0xA0000;

// The template the test's own builder hands out: vertex v on a spiral, its normal along x and y,
// weighted over four bones.
std::vector<float> built_template;
// Lets a test tell a remembered template from one that was asked for again.
int template_calls = 0;

// The call is counted before the size check, so a refusal counts as well. A template longer than n
// vertices is accepted and only its first n are copied.
bool test_template(uint32_t, uint32_t n, float* out) {
    ++template_calls;
    if (built_template.size() < size_t(n) * template_floats) return false;
    std::memcpy(out, built_template.data(), sizeof(float) * template_floats * n);
    return true;
}

// Bone indices wrap round the bone count: with 8 bones, vertex 5 gets 5, 6, 7 and 0. Normals are
// deliberately not of unit length (vertex 0 has 1, 0, 0.5), so a result that skips normalising
// does not match the reference.
std::vector<float> spiral(uint32_t n, uint32_t bones) {
    std::vector<float> t(size_t(n) * template_floats);
    for (uint32_t v = 0; v < n; ++v) {
        float* x = &t[size_t(template_floats) * v];
        x[0] = std::cos(0.1f * v) * (1 + 0.01f * v);
        x[1] = std::sin(0.1f * v);
        x[2] = 0.02f * v;
        x[3] = std::cos(0.3f * v);
        x[4] = std::sin(0.3f * v);
        x[5] = 0.5f;
        for (int i = 0; i < 4; ++i)
            x[6 + i] = float((v + i) % bones);
        // The weights sum to 1, which keeps a skinned position a true average of the four bones'
        // results.
        x[10] = 0.4f, x[11] = 0.3f, x[12] = 0.2f, x[13] = 0.1f;
    }
    return t;
}

// Each bone is three rows of four floats, with the translation in the fourth column. Bone 0 does
// not turn but still stretches z by 1.1 and lifts it by 0.3; bone 1 turns by 0.2 radians and also
// moves by 0.1 in x and -0.05 in y.
std::vector<float> bone_rows(uint32_t bones) {
    std::vector<float> rows(size_t(bones) * 12);
    for (uint32_t b = 0; b < bones; ++b) {
        const float a = 0.2f * b, c = std::cos(a), s = std::sin(a);
        const float m[12] = {c, -s, 0, 0.1f * b, s, c, 0, -0.05f * b, 0, 0, 1.1f, 0.3f};
        std::memcpy(&rows[12 * b], m, sizeof m);
    }
    return rows;
}

// The bits are copied into a float, since reading the word through a float pointer would break the
// aliasing rules.
float at(const Memory& memory, uint32_t address) {
    const uint32_t word = memory.load32(address);
    float value;
    std::memcpy(&value, &word, 4);
    return value;
}

// Each test creates its own GpuSkin in its body, after SetUp, so it is destroyed before TearDown
// clears the globals and before the memory member goes away.
class GpuSkinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memory.reserve(arena, 0x100000, "test");
        // Less is committed than reserved: the arena from offset 0xA0000 on, where `unreadable`
        // points, has an address but no readable page.
        memory.commit(arena, 0xA0000, page_read | page_write, "test");
        g_mem = memory.base();
        memory.store32(binding + 12, bones);
        // This word and the one at + 36 identify the mesh; a test changes this one to pose as a
        // different mesh at the same address.
        memory.store32(binding + 28, 0x1234);
        memory.store32(binding + 36, 0x5678);
        built_template = spiral(n, bones);
        template_calls = 0;
        skelda_skin_template_fn = test_template;
        rows = bone_rows(bones);
        for (uint32_t v = 0; v < n; ++v) {
            const float uv[2] = {0.01f * v, 1 - 0.01f * v};
            memory.write(uvs + 8 * v, uv, 8);
            // The low byte carries the vertex number, so vertex 7 must come back with blue 7 / 255
            // and red 0.
            memory.store32(colours + 4 * v, 0xFF000000u | v);
        }
        strided_streams(positions, 12);
    }
    void TearDown() override {
        skelda_skin_template_fn = nullptr;
        g_mem = nullptr;
    }

    void strided_streams(uint32_t p, uint32_t ps, uint32_t nrm = normals, uint32_t ns = 12,
                         uint32_t diffuse = colours, uint32_t ds = 4, uint32_t uv = uvs, uint32_t us = 8) {
        // Five pairs of address and stride: position, normal, diffuse, specular, first texture
        // set. The specular pair stays zero. A stride of 0 makes every vertex read the same
        // element, which is how a test asks for one colour for the whole draw.
        const uint32_t words[10] = {p, ps, nrm, ns, diffuse, ds, 0, 0, uv, us};
        memory.write(strided, words, sizeof words);
    }

    // The deform native's side of a deformation: ask, then report.
    bool deform(bool offer = true) {
        // With `offer` false the instance is never asked, as if the native had deformed the mesh
        // itself. Unlike the native, this helper writes no vertices when the mesh is not taken, so
        // tests on that path look at records and counters, not at positions.
        const bool taken = offer && skelda_skin_take && skelda_skin_take(binding, n);
        if (!taken && skelda_skin_forget) skelda_skin_forget(positions);
        // The report is made whether or not the mesh was taken; the last argument tells the two
        // apart.
        if (skelda_skin_hook)
            skelda_skin_hook(binding, positions, normals, n, 1, rows.data(), bones, taken ? 1 : 0);
        return taken;
    }

    // Vertex v skinned in double precision, normal normalised.
    void reference(uint32_t v, double p[3], double q[3]) const {
        const float* t = &built_template[size_t(template_floats) * v];
        for (int k = 0; k < 3; ++k)
            p[k] = q[k] = 0;
        for (int i = 0; i < 4; ++i) {
            // The template stores bone indices as floats; index 3 selects the 12 floats from
            // rows[36].
            const float* b = &rows[12 * size_t(t[6 + i])];
            for (int k = 0; k < 3; ++k) {
                const float* r = b + 4 * k;
                // The translation r[3] is added to positions only. The normal sum below leaves it
                // out, as a direction must not move with the bone.
                p[k] += double(t[10 + i]) *
                        (double(r[0]) * t[0] + double(r[1]) * t[1] + double(r[2]) * t[2] + r[3]);
                q[k] += double(t[10 + i]) * (double(r[0]) * t[3] + double(r[1]) * t[4] + double(r[2]) * t[5]);
            }
        }
        // The length cannot be zero: the z row gives 1.1 * 0.5 for every bone and the weights sum
        // to 1, so q[2] is about 0.55 for every vertex.
        const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        for (int k = 0; k < 3; ++k)
            q[k] /= l;
    }

    Memory memory{4096};
    // Not constants: a test may raise the bone count, and must then store it in the binding and
    // rebuild the rows too.
    uint32_t n = 100, bones = 8;
    std::vector<float> rows;
    // Kept across draws, so tests reset it before a draw whose output they check; otherwise a mesh
    // or retired list from the draw before could pass for the new one.
    GpuSkin::Draw out;
    DecodedVertices decoded;
};

// Direct3D 7 vertex format bits. The texture values are a count in a field, not flags: 0x100 is
// one set, 0x200 two, and the two combined would mean three.
constexpr uint32_t fvf_xyz = 0x002, fvf_normal = 0x010, fvf_diffuse = 0x040, fvf_specular = 0x080,
                   fvf_tex1 = 0x100, fvf_tex2 = 0x200;

TEST_F(GpuSkinTest, TheHooksAreSetWhileAnInstanceLives) {
    {
        GpuSkin skin(memory);
        EXPECT_NE(skelda_skin_hook, nullptr);
        EXPECT_NE(skelda_skin_take, nullptr);
        EXPECT_NE(skelda_skin_forget, nullptr);
    }
    // The hooks must not outlive the instance they lead to; callers test them for null before each
    // use.
    EXPECT_EQ(skelda_skin_hook, nullptr);
    EXPECT_EQ(skelda_skin_take, nullptr);
    EXPECT_EQ(skelda_skin_forget, nullptr);
}

TEST_F(GpuSkinTest, ATakenDeformationWritesASparseSubset) {
    GpuSkin skin(memory);
    // Far outside any x the spiral and these bones can give, so a position still holding it was
    // not written.
    const float marker = -12345.0f;
    for (uint32_t v = 0; v < n; ++v)
        for (int k = 0; k < 3; ++k)
            memory.write(positions + 12 * v + 4 * k, &marker, 4);
    ASSERT_TRUE(deform());
    std::vector<uint32_t> written;
    for (uint32_t v = 0; v < n; ++v)
        if (at(memory, positions + 12 * v) != marker) written.push_back(v);
    std::vector<uint32_t> expected;
    // Every ninth vertex from 0 is expected: 0, 9, 18 up to 99, twelve of the hundred.
    for (uint32_t v = 0; v < n; v += 9)
        expected.push_back(v);
    EXPECT_EQ(written, expected);
    double p[3], q[3];
    reference(9, p, q);
    // Offset 108 is vertex 9 at 12 bytes a vertex, the first written one after vertex 0.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(at(memory, positions + 108 + 4 * k), p[k], 1e-5 * (1 + std::fabs(p[k])));
    EXPECT_EQ(template_calls, 1);
    deform();
    EXPECT_EQ(template_calls, 1) << "the template is built once per binding";
}

TEST_F(GpuSkinTest, AnUnusableTemplateIsDeclinedWithoutAnotherCall) {
    GpuSkin skin(memory);
    // An empty template makes test_template return false, after counting the call.
    built_template.clear();
    EXPECT_FALSE(deform());
    // The refusal is remembered for this mesh: the second deform is declined while the count stays
    // at 1.
    EXPECT_FALSE(deform());
    EXPECT_EQ(template_calls, 1);
    memory.store32(binding + 28, 0x9999); // a different mesh: asked again
    EXPECT_FALSE(deform());
    EXPECT_EQ(template_calls, 2);
    memory.store32(binding + 12, 65);
    EXPECT_FALSE(skin.take(binding, n)) << "more than 64 bones";
    EXPECT_FALSE(skin.take(binding, 0));
}

TEST_F(GpuSkinTest, DeclinedDrawsGiveTheProcessorResult) {
    struct Case {
        const char* name;
        uint32_t fvf;
        uint32_t position_stride = 12;
        uint32_t colour_stride = 4;
        uint32_t uv = uvs;
        bool overwrite_first = false;
        // Whether the draw is expected to fill the whole guest buffer on the processor before it
        // is declined.
        bool materialized = true;
    };
    const Case cases[] = {
        {"position stride 16", fvf_xyz | fvf_normal | fvf_tex1, 16},
        {"specular", fvf_xyz | fvf_normal | fvf_specular | fvf_tex1},
        {"two texture sets", fvf_xyz | fvf_normal | fvf_tex2},
        {"colour stride 2", fvf_xyz | fvf_normal | fvf_diffuse | fvf_tex1, 12, 2},
        {"unreadable texture coordinates", fvf_xyz | fvf_normal | fvf_tex1, 12, 0, unreadable},
        {"overwritten first vertex", fvf_xyz | fvf_normal | fvf_tex1, 12, 4, uvs, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case starts the counters at zero and carries no record over from
        // the case before.
        GpuSkin skin(memory);
        ASSERT_TRUE(deform());
        // Vertex 0 is one of the sparse vertices written by the take, and its skinned x is not 0.
        // The changed value shows that someone else has written the buffer, so the draw drops the
        // record and fills in nothing, which keeps the newer content.
        if (c.overwrite_first) memory.store32(positions, 0);
        strided_streams(positions, c.position_stride, normals, 12, colours, c.colour_stride, c.uv);
        out.reset();
        EXPECT_FALSE(skin.draw(memory, c.fvf, strided, n, decoded, out));
        EXPECT_EQ(skin.materialized, c.materialized ? 1u : 0u);
        EXPECT_EQ(skin.skinned_draws, 0u);
        EXPECT_TRUE(out.retired.empty());
        if (c.materialized) {
            EXPECT_EQ(skin.declined_draws, 1u);
            double worst = 0;
            for (uint32_t v = 0; v < n; ++v) {
                double p[3], q[3];
                reference(v, p, q);
                for (int k = 0; k < 3; ++k) {
                    // The error is absolute for values up to 1 and relative above: being off by
                    // 0.00002 at 4 counts as 0.000005.
                    worst = std::max(worst, std::fabs(at(memory, positions + 12 * v + 4 * k) - p[k]) /
                                                std::max(1.0, std::fabs(p[k])));
                    worst = std::max(worst, std::fabs(at(memory, normals + 12 * v + 4 * k) - q[k]) /
                                                std::max(1.0, std::fabs(q[k])));
                }
            }
            EXPECT_LT(worst, 1e-5);
        }
        if (c.materialized) {
            ASSERT_NE(skin.record(positions), nullptr);
            // The record stays after the buffer is filled in, but is no longer taken, as guest
            // memory now holds every vertex.
            EXPECT_FALSE(skin.record(positions)->taken);
        } else {
            EXPECT_EQ(skin.record(positions), nullptr);
        }
    }
    {
        SCOPED_TRACE("65 bones");
        GpuSkin skin(memory);
        bones = 65;
        memory.store32(binding + 12, bones);
        // The hook is given `bones` rows, so the array has to grow with the count.
        rows = bone_rows(bones);
        EXPECT_FALSE(deform());
        EXPECT_EQ(skin.declined_meshes, 1u);
        out.reset();
        EXPECT_FALSE(skin.draw(memory, fvf_xyz | fvf_normal | fvf_tex1, strided, n, decoded, out));
        EXPECT_EQ(skin.record(positions), nullptr);
    }
}

TEST_F(GpuSkinTest, OneRendererMeshPerStreamAndTheOldOneRetired) {
    GpuSkin skin(memory);
    const uint32_t fvf = fvf_xyz | fvf_normal | fvf_diffuse | fvf_tex1;
    // With a colour stride of 0 the single colour travels in out.color, and the vertices can stay
    // in a renderer mesh that later draws reuse.
    strided_streams(positions, 12, normals, 12, colours, 0);
    ASSERT_TRUE(deform());
    out.reset();
    ASSERT_TRUE(skin.draw(memory, fvf, strided, n, decoded, out));
    EXPECT_EQ(out.mesh, 0x80000001u);
    EXPECT_EQ(out.vertices.size(), n);
    // The addresses are compared: the draw points at the record's own bones and does not copy
    // them, so they are only good while that record stands.
    EXPECT_EQ(out.bones, skin.record(positions)->bones.data());
    EXPECT_EQ(out.bone_count, bones);
    EXPECT_TRUE(out.normalize);
    EXPECT_TRUE(out.color_on);
    EXPECT_FLOAT_EQ(out.color[3], 1.0f);
    EXPECT_EQ(out.clamp, 3);
    EXPECT_TRUE(decoded.vertices.empty());
    // Vertex 5's indices 5, 6, 7, 0 of 8 bones, packed six bits each.
    EXPECT_EQ(out.vertices[5].uv1[0], float(5 + 64 * 6 + 4096 * 7));
    // The first weight travels in the specular slot, while uv0 keeps the draw's own texture
    // coordinate, 0.01 * 5.
    EXPECT_FLOAT_EQ(out.vertices[5].specular[0], 0.4f);
    EXPECT_FLOAT_EQ(out.vertices[5].uv0[0], 0.05f);

    deform();
    out.reset();
    ASSERT_TRUE(skin.draw(memory, fvf, strided, n, decoded, out));
    EXPECT_EQ(out.mesh, 0x80000001u) << "the same stream reuses the mesh";
    // No vertices means no upload; only the bones differ between such draws.
    EXPECT_TRUE(out.vertices.empty());

    // Moving the texture stream by one vertex makes it a different stream, though positions and
    // binding are unchanged. The old mesh must then be handed back as retired for the renderer to
    // free.
    strided_streams(positions, 12, normals, 12, colours, 0, uvs + 8);
    deform();
    out.reset();
    ASSERT_TRUE(skin.draw(memory, fvf, strided, n - 1, decoded, out));
    EXPECT_EQ(out.mesh, 0x80000002u);
    EXPECT_EQ(out.retired, std::vector<uint32_t>{0x80000001u});
    EXPECT_EQ(skin.uploads, 2u);
    EXPECT_EQ(skin.skinned_draws, 3u);
    // Two draws of 100 vertices and one of 99 give 299.
    EXPECT_EQ(skin.skinned_vertices, 3u * n - 1);
    EXPECT_EQ(skin.materialized, 0u);
}

TEST_F(GpuSkinTest, PerVertexColoursComeInTheDecodedBatch) {
    GpuSkin skin(memory);
    ASSERT_TRUE(deform());
    out.reset();
    ASSERT_TRUE(skin.draw(memory, fvf_xyz | fvf_normal | fvf_diffuse | fvf_tex1, strided, n, decoded, out));
    // Mesh 0 means no renderer mesh: the vertices are in `decoded` and nothing is uploaded.
    EXPECT_EQ(out.mesh, 0u);
    ASSERT_EQ(decoded.vertices.size(), n);
    EXPECT_TRUE(decoded.diffuse);
    EXPECT_EQ(decoded.sets, 1u);
    EXPECT_FLOAT_EQ(decoded.vertices[7].diffuse[2], 7 / 255.0f) << "blue from the first byte";
    EXPECT_FLOAT_EQ(decoded.vertices[7].diffuse[0], 0.0f);
    EXPECT_FLOAT_EQ(decoded.vertices[7].uv0[1], 1 - 0.07f);
    EXPECT_EQ(skin.uploads, 0u);
}

TEST_F(GpuSkinTest, DrawsOfUnknownOrNotPositionedStreamsPassThrough) {
    GpuSkin skin(memory);
    deform(false); // deformed on the processor: a record, not taken
    out.reset();
    EXPECT_FALSE(skin.draw(memory, 0x004, strided, n, decoded, out)) << "no position bit";
    // One vertex into the known buffer. Records are found by the exact start address, so a draw
    // from inside a buffer does not match.
    strided_streams(positions + 12, 12);
    EXPECT_FALSE(skin.draw(memory, fvf_xyz, strided, n, decoded, out)) << "an unknown buffer";
    EXPECT_EQ(skin.strided_draws, 2u);
    // Draws that pass through are seen but not counted as declined.
    EXPECT_EQ(skin.declined_draws, 0u);
}

TEST(MemoryReadable, CommittedReadablePagesOnly) {
    Memory memory{4096};
    memory.reserve(0x00600000, 0x10000, "test");
    memory.commit(0x00600000, 0x2000, page_read, "test");
    memory.commit(0x00602000, 0x1000, page_write, "test");
    EXPECT_TRUE(memory.readable(0x00600000, 0x2000));
    // The range is one byte too long: it starts on the last readable page and ends on the first
    // byte of 0x00602000.
    EXPECT_FALSE(memory.readable(0x00601000, 0x1001)) << "runs into a write-only page";
    EXPECT_FALSE(memory.readable(0x00603000, 4)) << "uncommitted";
    EXPECT_FALSE(memory.readable(0x00600000, 0));
    EXPECT_FALSE(memory.readable(0x8000, 4));
    // Address plus size passes 2^32 and would wrap to 0x10, so the range must be refused and not
    // checked at its wrapped end.
    EXPECT_FALSE(memory.readable(0xFFFFFFF0u, 0x20));
}

} // namespace
} // namespace dravel
