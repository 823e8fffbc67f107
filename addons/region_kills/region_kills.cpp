/*
 * Carries the game's region counters across saves in a small text file named after the save slot.
 * Frames drive present and tick, which calls apply once for each newly seen hero; file opens drive
 * file_opened, which leads to store for a written save and leaves a slot name in slot_to_load_ for
 * a read one. apply merges the live table with the parsed file through restore and writes the
 * result back into guest memory. The save must be opened before the hero is first seen, since tick
 * uses up the slot name at that moment. A file counts only if both of its identity words match the
 * hero's.
 */
#include "addons/region_kills/region_kills.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace dravel {

namespace {

const Signature cdecl0 = cdecl_call(0);

namespace regions = game::regions;

// The index is not checked here; the callers pass indices below regions::rows, taken from the loop
// in read_table.
constexpr uint32_t row_address(uint32_t index) {
    return regions::table + regions::row_bytes * index;
}

} // namespace

// A total of zero marks a row as unused, so the result can be shorter than the table and each row
// has to carry its own index. Region and flag are taken from the low byte of their words, and a
// flag byte such as 5 comes out as 1.
std::vector<RegionKills::Row> read_table(const Memory& memory) {
    std::vector<RegionKills::Row> rows;
    for (uint32_t i = 0; i < regions::rows; ++i) {
        const uint32_t row = row_address(i);
        const uint32_t total = memory.load32(row + regions::total);
        if (total == 0) continue;
        rows.push_back({i, memory.load32(row + regions::region) & 0xFF, total,
                        memory.load32(row + regions::count),
                        (memory.load32(row + regions::flag) & 0xFF) != 0 ? 1u : 0u});
    }
    return rows;
}

std::string describe(const std::vector<RegionKills::Row>& rows) {
    std::string text;
    for (const RegionKills::Row& row : rows)
        text += ' ' + std::to_string(row.region) + "=" + std::to_string(row.count) + "/" +
                std::to_string(row.total) + (row.flag == 1 ? "*" : "");
    return text;
}

RegionKills::RegionKills(AddOnLog log, Options options) : options_(std::move(options)) {
    state_.log = std::move(log);
    // Read from options_, because the parameter has already been moved from.
    state_.trace = options_.trace;
    state_.name = "REGION_KILLS";
}

// The header line ends with the number of rows, which lets parse notice a file that lost its last
// ones. The field order here must stay the one parse reads.
std::string RegionKills::format(uint32_t a, uint32_t b, const std::vector<Row>& rows) {
    std::string text = "REGION_KILLS 1 " + std::to_string(a) + " " + std::to_string(b) + " " +
                       std::to_string(rows.size()) + "\n";
    for (const Row& row : rows)
        text += std::to_string(row.index) + " " + std::to_string(row.region) + " " +
                std::to_string(row.total) + " " + std::to_string(row.count) + " " + std::to_string(row.flag) +
                "\n";
    return text;
}

// On a refusal a and b may already be overwritten, while rows changes only on success. Text after
// the last announced row is ignored.
bool RegionKills::parse(const std::string& text, uint32_t& a, uint32_t& b, std::vector<Row>& rows) {
    std::istringstream in(text);
    std::string word;
    int version = 0;
    // Numbers are read wide, so that a sign or a value past 32 bits is no number.
    auto read_u32 = [&in](uint32_t& out) {
        int64_t value = 0;
        if (!(in >> value) || value < 0 || value > int64_t(UINT32_MAX)) return false;
        out = uint32_t(value);
        return true;
    };
    int64_t count = 0;
    if (!(in >> word >> version) || !read_u32(a) || !read_u32(b) || !(in >> count)) return false;
    // The count is bounded before the vector is sized, so a damaged header cannot ask for a huge
    // allocation.
    if (word != "REGION_KILLS" || version != 1 || count < 0 || count > int64_t(regions::rows)) return false;
    std::vector<Row> read(static_cast<size_t>(count));
    for (Row& row : read) {
        if (!read_u32(row.index) || !read_u32(row.region) || !read_u32(row.total) || !read_u32(row.count) ||
            !read_u32(row.flag))
            return false;
        if (row.index >= regions::rows || row.flag > 1) return false;
    }
    rows = std::move(read);
    return true;
}

