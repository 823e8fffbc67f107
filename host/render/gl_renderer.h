// The OpenGL renderer: one core context per host window, and the render surfaces on it.
#pragma once

#include "host/render/renderer.h"

#include <map>

namespace dravel {

class GlRenderer final : public Renderer {
  public:
    // The Direct3D sampler settings the draw path last gave a surface's texture.
    struct SamplerCache {
        uint32_t mag_filter = 0;
        uint32_t min_filter = 0;
        uint32_t address_u = 0;
        uint32_t address_v = 0;
        uint32_t border_colour = 0;
        bool valid = false;
    };

    struct Surface {
        uint32_t width = 0; // in the caller's pixels
        uint32_t height = 0;
        uint32_t texture = 0;      // 0 for depth surfaces
        uint32_t framebuffer = 0;  // the texture as colour attachment 0; 0 for depth surfaces
        uint32_t renderbuffer = 0; // depth surfaces only
        // A depth surface: its renderbuffer's stencil bits; a colour surface: those of the depth
        // surface attached to it last.
        uint32_t stencil_bits = 0;
        uint32_t scale = 1; // the GL storage is width x scale by height x scale
        uint32_t mip_levels = 0;
        SamplerCache sampler;
    };

    // Takes the context, which the window's renderer owns from now on (the window it does not).
    GlRenderer(SDL_Window* window, void* context);
    ~GlRenderer() override;
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    void erase(uint32_t argb) override;
    uint32_t max_texture_size() override;
    void create_surface(uint32_t id, uint32_t width, uint32_t height, RenderFormat format,
                        uint32_t scale) override;
    void replace(uint32_t id, uint32_t scale, const std::vector<uint8_t>& rgba) override;
    void destroy_surface(uint32_t id) override;
    void attach_depth(uint32_t colour_id, uint32_t depth_id) override;
    void upload(uint32_t id, const std::vector<uint8_t>& rgba, uint32_t x, uint32_t y, uint32_t width,
                uint32_t height) override;
    std::vector<uint8_t> read(uint32_t id) override;
    void copy(uint32_t destination, int32_t dx, int32_t dy, uint32_t source, int32_t sx, int32_t sy,
              uint32_t width, uint32_t height, bool opaque_alpha) override;
    void clear(uint32_t id, uint32_t flags, uint32_t argb, float z, uint32_t stencil, int32_t x, int32_t y,
               int32_t width, int32_t height) override;
    void draw(const DrawBatch& batch) override;
    void mesh_write(uint32_t mesh, uint32_t first_vertex, const std::vector<RenderVertex>& vertices) override;
    void mesh_destroy(uint32_t mesh) override;
    void present(uint32_t surface, int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t view_width,
                 uint32_t view_height, int32_t picture_x, int32_t picture_y, uint32_t picture_width,
                 uint32_t picture_height, const PresentBackdrop* backdrop) override;
    void capture_next(const std::string& path, bool scaled) override;

    // Logs the window and drawable sizes when either changed since the last line.
    void log_drawable(int drawable_width, int drawable_height);

    // The surface of an id, or null; its GL names stay the renderer's.
    const Surface* surface(uint32_t id) const;

  private:
    void make_current();
    Surface& find(uint32_t id);
    void colour_storage(Surface& surface, const std::vector<uint8_t>* rgba);
    void prepare_staging(uint32_t width, uint32_t height);
    void delete_objects(const Surface& surface);

    SDL_Window* window_;
    void* context_;
    std::map<uint32_t, Surface> surfaces_;
    // The draw path's caches: its GL state, bindings and uniforms, and its two texture units, are
    // still in force while these hold.
    bool state_applied_ = false;
    bool textures_bound_ = false;
    uint32_t staging_texture_ = 0;
    uint32_t staging_framebuffer_ = 0;
    uint32_t staging_width_ = 0;
    uint32_t staging_height_ = 0;
    int logged_window_width_ = 0;
    int logged_window_height_ = 0;
    int logged_drawable_width_ = 0;
    int logged_drawable_height_ = 0;
};

} // namespace dravel
