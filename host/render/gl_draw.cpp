// The draw path: a batch's upload, its items (ordinary draws from the batch's vertices, ground
// tiles from the mesh arena, skinned draws deformed by bone rows), the vertex meshes and their
// arena, the shared quad index buffer, the program linker, the uniform cache and the pacing of
// glFlush. Every range an item names is checked in 64 bits before GL sees it.
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "host/render/render_clock.h"
#include "runtime/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace dravel {

// Both sources are compiled behind common_prefix, which already holds the #version line, so
// neither text may carry one of its own: GLSL lets nothing but comments and white space stand
// before it.
extern const char* const fixed_function_vertex_source;
extern const char* const fixed_function_fragment_source;

namespace {

constexpr uint32_t vertex_stride = sizeof(RenderVertex);
// A floor that quad_index_room doubles: the first shared index buffer holds 2 * 8192 = 16384
// quads, enough for a block of 65536 vertices.
constexpr uint32_t least_quad_room = 8192;
// The attributes in vertex_layout end at byte 76; at that stride the limit is 56512727 * 76 =
// 4294967252 bytes, 44 short of 2^32.
constexpr uint64_t most_arena_vertices = 56512727; // the arena's bytes stay below 2^32
constexpr uint32_t least_arena_vertices = 524288;
constexpr int64_t default_flush_us = 1000;
constexpr uint32_t most_ground_lights = 1024;
// 256 colours of three bytes, which fill row 0 of the ground texture.
constexpr uint32_t palette_bytes = 768;
constexpr uint32_t most_bones = 64;
// One palette row and 1024 / 256 = 4 rows of lights. Raising most_ground_lights needs more rows
// here, or the upload would reach past the texture's storage.
constexpr uint32_t ground_rows = 5;

// A bone row is one texel of four floats, which matches the GL_RGBA32F format that
// upload_bone_rows gives the buffer texture.
const char* const common_prefix = "#version 330 core\n"
                                  "#define BONE_SAMPLER samplerBuffer\n"
                                  "#define BONE_ROW(i) texelFetch(boneRows, (i))\n";

// Returns a shader the caller has to delete. On failure it is deleted here and the driver's log
// travels in the fault.
GLuint compile(GLenum kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    const char* parts[2] = {common_prefix, source};
    glShaderSource(shader, 2, parts, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        char log[4096] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        glDeleteShader(shader);
        throw GuestFault(std::string("GL shader compilation failed: ") + log);
    }
    return shader;
}

// Attribute arrays 0..5 of the bound vertex array over the bound vertex buffer.
void vertex_layout() {
    // Sizes count floats and offsets count bytes, so an entry starts where the one before it ends:
    // 4 * 4 = 16, 16 + 3 * 4 = 28, and so on up to 76. A change to RenderVertex must be matched
    // here.
    const struct {
        GLint size;
        size_t offset;
    } attributes[6] = {{4, 0}, {3, 16}, {4, 28}, {4, 44}, {2, 60}, {2, 68}};
    for (GLuint i = 0; i < 6; ++i) {
        glEnableVertexAttribArray(i);
        // GL records the buffer bound to GL_ARRAY_BUFFER at this moment, so callers bind the
        // vertex array and the buffer first. Attributes 6 and 7 stay disabled; draw_mesh_item
        // gives them constant values.
        glVertexAttribPointer(i, attributes[i].size, GL_FLOAT, GL_FALSE, vertex_stride,
                              reinterpret_cast<const void*>(attributes[i].offset));
    }
}

GLenum primitive_mode(uint32_t primitive) {
    // Counted from 1: primitive 1 gives GL_POINTS and 4 gives GL_TRIANGLES. draw_item refuses
    // values outside 1..6 before it gets here.
    static constexpr GLenum modes[] = {GL_POINTS,    GL_LINES,          GL_LINE_STRIP,
                                       GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN};
    return modes[primitive - 1];
}

bool near_integer(float value) {
    // Accepts 10.01, which is off by less than 1/64 = 0.015625, and refuses 10.02. A NaN fails the
    // comparison and counts as not near.
    return std::fabs(value - std::nearbyint(value)) <= 1.0f / 64.0f;
}

} // namespace

