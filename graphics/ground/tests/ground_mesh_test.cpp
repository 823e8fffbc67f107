// The ground mesh cache through its four hooks, over a terrain laid out in guest memory as the game
// lays it out: tiles built once per sector, restarts, eviction, the quad and build decisions, the
// layer groups and their clamp bits, and the drawing of a frame.
#include "graphics/ground/ground_mesh.h"

#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/ground/ground_layout.h"
#include "graphics/ground/tests/ground_device.h"
#include "graphics/testing/graphics_harness.h"
#include "runtime/cpu/control.h"
#include "runtime/natives/native_paths.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

namespace dravel {
namespace {

namespace gl = ground_layout;
using user_test::UserMachine;

constexpr uint32_t width = 128, height = 96;
constexpr uint32_t stack_bytes = 4096;

// What the stand-in row routine saw of the two skip hooks.
int row_runs = 0;
std::vector<int> build_answers;

// The row routine the game module hands to the row hook: asks the build hook about its quad types
// and returns as the game's routine does (thiscall, three stack words).
int row_routine(X86* cpu) {
    ++row_runs;
    for (uint32_t type : {0x8Fu, 0x90u, 0xAFu, 0xB0u})
        build_answers.push_back(dravel_ground_skip_build(type));
    const Memory& memory = *Control::from(cpu)->memory;
    cpu->eip = memory.load32(cpu->esp);
    cpu->esp += 16;
    return 1;
}

void store16(Memory& memory, uint32_t address, uint16_t value) {
    memory.write(address, &value, 2);
}

struct Terrain {
    Terrain(UserMachine& machine, DirectDraw& ddraw) : m(machine), ddraw(ddraw) {
        for (uint32_t page : {gl::light_cell & ~0xFFFu, gl::lit_cell_a & ~0xFFFu,
                              gl::render_context_cell & ~0xFFFu, gl::texture_manager_cell & ~0xFFFu}) {
            // The fixture image may already reserve the range: commit the page under its owner.
            const auto& reservations = m.memory.reservations();
            auto above = reservations.upper_bound(page);
            if (above != reservations.begin() &&
                std::prev(above)->first + std::prev(above)->second.size > page) {
                m.memory.commit(page, 0x1000, page_read | page_write, std::prev(above)->second.owner);
            } else {
                m.memory.reserve(page, 0x1000, "ground test");
                m.memory.commit(page, 0x1000, page_read | page_write, "ground test");
            }
        }
        terrain = m.scratch(gl::terrain_sectors + 64);
        world = m.scratch(1024);
        table = m.scratch(gl::texture_stride * 8);
        stack = m.scratch(stack_bytes);
        descriptor = m.scratch(16);
        m.memory.store32(terrain + gl::terrain_world, world);
        m.memory.store32(world + gl::world_texture_table, table);
        m.memory.store32(terrain + gl::terrain_row_count, 64);
        m.memory.store32(terrain + gl::terrain_view_z, std::bit_cast<uint32_t>(1.0f));
        // uv set 0 the plain corners, set 1 reaching 1.003, set 2 reaching 1.01.
        for (uint32_t set = 0; set < gl::uv_set_count; ++set) {
            const float top = set == 1 ? 1.003f : set == 2 ? 1.01f : 1.0f;
            const float corners[8] = {0, top, 0, 0, top, top, top, 0};
            m.memory.write(terrain + gl::terrain_uv_sets + 32 * set, corners, 32);
        }
        for (uint32_t i = 0; i < 8; ++i) {
            m.memory.store32(table + gl::texture_stride * i + gl::texture_reference, 0x100 + i);
            store16(m.memory, table + gl::texture_stride * i + gl::texture_uv_set, 0);
        }
        ddraw.ground_mesh->guest_call = [this](Control&, uint32_t function, uint32_t a,
                                               uint32_t b) -> uint32_t {
            ++guest_calls;
            if (function == gl::layer_function) {
                EXPECT_EQ(a, world);
                return b; // a layer reference is its record's address here
            }
            EXPECT_EQ(function, gl::texture_function);
            return 0;
        };
    }
    // A sector of 64 x 64 tiles at the slot, all of texture 0 at height 0.
    uint32_t sector(uint32_t slot, uint32_t column, uint32_t row) {
        const uint32_t object = m.scratch(128), tiles = m.scratch(gl::tile_count * gl::tile_bytes);
        std::vector<uint8_t> zero(gl::tile_count * gl::tile_bytes);
        m.memory.write(tiles, zero.data(), zero.size());
        m.memory.store32(object + gl::sector_column, column);
        m.memory.store32(object + gl::sector_row, row);
        m.memory.store32(object + gl::sector_tiles, tiles);
        m.memory.store32(terrain + gl::terrain_sectors + 4 * slot, object);
        return tiles;
    }
    // An overlay layer record with the packed textures, linked before `next`.
    uint32_t layer(uint32_t first, uint32_t second, uint32_t next = 0) {
        const uint32_t record = m.scratch(16);
        m.memory.store32(record + gl::layer_textures, first | second << 17);
        m.memory.store32(record + gl::layer_next, next);
        return record;
    }
    // One call of the row hook on the row starting at tile `tile` of the slot.
    int row(uint32_t slot, uint32_t tile, bool visit = true) {
        m.memory.store32(descriptor, std::bit_cast<uint32_t>(10.0f));
        m.memory.store32(descriptor + 4, std::bit_cast<uint32_t>(20.0f));
        store16(m.memory, descriptor + 8, uint16_t(tile));
        store16(m.memory, descriptor + 10, uint16_t(slot));
        X86& cpu = m.control.x86;
        const X86 saved = cpu;
        cpu.esp = stack + stack_bytes - 64;
        cpu.ecx = terrain;
        const uint32_t words[4] = {0xCAFE0000, 0, descriptor, visit ? 1u : 0u};
        m.memory.write(cpu.esp, words, sizeof words);
        const int handled = dravel_ground_row(&cpu, row_routine);
        const uint32_t eip = cpu.eip, esp = cpu.esp;
        cpu = saved;
        if (handled) {
            EXPECT_EQ(eip, 0xCAFE0000u);
            EXPECT_EQ(esp, stack + stack_bytes - 64 + 16);
        }
        return handled;
    }
    // One call of the layers hook for the device.
    int layers(uint32_t device) {
        X86& cpu = m.control.x86;
        const X86 saved = cpu;
        cpu.esp = stack + 256;
        cpu.ecx = terrain;
        const uint32_t words[2] = {0xBEEF0000, device};
        m.memory.write(cpu.esp, words, sizeof words);
        const int handled = dravel_ground_layers(&cpu);
        cpu = saved;
        return handled;
    }
    void next_frame() { ++ddraw.presents; }
    GroundMesh& mesh() { return *ddraw.ground_mesh; }

