/*
 * Adds a second page to the game's town stash window, kept in one file in the save folder, and
 * builds the texture archive with the pictures for its button. Each presented frame runs tick,
 * which attaches and places the button and answers clicks by swapping the window's record pointer
 * between the hero's record and a copy at record_. show_shared turns the decoded file into guest
 * items, save serialises them when cells change, and show_personal saves, removes them and
 * switches back. saved_ and saved_ids_ describe the last stored state, and skipped_ holds file
 * items that could not be shown. make_button looks the picture up by name and turns the stash off
 * without it.
 */
#include "addons/shared_stash/shared_stash.h"

#include "graphics/pak/texture_pak.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace dravel {

namespace {

// Compared over all eight bytes, the closing zero included, not as a string.
constexpr char magic[8] = {'D', 'N', 'S', 'T', 'A', 'S', 'H', 0};
constexpr uint32_t version = 1;

// Little-endian whatever the host: the bytes 1, 2, 0, 0 give 513. Four bytes must be readable at
// p.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The reverse of get32: 513 appends 1, 2, 0, 0.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Gives false so that callers can return it directly; a null error pointer means the caller wants
// no message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The whole regular file at `path`, or nothing when there is none.
std::vector<uint8_t> regular_file_bytes(const std::string& path) {
    if (path.empty()) return {};
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies at the path; the
        // check for a regular file then turns it away.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    struct stat status {};
    std::vector<uint8_t> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // The size is only what fstat saw. If the file shrinks meanwhile, the read gives 0, the
        // loop ends and the final resize cuts the buffer to what arrived.
        bytes.resize(size_t(status.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += size_t(got);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// RGBA8 pictures, rows from the top.
struct Picture {
    uint32_t size; // width = height
    // A reference: the vector belongs to the caller and must keep its size while the picture is
    // drawn.
    std::vector<uint8_t>& pixels;
    // Unchecked, so callers keep x and y below size. With size 100, at(2, 1) is byte (100 + 2) * 4
    // = 408.
    uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * size + x) * 4; }
};

constexpr uint8_t strong_alpha = 129;

// Removes the bluish glyph a frame already carries: the pixels around it are filled in from their
// unmarked neighbours, pass by pass, inwards.
std::vector<uint8_t> cleaned_frame(std::vector<uint8_t> pixels) {
    constexpr int n = int(SharedStash::frame_size);
    // A picture of the wrong length is padded with transparent pixels or cut, so the index
    // arithmetic below holds; an empty one stays blank.
    if (pixels.size() != size_t(n) * n * 4) pixels.resize(size_t(n) * n * 4, 0);
    auto px = [&](int x, int y) { return pixels.data() + (size_t(y) * n + x) * 4; };
    auto strong = [&](int x, int y) { return px(x, y)[3] >= strong_alpha; };
    std::vector<uint8_t> marked(size_t(n) * n, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint8_t* p = px(x, y);
            // Bluish means that blue exceeds red by more than 40: red 60 with blue 101 is marked,
            // with blue 100 it is not.
            if (!(p[3] >= strong_alpha && int(p[0]) + 40 < int(p[2]))) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    // The mark spreads to opaque neighbours, so the blended edge of the glyph is
                    // replaced as well.
                    if (nx >= 0 && ny >= 0 && nx < n && ny < n && strong(nx, ny))
                        marked[size_t(ny) * n + nx] = 1;
                }
        }
    for (;;) {
        // Each pass reads from this snapshot. Without it a pixel filled a moment ago would feed
        // the next one in the same pass, and the result would depend on the scan direction.
        const std::vector<uint8_t> start = marked;
        bool every = true, any_filled = false, any_marked = false;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                if (!start[size_t(y) * n + x]) continue;
                any_marked = true;
                uint32_t sum[3] = {}, count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= n || ny >= n || start[size_t(ny) * n + nx] ||
                            !strong(nx, ny))
                            continue;
                        for (int c = 0; c < 3; ++c)
                            sum[c] += px(nx, ny)[c];
                        ++count;
                    }
                // A pixel deep inside the mark has no usable neighbour yet and waits for a later
                // pass, when the ring around it has been filled.
                if (count == 0) {
                    every = false;
                    continue;
                }
                for (int c = 0; c < 3; ++c)
                    px(x, y)[c] = uint8_t(sum[c] / count);
                marked[size_t(y) * n + x] = 0;
                any_filled = true;
            }
        // The last condition stops a patch with no opaque unmarked neighbour from looping forever;
        // such pixels keep their colour.
        if (!any_marked || every || !any_filled) break;
    }
    return pixels;
}

// The glyph pixels of a 15 x 15 picture; the outer ring never counts.
std::vector<uint8_t> glyph_pixels(const std::vector<uint8_t>& pixels) {
    constexpr uint32_t n = SharedStash::glyph_size;
    std::vector<uint8_t> glyph(size_t(n) * n, 0);
    // A picture that is too short yields an empty glyph, for which draw_button draws the bare
    // frame.
    if (pixels.size() < size_t(n) * n * 4) return glyph;
    for (uint32_t r = 1; r + 1 < n; ++r)
        for (uint32_t c = 1; c + 1 < n; ++c) {
            const uint8_t* p = pixels.data() + (size_t(r) * n + c) * 4;
            // Selects warm, opaque pixels: (200, 150, 60, 255) belongs to the glyph, while (200,
            // 150, 120, 255) is already too blue.
            glyph[size_t(r) * n + c] = p[0] >= 151 && p[1] >= 101 && p[2] <= 119 && p[3] > 128;
        }
    return glyph;
}

