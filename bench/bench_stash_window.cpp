// A tick of the shared stash while its page is shown in the open stash window and nothing changed,
// over the fixture installation's stand-in stash, beside the same game calls made bare through
// Control::invoke in the same run: the UI manager, the hero's record twice through its holder, the
// button's rectangle.
#include "addons/shared_stash/shared_stash.h"
#include "fixtures/stash_area.h"
#include "fixtures/test_support.h"
#include "fixtures/world_game.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace dravel;
namespace area = fixtures::stash;
namespace stash = game::stash;

struct Shown {
    fixtures::TemporaryFolder folder{"dravel-bench-stash-window"};
    fixtures::world::WorldGame game{FIXTURE_INSTALLATION, FIXTURE_MODULE};
    area::StandInStash stand_in{*game.stage, game.memory, *game.control.heap};
    SharedStash addon{[](const std::string&) {}, SharedStash::Options{false, (folder / "SAVE").string()}};

    Shown() {
        present();
        stand_in.click();
        present();
        for (uint32_t i = 0; i < 10; ++i)
            stand_in.place(addon.record(), i * 15, stand_in.make_item(3 + i % 4, i, 64));
        present();
        if (!addon.shown() || addon.disabled()) std::abort();
    }
    void present() {
        game.present([this](Control& control) { addon.present(control); });
    }
};

Shown& shown() {
    static Shown made;
    return made;
}

void BM_StashShownUnchangedTick(benchmark::State& state) {
    Shown& s = shown();
    // The main loop's present, its stack laid out once.
    Control& control = s.game.control;
    control.x86.esp = s.game.stack_top - 0x800;
    for (uint32_t i = 0; i < 64; ++i)
        s.game.memory.store32(control.x86.esp + 4 * i, i == 40 ? game::main_loop_present_return : 0);
    for (auto _ : state)
        s.addon.present(control);
    control.x86.esp = s.game.stack_top;
    if (s.addon.disabled()) state.SkipWithError("the stash switched itself off");
}
BENCHMARK(BM_StashShownUnchangedTick);

void BM_ReferenceTheTicksGameCalls(benchmark::State& state) {
    Shown& s = shown();
    Control& control = s.game.control;
    const Signature none = Signature::of(Convention::cdecl, ReturnChannel::eax, 0);
    const Signature two = Signature::of(Convention::thiscall, ReturnChannel::eax, 2);
    const Signature three = Signature::of(Convention::thiscall, ReturnChannel::eax, 3);
    const uint32_t buffer = control.heap->allocate(64);
    const uint32_t button = control.memory->load32(s.stand_in.window() + area::window_children);
    for (auto _ : state) {
        benchmark::DoNotOptimize(control.invoke(stash::ui_manager, none, {}).value);
        for (int i = 0; i < 2; ++i) {
            const uint32_t holder = uint32_t(control.invoke(stash::record_holder, none, {}).value);
            benchmark::DoNotOptimize(control.invoke(stash::holder_record, three, {holder, 17, 0}).value);
        }
        control.invoke(stash::button_rectangle, two, {button, buffer});
    }
}
BENCHMARK(BM_ReferenceTheTicksGameCalls);

} // namespace

BENCHMARK_MAIN();
