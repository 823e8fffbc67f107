// Controller play's target search over an on-screen list of 4096 entries, 64 of them enemies within
// its radius, over the fixture installation and its stand-in world, beside the game calls the search
// makes (the controlled character, the hero's screen offset, and per candidate the object of its id,
// its conversion to a creature and the hostility test) made bare through Control::invoke.
#include "addons/gamepad/gamepad_play.h"
#include "fixtures/world_game.h"
#include "host/window/window_host.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace dravel;
namespace world = fixtures::world;
namespace play = game::play;

// Compares a full target search with the bare game calls behind it, both on one world that is
// built on first use and then shared. The constructor fills the on-screen list and remembers the
// ids of the near creatures; the search has to find its target in the whole list, while the bare
// run walks only the remembered ids. Both loops run inside present, which supplies the Control
// they need.
struct Game {
    world::WorldGame game{FIXTURE_INSTALLATION, FIXTURE_MODULE};
    std::vector<uint32_t> candidates;

    Game() {
        std::vector<world::StandInWorld::OnScreen> entries = {{1, 492, 364, 40, 40}};
        for (uint32_t i = 0; entries.size() < 4096; ++i) {
            // Multiples of 63 spread the creatures through the list: i = 0, 63, up to 3969 makes
            // 64. The loop runs on to i = 4094, so without the size limit i = 4032 would add a
            // 65th.
            const bool near = i % 63 == 0 && candidates.size() < 64;
            const uint32_t id = 100 + i;
            if (near) {
                game.stage->add_creature(id, true);
                candidates.push_back(id);
                // The id is already in candidates, so the offsets run from 6 to 384 and x from 498
                // to 876.
                entries.push_back({id, 492 + int32_t(candidates.size()) * 6, 300, 40, 40});
            } else {
                entries.push_back({id, 5000 + int32_t(i % 100), 5000, 40, 40});
            }
        }
        game.stage->set_on_screen(entries);
    }
};

Game& shared() {
    static Game made;
    return made;
}

void BM_TargetSearch(benchmark::State& state) {
    Game& g = shared();
    WindowHost host;
    GamepadPlay player(
        host, [](const std::string&) {}, false, 1024, 768);
    GamepadPlay::Aim aim;
    g.game.present([&](Control& control) {
        // One search before timing starts proves that a target is found; otherwise the loop could
        // measure a search that fails.
        if (!player.find(control, GamepadPlay::enemy, 1, 0, aim)) std::abort();
        for (auto _ : state)
            benchmark::DoNotOptimize(player.find(control, GamepadPlay::enemy, 1, 0, aim));
    });
}
BENCHMARK(BM_TargetSearch);

void BM_BareGameCalls(benchmark::State& state) {
    Game& g = shared();
    const Signature call2 = thiscall(2), call3 = thiscall(3), cdecl5 = cdecl_call(5);
    g.game.present([&](Control& control) {
        Memory& memory = *control.memory;
        const uint32_t world = memory.load32(game::world_pointer);
        const uint32_t player = memory.load32(play::player_pointer);
        // Room for the two 32-bit results of hero_screen_offset, at out and out + 4, taken once so
        // that allocation is not timed.
        const uint32_t out = control.heap->allocate(8);
        for (auto _ : state) {
            const uint32_t character =
                uint32_t(control.invoke(game::pickup::object_by_id, call2, {world, 1}).value);
            control.invoke(play::hero_screen_offset, call3, {player, out, out + 4});
            uint32_t enemies = 0;
            // Three calls per candidate and the two above make 3 x 64 + 2 = 194 invocations per
            // iteration.
            for (uint32_t id : g.candidates) {
                const uint32_t object =
                    uint32_t(control.invoke(game::pickup::object_by_id, call2, {world, id}).value);
                const uint32_t creature =
                    uint32_t(control
                                 .invoke(play::as_creature, cdecl5,
                                         {object, 0, play::creature_from, play::creature_to, 0})
                                 .value);
                enemies += control.invoke(play::hostile, call2, {character, creature}).value & 1;
            }
            benchmark::DoNotOptimize(enemies);
        }
    });
}
BENCHMARK(BM_BareGameCalls);

} // namespace

BENCHMARK_MAIN();