uint32_t GlRenderer::link(const char* vertex_source, const char* fragment_source) {
    const GLuint vertex = compile(GL_VERTEX_SHADER, vertex_source);
    GLuint fragment = 0;
    try {
        fragment = compile(GL_FRAGMENT_SHADER, fragment_source);
    } catch (...) {
        glDeleteShader(vertex);
        throw;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    // Attached shaders are merely marked for deletion and go away with the program, so after this
    // the program is the one object left to free.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status == GL_FALSE) {
        char log[4096] = {};
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        glDeleteProgram(program);
        throw GuestFault(std::string("GL program link failed: ") + log);
    }
    return program;
}

void GlRenderer::shaders() {
    if (program_) return;
    // program_ is assigned after link has succeeded; a fault leaves it zero and the next call
    // tries again.
    program_ = link(fixed_function_vertex_source, fixed_function_fragment_source);
    glGenVertexArrays(1, &stream_array_);
    glGenBuffers(1, &stream_buffer_);
    glGenBuffers(1, &stream_elements_);
    glBindVertexArray(stream_array_);
    // bound_array_ mirrors GL's own binding. A direct glBindVertexArray has to update it, or
    // bind_vertex_array would later skip a bind that is needed.
    bound_array_ = stream_array_;
    glBindBuffer(GL_ARRAY_BUFFER, stream_buffer_);
    // The element buffer binding is part of the bound vertex array, so this must follow the bind
    // above. draw relies on it when it uploads indices without binding stream_elements_ again.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, stream_elements_);
    vertex_layout();
}

int GlRenderer::uniform(const char* name) {
    // Locations belong to one program, so the cache is dropped when program_ changes.
    if (uniforms_program_ != program_) {
        uniforms_.clear();
        uniforms_program_ = program_;
    }
    auto found = uniforms_.find(name);
    if (found != uniforms_.end()) return found->second;
    // A name the program does not use gives -1, which is cached as well; GL ignores uniform calls
    // for location -1.
    const int location = glGetUniformLocation(program_, name);
    uniforms_.emplace(name, location);
    return location;
}

void GlRenderer::bind_vertex_array(uint32_t array) {
    if (bound_array_ == array) return;
    glBindVertexArray(array);
    bound_array_ = array;
}

const GlRenderer::Mesh* GlRenderer::mesh(uint32_t id) const {
    auto found = meshes_.find(id);
    return found == meshes_.end() ? nullptr : &found->second;
}

void GlRenderer::quad_index_room(uint32_t quads) {
    if (quads <= quad_room_) return;
    // Growth at least doubles the room: with 16384 quads present, a request for 16385 gives 32768.
    const uint64_t room = std::max<uint64_t>(quads, 2 * uint64_t(std::max(quad_room_, least_quad_room)));
    std::vector<uint32_t> indices(size_t(room) * 6);
    for (uint32_t q = 0; q < room; ++q) {
        const uint32_t v = 4 * q;
        uint32_t* six = &indices[size_t(q) * 6];
        // Two triangles sharing the edge v + 1, v + 2: quad 3 covers vertices 12..15 as 12, 13, 14
        // and 14, 13, 15. The indices count from the block's start, which the draw adds as base
        // vertex.
        six[0] = v;
        six[1] = v + 1;
        six[2] = v + 2;
        six[3] = v + 2;
        six[4] = v + 1;
        six[5] = v + 3;
    }
    if (!quad_buffer_) glGenBuffers(1, &quad_buffer_);
    // Through a target no vertex array holds, so that no array's element buffer changes.
    glBindBuffer(GL_COPY_WRITE_BUFFER, quad_buffer_);
    // The storage is new but the buffer name stays, so mesh_array_, which holds that name, sees
    // the longer list without another bind.
    glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(indices.size() * 4), indices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    quad_room_ = uint32_t(room);
}

