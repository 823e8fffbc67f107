// The renderer of one host window. The window host makes it on the main thread the first time a
// command needs the window and runs every call on that thread; the rest of the system reaches it
// only through WindowHost::render, render_posted and the draw batches. Surfaces are named by the
// caller's 32-bit ids (a surface's guest COM address, or a reserved id of the presentation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SDL_Window;

namespace dravel {

struct DrawBatch;
struct RenderVertex;

// A picture shown beside the presented one, in the view's units; its resampled colour is
// multiplied by shade[3] and shade[0..2] are added.
struct PresentBackdrop {
    uint32_t surface = 0; // 0 = none
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    float shade[4] = {0, 0, 0, 1};
};

// A rectangle of the window's drawable in pixels, origin top-left.
struct Letterbox {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The storage of a render surface.
enum class RenderFormat : uint32_t {
    colour = 0,        // an RGBA8 texture with a framebuffer
    depth = 1,         // a 16-bit depth renderbuffer
    depth_stencil = 2, // a 24-bit depth, 8-bit stencil renderbuffer
};

// Bytes are RGBA, four per pixel, rows top-down without padding. Colours given as u32 are ARGB
// (alpha in bits 24-31). Rectangles are in the caller's unscaled pixels, origin top-left.
class Renderer {
  public:
    virtual ~Renderer() = default;

    // Clears the window itself to the colour and shows it.
    virtual void erase(uint32_t argb) = 0;
    virtual uint32_t max_texture_size() = 0;
    virtual void create_surface(uint32_t id, uint32_t width, uint32_t height, RenderFormat format,
                                uint32_t scale) = 0;
    // New contents at a new storage scale, for replacement and upscaled textures.
    virtual void replace(uint32_t id, uint32_t scale, const std::vector<uint8_t>& rgba) = 0;
    virtual void destroy_surface(uint32_t id) = 0;
    virtual void attach_depth(uint32_t colour_id, uint32_t depth_id) = 0;
    // A width or height of 0 stands for the surface's.
    virtual void upload(uint32_t id, const std::vector<uint8_t>& rgba, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height) = 0;
    virtual std::vector<uint8_t> read(uint32_t id) = 0;
    virtual void copy(uint32_t destination, int32_t dx, int32_t dy, uint32_t source, int32_t sx, int32_t sy,
                      uint32_t width, uint32_t height, bool opaque_alpha) = 0;
    // Direct3D's Clear: flags bit 0 target, bit 1 z-buffer, bit 2 stencil. A rectangle without area
    // clears the whole surface.
    virtual void clear(uint32_t id, uint32_t flags, uint32_t argb, float z, uint32_t stencil, int32_t x,
                       int32_t y, int32_t width, int32_t height) = 0;
    virtual void draw(const DrawBatch& batch) = 0;
    virtual void mesh_write(uint32_t mesh, uint32_t first_vertex,
                            const std::vector<RenderVertex>& vertices) = 0;
    virtual void mesh_destroy(uint32_t mesh) = 0;
    virtual void present(uint32_t surface, int32_t x, int32_t y, uint32_t width, uint32_t height,
                         uint32_t view_width, uint32_t view_height, int32_t picture_x, int32_t picture_y,
                         uint32_t picture_width, uint32_t picture_height,
                         const PresentBackdrop* backdrop) = 0;
    virtual void capture_next(const std::string& path, bool scaled) = 0;
};

// The process-wide switch of the frame counter drawn over every present; start-up sets it before
// the game runs.
bool* present_fps_counter();

// Sets the GL attributes that windows created afterwards need to carry a renderer's context.
void configure_renderer_window();

// The renderer of a window made with configure_renderer_window's attributes; main thread only.
std::unique_ptr<Renderer> make_renderer(SDL_Window* window);

} // namespace dravel
