/*
 * Reads an icon file into RGBA pixels and hands such pixels to SDL for a window. The path runs
 * from the resource folders through the size checks and the decoder into an IconImage, whose bytes
 * and sides the caller then passes on. Failures come back as false, without a message.
 */
#include "host/window/app_icon.h"

#include "platform/resource_folders.h"

#include <SDL.h>
#include <stb_image.h>

#include <fstream>
#include <system_error>

namespace dravel {

void set_app_identity() {
    SDL_SetHint("SDL_APP_NAME", "Dravel Native");
}

bool load_png_icon(const std::filesystem::path& path, IconImage& image) {
    std::error_code error;
    const uint64_t length = std::filesystem::file_size(path, error);
    // Checked before the buffer is allocated; the upper limit also keeps the casts of length to
    // int below in range.
    if (error || length == 0 || length > most_icon_file_bytes) return false;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes(length);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
    if (uint64_t(file.gcount()) != length) return false;
    int width = 0, height = 0, channels = 0;
    // Reads just the header, so a small file that declares huge sides is turned away before its
    // pixels are decoded.
    if (!stbi_info_from_memory(bytes.data(), int(length), &width, &height, &channels)) return false;
    if (width < 1 || width > most_icon_side || height < 1 || height > most_icon_side) return false;
    // The last argument forces four channels; channels still receives the file's own count, 3 for
    // an RGB file, so the copy below multiplies by 4.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(length), &width, &height, &channels, 4);
    if (!pixels) return false;
    // The caller's image is untouched up to here, so a failed load keeps its old contents.
    image.width = width;
    image.height = height;
    image.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    stbi_image_free(pixels);
    return true;
}

bool load_app_icon(IconImage& image) {
    char* base = SDL_GetBasePath();
    if (!base) return false;
    const std::filesystem::path base_path = base;
    SDL_free(base);
    for (const auto& folder : resource_folders(base_path))
        if (load_png_icon(folder / "icons" / "dravel-native-512.png", image)) return true;
    return false;
}

bool set_window_icon(SDL_Window* window, const std::vector<uint8_t>& rgba, int32_t width, int32_t height) {
    // Multiplied in 64 bits after the sign checks: 512 by 512 needs exactly 1048576 bytes.
    if (!window || rgba.empty() || width < 1 || height < 1 ||
        uint64_t(rgba.size()) != uint64_t(width) * uint64_t(height) * 4)
        return false;
    // SDL copies the pixels into the window's icon, so the surface may borrow them.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgba.data()), width,
                                                              height, 32, width * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) return false;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
    return true;
}

} // namespace dravel
