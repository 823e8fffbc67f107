// The draw records on their own: the layouts of every flexible-vertex-format code, decoding, the
// expansion of a batch's raw vertices, the texture-coordinate fix-ups of menu tiles and the reuse of
// queued device states.
#include "host/render/draw_batch.h"
#include "host/testing/host_harness.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace dravel {
namespace {

using testing::thrown;

// The supported codes built up from their parts, with the stride each part adds.
std::map<uint32_t, FvfLayout> supported_codes() {
    // Built independently of fvf_layout from the rules of the format, so the test compares two
    // derivations. The loops leave 48 codes: 12 with a pre-transformed position and 36 without.
    std::map<uint32_t, FvfLayout> codes;
    for (bool rhw : {false, true})
        for (bool normal : {false, true})
            for (bool reserved : {false, true})
                for (bool diffuse : {false, true})
                    for (bool specular : {false, true})
                        for (uint32_t sets = 0; sets <= 2; ++sets) {
                            // A pre-transformed position goes with neither a normal nor the
                            // reserved word. Such combinations stay out of the map, which makes
                            // the test expect stride 0 for them.
                            if (rhw && (normal || reserved)) continue;
                            // The normal and the reserved word exclude each other too, so 0x32 is
                            // not a supported code.
                            if (normal && reserved) continue;
                            // Bits 8 and up hold the number of texture-coordinate sets. For
                            // example 0x4 | 0x40 | 0x80 | 1 << 8 is 0x1C4: pre-transformed,
                            // diffuse, specular, one set.
                            const uint32_t code = (rhw ? 0x4 : 0x2) | (normal ? 0x10 : 0) |
                                                  (reserved ? 0x20 : 0) | (diffuse ? 0x40 : 0) |
                                                  (specular ? 0x80 : 0) | sets << 8;
                            FvfLayout layout;
                            layout.rhw = rhw;
                            layout.normal = normal;
                            layout.skip_words = reserved;
                            layout.diffuse = diffuse;
                            layout.specular = specular;
                            layout.texcoord_count = sets;
                            // Counted in 4-byte words, with the flags adding as 0 or 1: x, y, z
                            // are three, a normal three more, a set two. Code 0x1C4 gives 4 * (3 +
                            // 1 + 1 + 1 + 2) = 32 bytes.
                            layout.stride =
                                4 * (3 + rhw + 3 * normal + reserved + diffuse + specular + 2 * sets);
                            codes[code] = layout;
                        }
    return codes;
}

TEST(FvfLayout, EveryCodeBelow0x1000IsSupportedExactlyWhenBuiltFromItsParts) {
    const auto codes = supported_codes();
    uint32_t supported = 0;
    // Walking the whole range checks both directions: a supported code must decode as built, and a
    // code missing from the map must be reported as unsupported.
    for (uint32_t code = 0; code < 0x1000; ++code) {
        const FvfLayout layout = fvf_layout(code);
        auto expected = codes.find(code);
        if (expected == codes.end()) {
            // Stride 0 is how a caller recognises a code without a layout. The other fields must
            // stay at their defaults as well, so that no half-filled layout gets out.
            EXPECT_EQ(layout.stride, 0u) << std::hex << code;
            EXPECT_EQ(layout.texcoord_count, 0u) << std::hex << code;
            EXPECT_FALSE(layout.rhw || layout.normal || layout.diffuse || layout.specular ||
                         layout.skip_words)
                << std::hex << code;
            continue;
        }
        ++supported;
        const FvfLayout& want = expected->second;
        EXPECT_EQ(layout.stride, want.stride) << std::hex << code;
        EXPECT_EQ(layout.texcoord_count, want.texcoord_count) << std::hex << code;
        EXPECT_EQ(layout.rhw, want.rhw) << std::hex << code;
        EXPECT_EQ(layout.normal, want.normal) << std::hex << code;
        EXPECT_EQ(layout.skip_words, want.skip_words) << std::hex << code;
        EXPECT_EQ(layout.diffuse, want.diffuse) << std::hex << code;
        EXPECT_EQ(layout.specular, want.specular) << std::hex << code;
    }
    // The highest code in the map is 0x2E2, below the loop's end, so the loop must have met each
    // entry once; a smaller count would mean entries went unchecked.
    EXPECT_EQ(supported, codes.size());
    // The codes the game uses most, and two it may not.
    EXPECT_EQ(fvf_layout(0x1C4).stride, 32u);
    EXPECT_EQ(fvf_layout(0x112).stride, 32u);
    // 0x14 pairs a pre-transformed position with a normal and 0x6 sets both position bits. Below,
    // 0x1001C4 is the valid 0x1C4 with a bit set above the range of the loop, which must not be
    // masked away.
    EXPECT_EQ(fvf_layout(0x14).stride, 0u);
    EXPECT_EQ(fvf_layout(0x6).stride, 0u);
    EXPECT_EQ(fvf_layout(0x1001C4).stride, 0u);
}

// Raw vertex bytes written word by word.
struct RawWriter {
    std::vector<uint8_t> bytes;
    // The float goes in as its bit pattern, not converted to an integer. Returning the writer lets
    // one vertex be written as one chain, in the order of its elements.
    RawWriter& f(float value) { return u(std::bit_cast<uint32_t>(value)); }
    RawWriter& u(uint32_t value) {
        // The old size is taken before the resize, and data() is called after it, because growing
        // the vector may move its bytes.
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &value, 4);
        return *this;
    }
};

