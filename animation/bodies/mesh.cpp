// The mesh deformation bodies: skinning of positions and normals by per-vertex influences (rows 0
// and 1, which hand the rest of a mesh to the translated function when a vertex fails), and the whole
// deformation of a mesh (row 12): the skinning matrices of every bone from the pose, bone-driven and
// vertex-driven skinning, rigid meshes, duplicates and the normals' renormalisation, in a fast pass
// and, when that abandons, a checked one.
#include "animation/bodies/bodies.h"
#include "animation/skin/skin_hooks.h"
#include "runtime/x87/x87.h"

#include <algorithm>

namespace dravel::bodies {

namespace {

using namespace skelda;

// Infinity or a NaN other than the x87 default NaN.
bool special(uint32_t w) {
    return (w & 0x7F800000u) == 0x7F800000u && w != default_nan;
}

// Unlike special, this includes the default NaN and excludes infinity, whose mantissa bits are
// zero (0x7F800000).
bool nan_word(uint32_t w) {
    return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu);
}

double as_double(uint32_t w) {
    float value;
    std::memcpy(&value, &w, 4);
    return value;
}

// A float read for a vertex: the checked pass notes a special word.
double read(uint32_t address, bool checked, uint32_t& seen) {
    const uint32_t w = word(address);
    // The flag is only set, never cleared, so one variable can gather all reads of a vertex. The
    // fast pass does not look at the words at all and relies on the test of the sums.
    if (checked && special(w)) seen = 1;
    return as_double(w);
}

// The stored word of a sum: its single-precision value, or the default NaN.
uint32_t result_word(double sum) {
    return std::isnan(sum) ? default_nan : bits(f(sum));
}

// The result test of one vertex: true when its sums may be stored.
bool vertex_passes(const double (&sums)[3], bool checked, bool seen) {
    bool finite = true, infinite = false;
    for (double s : sums) {
        finite = finite && std::isfinite(s);
        infinite = infinite || std::isinf(s);
    }
    // In the fast pass a single NaN or infinite sum fails the vertex. In the checked pass a NaN
    // sum is accepted if no sum is infinite and no special word was read, as when an input is the
    // default NaN; result_word then stores the default NaN.
    if (!finite) return checked && !infinite && !seen;
    return !(checked && seen);
}

uint32_t bone_at(uint32_t binding, uint32_t index) {
    return word(binding + binding_bones) + bone_size * index;
}

} // namespace

// Skins vertices until the count is used up or one fails. The cursors and the count move only
// after a vertex has been stored, so on false the state still describes the failing vertex, and a
// second call with pass set resumes exactly there.
bool skin_positions(uint32_t binding, SkinState& s) {
    const bool checked = s.pass != 0;
    while (s.count) {
        uint32_t seen = 0;
        const double x = read(s.source, checked, seen), y = read(s.source + 4, checked, seen);
        const double z = read(s.source + 8, checked, seen);
        const double zero = load(constant_zero);
        double sums[3] = {zero, zero, zero};
        const uint32_t n = word(s.influence);
        // This value survives only for a vertex without influences; otherwise ecx ends as 31 times
        // the last bone index. The state's ecx is updated only once the vertex has passed.
        uint32_t ecx = word(s.source + 4);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t b = word(s.influence + 4 + 8 * k);
            const double w = read(s.influence + 8 + 8 * k, checked, seen);
            const uint32_t bone = bone_at(binding, b);
            for (uint32_t r = 0; r < 3; ++r) {
                const uint32_t m = bone + bone_skin_matrix + 12 * r;
                const double row = ((x * read(m, checked, seen) + y * read(m + 4, checked, seen)) +
                                    z * read(m + 8, checked, seen)) +
                                   read(bone + bone_skin_translation + 4 * r, checked, seen);
                sums[r] = sums[r] + row * w;
            }
            ecx = 31 * b;
        }
        s.special = s.special || seen;
        if (!vertex_passes(sums, checked, seen)) return false;
        store(s.destination, result_word(sums[0]));
        store(s.destination + 8, result_word(sums[2]));
        store(s.destination + 4, result_word(sums[1]));
        s.ecx = ecx;
        --s.count;
        s.source += 12;
        // An influence record is a count followed by pairs of bone index and weight, so with n = 2
        // the next record is 20 bytes on.
        s.influence += 4 + 8 * n;
        s.destination += 12;
        s.budget += 44 * n + 27;
    }
    s.edx = s.influence;
    return true;
}

