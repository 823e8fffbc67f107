// The launcher toolkit's costs on SDL's software renderer (no display needed), each beside a reference
// doing the same pixel work in the same run:
// - a warm frame of 40 texts, 30 panels and 20 icons (goal: within 1.3x of 90 SDL_RenderCopyF of one
//   texture into the same rectangles, with the same colour modulation);
// - Ui::text of a 4000-byte folder path shortened to 356 units: the first call (goal: within 3x of one
//   Font::measure of the path and one Font::render of the text shown) and later calls (goal: within
//   1.5x of Ui::text of a cached text).
#include "fixtures/test_support.h"
#include "fixtures/text_font.h"
#include "host/fonts/font.h"
#include "launcher/ui/ui.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using dravel::launcher::Icon;
using dravel::launcher::Ui;
namespace colours = dravel::launcher::colours;

// One Ui on a software renderer, shared by all benchmarks here. The constructor's order matters:
// the font is written and its folder named in the environment before the Ui is made. The Ui is
// declared last, so it is destroyed before the folder object whose font it was given.
struct Setup {
    Setup() {
        fixtures_folder = std::make_unique<dravel::fixtures::TemporaryFolder>("dravel-bench-ui");
        dravel::fixtures::write_text_font((fixtures_folder->path() / "text.ttf").string());
        setenv("DRAVEL_FONT_DIRS", fixtures_folder->path().c_str(), 1);
        // This redirects stderr for the whole process from the first setup() on, so any later
        // error message is lost as well.
        std::freopen("/dev/null", "w", stderr); // the FONT lines
        surface = SDL_CreateRGBSurfaceWithFormat(0, 800, 600, 32, SDL_PIXELFORMAT_ARGB8888);
        renderer = SDL_CreateSoftwareRenderer(surface);
        SDL_RenderSetLogicalSize(renderer, 800, 600);
        ui = std::make_unique<Ui>(renderer, 1.0f, "");
    }
    std::unique_ptr<dravel::fixtures::TemporaryFolder> fixtures_folder;
    SDL_Surface* surface = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::unique_ptr<Ui> ui;
};

// Built on first use, then kept until the program ends: textures the Ui holds carry over from one
// benchmark to the next.
Setup& setup() {
    static Setup s;
    return s;
}

// A rectangle the toolkit drew. Texts and icons are tinted; panels are not, and the reference
// copies them with white modulation.
struct Draw {
    SDL_FRect rect;
    bool tinted;
};

// Built once, so that making the strings stays out of the timed frames after the first. The 40
// texts all differ.
const std::vector<std::string>& labels() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int i = 0; i < 40; ++i)
            t.push_back("Option label number " + std::to_string(i));
        return t;
    }();
    return texts;
}

// One frame of the toolkit; the rectangles it draws into are recorded on request.
void frame(Ui& ui, std::vector<Draw>* draws) {
    // Five columns by six rows: i = 7 lands in column 2, row 1, at x = 310, y = 100.
    for (int i = 0; i < 30; ++i) {
        const SDL_Rect rect{10 + (i % 5) * 150, 10 + (i / 5) * 90, 140, 40};
        ui.panel(rect, 7, {50, 61, 63, 255}, {35, 43, 45, 255}, {94, 109, 110, 255}, 1);
        if (draws) draws->push_back({{float(rect.x), float(rect.y), float(rect.w), float(rect.h)}, false});
    }
    for (int i = 0; i < 40; ++i) {
        const int x = 20 + (i % 4) * 190, y = 60 + (i / 4) * 50;
        ui.text(labels()[size_t(i)], x, y, colours::text_bright, dravel::launcher::body_font);
        if (draws) {
            // This second lookup, for the exact size, happens only while recording, so timed
            // frames do not pay for it.
            const Ui::TextEntry& entry = ui.text_texture(labels()[size_t(i)], dravel::launcher::body_font);
            draws->push_back({{float(x), float(y), entry.exact_width, entry.exact_height}, true});
        }
    }
    // Icons repeat after 14 but the sizes cycle through 16, 18 and 20, so no pair of icon and size
    // occurs twice: icon 0 is drawn at 16 (i = 0) and at 20 (i = 14).
    for (int i = 0; i < 20; ++i) {
        const int x = 30 + i * 36, y = 560;
        ui.icon(Icon(i % 14), x, y, 16 + 2 * (i % 3), colours::accent);
        if (draws)
            draws->push_back({{float(x), float(y), float(16 + 2 * (i % 3)), float(16 + 2 * (i % 3))}, true});
    }
}

