// What the toolkit's tests share: the fixture text font as the only font there is (named in
// DRAVEL_FONT_DIRS before the first font is made), and a canvas: SDL's software renderer over an ARGB
// surface of 800 x 600 logical units at a scale of 1 or 2, read back pixel by pixel.
#pragma once

#include "fixtures/test_support.h"
#include "fixtures/text_font.h"
#include "host/fonts/font.h"
#include "launcher/ui/ui.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravel::launcher::ui_test {

class FontFolder : public testing::Environment {
  public:
    void SetUp() override {
        folder_ = new fixtures::TemporaryFolder("dravel-ui-fonts");
        fixtures::write_text_font((folder_->path() / "text.ttf").string());
        setenv("DRAVEL_FONT_DIRS", folder_->path().c_str(), 1);
    }
    void TearDown() override {
        delete folder_;
        folder_ = nullptr;
    }

  private:
    static inline fixtures::TemporaryFolder* folder_ = nullptr;
};

struct Pixel {
    int r, g, b, a;
};

inline Pixel unpack(uint32_t argb) {
    return {int(argb >> 16 & 0xFF), int(argb >> 8 & 0xFF), int(argb & 0xFF), int(argb >> 24)};
}

// Pixels read back from a renderer, in device pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
    Pixel at(int x, int y) const { return unpack(argb[size_t(y) * size_t(width) + size_t(x)]); }
};

inline Picture read_back(SDL_Renderer* renderer) {
    Picture picture;
    SDL_GetRendererOutputSize(renderer, &picture.width, &picture.height);
    picture.argb.resize(size_t(picture.width) * size_t(picture.height));
    SDL_RenderFlush(renderer);
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, picture.argb.data(),
                             picture.width * 4) != 0)
        throw std::runtime_error(std::string("cannot read the pixels back: ") + SDL_GetError());
    return picture;
}

// The software renderer over an 800 x 600 surface at scale 1, or 1600 x 1200 with a logical size of
// 800 x 600 at scale 2; cleared to opaque black.
class Canvas {
  public:
    explicit Canvas(int scale) {
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, 800 * scale, 600 * scale, 32, SDL_PIXELFORMAT_ARGB8888);
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        if (!renderer_) throw std::runtime_error(std::string("no software renderer: ") + SDL_GetError());
        SDL_RenderSetLogicalSize(renderer_, 800, 600);
        clear();
        ui = std::make_unique<Ui>(renderer_, float(scale), "");
    }
    ~Canvas() {
        ui.reset();
        SDL_DestroyRenderer(renderer_);
        SDL_FreeSurface(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void clear(SDL_Color colour = {0, 0, 0, 255}) {
        SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a);
        SDL_RenderClear(renderer_);
    }
    Picture picture() { return read_back(renderer_); }
    SDL_Renderer* renderer() const { return renderer_; }

    std::unique_ptr<Ui> ui;

  private:
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

// The font's coverage of a text, as the toolkit's fonts make it: the oracle of text pixels.
inline TextRun coverage_of(const std::u16string& text, int pixel_height, uint32_t weight = 400) {
    Font font("Arial", -pixel_height, weight, false, {});
    return font.render(text);
}

} // namespace dravel::launcher::ui_test
