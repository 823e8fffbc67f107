// The draw path on a real OpenGL context: hand-built batches drawn into small surfaces and read
// back as pixels, beside a processor model of the fixed-function formulas written here; the vertex
// meshes and their arena read back from GL; and every check of a damaged batch.
#include "host/render/draw_batch.h"
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using testing::thrown;
using testing::with_host;

// Surface ids are chosen by the caller. Some tests also use target_id + 1 and 0x4000, so new ids
// must stay clear of those.
constexpr uint32_t target_id = 0x1000, texture_id = 0x2000, texture2_id = 0x2100, depth_id = 0x3000;
// With eight pixels across, one unit of clip space covers four pixels, and a quarter of the
// texture range covers two.
constexpr uint32_t size = 8; // the target's width and height

// Render-state and stage-state numbers the tests set.
enum : uint32_t {
    zenable = 7,
    fillmode = 8,
    zwriteenable = 14,
    alphatestenable = 15,
    srcblend = 19,
    destblend = 20,
    cullmode = 22,
    zfunc = 23,
    alpharef = 24,
    alphafunc = 25,
    alphablendenable = 27,
    specularenable = 29,
    zbias = 47,
    stencilenable = 52,
    stencilfail = 53,
    stencilzfail = 54,
    stencilpass = 55,
    stencilfunc = 56,
    stencilref = 57,
    texturefactor = 60,
    lighting = 137,
    ambient = 139,
    colorvertex = 141,
    diffusematerialsource = 145,
    colorop = 1,
    colorarg1 = 2,
    colorarg2 = 3,
    alphaop = 4,
    alphaarg1 = 5,
    alphaarg2 = 6,
    texcoordindex = 11,
    addressu = 13,
    addressv = 14,
    magfilter = 16,
    minfilter = 17,
    texturetransformflags = 24,
};

using Colour = std::array<float, 4>;

// Reorders ARGB into RGBA floats: 0x80C06010 becomes (0xC0, 0x60, 0x10, 0x80), each divided by
// 255.
Colour colour_of(uint32_t argb) {
    return {float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f,
            float(argb & 0xFF) / 255.0f, float(argb >> 24) / 255.0f};
}

std::vector<uint8_t> rgba_bytes(uint32_t argb, uint32_t pixels) {
    // Sized first and written in place: g++ 12 at -O3 takes inserts into a growing vector for writes
    // past its end (its bug 107852).
    std::vector<uint8_t> bytes(size_t(pixels) * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = uint8_t(argb >> 16);
        bytes[i + 1] = uint8_t(argb >> 8);
        bytes[i + 2] = uint8_t(argb);
        bytes[i + 3] = uint8_t(argb >> 24);
    }
    return bytes;
}

