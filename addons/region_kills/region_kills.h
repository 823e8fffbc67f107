// The region kill counters: the game keeps an enemy counter for each of up to 32 regions in a table
// in guest memory; this add-on keeps them beside each save, written when the game writes the save and
// put back when a hero arrives after the game read one. Without stored counters every counter starts
// over at its row's starting count.
#pragma once

#include "addons/frame/add_on_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

class RegionKills {
  public:
    struct Options {
        bool trace = false;
        std::string save_dir;
    };
    struct Row {
        uint32_t index = 0; // 0..31, the row's place in the table
        uint32_t region = 0;
        uint32_t total = 0;
        uint32_t count = 0;
        uint32_t flag = 0; // 0 or 1
        bool operator==(const Row&) const = default;
    };

    RegionKills(AddOnLog log, Options options);

    void present(Control& control);
    // Guest thread, from the game's CreateFileA.
    void file_opened(const std::string& path, bool written);
    void note(std::string_view text) { state_.note(text); }
    bool disabled() const { return state_.disabled; }

    static std::string format(uint32_t a, uint32_t b, const std::vector<Row>& rows);
    static bool parse(const std::string& text, uint32_t& a, uint32_t& b, std::vector<Row>& rows);
    static std::vector<Row> restore(const std::vector<Row>& current, const std::vector<Row>& saved);

  private:
    void tick(Control& control);
    void apply(Control& control);
    void store(const std::string& slot);

    AddOnState state_;
    Options options_;
    uint32_t hero_ = 0;
    uint32_t hero_id_ = 0;
    uint32_t identity_a_ = 0;
    uint32_t identity_b_ = 0;
    std::string current_slot_;
    std::string slot_to_load_;
};

// The used rows of the game's table, in table order.
std::vector<RegionKills::Row> read_table(const Memory& memory);
// " region=count/total" for each row, "*" behind a flagged one.
std::string describe(const std::vector<RegionKills::Row>& rows);

} // namespace dravel
