// The records that carry the game's Direct3D drawing from a guest thread to the renderer: a
// device's whole fixed-function state, one record per draw call, and the batch that holds both by
// value with the vertex bytes copied as the game gave them. The device code fills them on the guest
// thread under the window host's draw mutex; the main thread expands the raw vertices and applies
// the texture-coordinate fix-ups before the renderer draws the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravel {

// The 26 words of D3DLIGHT7 in their order, and whether the light is on.
struct DeviceLight {
    uint32_t type = 0; // 1 point, 2 spot, 3 directional
    float diffuse[4] = {};
    float specular[4] = {};
    float ambient[4] = {};
    float position[3] = {};
    float direction[3] = {};
    float range = 0;
    float falloff = 0;
    float attenuation0 = 0;
    float attenuation1 = 0;
    float attenuation2 = 0;
    float theta = 0;
    float phi = 0;
    bool enabled = false;
};

// D3DVIEWPORT7.
struct DeviceViewport {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float min_z = 0;
    float max_z = 0;
};

// D3DMATERIAL7; colours r, g, b, a.
struct DeviceMaterial {
    float diffuse[4] = {};
    float ambient[4] = {};
    float specular[4] = {};
    float emissive[4] = {};
    float power = 0;
};

// The whole fixed-function state of one device. Words are as the guest wrote them.
struct RenderState {
    static constexpr uint32_t render_state_count = 153; // 0..152, CLIPPLANEENABLE the last
    static constexpr uint32_t stage_state_count = 25;   // 0..24, TEXTURETRANSFORMFLAGS the last
    enum Transform : uint32_t { world = 0, view = 1, projection = 2, texture0 = 3, texture1 = 4 };

    uint32_t render_states[render_state_count] = {};
    uint32_t stage_states[2][stage_state_count] = {};
    float transforms[5][16] = {}; // D3DMATRIX words, row 1 first
    uint32_t textures[2] = {};    // surface ids of stages 0 and 1; 0 = none
    DeviceViewport viewport;
    DeviceMaterial material;
    DeviceLight lights[8];
};

// A new device's state on a render target of the given size.
RenderState default_render_state(uint32_t target_width, uint32_t target_height);

// The quads first .. first + count - 1 of a renderer mesh; quad q is the mesh's vertices 4q .. 4q + 3.
struct MeshRange {
    uint32_t mesh = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

// One draw call, and where its vertices, indices, mesh ranges and bone rows lie in its batch.
struct DrawItem {
    uint32_t target = 0;    // surface id of the render target
    uint32_t state = 0;     // index of the item's RenderState in the batch
    uint32_t primitive = 0; // D3DPRIMITIVETYPE, 1..6
    uint32_t textures[2] = {};
    uint32_t first_vertex = 0; // in the batch, or in the skin mesh
    uint32_t vertex_count = 0;
    uint32_t first_index = 0;
    uint32_t index_count = 0; // 0 = not indexed
    bool rhw = false;         // pre-transformed: x, y in pixels, z, 1/w
    bool diffuse = false;
    bool specular = false;
    uint32_t fvf = 0; // code of raw vertex bytes still to expand; 0 = already RenderVertex entries
    uint32_t raw_offset = 0;
    // The texture-coordinate fix-up of a substituted menu tile, still to apply when set.
    bool uv_fix = false;
    uint32_t uv_set = 0;
    float uv_scale[2] = {1, 1};
    float uv_offset[2] = {0, 0};
    float widen[2] = {0, 0};    // pixels the leftmost vertices move left, the rightmost right
    float u_from_x[2] = {0, 0}; // scale and offset; a non-zero scale sets u = x * scale + offset first
    // Ground-mesh draws.
    uint32_t mesh = 0; // 0 = not a mesh draw
    uint32_t mesh_first = 0;
    uint32_t mesh_count = 0;
    uint32_t first_range = 0;
    uint32_t range_count = 0; // 0 = the one range mesh, mesh_first, mesh_count
    // Skinned draws.
    uint32_t bone_base = 0;  // first row in skin_rows
    uint32_t bone_count = 0; // 0 = not skinned; at most 64
    bool skin_normalize = false;
    uint32_t skin_mesh = 0; // renderer mesh of the template vertices; 0 = in the batch
    bool skin_color_on = false;
    float skin_color[4] = {1, 1, 1, 1};
    float mesh_transform[4] = {1, 0, 0, 0}; // x scale, x and y offsets, depth
    uint8_t clamp[2] = {0, 0};              // per stage: bit 0 clamps U, bit 1 clamps V
    bool lit_mesh = false;
    float ground_offset[2] = {0, 0};
};

// The renderer's vertex, also its GPU vertex layout.
struct RenderVertex {
    float position[4] = {0, 0, 0, 1}; // x, y, z, and w or rhw
    float normal[3] = {};
    float diffuse[4] = {1, 1, 1, 1}; // r, g, b, a in 0..1
    float specular[4] = {};
    float uv0[2] = {};
    float uv1[2] = {};
};
static_assert(sizeof(RenderVertex) == 76);
static_assert(offsetof(RenderVertex, position) == 0);
static_assert(offsetof(RenderVertex, normal) == 16);
static_assert(offsetof(RenderVertex, diffuse) == 28);
static_assert(offsetof(RenderVertex, specular) == 44);
static_assert(offsetof(RenderVertex, uv0) == 60);
static_assert(offsetof(RenderVertex, uv1) == 68);

struct GroundLight {
    int32_t x = 0;
    int32_t y = 0;
    int32_t reach = 0;
};
static_assert(sizeof(GroundLight) == 12);

// Draws on their way to one window's renderer. Moved, never copied.
struct DrawBatch {
    static constexpr size_t item_limit = 64;
    static constexpr size_t vertex_limit = 16384;
    static constexpr size_t raw_limit = 524288;

