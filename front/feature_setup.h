// The part of start-up that comes once the window and GDI emulation and DirectDraw exist: the
// switches and HD options that configure DirectDraw, the window host and the add-ons made then, the
// menu pictures and the textures, in their order, with each line the configuration decided logged
// once, at its step. Everything the configuration says from here on is said here.
#pragma once

#include "front/log_sink.h"
#include "runtime/settings/startup_config.h"

#include <cstdint>
#include <functional>
#include <string>

namespace dravel {

struct AddOns;

class DirectDraw;
class Menu;
class WindowHost;

struct FeatureSetup {
    const StartupConfig& config;
    DirectDraw& ddraw;
    Menu& menu;
    WindowHost* host; // none in the strict start
    AddOns& add_ons;
    LogFunction log;
    uint32_t inset_word; // the game module's, for HD mode
    // The host file of one of the game's files: as the game reads it, through the profile, or with
    // `overlay` false as the installation holds it.
    std::function<std::string(const std::string& name, bool overlay)> game_file;
};

// The frame counter, automatic pick-up, controller play, DirectDraw's flags and HD wiring, the
// window host's smallest display size (the HD size in HD mode) and high-density flag, the menu
// pictures shared by DirectDraw and the Menu, the texture pack and the texture dump.
void configure_features(const FeatureSetup& setup);

} // namespace dravel