// A new arena big enough for every mesh's block and `needed` more vertices; every mesh's
// vertices move into it, packed one after another.
void GlRenderer::rebuild_arena(uint32_t needed) {
    uint64_t blocks = needed;
    for (const auto& [id, mesh] : meshes_)
        blocks += mesh.capacity;
    // Half of the new arena stays free for later blocks: blocks of 300000 vertices and 150 needed
    // give 600300. Totals below the floor get 524288. The fault comes before a GL object or a mesh
    // start has changed.
    const uint64_t wanted = 2 * blocks;
    if (wanted > most_arena_vertices) throw GuestFault("ground mesh arena too large");
    const uint32_t capacity = uint32_t(std::max<uint64_t>(wanted, least_arena_vertices));
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(uint64_t(capacity) * vertex_stride), nullptr, GL_STATIC_DRAW);
    uint32_t used = 0;
    for (auto& [id, mesh] : meshes_) {
        mesh.start = used;
        // A mesh growing out of its block has more vertices than the block holds; the rest goes
        // into its new block.
        const size_t count = std::min<size_t>(mesh.vertices.size(), mesh.capacity);
        if (count)
            glBufferSubData(GL_ARRAY_BUFFER, GLintptr(uint64_t(used) * vertex_stride),
                            GLsizeiptr(count * vertex_stride), mesh.vertices.data());
        // Advances by the capacity, not by the vertices copied, so that a block keeps its spare
        // room.
        used += mesh.capacity;
    }
    glDeleteBuffers(1, &arena_buffer_);
    arena_buffer_ = buffer;
    // The free blocks named places in the old arena, and packing leaves no gaps between the moved
    // ones.
    free_blocks_.clear();
    arena_capacity_ = capacity;
    arena_used_ = used;
    if (!mesh_array_) glGenVertexArrays(1, &mesh_array_);
    if (!skin_array_) glGenVertexArrays(1, &skin_array_);
    // Both arrays still point at the old buffer, so their layout is recorded again while the new
    // one is bound. mesh_array_ takes the shared quad indices and skin_array_ the batch's own;
    // quad_buffer_ must therefore exist by now, which mesh_write ensures by calling
    // quad_index_room first.
    glBindVertexArray(mesh_array_);
    vertex_layout();
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quad_buffer_);
    glBindVertexArray(skin_array_);
    vertex_layout();
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, stream_elements_);
    glBindVertexArray(stream_array_);
    bound_array_ = stream_array_;
}

// Writes into the CPU copy of the mesh first, then into its arena block, moving to a larger block
// when the data no longer fits. The CPU copy is what a move or rebuild_arena uploads from; nothing
// is read back from GL.
void GlRenderer::mesh_write(uint32_t id, uint32_t first, const std::vector<RenderVertex>& vertices) {
    if (vertices.empty()) return;
    make_current();
    shaders();
    state_applied_ = false;
    Mesh& mesh = meshes_[id];
    // A write may start at the current end but not beyond it, so the mesh never holds a gap of
    // unwritten vertices.
    if (first > mesh.vertices.size()) throw GuestFault("mesh write past its end");
    const uint64_t end = uint64_t(first) + vertices.size();
    if (end > most_arena_vertices) throw GuestFault("ground mesh arena too large");
    const uint32_t written_end = uint32_t(end);
    if (mesh.vertices.size() < written_end) mesh.vertices.resize(written_end);
    std::copy(vertices.begin(), vertices.end(), mesh.vertices.begin() + first);
    bind_vertex_array(stream_array_);
    if (written_end > mesh.capacity) {
        const uint32_t old_capacity = mesh.capacity;
        // A first write of 100 vertices asks for max(64, 0, 150) = 150. Growing that block to hold
        // 160 asks for max(64, 300, 240) = 300.
        const uint32_t wanted = std::max({64u, 2 * old_capacity, written_end + written_end / 2});
        quad_index_room((wanted + 3) / 4);
        uint32_t block_start = 0, block_capacity = 0;
        auto fit = free_blocks_.lower_bound(wanted);
        // The smallest free block that fits is taken unless it is more than about twice the need:
        // for 100 wanted, a block of 201 is used and one of 202 is left alone.
        if (fit != free_blocks_.end() && !(wanted < fit->first / 2)) {
            block_capacity = fit->first;
            block_start = fit->second;
            free_blocks_.erase(fit);
        } else {
            // The rebuild moves this mesh's old block too, so mesh.start is read for the free list
            // after this point, not before.
            if (uint64_t(arena_used_) + wanted > arena_capacity_) rebuild_arena(wanted);
            block_start = arena_used_;
            block_capacity = wanted;
            arena_used_ += wanted;
        }
        if (old_capacity > 0) free_blocks_.emplace(old_capacity, mesh.start);
        // A reused block can be larger than what was asked for, and the quad indices must reach
        // its end as well.
        quad_index_room((block_capacity + 3) / 4);
        mesh.start = block_start;
        mesh.capacity = block_capacity;
        glBindBuffer(GL_ARRAY_BUFFER, arena_buffer_);
        // The new block holds nothing of this mesh yet, so the whole mesh goes up, not just the
        // part written now.
        glBufferSubData(GL_ARRAY_BUFFER, GLintptr(uint64_t(block_start) * vertex_stride),
                        GLsizeiptr(uint64_t(written_end) * vertex_stride), mesh.vertices.data());
    } else {
        glBindBuffer(GL_ARRAY_BUFFER, arena_buffer_);
        glBufferSubData(GL_ARRAY_BUFFER, GLintptr((uint64_t(mesh.start) + first) * vertex_stride),
                        GLsizeiptr(vertices.size() * vertex_stride), vertices.data());
    }
    glBindBuffer(GL_ARRAY_BUFFER, stream_buffer_);
    // The draw paths check their ranges against this count, so it is raised after the upload.
    mesh.written = std::max(mesh.written, written_end);
}

