/*
 * Hands the configuration to DirectDraw once, then keeps the game's cells and the frame rate in
 * step with it at each present. The hook owns its PresentContext and remembers between presents
 * whether a network game was running. The add-ons go first, then the mode cells and the frame
 * rate, and last the capture requests, which need an evidence folder and a window host.
 */
#include "front/graphics_setup.h"

#include "front/add_ons.h"
#include "runtime/cpu/control.h"

#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "runtime/guest_map.h"
#include "runtime/memory/memory.h"
#include "runtime/settings/resolution.h"
#include "user/core/menu.h"

namespace dravel {

namespace {

bool network_play(const Memory& memory) {
    // Only the lowest byte of the four loaded counts: 0x100 gives false, 0x101 true.
    return (memory.load32(game::network_play_byte) & 0xFF) != 0;
}

} // namespace

void configure_direct_draw(DirectDraw& ddraw, const StartupConfig& config, Menu& menu, const LogFunction& log,
                           uint32_t inset_word) {
    ddraw.set_frame_cap(uint32_t(config.frame_limit));
    if (config.no_vblank_wait) ddraw.no_wait_retrace = true;
    if (config.resolution.enabled) {
        ddraw.hd_width = uint32_t(config.resolution.width);
        ddraw.hd_height = uint32_t(config.resolution.height);
        ddraw.inset_word = inset_word;
        ddraw.inset_callback = [&menu](bool on, const InsetView& view) {
            menu.inset_on = on;
            menu.inset = view;
        };
        if (config.inset_trace) ddraw.inset_trace = log;
    }
    // A scale of 1 or less, 0 included, becomes 1; 2 stays 2.
    ddraw.render_scale = config.render_scale > 1 ? config.render_scale : 1;
}

std::function<void(uint32_t)> present_hook(PresentContext context) {
    return [context, network = false](uint32_t window) mutable {
        if (context.add_ons) present_add_ons(*context.add_ons, active_control());
        Memory& memory = context.memory;
        const StartupConfig& config = context.config;
        // Mode 0 leaves the cell untouched; another mode is written anew at each present, so the
        // cell holds 0 during a network game and the mode returns after it.
        if (config.quest_rune_mode)
            memory.store32(game::quest_rune_mode_cell, network_play(memory) ? 0 : config.quest_rune_mode);
        if (config.fix_bugs_mode)
            memory.store32(game::fix_bugs_mode_cell, network_play(memory) ? 0 : config.fix_bugs_mode);
        // At 60 both rates are equal and nothing needs switching. With 144, the first present that
        // finds a network game sets 60, later ones change nothing, and the first after the game
        // sets 144 again.
        if (config.frame_limit != 60) {
            const bool now = network_play(memory);
            if (now != network) {
                network = now;
                const int32_t rate = network ? 60 : config.frame_limit;
                apply_fps_limit(memory, config.resolution, rate);
                context.ddraw.set_frame_cap(uint32_t(rate));
                context.log(std::string("FPS_LIMIT_NETWORK ") + (network ? "on" : "off") +
                            " fps=" + std::to_string(rate));
            }
        }
        if (context.evidence.empty() || !context.host) return;
        FirstFrames& frames = context.frames;
        const auto capture = [&](bool& captured, const char* name) {
            // The flag lives in FirstFrames, beyond this present, so each picture is requested
            // once.
            captured = true;
            context.host->capture_next(window, context.evidence + "/" + name, true);
            context.log(std::string("CAPTURE_REQUEST ") + name + " source=SDL_drawable_before_swap");
        };
        if (!frames.present_captured) capture(frames.present_captured, "native-first-present.bmp");
        if (frames.direct3d_draw_seen && !frames.direct3d_captured)
            capture(frames.direct3d_captured, "native-first-3d.bmp");
        if (frames.gdi_blit_seen && !frames.gdi_captured)
            capture(frames.gdi_captured, "native-first-gdi.bmp");
    };
}

} // namespace dravel
