/*
 * Doubles a texture's width by keeping it in the middle and filling a side region to its left and
 * right. Both regions start as mirror images of the texture and then fade, with distance from the
 * middle, into colours sampled from the backdrop picture, a blurred copy, or overlapping patches.
 * The picture route maps each texel through the menu's plane with water_floor_point and reads the
 * picture with picture_water, and picture_shows_water uses the same two steps to compare picture
 * and texture. wide_water_texture does not make that comparison itself but takes the answer as
 * shows_water. Nothing is kept between calls, so equal inputs give equal textures.
 */
#include "graphics/backdrops/wide_water.h"

#include <algorithm>
#include <cmath>

namespace dravel {

namespace {

// The water plane of each menu: the vanishing line's texture row, the horizon's picture row, and the
// perspective's scale and centre.
struct Plane {
    // Used as y = d + a / (v - c) and x = x0 + k * (u - 0.5) * (y - d). On the main plane, v = 0.5
    // gives -650.083 / -1.51616 = 428.77, so y is about 619.9.
    double c, d, a, k, x0;
};
// Both a are negative, so any v below c lands below row d. Both c exceed 1, so rows of a texture,
// whose v stays under 1, do not reach the vanishing line.
constexpr Plane main_plane{2.01616, 191.11, -650.083, 3.97357, 8.3};
constexpr Plane charselect_plane{1.44244, 421.19, -155.969, 9.96099, 9.8};

const Plane& plane(bool charselect) {
    return charselect ? charselect_plane : main_plane;
}

// The clamp comes before the cast, because converting a float outside 0 to 255 to a byte is
// undefined.
uint8_t round_byte(float value) {
    const float rounded = std::round(value);
    return uint8_t(rounded < 0.0f ? 0.0f : rounded > 255.0f ? 255.0f : rounded);
}

// picture_water divides by the height and indexes the pixels without checking either, so callers
// test the picture here first. A zero width may pass, since picture_water then finds no x inside
// the picture.
bool usable_picture(const Backdrop& picture) {
    return picture.alpha && picture.height != 0 &&
           picture.pixels.size() >= size_t(picture.width) * picture.height * 4;
}

// Three passes along rows and three along columns, alternating, of a 49-texel box.
std::vector<uint8_t> blur(std::vector<uint8_t> image, uint32_t w, uint32_t h) {
    std::vector<uint8_t> next(image.size());
    const int32_t iw = int32_t(w), ih = int32_t(h);
    for (int pass = 0; pass < 6; ++pass) {
        const bool rows = pass % 2 == 0;
        const int32_t lines = rows ? ih : iw, length = rows ? iw : ih;
        // Maps a position along a row or a column to its byte offset, so one sliding loop serves
        // both directions.
        auto at = [&](int32_t line, int32_t i) {
            return rows ? (size_t(line) * w + size_t(i)) * 4 : (size_t(i) * w + size_t(line)) * 4;
        };
        for (int32_t line = 0; line < lines; ++line)
            for (size_t c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                // The first window is centred on texel 0. Indices before the line repeat its first
                // texel, which therefore counts 25 times among the 49.
                for (int32_t i = -24; i <= 24; ++i)
                    sum += image[at(line, std::clamp(i, 0, length - 1)) + c];
                // The sum slides instead of being added up afresh: after texel 10 is written,
                // texel 35 enters and texel -14, clamped to 0, leaves, giving the window around
                // texel 11.
                for (int32_t i = 0; i < length; ++i) {
                    // The division truncates in each pass. Rounding here would change the result,
                    // which the test compares exactly with a plain box sum.
                    next[at(line, i) + c] = uint8_t(sum / 49);
                    sum += image[at(line, std::min(i + 25, length - 1)) + c];
                    sum -= image[at(line, std::max(i - 24, 0)) + c];
                }
            }
        image.swap(next);
    }
    return image;
}

} // namespace

bool water_floor_point(bool charselect, double u, double v, double& x, double& y) {
    const Plane& p = plane(charselect);
    // At v = c the division would be by zero, and past it y would jump above the horizon. The
    // outputs stay untouched on this return.
    if (v >= p.c) return false;
    y = p.d + p.a / (v - p.c);
    // At u = 0.5 the product is zero and x is exactly x0. Elsewhere the spread grows with the
    // distance below the horizon.
    x = std::fma(p.k * (u - 0.5), y - p.d, p.x0);
    return true;
}

// Reads the picture as if scaled to 768 rows and centred on x = 0. A 1366 x 768 picture covers x
// from -683 up to but not including 683. The colour array is written only on success.
bool picture_water(const Backdrop& picture, double x, double y, float colour[4]) {
    if (y < 0 || y >= 768) return false;
    const double W = picture.width, H = picture.height;
    const double g = W * 768 / H;
    if (x + g / 2 < 0 || x + g / 2 >= g) return false;
    const double s = H / 768;
    // The half texel shift puts whole numbers on texel centres. The upper limit leaves room for
    // the right neighbour: at width 1366, px stops at 1364.999, so x0 + 1 is at most column 1365.
    const double px = std::clamp((x + g / 2) * s - 0.5, 0.0, W - 1.001);
    const double py = std::clamp(y * s - 0.5, 0.0, H - 1.001);
    const size_t x0 = size_t(px), y0 = size_t(py);
    const double fx = px - double(x0), fy = py - double(y0);
    auto texel = [&](size_t xx, size_t yy, size_t c) {
        return double(picture.pixels[(yy * picture.width + xx) * 4 + c]);
    };
    double value[4];
    for (size_t c = 0; c < 4; ++c)
        value[c] = (texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx) * (1 - fy) +
                   (texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx) * fy;
    // Alpha is interpolated like the colours, so a point beside an opaque texel can be rejected
    // although its nearest texel is clear.
    if (value[3] > 160) return false;
    // Colours are lowered by 39 to bring the picture's brighter water down to the texture's level;
    // a channel of 20 ends at 0.
    for (size_t c = 0; c < 3; ++c)
        colour[c] = float(std::max(value[c] - 39.0, 0.0));
    colour[3] = 255.0f;
    return true;
}

// Compares brightness at every second row and column of the texture with the picture at the mapped
// point. One pass gathers the sums from which means, variances and correlation follow.
bool picture_shows_water(const Backdrop& picture, const std::vector<uint8_t>& texture, uint32_t w, uint32_t h,
                         bool charselect) {
    if (!usable_picture(picture) || h == 0 || texture.size() < size_t(w) * h * 4) return false;
    const uint32_t b = w / 2;
    double n = 0, sr = 0, st = 0, srr = 0, stt = 0, srt = 0;
    for (uint32_t i = 0; i < h; i += 2) {
        const double v = (i + 0.5) / h;
        for (uint32_t j = 0; j < w; j += 2) {
            double x, y;
            // The column is offset by b because the texture occupies the middle of the widened
            // one: with w = 128, column 0 has u = 64.5 / 256. The outcome depends on v alone, so a
            // failure ends the row.
            if (!water_floor_point(charselect, (b + j + 0.5) / (2.0 * w), v, x, y)) break;
            float colour[4];
            if (!picture_water(picture, x, y, colour)) continue;
            const float r = (colour[0] + colour[1] + colour[2]) / 3.0f;
            const uint8_t* p = &texture[(size_t(i) * w + j) * 4];
            const float t = (float(p[0]) + float(p[1]) + float(p[2])) / 3.0f;
            n += 1;
            sr += r;
            st += t;
            srr += double(r) * r;
            stt += double(t) * t;
            srt += double(r) * t;
        }
    }
    // Too few visible points prove nothing. A 62 x 62 texture offers just 31 x 31 = 961 samples
    // and cannot pass, while 64 x 64 offers 1024.
    if (n < 1000) return false;
    const double mr = sr / n, mt = st / n;
    const double vr = srr / n - mr * mr, vt = stt / n - mt * mt;
    // A flat colour on either side has no variance and would divide by zero below. The negated
    // form also turns away NaN.
    if (!(vr > 0) || !(vt > 0)) return false;
    const double correlation = (srt / n - mr * mt) / std::sqrt(vr * vt);
    // Correlation ignores overall brightness, so the means are held to 25 levels of each other as
    // well.
    return std::abs(mr - mt) <= 25 && correlation >= 0.3;
}

std::vector<uint8_t> wide_water_texture(const std::vector<uint8_t>& texture, uint32_t w, uint32_t h,
                                        bool floor, const Backdrop* picture, bool charselect,
                                        bool shows_water) {
    const uint32_t ww = 2 * w;
    std::vector<uint8_t> out(size_t(ww) * h * 4, 0);
    // A rejected texture still yields a full-sized, transparent black result. The minimum of 8
    // also keeps the patch code going: its smallest patch is 4 and its step 2, so the loops there
    // advance.
    if (w < 8 || h < 8 || texture.size() < size_t(w) * h * 4) return out;
    // The two outermost columns of the game's texture often carry seams: the third stands in for them.
    std::vector<uint8_t> copy(texture.begin(), texture.begin() + long(size_t(w) * h * 4));
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = &copy[size_t(y) * w * 4];
        for (uint32_t x : {0u, 1u})
            std::copy_n(row + 8, 4, row + x * 4);
        for (uint32_t x : {w - 1, w - 2})
            std::copy_n(row + size_t(w - 3) * 4, 4, row + size_t(x) * 4);
    }
    const int32_t b = int32_t(w / 2), iw = int32_t(w);
    for (uint32_t y = 0; y < h; ++y)
        for (int32_t n = 0; n < int32_t(ww); ++n) {
            const int32_t k = n - b;
            // Mirrors without a gap at the seam. With w = 8 and b = 4, n = 3 takes column 0, n = 0
            // takes column 3, and n = 12 takes column 7.
            const int32_t e = std::clamp(k < 0 ? -k - 1 : k < iw ? k : 2 * iw - 1 - k, 0, iw - 1);
            std::copy_n(&copy[(size_t(y) * w + size_t(e)) * 4], 4, &out[(size_t(y) * ww + size_t(n)) * 4]);
        }
    // Distance from the middle of a side column, 1 next to it; 0 for the middle.
    auto distance = [&](int32_t n) { return n < b ? b - n : n >= b + iw ? n - b - iw + 1 : 0; };
    // For an odd width the right region is one column wider than the left, so code below uses
    // right - left instead of b.
    const std::pair<int32_t, int32_t> regions[2] = {{0, b}, {b + iw, int32_t(ww)}};