void GlRenderer::mesh_destroy(uint32_t id) {
    auto found = meshes_.find(id);
    if (found == meshes_.end()) return;
    // Just the bookkeeping changes: the block becomes available to mesh_write and the arena buffer
    // is untouched. A capacity of 0 means that no block was ever given.
    if (found->second.capacity > 0) free_blocks_.emplace(found->second.capacity, found->second.start);
    meshes_.erase(found);
}

void GlRenderer::upload_ground_lights(const DrawBatch& batch) {
    if (batch.light_palette.size() != palette_bytes || batch.ground_lights.size() > most_ground_lights)
        throw GuestFault("invalid ground light");
    const size_t lights = batch.ground_lights.size();
    // Rounded up, plus the palette row: 300 lights give 555 / 256 + 1 = 3 rows, and none gives 1.
    const size_t rows = (lights + 255) / 256 + 1;
    ground_texels_.assign(rows * 256 * 4, 0.0f);
    for (size_t i = 0; i < 256; ++i)
        for (size_t c = 0; c < 3; ++c)
            ground_texels_[i * 4 + c] = float(batch.light_palette[i * 3 + c]);
    for (size_t k = 0; k < lights; ++k) {
        // Lights start at texel 256, the first of row 1; light 299 lands in row 2, column 43.
        float* texel = &ground_texels_[(256 + k) * 4];
        texel[0] = float(batch.ground_lights[k].x);
        texel[1] = float(batch.ground_lights[k].y);
        texel[2] = float(batch.ground_lights[k].reach);
    }
    active_unit(2);
    if (!ground_texture_) {
        glGenTextures(1, &ground_texture_);
        glBindTexture(GL_TEXTURE_2D, ground_texture_);
        // Storage for the full five rows is made once; later uploads replace the rows in use and
        // leave the others as they were.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 256, ground_rows, 0, GL_RGBA, GL_FLOAT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    } else {
        glBindTexture(GL_TEXTURE_2D, ground_texture_);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, GLsizei(rows), GL_RGBA, GL_FLOAT, ground_texels_.data());
    active_unit(0);
}

void GlRenderer::upload_bone_rows(const DrawBatch& batch) {
    if (!bone_buffer_) {
        glGenBuffers(1, &bone_buffer_);
        glGenTextures(1, &bone_texture_);
    }
    glBindBuffer(GL_TEXTURE_BUFFER, bone_buffer_);
    // The buffer gets new storage with the batch's rows, four floats to a texel, so bone_base
    // counts rows and not floats.
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(batch.skin_rows.size() * sizeof(float)),
                 batch.skin_rows.data(), GL_STREAM_DRAW);
    active_unit(3);
    glBindTexture(GL_TEXTURE_BUFFER, bone_texture_);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, bone_buffer_);
    active_unit(0);
}

void GlRenderer::active_unit(uint32_t unit) {
    if (active_unit_ == unit) return;
    glActiveTexture(GL_TEXTURE0 + unit);
    active_unit_ = unit;
}

