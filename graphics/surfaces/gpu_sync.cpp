// The three copies of a surface kept in step: the renderer surface is made the first time something
// needs it, CPU-written rectangles are uploaded (converted on the host thread) right after the
// write, GPU content is read back only when the game is about to look at it, and a blit between
// surfaces whose newest content is on the GPU stays there.
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace dravel {

namespace {

// A surface's pixels live in its CPU image, in guest memory and on the renderer, and this code
// moves them between the three. CPU writes go through upload_surface, which posts a task to the
// host; sync_surface goes the other way and waits for the pixels. The flag gpu_newer says the
// renderer holds the newest content, and on_gpu that its surface has been created or that the task
// creating it is posted. Posted tasks carry copies of what they need and rely on running in the
// order they were posted. A missing host raises a GuestFault here before anything is posted.
WindowHost& require(WindowHost* host) {
    if (!host) throw GuestFault("DirectDraw requires the SDL host");
    return *host;
}

} // namespace

// Does nothing for a surface that is already there. Only colour surfaces send their pixels along;
// others are created without an upload.
void DirectDraw::ensure_gpu(uint32_t id) {
    Surface& s = surface(id);
    if (s.on_gpu) return;
    const bool colour = s.render_format == RenderFormat::colour;
    // The pixels are converted now, as the game may change the image before the task runs; the
    // shared pointer keeps them alive until then.
    auto rgba = std::make_shared<std::vector<uint8_t>>(colour ? unpack(s.image) : std::vector<uint8_t>{});
    require(host).render_posted(s.window,
                                [id, width = s.image.width, height = s.image.height, format = s.render_format,
                                 scale = s.scale, colour, rgba](Renderer& renderer) {
                                    renderer.create_surface(id, width, height, format, scale);
                                    if (colour) renderer.upload(id, *rgba, 0, 0, 0, 0);
                                });
    // Set at posting, not at completion: later tasks may use the surface because the creating task
    // is ahead of them.
    s.on_gpu = true;
}

void DirectDraw::sync_surface(uint32_t id) {
    Surface& s = surface(id);
    if (!s.gpu_newer) return;
    if (s.scale >= 2) ++scaled_reads;
    std::vector<uint8_t> rgba;
    // This call must wait for the host, as the task fills a local vector that is used right after
    // it.
    require(host).render(s.window, [&rgba, id](Renderer& renderer) { rgba = renderer.read(id); });
    pack(s.image, rgba);
    // The image and guest memory are both refreshed. The flag is cleared last, so a fault on the
    // way leaves the renderer marked as the newest copy.
    control.memory->write(s.pixels, s.image.bytes.data(), s.image.bytes.size());
    s.gpu_newer = false;
}

// The rectangle is first cut to the surface: left -5 and right 10 become 0 and 10. If nothing is
// left, the surface keeps its serial and hash.
void DirectDraw::upload_surface(uint32_t id, PixelRect rect) {
    Surface& s = surface(id);
    rect.left = std::max(rect.left, 0);
    rect.top = std::max(rect.top, 0);
    rect.right = std::min(rect.right, int32_t(s.image.width));
    rect.bottom = std::min(rect.bottom, int32_t(s.image.height));
    if (rect.empty()) return;
    // The new serial marks changed content, and the hash and tile found for the old content are
    // dropped.
    s.upload_serial = ++upload_serial;
    s.hash = 0;
    s.tile = nullptr;
    // Creation uploads the whole image, which already includes this rectangle. A replaced texture
    // likewise goes back to its full own image, since a part cannot be written into a picture of
    // another scale.
    if (!s.on_gpu) return ensure_gpu(id);
    if (s.replacement_scale) return revert_texture(id);
    if (s.scale >= 2) ++scaled_uploads;
    const uint32_t bpp = describe(s.image.format).bits / 8;
    const uint32_t width = uint32_t(rect.right - rect.left), height = uint32_t(rect.bottom - rect.top);
    // A tightly packed copy of the rectangle, so the task does not read an image the game may be
    // writing. For 10 by 10 pixels of 32 bits the pitch is 40 bytes and the copy 400.
    auto part = std::make_shared<PixelImage>(PixelImage{width, height, width * bpp, s.image.format,
                                                        std::vector<uint8_t>(size_t(width) * bpp * height)});
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(part->bytes.data() + size_t(row) * width * bpp,
                    s.image.bytes.data() + size_t(rect.top + row) * s.image.pitch + size_t(rect.left) * bpp,
                    size_t(width) * bpp);
    require(host).render_posted(
        s.window, [id, part, x = uint32_t(rect.left), y = uint32_t(rect.top)](Renderer& renderer) {
            renderer.upload(id, unpack(*part), x, y, part->width, part->height);
        });
}

// Puts the surface's own pixels back at scale 1. A replacement_scale of 0 means no replacement is
// shown, and the call then does nothing.
void DirectDraw::revert_texture(uint32_t id) {
    Surface& s = surface(id);
    if (!s.replacement_scale) return;
    auto rgba = std::make_shared<std::vector<uint8_t>>(unpack(s.image));
    require(host).render_posted(s.window, [id, rgba](Renderer& renderer) { renderer.replace(id, 1, *rgba); });
    s.replacement_scale = 0;
    texture_path.reverted();
}

// An unknown id gives empty fields, not a fault. The pointers lead into the stored surface and
// must not be kept past its removal.
TextureSurfaceFields DirectDraw::texture_fields(uint32_t id) {
    auto found = surfaces.find(id);
    if (found == surfaces.end()) return {};
    Surface& s = found->second;
    return {&s.image, &s.hash, &s.upload_serial, &s.replacement_scale, &s.tile};
}

void DirectDraw::upload_whole(uint32_t id) {
    const Surface& s = surface(id);
    upload_surface(id, PixelRect{0, 0, int32_t(s.image.width), int32_t(s.image.height)});
}

// When the renderer has no surface yet, it is created without the surface's own pixels, as the
// picture fills it at once. `create` is captured before on_gpu is set below. replacement_scale is
// not set here, and revert_texture does nothing while it is 0.
void DirectDraw::show_replacement(uint32_t id, uint32_t scale,
                                  std::shared_ptr<const TextureReplacement> picture, bool opaque) {
    Surface& s = surface(id);
    require(host).render_posted(s.window, [id, scale, picture = std::move(picture), opaque,
                                           create = !s.on_gpu, width = s.image.width, height = s.image.height,
                                           format = s.render_format](Renderer& renderer) {
        if (create) renderer.create_surface(id, width, height, format, 1);
        renderer.replace(id, scale, replacement_bytes(*picture, opaque));
    });
    s.on_gpu = true;
}

bool DirectDraw::gpu_blit(uint32_t destination, PixelRect dr, uint32_t source, PixelRect sr,
                          uint32_t clipper) {
    Surface& d = surface(destination);
    const Surface& s = surface(source);
    const bool argb32 = d.image.format == PixelFormat::X8R8G8B8 || d.image.format == PixelFormat::A8R8G8B8;
    // The copy stays on the renderer only for equal 32-bit formats in one window, without scaling,
    // and with the source rectangle fully inside its surface. The destination may stick out, as
    // the task cuts it. Refusal comes before any change, so the caller can still blit another way.
    if (!s.on_gpu || source == destination || !s.gpu_newer || s.window != d.window || !argb32 ||
        s.image.format != d.image.format || dr.empty() || sr.left < 0 || sr.top < 0 || sr.empty() ||
        sr.right > int32_t(s.image.width) || sr.bottom > int32_t(s.image.height) ||
        dr.right - dr.left != sr.right - sr.left || dr.bottom - dr.top != sr.bottom - sr.top)
        return false;
    const uint32_t clip_window = clipper ? clipper_window(clipper) : 0;
    // Both steps post their tasks ahead of the copy, so the copy lands on an existing surface that
    // shows its own pixels.
    ensure_gpu(destination);
    revert_texture(destination);
    d.upload_serial = ++upload_serial;
    d.hash = 0;
    d.tile = nullptr;
    // A blit onto the primary is a present: its steps come around the copy, which the posted task
    // follows with the picture.
    const bool present = d.caps & 0x200;
    const uint32_t window = d.window;
    const Inset inset = present ? present_begin(window) : Inset{};
    WindowHost* window_host = host;
    window_host->render_posted(
        window,
        [window_host, window, present, inset, destination, source, dr, sr, clip_window, width = d.image.width,
         height = d.image.height, opaque = d.image.format == PixelFormat::X8R8G8B8](Renderer& renderer) {
            PixelRect area{std::max(dr.left, 0), std::max(dr.top, 0), std::min(dr.right, int32_t(width)),
                           std::min(dr.bottom, int32_t(height))};
            if (clip_window) {
                // The window is looked up when the task runs, so the clip follows its position at
                // the moment of the copy.
                const WindowState state = window_host->host_window_state(clip_window);
                area = {std::max(area.left, state.x), std::max(area.top, state.y),
                        std::min(area.right, state.x + state.width),
                        std::min(area.bottom, state.y + state.height)};
            }
            // The source start moves with the cut: for dr.left -8 and sr.left 0 the area begins at
            // 0 and the source at 8.
            if (!area.empty())
                renderer.copy(destination, area.left, area.top, source, sr.left + (area.left - dr.left),
                              sr.top + (area.top - dr.top), uint32_t(area.right - area.left),
                              uint32_t(area.bottom - area.top), opaque);
            if (!present) return;
            const WindowState state = window_host->host_window_state(window);
            // A negative size would turn into a huge unsigned number, so it is held at 0.
            present_inset(renderer, destination, state.x, state.y, uint32_t(std::max(state.width, 0)),
                          uint32_t(std::max(state.height, 0)), inset);
        });
    // From here the CPU copies are out of date until sync_surface reads the pixels back.
    surface(destination).gpu_newer = true;
    if (present) present_end("blt-gpu", inset);
    return true;
}

uint32_t DirectDraw::movie_surface_create(uint32_t width, uint32_t height) {
    if (adapters.empty()) throw GuestFault("movie surface requires a DirectDraw adapter");
    Memory& memory = *control.memory;
    const uint32_t description = control.heap->allocate(124);
    uint32_t id = 0;
    try {
        memory.store32(description, 124);
        // The value 7 marks the caps, height and width as given. No pixel format is named, so
        // movie_surface_check tests the one the surface got.
        memory.store32(description + 4, 7);
        memory.store32(description + 8, height);
        memory.store32(description + 12, width);
        memory.store32(description + 104, 0x840);
        id = create_surface(adapters.begin()->first, description);
    } catch (...) {
        // The description is guest heap memory and must be freed on the failing path too, before
        // the fault goes on.
        free_cell(description);
        throw;
    }
    free_cell(description);
    // Callers get the guest object, not the id; the other movie functions turn it back with
    // surface_id.
    return alias_of(id);
}

void DirectDraw::movie_surface_retain(uint32_t object) {
    ++surface(surface_id(object)).refcount;
}

uint32_t DirectDraw::movie_surface_release(uint32_t object) {
    return release_surface(surface_id(object));
}

// Returns the surface id or raises a fault, and changes nothing itself. The right and bottom edges
// are exclusive, so right may equal the width, but an empty rectangle is refused.
uint32_t DirectDraw::movie_surface_check(uint32_t object, PixelRect rect) {
    const uint32_t id = surface_id(object);
    const Surface& s = surface(id);
    if (s.render_format != RenderFormat::colour ||
        (s.image.format != PixelFormat::X8R8G8B8 && s.image.format != PixelFormat::A8R8G8B8))
        throw GuestFault("unqualified movie surface pixel format");
    if (s.locked) throw GuestFault("movie frame for a locked surface");
    if (!(rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
          rect.right <= int32_t(s.image.width) && rect.bottom <= int32_t(s.image.height)))
        throw GuestFault("movie sample rectangle outside its surface");
    return id;
}

void DirectDraw::movie_surface_write(uint32_t object, PixelRect rect, const uint32_t* source,
                                     uint64_t pitch) {
    const uint32_t id = movie_surface_check(object, rect);
    Surface& s = surface(id);
    offscreen_written = true;
    // Needed before a partial write: if the renderer is newer, the rest of the image is stale, and
    // a later read back would overwrite the new rows.
    sync_surface(id);
    const uint32_t row_bytes = uint32_t(rect.right - rect.left) * 4;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(source);
    // `source` points at 32-bit pixels, but the pitch is in bytes, hence the byte pointer.
    for (int32_t row = rect.top; row < rect.bottom; ++row, from += pitch) {
        // For left 10, top 2 and a pitch of 2560 the first offset is 2 * 2560 + 40 = 5160. The
        // same offset serves the image and guest memory, which share one layout.
        const uint32_t offset = uint32_t(row) * s.image.pitch + uint32_t(rect.left) * 4;
        std::memcpy(s.image.bytes.data() + offset, from, row_bytes);
        control.memory->write(s.pixels + offset, from, row_bytes);
    }
    upload_surface(id, rect);
}

} // namespace dravel