// The RGBA bytes of a picture given as ARGB texels.
std::vector<uint8_t> picture_of(const std::vector<uint32_t>& texels) {
    // Texels are listed row by row from the top, the order in which upload takes them.
    std::vector<uint8_t> bytes;
    for (uint32_t texel : texels) {
        const auto b = rgba_bytes(texel, 1);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

// Whether the position means pixels or object space is decided by the item's rhw flag, not by the
// vertex, so tests use this for untransformed vertices too. Both coordinate sets receive the same
// values.
RenderVertex transformed(float x, float y, float z, uint32_t argb, float u = 0, float v = 0) {
    RenderVertex vertex;
    vertex.position[0] = x;
    vertex.position[1] = y;
    vertex.position[2] = z;
    vertex.position[3] = 1;
    const Colour c = colour_of(argb);
    std::copy(c.begin(), c.end(), vertex.diffuse);
    vertex.uv0[0] = vertex.uv1[0] = u;
    vertex.uv0[1] = vertex.uv1[1] = v;
    return vertex;
}

// A pre-transformed rectangle as a triangle strip (top left, top right, bottom left, bottom right),
// its texture coordinates running from (u0, v0) to (u1, v1).
std::vector<RenderVertex> rectangle(float x0, float y0, float x1, float y1, uint32_t argb, float z = 0.5f,
                                    float u0 = 0, float v0 = 0, float u1 = 1, float v1 = 1) {
    return {transformed(x0, y0, z, argb, u0, v0), transformed(x1, y0, z, argb, u1, v0),
            transformed(x0, y1, z, argb, u0, v1), transformed(x1, y1, z, argb, u1, v1)};
}

// The state number indexes the batch's states. Tests that draw meshes, lists or untransformed
// vertices start from this item and override its primitive and its rhw flag.
DrawItem strip_item(uint32_t first, uint32_t count, uint32_t state = 0) {
    DrawItem item;
    item.target = target_id;
    item.state = state;
    item.primitive = 5;
    item.first_vertex = first;
    item.vertex_count = count;
    item.rhw = true;
    item.diffuse = true;
    return item;
}

// A state drawing untextured vertex colours, without depth and lighting.
RenderState plain_state() {
    // A new device state has depth, lighting and texture modulation on; each is turned off here so
    // that a test sees just the feature it turns on again.
    RenderState state = default_render_state(size, size);
    state.render_states[zenable] = 0;
    state.render_states[lighting] = 0;
    state.stage_states[0][colorop] = 3; // select argument 2: the diffuse colour
    state.stage_states[0][alphaop] = 3; // and its alpha
    return state;
}

// One batch of one state, its vertices and items.
DrawBatch batch_of(const RenderState& state, std::vector<RenderVertex> vertices,
                   std::vector<DrawItem> items) {
    // The batch holds a single state, so items passed here must keep their state number at 0.
    DrawBatch batch;
    batch.states.push_back(state);
    batch.vertices = std::move(vertices);
    batch.items = std::move(items);
    return batch;
}

// Expects rows from the top without padding. The width is the one of the buffer, which for raw
// storage at scale 2 is twice the target's.
std::array<int, 4> pixel(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

std::array<int, 4> bytes_of(const Colour& c) {
    std::array<int, 4> bytes;
    for (int i = 0; i < 4; ++i)
        bytes[i] = int(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f));
    return bytes;
}

// Tests of computed colours pass a tolerance of 1, since the GPU's arithmetic may round the other
// way; colours that pass through unchanged are compared with 0.
void expect_near(const std::array<int, 4>& got, const std::array<int, 4>& want, int tolerance,
                 const std::string& what) {
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

// The processor model of a texture stage's arguments and operations.
Colour argument(uint32_t code, const Colour& diffuse, const Colour& current, const Colour& texel,
                const Colour& factor, const Colour& specular) {
    // The low four bits choose the source, 32 spreads its alpha over all four channels and 16
    // takes one minus the value. The alpha is spread first, so 3 | 16 | 32 with the factor
    // 0x40208040 is 1 - 64 / 255 in each channel.
    const uint32_t source = code & 15;
    Colour value = source == 0   ? diffuse
                   : source == 1 ? current
                   : source == 2 ? texel
                   : source == 3 ? factor
                                 : specular;
    if (code & 32) value = {value[3], value[3], value[3], value[3]};
    if (code & 16)
        for (float& c : value)
            c = 1 - c;
    return value;
}

Colour combine(uint32_t op, const Colour& a, const Colour& b, const Colour& diffuse, const Colour& current,
               const Colour& texel, const Colour& factor) {
    // Applies one operation to the four channels alike, which fits because the test sets the
    // colour and alpha operations to the same number. The result is not clamped: operation 5 can
    // exceed 1 and operation 10 can fall below 0.
    Colour r;
    for (int i = 0; i < 4; ++i) {
        const float x = a[i], y = b[i];
        switch (op) {
        case 2:
            r[i] = x;
            break;
        case 3:
            r[i] = y;
            break;
        case 4:
            r[i] = x * y;
            break;
        case 5:
            r[i] = 2 * x * y;
            break;
        case 6:
            r[i] = 4 * x * y;
            break;
        case 7:
            r[i] = x + y;
            break;
        case 8:
            r[i] = x + y - 0.5f;
            break;
        case 9:
            r[i] = 2 * (x + y - 0.5f);
            break;
        case 10:
            r[i] = x - y;
            break;
        case 11:
            // The smooth add: x + y - x * y, which stays within 0..1 when both inputs do.
            r[i] = x + y * (1 - x);
            break;
        case 15:
            r[i] = x + y * (1 - texel[3]);
            break;
        default: {
            // Operations 12, 13, 14 and 16 blend the two arguments by one alpha and differ just in
            // whose alpha it is. With f = 1 the first argument remains, with f = 0 the second.
            const float f = op == 12 ? diffuse[3] : op == 13 ? texel[3] : op == 14 ? factor[3] : current[3];
            r[i] = y + (x - y) * f;
        }
        }
    }
    return r;
}

// Stands for the clamping of a stage's result, applied to what stage 0 hands to stage 1 as well as
// to the final colour.
Colour clamped(Colour c) {
    for (float& v : c)
        v = std::clamp(v, 0.0f, 1.0f);
    return c;
}

// Each with_renderer call makes a host and a window of its own, so surfaces, meshes and counters
// do not carry over from one call to the next.
class GlDraw : public ::testing::Test {
  protected:
    // Runs the body on the main thread with the renderer of a window, an 8 x 8 target at the scale
    // given and a 2 x 2 texture.
    void with_renderer(const std::function<void(GlRenderer&)>& body, uint32_t scale = 1) {
        WindowHost host;
        with_host(host, [&] {
            // The window just supplies the GL context; the tests draw into the target surface and
            // read that back.
            const uint32_t window = host.create_window("draws", 0, 0, 64, 48, false, {}, 0, 0);
            host.render(window, [&](Renderer& renderer) {
                // The cast gives access to the parts that the interface lacks, such as surface,
                // mesh and apply_count. On a reference a failed cast throws, so the test fails
                // instead of going on with a null pointer.
                auto& gl = dynamic_cast<GlRenderer&>(renderer);
                // The scale applies to the target alone. The texture keeps scale 1, so its texel
                // size is the same in tests at scale 2.
                gl.create_surface(target_id, size, size, RenderFormat::colour, scale);
                gl.create_surface(texture_id, 2, 2, RenderFormat::colour, 1);
                body(gl);
            });
        });
    }
};

// Every colour operation, with argument modifiers, on stage 0 over a texture, and on stage 1 over
// the result of stage 0.
TEST_F(GlDraw, ColourOperationsAndArgumentModifiersOfBothStagesMatchTheModel) {
    // The channels of each colour differ, and so do the three alphas, so that an operation reading
    // the wrong source or channel gives a visibly wrong result.
    const uint32_t diffuse_argb = 0xC0408020, texel_argb = 0x80C06010, factor_argb = 0x40208040;
    const Colour diffuse = colour_of(diffuse_argb), texel = colour_of(texel_argb),
                 factor = colour_of(factor_argb);
    const Colour specular = {0, 0, 0, 0};
    struct Case {
        uint32_t op, arg1, arg2;
    };
    std::vector<Case> cases;
    // Operation 1 is left out because it disables the stage. The fifteen operations here and the
    // four cases below run once for each stage.
    for (uint32_t op = 2; op <= 16; ++op)
        cases.push_back({op, 2, 0});
    cases.push_back({4, 2 | 16, 0});      // one minus the texel
    cases.push_back({4, 2 | 32, 0});      // the texel's alpha
    cases.push_back({2, 3 | 16 | 32, 0}); // one minus the factor's alpha
    cases.push_back({7, 3, 1});           // the factor and current
    with_renderer([&](GlRenderer& renderer) {
        // All four texels are the same, so neither the filter nor the exact coordinates can
        // influence the outcome.
        renderer.upload(texture_id, rgba_bytes(texel_argb, 4), 0, 0, 0, 0);
        for (uint32_t stage = 0; stage < 2; ++stage)
            for (const Case& c : cases) {
                RenderState state = plain_state();
                state.render_states[texturefactor] = factor_argb;
                uint32_t* ss = state.stage_states[stage];
                ss[colorop] = c.op;
                ss[colorarg1] = c.arg1;
                ss[colorarg2] = c.arg2;
                ss[alphaop] = c.op;
                ss[alphaarg1] = c.arg1;
                ss[alphaarg2] = c.arg2;
                // Stage 1 needs a working stage 0 in front of it, and a result from there that
                // differs from the diffuse colour; otherwise an argument that confused current
                // with diffuse would go unnoticed.
                if (stage == 1) {
                    // Stage 0 modulates the texture by the diffuse colour first.
                    state.stage_states[0][colorop] = 4;
                    state.stage_states[0][alphaop] = 4;
                    state.stage_states[1][texcoordindex] = 0;
                }
                DrawItem item = strip_item(0, 4);
                item.textures[0] = texture_id;
                item.textures[1] = stage == 1 ? texture_id : 0;
                // Flag 1 clears the colour alone, and the rectangle without area stands for the
                // whole surface.
                renderer.clear(target_id, 1, 0, 0, 0, 0, 0, 0, 0);
                renderer.draw(batch_of(state, rectangle(0, 0, size, size, diffuse_argb), {item}));
                // In stage 0 the current colour is the diffuse colour. For stage 1 it is texel
                // times diffuse; its red, for instance, is 192 * 64 / 255, about 48.
                Colour current = diffuse;
                if (stage == 1)
                    current = clamped(combine(4, texel, diffuse, diffuse, diffuse, texel, factor));
                const Colour a = argument(c.arg1, diffuse, current, texel, factor, specular);
                const Colour b = argument(c.arg2, diffuse, current, texel, factor, specular);
                // The plain modulation in stage 0 works out as red 192 * 64 / 255 = 48, green 96 *
                // 128 / 255 = 48, blue 16 * 32 / 255 = 2 and alpha 128 * 192 / 255 = 96.
                const Colour want = clamped(combine(c.op, a, b, diffuse, current, texel, factor));
                const auto pixels = renderer.read(target_id);
                expect_near(pixel(pixels, size, 3, 4), bytes_of(want), 1,
                            "stage " + std::to_string(stage) + " op " + std::to_string(c.op) + " args " +
                                std::to_string(c.arg1) + "," + std::to_string(c.arg2));
            }
    });
}

// The stage is dropped instead of sampling something in place of the missing texture, so the
// vertex colour has to arrive unchanged. If the absent texture were read as black, the pixel would
// be black.
TEST_F(GlDraw, AStageReadingAnAbsentTextureEndsTheStages) {
    with_renderer([&](GlRenderer& renderer) {
        RenderState state = plain_state();
        state.stage_states[0][colorop] = 4; // texture x diffuse, but no texture is set
        renderer.clear(target_id, 1, 0, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0xFF336699), {strip_item(0, 4)}));
        expect_near(pixel(renderer.read(target_id), size, 1, 1), {0x33, 0x66, 0x99, 0xFF}, 0, "diffuse kept");
    });
}

TEST_F(GlDraw, BlendFactorsMatchTheModel) {
    const uint32_t destination_argb = 0x60A04020, source_argb = 0xA0306090;
    const Colour d = colour_of(destination_argb), s = colour_of(source_argb);
    // The model of one blend factor for channel i. Codes 3 to 6 read the source and 7 to 10 the
    // destination. Code 11 is the saturating factor: the smaller of the source alpha and one minus
    // the destination alpha for the colours, here 159 / 255, and 1 for alpha.
    auto factor = [&](uint32_t code, int i) -> float {
        switch (code) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return s[i];
        case 4:
            return 1 - s[i];
        case 5:
            return s[3];
        case 6:
            return 1 - s[3];
        case 7:
            return d[3];
        case 8:
            return 1 - d[3];
        case 9:
            return d[i];
        case 10:
            return 1 - d[i];
        default:
            return i == 3 ? 1.0f : std::min(s[3], 1 - d[3]);
        }
    };
    with_renderer([&](GlRenderer& renderer) {
        for (uint32_t source = 1; source <= 11; ++source)
            for (uint32_t destination : {1u, 2u, 4u, 6u, 7u, 10u}) {
                RenderState state = plain_state();
                state.render_states[alphablendenable] = 1;
                state.render_states[srcblend] = source;
                state.render_states[destblend] = destination;
                // The clear puts the destination colour in place, alpha included, since several
                // factors read it back.
                renderer.clear(target_id, 1, destination_argb, 0, 0, 0, 0, 0, 0);
                renderer.draw(batch_of(state, rectangle(0, 0, size, size, source_argb), {strip_item(0, 4)}));
                Colour want;
                // The factors apply to alpha as well. Source alpha (5) with its inverse (6) gives
                // red 48 * 160 / 255 + 160 * 95 / 255, about 90. One with one gives alpha 160 + 96
                // = 256, which bytes_of clamps to 255.
                for (int i = 0; i < 4; ++i)
                    want[i] = s[i] * factor(source, i) + d[i] * factor(destination, i);
                expect_near(pixel(renderer.read(target_id), size, 2, 2), bytes_of(want), 1,
                            "blend " + std::to_string(source) + "/" + std::to_string(destination));
            }
    });
}

