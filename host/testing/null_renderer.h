// A renderer that draws nothing, for tests and benchmarks that watch what reaches the main thread
// rather than what GL makes of it; derive from it to record the calls of interest.
#pragma once

#include "host/render/draw_batch.h"
#include "host/render/renderer.h"

namespace dravel::testing {

class NullRenderer : public Renderer {
  public:
    void erase(uint32_t) override {}
    uint32_t max_texture_size() override { return 4096; }
    void create_surface(uint32_t, uint32_t, uint32_t, RenderFormat, uint32_t) override {}
    void replace(uint32_t, uint32_t, const std::vector<uint8_t>&) override {}
    void destroy_surface(uint32_t) override {}
    void attach_depth(uint32_t, uint32_t) override {}
    void upload(uint32_t, const std::vector<uint8_t>&, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    std::vector<uint8_t> read(uint32_t) override { return {}; }
    void copy(uint32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, bool) override {}
    void clear(uint32_t, uint32_t, uint32_t, float, uint32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void draw(const DrawBatch&) override {}
    void mesh_write(uint32_t, uint32_t, const std::vector<RenderVertex>&) override {}
    void mesh_destroy(uint32_t) override {}
    void present(uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                 uint32_t, uint32_t, const PresentBackdrop*) override {}
    void capture_next(const std::string&, bool) override {}
};

} // namespace dravel::testing