void GlRenderer::draw(const DrawBatch& batch) {
    if (batch.items.empty()) return;
    make_current();
    shaders();
    // Drops errors left by earlier calls, so that the check at the end speaks for this batch.
    while (glGetError() != GL_NO_ERROR) {
    }
    // The items send uniforms of their own before their state is applied.
    glUseProgram(program_);
    // Bound directly, not through the cache, because the index upload below goes to whatever
    // element buffer the bound array holds.
    glBindVertexArray(stream_array_);
    bound_array_ = stream_array_;
    glBindBuffer(GL_ARRAY_BUFFER, stream_buffer_);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(batch.vertices.size() * vertex_stride), batch.vertices.data(),
                 GL_STREAM_DRAW);
    if (!batch.indices.empty())
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(batch.indices.size() * 2), batch.indices.data(),
                     GL_STREAM_DRAW);
    try {
        if (batch.lit_ground == 1) upload_ground_lights(batch);
        if (!batch.skin_rows.empty()) upload_bone_rows(batch);
        const DrawItem* previous = nullptr;
        // Set anew for each batch, since the ground view, corners and light count belong to the
        // batch; draw_mesh_item clears it once they are sent.
        bool first_lit = true;
        for (const DrawItem& item : batch.items) {
            if (item.mesh != 0)
                draw_mesh_item(batch, item, previous, first_lit);
            else
                draw_item(batch, item, previous, first_lit);
            previous = &item;
        }
    } catch (...) {
        // An item may fault with another array bound and its state half sent. The next draw must
        // find the stream array and apply its state in full.
        glBindVertexArray(stream_array_);
        bound_array_ = stream_array_;
        state_applied_ = false;
        throw;
    }
    bind_vertex_array(stream_array_);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        state_applied_ = false;
        throw GuestFault("native GL draw error " + std::to_string(error));
    }
    pace_flush();
}

void GlRenderer::pace_flush() {
    const int64_t now = render_now_ns();
    // A negative interval means that the environment has not been read yet. The result is clamped
    // to 0 or more, so it is read once; 0, which text without a number also gives, turns the
    // flushes off.
    if (flush_interval_us_ < 0) {
        const char* value = std::getenv("DRAVEL_GL_FLUSH_US");
        flush_interval_us_ =
            value && *value ? std::max<int64_t>(0, std::strtoll(value, nullptr, 10)) : default_flush_us;
        last_flush_ns_ = now;
    }
    if (flush_interval_us_ == 0) return;
    // Microseconds against nanoseconds: the default of 1000 waits 1000000 ns between flushes.
    if (now - last_flush_ns_ >= flush_interval_us_ * 1000) {
        glFlush();
        last_flush_ns_ = now;
    }
}

void GlRenderer::apply_unless_same(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous,
                                   const Surface& target) {
    // Both callers set item_bias_ and item_clamp_ first. State indices mean something within one
    // batch only, which holds here because previous is null for a batch's first item and so forces
    // an apply.
    const bool same = state_applied_ && textures_bound_ && previous && previous->state == item.state &&
                      previous->target == item.target && previous->textures[0] == item.textures[0] &&
                      previous->textures[1] == item.textures[1] && previous->rhw == item.rhw &&
                      previous->diffuse == item.diffuse && previous->specular == item.specular &&
                      item_bias_ == applied_bias_ && item_clamp_ == applied_clamp_;
    if (same) return;
    applied_bias_ = item_bias_;
    applied_clamp_ = item_clamp_;
    apply(item, batch.states[item.state], target);
}