TEST_F(GlDraw, AlphaTestDiscardsByTheComparisonWithTheReference) {
    with_renderer([&](GlRenderer& renderer) {
        for (uint32_t function = 1; function <= 8; ++function)
            for (uint32_t alpha : {0x7Fu, 0x80u, 0x81u}) {
                RenderState state = plain_state();
                state.render_states[alphatestenable] = 1;
                state.render_states[alphafunc] = function;
                state.render_states[alpharef] = 0xFFFFFF80; // only the low byte counts
                renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
                // The draw is white on black, so the red channel tells whether the fragment
                // survived: 255 if it did, 0 if it was discarded.
                renderer.draw(
                    batch_of(state, rectangle(0, 0, size, size, alpha << 24 | 0xFFFFFF), {strip_item(0, 4)}));
                const bool less = alpha < 0x80, equal = alpha == 0x80;
                // Indexed by Direct3D's function number: never, less, equal, less or equal,
                // greater, not equal, greater or equal, always. Entry 0 is no function and just
                // fills the place.
                const bool passes[9] = {false,           false,  less,  equal, less || equal,
                                        !less && !equal, !equal, !less, true};
                EXPECT_EQ(pixel(renderer.read(target_id), size, 4, 4)[0], passes[function] ? 255 : 0)
                    << "function " << function << " alpha " << alpha;
            }
    });
}

TEST_F(GlDraw, DepthFunctionsAndWritesAgainstACleardepth) {
    with_renderer([&](GlRenderer& renderer) {
        renderer.create_surface(depth_id, size, size, RenderFormat::depth_stencil, 1);
        // The attachment is a property of the colour surface, so the clears and draws below name
        // the target alone and reach its depth buffer through it.
        renderer.attach_depth(target_id, depth_id);
        for (uint32_t function = 1; function <= 8; ++function)
            for (float z : {0.25f, 0.5f, 0.75f}) {
                RenderState state = plain_state();
                state.render_states[zenable] = 1;
                state.render_states[zfunc] = function;
                // Flags 3 clear colour and depth together. The depth must be reset before each
                // draw because a passing draw writes its own z over it.
                renderer.clear(target_id, 3, 0xFF000000, 0.5f, 0, 0, 0, 0, 0);
                renderer.draw(
                    batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF, z), {strip_item(0, 4)}));
                const bool less = z < 0.5f, equal = z == 0.5f;
                const bool passes[9] = {false,           false,  less,  equal, less || equal,
                                        !less && !equal, !equal, !less, true};
                EXPECT_EQ(pixel(renderer.read(target_id), size, 4, 4)[0], passes[function] ? 255 : 0)
                    << "function " << function << " z " << z;
            }
        // Without depth writes a nearer draw does not hide a later one.
        RenderState state = plain_state();
        state.render_states[zenable] = 1;
        state.render_states[zfunc] = 2; // less
        // The nearer blue rectangle comes first. With depth writes it would store 0.25 and the
        // green one at 0.5 would fail the test; without them both are compared with the cleared
        // 1.0, and the later one wins.
        state.render_states[zwriteenable] = 0;
        renderer.clear(target_id, 3, 0xFF000000, 1.0f, 0, 0, 0, 0, 0);
        std::vector<RenderVertex> vertices = rectangle(0, 0, size, size, 0xFF0000FF, 0.25f);
        const auto behind = rectangle(0, 0, size, size, 0xFF00FF00, 0.5f);
        vertices.insert(vertices.end(), behind.begin(), behind.end());
        renderer.draw(batch_of(state, vertices, {strip_item(0, 4), strip_item(4, 4)}));
        expect_near(pixel(renderer.read(target_id), size, 4, 4), {0, 255, 0, 255}, 0, "no depth writes");
    });
}

TEST_F(GlDraw, StencilOperationsCountDrawsIntoTheStencil) {
    with_renderer([&](GlRenderer& renderer) {
        renderer.create_surface(depth_id, size, size, RenderFormat::depth_stencil, 1);
        renderer.attach_depth(target_id, depth_id);
        // Increment where the test passes; then draw only where the stencil equals 2.
        RenderState counting = plain_state();
        // Function 8 lets each fragment pass, so each counting draw adds one to the stencil under
        // it. Both draws are black on black and leave no trace in the colour.
        counting.render_states[stencilenable] = 1;
        counting.render_states[stencilfunc] = 8;
        counting.render_states[stencilpass] = 4; // increment with saturation
        RenderState masked = plain_state();
        masked.render_states[stencilenable] = 1;
        masked.render_states[stencilfunc] = 3; // equal
        masked.render_states[stencilref] = 2;
        // Flags 5 are colour and stencil. The stencil must start from 0, or the counts would not
        // come out as 1 and 2.
        renderer.clear(target_id, 5, 0xFF000000, 1, 0, 0, 0, 0, 0);
        // Vertices 0 to 3 cover the left half, 4 to 7 and 8 to 11 the whole target. The left half
        // is therefore counted twice and the right half once, and the white third draw passes just
        // where the count equals 2.
        std::vector<RenderVertex> vertices = rectangle(0, 0, 4, size, 0xFF000000);
        const auto whole = rectangle(0, 0, size, size, 0xFF000000);
        const auto shown = rectangle(0, 0, size, size, 0xFFFFFFFF);
        vertices.insert(vertices.end(), whole.begin(), whole.end());
        vertices.insert(vertices.end(), shown.begin(), shown.end());
        DrawBatch batch;
        batch.states = {counting, masked};
        batch.vertices = vertices;
        batch.items = {strip_item(0, 4, 0), strip_item(4, 4, 0), strip_item(8, 4, 1)};
        renderer.draw(batch);
        const auto pixels = renderer.read(target_id);
        EXPECT_EQ(pixel(pixels, size, 1, 3)[0], 255); // counted twice
        EXPECT_EQ(pixel(pixels, size, 6, 3)[0], 0);   // once
        // A stencil test without a stencil buffer stops the run.
        renderer.create_surface(0x4000, size, size, RenderFormat::colour, 1);
        DrawItem item = strip_item(0, 4);
        item.target = 0x4000;
        EXPECT_EQ(
            thrown<GuestFault>([&] { renderer.draw(batch_of(counting, rectangle(0, 0, 1, 1, 0), {item})); }),
            "stencil testing requires an attached stencil buffer");
    });
}

// A clockwise and a counter-clockwise triangle (in the picture, y down) for each vertex kind.
TEST_F(GlDraw, CullModesKeepTheWindingsDirect3DKeeps) {
    with_renderer([&](GlRenderer& renderer) {
        for (bool rhw : {true, false})
            for (uint32_t mode = 1; mode <= 3; ++mode) {
                RenderState state = plain_state();
                state.render_states[cullmode] = mode;
                // Builds the same picture in either vertex space. The untransformed branch flips
                // y, which also flips the winding as GL sees it, so a renderer that treated both
                // kinds alike would cull the wrong triangle for one of them.
                auto at = [&](float x, float y) {
                    if (rhw) return transformed(x, y, 0.5f, 0xFFFFFFFF);
                    // Untransformed: the identity matrices map x, y in -1..1 (y up) onto the target.
                    return transformed(x / 4 - 1, 1 - y / 4, 0.5f, 0xFFFFFFFF);
                };
                // Left half: clockwise in the picture; right half: counter-clockwise.
                std::vector<RenderVertex> vertices = {at(0, 0), at(4, 0), at(0, 8),
                                                      at(4, 0), at(8, 0), at(8, 8)};
                // As listed, the second triangle is clockwise like the first; swapping its last
                // two corners reverses it while it covers the same pixels.
                std::swap(vertices[4], vertices[5]);
                DrawItem left = strip_item(0, 3), right = strip_item(3, 3);
                // Primitive 4 is a triangle list. Each item draws its own three vertices, so the
                // two windings are judged separately.
                left.primitive = right.primitive = 4;
                left.rhw = right.rhw = rhw;
                renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
                renderer.draw(batch_of(state, vertices, {left, right}));
                const auto pixels = renderer.read(target_id);
                // Mode 1 culls nothing, mode 2 drops clockwise triangles and mode 3
                // counter-clockwise ones, as seen in the picture.
                const bool clockwise_kept = mode != 2, counter_kept = mode != 3;
                EXPECT_EQ(pixel(pixels, size, 1, 1)[0], clockwise_kept ? 255 : 0)
                    << "rhw " << rhw << " mode " << mode;
                EXPECT_EQ(pixel(pixels, size, 7, 6)[0], counter_kept ? 255 : 0)
                    << "rhw " << rhw << " mode " << mode;
            }
    });
}

