// The hooks through which the animation natives' mesh deformation hands meshes to the GPU skinning:
// the GPU skinning sets the three hook pointers while it exists, the natives set the template
// function while they are installed. Exported to the game module with the runtime's other symbols.
#pragma once

#include <atomic>
#include <cstdint>

namespace dravel {

// Floats of one vertex's template.
inline constexpr uint32_t template_floats = 14;

} // namespace dravel

extern "C" {
using SkeldaSkinHook = void (*)(uint32_t binding, uint32_t positions, uint32_t normals, uint32_t vertex_count,
                                int normalise, const float* bone_rows, uint32_t bone_count, int taken);
using SkeldaSkinTake = bool (*)(uint32_t binding, uint32_t vertex_count);
using SkeldaSkinForget = void (*)(uint32_t positions);

extern SkeldaSkinHook skelda_skin_hook;
extern SkeldaSkinTake skelda_skin_take;
extern SkeldaSkinForget skelda_skin_forget;
// Deformations by caller class (other, the library's rendering, the game's mesh drawing).
extern std::atomic<uint64_t> skelda_skin_calls[3];

// Writes the per-vertex templates of n vertices of a mesh binding (template_floats each); false when
// the binding does not fit them. Null while the natives are not installed.
extern bool (*skelda_skin_template_fn)(uint32_t binding, uint32_t n, float* templates);
}
