#include "animation/skin/skin_hooks.h"

extern "C" {

bool (*skelda_skin_template_fn)(uint32_t, uint32_t, float*) = nullptr;

// The influence records of a binding are read with the mesh deformation; until then no binding fits
// a template and the GPU skinning keeps every mesh on the processor's deformation.
bool skelda_skin_template(uint32_t, uint32_t n, float*) {
    return n == 0;
}
}
