/*
 * Turns guest memory into RenderVertex arrays and index lists. Each decoder has two forms: one
 * refills an object the caller can keep between calls, the other wraps it and returns a new
 * object. The vertex decoders derive the format flags first, reject unsupported formats, check the
 * guest range and only then size the output. Packed vertices and indices are copied into a shared
 * per-thread buffer before parsing, while strided vertices are read straight from guest memory.
 */
#include "graphics/device/vertex_decode.h"

#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <cstring>
#include <string>

namespace dravel {

namespace {

constexpr uint32_t fvf_xyz = 0x2, fvf_xyzrhw = 0x4, fvf_normal = 0x10, fvf_skip = 0x20;
constexpr uint32_t fvf_diffuse = 0x40, fvf_specular = 0x80;

// The buffer only grows, so bytes beyond the current request are left over from earlier calls.
// Vertex and index decoding share it, so neither may rely on its contents after the other has run.
std::vector<uint8_t>& scratch() {
    thread_local std::vector<uint8_t> bytes;
    return bytes;
}

void colour(const uint8_t* bytes, float* rgba) {
    // Blue, green, red, alpha in memory.
    rgba[0] = float(bytes[2]) / 255.0f;
    rgba[1] = float(bytes[1]) / 255.0f;
    rgba[2] = float(bytes[0]) / 255.0f;
    rgba[3] = float(bytes[3]) / 255.0f;
}

// Runs before the format is validated, so a rejected format still leaves the old vertices cleared.
// The set count is a four-bit field and can reach 15 here, which is why both callers test it
// against 2.
void start(uint32_t fvf, DecodedVertices& out) {
    out.vertices.clear();
    out.rhw = (fvf & 0xE) == fvf_xyzrhw;
    out.diffuse = fvf & fvf_diffuse;
    out.specular = fvf & fvf_specular;
    out.sets = (fvf >> 8) & 0xF;
}

} // namespace

void decode_vertices(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count,
                     DecodedVertices& out) {
    start(fvf, out);
    const uint32_t position = fvf & 0xE;
    // The first test refuses bit 0 and everything above bit 11. The last two refuse a normal
    // together with the skipped word, and either of them with an rhw position.
    if ((fvf & ~0xFFEu) || (position != fvf_xyz && position != fvf_xyzrhw) || out.sets > 2 ||
        ((fvf & fvf_normal) && (fvf & fvf_skip)) ||
        (position == fvf_xyzrhw && (fvf & (fvf_normal | fvf_skip))))
        throw GuestFault("unqualified D3D7 FVF");
    if (count == 0) return;
    // For fvf 0x112 this gives 12 for the position, 12 for the normal and 8 for one texture set,
    // 32 bytes in all.
    const uint32_t stride = 12 + (out.rhw ? 4 : 0) + ((fvf & fvf_normal) ? 12 : 0) +
                            ((fvf & fvf_skip) ? 4 : 0) + (out.diffuse ? 4 : 0) + (out.specular ? 4 : 0) +
                            8 * out.sets;
    const uint64_t size = uint64_t(count) * stride;
    memory.check(address, size, 1);
    std::vector<uint8_t>& bytes = scratch();
    if (bytes.size() < size) bytes.resize(size);
    std::memcpy(bytes.data(), memory.base() + address, size);
    out.vertices.resize(count);
    const uint8_t* in = bytes.data();
    for (RenderVertex& v : out.vertices) {
        // An rhw position brings its fourth float along; otherwise position[3] keeps the value a
        // new RenderVertex has.
        std::memcpy(v.position, in, out.rhw ? 16 : 12);
        in += out.rhw ? 16 : 12;
        if (fvf & fvf_normal) {
            std::memcpy(v.normal, in, 12);
            in += 12;
        }
        if (fvf & fvf_skip) in += 4;
        if (out.diffuse) {
            colour(in, v.diffuse);
            in += 4;
        }
        if (out.specular) {
            colour(in, v.specular);
            in += 4;
        }
        if (out.sets >= 1) {
            std::memcpy(v.uv0, in, 8);
            in += 8;
        }
        if (out.sets >= 2) {
            std::memcpy(v.uv1, in, 8);
            in += 8;
        }
    }
}

DecodedVertices decode_vertices(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count) {
    DecodedVertices out;
    decode_vertices(memory, fvf, address, count, out);
    return out;
}

void decode_strided(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count,
                    DecodedVertices& out) {
    start(fvf, out);
    out.rhw = false;
    if ((fvf & 0xE) != fvf_xyz || (fvf & ~(0xFF0u | fvf_xyz)) || out.sets > 2)
        throw GuestFault("unqualified D3D7 strided FVF");
    // Twelve pairs of data address and stride, of which the first six are used.
    uint32_t streams[24];
    memory.read(address, streams, sizeof streams);
    if (count == 0) return;
    struct Stream {
        uint32_t index, element;
        bool used;
    };
    const Stream used[] = {{0, 12, true},        {1, 12, bool(fvf & fvf_normal)}, {2, 4, out.diffuse},
                           {3, 4, out.specular}, {4, 8, out.sets >= 1},           {5, 8, out.sets >= 2}};
    for (const Stream& s : used) {
        if (!s.used) continue;
        const uint32_t data = streams[2 * s.index], stride = streams[2 * s.index + 1];
        // A stride of 0 is accepted and makes every vertex read the same element.
        if (data == 0 || (stride != 0 && stride < s.element))
            throw GuestFault("invalid D3D7 strided stream " + std::to_string(s.index) +
                             " data=" + std::to_string(data) + " stride=" + std::to_string(stride));
        // The last vertex needs only its element, not a whole stride: stride 32, count 3 and a
        // 12-byte element need 76 bytes. The early return for count 0 keeps count - 1 from
        // wrapping.
        memory.check(data, uint64_t(stride) * (count - 1) + s.element, 1);
    }
    out.vertices.resize(count);
    const uint8_t* base = memory.base();
    auto at = [&](uint32_t stream, uint32_t j) {
        return base + uint32_t(streams[2 * stream] + j * streams[2 * stream + 1]);
    };
    for (uint32_t j = 0; j < count; ++j) {
        RenderVertex& v = out.vertices[j];
        std::memcpy(v.position, at(0, j), 12);
        if (fvf & fvf_normal) std::memcpy(v.normal, at(1, j), 12);
        if (out.diffuse) colour(at(2, j), v.diffuse);
        if (out.specular) colour(at(3, j), v.specular);
        if (out.sets >= 1) std::memcpy(v.uv0, at(4, j), 8);
        if (out.sets >= 2) std::memcpy(v.uv1, at(5, j), 8);
    }
}

DecodedVertices decode_strided(const Memory& memory, uint32_t fvf, uint32_t address, uint32_t count) {
    DecodedVertices out;
    decode_strided(memory, fvf, address, count, out);
    return out;
}

void decode_indices(const Memory& memory, uint32_t address, uint32_t count, uint32_t vertex_count,
                    std::vector<uint16_t>& out) {
    out.clear();
    if (count == 0) return;
    const uint64_t size = uint64_t(count) * 2;
    memory.check(address, size, 1);
    std::vector<uint8_t>& bytes = scratch();
    if (bytes.size() < size) bytes.resize(size);
    std::memcpy(bytes.data(), memory.base() + address, size);
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Low byte first: 0x34 followed by 0x12 gives 0x1234.
        const uint16_t index = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (index >= vertex_count) throw GuestFault("D3D index exceeds vertex count");
        out[i] = index;
    }
}

std::vector<uint16_t> decode_indices(const Memory& memory, uint32_t address, uint32_t count,
                                     uint32_t vertex_count) {
    std::vector<uint16_t> out;
    decode_indices(memory, address, count, vertex_count, out);
    return out;
}

} // namespace dravel
