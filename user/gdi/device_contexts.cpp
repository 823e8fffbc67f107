// Device contexts and bitmaps over guest pixels: memory DCs holding a selected 24-bit bitmap, DCs on
// DirectDraw surfaces, window DCs without pixels, BitBlt between them in guest memory, and
// LoadImageA of 24-bit bitmaps from the images' resources and from files.
#include "user/core/menu.h"

#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

namespace {

// Guest handles index tables of DCs and bitmaps, and the drawing works on the guest pixels those
// entries point to. A picture usually enters through load_image, which puts its pixels in a guest
// heap block; select_object ties it to a memory DC, and bit_blt copies it row by row to another
// DC, such as one made by surface_dc. The bitmap's entry owns the pixels until delete_object frees
// them, and a DC only borrows them, so a selected bitmap cannot be deleted. Requests outside the
// supported cases throw GuestFault, while a busy object just gives 0.
constexpr uint32_t srccopy = 0xCC0020;
constexpr uint32_t lr_createdibsection = 0x2000, lr_loadfromfile = 0x0010;
constexpr uint32_t error_file_not_found = 2, error_access_denied = 5;
constexpr uint32_t error_resource_name_not_found = 1814;
constexpr uint32_t executable_base = 0x00400000;

// Copies bytewise because offsets need not be aligned: load_image reads at offset 10 of a file.
// There is no bounds check, so the caller must first make sure that four bytes are there.
uint32_t u32_at(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Low byte first; the caller checks the bounds, as for u32_at.
uint16_t u16_at(const std::vector<uint8_t>& bytes, uint64_t at) {
    return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

// The guest address of row n of a DC counted from the top.
uint32_t row_address(const Menu::DeviceContext& dc, int64_t n) {
    // Bottom-up blocks store the last row first: with a height of 768, row 0 is stored row 767 and
    // row 767 is stored row 0.
    const int64_t stored = dc.top_down ? n : dc.height - 1 - n;
    return uint32_t(dc.pixels + uint64_t(stored) * uint32_t(dc.pitch));
}

} // namespace

// The caller supplies the fault text, so that each operation reports a bad handle in its own
// words. The reference is good only until that DC's entry is erased.
Menu::DeviceContext& Menu::dc(uint32_t hdc, const char* missing) {
    auto it = device_contexts.find(hdc);
    if (it == device_contexts.end()) throw GuestFault(missing);
    return it->second;
}

// Wraps pixels the caller keeps owning, as 32-bit rows. The whole extent is checked up front in 64
// bits, so a large pitch times height cannot wrap to a small size and pass.
uint32_t Menu::surface_dc(uint32_t pixels, uint32_t width, uint32_t height, uint32_t pitch) {
    memory().check(pixels, uint64_t(pitch) * height, page_read | page_write);
    DeviceContext context;
    context.width = int32_t(width);
    context.height = int32_t(height);
    context.pitch = int32_t(pitch);
    context.bpp = 32;
    context.pixels = pixels;
    const uint32_t hdc = next_dc++;
    device_contexts.emplace(hdc, context);
    return hdc;
}

// Drops only the record; the surface's pixels are left alone. Memory DCs must go through
// delete_dc, which frees their default block, and window DCs through release_dc.
void Menu::release_surface_dc(uint32_t hdc) {
    auto it = device_contexts.find(hdc);
    if (it == device_contexts.end() || it->second.memory_dc || it->second.window != 0)
        throw GuestFault("invalid surface DC");
    device_contexts.erase(it);
}

// The source DC is only checked for existence, and nothing is taken over from it. The new DC
// starts on its own 1 x 1, 1-bit block, a format bit_blt refuses, so a bitmap has to be selected
// before it can take part in a blit.
uint32_t Menu::create_compatible_dc(uint32_t hdc) {
    if (hdc != 0 && !device_contexts.count(hdc)) throw GuestFault("invalid compatible DC source");
    DeviceContext context;
    context.width = context.height = 1;
    context.pitch = 4;
    context.bpp = 1;
    context.default_bits = context.pixels = control->heap->allocate_small(4);
    context.memory_dc = true;
    const uint32_t handle = next_dc++;
    device_contexts.emplace(handle, context);
    return handle;
}

// A window DC gets no pixels or size here: it can carry a font, colours and a background mode, but
// bit_blt and bitmap selection refuse it.
uint32_t Menu::get_dc(uint32_t hwnd) {
    if (hwnd == 0 || !find(hwnd)) throw GuestFault("unqualified GetDC window");
    DeviceContext context;
    context.bpp = 32;
    context.window = hwnd;
    const uint32_t handle = next_dc++;
    device_contexts.emplace(handle, context);
    return handle;
}

uint32_t Menu::release_dc(uint32_t hwnd, uint32_t hdc) {
    // Memory and surface DCs have window 0, so without the separate zero test a release with hwnd
    // 0 would match them.
    auto it = device_contexts.find(hdc);
    if (it == device_contexts.end() || it->second.window == 0 || it->second.window != hwnd)
        throw GuestFault("invalid window DC release");
    device_contexts.erase(it);
    return 1;
}

uint32_t Menu::delete_dc(uint32_t hdc) {
    auto it = device_contexts.find(hdc);
    if (it == device_contexts.end() || !it->second.memory_dc)
        throw GuestFault("invalid or non-memory DC deletion");
    // Ends the selection so that the bitmap can be selected elsewhere or deleted; the bitmap
    // itself survives.
    bitmap_selections.erase(it->second.bitmap);
    // Frees default_bits and not pixels, since pixels may point into a selected bitmap's block,
    // which delete_object frees.
    control->heap->free(it->second.default_bits);
    device_contexts.erase(it);
    return 1;
}

// Returns the handle that was selected before, so the caller can put it back later. A null object
// changes nothing and gives 0.
uint32_t Menu::select_object(uint32_t hdc, uint32_t object) {
    DeviceContext& context = dc(hdc, "invalid object selection DC");
    if (object == 0) return 0;
    if (object == default_bitmap_handle || bitmaps.count(object)) {
        if (!context.memory_dc) throw GuestFault("unqualified surface DC bitmap replacement");
        // A bitmap belongs to at most one DC at a time, so one held by another DC gives 0;
        // selecting it again into the same DC is allowed. The default bitmap is never entered in
        // bitmap_selections, so many DCs can hold it at once.
        if (auto held = bitmap_selections.find(object);
            held != bitmap_selections.end() && held->second != hdc)
            return 0;
        const uint32_t previous = context.bitmap;
        // Must come before the new entry is added: when the same bitmap is selected again, erasing
        // afterwards would remove the entry just made.
        bitmap_selections.erase(previous);
        context.bitmap = object;
        if (object == default_bitmap_handle) {
            context.width = context.height = 1;
            context.pitch = 4;
            context.bpp = 1;
            context.pixels = context.default_bits;
            context.top_down = true;
        } else {
            // The DC takes copies of the bitmap's geometry and pixel address, so drawing needs no
            // bitmap lookup. This holds because delete_object refuses to free a bitmap that is
            // still selected.
            const Bitmap& bitmap = bitmaps.at(object);
            context.width = bitmap.width;
            context.height = bitmap.height;
            context.pitch = bitmap.pitch;
            context.bpp = bitmap.bpp;
            context.pixels = bitmap.pixels;
            context.top_down = bitmap.top_down;
            bitmap_selections[object] = hdc;
        }
        return previous;
    }
    // Fonts go into any kind of DC and may be shared by several, so no holder is recorded for
    // them.
    if (object == no_font_handle || fonts.count(object)) return std::exchange(context.font, object);
    throw GuestFault("invalid or unqualified GDI object selection");
}

uint32_t Menu::delete_object(uint32_t object) {
    if (auto it = bitmaps.find(object); it != bitmaps.end()) {
        // A selected bitmap stays and the call gives 0; freeing it would leave the DC pointing at
        // a released heap block.
        if (bitmap_selections.count(object)) return 0;
        for (const auto& [handle, context] : device_contexts)
            if (context.bitmap == object) return 0;
        control->heap->free(it->second.pixels);
        bitmaps.erase(it);
        // Also forgets the loading picture tied to this handle, which bit_blt would otherwise look
        // up.
        backdrop_bitmaps.erase(object);
        return 1;
    }
    if (auto it = fonts.find(object); it != fonts.end()) {
        // Fonts have no selection table, so the DCs themselves are searched for a user.
        for (const auto& [handle, context] : device_contexts)
            if (context.font == object) return 0;
        fonts.erase(it);
        return 1;
    }
    // A brush reports success but keeps its entry, so the handle remains known and can be deleted
    // again.
    if (brushes.count(object)) return 1;
    throw GuestFault("unqualified DeleteObject handle");
}

// Returns the value it replaces. Anything other than SetBkMode and SetTextColor is treated as the
// background colour, so callers must pass only the three setter rows.
uint32_t Menu::set_dc_value(uint32_t hdc, MenuApi api, uint32_t value) {
    if (api == MenuApi::SetBkMode) {
        DeviceContext& context = dc(hdc, "invalid background mode DC");
        if (value != 1 && value != 2) throw GuestFault("unqualified background mode");
        return std::exchange(context.background_mode, value);
    }
    const bool text = api == MenuApi::SetTextColor;
    DeviceContext& context = dc(hdc, text ? "invalid text color DC" : "invalid background color DC");
    // A colour fits in the low 24 bits; a nonzero top byte marks another colour form, such as a
    // palette reference, which is not served.
    if (value > 0xFFFFFF)
        throw GuestFault(text ? "unqualified palette text color" : "unqualified palette background color");
    return std::exchange(text ? context.text_color : context.background_color, value);
}

// The answers are fixed and do not depend on the DC, which only has to exist. An unlisted index
// faults with its number instead of returning a made-up value.
uint32_t Menu::device_caps(uint32_t hdc, uint32_t index) {
    dc(hdc, "invalid device caps DC");
    switch (index) {
    case 12:
        return 32;
    case 14:
        return 1;
    case 88:
    case 90:
        return 96;
    default:
        throw GuestFault("unqualified GetDeviceCaps index " + std::to_string(index));
    }
}

// Clips the rectangle to the destination, then requires the matching source part to lie wholly
// inside the source. Only a plain copy is served, between 24-bit and 32-bit pixels in any pairing,
// with no stretching.
uint32_t Menu::bit_blt(const GuestArguments& args) {
    auto destination = device_contexts.find(args.u32(0)), source = device_contexts.find(args.u32(5));
    if (destination == device_contexts.end() || source == device_contexts.end())
        throw GuestFault("invalid blit DC");
    const DeviceContext& to = destination->second;
    const DeviceContext& from = source->second;
    if (to.window || from.window) throw GuestFault("unqualified blit to or from a window DC");
    // A loading screen drawn from its wide picture: the next present shows that picture beside it.
    if (backdrops)
        if (auto picture = backdrop_bitmaps.find(from.bitmap); picture != backdrop_bitmaps.end())
            backdrops->request_picture(picture->second);
    const bool formats = (to.bpp == 24 || to.bpp == 32) && (from.bpp == 24 || from.bpp == 32);
    if (args.u32(8) != srccopy || !formats)
        throw GuestFault("unqualified GDI blit raster operation or format");
    const int64_t x = args.i32(1), y = args.i32(2), cx = args.i32(3), cy = args.i32(4);
    const int64_t x1 = args.i32(6), y1 = args.i32(7);
    if (cx <= 0 || cy <= 0) throw GuestFault("unqualified GDI blit dimensions");
    // In 64 bits: sums of guest values must not wrap back into range.
    const int64_t left = std::max<int64_t>(x, 0), right = std::min<int64_t>(x + cx, to.width);
    const int64_t top = std::max<int64_t>(y, 0), bottom = std::min<int64_t>(y + cy, to.height);
    // Nothing of the rectangle is visible; this counts as success, and the source extent is not
    // examined.
    if (left >= right || top >= bottom) return 1;
    // The offset from destination to source stays valid after clipping. With x = -10, cx = 100 and
    // x1 = 0 on a wide destination, left is 0, right is 90 and dx is 10, so source columns 10 to
    // 99 are copied.
    const int64_t dx = x1 - x, dy = y1 - y;
    if (left + dx < 0 || top + dy < 0 || right + dx > from.width || bottom + dy > from.height)
        throw GuestFault("unqualified GDI blit source extent");
    Memory& guest = memory();
    const uint32_t to_size = to.bpp / 8, from_size = from.bpp / 8;
    const uint64_t columns = uint64_t(right - left);
    // Only a source whose block overlaps the destination's is set aside first, so that a blit
    // within one block copies from the unchanged source.
    const uint64_t to_start = to.pixels,
                   to_end = to_start + uint64_t(uint32_t(to.pitch)) * uint32_t(to.height);
    const uint64_t from_start = from.pixels,
                   from_end = from_start + uint64_t(uint32_t(from.pitch)) * uint32_t(from.height);
    // Compares whole blocks as half-open ranges, not the two rectangles: blocks that merely touch
    // do not overlap, while two separate areas of one block do and cost an extra copy.
    const bool overlap = from_start < to_end && to_start < from_end;
    std::vector<uint8_t> saved;
    if (overlap) {
        saved.resize(size_t(from_end - from_start));
        guest.read(from.pixels, saved.data(), saved.size());
    }
    std::vector<uint8_t> in(size_t(columns * from_size)), out(size_t(columns * to_size));
    for (int64_t r = top; r < bottom; ++r) {
        const uint32_t source_row = row_address(from, r + dy) + uint32_t((left + dx) * from_size);
        // The saved copy begins at from.pixels, so subtracting that base turns the row's guest
        // address into an index.
        if (overlap)
            std::memcpy(in.data(), saved.data() + (source_row - from.pixels), in.size());
        else
            guest.read(source_row, in.data(), in.size());
        const uint32_t target_row = row_address(to, r) + uint32_t(left * to_size);
        if (to_size == 4) guest.read(target_row, out.data(), out.size());
        for (uint64_t c = 0; c < columns; ++c) {
            // Both formats keep the colour in their first three bytes, so one copy serves each
            // pairing. Column 5 goes from byte 15 of a 24-bit row to byte 20 of a 32-bit row,
            // whose fourth byte is then cleared.
            std::memcpy(&out[c * to_size], &in[c * from_size], 3);
            if (to_size == 4) out[c * 4 + 3] = 0;
        }
        guest.write(target_row, out.data(), out.size());
    }
    return 1;
}

// Both sources fill data, header and pixels, and then share the same checks and upload. The header
// offset is 0 for a resource, which starts directly at the info header, and 14 for a file, which
// has a file header before it.
uint32_t Menu::load_image(const GuestArguments& args) {
    const uint32_t instance = args.u32(0), name = args.u32(1), flags = args.u32(5);
    if (args.u32(2) != 0 || args.u32(3) != 0 || args.u32(4) != 0 ||
        (flags != lr_createdibsection && flags != (lr_createdibsection | lr_loadfromfile)))
        throw GuestFault("unqualified bitmap source, size or flags");
    std::vector<uint8_t> data;
    uint64_t header = 0, pixels = 0;
    if (!(flags & lr_loadfromfile)) {
        const uint32_t module = instance ? instance : executable_base;
        const uint32_t entry = resource(instance, name, 2);
        if (entry == 0) return error(error_resource_name_not_found, 0);
        data.resize(memory().load32(entry + 4));
        // The entry's first word is an offset from the module's base, not an address, and its
        // second word is the size in bytes. A null instance therefore needs the executable's base
        // here.
        memory().read(module + memory().load32(entry), data.data(), data.size());
        // A 24-bit bitmap carries no palette here, so a resource's pixels follow the 40-byte info
        // header at once.
        pixels = 40;
    } else {
        if (!startup || instance != 0) throw GuestFault("unqualified file bitmap instance");
        const std::filesystem::path path = startup->file_path(ansi(name), false, 3, true, true);
        // Regular files only: a FIFO or a device under the game's name would block the run. The file
        // is opened without waiting and asked what it is before anything is read.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            return error(errno == ENOENT || errno == ENOTDIR ? error_file_not_found : error_access_denied, 0);
        struct stat status {};
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(descriptor);
            return error(error_access_denied, 0);
        }
        data.resize(size_t(status.st_size));
        size_t done = 0;
        // A read may deliver less than asked or be interrupted, so it repeats until the buffer is
        // full, the file ends or an error stops it.
        while (done < data.size()) {
            const ssize_t got = ::read(descriptor, data.data() + done, data.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += size_t(got);
        }
        ::close(descriptor);
        // Keeps only the bytes really read, so the size checks below also catch a file that came
        // up short.
        data.resize(done);
        // 54 bytes are the 14-byte file header plus the 40-byte info header, which also makes the
        // read at offset 10 valid.
        if (data.size() < 54 || data[0] != 'B' || data[1] != 'M')
            throw GuestFault("invalid bitmap file header");
        header = 14;
        pixels = u32_at(data, 10);
    }
    if (data.size() < header + 40) throw GuestFault("truncated bitmap header");
    const int32_t width = int32_t(u32_at(data, header + 4)), height = int32_t(u32_at(data, header + 8));
    const uint16_t bits = u16_at(data, header + 14);
    // A positive height means the rows are stored bottom-up, which is why the bitmap below is
    // entered with top_down false; a negative, top-down height is refused.
    if (u32_at(data, header) != 40 || u16_at(data, header + 12) != 1 || bits != 24 ||
        u32_at(data, header + 16) != 0 || width <= 0 || height <= 0)
        throw GuestFault("unqualified bitmap format bpp=" + std::to_string(bits));
    // In 64 bits: biWidth * 3 wraps 32 bits for a wide enough header.
    const uint64_t pitch = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
    // Rows are padded to four bytes: width 5 needs 15 bytes and gets a pitch of 16. Even the
    // largest 31-bit width and height keep this product within 64 bits.
    const uint64_t size = pitch * uint64_t(height);
    // These limits make the later narrowing lossless: size goes to the heap as 32 bits and pitch
    // is kept as a signed 32-bit value. The pixel offset must also lie past the headers.
    if (pixels < header + 40 || size >= (uint64_t(1) << 32) || pitch > 0x7FFFFFFF ||
        data.size() < pixels + size)
        throw GuestFault("invalid bitmap pixel extent");
    // A 1024 x 768 loading screen from a file takes the centre of its wide, opaque picture.
    int picture = -1;
    std::vector<uint8_t> centre;
    if ((flags & lr_loadfromfile) && backdrops && backdrops->wide_pictures() && width == 1024 &&
        height == 768) {
        picture = backdrops->loading(ansi(name));
        // A picture with alpha is passed over; picture goes back to -1 and the file's own pixels
        // are used, as they are when centre_bitmap fails.
        if (picture >= 0 && backdrops->picture_has_alpha(picture)) picture = -1;
        if (picture >= 0) {
            // The buffer has the file bitmap's exact layout, 3072 bytes by 768 rows or 2359296
            // bytes, so either source can fill the same guest block.
            centre.assign(size_t(size), 0);
            if (!backdrops->centre_bitmap(picture, 1024, 768, uint32_t(pitch), centre)) picture = -1;
        }
    }
    // The guest block belongs to the bitmap from here on, and delete_object frees it.
    const uint32_t block = control->heap->allocate(uint32_t(size));
    memory().write(block, picture >= 0 ? centre.data() : data.data() + pixels, size_t(size));
    const uint32_t handle = next_bitmap++;
    bitmaps.emplace(handle, Bitmap{width, height, int32_t(pitch), 24, block, false});
    // Lets bit_blt recognise this bitmap when it is drawn and request the matching wide picture.
    if (picture >= 0) backdrop_bitmaps[handle] = picture;
    return handle;
}

} // namespace dravel
