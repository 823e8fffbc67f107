// The toolkit's pictures on SDL's OpenGL renderer (Mesa under Xvfb) equal those of the software
// renderer within 2 per channel, but for the software blitter's rounding at some anti-aliased edges.
#include "launcher/ui/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace dravel::launcher::ui_test {
namespace {

const auto* const font_folder = testing::AddGlobalTestEnvironment(new FontFolder);

// A frame with every kind of thing the toolkit draws.
void scene(Ui& ui) {
    ui.mouse_x = 700;
    ui.mouse_y = 118;
    ui.backdrop();
    ui.panel({40, 40, 300, 132}, 12, {30, 38, 40, 235}, {20, 26, 28, 235}, {70, 84, 86, 255}, 1);
    ui.panel({60, 200, 200, 40}, 7, {240, 200, 90, 255}, {168, 118, 28, 255}, {255, 228, 150, 255}, 1.5f);
    ui.divider(40, 190, 300, colours::rule, true);
    ui.divider(40, 260, 300, colours::accent, false);
    for (int i = 0; i <= 14; ++i)
        ui.icon(Icon(i), 20 + 26 * i, 300, 16 + 2 * (i % 3), i % 2 ? colours::accent : colours::text_bright);
    ui.text("Dravel Amber 2.28 found", 60, 60, colours::text_bright, heading_font);
    ui.text("/home/user/games/\xC3\xA9t\xC3\xA9/Dravel Amber", 60, 100, colours::text_normal, small_font,
            180);
    ui.paragraph("The game's own screen size. Larger sizes show more of the world around the hero.", 400, 40,
                 304, colours::note, small_font, 17);
    ui.nav_item({20, 360, 180, 40}, "Game", Icon::Controller, true, true);
    ui.nav_item({20, 410, 180, 40}, "Settings", Icon::Gear, false, true);
    ui.button({400, 360, 160, 44}, "Play", true, 2, Icon::Play);
    ui.button({400, 420, 120, 32}, "Browse", false, 0, Icon::Folder);
    ui.stepper({580, 102, 196, 32}, "60 (original)", true, true);
    ui.stepper({580, 160, 196, 32}, "Off", false, false);
    int y = 480;
    ui.section_header(y, Section::Gameplay);
}

class GlCanvas {
  public:
    explicit GlCanvas(int scale) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
        window_ = SDL_CreateWindow("ui", 0, 0, 800, 600, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
        if (!window_) throw std::runtime_error(SDL_GetError());
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
        if (!renderer_) throw std::runtime_error(SDL_GetError());
        SDL_RendererInfo info;
        SDL_GetRendererInfo(renderer_, &info);
        name = info.name;
        target_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                                    800 * scale, 600 * scale);
        SDL_SetRenderTarget(renderer_, target_);
        SDL_RenderSetScale(renderer_, float(scale), float(scale));
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        ui = std::make_unique<Ui>(renderer_, float(scale), "");
    }
    ~GlCanvas() {
        ui.reset();
        SDL_DestroyTexture(target_);
        SDL_DestroyRenderer(renderer_);
        SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    Picture picture() { return read_back(renderer_); }

    std::unique_ptr<Ui> ui;
    std::string name;

  private:
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* target_ = nullptr;
};

TEST(UiOpenGl, PicturesEqualTheSoftwareRenderers) {
    for (int scale : {1, 2}) {
        Canvas software(scale);
        GlCanvas gl(scale);
        ASSERT_EQ(gl.name, "opengl");
        scene(*software.ui);
        scene(*gl.ui);
        const Picture want = software.picture(), got = gl.picture();
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        int worst = 0, worst_x = 0, worst_y = 0, over_two = 0;
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x) {
                const Pixel a = want.at(x, y), b = got.at(x, y);
                const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
                over_two += d > 2;
                if (d > worst) {
                    worst = d;
                    worst_x = x;
                    worst_y = y;
                }
            }
        // SDL's software blitter blends a texture of its own pixel format by a shift of 8 where OpenGL
        // divides by 255: a bright edge over a dark one comes out up to 3 darker there.
        EXPECT_LE(worst, 3) << "scale " << scale << " at " << worst_x << "," << worst_y;
        EXPECT_LE(over_two, want.width * want.height / 1000) << "scale " << scale;
        // The scene is not empty: the Play button's accent fill is there.
        EXPECT_GT(want.at(410 * scale, 382 * scale).r, 200);
    }
}

} // namespace
} // namespace dravel::launcher::ui_test