void GlRenderer::draw_mesh_item(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous,
                                bool& first_lit) {
    const MeshRange single{item.mesh, item.mesh_first, item.mesh_count};
    const MeshRange* ranges = &single;
    uint32_t range_count = 1;
    if (item.range_count != 0) {
        if (uint64_t(item.first_range) + item.range_count > batch.mesh_ranges.size())
            throw GuestFault("invalid mesh draw");
        ranges = batch.mesh_ranges.data() + item.first_range;
        range_count = item.range_count;
    }
    if (item.state >= batch.states.size()) throw GuestFault("invalid mesh draw");
    range_counts_.clear();
    range_offsets_.clear();
    range_bases_.clear();
    for (uint32_t r = 0; r < range_count; ++r) {
        const MeshRange& range = ranges[r];
        const Mesh* found = mesh(range.mesh);
        const uint64_t end = uint64_t(range.first) + range.count;
        // Ranges count quads: first 10 and count 3 end at 13, which needs 52 written vertices and
        // 13 quads of indices.
        if (!found || found->written < 4 * end || end > quad_room_) throw GuestFault("invalid mesh draw");
        range_counts_.push_back(int32_t(6 * range.count));
        // A quad takes six 4-byte indices, 24 bytes, so quad 10 starts at byte 240.
        range_offsets_.push_back(reinterpret_cast<const void*>(uintptr_t(24 * uint64_t(range.first))));
        range_bases_.push_back(int32_t(found->start));
    }
    const Surface& target = find(item.target);
    item_bias_ = 0.5f;
    // Stage 0 sits in the low byte and stage 1 in the next; a target at scale 1 gets no clamping.
    item_clamp_ = target.scale != 1 ? uint32_t(item.clamp[0]) | uint32_t(item.clamp[1]) << 8 : 0;
    apply_unless_same(batch, item, previous, target);
    if (!mesh_on_) {
        glUniform1i(uniform("meshOn"), 1);
        mesh_on_ = true;
    }
    // A constant value for a disabled attribute is context state, not part of a vertex array, so
    // it may be set before mesh_array_ is bound.
    glVertexAttrib4fv(6, item.mesh_transform);
    if (item.lit_mesh) {
        if (batch.lit_ground != 1) throw GuestFault("invalid lit mesh draw");
        // Sent for the batch's first lit item even if lighting is already on, because the number
        // of lights may differ from the last batch.
        if (first_lit || !ground_lit_) {
            glUniform2i(uniform("groundLit"), 1, GLint(batch.ground_lights.size()));
            ground_lit_ = true;
        }
        if (first_lit) {
            glUniform4fv(uniform("groundView"), 1, batch.ground_view);
            glUniform2iv(uniform("groundCorners[0]"), 4, &batch.ground_corners[0][0]);
            first_lit = false;
        }
        glVertexAttrib2fv(7, item.ground_offset);
    } else if (ground_lit_) {
        glUniform2i(uniform("groundLit"), 0, 0);
        ground_lit_ = false;
    }
    bind_vertex_array(mesh_array_);
    if (range_count == 1)
        glDrawElementsBaseVertex(GL_TRIANGLES, range_counts_[0], GL_UNSIGNED_INT, range_offsets_[0],
                                 range_bases_[0]);
    else
        glMultiDrawElementsBaseVertex(GL_TRIANGLES, range_counts_.data(), GL_UNSIGNED_INT,
                                      range_offsets_.data(), GLsizei(range_count), range_bases_.data());
}

void GlRenderer::bias_and_clamp(const DrawBatch& batch, const DrawItem& item, const Surface& target) {
    item_bias_ = 0.5f;
    item_clamp_ = 0;
    // The vertices of a skinned mesh lie in the arena, not in the batch, so they cannot be
    // examined here and the item brings its own clamp bits.
    if (item.skin_mesh != 0) {
        if (target.scale != 1) item_clamp_ = uint32_t(item.clamp[0]) | uint32_t(item.clamp[1]) << 8;
        return;
    }
    if (target.scale == 1) return;
    const RenderVertex* vertices = batch.vertices.data() + item.first_vertex;
    // For whole-pixel positions the bias shrinks with the scale: 0.25 at scale 2. One vertex off
    // the grid keeps 0.5 for the whole item.
    if (item.rhw && item.vertex_count > 0 &&
        std::all_of(vertices, vertices + item.vertex_count, [](const RenderVertex& v) {
            return near_integer(v.position[0]) && near_integer(v.position[1]);
        }))
        item_bias_ = 0.5f / float(target.scale);
    const RenderState& state = batch.states[item.state];
    for (uint32_t t = 0; t < 2; ++t) {
        const uint32_t set = state.stage_states[t][11];
        // Stages without a texture, with a nonzero state 24 or with a set other than uv0 and uv1
        // keep their clamp bits at 0.
        if (item.textures[t] == 0 || state.stage_states[t][24] != 0 || set > 1) continue;
        const Surface& texture = find(item.textures[t]);
        // One texel of slack on both sides: for a width of 256, u may run from -0.00390625 to
        // 1.00390625.
        const float du = 1.0f / float(texture.width), dv = 1.0f / float(texture.height);
        bool u_inside = true, v_inside = true;
        for (uint32_t i = 0; i < item.vertex_count && (u_inside || v_inside); ++i) {
            const float* uv = set == 0 ? vertices[i].uv0 : vertices[i].uv1;
            u_inside = u_inside && uv[0] >= -du && uv[0] <= 1.0f + du;
            v_inside = v_inside && uv[1] >= -dv && uv[1] <= 1.0f + dv;
        }
        // Bit 0 is u and bit 1 is v, moved up by 8 for stage 1: both inside on stage 1 gives 3 <<
        // 8 = 768.
        item_clamp_ |= (uint32_t(u_inside) | uint32_t(v_inside) << 1) << (8 * t);
    }
}

