/*
 * Identifies textures by their pixels, names their files and moves pictures in and out of PNG. The
 * full hash goes into a file name as sixteen hex digits, and the same digits are read back from
 * the names of replacement files. The quick key is a separate, two-part value that consumes eight
 * bytes at a time. Both walk the image row by row and leave out the padding between rows. The PNG
 * functions return false on failure and give a reason if the caller passed a string for it.
 */
#include "graphics/textures/texture_keys.h"

#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

// Built into Debian's libstb but declared only inside its implementation part.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                                int n, int* out_len);

namespace dravel {

// Continues from the hash passed in, so feeding data in pieces gives the same result as feeding it
// at once. A count of 0 returns the hash unchanged.
uint64_t texture_hash_bytes(uint64_t hash, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= texture_hash_prime;
    }
    return hash;
}

// Width, height and format are not hashed: 2x8 and 4x4 images with the same bytes in sequence get
// the same value. The file name carries them beside the hash.
uint64_t texture_hash(const PixelImage& image) {
    const size_t row = size_t(image.width) * codec(image.format).bytes_per_pixel;
    uint64_t hash = texture_hash_basis;
    for (uint32_t y = 0; y < image.height; ++y)
        hash = texture_hash_bytes(hash, image.bytes.data() + size_t(y) * image.pitch, row);
    return hash;
}

namespace {

// The results are summed, and a sum ignores order, so the word's index i is mixed in first.
// Without it, swapping two words would leave the key unchanged. All arithmetic wraps at 64 bits.
inline void quick_step(uint64_t word, uint64_t i, uint64_t& a, uint64_t& b) {
    const uint64_t t = word + i * 0x9e3779b97f4a7c15ull;
    const uint64_t x = 0x746d99854a16b797ull - t * 0x3b314601e57a13adull;
    a += x ^ (x >> 31);
    const uint64_t y = (t ^ 0x632be59bd9b4e019ull) * 0xff51afd7ed558ccdull;
    b += y ^ (y >> 31);
}

} // namespace

TextureKey texture_quick_key(const PixelImage& image) {
    const size_t row = size_t(image.width) * codec(image.format).bytes_per_pixel;
    const size_t whole = row / 8;
    const size_t rest = row % 8;
    uint64_t a = 0, b = 0, i = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* p = image.bytes.data() + size_t(y) * image.pitch;
        // The index i runs on across rows and does not restart, so equal rows still contribute
        // different values.
        for (size_t w = 0; w < whole; ++w, ++i) {
            uint64_t word;
            std::memcpy(&word, p + 8 * w, 8);
            quick_step(word, i, a, b);
        }
        // A row of 22 bytes gives two whole words and a tail of 6 bytes. The tail is zero-filled,
        // and reading stops at the row's end so that padding never enters the key.
        if (rest) {
            uint64_t word = 0;
            std::memcpy(&word, p + 8 * whole, rest);
            quick_step(word, i++, a, b);
        }
    }
    // Size and format join at the end, so images with the same words but another shape get
    // different inputs to the final mix. Each half of the key starts from a different sum.
    const uint64_t format = uint64_t(image.format);
    const uint64_t f = (b ^ (format << 32 | image.width)) * 0x87c37b91114253d5ull;
    const uint64_t g = (a ^ (uint64_t(image.height) << 32 | format)) * 0x4cf5ad432745937full;
    return {f ^ (f >> 31), g ^ (g >> 31)};
}

const char* texture_format_name(PixelFormat format) {
    // Indexed by the enum's value, so the order here has to follow the order of `PixelFormat`.
    static const char* const names[pixel_format_count] = {"X8R8G8B8", "A8R8G8B8", "R5G6B5", "A1R5G5B5",
                                                          "A4R4G4B4"};
    const uint32_t index = uint32_t(format);
    return index < pixel_format_count ? names[index] : "UNKNOWN";
}

std::string texture_file_name(const PixelImage& image, uint64_t hash) {
    // The longest name takes 51 characters: two ten-digit sizes, an eight-letter format, sixteen
    // hash digits and the separators. The hash is padded with zeros because `texture_pack_hash`
    // expects exactly sixteen digits.
    char name[96];
    std::snprintf(name, sizeof name, "%ux%u_%s_%016llx.png", image.width, image.height,
                  texture_format_name(image.format), static_cast<unsigned long long>(hash));
    return name;
}

