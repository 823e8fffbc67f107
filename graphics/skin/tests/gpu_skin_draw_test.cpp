// A skinned mesh drawn through the Direct3D device under a real window: the frame the GPU skinning
// draws against the same frame with the mesh deformed on the processor (no GpuSkin), read back by
// the game's own Lock; a skinned draw refused while the target is locked, then repeated; and meshes
// over 64 bones whose packed bone indices use all 24 bits.
#include "graphics/ddraw/direct_draw.h"
#include "graphics/skin/gpu_skin.h"
#include "graphics/skin/skin_exchange.h"
#include "graphics/testing/graphics_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace dravel {
namespace {

constexpr uint32_t width = 64, height = 48, side = 12, n = side * side;
constexpr uint32_t busy = 0x887601AE;

std::vector<float> mesh_template;

bool grid_template(uint32_t, uint32_t count, float* out) {
    if (count != n) return false;
    std::memcpy(out, mesh_template.data(), sizeof(float) * template_floats * n);
    return true;
}

// A mesh's skeleton: its bone rows (12 floats a bone) and, for the grid vertex (x, y), its four bone
// indices and weights.
struct Rig {
    std::vector<float> rows;
    std::function<void(uint32_t x, uint32_t y, float* indices, float* weights)> influences;
};

// Six bones turned and moved a little more each; a vertex weighted over four neighbouring bones.
Rig six_bones() {
    Rig rig;
    for (uint32_t b = 0; b < 6; ++b) {
        const float a = 0.08f * float(b), c = std::cos(a), s = std::sin(a);
        const float row[12] = {c, -s, 0, 0.03f * b, s, c, 0, -0.02f * b, 0, 0, 1, 0};
        rig.rows.insert(rig.rows.end(), row, row + 12);
    }
    rig.influences = [](uint32_t x, uint32_t, float* indices, float* weights) {
        for (int i = 0; i < 4; ++i)
            indices[i] = float((x / 3 + i) % 6);
        weights[0] = 0.5f, weights[1] = 0.25f, weights[2] = 0.15f, weights[3] = 0.1f;
    };
    return rig;
}

// The most bones a mesh may have, each turned and moved its own way, so that a vertex skinned by one
// bone in place of its neighbour lands elsewhere.
constexpr uint32_t most_bones = 64;
std::vector<float> scattered_rows(std::mt19937& random) {
    auto between = [&](float low, float high) { return low + (high - low) * float(random() % 1024) / 1023; };
    std::vector<float> rows;
    for (uint32_t b = 0; b < most_bones; ++b) {
        const float a = between(-0.3f, 0.3f), c = std::cos(a), s = std::sin(a);
        const float row[12] = {c, -s, 0, between(-0.2f, 0.2f), s, c, 0, between(-0.2f, 0.2f), 0, 0, 1, 0};
        rows.insert(rows.end(), row, row + 12);
    }
    return rows;
}

struct Fixture {
    Fixture(user_test::UserMachine& machine, uint32_t hwnd, DirectDraw& ddraw, bool lit, Rig rig)
        : m(machine), ddraw(ddraw), bones(uint32_t(rig.rows.size() / 12)), rows(std::move(rig.rows)) {
        ddraw.bind();
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guest_guid(iid_idirectdraw7), 0}), 0u);
        adapter = m.memory.load32(out);
        EXPECT_EQ(com(adapter, 20, {hwnd, 8}), 0u);
        EXPECT_EQ(com(adapter, 0, {guest_guid(iid_idirect3d7), out}), 0u);
        const uint32_t d3d7 = m.memory.load32(out);
        target = surface(width, height);
        EXPECT_EQ(com(d3d7, 4, {guest_guid(iid_hal_device), target, out}), 0u);
        device = m.memory.load32(out);
        for (auto [state, value] : {std::pair{7u, 0u}, {137u, lit ? 1u : 0u}, {22u, 1u}})
            EXPECT_EQ(com(device, 20, {state, value}), 0u);
        if (lit) {
            // A white material and one directional light from the viewer's side, slightly off axis.
            std::vector<float> material(17, 0);
            for (int i = 0; i < 4; ++i)
                material[i] = 1, material[4 + i] = 0.2f;
            const uint32_t at = m.scratch(68);
            m.memory.write(at, material.data(), 68);
            EXPECT_EQ(com(device, 16, {at}), 0u);
            std::vector<uint32_t> light(26, 0);
            light[0] = 3;
            for (int i = 0; i < 4; ++i)
                light[1 + i] = std::bit_cast<uint32_t>(0.9f);
            const float direction[3] = {0.3f, -0.2f, 1.0f};
            for (int i = 0; i < 3; ++i)
                light[16 + i] = std::bit_cast<uint32_t>(direction[i]);
            const uint32_t light_at = m.scratch(104);
            m.memory.write(light_at, light.data(), 104);
            EXPECT_EQ(com(device, 18, {0, light_at}), 0u);
            EXPECT_EQ(com(device, 44, {0, 1}), 0u);
        }

        // The mesh binding: bone count at + 12, the identifying words at + 28 and + 36.
        binding = m.scratch(64);
        m.memory.store32(binding + 12, bones);
        m.memory.store32(binding + 28, 0x1111);
        m.memory.store32(binding + 36, 0x2222);
        positions = m.scratch(12 * n);
        normals = m.scratch(12 * n);
        colours = m.scratch(4 * n);
        constant = m.scratch(4);
        m.memory.store32(constant, 0xFF3060C0);
        strided = m.scratch(64);
        // The template: a grid over most of the view, each vertex weighted over four bones.
        mesh_template.assign(size_t(template_floats) * n, 0);
        for (uint32_t y = 0; y < side; ++y)
            for (uint32_t x = 0; x < side; ++x) {
                const uint32_t v = y * side + x;
                float* t = &mesh_template[size_t(template_floats) * v];
                t[0] = -0.7f + 1.4f * x / (side - 1);
                t[1] = -0.7f + 1.4f * y / (side - 1);
                t[2] = 0.5f;
                t[3] = 0.2f, t[4] = 0.1f, t[5] = -1.0f;
                rig.influences(x, y, t + 6, t + 10);
                m.memory.store32(colours + 4 * v, 0xFF000000u | (x * 20) << 16 | (y * 20) << 8 | 0x40);
            }
        std::vector<uint16_t> index_list;
        for (uint32_t y = 0; y + 1 < side; ++y)
            for (uint32_t x = 0; x + 1 < side; ++x) {
                const uint16_t a = uint16_t(y * side + x), b = uint16_t(a + 1), c = uint16_t(a + side),
                               d = uint16_t(c + 1);
                index_list.insert(index_list.end(), {a, b, c, c, b, d});
            }
        index_count = uint32_t(index_list.size());
        indices = m.scratch(2 * index_count);
        m.memory.write(indices, index_list.data(), 2 * index_count);
        skelda_skin_template_fn = grid_template;
    }
    ~Fixture() { skelda_skin_template_fn = nullptr; }

    uint32_t guest_guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    uint32_t surface(uint32_t w, uint32_t h) {
        static const uint32_t format[8] = {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
        const uint32_t d = m.scratch(124), out = m.scratch(4);
        const uint32_t head[4] = {124, 0x1007, h, w};
        m.memory.write(d, head, sizeof head);
        m.memory.write(d + 72, format, 32);
        m.memory.store32(d + 104, 0x2040);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        return m.memory.load32(out);
    }
    std::vector<uint32_t> locked_pixels() {
        const uint32_t d = lock();
        const uint32_t pitch = m.memory.load32(d + 16), bits = m.memory.load32(d + 36);
        std::vector<uint32_t> pixels(size_t(width) * height);
        for (uint32_t y = 0; y < height; ++y)
            m.memory.read(bits + y * pitch, pixels.data() + size_t(y) * width, 4 * width);
        EXPECT_EQ(com(target, 32, {0}), 0u);
        return pixels;
    }
    uint32_t lock() {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        EXPECT_EQ(com(target, 25, {0, d, 0x11, 0}), 0u);
        return d;
    }

    // The deform native's side: ask, and when not taken deform on the processor; then report.
    void deform() {
        const bool taken = skelda_skin_take && skelda_skin_take(binding, n);
        if (!taken) {
            if (skelda_skin_forget) skelda_skin_forget(positions);
            for (uint32_t v = 0; v < n; ++v) {
                float p[3], q[3];
                GpuSkin::skin_vertex(&mesh_template[size_t(template_floats) * v], rows.data(), p, q);
                const float l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
                for (float& c : q)
                    c /= l;
                m.memory.write(positions + 12 * v, p, 12);
                m.memory.write(normals + 12 * v, q, 12);
            }
        }
        if (skelda_skin_hook) skelda_skin_hook(binding, positions, normals, n, 1, rows.data(), bones, taken);
    }

    // One draw of the mesh: positions, normals and colours per vertex (stride 4) or one colour
    // (stride 0).
    uint32_t draw(bool per_vertex) {
        const uint32_t words[10] = {
            positions, 12, normals, 12, per_vertex ? colours : constant, per_vertex ? 4u : 0u, 0, 0, 0, 0};
        m.memory.write(strided, words, sizeof words);
        return com(device, 30, {4, 0x052, strided, n, indices, index_count, 0});
    }

    // A frame: the mesh with per-vertex colours, then again shifted by its bones with one colour.
    std::vector<uint32_t> frame(bool refuse_first = false) {
        EXPECT_EQ(com(device, 5), 0u);
        EXPECT_EQ(com(device, 10, {0, 0, 1, 0xFF101010, std::bit_cast<uint32_t>(1.0f), 0}), 0u);
        deform();
        EXPECT_EQ(draw(true), 0u);
        for (uint32_t b = 0; b < bones; ++b)
            rows[12 * b + 3] += 0.5f;
        deform();
        if (refuse_first) {
            lock();
            EXPECT_EQ(draw(false), busy);
            EXPECT_EQ(com(target, 32, {0}), 0u);
        }
        EXPECT_EQ(draw(false), 0u);
        for (uint32_t b = 0; b < bones; ++b)
            rows[12 * b + 3] -= 0.5f;
        EXPECT_EQ(com(device, 6), 0u);
        return locked_pixels();
    }

    user_test::UserMachine& m;
    DirectDraw& ddraw;
    uint32_t adapter = 0, target = 0, device = 0, binding = 0, positions = 0, normals = 0, colours = 0,
             constant = 0, strided = 0, indices = 0, index_count = 0;
    uint32_t bones;
    std::vector<float> rows;
};

