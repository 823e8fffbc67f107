// The OpenGL renderer: one core context per host window, and the render surfaces on it.
#pragma once

#include "host/render/draw_batch.h"
#include "host/render/renderer.h"

#include <map>
#include <string>
#include <unordered_map>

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

    // A vertex mesh of the arena: its block and a processor copy of everything written.
    struct Mesh {
        uint32_t start = 0;    // first vertex of its block in the arena
        uint32_t capacity = 0; // vertices in its block
        uint32_t written = 0;  // the highest vertex count written so far
        std::vector<RenderVertex> vertices;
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
    // The mesh of an id, or null.
    const Mesh* mesh(uint32_t id) const;
    // The arena's vertex buffer and its capacity in vertices (0 before the first mesh).
    uint32_t arena_buffer() const { return arena_buffer_; }
    uint32_t arena_capacity() const { return arena_capacity_; }
    // How often the fixed-function state was applied.
    uint64_t apply_count() const { return apply_count_; }
    // The frame counter's value: -1 until half a second of presents has passed.
    int32_t frames_per_second() const { return fps_value_; }
    // The fixed-function program (0 before the first draw or mesh write).
    uint32_t program() const { return program_; }

    // The two stages of the resample program, for a bare reference of it.
    static void resample_sources(const char*& vertex, const char*& fragment);
    // Compiles both stages behind the common prefix and links them.
    static uint32_t link(const char* vertex_source, const char* fragment_source);

  private:
    void make_current();
    Surface& find(uint32_t id);
    void colour_storage(Surface& surface, const std::vector<uint8_t>* rgba);
    void prepare_staging(uint32_t width, uint32_t height);
    void delete_objects(const Surface& surface);

    // The draw path.
    void shaders();
    int uniform(const char* name);
    void quad_index_room(uint32_t quads);
    void rebuild_arena(uint32_t needed);
    void upload_ground_lights(const DrawBatch& batch);
    void upload_bone_rows(const DrawBatch& batch);
    void draw_item(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous, bool& first_lit);
    void draw_mesh_item(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous,
                        bool& first_lit);
    void bias_and_clamp(const DrawBatch& batch, const DrawItem& item, const Surface& target);
    void apply_unless_same(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous,
                           const Surface& target);
    void bind_vertex_array(uint32_t array);
    void pace_flush();
    // The fixed-function state.
    void apply(const DrawItem& item, const RenderState& state, const Surface& target);
    void apply_render_states(const RenderState& state, const Surface& target);
    void apply_stage_states(const RenderState& state);
    void apply_textures(const DrawItem& item, const RenderState& state);
    void active_unit(uint32_t unit);
    // Presenting.
    void resample(const Surface& surface, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                  const Letterbox& letterbox, int drawable_height, const float* shade);
    void save_captures(const Surface& surface, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void draw_frame_counter(const Letterbox& anchor, int drawable_height);
    void time_gpu();
    void log_main_thread_time(int64_t swap_ns);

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

    // The draw path's GL objects and what it sent last.
    uint32_t program_ = 0;
    uint32_t stream_array_ = 0;
    uint32_t stream_buffer_ = 0;
    uint32_t stream_elements_ = 0;
    uint32_t bound_array_ = 0;
    uint32_t arena_buffer_ = 0;
    uint32_t arena_capacity_ = 0;
    uint32_t arena_used_ = 0;
    uint32_t mesh_array_ = 0;
    uint32_t skin_array_ = 0;
    std::multimap<uint32_t, uint32_t> free_blocks_; // capacity -> start vertex
    std::unordered_map<uint32_t, Mesh> meshes_;
    uint32_t quad_buffer_ = 0;
    uint32_t quad_room_ = 0;
    uint32_t ground_texture_ = 0;
    std::vector<float> ground_texels_;
    uint32_t bone_buffer_ = 0;
    uint32_t bone_texture_ = 0;
    bool mesh_on_ = false;
    bool skin_on_ = false;
    bool ground_lit_ = false;
    std::vector<int32_t> range_counts_;
    std::vector<const void*> range_offsets_;
    std::vector<int32_t> range_bases_;
    std::unordered_map<const char*, int> uniforms_;
    uint32_t uniforms_program_ = 0;
    int64_t flush_interval_us_ = -1;
    int64_t last_flush_ns_ = 0;
    // The item's pixel bias and clamp flags (stage 0 in the low byte), and those of the last apply.
    float item_bias_ = 0.5f;
    uint32_t item_clamp_ = 0;
    float applied_bias_ = 0.5f;
    uint32_t applied_clamp_ = 0;
    // The applied-state record.
    uint32_t applied_framebuffer_ = 0;
    uint32_t applied_stencil_bits_ = 0;
    RenderState applied_state_;
    bool applied_rhw_ = false;
    bool applied_diffuse_ = false;
    bool applied_specular_ = false;
    bool applied_bound_[2] = {false, false};
    uint32_t unit_texture_[2] = {0, 0};
    uint32_t active_unit_ = 0;
    float sent_bias_ = 0;
    uint64_t apply_count_ = 0;

    // Presenting: the resample program, the capture requests, the frame counter and the timing.
    uint32_t resample_program_ = 0;
    uint32_t resample_array_ = 0;
    uint32_t resample_sampler_ = 0;
    int resample_source_ = -1;
    int resample_spread_ = -1;
    int resample_shade_ = -1;
    struct CaptureRequest {
        std::string path;
        bool scaled = false;
    };
    std::vector<CaptureRequest> captures_;
    uint64_t fps_presents_ = 0;
    int64_t fps_window_start_ = 0;
    int32_t fps_value_ = -1;
    int32_t gpu_timing_ = -1;
    uint32_t gpu_queries_[6] = {};
    bool gpu_query_running_ = false;
    uint64_t gpu_queries_begun_ = 0;
    uint64_t gpu_sum_ = 0;
    uint64_t gpu_max_ = 0;
    uint64_t gpu_samples_ = 0;
    int32_t perf_log_ = -1;
    uint64_t perf_presents_ = 0;
    int64_t perf_cpu_start_ = 0;
    int64_t perf_time_start_ = 0;
    int64_t perf_swap_ns_ = 0;
};

} // namespace dravel
