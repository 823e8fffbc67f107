/*
 * Turns key presses and picks of an extra list row into teleports made through the game's own
 * functions. input only leaves a number in request_; tick, run through present, takes it and does
 * the work on guest memory. A tick settles which hero is current, reading its portal file if a
 * save was opened for reading, then checks a pending arrival, then serves a picked row, then the
 * key, and last publishes the row state in the shared cells. cast, back, store and load share
 * portal_ and portal_set_, and two heap blocks serve as scratch for the game calls.
 */
#include "addons/town_portal/town_portal.h"

#include "host/input/host_event.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/x87/x87.h"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace dravel {

namespace {

// The number counts the values in the braces at each call; for a thiscall the object pointer is
// the first of them.
const Signature cdecl0 = cdecl_call(0);
const Signature cdecl2 = cdecl_call(2);
const Signature thiscall2 = thiscall(2);
const Signature thiscall4 = thiscall(4);
const Signature thiscall6 = thiscall(6);
const Signature thiscall2_st0 = thiscall_st0(2);

namespace portal = game::portal;
namespace hero_field = game::hero;

// The cell result is read from bytes 4 to 15 and the survey's travel message takes 16 to 47, so
// the two never overlap.
constexpr uint32_t cell_block_bytes = 64;
constexpr uint32_t teleport_block_bytes = 172;
constexpr int32_t key_shift = 16;
constexpr int32_t event_focus_lost = 6, event_key_down = 11, event_key_up = 12;

// The teleporter bits in table order, the survey's rows.
constexpr size_t teleporter_count = std::size(portal::teleporters);

// The float truncated toward zero; a value out of range (a damaged file's cell) saturates.
int32_t truncated(float value) {
    // Only a NaN differs from itself. It has to go first, as it would pass both range tests and
    // reach a cast that is undefined for it.
    if (!(value == value)) return 0;
    // The bound is 2^31 because the largest int32 has no exact float. The lower bound, -2^31, is
    // exact and itself valid, hence the strict comparison there.
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

void store_float(Memory& memory, uint32_t address, float value) {
    memory.store32(address, std::bit_cast<uint32_t>(value));
}

} // namespace

// Creates the object, finds it by id, builds the message in block and hands it over by a virtual
// call. Bytes 124 to 163 of block are a staging area: destination at 124, position words at 140,
// position floats at 152. The message itself starts at 0 and receives copies of the first two
// groups.
void teleport_effects(Control& control, uint32_t hero, const TownPortal::Place& destination, uint32_t block) {
    Memory& memory = *control.memory;
    const uint32_t world = memory.load32(game::world_pointer);
    const uint32_t id = guest_call(control, portal::create_object, thiscall6,
                                   {world, portal::teleport_kind, hero + hero_field::position, 0, 0, 0});
    if (id == 0) return;
    const uint32_t object = guest_call(control, game::pickup::object_by_id, thiscall2, {world, id});
    if (object == 0) return;
    const float factor = std::bit_cast<float>(portal::world_units_per_cell_bits);
    memory.store32(block + 124, 0);
    // The half aims at the middle of the cell: cell 10 becomes 10.5 times the factor, then loses
    // its fraction.
    memory.store32(block + 128, uint32_t(truncated((float(destination.x) + 0.5f) * factor)));
    memory.store32(block + 132, uint32_t(truncated((float(destination.y) + 0.5f) * factor)));
    memory.store32(block + 136, destination.layer & 0xFF);
    // The height comes back in an x87 register, so it is narrowed from the extended format through
    // double to float.
    const Result height_result =
        control.invoke(portal::ground_height, thiscall2_st0, {hero, hero + hero_field::position});
    const float height = float(x87_to_double({height_result.significand, height_result.sign_exponent}));
    store_float(memory, block + 152, float(int32_t(memory.load32(hero + hero_field::world_x))));
    store_float(memory, block + 156, float(int32_t(memory.load32(hero + hero_field::world_y))));
    store_float(memory, block + 160, height);
    // Needs the three floats at 152 in place; the three words at 140 are copied into the message
    // below.
    guest_call(control, portal::position_words, cdecl2, {block + 140, block + 152});
    // Clears the message head but stops short of 124, where the staged destination begins.
    for (uint32_t at = 0; at < 124; at += 4)
        memory.store32(block + at, 0);
    memory.store32(block + 0, portal::teleport_message_vtable);
    memory.store32(block + 4, 2);
    memory.store32(block + 8, memory.load32(hero + game::object::id));
    // Words 124 to 136 go to 16 to 28, and the next loop moves 140 to 148 to 32 to 40.
    for (uint32_t word = 0; word < 4; ++word)
        memory.store32(block + 16 + 4 * word, memory.load32(block + 124 + 4 * word));
    for (uint32_t word = 0; word < 3; ++word)
        memory.store32(block + 32 + 4 * word, memory.load32(block + 140 + 4 * word));
    store_float(memory, block + 44, 2.0f);
    // The object's first word is the address of its method table, so two loads reach the method.
    const uint32_t method = memory.load32(memory.load32(object) + portal::take_message_method);
    guest_call(control, method, thiscall2, {object, block});
}

TownPortal::TownPortal(AddOnLog log, Options options) : options_(std::move(options)) {
    state_.log = std::move(log);
    // Read from the member, since the parameter has already been moved from.
    state_.trace = options_.trace;
    state_.name = "TOWN_PORTAL";
}

bool TownPortal::input(const HostEvent& event) {
    if (event.kind == event_focus_lost) {
        // The release of Shift may go to another window once focus is lost; without this reset
        // Shift would seem held on return.
        shift_held_ = false;
        return false;
    }
    if (event.kind != event_key_down && event.kind != event_key_up) return false;
    // Shift is only watched, and returning false leaves it to the game.
    if (event.code == key_shift) {
        shift_held_ = event.kind == event_key_down;
        return false;
    }
    if (event.code != options_.key) return false;
    // A single number is kept, so a second press before the next tick replaces the first. A
    // key-down with a nonzero y and the key-up are swallowed without a request.
    if (event.kind == event_key_down && event.y == 0)
        request_.store(shift_held_ ? 2 : 1, std::memory_order_release);
    return true;
}

void TownPortal::file_opened(const std::string& path, bool written) {
    // A written save is stored at once. A save that is read only leaves its slot name, because
    // load must compare the file with a hero that is not there yet.
    save_opened(path, written, slot_to_load_, [this](const std::string& slot) { store(slot); });
}

void TownPortal::present(Control& control) {
    present_frame(state_, control, [&] { tick(control); });
}

void TownPortal::tick(Control& control) {
    Memory& memory = *control.memory;
    // Taken before the early returns below, so a press made in a network game or without a hero is
    // dropped and does not fire later.
    const int request = request_.exchange(0, std::memory_order_acq_rel);
    if (network_game(memory)) {
        set_row(control);
        if (request != 0) state_.log("TOWN_PORTAL refused: network game");
        return;
    }
    const uint32_t hero = find_hero(control);
    if (hero == 0) {
        note("no hero");
        return;
    }
    const uint32_t id = memory.load32(hero + game::object::id);
    // A change of either the address or the id counts as a new hero. The portal in memory is then
    // forgotten, and one comes back only from the file of a save opened for reading since the last
    // change.
    if (hero != hero_ || id != hero_id_) {
        hero_ = hero;
        hero_id_ = id;
        // load compares the file with these two words, so they must be read before it runs.
        identity_a_ = memory.load32(hero + hero_field::identity_first);
        identity_b_ = memory.load32(hero + hero_field::identity_second);
        portal_set_ = false;
        current_slot_.clear();
        if (!slot_to_load_.empty()) {
            current_slot_ = slot_to_load_;
            load(current_slot_);
        }
        slot_to_load_.clear();
        note("world " + std::to_string(hero) + " slot " + (current_slot_.empty() ? "-" : current_slot_));
    }
    // Refreshed on each tick because store runs from file_opened, outside tick, and writes
    // whatever these members hold.
    identity_a_ = memory.load32(hero + hero_field::identity_first);
    identity_b_ = memory.load32(hero + hero_field::identity_second);
    // Allocated once, when the first hero is seen, and before cell, cast or survey can use the
    // blocks.
    if (cell_block_ == 0) {
        cell_block_ = control.heap->allocate(cell_block_bytes);
        teleport_block_ = control.heap->allocate(teleport_block_bytes);
    }
    // The survey replaces the normal work: arrivals, the row and key requests are not handled.
    if (options_.survey) {
        survey(control, hero);
        return;
    }
    if (waiting_) {
        const Place here = cell(control, hero);
        const int64_t dx = int64_t(here.x) - arrival_target_.x, dy = int64_t(here.y) - arrival_target_.y;
        // Within three cells counts as arrived: an offset of (2,2) gives 8 and passes, (3,1) gives
        // 10 and does not. The layer must match as well. The subtraction is done in 64 bits
        // because two int32 values can differ by more than an int32 holds.
        if (dx * dx + dy * dy <= 9 && here.layer == arrival_target_.layer) {
            note("arrived");
            waiting_ = false;
        } else if (clock_() >= arrival_deadline_) {
            note("no arrival seen");
            waiting_ = false;
        }
    }
    if (memory.load32(game::shared::portal_row_picked) != 0) {
        // Cleared even when the pick is not acted on, so a pick made during a wait is not served
        // later.
        memory.store32(game::shared::portal_row_picked, 0);
        if (portal_set_ && !waiting_) back(control, hero);
    }
    // back has set waiting_ if it ran just above, so one tick starts at most one teleport. A
    // request taken during a wait is lost, removal included.
    if (!waiting_) {
        if (request == 2) {
            // Only the state in memory changes here; the file of a slot goes when store next runs
            // for that slot.
            portal_set_ = false;
            state_.log("TOWN_PORTAL removed");
        } else if (request == 1) {
            cast(control, hero);
        }
    }
    // Last, so that the shared cells reflect what this tick changed.
    set_row(control);
}

void TownPortal::set_row(Control& control) {
    Memory& memory = *control.memory;
    const bool network = network_game(memory);
    const bool show = portal_set_ && !network;
    // The label is built the first time the row is shown and kept, so the shared label cell holds
    // 0 until then.
    if (show && label_block_ == 0) {
        const std::string label = label_for(options_.language);
        const uint32_t length = uint32_t(label.size());
        // Sixteen bytes of header, two per character and two for the terminator. "Your portal" has
        // 11 characters: 40 bytes, text at 16, end pointers at 38.
        const uint32_t block = control.heap->allocate(2 * length + 18);
        memory.store32(block + 0, block + 16);
        memory.store32(block + 4, block + 16 + 2 * length);
        memory.store32(block + 8, block + 16 + 2 * length);
        // The loop writes through a host pointer instead of store32, so the whole range,
        // terminator included, is checked for writing first.
        memory.check_slow(block + 16, 2 * length + 2, page_write);
        uint8_t* text = memory.host(block + 16);
        for (uint32_t i = 0; i <= length; ++i) {
            // A zero high byte turns each Latin-1 character into its 16-bit code, F3 into 00F3;
            // the extra round at i == length writes the terminator.
            const uint8_t unit = i < length ? uint8_t(label[i]) : 0;
            text[2 * i] = unit;
            text[2 * i + 1] = 0;
        }
        label_block_ = block;
    }
    memory.store32(game::shared::portal_row_label, label_block_);
    memory.store32(game::shared::portal_row_shown, show ? 1 : 0);
    memory.store32(game::shared::portal_single_player, network ? 0 : 1);
    if (show != row_shown_) {
        row_shown_ = show;
        note(show ? "row shown" : "row hidden");
    }
}

std::string TownPortal::label_for(const std::string& language) {
    // A string shorter than two characters yields what it has and falls through to English, as
    // does mixed case such as "Pl".
    const std::string first = language.substr(0, 2);
    // The hex escape ends at j only because j is no hex digit; a letter from a to f there would be
    // absorbed into it.
    if (first == "PL" || first == "pl") return "Tw\xF3j portal";
    if (first == "DE" || first == "de") return "Dein Portal";
    return "Your portal";
}

// The game function writes its result into cell_block_, which must be allocated. The values are
// copied out, so a later call does not disturb a Place already returned.
TownPortal::Place TownPortal::cell(Control& control, uint32_t hero) {
    guest_call(control, game::cell_of_position, thiscall2, {cell_block_, hero + hero_field::position});
    const Memory& memory = *control.memory;
    return {int32_t(memory.load32(cell_block_ + 4)), int32_t(memory.load32(cell_block_ + 8)),
            memory.load32(cell_block_ + 12) & 0xFF};
}

// Starts the wait that tick ends, either on reaching the target or once the deadline passes.
void TownPortal::arrival(const Place& place) {
    arrival_target_ = place;
    waiting_ = true;
    arrival_deadline_ = clock_() + arrival_wait_ns;
}

// Refuses a dead hero or an empty mask before changing anything. A cast with a portal already set
// replaces it.
void TownPortal::cast(Control& control, uint32_t hero) {
    Memory& memory = *control.memory;
    if (int32_t(memory.load32(hero + hero_field::life)) < 1) {
        state_.log("TOWN_PORTAL refused: the hero is dead");
        return;
    }
    const Place here = cell(control, hero);
    const uint32_t mask = memory.load32(hero + hero_field::teleporter_mask);
    const portal::Teleporter* nearest = nullptr;
    int64_t best = 0;
    for (const portal::Teleporter& row : portal::teleporters) {
        if (!((mask >> row.bit) & 1)) continue;
        const int64_t dx = int64_t(row.x) - here.x, dy = int64_t(row.y) - here.y;
        const int64_t distance = dx * dx + dy * dy;
        // The strict comparison keeps the earlier row on a tie. From (10,10), a row at (13,14)
        // scores 25 and beats one at (10,16) with 36; the layer plays no part.
        if (!nearest || distance < best) nearest = &row, best = distance;
    }
    if (!nearest) {
        state_.log("TOWN_PORTAL refused: no teleporter opened yet (mask " + std::to_string(mask) + ")");
        return;
    }
    const Place destination{nearest->x, nearest->y, 0};
    arrival(destination);
    teleport_effects(control, hero, destination, teleport_block_);
    // here was read before the teleport began, so it is the cell the hero left.
    portal_ = here;
    portal_set_ = true;
    state_.log("TOWN_PORTAL cast cell=" + std::to_string(here.x) + "," + std::to_string(here.y) +
               " layer=" + std::to_string(here.layer) + " teleporter=" + std::to_string(nearest->bit) +
               " opened=" + std::to_string(mask));
}

void TownPortal::back(Control& control, uint32_t hero) {
    arrival(portal_);
    teleport_effects(control, hero, portal_, teleport_block_);
    state_.log("TOWN_PORTAL back cell=" + std::to_string(portal_.x) + "," + std::to_string(portal_.y) +
               " layer=" + std::to_string(portal_.layer));
    // Clearing the flag makes each portal good for one return; portal_ keeps its value, which
    // counts only while the flag is set.
    portal_set_ = false;
}

void TownPortal::survey(Control& control, uint32_t hero) {
    // Starts at 0, so the first call runs at once; after a travel the body runs again on the 300th
    // call.
    if (survey_countdown_ != 0) {
        if (--survey_countdown_ != 0) return;
    }
    Memory& memory = *control.memory;
    const Place here = cell(control, hero);
    const int row = survey_row_ >= 0 && survey_row_ < int(teleporter_count)
                        ? int(portal::teleporters[size_t(survey_row_)].bit)
                        : -1;
    state_.log("TOWN_PORTAL_SURVEY row=" + std::to_string(row) + " cell=" + std::to_string(here.x) + "," +
               std::to_string(here.y) + " layer=" + std::to_string(here.layer) +
               " position=" + std::to_string(memory.load32(hero + hero_field::position) & 0xFFFF) + ":" +
               std::to_string(int32_t(memory.load32(hero + hero_field::world_x))) + "," +
               std::to_string(int32_t(memory.load32(hero + hero_field::world_y))) + ":" +
               std::to_string(memory.load32(hero + hero_field::position_byte) & 0xFF));
    // The row logged above is the one reached since the last step. It starts at -1, the hero's
    // starting cell, and the increment selects the next destination.
    const int old = survey_row_++;
    // The count is cast to int because -1 compared with an unsigned value would become huge and
    // end the tour at once.
    if (old < int(teleporter_count) - 1) {
        memory.store32(hero + hero_field::teleporter_mask, portal::all_teleporters);
        // Sixteen bytes in, clear of the cell result at the start of the block.
        const uint32_t message = cell_block_ + 16;
        for (uint32_t at = 0; at < 32; at += 4)
            memory.store32(message + at, 0);
        memory.store32(message + 0, portal::travel_message_vtable);
        memory.store32(message + 4, portal::travel_message_kind);
        memory.store32(message + 8, portal::teleporters[size_t(survey_row_)].bit);
        const uint32_t receiver = guest_call(control, portal::travel_receiver, cdecl0, {});
        guest_call(control, portal::travel_send, thiscall4, {receiver, message, 2, 0});
        survey_countdown_ = survey_interval;
    } else {
        if (survey_row_ == int(teleporter_count)) state_.log("TOWN_PORTAL_SURVEY done");
        // Counting this down takes 2^32 - 1 further calls, which in practice ends the tour.
        survey_countdown_ = 0xFFFFFFFF;
    }
}

std::string TownPortal::portal_path(const std::string& slot) const {
    return save_folder_file(options_.save_dir, slot + ".portal");
}

// Field order must match parse_portal, which also checks the 1 as the version. Identities 7 and 9
// with cell 120,-4 on layer 0 give "TOWN_PORTAL 1 7 9 120 -4 0".
std::string TownPortal::portal_line(uint32_t a, uint32_t b, const Place& place) {
    return "TOWN_PORTAL 1 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(place.x) +
           " " + std::to_string(place.y) + " " + std::to_string(place.layer) + "\n";
}

bool TownPortal::parse_portal(const std::string& text, uint32_t& a, uint32_t& b, Place& place) {
    std::istringstream in(text);
    std::string word;
    int version = 0;
    // Unsigned fields are read wide, so that a sign or a value out of range is no field.
    int64_t fields[5];
    if (!(in >> word >> version)) return false;
    for (int64_t& field : fields)
        if (!(in >> field)) return false;
    if (word != "TOWN_PORTAL" || version != 1) return false;
    // Read directly as unsigned, "-1" would wrap to 4294967295; here it is rejected, while a cell
    // coordinate of -1 passes.
    auto fits_u32 = [](int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); };
    auto fits_i32 = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (!fits_u32(fields[0]) || !fits_u32(fields[1]) || !fits_i32(fields[2]) || !fits_i32(fields[3]) ||
        !fits_u32(fields[4]))
        return false;
    // The outputs are assigned only after every check, so a failure leaves the caller's values
    // alone.
    a = uint32_t(fields[0]);
    b = uint32_t(fields[1]);
    place = {int32_t(fields[2]), int32_t(fields[3]), uint32_t(fields[4])};
    return true;
}

