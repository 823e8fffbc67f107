// The mesh deformation native's side of the hand-off to the GPU skinning (whose hooks are in
// graphics/skin/skin_exchange.h): the caller statistics, the influence records and per-vertex
// templates built from a guest mesh binding, the notice of every finished deformation with its bone
// rows, and the optional skin check that recomputes the processor's result.
#pragma once

#include "graphics/skin/skin_exchange.h"

#include <atomic>
#include <cstdint>

namespace dravel {

// One influence of a vertex: bone, weight and the source vertex whose data it applies to.
struct InfluenceEntry {
    uint16_t bone;
    uint16_t zero;
    float weight;
    uint32_t source;
};

struct InfluenceRecord {
    InfluenceEntry entries[8];
    uint8_t count;
    uint8_t overflow; // 1 when a ninth influence was dropped
    uint8_t unused[2];
};
static_assert(sizeof(InfluenceRecord) == 100);

// Deformations by caller: other, the library's rendering, the game's mesh drawing.
inline constexpr uint32_t caller_other = 0;
inline constexpr uint32_t caller_rendering = 1;
inline constexpr uint32_t caller_mesh_draw = 2;

// The caller class of a deformation whose return address is at esp.
uint32_t skin_caller_class(uint32_t esp);

// Fills the bone rows of the binding and calls the hook.
void skin_notify(uint32_t binding, uint32_t positions, uint32_t normals, bool normals_flag, bool normalise,
                 bool taken);

// The skin check: -1 not read yet, 0 off, 1 on.
extern std::atomic<int> g_skin_check;
void skin_check(uint32_t binding, uint32_t positions, uint32_t normals, bool positions_flag,
                bool normals_flag, bool normalise);
void skin_check_report();

struct SkinCheckStats {
    std::atomic<uint64_t> calls, built, failed, overflow, pos_vs_nrm_differ, copies, bad;
    std::atomic<double> max_pos_err, max_nrm_err;
    std::atomic<uint32_t> max_terms;
};
extern SkinCheckStats g_skin;

} // namespace dravel

extern "C" {
// Fills n influence records of each array from the binding; false when the binding's lists do not
// describe n vertices.
bool skelda_skin_build(uint32_t binding, uint32_t n, dravel::InfluenceRecord* positions,
                       dravel::InfluenceRecord* normals);
// Writes the per-vertex templates of n vertices of a mesh binding (14 floats each); false when the
// binding does not fit them.
bool skelda_skin_template(uint32_t binding, uint32_t n, float* templates);
}
