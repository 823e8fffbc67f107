/*
 * Turns the bone and influence lists of a mesh in guest memory into one influence record per
 * vertex, and feeds those records to two readers. skelda_skin_build does the parsing;
 * skelda_skin_template packs its records into float templates, while skin_check recomputes the
 * deformed vertices from them and gathers the differences in g_skin. skin_notify works apart from
 * the records: it copies the current bone matrices into rows and hands them to the registered
 * hook. Scratch arrays are per thread, whereas the check's state and statistics are shared
 * atomics.
 */
#include "animation/skin/skin_hooks.h"

#include "animation/natives/skelda_layout.h"
#include "runtime/memory/memory.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravel {

namespace {

using namespace skelda;

// memcpy keeps the read defined at guest addresses that are not multiples of four. The page's
// access is not tested here, so the address must be readable.
uint32_t word(uint32_t address) {
    uint32_t value;
    std::memcpy(&value, g_mem + address, 4);
    return value;
}

float load(uint32_t address) {
    float value;
    std::memcpy(&value, g_mem + address, 4);
    return value;
}

bool readable(uint32_t address) {
    const uint8_t page = g_page_access[address >> guest_page_shift];
    return (page & page_committed) && (page & page_read);
}

// Buffers that grow to the largest size seen. Each host thread has its own: the worker pool's
// helpers may run deformations at the same time.
template <class T> T* grown(std::vector<T>& buffer, size_t n) {
    // Never shrinks, and elements keep what an earlier call left in them, so callers must fill
    // what they read. A later, larger request may move the storage and invalidate pointers from
    // before.
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

void append(InfluenceRecord& record, uint32_t bone, float weight, uint32_t source) {
    if (record.count == 8) {
        // The count stays at 8 and the flag records the loss, so the entries remain valid but no
        // longer hold the full sum.
        record.overflow = 1;
        return;
    }
    record.entries[record.count++] = {uint16_t(bone), 0, weight, source};
}

// Leaves the entries as they are; only those below count have meaning.
void reset(InfluenceRecord& record) {
    record.count = 0;
    record.overflow = 0;
}

// Appends the influences of the record at address (u32 n, then n pairs of bone and weight).
void append_record(InfluenceRecord& record, uint32_t address, uint32_t vertex) {
    const uint32_t n = word(address);
    for (uint32_t k = 0; k < n; ++k)
        append(record, word(address + 4 + 8 * k), load(address + 8 + 8 * k), vertex);
}

struct Buffers {
    std::vector<InfluenceRecord> positions, normals;
};
thread_local Buffers template_buffers, check_buffers;
thread_local std::vector<float> bone_rows;

// A failed exchange reloads current, so the loop ends either with the candidate stored or as soon
// as another thread has stored a value at least as large.
void store_max(std::atomic<double>& value, double candidate) {
    double current = value.load(std::memory_order_relaxed);
    while (candidate > current &&
           !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

} // namespace

std::atomic<int> g_skin_check{-1};
SkinCheckStats g_skin{};

uint32_t skin_caller_class(uint32_t esp) {
    const uint32_t back = word(esp);
    // Only the two render sites are worth the stack scan; a return address elsewhere settles the
    // class at once.
    if (back != render_site_first && back != render_site_second) return caller_other;
    // Summed in 64 bits, because a scan reaching past the top of the 32-bit address space would
    // wrap to low addresses.
    if (uint64_t(esp) + mesh_draw_scan_bytes > 0x100000000ull) return caller_rendering;
    for (uint32_t offset = 0; offset < mesh_draw_scan_bytes; offset += 4) {
        const uint32_t at = esp + offset;
        // The page of esp was already read for the return address, so access is tested only on
        // entering another 4096-byte page. An unreadable one ends the scan, and the class falls
        // back to rendering.
        if ((at & 0xFFF) == 0 && !readable(at)) break;
        const uint32_t w = word(at);
        if (w == mesh_draw_first || w == mesh_draw_second) return caller_mesh_draw;
    }
    return caller_rendering;
}

// Each bone takes 12 floats: three rows of three matrix terms followed by that row's translation.
// The translation of bone 2, row 1 is therefore at 12 * 2 + 4 * 1 + 3 = 31.
void skin_notify(uint32_t binding, uint32_t positions, uint32_t normals, bool normals_flag, bool normalise,
                 bool taken) {
    const uint32_t n = word(binding + binding_bone_count), bones = word(binding + binding_bones);
    float* rows = grown(bone_rows, size_t(n) * 12);
    for (uint32_t b = 0; b < n; ++b) {
        const uint32_t bone = bones + bone_size * b;
        for (uint32_t r = 0; r < 3; ++r) {
            for (uint32_t c = 0; c < 3; ++c)
                rows[12 * b + 4 * r + c] = load(bone + bone_skin_matrix + 12 * r + 4 * c);
            rows[12 * b + 4 * r + 3] = load(bone + bone_skin_translation + 4 * r);
        }
    }
    // The pointer is copied once, so the one tested is the one called. The rows live in this
    // thread's buffer and are overwritten by its next notice, so a hook must copy what it wants to
    // keep.
    if (SkeldaSkinHook hook = skelda_skin_hook)
        hook(binding, positions, normals_flag ? normals : 0, word(binding + binding_vertex_count),
             normalise ? 1 : 0, rows, n, taken ? 1 : 0);
}

void skin_check_report() {
    std::fprintf(stderr,
                 "SKIN_CHECK calls=%" PRIu64 " built=%" PRIu64 " failed=%" PRIu64 " overflow=%" PRIu64
                 " pos_vs_nrm_differ=%" PRIu64 " copies=%" PRIu64 " bad=%" PRIu64
                 " max_terms=%u max_pos_err=%g"
                 " max_nrm_err=%g\n",
                 g_skin.calls.load(), g_skin.built.load(), g_skin.failed.load(), g_skin.overflow.load(),
                 g_skin.pos_vs_nrm_differ.load(), g_skin.copies.load(), g_skin.bad.load(),
                 g_skin.max_terms.load(), g_skin.max_pos_err.load(), g_skin.max_nrm_err.load());
}

// Must run after the deformation, since it compares the finished guest output with its own sums in
// double precision. It writes only to statistics and scratch buffers, never to the mesh.
void skin_check(uint32_t binding, uint32_t positions, uint32_t normals, bool positions_flag,
                bool normals_flag, bool normalise) {
    int state = g_skin_check.load(std::memory_order_relaxed);
    if (state < 0) {
        const char* setting = std::getenv("DRAVEL_SKIN_CHECK");
        state = setting && setting[0] == '1' ? 1 : 0;
        int unread = -1;
        // Several threads may find -1 together; only the one whose exchange succeeds registers the
        // exit report, so it is registered once.
        if (g_skin_check.compare_exchange_strong(unread, state) && state) std::atexit(skin_check_report);
    }
    if (!state) return;
    const uint32_t v = word(binding + binding_vertex_count);
    InfluenceRecord* p = grown(check_buffers.positions, v);
    InfluenceRecord* q = grown(check_buffers.normals, v);
    // fetch_add gives the count before this call, hence the + 1: reports come at calls 5000, 10000
    // and so on.
    if ((g_skin.calls.fetch_add(1) + 1) % 5000 == 0) skin_check_report();
    if (!skelda_skin_build(binding, v, p, q)) {
        g_skin.failed.fetch_add(1);
        return;
    }
    g_skin.built.fetch_add(1);
    const uint32_t normal_count = word(binding + binding_normal_count), bones = word(binding + binding_bones);
    const uint32_t source_positions = word(binding + binding_positions);
    const uint32_t source_normals = word(binding + binding_normals);
    for (uint32_t i = 0; i < v; ++i) {
        const InfluenceRecord& pr = p[i];
        const InfluenceRecord& nr = q[i];
        if (pr.overflow || nr.overflow) g_skin.overflow.fetch_add(1);
        uint32_t terms = g_skin.max_terms.load();
        // On failure the exchange refreshes terms, so a larger maximum from another thread is
        // kept.
        while (pr.count > terms && !g_skin.max_terms.compare_exchange_weak(terms, pr.count)) {
        }
        // Sources are left out of the comparison: a duplicated vertex has another vertex's source
        // in its position record but may still share bones and weights.
        if (i < normal_count) {
            bool differ = pr.count != nr.count;
            for (uint32_t k = 0; k < pr.count && !differ; ++k)
                differ =
                    pr.entries[k].bone != nr.entries[k].bone || pr.entries[k].weight != nr.entries[k].weight;
            if (differ) g_skin.pos_vs_nrm_differ.fetch_add(1);
        }
        if (pr.count && pr.entries[0].source != i) g_skin.copies.fetch_add(1);
        if (positions_flag) {
            double sum[3] = {0, 0, 0};
            for (uint32_t k = 0; k < pr.count; ++k) {
                const InfluenceEntry& e = pr.entries[k];
                // The position comes from the entry's source, not from i, so that a duplicated
                // vertex is computed from the vertex it copies.
                const uint32_t bone = bones + bone_size * e.bone, s = source_positions + 12 * e.source;
                for (uint32_t r = 0; r < 3; ++r) {
                    const uint32_t m = bone + bone_skin_matrix + 12 * r;
                    sum[r] += e.weight * (double(load(m)) * load(s) + double(load(m + 4)) * load(s + 4) +
                                          double(load(m + 8)) * load(s + 8) +
                                          load(bone + bone_skin_translation + 4 * r));
                }
            }
            for (uint32_t r = 0; r < 3; ++r) {
                const double difference = std::fabs(sum[r] - load(positions + 12 * i + 4 * r));
                store_max(g_skin.max_pos_err, difference);
                // Counts components, not vertices: a vertex off on all three axes adds 3.
                if (difference > 0.05) g_skin.bad.fetch_add(1);
            }
        }
        if (normals_flag && i < normal_count) {
            double sum[3] = {0, 0, 0};
            for (uint32_t k = 0; k < nr.count; ++k) {
                const InfluenceEntry& e = nr.entries[k];
                const uint32_t bone = bones + bone_size * e.bone, s = source_normals + 12 * e.source;
                for (uint32_t r = 0; r < 3; ++r) {
                    const uint32_t m = bone + bone_skin_matrix + 12 * r;
                    // Normals are directions, so the bone's translation is left out.
                    sum[r] += e.weight * (double(load(m)) * load(s) + double(load(m + 4)) * load(s + 4) +
                                          double(load(m + 8)) * load(s + 8));
                }
            }
            const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
            for (uint32_t r = 0; r < 3; ++r) {
                // A zero sum, as from a record without entries, stays zero instead of being
                // divided by its length.
                const double expected = normalise && length > 0 ? sum[r] / length : sum[r];
                store_max(g_skin.max_nrm_err, std::fabs(expected - load(normals + 12 * i + 4 * r)));
            }
        }
    }
}

} // namespace dravel

using namespace dravel;

extern "C" {

// Later sources replace earlier ones: bone lists first, then the weighted stream and its
// duplicates for positions, then the separate normal influences. On false the arrays may be partly
// filled and must not be used.
bool skelda_skin_build(uint32_t binding, uint32_t n, InfluenceRecord* positions, InfluenceRecord* normals) {
    std::memset(positions, 0, sizeof(InfluenceRecord) * n);
    std::memset(normals, 0, sizeof(InfluenceRecord) * n);
    const uint32_t bone_count = word(binding + binding_bone_count), bones = word(binding + binding_bones);
    for (uint32_t b = 0; b < bone_count; ++b) {
        const uint32_t bone = bones + bone_size * b, words = word(bone + bone_list_words),
                       list = word(bone + bone_list);
        uint32_t used = 0, cursor = 0, groups = 0;
        // The list holds groups of skip, count and count weights, with skip measured from the end
        // of the previous group. The words 2, 3, a, b, c, 4, 1, d weight vertices 2, 3 and 4, then
        // move the cursor from 5 to 9 and weight vertex 9.
        while (used < words) {
            if (words - used < 2) return false;
            const uint32_t skip = word(list + 4 * used), count = word(list + 4 * used + 4);
            // The check above guarantees two words, so the subtraction cannot wrap. The group
            // limit bounds the walk even when groups are empty.
            if (count > words - used - 2 || ++groups > bone_list_group_limit) return false;
            cursor += skip;
            // An empty group may move the cursor past the last vertex, since it weights nothing.
            if (count && cursor >= n) return false;
            for (uint32_t k = 0; k < count; ++k) {
                if (cursor + k >= n) return false;
                const float weight = load(list + 4 * (used + 2 + k));
                append(positions[cursor + k], b, weight, cursor + k);
                append(normals[cursor + k], b, weight, cursor + k);
            }
            cursor += count;
            used += 2 + count;
        }
    }
    const uint32_t weighted = word(binding + binding_weighted_count);
    if ((weighted || bone_count > 1) && word(binding + binding_has_influences)) {
        if (weighted > n) return false;
        uint32_t stream = word(binding + binding_influences);
        for (uint32_t k = 0; k < weighted; ++k) {
            // Drops what the bone lists gave this position; the normal record keeps it.
            reset(positions[k]);
            append_record(positions[k], stream, k);
            // A record is its count and 8 bytes per pair, so two influences advance the stream by
            // 20 bytes.
            stream += 4 + 8 * word(stream);
        }
        uint32_t list = word(binding + binding_duplicates);
        for (uint32_t i = 0; i < weighted; ++i) {
            const uint32_t count = word(list);
            for (uint32_t k = 0; k < count; ++k) {
                // Offsets are relative to i: offset 5 at vertex 10 gives vertex 15 a copy whose
                // source remains 10.
                const uint32_t target = i + word(list + 4 + 4 * k);
                if (target >= n) return false;
                positions[target] = positions[i];
            }
            list += 4 + 4 * count;
        }
    }
    const uint32_t normal_count = word(binding + binding_normal_count);
    // An unweighted mesh with at most one bone follows bone 0 in full, whatever its list said,
    // though a malformed list has already failed above.
    if (weighted == 0 && bone_count <= 1) {
        for (uint32_t j = 0; j < n; ++j) {
            reset(positions[j]);
            append(positions[j], 0, 1.0f, j);
        }
        if (normal_count > n) return false;
        for (uint32_t j = 0; j < normal_count; ++j) {
            reset(normals[j]);
            append(normals[j], 0, 1.0f, j);
        }
        return true;
    }
    if (normal_count > n) return false;
    if (word(binding + binding_has_normal_influences)) {
        const uint32_t pointers = word(binding + binding_normal_influences);
        for (uint32_t j = 0; j < normal_count; ++j) {
            reset(normals[j]);
            append_record(normals[j], word(pointers + 4 * j), j);
        }
    }
    return true;
}

// Each template holds the position at 0, the normal at 3, up to four bone indices at 6 and their
// weights at 10. Earlier templates may already be written when a later vertex returns false.
bool skelda_skin_template(uint32_t binding, uint32_t n, float* templates) {
    if (n == 0) return true;
    InfluenceRecord* p = grown(template_buffers.positions, n);
    InfluenceRecord* q = grown(template_buffers.normals, n);
    if (!skelda_skin_build(binding, n, p, q)) return false;
    const uint32_t bone_count = word(binding + binding_bone_count);
    const uint32_t source_positions = word(binding + binding_positions);
    const uint32_t source_normals = word(binding + binding_normals);
    for (uint32_t i = 0; i < n; ++i) {
        const InfluenceRecord& pr = p[i];
        const InfluenceRecord& nr = q[i];
        // One set of bones and weights serves both position and normal, so the records must agree
        // entry by entry and fit four slots; a vertex without normal influences also passes.
        if (pr.overflow || nr.overflow || pr.count > 4 || (nr.count && nr.count != pr.count)) return false;
        for (uint32_t k = 0; k < nr.count; ++k)
            if (nr.entries[k].bone != pr.entries[k].bone || nr.entries[k].weight != pr.entries[k].weight ||
                nr.entries[k].source != i)
                return false;
        const uint32_t s = pr.count ? pr.entries[0].source : i;
        float* t = templates + size_t(template_floats) * i;
        std::memset(t, 0, sizeof(float) * template_floats);
        for (uint32_t c = 0; c < 3; ++c) {
            t[c] = load(source_positions + 12 * s + 4 * c);
            if (nr.count) t[3 + c] = load(source_normals + 12 * i + 4 * c);
        }
        for (uint32_t k = 0; k < pr.count; ++k) {
            // There is room for one source position only, so all entries must share it. The bone
            // test also rejects a mesh with no bones, whose records still name bone 0.
            if (pr.entries[k].source != s || pr.entries[k].bone >= bone_count) return false;
            t[6 + k] = float(pr.entries[k].bone);
            t[10 + k] = pr.entries[k].weight;
        }
    }
    return true;
}
}
