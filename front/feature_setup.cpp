#include "front/feature_setup.h"

#include "front/add_ons.h"
#include "front/graphics_setup.h"
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/textures/texture_pack.h"
#include "host/render/renderer.h"
#include "host/window/window_host.h"
#include "user/core/menu.h"

#include <memory>
#include <utility>
#include <vector>

namespace dravel {

void configure_features(const FeatureSetup& setup) {
    const StartupConfig& config = setup.config;
    DirectDraw& ddraw = setup.ddraw;
    const bool hd = config.resolution.enabled;

    // The frame counter on every present, automatic pick-up and controller play.
    if (config.show_fps) *present_fps_counter() = true;
    if (config.auto_pickup)
        setup.add_ons.auto_pickup = std::make_unique<AutoPickup>(setup.log, *config.auto_pickup);
    if (config.gamepad)
        start_gamepad(setup.add_ons, setup.host, setup.log, config.gamepad->trace, int(config.gamepad->width),
                      int(config.gamepad->height));
    // DirectDraw's frame cap, its vertical-blank flag, the HD size and inset, the render scale.
    configure_direct_draw(ddraw, config, setup.menu, setup.log, setup.inset_word);
    // Controller play follows the inset view too, after the window emulation.
    if (auto pad = add_on_inset_callback(setup.add_ons); pad && ddraw.inset_callback)
        ddraw.inset_callback = [menu_view = ddraw.inset_callback, pad](bool on, const InsetView& view) {
            menu_view(on, view);
            pad(on, view);
        };
    // The window host, before the game's first window: the game's metrics and DirectDraw's primary
    // take the display's size, but never less than the HD picture, which is drawn whole even on a
    // smaller display; and a high-density drawable where the render scale can fill one.
    if (setup.host) {
        setup.host->min_display_width = hd ? config.resolution.width : 0;
        setup.host->min_display_height = hd ? config.resolution.height : 0;
        if (config.hidpi) setup.host->hidpi = *config.hidpi;
    }
    // None of the steps so far says anything of its own; what the configuration decided for them
    // follows, in their order.
    log_lines(setup.log, config.feature_log);

    // The menu pictures, in HD mode: one MenuBackdrops that DirectDraw and Menu share. The game's
    // textures are recognised as it opens them (the profile's copy first) and its own screens are
    // composed from the installation's files.
    if (hd) {
        std::vector<std::string> recognition, composition;
        for (const char* name : {"PAK/texture.pak", "PAK/texture03.pak"}) {
            recognition.push_back(setup.game_file(name, true));
            composition.push_back(setup.game_file(name, false));
        }
        auto menu_backdrops =
            std::make_shared<MenuBackdrops>(config.hd_options.menu_backgrounds, recognition, composition);
        menu_backdrops->wide = config.wide;
        for (const std::string& message : menu_backdrops->messages)
            setup.log("MENU_BACKGROUNDS " + message);
        if (!config.hd_options.menu_backgrounds.empty())
            setup.log(menu_backdrops_line(config, menu_backdrops->backdrops.size()));
        setup.menu.menu_backdrops(menu_backdrops);
        ddraw.menu_backdrops(std::move(menu_backdrops));
    }
    log_lines(setup.log, config.menu_backdrops_log);

    // The texture pack and the texture dump, which DirectDraw's texture path takes; the pack reads the
    // game's archives as the game opens them.
    if (config.texture_pack)
        ddraw.texture_path.pack = make_texture_pack(
            *config.texture_pack, [&setup](const std::string& name) { return setup.game_file(name, true); });
    if (!config.hd_options.texture_dump.empty())
        ddraw.texture_path.dump = std::make_unique<TextureDump>(config.hd_options.texture_dump);
    log_lines(setup.log, config.texture_log);
}

} // namespace dravel