void TownPortal::store(const std::string& slot) {
    if (options_.save_dir.empty()) return;
    const std::string path = portal_path(slot);
    // Without a hero seen by tick the identity words mean nothing, so no portal is written.
    if (portal_set_ && hero_ != 0) {
        if (!replace_beside_save(path, portal_line(identity_a_, identity_b_, portal_))) {
            state_.log("TOWN_PORTAL could not write " + path);
            return;
        }
        current_slot_ = slot;
        note("saved " + slot + " with the portal");
    } else {
        std::error_code ignored;
        // Saving over a slot must drop the portal of its earlier save, or load would bring it
        // back. The error is ignored because often there is no file to remove.
        std::filesystem::remove(path, ignored);
        current_slot_ = slot;
        note("saved " + slot + " without a portal");
    }
}

void TownPortal::load(const std::string& slot) {
    portal_set_ = false;
    std::ifstream in(portal_path(slot));
    std::ostringstream text;
    if (in) text << in.rdbuf();
    uint32_t a = 0, b = 0;
    Place place;
    // A missing file and a malformed one are treated alike, as no portal.
    if (!in || !parse_portal(text.str(), a, b, place)) {
        note("loaded " + slot + ": no portal");
    } else if (a == identity_a_ && b == identity_b_) {
        portal_ = place;
        portal_set_ = true;
        state_.log("TOWN_PORTAL loaded " + slot + " cell=" + std::to_string(place.x) + "," +
                   std::to_string(place.y) + " layer=" + std::to_string(place.layer));
    } else {
        note("loaded " + slot + ": the portal belongs to another hero");
    }
}

} // namespace dravel