uint32_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    uint32_t count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        count += (a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF);
    return count;
}

// The frames drawn with GPU skinning against the processor's; `allowed` pixels may differ.
void compare_frames(bool lit, const Rig& rig = six_bones(), uint32_t allowed = width * height / 200) {
    graphics_test::with_window(
        128, 96, [&](user_test::UserMachine& machine, WindowHost&, uint32_t hwnd, DirectDraw& ddraw) {
            Fixture f(machine, hwnd, ddraw, lit, rig);
            ASSERT_TRUE(ddraw.gpu_skin);
            // The first draw of the mesh is refused while the target is locked: its mesh must still
            // reach the renderer, as the repeated draw uses it.
            const std::vector<uint32_t> refused = f.frame(true);
            EXPECT_EQ(ddraw.gpu_skin->skinned_draws, 3u);
            EXPECT_EQ(ddraw.gpu_skin->uploads, 1u);
            const std::vector<uint32_t> gpu = f.frame();
            EXPECT_EQ(ddraw.gpu_skin->skinned_draws, 5u);
            EXPECT_EQ(ddraw.gpu_skin->uploads, 1u);
            EXPECT_EQ(ddraw.gpu_skin->materialized, 0u);
            ddraw.gpu_skin.reset();
            const std::vector<uint32_t> cpu = f.frame();
            uint32_t background = 0;
            for (uint32_t p : cpu)
                background += (p & 0xFFFFFF) == 0x101010;
            EXPECT_LT(background, width * height * 9 / 10) << "the mesh covers part of the frame";
            EXPECT_LE(differing(gpu, cpu), allowed);
            EXPECT_LE(differing(refused, cpu), allowed);
        });
}