void BM_ui_frame(benchmark::State& state) {
    Setup& s = setup();
    frame(*s.ui, nullptr); // warm
    for (auto _ : state) {
        frame(*s.ui, nullptr);
        // SDL may queue draw commands; the flush makes the renderer do the pixel work inside the
        // timed iteration.
        SDL_RenderFlush(s.renderer);
    }
    // 30 panels, 40 texts and 20 icons.
    state.SetItemsProcessed(int64_t(state.iterations()) * 90);
}

void BM_reference_90_copies(benchmark::State& state) {
    Setup& s = setup();
    std::vector<Draw> draws;
    frame(*s.ui, &draws);
    // Alpha 0xC0 is neither clear nor opaque, so with blending on the copies have to mix with what
    // is below. The largest panel, 140 by 40, fits in the texture.
    std::vector<uint32_t> pixels(400 * 40, 0xC0FFFFFF);
    SDL_Texture* texture =
        SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 400, 40);
    SDL_UpdateTexture(texture, nullptr, pixels.data(), 400 * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    for (auto _ : state) {
        for (const Draw& draw : draws) {
            const SDL_Color c = draw.tinted ? colours::accent : SDL_Color{255, 255, 255, 255};
            SDL_SetTextureColorMod(texture, c.r, c.g, c.b);
            SDL_SetTextureAlphaMod(texture, 255);
            // The source has the size of the target cut to whole pixels, so a copy is scaled by
            // less than one pixel: a width of 123.6 reads 123.
            const SDL_Rect source{0, 0, int(draw.rect.w), int(draw.rect.h)};
            SDL_RenderCopyF(s.renderer, texture, &source, &draw.rect);
        }
        SDL_RenderFlush(s.renderer);
    }
    SDL_DestroyTexture(texture);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(draws.size()));
}

// The variant stands at the front, so paths of different variants differ from their first folder
// on. Each folder is named after the length so far: "/v1" has 3 characters, then come "/folder-3"
// and "/folder-12". The last name is cut to end at exactly 4000.
std::string long_path(int variant) {
    std::string path = "/v" + std::to_string(variant);
    while (path.size() < 4000)
        path += "/folder-" + std::to_string(path.size());
    return path.substr(0, 4000);
}

void BM_long_path_first_call(benchmark::State& state) {
    Setup& s = setup();
    int variant = 0;
    for (auto _ : state) {
        // The path is built inside the timed loop, and the reference below does the same, so both
        // figures carry that cost.
        s.ui->text(long_path(++variant), 10, 10, colours::text_normal, dravel::launcher::body_font, 356);
        SDL_RenderFlush(s.renderer);
    }
}

void BM_reference_measure_and_render(benchmark::State& state) {
    Setup& s = setup();
    dravel::Font font("Arial", -15, 400, false, {});
    // Shortened once, before timing: the loop then pays for measuring a full path and rendering
    // only this short text. Nothing is drawn through SDL.
    const std::string shown = s.ui->ellipsis(long_path(0), dravel::launcher::body_font, 356);
    int variant = 0;
    for (auto _ : state) {
        const std::u16string path = dravel::launcher::decode_utf8(long_path(++variant));
        benchmark::DoNotOptimize(font.measure(path));
        const dravel::TextRun run = font.render(dravel::launcher::decode_utf8(shown));
        benchmark::DoNotOptimize(run.coverage.data());
    }
}

void BM_long_path_later_calls(benchmark::State& state) {
    Setup& s = setup();
    // Variant -1 is used by neither of the two benchmarks above, which count up from 0 or 1. The
    // call before the loop takes the cost of the first one out of the timing.
    const std::string path = long_path(-1);
    s.ui->text(path, 10, 10, colours::text_normal, dravel::launcher::body_font, 356);
    for (auto _ : state) {
        s.ui->text(path, 10, 10, colours::text_normal, dravel::launcher::body_font, 356);
        SDL_RenderFlush(s.renderer);
    }
}

void BM_reference_cached_text(benchmark::State& state) {
    Setup& s = setup();
    // The same shortened text as the benchmark above shows, but passed ready-made and without a
    // width limit, so the difference is the cost of finding the short form.
    const std::string shown = s.ui->ellipsis(long_path(-1), dravel::launcher::body_font, 356);
    s.ui->text(shown, 10, 10, colours::text_normal, dravel::launcher::body_font);
    for (auto _ : state) {
        s.ui->text(shown, 10, 10, colours::text_normal, dravel::launcher::body_font);
        SDL_RenderFlush(s.renderer);
    }
}

} // namespace

// Benchmarks run in the order of registration, each reference before its subject. Each warms what
// it needs itself, so one picked by a filter still works.
BENCHMARK(BM_reference_90_copies);
BENCHMARK(BM_ui_frame);
BENCHMARK(BM_reference_measure_and_render);
BENCHMARK(BM_long_path_first_call);
BENCHMARK(BM_reference_cached_text);
BENCHMARK(BM_long_path_later_calls);
BENCHMARK_MAIN();
