/*
 * Checks the icons by their pixels, read back from a software-rendered canvas. The shapes table
 * names points that must be covered or empty, and an IconSheet draws the set once for a scale and
 * size, so that the first two tests can look up alphas by unit-square position or by device pixel.
 * The other two tests draw on canvases of their own: one covers values outside the set, the other
 * the tint and the thickness of a stroke.
 */
#include "launcher/ui/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace dravel::launcher::ui_test {
namespace {

// A position as a fraction of the icon's side, with v downwards, so one table serves all the sizes
// tested.
struct Spot {
    double u, v;
};

// The inside spots must reach an alpha of 160 out of 255, while the outside spots must be exactly
// 0.
struct Shape {
    Icon icon;
    const char* name;
    std::vector<Spot> inside, outside;
};

// Points at least a pixel of the smallest size (1/16) outside each shape, and inside it on the middle
// of its strokes (the thinnest are under two pixels wide at 16 units, so their pixels may fall short of
// full cover), worked from the shapes' geometry.
const std::vector<Shape>& shapes() {
    // Some outside spots aim at gaps that a filled shape would cover. The gear has its hole at
    // (0.5, 0.5), and (0.888, 0.661) lies 0.42 from the centre at 22.5 degrees, midway between two
    // teeth. The reset icon's (0.709, 0.285) is on the ring's own circle, inside the opening.
    static const std::vector<Shape> table = {
        {Icon::Check,
         "check",
         {{0.32, 0.625}, {0.60, 0.51}, {0.42, 0.72}},
         {{0.25, 0.25}, {0.8, 0.8}, {0.42, 0.45}}},
        {Icon::Cross,
         "cross",
         {{0.5, 0.5}, {0.35, 0.35}, {0.65, 0.35}},
         {{0.5, 0.2}, {0.15, 0.5}, {0.9, 0.9}}},
        {Icon::Folder,
         "folder",
         {{0.5, 0.57}, {0.30, 0.28}, {0.85, 0.75}},
         {{0.85, 0.22}, {0.5, 0.95}, {0.02, 0.5}}},
        {Icon::Gear,
         "gear",
         {{0.5, 0.25}, {0.88, 0.5}, {0.5, 0.88}},
         {{0.5, 0.5}, {0.888, 0.661}, {0.05, 0.05}}},
        {Icon::Play, "play", {{0.5, 0.5}, {0.40, 0.35}, {0.76, 0.5}}, {{0.2, 0.5}, {0.7, 0.25}, {0.7, 0.75}}},
        {Icon::Display,
         "display",
         {{0.5, 0.13}, {0.08, 0.42}, {0.5, 0.78}, {0.35, 0.86}},
         {{0.5, 0.42}, {0.1, 0.9}, {0.5, 0.02}}},
        {Icon::Eye, "eye", {{0.5, 0.5}, {0.5, 0.36}, {0.5, 0.64}}, {{0.5, 0.85}, {0.1, 0.2}, {0.5, 0.15}}},
        {Icon::Picture,
         "picture",
         {{0.5, 0.16}, {0.08, 0.5}, {0.66, 0.34}, {0.40, 0.70}},
         {{0.3, 0.3}, {0.5, 0.98}, {0.5, 0.02}}},
        {Icon::Shield,
         "shield",
         {{0.5, 0.45}, {0.16, 0.30}, {0.5, 0.14}, {0.5, 0.92}},
         {{0.3, 0.4}, {0.05, 0.05}, {0.95, 0.95}}},
        {Icon::Back, "back", {{0.36, 0.5}, {0.49, 0.36}}, {{0.6, 0.5}, {0.2, 0.2}}},
        {Icon::Forward, "forward", {{0.64, 0.5}, {0.51, 0.36}}, {{0.4, 0.5}, {0.8, 0.2}}},
        {Icon::Reset,
         "reset",
         {{0.2, 0.5}, {0.5, 0.8}, {0.42, 0.213}},
         {{0.5, 0.5}, {0.709, 0.285}, {0.95, 0.95}}},
        {Icon::Info, "info", {{0.5, 0.12}, {0.5, 0.6}, {0.5, 0.3}}, {{0.35, 0.5}, {0.02, 0.02}}},
        {Icon::Controller,
         "controller",
         {{0.5, 0.31}, {0.32, 0.55}, {0.64, 0.5}, {0.74, 0.6}},
         {{0.5, 0.45}, {0.5, 0.1}}},
    };
    return table;
}

constexpr SDL_Color white{255, 255, 255, 255};

// Each icon drawn white on black at its own place; the red channel is the icon's alpha.
struct IconSheet {
    explicit IconSheet(int scale_, int size_) : canvas(scale_), scale(scale_), size(size_) {
        for (int i = 0; i <= 14; ++i)
            canvas.ui->icon(Icon(i), x_of(i), 100, size, white);
        picture = canvas.picture();
    }
    // The places are 30 units apart and the tests use sizes up to 20, so neighbouring icons stay
    // at least 10 units clear of one another.
    static int x_of(int icon) { return 20 + 30 * icon; }
    // The alpha of the icon's pixel that holds (u, v).
    int alpha(int icon, double u, double v) const {
        // Rounding down finds the device pixel that holds the spot: u = 0.32 at size 16 and scale
        // 2 is 10.24, so column 10. A u or v of 1 would already be one pixel past the icon.
        const int px = int(std::floor(u * size * scale)), py = int(std::floor(v * size * scale));
        return picture.at(x_of(icon) * scale + px, 100 * scale + py).r;
    }
    // Here px and py are device pixels from the icon's top left corner, from 0 to size * scale -
    // 1.
    int alpha_at(int icon, int px, int py) const {
        return picture.at(x_of(icon) * scale + px, 100 * scale + py).r;
    }

