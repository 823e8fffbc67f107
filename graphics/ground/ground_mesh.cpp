/*
 * Caches terrain tiles as vertex groups per sector and draws the ground from them in place of the
 * game's own quads. The first row hook after a present starts a frame; each visited row then adds
 * its unbuilt tiles to the caches, while the row routine runs with its quads skipped. The first
 * layer hook of the frame uploads new quads, sorts the groups and queues them pass by pass. A tile
 * whose record changed only marks its sector, which is emptied at the next frame start and rebuilt
 * by later visits. The C hooks reach the mesh through one global pointer.
 */
#include "graphics/ground/ground_mesh.h"

#include "graphics/ddraw/direct_draw.h"
#include "graphics/ground/ground_layout.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/cpu/signature.h"
#include "runtime/memory/memory.h"
#include "runtime/natives/native_paths.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace dravel {

namespace gl = ground_layout;

namespace {

// Null while no mesh is registered; the hooks then return 0.
GroundMesh* g_ground = nullptr;

// An unset variable gives false, so lit ground is on unless its variable begins with 0, and
// statistics are off unless theirs begins with 1.
bool env_starts(const char* name, char c) {
    const char* value = std::getenv(name);
    return value && value[0] == c;
}

uint8_t load8(const Memory& memory, uint32_t address) {
    uint8_t value = 0;
    memory.read(address, &value, 1);
    return value;
}

uint16_t load16(const Memory& memory, uint32_t address) {
    uint16_t value = 0;
    memory.read(address, &value, 2);
    return value;
}

// Coordinates may overshoot 0..1 by 1/256 and still count as inside: 1.003 passes, 1.01 does not.
constexpr float clamp_low = -1.0f / 256, clamp_high = 1.0f + 1.0f / 256;

// The sector object as it is now: itself, its tile records and its place.
GroundMesh::SectorId sector_id(const Memory& memory, uint32_t sector) {
    return {sector, memory.load32(sector + gl::sector_tiles), memory.load32(sector + gl::sector_column),
            memory.load32(sector + gl::sector_row)};
}

} // namespace

void ground_mesh_register(GroundMesh* mesh) {
    g_ground = mesh;
}

GroundMesh::GroundMesh(DirectDraw& owner) : owner(owner) {
    lit_enabled = !env_starts("DRAVEL_GROUND_MESH_LIT", '0');
    stats_enabled = env_starts("DRAVEL_GROUND_MESH_STATS", '1');
    captured_state.viewport.max_z = 1.0f;
    guest_call = [](Control& control, uint32_t function, uint32_t a, uint32_t b) {
        static const Signature signature = Signature::of(Convention::cdecl, ReturnChannel::eax, 2, "ground");
        return uint32_t(control.invoke(function, signature, {a, b}).value);
    };
}

// A different mesh registered in the meantime stays registered.
GroundMesh::~GroundMesh() {
    if (g_ground == this) g_ground = nullptr;
}

// Mesh numbers go to the retired list because destruction has to be posted to the window's
// renderer, which draw_ground does later. The keys can stay as they are, since they are compared
// only where built is set.
void GroundMesh::empty(SectorCache& cache) {
    for (const Group& group : cache.groups)
        if (group.mesh) retired.push_back(group.mesh);
    cache.groups.clear();
    std::fill(cache.built.begin(), cache.built.end(), uint8_t(0));
    cache.bounds_set = false;
    cache.restart = false;
}

// Each cache is emptied before it is dropped, or its mesh numbers would never reach the retired
// list. The row slots point into the caches and must be cleared with them.
void GroundMesh::reset_all() {
    for (auto& cache : caches)
        empty(*cache);
    caches.clear();
    row_slots.fill(nullptr);
    origin_set = false;
}

