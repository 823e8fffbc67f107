// The matrix, quaternion, transform, fill and copy bodies.
#include "animation/bodies/bodies.h"

namespace dravel::bodies {

namespace {

using namespace skelda;

// The order in which the three terms of an element are summed, per column of the product.
using Orders = uint8_t[3][3];
// Row j serves column j of the product and lists its terms as they are added: the first two
// together, then the third. Column 1 here is (term 0 + term 2) + term 1. Double addition rounds,
// so another permutation can change the last bits of an element; the tables are not
// interchangeable.
constexpr Orders product_orders = {{0, 1, 2}, {0, 2, 1}, {2, 1, 0}};
constexpr Orders plain_orders = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
constexpr Orders composition_orders = {{1, 2, 0}, {2, 1, 0}, {1, 0, 2}};
constexpr Orders rotation_orders = {{1, 2, 0}, {1, 2, 0}, {1, 0, 2}};

// Matrices are nine consecutive 4-byte words, row by row: at(m, 1, 2) is m + 4 * (3 + 2) = m + 20.
uint32_t at(uint32_t matrix, uint32_t row, uint32_t column) {
    return matrix + 4 * (3 * row + column);
}

// Element (i, j) of A·B (or transpose(A)·B), its operands read from guest memory now.
double element(uint32_t a, uint32_t b, uint32_t i, uint32_t j, const Orders& orders, bool transpose = false) {
    const uint8_t* k = orders[j];
    auto left = [&](uint32_t n) { return transpose ? load(at(a, n, i)) : load(at(a, i, n)); };
    return (left(k[0]) * load(at(b, k[0], j)) + left(k[1]) * load(at(b, k[1], j))) +
           left(k[2]) * load(at(b, k[2], j));
}

double one() {
    return load(constant_one);
}

// s of the renormalisation of a quaternion whose components are given.
double renormaliser(double x, double y, double z, double w) {
    // The factor is linear in the squared length, with no square root or division. The squares are
    // summed x, y, z, w; implementation_10020e10 sums them w, z, y, x and so cannot share this
    // function bit for bit.
    return (load(constant_k1) - (((x * x + y * y) + z * z) + w * w)) * load(constant_k2);
}

// A product into P read element by element, stored through the undo log.
int undoable_product(X86* x, bool transpose, uint32_t function) {
    const uint32_t a = argument(x, 0), b = argument(x, 1), p = argument(x, 2);
    UndoLog log{};
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) {
            // Nothing is buffered: where P overlaps A or B, later elements are computed from
            // values just stored. Computing all nine first would change the result of such a call.
            const double value = element(a, b, i, j, product_orders, transpose);
            if (std::isnan(value)) {
                undo(log);
                return 0;
            }
            journaled(log, at(p, i, j), bits(f(value)));
        }
    // The registers end as addresses: 12 bytes (one row) past the start of A for the transposed
    // product, 36 bytes (the whole matrix) past it otherwise.
    x->eax = transpose ? a + 12 : a + 36;
    x->ecx = b;
    x->edx = p + 36;
    finish(x, function, 0, 94);
    return 1;
}

} // namespace

// Fills a host array from a quaternion in guest memory. All nine elements are written even when
// one is NaN; the false result tells the caller to discard them. The length is not divided out, so
// only a quaternion of unit length gives a pure rotation.
bool quaternion_matrix(uint32_t q, float out[9]) {
    const double x = load(q), y = load(q + 4), z = load(q + 8), w = load(q + 12), one_ = one();
    const double xz = single_product(x, z), yw = single_product(y, w);
    const double yz = single_product(y, z), xw = single_product(x, w);
    const double yy_zz = y * y + z * z, xy_m_zw = x * y - z * w, xz_p_yw = xz + yw;
    const double xy_p_zw = x * y + z * w, xx_zz = x * x + z * z, yz_m_xw = yz - xw;
    const double xz_m_yw = xz - yw, yz_p_xw = yz + xw, xx_yy = x * x + y * y;
    // With one_ = 1, the quaternion (0, 0, 1, 0) has yy_zz = 1, xx_zz = 1 and xx_yy = 0, so the
    // diagonal is -1, -1, 1 and the rest is zero: half a turn about z.
    const double m[9] = {one_ - (yy_zz + yy_zz), xy_m_zw + xy_m_zw,      xz_p_yw + xz_p_yw,
                         xy_p_zw + xy_p_zw,      one_ - (xx_zz + xx_zz), yz_m_xw + yz_m_xw,
                         xz_m_yw + xz_m_yw,      yz_p_xw + yz_p_xw,      one_ - (xx_yy + xx_yy)};
    bool fine = true;
    for (int i = 0; i < 9; ++i) {
        out[i] = f(m[i]);
        fine = fine && !std::isnan(m[i]);
    }
    return fine;
}

