// The game UI reader's read of a window of 500 interface objects (ten panels of 49 buttons), the
// classes cached after the first read, beside a walk that reads the same words of the same tree with
// Memory::load32 alone and adds up the centres, in the same run.
#include "addons/gamepad/game_ui.h"
#include "fixtures/ui_tree.h"
#include "runtime/memory/memory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace dravel;
namespace ui = game::ui;

struct Tree {
    Memory memory{0};
    fixtures::UiTree tree{memory};
    uint32_t window = 0;

    Tree() {
        const uint32_t root = tree.root(0xC);
        const uint32_t window_class = tree.klass({".?AVcUI_Window2@@"});
        const uint32_t button_class = tree.klass({".?AVcUI_Button2@@", ".?AVcUI_Window2@@"});
        window = tree.object(window_class, 10, 10, 1000, 740);
        std::vector<uint32_t> panels;
        for (int32_t p = 0; p < 10; ++p) {
            const uint32_t panel = tree.object(window_class, 100 * p, 0, 100, 740, window);
            std::vector<uint32_t> buttons;
            for (int32_t b = 0; b < 49; ++b)
                buttons.push_back(tree.object(button_class, 10, 15 * b, 80, 12, panel));
            tree.children(panel, buttons);
            panels.push_back(panel);
        }
        tree.children(window, panels);
        tree.set(root + ui::root_slots + 4 * 3, window);
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

void BM_GameUiRead(benchmark::State& state) {
    Tree& t = tree();
    GamepadUi reader;
    if (reader.read(t.memory, {}).stops.size() != 490) std::abort();
    for (auto _ : state) {
        UiView view = reader.read(t.memory, {});
        benchmark::DoNotOptimize(view.stops.data());
    }
}
BENCHMARK(BM_GameUiRead);

// The words the reader needs of each object: vtable, state, position and size, the parent chain's
// positions and the children's array, read bare.
float walk(const Memory& memory, uint32_t object, int depth) {
    float sum = float(memory.load32(object + ui::vtable) & 1);
    if (!(memory.load32(object + ui::state) & 1)) return sum;
    int32_t x = int32_t(memory.load32(object + ui::x)), y = int32_t(memory.load32(object + ui::y));
    for (uint32_t parent = memory.load32(object + ui::parent); parent;
         parent = memory.load32(parent + ui::parent))
        x += int32_t(memory.load32(parent + ui::x)), y += int32_t(memory.load32(parent + ui::y));
    const uint32_t size = memory.load32(object + ui::size);
    sum += float(x) + float(int16_t(size)) / 2 + float(y) + float(int16_t(size >> 16)) / 2;
    if (depth > 8) return sum;
    const uint32_t end = memory.load32(object + ui::children + 4);
    for (uint32_t at = memory.load32(object + ui::children); at && at < end; at += 4)
        sum += walk(memory, memory.load32(at), depth + 1);
    return sum;
}

void BM_BareWalkReference(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state)
        benchmark::DoNotOptimize(walk(t.memory, t.window, 0));
}
BENCHMARK(BM_BareWalkReference);

} // namespace

BENCHMARK_MAIN();
