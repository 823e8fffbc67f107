// make-icon OUT.png: draws the project's own 512 x 512 icon, a dark rounded square with a golden rim,
// a ring and the launcher's Play shape, and writes it as a PNG. Run at build time.
#include "launcher/ui/ui.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

double coverage(double distance_in_pixels) {
    return std::clamp(0.5 - distance_in_pixels, 0.0, 1.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icon OUT.png\n");
        return 2;
    }
    constexpr int size = 512;
    std::vector<uint8_t> rgba(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // The rounded square, 24 pixels in from the edges.
            const double half = size / 2.0 - 24, radius = 96;
            const double qx = std::fabs(px - size / 2.0) - (half - radius),
                         qy = std::fabs(py - size / 2.0) - (half - radius);
            const double square =
                std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - radius;
            const double body = coverage(square), rim = coverage(std::fabs(square + 7) - 7) * body;
            const double v = py / size;
            double r = 30 - 14 * v, g = 44 - 20 * v, b = 47 - 21 * v;
            // A ring and the Play shape, in gold.
            const double ring = std::fabs(std::hypot(px - 256, py - 256) - 168) - 14;
            const double play = dravel::launcher::icon_distance(dravel::launcher::Icon::Play,
                                                                (px - 96) / 320.0 + 0.04, (py - 96) / 320.0) *
                                320.0;
            const double gold = std::max({coverage(ring), coverage(play), rim});
            r += (238 - r) * gold;
            g += (198 - g) * gold;
            b += (86 - b) * gold;
            uint8_t* out = &rgba[(size_t(y) * size + size_t(x)) * 4];
            out[0] = uint8_t(std::lround(r));
            out[1] = uint8_t(std::lround(g));
            out[2] = uint8_t(std::lround(b));
            out[3] = uint8_t(std::lround(255 * body));
        }
    if (!stbi_write_png(argv[1], size, size, 4, rgba.data(), size * 4)) {
        std::fprintf(stderr, "make-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