    Canvas canvas;
    int scale, size;
    Picture picture;
};

TEST(UiIcons, PointsInsideAndOutsideEachShape) {
    for (int scale : {1, 2})
        for (int size : {16, 18, 20}) {
            const IconSheet sheet(scale, size);
            for (const Shape& shape : shapes()) {
                const std::string label = std::string(shape.name) + " at " + std::to_string(size) +
                                          " scale " + std::to_string(scale);
                for (const Spot& spot : shape.inside)
                    EXPECT_GE(sheet.alpha(int(shape.icon), spot.u, spot.v), 160)
                        << label << " inside " << spot.u << "," << spot.v;
                for (const Spot& spot : shape.outside)
                    EXPECT_EQ(sheet.alpha(int(shape.icon), spot.u, spot.v), 0)
                        << label << " outside " << spot.u << "," << spot.v;
            }
        }
}

TEST(UiIcons, MirrorSymmetryAndBackIsForwardMirrored) {
    for (int scale : {1, 2})
        for (int size : {16, 18, 20}) {
            const IconSheet sheet(scale, size);
            const int n = size * scale;
            const std::string label = std::to_string(size) + " scale " + std::to_string(scale);
            // These shapes stay the same when u becomes 1 - u; the two strokes of the cross merely
            // change places. Pixel x is then compared with n - 1 - x, and the tolerance of 1
            // allows for rounding.
            for (Icon icon : {Icon::Cross, Icon::Eye, Icon::Info, Icon::Display, Icon::Shield})
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x)
                        ASSERT_NEAR(sheet.alpha_at(int(icon), x, y), sheet.alpha_at(int(icon), n - 1 - x, y),
                                    1)
                            << int(icon) << " left-right " << label << " at " << x << "," << y;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    ASSERT_NEAR(sheet.alpha_at(int(Icon::Play), x, y),
                                sheet.alpha_at(int(Icon::Play), x, n - 1 - y), 1)
                        << "play top-bottom " << label << " at " << x << "," << y;
                    // The two arrows use mirrored corners, 0.62 and 0.36 against 0.38 and 0.64, so
                    // one icon's columns are read from the other end.
                    ASSERT_NEAR(sheet.alpha_at(int(Icon::Back), x, y),
                                sheet.alpha_at(int(Icon::Forward), n - 1 - x, y), 1)
                        << "back and forward " << label << " at " << x << "," << y;
                }
        }
}

TEST(UiIcons, OutsideTheSetNothingIsDrawn) {
    Canvas canvas(2);
    // On a background that is not black, a wrongly drawn black shape would show as well. The
    // colour 40, 80, 120 is 0xFF285078 when read back.
    canvas.clear({40, 80, 120, 255});
    canvas.ui->icon(Icon(14), 100, 100, 16, white);
    canvas.ui->icon(Icon(-1), 120, 100, 16, white);
    const Picture picture = canvas.picture();
    // At scale 2 the two icons cover units 100 to 136 across and 100 to 116 down, which is this
    // block of device pixels.
    for (int y = 200; y < 232; ++y)
        for (int x = 200; x < 272; ++x)
            ASSERT_EQ(picture.argb[size_t(y * picture.width + x)], 0xFF285078u) << x << "," << y;
    EXPECT_EQ(icon_distance(Icon(14), 0.5, 0.5), 1e9);
}

TEST(UiIcons, TintedWhenDrawnAndStrokesAtDeviceResolution) {
    Canvas canvas(2);
    Ui& ui = *canvas.ui;
    const SDL_Color accent = colours::accent;
    ui.icon(Icon::Cross, 100, 100, 16, accent);
    // Both crosses have the same size and so share a texture; the second colour and its alpha must
    // fully replace the first.
    ui.icon(Icon::Cross, 200, 100, 16, SDL_Color{0, 0, 255, 128});
    const Picture picture = canvas.picture();
    // The centre of the cross is fully inside: the tint's colour, or half of it over black.
    const Pixel full = picture.at(216, 216), half = picture.at(416, 216);
    EXPECT_EQ(full.r, accent.r);
    EXPECT_EQ(full.g, accent.g);
    EXPECT_EQ(full.b, accent.b);
    EXPECT_NEAR(half.b, 128, 1);
    EXPECT_EQ(half.r, 0);
    // A stroke of half-width 0.08 at 16 units and scale 2 is about 5 pixels wide: across the first
    // stroke of the cross, perpendicular through (0.4, 0.4).
    int covered = 0;
    // Each step moves one pixel along the diagonal that crosses the stroke at a right angle,
    // starting from 0.4 * 32 = 12.8 pixels into the icon. The cross's other stroke runs parallel
    // to this line, 0.14 of the side away against a half-width of 0.08, so it adds nothing to the
    // count.
    for (int k = -8; k <= 8; ++k) {
        const int x = 200 + int(std::lround(0.4 * 32 + k * 0.7071)),
                  y = 200 + int(std::lround(0.4 * 32 - k * 0.7071));
        covered += picture.at(x, y).r > 127;
    }
    // The exact width is 2 * 0.08 * 32 = 5.12 pixels; the range leaves room for rounding the
    // sample positions.
    EXPECT_GE(covered, 4);
    EXPECT_LE(covered, 7);
}

} // namespace
} // namespace dravel::launcher::ui_test
