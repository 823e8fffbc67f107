// GPU skinning of the animation library's meshes. The deform native asks whether it may skip a
// deformation and reports the bones of each one; when the game then draws the output buffer with
// DrawIndexedPrimitiveStrided, the draw skins a per-mesh template in the vertex shader with those
// bones. A draw that cannot go that way gets the deformed vertices written after all, so the game
// never draws or reads a buffer left unfilled. With DRAVEL_SKIN_TRAP=1 the buffers the GPU path owns
// lose their host pages' access and guest reads of them are counted by pc.
#pragma once

#include "graphics/device/vertex_decode.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dravel {

class Memory;

class GpuSkin {
  public:
    struct Mesh {
        uint32_t key0 = 0;
        uint32_t key1 = 0;
        uint32_t vertices = 0;
        uint32_t bones = 0;
        bool built = false;
        bool ok = false;
        std::vector<float> template_; // 14 floats a vertex
        uint32_t renderer_id = 0;
        uint32_t uv_address = 0;
        uint32_t uv_stride = 0;
        uint8_t clamp = 0;
    };

    struct Record {
        uint32_t binding = 0; // 0 = no usable template
        uint32_t normals = 0;
        uint32_t vertices = 0;
        bool normalize = false;
        bool taken = false;
        float first_position[3] = {};
        std::vector<float> bones;
    };

    struct Draw {
        const float* bones = nullptr;
        uint32_t bone_count = 0;
        bool normalize = false;
        uint32_t mesh = 0;
        std::vector<RenderVertex> vertices;
        std::vector<uint32_t> retired;
        uint8_t clamp = 3;
        bool color_on = false;
        float color[4] = {1, 1, 1, 1};

        // Back to the state before a draw, keeping the lists' storage.
        void reset();
    };

    uint64_t strided_draws = 0;
    uint64_t skinned_draws = 0;
    uint64_t skinned_vertices = 0;
    uint64_t declined_meshes = 0;
    uint64_t declined_draws = 0;
    uint64_t materialized = 0;
    uint64_t uploads = 0;

    explicit GpuSkin(Memory& memory);
    ~GpuSkin();
    GpuSkin(const GpuSkin&) = delete;
    GpuSkin& operator=(const GpuSkin&) = delete;

    // The deform native's three calls. The worker pool's helpers deform meshes too, several at once,
    // so these take the records' lock; draw, materialize and the statistics run on the guest thread
    // between the pool's runs, when no helper works.
    bool take(uint32_t binding, uint32_t vertices);
    void forget(uint32_t positions);
    void deformed(uint32_t binding, uint32_t positions, uint32_t normals, uint32_t vertices, bool normalize,
                  const float* bone_rows, uint32_t bone_count, bool taken);
    Mesh* mesh(uint32_t binding, uint32_t vertices, uint32_t bones);
    bool draw(const Memory& memory, uint32_t fvf, uint32_t strided, uint32_t count, DecodedVertices& decoded,
              Draw& out);
    void materialize(uint32_t positions, Record& record, const Mesh& mesh);

    const Record* record(uint32_t positions) const;

    // Skins template vertex t (14 floats) with the bone rows: position p and normal q.
    static void skin_vertex(const float* t, const float* bones, float p[3], float q[3]);

    // The two statistics lines of the last `frames` presents: the seven counters and the natives'
    // deformations by caller, each per frame; both sets of counters start again from 0.
    std::array<std::string, 2> take_statistics(uint32_t frames);

    static void report_traps();
    static void trap_range(uint32_t begin, uint32_t end);
    static bool trap_fault(uint32_t address, uint32_t pc);
    // Whether DRAVEL_SKIN_TRAP starts with 1, read once.
    static bool trap_on();

  private:
    RenderVertex skinned(const float* t) const;

    uint32_t next_mesh_ = 0x80000000u;
    std::vector<uint32_t> spare_;
    Memory& memory_;
    std::mutex records_lock_;
    std::unordered_map<uint32_t, Mesh> meshes_;
    std::unordered_map<uint32_t, Record> records_;
};

// The hooks the deform native calls while a GpuSkin exists.
void skin_hook(uint32_t binding, uint32_t positions, uint32_t normals, uint32_t vertices, int normalize,
               const float* bone_rows, uint32_t bone_count, int taken);
bool skin_take(uint32_t binding, uint32_t vertices);
void skin_forget(uint32_t positions);

} // namespace dravel
