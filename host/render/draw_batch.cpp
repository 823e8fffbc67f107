// A device's default state, the reuse of queued states, and the main thread's side of a batch: the
// decoding of flexible-vertex-format bytes and the texture-coordinate fix-ups of menu tiles.
#include "host/render/draw_batch.h"

#include "host/render/d3d_states.h"
#include "runtime/errors.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace dravel {

namespace {

using namespace d3d;

// The position is a code within these bits, not a set of flags, so it is compared whole after
// masking: 0x6 is neither fvf_xyz nor fvf_xyzrhw.
constexpr uint32_t fvf_position_mask = 0xE;
constexpr uint32_t fvf_xyz = 0x2;
constexpr uint32_t fvf_xyzrhw = 0x4;
constexpr uint32_t fvf_normal = 0x10;
constexpr uint32_t fvf_reserved = 0x20;
constexpr uint32_t fvf_diffuse = 0x40;
constexpr uint32_t fvf_specular = 0x80;

// Moves the caller's pointer past the four bytes read. The memcpy lets the vertex bytes start at
// an unaligned address.
[[gnu::always_inline]] inline float load_float(const uint8_t*& at) {
    float value;
    std::memcpy(&value, at, 4);
    at += 4;
    return value;
}

// Each byte of a colour divided by 255, as a table: the same quotients at a fraction of the cost.
constexpr auto channel_values = [] {
    std::array<float, 256> values{};
    for (uint32_t i = 0; i < 256; ++i)
        values[i] = float(i) / 255.0f;
    return values;
}();

// The word holds alpha in its top byte and blue in its lowest, while the output order is r, g, b,
// a: 0xFF800000 gives 128/255, 0, 0, 1.
[[gnu::always_inline]] inline void load_colour(const uint8_t*& at, float* rgba) {
    uint32_t argb;
    std::memcpy(&argb, at, 4);
    at += 4;
    rgba[0] = channel_values[(argb >> 16) & 0xFF];
    rgba[1] = channel_values[(argb >> 8) & 0xFF];
    rgba[2] = channel_values[argb & 0xFF];
    rgba[3] = channel_values[argb >> 24];
}

// One vertex of the layout into `vertex`, which holds a new vertex's values. The layout's parts
// are template arguments, so that each layout's loop runs without a test per part.
template <bool rhw, bool normal, bool skip, bool diffuse, bool specular, uint32_t sets>
inline void decode_one(const uint8_t* at, RenderVertex& vertex) {
    // Each load advances `at`, so these steps must keep the order of the parts in the bytes. Parts
    // that the layout lacks are not written and keep RenderVertex's defaults, such as white
    // diffuse and a fourth position value of 1.
    vertex.position[0] = load_float(at);
    vertex.position[1] = load_float(at);
    vertex.position[2] = load_float(at);
    if constexpr (rhw) vertex.position[3] = load_float(at);
    if constexpr (normal)
        for (float& n : vertex.normal)
            n = load_float(at);
    if constexpr (skip) at += 4;
    if constexpr (diffuse) load_colour(at, vertex.diffuse);
    if constexpr (specular) load_colour(at, vertex.specular);
    if constexpr (sets > 0) {
        vertex.uv0[0] = load_float(at);
        vertex.uv0[1] = load_float(at);
    }
    if constexpr (sets > 1) {
        vertex.uv1[0] = load_float(at);
        vertex.uv1[1] = load_float(at);
    }
}

// A run of vertices into `out[0..count)`, or appended to a list. Each vertex is made where it stays:
// one built aside and copied would be read back before its last parts were stored.
template <bool rhw, bool normal, bool skip, bool diffuse, bool specular, uint32_t sets>
void decode_run(const uint8_t* data, uint32_t stride, uint32_t count, RenderVertex* out) {
    for (uint32_t i = 0; i < count; ++i, data += stride) {
        // The caller's entry may hold older values, and decode_one leaves absent parts alone, so
        // it is reset first.
        out[i] = RenderVertex();
        decode_one<rhw, normal, skip, diffuse, specular, sets>(data, out[i]);
    }
}

template <bool rhw, bool normal, bool skip, bool diffuse, bool specular, uint32_t sets>
void append_run(const uint8_t* data, uint32_t stride, uint32_t count, std::vector<RenderVertex>& out) {
    for (uint32_t i = 0; i < count; ++i, data += stride)
        decode_one<rhw, normal, skip, diffuse, specular, sets>(data, out.emplace_back());
}

struct Runs {
    void (*decode)(const uint8_t*, uint32_t, uint32_t, RenderVertex*);
    void (*append)(const uint8_t*, uint32_t, uint32_t, std::vector<RenderVertex>&);
};

// The decoders of each combination of parts, indexed as run_index numbers them.
template <uint32_t index> constexpr Runs runs_of() {
    // Undoes run_index: 41 is 32 + 8 + 1, hence one texture-coordinate set, diffuse and rhw.
    constexpr bool rhw = index & 1, normal = index & 2, skip = index & 4, diffuse = index & 8,
                   specular = index & 16;
    return {&decode_run<rhw, normal, skip, diffuse, specular, index / 32>,
            &append_run<rhw, normal, skip, diffuse, specular, index / 32>};
}
template <uint32_t... index>
constexpr std::array<Runs, sizeof...(index)> all_runs(std::integer_sequence<uint32_t, index...>) {
    return {runs_of<index>()...};
}
// Five flags give 32 combinations, times 0, 1 or 2 coordinate sets makes 96. The limit on codes in
// fvf_layout keeps run_index inside this table.
constexpr auto decode_runs = all_runs(std::make_integer_sequence<uint32_t, 96>());

// The bit order must match runs_of. Code 0x144 has rhw, diffuse and one set, so its index is 1 + 8
// + 32 = 41.
uint32_t run_index(const FvfLayout& layout) {
    return uint32_t(layout.rhw) | uint32_t(layout.normal) << 1 | uint32_t(layout.skip_words != 0) << 2 |
           uint32_t(layout.diffuse) << 3 | uint32_t(layout.specular) << 4 | layout.texcoord_count * 32;
}

// Such items draw from a renderer mesh, so their first_vertex must not be checked or rewritten as
// a position in the batch's list.
bool mesh_item(const DrawItem& item) {
    return item.mesh != 0 || item.skin_mesh != 0;
}

// Every item that the expansion reads must lie inside the batch's lists; sums in 64 bits.
void check_expansion(const DrawBatch& batch) {
    for (const DrawItem& item : batch.items) {
        if (mesh_item(item)) continue;
        if (item.fvf == 0) {
            if (uint64_t(item.first_vertex) + item.vertex_count > batch.vertices.size())
                throw GuestFault("invalid D3D draw batch");
            continue;
        }
        const uint32_t stride = fvf_layout(item.fvf).stride;
        // An unsupported code has stride 0 and is refused here, so the later decoding sees only
        // layouts it has a decoder for.
        if (stride == 0 ||
            uint64_t(item.raw_offset) + uint64_t(item.vertex_count) * stride > batch.raw.size())
            throw GuestFault("invalid D3D draw batch");
    }
}

// Any set other than 0 means uv1; expand_raw_vertices lets only 0 and 1 through.
float* uv_of(RenderVertex& vertex, uint32_t set) {
    return set == 0 ? vertex.uv0 : vertex.uv1;
}

// Moves the leftmost vertices left and the rightmost right, carrying their texture coordinates
// along the gradient between the two outermost vertices on one row.
void widen(const DrawItem& item, RenderVertex* vertices) {
    const uint32_t count = item.vertex_count;
    uint32_t least = 0, greatest = 0;
    for (uint32_t i = 1; i < count; ++i) {
        if (vertices[i].position[0] < vertices[least].position[0]) least = i;
        if (vertices[i].position[0] > vertices[greatest].position[0]) greatest = i;
    }
    const float least_x = vertices[least].position[0], greatest_x = vertices[greatest].position[0];
    // Several vertices may share the greatest x. One level with the leftmost vertex is preferred,
    // so that the gradient runs along a row and takes in no vertical change; without one, the
    // first found stays.
    for (uint32_t i = 0; i < count; ++i)
        if (vertices[i].position[0] == greatest_x && vertices[i].position[1] == vertices[least].position[1])
            greatest = i;
    // Written as a negation so that a NaN bound also returns, along with vertices in a single
    // column, whose span of 0 would be divided by below.
    if (!(least_x < greatest_x)) return;
    const float* uv_least = uv_of(vertices[least], item.uv_set);
    const float* uv_greatest = uv_of(vertices[greatest], item.uv_set);
    const float span = greatest_x - least_x;
    // Both gradients are taken before the loop, which changes the very coordinates they are read
    // from. With x from 10 to 20 and u from 0 to 1, gradient_u is 0.1; widening by 1 on both sides
    // gives x 9 to 21 and u -0.1 to 1.1.
    const float gradient_u = (uv_greatest[0] - uv_least[0]) / span;
    const float gradient_v = (uv_greatest[1] - uv_least[1]) / span;
    for (uint32_t i = 0; i < count; ++i) {
        RenderVertex& vertex = vertices[i];
        float move;
        // Compares with the saved bounds, not with the outermost vertices, since those may already
        // have moved.
        if (vertex.position[0] == least_x)
            move = -item.widen[0];
        else if (vertex.position[0] == greatest_x)
            move = item.widen[1];
        else
            continue;
        vertex.position[0] += move;
        float* uv = uv_of(vertex, item.uv_set);
        uv[0] = std::fma(gradient_u, move, uv[0]);
        uv[1] = std::fma(gradient_v, move, uv[1]);
    }
}

void fix_texture_coordinates(DrawItem& item, std::vector<RenderVertex>& vertices) {
    RenderVertex* first = vertices.data() + item.first_vertex;
    // Widening comes first because u_from_x below reads the moved x.
    if ((item.widen[0] != 0 || item.widen[1] != 0) && item.vertex_count > 0) widen(item, first);
    for (uint32_t i = 0; i < item.vertex_count; ++i) {
        RenderVertex& vertex = first[i];
        float* uv = uv_of(vertex, item.uv_set);
        // Replaces u, including what widen carried over, and the scale and offset that follow then
        // apply to the new value. v has no such step.
        if (item.u_from_x[0] != 0) uv[0] = std::fma(vertex.position[0], item.u_from_x[0], item.u_from_x[1]);
        uv[0] = std::fma(uv[0], item.uv_scale[0], item.uv_offset[0]);
        uv[1] = std::fma(uv[1], item.uv_scale[1], item.uv_offset[1]);
    }
    // Keeps a second expansion of the same batch from applying the fix-up again.
    item.uv_fix = false;
}

} // namespace

