// Surfaces and clippers of the emulated DirectDraw: creation from the game's description, release,
// the IDirectDrawSurface7 methods (and the older interface's on an alias object), the clippers.
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/textures/texture_keys.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"
#include "user/core/menu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace dravel {

namespace {

// Keeps a record for each DirectDraw surface, with its pixels held in guest memory for the game
// and in a host image for CPU blits, beside the renderer's copy. create_surface checks the
// description and builds the record, surface_method sends the game's calls on by slot, and
// release_surface undoes it all at the last reference. Lock and GetDC hand out the guest pixels;
// Unlock and ReleaseDC bring them back, upload them and offer a present. Blits try the GPU first,
// else sync, work on the host image and finish in blit_cpu_tail. Writes to offscreen surfaces also
// raise offscreen_written, which the present uses to end an inset.
constexpr uint32_t description_size = 124;
constexpr uint32_t ddsd_caps = 0x1, ddsd_height = 0x2, ddsd_width = 0x4, ddsd_pixelformat = 0x1000;
constexpr uint32_t ddscaps_offscreenplain = 0x40, ddscaps_primarysurface = 0x200,
                   ddscaps_systemmemory = 0x800;
constexpr uint32_t ddscaps_texture = 0x1000, ddscaps_3ddevice = 0x2000, ddscaps_videomemory = 0x4000;
constexpr uint32_t ddscaps_visible = 0x8000, ddscaps_zbuffer = 0x20000, ddscaps_localvidmem = 0x10000000;
// What the game may ask for. The visible and local video memory bits are left out because
// create_surface adds them itself.
constexpr uint32_t accepted_caps = ddscaps_offscreenplain | ddscaps_primarysurface | ddscaps_systemmemory |
                                   ddscaps_texture | ddscaps_3ddevice | ddscaps_videomemory | ddscaps_zbuffer;
constexpr uint32_t ddscaps2_texturemanage = 0x10;
constexpr uint32_t ddpf_rgb = 0x40, ddpf_alphapixels = 0x1;
// Video memory granted to one adapter, in bytes: 256 MB.
constexpr uint32_t budget = 0x10000000;

constexpr uint32_t dderr_surfacealreadyattached = 0x8876019A;
constexpr uint32_t dderr_notfound = 0x887600FF;
constexpr uint32_t dderr_surfacebusy = 0x887601AE;
constexpr uint32_t e_invalidarg = 0x80070057;
constexpr uint32_t dderr_invalidrect = 0x88760096;
constexpr uint32_t dderr_notlocked = 0x88760248;

constexpr uint32_t ddlock_readonly = 0x10, ddlock_writeonly = 0x20, ddlock_discardcontents = 0x2000;
constexpr uint32_t ddlock_accepted = 0x7831;
constexpr uint32_t ddblt_colorfill = 0x400, ddblt_wait = 0x1000000, ddbltfast_wait = 0x10;
constexpr uint32_t ddbltfx_size = 100;

// The eight words of a DDPIXELFORMAT, compared as a whole: size, flags, four-character code, bits,
// stencil bits, depth mask, stencil mask and a last word of 0.
constexpr std::array<uint32_t, 8> depth16 = {32, 0x400, 0, 16, 0, 0xFFFF, 0, 0};
constexpr std::array<uint32_t, 8> depth24_stencil8 = {32, 0x4400, 0, 32, 8, 0xFFFFFF, 0xFF000000, 0};

constexpr PixelFormat colour_formats[] = {PixelFormat::X8R8G8B8, PixelFormat::A8R8G8B8, PixelFormat::R5G6B5,
                                          PixelFormat::A1R5G5B5, PixelFormat::A4R4G4B4};

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

uint32_t bytes_per_pixel(const PixelImage& image) {
    return describe(image.format).bits / 8;
}

PixelRect whole(const PixelImage& image) {
    return {0, 0, int32_t(image.width), int32_t(image.height)};
}

// Rectangles that do not meet give a result with right below left or bottom below top, so the
// caller must test for empty before using it.
PixelRect intersect(PixelRect a, PixelRect b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// Inside the surface: left and top from 0, right and bottom at most its size, not empty.
bool inside(PixelRect rect, const PixelImage& image) {
    return rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
           rect.right <= int32_t(image.width) && rect.bottom <= int32_t(image.height);
}

// Turns the fault of a bad guest address into false, so that the caller can raise a fault that
// names the operation. Null is refused without asking the memory.
bool readable(const Memory& memory, uint32_t address, uint32_t length) {
    if (address == 0) return false;
    try {
        memory.check(address, length, 1);
    } catch (const GuestFault&) {
        return false;
    }
    return true;
}

} // namespace

// A null address stands for the whole surface. Otherwise the four signed words are returned as
// read, unchecked: the caller must test them against the surface.
PixelRect DirectDraw::rectangle(const Memory& memory, uint32_t address, PixelRect whole_rect) {
    if (address == 0) return whole_rect;
    int32_t words[4];
    memory.read(address, words, sizeof words);
    return {words[0], words[1], words[2], words[3]};
}

// Maps an object of the older interface to the surface behind it. Any other value comes back
// unchanged, and surface() then decides whether it is valid.
uint32_t DirectDraw::surface_id(uint32_t object) const {
    auto alias = aliases.find(object);
    return alias == aliases.end() ? object : alias->second;
}

// Never returns a missing record: an unknown id raises a guest fault. The released map serves only
// to make the message say who freed the object and how many calls ago.
DirectDraw::Surface& DirectDraw::surface(uint32_t id) {
    auto found = surfaces.find(id);
    if (found != surfaces.end()) return found->second;
    char message[160];
    auto stale = released.find(id);
    if (stale != released.end())
        std::snprintf(message, sizeof message,
                      "released surface COM pointer %08x (call from %08x; released by the call from %08x, "
                      "%llu calls earlier)",
                      id, com_caller, stale->second.released_by,
                      static_cast<unsigned long long>(com_calls - stale->second.released_at));
    else
        std::snprintf(message, sizeof message, "invalid surface COM pointer %08x (call from %08x)", id,
                      com_caller);
    throw GuestFault(message);
}

// Returns the address of the new COM object, or 0 when the video memory budget is used up. A
// description outside the supported subset raises a guest fault instead.
uint32_t DirectDraw::create_surface(uint32_t ddraw7_object, uint32_t description) {
    Adapter& owner = adapter(ddraw7_object);
    Memory& memory = *control.memory;
    // The 124 bytes of DDSURFACEDESC2 as words: 1 holds the flags, 2 the height, 3 the width, 18
    // to 25 the pixel format, 26 and 27 the capabilities.
    uint32_t d[31];
    memory.read(description, d, sizeof d);
    const uint32_t flags = d[1], caps2 = d[27];
    uint32_t caps = d[26];
    const uint32_t* format_words = d + 18;
    if (d[0] != description_size || !(flags & ddsd_caps) ||
        (flags & ~(ddsd_caps | ddsd_height | ddsd_width | ddsd_pixelformat)) || (caps & ~accepted_caps) ||
        (caps2 & ~ddscaps2_texturemanage) || d[28] || d[29] || owner.hwnd == 0 || !menu || !host)
        throw GuestFault("unqualified color surface description or cooperative window");

    uint32_t width = d[3], height = d[2];
    const bool primary = caps & ddscaps_primarysurface;
    if (primary) {
        // The primary covers the display, so its size comes from the host and the game may not
        // give one.
        if (flags & (ddsd_height | ddsd_width)) throw GuestFault("unqualified explicit primary dimensions");
        const DisplaySize size = host->display_size();
        width = uint32_t(size.width);
        height = uint32_t(size.height);
        caps |= ddscaps_visible;
    } else if ((flags & (ddsd_height | ddsd_width)) != (ddsd_height | ddsd_width)) {
        throw GuestFault("missing color surface dimensions");
    }
    const uint32_t limit = texture_limit();
    if (width == 0 || height == 0 || width > limit || height > limit)
        throw GuestFault("color surface exceeds admitted renderer dimensions");

    // Used as it stands for a surface with no pixel format in its description, the primary among
    // them.
    PixelFormat format = PixelFormat::X8R8G8B8;
    RenderFormat render_format = RenderFormat::colour;
    std::array<uint32_t, 8> depth_format{};
    const bool zbuffer = caps & ddscaps_zbuffer;
    if (zbuffer) {
        if (!(flags & ddsd_pixelformat)) throw GuestFault("missing depth pixel format");
        std::copy(format_words, format_words + 8, depth_format.begin());
        if (depth_format == depth16) {
            render_format = RenderFormat::depth;
            // A depth surface has no colour format of its own; this one supplies the 16 bits a
            // pixel for the pitch and the budget. The depth and stencil format keeps the default
            // of 32 bits.
            format = PixelFormat::R5G6B5;
        } else if (depth_format == depth24_stencil8) {
            render_format = RenderFormat::depth_stencil;
        } else {
            throw GuestFault("unqualified depth format flags=" + hex(format_words[1]) +
                             " bits=" + hex(format_words[3]) + " stencil=" + hex(format_words[4]));
        }
    } else if (flags & ddsd_pixelformat) {
        bool matched = false;
        for (PixelFormat candidate : colour_formats) {
            const PixelFormatDescription f = describe(candidate);
            const uint32_t wanted_flags = ddpf_rgb | (f.alpha_mask ? ddpf_alphapixels : 0);
            // The words must all agree. An alpha mask calls for the alpha flag as well, so the
            // formats with and without alpha are not mistaken for each other.
            if (format_words[0] == 32 && format_words[1] == wanted_flags && format_words[2] == 0 &&
                format_words[3] == f.bits && format_words[4] == f.red_mask &&
                format_words[5] == f.green_mask && format_words[6] == f.blue_mask &&
                format_words[7] == f.alpha_mask) {
                format = candidate;
                matched = true;
                break;
            }
        }
        if (!matched) throw GuestFault("unqualified color surface pixel format");
    }

    const uint32_t bits = describe(format).bits;
    // Surfaces in system memory and managed textures cost nothing; the others count width by
    // height by bytes, without the pitch padding. 1024 x 768 at 32 bits takes 3145728 bytes.
    const bool counted = caps2 == 0 && !(caps & ddscaps_systemmemory);
    const uint64_t counted_bytes = counted ? uint64_t(width) * height * (bits / 8) : 0;
    // Compared with what is left and not by adding to bytes_in_use, a 32-bit count. This test
    // keeps that count within the budget, so the subtraction does not go below zero.
    if (counted_bytes > uint64_t(budget) - owner.bytes_in_use) {
        std::fprintf(stderr, "DDRAW_OUT_OF_MEMORY %ux%u used_mb=%u surfaces=%zu\n", width, height,
                     owner.bytes_in_use >> 20, surfaces.size());
        return 0;
    }

    // Rows are rounded up to 4 bytes: a width of 5 at 16 bits needs 10 bytes and gets a pitch of
    // 12.
    const uint32_t pitch = ((bits * width) / 8 + 3) & ~3u;
    Surface record;
    record.adapter = ddraw7_object;
    record.image = PixelImage{width, height, pitch, format, std::vector<uint8_t>(size_t(pitch) * height)};
    record.render_format = render_format;
    record.depth_format = depth_format;
    // These are the capabilities the game reads back: video memory is reported as local, and a
    // managed texture as also in system memory.
    record.caps =
        caps | ((caps & ddscaps_videomemory) ? ddscaps_localvidmem : 0) | (caps2 ? ddscaps_systemmemory : 0);
    record.caps2 = caps2;
    record.budget_bytes = uint32_t(counted_bytes);
    // Only surfaces that are rendered to or shown are enlarged: depth buffers, the primary and 3D
    // targets. Plain textures keep the scale of a fresh record.
    if (render_scale >= 2 && (zbuffer || primary || (caps & ddscaps_3ddevice))) {
        record.scale = render_scale_fit(width, height, render_scale, limit);
        const uint64_t size_key = uint64_t(width) << 32 | height;
        // Width and height packed into one key make the warning appear once for each size, however
        // many surfaces are made with it.
        if (record.scale != render_scale && warned_scales.insert(size_key).second)
            std::fprintf(stderr, "DRAVEL_RENDER_SCALE %ux%u at %u exceeds the GPU limit %u; using %u\n",
                         width, height, render_scale, limit, record.scale);
    }
    record.window = menu->native_window(owner.hwnd);

    // The guest's pixel block has the same pitch and size as the host image, so one offset serves
    // both.
    record.pixels = control.heap->allocate(pitch * height);
    uint32_t cell = 0;
    try {
        cell = new_object(surface7);
        surfaces.emplace(cell, std::move(record));
    } catch (...) {
        // Nothing is charged to the adapter until the record is stored, so a failure here has only
        // the two guest blocks to give back.
        free_cell(record.pixels);
        free_cell(cell);
        throw;
    }
    // The heap can hand out an address again. Dropping the old note keeps an address from being
    // listed as both live and released.
    released.erase(cell);
    owner.bytes_in_use += uint32_t(counted_bytes);
    // The surface holds a reference on its DirectDraw object, which release_surface gives back.
    ++owner.refcount;
    return cell;
}

// Returns the count that is left. Only at 0 are the renderer's copy, the DC, the guest blocks and
// the references on other objects given up.
uint32_t DirectDraw::release_surface(uint32_t id) {
    Surface& s = surface(id);
    const uint32_t count = --s.refcount;
    if (count != 0) return count;
    // The renderer surfaces go with the window once the host has stopped.
    if (s.on_gpu && host && host->running()) host->retire_surface(s.window, id);
    if (s.dc && menu) menu->release_surface_dc(s.dc);
    if (auto owner = adapters.find(s.adapter); owner != adapters.end())
        owner->second.bytes_in_use -= s.budget_bytes;
    free_cell(s.pixels);
    if (s.alias) {
        aliases.erase(s.alias);
        free_cell(s.alias);
    }
    free_cell(id);
    // Copied out first, because s is dangling once the map entry is erased.
    const uint32_t attached = s.attached, clipper_object = s.clipper, owner_object = s.adapter;
    surfaces.erase(id);
    texture_path.released(id);
    released[id] = Released{com_caller, com_calls};
    // Drops the reference that add_attached took. The lookups here skip an object that has already
    // gone, where surface() or clipper_method would raise a fault.
    if (attached && surfaces.count(attached)) release_surface(attached);
    if (clipper_object && clippers.count(clipper_object)) clipper_method(2, {clipper_object});
    // Slot 2 is Release. The owner goes last, since this may be the reference that kept it alive.
    if (adapters.count(owner_object)) unknown(2, {owner_object});
    return 0;
}

// The game must have put the size, 124, into the first word. The whole block is checked for
// writing before anything is stored.
void DirectDraw::surface_description(uint32_t id, uint32_t description, bool locked) {
    const Surface& s = surface(id);
    Memory& memory = *control.memory;
    if (memory.load32(description) != description_size) throw GuestFault("unqualified surface output layout");
    memory.check(description, description_size, 2);
    uint32_t d[31] = {};
    d[0] = description_size;
    // Both values mark capabilities, height, width, pitch and pixel format as valid; the locked
    // one adds 0x800 for the surface pointer.
    d[1] = locked ? 0x180F : 0x100F;
    d[2] = s.image.height;
    d[3] = s.image.width;
    d[4] = s.image.pitch;
    d[9] = locked ? s.pixels : 0;
    if (s.render_format != RenderFormat::colour) {
        std::copy(s.depth_format.begin(), s.depth_format.end(), d + 18);
    } else {
        const PixelFormatDescription f = describe(s.image.format);
        const uint32_t format_words[8] = {32,          ddpf_rgb | (f.alpha_mask ? ddpf_alphapixels : 0),
                                          0,           f.bits,
                                          f.red_mask,  f.green_mask,
                                          f.blue_mask, f.alpha_mask};
        std::copy(format_words, format_words + 8, d + 18);
    }
    d[26] = s.caps;
    d[27] = s.caps2;
    memory.write(description, d, sizeof d);
}

// Made on the first request and then reused, so a surface has one alias at most. The alias has no
// count of its own and is freed with the surface.
uint32_t DirectDraw::alias_of(uint32_t id) {
    Surface& s = surface(id);
    if (!s.alias) {
        s.alias = new_object(surface1);
        aliases[s.alias] = id;
    }
    return s.alias;
}

// The slot is the method's place in the COM table. An alias is resolved first, so both interfaces
// act on the same record and count.
Result DirectDraw::surface_method(Interface, uint32_t slot, const Args& args) {
    const uint32_t id = surface_id(uint32_t(args.at(0)));
    Surface& s = surface(id);
    switch (slot) {
    case 0:
        return {surface_query(id, args)};
    case 1:
        return {++s.refcount};
    case 2:
        return {release_surface(id)};
    case 3:
        return {add_attached(id, uint32_t(args.at(1)))};
    case 5:
        return {blt(id, args)};
    case 7:
        return {blt_fast(id, args)};
    case 12:
        return {get_attached(id, args)};
    case 17:
        return {get_dc(id, uint32_t(args.at(1)))};
    case 22:
        surface_description(id, uint32_t(args.at(1)), false);
        return {dd_ok};
    case 24:
        // Slot 24 is IsLost: a surface here is never reported lost, so the game has no cause to
        // restore it.
        return {dd_ok};
    case 25:
        return {lock(id, args)};
    case 26:
        return {release_dc(id, uint32_t(args.at(1)))};
    case 28:
        return {set_clipper(id, uint32_t(args.at(1)))};
    case 32:
        return {unlock(id, args)};
    default:
        throw GuestFault("unimplemented surface COM method");
    }
}

// A null result is stored for an unknown interface. For the alias too, the new reference is
// counted on the surface itself.
uint32_t DirectDraw::surface_query(uint32_t id, const Args& args) {
    Memory& memory = *control.memory;
    Guid iid{};
    memory.read(uint32_t(args.at(1)), iid.data(), iid.size());
    const uint32_t out = uint32_t(args.at(2));
    memory.check(out, 4, 2);
    uint32_t result = 0;
    if (iid == iid_idirectdrawsurface7 || iid == iid_iunknown)
        result = id;
    else if (iid == iid_idirectdrawsurface)
        result = alias_of(id);
    memory.store32(out, result);
    if (!result) return e_nointerface;
    ++surface(id).refcount;
    return dd_ok;
}

uint32_t DirectDraw::add_attached(uint32_t id, uint32_t other_object) {
    const uint32_t other = surface_id(other_object);
    Surface& s = surface(id);
    auto z = surfaces.find(other);
    // Only a depth surface of the same adapter and exact size can be attached, and only to a
    // colour surface.
    if (s.render_format != RenderFormat::colour || z == surfaces.end() ||
        z->second.render_format == RenderFormat::colour || z->second.adapter != s.adapter ||
        z->second.image.width != s.image.width || z->second.image.height != s.image.height)
        throw GuestFault("unqualified surface attachment");
    if (s.attached) return dderr_surfacealreadyattached;
    // Both must exist in the renderer before attach_depth can join them.
    ensure_gpu(id);
    ensure_gpu(other);
    host->render(s.window, [id, other](Renderer& renderer) { renderer.attach_depth(id, other); });
    s.attached = other;
    // Keeps the depth surface alive for as long as the colour surface holds it, even if the game
    // releases its own reference first.
    ++z->second.refcount;
    return dd_ok;
}

// The attached surface must have all the wanted capability bits but may have more. The reference
// added on success belongs to the caller.
uint32_t DirectDraw::get_attached(uint32_t id, const Args& args) {
    Memory& memory = *control.memory;
    uint32_t wanted[4];
    memory.read(uint32_t(args.at(1)), wanted, sizeof wanted);
    if (wanted[1] || wanted[2] || wanted[3]) throw GuestFault("unqualified attached-surface capabilities");
    const uint32_t out = uint32_t(args.at(2));
    memory.check(out, 4, 2);
    const Surface& s = surface(id);
    auto z = s.attached ? surfaces.find(s.attached) : surfaces.end();
    if (z == surfaces.end() || (z->second.caps & wanted[0]) != wanted[0]) {
        memory.store32(out, 0);
        return dderr_notfound;
    }
    memory.store32(out, s.attached);
    ++z->second.refcount;
    return dd_ok;
}

// Hands the game a pointer into guest memory. The rectangle and flags are remembered, as unlock
// decides from them what to copy and in which direction.
uint32_t DirectDraw::lock(uint32_t id, const Args& args) {
    Surface& s = surface(id);
    if (s.render_format != RenderFormat::colour) throw GuestFault("unqualified depth lock/readback");
    const uint32_t flags = uint32_t(args.at(3));
    if ((flags & ~ddlock_accepted) || args.at(4) != 0)
        throw GuestFault("unqualified surface lock flags or event");
    if ((flags & ddlock_readonly) && (flags & ddlock_writeonly)) return e_invalidarg;
    const PixelRect rect = rectangle(*control.memory, uint32_t(args.at(1)), whole(s.image));
    if (!inside(rect, s.image)) return dderr_invalidrect;
    // One lock at a time, whatever the rectangles; a DC that is out counts as a lock too.
    if (s.locked) return dderr_surfacebusy;
    // Skipped when the game says it will discard the contents; otherwise the surface is synced
    // before the game can read it.
    if (!(flags & ddlock_discardcontents)) sync_surface(id);
    const uint32_t description = uint32_t(args.at(2));
    surface_description(id, description, true);
    // Replaces the surface start written by surface_description, at word 9, with the first locked
    // pixel. At a pitch of 4096 and 32 bits, left 10 and top 2 give an offset of 8232.
    control.memory->store32(description + 36, s.pixels + uint32_t(rect.top) * s.image.pitch +
                                                  uint32_t(rect.left) * bytes_per_pixel(s.image));
    s.locked = true;
    s.lock_rect = rect;
    s.lock_flags = flags;
    return dd_ok;
}

// Copies only the locked rectangle, row by row, so guest writes outside it do not reach the host
// image or the screen through this call.
uint32_t DirectDraw::unlock(uint32_t id, const Args& args) {
    Surface& s = surface(id);
    // GetDC also sets locked but stores no rectangle, so this path would copy a stale one.
    if (s.dc) throw GuestFault("surface DC requires ReleaseDC");
    Memory& memory = *control.memory;
    if (args.at(1)) memory.check(uint32_t(args.at(1)), 16, 1);
    if (!s.locked) return dderr_notlocked;
    s.locked = false;
    const PixelRect rect = s.lock_rect;
    const uint32_t bpp = bytes_per_pixel(s.image);
    const uint32_t row_bytes = uint32_t(rect.right - rect.left) * bpp;
    const bool read_only = s.lock_flags & ddlock_readonly;
    for (int32_t row = rect.top; row < rect.bottom; ++row) {
        const uint32_t offset = uint32_t(row) * s.image.pitch + uint32_t(rect.left) * bpp;
        // After a read-only lock the copy runs the other way: the host image is written over the
        // guest pixels, which undoes anything the game wrote, and nothing is uploaded or
        // presented.
        if (read_only)
            memory.write(s.pixels + offset, s.image.bytes.data() + offset, row_bytes);
        else
            memory.read(s.pixels + offset, s.image.bytes.data() + offset, row_bytes);
    }
    if (read_only) return dd_ok;
    // Textures and the primary do not count here: loading a texture must not end the inset, and
    // the primary is its target.
    if (!(s.caps & (ddscaps_texture | ddscaps_primarysurface))) offscreen_written = true;
    // A whole texture unlocked while the texture pack, the dump or the menu pictures are present goes
    // the texture path: it may show a replacement in place of the game's pixels.
    if ((s.caps & ddscaps_texture) && texture_path.active() && rect.left == 0 && rect.top == 0 &&
        rect.right == int32_t(s.image.width) && rect.bottom == int32_t(s.image.height)) {
        texture_path.unlock(id);
        return dd_ok;
    }
    upload_surface(id, rect);
    // Acts on the primary only; for another surface the call returns at once.
    present_surface(id, "unlock");
    return dd_ok;
}

// The DC draws straight into the guest pixels at the surface's own pitch. It is limited to one
// format, and the output address is checked before the DC is made, so a bad pointer leaves none
// behind.
uint32_t DirectDraw::get_dc(uint32_t id, uint32_t out) {
    Surface& s = surface(id);
    if (s.render_format != RenderFormat::colour || s.image.format != PixelFormat::X8R8G8B8)
        throw GuestFault("unqualified surface DC pixel format");
    if (s.locked) return dderr_surfacebusy;
    control.memory->check(out, 4, page_write);
    if (!menu) throw GuestFault("surface DC requires the window system");
    sync_surface(id);
    s.dc = menu->surface_dc(s.pixels, s.image.width, s.image.height, s.image.pitch);
    control.memory->store32(out, s.dc);
    // Blocks locks, blits and a second DC until release_dc, which clears it.
    s.locked = true;
    return dd_ok;
}

uint32_t DirectDraw::release_dc(uint32_t id, uint32_t hdc) {
    Surface& s = surface(id);
    if (!s.dc || hdc != s.dc) throw GuestFault("invalid surface DC release");
    if (!(s.caps & ddscaps_primarysurface)) offscreen_written = true;
    menu->release_surface_dc(s.dc);
    s.dc = 0;
    s.locked = false;
    // Drawing through a DC leaves no rectangle to go by, so the whole surface is read back and
    // uploaded.
    control.memory->read(s.pixels, s.image.bytes.data(), s.image.bytes.size());
    upload_whole(id);
    present_surface(id, "release-dc");
    return dd_ok;
}

// Null takes the clipper off. Setting the same one again changes no counts; for a new one the
// reference is taken before the old clipper's is dropped.
uint32_t DirectDraw::set_clipper(uint32_t id, uint32_t clipper_object) {
    Surface& s = surface(id);
    if (clipper_object == s.clipper) return dd_ok;
    if (clipper_object) {
        auto found = clippers.find(clipper_object);
        if (found == clippers.end()) throw GuestFault("invalid or released clipper COM pointer");
        ++found->second.refcount;
    }
    const uint32_t old = s.clipper;
    s.clipper = clipper_object;
    if (old) clipper_method(2, {old});
    return dd_ok;
}

// Handles a colour fill or a copy, with the wait flag accepted and ignored. Locked surfaces answer
// busy; operations outside this subset raise a guest fault.
uint32_t DirectDraw::blt(uint32_t id, const Args& args) {
    Surface& destination = surface(id);
    if (destination.render_format != RenderFormat::colour) throw GuestFault("unqualified depth blit");
    if (destination.locked) return dderr_surfacebusy;
    if (!(destination.caps & ddscaps_primarysurface)) offscreen_written = true;
    Memory& memory = *control.memory;
    const uint32_t source_object = uint32_t(args.at(2)), source_rect_address = uint32_t(args.at(3));
    const uint32_t flags = uint32_t(args.at(4)), fx = uint32_t(args.at(5));
    // The clip is asked for only once the call has passed its own checks: a busy source answers
    // DDERR_SURFACEBUSY whatever the clipper, and a call outside the subset is named for itself.
    auto clip = [this, &destination] {
        return destination.clipper ? clip_region(destination.clipper) : whole(destination.image);
    };
    if (flags & ddblt_colorfill) {
        if (source_object || source_rect_address || (flags & ~(ddblt_colorfill | ddblt_wait)) ||
            !readable(memory, fx, ddbltfx_size) || memory.load32(fx) != ddbltfx_size)
            throw GuestFault("unqualified surface color-fill operation");
        const PixelRect rect = rectangle(memory, uint32_t(args.at(1)), whole(destination.image));
        sync_surface(id);
        const PixelRect area = intersect(rect, clip());
        // A rectangle wholly outside the clip (a window moved off it) fills nothing.
        if (area.empty()) return dd_ok;
        // The fill colour is the word at offset 80 of DDBLTFX, passed on as the game gave it.
        fill(destination.image, area, memory.load32(fx + 80));
        return blit_cpu_tail(id, rect);
    }
    if ((flags & ~ddblt_wait) || source_object == 0 || fx != 0)
        throw GuestFault("unqualified surface copy operation");
    const uint32_t source_id = surface_id(source_object);
    Surface& source = surface(source_id);
    if (source.render_format != RenderFormat::colour) throw GuestFault("unqualified depth blit source");
    if (source.locked) return dderr_surfacebusy;
    const PixelRect destination_rect = rectangle(memory, uint32_t(args.at(1)), whole(destination.image));
    const PixelRect source_rect = rectangle(memory, source_rect_address, whole(source.image));
    // If the GPU takes the copy, the CPU path is skipped. The clipper is passed as an object, so
    // the clip region is not worked out here.
    if (gpu_blit(id, destination_rect, source_id, source_rect, destination.clipper)) return dd_ok;
    // Both surfaces are synced before the CPU copy: the source because it is read, the destination
    // because blit_cpu_tail writes its whole image back to guest memory.
    sync_surface(id);
    sync_surface(source_id);
    blit(destination.image, destination_rect, source.image, source_rect, clip());
    return blit_cpu_tail(id, destination_rect);
}

// Copies without scaling to a position, so the target size is that of the source rectangle. Unlike
// blt it refuses a clipper and faults when the target leaves the surface.
uint32_t DirectDraw::blt_fast(uint32_t id, const Args& args) {
    Surface& destination = surface(id);
    if (destination.render_format != RenderFormat::colour) throw GuestFault("unqualified depth blit");
    if (destination.locked) return dderr_surfacebusy;
    if (!(destination.caps & ddscaps_primarysurface)) offscreen_written = true;
    if (destination.clipper) throw GuestFault("unqualified BltFast with clipper");
    if (args.at(5) & ~uint64_t(ddbltfast_wait)) throw GuestFault("unqualified BltFast flags");
    const uint32_t source_object = uint32_t(args.at(3));
    if (source_object == 0) throw GuestFault("unqualified surface copy operation");
    const uint32_t source_id = surface_id(source_object);
    Surface& source = surface(source_id);
    if (source.render_format != RenderFormat::colour) throw GuestFault("unqualified depth blit source");
    if (source.locked) return dderr_surfacebusy;
    const PixelRect source_rect = rectangle(*control.memory, uint32_t(args.at(4)), whole(source.image));
    // Guest words summed in 64 bits: a position near 2^32 must not wrap into the surface.
    const uint64_t x = uint32_t(args.at(1)), y = uint32_t(args.at(2));
    const int64_t width = int64_t(source_rect.right) - source_rect.left;
    const int64_t height = int64_t(source_rect.bottom) - source_rect.top;
    // A reversed or empty source rectangle gives a width or height below 1 and is refused before
    // the cast to unsigned. Past this test the target fits in signed 32-bit coordinates.
    if (width < 1 || height < 1 || x + uint64_t(width) > destination.image.width ||
        y + uint64_t(height) > destination.image.height)
        throw GuestFault("unqualified BltFast destination rectangle");
    const PixelRect destination_rect{int32_t(x), int32_t(y), int32_t(x + uint64_t(width)),
                                     int32_t(y + uint64_t(height))};
    if (gpu_blit(id, destination_rect, source_id, source_rect, 0)) return dd_ok;
    sync_surface(id);
    sync_surface(source_id);
    blit(destination.image, destination_rect, source.image, source_rect, whole(destination.image));
    return blit_cpu_tail(id, destination_rect);
}

// Ends a CPU blit: the whole host image goes back to guest memory so that the two agree, while
// only the rectangle is uploaded. It must follow the change to the image, since the present shows
// what was uploaded.
uint32_t DirectDraw::blit_cpu_tail(uint32_t id, PixelRect rect) {
    Surface& s = surface(id);
    control.memory->write(s.pixels, s.image.bytes.data(), s.image.bytes.size());
    upload_surface(id, rect);
    present_surface(id, "blt-cpu");
    return dd_ok;
}

// Serves the game's calls and also the file's own: set_clipper and release_surface drop their
// references through slot 2.
Result DirectDraw::clipper_method(uint32_t slot, const Args& args) {
    const uint32_t object = uint32_t(args.at(0));
    auto found = clippers.find(object);
    if (found == clippers.end()) throw GuestFault("invalid or released clipper COM pointer");
    Clipper& c = found->second;
    switch (slot) {
    case 1:
        return {++c.refcount};
    case 2: {
        // Kept in a local because the record c is gone after the erase, and the count is still to
        // be returned.
        const uint32_t count = --c.refcount;
        if (count == 0) {
            free_cell(object);
            clippers.erase(found);
        }
        return {count};
    }
    case 4:
        control.memory->store32(uint32_t(args.at(1)), c.hwnd);
        return {dd_ok};
    case 8: {
        if (args.at(1) != 0) throw GuestFault("unqualified clipper window flags");
        const uint32_t hwnd = uint32_t(args.at(2));
        if (hwnd) {
            if (!menu) throw GuestFault("cooperative level requires the SDL window host");
            // The result is not kept; clipper_window looks the window up again when a blit needs
            // it.
            menu->native_window(hwnd);
        }
        c.hwnd = hwnd;
        return {dd_ok};
    }
    default:
        throw GuestFault("unimplemented clipper COM method");
    }
}

// A clipper without a window has no region to give, so using one for a blit is a fault and not an
// unclipped copy.
uint32_t DirectDraw::clipper_window(uint32_t clipper_object) {
    auto found = clippers.find(clipper_object);
    if (found == clippers.end()) throw GuestFault("invalid or released clipper COM pointer");
    if (found->second.hwnd == 0 || !menu) throw GuestFault("clipper has no qualified window region");
    return menu->native_window(found->second.hwnd);
}

// The region is the window's rectangle at this moment, asked for anew at each blit so that a moved
// window clips rightly. A window at 100, 50 of 1024 x 768 gives 100, 50, 1124, 818.
PixelRect DirectDraw::clip_region(uint32_t clipper_object) {
    const uint32_t window = clipper_window(clipper_object);
    if (!host) throw GuestFault("DirectDraw requires the SDL host");
    const WindowState state = host->window_state(window);
    return {state.x, state.y, state.x + state.width, state.y + state.height};
}

} // namespace dravel