// Compares as many values as the list holds, so the pointer must reach at least that many floats.
// The comparison advances the index, which is why the message prints i - 1.
void expect_floats(const float* got, std::initializer_list<float> want, const char* what) {
    size_t i = 0;
    for (float value : want)
        EXPECT_EQ(got[i++], value) << what << "[" << i - 1 << "]";
}

TEST(DecodeFvf, EachElementLandsInItsPlaceAndAbsentOnesKeepTheirDefaults) {
    // Pre-transformed, diffuse, specular, two sets.
    RawWriter rhw;
    // Ten words, 40 bytes, the stride of 0x2C4. The specular bytes 00 01 02 03 all differ, so a
    // swapped channel shows up.
    rhw.f(1.5f).f(2.5f).f(0.25f).f(0.5f).u(0x80FF0000).u(0x00010203).f(0.125f).f(0.75f).f(3).f(4);
    // Untransformed with the reserved word and a diffuse colour, one set.
    RawWriter xyz;
    // Seven words for 0x162. The fourth is the reserved word and must be stepped over: if it were
    // not, 0xDEADBEEF would land in the diffuse colour and the rest would shift by four bytes.
    xyz.f(-1).f(-2).f(-3).u(0xDEADBEEF).u(0xFF00FF00).f(5).f(6);
    // Position and normal only.
    RawWriter normal;
    normal.f(7).f(8).f(9).f(0).f(1).f(0);

    RenderVertex out[3];
    decode_fvf(rhw.bytes.data(), fvf_layout(0x2C4), 1, &out[0]);
    decode_fvf(xyz.bytes.data(), fvf_layout(0x162), 1, &out[1]);
    decode_fvf(normal.bytes.data(), fvf_layout(0x12), 1, &out[2]);

    expect_floats(out[0].position, {1.5f, 2.5f, 0.25f, 0.5f}, "position");
    // Colours arrive as ARGB words and leave as RGBA floats divided by 255: 0x80FF0000 has red
    // 0xFF, which becomes 1, and alpha 0x80, which becomes 128 / 255.
    expect_floats(out[0].diffuse, {1.0f, 0.0f, 0.0f, 128.0f / 255.0f}, "diffuse");
    EXPECT_NEAR(out[0].diffuse[3], 0.502f, 0.0005f);
    expect_floats(out[0].specular, {1.0f / 255.0f, 2.0f / 255.0f, 3.0f / 255.0f, 0.0f}, "specular");
    expect_floats(out[0].uv0, {0.125f, 0.75f}, "uv0");
    expect_floats(out[0].uv1, {3, 4}, "uv1");
    expect_floats(out[0].normal, {0, 0, 0}, "normal");

    // Code 0x162 carries no fourth position component, so w takes its default of 1, which matrix
    // multiplication needs for translations to work.
    expect_floats(out[1].position, {-1, -2, -3, 1}, "position");
    expect_floats(out[1].diffuse, {0, 1, 0, 1}, "diffuse");
    expect_floats(out[1].specular, {0, 0, 0, 0}, "specular");
    expect_floats(out[1].uv0, {5, 6}, "uv0");
    expect_floats(out[1].uv1, {0, 0}, "uv1");

    expect_floats(out[2].position, {7, 8, 9, 1}, "position");
    expect_floats(out[2].normal, {0, 1, 0}, "normal");
    // A vertex without a colour counts as opaque white, so modulating with it changes nothing,
    // whereas an absent specular colour is zero and adds nothing.
    expect_floats(out[2].diffuse, {1, 1, 1, 1}, "diffuse");
    expect_floats(out[2].uv0, {0, 0}, "uv0");
}

