// The icon set: fourteen small shapes, each a signed distance over the unit square, rasterised white at
// the size and density in use and tinted when copied, so one texture per icon and size serves every
// colour.
#include "launcher/ui/ui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dravel::launcher {

namespace {

struct Point {
    double x, y;
};

double length(double x, double y) {
    return std::hypot(x, y);
}

// Projects p onto the segment from a to b and holds the result between the ends, which makes both
// ends round; r is half the stroke's thickness. The two ends must differ, because the segment's
// squared length is the divisor.
double capsule(Point p, Point a, Point b, double r) {
    const double px = p.x - a.x, py = p.y - a.y, bx = b.x - a.x, by = b.y - a.y;
    const double along = std::clamp((px * bx + py * by) / (bx * bx + by * by), 0.0, 1.0);
    return length(px - bx * along, py - by * along) - r;
}

double disc(Point p, Point m, double r) {
    return length(p.x - m.x, p.y - m.y) - r;
}

double ring(Point p, Point m, double radius, double w) {
    return std::fabs(length(p.x - m.x, p.y - m.y) - radius) - w;
}

// The radius r is added around hx and hy, so the full half-width is hx + r: the folder's body,
// 0.35 and 0.07 about 0.50, runs from 0.08 to 0.92. The first term measures points beyond the
// inner box, the second is negative within it.
double box(Point p, Point m, double hx, double hy, double r) {
    const double qx = std::fabs(p.x - m.x) - hx, qy = std::fabs(p.y - m.y) - hy;
    return length(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

// The exact signed distance to a filled triangle: the nearest edge, negative inside.
double triangle(Point p, Point a, Point b, Point c) {
    const Point corners[3] = {a, b, c};
    double nearest = 1e30;
    // The winding of the corners decides which side of each edge is inside.
    const double winding = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    bool inside = true;
    for (int i = 0; i < 3; ++i) {
        const Point e0 = corners[i], e1 = corners[(i + 1) % 3];
        const double ex = e1.x - e0.x, ey = e1.y - e0.y, wx = p.x - e0.x, wy = p.y - e0.y;
        const double along = std::clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0, 1.0);
        nearest = std::min(nearest, length(wx - ex * along, wy - ey * along));
        // The cross product gives the side of this edge that p is on; times the winding it is
        // negative outside, whichever way round the corners are given. A point on an edge gives
        // zero and stays inside.
        if ((ex * wy - ey * wx) * winding < 0) inside = false;
    }
    return inside ? -nearest : nearest;
}

double outline(double d, double w) {
    return std::fabs(d) - w;
}

double unite(double a, double b) {
    return std::min(a, b);
}

double subtract(double a, double b) {
    return std::max(a, -b);
}

double intersect(double a, double b) {
    return std::max(a, b);
}

} // namespace

// The result is negative inside and in fractions of the icon's side, with v growing downwards; the
// caller has to multiply it by the size.
double icon_distance(Icon icon, double u, double v) {
    const Point p{u, v};
    switch (icon) {
    case Icon::Check:
        return unite(capsule(p, {0.22, 0.53}, {0.42, 0.72}, 0.08),
                     capsule(p, {0.42, 0.72}, {0.78, 0.30}, 0.08));
    case Icon::Cross:
        return unite(capsule(p, {0.30, 0.30}, {0.70, 0.70}, 0.08),
                     capsule(p, {0.70, 0.30}, {0.30, 0.70}, 0.08));
    case Icon::Folder:
        return unite(box(p, {0.30, 0.30}, 0.16, 0.04, 0.06), box(p, {0.50, 0.57}, 0.35, 0.20, 0.07));
    case Icon::Gear: {
        double d = disc(p, {0.5, 0.5}, 0.31);
        for (int k = 0; k < 8; ++k) {
            // The teeth are an eighth of a turn apart. They start at 0.30, within the disc of
            // 0.31, so they join it, and their round ends reach 0.40 + 0.075 = 0.475 from the
            // centre.
            const double a = k * 0.785398;
            d = unite(d, capsule(p, {0.5 + 0.30 * std::cos(a), 0.5 + 0.30 * std::sin(a)},
                                 {0.5 + 0.40 * std::cos(a), 0.5 + 0.40 * std::sin(a)}, 0.075));
        }
        return subtract(d, disc(p, {0.5, 0.5}, 0.13));
    }
    case Icon::Play:
        return triangle(p, {0.30, 0.18}, {0.84, 0.50}, {0.30, 0.82}) - 0.03;
    case Icon::Display:
        return unite(unite(outline(box(p, {0.50, 0.42}, 0.36, 0.23, 0.06), 0.06),
                           capsule(p, {0.50, 0.72}, {0.50, 0.84}, 0.06)),
                     capsule(p, {0.30, 0.86}, {0.70, 0.86}, 0.06));
    case Icon::Eye: {
        // Two discs centred 0.52 below and above the middle overlap in a lens that reaches 0.66 -
        // 0.52 = 0.14 up and down.
        const double lens = intersect(disc(p, {0.5, 1.02}, 0.66), disc(p, {0.5, -0.02}, 0.66));
        return unite(outline(lens, 0.055), disc(p, {0.5, 0.5}, 0.13));
    }
    case Icon::Picture: {
        double d = outline(box(p, {0.5, 0.5}, 0.35, 0.27, 0.07), 0.06);
        d = unite(d, triangle(p, {0.18, 0.76}, {0.42, 0.46}, {0.62, 0.76}));
        d = unite(d, triangle(p, {0.48, 0.76}, {0.64, 0.56}, {0.82, 0.76}));
        return unite(d, disc(p, {0.66, 0.34}, 0.08));
    }
    case Icon::Shield: {
        const double shape = unite(box(p, {0.5, 0.34}, 0.29, 0.15, 0.05),
                                   triangle(p, {0.16, 0.46}, {0.84, 0.46}, {0.50, 0.92}));
        return unite(outline(shape, 0.055), capsule(p, {0.5, 0.26}, {0.5, 0.66}, 0.055));
    }
    case Icon::Back:
        return unite(capsule(p, {0.62, 0.22}, {0.36, 0.50}, 0.08),
                     capsule(p, {0.36, 0.50}, {0.62, 0.78}, 0.08));
    case Icon::Forward:
        return unite(capsule(p, {0.38, 0.22}, {0.64, 0.50}, 0.08),
                     capsule(p, {0.64, 0.50}, {0.38, 0.78}, 0.08));
    case Icon::Reset: {
        // The ring is open at its upper right, where the arrow head sits.
        const double angle = std::atan2(v - 0.5, u - 0.5);
        // As v grows downwards, negative angles are the upper half: the gap lies between about 100
        // and 32 degrees above the right-hand direction. The huge distance there loses in the
        // minimum that unite takes.
        const double arc = angle > -1.75 && angle < -0.55 ? 1e9 : ring(p, {0.5, 0.5}, 0.30, 0.07);
        return unite(arc, triangle(p, {0.36, 0.06}, {0.56, 0.22}, {0.34, 0.36}));
    }
    case Icon::Info:
        return unite(unite(ring(p, {0.5, 0.5}, 0.38, 0.06), capsule(p, {0.5, 0.46}, {0.5, 0.70}, 0.065)),
                     disc(p, {0.5, 0.30}, 0.07));
    case Icon::Controller: {
        double d = outline(box(p, {0.5, 0.55}, 0.24, 0.04, 0.20), 0.06);
        d = unite(d, capsule(p, {0.25, 0.55}, {0.39, 0.55}, 0.05));
        d = unite(d, capsule(p, {0.32, 0.48}, {0.32, 0.62}, 0.05));
        d = unite(d, disc(p, {0.64, 0.50}, 0.05));
        return unite(d, disc(p, {0.74, 0.60}, 0.05));
    }
    }
    // A value without a case ends here, and the clamp in Ui::icon turns this distance into an
    // alpha of 0.
    return 1e9;
}

void Ui::icon(Icon icon, int x, int y, int size, SDL_Color colour) {
    char key[32];
    std::snprintf(key, sizeof key, "icon %d %d", int(icon), size);
    const double s = size;
    SDL_Texture* texture = shape_texture(key, size, size, [icon, s](float px, float py, float f) {
        const double d = icon_distance(icon, px / s, py / s);
        // The alpha is 0.5 on the edge and falls from 1 to 0 over a width of f across it. At the
        // centre of a cross of size 16, s * d is -1.28, which with an f of 1 gives 1.78, clamped
        // to 1.
        return Rgba{1, 1, 1, float(std::clamp(0.5 - s * d / f, 0.0, 1.0))};
    });
    // The key holds no colour, so icons of several colours share this texture, and SDL keeps the
    // last tint on it. Both colour and alpha must therefore be set before the copy.
    SDL_SetTextureColorMod(texture, colour.r, colour.g, colour.b);
    SDL_SetTextureAlphaMod(texture, colour.a);
    const SDL_FRect target{float(x), float(y), float(size), float(size)};
    SDL_RenderCopyF(renderer_, texture, nullptr, &target);
}

} // namespace dravel::launcher
