#include "addons/shared_stash/shared_stash.h"

#include "graphics/pak/texture_pak.h"
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dravel {

namespace {

constexpr char magic[8] = {'D', 'N', 'S', 'T', 'A', 'S', 'H', 0};
constexpr uint32_t version = 1;

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The whole regular file at `path`, or nothing when there is none.
std::vector<uint8_t> regular_file_bytes(const std::string& path) {
    if (path.empty()) return {};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    struct stat status {};
    std::vector<uint8_t> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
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
    std::vector<uint8_t>& pixels;
    uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * size + x) * 4; }
};

constexpr uint8_t strong_alpha = 129;

// Removes the bluish glyph a frame already carries: the pixels around it are filled in from their
// unmarked neighbours, pass by pass, inwards.
std::vector<uint8_t> cleaned_frame(std::vector<uint8_t> pixels) {
    constexpr int n = int(SharedStash::frame_size);
    if (pixels.size() != size_t(n) * n * 4) pixels.resize(size_t(n) * n * 4, 0);
    auto px = [&](int x, int y) { return pixels.data() + (size_t(y) * n + x) * 4; };
    auto strong = [&](int x, int y) { return px(x, y)[3] >= strong_alpha; };
    std::vector<uint8_t> marked(size_t(n) * n, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint8_t* p = px(x, y);
            if (!(p[3] >= strong_alpha && int(p[0]) + 40 < int(p[2]))) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < n && ny < n && strong(nx, ny))
                        marked[size_t(ny) * n + nx] = 1;
                }
        }
    for (;;) {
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
                if (count == 0) {
                    every = false;
                    continue;
                }
                for (int c = 0; c < 3; ++c)
                    px(x, y)[c] = uint8_t(sum[c] / count);
                marked[size_t(y) * n + x] = 0;
                any_filled = true;
            }
        if (!any_marked || every || !any_filled) break;
    }
    return pixels;
}

// The glyph pixels of a 15 x 15 picture; the outer ring never counts.
std::vector<uint8_t> glyph_pixels(const std::vector<uint8_t>& pixels) {
    constexpr uint32_t n = SharedStash::glyph_size;
    std::vector<uint8_t> glyph(size_t(n) * n, 0);
    if (pixels.size() < size_t(n) * n * 4) return glyph;
    for (uint32_t r = 1; r + 1 < n; ++r)
        for (uint32_t c = 1; c + 1 < n; ++c) {
            const uint8_t* p = pixels.data() + (size_t(r) * n + c) * 4;
            glyph[size_t(r) * n + c] = p[0] >= 151 && p[1] >= 101 && p[2] <= 119 && p[3] > 128;
        }
    return glyph;
}

void draw_button(Picture& picture, uint32_t left, uint32_t top, const std::vector<uint8_t>& frame,
                 const std::vector<uint8_t>& glyph, bool dimmed) {
    constexpr uint32_t f = SharedStash::frame_size;
    constexpr int g = int(SharedStash::glyph_size);
    for (uint32_t y = 0; y < f; ++y)
        std::memcpy(picture.at(left, top + y), frame.data() + size_t(y) * f * 4, f * 4);
    int r0 = g, r1 = -1, c0 = g, c1 = -1;
    for (int r = 0; r < g; ++r)
        for (int c = 0; c < g; ++c)
            if (glyph[size_t(r) * g + c]) {
                r0 = std::min(r0, r), r1 = std::max(r1, r), c0 = std::min(c0, c), c1 = std::max(c1, c);
            }
    if (r1 < 0) return;
    const int hx = (33 - (c1 - c0)) / 2, hy = (33 - (r1 - r0)) / 2;
    auto land = [&](int c, int r) -> uint8_t* {
        const int x = int(left) + hx - c0 + c, y = int(top) + hy - r0 + r;
        if (x < 0 || y < 0 || x >= int(picture.size) || y >= int(picture.size)) return nullptr;
        return picture.at(uint32_t(x), uint32_t(y));
    };
    auto is_glyph = [&](int c, int r) {
        return c >= 0 && r >= 0 && c < g && r < g && glyph[size_t(r) * g + c];
    };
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
        const int t = r1 == r0 ? 0 : (r - r0) * 256 / (r1 - r0);
        for (int c = c0; c <= c1; ++c) {
            if (!is_glyph(c, r)) continue;
            uint8_t* p = land(c, r);
            if (!p) continue;
            for (int k = 0; k < 3; ++k) {
                int value = (top_colour[k] * (256 - t) + bottom_colour[k] * t) / 256;
                if (dimmed) value = value * 55 / 100;
                p[k] = uint8_t(value);
            }
            p[3] = 255;
        }
    }
}