// Works like skin_positions, with two differences: the influence cursor walks a table of 4-byte
// record addresses instead of the records themselves, and only the bone's matrix is applied, since
// a translation must not move a direction. With a zero count, the state's ecx and edx stay as the
// caller set them.
bool skin_normals(uint32_t binding, SkinState& s) {
    const bool checked = s.pass != 0;
    while (s.count) {
        uint32_t seen = 0;
        const double x = read(s.source, checked, seen), y = read(s.source + 4, checked, seen);
        const double z = read(s.source + 8, checked, seen);
        const double zero = load(constant_zero);
        double sums[3] = {zero, zero, zero};
        const uint32_t record = word(s.influence);
        const uint32_t n = word(record);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t b = word(record + 4 + 8 * k);
            const double w = read(record + 8 + 8 * k, checked, seen);
            const uint32_t m = bone_at(binding, b) + bone_skin_matrix;
            auto e = [&](uint32_t r, uint32_t c) { return read(m + 12 * r + 4 * c, checked, seen); };
            // Row 0 adds its y term before its x term, and all rows add z last. The row-by-row
            // loop of skin_positions would not fit this layout.
            sums[0] = sums[0] + ((y * e(0, 1) + x * e(0, 0)) + z * e(0, 2)) * w;
            sums[1] = sums[1] + ((x * e(1, 0) + y * e(1, 1)) + z * e(1, 2)) * w;
            sums[2] = sums[2] + ((x * e(2, 0) + y * e(2, 1)) + z * e(2, 2)) * w;
        }
        s.special = s.special || seen;
        if (!vertex_passes(sums, checked, seen)) return false;
        const uint32_t z_word = result_word(sums[2]);
        s.edx = z_word;
        store(s.destination, result_word(sums[0]));
        store(s.destination + 8, z_word);
        store(s.destination + 4, result_word(sums[1]));
        s.influence += 4;
        s.source += 12;
        s.destination += 12;
        s.ecx = s.destination;
        --s.count;
        s.budget += 35 * n + 30;
    }
    return true;
}

