// The game's DirectDraw 7 and Direct3D 7: emulated COM objects whose guest vtables hold HLE tokens,
// one dispatcher for every COM call, the adapters with their IDirectDraw7, IDirect3D7 and
// IDirectDraw objects, the two ddraw.dll exports, and the frame pacing the game gets from
// WaitForVerticalBlank. Surfaces, clippers and the device add their methods in rooms of their own.
// Every method runs on the guest thread that holds the run lock; there is no lock here.
#pragma once

#include "graphics/ddraw/frame_pacing.h"
#include "graphics/device/vertex_decode.h"
#include "graphics/pixels/pixel_format.h"
#include "graphics/skin/gpu_skin.h"
#include "graphics/textures/texture_path.h"
#include "host/render/renderer.h"
#include "runtime/cpu/com_cells.h"
#include "runtime/cpu/signature.h"
#include "runtime/guest_map.h"
#include "user/core/inset_view.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dravel {

struct Backdrop;
struct BackdropTile;
class Control;
class GroundMesh;
class Loader;
class Memory;
class Menu;
class MenuBackdrops;
class WindowHost;

// HRESULTs.
inline constexpr uint32_t dd_ok = 0;
inline constexpr uint32_t e_nointerface = 0x80004002;
inline constexpr uint32_t dderr_outofvideomemory = 0x8876017C;
inline constexpr uint32_t dderr_invalidparams = 0x80070057;

// The COM thunk of slot k of interface i: an HLE token.
inline constexpr uint32_t ddraw_thunk_base = 0xF0FF0000;
constexpr uint32_t com_thunk(uint32_t interface_index, uint32_t slot) {
    return ComCells::thunk(ddraw_thunk_base, interface_index, slot);
}

class DirectDraw : public TextureSurfaces {
  public:
    enum Interface : uint32_t {
        ddraw7 = 0,   // IDirectDraw7
        d3d7 = 1,     // IDirect3D7
        surface7 = 2, // IDirectDrawSurface7
        device7 = 3,  // IDirect3DDevice7
        clipper = 4,  // IDirectDrawClipper
        ddraw1 = 5,   // IDirectDraw
        surface1 = 6, // IDirectDrawSurface
    };
    static constexpr uint32_t interface_count = 7;
    static constexpr std::array<uint32_t, interface_count> slot_counts = {30, 8, 49, 49, 9, 23, 36};

    // One per IDirectDraw7 object; the count is shared by its three objects.
    struct Adapter {
        uint32_t refcount = 1;
        uint32_t ddraw7 = 0;
        uint32_t d3d7 = 0;  // 0 until first asked for
        uint32_t ddraw = 0; // 0 until first asked for
        uint32_t hwnd = 0;  // the cooperative window
        uint32_t bytes_in_use = 0;
    };
    struct Clipper {
        uint32_t refcount = 1;
        uint32_t hwnd = 0;
    };
    // A surface behind an IDirectDrawSurface7 object: the guest buffer the game sees, the host image
    // in the surface's own format and, once needed, the renderer surface on the window.
    struct Surface {
        uint32_t adapter = 0; // the IDirectDraw7 object that made it
        uint32_t refcount = 1;
        uint32_t pixels = 0; // guest buffer, pitch x height bytes
        uint32_t window = 0; // host window id
        uint32_t caps = 0;
        uint32_t caps2 = 0;
        uint32_t budget_bytes = 0;
        PixelImage image;
        RenderFormat render_format = RenderFormat::colour;
        std::array<uint32_t, 8> depth_format{};
        uint32_t attached = 0; // the attached z-buffer
        uint32_t clipper = 0;
        uint32_t alias = 0; // its IDirectDrawSurface object
        uint32_t dc = 0;
        bool locked = false;
        bool on_gpu = false;
        bool gpu_newer = false;
        uint32_t scale = 1;
        uint32_t replacement_scale = 0;
        uint64_t hash = 0;
        uint64_t upload_serial = 0;
        PixelRect lock_rect;
        uint32_t lock_flags = 0;
        const BackdropTile* tile = nullptr; // the menu tile the texture was recognised as
    };
    // An IDirect3DDevice7: its render target and its whole fixed-function state.
    struct Device {
        uint32_t adapter = 0;
        uint32_t refcount = 1;
        uint32_t target = 0;
        RenderState state;
        bool in_scene = false;
        uint32_t lights_set = 0;
        bool state_queued = false;
    };
    // What is known of a released surface pointer, for the fault of a stale call.
    struct Released {
        uint32_t released_by = 0;
        uint64_t released_at = 0;
    };