TEST_F(GlDraw, LineFillLeavesTheInsideOfARectangleAlone) {
    with_renderer([&](GlRenderer& renderer) {
        RenderState state = plain_state();
        // Fill mode 2 is Direct3D's wireframe; the outline of each triangle is drawn instead of
        // its area.
        state.render_states[fillmode] = 2;
        renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF), {strip_item(0, 4)}));
        const auto pixels = renderer.read(target_id);
        EXPECT_EQ(pixel(pixels, size, 2, 5)[0], 0);
        // Which pixels a line lights may differ between GL implementations, so it is enough that
        // some are lit. Without this count an empty target would pass the check above.
        int lit = 0;
        for (uint32_t i = 0; i < size * size; ++i)
            lit += pixels[i * 4] == 255;
        EXPECT_GT(lit, 0);
    });
}

// Address modes over coordinates 0..2 of a 2 x 2 texture with four distinct texels, nearest filter.
TEST_F(GlDraw, AddressModesRepeatMirrorAndClamp) {
    const std::vector<uint32_t> texels = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    const std::vector<uint8_t> picture = picture_of(texels);
    with_renderer([&](GlRenderer& renderer) {
        renderer.upload(texture_id, picture, 0, 0, 0, 0);
        for (uint32_t mode = 1; mode <= 3; ++mode) {
            RenderState state = plain_state();
            state.stage_states[0][colorop] = 2; // the texture
            // Just the u axis changes its mode; v runs from 0 to 1 and needs none. Each draw
            // covers the whole target, so no clear is needed between the modes.
            state.stage_states[0][addressu] = mode;
            DrawItem item = strip_item(0, 4);
            item.textures[0] = texture_id;
            renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF, 0.5f, 0, 0, 2, 1), {item}));
            const auto pixels = renderer.read(target_id);
            // Columns 5 and 7 sample u 1.25 and 1.75: texels 0, 1 repeated, 1, 0 mirrored, 1, 1 clamped.
            const uint32_t expected_column[4][2] = {{}, {0, 1}, {1, 0}, {1, 1}};
            for (int half = 0; half < 2; ++half) {
                const uint32_t texel = texels[expected_column[mode][half]];
                // Row 1 lies in the upper half of the texture, so the expected texels are the
                // first two, red and green.
                expect_near(pixel(pixels, size, 5 + 2 * half, 1), bytes_of(colour_of(texel)), 0,
                            "mode " + std::to_string(mode) + " half " + std::to_string(half));
            }
        }
        RenderState state = plain_state();
        // An address mode outside the three drawn above must stop the draw and not quietly act as
        // one of them.
        state.stage_states[0][addressu] = 5;
        DrawItem item = strip_item(0, 4);
        item.textures[0] = texture_id;
        EXPECT_EQ(thrown<GuestFault>(
                      [&] { renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0), {item})); }),
                  "unqualified D3D texture address mode");
    });
}

// At scale 2 the clamp flags turn wrapping into clamping for coordinates inside 0..1, so that a
// linear filter does not pull in the opposite edge.
TEST_F(GlDraw, ClampFlagsAtScaleTwoKeepLinearFilteringOffTheOppositeEdge) {
    // Each row is black then white, so the edge opposite the black first column is white, and any
    // mixing across the border brightens it.
    const std::vector<uint8_t> picture = picture_of({0xFF000000u, 0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu});
    for (uint32_t scale : {1u, 2u}) {
        with_renderer(
            [&](GlRenderer& renderer) {
                renderer.upload(texture_id, picture, 0, 0, 0, 0);
                RenderState state = plain_state();
                state.stage_states[0][colorop] = 2;
                // Linear filtering in both directions; the default of 1 picks the nearest texel
                // and would hide the effect.
                state.stage_states[0][magfilter] = 2;
                state.stage_states[0][minfilter] = 2;
                DrawItem item = strip_item(0, 4);
                item.textures[0] = texture_id;
                renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF), {item}));
                // The leftmost storage column samples u below the first texel's centre: wrapped,
                // it mixes in the white last column; clamped it stays black.
                const auto left = pixel(renderer.read(target_id), size, 0, 0)[0];
                // At scale 1 the leftmost column samples u 0, midway between the black texel and
                // the wrapped white one, so repeating leaves it clearly lit. That matches the
                // address mode set by the state; the switch to clamping belongs to scale 2.
                if (scale == 1)
                    EXPECT_GT(left, 0);
                else
                    EXPECT_LT(left, 24);
            },
            scale);
    }
}

// A pre-transformed rectangle at whole pixels fills exactly its storage pixels at scale 2 (bias
// 0.25), at half pixels it is biased by 0.5.
TEST_F(GlDraw, PixelBiasAtScalesOneAndTwo) {
    for (uint32_t scale : {1u, 2u})
        with_renderer(
            [&](GlRenderer& renderer) {
                RenderState state = plain_state();
                renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
                renderer.draw(batch_of(state, rectangle(2, 2, 5, 6, 0xFFFFFFFF), {strip_item(0, 4)}));
                // The storage is read straight from the framebuffer, since this test is about
                // single storage pixels: 8 x 8 of them at scale 1, 16 x 16 at scale 2.
                std::vector<uint8_t> storage(size_t(size * scale) * size * scale * 4);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.surface(target_id)->framebuffer);
                glReadPixels(0, 0, GLsizei(size * scale), GLsizei(size * scale), GL_RGBA, GL_UNSIGNED_BYTE,
                             storage.data());
                for (uint32_t y = 0; y < size * scale; ++y)
                    for (uint32_t x = 0; x < size * scale; ++x) {
                        // At scale 2 the lit area is columns 4 to 9 and rows 4 to 11. It has as
                        // many rows above as below, so the check does not depend on which end of
                        // the picture GL returns first.
                        const bool inside =
                            x >= 2 * scale && x < 5 * scale && y >= 2 * scale && y < 6 * scale;
                        EXPECT_EQ(pixel(storage, size * scale, x, y)[0], inside ? 255 : 0)
                            << "scale " << scale << " at " << x << "," << y;
                    }
            },
            scale);
}

// A directional, a point and a spot light on an untransformed rectangle facing the viewer, lit
// alike at its four corners, with the diffuse material from the material or the vertex colour.
TEST_F(GlDraw, LightsWithMaterialSourcesMatchTheModel) {
    with_renderer([&](GlRenderer& renderer) {
        // Direct3D's light types: 3 is directional, 1 a point light and 2 a spot light. Each is
        // tried with the diffuse colour from the material (source 0) and from the vertex (source
        // 1).
        for (uint32_t type : {3u, 1u, 2u})
            for (uint32_t source : {0u, 1u}) {
                RenderState state = plain_state();
                state.render_states[lighting] = 1;
                state.render_states[ambient] = 0xFF202020;
                state.render_states[diffusematerialsource] = source;
                DeviceMaterial& material = state.material;
                // The material differs from the vertex colour in each channel, alpha included, so
                // taking the wrong source is noticed.
                const float diffuse_material[4] = {0.5f, 1, 0.25f, 0.75f};
                std::copy(diffuse_material, diffuse_material + 4, material.diffuse);
                const float ambient_material[4] = {1, 0.5f, 1, 1};
                std::copy(ambient_material, ambient_material + 4, material.ambient);
                DeviceLight& light = state.lights[0];
                light.type = type;
                light.enabled = true;
                const float light_diffuse[4] = {0.8f, 0.6f, 0.4f, 1};
                std::copy(light_diffuse, light_diffuse + 4, light.diffuse);
                light.ambient[0] = light.ambient[1] = light.ambient[2] = 0.1f;
                // Directional: 60 degrees off the normal (0, 0, -1). Point and spot: on the axis
                // through the middle, 2 in front of the rectangle, shining along +z.
                light.direction[0] = type == 3 ? std::sin(1.0472f) : 0;
                light.direction[2] = type == 3 ? std::cos(1.0472f) : 1;
                light.position[2] = -2;
                light.range = 100;
                // The third attenuation term is not set here, and the model below has no quadratic
                // part. The divisor is 0.5 + 0.125 * distance.
                light.attenuation0 = 0.5f;
                light.attenuation1 = 0.125f;
                light.falloff = 1;
                // theta and phi are the full angles of the inner and outer cone, hence the factor
                // of 2. Their half angles have the cosines 0.95 and 0.8, between which the spot
                // light fades.
                light.theta = 2 * std::acos(0.95f);
                light.phi = 2 * std::acos(0.8f);
                // The second light is set but off: it adds nothing.
                state.lights[1] = light;
                state.lights[1].enabled = false;
                std::vector<RenderVertex> vertices = rectangle(-1, 1, 1, -1, 0xFF8040C0, 0.5f);
                // The normals face the viewer at negative z, against lights that shine towards
                // positive z; pointing the other way, they would receive no diffuse light.
                for (RenderVertex& v : vertices)
                    v.normal[2] = -1;
                DrawItem item = strip_item(0, 4);
                item.rhw = false;
                renderer.clear(target_id, 1, 0, 0, 0, 0, 0, 0, 0);
                renderer.draw(batch_of(state, vertices, {item}));
                // The model at a corner, (1, 1, 0.5).
                const Colour vertex = colour_of(0xFF8040C0);
                const Colour diffuse = source == 1 ? vertex : Colour{0.5f, 1, 0.25f, 0.75f};
                float lambert = 0, attenuation = 1;
                if (type == 3) {
                    lambert = std::cos(1.0472f);
                } else {
                    // The corner is 1 off the axis in x and in y and 2.5 away in z, so d is about
                    // 2.872. That gives a cosine of 0.870 and an attenuation of 1 / 0.859, about
                    // 1.164; values above 1 are kept.
                    const float d = std::sqrt(1 + 1 + 2.5f * 2.5f);
                    lambert = 2.5f / d;
                    attenuation = 1 / (0.5f + 0.125f * d);
                    // The light shines along the normal's axis, so the cosine with the normal is
                    // the cosine within the cone too. The spot factor is (0.870 - 0.8) / 0.15,
                    // about 0.47, with a falloff of 1.
                    if (type == 2) attenuation *= (lambert - 0.8f) / (0.95f - 0.8f);
                }
                Colour want;
                // The global ambient light is not attenuated, while the light's own ambient part
                // is. Directional light with the material's diffuse colour gives green 0.5 * 0.125
                // + 0.5 * 0.1 + 1 * 0.6 * 0.5, about 0.413 or byte 105.
                for (int i = 0; i < 3; ++i)
                    want[i] =
                        ambient_material[i] * (32.0f / 255.0f) +
                        attenuation * (ambient_material[i] * 0.1f + diffuse[i] * light_diffuse[i] * lambert);
                // Alpha comes from the diffuse source alone; no light changes it.
                want[3] = diffuse[3];
                // The four corners are lit alike, so interpolation keeps the colour constant and
                // one pixel can stand for the corner that the model computes.
                expect_near(pixel(renderer.read(target_id), size, 4, 4), bytes_of(want), 1,
                            "type " + std::to_string(type) + " source " + std::to_string(source));
            }
    });
}

