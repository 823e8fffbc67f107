/*
 * Enlarges an RGBA8 image by a small whole factor, filtering one channel at a time, first across
 * the rows and then down the columns. texture_upscale checks the sizes, picks a path by what the
 * alpha channel holds and calls resample once or twice. A resample builds its weight tables with
 * coefficients and works on a copy of each channel padded by its own edge texels. Where covered
 * and uncovered texels mix, bleed fills the uncovered ones before the filter runs, and a later
 * pass over the result corrects the alpha.
 */
#include "graphics/textures/texture_upscale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace dravel {

namespace {

constexpr double pi = 3.141592653589793;

double sinc(double z) {
    return z == 0.0 ? 1.0 : std::sin(pi * z) / (pi * z);
}

double lanczos3(double x) {
    return x >= -3.0 && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The filter's negative weights push results below 0 or above 255 beside sharp edges; a plain cast
// would wrap 260 to 4.
inline uint8_t clamp_byte(int32_t v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

Coefficients coefficients(int32_t in, int32_t out) {
    Coefficients table;
    const double r = double(in) / double(out);
    // A ratio above 1 widens the kernel so that no source texel is skipped. Enlarging leaves d at
    // 1, which gives 2 * 3 + 1 = 7 taps.
    const double d = std::max(1.0, r);
    const double support = 3.0 * d;
    table.taps = 2 * int32_t(std::ceil(support)) + 1;
    table.spans.resize(size_t(out));
    table.weights.assign(size_t(out) * size_t(table.taps), 0);
    std::vector<double> l(size_t(table.taps));
    for (int32_t i = 0; i < out; ++i) {
        // Texel n has its centre at n + 0.5, hence the halves. Enlarging by 2, position 8 has its
        // centre at 0.5 * 8.5 = 4.25: first is int(1.75) = 1, end is int(7.75) = 7, and six texels
        // count, at distances from -2.75 to 2.25.
        const double centre = r * (i + 0.5);
        const int32_t first = std::max(0, int32_t(centre - support + 0.5));
        const int32_t end = std::min(in, int32_t(centre + support + 0.5));
        const int32_t count = std::min(std::max(end - first, 0), table.taps);
        table.spans[size_t(i)] = {uint32_t(first), uint32_t(count)};
        double sum = 0.0;
        for (int32_t n = 0; n < count; ++n) {
            l[size_t(n)] = lanczos3((1.0 / d) * (first + n - centre + 0.5));
            sum += l[size_t(n)];
        }
        int32_t* weights = table.weights.data() + size_t(i) * size_t(table.taps);
        for (int32_t n = 0; n < count; ++n) {
            // The raw kernel values add up to only about 1; dividing by their sum keeps a flat
            // area from rippling with the position.
            const double weight = sum != 0.0 ? l[size_t(n)] / sum : l[size_t(n)];
            const double fixed = weight * double(1 << upscale_fraction_bits);
            // The cast drops the fraction, so the half is added away from 0: -2.7 becomes -3.2 and
            // then -3.
            weights[n] = int32_t(weight >= 0.0 ? fixed + 0.5 : fixed - 0.5);
        }
    }
    return table;
}

std::vector<uint8_t> resample(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, int32_t channels,
                              int32_t s) {
    // Four padding texels outreach the kernel's three. At s = 2 the first kept column is 8, which
    // reads texels 1 to 6, so the cut that coefficients makes at the plane's edge doesn't touch
    // it.
    const int32_t pad = upscale_padding;
    const int32_t pw = w + 2 * pad, ph = h + 2 * pad;
    const int32_t ow = s * pw, oh = s * ph;
    const Coefficients across = coefficients(pw, ow);
    const Coefficients down = coefficients(ph, oh);
    // Enlarging, every table has seven taps (see coefficients).
    if (across.taps != 7 || down.taps != 7) throw std::invalid_argument("texture_upscale: bad size or scale");
    // Only the block of s w columns and s h rows from (4 s, 4 s) is kept, so only its columns are
    // filtered across and only its rows down.
    const int32_t x0 = pad * s, y0 = pad * s, bw = s * w, bh = s * h;
    std::vector<uint8_t> out(size_t(bw) * size_t(bh) * size_t(channels));
    std::vector<uint8_t> plane(size_t(pw) * size_t(ph) + 8);
    std::vector<uint8_t> mid(size_t(bw) * size_t(ph));
    std::vector<int32_t> sums(static_cast<size_t>(bw));
    // Starting each sum at half of 2^22 makes the later shift round to nearest. A level of 255
    // takes 255 * 2^22 = 1069547520, about half of what int32_t holds, which leaves room for
    // overshoot.
    constexpr int32_t half = 1 << (upscale_fraction_bits - 1);
    for (int32_t c = 0; c < channels; ++c) {
        for (int32_t j = 0; j < ph; ++j) {
            // Edge rows and columns are repeated into the padding: with pad 4, rows 0 to 4 of the
            // plane come from row 0 of the image.
            const int32_t y = std::clamp(j - pad, 0, h - 1);
            const uint8_t* row = rgba.data() + size_t(y) * size_t(w) * 4 + size_t(c);
            uint8_t* line = plane.data() + size_t(j) * size_t(pw);
            for (int32_t i = 0; i < pw; ++i)
                line[i] = row[size_t(std::clamp(i - pad, 0, w - 1)) * 4];
        }
        for (int32_t j = 0; j < ph; ++j) {
            const uint8_t* line = plane.data() + size_t(j) * size_t(pw);
            uint8_t* target = mid.data() + size_t(j) * size_t(bw);
            // Seven taps always: the weights from `count` on are 0, and the plane has room past its
            // end for the bytes they meet.
            for (int32_t k = 0; k < bw; ++k) {
                const int32_t* weights = across.weights.data() + size_t(x0 + k) * 7;
                const uint8_t* source = line + across.spans[size_t(x0 + k)].first;
                int32_t v = half;
                for (int32_t n = 0; n < 7; ++n)
                    v += weights[n] * int32_t(source[n]);
                target[k] = clamp_byte(v >> upscale_fraction_bits);
            }
        }
        for (int32_t y = 0; y < bh; ++y) {
            const Coefficients::Span span = down.spans[size_t(y0 + y)];
            const int32_t* weights = down.weights.data() + size_t(y0 + y) * size_t(down.taps);
            // sums is reused by all output rows and channels, so it has to start over here.
            std::fill(sums.begin(), sums.end(), half);
            for (uint32_t n = 0; n < span.count; ++n) {
                const int32_t weight = weights[n];
                const uint8_t* line = mid.data() + size_t(span.first + n) * size_t(bw);
                int32_t* sum = sums.data();
                for (int32_t x = 0; x < bw; ++x)
                    sum[x] += weight * int32_t(line[x]);
            }
            uint8_t* target = out.data() + size_t(y) * size_t(bw) * size_t(channels) + size_t(c);
            for (int32_t x = 0; x < bw; ++x)
                target[size_t(x) * size_t(channels)] = clamp_byte(sums[size_t(x)] >> upscale_fraction_bits);
        }
    }
    return out;
}

namespace {

// Colours of covered texels spread into the uncovered ones around them, six rings at most; what is
// still uncovered takes the average colour.
std::vector<uint8_t> bleed(const std::vector<uint8_t>& rgba, int32_t w, int32_t h) {
    const size_t n = size_t(w) * size_t(h);
    // Floats across all rings, so that averages of averages are rounded to bytes only once, at the
    // end. Alpha is spread along with the colours.
    std::vector<float> k(n * 4);
    std::vector<uint8_t> covered(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < 4; ++c)
            k[i * 4 + c] = float(rgba[i * 4 + c]);
        covered[i] = rgba[i * 4 + 3] != 0;
    }
    static constexpr int32_t offsets[8][2] = {{-1, 0},  {1, 0},  {0, -1}, {0, 1},
                                              {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    std::vector<float> sums(n * 4);
    std::vector<float> weights(n);
    std::vector<size_t> fresh;
    for (int pass = 0; pass < 6; ++pass) {
        // A ring is gathered in full before any of it is marked covered. Marking a texel at once
        // would let the next one in the scan copy from it, and colours would run right and down
        // within a single pass.
        fresh.clear();
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                if (covered[i]) continue;
                float s[4] = {0, 0, 0, 0};
                float weight = 0;
                for (const auto& o : offsets) {
                    const int32_t ny = y + o[0], nx = x + o[1];
                    if (ny < 0 || ny >= h || nx < 0 || nx >= w) continue;
                    const size_t j = size_t(ny) * size_t(w) + size_t(nx);
                    if (!covered[j]) continue;
                    for (size_t c = 0; c < 4; ++c)
                        s[c] += k[j * 4 + c];
                    weight += 1.0f;
                }
                if (weight > 0) {
                    for (size_t c = 0; c < 4; ++c)
                        sums[i * 4 + c] = s[c];
                    weights[i] = weight;
                    fresh.push_back(i);
                }
            }
        if (fresh.empty()) break;
        for (size_t i : fresh) {
            // The weight is the number of covered neighbours, so this is a plain average: 100 and
            // 201 give 150.5.
            for (size_t c = 0; c < 4; ++c)
                k[i * 4 + c] = sums[i * 4 + c] / weights[i];
            covered[i] = 1;
        }
    }
    // The average includes the texels that the rings filled. count is above 0 because the caller
    // asks for a bleed only when some texel is covered.
    double total[4] = {0, 0, 0, 0};
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
        if (covered[i]) {
            for (size_t c = 0; c < 4; ++c)
                total[c] += double(k[i * 4 + c]);
            ++count;
        }
    auto to_byte = [](float v) {
        const float rounded = std::nearbyint(v);
        return uint8_t(rounded < 0.0f ? 0.0f : rounded > 255.0f ? 255.0f : rounded);
    };
    std::vector<uint8_t> bled(n * 4);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 4; ++c)
            bled[i * 4 + c] = to_byte(covered[i] ? k[i * 4 + c] : float(total[c] / double(count)));
    return bled;
}

} // namespace

std::vector<uint8_t> texture_upscale(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t s) {
    constexpr uint64_t largest = uint64_t(std::numeric_limits<int32_t>::max());
    // The 8 is resample's padding on both sides, whose int32_t sizes these limits keep in range.
    // They are tested before the product: once they hold, w and h are below 2^30 and w * h * 4
    // can't wrap in 64 bits.
    if (w == 0 || h == 0 || s < 2 || s > 4 || uint64_t(s) * (uint64_t(w) + 8) > largest ||
        uint64_t(s) * (uint64_t(h) + 8) > largest || uint64_t(w) * h * 4 != rgba.size())
        throw std::invalid_argument("texture_upscale: bad size or scale");
    const int32_t iw = int32_t(w), ih = int32_t(h), is = int32_t(s);
    const size_t n = size_t(w) * h;
    const size_t ow = size_t(s) * w, oh = size_t(s) * h;
    std::vector<uint8_t> out(ow * oh * 4, 0);

    bool opaque = true, any_covered = false, any_clear = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = rgba[i * 4 + 3];
        opaque = opaque && a == 255;
        (a ? any_covered : any_clear) = true;
    }
    if (opaque) {
        const std::vector<uint8_t> rgb = resample(rgba, iw, ih, 3, is);
        for (size_t i = 0; i < ow * oh; ++i) {
            out[i * 4] = rgb[i * 3];
            out[i * 4 + 1] = rgb[i * 3 + 1];
            out[i * 4 + 2] = rgb[i * 3 + 2];
            out[i * 4 + 3] = 255;
        }
        return out;
    }
    // With no covered texel there is no colour to spread, and with no clear one nothing to fill.
    out = resample(any_covered && any_clear ? bleed(rgba, iw, ih) : rgba, iw, ih, 4, is);

    auto source_alpha = [&](size_t x, size_t y) { return rgba[((y / s) * w + x / s) * 4 + 3]; };
    bool any_zero = false;
    for (size_t y = 0; y < oh; ++y)
        for (size_t x = 0; x < ow; ++x) {
            uint8_t& alpha = out[(y * ow + x) * 4 + 3];
            if (source_alpha(x, y) != 0) {
                // Undershoot in the filter must not punch holes into a covered texel.
                alpha = std::max<uint8_t>(alpha, 1);
                continue;
            }
            // Clear only if the four direct neighbours in the output lie in clear texels too. With
            // s = 4 and clear column 1 beside covered column 2, positions 4 to 6 drop to 0 while 7
            // keeps its filtered alpha, a soft fringe one pixel wide.
            const bool clear =
                (y == 0 || source_alpha(x, y - 1) == 0) && (y + 1 == oh || source_alpha(x, y + 1) == 0) &&
                (x == 0 || source_alpha(x - 1, y) == 0) && (x + 1 == ow || source_alpha(x + 1, y) == 0);
            if (clear) alpha = 0;
            any_zero = any_zero || alpha == 0;
        }
    if (!any_zero) return out;

    // Transparent texels still get colours, which filtering at draw time blends in: the plain
    // resample, kept within the colours around their source texel.
    const std::vector<uint8_t> rgb = resample(rgba, iw, ih, 3, is);
    for (size_t y = 0; y < oh; ++y)
        for (size_t x = 0; x < ow; ++x) {
            const size_t o = y * ow + x;
            if (out[o * 4 + 3] != 0) continue;
            const int32_t sx = int32_t(x / s), sy = int32_t(y / s);
            for (size_t c = 0; c < 3; ++c) {
                // The range of the nine texels around the source texel. If their reds run from 40
                // to 90 and the filter overshoots to 97, 90 is stored.
                uint8_t lo = 255, hi = 0;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const size_t px = size_t(std::clamp(sx + dx, 0, iw - 1));
                        const size_t py = size_t(std::clamp(sy + dy, 0, ih - 1));
                        const uint8_t v = rgba[(py * w + px) * 4 + c];
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                out[o * 4 + c] = std::clamp(rgb[o * 3 + c], lo, hi);
            }
        }
    return out;
}

} // namespace dravel
