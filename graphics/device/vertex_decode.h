// Direct3D 7 vertices as the game hands them over: flexible-vertex-format vertices, strided vertex
// streams and 16-bit indices, decoded into the renderer's vertices. Sizes are computed in 64 bits
// before the guest range is checked; the scratch buffers are the calling thread's own.
#pragma once

#include "host/render/draw_batch.h"

#include <cstdint>
#include <vector>

namespace dravel {

class Memory;

struct DecodedVertices {
    bool rhw = false;
    bool diffuse = false;
    bool specular = false;
    uint32_t sets = 0; // texture-coordinate sets, 0..2
    std::vector<RenderVertex> vertices;
};

void decode_vertices(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count,
                     DecodedVertices& out);
DecodedVertices decode_vertices(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count);
void decode_strided(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count,
                    DecodedVertices& out);
DecodedVertices decode_strided(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count);
void decode_indices(const Memory& memory, uint32_t address, uint32_t count, uint32_t vertex_count,
                    std::vector<uint16_t>& out);
std::vector<uint16_t> decode_indices(const Memory& memory, uint32_t address, uint32_t count,
                                     uint32_t vertex_count);

} // namespace dravel
