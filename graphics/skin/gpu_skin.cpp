/*
 * Pairs each mesh deformation with the later draw of its output buffer, so the bones can be
 * applied in the vertex shader. The deform hooks cache one template per binding in meshes_ and
 * keep the bones of each buffer in records_, keyed by position address. A draw looks up its
 * position stream there and hands out the bones with a cached mesh id or fresh vertices; when its
 * format does not fit, a buffer whose deformation was skipped is first filled on the CPU. The hook
 * calls hold records_lock_ but draw takes no lock, so the two must not overlap.
 */
#include "graphics/skin/gpu_skin.h"

#include "graphics/skin/skin_exchange.h"
#include "runtime/cpu/fault_handler.h"
#include "runtime/memory/memory.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace dravel {

namespace {

// The hooks are plain function pointers without a context argument, so they reach the object
// through this.
GpuSkin* instance = nullptr;

constexpr uint32_t binding_bones_word = 12, binding_key0 = 28, binding_key1 = 36;
// One 1/256 step beyond 0 and 1: coordinates that overshoot by no more than that still count as
// inside the texture.
constexpr float clamp_low = -0.00390625f, clamp_high = 1.00390625f;

// Gives the float's exact bits, for guest stores and for comparisons that must not treat -0 and 0
// as equal.
uint32_t as_word(float value) {
    uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

// The read trap's tables. Touched by the guest thread and by the fault handler on that thread.
struct Trap {
    uint64_t page;
    uint32_t begin, end;
};
struct Hit {
    uint32_t pc, reads;
};
// Fixed arrays, so the fault handler never allocates. When one is full, further pages stay
// untrapped and further pcs uncounted.
constexpr size_t trap_limit = 4096, hit_limit = 256;
Trap traps[trap_limit];
size_t trap_count = 0;
Hit hits[hit_limit];
size_t hit_count = 0;
uint64_t host_page = 0;

bool trap_handler(uint32_t address, uint32_t pc, void*) {
    return GpuSkin::trap_fault(address, pc);
}

void restore(uint64_t page) {
    mprotect(reinterpret_cast<void*>(page), host_page, PROT_READ | PROT_WRITE);
}

void untrap_all() {
    for (size_t i = 0; i < trap_count; ++i)
        restore(traps[i].page);
    trap_count = 0;
}

} // namespace

void GpuSkin::Draw::reset() {
    bones = nullptr;
    bone_count = 0;
    normalize = false;
    mesh = 0;
    vertices.clear();
    retired.clear();
    clamp = 3;
    color_on = false;
    color[0] = color[1] = color[2] = color[3] = 1;
}

GpuSkin::GpuSkin(Memory& memory) : memory_(memory) {
    instance = this;
    skelda_skin_hook = skin_hook;
    skelda_skin_take = skin_take;
    skelda_skin_forget = skin_forget;
}

// The hook pointers go first, so the natives stop calling before the instance is dropped. Pages
// still trapped get their access back, since nothing would restore them afterwards.
GpuSkin::~GpuSkin() {
    skelda_skin_hook = nullptr;
    skelda_skin_take = nullptr;
    skelda_skin_forget = nullptr;
    if (instance == this) instance = nullptr;
    if (trap_on()) untrap_all();
}

void skin_hook(uint32_t binding, uint32_t positions, uint32_t normals, uint32_t vertices, int normalize,
               const float* bone_rows, uint32_t bone_count, int taken) {
    if (instance)
        instance->deformed(binding, positions, normals, vertices, normalize != 0, bone_rows, bone_count,
                           taken != 0);
}

bool skin_take(uint32_t binding, uint32_t vertices) {
    return instance && instance->take(binding, vertices);
}

void skin_forget(uint32_t positions) {
    if (instance) instance->forget(positions);
}

// Records nothing about the output buffer; it only finds or builds the template. The bone count
// comes from the binding itself, and if deformed() later reports another count the template is
// built again.
bool GpuSkin::take(uint32_t binding, uint32_t vertices) {
    const std::lock_guard lock(records_lock_);
    return mesh(binding, vertices, memory_.load32(binding + binding_bones_word)) != nullptr;
}

// After this a draw from the address finds no record and returns false without writing to the
// buffer.
void GpuSkin::forget(uint32_t positions) {
    const std::lock_guard lock(records_lock_);
    records_.erase(positions);
}

const GpuSkin::Record* GpuSkin::record(uint32_t positions) const {
    const auto found = records_.find(positions);
    return found == records_.end() ? nullptr : &found->second;
}

// Finds or builds the template of a binding; null means it cannot be skinned here. Callers hold
// records_lock_, because this changes meshes_. More than 64 bones are refused because skinned()
// packs each bone index into 6 bits, 0 to 63.
GpuSkin::Mesh* GpuSkin::mesh(uint32_t binding, uint32_t n, uint32_t bones) {
    if (n == 0 || bones > 64) return nullptr;
    Mesh& m = meshes_[binding];
    const uint32_t key0 = memory_.load32(binding + binding_key0),
                   key1 = memory_.load32(binding + binding_key1);
    // Failures are cached as well: a binding whose template could not be built is not tried again
    // until its keys, vertex count or bone count change.
    if (m.built && m.vertices == n && m.bones == bones && m.key0 == key0 && m.key1 == key1)
        return m.ok ? &m : nullptr;
    m.built = true;
    m.key0 = key0;
    m.key1 = key1;
    m.vertices = n;
    m.bones = bones;
    m.template_.resize(size_t(template_floats) * n);
    m.ok = skelda_skin_template_fn && skelda_skin_template_fn(binding, n, m.template_.data());
    if (!m.ok) {
        m.template_.clear();
        m.template_.shrink_to_fit();
        return nullptr;
    }
    return &m;
}

// Template layout: position in 0 to 2, normal in 3 to 5, four bone indices in 6 to 9, their
// weights in 10 to 13. Each bone is three rows of four floats, the fourth being the translation,
// which is added to the position but not to the normal. The normal comes out unnormalized.
void GpuSkin::skin_vertex(const float* t, const float* bones, float p[3], float q[3]) {
    p[0] = p[1] = p[2] = q[0] = q[1] = q[2] = 0;
    for (int i = 0; i < 4; ++i) {
        const float w = t[10 + i];
        if (w == 0) continue;
        // Indices are stored as floats, so 0.5 rounds them to the nearest whole: 2.0 becomes bone
        // 2, whose rows start at float 24.
        const float* b = bones + 12 * size_t(uint32_t(t[6 + i] + 0.5f));
        for (int k = 0; k < 3; ++k) {
            const float* r = b + 4 * k;
            p[k] = std::fma(w, std::fma(r[2], t[2], std::fma(r[0], t[0], r[1] * t[1])) + r[3], p[k]);
            q[k] = std::fma(w, std::fma(r[2], t[5], std::fma(r[0], t[3], r[1] * t[4])), q[k]);
        }
    }
}

void GpuSkin::deformed(uint32_t binding, uint32_t positions, uint32_t normals, uint32_t n, bool normalize,
                       const float* bone_rows, uint32_t bone_count, bool taken) {
    const std::lock_guard lock(records_lock_);
    Record& r = records_[positions];
    // Cleared before the template lookup, so a declined mesh leaves a record that draw() discards
    // instead of one with the previous deformation's binding.
    r.binding = 0;
    const Mesh* m = mesh(binding, n, bone_count);
    if (!m) {
        ++declined_meshes;
        return;
    }
    r.binding = binding;
    r.normals = normals;
    r.vertices = n;
    r.normalize = normalize;
    r.taken = taken;
    r.bones.assign(bone_rows, bone_rows + size_t(bone_count) * 12);
    if (taken) {
        // A skipped deformation still writes a sample of its positions. The step grows with the
        // mesh: 20 vertices give step 2, so 0, 2 up to 18 are written; 100 give step 9, so 0, 9 up
        // to 99.
        const uint32_t e = n < 12 ? 1 : n < 23 ? 2 : n < 33 ? 3 : n / 11;
        for (uint32_t v = 0; v < n; v += e) {
            float p[3], q[3];
            skin_vertex(m->template_.data() + size_t(template_floats) * v, r.bones.data(), p, q);
            for (int k = 0; k < 3; ++k)
                memory_.store32(positions + 12 * v + 4 * k, as_word(p[k]));
            // Kept so draw() can tell whether the buffer still holds this deformation or something
            // else was written over it.
            if (v == 0) std::memcpy(r.first_position, p, sizeof p);
        }
    }
    // Trapping comes after the stores above, which would otherwise hit pages without access.
    if (trap_on()) {
        dravel_guest_fault_hook = trap_handler;
        trap_range(positions, positions + 12 * n);
        if (normals) trap_range(normals, normals + 12 * n);
    }
}

// Does on the CPU the deformation that was skipped, writing every position and, if the record has
// a normal buffer, every normal. Clearing taken keeps a second declined draw from repeating the
// work.
void GpuSkin::materialize(uint32_t positions, Record& record, const Mesh& m) {
    for (uint32_t v = 0; v < record.vertices; ++v) {
        float p[3], q[3];
        skin_vertex(m.template_.data() + size_t(template_floats) * v, record.bones.data(), p, q);
        if (record.normalize) {
            const float l = std::fma(q[2], q[2], std::fma(q[0], q[0], q[1] * q[1]));
            // A zero-length normal stays zero instead of being divided by zero.
            if (l > 0) {
                const float s = std::sqrt(l);
                for (float& c : q)
                    c /= s;
            }
        }
        for (int k = 0; k < 3; ++k) {
            memory_.store32(positions + 12 * v + 4 * k, as_word(p[k]));
            if (record.normals) memory_.store32(record.normals + 12 * v + 4 * k, as_word(q[k]));
        }
    }
    record.taken = false;
    ++materialized;
}

// Carries the template in an ordinary RenderVertex: the weights travel in specular and the four
// bone indices in uv1[0], 6 bits each with the first lowest. Indices 1, 2, 0, 0 give 1 + 2 * 64 =
// 129. The 24 bits in total fit a float exactly.
RenderVertex GpuSkin::skinned(const float* t) const {
    RenderVertex v;
    v.position[0] = t[0];
    v.position[1] = t[1];
    v.position[2] = t[2];
    v.position[3] = 1;
    v.normal[0] = t[3];
    v.normal[1] = t[4];
    v.normal[2] = t[5];
    for (int i = 0; i < 4; ++i)
        v.specular[i] = t[10 + i];
    uint32_t packed = 0;
    for (int i = 3; i >= 0; --i)
        packed = packed * 64 + (uint32_t(t[6 + i]) & 63);
    v.uv1[0] = float(packed);
    v.uv1[1] = 0;
    return v;
}

// Returns true when the draw is to be skinned, with its data in out and decoded; false sends the
// caller down the ordinary path with the guest's own buffer.
bool GpuSkin::draw(const Memory& memory, uint32_t fvf, uint32_t strided, uint32_t count,
                   DecodedVertices& decoded, Draw& out) {
    ++strided_draws;
    // Access comes back before anything else, so reading the guest's streams for this draw does
    // not fault and is not counted.
    if (trap_on()) untrap_all();
    // Needs an untransformed position (0x002) and no bits outside 0xff2.
    if ((fvf & ~0xff2u) || !(fvf & 0x002) || count == 0) return false;
    const uint32_t P = memory.load32(strided), PS = memory.load32(strided + 4);
    const auto found = records_.find(P);
    if (found == records_.end()) return false;
    Record& r = found->second;
    const auto mesh_found = r.binding ? meshes_.find(r.binding) : meshes_.end();
    if (mesh_found == meshes_.end() || !mesh_found->second.ok || mesh_found->second.vertices != r.vertices) {
        records_.erase(found);
        return false;
    }
    Mesh& m = mesh_found->second;
    // If the first position no longer has the bits deformed() stored, the buffer has been reused.
    // The record is dropped without materializing, which would overwrite the new contents.
    if (r.taken)
        for (int k = 0; k < 3; ++k)
            if (memory.load32(P + 4 * k) != as_word(r.first_position[k])) {
                records_.erase(found);
                return false;
            }
    // Every refusal from here on goes through this, so a skipped buffer is filled before the
    // ordinary path reads it.
    auto decline = [&] {
        if (r.taken) materialize(P, r, m);
        ++declined_draws;
        return false;
    };
    // Positions are written as three packed floats, so only a stride of 12 describes the same
    // buffer.
    if (PS != 12) return decline();
    // Refuses a specular colour (0x080) and more than one texture coordinate set (0xe00). Once ok
    // is false, the stream reads below are skipped.
    bool ok = !(fvf & 0xe80) && count <= r.vertices;
    if ((fvf & 0x010) && ok) {
        if (!r.normals || memory.load32(strided + 8) != r.normals) return decline();
        ok = memory.load32(strided + 12) == 12;
    }
    uint32_t UV = 0, US = 0;
    const bool textured = fvf >= 0x100;
    if (textured && ok) {
        UV = memory.load32(strided + 32);
        US = memory.load32(strided + 36);
        ok = UV != 0 && US >= 8;
    }
    const bool diffuse = fvf & 0x040;
    uint32_t DP = 0, DS = 0;
    if (diffuse && ok) {
        DP = memory.load32(strided + 16);
        DS = memory.load32(strided + 20);
        // A stride of 0 means one colour for the whole draw; strides 1 to 3 would overlap the
        // 4-byte colours.
        if (DP == 0 || DS == 1 || DS == 2 || DS == 3) return decline();
    }
    if (!ok) return decline();

    // Points into the record, so it holds only until the next deformation into this buffer or the
    // record's removal.
    out.bones = r.bones.data();
    out.bone_count = uint32_t(r.bones.size() / 12);
    out.normalize = r.normalize;
    out.retired.swap(spare_);
    ++skinned_draws;
    skinned_vertices += count;
    decoded.rhw = false;
    decoded.specular = false;
    decoded.sets = fvf >> 8;
    decoded.vertices.clear();
    const uint8_t* base = memory.base();
    auto read_float = [&](uint32_t address) {
        float value;
        std::memcpy(&value, base + address, 4);
        return value;
    };
    // Colours that differ by vertex cannot be part of the cached mesh, so the vertices are built
    // anew for each such draw and out.mesh is left untouched.
    if (diffuse && DS != 0) {
        // The last vertex needs only its own 8 bytes, not a full stride: 3 vertices at stride 16
        // span 2 * 16 + 8 = 40 bytes.
        if (textured) memory.check(UV, uint64_t(count - 1) * US + 8, page_read);
        memory.check(DP, uint64_t(count - 1) * DS + 4, page_read);
        decoded.diffuse = true;
        decoded.vertices.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            RenderVertex& v = decoded.vertices[i];
            v = skinned(m.template_.data() + size_t(template_floats) * i);
            const uint8_t* c = base + DP + uint64_t(i) * DS;
            // The colour is stored as blue, green, red, alpha in memory.
            v.diffuse[0] = c[2] / 255.0f;
            v.diffuse[1] = c[1] / 255.0f;
            v.diffuse[2] = c[0] / 255.0f;
            v.diffuse[3] = c[3] / 255.0f;
            if (textured) {
                v.uv0[0] = read_float(UV + i * US);
                v.uv0[1] = read_float(UV + i * US + 4);
            }
        }
        return true;
    }
    // An id of 0 means nothing was uploaded yet. An untextured draw has address and stride 0,
    // which match the mesh's initial values.
    if (!(m.renderer_id && m.uv_address == UV && m.uv_stride == US)) {
        // The whole mesh is uploaded, not just the count vertices of this draw, so all of its
        // coordinates must be readable.
        if (textured && !memory.readable(UV, uint64_t(US) * (m.vertices - 1) + 8)) {
            // Takes back what was swapped and counted above, so the draw counts as declined only.
            out.retired.swap(spare_);
            --skinned_draws;
            skinned_vertices -= count;
            return decline();
        }
        // A new upload gets a new id, and the old one is passed on in retired.
        if (m.renderer_id) out.retired.push_back(m.renderer_id);
        m.renderer_id = ++next_mesh_;
        m.uv_address = UV;
        m.uv_stride = US;
        out.vertices.resize(m.vertices);
        bool clamp_u = true, clamp_v = true;
        for (uint32_t i = 0; i < m.vertices; ++i) {
            RenderVertex& v = out.vertices[i];
            v = skinned(m.template_.data() + size_t(template_floats) * i);
            if (textured) {
                v.uv0[0] = read_float(UV + i * US);
                v.uv0[1] = read_float(UV + i * US + 4);
                clamp_u = clamp_u && v.uv0[0] >= clamp_low && v.uv0[0] <= clamp_high;
                clamp_v = clamp_v && v.uv0[1] >= clamp_low && v.uv0[1] <= clamp_high;
            }
        }
        // Bit 0 is set when every u lies within the limits, bit 1 when every v does. With u
        // reaching 2.0 and v within 0 to 1 the result is 2; without texture it is 3.
        m.clamp = uint8_t((clamp_u ? 1 : 0) | (clamp_v ? 2 : 0));
        ++uploads;
    }
    out.mesh = m.renderer_id;
    out.clamp = m.clamp;
    if (diffuse) {
        // The single colour is read as one word, alpha in the top byte: 0x80ff0000 gives red 1 and
        // alpha 128/255, about 0.5.
        const uint32_t c = memory.load32(DP);
        out.color_on = true;
        out.color[0] = float((c >> 16) & 0xff) / 255.0f;
        out.color[1] = float((c >> 8) & 0xff) / 255.0f;
        out.color[2] = float(c & 0xff) / 255.0f;
        out.color[3] = float(c >> 24) / 255.0f;
    }
    decoded.diffuse = diffuse;
    return true;
}