// Sets only the words that differ from zero; RenderState's initialisers have cleared the rest,
// among them textures, lights and the blending, fog and stencil switches.
RenderState default_render_state(uint32_t target_width, uint32_t target_height) {
    RenderState state;
    uint32_t* rs = state.render_states;
    rs[rs_zenable] = 1;
    rs[rs_fillmode] = 3;
    rs[rs_shademode] = 2;
    rs[rs_zwriteenable] = 1;
    // In Direct3D's numbering 2 is one and 1 is zero, so blending with these factors would still
    // write the source unchanged.
    rs[rs_srcblend] = 2;
    rs[rs_destblend] = 1;
    rs[rs_cullmode] = 3;
    rs[rs_zfunc] = 4;
    rs[rs_alphafunc] = 8;
    // Float states travel as their bits in an integer word.
    rs[rs_fogend] = std::bit_cast<uint32_t>(1.0f);
    rs[rs_fogdensity] = std::bit_cast<uint32_t>(1.0f);
    rs[rs_stencilfail] = 1;
    rs[rs_stencilzfail] = 1;
    rs[rs_stencilpass] = 1;
    rs[rs_stencilfunc] = 8;
    rs[rs_stencilmask] = 0xFFFFFFFF;
    rs[rs_stencilwritemask] = 0xFFFFFFFF;
    rs[rs_texturefactor] = 0xFFFFFFFF;
    rs[rs_clipping] = 1;
    rs[rs_lighting] = 1;
    rs[rs_colorvertex] = 1;
    rs[rs_localviewer] = 1;
    rs[rs_diffusematerialsource] = 1;
    rs[rs_specularmaterialsource] = 2;
    // Each row lists the colour operation and its two arguments, then the same for alpha. Stage 0
    // modulates colour and takes alpha from its first argument; operation 1 disables stage 1.
    const uint32_t stage_ops[2][6] = {{4, 2, 1, 2, 2, 1}, {1, 2, 1, 1, 2, 1}};
    for (uint32_t stage = 0; stage < 2; ++stage) {
        uint32_t* ss = state.stage_states[stage];
        const uint32_t* ops = stage_ops[stage];
        ss[tss_colorop] = ops[0];
        ss[tss_colorarg1] = ops[1];
        ss[tss_colorarg2] = ops[2];
        ss[tss_alphaop] = ops[3];
        ss[tss_alphaarg1] = ops[4];
        ss[tss_alphaarg2] = ops[5];
        for (uint32_t index : {tss_address, tss_addressu, tss_addressv, tss_magfilter, tss_minfilter,
                               tss_mipfilter, tss_maxanisotropy})
            ss[index] = 1;
        ss[tss_texcoordindex] = stage;
    }
    // Elements 0, 5, 10 and 15 are the diagonal, and the others are already zero, so each
    // transform becomes the identity.
    for (auto& matrix : state.transforms)
        for (uint32_t i = 0; i < 4; ++i)
            matrix[i * 5] = 1.0f;
    state.viewport = {0, 0, target_width, target_height, 0.0f, 1.0f};
    for (uint32_t c = 0; c < 4; ++c) {
        state.material.diffuse[c] = 1.0f;
        state.material.ambient[c] = 1.0f;
    }
    return state;
}