// Both coordinate sets get the same values, so a test that fixes up one set can tell from the
// other whether it was left alone.
RenderVertex vertex_at(float x, float y, float u = 0, float v = 0) {
    RenderVertex vertex;
    vertex.position[0] = x;
    vertex.position[1] = y;
    vertex.uv0[0] = u;
    vertex.uv0[1] = v;
    vertex.uv1[0] = u;
    vertex.uv1[1] = v;
    return vertex;
}

// An item over vertices that are already decoded: its fvf stays 0, and tests that want a raw item
// set fvf and raw_offset themselves. Primitive 4 is Direct3D's triangle list.
DrawItem item_over(uint32_t first, uint32_t count) {
    DrawItem item;
    item.primitive = 4;
    item.first_vertex = first;
    item.vertex_count = count;
    return item;
}

// Four pre-transformed vertices of code 0x1C4 with x = 100 + i, colour i.
std::vector<uint8_t> raw_quad() {
    RawWriter raw;
    // Eight words a vertex make 32 bytes, 128 for the four. The vertex number sits in the low byte
    // of the colour, which is blue.
    for (uint32_t i = 0; i < 4; ++i)
        raw.f(100.0f + float(i)).f(0).f(0).f(1).u(0xFF000000 | i).u(0).f(0).f(0);
    return raw.bytes;
}

TEST(ExpandRawVertices, RawItemsAreDecodedInItemOrderBesideCopiedOnesAndMeshItemsAreLeftAlone) {
    DrawBatch batch;
    batch.vertices = {vertex_at(1, 0), vertex_at(2, 0), vertex_at(3, 0), vertex_at(4, 0), vertex_at(5, 0)};
    batch.raw.assign(8, 0xEE); // bytes of nothing before the item's
    const std::vector<uint8_t> quad = raw_quad();
    batch.raw.insert(batch.raw.end(), quad.begin(), quad.end());

    DrawItem copied = item_over(2, 3); // vertices 3, 4, 5
    // The 99 is a deliberate misfit: a raw item finds its vertices by raw_offset, and the
    // expansion overwrites first_vertex with their place in the new list.
    DrawItem raw = item_over(99, 4);
    raw.fvf = 0x1C4;
    raw.raw_offset = 8;
    // Vertex 7 does not exist in this batch of five. That is no error here, because the number
    // refers to the stored mesh.
    DrawItem mesh = item_over(7, 6);
    mesh.mesh = 3;
    DrawItem skinned = item_over(0, 12);
    skinned.skin_mesh = 5;
    DrawItem first = item_over(0, 1); // vertex 1
    batch.items = {copied, raw, mesh, skinned, first};

    expand_raw_vertices(batch);

    ASSERT_EQ(batch.vertices.size(), 8u);
    // The list is rebuilt in item order: three copied vertices, four decoded ones, then the one of
    // the last item. Vertices 1 and 2 of the old list are dropped unless an item uses them, which
    // is how vertex 1 comes back at the end.
    const float xs[] = {3, 4, 5, 100, 101, 102, 103, 1};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(batch.vertices[i].position[0], xs[i]) << i;
    // Entry 5 is the raw item's third vertex (3 + 2), whose blue byte is 2.
    EXPECT_EQ(batch.vertices[5].diffuse[2], 2.0f / 255.0f);
    EXPECT_EQ(batch.items[0].first_vertex, 0u);
    EXPECT_EQ(batch.items[1].first_vertex, 3u);
    // The cleared code marks the item as an ordinary one whose vertices are in the list.
    EXPECT_EQ(batch.items[1].fvf, 0u);
    EXPECT_EQ(batch.items[4].first_vertex, 7u);
    // The stored meshes' items keep their own vertex numbers.
    EXPECT_EQ(batch.items[2].first_vertex, 7u);
    EXPECT_EQ(batch.items[3].first_vertex, 0u);
}