// frame_ready is set only near the end, so each early return leaves the whole frame to the game:
// the hooks see the flag false and return 0.
void GroundMesh::begin_frame(Control& control, uint32_t terrain_object) {
    const Memory& memory = *control.memory;
    frame_presents = owner.presents;
    ++frames;
    ++stat_frames;
    state_captured = false;
    row_slots.fill(nullptr);
    frame_ready = row_visited = grid_origin_set = ground_drawn = false;
    // Restarts wait for a frame start because emptying a sector midway would also drop tiles that
    // earlier rows of the same frame had already visited.
    for (auto& cache : caches)
        if (cache->restart) {
            empty(*cache);
            ++stat_restarts;
        }
    const uint32_t world_object = memory.load32(terrain_object + gl::terrain_world);
    if (!world_object) return;
    const uint32_t table = memory.load32(world_object + gl::world_texture_table);
    if (!table) return;
    std::array<uint8_t, gl::uv_sets_bytes> uv{};
    memory.read(terrain_object + gl::terrain_uv_sets, uv.data(), uv.size());
    // Texture coordinates and texture references are baked into the cached vertices and groups, so
    // a change in the coordinate table or in any of these objects invalidates every sector.
    if (terrain_object != terrain || world_object != world || table != texture_table || uv != uv_sets) {
        reset_all();
        terrain = terrain_object;
        world = world_object;
        texture_table = table;
        uv_sets = uv;
    }
    lit = false;
    const uint32_t light = memory.load32(gl::light_cell);
    if (light) {
        const bool second = load8(memory, light + gl::light_second_mode) != 0;
        // Either the flag or the second mode makes the ground lit. With lit drawing disabled, the
        // return leaves frame_ready false and the game draws the frame itself.
        if ((load8(memory, light + gl::light_flags) & 0x20) || second) {
            if (!lit_enabled) return;
            read_light(control, light, second);
        }
    }
    frame_ready = true;
    if (stats_enabled && frames % 300 == 0) {
        size_t groups = 0, quads = 0;
        for (const auto& cache : caches) {
            groups += cache->groups.size();
            for (const Group& group : cache->groups)
                quads += group.vertices.size() / 4;
        }
        const std::string light_text =
            lit ? "lit by " + std::to_string(lights.size() / 3) + " lights" : "not lit";
        std::fprintf(
            stderr,
            "GROUND_MESH %zu sectors, %zu groups, %zu quads; per frame %.1f draws of %.1f groups, %.1f "
            "tiles built; %llu sector restarts; %s\n",
            caches.size(), groups, quads, double(stat_draws) / 300, double(stat_groups) / 300,
            double(stat_tiles) / 300, static_cast<unsigned long long>(stat_restarts), light_text.c_str());
        // The restart count is not cleared here, so the report shows it as a running total.
        stat_frames = stat_draws = stat_groups = stat_tiles = 0;
    }
}

void GroundMesh::read_light(Control& control, uint32_t light, bool second) {
    const Memory& memory = *control.memory;
    // The cap keeps the read inside the table of 1024 points whatever count the game has stored.
    const uint32_t n = std::min(memory.load32(light + gl::light_point_count), gl::light_point_limit);
    lights.resize(size_t(3) * n);
    if (n) memory.read(light + gl::light_points, lights.data(), 12 * uint64_t(n));
    const uint32_t tables = light + (second ? gl::light_palette_second : gl::light_palette_first);
    // Less darkness lifts every channel: a darkness of 200 adds 55, and 255 or more adds nothing.
    // The second mode uses its palette unchanged.
    const uint32_t raise = second ? 0 : 255 - std::min(memory.load32(light + gl::light_darkness), 255u);
    uint32_t words[3][256];
    memory.read(tables, words, sizeof words);
    // Three tables of 256 words lie one after another, and each supplies one channel from a
    // different byte: bits 16 to 23 of the first, 8 to 15 of the second, 0 to 7 of the third. Sums
    // are capped at 255 before narrowing, so they cannot wrap to dark values.
    for (uint32_t k = 0; k < 256; ++k) {
        palette[3 * k] = uint8_t(std::min(((words[0][k] >> 16) & 0xFF) + raise, 255u));
        palette[3 * k + 1] = uint8_t(std::min(((words[1][k] >> 8) & 0xFF) + raise, 255u));
        palette[3 * k + 2] = uint8_t(std::min((words[2][k] & 0xFF) + raise, 255u));
    }
    memory.read(terrain + gl::terrain_corners, ground_corners, sizeof ground_corners);
    lit = true;
}