void GlRenderer::draw_item(const DrawBatch& batch, const DrawItem& item, const DrawItem* previous, bool&) {
    bind_vertex_array(item.skin_mesh != 0 ? skin_array_ : stream_array_);
    if (mesh_on_) {
        glUniform1i(uniform("meshOn"), 0);
        mesh_on_ = false;
    }
    int32_t base = int32_t(item.first_vertex);
    if (item.skin_mesh != 0) {
        const Mesh* found = mesh(item.skin_mesh);
        if (!found || item.vertex_count > found->written || item.index_count == 0 || item.bone_count == 0 ||
            !skin_array_)
            throw GuestFault("invalid skinned mesh draw");
        // Indices of a skinned mesh count from its arena block, so first_vertex is not used.
        base = int32_t(found->start);
        glUniform1i(uniform("skinColorOn"), item.skin_color_on ? 1 : 0);
        if (item.skin_color_on) glUniform4fv(uniform("skinColor"), 1, item.skin_color);
    }
    if (item.bone_count != 0) {
        // Three rows to a bone, four floats to a row: base 6 with 2 bones needs 12 rows, or 48
        // floats.
        if (item.bone_count > most_bones ||
            uint64_t(item.bone_base) + 3 * uint64_t(item.bone_count) > batch.skin_rows.size() / 4)
            throw GuestFault("invalid skinned draw");
        if (!skin_on_) {
            glUniform1i(uniform("skinOn"), 1);
            skin_on_ = true;
        }
        if (item.skin_mesh == 0) glUniform1i(uniform("skinColorOn"), 0);
        glUniform1i(uniform("skinNormalize"), item.skin_normalize ? 1 : 0);
        glUniform1i(uniform("boneBase"), GLint(item.bone_base));
    } else if (skin_on_) {
        glUniform1i(uniform("skinOn"), 0);
        skin_on_ = false;
    }
    // These checks must precede bias_and_clamp, which indexes the states and walks the vertices
    // without checks of its own.
    if (item.primitive < 1 || item.primitive > 6) throw GuestFault("invalid D3D primitive type");
    if (item.state >= batch.states.size()) throw GuestFault("invalid D3D draw batch");
    if (item.skin_mesh == 0 && uint64_t(item.first_vertex) + item.vertex_count > batch.vertices.size())
        throw GuestFault("invalid D3D draw batch");
    if (uint64_t(item.first_index) + item.index_count > batch.indices.size())
        throw GuestFault("invalid D3D draw batch");
    const uint16_t* indices = batch.indices.data() + item.first_index;
    // Indices count from the item's first vertex: with first_vertex 100 and 4 vertices, index 3
    // reads vertex 103 and index 4 is refused.
    for (uint32_t i = 0; i < item.index_count; ++i)
        if (indices[i] >= item.vertex_count) throw GuestFault("D3D index exceeds vertex buffer");
    const Surface& target = find(item.target);
    bias_and_clamp(batch, item, target);
    apply_unless_same(batch, item, previous, target);
    const GLenum mode = primitive_mode(item.primitive);
    if (item.index_count != 0)
        glDrawElementsBaseVertex(mode, GLsizei(item.index_count), GL_UNSIGNED_SHORT,
                                 reinterpret_cast<const void*>(uintptr_t(2 * uint64_t(item.first_index))),
                                 base);
    else
        glDrawArrays(mode, base, GLsizei(item.vertex_count));
}

} // namespace dravel