// The matrix is finished on the host before the first store, so a NaN stores nothing and out may
// overlap q. Failure is reported only through call.abandoned, which the caller must test before
// finishing.
void call_quaternion_matrix(Call& call, uint32_t out, uint32_t q) {
    float m[9];
    if (!quaternion_matrix(q, m)) {
        call.abandoned = 1;
        return;
    }
    for (uint32_t i = 0; i < 9; ++i)
        call_store_word(call, out + 4 * i, bits(m[i]));
}

void call_mat3_vec(Call& call, uint32_t m, uint32_t v) {
    const double vx = load(v), vy = load(v + 4), vz = load(v + 8);
    for (uint32_t j = 0; j < 3; ++j)
        call_store(call, v + 4 * j,
                   (vz * load(at(m, j, 2)) + vy * load(at(m, j, 1))) + vx * load(at(m, j, 0)));
}

// v = v·M in place.
int implementation_10021540(X86* x) {
    const uint32_t m = argument(x, 0), v = argument(x, 1);
    // The vector is read whole before the first store, because v is also the destination; the
    // matrix is read afresh for each component.
    const double vx = load(v), vy = load(v + 4), vz = load(v + 8);
    UndoLog log{};
    for (uint32_t j = 0; j < 3; ++j) {
        const double r = (vz * load(at(m, j, 2)) + vy * load(at(m, j, 1))) + vx * load(at(m, j, 0));
        if (std::isnan(r)) {
            undo(log);
            return 0;
        }
        journaled(log, v + 4 * j, bits(f(r)));
    }
    x->eax = m + 36;
    x->ecx = v + 12;
    x->edx = 0;
    finish(x, vec_times_mat_fn, 0, 49);
    return 1;
}

// P = A·B, each element read after the previous one was stored.
int implementation_10021460(X86* x) {
    return undoable_product(x, false, mat_product_fn);
}

// P = transpose(A)·B.
int implementation_100214d0(X86* x) {
    return undoable_product(x, true, mat_tproduct_fn);
}

// out = A·B, every input read first.
int implementation_10009d30(X86* x) {
    const uint32_t out = argument(x, 0), a = argument(x, 1), b = argument(x, 2);
    // The product waits here until its last element has passed the NaN test. Hence out may be A or
    // B itself, and declining needs no undo log.
    double p[9];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) {
            p[3 * i + j] = element(a, b, i, j, plain_orders);
            if (std::isnan(p[3 * i + j])) return 0;
        }
    for (uint32_t i = 0; i < 9; ++i)
        store(out + 4 * i, bits(f(p[i])));
    x->eax = out;
    x->ecx = 0;
    x->edx = 3;
    finish(x, mat_product_out_fn, 0, 170);
    return 1;
}

// out = the rotation of the quaternion q.
int implementation_10009ad0(X86* x) {
    const uint32_t out = argument(x, 0), q = argument(x, 1);
    float m[9];
    if (!quaternion_matrix(q, m)) return 0;
    for (uint32_t i = 0; i < 9; ++i)
        store(out + 4 * i, bits(m[i]));
    x->eax = out;
    x->ecx = 0;
    finish(x, quat_to_mat_fn, 0, 76);
    return 1;
}

