// DirectDraw's part in the run: what start-up hands it, and the hook at every present, over the
// fixture executable's data cells.
#include "front/graphics_setup.h"

#include "front/add_ons.h"
#include "front/feature_setup.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/guest_map.h"
#include "user/core/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

TEST(GraphicsSetup, StartUpHandsDirectDrawItsCapItsFlagsAndTheHdOptions) {
    kernel_test::KernelMachine machine;
    Menu menu(machine.control, machine.loader, machine.profile.string(), nullptr, &machine.startup);
    std::vector<std::string> log;
    const LogFunction to_log = [&log](const std::string& line) { log.push_back(line); };
    {
        DirectDraw ddraw(machine.control, machine.loader, &menu, nullptr);
        StartupConfig config;
        config.frame_limit = 0;
        config.render_scale = 0;
        configure_direct_draw(ddraw, config, menu, to_log, 0);
        EXPECT_EQ(ddraw.pacing.rate, 60u);
        EXPECT_EQ(ddraw.pacing60.rate, 60u);
        EXPECT_FALSE(ddraw.no_wait_retrace);
        EXPECT_EQ(ddraw.hd_width, 0u);
        EXPECT_FALSE(ddraw.inset_callback);
        EXPECT_EQ(ddraw.render_scale, 1u);
        EXPECT_TRUE(log.empty());
    }
    DirectDraw ddraw(machine.control, machine.loader, &menu, nullptr);
    StartupConfig config;
    config.frame_limit = 144;
    config.no_vblank_wait = true;
    config.resolution = {true, 1920, 1080, {}};
    config.inset_trace = true;
    config.render_scale = 3;
    configure_direct_draw(ddraw, config, menu, to_log, 0x01830100);
    EXPECT_EQ(ddraw.pacing.rate, 144u);
    EXPECT_EQ(ddraw.inset_word, 0x01830100u);
    EXPECT_TRUE(ddraw.no_wait_retrace);
    EXPECT_TRUE(log.empty()) << "the feature set-up logs the configuration's lines";
    EXPECT_EQ(ddraw.hd_width, 1920u);
    EXPECT_EQ(ddraw.hd_height, 1080u);
    EXPECT_EQ(ddraw.render_scale, 3u);
    ASSERT_TRUE(ddraw.inset_callback);
    ddraw.inset_callback(true, InsetView{10, 20, 30, 40});
    EXPECT_TRUE(menu.inset_on);
    EXPECT_EQ(menu.inset.x, 10);
    EXPECT_EQ(menu.inset.width, 30);
    ASSERT_TRUE(ddraw.inset_trace);
    ddraw.inset_trace("INSET line");
    EXPECT_EQ(log.back(), "INSET line");
}

// Once DirectDraw exists the configuration reaches the window host before the game's first window:
// in HD mode the HD size as the smallest display size (0 otherwise, so a host that served an HD run
// raises nothing afterwards) and the high-density flag; its lines come in the order of their steps,
// the menu pictures' after the high-density flag's and the HD options' summary last.
TEST(GraphicsSetup, TheFeatureSetUpGivesTheHostTheHdSizeAndDensityAndLogsInOrder) {
    kernel_test::KernelMachine machine;
    WindowHost host;
    Menu menu(machine.control, machine.loader, machine.profile.string(), &host, &machine.startup);
    auto configure = [&](const std::string& settings) {
        StartupInputs inputs;
        inputs.settings = settings;
        inputs.profile = machine.profile.string();
        const HostDisplay display{[] { return std::pair{1280, 720}; }, [] { return 60; }, [](int32_t) {}};
        inputs.host = &display;
        inputs.is_directory = [](const std::string&) { return false; };
        return configure_startup(inputs);
    };
    std::vector<std::string> log;
    auto set_up = [&](const StartupConfig& config, DirectDraw& ddraw, AddOns& add_ons) {
        log.clear();
        configure_features({config, ddraw, menu, &host, add_ons,
                            [&log](const std::string& line) { log.push_back(line); }, 0x01830100,
                            [](const std::string& name, bool overlay) {
                                return (overlay ? "/nowhere/profile/" : "/nowhere/installation/") + name;
                            }});
    };

    const StartupConfig hd = configure("HD_WIDTH:1600\nHD_HEIGHT:900\nQUEST_RUNES:1\nRENDER_SCALE:2\n"
                                       "MENU_BACKGROUNDS:/gone\n");
    {
        DirectDraw ddraw(machine.control, machine.loader, &menu, &host);
        AddOns add_ons;
        set_up(hd, ddraw, add_ons);
        EXPECT_EQ(host.min_display_width, 1600);
        EXPECT_EQ(host.min_display_height, 900);
        EXPECT_TRUE(host.hidpi);
        EXPECT_EQ(ddraw.hd_width, 1600u);
        EXPECT_EQ(ddraw.render_scale, 2u);
        ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
        EXPECT_EQ(
            std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"QUEST_RUNES on", "WAITRETRACE default=0", "HIDPI on render_scale=2"}));
        EXPECT_TRUE(log[3].starts_with("MENU_BACKGROUNDS cannot open the directory /gone: ")) << log[3];
        EXPECT_EQ(log[4], "MENU_BACKGROUNDS dir=/gone images=0 wide=1 canvas=170");
        EXPECT_EQ(log[5], "HD_OPTIONS render_scale=2 texture_pack=- texture_upscale=0 texture_dump=-");
    }
    DirectDraw ddraw(machine.control, machine.loader, &menu, &host);
    AddOns add_ons;
    set_up(configure("WAITRETRACE:1\nHIDPI:0\nRENDER_SCALE:2\n"), ddraw, add_ons);
    EXPECT_EQ(host.min_display_width, 0);
    EXPECT_EQ(host.min_display_height, 0);
    EXPECT_FALSE(host.hidpi);
    EXPECT_EQ(log, (std::vector<std::string>{"HIDPI off render_scale=2 (HIDPI : 0 or DRAVEL_HIDPI=0)",
                                             "HD_OPTIONS render_scale=2 texture_pack=- texture_upscale=0 "
                                             "texture_dump=-"}));
}

// The quest-rune and fix-bugs modes reach the translated code each present, 0 while a network game
// runs; at the frame limit of 60 the network byte never changes the pacing.
TEST(GraphicsSetup, ThePresentHookWritesTheModesAndLeavesTheCapAt60) {
    kernel_test::KernelMachine machine;
    DirectDraw ddraw(machine.control, machine.loader, nullptr, nullptr);
    StartupConfig config;
    config.quest_rune_mode = 2;
    config.fix_bugs_mode = 3;
    std::vector<std::string> log;
    FirstFrames frames;
    const auto hook = present_hook({machine.memory, config, ddraw, nullptr, "",
                                    [&log](const std::string& line) { log.push_back(line); }, frames});
    Memory& memory = machine.memory;
    memory.store32(game::network_play_byte, 0xFFFFFF00); // only the low byte counts
    hook(1);
    EXPECT_EQ(memory.load32(game::quest_rune_mode_cell), 2u);
    EXPECT_EQ(memory.load32(game::fix_bugs_mode_cell), 3u);
    memory.store32(game::network_play_byte, 1);
    hook(1);
    EXPECT_EQ(memory.load32(game::quest_rune_mode_cell), 0u);
    EXPECT_EQ(memory.load32(game::fix_bugs_mode_cell), 0u);
    EXPECT_EQ(ddraw.pacing.rate, 60u);
    EXPECT_TRUE(log.empty());
    // Without an evidence folder nothing is captured.
    EXPECT_FALSE(frames.present_captured);
}

} // namespace
} // namespace dravel