TEST(ExpandRawVertices, ABatchWithoutRawItemsKeepsItsVertices) {
    DrawBatch batch;
    batch.vertices = {vertex_at(1, 0), vertex_at(2, 0)};
    // The items name the vertices in reverse order, so a rebuild would have swapped them. Finding
    // vertex 1 still in front and first_vertex still 1 proves that the list was kept.
    batch.items = {item_over(1, 1), item_over(0, 1)};
    expand_raw_vertices(batch);
    ASSERT_EQ(batch.vertices.size(), 2u);
    EXPECT_EQ(batch.vertices[0].position[0], 1.0f);
    EXPECT_EQ(batch.items[0].first_vertex, 1u);
}

// A damaged batch is refused before anything is read or changed.
TEST(ExpandRawVertices, ItemsOutsideTheBatchAreRefusedBeforeAnythingIsRead) {
    struct Case {
        const char* name;
        uint32_t fvf, raw_offset, first_vertex, vertex_count;
    };
    // The batch has 136 raw bytes and five vertices. In the third case 0x08000001 * 32 is 0x20 in
    // 32 bits, and adding 0xFFFFFFF0 leaves 16, which would look in range; so the sums must be
    // made in a wider type. The last case wraps likewise, to 1.
    const Case cases[] = {
        {"raw bytes one vertex short", 0x1C4, 8, 0, 5},
        {"raw offset past the end", 0x1C4, 200, 0, 1},
        {"offset and length that wrap in 32 bits", 0x1C4, 0xFFFFFFF0u, 0, 0x08000001u},
        {"a code without a layout", 0x6, 0, 0, 1},
        {"copied vertices past the list", 0, 0, 4, 2},
        {"copied vertices that wrap in 32 bits", 0, 0, 0xFFFFFFFFu, 2},
    };
    for (const Case& c : cases) {
        DrawBatch batch;
        batch.vertices = {vertex_at(1, 0), vertex_at(2, 0), vertex_at(3, 0), vertex_at(4, 0),
                          vertex_at(5, 0)};
        batch.raw.assign(8, 0);
        const std::vector<uint8_t> quad = raw_quad();
        batch.raw.insert(batch.raw.end(), quad.begin(), quad.end());
        DrawItem good = item_over(0, 4);
        good.fvf = 0x1C4;
        good.raw_offset = 8;
        DrawItem bad = item_over(c.first_vertex, c.vertex_count);
        bad.fvf = c.fvf;
        bad.raw_offset = c.raw_offset;
        // The sound item comes first, so a check made while decoding would already have changed
        // it. Its fvf and the five vertices must still be as they were after the throw.
        batch.items = {good, bad};
        EXPECT_EQ(thrown<GuestFault>([&] { expand_raw_vertices(batch); }), "invalid D3D draw batch")
            << c.name;
        EXPECT_EQ(batch.vertices.size(), 5u) << c.name;
        EXPECT_EQ(batch.items[0].fvf, 0x1C4u) << c.name;
    }
}