    using Args = std::vector<uint64_t>;

    DirectDraw(Control& control, const Loader& loader, Menu* menu, WindowHost* host);
    ~DirectDraw();
    DirectDraw(const DirectDraw&) = delete;
    DirectDraw& operator=(const DirectDraw&) = delete;

    // Registers the COM methods at their thunks and the two exports.
    void bind();

    Adapter& adapter(uint32_t object);
    Result unknown(uint32_t slot, const Args& args);
    Result method(Interface interface, uint32_t slot, const Args& args);
    uint32_t texture_limit() override;
    // Runs fn with the renderer of the first guest window and waits for it.
    void render(const std::function<void(Renderer&)>& fn);

    // The frame-rate limit that WaitForVerticalBlank paces at; 0 means 60.
    void set_frame_cap(uint32_t rate) { pacing.rate = rate ? rate : 60; }

    // The exports.
    Result create_ex(const Args& args);
    Result enumerate_ex(const Args& args);

    // Surfaces and clippers.
    Surface& surface(uint32_t id);
    uint32_t create_surface(uint32_t ddraw7, uint32_t description);
    uint32_t release_surface(uint32_t id);
    void surface_description(uint32_t id, uint32_t description, bool locked);
    Result surface_method(Interface interface, uint32_t slot, const Args& args);
    Result clipper_method(uint32_t slot, const Args& args);
    uint32_t clipper_window(uint32_t clipper);
    PixelRect clip_region(uint32_t clipper);
    static PixelRect rectangle(const Memory& memory, uint32_t address, PixelRect whole);

    // The copies of a surface kept in step: the renderer surface made on first need, read back only
    // when the GPU copy is newer, written rectangles uploaded, blits kept on the GPU where they can.
    void ensure_gpu(uint32_t id);
    void sync_surface(uint32_t id);
    void upload_surface(uint32_t id, PixelRect rect);
    void revert_texture(uint32_t id);
    // The texture path's view of the surfaces (see TextureSurfaces).
    TextureSurfaceFields texture_fields(uint32_t id) override;
    void upload_whole(uint32_t id) override;
    void show_replacement(uint32_t id, uint32_t scale, std::shared_ptr<const TextureReplacement> picture,
                          bool opaque) override;
    bool gpu_blit(uint32_t destination, PixelRect destination_rect, uint32_t source, PixelRect source_rect,
                  uint32_t clipper);
    // A present: a CPU write to the primary ("unlock", "release-dc", "blt-cpu") shows it in its
    // window; any other surface returns at once.
    void present_surface(uint32_t id, const char* reason);

    // The geometry of one present's picture in its window; empty = off.
    struct Inset {
        bool on = false;
        InsetView view;
        PresentBackdrop backdrop;
        int32_t side = 0; // width of each side panel of the game's layout, 0 = none
        uint32_t window_width = 0;
        uint32_t window_height = 0;
    };
    // The once-per-present bookkeeping and statistics.
    void hd_present();
    void perf_log();
    // Reads the game's request from the inset word; whether the inset is shown at this present.
    bool next_inset();
    Inset inset_view(int32_t width, int32_t height) const;
    // The renderer call of a present, on the main thread; (x, y, width, height) is the window's rectangle.
    static void present_inset(Renderer& renderer, uint32_t surface, int32_t x, int32_t y, uint32_t width,
                              uint32_t height, const Inset& inset);
    // The steps of a present before and after its picture is posted to the window.
    Inset present_begin(uint32_t window);
    void present_end(const char* reason, const Inset& inset);
    void shown_inset(const Inset& inset);
    void trace_inset(const char* reason, const Inset& inset);