bool GpuSkin::trap_on() {
    static const bool on = [] {
        const char* setting = std::getenv("DRAVEL_SKIN_TRAP");
        // Set whatever the setting says; trap_range() and trap_fault() build their page masks from
        // it, so trap_on() must have run before them.
        host_page = uint64_t(sysconf(_SC_PAGESIZE));
        return setting && setting[0] == '1';
    }();
    return on;
}

void GpuSkin::trap_range(uint32_t begin, uint32_t end) {
    if (end <= begin || !g_mem) return;
    const uint64_t first = (reinterpret_cast<uint64_t>(g_mem) + begin) & ~(host_page - 1);
    // Uses the last byte rather than end, so a range that stops at a page boundary leaves the next
    // page alone.
    const uint64_t last = (reinterpret_cast<uint64_t>(g_mem) + end - 1) & ~(host_page - 1);
    for (uint64_t page = first; page <= last; page += host_page) {
        bool known = false;
        for (size_t i = 0; i < trap_count && !known; ++i)
            known = traps[i].page == page;
        // Each page is listed once, so the single removal in trap_fault() is enough to release it.
        if (known || trap_count == trap_limit) continue;
        traps[trap_count++] = {page, begin, end};
        mprotect(reinterpret_cast<void*>(page), host_page, PROT_NONE);
    }
}