// The end of the fragment stage: the specular colour added, then fog by the vertex's specular
// alpha (pre-transformed) or linear over the eye depth (untransformed).
TEST_F(GlDraw, SpecularAddAndFogMatchTheModel) {
    // Further Direct3D render-state numbers, needed in this test alone.
    enum : uint32_t { fogenable = 28, fogcolor = 34, fogtablemode = 35, fogstart = 36, fogend = 37 };
    with_renderer([&](GlRenderer& renderer) {
        const uint32_t diffuse_argb = 0xFF402010, specular_argb = 0x80204060, fog_argb = 0xFF00FFFF;
        const Colour d = colour_of(diffuse_argb), sp = colour_of(specular_argb), fog = colour_of(fog_argb);
        for (bool rhw : {true, false}) {
            RenderState state = plain_state();
            state.render_states[specularenable] = 1;
            state.render_states[fogenable] = 1;
            state.render_states[fogcolor] = fog_argb;
            const float start = 0.25f, end = 1.25f;
            if (!rhw) {
                // Table mode 3 is linear fog. It is set for the untransformed case only; the
                // pre-transformed case leaves the mode at its default and takes the factor from
                // the vertices.
                state.render_states[fogtablemode] = 3;
                // Render states are 32-bit words, so the floats are stored by their bits; an
                // assignment would convert 0.25 to 0.
                std::memcpy(&state.render_states[fogstart], &start, 4);
                std::memcpy(&state.render_states[fogend], &end, 4);
            }
            std::vector<RenderVertex> vertices =
                rhw ? rectangle(0, 0, size, size, diffuse_argb) : rectangle(-1, 1, 1, -1, diffuse_argb);
            for (RenderVertex& v : vertices) {
                const Colour c = colour_of(specular_argb);
                std::copy(c.begin(), c.end(), v.specular);
            }
            DrawItem item = strip_item(0, 4);
            item.rhw = rhw;
            item.specular = true;
            renderer.draw(batch_of(state, vertices, {item}));
            // The factor is the share of the lit colour that remains. Vertex fog uses the specular
            // alpha, 128 / 255; linear fog at depth 0.5 gives (1.25 - 0.5) / 1 = 0.75.
            const float f = rhw ? sp[3] : (end - 0.5f) / (end - start);
            Colour want;
            for (int i = 0; i < 3; ++i) {
                // The specular colour is added and clamped before the fog is mixed in. Red is (64
                // + 32) / 255, and as the fog has no red, it ends near 48 with vertex fog and at
                // 72 with linear fog.
                const float lit = std::min(d[i] + sp[i], 1.0f);
                want[i] = fog[i] + (lit - fog[i]) * f;
            }
            // The diffuse alpha of 1 stays as it is: the specular alpha is spent as the fog factor
            // and is not added.
            want[3] = 1;
            expect_near(pixel(renderer.read(target_id), size, 3, 3), bytes_of(want), 1,
                        rhw ? "vertex fog" : "linear fog");
        }
    });
}

// At scale 2: a rectangle at half pixels keeps the bias 0.5; texture coordinates within one texel
// of 0..1 make the sampler clamp, 1.01 on a 256-texel texture does not.
TEST_F(GlDraw, HalfPixelPositionsAndCoordinatesOutsideTheTextureAtScaleTwo) {
    with_renderer(
        [&](GlRenderer& renderer) {
            // On 256 texels 1.01 lies about 2.6 texels past the edge, well beyond the allowance of
            // one. On the 2 x 2 texture it would be just 0.02 texels past and would still count as
            // inside.
            renderer.create_surface(texture2_id, 256, 256, RenderFormat::colour, 1);
            RenderState state = plain_state();
            state.stage_states[0][colorop] = 2;
            for (float u1 : {1.0f, 1.01f}) {
                DrawItem item = strip_item(0, 4);
                item.textures[0] = texture2_id;
                renderer.draw(
                    batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF, 0.5f, 0, 0, u1, 1), {item}));
                // The wrap modes are read back from the texture object, where the draw left them.
                // The decision is made per axis: v stays within 0..1, so T clamps in both rounds
                // while S follows u1.
                GLint wrap_s = 0, wrap_t = 0;
                glBindTexture(GL_TEXTURE_2D, renderer.surface(texture2_id)->texture);
                glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap_s);
                glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap_t);
                EXPECT_EQ(wrap_s, u1 == 1.0f ? GL_CLAMP_TO_EDGE : GL_REPEAT) << u1;
                EXPECT_EQ(wrap_t, GL_CLAMP_TO_EDGE) << u1;
            }
            // x = 2.5 .. 4.5: biased by half a pixel, the rectangle covers storage columns 6..8.
            RenderState plain = plain_state();
            // The textured draws above filled the whole target, so it has to be black again before
            // the next check.
            renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
            renderer.draw(batch_of(plain, rectangle(2.5f, 0, 4.5f, size, 0xFFFFFFFF), {strip_item(0, 4)}));
            std::vector<uint8_t> storage(16 * 16 * 4);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.surface(target_id)->framebuffer);
            glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, storage.data());
            // Storage x starts at (2.5 + 0.5) * 2 = 6 and ends before (4.5 + 0.5) * 2 = 10, so
            // four columns are lit.
            for (uint32_t x = 0; x < 16; ++x)
                EXPECT_EQ(pixel(storage, 16, x, 5)[0], x >= 6 && x < 10 ? 255 : 0) << x;
        },
        2);
}