// The descriptor holds the row's x and y as floats, then the tile number and the sector slot as
// 16-bit values. Both numbers are turned into one position on the 192 x 192 tile grid formed by
// the nine sectors.
void GroundMesh::visit_row(Control& control, uint32_t descriptor) {
    const Memory& memory = *control.memory;
    const float x = std::bit_cast<float>(memory.load32(descriptor));
    const float y = std::bit_cast<float>(memory.load32(descriptor + 4));
    const uint32_t t = load16(memory, descriptor + 8), s = load16(memory, descriptor + 10);
    if (s > 8 || t > 4095) return;
    // Slot 4 with tile 130 gives i = 64 + 2 = 66 and j = 64 + 2 = 66.
    int32_t i = int32_t(64 * (s % 3) + t % 64), j = int32_t(64 * (s / 3) + t / 64);
    // The frame's first row fixes where grid tile (0, 0) lies by working back from its own
    // position. At i = j = 66 that is x unchanged and y - 3168. draw_ground places all nine
    // sectors from this point.
    if (!grid_origin_set) {
        grid_origin[0] = x - 48.0f * float(i - j);
        grid_origin[1] = y - 24.0f * float(i + j);
        grid_origin_set = true;
    }
    const int32_t count = int32_t(memory.load32(terrain + gl::terrain_row_count));
    // A step of one column up and one row down moves 96 units in x and none in y, so the walk
    // follows a horizontal line. It ends at the grid's edge, even inside the row's count, and may
    // cross into other sector slots on the way.
    for (int32_t n = 0; n < count && frame_ready && j >= 0 && i <= 191; ++n, ++i, --j)
        visit_tile(control, uint32_t(3 * (j / 64) + i / 64), uint32_t(64 * (j % 64) + i % 64));
}

void GroundMesh::visit_tile(Control& control, uint32_t slot, uint32_t tile) {
    const Memory& memory = *control.memory;
    const uint32_t sector = memory.load32(terrain + gl::terrain_sectors + 4 * slot);
    if (!sector) return;
    const SectorId id = sector_id(memory, sector);
    if (!id.tiles) return;
    SectorCache* cache = row_slots[slot];
    // The slot spares a cache search for every tile. Comparing the whole id catches a slot whose
    // sector has changed since it was filled.
    if (!cache || !(cache->id == id)) {
        cache = cache_for(id);
        if (!cache) return;
        row_slots[slot] = cache;
    }
    // Marks the cache as in use this frame, which protects it from eviction in cache_for.
    cache->last_used = frames;
    uint32_t words[8];
    memory.read(id.tiles + gl::tile_bytes * tile, words, sizeof words);
    // Words 0, 3, 4 and 5 of the record are the texture, layers, heights and light; changes in the
    // other words do not cause a rebuild.
    const TileKey key{words[0], words[3], words[4], words[5]};
    // A changed tile keeps its old quads for this frame. They sit among other tiles' quads in
    // shared groups, so the whole sector is rebuilt instead of one tile being replaced.
    if (cache->built[tile]) {
        if (!(cache->keys[tile] == key)) cache->restart = true;
        return;
    }
    build_tile(control, *cache, tile, key, words[4], words[5]);
}

// At the limit, the least recently used cache makes room, but never one used in this frame. If all
// of them were, the result is null and the caller skips the tile. Returned pointers survive growth
// of the list because each cache is allocated separately.
GroundMesh::SectorCache* GroundMesh::cache_for(const SectorId& id) {
    for (auto& cache : caches)
        if (cache->id == id) return cache.get();
    if (caches.size() >= cache_limit) {
        size_t victim = caches.size();
        for (size_t k = 0; k < caches.size(); ++k)
            if (caches[k]->last_used != frames &&
                (victim == caches.size() || caches[k]->last_used < caches[victim]->last_used))
                victim = k;
        if (victim == caches.size()) return nullptr;
        empty(*caches[victim]);
        for (auto& slot : row_slots)
            if (slot == caches[victim].get()) slot = nullptr;
        caches.erase(caches.begin() + ptrdiff_t(victim));
    }
    auto cache = std::make_unique<SectorCache>();
    cache->id = id;
    // The first sector cached after a reset becomes the common origin, and later ones are placed
    // relative to it. A sector 64 columns further along the same row gets the origin (3072, 1536).
    if (!origin_set) {
        origin_column = int32_t(id.column);
        origin_row = int32_t(id.row);
        origin_set = true;
    }
    const int32_t column = int32_t(id.column), row = int32_t(id.row);
    cache->origin[0] = float((column + origin_row - origin_column - row) * 48);
    cache->origin[1] = float((column + row - origin_column - origin_row) * 24);
    caches.push_back(std::move(cache));
    return caches.back().get();
}

// A set is eight floats, u and v for four corners, so set 2 starts at float 16. Numbers beyond the
// table fall back to the last set.
const float* GroundMesh::uv_set(uint32_t set) const {
    return reinterpret_cast<const float*>(uv_sets.data()) + 8 * std::min(set, gl::uv_set_count - 1);
}