// Looks only at the last twenty characters, sixteen hex digits and ".png" in either case. A longer
// name needs an underscore right before the digits: "64x64_R5G6B5_00000000000000ff.png" gives 255.
// On false, `hash` is left untouched.
bool texture_pack_hash(const std::string& file_name, uint64_t& hash) {
    const size_t n = file_name.size();
    if (n < 20) return false;
    static const char dot_png[] = ".png";
    for (size_t i = 0; i < 4; ++i) {
        char c = file_name[n - 4 + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != dot_png[i]) return false;
    }
    if (n > 20 && file_name[n - 21] != '_') return false;
    uint64_t value = 0;
    for (size_t i = n - 20; i < n - 4; ++i) {
        const char c = file_name[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = uint64_t(c - 'A' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    hash = value;
    return true;
}

// Returns the whole factor shared by both sides, or 0 if there is none. From 64x32, 256x128 gives
// 4 and 256x64 gives 0; an equal size gives 1.
uint32_t texture_scale(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
    if (w == 0 || h == 0 || w > W) return 0;
    if (W % w != 0) return 0;
    const uint32_t k = W / w;
    // Multiplied in 64 bits, since a wrapped product could equal H by accident.
    return uint64_t(h) * k == H ? k : 0;
}

// Finds the largest factor up to `scale` that keeps both sides within `max`: 1000x600 with scale 4
// and max 2048 gives 2. The fallback of 1 is returned even if the unscaled size is already too
// large.
uint32_t render_scale_fit(uint32_t w, uint32_t h, uint32_t scale, uint32_t max) {
    for (uint32_t k = scale; k >= 2; --k)
        if (uint64_t(w) * k <= max && uint64_t(h) * k <= max) return k;
    return 1;
}

bool texture_png_read(const std::string& path, TextureReplacement& out, std::string* failure,
                      uint32_t max_side) {
    // The decoder leaves an empty reason for some damaged pictures.
    auto fail = [&](const char* why) {
        if (failure) *failure = why && *why ? why : "unknown";
        return false;
    };
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return fail("Unable to open file");
    int width = 0, height = 0, channels = 0;
    // Reads only the header, so an oversized picture is refused before memory is spent on decoding
    // it. The call puts the file position back, which lets the decoder below start from the same
    // place.
    if (!stbi_info_from_file(file.get(), &width, &height, &channels)) return fail(stbi_failure_reason());
    if (width < 1 || height < 1) return fail("not a picture");
    // A limit of 0 becomes 1, and a caller cannot raise the limit above `texture_png_max_side`.
    const uint32_t side = std::clamp<uint32_t>(max_side, 1, texture_png_max_side);
    if (uint32_t(width) > side || uint32_t(height) > side) {
        if (failure) *failure = "larger than " + std::to_string(side) + " pixels on a side";
        return false;
    }
    // The 4 asks for RGBA whatever the file holds; `channels` still reports the file's own count
    // and is not used for the size.
    stbi_uc* pixels = stbi_load_from_file(file.get(), &width, &height, &channels, 4);
    if (!pixels) return fail(stbi_failure_reason());
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    out.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    stbi_image_free(pixels);
    return true;
}

bool texture_png_write(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba,
                       std::string* failure) {
    auto fail = [&](const char* why) {
        if (failure) *failure = why;
        return false;
    };
    // The width limit keeps the row length w * 4 within an int, which is what the encoder takes.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF / 4 || h > 0x7FFFFFFF)
        return fail("not a size a picture can have");
    if (rgba.size() != size_t(w) * h * 4) return fail("the pixels do not fill the picture");
    int length = 0;
    // Encoding finishes before the file is opened, so a failure here leaves an existing file at
    // this path as it was.
    std::unique_ptr<unsigned char, void (*)(void*)> png(
        stbi_write_png_to_mem(rgba.data(), int(w * 4), int(w), int(h), 4, &length), std::free);
    if (!png || length <= 0) return fail("the picture cannot be encoded");
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return fail(std::strerror(errno));
    const bool written = std::fwrite(png.get(), 1, size_t(length), file) == size_t(length);
    // Saved at once because `fclose` may overwrite errno.
    const int write_error = errno;
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here after a
    // successful `fwrite`.
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return true;
    const int error = written ? errno : write_error;
    // A half-written picture would count as dumped and, never written over, stay broken.
    ::unlink(path.c_str());
    return fail(std::strerror(error));
}

} // namespace dravel