// The result has the rows of current in their order; saved rows without a partner are dropped, and
// of duplicates the first one counts.
std::vector<RegionKills::Row> RegionKills::restore(const std::vector<Row>& current,
                                                   const std::vector<Row>& saved) {
    std::vector<Row> rows = current;
    for (Row& row : rows) {
        auto same = std::find_if(saved.begin(), saved.end(), [&](const Row& s) {
            return s.index == row.index && s.region == row.region && s.total == row.total;
        });
        if (same != saved.end()) {
            // A saved count of 40 for a total of 12 becomes 12.
            row.count = std::min(row.total, same->count);
            row.flag = same->flag;
        } else {
            // Starting over means a full counter and a cleared flag, even if the live row was
            // flagged.
            row.count = row.total;
            row.flag = 0;
        }
    }
    return rows;
}

void RegionKills::present(Control& control) {
    present_frame(state_, control, [&] { tick(control); });
}

void RegionKills::tick(Control& control) {
    Memory& memory = *control.memory;
    if (network_game(memory)) {
        note("network game");
        // A slot noted before or during a network game must not reach the next single-player hero.
        slot_to_load_.clear();
        return;
    }
    const uint32_t hero = find_hero(control);
    if (hero == 0) {
        // The slot name is kept here, so it survives the frames between the file open and the
        // hero's arrival.
        note("no hero");
        return;
    }
    const uint32_t id = memory.load32(hero + game::object::id);
    // Address and id are both compared, so a new hero placed at the old address is still noticed.
    if (hero == hero_ && id == hero_id_) return;
    hero_ = hero;
    hero_id_ = id;
    identity_a_ = memory.load32(hero + game::hero::identity_first);
    identity_b_ = memory.load32(hero + game::hero::identity_second);
    current_slot_ = slot_to_load_;
    slot_to_load_.clear();
    apply(control);
}

void RegionKills::apply(Control& control) {
    // Runs before read_table, so that the merge works on the table as this guest call leaves it.
    control.invoke(regions::prepare, cdecl0, {});
    Memory& memory = *control.memory;
    const std::vector<Row> current = read_table(memory);
    // Stays empty for a new game, a missing or unreadable file and another hero's file alike;
    // restore then starts every row over.
    std::vector<Row> saved;
    std::string source = "new game";
    if (!current_slot_.empty()) {
        const std::string path = save_folder_file(options_.save_dir, current_slot_ + ".regionkills");
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            source = current_slot_ + " has no counts";
        } else {
            std::ostringstream text;
            text << in.rdbuf();
            uint32_t a = 0, b = 0;
            std::vector<Row> rows;
            if (!parse(text.str(), a, b, rows)) {
                source = current_slot_ + " unreadable";
                state_.log("REGION_KILLS ignored " + path + ": not a counts file");
            } else if (a == identity_a_ && b == identity_b_) {
                saved = std::move(rows);
                source = current_slot_;
            } else {
                source = current_slot_ + " counts of another hero";
            }
        }
    }
    const std::vector<Row> rows = restore(current, saved);
    for (const Row& row : rows) {
        memory.store32(row_address(row.index) + regions::count, row.count);
        const uint32_t flag_word = row_address(row.index) + regions::flag;
        // Only the low byte is replaced: 0x12340001 with a flag of 0 becomes 0x12340000.
        memory.store32(flag_word, (memory.load32(flag_word) & ~0xFFu) | row.flag);
    }
    if (saved.empty())
        note("started over (" + source + ")" + describe(rows));
    else
        state_.log("REGION_KILLS loaded " + source + describe(rows));
}

void RegionKills::file_opened(const std::string& path, bool written) {
    save_opened(path, written, slot_to_load_, [this](const std::string& slot) { store(slot); });
}

void RegionKills::store(const std::string& slot) {
    // A zero hero_ means that tick has not yet met a hero, so there is no identity to write.
    if (state_.disabled || options_.save_dir.empty() || hero_ == 0) return;
    try {
        Control& control = active_control();
        const Memory& memory = *control.memory;
        if (network_game(memory)) return;
        try {
            // Both words are loaded before either member changes, so a fault at the second load
            // cannot leave a mixed pair.
            const uint32_t a = memory.load32(hero_ + game::hero::identity_first);
            const uint32_t b = memory.load32(hero_ + game::hero::identity_second);
            identity_a_ = a;
            identity_b_ = b;
        } catch (const GuestFault&) {
            // The hero has gone: the words remembered at its arrival stand.
        }
        const std::vector<Row> rows = read_table(memory);
        const std::string path = save_folder_file(options_.save_dir, slot + ".regionkills");
        // A failed write is only logged and the add-on stays active; an exception, in contrast,
        // disables it below.
        if (!replace_beside_save(path, format(identity_a_, identity_b_, rows))) {
            state_.log("REGION_KILLS could not write " + path);
            return;
        }
        current_slot_ = slot;
        note("saved " + slot + describe(rows));
    } catch (const std::exception& failure) {
        state_.disable(failure);
    }
}

} // namespace dravel