// Draws in three layers whose order matters: the frame, then the darkened outline, then the
// coloured glyph. The frame must hold frame_size squared pixels, which cleaned_frame ensures, and
// must fit into the picture at left and top.
void draw_button(Picture& picture, uint32_t left, uint32_t top, const std::vector<uint8_t>& frame,
                 const std::vector<uint8_t>& glyph, bool dimmed) {
    constexpr uint32_t f = SharedStash::frame_size;
    constexpr int g = int(SharedStash::glyph_size);
    for (uint32_t y = 0; y < f; ++y)
        std::memcpy(picture.at(left, top + y), frame.data() + size_t(y) * f * 4, f * 4);
    // The bounds start inverted, so r1 stays -1 when the glyph has no pixel.
    int r0 = g, r1 = -1, c0 = g, c1 = -1;
    for (int r = 0; r < g; ++r)
        for (int c = 0; c < g; ++c)
            if (glyph[size_t(r) * g + c]) {
                r0 = std::min(r0, r), r1 = std::max(r1, r), c0 = std::min(c0, c), c1 = std::max(c1, c);
            }
    if (r1 < 0) return;
    // Centres the glyph's bounding box, not its 15 x 15 square. For columns 2 to 12 the margin is
    // (33 - 10) / 2 = 11, so the glyph covers x 11 to 21 of a 34-pixel frame.
    const int hx = (33 - (c1 - c0)) / 2, hy = (33 - (r1 - r0)) / 2;
    // Maps glyph coordinates to the picture and gives null outside it. Coordinates one step
    // outside the glyph square are allowed, as the outline needs them.
    auto land = [&](int c, int r) -> uint8_t* {
        const int x = int(left) + hx - c0 + c, y = int(top) + hy - r0 + r;
        if (x < 0 || y < 0 || x >= int(picture.size) || y >= int(picture.size)) return nullptr;
        return picture.at(uint32_t(x), uint32_t(y));
    };
    auto is_glyph = [&](int c, int r) {
        return c >= 0 && r >= 0 && c < g && r < g && glyph[size_t(r) * g + c];
    };
    // The four sides and the lower right corner, which makes the outline heavier on that side.
    constexpr int offsets[5][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}};
    for (int r = 0; r < g; ++r)
        for (int c = 0; c < g; ++c) {
            if (!is_glyph(c, r)) continue;
            for (const auto& offset : offsets) {
                const int sc = c + offset[0], sr = r + offset[1];
                if (is_glyph(sc, sr)) continue;
                if (uint8_t* p = land(sc, sr))
                    for (int k = 0; k < 3; ++k)
                        p[k] = uint8_t(p[k] >> 2);
            }
        }
    constexpr int top_colour[3] = {136, 221, 238}, bottom_colour[3] = {0, 120, 160};
    for (int r = r0; r <= r1; ++r) {
        // Runs from 0 in the top row to 256 in the bottom row; a glyph of one row would divide by
        // zero and takes the top colour.
        const int t = r1 == r0 ? 0 : (r - r0) * 256 / (r1 - r0);
        for (int c = c0; c <= c1; ++c) {
            if (!is_glyph(c, r)) continue;
            uint8_t* p = land(c, r);
            if (!p) continue;
            for (int k = 0; k < 3; ++k) {
                // Halfway, at t = 128, the colour is (68, 170, 199); dimmed to 55 percent it
                // becomes (37, 93, 109).
                int value = (top_colour[k] * (256 - t) + bottom_colour[k] * t) / 256;
                if (dimmed) value = value * 55 / 100;
                p[k] = uint8_t(value);
            }
            p[3] = 255;
        }
    }
}

struct Piece {
    // The picture's name in the texture archive; x and y are the top left corner of the square cut
    // out of it.
    const char* entry;
    uint32_t x, y, size;
};
// The order is fixed: build_texture_pak hands the pieces to button_texture as upper frame, lower
// frame, first glyph and second glyph. Its name filter looks at entries 0 and 2 only, so a piece
// from a third picture would need a change there too.
constexpr Piece pieces[4] = {{"GUI_MAIN_02.TGA", 188, 124, 34},
                             {"GUI_MAIN_02.TGA", 188, 158, 34},
                             {"GUI_MAIN_ICONS.TGA", 1, 1, 15},
                             {"GUI_MAIN_ICONS.TGA", 103, 1, 15}};

} // namespace

SharedStash::SharedStash(std::function<void(const std::string&)> log, Options options)
    : options_(std::move(options)) {
    state_.log = std::move(log);
    state_.trace = options_.trace;
    state_.name = "SHARED_STASH";
}

// The fixed part is 8 + 4 * 4 = 24 bytes and each item adds 12 bytes before its data, so one item
// of 10 bytes makes a file of 46. Nothing is checked here; save keeps the number and the lengths
// within what decode accepts.
std::vector<uint8_t> SharedStash::encode(const std::vector<Item>& items) {
    std::vector<uint8_t> out(magic, magic + sizeof magic);
    put32(out, version);
    put32(out, columns);
    put32(out, rows);
    put32(out, uint32_t(items.size()));
    for (const Item& item : items) {
        put32(out, item.slot);
        put32(out, item.tag);
        put32(out, uint32_t(item.bytes.size()));
        out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    }
    return out;
}

