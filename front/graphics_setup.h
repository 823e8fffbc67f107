// DirectDraw's part in the run: the settings start-up hands it, and the run's hook at every
// presented frame (the quest-rune and fix-bugs modes for the translated code, the frame limit that
// falls back to 60 while a network game runs, the first-frame captures; the gameplay add-ons take
// their turn first, once they exist).
#pragma once

#include "front/log_sink.h"
#include "front/run_hooks.h"
#include "runtime/settings/startup_config.h"

#include <cstdint>
#include <functional>
#include <string>

namespace dravel {

struct AddOns;

class DirectDraw;
class Memory;
class Menu;
class WindowHost;

// The frame cap, the no-wait flag, in HD mode the HD size, the inset word (the game module's, given),
// the inset callback (into the Menu) and the inset trace (into `log`), and the render scale. It logs
// nothing itself: the configuration's lines are the feature set-up's to log.
void configure_direct_draw(DirectDraw& ddraw, const StartupConfig& config, Menu& menu, const LogFunction& log,
                           uint32_t inset_word);

// What the hook needs; every reference outlives the run's guest threads.
struct PresentContext {
    Memory& memory;
    const StartupConfig& config;
    DirectDraw& ddraw;
    WindowHost* host;
    std::string evidence; // the evidence folder, empty for none
    LogFunction log;
    FirstFrames& frames;
    AddOns* add_ons = nullptr; // their turns come first at each present
};

// The hook, given the presented window's id. It runs on the presenting guest thread.
std::function<void(uint32_t)> present_hook(PresentContext context);

} // namespace dravel
