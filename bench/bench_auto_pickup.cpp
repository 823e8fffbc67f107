// The automatic pick-up over the fixture installation and its stand-in world, each row beside the
// bare work it stands on in the same run: a passive present (the hero not in the world) beside one
// guest word read, a present that is not the main loop's beside 65 reads, and a whole tick over
// nine cells of 64 objects beside the same game calls made bare through Control::invoke.
#include "addons/auto_pickup/auto_pickup.h"
#include "fixtures/world_area.h"
#include "runtime/cpu/control.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <benchmark/benchmark.h>

#include <optional>

namespace {

using namespace dravel;
namespace world = fixtures::world;

int64_t bench_now = 0;
// Every present is a tenth of a second after the last, so that the throttle always lets it through.
int64_t stepping_clock() {
    return bench_now += AutoPickup::tick_interval_ns;
}

constexpr uint32_t loot = 3;

struct Game {
    Memory memory{0};
    Loader loader{memory};
    Thread thread{memory, 1, {}, 0};
    Control control{memory, thread};
    std::optional<world::StandInWorld> stage;
    uint32_t stack_top = 0;

    Game() {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256));
        stage.emplace(memory, *control.heap);
        stage->set_candidate_types(1u << loot);
        stage->place_hero(5, 5);
        // Nine cells of 64 items each that the hero may not take: every tick does the whole scan.
        for (int32_t y = -1; y <= 1; ++y)
            for (int32_t x = -1; x <= 1; ++x) {
                const uint32_t cell = stage->add_cell(x, y);
                for (uint32_t i = 0; i < 64; ++i)
                    stage->add_object(cell, 1000 + uint32_t((y + 1) * 3 + x + 1) * 64 + i, loot,
                                      world::flag_untakeable);
            }
        stack_top = control.x86.esp;
        control.x86.esp = stack_top - 0x400;
        for (uint32_t i = 0; i < 64; ++i)
            memory.store32(control.x86.esp + 4 * i, 0);
    }
    void main_loop(bool on) {
        memory.store32(control.x86.esp + 252, on ? game::main_loop_present_return : 0);
    }
};

Game& game_world() {
    static Game made;
    return made;
}

AutoPickup quiet_pickup() {
    AutoPickup pickup([](const std::string&) {}, false);
    pickup.use_clock(stepping_clock);
    return pickup;
}

void BM_PickupPresentOutOfTheWorld(benchmark::State& state) {
    Game& g = game_world();
    g.stage->set_in_world(false);
    AutoPickup pickup = quiet_pickup();
    for (auto _ : state)
        pickup.present(g.control);
    g.stage->set_in_world(true);
}
BENCHMARK(BM_PickupPresentOutOfTheWorld);

void BM_ReferenceOneGuestRead(benchmark::State& state) {
    Game& g = game_world();
    for (auto _ : state)
        benchmark::DoNotOptimize(g.memory.load32(game::in_world_flag));
}
BENCHMARK(BM_ReferenceOneGuestRead);

void BM_PickupPresentNotFromTheMainLoop(benchmark::State& state) {
    Game& g = game_world();
    g.main_loop(false);
    AutoPickup pickup = quiet_pickup();
    for (auto _ : state)
        pickup.present(g.control);
}
BENCHMARK(BM_PickupPresentNotFromTheMainLoop);

void BM_ReferenceSixtyFiveGuestReads(benchmark::State& state) {
    Game& g = game_world();
    const uint32_t esp = g.control.x86.esp;
    for (auto _ : state) {
        uint32_t sum = g.memory.load32(game::in_world_flag);
        for (uint32_t i = 0; i < 64; ++i)
            sum += g.memory.load32(esp + 4 * i);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReferenceSixtyFiveGuestReads);

void BM_PickupTickNineCellsOf64(benchmark::State& state) {
    Game& g = game_world();
    g.main_loop(true);
    AutoPickup pickup = quiet_pickup();
    for (auto _ : state)
        pickup.present(g.control);
    g.main_loop(false);
    if (pickup.disabled()) state.SkipWithError("the pick-up switched itself off");
}
BENCHMARK(BM_PickupTickNineCellsOf64);

// The tick's game calls, bare: the hero, its cell, then for each of the nine cells its lookup and for
// each object the object by id, the type test and the may-take test.
void BM_ReferenceTheTicksGameCalls(benchmark::State& state) {
    Game& g = game_world();
    const Signature one = Signature::of(Convention::thiscall, ReturnChannel::eax, 1);
    const Signature two = Signature::of(Convention::thiscall, ReturnChannel::eax, 2);
    const Signature three = Signature::of(Convention::thiscall, ReturnChannel::eax, 3);
    const uint32_t scratch = g.control.heap->allocate(32);
    const uint32_t world_object = g.memory.load32(game::world_pointer);
    const uint32_t grid = g.memory.load32(world_object);
    const uint32_t types = g.memory.load32(game::pickup::item_type_object);
    for (auto _ : state) {
        const uint32_t hero = uint32_t(g.control.invoke(game::hero_lookup, one, {world_object}).value);
        g.control.invoke(game::pickup::hero_cell, two, {scratch, hero + game::hero::position});
        for (int32_t y = -1; y <= 1; ++y)
            for (int32_t x = -1; x <= 1; ++x) {
                g.memory.store32(scratch + 20, uint32_t(x));
                g.memory.store32(scratch + 24, uint32_t(y));
                const uint32_t record = uint32_t(
                    g.control.invoke(game::pickup::cell_lookup, three, {grid, scratch + 16, 0}).value);
                uint32_t id = g.memory.load32(record + game::pickup::cell_first_object);
                for (uint32_t visit = 0; visit < 64 && id; ++visit) {
                    const uint32_t object =
                        uint32_t(g.control.invoke(game::pickup::object_by_id, two, {world_object, id}).value);
                    const uint32_t type = g.memory.load32(object + game::object::type);
                    g.control.invoke(game::pickup::item_type_test, two, {types, type});
                    g.control.invoke(game::pickup::may_take, two, {hero, object});
                    id = g.memory.load32(object + game::object::next_in_cell);
                }
            }
    }
}
BENCHMARK(BM_ReferenceTheTicksGameCalls);

} // namespace

BENCHMARK_MAIN();