uint32_t queue_device_state(DrawBatch& batch, const RenderState& state, uint32_t device, bool& state_queued,
                            uint32_t& queued_state_device) {
    // An empty batch has no state to share even if the flag is still set from an earlier one, and
    // another device's state may have gone in last. In either case the index of the last entry
    // would be wrong without a new copy.
    if (batch.states.empty() || !state_queued || queued_state_device != device) {
        batch.states.push_back(state);
        state_queued = true;
        queued_state_device = device;
    }
    return uint32_t(batch.states.size() - 1);
}

uint32_t queue_captured_state(DrawBatch& batch, const RenderState& captured, bool& state_queued) {
    batch.states.push_back(captured);
    // The last entry is now the captured state. Without clearing the flag, queue_device_state
    // could return its index for the device's next ordinary draw.
    state_queued = false;
    return uint32_t(batch.states.size() - 1);
}

FvfLayout fvf_layout(uint32_t code) {
    const uint32_t position = code & fvf_position_mask;
    const bool rhw = position == fvf_xyzrhw;
    const bool normal = code & fvf_normal, reserved = code & fvf_reserved;
    // Refuses bit 0, any bits above the accepted range and other position codes. Staying below
    // 0x300 limits texcoord_count to 2, the most that RenderVertex and the decoder table hold.
    if ((code & ~0xFFEu) != 0 || code >= 0x300 || (position != fvf_xyz && !rhw)) return {};
    // A pre-transformed position takes neither a normal nor the reserved word; an untransformed
    // one takes at most one of them.
    if (rhw ? (normal || reserved) : (normal && reserved)) return {};
    FvfLayout layout;
    layout.rhw = rhw;
    layout.normal = normal;
    layout.skip_words = reserved ? 1 : 0;
    layout.diffuse = code & fvf_diffuse;
    layout.specular = code & fvf_specular;
    layout.texcoord_count = code >> 8;
    // Must equal the bytes decode_one consumes. Code 0x1C4 gives 16 + 4 + 4 + 8 = 32.
    layout.stride = (rhw ? 16 : 12) + (normal ? 12 : 0) + (reserved ? 4 : 0) + (layout.diffuse ? 4 : 0) +
                    (layout.specular ? 4 : 0) + 8 * layout.texcoord_count;
    return layout;
}