// dst (orientation-first) from src (position-first): the quaternion renormalised, its rotation
// times src's matrix, the position.
int implementation_10021250(X86* x) {
    const uint32_t dst = argument(x, 0), src = argument(x, 1);
    UndoLog log{};
    // The copied quaternion is renormalised in place below: the copies are intermediates, and a
    // decline at the renormalisation leaves the translated function to store other values there.
    for (uint32_t i = 0; i < 4; ++i)
        journaled(log, dst + 4 * i, word(src + pos_first_quaternion + 4 * i), false);
    const double s = renormaliser(load(dst), load(dst + 4), load(dst + 8), load(dst + 12));
    for (uint32_t i = 0; i < 4; ++i) {
        const double value = s * load(dst + 4 * i);
        if (std::isnan(value)) {
            undo(log);
            return 0;
        }
        journaled(log, dst + 4 * i, bits(f(value)));
    }
    float r[9];
    double p[9];
    // The rotation is built from the quaternion as stored in dst, renormalised and already
    // narrowed to single precision, not from the double values.
    bool fine = quaternion_matrix(dst, r);
    const uint32_t m = src + transform_matrix;
    for (uint32_t i = 0; i < 3 && fine; ++i)
        for (uint32_t j = 0; j < 3; ++j) {
            p[3 * i + j] = (double(r[3 * i]) * load(at(m, 0, j)) + double(r[3 * i + 1]) * load(at(m, 1, j))) +
                           double(r[3 * i + 2]) * load(at(m, 2, j));
            fine = fine && !std::isnan(p[3 * i + j]);
        }
    // Up to here only the quaternion in dst has changed, since p is held on the host, so undoing
    // those four words is enough to decline.
    if (!fine) {
        undo(log);
        return 0;
    }
    // The first position word is read before the matrix is stored and the other two after it.
    // Where src and dst overlap, this order decides which values are copied.
    const uint32_t position0 = word(src);
    for (uint32_t i = 0; i < 9; ++i)
        journaled(log, dst + transform_matrix + 4 * i, bits(f(p[i])));
    const uint32_t position1 = word(src + 4), position2 = word(src + 8);
    journaled(log, dst + orient_first_position, position0);
    journaled(log, dst + orient_first_position + 4, position1);
    store(dst + orient_first_position + 8, position2);
    x->eax = position2;
    x->ecx = position1;
    x->edx = dst + orient_first_position;
    finish(x, transform_convert_fn, 0, 330);
    return 1;
}

// memset(dst, value, count) as the library writes it: words, then the remaining bytes.
int implementation_100435a0(X86* x) {
    if (x->df) return 0;
    const uint32_t dst = argument(x, 0), value = argument(x, 1) & 0xFF, count = argument(x, 2);
    const uint32_t pattern = value * 0x01010101u;
    // Verify mode writes through store and store_byte, other modes straight into guest memory. The
    // bytes are the same: count = 10 gives words at 0 and 4, then single bytes at 8 and 9.
    if (skelda_native_mode == native_verify) {
        for (uint32_t i = 0; i < count / 4; ++i)
            store(dst + 4 * i, pattern);
        for (uint32_t i = count & ~3u; i < count; ++i)
            store_byte(dst + i, uint8_t(value));
    } else {
        std::memset(g_mem + dst, int(value), count);
    }
    x->ecx = 0;
    if (count) {
        x->eax = pattern;
        x->edx = count;
    }
    finish(x, byte_fill_fn, 0, 21 + count / 4);
    return 1;
}

// memcpy(dst, src, count) as the library writes it: words upward, each read just before it is
// written, then the remaining bytes; an overlap with dst above src propagates like a forward copy.
int implementation_10043570(X86* x) {
    if (x->df) return 0;
    const uint32_t dst = argument(x, 0), src = argument(x, 1), count = argument(x, 2);
    // True when dst lies inside the source range. With dst = src + 4 and count = 16, the word loop
    // repeats word 0 in all four destination words, which memmove would not do, so this case must
    // stay on the loop.
    const bool forward_only = dst > src && dst - src < count;
    if (skelda_native_mode == native_verify || forward_only) {
        for (uint32_t i = 0; i < count / 4; ++i)
            store(dst + 4 * i, word(src + 4 * i));
        for (uint32_t i = count & ~3u; i < count; ++i)
            store_byte(dst + i, g_mem[src + i]);
    } else {
        // Read before written never sees a written byte here: the plain copy does the same.
        std::memmove(g_mem + dst, g_mem + src, count);
    }
    x->ecx = 0;
    if (count) x->eax = count;
    finish(x, byte_copy_fn, 0, 16 + count / 4);
    return 1;
}