TEST(GpuSkinDraw, TheSkinnedFrameMatchesTheProcessorFrame) {
    compare_frames(false);
}

// Lit by a directional light: the skinned normals, normalised, light the mesh as the processor's do.
TEST(GpuSkinDraw, TheLitSkinnedFrameMatchesTheProcessorFrame) {
    compare_frames(true);
}

// Four bone indices of six bits each, packed into one float, reach 2^23 once the fourth is 32 or more
// and use all 24 bits with every index 63: each vertex must still be skinned by the bones it names,
// the first index above all (its bits are the lowest). Every vertex of a mesh names the same four
// bones; the last mesh gives each vertex four bones of its own. The frames are the same to the pixel.
TEST(GpuSkinDraw, MeshesOfSixtyFourBonesSkinWithTheBonesTheyName) {
    struct Case {
        const char* label;
        std::array<uint32_t, 4> indices; // all zero: random bones per vertex
    };
    for (const Case c : {Case{"1, 0, 0, 40", {1, 0, 0, 40}}, Case{"63, 5, 0, 32", {63, 5, 0, 32}},
                         Case{"3, 63, 63, 63", {3, 63, 63, 63}}, Case{"random", {0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.label);
        std::mt19937 random(20240611);
        Rig rig;
        rig.rows = scattered_rows(random);
        const bool scattered = c.indices == std::array<uint32_t, 4>{};
        rig.influences = [&](uint32_t, uint32_t, float* indices, float* weights) {
            // The first index weighs most, so that another first bone moves the vertex furthest.
            const float fixed[4] = {0.4f, 0.3f, 0.2f, 0.1f};
            float sum = 0;
            for (int i = 0; i < 4; ++i) {
                indices[i] = float(scattered ? random() % most_bones : c.indices[i]);
                weights[i] = scattered ? float(1 + random() % 16) : fixed[i];
                sum += weights[i];
            }
            if (scattered)
                for (int i = 0; i < 4; ++i)
                    weights[i] /= sum;
        };
        compare_frames(false, rig, 0);
    }
}

} // namespace
} // namespace dravel