// The fix-ups, on exact binary fractions so that the expected values are exact too.
TEST(ExpandRawVertices, WideningMovesTheOutermostColumnsAlongTheTextureGradient) {
    DrawBatch batch;
    // A quad from x 16 to 32 with u from 0 to 1: the gradient is 1/16 per pixel.
    batch.vertices = {vertex_at(16, 0, 0, 0), vertex_at(32, 0, 1, 0.5f), vertex_at(16, 8, 0, 1),
                      vertex_at(32, 8, 1, 1), vertex_at(24, 4, 0.5f, 0.5f)};
    DrawItem item = item_over(0, 5);
    item.uv_fix = true;
    // widen[0] is the distance the left column moves outwards and widen[1] that of the right
    // column, in pixels.
    item.widen[0] = 2;
    item.widen[1] = 4;
    batch.items = {item};
    expand_raw_vertices(batch);
    const auto& v = batch.vertices;
    // Left column: 2 pixels left, u by -2/16; v by the gradient of (0.5 - 0) / 16.
    EXPECT_EQ(v[0].position[0], 14.0f);
    EXPECT_EQ(v[0].uv0[0], -0.125f);
    EXPECT_EQ(v[0].uv0[1], -0.0625f);
    EXPECT_EQ(v[2].position[0], 14.0f);
    // One gradient serves the whole item: the lower left vertex also loses 2 * 0.5 / 16 from its
    // v, although v is the same at both ends of its own row.
    EXPECT_EQ(v[2].uv0[1], 1.0f - 0.0625f);
    // Right column: 4 pixels right.
    EXPECT_EQ(v[1].position[0], 36.0f);
    // u gains 4 / 16, from 1 to 1.25, and v gains 4 * 0.5 / 16, from 0.5 to 0.625.
    EXPECT_EQ(v[1].uv0[0], 1.25f);
    EXPECT_EQ(v[1].uv0[1], 0.625f);
    EXPECT_EQ(v[3].position[0], 36.0f);
    // A vertex between them stays.
    EXPECT_EQ(v[4].position[0], 24.0f);
    EXPECT_EQ(v[4].uv0[0], 0.5f);
    // The other set is untouched and the fix-up is done.
    EXPECT_EQ(v[0].uv1[0], 0.0f);
    // The cleared flag keeps a second pass from moving the vertices again.
    EXPECT_FALSE(batch.items[0].uv_fix);
}

TEST(ExpandRawVertices, TheGradientRunsToTheLastRightmostVertexOnTheLeftmostVertexsRow) {
    DrawBatch batch;
    // The first vertex at the greatest x lies on another row; the last on the least-x vertex's row
    // (y 0) decides, with v 1 where the first would give 0.25.
    batch.vertices = {vertex_at(0, 0, 0, 0), vertex_at(16, 8, 1, 0.25f), vertex_at(16, 0, 1, 1),
                      vertex_at(16, 4, 1, 0.5f), vertex_at(0, 8, 0, 0)};
    DrawItem item = item_over(0, 5);
    item.uv_fix = true;
    item.uv_set = 1;
    // Widening by the full width of 16 subtracts one whole gradient span: u goes from 0 to -1, and
    // v does too because the deciding vertex has v 1. Had the first rightmost vertex decided, v
    // would be -0.25.
    item.widen[0] = 16;
    batch.items = {item};
    expand_raw_vertices(batch);
    EXPECT_EQ(batch.vertices[0].position[0], -16.0f);
    EXPECT_EQ(batch.vertices[0].uv1[0], -1.0f);
    EXPECT_EQ(batch.vertices[0].uv1[1], -1.0f);
    EXPECT_EQ(batch.vertices[4].uv1[1], -1.0f);
    // The right column did not move (its amount is 0) and set 0 is untouched.
    EXPECT_EQ(batch.vertices[1].position[0], 16.0f);
    EXPECT_EQ(batch.vertices[1].uv1[1], 0.25f);
    EXPECT_EQ(batch.vertices[0].uv0[0], 0.0f);
}