// Opens the faulting page and returns true, or returns false when the address is on no trapped
// page. The page then stays open until it is trapped again, so a hit counts the first touch, not
// each read.
bool GpuSkin::trap_fault(uint32_t address, uint32_t pc) {
    if (!g_mem || host_page == 0) return false;
    const uint64_t page = (reinterpret_cast<uint64_t>(g_mem) + address) & ~(host_page - 1);
    for (size_t i = 0; i < trap_count; ++i) {
        if (traps[i].page != page) continue;
        // Protection covers whole pages, so neighbouring data can fault too; it is let through
        // without being counted.
        if (address >= traps[i].begin && address < traps[i].end) {
            size_t h = 0;
            while (h < hit_count && hits[h].pc != pc)
                ++h;
            if (h < hit_count)
                ++hits[h].reads;
            else if (hit_count < hit_limit)
                hits[hit_count++] = {pc, 1};
        }
        restore(page);
        // The last entry fills the gap, which keeps the table dense; order does not matter.
        traps[i] = traps[--trap_count];
        return true;
    }
    return false;
}

std::array<std::string, 2> GpuSkin::take_statistics(uint32_t frames) {
    const double n = double(frames);
    char counters[256], deforms[160];
    std::snprintf(
        counters, sizeof counters,
        "GPU_SKIN per frame: %.1f strided draws, %.1f skinned (%.0f vertices); declined %.1f meshes, "
        "%.1f draws, %.1f materialized, %.1f uploads\n",
        double(strided_draws) / n, double(skinned_draws) / n, double(skinned_vertices) / n,
        double(declined_meshes) / n, double(declined_draws) / n, double(materialized) / n,
        double(uploads) / n);
    strided_draws = skinned_draws = skinned_vertices = declined_meshes = declined_draws = materialized =
        uploads = 0;
    double calls[3];
    for (int k = 0; k < 3; ++k)
        calls[k] = double(skelda_skin_calls[k].exchange(0, std::memory_order_relaxed)) / n;
    std::snprintf(deforms, sizeof deforms,
                  "GPU_SKIN deforms per frame: %.1f other, %.1f rendering, %.1f for mesh draws\n", calls[0],
                  calls[1], calls[2]);
    return {counters, deforms};
}

// Prints and clears the hits only; pages that are trapped stay trapped.
void GpuSkin::report_traps() {
    if (!trap_on()) return;
    for (size_t i = 0; i < hit_count; ++i)
        std::printf("SKIN_TRAP pc=%08x reads=%u\n", hits[i].pc, hits[i].reads);
    std::fflush(stdout);
    hit_count = 0;
}

} // namespace dravel
