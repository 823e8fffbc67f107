// The curve sampling body: the three B-spline curves of one animation track (position, orientation,
// scale/shear) evaluated at a time and blended into a position-first transform, the orientation
// renormalised. Ra, Rc and Rd follow the registers the library's code leaves in eax, ecx and edx.
#include "animation/bodies/bodies.h"

namespace dravel::bodies {

namespace {

using namespace skelda;

// Gathered while the body runs and written to the X86 state only at the end, so an abandoned call
// leaves the registers as they were.
struct Registers {
    uint32_t ra, rc, rd, budget;
};

// Replaces only the lowest byte, as a function returning true in al does: 0x12345678 becomes
// 0x12345601.
uint32_t low_byte_one(uint32_t value) {
    return (value & ~0xFFu) | 1;
}

// The knot index of a curve whose knot set has n knots (n is neither 0, 1 nor 2).
uint32_t knot_index(double t, uint32_t knots, uint32_t n) {
    // Three to six knots always give 3. With 8 knots the loop tries 3 and 4 and otherwise gives 5,
    // so a time past the tested knots, or a NaN, ends at n - 3. The result is at least 3, which
    // keeps knot i - 3 within the array.
    if (n - 3 < 4) return 3;
    for (uint32_t i = 3; i <= n - 4; ++i)
        if (t <= load(knots + 4 * i)) return i;
    return n - 3;
}

// value = sum of w_j · P_j[c] over the n control points ending at point i, stored at output + 4c.
void blend(Call& call, const double* w, uint32_t n, uint32_t control, uint32_t dimension, uint32_t output) {
    const uint32_t stride = 4 * dimension;
    // w[0] belongs to the oldest point, n - 1 strides before control, and the last weight to
    // control itself. For degree 2 in three dimensions that is 24 bytes back.
    const uint32_t first = control - stride * (n - 1);
    for (uint32_t c = 0; c < dimension; ++c) {
        // The sum runs from the oldest point to the newest; another order could change the last
        // bit of the result.
        double value = w[0] * load(first + 4 * c);
        for (uint32_t j = 1; j < n; ++j)
            value = value + w[j] * load(first + stride * j + 4 * c);
        call_store(call, output + 4 * c, value);
    }
}

// The orientation and scale/shear curves: knots points at knot[i], control at control point i.
void curve_sample(Call& call, uint32_t degree, uint32_t knots, uint32_t control, uint32_t dimension,
                  uint32_t output, Registers& r, float tf) {
    const double one = load(constant_one), t = tf;
    // A negative j relies on unsigned wraparound: 4 * -1 becomes 0xFFFFFFFC, and adding it steps
    // back one knot.
    auto k = [&](int j) { return load(knots + uint32_t(4 * j)); };
    const double u1 = f(t - k(-1)), u2 = f(t - k(-2));
    double w[4];
    switch (degree) {
    case 0:
        // Copied as words, so the bits arrive unchanged and a NaN does not abandon the call.
        for (uint32_t c = 0; c < dimension; ++c)
            call_store_word(call, output + 4 * c, word(control + 4 * c));
        r.ra = word(control + 4 * (dimension - 1));
        r.rc = output;
        r.rd = word(control + 4 * (dimension - 2));
        r.budget += 2 * dimension + 5;
        return;
    case 1: {
        // With knots 2 and 4 around t = 3, h is 0.5 and both points weigh the same.
        const double h = (t - k(-1)) / (k(0) - k(-1));
        w[0] = one - h;
        w[1] = h;
        break;
    }
    case 2: {
        const double q = f(u1 / (k(0) - k(-1)));
        const double p = (t - k(-2)) / (k(0) - k(-2));
        // p + q - p * q equals 1 - (1 - p)(1 - q), so w[0] is (1 - p)(1 - q). With k(-2) to k(1)
        // at 0, 1, 2, 3 and t = 1.5, q is 0.5, p 0.75, m 0.875 and v 0.125, giving weights 0.125,
        // 0.75 and 0.125.
        const double m = f((p + q) - p * q);
        const double v = (u1 / (k(1) - k(-1))) * q;
        w[0] = one - m;
        w[1] = m - v;
        w[2] = v;
        break;
    }
    case 3: {
        // With k(-3) to k(2) at 0 to 5 and t = 2.5, a is 0.5, b 0.75, c 0.25, d 0.5 and e 1/6. The
        // weights come to 1/48, 23/48, 23/48 and 1/48, which add up to 1.
        const double a = f(u1 / (k(0) - k(-1))), b = f(u2 / (k(0) - k(-2)));
        const double c = f(u1 / (k(1) - k(-1))), d = f(u2 / (k(1) - k(-2)));
        const double e = f(u1 / (k(2) - k(-1)));
        const double p = f((one - b) * (one - a)), q = single_product(a, c);
        const double g = (t - k(-3)) / (k(0) - k(-3));
        const double rr = f((one - a) * b + (one - c) * a);
        w[0] = f((one - g) * p);
        w[1] = g * p + (one - d) * rr;
        w[2] = (one - e) * q + d * rr;
        w[3] = q * e;
        break;
    }
    default:
        // No store is made for any other degree, so the output keeps what it held.
        r.ra = degree;
        r.budget += 4;
        return;
    }
    blend(call, w, degree + 1, control, dimension, output);
    r.ra = control;
    r.rc = output;
    // For degrees 1 and 2 rd keeps the degree that the caller put there.
    if (degree == 3) r.rd = word(knots - 8);
    r.budget += dimension * (2 * degree + 2) + 12 * degree + 30;
}

// The position curve's weights, computed in the function itself.
void position_weights(uint32_t degree, uint32_t knots, float tf, double* w) {
    // The formulas match curve_sample, but other intermediates pass through f: the degree 1
    // weights are rounded here and not there. Merging the two could change result bits. The last
    // branch is degree 3, as the caller admits only 1 to 3.
    const double one = load(constant_one), t = tf;
    auto k = [&](int j) { return load(knots + uint32_t(4 * j)); };
    if (degree == 1) {
        const double h = (t - k(-1)) / (k(0) - k(-1));
        w[0] = f(one - h);
        w[1] = f(h);
    } else if (degree == 2) {
        const double p = (t - k(-2)) / (k(0) - k(-2));
        const double q = (t - k(-1)) / (k(0) - k(-1));
        const double r = (t - k(-1)) / (k(1) - k(-1));
        const double m = f((p + q) - p * q);
        w[0] = f(one - m);
        w[1] = f(m - q * r);
        w[2] = f(q * r);
    } else {
        const double a = f((t - k(-1)) / (k(0) - k(-1)));
        const double b = f((t - k(-2)) / (k(0) - k(-2)));
        const double c = f((t - k(-1)) / (k(1) - k(-1)));
        const double g = f((t - k(-3)) / (k(0) - k(-3)));
        const double e = f((t - k(-1)) / (k(2) - k(-1)));
        const double d = (t - k(-2)) / (k(1) - k(-2));
        const double p = (one - b) * (one - a);
        const double q = single_product(a, c);
        const double r = f((one - a) * b + (one - c) * a);
        w[0] = f((one - g) * p);
        w[1] = f(p * g + (one - d) * r);
        w[2] = f((one - e) * q + d * r);
        w[3] = single_product(q, e);
    }
}

} // namespace

// Returns 1 when done, 0 when it declines before any store, and -1 when a NaN made it take its
// stores back.
int implementation_100022b0(X86* x) {
    const uint32_t track = x->ecx, esp = x->esp;
    double t;
    // The double fills the first two argument words and the output pointer is the fourth; the four
    // words make up the 16 bytes popped at the end.
    std::memcpy(&t, g_mem + esp + 4, 8);
    const uint32_t out = argument(x, 3);
    // Knot counts of 1 and 2 send the library's search past the end of the knots; such a track is
    // left to the translated function.
    for (uint32_t curve : {track_position_curve, track_orientation_curve, track_scale_curve}) {
        const uint32_t n = word(track + track_knot_count(word(track + curve + curve_knot_set)));
        // Tested for all three curves before the first store, so nothing has to be undone here.
        if (n == 1 || n == 2) return 0;
    }
    // The weights use the single-precision time, while the knot search uses the double.
    const float tf = f(t);
    // The low byte of ra starts at 0 and becomes 1 once a curve with knots is handled, so a track
    // with three empty curves returns 0 in al.
    Registers r{x->eax & ~0xFFu, 0, 0, 20};
    Call call{};
    // The scratch range is empty, so each store is journaled: at most 3 for the position, 8 for
    // the orientation and 9 for scale/shear, 20 of 64 entries.
    call.journal_on = 1;

    // Position.
    {
        const uint32_t curve = track + track_position_curve;
        const uint32_t degree = word(curve + curve_degree), set = word(curve + curve_knot_set);
        const uint32_t n = word(track + track_knot_count(set));
        if (n) {
            const uint32_t knots = word(track + track_knot_pointer(set));
            const uint32_t i = knot_index(t, knots, n);
            const uint32_t control = word(curve + curve_controls) + 12 * i;
            if (degree == 0) {
                for (uint32_t c = 0; c < 3; ++c)
                    call_store_word(call, out + 4 * c, word(control + 4 * c));
                r.ra = word(control);
                // The position branches replace the starting budget of 20, while the later curves
                // add to it.
                r.budget = 7 * i + 17;
            } else if (degree <= 3) {
                double w[4];
                position_weights(degree, knots + 4 * i, tf, w);
                blend(call, w, degree + 1, control, 3, out + pos_first_position);
                r.ra = esp - 16 + 4 * degree;
                r.budget = 14 * degree + 7 * i + 39;
            } else {
                r.ra = knots + 4 * i;
                r.budget = 7 * i + 11;
            }
            r.ra = low_byte_one(r.ra);
        }
    }

    // Orientation, then scale/shear.
    for (uint32_t curve_offset : {track_orientation_curve, track_scale_curve}) {
        const bool orientation = curve_offset == track_orientation_curve;
        const uint32_t curve = track + curve_offset;
        const uint32_t dimension = orientation ? 4 : 9;
        const uint32_t output = out + (orientation ? pos_first_quaternion : transform_matrix);
        const uint32_t degree = word(curve + curve_degree), set = word(curve + curve_knot_set);
        const uint32_t n = word(track + track_knot_count(set));
        r.rc = set;
        r.rd = n;
        if (!n) continue;
        const uint32_t knots = word(track + track_knot_pointer(set));
        const uint32_t i = knot_index(t, knots, n);
        // Cannot go below zero, as i is at least 3: 21 - 11 leaves 10.
        r.budget += 7 * i - 11;
        r.rc = knots + 4 * i;
        r.rd = degree;
        curve_sample(call, degree, knots + 4 * i, word(curve + curve_controls) + 4 * dimension * i, dimension,
                     output, r, tf);
        if (orientation) {
            // s is taken from all four stored, already rounded components before the loop
            // overwrites the first. It uses no division or square root.
            const double s =
                (load(constant_k1) - (((load(output) * load(output) + load(output + 4) * load(output + 4)) +
                                       load(output + 8) * load(output + 8)) +
                                      load(output + 12) * load(output + 12))) *
                load(constant_k2);
            for (uint32_t c = 0; c < 4; ++c)
                call_store(call, output + 4 * c, s * load(output + 4 * c));
            r.budget += 40;
        }
        r.ra = low_byte_one(r.ra);
    }

    if (call.abandoned) {
        // The orientation words are journaled twice, by the blend and by the scaling, so only
        // undoing newest first brings back their original values.
        call_abandon(call);
        return -1;
    }
    x->eax = r.ra;
    x->ecx = r.rc;
    x->edx = r.rd;
    finish(x, curve_fn, 16, r.budget);
    return 1;
}

} // namespace dravel::bodies