// Direct3D's matrices act on row vectors: the translation is in words 12..14, and the program
// computes projection x view x world x position.
TEST_F(GlDraw, WorldViewAndProjectionPlaceUntransformedVerticesAsDirect3DDoes) {
    with_renderer([&](GlRenderer& renderer) {
        // Each matrix changes something that would come out differently in another order. If the
        // view moved y before the world halved it, the square would span 0 to 0.5 instead of 0.25
        // to 0.75.
        RenderState state = plain_state();
        // World: half size, then 0.25 right; view: 0.5 up; projection: x doubled.
        state.transforms[RenderState::world][0] = 0.5f;
        state.transforms[RenderState::world][5] = 0.5f;
        state.transforms[RenderState::world][12] = 0.25f;
        state.transforms[RenderState::view][13] = 0.5f;
        state.transforms[RenderState::projection][0] = 2;
        // A square of -0.5..0.5: after world 0 .. 0.5 in x, -0.25 .. 0.25 in y; view moves y to
        // 0.25 .. 0.75; projection makes x 0 .. 1: the target's right half, rows 1 and 2 (of 8, y up).
        std::vector<RenderVertex> vertices = rectangle(-0.5f, 0.5f, 0.5f, -0.5f, 0xFFFFFFFF);
        DrawItem item = strip_item(0, 4);
        item.rhw = false;
        renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch_of(state, vertices, {item}));
        const auto pixels = renderer.read(target_id);
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                // Clip y runs upwards and rows run downwards: y 0.75 is row (1 - 0.75) * 4 = 1 and
                // y 0.25 is row 3, which is excluded.
                const bool inside = x >= 4 && y >= 1 && y < 3;
                EXPECT_EQ(pixel(pixels, size, x, y)[0], inside ? 255 : 0) << x << "," << y;
            }
    });
}

// A specular highlight of a directional light straight at the viewer, with power 0 (0^0 = 1) and 4.
TEST_F(GlDraw, SpecularHighlightOfADirectionalLight) {
    with_renderer([&](GlRenderer& renderer) {
        // Power 0 is a case of its own because pow with a zero exponent must give 1, which leaves
        // the highlight at full strength.
        for (float power : {0.0f, 4.0f}) {
            RenderState state = plain_state();
            state.render_states[lighting] = 1;
            state.render_states[specularenable] = 1;
            state.render_states[ambient] = 0;
            DeviceMaterial& material = state.material;
            // With the material's diffuse and ambient colours, the global ambient light and the
            // vertex colour all black, whatever arrives in the pixel is the highlight.
            std::fill(material.diffuse, material.diffuse + 4, 0.0f);
            std::fill(material.ambient, material.ambient + 4, 0.0f);
            const float specular_material[4] = {0.5f, 0.25f, 1, 1};
            std::copy(specular_material, specular_material + 4, material.specular);
            material.power = power;
            DeviceLight& light = state.lights[0];
            light.type = 3;
            light.enabled = true;
            // 60 degrees off the normal: n . l = 0.5; the half vector with V = (0, 0, -1) gives
            // n . h = cos(30 degrees).
            light.direction[0] = std::sin(1.0471976f);
            light.direction[2] = std::cos(1.0471976f);
            std::fill(light.specular, light.specular + 4, 1.0f);
            // A fixed view direction keeps the half vector the same over the whole rectangle, so
            // one pixel can stand for all of it; with a local viewer it would change from corner
            // to corner.
            state.render_states[142] = 0; // no local viewer
            std::vector<RenderVertex> vertices = rectangle(-1, 1, 1, -1, 0xFF000000);
            for (RenderVertex& v : vertices)
                v.normal[2] = -1;
            DrawItem item = strip_item(0, 4);
            item.rhw = false;
            renderer.clear(target_id, 1, 0, 0, 0, 0, 0, 0, 0);
            renderer.draw(batch_of(state, vertices, {item}));
            // For power 4, cos(30 degrees) to the fourth is 0.5625, so red is 0.5 * 0.5625, about
            // byte 72. For power 0 the factor is 1.
            const float highlight = power == 0 ? 1.0f : std::pow(std::cos(0.5235988f), power);
            Colour want = {specular_material[0] * highlight, specular_material[1] * highlight,
                           specular_material[2] * highlight, 0};
            const auto got = pixel(renderer.read(target_id), size, 4, 4);
            // Three channels are compared; the 0 in the expected alpha is a filler and is not
            // tested.
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[size_t(c)], bytes_of(want)[size_t(c)], 1)
                    << "power " << power << " channel " << c;
        }
    });
}

// Skinned vertices in the batch itself: each blends two bones by its weights.
TEST_F(GlDraw, SkinnedBatchVerticesBlendTwoBonesByTheirWeights) {
    with_renderer([&](GlRenderer& renderer) {
        // A quad over x -1..-0.5: bone 0 keeps it, bone 1 moves it by +1 in x; weights 0.5 each move it
        // by 0.5 to x -0.5..0 (target columns 2..3).
        std::vector<RenderVertex> vertices = rectangle(-1, 1, -0.5f, -1, 0xFF00FF00);
        // Skinned vertices reuse fields: the specular colour carries up to four weights, and uv1.x
        // the bone numbers, six bits each. 0 | 1 << 6 is 64, bone 0 in the first slot and bone 1
        // in the second.
        for (RenderVertex& v : vertices) {
            v.specular[0] = 0.5f;
            v.specular[1] = 0.5f;
            v.specular[2] = v.specular[3] = 0;
            v.uv1[0] = float(0 | 1 << 6); // bones 0 and 1
        }
        DrawBatch batch = batch_of(plain_state(), vertices, {});
        // Rows from bone base 3: bone 0 at rows 3..5, bone 1 at rows 6..8.
        batch.skin_rows.assign(12, 0);
        // Each bone has three rows of four floats, with the translation in the last column. Bone 1
        // differs from bone 0 by the 1 that ends its first row. The three zero rows in front make
        // sure that bone_base is respected.
        for (float row : {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f})
            batch.skin_rows.push_back(row);
        DrawItem item = strip_item(0, 4);
        item.rhw = false;
        item.bone_base = 3;
        item.bone_count = 2;
        batch.items = {item};
        renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch);
        const auto pixels = renderer.read(target_id);
        // Unblended, bone 0 alone would light columns 0 and 1, and bone 1 alone columns 4 and 5;
        // halfway between them are 2 and 3.
        for (uint32_t x = 0; x < size; ++x)
            EXPECT_EQ(pixel(pixels, size, x, 4)[1], x == 2 || x == 3 ? 255 : 0) << x;
        // One bone too many for the rows given.
        batch.items[0].bone_count = 3;
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.draw(batch); }), "invalid skinned draw");
    });
}

TEST_F(GlDraw, TextureTransformMovesTheCoordinates) {
    const std::vector<uint32_t> texels = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    const std::vector<uint8_t> picture = picture_of(texels);
    with_renderer([&](GlRenderer& renderer) {
        renderer.upload(texture_id, picture, 0, 0, 0, 0);
        RenderState state = plain_state();
        state.stage_states[0][colorop] = 2;
        // The value 2 asks for a transform that yields two coordinates.
        state.stage_states[0][texturetransformflags] = 2;
        // u' = u + 0.5 (the third row carries the translation of (u, v, 1, 0)).
        state.transforms[RenderState::texture0][8] = 0.5f;
        DrawItem item = strip_item(0, 4);
        item.textures[0] = texture_id;
        renderer.draw(batch_of(state, rectangle(0, 0, size, size, 0xFFFFFFFF, 0.5f, 0, 0, 0.5f, 1), {item}));
        // Pixel (1, 1) has u about 0.06, which is the red texel; moved by 0.5 it reaches the green
        // one beside it.
        expect_near(pixel(renderer.read(target_id), size, 1, 1), bytes_of(colour_of(texels[1])), 0,
                    "shifted");
        // Three output coordinates are not supported and must be refused, not cut down to two.
        state.stage_states[0][texturetransformflags] = 3;
        EXPECT_EQ(
            thrown<GuestFault>([&] { renderer.draw(batch_of(state, rectangle(0, 0, 1, 1, 0), {item})); }),
            "unqualified D3D texture filtering or transform");
    });
}

TEST_F(GlDraw, TwoEqualItemsOnAScaleOneTargetApplyTheStateOnce) {
    with_renderer([&](GlRenderer& renderer) {
        const RenderState state = plain_state();
        std::vector<RenderVertex> vertices = rectangle(0, 0, 4, 4, 0xFFFF0000);
        const auto second = rectangle(4, 4, 8, 8, 0xFF00FF00);
        vertices.insert(vertices.end(), second.begin(), second.end());
        // The counter is compared with its value just before the draws, so whatever the set-up
        // added to it does not matter.
        const uint64_t before = renderer.apply_count();
        renderer.draw(batch_of(state, vertices, {strip_item(0, 4), strip_item(4, 4)}));
        // The two items differ only in their vertex range, so the second can go out under the
        // state applied for the first.
        EXPECT_EQ(renderer.apply_count() - before, 1u);
        const auto pixels = renderer.read(target_id);
        EXPECT_EQ(pixel(pixels, size, 1, 1)[0], 255);
        EXPECT_EQ(pixel(pixels, size, 6, 6)[1], 255);
        // A read cleared the applied state: the next batch applies again, once.
        renderer.draw(batch_of(state, vertices, {strip_item(0, 4), strip_item(4, 4)}));
        EXPECT_EQ(renderer.apply_count() - before, 2u);
    });
}

