// The launcher in process for its tests: a profile, a home without games, a copy of the fixture
// installation, a source root with the fixture build tool, a start program that records how it was
// started and a folder chooser stand-in; frames run one by one, input pushed as SDL events (the pointer
// moved with SDL_WarpMouseInWindow, as a pushed motion event does not move it) and each frame's picture
// read back before it is presented.
#pragma once

#include "launcher/app/launcher_app.h"

#include "fixtures/font_writer.h"
#include "fixtures/test_support.h"
#include "fixtures/text_font.h"
#include "launcher/core/tests/launcher_fixture.h"
#include "launcher/ui/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace dravel::launcher::app_test {

namespace fs = std::filesystem;
using ui_test::Picture;
using ui_test::Pixel;

// The text colour of a disabled button.
constexpr SDL_Color disabled_button_text{108, 116, 116, 255};

inline bool same(const Pixel& p, SDL_Color c) {
    return p.r == c.r && p.g == c.g && p.b == c.b;
}

inline std::string text_of(const Pixel& p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A title font that FreeType opens and sizes, but whose outlines it cannot load.
inline void write_broken_title_font(const fs::path& path) {
    font_writer::FontSpec spec = fixtures::text_font_spec();
    spec.family = "Carolingia";
    std::vector<uint8_t> bytes = font_writer::write(spec);
    const uint32_t tables = uint32_t(bytes[4]) << 8 | bytes[5];
    for (uint32_t i = 0; i < tables; ++i) {
        const uint8_t* entry = &bytes[12 + 16 * i];
        if (std::string(reinterpret_cast<const char*>(entry), 4) != "glyf") continue;
        const uint32_t offset =
            uint32_t(entry[8]) << 24 | uint32_t(entry[9]) << 16 | uint32_t(entry[10]) << 8 | entry[11];
        const uint32_t length =
            uint32_t(entry[12]) << 24 | uint32_t(entry[13]) << 16 | uint32_t(entry[14]) << 8 | entry[15];
        // Every glyph of the writer is one contour of four points in 36 bytes: its end point goes far
        // beyond the points there are.
        for (uint32_t at = offset; at + 12 <= offset + length; at += 36) {
            bytes[at + 10] = 0x7F;
            bytes[at + 11] = 0xFF;
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A profile, a home without games, a copy of the fixture installation, a source root with the fixture
// build tool, and the start program that records how it was started.
class LauncherTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        game = copy_installation(root / "game");
        const fs::path source = root / "source";
        fs::create_directories(source / "tools" / "launcher");
        fs::copy_file(FIXTURE_BUILD_TOOL, source / "tools" / "launcher" / "build_game.py");
        recipe("success");
        fs::create_directories(root / "bin");
        write_text(root / "bin" / "record-start", "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo "
                                                  "\"HD_AUTO=${DRAVEL_HD_AUTO-unset}\"; } > '" +
                                                      (root / "started.txt").string() + "'\nexit 7\n");
        fs::permissions(root / "bin" / "record-start", fs::perms::owner_all);
        chooser("");
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_PROFILE", profile().c_str()));
        variables.push_back(std::make_unique<ScopedVariable>("HOME", (root / "home").c_str()));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_AMBER_DIR", game.c_str()));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_ROOT", source.c_str()));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_PYTHON", PYTHON3));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_CC", "cc"));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_GAME",
                                                             (root / "bin" / "record-start").c_str()));
        const std::string path =
            (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        variables.push_back(std::make_unique<ScopedVariable>("PATH", path.c_str()));
        for (const char* name : {"DRAVEL_LAUNCHER_PAGE", "DRAVEL_LAUNCHER_SNAPSHOT", "DRAVEL_LAUNCHER_CLICKS",
                                 "DRAVEL_LAUNCHER_SCROLL", "DRAVEL_HD_AUTO", "XDG_DATA_HOME"})
            variables.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
    void TearDown() override { app.reset(); }

    fs::path profile() const { return root / "profile"; }
    fs::path module_directory() const { return root / "game-module"; }
    void recipe(const std::string& variant) {
        std::ofstream(root / "source" / "recipe.json.gz")
            << "{\"variant\": \"" << variant << "\", \"module\": \"" << FIXTURE_MODULE << "\"}";
    }
    // The folder chooser stand-in prints this folder, or cancels when it is empty.
    void chooser(const std::string& folder) {
        write_text(root / "bin" / "zenity",
                   folder.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho '" + folder + "'\n");
        fs::permissions(root / "bin" / "zenity", fs::perms::owner_all);
    }

    void start() {
        app = std::make_unique<LauncherApp>("/proc/self/exe");
        app->sleep = [](int) {};
        app->drawn = [this](SDL_Renderer* renderer) { picture = ui_test::read_back(renderer); };
    }
    bool frame() { return app->frame(); }
    void move(int x, int y) {
        SDL_WarpMouseInWindow(app->window(), x, y);
        SDL_PumpEvents();
    }
    void click(int x, int y) {
        move(x, y);
        SDL_Event event{};
        event.type = SDL_MOUSEBUTTONDOWN;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = SDL_PRESSED;
        event.button.x = x;
        event.button.y = y;
        event.button.windowID = SDL_GetWindowID(app->window());
        SDL_PushEvent(&event);
        frame();
    }
    // As SDL delivers typed text: in events of at most 31 bytes (the texts here are ASCII where they are
    // longer).
    void type(const std::string& text) {
        for (size_t at = 0; at < text.size(); at += 31) {
            SDL_Event event{};
            event.type = SDL_TEXTINPUT;
            std::snprintf(event.text.text, sizeof event.text.text, "%s", text.substr(at, 31).c_str());
            SDL_PushEvent(&event);
        }
        frame();
    }
    void key(SDL_Keycode code) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = code;
        event.key.state = SDL_PRESSED;
        SDL_PushEvent(&event);
        frame();
    }
    // Frames until the build has ended; the build thread is watched through its state.
    void until_built() {
        while (!app->build.done)
            frame();
        frame();
    }
    int card_height() const {
        return app->verification.empty()
                   ? 132
                   : 112 + 20 * int(app->ui->wrap(app->verification, 470, body_font).size());
    }
    bool any_pixel(int x0, int y0, int x1, int y1, SDL_Color colour) const {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (same(picture.at(x, y), colour)) return true;
        return false;
    }

    fixtures::TemporaryFolder root{"dravel-launcher-app"};
    fs::path game;
    std::vector<std::unique_ptr<ScopedVariable>> variables;
    std::unique_ptr<LauncherApp> app;
    Picture picture;
};

} // namespace dravel::launcher::app_test