    int32_t lit_ground = 0; // 1 when light_palette and ground_lights are filled
    float ground_view[4] = {1, 1, 0, 0};
    int32_t ground_corners[4][2] = {};
    std::vector<uint8_t> light_palette; // 256 RGB entries
    std::vector<GroundLight> ground_lights;
    std::vector<MeshRange> mesh_ranges;
    std::vector<float> skin_rows; // four floats a row, three rows a bone
    std::vector<RenderState> states;
    std::vector<DrawItem> items;
    std::vector<RenderVertex> vertices;
    std::vector<uint16_t> indices;
    std::vector<uint8_t> raw; // vertex bytes of items whose fvf is not 0

    DrawBatch() = default;
    DrawBatch(DrawBatch&&) noexcept = default;
    DrawBatch& operator=(DrawBatch&&) noexcept = default;
    DrawBatch(const DrawBatch&) = delete;
    DrawBatch& operator=(const DrawBatch&) = delete;

    // Whether the batch has reached one of its limits and goes to the main thread.
    bool full() const {
        return items.size() >= item_limit || vertices.size() >= vertex_limit || raw.size() >= raw_limit;
    }
};

// The index of the state a device's next draw uses: the batch's last state when it is still the
// device's current one, else a copy of `state` appended for it. `state_queued` and
// `queued_state_device` are the device's flag and the one device whose state went in last.
uint32_t queue_device_state(DrawBatch& batch, const RenderState& state, uint32_t device, bool& state_queued,
                            uint32_t& queued_state_device);
// A state captured earlier (not the device's current one) appended for one call's draws; the
// device's next draw appends its own again.
uint32_t queue_captured_state(DrawBatch& batch, const RenderState& captured, bool& state_queued);

// A flexible-vertex-format code taken apart. A stride of 0 means the code is not supported.
struct FvfLayout {
    uint32_t stride = 0;
    uint32_t texcoord_count = 0; // sets of two floats
    bool rhw = false;            // the position has a fourth float
    bool normal = false;
    uint8_t skip_words = 0; // 32-bit words skipped after the normal
    bool diffuse = false;
    bool specular = false;
};

FvfLayout fvf_layout(uint32_t code);
// Decodes `count` vertices of the layout from `data` into `out`.
void decode_fvf(const uint8_t* data, const FvfLayout& layout, uint32_t count, RenderVertex* out);
// Main thread: decodes the raw vertex bytes of the batch's items into `vertices` and applies their
// texture-coordinate fix-ups. A batch whose items point outside its lists is refused with
// GuestFault "invalid D3D draw batch" before anything is read.
void expand_raw_vertices(DrawBatch& batch);

} // namespace dravel