    // Holds the colours the sides fade to. The patch code first uses it for weighted sums, hence
    // floats. Entries left at zero fade to transparent black.
    std::vector<float> side(size_t(ww) * h * 4, 0.0f);
    auto blend = [&] {
        for (uint32_t y = 0; y < h; ++y)
            for (int32_t n = 0; n < int32_t(ww); ++n) {
                const int32_t f = distance(n);
                if (f == 0) continue;
                // The mirrored texture gives way within 24 columns: f = 1 has weight 0.5 / 24, and
                // from f = 25 on the side colour stands alone.
                const float weight = std::clamp((float(f) - 0.5f) / 24.0f, 0.0f, 1.0f);
                const size_t at = (size_t(y) * ww + size_t(n)) * 4;
                for (size_t c = 0; c < 4; ++c)
                    out[at + c] = round_byte(float(out[at + c]) * (1 - weight) + weight * side[at + c]);
            }
    };

    if (picture && shows_water && usable_picture(*picture)) {
        // Marks the texels that received a colour, since a zero in side may mean either black or
        // nothing found.
        std::vector<uint8_t> sampled(size_t(ww) * h, 0);
        for (uint32_t r = 0; r < h; ++r) {
            const double v = (r + 0.5) / h;
            for (int32_t n = 0; n < int32_t(ww); ++n) {
                if (distance(n) == 0) continue;
                double x, y;
                if (!water_floor_point(charselect, (n + 0.5) / ww, v, x, y)) break;
                if (picture_water(*picture, x, y, &side[(size_t(r) * ww + size_t(n)) * 4]))
                    sampled[size_t(r) * ww + size_t(n)] = 1;
            }
        }
        // Gaps are filled per region, first along rows that have samples and then from whole rows,
        // so one side does not borrow from the other.
        for (const auto& [left, right] : regions) {
            std::vector<int32_t> listed;
            for (uint32_t r = 0; r < h; ++r) {
                std::vector<int32_t> samples;
                for (int32_t n = left; n < right; ++n)
                    if (sampled[size_t(r) * ww + size_t(n)]) samples.push_back(n);
                if (samples.empty()) continue;
                listed.push_back(int32_t(r));
                size_t next = 0;
                for (int32_t n = left; n < right; ++n) {
                    while (next < samples.size() && samples[next] < n)
                        ++next;
                    if (next < samples.size() && samples[next] == n) continue;
                    int32_t from;
                    if (next == 0)
                        from = samples.front();
                    else if (next == samples.size())
                        from = samples.back();
                    else
                        from = n - samples[next - 1] <= samples[next] - n ? samples[next - 1] : samples[next];
                    std::copy_n(&side[(size_t(r) * ww + size_t(from)) * 4], 4,
                                &side[(size_t(r) * ww + size_t(n)) * 4]);
                }
            }
            // With no sample at all the region stays zero, so it fades to transparent black even
            // for the floor.
            if (listed.empty()) continue;
            for (uint32_t r = 0; r < h; ++r) {
                // Rows were listed in rising order, which the binary searches rely on. Copies come
                // from listed rows, already complete, so the order of filling does not matter.
                if (std::binary_search(listed.begin(), listed.end(), int32_t(r))) continue;
                // The nearest listed row, the upper one when two are as near.
                auto above = std::upper_bound(listed.begin(), listed.end(), int32_t(r));
                int32_t from;
                if (above == listed.begin())
                    from = *above;
                else if (above == listed.end())
                    from = listed.back();
                else
                    from = int32_t(r) - *(above - 1) <= *above - int32_t(r) ? *(above - 1) : *above;
                for (int32_t n = left; n < right; ++n)
                    std::copy_n(&side[(size_t(from) * ww + size_t(n)) * 4], 4,
                                &side[(size_t(r) * ww + size_t(n)) * 4]);
            }
        }
        // The reflection fades to transparent next to the picture's own water.
        if (!floor) std::fill(side.begin(), side.end(), 0.0f);
        blend();
        return out;
    }

