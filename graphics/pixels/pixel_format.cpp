/*
 * Converts packed 16-bit and 32-bit pixels to and from RGBA8, fills rectangles and copies them
 * with nearest-neighbour scaling. The functions that touch pixels first run validate, whose exact
 * size check lets their loops address rows without further bounds tests; a bad format, storage or
 * rectangle throws GuestFault. For 16-bit formats the channel masks yield expand and pack tables,
 * and the expand tables yield one 65536-entry table per format for unpacking, while 32-bit pixels
 * are only reordered byte by byte. The tables are built on first use and then shared by later
 * calls. Copying integers with memcpy relies on a little-endian host.
 */
#include "graphics/pixels/pixel_format.h"

#include "runtime/errors.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace dravel {

namespace {

// Indexed by the numeric value of PixelFormat, so the rows must stay in the order of the enum.
constexpr PixelFormatDescription descriptions[pixel_format_count] = {
    {32, 0xFF0000, 0xFF00, 0xFF, 0},   {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {16, 0xF800, 0x7E0, 0x1F, 0},
    {16, 0x7C00, 0x3E0, 0x1F, 0x8000}, {16, 0xF00, 0xF0, 0xF, 0xF000},
};

// The enum can hold any uint32_t, so a cast value such as 5 is stopped here before it indexes an
// array.
uint32_t format_index(PixelFormat format) {
    uint32_t index = uint32_t(format);
    if (index >= pixel_format_count) throw GuestFault("invalid packed pixel format");
    return index;
}

// The mask must be one unbroken run of bits, because the tables treat the shifted mask as the
// channel's largest value: 0x7E0 gives shift 5 and a largest value of 63.
FormatChannel make_channel(uint32_t mask) {
    FormatChannel channel;
    channel.mask = mask;
    if (mask == 0) {
        // No such channel: it reads as opaque and packing ignores it.
        std::fill(std::begin(channel.expand), std::end(channel.expand), uint8_t(255));
        return channel;
    }
    channel.shift = uint32_t(__builtin_ctz(mask));
    const uint32_t most = mask >> channel.shift;
    // Both tables have 256 entries, so a wider channel would write past the end of expand.
    if (most > 255) throw GuestFault("unqualified pixel channel width");
    // The nearest value rather than bit replication: a 5-bit 3 reads as 25, not 24.
    for (uint32_t v = 0; v <= most; ++v)
        channel.expand[v] = uint8_t((most / 2 + 255 * v) / most);
    // Adding 127 rounds to the nearest value. With a largest value of 31, 5 gives (155 + 127) /
    // 255 = 1 and 4 gives 251 / 255 = 0. The result is stored already shifted, so pack only has to
    // OR the channels.
    for (uint32_t x = 0; x < 256; ++x)
        channel.pack[x] = ((x * most + 127) / 255) << channel.shift;
    return channel;
}

struct Codecs {
    FormatCodec formats[pixel_format_count];
};

// A function-local static is initialised once even when several threads arrive first together, so
// the returned reference can be shared.
const Codecs& codecs() {
    static const Codecs all = [] {
        Codecs made;
        for (uint32_t i = 0; i < pixel_format_count; ++i) {
            const PixelFormatDescription& d = descriptions[i];
            made.formats[i].red = make_channel(d.red_mask);
            made.formats[i].green = make_channel(d.green_mask);
            made.formats[i].blue = make_channel(d.blue_mask);
            made.formats[i].alpha = make_channel(d.alpha_mask);
            made.formats[i].bytes_per_pixel = d.bits / 8;
        }
        return made;
    }();
    return all;
}

// The index is the whole pixel. For A4R4G4B4, 0x1234 has alpha 1, red 2, green 3 and blue 4, which
// expand to 17, 34, 51 and 68 and give 0x11443322.
RgbaTable build_table(const FormatCodec& c) {
    RgbaTable table{};
    auto channel = [](const FormatChannel& ch, uint32_t value) {
        return uint32_t(ch.expand[(value & ch.mask) >> ch.shift]);
    };
    for (uint32_t i = 0; i < table.size(); ++i)
        table[i] = channel(c.red, i) | channel(c.green, i) << 8 | channel(c.blue, i) << 16 |
                   channel(c.alpha, i) << 24;
    return table;
}

bool sixteen_bit(PixelFormat format) {
    return format == PixelFormat::R5G6B5 || format == PixelFormat::A1R5G5B5 ||
           format == PixelFormat::A4R4G4B4;
}

// The rectangle limited to [0, width) x [0, height) (and, for blits, the clip); empty when nothing
// is left.
struct Span {
    // Signed 64-bit edges let negative int32_t coordinates be compared with uint32_t image sizes
    // without wrapping.
    int64_t left, top, right, bottom;
    bool empty() const { return !(left < right && top < bottom); }
};

} // namespace

PixelFormatDescription describe(PixelFormat format) {
    return descriptions[format_index(format)];
}

uint32_t validate(const PixelImage& image) {
    const uint32_t bpp = descriptions[format_index(image.format)].bits / 8;
    // This limit lets unpack turn the width and height into int32_t rectangle edges. The products
    // below are 64-bit because a width of 0x40000000 times 4 would wrap to 0 in 32 bits.
    constexpr uint32_t most = 0x7FFFFFFF;
    if (image.width < 1 || image.width > most || image.height < 1 || image.height > most ||
        uint64_t(image.pitch) < uint64_t(image.width) * bpp ||
        uint64_t(image.bytes.size()) != uint64_t(image.height) * image.pitch)
        throw GuestFault("invalid packed surface storage");
    return bpp;
}

const FormatCodec& codec(PixelFormat format) {
    return codecs().formats[format_index(format)];
}

// `c` must be the codec of `format`: it is read only when that format's table is built, and later
// calls get the kept table whatever they pass.
const RgbaTable& rgba_table(PixelFormat format, const FormatCodec& c) {
    if (!sixteen_bit(format)) throw GuestFault("invalid packed pixel format");
    // One table per 16-bit format, built on its first use and kept for the process.
    static std::once_flag once[pixel_format_count];
    static RgbaTable* tables[pixel_format_count];
    const uint32_t index = format_index(format);
    // Threads that need the same format wait for one build. If the build throws, the flag stays
    // unset and the next call tries again.
    std::call_once(once[index], [&] { tables[index] = new RgbaTable(build_table(c)); });
    return *tables[index];
}

std::vector<uint8_t> unpack(const PixelImage& image) {
    validate(image);
    return unpack(image, {0, 0, int32_t(image.width), int32_t(image.height)});
}

std::vector<uint8_t> unpack(const PixelImage& image, PixelRect rect) {
    const uint32_t bpp = validate(image);
    // Unlike fill, this does not clip: a rectangle reaching outside the image faults, so the
    // result has exactly columns * rows pixels.
    if (rect.empty()) throw GuestFault("invalid surface rectangle");
    if (rect.left < 0 || rect.top < 0 || int64_t(rect.right) > int64_t(image.width) ||
        int64_t(rect.bottom) > int64_t(image.height))
        throw GuestFault("invalid packed surface read rectangle");
    const size_t columns = size_t(rect.right - rect.left);
    const size_t rows = size_t(rect.bottom - rect.top);
    std::vector<uint8_t> rgba(columns * rows * 4);
    uint8_t* out = rgba.data();
    const RgbaTable* table =
        sixteen_bit(image.format) ? &rgba_table(image.format, codec(image.format)) : nullptr;
    const bool opaque = image.format == PixelFormat::X8R8G8B8;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* in =
            image.bytes.data() + (size_t(rect.top) + y) * image.pitch + size_t(rect.left) * bpp;
        if (table) {
            for (size_t x = 0; x < columns; ++x, in += 2, out += 4) {
                const uint32_t value = (*table)[uint32_t(in[0]) | uint32_t(in[1]) << 8];
                std::memcpy(out, &value, 4);
            }
        } else {
            for (size_t x = 0; x < columns; ++x, in += 4, out += 4) {
                uint32_t p;
                std::memcpy(&p, in, 4);
                // Bytes blue, green, red, alpha become red, green, blue, alpha.
                uint32_t value = (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16 |
                                 (opaque ? 0xFF000000u : p & 0xFF000000u);
                std::memcpy(out, &value, 4);
            }
        }
    }
    return rgba;
}

// Writes into the image's existing storage and leaves its size, pitch and the padding after each
// row as they were.
void pack(PixelImage& image, const std::vector<uint8_t>& rgba) {
    const uint32_t bpp = validate(image);
    if (uint64_t(rgba.size()) != uint64_t(image.width) * image.height * 4)
        throw GuestFault("invalid RGBA surface storage");
    const uint8_t* in = rgba.data();
    const bool keep_alpha = image.format == PixelFormat::A8R8G8B8;
    const FormatCodec& c = codec(image.format);
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* out = image.bytes.data() + size_t(y) * image.pitch;
        if (bpp == 2) {
            for (uint32_t x = 0; x < image.width; ++x, in += 4, out += 2) {
                uint32_t texel;
                std::memcpy(&texel, in, 4);
                const uint16_t p = uint16_t(c.red.pack[texel & 0xFF] | c.green.pack[texel >> 8 & 0xFF] |
                                            c.blue.pack[texel >> 16 & 0xFF] | c.alpha.pack[texel >> 24]);
                std::memcpy(out, &p, 2); // little-endian: low byte first
            }
        } else {
            for (uint32_t x = 0; x < image.width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = keep_alpha ? in[3] : 0;
            }
        }
    }
}

