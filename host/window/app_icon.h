// The application's identity towards the desktop: its name, and the icon its windows carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

struct SDL_Window;

namespace dravel {

// RGBA, rows top to bottom; an image without pixels stands for no icon.
struct IconImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
};

inline constexpr uint64_t most_icon_file_bytes = 64ull * 1024 * 1024;
inline constexpr int32_t most_icon_side = 1024;

// Names the application "Dravel Native" towards the desktop; before SDL video starts.
void set_app_identity();

// Decodes a PNG file of 1 to 1024 pixels a side and at most 64 MiB; false for anything else.
bool load_png_icon(const std::filesystem::path& path, IconImage& image);

// The application's own icon, "icons/dravel-native-512.png" among its resources.
bool load_app_icon(IconImage& image);

// Gives the window the icon, RGBA rows top to bottom; false, and nothing done, for a null window,
// an icon without pixels, sizes that do not describe its bytes, or an icon SDL cannot take.
bool set_window_icon(SDL_Window* window, const std::vector<uint8_t>& rgba, int32_t width, int32_t height);

} // namespace dravel