// Accepts a file only if it is right to the last byte. After a refusal items may still hold the
// entries read so far, so callers must go by the result.
bool SharedStash::decode(const std::vector<uint8_t>& bytes, std::vector<Item>& items, std::string* error) {
    items.clear();
    // The length is tested first, because the magic and the header words are then read without
    // further checks.
    if (bytes.size() < header_bytes || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        return fail(error, "not a shared stash file");
    const uint32_t stored_version = get32(&bytes[8]), stored_columns = get32(&bytes[12]),
                   stored_rows = get32(&bytes[16]);
    // The grid is part of the format: slots are plain cell numbers and would mean other places in
    // a grid of another width.
    if (stored_version != version || stored_columns != columns || stored_rows != rows)
        return fail(error, "version " + std::to_string(stored_version) + " of " +
                               std::to_string(stored_columns) + "x" + std::to_string(stored_rows) +
                               " cells is not known");
    const uint32_t count = get32(&bytes[20]);
    if (count > cells) return fail(error, "more items than cells");
    size_t offset = header_bytes;
    for (uint32_t i = 0; i < count; ++i) {
        // offset never passes the end of the buffer, so this subtraction cannot wrap.
        if (bytes.size() - offset < 12) return fail(error, "cut short");
        const uint32_t slot = get32(&bytes[offset]), tag = get32(&bytes[offset + 4]),
                       length = get32(&bytes[offset + 8]);
        // The length is compared with what is left instead of being added to the offset, so even a
        // value near the 32-bit limit cannot overflow. The test above ensures that the 12 can be
        // subtracted.
        if (slot >= cells || tag == 0 || length == 0 || length > bytes.size() - offset - 12)
            return fail(error, "bad item " + std::to_string(i));
        const uint8_t* data = bytes.data() + offset + 12;
        items.push_back({slot, tag, std::vector<uint8_t>(data, data + length)});
        offset += 12 + size_t(length);
    }
    if (offset != bytes.size()) return fail(error, "bytes after the last item");
    return true;
}

namespace {

// Replaces the file at `path` with what `fill` writes, the image it replaces kept as `path` + ".bak";
// a failure gives its message.
bool replace_reporting(const std::string& path, const FileFiller& fill, std::string* error) {
    // Filled in by the replacement on failure; only the rename step gets its own wording.
    ReplaceStep failed = ReplaceStep::created;
    const int number = replace_keeping_backup(path, fill, path + ".bak", &failed);
    if (number == 0) return true;
    return fail(error, (failed == ReplaceStep::renamed ? "cannot rename over " : "cannot write ") + path +
                           ": " + std::strerror(number));
}

bool all_zero(const uint8_t* data, size_t length) {
    // The first byte is zero and each byte equals the next one, which together mean all zeros;
    // this needs no zero buffer for comparison.
    return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

// True when the file at `path` holds exactly the laid-out archive; compared piece by piece.
bool holds_archive(const std::string& path, const TexturePakLayout& layout, const TexturePakSource& source) {
    const PakFile current(path);
    // A different size settles the answer without reading any contents.
    if (current.size != layout.size()) return false;
    std::vector<uint8_t> stored;
    uint64_t at = 0;
    // Relies on the emit giving false once the callback has, so the comparison ends at the first
    // differing piece.
    return texture_pak_emit(layout, source, [&](const uint8_t* data, size_t length) {
        stored.resize(length);
        if (!current.read(at, length, stored.data()) || std::memcmp(stored.data(), data, length) != 0)
            return false;
        at += length;
        return true;
    });
}

// Writes the laid-out archive piece by piece. Pieces of zeros are passed over, so that a sparse
// archive's holes stay holes in the copy (they read back as the same zeros).
int write_archive(int descriptor, const TexturePakLayout& layout, const TexturePakSource& source) {
    int failure = 0;
    uint64_t written = 0;
    const bool made = texture_pak_emit(layout, source, [&](const uint8_t* data, size_t length) {
        if (!all_zero(data, length))
            failure = write_whole(descriptor, data, length);
        else if (::lseek(descriptor, off_t(length), SEEK_CUR) < 0)
            failure = errno;
        written += length;
        return failure == 0;
    });
    // Checked before made: a failed write also ends the emit, and its own number says more than
    // EIO.
    if (failure != 0) return failure;
    if (!made) return EIO; // the game's archive could not be read to its end
    // A copy that ends in a hole takes its length from the size alone.
    return ::ftruncate(descriptor, off_t(written)) == 0 ? 0 : errno;
}

} // namespace

// Either the whole new contents take the place of the file or the call reports false with a
// message; the replaced file stays as the .bak copy.
bool SharedStash::write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    return replace_reporting(
        path, [&bytes](int descriptor) { return write_whole(descriptor, bytes.data(), bytes.size()); },
        error);
}

// Builds a two by two sheet: the columns hold the first and second glyph, the rows the normal and
// the dimmed look. place_button depends on this arrangement when it picks texture coordinates.
std::vector<uint8_t> SharedStash::button_texture(const std::vector<uint8_t>& upper_frame,
                                                 const std::vector<uint8_t>& lower_frame,
                                                 const std::vector<uint8_t>& first_glyph,
                                                 const std::vector<uint8_t>& second_glyph) {
    std::vector<uint8_t> pixels(size_t(picture_size) * picture_size * 4, 0);
    Picture picture{picture_size, pixels};
    const std::vector<uint8_t> upper = cleaned_frame(upper_frame), lower = cleaned_frame(lower_frame);
    const std::vector<uint8_t> first = glyph_pixels(first_glyph), second = glyph_pixels(second_glyph);
    // Two transparent pixels separate the buttons: with 34-pixel frames the second column and row
    // begin at 36, the offset place_button uses.
    constexpr uint32_t step = frame_size + 2;
    draw_button(picture, 0, 0, upper, first, false);
    draw_button(picture, step, 0, upper, second, false);
    draw_button(picture, 0, step, lower, first, true);
    draw_button(picture, step, step, lower, second, true);
    return pixels;
}

bool SharedStash::pak_with(const std::vector<uint8_t>& source, const std::string& name, uint32_t width,
                           uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out,
                           std::string* error) {
    // A local message, since the library call needs a string even when the caller passes no error
    // pointer.
    std::string message;
    if (texture_pak_add(source, name, width, height, rgba, out, message)) return true;
    return fail(error, message);
}

// Cuts the button's raw material out of one archive and adds the finished picture to a copy of the
// other. It can be called again at no cost to the output: an archive that already matches is left
// untouched.
bool SharedStash::build_texture_pak(const std::string& texture_pak, const std::string& texture03,
                                    const std::string& output, std::string* error) {
    std::vector<uint8_t> found[4];
    TexturePakStats stats;
    std::string message;
    const bool read = texture_pak_read(
        texture_pak,
        [&](uint32_t, const char* name, const PixelImage& image, uint32_t) {
            // The loop goes on after a match, because one picture supplies two pieces.
            for (size_t i = 0; i < 4; ++i) {
                const Piece& piece = pieces[i];
                if (std::strcmp(name, piece.entry) != 0) continue;
                // A picture of the right name but too small for the piece is passed over; among
                // several that fit, the last one seen is used.
                if (piece.x + piece.size > image.width || piece.y + piece.size > image.height) continue;
                found[i] =
                    unpack(image, PixelRect{int32_t(piece.x), int32_t(piece.y), int32_t(piece.x + piece.size),
                                            int32_t(piece.y + piece.size)});
            }
        },
        stats, &message, false,
        [](const char* name) {
            return std::strcmp(name, pieces[0].entry) == 0 || std::strcmp(name, pieces[2].entry) == 0;
        });
    if (!read) return fail(error, message);
    // Tested before anything is drawn, so a missing picture is reported by name and the output
    // keeps its old contents.
    for (size_t i = 0; i < 4; ++i)
        if (found[i].empty())
            return fail(error, std::string(pieces[i].entry) + " not found in " + texture_pak);
    const std::vector<uint8_t> picture = button_texture(found[0], found[1], found[2], found[3]);
    // The game's archive can be gigabytes: the copy is laid out from its index and made, or compared
    // with the current one, in pieces read from the file as they are needed, never held whole.
    const PakFile game(texture03);
    // Holds a reference to game, which must stay open until the comparison and the writing below
    // are done.
    const TexturePakSource source = [&game](uint64_t offset, size_t length, uint8_t* out) {
        return game.read(offset, length, out);
    };
    TexturePakLayout layout;
    if (!texture_pak_layout(source, game.size, picture_name, picture_size, picture_size, picture, layout,
                            message))
        return fail(error, texture03 + ": " + message);
    if (holds_archive(output, layout, source)) return true;
    return replace_reporting(
        output, [&](int descriptor) { return write_archive(descriptor, layout, source); }, error);
}

// The stash in the game's window.

namespace {

const Signature cdecl0 = cdecl_call(0);
const Signature cdecl1 = cdecl_call(1);
const Signature cdecl3 = cdecl_call(3);
const Signature cdecl5 = cdecl_call(5);
const Signature thiscall1 = thiscall(1);
const Signature thiscall2 = thiscall(2);
const Signature thiscall3 = thiscall(3);
const Signature thiscall4 = thiscall(4);
const Signature thiscall5 = thiscall(5);
const Signature thiscall6 = thiscall(6);

namespace stash = game::stash;

// The cell's first word is the id of the item in it, 0 when free; make_entry also uses the word
// behind it.
uint32_t cell_word(uint32_t record, uint32_t cell) {
    return record + stash::record_cells + stash::cell_bytes * cell;
}

// The record of the current hero's own stash, asked from the game each time. Gives 0 when there is
// no holder, which callers have to check.
uint32_t entry_of(Control& control) {
    const uint32_t holder = guest_call(control, stash::record_holder, cdecl0, {});
    return holder ? guest_call(control, stash::holder_record, thiscall3, {holder, stash::record_kind, 0}) : 0;
}

// An id of 0 or a missing world gives 0 without a guest call.
uint32_t object_of(Control& control, uint32_t id) {
    const uint32_t world = control.memory->load32(game::world_pointer);
    return id != 0 && world != 0 ? guest_call(control, game::pickup::object_by_id, thiscall2, {world, id})
                                 : 0;
}

void store_float(Memory& memory, uint32_t address, float value) {
    uint32_t bits;
    // Copies the bit pattern; a conversion to an integer would lose the fraction.
    std::memcpy(&bits, &value, 4);
    memory.store32(address, bits);
}

// The archive object over the item buffer: `count` bytes to read, or the buffer's size to write.
void fill_archive(Memory& memory, uint32_t archive, uint32_t buffer, uint32_t count) {
    memory.store32(archive + 0, stash::archive_vtable);
    memory.store32(archive + 4, count);
    memory.store32(archive + 8, count);
    // The position starts at 0 for each item. After the game's serialiser has run, show_shared and
    // save read this word as the number of bytes used.
    memory.store32(archive + 12, 0);
    memory.store32(archive + 16, buffer);
    memory.store32(archive + 20, 0);
}

} // namespace

// An exception in tick, such as a guest memory fault, ends here and switches the stash off instead
// of reaching the frame.
void SharedStash::present(Control& control) {
    if (state_.disabled) return;
    try {
        if (!in_world(*control.memory) || !main_loop_present(control)) return;
        tick(control);
    } catch (const std::exception& failure) {
        disable(control, failure);
    }
}

void SharedStash::disable(Control& control, const std::exception& failure) {
    // Set first, so that present does nothing from now on even if the clean-up below fails as
    // well.
    state_.disable(failure);
    Memory& memory = *control.memory;
    // The guest memory may be the very thing that failed, so both clean-up parts swallow their own
    // exceptions and the second runs whatever happened to the first.
    try {
        memory.store32(game::shared::stash_hook_active, 0);
        memory.store32(game::shared::stash_view, 0);
        memory.store32(game::shared::stash_button_bottom_right, 0);
    } catch (const std::exception&) {
    }
    // Nothing saves the shared record any more: the window goes back to the hero's own.
    if (shown_ && window_ && hero_record_) {
        try {
            memory.store32(window_ + stash::window_record, hero_record_);
        } catch (const std::exception&) {
        }
    }
}

// Keeps the host flag and the guest word in step; make_entry puts the same 32 into the low half of
// the record's mark.
void SharedStash::set_view(Control& control, bool shown) {
    shown_ = shown;
    control.memory->store32(game::shared::stash_view, shown ? 32 : 0);
}

// Lists occupied cells in ascending order, so two lists are equal exactly when the same ids lie in
// the same cells.
SharedStash::Contents SharedStash::contents(Control& control) const {
    Contents found;
    const uint8_t* cell = record_cells_view(control);
    for (uint32_t i = 0; i < cells; ++i)
        if (const uint32_t id = get32(cell + stash::cell_bytes * i)) found.emplace_back(i, id);
    return found;
}

const uint8_t* SharedStash::record_cells_view(Control& control) const {
    // One check for the 200 cells, then plain reads: this runs at every tick while the page is shown.
    control.memory->check_slow(record_ + stash::record_cells, stash::cell_bytes * cells, page_read);
    return control.memory->host(record_ + stash::record_cells);
}

// Compares the cells with saved_ids_ without building a list, which keeps the usual unchanged tick
// cheap.
bool SharedStash::changed(Control& control) const {
    const uint8_t* cell = record_cells_view(control);
    for (uint32_t i = 0; i < cells; ++i, cell += stash::cell_bytes) {
        uint32_t id;
        std::memcpy(&id, cell, 4);
        if (id != saved_ids_[i]) return true;
    }
    return false;
}

// Sets the baseline for changed and show_personal. The array is filled before the list is moved
// away.
void SharedStash::remember(Contents contents) {
    saved_ids_.fill(0);
    for (const auto& [cell, id] : contents)
        saved_ids_[cell] = id;
    saved_ = std::move(contents);
}

// The order is fixed: find the window, drop a stale button, leave for a network game, make the
// button, take the click, and only then work on the open page.
void SharedStash::tick(Control& control) {
    Memory& memory = *control.memory;
    const bool network = network_game(memory);
    const uint32_t manager = guest_call(control, stash::ui_manager, cdecl0, {});
    const uint32_t window = manager ? memory.load32(manager + stash::manager_window) : 0;
    // The pointer may refer to some other window; the vtable address tells whether it is the town
    // stash.
    if (window == 0 || memory.load32(window) != stash::town_stash_vtable) {
        note("no stash window");
        memory.store32(game::shared::stash_hook_active, 0);
        return;
    }
    // The button lives in the window's child list. When the game has rebuilt the window the old
    // address may belong to something else, so it is used only while it is still listed.
    if (button_ != 0) {
        const uint32_t begin = memory.load32(window + stash::window_children_begin);
        const uint32_t end = memory.load32(window + stash::window_children_end);
        bool listed = false;
        // Limits the search to 1024 pointers, so a nonsensical range cannot hold up the frame.
        if (window == window_ && end > begin && end - begin <= 4096)
            for (uint32_t at = begin; at + 4 <= end && !listed; at += 4)
                listed = memory.load32(at) == button_;
        if (!listed) forget(control);
    }
    const bool window_open = memory.load32(window + stash::window_flags) & 1;
    // The shared page is closed and the button's lowest flag bit cleared for as long as the
    // network game lasts.
    if (network) {
        if (shown_) show_personal(control, window);
        memory.store32(game::shared::stash_hook_active, 0);
        memory.store32(game::shared::stash_button_bottom_right, 0);
        if (button_)
            memory.store32(button_ + stash::button_flags, memory.load32(button_ + stash::button_flags) & ~1u);
        open_ = window_open;
        return;
    }
    if (button_ == 0 && !make_button(control, window)) return;
    memory.store32(game::shared::stash_hook_active, 1);
    memory.store32(button_ + stash::button_flags,
                   (memory.load32(button_ + stash::button_flags) & ~0x10u) | 1);
    // Taken and cleared at each tick, so a click that arrives while the window is closed is
    // dropped and does not fire at the next opening.
    const uint32_t click = memory.load32(game::shared::stash_button_clicked);
    memory.store32(game::shared::stash_button_clicked, 0);
    if (!window_open) {
        if (shown_) show_personal(control, window);
        memory.store32(game::shared::stash_button_bottom_right, 0);
        open_ = false;
        return;
    }
    if (!open_) note("window opened");
    open_ = true;
    // Uses shown_ as it was before the click, so the button's picture changes one tick after the
    // page.
    place_button(control, window);
    if (click) {
        if (shown_)
            show_personal(control, window);
        else
            show_shared(control, window);
    }
    if (shown_) {
        // The position comes from the hero's record, so the shared page follows it.
        if (const uint32_t own = entry_of(control))
            memory.store32(record_ + stash::record_position, memory.load32(own + stash::record_position));
        memory.store32(window + stash::window_record, record_);
        // A refused save leaves saved_ids_ as it was, so the next tick tries again.
        if (changed(control)) save(control);
    }
}

// Drops the host's knowledge of a vanished window without calling into its objects. The baseline
// and skipped_ are emptied too; showing the page again reads them anew from the file.
void SharedStash::forget(Control& control) {
    state_.log(std::string("SHARED_STASH new window") + (shown_ ? " (shared stash was shown)" : ""));
    window_ = button_ = 0;
    shown_ = open_ = false;
    Memory& memory = *control.memory;
    memory.store32(game::shared::stash_view, 0);
    memory.store32(game::shared::stash_record, 0);
    memory.store32(game::shared::stash_button_bottom_right, 0);
    remember({});
    skipped_.clear();
}

bool SharedStash::make_button(Control& control, uint32_t window) {
    Memory& memory = *control.memory;
    if (rect_buffer_ == 0) {
        // Allocated once: the first 32 bytes are scratch space for rectangles and item sizes, and
        // the texture name follows at 32, where the game needs it in its own memory.
        rect_buffer_ = control.heap->allocate(64);
        memory.check_slow(rect_buffer_ + 32, std::strlen(picture_name) + 1, page_write);
        std::memcpy(memory.host(rect_buffer_ + 32), picture_name, std::strlen(picture_name) + 1);
    }
    const uint32_t manager = guest_call(control, stash::texture_manager, cdecl0, {});
    texture_ =
        manager ? guest_call(control, stash::texture_index, thiscall2, {manager, rect_buffer_ + 32}) : 0;
    // Both 0 and 0xFFFFFFFF are taken as not found. Without its picture the button is useless, so
    // the stash turns itself off and says so once.
    if (texture_ == 0 || texture_ == 0xFFFFFFFF) {
        state_.log(std::string("SHARED_STASH_DISABLED no texture ") + picture_name + " (" +
                   std::to_string(texture_) + ")");
        state_.disabled = true;
        return false;
    }
    const uint32_t button = guest_call(control, stash::allocate, cdecl1, {stash::button_bytes});
    if (button == 0) {
        state_.log("SHARED_STASH_DISABLED no memory for the button");
        state_.disabled = true;
        return false;
    }
    // Cleared before the constructor runs, so fields it does not set hold zero and not old heap
    // contents.
    for (uint32_t at = 0; at < stash::button_bytes; at += 4)
        memory.store32(button + at, 0);
    guest_call(control, stash::button_construct, thiscall1, {button});
    memory.store32(button + stash::button_parent, window);
    guest_call(control, stash::button_style, thiscall2, {button, stash::button_style_value});
    guest_call(control, stash::window_attach, thiscall2, {window, button});
    // Recorded after the last guest call: if one of them throws, button_ stays 0.
    window_ = window;
    button_ = button;
    state_.log("SHARED_STASH button texture=" + std::to_string(texture_));
    return true;
}

void SharedStash::place_button(Control& control, uint32_t window) {
    Memory& memory = *control.memory;
    // Used when the hero has no record: the button then sits as if the stash were at x 0, y 20.
    int32_t gx = 0, gy = 20;
    if (const uint32_t own = entry_of(control)) {
        const uint32_t position = memory.load32(own + stash::record_position);
        // One word packs two signed halves, x low and y high: 0xFFFE000A is x = 10, y = -2. The
        // step through int16_t keeps the sign.
        gx = int16_t(uint16_t(position));
        gy = int16_t(uint16_t(position >> 16));
    }
    // The button grows with the room above the grid: y 10 gives 16, y 20 gives 24 and y 40 the
    // full 34. Its lower edge is at y + 4 in each case.
    const int32_t size = gy < 12 ? 16 : std::min(gy + 4, 34);
    const int32_t wx = int32_t(memory.load32(window + stash::window_x));
    const int32_t wy = int32_t(memory.load32(window + stash::window_y));
    // The game wants child positions relative to the window, so the window's own corner is
    // subtracted.
    memory.store32(button_ + stash::button_x, uint32_t(gx - wx));
    memory.store32(button_ + stash::button_y, uint32_t(gy + 4 - size - wy));
    memory.store32(button_ + stash::button_size, uint32_t(size) | uint32_t(size) << 16);
    // Selects the sheet's column: the first glyph while the hero's page is shown, the second one
    // on the shared page.
    const float u = shown_ ? 36.0f / 256 : 0.0f;
    // Each row lists left, right, top and bottom as parts of a 256-pixel sheet; the second row is
    // the dimmed look that starts at pixel 36.
    const float row[2][4] = {{u, u + 34.0f / 256, 0.0f, 34.0f / 256},
                             {u, u + 34.0f / 256, 36.0f / 256, 70.0f / 256}};
    for (uint32_t i = 0; i < 4; ++i) {
        store_float(memory, button_ + stash::button_upper_row + 4 * i, row[0][i]);
        store_float(memory, button_ + stash::button_lower_row + 4 * i, row[1][i]);
    }
    memory.store32(button_ + stash::button_texture, texture_);
    memory.store32(button_ + stash::button_texture_again, texture_);
    guest_call(control, stash::button_rectangle, thiscall2, {button_, rect_buffer_});
    const uint32_t x = memory.load32(rect_buffer_), y = memory.load32(rect_buffer_ + 4);
    const uint32_t extent = memory.load32(rect_buffer_ + 8);
    const uint32_t w = extent & 0xFFFF, h = extent >> 16;
    // Publishes the button's rectangle as two words, y high and x low. Paths that take the button
    // away set the bottom right word to 0.
    memory.store32(game::shared::stash_button_top_left, (y << 16) | (x & 0xFFFF));
    memory.store32(game::shared::stash_button_bottom_right, ((y + h) << 16) | ((x + w) & 0xFFFF));
    if (state_.trace) {
        const uint32_t window_size = memory.load32(window + stash::window_size);
        note("button " + std::to_string(int32_t(x)) + "," + std::to_string(int32_t(y)) + " " +
             std::to_string(w) + "x" + std::to_string(h) + " stash " + std::to_string(gx) + "," +
             std::to_string(gy) + " window " + std::to_string(wx) + "," + std::to_string(wy) + " " +
             std::to_string(window_size & 0xFFFF) + "x" + std::to_string(window_size >> 16));
    }
}

// Makes an empty stash record by copying the hero's and clearing the copy, so that the fields not
// handled here have valid values. The hero's record is only read.
bool SharedStash::make_entry(Control& control, uint32_t hero_record) {
    Memory& memory = *control.memory;
    if (record_ == 0) record_ = control.heap->allocate(stash::record_bytes);
    memory.check_slow(hero_record, stash::record_bytes, page_read);
    memory.check_slow(record_, stash::record_bytes, page_write);
    std::memmove(memory.host(record_), memory.host(hero_record), stash::record_bytes);
    const uint32_t grid = memory.load32(record_ + stash::record_grid);
    // Both the file format and the cell loops assume this grid; a stash of another size is refused
    // before the copy is used.
    if ((grid & 0xFFFF) != columns || (grid >> 16) != rows) {
        state_.log("SHARED_STASH_REFUSED the stash is " + std::to_string(grid & 0xFFFF) + "x" +
                   std::to_string(grid >> 16));
        return false;
    }
    // The copied cells still name the hero's items. They are cleared through the game's own
    // routine, with the second and third byte of the cell's second word: 0x00030200 passes 2 and
    // 3.
    for (uint32_t cell = 0; cell < cells; ++cell) {
        const uint32_t at = cell_word(record_, cell);
        if (memory.load32(at) == 0) continue;
        const uint32_t bytes = memory.load32(at + 4);
        guest_call(control, stash::clear_cell, thiscall6,
                   {record_, cell, (bytes >> 8) & 0xFF, (bytes >> 16) & 0xFF, 0, 0});
    }
    // Zeroes the id words of the entire grid, whatever the calls above left behind.
    for (uint32_t cell = 0; cell < cells; ++cell)
        memory.store32(cell_word(record_, cell), 0);
    // Only the low half changes; the upper half keeps the copied value.
    memory.store32(record_ + stash::record_mark,
                   (memory.load32(record_ + stash::record_mark) & 0xFFFF0000u) | 32);
    memory.store32(game::shared::stash_record, record_);
    return true;
}

// Fills the empty record from the file and shows it last. The early returns leave the window on
// the hero's record; a file that does not exist yet is simply an empty stash.
void SharedStash::show_shared(Control& control, uint32_t window) {
    Memory& memory = *control.memory;
    const uint32_t own = entry_of(control);
    const uint32_t world = memory.load32(game::world_pointer);
    const uint32_t hero = world ? find_hero(control) : 0;
    if (own == 0 || hero == 0) return;
    if (!make_entry(control, own)) return;
    // The archive object and the item buffer are allocated at the first showing and reused here
    // and in save.
    if (archive_ == 0) {
        archive_ = control.heap->allocate(stash::archive_bytes);
        item_buffer_ = control.heap->allocate(stash::item_buffer_bytes);
    }
    const std::string path = save_folder_file(options_.save_dir, "shared_stash.bin");
    std::vector<Item> items;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status)) {
        // Only a regular file is read: anything else there (a FIFO would stop the game) is no stash.
        std::string message = "not a shared stash file";
        if (!std::filesystem::is_regular_file(status) || !decode(regular_file_bytes(path), items, &message)) {
            state_.log("SHARED_STASH_REFUSED " + path + ": " + message);
            return;
        }
    }
    const uint32_t type_table = memory.load32(game::pickup::item_type_object);
    skipped_.clear();
    uint32_t placed = 0;
    for (const Item& item : items) {
        // An item that cannot be shown goes to skipped_, from where save writes it back, so it is
        // not lost from the file.
        if (item.bytes.size() > stash::item_buffer_bytes) {
            state_.log("SHARED_STASH_SKIPPED an item of " + std::to_string(item.bytes.size()) + " bytes");
            skipped_.push_back(item);
            continue;
        }
        const uint32_t id = guest_call(control, stash::create_item, thiscall5, {world, item.tag, 0, 0, 0});
        const uint32_t object = object_of(control, id);
        if (object == 0) {
            state_.log("SHARED_STASH_SKIPPED type " + std::to_string(item.tag) + ": no object");
            skipped_.push_back(item);
            continue;
        }
        const uint32_t size = uint32_t(item.bytes.size());
        memory.check_slow(item_buffer_, size, page_write);
        std::memcpy(memory.host(item_buffer_), item.bytes.data(), size);
        fill_archive(memory, archive_, item_buffer_, size);
        const uint32_t method = memory.load32(memory.load32(object) + stash::item_serialise_method);
        // The item's own virtual method reads the buffer; the third argument is 0 for reading,
        // where save passes 1 for writing.
        guest_call(control, method, thiscall4, {object, archive_, 0, 27});
        const uint32_t read = memory.load32(archive_ + 12);
        // Stored again after the read, so the object carries the id under which create_item
        // registered it, whatever the bytes have set.
        memory.store32(object + game::object::id, id);
        const uint32_t flags = memory.load32(object + stash::item_flags);
        if (const uint32_t cast = guest_call(control, stash::type_cast, cdecl5,
                                             {object, 0, stash::cast_from, stash::cast_to, 0})) {
            if (const uint32_t h = guest_call(control, stash::item_record, thiscall2, {cast, 0xFFFFFFFF})) {
                const uint32_t k =
                    guest_call(control, stash::class_of, thiscall2, {type_table, memory.load32(h)});
                // Unsigned arithmetic makes one test of two: a class of 3 wraps to a huge number
                // and fails, classes 5 to 29 pass, and the shift stays below 32.
                if (k - 5 < 25 && ((stash::fixed_classes >> (k - 5)) & 1)) {
                    memory.store32(h + 4, memory.load32(h + 4) & ~0x80000000u);
                    memory.store32(h + 8, guest_call(control, stash::record_value, cdecl3, {h, cast, 0}));
                }
            }
        }
        // Copies one byte from the hero to the item through aligned word accesses. An address
        // ending in 6 uses the word at 4 with a shift of 16, and the word's other three bytes are
        // kept.
        const uint32_t hero_byte_word = memory.load32((hero + stash::item_hero_byte) & ~3u);
        const uint32_t shift = 8 * ((hero + stash::item_hero_byte) & 3);
        const uint32_t object_word_at = (object + stash::item_hero_byte) & ~3u;
        const uint32_t object_shift = 8 * ((object + stash::item_hero_byte) & 3);
        const uint32_t byte = (hero_byte_word >> shift) & 0xFF;
        memory.store32(object_word_at,
                       (memory.load32(object_word_at) & ~(0xFFu << object_shift)) | (byte << object_shift));
        // Works on the flags as the read left them: 0x32 loses 0x10 and, because 0x2 is set, 0x20
        // too, leaving 0x2, while 0x30 keeps 0x20.
        uint32_t cleared = flags & ~(0x10u | 0x200000u);
        if (flags & 0x2) cleared &= ~0x20u;
        memory.store32(object + stash::item_flags, cleared);
        guest_call(control, stash::item_size, thiscall4,
                   {type_table, item.tag, rect_buffer_, rect_buffer_ + 4});
        const uint32_t width = memory.load32(rect_buffer_), height = memory.load32(rect_buffer_ + 4);
        guest_call(control, stash::place_item, thiscall6, {record_, item.slot, id, width, height, 1});
        // The cell itself tells whether the placing worked: it then holds the new id.
        if (memory.load32(cell_word(record_, item.slot)) == id) {
            ++placed;
            if (read != size)
                note("type " + std::to_string(item.tag) + " read " + std::to_string(read) + " of " +
                     std::to_string(size) + " bytes");
        } else {
            state_.log("SHARED_STASH_SKIPPED type " + std::to_string(item.tag) + ": cell " +
                       std::to_string(item.slot) + " not free");
            // The object was created but has no cell, so it is removed from the world; its bytes
            // stay in skipped_.
            guest_call(control, stash::destroy_object, thiscall5, {world, id, 1, 0, 0});
            skipped_.push_back(item);
        }
    }
    // Kept so that disable can give the window its old record back without another guest call.
    hero_record_ = own;
    memory.store32(window + stash::window_record, record_);
    set_view(control, true);
    // The page as just shown becomes the baseline, so showing it does not by itself cause a write.
    remember(contents(control));
    state_.log("SHARED_STASH shown items=" + std::to_string(placed));
}