// The returned reference lasts only until the next call that adds a group, since growth may move
// the vector's elements.
GroundMesh::Group& GroundMesh::group_for(SectorCache& cache, uint16_t layer, uint16_t sub, uint32_t texture,
                                         uint32_t texture2) {
    for (Group& group : cache.groups)
        if (group.layer == layer && group.sub == sub && group.texture == texture &&
            group.texture2 == texture2)
            return group;
    Group& group = cache.groups.emplace_back();
    group.layer = layer;
    group.sub = sub;
    group.texture = texture;
    group.texture2 = texture2;
    return group;
}

void GroundMesh::add_quad(SectorCache& cache, Group& group, const float corners[4][2], const uint8_t light[4],
                          float centre_x, float centre_y, const float* uv0, const float* uv1) {
    for (int c = 0; c < 4; ++c) {
        RenderVertex v;
        v.position[0] = corners[c][0] + cache.origin[0];
        v.position[1] = corners[c][1] + cache.origin[1];
        v.position[2] = 0.9f;
        v.position[3] = 1.0f;
        // The normal carries no direction here: it holds the tile's centre and the corner number,
        // 0 to 3.
        v.normal[0] = centre_x + cache.origin[0];
        v.normal[1] = centre_y + cache.origin[1];
        v.normal[2] = float(c);
        const float l = float(light[c]) / 255.0f;
        v.diffuse[0] = v.diffuse[1] = v.diffuse[2] = l;
        v.diffuse[3] = 1.0f;
        const float* sets[2] = {uv0, uv1};
        float* out[2] = {v.uv0, v.uv1};
        for (int s = 0; s < 2; ++s) {
            if (!sets[s]) continue;
            out[s][0] = sets[s][2 * c];
            // Bit 0 stands for u and bit 1 for v. One coordinate outside the range clears the bit
            // for the whole group, and the negated test clears it for NaN too.
            out[s][1] = sets[s][2 * c + 1];
            for (int axis = 0; axis < 2; ++axis)
                if (!(out[s][axis] >= clamp_low && out[s][axis] <= clamp_high))
                    group.clamp[s] &= uint8_t(~(1u << axis));
        }
        group.vertices.push_back(v);
        // Bounds are taken before the cache origin is added, so they stay relative to the sector;
        // draw_ground adds the sector's place on the grid.
        if (!cache.bounds_set) {
            cache.bounds[0] = cache.bounds[2] = corners[c][0];
            cache.bounds[1] = cache.bounds[3] = corners[c][1];
            cache.bounds_set = true;
        }
        cache.bounds[0] = std::min(cache.bounds[0], corners[c][0]);
        cache.bounds[1] = std::min(cache.bounds[1], corners[c][1]);
        cache.bounds[2] = std::max(cache.bounds[2], corners[c][0]);
        cache.bounds[3] = std::max(cache.bounds[3], corners[c][1]);
    }
}