namespace {

// Rows 0 and 1: the fast pass, the checked pass from the vertex that failed, and the hand-over of
// the remaining vertices to the translated function through the argument slots.
int skin_row(X86* x, SkinState s, bool normals, uint32_t function) {
    const uint32_t binding = x->ecx;
    auto run = [&] { return normals ? skin_normals(binding, s) : skin_positions(binding, s); };
    if (!run()) {
        // The state was left at the failing vertex, so the checked pass continues from there and
        // the vertices already stored are not skinned again.
        s.pass = 1;
        if (!run()) {
            // The slots are written in argument order, count first, so the translated function
            // starts at the failing vertex as if called for the rest of the mesh. The budget of
            // the finished vertices is charged here because finish is not reached.
            const uint32_t slots[4] = {s.count, s.source, s.influence, s.destination};
            for (uint32_t i = 0; i < 4; ++i)
                store(x->esp + 4 + 4 * i, slots[i], false);
            x->budget += s.budget;
            x->source = function;
            return 0;
        }
    }
    x->eax = 0;
    x->ecx = s.ecx;
    x->edx = s.edx;
    finish(x, function, 16, s.budget);
    return 1;
}

// Running values for eax, ecx and edx, plus the accumulated cost. The helpers update them as they
// work, and deform copies them to the machine only on success, so the order of the steps
// determines the final registers.
struct Registers {
    uint32_t ra, rc, rd, budget;
};

double checked_read(Call& call, uint32_t address) {
    return read(address, call.allow_indefinite != 0, call.special_input);
}

void call_zero(Call& call, uint32_t address, uint32_t bytes, Registers& r) {
    r.rc = 0;
    if (!bytes) return;
    const uint32_t end = address + (bytes & ~3u);
    uint32_t at = address;
    // True when the range overlaps the call's scratch area. Such a range, like a journaled call or
    // an active watch, must go word by word through call_store_word.
    const bool scratch = address < call.scratch_high && call.scratch_low < end;
    if (skelda_native_mode == native_on && !call.journal_on && g_watch_len == 0 && !scratch) {
        while (at < end) {
            const uint8_t page = g_page_access[at >> 12];
            // The bulk fill stops at the first page that is not both committed and writable; the
            // word loop below takes over from that address.
            if (!(page & page_committed) || !(page & page_write)) break;
            // The fill advances to the next page boundary or to the end: from 0x1F80 with end
            // 0x3000 it stops at 0x2000. The 64-bit sum keeps the boundary of the last page from
            // wrapping to zero.
            const uint32_t block_end = std::min<uint64_t>(end, (uint64_t(at) | 0xFFF) + 1);
            std::memset(g_mem + at, 0, block_end - at);
            if (g_dirty_count) recomp_dirty(at, block_end - at);
            at = block_end;
        }
    }
    for (; at < end; at += 4)
        call_store_word(call, at, 0);
    r.ra = 0;
    r.rd = bytes;
}

// One bone's vertex-group list onto one output.
void call_deform(Call& call, uint32_t translation, uint32_t matrix, uint32_t list, uint32_t source,
                 uint32_t destination, uint32_t words, Registers& r) {
    r.budget += 3;
    r.ra = matrix;
    uint32_t used = 0, groups = 0;
    while (used < words && !call.abandoned) {
        // A group is a skip, a count n and n weights. With words = 7, the list 3, 2, w, w, 1, 1, w
        // covers vertices 3 and 4, skips 5 and covers 6; used goes from 4 to 7 and the loop ends.
        const uint32_t skip = word(list + 4 * used), n = word(list + 4 * used + 4);
        const uint32_t weights = list + 4 * used + 8;
        used += 2 + n;
        source += 12 * skip;
        destination += 12 * skip;
        for (uint32_t k = 0; k < n; ++k) {
            const double w = checked_read(call, weights + 4 * k);
            const double x = checked_read(call, source), y = checked_read(call, source + 4);
            const double z = checked_read(call, source + 8);
            for (uint32_t row = 0; row < 3; ++row) {
                const uint32_t m = matrix + 12 * row;
                // The weighted result is added to what the destination already holds, so several
                // bones can contribute to one vertex. The output must therefore be zeroed before
                // the first bone.
                const double value = ((((x * checked_read(call, m) + y * checked_read(call, m + 4)) +
                                        z * checked_read(call, m + 8)) +
                                       checked_read(call, translation + 4 * row)) *
                                      w) +
                                     checked_read(call, destination + 4 * row);
                call_store(call, destination + 4 * row, value);
            }
            source += 12;
            destination += 12;
        }
        r.budget += 41 * n + 17;
        // Reaching the limit abandons the call even if this was the last group, which bounds the
        // walk over a list with a bad length.
        if (++groups == bone_list_group_limit) call.abandoned = 1;
    }
    r.rc = destination;
    r.rd = source;
}

// A one-bone mesh: bone 0's transform applied to every vertex.
void call_rigid(Call& call, uint32_t binding, uint32_t count, uint32_t source, uint32_t destination,
                bool with_translation, Registers& r) {
    // Results are stored rather than accumulated, and no weight is applied. With a zero count the
    // registers keep their earlier values and only the budget changes.
    r.budget += 4;
    const uint32_t bone = bone_at(binding, 0);
    for (uint32_t i = 0; i < count && !call.abandoned; ++i) {
        const double x = checked_read(call, source), y = checked_read(call, source + 4);
        const double z = checked_read(call, source + 8);
        for (uint32_t row = 0; row < 3; ++row) {
            const uint32_t m = bone + bone_skin_matrix + 12 * row;
            double value =
                (x * checked_read(call, m) + y * checked_read(call, m + 4)) + z * checked_read(call, m + 8);
            if (with_translation) value = value + checked_read(call, bone + bone_skin_translation + 4 * row);
            call_store(call, destination + 4 * row, value);
        }
        source += 12;
        destination += 12;
        r.budget += 30;
    }
    if (!count) return;
    r.ra =
        with_translation ? word(binding + binding_bones) : word(binding + binding_bones) + bone_skin_matrix;
    r.rc = source;
    r.rd = destination;
}

struct DeformArguments {
    uint32_t binding, pose, positions, normals;
    bool positions_on, normals_on, normalise;
};

// One complete attempt: pass 0 is the fast one, pass 1 the checked one. It returns 1 on success,
// and -1 when the call was abandoned or a special word was read. The bone matrices come first
// because every later stage reads them.
int deform(X86* x, const DeformArguments& a, uint32_t pass) {
    const uint32_t esp = x->esp, binding = a.binding;
    Call call{};
    call.scratch_low = esp - 60;
    call.scratch_high = esp;
    call.allow_indefinite = pass;
    Registers r{0, word(a.pose), x->edx, 40};
    const uint32_t vertices = word(binding + binding_vertex_count);
    // Clearing the outputs gives call_deform its starting sums, and lets the second attempt begin
    // afresh after the first was abandoned.
    if (a.positions_on) call_zero(call, a.positions, vertices * 12, r);
    if (a.normals_on) call_zero(call, a.normals, vertices * 12, r);
    // These three zero words at esp - 12 serve as the translation when call_deform is used for
    // normals.
    for (uint32_t offset : {12u, 8u, 4u})
        call_store_word(call, esp - offset, 0);

    const uint32_t bones = word(binding + binding_bones), bone_count = word(binding + binding_bone_count);
    r.ra = bones;
    r.rc = bones + bone_size * bone_count;
    r.rd = 31 * bone_count;
    const uint32_t transforms = word(word(a.pose) + pose_owner_transforms),
                   indices = word(a.pose + pose_indices);
    for (uint32_t i = 0; i < bone_count && !call.abandoned; ++i) {
        const uint32_t bone = bones + bone_size * i;
        const uint32_t world = transforms + world_size * word(indices + 4 * i);
        auto p = [&](uint32_t row, uint32_t c) {
            return checked_read(call, world + world_matrix + 12 * row + 4 * c);
        };
        auto b = [&](uint32_t row, uint32_t c) {
            return checked_read(call, bone + bone_inverse_matrix + 12 * row + 4 * c);
        };
        const uint32_t m = bone + bone_skin_matrix, t = bone + bone_skin_translation;
        // The skin matrix is the world matrix times the bone's inverse matrix. Each column has its
        // own order of terms, so the three stores cannot be folded into a loop without changing
        // the rounding.
        for (uint32_t row = 0; row < 3; ++row) {
            const uint32_t at = m + 12 * row;
            call_store(call, at, (p(row, 2) * b(2, 0) + p(row, 1) * b(1, 0)) + p(row, 0) * b(0, 0));
            call_store(call, at + 4, (p(row, 2) * b(2, 1) + p(row, 0) * b(0, 1)) + p(row, 1) * b(1, 1));
            call_store(call, at + 8, (p(row, 1) * b(1, 2) + p(row, 2) * b(2, 2)) + p(row, 0) * b(0, 2));
        }
        const uint32_t it = bone + bone_inverse_translation;
        for (uint32_t row = 0; row < 3; ++row) {
            const uint32_t at = m + 12 * row;
            // The inverse translation is multiplied by the skin matrix just stored, so the loop
            // above must be complete. The next loop then adds the world translation to the stored
            // result.
            call_store(call, t + 4 * row,
                       (checked_read(call, it + 8) * checked_read(call, at + 8) +
                        checked_read(call, it + 4) * checked_read(call, at + 4)) +
                           checked_read(call, it) * checked_read(call, at));
        }
        for (uint32_t row = 0; row < 3; ++row)
            call_store(call, t + 4 * row,
                       double(f(checked_read(call, world + world_translation + 4 * row) +
                                checked_read(call, t + 4 * row))));
        r.budget += 104;
        const uint32_t words = word(bone + bone_list_words), list = word(bone + bone_list);
        if (words) {
            if (a.positions_on)
                call_deform(call, t, m, list, word(binding + binding_positions), a.positions, words, r);
            if (a.normals_on)
                call_deform(call, esp - 12, m, list, word(binding + binding_normals), a.normals, words, r);
        }
        r.ra = bones;
        r.rc = bone + bone_size;
        r.rd = bones + bone_size * bone_count;
    }

    const uint32_t weighted = word(binding + binding_weighted_count);
    // With no weighted vertices and at most one bone, bone 0 is applied to every vertex, replacing
    // whatever the bone loop accumulated in the output.
    const bool rigid = weighted == 0 && bone_count <= 1;
    r.ra = (r.ra & ~0xFFu) | (a.positions_on ? 1 : 0);
    if (a.positions_on && !call.abandoned) {
        if (rigid) {
            r.ra = word(binding + binding_positions);
            r.rc = binding;
            call_rigid(call, binding, vertices, word(binding + binding_positions), a.positions, true, r);
        } else if (word(binding + binding_has_influences)) {
            SkinState s{weighted,
                        word(binding + binding_positions),
                        word(binding + binding_influences),
                        a.positions,
                        binding,
                        word(binding + binding_influences),
                        0,
                        pass,
                        0};
            if (!skin_positions(binding, s)) call.abandoned = 1;
            call.special_input = call.special_input || s.special;
            r.budget += s.budget;
            // Each weighted vertex has a record: a count n, then n offsets relative to its own
            // index. For i = 5 an offset of 3 copies the position to vertex 8. The copies need the
            // skinned positions, so they follow skin_positions.
            uint32_t list = word(binding + binding_duplicates), last = 0;
            for (uint32_t i = 0; i < weighted && !call.abandoned; ++i) {
                const uint32_t n = word(list);
                r.budget += 10 * n + 7;
                for (uint32_t k = 0; k < n && !call.abandoned; ++k) {
                    const uint32_t target = a.positions + 12 * (i + word(list + 4 + 4 * k));
                    for (uint32_t c = 0; c < 3; ++c) {
                        const uint32_t w = word(a.positions + 12 * i + 4 * c);
                        // The fast pass refuses to copy any NaN; the checked pass lets only the
                        // default NaN through.
                        if (nan_word(w) && !(pass && w == default_nan)) {
                            call.abandoned = 1;
                            break;
                        }
                        call_store_word(call, target + 4 * c, w);
                    }
                    last = target;
                }
                list += 4 + 4 * n;
            }
            r.ra = last;
            r.rc = list;
            r.rd = a.positions + 12 * weighted;
        } else {
            r.ra = 0;
        }
    }
    r.ra = (r.ra & ~0xFFu) | (a.normals_on ? 1 : 0);
    if (a.normals_on && !call.abandoned) {
        const uint32_t normal_count = word(binding + binding_normal_count);
        if (rigid) {
            r.ra = word(binding + binding_normal_count);
            r.rc = binding;
            r.rd = word(binding + binding_normals);
            call_rigid(call, binding, normal_count, word(binding + binding_normals), a.normals, false, r);
            r.ra &= ~0xFFu;
        } else if (word(binding + binding_has_normal_influences)) {
            SkinState s{normal_count,
                        word(binding + binding_normals),
                        word(binding + binding_normal_influences),
                        a.normals,
                        binding,
                        word(binding + binding_normal_influences),
                        0,
                        pass,
                        0};
            if (!skin_normals(binding, s)) call.abandoned = 1;
            call.special_input = call.special_input || s.special;
            r.budget += s.budget;
            r.ra = 0;
            r.rc = s.ecx;
            r.rd = s.edx;
        } else {
            r.ra = 0;
        }
        if (a.normalise && !call.abandoned) {
            r.budget += 26 * vertices;
            const double one = load(constant_one);
            // This loop runs over the vertex count, not over normal_count, which governed the
            // skinning above.
            for (uint32_t i = 0; i < vertices && !call.abandoned; ++i) {
                const uint32_t at = a.normals + 12 * i;
                const double nx = checked_read(call, at), ny = checked_read(call, at + 4);
                const double nz = checked_read(call, at + 8);
                const double q = (nx * nx + ny * ny) + nz * nz;
                // A zero normal makes one / sqrt(q) a division by zero, and the infinity times
                // zero that follows is invalid. The mask sets the two matching x87 status bits, 2
                // and 0, which reach x->sw only if the call succeeds.
                if (q == 0) call.raise |= 0x0005;
                const double s = one / std::sqrt(q);
                for (uint32_t c = 0; c < 3; ++c)
                    call_store(call, at + 4 * c, s * checked_read(call, at + 4 * c));
            }
            r.ra = a.normals + 12 * vertices;
            r.rc = 0;
        }
    }
    // A special input word fails the attempt even when every sum was acceptable. The registers and
    // the status word are still untouched at this point.
    if (call.abandoned || call.special_input) {
        call_abandon(call);
        return -1;
    }
    x->sw |= call.raise;
    x->eax = r.ra;
    x->ecx = r.rc;
    x->edx = r.rd;
    finish(x, deform_fn, 24, r.budget);
    return 1;
}

} // namespace