// Serialises the occupied cells and replaces the file in one go. Each refusal returns before the
// baseline moves, so the change still counts as unsaved.
bool SharedStash::save(Control& control) {
    Memory& memory = *control.memory;
    const Contents now = contents(control);
    std::vector<Item> kept;
    for (const auto& [cell, id] : now) {
        const uint32_t object = object_of(control, id);
        if (object == 0) continue;
        fill_archive(memory, archive_, item_buffer_, stash::item_buffer_bytes);
        const uint32_t method = memory.load32(memory.load32(object) + stash::item_serialise_method);
        guest_call(control, method, thiscall4, {object, archive_, 1, 0});
        const uint32_t written = memory.load32(archive_ + 12);
        // Accepts 1 up to one byte less than the buffer; an item that reports a full buffer may
        // not have fitted.
        if (written == 0 || written > stash::item_buffer_bytes - 1) {
            state_.log("SHARED_STASH_REFUSED an item wrote " + std::to_string(written) +
                       " bytes; the file stays as it was");
            return false;
        }
        // The bytes are copied out at once, because the next item is written into the same buffer.
        memory.check_slow(item_buffer_, written, page_read);
        const uint8_t* bytes = memory.host(item_buffer_);
        kept.push_back(
            {cell, memory.load32(object + stash::item_tag), std::vector<uint8_t>(bytes, bytes + written)});
    }
    const size_t placed = kept.size();
    // Skipped items go back with the slots they had, so a later showing can try them again.
    kept.insert(kept.end(), skipped_.begin(), skipped_.end());
    // decode refuses more items than cells, so a longer file could not be read back.
    if (kept.size() > cells) {
        state_.log("SHARED_STASH_REFUSED " + std::to_string(kept.size()) + " items, more than the " +
                   std::to_string(cells) + " of the file; the file stays as it was");
        return false;
    }
    const std::filesystem::path path = save_folder_file(options_.save_dir, "shared_stash.bin");
    std::error_code ignored;
    // An error here is ignored because write_file then fails as well and gives the message.
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::string error;
    if (!write_file(path.string(), encode(kept), &error)) {
        state_.log("SHARED_STASH_REFUSED " + error);
        return false;
    }
    remember(now);
    state_.log("SHARED_STASH saved items=" + std::to_string(placed));
    return true;
}

// Leaves the shared page, but only once its contents are stored: if the save is refused the page
// stays open, since the items would otherwise be destroyed with no copy on disk.
void SharedStash::show_personal(Control& control, uint32_t window) {
    Memory& memory = *control.memory;
    const Contents now = contents(control);
    if (now != saved_ && !save(control)) return;
    const uint32_t world = memory.load32(game::world_pointer);
    for (const auto& [cell, id] : now) {
        // Each item leaves the record before its object is destroyed, so no cell names an object
        // that is gone.
        guest_call(control, stash::take_out, thiscall3, {record_, id, 1});
        if (world) guest_call(control, stash::destroy_object, thiscall5, {world, id, 1, 0, 0});
    }
    // The record is asked for again, as the one remembered when the page was shown may have been
    // replaced.
    memory.store32(window + stash::window_record, entry_of(control));
    set_view(control, false);
    memory.store32(game::shared::stash_record, 0);
    // With the page empty the baseline is empty too; the next showing sets both up from the file.
    remember({});
    skipped_.clear();
    state_.log("SHARED_STASH hidden");
}

} // namespace dravel