// The caller provides count * stride readable bytes and room for count vertices. An unsupported
// layout leaves `out` untouched.
void decode_fvf(const uint8_t* data, const FvfLayout& layout, uint32_t count, RenderVertex* out) {
    if (layout.stride == 0) return;
    decode_runs[run_index(layout)].decode(data, layout.stride, count, out);
}

void expand_raw_vertices(DrawBatch& batch) {
    // Without raw items the vertex list stays as it is and only the fix-ups run.
    bool raw_items = false;
    for (const DrawItem& item : batch.items)
        raw_items = raw_items || (!mesh_item(item) && item.fvf != 0);
    if (raw_items) {
        // Must come before the loop below, which reads both lists without further tests and starts
        // changing items.
        check_expansion(batch);
        uint64_t total = 0;
        for (const DrawItem& item : batch.items)
            if (!mesh_item(item)) total += item.vertex_count;
        // Raw and ready vertices are gathered into a new list in item order, so ready ones are
        // copied too. The reserve for the full total spares reallocation while the decoders
        // append.
        std::vector<RenderVertex> expanded;
        expanded.reserve(total);
        for (DrawItem& item : batch.items) {
            if (mesh_item(item)) continue;
            const uint32_t first = uint32_t(expanded.size());
            if (item.fvf == 0) {
                const auto from = batch.vertices.begin() + item.first_vertex;
                expanded.insert(expanded.end(), from, from + item.vertex_count);
            } else {
                const FvfLayout layout = fvf_layout(item.fvf);
                decode_runs[run_index(layout)].append(batch.raw.data() + item.raw_offset, layout.stride,
                                                      item.vertex_count, expanded);
                // Marks the item as decoded, so another call does not read its raw bytes again.
                item.fvf = 0;
            }
            // Set last, because the copy above still needs the old position in batch.vertices.
            item.first_vertex = first;
        }
        batch.vertices = std::move(expanded);
    }
    // Runs after the new list is in place, since first_vertex now refers to it. The range is
    // tested here because check_expansion is skipped for batches without raw items; an item that
    // fails a test keeps its coordinates and its uv_fix flag.
    for (DrawItem& item : batch.items)
        if (item.uv_fix && !mesh_item(item) && item.uv_set <= 1 &&
            uint64_t(item.first_vertex) + item.vertex_count <= batch.vertices.size())
            fix_texture_coordinates(item, batch.vertices);
}

} // namespace dravel