// this = this ∘ other, orientation-first records.
int implementation_10020990(X86* x) {
    const uint32_t self = x->ecx, other = argument(x, 0);
    Call call{};
    call.journal_on = 1;
    const double qx = load(self), qy = load(self + 4), qz = load(self + 8), qw = load(self + 12);
    auto o = [&](uint32_t n) { return load(other + 4 * n); };
    // These four stores form the Hamilton product other * self, without renormalisation. Self's
    // components are held in locals, but o reads memory at each use, so if other is self the later
    // components see the ones already stored.
    call_store(call, self, ((qz * o(1) - qy * o(2)) + qw * o(0)) + qx * o(3));
    call_store(call, self + 4, ((qx * o(2) - qz * o(0)) + qw * o(1)) + qy * o(3));
    call_store(call, self + 8, ((qy * o(0) - qx * o(1)) + qw * o(2)) + qz * o(3));
    call_store(call, self + 12, qw * o(3) - ((qz * o(2) + qy * o(1)) + qx * o(0)));
    const uint32_t position = self + orient_first_position, other_position = other + orient_first_position;
    const uint32_t om = other + transform_matrix, tm = self + transform_matrix;
    const double px = load(position), py = load(position + 4), pz = load(position + 8);
    for (uint32_t j = 0; j < 3; ++j)
        call_store(call, position + 4 * j,
                   (pz * load(at(om, j, 2)) + py * load(at(om, j, 1))) + px * load(at(om, j, 0)));
    for (uint32_t n = 0; n < 3; ++n)
        call_store(call, position + 4 * n, double(f(load(other_position + 4 * n) + load(position + 4 * n))));
    // Self's matrix is both the right operand and the destination, so nothing is stored until all
    // nine elements are computed.
    double p[9];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            p[3 * i + j] = element(om, tm, i, j, composition_orders);
    for (uint32_t i = 0; i < 9; ++i)
        call_store(call, tm + 4 * i, p[i]);
    if (call.abandoned) {
        call_abandon(call);
        return -1;
    }
    x->eax = 36;
    x->ecx = 0;
    x->edx = tm;
    finish(x, compose_orient_fn, 4, 215);
    return 1;
}

// this = this ∘ other, position-first records, with the temporaries on the guest stack where the
// translated code leaves them.
int implementation_10020e10(X86* x) {
    const uint32_t self = x->ecx, other = argument(x, 0), esp = x->esp;
    Call call{};
    call.scratch_low = esp - 140;
    call.scratch_high = esp;
    call.journal_on = 1;
    // Three 36-byte matrices lie side by side: r2 ends at esp, t at esp - 36 and r1 at esp - 72,
    // all inside the scratch range set above.
    const uint32_t r2 = esp - 36, t = esp - 72, r1 = esp - 108;
    const uint32_t q = self + pos_first_quaternion, oq = other + pos_first_quaternion;
    const double qx = load(q), qy = load(q + 4), qz = load(q + 8), qw = load(q + 12);
    const double ox = load(oq), oy = load(oq + 4), oz = load(oq + 8), ow = load(oq + 12);
    // x, y and z are narrowed to single precision before they enter the length and the scaling,
    // while w stays a double.
    const double nx = f(((qz * oy - qy * oz) + qx * ow) + qw * ox);
    const double ny = f(((qx * oz - qz * ox) + qy * ow) + qw * oy);
    const double nz = f(((qy * ox - qx * oy) + qz * ow) + qw * oz);
    const double nw = qw * ow - ((qz * oz + qx * ox) + qy * oy);
    const double n = ((nw * nw + nz * nz) + ny * ny) + nx * nx;
    const double s = (load(constant_k1) - n) * load(constant_k2);
    call_store(call, q, s * nx);
    call_store(call, q + 4, s * ny);
    call_store(call, q + 8, s * nz);
    call_store(call, q + 12, nw * s);
    // r1 must come after the four stores above: it is the rotation of the renormalised product,
    // while r2 is that of other's quaternion.
    call_quaternion_matrix(call, r2, oq);
    call_quaternion_matrix(call, r1, q);
    const uint32_t m1 = self + transform_matrix, m2 = other + transform_matrix;
    // The next four loops compute transpose(r1)·m2·(r1·m1) and leave it in m1. The products
    // alternate between t and m1 because element reads its operands live: writing a product over
    // its own operand would corrupt elements still to come.
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            call_store(call, at(t, i, j), element(r1, m1, i, j, rotation_orders));
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            call_store(call, at(m1, i, j), element(m2, t, i, j, product_orders));
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            call_store(call, at(t, i, j), element(r1, m1, i, j, product_orders, true));
    for (uint32_t i = 0; i < 9; ++i)
        call_store_word(call, m1 + 4 * i, word(t + 4 * i));
    // The position passes through other's matrix first and its rotation second, then other's
    // position is added. Matrix products do not commute, so the two calls cannot be swapped.
    call_mat3_vec(call, m2, self);
    call_mat3_vec(call, r2, self);
    for (uint32_t i = 0; i < 3; ++i)
        call_store(call, self + 4 * i, double(f(load(other + 4 * i) + load(self + 4 * i))));
    if (call.abandoned) {
        call_abandon(call);
        return -1;
    }
    x->eax = esp;
    x->ecx = q;
    x->edx = 0;
    finish(x, compose_pos_fn, 4, 640);
    return 1;
}

} // namespace dravel::bodies