// Adds one base quad and one quad for each overlay layer, then records the key so later visits can
// tell whether the tile has changed.
void GroundMesh::build_tile(Control& control, SectorCache& cache, uint32_t tile, const TileKey& key,
                            uint32_t heights, uint32_t light) {
    const Memory& memory = *control.memory;
    const float c = float(tile % 64), r = float(tile / 64);
    // Tile 130 is column 2, row 2, and so has its centre at (0, 96).
    const float X = (c - r) * 48, Y = (c + r) * 24;
    // Heights are signed bytes, and a positive one moves its corner towards smaller y.
    const auto h = [&](int k) { return float(int8_t(heights >> (8 * k))); };
    const auto l = [&](int k) { return uint8_t(light >> (8 * k)); };
    // The extra 0.2 beyond the half sizes 48 and 24 makes neighbouring tiles overlap slightly. The
    // record's order left, top, right, bottom becomes left, top, bottom, right, and the light
    // values below must swap the same way to stay with their corners.
    const float corners[4][2] = {
        {X - 48.2f, Y - h(0)}, {X, Y - 24.2f - h(1)}, {X, Y + 24.2f - h(3)}, {X + 48.2f, Y - h(2)}};
    const uint8_t corner_light[4] = {l(0), l(1), l(3), l(2)};
    const auto reference = [&](uint32_t index) {
        return memory.load32(texture_table + gl::texture_stride * index + gl::texture_reference);
    };

    const uint32_t base_set = std::min<uint32_t>(
        load16(memory, texture_table + gl::texture_stride * key.texture + gl::texture_uv_set), 17);
    Group& base = group_for(cache, 0, 0, reference(key.texture), 0);
    add_quad(cache, base, corners, corner_light, X, Y, uv_set(base_set), nullptr);

    uint32_t layer_reference = key.layers, v = 0, u = 0;
    // The limit of 256 ends the walk even if the records link back to each other.
    for (uint32_t n = 0; n < 256 && layer_reference; ++n) {
        const uint32_t record = guest_call(control, gl::layer_function, world, layer_reference);
        if (!record) break;
        const uint32_t packed = memory.load32(record + gl::layer_textures);
        // A packed value of 0x60005 splits into first texture 5 and second texture 3; a second
        // texture of 0 means there is none.
        const uint32_t first = packed & 0x1FFFF, second = packed >> 17;
        const uint32_t has2 = second != 0;
        // Keeps single-texture layers on even numbers and two-texture layers on odd ones, which
        // draw_ground relies on. A new number is taken only when the parity has to change;
        // otherwise sub counts up. Two singles followed by a pair get layer 2 sub 0, layer 2 sub 1
        // and layer 3 sub 0.
        const uint32_t f = (v & 1) == has2 ? 1 : 0;
        const uint16_t layer = uint16_t(v + f + 1), sub = uint16_t(f ? 0 : u);
        Group& group = group_for(cache, layer, sub, reference(first), has2 ? reference(second) : 0);
        add_quad(cache, group, corners, corner_light, X, Y, uv_set(first % 18),
                 has2 ? uv_set(second % 18) : nullptr);
        u = uint32_t(sub) + 1;
        v += f;
        layer_reference = memory.load32(record + gl::layer_next);
    }
    cache.keys[tile] = key;
    cache.built[tile] = 1;
    ++stat_tiles;
}

// Any missing step gives 0, which surface_of then treats as no texture.
uint32_t GroundMesh::texture_surface(Control& control, uint32_t reference) {
    if (!reference) return 0;
    const uint32_t manager = control.memory->load32(gl::texture_manager_cell);
    if (!manager) return 0;
    const uint32_t record = guest_call(control, gl::texture_function, manager, reference);
    return record ? control.memory->load32(record + gl::texture_record_surface) : 0;
}

// Switches the device between one and two textures and stores the choice in the game's own flag
// word, so that word stays in step with the device. Nothing is sent when the flag already matches.
void GroundMesh::render_flag(Control& control, uint32_t /*device*/, bool on) {
    Memory& memory = *control.memory;
    const uint32_t context = memory.load32(gl::render_context_cell);
    if (!context) return;
    const uint32_t flags = memory.load32(context + 4);
    if (bool(flags & gl::context_single_texture) == on) return;
    const uint32_t guest_device = memory.load32(context);
    struct Row {
        uint32_t stage, state, value;
    };
    // In Direct3D 7 terms, the single table switches stage 1 off, while the pair table passes
    // stage 0's colour through and takes alpha from the second texture.
    static constexpr Row single[5] = {{0, 4, 4}, {0, 5, 2}, {0, 6, 0}, {1, 1, 1}, {1, 4, 1}};
    static constexpr Row pair[5] = {{0, 5, 0}, {1, 1, 3}, {1, 3, 1}, {1, 4, 2}, {1, 5, 2}};
    for (const Row& row : on ? single : pair)
        owner.device_texture_state(guest_device, row.stage, row.state, row.value);
    memory.store32(context + 4,
                   on ? flags | gl::context_single_texture : flags & ~gl::context_single_texture);
}