// The arena's contents for a mesh, read back from GL.
std::vector<RenderVertex> arena_vertices(const GlRenderer& renderer, uint32_t id) {
    // The mesh must exist, as the pointer is used without a check. The length is the count of
    // vertices written, not the capacity of the block, whose rest has no defined contents.
    const GlRenderer::Mesh* mesh = renderer.mesh(id);
    std::vector<RenderVertex> vertices(mesh->written);
    // The copy-read binding is separate from the one that vertex drawing uses, so looking at the
    // arena does not disturb the renderer's own bindings. Mesh starts count vertices and are
    // turned into bytes here.
    glBindBuffer(GL_COPY_READ_BUFFER, renderer.arena_buffer());
    glGetBufferSubData(GL_COPY_READ_BUFFER, GLintptr(mesh->start) * GLintptr(sizeof(RenderVertex)),
                       GLsizeiptr(vertices.size() * sizeof(RenderVertex)), vertices.data());
    return vertices;
}

std::vector<RenderVertex> numbered(uint32_t count, float from) {
    // Each vertex carries its number in x, and the tests start each mesh from a different number,
    // so vertices that end up in the wrong mesh or place can be recognised.
    std::vector<RenderVertex> vertices(count);
    for (uint32_t i = 0; i < count; ++i)
        vertices[i].position[0] = from + float(i);
    return vertices;
}

TEST_F(GlDraw, MeshBlocksGrowByHalfAgainAndARebuildKeepsEveryMesh) {
    with_renderer([&](GlRenderer& renderer) {
        renderer.mesh_write(1, 0, numbered(10, 0));
        EXPECT_EQ(renderer.mesh(1)->capacity, 64u);
        // Sixty-five vertices no longer fit into 64. The mesh moves to a new block of 128, and its
        // old block becomes free.
        renderer.mesh_write(1, 10, numbered(55, 10));
        EXPECT_EQ(renderer.mesh(1)->capacity, 128u);
        EXPECT_EQ(renderer.mesh(1)->written, 65u);
        // The mesh holds vertices 0 to 64, so a write starting at 66 would leave a hole at 65 with
        // undefined contents. Starting at 65, as the next write does, is the last position
        // allowed.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.mesh_write(1, 66, numbered(1, 0)); }),
                  "mesh write past its end");
        renderer.mesh_write(1, 65, numbered(1, 65)); // at the end: appends
        // The freed block of 64 takes a new mesh of up to 64 vertices.
        const uint32_t freed_start = 0;
        renderer.mesh_write(2, 0, numbered(40, 1000));
        EXPECT_EQ(renderer.mesh(2)->start, freed_start);
        // A mesh too big for the arena's rest makes the arena rebuild around everything.
        const uint32_t capacity = renderer.arena_capacity();
        // Three quarters of the whole arena cannot fit beside the blocks in use, so a larger arena
        // has to be made and the older meshes carried over.
        renderer.mesh_write(3, 0, numbered(capacity / 4 * 3, 5000));
        EXPECT_GT(renderer.arena_capacity(), capacity);
        for (uint32_t id : {1u, 2u, 3u}) {
            const auto got = arena_vertices(renderer, id);
            const GlRenderer::Mesh* mesh = renderer.mesh(id);
            // The GPU's contents are compared with the copy that the mesh keeps in ordinary
            // memory; the rebuild must leave the two in step for old and new meshes alike.
            ASSERT_EQ(got.size(), mesh->vertices.size()) << id;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i].position[0], mesh->vertices[i].position[0]) << id << " vertex " << i;
        }
        // After the destroy a lookup gives null, and an unknown id is accepted without an error.
        renderer.mesh_destroy(2);
        renderer.mesh_destroy(99); // unknown: nothing
        EXPECT_EQ(renderer.mesh(2), nullptr);
    });
}

// Ground tiles: quads of a mesh placed by the mesh transform.
TEST_F(GlDraw, MeshRangesDrawTheirQuadsWhereTheTransformPutsThem) {
    with_renderer([&](GlRenderer& renderer) {
        // Four quads of one pixel each in a row: x from 0 to 4, y 0..1, colours red, green, blue, white.
        const uint32_t colours[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
        std::vector<RenderVertex> quads;
        for (uint32_t q = 0; q < 4; ++q) {
            // Mesh quads run top left, top right, bottom left, bottom right (two strip triangles).
            const auto r = rectangle(float(q), 0, float(q + 1), 1, colours[q]);
            quads.insert(quads.end(), r.begin(), r.end());
        }
        renderer.mesh_write(7, 0, quads);
        RenderState state = plain_state();
        DrawBatch batch;
        batch.states = {state};
        // A range names the mesh, its first quad and the number of quads. Quad 1 is in neither
        // range, so its place must stay black.
        batch.mesh_ranges = {{7, 0, 1}, {7, 2, 2}};
        // The item's own vertex range is empty; first_range and range_count say what to draw.
        DrawItem item = strip_item(0, 0);
        item.primitive = 4;
        item.mesh = 7;
        item.first_range = 0;
        item.range_count = 2;
        // x twice as wide, moved to (0, 3).
        item.mesh_transform[0] = 2;
        item.mesh_transform[1] = 0;
        item.mesh_transform[2] = 3;
        item.mesh_transform[3] = 0.5f;
        batch.items = {item};
        renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch);
        const auto pixels = renderer.read(target_id);
        const std::array<int, 4> black = {0, 0, 0, 255};
        expect_near(pixel(pixels, size, 1, 3), {255, 0, 0, 255}, 0, "quad 0");
        expect_near(pixel(pixels, size, 3, 3), black, 0, "quad 1 not in a range");
        expect_near(pixel(pixels, size, 5, 3), {0, 0, 255, 255}, 0, "quad 2");
        expect_near(pixel(pixels, size, 7, 3), {255, 255, 255, 255}, 0, "quad 3");
        expect_near(pixel(pixels, size, 1, 2), black, 0, "above");
        // A range one quad too long.
        batch.mesh_ranges[1].count = 3;
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.draw(batch); }), "invalid mesh draw");
    });
}

// A skinned template in a mesh: two bones, the second moving its vertices, with a constant colour.
TEST_F(GlDraw, ASkinnedTemplateIsDeformedByItsBoneRows) {
    with_renderer([&](GlRenderer& renderer) {
        // An untransformed quad over the left half of the target in clip space: x -1..0, y -1..1.
        std::vector<RenderVertex> vertices(4);
        const float corners[4][2] = {{-1, 1}, {0, 1}, {-1, -1}, {0, -1}};
        for (int i = 0; i < 4; ++i) {
            vertices[i].position[0] = corners[i][0];
            vertices[i].position[1] = corners[i][1];
            vertices[i].position[2] = 0.5f;
            // Bone 1 with weight 1 (the index packed six bits each in uv1.x).
            vertices[i].specular[0] = 1;
            vertices[i].specular[1] = vertices[i].specular[2] = vertices[i].specular[3] = 0;
            vertices[i].uv1[0] = 1;
        }
        renderer.mesh_write(9, 0, vertices);
        DrawBatch batch;
        RenderState state = plain_state();
        batch.states = {state};
        // Bone 0 the identity, bone 1 a move by +1 in x.
        batch.skin_rows = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
        // Two triangles sharing the edge between corners 1 and 2. The indices count from the start
        // of the mesh, as the batch has no vertices of its own.
        batch.indices = {0, 1, 2, 2, 1, 3};
        DrawItem item = strip_item(0, 4);
        item.primitive = 4;
        item.rhw = false;
        item.first_index = 0;
        item.index_count = 6;
        item.skin_mesh = 9;
        item.bone_base = 0;
        item.bone_count = 2;
        // The constant colour takes the place of the vertex colour, so the same template can be
        // drawn in different colours without being written again.
        item.skin_color_on = true;
        item.skin_color[0] = 0;
        item.skin_color[1] = 1;
        item.skin_color[2] = 0;
        item.skin_color[3] = 1;
        batch.items = {item};
        renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
        renderer.draw(batch);
        const auto pixels = renderer.read(target_id);
        // Bone 1 moves the quad from columns 0..3 to 4..7. The second check shows that it was
        // moved, not drawn in both places.
        expect_near(pixel(pixels, size, 6, 4), {0, 255, 0, 255}, 0, "moved right");
        expect_near(pixel(pixels, size, 1, 4), {0, 0, 0, 255}, 0, "left half empty");
    });
}