    if (!floor) {
        // The blur works on a copy that includes the middle, so the loop can overwrite out without
        // disturbing what it reads.
        const std::vector<uint8_t> blurred = blur(out, ww, h);
        for (uint32_t y = 0; y < h; ++y)
            for (int32_t n = 0; n < int32_t(ww); ++n) {
                const int32_t f = distance(n);
                if (f == 0) continue;
                // This fade is longer than the one in blend. At w = 128 the farthest column has f
                // = 64, so the mirrored texture keeps a third of the weight even there.
                const float weight = std::min(float(f) / 96.0f, 1.0f);
                const size_t at = (size_t(y) * ww + size_t(n)) * 4;
                for (size_t c = 0; c < 4; ++c)
                    out[at + c] =
                        round_byte(float(out[at + c]) * (1 - weight) + weight * float(blurred[at + c]));
            }
        return out;
    }

    // The floor without a picture: patches of the texture's upper rows (the far water, not the shore),
    // overlapping and feathered, then matched to the colours at the texture's edges.
    const uint32_t m = std::min(w, h);
    const uint32_t patch = std::min(m / 2, 96u);
    // Steps of about two thirds of a patch leave an overlap for feathering: a patch of 64 steps by
    // 42 and overlaps by 22.
    const uint32_t step = patch * 342 / 512;
    // At least patch + 1 rows keep the modulus for sy above zero. For h = 128 and a patch of 64,
    // 37% would be 47 rows, so 65 are used.
    const uint32_t rows = charselect ? h : std::max(patch + 1, uint32_t(std::floor(0.37 * h)));
    // The fixed seed makes the patches repeat from call to call. It must not be zero, a state this
    // generator could not leave.
    uint32_t state = 0x9E3779B9u;
    auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<float> weights(size_t(ww) * h, 0.0f);
    const int32_t ip = int32_t(patch), ih = int32_t(h);
    for (const auto& [left, right] : regions) {
        // Patches start half a patch outside the region, so its borders are not covered by
        // feathered rims alone.
        for (int32_t y0 = -ip / 2; y0 < ih; y0 += int32_t(step))
            for (int32_t x0 = left - ip / 2; x0 < right; x0 += int32_t(step)) {
                const uint32_t r1 = random();
                const uint32_t r2 = random();
                const uint32_t sx = r1 % (w - patch), sy = r2 % (rows - patch);
                for (int32_t py = 0; py < ip; ++py)
                    for (int32_t px = 0; px < ip; ++px) {
                        const int32_t tx = x0 + px, ty = y0 + py;
                        if (ty < 0 || ty >= ih || tx < left || tx >= right) continue;
                        const int32_t edge = std::min(std::min(px, ip - 1 - px), std::min(py, ip - 1 - py));
                        // Weights rise from the rim inwards. With an overlap of 22 the outermost
                        // texel weighs 1/22 and the 22nd reaches 1.
                        const float weight = std::min(float(edge + 1) / float(patch - step), 1.0f);
                        const uint8_t* source = &copy[((sy + uint32_t(py)) * w + sx + uint32_t(px)) * 4];
                        float* target = &side[(size_t(ty) * ww + size_t(tx)) * 4];
                        for (size_t c = 0; c < 4; ++c)
                            target[c] += float(source[c]) * weight;
                        // Overlapping weights need not add up to 1, so their total is kept and
                        // divided out later.
                        weights[size_t(ty) * ww + size_t(tx)] += weight;
                    }
            }
        // Colour match: per row, the mean of the texture's edge columns against the mean synthesised.
        const int32_t edge_columns = std::min(b, 96);
        std::vector<float> edge_mean(size_t(h) * 3), synth_mean(size_t(h) * 3);
        for (uint32_t y = 0; y < h; ++y)
            for (size_t c = 0; c < 3; ++c) {
                float e = 0, q = 0;
                for (int32_t i = 0; i < edge_columns; ++i) {
                    const int32_t column = left == 0 ? i : iw - 1 - i;
                    e += float(copy[(size_t(y) * w + size_t(column)) * 4 + c]);
                }
                for (int32_t n = left; n < right; ++n) {
                    const size_t at = size_t(y) * ww + size_t(n);
                    q += side[at * 4 + c] / std::max(weights[at], 0.000001f);
                }
                edge_mean[y * 3 + c] = e / float(edge_columns);
                synth_mean[y * 3 + c] = q / float(right - left);
            }
        for (int32_t y = 0; y < ih; ++y) {
            float offset[3];
            // Averaging over up to 33 rows keeps the correction from showing as stripes. At the
            // top row the window shrinks to 17 rows, which the divisor follows.
            const int32_t top = std::max(y - 16, 0), bottom = std::min(y + 16, ih - 1);
            for (size_t c = 0; c < 3; ++c) {
                float sum_e = 0, sum_q = 0;
                for (int32_t l = top; l <= bottom; ++l) {
                    sum_e += edge_mean[size_t(l) * 3 + c];
                    sum_q += synth_mean[size_t(l) * 3 + c];
                }
                offset[c] = (sum_e - sum_q) / float(bottom - top + 1);
            }
            for (int32_t n = left; n < right; ++n) {
                const size_t at = size_t(y) * ww + size_t(n);
                const float weight = std::max(weights[at], 0.000001f);
                // Replaces the weighted sum with the final colour, so the means above must be
                // complete first. An edge mean of 80 against a synthesised 95 shifts the row by
                // -15.
                for (size_t c = 0; c < 3; ++c)
                    side[at * 4 + c] = std::clamp(offset[c] + side[at * 4 + c] / weight, 0.0f, 255.0f);
                // Alpha is normalised but not matched to the edge, so transparent source rows stay
                // visible as such.
                side[at * 4 + 3] = side[at * 4 + 3] / weight;
            }
        }
    }
    blend();
    return out;
}

} // namespace dravel
