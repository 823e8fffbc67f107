// The ground mesh cache: the game's terrain, drawn every frame as thousands of small quads built on
// the processor, built once per tile instead, kept in renderer meshes per sector and drawn with a
// few mesh draws. The translated game calls four exported hooks at its terrain routines; they read
// the terrain from guest memory (graphics/ground/ground_layout.h) and answer whether the call was
// handled. Everything runs on the guest thread inside the game's terrain code.
#pragma once

#include "host/render/draw_batch.h"
#include "runtime/cpu/x86.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dravel {

class Control;
class DirectDraw;

class GroundMesh {
  public:
    struct SectorId {
        uint32_t sector = 0;
        uint32_t tiles = 0;
        uint32_t column = 0;
        uint32_t row = 0;
        bool operator==(const SectorId&) const = default;
    };
    // The tile record's words at 0, 12, 16 and 20.
    struct TileKey {
        uint32_t texture = 0;
        uint32_t layers = 0;
        uint32_t heights = 0;
        uint32_t light = 0;
        bool operator==(const TileKey&) const = default;
    };
    // The quads of one texture pair and layer in a sector.
    struct Group {
        uint16_t layer = 0;
        uint16_t sub = 0;
        uint32_t texture = 0;
        uint32_t texture2 = 0;
        std::vector<RenderVertex> vertices; // four per quad
        uint32_t mesh = 0;
        uint32_t uploaded = 0; // quads already in the mesh
        uint8_t clamp[2] = {3, 3};
    };
    struct SectorCache {
        SectorId id;
        uint64_t last_used = 0;
        std::vector<Group> groups;
        std::vector<TileKey> keys = std::vector<TileKey>(4096);
        std::vector<uint8_t> built = std::vector<uint8_t>(4096);
        float bounds[4] = {};
        float origin[2] = {};
        bool bounds_set = false;
        bool restart = false;
    };
    static constexpr size_t cache_limit = 16;

    explicit GroundMesh(DirectDraw& owner);
    ~GroundMesh();
    GroundMesh(const GroundMesh&) = delete;
    GroundMesh& operator=(const GroundMesh&) = delete;

    void begin_frame(Control& control, uint32_t terrain);
    void read_light(Control& control, uint32_t light, bool second);
    void visit_row(Control& control, uint32_t descriptor);
    void visit_tile(Control& control, uint32_t slot, uint32_t tile);
    SectorCache* cache_for(const SectorId& id);
    void build_tile(Control& control, SectorCache& cache, uint32_t tile, const TileKey& key, uint32_t heights,
                    uint32_t light);
    uint32_t texture_surface(Control& control, uint32_t reference);
    void render_flag(Control& control, uint32_t device, bool on);
    void draw_ground(Control& control, uint32_t device);
    void reset_all();

    // The game's two-argument functions; tests put their own stand-in here.
    std::function<uint32_t(Control&, uint32_t function, uint32_t a, uint32_t b)> guest_call;

    DirectDraw& owner;
    bool enabled = true;
    std::vector<std::unique_ptr<SectorCache>> caches;
    std::array<SectorCache*, 9> row_slots{};
    bool origin_set = false;
    int32_t origin_column = 0, origin_row = 0;
    uint32_t next_mesh = 1;
    uint32_t ground_window = 0;
    uint32_t terrain = 0, world = 0, texture_table = 0;
    std::array<uint8_t, 576> uv_sets{};
    uint64_t frames = 0;
    uint64_t frame_presents = ~uint64_t(0);
    bool frame_ready = false;
    bool row_visited = false;
    bool grid_origin_set = false;
    bool ground_drawn = false;
    bool skipping = false;
    float grid_origin[2] = {};
    RenderState captured_state;
    bool state_captured = false, state_reported = false;
    bool lit = false;
    float ground_view[4] = {1, 1, 0, 0};
    int32_t ground_corners[4][2] = {};
    std::vector<uint8_t> palette = std::vector<uint8_t>(768);
    std::vector<int32_t> lights;
    bool lit_enabled = true;
    bool stats_enabled = false;
    uint64_t stat_frames = 0, stat_draws = 0, stat_groups = 0, stat_tiles = 0, stat_restarts = 0;
    std::vector<uint32_t> retired;

  private:
    void empty(SectorCache& cache);
    void add_quad(SectorCache& cache, Group& group, const float corners[4][2], const uint8_t light[4],
                  float centre_x, float centre_y, const float* uv0, const float* uv1);
    Group& group_for(SectorCache& cache, uint16_t layer, uint16_t sub, uint32_t texture, uint32_t texture2);
    const float* uv_set(uint32_t set) const;
};

// The process-wide cache the hooks use; null turns every hook off.
void ground_mesh_register(GroundMesh* mesh);

} // namespace dravel

// What the game module calls; a zero result means nothing was done and the game's routine runs.
extern "C" {
int dravel_ground_row(X86* cpu, int (*routine)(X86*));
int dravel_ground_skip_build(uint32_t type);
int dravel_ground_skip_quad(X86* cpu, uint32_t argument_bytes);
int dravel_ground_layers(X86* cpu);
}