// edx starts as the influence argument, and the normals' body below starts with the caller's edx;
// these are the values returned when the count is zero.
int implementation_1001df00(X86* x) {
    return skin_row(
        x, {argument(x, 0), argument(x, 1), argument(x, 2), argument(x, 3), x->ecx, argument(x, 2), 6, 0, 0},
        false, skin_positions_fn);
}

int implementation_1001e490(X86* x) {
    return skin_row(x,
                    {argument(x, 0), argument(x, 1), argument(x, 2), argument(x, 3), x->ecx, x->edx, 5, 0, 0},
                    true, skin_normals_fn);
}

int implementation_1001e660(X86* x) {
    const uint32_t binding = x->ecx, vertices = word(binding + binding_vertex_count);
    const uint32_t positions = argument(x, 1), normals = argument(x, 3);
    // Only the low byte of a flag argument counts, and a mesh without vertices switches both
    // outputs off.
    bool positions_flag = (argument(x, 2) & 0xFF) && vertices;
    bool normals_flag = (argument(x, 4) & 0xFF) && vertices;
    const bool normalise = argument(x, 5) & 0xFF;
    // The first word of an output record is compared with the vertex count, and the second is its
    // data address. An output that is too small is declined before anything is written.
    if ((positions_flag && word(positions) < vertices) || (normals_flag && word(normals) < vertices))
        return 0;
    const uint32_t positions_data = word(positions + 4), normals_data = word(normals + 4);
    bool taken = false;
    if (positions_flag && skelda_skin_hook) {
        const uint32_t caller = skin_caller_class(x->esp);
        skelda_skin_calls[caller].fetch_add(1, std::memory_order_relaxed);
        // The take callback is asked only for calls from mesh drawing in the native_on mode. When
        // the work is not taken, the forget callback is told about this output address instead.
        if (caller == caller_mesh_draw && skelda_native_mode == native_on && skelda_skin_take)
            taken = skelda_skin_take(binding, vertices);
        if (!taken && skelda_skin_forget) skelda_skin_forget(positions_data);
    }
    // Taken work switches off both outputs, yet deform still runs: the skin matrices of the bones
    // and the final registers are produced either way.
    DeformArguments a{binding,      argument(x, 0),           positions_data,
                      normals_data, positions_flag && !taken, normals_flag && !taken,
                      normalise};
    int result = deform(x, a, 0);
    if (result < 0) {
        // The checked attempt repeats the whole deformation from the start, unlike skin_row, which
        // resumes at the failing vertex.
        result = deform(x, a, 1);
        if (result < 0) {
            if (taken && skelda_skin_forget) skelda_skin_forget(positions_data);
            return result;
        }
    }
    if (g_skin_check.load(std::memory_order_relaxed) != 0 && !taken)
        skin_check(binding, positions_data, normals_data, positions_flag, normals_flag, normalise);
    if (taken)
        skin_notify(binding, positions_data, normals_data, normals_flag, normalise, true);
    else if (skelda_skin_hook && positions_flag)
        skin_notify(binding, a.positions_on ? positions_data : 0, a.normals_on ? normals_data : 0,
                    normals_flag, normalise, false);
    return result;
}

} // namespace dravel::bodies
