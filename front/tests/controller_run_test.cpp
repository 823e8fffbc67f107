// Controller play in the whole windowed run: the fixture game runs its input scenario on the screens its
// executable carries, in this process, beside the host loop on the main thread, with controller play
// switched on; an SDL virtual controller (made on the main thread) drives it. What the game's window
// procedure took comes back in fixture-ui.txt, each message at its point in the game's picture, also at
// the HD size through the inset.
#include "fixtures/scenario_area.h"
#include "fixtures/scenario_run.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"
#include "front/run_options.h"
#include "front/windowed_start.h"
#include "host/input/host_event.h"
#include "host/testing/host_harness.h"
#include "host/testing/virtual_pad.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace dravel {
namespace {

using namespace std::chrono_literals;

struct WindowSize {
    int32_t width, height;
};

class ControllerRun : public ::testing::TestWithParam<WindowSize> {
  protected:
    ControllerRun() {
        // One run per process (the tests are run one by one): the run reads its switches from here.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("DRAVEL_SKELDA_THREADS", "0", 1);
        setenv("DRAVEL_GAMEPAD", "trace", 1);
        // The window is never given the focus; SDL would hold the controller's events back.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        std::filesystem::create_directories(profile);
        std::ofstream(profile / fixtures::scenario_file_text) << "ui\n";
        if (GetParam().width != 1024)
            std::ofstream(profile / "Settings.cfg")
                << "HD_WIDTH:" << GetParam().width << "\r\nHD_HEIGHT:" << GetParam().height << "\r\n";
    }

    // Runs the game as the windowed start does, `drive` on a thread of its own while it runs; returns
    // the game's exit status.
    int run(const std::function<void(WindowHost&)>& drive) {
        const std::string profile_text = profile.string();
        const char* arguments[] = {"dravel-native",      "--assets",      FIXTURE_INSTALLATION, "--profile",
                                   profile_text.c_str(), "--game-module", FIXTURE_MODULE};
        auto options = parse_run_options(int(std::size(arguments)), arguments, std::cerr);
        if (!options) return -1;
        WindowHost host;
        int result = 1;
        std::thread driver;
        testing::with_host(host, [&] {
            driver = std::thread([&] { drive(host); });
            guest_thread_body(result, *options, host);
            ended = true;
        });
        driver.join();
        return result;
    }

    // Waits until `done` holds or the game has ended; false when it never held.
    bool until(const std::function<bool()>& done, std::chrono::seconds most = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + most;
        while (!done()) {
            if (ended || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    fixtures::TemporaryFolder folder{"dravel-controller-run"};
    const std::filesystem::path profile = folder / "profile";
    std::atomic<bool> ended{false};
};

// Once the scenario waits for input: the pointer goes to the main menu's top button, the d-pad steps
// down to the next one and back, B answers as Escape and A clicks the top button, which opens the
// game; the game's procedure saw each move, the key and the click at the button's centre in the
// picture.
TEST_P(ControllerRun, TheControllerDrivesTheGamesScreensThroughItsWindowProcedure) {
    const int32_t width = GetParam().width, scale = width / 1024;
    std::vector<std::string> steps;
    const int status = run([&](WindowHost& host) {
        auto step = [&](const std::string& name, const std::function<bool()>& done) {
            if (until(done)) return true;
            steps.push_back("no " + name);
            return false;
        };
        if (!step("cue", [&] { return fixtures::scenario_cue(folder) == "ui"; })) return;
        auto at = [&](int32_t x, int32_t y) {
            return [&host, x = x * scale, y = y * scale] {
                const InputState state = host.input_state();
                return state.x == x && state.y == y;
            };
        };
        auto key = [&](int32_t code, bool held) {
            return [&host, code, held] { return host.input_state().key_held(code) == held; };
        };
        auto left = [&](bool held) {
            return [&host, held] { return ((host.input_state().buttons & mouse_left_bit) != 0) == held; };
        };
        try {
            testing::VirtualPads pads(host);
            SDL_Joystick* joystick = pads.attach("Virtual Pad");
            if (!joystick) return steps.push_back("no controller");
            // The host opens the controller when its loop handles the controller's arrival; a button
            // pressed before that reaches no controller of the host's and is never seen.
            const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
            if (!step("controller opened", [&] {
                    bool opened = false;
                    host.submit([&] { opened = SDL_GameControllerFromInstanceID(id) != nullptr; });
                    return opened;
                }))
                return;
            // The host takes the controller that is used.
            pads.apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 1); });
            pads.apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 0); });
            constexpr uint32_t as_it_is = ~0u;
            const std::vector<std::tuple<const char*, uint32_t, std::function<bool()>>> script = {
                {"focus", as_it_is, at(512, 300)}, {"down", pad::down, at(512, 400)},
                {"up", pad::up, at(512, 300)},     {"escape", pad::b, key(27, true)},
                {"escape up", 0, key(27, false)},  {"click", pad::a, left(true)},
                {"click up", 0, left(false)},
            };
            for (const auto& [name, buttons, done] : script) {
                if (buttons != as_it_is) pads.set(joystick, buttons);
                if (!step(name, done)) break;
            }
            // The scenario ends once a click and a key have come and gone.
            pads.apply([&] {
                SDL_JoystickClose(joystick);
                SDL_JoystickDetachVirtual(0);
            });
        } catch (const HostStopped&) {
            // The game ended first; the steps say how far it got.
        }
    });
    EXPECT_EQ(steps, std::vector<std::string>{});
    EXPECT_EQ(status, int(fixtures::windowed_exit_code));

    const std::vector<std::string> lines =
        fixtures::text_lines(fixtures::read_file((profile / "fixture-ui.txt").string()));
    // In the picture: at the HD size the screens lie in the middle of the wider picture.
    const int32_t middle = (width - 1024) / 2;
    auto line = [&](const char* message, int32_t x, int32_t y, int screen) {
        return std::string(message) + " " + std::to_string(x + middle) + "," + std::to_string(y) +
               " screen=" + std::to_string(screen);
    };
    // A move the display server made when the window appeared may come first. Controller play sends
    // each new position again at the next present, and a move still waiting in the game's queue takes
    // the next one in, so how often a position repeats depends on when the game read its queue.
    auto first = std::find(lines.begin(), lines.end(), line("MOUSEMOVE", 512, 300, 3));
    ASSERT_NE(first, lines.end()) << ::testing::PrintToString(lines);
    std::vector<std::string> taken(first, lines.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{line("MOUSEMOVE", 512, 300, 3), line("MOUSEMOVE", 512, 400, 3),
                                               line("MOUSEMOVE", 512, 300, 3), "KEYDOWN 0x0000001B screen=3",
                                               "KEYUP 0x0000001B screen=3", line("LBUTTONDOWN", 512, 300, 3),
                                               line("LBUTTONUP", 512, 300, 12)}))
        << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ControllerRun,
                         ::testing::Values(WindowSize{1024, 768}, WindowSize{2048, 1536}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

} // namespace
} // namespace dravel