// The value is stored unconverted; a 16-bit format takes only its low two bytes.
uint32_t fill(PixelImage& image, PixelRect rect, uint32_t value) {
    const uint32_t bpp = validate(image);
    if (rect.empty()) throw GuestFault("invalid surface rectangle");
    const Span area{std::max<int64_t>(rect.left, 0), std::max<int64_t>(rect.top, 0),
                    std::min<int64_t>(rect.right, image.width), std::min<int64_t>(rect.bottom, image.height)};
    // A rectangle wholly outside the image is not a fault, only an empty one is.
    if (area.empty()) return bpp;
    uint8_t pixel[4];
    std::memcpy(pixel, &value, 4); // little-endian: the value's low bytes first
    for (int64_t y = area.top; y < area.bottom; ++y) {
        uint8_t* out = image.bytes.data() + size_t(y) * image.pitch + size_t(area.left) * bpp;
        for (int64_t x = area.left; x < area.right; ++x, out += bpp)
            std::memcpy(out, pixel, bpp);
    }
    return bpp;
}

void blit(PixelImage& destination, PixelRect d, const PixelImage& source, PixelRect s, PixelRect clip) {
    const uint32_t bpp = validate(destination);
    validate(source);
    if (d.empty() || s.empty()) throw GuestFault("invalid surface rectangle");
    // The source rectangle must lie inside its image, whereas the destination rectangle may hang
    // over the edges and is clipped below.
    if (destination.format != source.format || s.left < 0 || s.top < 0 ||
        int64_t(s.right) > int64_t(source.width) || int64_t(s.bottom) > int64_t(source.height))
        throw GuestFault("unqualified surface conversion or source rectangle");
    const Span area{std::max<int64_t>({clip.left, d.left, 0}), std::max<int64_t>({clip.top, d.top, 0}),
                    std::min<int64_t>({clip.right, d.right, int64_t(destination.width)}),
                    std::min<int64_t>({clip.bottom, d.bottom, int64_t(destination.height)})};
    if (area.empty()) return;

    // Onto itself: read the pixels as they were before the call.
    std::vector<uint8_t> copy;
    const std::vector<uint8_t>* from = &source.bytes;
    // Without the copy, a shifted blit would read pixels that this call had already overwritten,
    // and the row memcpy could overlap.
    if (&destination == &source) {
        copy = source.bytes;
        from = &copy;
    }
    const int64_t sw = int64_t(s.right) - s.left, dw = int64_t(d.right) - d.left;
    const int64_t sh = int64_t(s.bottom) - s.top, dh = int64_t(d.bottom) - d.top;
    for (int64_t y = area.top; y < area.bottom; ++y) {
        // Integer form of the source row under the destination pixel's centre. From 8 rows to 4,
        // offsets 0 to 3 read rows 1, 3, 5 and 7. Offsets count from d.top, not from the clipped
        // area, so clipping does not change the scaling, and the result stays below s.bottom.
        const int64_t sy = s.top + ((2 * (y - d.top) + 1) * sh) / (2 * dh);
        const uint8_t* in_row = from->data() + size_t(sy) * source.pitch;
        uint8_t* out = destination.bytes.data() + size_t(y) * destination.pitch + size_t(area.left) * bpp;
        // At equal widths the centre formula reduces to the plain offset, so the visible span is
        // one memcpy.
        if (sw == dw) {
            const int64_t sx = s.left + (area.left - d.left);
            std::memcpy(out, in_row + size_t(sx) * bpp, size_t(area.right - area.left) * bpp);
            continue;
        }
        for (int64_t x = area.left; x < area.right; ++x, out += bpp) {
            const int64_t sx = s.left + ((2 * (x - d.left) + 1) * sw) / (2 * dw);
            std::memcpy(out, in_row + size_t(sx) * bpp, bpp);
        }
    }
}

} // namespace dravel