TEST(ExpandRawVertices, ScaleOffsetAndUFromXApplyEvenWhenNothingCanWiden) {
    DrawBatch batch;
    // One shared x: nothing moves, yet the scale and offset apply.
    batch.vertices = {vertex_at(8, 0, 0.5f, 0.25f), vertex_at(8, 4, 1, 1)};
    DrawItem shared = item_over(0, 2);
    shared.uv_fix = true;
    // With a single x there is no width to divide by, so the requested widening has to be skipped
    // without skipping the rest.
    shared.widen[0] = shared.widen[1] = 3;
    shared.uv_scale[0] = 2;
    shared.uv_scale[1] = 4;
    shared.uv_offset[0] = 0.5f;
    shared.uv_offset[1] = -1;
    // u from x, then the scale and offset on top.
    batch.vertices.push_back(vertex_at(64, 0, 9, 0.5f));
    // Here u is replaced, not adjusted: the stored 9 is discarded, 64 * 0.25 + 1 gives 17, and the
    // scale of 0.5 makes it 8.5.
    DrawItem from_x = item_over(2, 1);
    from_x.uv_fix = true;
    from_x.u_from_x[0] = 0.25f;
    from_x.u_from_x[1] = 1;
    from_x.uv_scale[0] = 0.5f;
    // Left alone: a mesh item, a set above 1, a range outside the vertices, no uv_fix.
    DrawItem mesh = item_over(0, 2);
    mesh.uv_fix = true;
    mesh.mesh = 1;
    mesh.uv_scale[0] = 8;
    // Copied from the mesh item, so it keeps uv_fix and the scale of 8; clearing the mesh leaves
    // the set number as the reason to skip it.
    DrawItem set2 = mesh;
    set2.mesh = 0;
    set2.uv_set = 2;
    // Vertices 2 to 6 of a list of three. This batch has no raw item, and here the range is passed
    // over instead of being refused.
    DrawItem outside = item_over(2, 5);
    outside.uv_fix = true;
    outside.uv_scale[0] = 8;
    DrawItem unmarked = item_over(0, 2);
    unmarked.uv_scale[0] = 8;
    batch.items = {shared, from_x, mesh, set2, outside, unmarked};
    expand_raw_vertices(batch);
    const auto& v = batch.vertices;
    EXPECT_EQ(v[0].position[0], 8.0f);
    // 0.5 * 2 + 0.5 = 1.5 for u, and 0.25 * 4 - 1 = 0 for v. The skipped items cover the same
    // vertices with a scale of 8, so applying one of them would show here.
    EXPECT_EQ(v[0].uv0[0], 1.5f);
    EXPECT_EQ(v[0].uv0[1], 0.0f);
    EXPECT_EQ(v[1].uv0[0], 2.5f);
    EXPECT_EQ(v[1].uv0[1], 3.0f);
    EXPECT_EQ(v[2].uv0[0], (64 * 0.25f + 1) * 0.5f);
    EXPECT_EQ(v[2].uv0[1], 0.5f);
    EXPECT_FALSE(batch.items[0].uv_fix);
    EXPECT_FALSE(batch.items[1].uv_fix);
    // The skipped items keep their flag, unlike the two that were handled.
    EXPECT_TRUE(batch.items[2].uv_fix);
    EXPECT_TRUE(batch.items[3].uv_fix);
    EXPECT_TRUE(batch.items[4].uv_fix);
}

TEST(ExpandRawVertices, FixUpsApplyToDecodedRawVertices) {
    DrawBatch batch;
    batch.raw = raw_quad();
    DrawItem item = item_over(0, 4);
    item.fvf = 0x1C4;
    item.uv_fix = true;
    // The raw quad has u 0 throughout, so finding u equal to x shows that the fix-up ran after the
    // decoding, on the new positions.
    item.u_from_x[0] = 1;
    batch.items = {item};
    expand_raw_vertices(batch);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(batch.vertices[i].uv0[0], 100.0f + float(i));
}