    // Wide menus: the side picture behind an inset (or the view widened for a canvas), the menu tiles
    // drawn from the wide picture, the widened water, and the game's full-screen fades followed on the
    // side picture.
    void menu_backdrops(std::shared_ptr<MenuBackdrops> pictures) { backdrops = std::move(pictures); }
    void inset_backdrop(uint32_t window, Inset& inset);
    bool backdrop_canvas(const Backdrop& backdrop) const;
    uint32_t backdrop_surface(uint32_t window, size_t index);
    // A draw that may be a full-screen fade: vertices as the game gave them.
    void shade_backdrop(const uint8_t* vertices, const FvfLayout& layout, uint32_t count, uint32_t width,
                        uint32_t height);
    void backdrop_substitute(uint32_t window, uint32_t texture, uint32_t set, DrawItem& item);
    uint32_t wide_water(uint32_t window, uint32_t texture, const BackdropTile& tile);
    // The width of each side panel of the HD size at a height of 768, 0 when not wider than 4:3.
    int32_t side_width() const;

    // The Direct3D 7 device and its draw path into the render target window's pending batch.
    uint32_t create_device(uint32_t ddraw7, uint32_t surface);
    uint32_t release_device(uint32_t device);
    void device_texture(uint32_t device, uint32_t stage, uint32_t surface);
    void device_texture_state(uint32_t device, uint32_t stage, uint32_t state, uint32_t value);
    Result device_method(uint32_t slot, const Args& args);
    static void render_state(RenderState& state, uint32_t number, uint32_t value);
    static uint32_t transform_index(uint64_t transform);

    // The movie streams' surfaces: made, kept, released and written through their alias objects.
    uint32_t movie_surface_create(uint32_t width, uint32_t height);
    void movie_surface_retain(uint32_t object);
    uint32_t movie_surface_release(uint32_t object);
    void movie_surface_write(uint32_t object, PixelRect rect, const uint32_t* source, uint64_t pitch);
    // Faults as the write would for its surface and rectangle; the surface id.
    uint32_t movie_surface_check(uint32_t object, PixelRect rect);

    // Called at every present; set by start-up after all binds.
    std::function<void(uint32_t)> present_hook;
    bool no_wait_retrace = false;
    uint32_t inset_word = 0;
    std::function<void(bool, const InsetView&)> inset_callback;
    std::function<void(const std::string&)> inset_trace;

    uint32_t last_texture = 0;
    // The ground mesh cache, made at bind unless DRAVEL_GROUND_MESH starts with "0".
    std::unique_ptr<GroundMesh> ground_mesh;

    Control& control;
    const Loader& loader;
    Menu* menu;
    WindowHost* host;
    PacingClock pacing;
    PacingClock pacing60;
    // Time as pacing sees it; tests put a clock of their own here.
    PacingTime pacing_time = steady_pacing_time();
    uint32_t vblank_caller = 0;
    uint32_t com_caller = 0;
    uint64_t com_calls = 0;
    uint32_t hd_width = 0;
    uint32_t hd_height = 0;
    uint32_t render_scale = 1;
    bool offscreen_written = false;
    uint64_t upload_serial = 0;
    uint64_t scaled_reads = 0;
    uint64_t scaled_uploads = 0;
    // The texture pack and the dump that start-up hands over, the replacements and their counters.
    TexturePath texture_path{*this, nullptr, nullptr};
    // The HD statistics: presents counted, and the counters at the last "DRAVEL_HD" line
    // (scaled_reads, scaled_uploads, replaced, deferred, rejected, reverted).
    uint64_t hd_presents = 0;
    std::array<uint64_t, 6> hd_snapshot{};
    std::unordered_map<uint32_t, Released> released;
    std::set<uint64_t> warned_scales;

