// The hand-off between the mesh deformation natives and the renderer's GPU skinning.
#pragma once

#include <cstdint>

extern "C" {
// Writes the per-vertex templates of n vertices of a mesh binding (14 floats each); false when the
// binding does not fit them.
bool skelda_skin_template(uint32_t binding, uint32_t n, float* templates);
// skelda_skin_template while the natives are installed, else null.
extern bool (*skelda_skin_template_fn)(uint32_t binding, uint32_t n, float* templates);
}