struct Piece {
    const char* entry;
    uint32_t x, y, size;
};
constexpr Piece pieces[4] = {{"GUI_MAIN_02.TGA", 188, 124, 34},
                             {"GUI_MAIN_02.TGA", 188, 158, 34},
                             {"GUI_MAIN_ICONS.TGA", 1, 1, 15},
                             {"GUI_MAIN_ICONS.TGA", 103, 1, 15}};

} // namespace

SharedStash::SharedStash(std::function<void(const std::string&)> log, Options options)
    : log_(std::move(log)), options_(std::move(options)) {}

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

bool SharedStash::decode(const std::vector<uint8_t>& bytes, std::vector<Item>& items, std::string* error) {
    items.clear();
    if (bytes.size() < header_bytes || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        return fail(error, "not a shared stash file");
    const uint32_t stored_version = get32(&bytes[8]), stored_columns = get32(&bytes[12]),
                   stored_rows = get32(&bytes[16]);
    if (stored_version != version || stored_columns != columns || stored_rows != rows)
        return fail(error, "version " + std::to_string(stored_version) + " of " +
                               std::to_string(stored_columns) + "x" + std::to_string(stored_rows) +
                               " cells is not known");
    const uint32_t count = get32(&bytes[20]);
    if (count > cells) return fail(error, "more items than cells");
    size_t offset = header_bytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - offset < 12) return fail(error, "cut short");
        const uint32_t slot = get32(&bytes[offset]), tag = get32(&bytes[offset + 4]),
                       length = get32(&bytes[offset + 8]);
        if (slot >= cells || tag == 0 || length == 0 || length > bytes.size() - offset - 12)
            return fail(error, "bad item " + std::to_string(i));
        const uint8_t* data = bytes.data() + offset + 12;
        items.push_back({slot, tag, std::vector<uint8_t>(data, data + length)});
        offset += 12 + size_t(length);
    }
    if (offset != bytes.size()) return fail(error, "bytes after the last item");
    return true;
}

bool SharedStash::write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    ReplaceStep failed = ReplaceStep::created;
    const int number = replace_keeping_backup(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path + ".bak",
        &failed);
    if (number == 0) return true;
    return fail(error, (failed == ReplaceStep::renamed ? "cannot rename over " : "cannot write ") + path +
                           ": " + std::strerror(number));
}

std::vector<uint8_t> SharedStash::button_texture(const std::vector<uint8_t>& upper_frame,
                                                 const std::vector<uint8_t>& lower_frame,
                                                 const std::vector<uint8_t>& first_glyph,
                                                 const std::vector<uint8_t>& second_glyph) {
    std::vector<uint8_t> pixels(size_t(picture_size) * picture_size * 4, 0);
    Picture picture{picture_size, pixels};
    const std::vector<uint8_t> upper = cleaned_frame(upper_frame), lower = cleaned_frame(lower_frame);
    const std::vector<uint8_t> first = glyph_pixels(first_glyph), second = glyph_pixels(second_glyph);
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
    std::string message;
    if (texture_pak_add(source, name, width, height, rgba, out, message)) return true;
    return fail(error, message);
}

bool SharedStash::build_texture_pak(const std::string& texture_pak, const std::string& texture03,
                                    const std::string& output, std::string* error) {
    std::vector<uint8_t> found[4];
    TexturePakStats stats;
    std::string message;
    const bool read = texture_pak_read(
        texture_pak,
        [&](uint32_t, const char* name, const PixelImage& image, uint32_t) {
            for (size_t i = 0; i < 4; ++i) {
                const Piece& piece = pieces[i];
                if (std::strcmp(name, piece.entry) != 0) continue;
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
    for (size_t i = 0; i < 4; ++i)
        if (found[i].empty())
            return fail(error, std::string(pieces[i].entry) + " not found in " + texture_pak);
    const std::vector<uint8_t> picture = button_texture(found[0], found[1], found[2], found[3]);
    std::vector<uint8_t> archive;
    if (!pak_with(regular_file_bytes(texture03), picture_name, picture_size, picture_size, picture, archive,
                  &message))
        return fail(error, texture03 + ": " + message);
    // Compared in place (mapped where it can be): a current archive costs no copy of its bytes.
    const PakBytes current(output);
    if (current.size == archive.size() && std::memcmp(current.data(), archive.data(), archive.size()) == 0)
        return true;
    return write_file(output, archive, error);
}

} // namespace dravel