TEST(RenderStateDefaults, ANewDeviceDrawsOpaqueModulatedWithZAndLightingOn) {
    const RenderState state = default_render_state(640, 480);
    // Pairs of a Direct3D render-state number and its starting value. States are plain 32-bit
    // words, so float states hold bit patterns: 0x3F800000 is 1.0f.
    const std::pair<uint32_t, uint32_t> render_states[] = {
        {7, 1},   {8, 3},           {9, 2},           {14, 1},          {19, 2},          {20, 1},
        {22, 3},  {23, 4},          {25, 8},          {37, 0x3F800000}, {38, 0x3F800000}, {53, 1},
        {56, 8},  {58, 0xFFFFFFFF}, {60, 0xFFFFFFFF}, {136, 1},         {137, 1},         {141, 1},
        {142, 1}, {145, 1},         {146, 2},         {27, 0},          {28, 0},          {152, 0},
    };
    for (const auto& [index, value] : render_states)
        EXPECT_EQ(state.render_states[index], value) << index;
    // Stage 0 starts out modulating colour (4) and selecting the first alpha argument (2); stage 1
    // is disabled (1).
    EXPECT_EQ(state.stage_states[0][1], 4u);
    EXPECT_EQ(state.stage_states[0][4], 2u);
    EXPECT_EQ(state.stage_states[1][1], 1u);
    EXPECT_EQ(state.stage_states[1][4], 1u);
    for (uint32_t stage = 0; stage < 2; ++stage) {
        // Each stage starts with the coordinate set of its own number.
        EXPECT_EQ(state.stage_states[stage][11], stage);
        for (uint32_t index : {12u, 13u, 14u, 16u, 17u, 18u, 21u})
            EXPECT_EQ(state.stage_states[stage][index], 1u) << stage << "/" << index;
        EXPECT_EQ(state.stage_states[stage][0], 0u);
        EXPECT_EQ(state.stage_states[stage][24], 0u);
    }
    // Elements 0, 5, 10 and 15 form the diagonal, so each matrix must start as the identity.
    for (const auto& matrix : state.transforms)
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(matrix[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(state.viewport.width, 640u);
    EXPECT_EQ(state.viewport.height, 480u);
    EXPECT_EQ(state.viewport.max_z, 1.0f);
    EXPECT_EQ(state.material.ambient[3], 1.0f);
    EXPECT_EQ(state.material.power, 0.0f);
    EXPECT_FALSE(state.lights[7].enabled);
}

TEST(QueueDeviceState, AStateIsReusedOnlyWhileItIsTheSameDevicesCurrentOne) {
    DrawBatch batch;
    RenderState a = default_render_state(8, 8), b = default_render_state(16, 16);
    bool a_queued = false, b_queued = false;
    uint32_t last_device = 0;
    // The first call appends the state, sets the device's flag and records the device; the second
    // finds both still valid and returns the same index.
    EXPECT_EQ(queue_device_state(batch, a, 1, a_queued, last_device), 0u);
    EXPECT_EQ(queue_device_state(batch, a, 1, a_queued, last_device), 0u);
    EXPECT_EQ(batch.states.size(), 1u);
    a_queued = false; // a state call stored a value
    EXPECT_EQ(queue_device_state(batch, a, 1, a_queued, last_device), 1u);
    EXPECT_EQ(queue_device_state(batch, b, 2, b_queued, last_device), 2u);
    // Device 1 still has its flag set, but device 2 queued last, so its state is no longer the
    // current one and must be appended again.
    EXPECT_EQ(queue_device_state(batch, a, 1, a_queued, last_device), 3u);
    EXPECT_EQ(batch.states[2].viewport.width, 16u);
    // A captured state goes in once, and the device appends its own again afterwards.
    EXPECT_EQ(queue_captured_state(batch, b, a_queued), 4u);
    EXPECT_FALSE(a_queued);
    EXPECT_EQ(queue_device_state(batch, a, 1, a_queued, last_device), 5u);
    // A new batch holds no state: the first draw appends one although the device's flag is set.
    DrawBatch next;
    EXPECT_TRUE(a_queued);
    // The flag and last_device both still match, so the empty state list alone has to force the
    // append; index 0 would otherwise point at nothing.
    EXPECT_EQ(queue_device_state(next, a, 1, a_queued, last_device), 0u);
    EXPECT_EQ(next.states.size(), 1u);
}

} // namespace
} // namespace dravel