    UserMachine& m;
    DirectDraw& ddraw;
    uint32_t terrain = 0, world = 0, table = 0, stack = 0, descriptor = 0;
    int guest_calls = 0;
};

void with_terrain(const std::function<void(UserMachine&, DirectDraw&, Terrain&)>& body) {
    graphics_test::with_window(int32_t(width), int32_t(height),
                               [&](UserMachine& m, WindowHost&, uint32_t, DirectDraw& ddraw) {
                                   ddraw.bind();
                                   ASSERT_TRUE(ddraw.ground_mesh);
                                   Terrain t(m, ddraw);
                                   body(m, ddraw, t);
                               });
}

TEST(GroundMesh, ARowBuildsItsTilesOnceAndTheBuildHookSkipsAllButTheGamesOwnTypes) {
    with_terrain([](UserMachine&, DirectDraw&, Terrain& t) {
        t.sector(0, 0, 0);
        row_runs = 0;
        build_answers.clear();
        ASSERT_EQ(t.row(0, 0), 1);
        EXPECT_EQ(row_runs, 1);
        EXPECT_EQ(build_answers, (std::vector<int>{1, 0, 0, 1}));
        ASSERT_EQ(t.mesh().caches.size(), 1u);
        // Tile 0 of the row, then one isometric screen row up: j below 0 ends it at once.
        EXPECT_EQ(t.mesh().stat_tiles, 1u);
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        EXPECT_EQ(t.mesh().stat_tiles, 1u + 64);
        // Seen again: nothing more is built, and outside the row routine nothing is skipped.
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        EXPECT_EQ(t.mesh().stat_tiles, 1u + 64);
        EXPECT_EQ(dravel_ground_skip_build(0x8F), 0);
        const auto& group = t.mesh().caches[0]->groups.at(0);
        EXPECT_EQ(group.layer, 0);
        EXPECT_EQ(group.texture, 0x100u);
        EXPECT_EQ(group.vertices.size(), 4u * 65);
    });
}

TEST(GroundMesh, AChangedTileRestartsItsSectorAtTheNextFrame) {
    with_terrain([](UserMachine& m, DirectDraw&, Terrain& t) {
        const uint32_t tiles = t.sector(0, 0, 0);
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        EXPECT_EQ(t.mesh().stat_tiles, 64u);
        m.memory.store32(tiles + gl::tile_bytes * (64 * 63) + gl::tile_heights, 0x05050505);
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        EXPECT_TRUE(t.mesh().caches[0]->restart);
        EXPECT_EQ(t.mesh().stat_tiles, 64u);
        t.next_frame();
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        EXPECT_EQ(t.mesh().stat_restarts, 1u);
        EXPECT_FALSE(t.mesh().caches[0]->restart);
        EXPECT_EQ(t.mesh().stat_tiles, 128u);
        EXPECT_EQ(t.mesh().caches[0]->groups.at(0).vertices.size(), 4u * 64);
    });
}

TEST(GroundMesh, TheSeventeenthSectorEvictsTheLeastRecentlyUsedUnlessAllAreInUse) {
    with_terrain([](UserMachine&, DirectDraw&, Terrain& t) {
        GroundMesh& g = t.mesh();
        // Sixteen sectors, each seen in a frame of its own.
        std::vector<uint32_t> objects;
        for (uint32_t k = 0; k < 16; ++k) {
            t.next_frame();
            t.sector(0, 64 * k, 0);
            ASSERT_EQ(t.row(0, 0), 1);
        }
        ASSERT_EQ(g.caches.size(), 16u);
        const uint32_t oldest = g.caches[0]->id.sector;
        t.next_frame();
        t.sector(0, 64 * 16, 0);
        ASSERT_EQ(t.row(0, 0), 1);
        ASSERT_EQ(g.caches.size(), 16u);
        for (const auto& cache : g.caches)
            EXPECT_NE(cache->id.sector, oldest);
        // Every cache used in this frame: a new sector is not cached.
        for (auto& cache : g.caches)
            cache->last_used = g.frames;
        GroundMesh::SectorId id{1, 2, 9999, 0};
        EXPECT_EQ(g.cache_for(id), nullptr);
        EXPECT_EQ(g.caches.size(), 16u);
    });
}

TEST(GroundMesh, OverlaysMakeLayerGroupsAndUvBeyondOneClearsTheClampBit) {
    with_terrain([](UserMachine& m, DirectDraw&, Terrain& t) {
        const uint32_t tiles = t.sector(0, 0, 0);
        // Tile 0: one single-texture overlay of texture 1 (uv set 1: 1.003). Tile 1: first overlay two
        // textures 2 and 3 (uv sets 2 and 3: 1.01 and plain).
        m.memory.store32(tiles + gl::tile_layers, t.layer(1, 0));
        m.memory.store32(tiles + gl::tile_bytes + gl::tile_layers, t.layer(2, 3));
        m.memory.store32(t.terrain + gl::terrain_row_count, 1);
        ASSERT_EQ(t.row(0, 0), 1);
        ASSERT_EQ(t.row(0, 1), 1);
        const auto& groups = t.mesh().caches.at(0)->groups;
        auto find = [&](uint16_t layer) -> const GroundMesh::Group* {
            for (const auto& group : groups)
                if (group.layer == layer) return &group;
            return nullptr;
        };
        ASSERT_NE(find(0), nullptr);
        const GroundMesh::Group* single = find(2);
        const GroundMesh::Group* pair = find(1);
        ASSERT_NE(single, nullptr);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(single->texture, 0x101u);
        EXPECT_EQ(single->texture2, 0u);
        EXPECT_EQ(single->clamp[0], 3); // 1.003 keeps the bits
        EXPECT_EQ(pair->texture, 0x102u);
        EXPECT_EQ(pair->texture2, 0x103u);
        EXPECT_EQ(pair->clamp[0], 0); // 1.01 on both axes clears both
        EXPECT_EQ(pair->clamp[1], 3);
        EXPECT_EQ(find(0)->clamp[0], 3);
    });
}

TEST(GroundMesh, TheQuadHookCapturesOnceAndTheLayersHookDrawsOnceAFrame) {
    with_terrain([](UserMachine& m, DirectDraw&, Terrain& t) {
        GroundMesh& g = t.mesh();
        t.sector(0, 0, 0);
        ASSERT_EQ(t.row(0, 64 * 63), 1);
        X86& cpu = m.control.x86;
        const X86 saved = cpu;
        // Outside the row routine the quad hook does nothing.
        EXPECT_EQ(dravel_ground_skip_quad(&cpu, 8), 0);
        g.skipping = true;
        const uint32_t esp = t.stack + 256;
        for (int call = 0; call < 2; ++call) {
            cpu.esp = esp;
            const uint32_t words[3] = {0xBEEF0000, 0x1234, 0};
            m.memory.write(esp, words, sizeof words);
            EXPECT_EQ(dravel_ground_skip_quad(&cpu, 8), 1);
            EXPECT_EQ(cpu.eip, 0xBEEF0000u);
            EXPECT_EQ(cpu.esp, esp + 12);
        }
        g.skipping = false;
        // 0x1234 is no device: nothing captured.
        EXPECT_FALSE(g.state_captured);
        // Two layers calls: both return with ESP raised by 8, the ground is drawn at the first.
        cpu.ecx = t.terrain;
        for (int call = 0; call < 2; ++call) {
            cpu.esp = esp;
            const uint32_t words[2] = {0xBEEF0010, 0x1234};
            m.memory.write(esp, words, sizeof words);
            EXPECT_EQ(dravel_ground_layers(&cpu), 1);
            EXPECT_EQ(cpu.eip, 0xBEEF0010u);
            EXPECT_EQ(cpu.esp, esp + 8);
            EXPECT_TRUE(g.ground_drawn);
        }
        cpu.ecx = t.terrain + 4;
        EXPECT_EQ(dravel_ground_layers(&cpu), 0);
        cpu = saved;
    });
}

using Device = ground_test::Device;

// A terrain and a Direct3D device on the window's render target.
void with_device(const std::function<void(UserMachine&, Terrain&, Device&)>& body) {
    graphics_test::with_window(int32_t(width), int32_t(height),
                               [&](UserMachine& m, WindowHost&, uint32_t hwnd, DirectDraw& ddraw) {
                                   ddraw.bind();
                                   Terrain t(m, ddraw);
                                   Device dev(m, hwnd, width, height);
                                   body(m, t, dev);
                               });
}

// The ground of six screen rows of tiles with their own heights and corner light, drawn by the
// cache through the hooks, against the same quads drawn one by one through the device as the
// game's own terrain code draws them.
TEST(GroundMesh, TheCacheDrawsTheFrameTheGamesOwnQuadsDraw) {
    graphics_test::with_window(
        int32_t(width), int32_t(height), [](UserMachine& m, WindowHost&, uint32_t hwnd, DirectDraw& ddraw) {
            ddraw.bind();
            Terrain t(m, ddraw);
            Device dev(m, hwnd, width, height);
            const uint32_t tiles = t.sector(0, 0, 0);
            for (uint32_t p = 0; p < 64 * 8; ++p) {
                const uint32_t c = p % 64, r = p / 64;
                const uint32_t heights =
                    ((c * 3 + r) % 7) | ((r * 5) % 9) << 8 | ((c + 2 * r) % 5) << 16 | (c % 4) << 24;
                const uint32_t light = (40 + 30 * c) % 256 | ((90 + 17 * r) % 256) << 8 |
                                       ((200 + 11 * c) % 256) << 16 | ((60 + 23 * (c + r)) % 256) << 24;
                m.memory.store32(tiles + gl::tile_bytes * p + gl::tile_heights, heights);
                m.memory.store32(tiles + gl::tile_bytes * p + gl::tile_light, light);
            }
            constexpr float origin_x = 64, origin_y = 0;
            const auto row = [&](uint32_t k) {
                m.memory.store32(t.descriptor, std::bit_cast<uint32_t>(origin_x - 48.0f * float(k)));
                m.memory.store32(t.descriptor + 4, std::bit_cast<uint32_t>(origin_y + 24.0f * float(k)));
                store16(m.memory, t.descriptor + 8, uint16_t(64 * k));
                store16(m.memory, t.descriptor + 10, 0);
                X86& cpu = m.control.x86;
                const X86 saved = cpu;
                cpu.esp = t.stack + stack_bytes - 64;
                cpu.ecx = t.terrain;
                const uint32_t words[4] = {0xCAFE0000, 0, t.descriptor, 1};
                m.memory.write(cpu.esp, words, sizeof words);
                EXPECT_EQ(dravel_ground_row(&cpu, row_routine), 1);
                cpu = saved;
            };
            const auto layers = [&] { EXPECT_EQ(t.layers(dev.device), 1); };

            // Two frames by the cache: the first builds, the second only draws.
            std::vector<uint32_t> cached[2];
            for (auto& frame : cached) {
                t.next_frame();
                dev.clear();
                for (uint32_t k = 0; k < 6; ++k)
                    row(k);
                layers();
                frame = dev.frame();
            }
            EXPECT_EQ(t.mesh().stat_tiles, 21u); // 1 + 2 + ... + 6, once
            EXPECT_GE(t.mesh().stat_draws, 2u);

            // The game's own quads: one strip per tile, corners left, top, bottom, right.
            dev.clear();
            for (uint32_t k = 0; k < 6; ++k)
                for (uint32_t c = 0; c <= k; ++c) {
                    const uint32_t r = k - c, p = 64 * r + c;
                    const uint32_t heights = m.memory.load32(tiles + gl::tile_bytes * p + gl::tile_heights);
                    const uint32_t light = m.memory.load32(tiles + gl::tile_bytes * p + gl::tile_light);
                    const auto h = [&](int n) { return float(int8_t(heights >> (8 * n))); };
                    const auto l = [&](int n) { return (light >> (8 * n)) & 0xFF; };
                    const float x = origin_x + (float(c) - float(r)) * 48,
                                y = origin_y + (float(c) + float(r)) * 24;
                    const float corners[4][2] = {{x - 48.2f, y - h(0)},
                                                 {x, y - 24.2f - h(1)},
                                                 {x, y + 24.2f - h(3)},
                                                 {x + 48.2f, y - h(2)}};
                    const uint32_t lights[4] = {l(0), l(1), l(3), l(2)};
                    std::vector<uint32_t> v;
                    for (int n = 0; n < 4; ++n) {
                        for (float f : {corners[n][0], corners[n][1], 0.9f, 1.0f})
                            v.push_back(std::bit_cast<uint32_t>(f));
                        v.push_back(0xFF000000u | lights[n] * 0x010101u);
                        v.push_back(0);
                        v.push_back(0);
                    }
                    const uint32_t at = m.scratch(uint32_t(4 * v.size()));
                    m.memory.write(at, v.data(), 4 * v.size());
                    ASSERT_EQ(dev.com(dev.device, 25, {5, 0x144, at, 4, 0}), 0u);
                }
            const std::vector<uint32_t> own = dev.frame();

            for (const auto& frame : cached) {
                size_t differ = 0, ground = 0;
                for (size_t k = 0; k < own.size(); ++k) {
                    differ += frame[k] != own[k];
                    ground += own[k] != 0x203040;
                }
                EXPECT_GT(ground, own.size() / 2); // the ground covers most of the frame
                EXPECT_LE(differ * 200, own.size()) << differ << " of " << own.size() << " pixels differ";
            }
        });
}

// A slot that no row visits in a frame is drawn from the cache of the sector it holds while that
// sector is still the one cached: the game reuses a sector object for another place, with other tiles
// or another column or row, whose ground the old cache does not hold.
TEST(GroundMesh, ASlotNoRowVisitsIsDrawnFromItsCacheOnlyWhileItsSectorStaysPut) {
    with_device([](UserMachine& m, Terrain& t, Device& dev) {
        // Seen from far, both sectors lie inside the target.
        m.memory.store32(t.terrain + gl::terrain_view_z, std::bit_cast<uint32_t>(100.0f));
        t.sector(0, 0, 0);
        t.sector(1, 64, 0);
        const uint32_t reused = m.memory.load32(t.terrain + gl::terrain_sectors + 4);
        const uint32_t other_tiles = m.scratch(gl::tile_count * gl::tile_bytes);
        struct Case {
            const char* label;
            uint32_t field, value;
            uint64_t drawn; // groups drawn in the frame that visits slot 0 alone
        };
        const Case cases[] = {{"the same place", gl::sector_column, 64, 2},
                              {"another column", gl::sector_column, 128, 1},
                              {"another row", gl::sector_row, 64, 1},
                              {"other tiles", gl::sector_tiles, other_tiles, 1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            // A frame that visits both slots and so caches both sectors.
            t.next_frame();
            ASSERT_EQ(t.row(1, 64 * 63), 1);
            ASSERT_EQ(t.row(0, 64 * 63), 1);
            ASSERT_EQ(t.layers(dev.device), 1);
            const uint32_t kept = m.memory.load32(reused + c.field);
            m.memory.store32(reused + c.field, c.value);
            t.next_frame();
            ASSERT_EQ(t.row(0, 64 * 63), 1);
            const uint64_t before = t.mesh().stat_groups;
            ASSERT_EQ(t.layers(dev.device), 1);
            EXPECT_EQ(t.mesh().stat_groups - before, c.drawn);
            m.memory.store32(reused + c.field, kept);
        }
    });
}

// With a real device: the quad hook takes its state at the first skipped quad of a frame only, and
// a frame with layers 0, 1 and 2 switches the game's render context between its two layer modes,
// counts the passes above 0 and leaves the single-texture mode on.
TEST(GroundMesh, TheDeviceStateIsCapturedOnceAndLayerPassesSwitchTheLayerMode) {
    graphics_test::with_window(int32_t(width), int32_t(height),
                               [](UserMachine& m, WindowHost&, uint32_t hwnd, DirectDraw& ddraw) {
                                   ddraw.bind();
                                   Terrain t(m, ddraw);
                                   Device dev(m, hwnd, width, height);
                                   GroundMesh& g = t.mesh();
                                   const uint32_t tiles = t.sector(0, 0, 0);
                                   m.memory.store32(tiles + gl::tile_layers, t.layer(1, 0, t.layer(2, 3)));
                                   m.memory.store32(t.terrain + gl::terrain_row_count, 1);
                                   const uint32_t context = m.scratch(8);
                                   m.memory.store32(context, dev.device);
                                   m.memory.store32(context + 4, 0);
                                   m.memory.store32(gl::render_context_cell, context);
                                   t.next_frame();
                                   ASSERT_EQ(t.row(0, 0), 1);

                                   X86& cpu = m.control.x86;
                                   const X86 saved = cpu;
                                   g.skipping = true;
                                   for (uint32_t blend : {1u, 0u}) {
                                       EXPECT_EQ(dev.com(dev.device, 20, {27, blend}), 0u);
                                       cpu.esp = t.stack + 256;
                                       const uint32_t words[2] = {0xBEEF0000, dev.device};
                                       m.memory.write(cpu.esp, words, sizeof words);
                                       EXPECT_EQ(dravel_ground_skip_quad(&cpu, 4), 1);
                                   }
                                   g.skipping = false;
                                   ASSERT_TRUE(g.state_captured);
                                   EXPECT_EQ(g.captured_state.render_states[27], 1u);

                                   const std::set<uint16_t> layers = [&] {
                                       std::set<uint16_t> seen;
                                       for (const auto& group : g.caches.at(0)->groups)
                                           seen.insert(group.layer);
                                       return seen;
                                   }();
                                   EXPECT_EQ(layers, (std::set<uint16_t>{0, 2, 3}));
                                   cpu.esp = t.stack + 256;
                                   cpu.ecx = t.terrain;
                                   const uint32_t words[2] = {0xBEEF0000, dev.device};
                                   m.memory.write(cpu.esp, words, sizeof words);
                                   EXPECT_EQ(dravel_ground_layers(&cpu), 1);
                                   cpu = saved;
                                   EXPECT_EQ(m.memory.load32(t.terrain + gl::terrain_layer_passes), 3u);
                                   EXPECT_EQ(g.stat_draws, 3u);
                                   EXPECT_EQ(m.memory.load32(context + 4), gl::context_single_texture);
                                   const RenderState& state = ddraw.devices.at(dev.device).state;
                                   EXPECT_EQ(state.stage_states[0][4], 4u); // ALPHAOP MODULATE
                                   EXPECT_EQ(state.stage_states[1][1], 1u); // stage 1 COLOROP DISABLE
                               });
}

// A lighting object asking for light: its palette raised by the darkness, its point lights and the
// ground corners taken, and the two cells the lit row routine expects set before it runs.
TEST(GroundMesh, ALitFrameReadsThePaletteLightsAndCorners) {
    with_terrain([](UserMachine& m, DirectDraw&, Terrain& t) {
        const uint32_t light = m.scratch(80000);
        const uint8_t flags = 0x20;
        m.memory.write(light + gl::light_flags, &flags, 1);
        m.memory.store32(light + gl::light_darkness, 200);
        m.memory.store32(light + gl::light_point_count, 2);
        const int32_t points[6] = {10, 20, 30, -40, 50, 60};
        m.memory.write(light + gl::light_points, points, sizeof points);
        for (uint32_t k = 0; k < 256; ++k) {
            m.memory.store32(light + gl::light_palette_first + 4 * k, k << 16);
            m.memory.store32(light + gl::light_palette_first + 1024 + 4 * k, (255 - k) << 8);
            m.memory.store32(light + gl::light_palette_first + 2048 + 4 * k, 7);
        }
        const int32_t corners[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        m.memory.write(t.terrain + gl::terrain_corners, corners, sizeof corners);
        m.memory.store32(gl::light_cell, light);
        m.memory.store32(gl::lit_cell_a, 9);
        m.memory.store32(gl::lit_cell_b, 9);
        t.sector(0, 0, 0);
        ASSERT_EQ(t.row(0, 0), 1);
        const GroundMesh& g = t.mesh();
        EXPECT_TRUE(g.lit);
        EXPECT_EQ(g.lights, std::vector<int32_t>(points, points + 6));
        EXPECT_EQ(g.palette[0], 55);
        EXPECT_EQ(g.palette[3 * 100], 155);
        EXPECT_EQ(g.palette[3 * 250], 255);
        EXPECT_EQ(g.palette[1], 255);
        EXPECT_EQ(g.palette[3 * 250 + 1], 60);
        EXPECT_EQ(g.palette[2], 62);
        EXPECT_EQ(g.ground_corners[3][1], 8);
        EXPECT_EQ(m.memory.load32(gl::lit_cell_a), 0u);
        EXPECT_EQ(m.memory.load32(gl::lit_cell_b), 2u);
    });
}

TEST(GroundMesh, LitGroundWithLightingTurnedOffIsLeftToTheGame) {
    setenv("DRAVEL_GROUND_MESH_LIT", "0", 1);
    with_terrain([](UserMachine& m, DirectDraw&, Terrain& t) {
        const uint32_t light = m.scratch(80000);
        const uint8_t flags = 0x20;
        m.memory.write(light + gl::light_flags, &flags, 1);
        m.memory.store32(gl::light_cell, light);
        t.sector(0, 0, 0);
        row_runs = 0;
        EXPECT_EQ(t.row(0, 0), 0);
        EXPECT_EQ(row_runs, 0);
        EXPECT_FALSE(t.mesh().frame_ready);
        EXPECT_EQ(dravel_ground_skip_build(0x10), 0);
        X86& cpu = m.control.x86;
        cpu.ecx = t.terrain;
        EXPECT_EQ(dravel_ground_layers(&cpu), 0);
        EXPECT_EQ(dravel_ground_skip_quad(&cpu, 8), 0);
    });
    unsetenv("DRAVEL_GROUND_MESH_LIT");
}

TEST(GroundMesh, TurnedOffByItsVariableNoHookAnswers) {
    setenv("DRAVEL_GROUND_MESH", "0", 1);
    graphics_test::with_window(int32_t(width), int32_t(height),
                               [](UserMachine& m, WindowHost&, uint32_t, DirectDraw& ddraw) {
                                   ddraw.bind();
                                   EXPECT_FALSE(ddraw.ground_mesh);
                                   X86& cpu = m.control.x86;
                                   EXPECT_EQ(dravel_ground_row(&cpu, row_routine), 0);
                                   EXPECT_EQ(dravel_ground_layers(&cpu), 0);
                               });
    unsetenv("DRAVEL_GROUND_MESH");
}

} // namespace
} // namespace dravel