void GroundMesh::draw_ground(Control& control, uint32_t device) {
    Memory& memory = *control.memory;
    auto found = owner.devices.find(device);
    if (found == owner.devices.end() || !grid_origin_set || !row_visited) return;
    DirectDraw::Device& d = found->second;
    const float z = std::bit_cast<float>(memory.load32(terrain + gl::terrain_view_z));
    // Written as a negation so that NaN is refused along with zero and negative values before the
    // division.
    if (!(z > 0)) return;
    const float e = 1.0f / z;
    DirectDraw::Surface& target = owner.surface(d.target);
    const float width = float(target.image.width), height = float(target.image.height);
    if (lit) {
        ground_view[0] = e;
        ground_view[1] = z;
        ground_view[2] = width / 2;
        ground_view[3] = height / 2;
    }
    WindowHost& host = *owner.host;
    // Meshes live in one window's renderer. When the target moves to another window, every cache
    // is emptied so that its quads are uploaded afresh there, and the old numbers are dropped,
    // since they mean nothing to the new renderer. The first window needs no reset because nothing
    // has been uploaded yet.
    if (ground_window == target.window) {
        if (!retired.empty()) {
            host.render_posted(ground_window, [meshes = std::move(retired)](Renderer& renderer) {
                for (uint32_t mesh : meshes)
                    renderer.mesh_destroy(mesh);
            });
            retired.clear();
        }
    } else {
        if (ground_window) reset_all();
        retired.clear();
        ground_window = target.window;
    }

    struct Entry {
        Group* group;
        float dx, dy;
    };
    std::vector<Entry> entries;
    uint32_t greatest = 0;
    for (uint32_t k = 0; k < 9; ++k) {
        SectorCache* cache = row_slots[k];
        if (!cache) {
            // A slot no row visited this frame draws the cache of the sector it holds now: the
            // whole id, since the game reuses a sector object for another place with other tiles.
            const uint32_t sector = memory.load32(terrain + gl::terrain_sectors + 4 * k);
            if (sector) {
                const SectorId id = sector_id(memory, sector);
                for (auto& c : caches)
                    if (c->id == id) cache = c.get();
            }
        }
        if (!cache || !cache->bounds_set) continue;
        // A sector that is drawn without being visited also counts as used, so it is not the first
        // to be evicted.
        cache->last_used = frames;
        // Slot 5 is column 2, row 1, which puts it 3072 units right of the grid origin and 4608
        // below it.
        const float sx = grid_origin[0] + 48.0f * float(64 * int32_t(k % 3) - 64 * int32_t(k / 3));
        const float sy = grid_origin[1] + 24.0f * float(64 * int32_t(k % 3) + 64 * int32_t(k / 3));
        if (e * (sx + cache->bounds[2]) < 0 || e * (sx + cache->bounds[0]) > width ||
            e * (sy + cache->bounds[3]) < 0 || e * (sy + cache->bounds[1]) > height)
            continue;
        for (Group& group : cache->groups) {
            const uint32_t quads = uint32_t(group.vertices.size() / 4);
            // Quads are only ever appended, so just the new tail is sent: with 10 of 12 quads
            // uploaded, 8 vertices are written from vertex 40 on. A group gets its mesh number at
            // its first upload.
            if (quads > group.uploaded) {
                if (!group.mesh) group.mesh = next_mesh++;
                std::vector<RenderVertex> fresh(group.vertices.begin() + ptrdiff_t(4 * group.uploaded),
                                                group.vertices.end());
                host.render_posted(ground_window,
                                   [mesh = group.mesh, first = 4 * group.uploaded, fresh = std::move(fresh)](
                                       Renderer& renderer) { renderer.mesh_write(mesh, first, fresh); });
                group.uploaded = quads;
            }
            greatest = std::max<uint32_t>(greatest, group.layer);
            // The vertices already contain the cache origin, so it is subtracted here. Sectors
            // that are neighbours both on the grid and in their stored places end up with equal
            // offsets and can share a draw.
            if (group.uploaded) entries.push_back({&group, sx - cache->origin[0], sy - cache->origin[1]});
        }
    }

    // Printed once per mesh object: each state that differs is listed as captured value, then
    // current value.
    if (state_captured && !state_reported) {
        state_reported = true;
        std::string listing;
        for (uint32_t n = 0; n < RenderState::render_state_count; ++n)
            if (captured_state.render_states[n] != d.state.render_states[n])
                listing += " rs" + std::to_string(n) + "=" + std::to_string(captured_state.render_states[n]) +
                           "/" + std::to_string(d.state.render_states[n]);
        for (uint32_t stage = 0; stage < 2; ++stage)
            for (uint32_t n = 0; n < RenderState::stage_state_count; ++n)
                if (captured_state.stage_states[stage][n] != d.state.stage_states[stage][n])
                    listing += " ts" + std::to_string(stage) + "." + std::to_string(n) + "=" +
                               std::to_string(captured_state.stage_states[stage][n]) + "/" +
                               std::to_string(d.state.stage_states[stage][n]);
        std::fprintf(stderr, "GROUND_MESH base state vs layer pass state:%s\n", listing.c_str());
    }
    if (entries.empty()) return;

    // Layer and sub come first to keep the painting order. The other fields must be equal for
    // groups to share one draw, because the draw has one set of textures, clamps and offsets.
    const auto key = [](const Entry& a) {
        return std::tuple(a.group->layer, a.group->sub, a.group->texture, a.group->texture2,
                          a.group->clamp[0], a.group->clamp[1], a.dx, a.dy);
    };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return key(a) < key(b); });

    // Resolving a reference calls into the game, so each one is looked up once per ground draw.
    // Surfaces that are unknown or locked resolve to 0.
    std::unordered_map<uint32_t, uint32_t> surfaces;
    const auto surface_of = [&](uint32_t reference) {
        auto [at, fresh] = surfaces.try_emplace(reference, 0);
        if (fresh) {
            uint32_t id = texture_surface(control, reference);
            auto s = owner.surfaces.find(id);
            if (s == owner.surfaces.end() || s->second.locked)
                id = 0;
            else
                owner.ensure_gpu(id);
            at->second = id;
        }
        return at->second;
    };

    bool captured_queued = false;
    uint32_t captured_index = 0;
    size_t e_at = 0;
    for (uint32_t pass = 0; pass <= greatest; ++pass) {
        // Even passes use one texture and odd passes two, matching the layer numbers given by
        // build_tile. The base pass leaves the flag alone.
        if (pass > 0) render_flag(control, device, pass % 2 == 0);
        while (e_at < entries.size() && entries[e_at].group->layer < pass)
            ++e_at;
        while (e_at < entries.size() && entries[e_at].group->layer == pass) {
            size_t end = e_at + 1;
            while (end < entries.size() && key(entries[end]) == key(entries[e_at]))
                ++end;
            const Group& first = *entries[e_at].group;
            owner.device_texture(device, 0, surface_of(first.texture));
            if (pass % 2 == 1) owner.device_texture(device, 1, surface_of(first.texture2));
            host.draw(ground_window, [&](DrawBatch& batch) {
                DrawItem item;
                // The base pass uses the state seen at the first skipped quad, since the device
                // may already be set up for the layers by the time this runs.
                if (pass == 0 && state_captured) {
                    // The captured state is queued again when the batch has no items or no longer
                    // holds the saved index, as that index has meaning only within the batch it
                    // was queued in.
                    if (!captured_queued || batch.items.empty() || captured_index >= batch.states.size()) {
                        captured_index = queue_captured_state(batch, captured_state, d.state_queued);
                        captured_queued = true;
                    }
                    d.state_queued = false;
                    item.state = captured_index;
                } else {
                    item.state =
                        queue_device_state(batch, d.state, device, d.state_queued, owner.queued_state_device);
                }
                item.target = d.target;
                item.primitive = 4;
                item.textures[0] = d.state.textures[0];
                item.textures[1] = d.state.textures[1];
                item.rhw = item.diffuse = true;
                item.mesh = first.mesh;
                item.mesh_count = first.uploaded;
                item.first_range = uint32_t(batch.mesh_ranges.size());
                // One item covers all groups with an equal key, each as its own range of quads.
                for (size_t k = e_at; k < end; ++k)
                    batch.mesh_ranges.push_back({entries[k].group->mesh, 0, entries[k].group->uploaded});
                item.range_count = uint32_t(end - e_at);
                // Scale first, then the offsets already scaled: a view z of 2 and a dx of 4 give
                // 0.5 and 2.
                item.mesh_transform[0] = e;
                item.mesh_transform[1] = e * entries[e_at].dx;
                item.mesh_transform[2] = e * entries[e_at].dy;
                item.mesh_transform[3] = 0.9f;
                item.clamp[0] = first.clamp[0];
                item.clamp[1] = first.clamp[1];
                if (lit) {
                    // The view, corners, palette and lights are copied once per batch and shared
                    // by its later lit items.
                    if (!batch.lit_ground) {
                        batch.lit_ground = 1;
                        std::memcpy(batch.ground_view, ground_view, sizeof ground_view);
                        std::memcpy(batch.ground_corners, ground_corners, sizeof ground_corners);
                        batch.light_palette = palette;
                        batch.ground_lights.resize(lights.size() / 3);
                        for (size_t k = 0; k < batch.ground_lights.size(); ++k)
                            batch.ground_lights[k] = {lights[3 * k], lights[3 * k + 1], lights[3 * k + 2]};
                    }
                    item.lit_mesh = true;
                    item.ground_offset[0] = entries[e_at].dx;
                    item.ground_offset[1] = entries[e_at].dy;
                }
                batch.items.push_back(item);
            });
            target.gpu_newer = true;
            ++stat_draws;
            stat_groups += end - e_at;
            e_at = end;
        }
        // The game's counter rises for every overlay pass, even one with no visible group: a
        // greatest layer of 3 adds 3.
        if (pass > 0)
            memory.store32(terrain + gl::terrain_layer_passes,
                           memory.load32(terrain + gl::terrain_layer_passes) + 1);
    }
    // Leaves the device in single-texture mode after overlays; without any, the flag was never
    // touched.
    if (greatest > 0) render_flag(control, device, true);
}

} // namespace dravel