// One lit ground tile whose ramp gives a colour by the summed light: one light right on the tile.
TEST_F(GlDraw, LitGroundTakesItsColourFromThePaletteRamp) {
    with_renderer([&](GlRenderer& renderer) {
        std::vector<RenderVertex> quad = rectangle(0, 0, size, size, 0xFFFFFFFF);
        for (RenderVertex& v : quad)
            v.normal[0] = v.normal[1] = v.normal[2] = 0; // tile (0, 0), corner 0
        renderer.mesh_write(5, 0, quad);
        DrawBatch batch;
        batch.states = {plain_state()};
        // Lighting the ground takes both this switch on the batch and lit_mesh on the item.
        batch.lit_ground = 1;
        // 256 entries of three bytes. Red rises and green falls with the index, so the pixel tells
        // which entry was used.
        batch.light_palette.resize(768);
        for (uint32_t i = 0; i < 256; ++i) {
            batch.light_palette[i * 3] = uint8_t(i);
            batch.light_palette[i * 3 + 1] = uint8_t(255 - i);
            batch.light_palette[i * 3 + 2] = 0;
        }
        // A light of reach 100 at distance 0: sum = 32 + 100.
        batch.ground_lights = {{0, 0, 100}};
        DrawItem item = strip_item(0, 0);
        item.primitive = 4;
        // Without ranges the item draws mesh_count quads, here the single one of the mesh.
        item.mesh = 5;
        item.mesh_count = 1;
        item.mesh_transform[3] = 0.5f;
        item.lit_mesh = true;
        batch.items = {item};
        renderer.draw(batch);
        // floor(255 x c / 256) / 255 with c = (132, 123, 0).
        expect_near(pixel(renderer.read(target_id), size, 3, 3), {255 * 132 / 256, 255 * 123 / 256, 0, 255},
                    0, "ramp entry 132");
        // A palette one byte short, or 1025 lights, is refused.
        batch.light_palette.resize(767);
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.draw(batch); }), "invalid ground light");
        batch.light_palette.resize(768);
        batch.ground_lights.assign(1025, {0, 0, 1});
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.draw(batch); }), "invalid ground light");
        // 1024 lights are the most a batch may carry; this draw has to go through without an
        // exception.
        batch.ground_lights.assign(1024, {0, 0, 1});
        renderer.draw(batch);
    });
}

// Damaged batches: each check's message, with the items before the failing one drawn.
TEST_F(GlDraw, BrokenBatchesStopTheRunWithTheirMessageAfterDrawingTheItemsBefore) {
    // Each damage function gets the batch, the failing item and that item's state, and spoils as
    // little as it needs to reach one check.
    struct Case {
        const char* message;
        std::function<void(DrawBatch&, DrawItem&, RenderState&)> damage;
    };
    const Case cases[] = {
        {"invalid D3D primitive type", [](DrawBatch&, DrawItem& item, RenderState&) { item.primitive = 7; }},
        {"invalid D3D draw batch", [](DrawBatch&, DrawItem& item, RenderState&) { item.state = 2; }},
        {"invalid D3D draw batch", [](DrawBatch&, DrawItem& item, RenderState&) { item.vertex_count = 5; }},
        {"invalid D3D draw batch",
         [](DrawBatch&, DrawItem& item, RenderState&) {
             // In 32 bits 0xFFFFFFFF + 2 wraps to 1. The sum has to be made in a wider type for
             // the range to be seen as outside.
             item.first_index = 0xFFFFFFFFu;
             item.index_count = 2;
         }},
        {"D3D index exceeds vertex buffer",
         [](DrawBatch& batch, DrawItem& item, RenderState&) {
             // The range of indices is in order here, but index 4 points past the four vertices 0
             // to 3, so the values themselves must be checked as well.
             batch.indices = {0, 1, 4};
             item.index_count = 3;
             item.primitive = 4;
         }},
        {"invalid skinned draw", [](DrawBatch&, DrawItem& item, RenderState&) { item.bone_count = 65; }},
        {"invalid skinned draw", [](DrawBatch&, DrawItem& item, RenderState&) { item.bone_count = 1; }},
        {"invalid skinned mesh draw", [](DrawBatch&, DrawItem& item, RenderState&) { item.skin_mesh = 77; }},
        {"invalid mesh draw", [](DrawBatch&, DrawItem& item, RenderState&) { item.mesh = 77; }},
        {"invalid mesh draw",
         [](DrawBatch&, DrawItem& item, RenderState&) {
             // Neither the mesh nor the range exists: the batch has no mesh_ranges, yet the item
             // claims one.
             item.mesh = 77;
             item.range_count = 1;
         }},
        {"unknown native rendering surface",
         [](DrawBatch&, DrawItem& item, RenderState&) { item.target = 5; }},
        {"unknown native rendering surface",
         [](DrawBatch&, DrawItem& item, RenderState&) { item.textures[1] = 5; }},
        {"invalid D3D drawing target or viewport",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.viewport.width = 0; }},
        {"unqualified D3D raster/depth state",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.render_states[zenable] = 2; }},
        {"unqualified D3D raster/depth state",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.render_states[fillmode] = 0; }},
        {"unqualified D3D clipping-plane, range-fog or depth-bias state",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.render_states[zbias] = 1; }},
        {"invalid D3D comparison function",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.render_states[zfunc] = 9; }},
        {"invalid D3D comparison function",
         [](DrawBatch&, DrawItem&, RenderState& state) {
             // Functions run from 1 to 8, so 0 falls below the range as the 9 above exceeds it.
             // The 9 is refused although plain_state turns the depth test off; here the alpha test
             // is switched on.
             state.render_states[alphatestenable] = 1;
             state.render_states[alphafunc] = 0;
         }},
        {"unqualified D3D blend factor",
         [](DrawBatch&, DrawItem&, RenderState& state) {
             // Factor 11 is the last one that the blend test covers; 12 is the first past it.
             state.render_states[alphablendenable] = 1;
             state.render_states[srcblend] = 12;
         }},
        {"invalid D3D stencil operation",
         [](DrawBatch&, DrawItem& item, RenderState& state) {
             item.target = target_id + 1; // the target with a stencil
             // The target must have a stencil, or the draw would stop at the missing buffer with
             // another message before this operation mattered.
             state.render_states[stencilenable] = 1;
             state.render_states[stencilzfail] = 9;
         }},
        {"unqualified D3D texture operation",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.stage_states[1][alphaop] = 17; }},
        {"unqualified D3D texture argument",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.stage_states[0][colorarg1] = 5; }},
        {"unqualified D3D texture argument",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.stage_states[0][alphaarg2] = 64; }},
        {"unqualified generated texture coordinates",
         [](DrawBatch&, DrawItem&, RenderState& state) { state.stage_states[0][texcoordindex] = 0x10001; }},
        {"unqualified D3D texture filtering or transform",
         [](DrawBatch&, DrawItem& item, RenderState& state) {
             // A texture is set so that the stage has something to filter; 3 is past the nearest
             // (1) and linear (2) filters that the other tests use.
             item.textures[0] = texture_id;
             state.stage_states[0][minfilter] = 3;
         }},
    };
    with_renderer([&](GlRenderer& renderer) {
        // A second target with a stencil serves the stencil case; the first item of each batch
        // still draws to the plain one, whose pixel is checked below.
        renderer.create_surface(target_id + 1, size, size, RenderFormat::colour, 1);
        renderer.create_surface(depth_id, size, size, RenderFormat::depth_stencil, 1);
        renderer.attach_depth(target_id + 1, depth_id);
        for (const Case& c : cases) {
            renderer.clear(target_id, 1, 0xFF000000, 0, 0, 0, 0, 0, 0);
            DrawBatch batch;
            RenderState good = plain_state(), bad = plain_state();
            batch.vertices = rectangle(0, 0, 4, 4, 0xFFFFFFFF);
            DrawItem first = strip_item(0, 4);
            // The failing item uses state 1 and the sound item state 0, so spoiling the state does
            // not touch the first draw.
            DrawItem broken = strip_item(0, 4, 1);
            // The damage has to come before the next two lines, which copy the state and the items
            // into the batch; later changes would not reach it.
            c.damage(batch, broken, bad);
            batch.states = {good, bad};
            batch.items = {first, broken};
            EXPECT_EQ(thrown<GuestFault>([&] { renderer.draw(batch); }), c.message) << c.message;
            // Draw checks item by item, so the white rectangle of the first item must already be
            // in the target when the second one throws. expand_raw_vertices, by contrast, refuses
            // a damaged batch before changing anything.
            EXPECT_EQ(pixel(renderer.read(target_id), size, 1, 1)[0], 255) << "first item of: " << c.message;
        }
    });
}

} // namespace
} // namespace dravel
