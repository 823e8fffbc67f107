// The town portal: a function key carries the hero to the nearest teleporter it has opened and
// remembers the cell it stood on; an extra row of the game's teleporter list, drawn by the game
// module from the shared cells, carries it back. Shift with the key removes the portal. The portal is
// kept beside each save in a one-line file bound to the hero. With the switch value "survey" it tours
// every teleporter instead and logs the cell reached at each.
#pragma once

#include "addons/frame/add_on_frame.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace dravel {

struct HostEvent;

class TownPortal {
  public:
    struct Options {
        bool trace = false;
        bool survey = false;
        int key = 0x76; // a Windows virtual key
        std::string language;
        std::string save_dir;
    };
    struct Place {
        int32_t x = 0;
        int32_t y = 0;
        uint32_t layer = 0;
        bool operator==(const Place&) const = default;
    };

    static constexpr int64_t arrival_wait_ns = 10'000'000'000;
    static constexpr uint32_t survey_interval = 300;

    TownPortal(AddOnLog log, Options options);

    // Window thread: the portal key's events (swallowed, true) and Shift.
    bool input(const HostEvent& event);
    // Guest thread, from the game's CreateFileA: a save written stores the portal beside it, a save
    // read is loaded when the next hero arrives.
    void file_opened(const std::string& path, bool written);
    // Guest thread, at every present.
    void present(Control& control);
    void note(std::string_view text) { state_.note(text); }

    void use_clock(AddOnClock clock) { clock_ = clock; }
    bool disabled() const { return state_.disabled; }
    bool portal_set() const { return portal_set_; }
    const Place& portal() const { return portal_; }

    // The one line of a .portal file, and its reader: false for anything that is not such a line.
    static std::string portal_line(uint32_t a, uint32_t b, const Place& place);
    static bool parse_portal(const std::string& text, uint32_t& a, uint32_t& b, Place& place);
    // The row's label for the LANGUAGE setting, one byte a character.
    static std::string label_for(const std::string& language);

  private:
    void tick(Control& control);
    void set_row(Control& control);
    void cast(Control& control, uint32_t hero);
    void back(Control& control, uint32_t hero);
    Place cell(Control& control, uint32_t hero);
    void arrival(const Place& place);
    void survey(Control& control, uint32_t hero);
    void store(const std::string& slot);
    void load(const std::string& slot);
    std::string portal_path(const std::string& slot) const;

    AddOnState state_;
    Options options_;
    std::atomic<int> request_{0}; // 0 none, 1 cast, 2 remove
    bool shift_held_ = false;     // window thread only
    bool portal_set_ = false;
    Place portal_;
    uint32_t cell_block_ = 0; // 64 bytes of guest heap
    uint32_t label_block_ = 0;
    uint32_t teleport_block_ = 0; // 172 bytes
    uint32_t hero_ = 0;
    uint32_t hero_id_ = 0;
    uint32_t identity_a_ = 0;
    uint32_t identity_b_ = 0;
    bool row_shown_ = false;
    std::string current_slot_;
    std::string slot_to_load_;
    Place arrival_target_;
    bool waiting_ = false;
    int64_t arrival_deadline_ = 0;
    int survey_row_ = -1;
    uint32_t survey_countdown_ = 0;
    AddOnClock clock_ = steady_nanoseconds;
};

// Hands the teleport block to a new teleport object at the hero: the destination cell in world units,
// the hero's position as the game's floats and words.
void teleport_effects(Control& control, uint32_t hero, const TownPortal::Place& destination, uint32_t block);

} // namespace dravel