extern "C" {

// Returns 0 when the mesh does not handle the row and 1 when it does. The terrain arrives in ecx
// and the row descriptor in the second stack argument; a zero third argument means the row is not
// visited.
int dravel_ground_row(X86* cpu, int (*routine)(X86*)) {
    using namespace dravel;
    GroundMesh* g = g_ground;
    if (!g || !g->enabled) return 0;
    Control& control = *Control::from(cpu);
    Memory& memory = *control.memory;
    const uint32_t terrain = cpu->ecx;
    // The present count differs only for the first row after a present, so begin_frame runs once
    // per presented frame.
    if (g->frame_presents != g->owner.presents) g->begin_frame(control, terrain);
    if (!g->frame_ready || terrain != g->terrain) return 0;
    if (memory.load32(cpu->esp + 12)) {
        g->row_visited = true;
        g->visit_row(control, memory.load32(cpu->esp + 8));
    }
    if (g->lit) {
        memory.store32(ground_layout::lit_cell_a, 0);
        memory.store32(ground_layout::lit_cell_b, 2);
    }
    // The two skip hooks act only while this is set. It is cleared on an exception too, or quads
    // outside the row routine would be swallowed afterwards.
    g->skipping = true;
    bool ran = false;
    try {
        ran = run_native(control, tile_row_path, routine);
    } catch (...) {
        g->skipping = false;
        throw;
    }
    g->skipping = false;
    if (ran) memory.store32(terrain + ground_layout::terrain_row_done, 0);
    return 1;
}

// Types whose second hex digit is 9 or A are still built: 0x95 gives 0, 0x42 gives 1.
int dravel_ground_skip_build(uint32_t type) {
    const dravel::GroundMesh* g = dravel::g_ground;
    if (!g || !g->skipping || !g->frame_ready) return 0;
    const uint32_t high = (type >> 4) & 0xF;
    return high != 9 && high != 0xA ? 1 : 0;
}

int dravel_ground_skip_quad(X86* cpu, uint32_t argument_bytes) {
    using namespace dravel;
    GroundMesh* g = g_ground;
    if (!g || !g->skipping || !g->frame_ready) return 0;
    const Memory& memory = *Control::from(cpu)->memory;
    // Only the frame's first skipped quad with a known device is captured, which preserves the
    // state the game had prepared for its ground.
    if (!g->state_captured) {
        auto found = g->owner.devices.find(memory.load32(cpu->esp + 4));
        if (found != g->owner.devices.end()) {
            g->captured_state = found->second.state;
            g->state_captured = true;
        }
    }
    // Acts as the skipped function's own return: the address on the stack becomes eip, and esp
    // moves past it and the arguments, so 24 argument bytes move it by 28.
    cpu->eip = memory.load32(cpu->esp);
    cpu->esp += 4 + argument_bytes;
    return 1;
}

int dravel_ground_layers(X86* cpu) {
    using namespace dravel;
    GroundMesh* g = g_ground;
    if (!g || !g->enabled || !g->frame_ready || cpu->ecx != g->terrain) return 0;
    Control& control = *Control::from(cpu);
    const Memory& memory = *control.memory;
    // One call draws all layers, and later calls in the same frame just return. The flag is set
    // before drawing, so a draw that gives up early is not tried again until the next frame.
    if (!g->ground_drawn) {
        g->ground_drawn = true;
        g->draw_ground(control, memory.load32(cpu->esp + 4));
    }
    cpu->eip = memory.load32(cpu->esp);
    cpu->esp += 8;
    return 1;
}
}