    std::map<uint32_t, Adapter> adapters;
    std::map<uint32_t, Surface> surfaces;
    std::map<uint32_t, uint32_t> aliases; // IDirectDrawSurface object -> surface id
    std::map<uint32_t, Device> devices;
    DecodedVertices decoded;
    std::vector<uint16_t> indices;
    // GPU skinning, made by bind unless DRAVEL_GPU_SKIN starts with 0, and the last strided draw it
    // was offered.
    std::unique_ptr<GpuSkin> gpu_skin;
    GpuSkin::Draw skin_draw;
    uint32_t queued_state_device = 0;
    std::map<uint32_t, Clipper> clippers;
    // Draw statistics.
    uint64_t perf_draws = 0, draw_calls = 0, texture_changes = 0, state_changes = 0, inset_scenes = 0;
    // The presents and their statistics lines; start-up leaves the sink on standard error, tests put
    // their own sink and clocks (nanoseconds) here.
    uint64_t presents = 0;
    int32_t draw_stats_on = -1; // -1 not read yet, 0 off, 1 on
    int32_t perf_on = -1;
    uint64_t perf_frames = 0, perf_draws_start = 0, perf_cpu_start = 0, perf_time_start = 0;
    std::function<void(const std::string&)> stats_log;
    std::function<uint64_t()> perf_clock;
    std::function<uint64_t()> perf_cpu_clock;
    // The inset word protocol.
    bool inset_active = false;
    uint32_t inset_request = 0;
    uint64_t inset_traces = 0;
    bool inset_centred = false;
    bool inset_fresh = false;
    uint32_t inset_screen = 0;
    uint64_t current_backdrop = 0;
    // The wide menu pictures, shared with the window emulation; null outside HD mode. The texture path
    // holds them (it recognises the menu tiles at upload); the wide menus read them there.
    std::shared_ptr<MenuBackdrops>& backdrops = texture_path.backdrops;
    std::array<float, 4> backdrop_shade = {0, 0, 0, 1};
    ComCells cells;
    uint32_t max_texture_size = 0;

  private:
    // IDirectDraw7 and IDirect3D7.
    Result ddraw7_method(uint32_t slot, const Args& args);
    Result d3d7_method(uint32_t slot, const Args& args);
    uint32_t create_clipper(const Args& args);
    uint32_t enum_display_modes(const Args& args);
    uint32_t get_caps(const Args& args);
    uint32_t cooperative_level(const Args& args);
    uint32_t wait_for_vertical_blank(const Args& args);
    uint32_t enum_devices(const Args& args);
    uint32_t create_device_call(const Args& args);
    uint32_t enum_z_formats(const Args& args);

    // The device's methods.
    Device& device(uint32_t object);
    uint32_t enum_texture_formats(const Args& args);
    uint32_t set_render_target(Device& d, uint32_t surface, uint32_t flags);
    uint32_t clear(Device& d, const Args& args);
    uint32_t set_viewport(Device& d, uint32_t viewport);
    uint32_t draw(uint32_t object, uint32_t slot, const Args& args);
    // Posts the skinned draw's new mesh and retired meshes to the window's renderer.
    void post_skin_mesh(uint32_t window);

    // Surface methods.
    uint32_t surface_id(uint32_t object) const;
    uint32_t surface_query(uint32_t id, const Args& args);
    uint32_t add_attached(uint32_t id, uint32_t other);
    uint32_t get_attached(uint32_t id, const Args& args);
    uint32_t lock(uint32_t id, const Args& args);
    uint32_t unlock(uint32_t id, const Args& args);
    // A device context of the window system over the surface's guest pixels, and its release.
    uint32_t get_dc(uint32_t id, uint32_t out);
    uint32_t release_dc(uint32_t id, uint32_t hdc);
    uint32_t set_clipper(uint32_t id, uint32_t clipper);
    uint32_t blt(uint32_t id, const Args& args);
    uint32_t blt_fast(uint32_t id, const Args& args);
    uint32_t blit_cpu_tail(uint32_t id, PixelRect rect);
    uint32_t alias_of(uint32_t id);

    uint32_t new_object(Interface interface);
    void free_cell(uint32_t cell);
};

} // namespace dravel
