/*
 * Finds the points a gamepad can jump between by walking the game's interface objects in guest
 * memory. GamepadUi::read looks at what is open in a fixed order (message box, front menus, game
 * menu, dialog with answers, open windows), and the first that applies fills the UiView. Objects
 * are told apart by the class names in their run-time type records, cached by vtable; collect then
 * walks each tree and hands usable controls to add, which maps them through the inset and drops
 * near duplicates. Guest words may hold anything, so addresses, counts and sizes are
 * range-checked, and a failed check mostly means nothing is there. The stop index and the kept
 * parent offsets are shared state that belongs to one read.
 */
#include "addons/gamepad/game_ui.h"

#include "addons/frame/game_objects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace dravel {

namespace ui = game::ui;

namespace {

bool readable_byte(const Memory& memory, uint32_t address) {
    return memory.permissions(address) & page_read;
}

// Probes only the first and last byte of the span. The sum is done in 64 bits so that a span
// running past the top of the 32-bit address space is refused instead of wrapping round to low
// addresses.
bool readable(const Memory& memory, uint32_t address, uint32_t length) {
    if (address < guest_lowest_address || length == 0) return false;
    const uint64_t last = uint64_t(address) + length - 1;
    if (last > 0xFFFFFFFFu) return false;
    return readable_byte(memory, address) && readable_byte(memory, uint32_t(last));
}

// Gives 0 for an address that cannot be read, so a caller cannot tell that from a stored 0; both
// are taken as no object, no flags or no entries. The upper bound keeps address + 3 from wrapping.
uint32_t peek(const Memory& memory, uint32_t address) {
    if (address < guest_lowest_address || address > 0xFFFFFFFBu) return 0;
    if (!readable_byte(memory, address) || !readable_byte(memory, address + 3)) return 0;
    return memory.load32(address);
}

bool in_image(uint32_t address) {
    return address >= ui::image_begin && address < ui::image_end;
}

float guest_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// A guest float as a whole number: NaN and values out of range count as 0.
uint64_t whole(double value) {
    // The negated comparison catches NaN as well as negative values, and the upper limit is 2^64,
    // the first double that no longer fits the result.
    if (!(value >= 0) || value >= 18446744073709551616.0) return 0;
    return uint64_t(value);
}

// Sizes are packed as two signed 16-bit halves, width low and height high: 0x00140050 is 80 wide
// and 20 high. The sign is kept so that a half such as 0xFFFF becomes -1 and fails the callers'
// tests for less than 1.
int32_t low_half(uint32_t word) {
    return int16_t(word & 0xFFFF);
}
int32_t high_half(uint32_t word) {
    return int16_t(word >> 16);
}

// The guest addresses of the elements of the array whose begin and end words lie at address.
std::vector<uint32_t> items(const Memory& memory, uint32_t address, uint32_t stride, uint32_t max) {
    std::vector<uint32_t> result;
    const uint32_t begin = peek(memory, address), end = peek(memory, address + 4);
    // An array that is empty, uneven or longer than max is refused whole, not cut short. With a
    // stride of 24, begin 0x20000 and end 0x20030 give two elements. Because the length is a
    // multiple of the stride, the loop below lands exactly on end and cannot step over it.
    if (begin < guest_lowest_address || begin >= end || (end - begin) % stride != 0 ||
        (end - begin) / stride > max || !readable_byte(memory, begin) || !readable_byte(memory, end - 1))
        return result;
    for (uint32_t at = begin; at < end; at += stride)
        result.push_back(at);
    return result;
}

// The pointers of the array whose begin and end words lie at address.
std::vector<uint32_t> pointers(const Memory& memory, uint32_t address, uint32_t max) {
    std::vector<uint32_t> result = items(memory, address, 4, max);
    // The loads need no check of their own because items has probed both ends of the array. The
    // pointers that come out are unchecked and may be 0.
    for (uint32_t& element : result)
        element = memory.load32(element);
    return result;
}

// Cells two pixels wide: the points less than 1 away from a point lie in at most two of them an axis.
// A value's cell and the first and last cells that can hold a value less than 1 away from it, in the
// cells' whole-pixel terms: NaN counts as 0 and values beyond 2e9 as 2e9 (a value that far out is
// less than 1 away only from itself). Truncation corrected downwards: std::floor is a library call
// without SSE4.1.
struct Cells {
    int32_t cell, first, last;
};
// 4.25 has floor 4, which is even, so it gives cell 2 and the span 1 to 2. 3.5 has floor 3 and
// gives cell 1 and the span 1 to 2. -0.5 truncates to 0, is corrected to -1 and gives cell -1 and
// the span -1 to 0.
Cells cells(float value) {
    if (value != value) value = 0;
    value = std::clamp(value, -2e9f, 2e9f);
    const int32_t whole = int32_t(value);
    const int32_t floor = float(whole) > value ? whole - 1 : whole;
    const int32_t cell = floor >> 1;                     // rounds down
    if ((floor & 1) == 0) return {cell, cell - 1, cell}; // in [2c, 2c + 1): the span reaches into c - 1
    // In [2c + 1, 2c + 2): the span reaches into c + 1 unless the value is 2c + 1, where it ends there.
    return {cell, cell, float(floor) == value ? cell : cell + 1};
}

// The first base's type record of an object's class, 0 when a link fails; the base count and array
// through `bases` and `count` when asked.
uint32_t hierarchy_of(const Memory& memory, uint32_t vtable, uint32_t& count, uint32_t& bases) {
    // Follows the 32-bit MSVC type information: the word before the vtable leads to the object
    // locator, whose word at 16 leads to the class hierarchy, which has the base count at 8 and
    // the base array at 12. Both outputs are cleared first so that an early return leaves nothing
    // to loop over.
    count = bases = 0;
    if (vtable <= 0x10003 || !readable(memory, vtable - 4, 4)) return 0;
    const uint32_t locator = memory.load32(vtable - 4);
    if (!in_image(locator) || peek(memory, locator) != 0 || !readable(memory, locator + 16, 4)) return 0;
    const uint32_t hierarchy = memory.load32(locator + 16);
    if (!in_image(hierarchy)) return 0;
    // The cap bounds the callers' loops when the word is not a real count. A base array outside
    // the image sets the count to 0 while the hierarchy is still returned, so a non-zero result
    // does not promise any bases.
    count = std::min<uint32_t>(peek(memory, hierarchy + 8), 32);
    if (count != 0) bases = peek(memory, hierarchy + 12);
    if (!in_image(bases)) count = 0;
    return hierarchy;
}

// The name of base i of the array, empty when a link fails.
std::string base_name(const Memory& memory, uint32_t bases, uint32_t i) {
    const uint32_t descriptor = peek(memory, bases + 4 * i);
    if (!in_image(descriptor)) return {};
    const uint32_t type = peek(memory, descriptor);
    // The 48 bytes probed here cover all that the loop can read, since it stops after 47
    // characters or at the terminating zero.
    if (!in_image(type) || !readable(memory, type + 8, 48)) return {};
    std::string name;
    for (uint32_t at = type + 8; name.size() < 47; ++at) {
        uint8_t byte;
        memory.read(at, &byte, 1);
        if (byte == 0) break;
        name.push_back(char(byte));
    }
    return name;
}

struct ClassRow {
    const char* name;
    uint8_t kind;
};
// These rows are compared only with base 0, which is the object's own class, so a class derived
// from one of them does not get its kind. The whole decorated name has to match.
constexpr ClassRow classes[] = {
    {".?AVcUI_EscMenu@@", GamepadUi::Info::escape_menu},
    {".?AVcUI_MainMenu@@", GamepadUi::Info::main_menu},
    {".?AVcUI_Savegame@@", GamepadUi::Info::savegame},
    {".?AVcUI_Character@@", GamepadUi::Info::character},
    {".?AVcUI_BusyDlg@@", GamepadUi::Info::busy_dialog},
    {".?AVcUI_Tooltip@@", GamepadUi::Info::npc_dialog},
    {".?AVcUI_TabControl@@", GamepadUi::Info::tab_control},
};

// Division rounding up for a non-negative numerator, toward zero for a negative one; 0 for a 0 divisor.
int64_t divide_up(int64_t numerator, int64_t divisor) {
    if (divisor == 0) return 0;
    // For a positive divisor, truncation already rounds a negative numerator up: -7 / 2 gives -3,
    // while 7 / 2 goes through the line below as (7 + 1) / 2 = 4.
    if (numerator < 0) return numerator / divisor;
    return (numerator + divisor - 1) / divisor;
}

int64_t rounded(float value) {
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0f) return 0; // no picture point lies there
    return int64_t(std::llround(value));
}

// Steps the reader's parent walk takes at most.
constexpr int parent_levels = 8;
// The collect walk works at depths 0 to 8 and turns back at 9, which ends the recursion even if
// child arrays lead back to an ancestor.
constexpr int max_depth = 8;

} // namespace

GamepadUi::StopIndex::StopIndex() {
    // The append method does not test max_stops, so the index can hold more entries than that
    // limit.
    entries_.reserve(2 * max_stops);
    entries_.push_back({}); // entry 0 ends a chain
}

void GamepadUi::StopIndex::reset() {
    // The bucket heads are left stale. That is sound only because both insert and
    // insert_unless_near look at the bucket's bit in used_ before they read its head.
    std::fill(used_.begin(), used_.end(), 0);
    entries_.resize(1);
}

void GamepadUi::StopIndex::insert(UiPoint point, int32_t cx, int32_t cy) {
    const size_t at = bucket(cx, cy);
    uint64_t& word = used_[at / 64];
    const uint64_t bit = uint64_t(1) << (at % 64);
    // The new entry goes to the front of its bucket's chain and links to the old head, or to entry
    // 0 when the bucket's bit is still clear. Bucket 130, for example, has bit 2 of word 2.
    entries_.push_back({point.x, point.y, word & bit ? heads_[at] : 0});
    heads_[at] = uint32_t(entries_.size() - 1);
    word |= bit;
}

void GamepadUi::StopIndex::insert(UiPoint point) {
    insert(point, cells(point.x).cell, cells(point.y).cell);
}

bool GamepadUi::StopIndex::insert_unless_near(UiPoint point) {
    // A stop less than 1 away lies in (x - 1, x + 1), which the cells from first to last cover.
    const Cells x = cells(point.x), y = cells(point.y);
    // At most two cells an axis, so at most four buckets are searched. The distance test is strict
    // on both axes: stops exactly 1 apart are both kept.
    for (int32_t cy = y.first; cy <= y.last; ++cy)
        for (int32_t cx = x.first; cx <= x.last; ++cx) {
            const size_t at = bucket(cx, cy);
            if (!(used_[at / 64] >> (at % 64) & 1)) continue;
            // The chain may hold stops of cells folded onto this bucket: each is a stop, tested as it is.
            for (uint32_t i = heads_[at]; i != 0; i = entries_[i].next)
                if (std::fabs(entries_[i].x - point.x) < 1 && std::fabs(entries_[i].y - point.y) < 1)
                    return false;
        }
    // A stop is stored in its own cell alone, since the search above is what reaches into the
    // neighbours.
    insert(point, x.cell, y.cell);
    return true;
}

void GamepadUi::append(std::vector<UiPoint>& stops, UiPoint point) {
    // Adds the stop without looking for near ones, but still indexes it so that a control
    // collected later at the same place is dropped by add.
    stops.push_back(point);
    index_.insert(point);
}

const char* ui_kind_name(int32_t kind) {
    // The order has to follow the values of the UiView kinds, with open_windows last, because the
    // kind is used as the index and open_windows as its upper bound.
    static const char* const names[] = {"none", "message box", "game menu", "npc dialog", "menus", "windows"};
    return kind >= 0 && kind <= UiView::open_windows ? names[kind] : "?";
}

UiPoint GamepadUi::client(float x, float y) const {
    if (!inset_on) return {x, y};
    const int64_t rx = rounded(x), ry = rounded(y);
    if (inset.width < 1 || inset.height < 1) return {float(rx), float(ry)};
    // Moves a picture point into the inset box, rounding up to whole pixels. With source_x 240,
    // source_width 1440, width 720 and x 100, a point at 243 gives (3 * 720 + 1439) / 1440 = 2, so
    // 102. Only the horizontal axis has a source offset.
    const int64_t X = inset.x + divide_up((rx - inset.source_x) * inset.width, inset.source_width);
    const int64_t Y = inset.y + divide_up(ry * inset.height, inset.source_height);
    return {float(X), float(Y)};
}

void GamepadUi::set_inset(bool on, const InsetView& view) {
    inset_on = on;
    inset = view;
    if (trace)
        trace("inset " + std::string(on ? "on" : "off") + " source_x=" + std::to_string(view.source_x) + " " +
              std::to_string(view.source_width) + "x" + std::to_string(view.source_height) +
              " box=" + std::to_string(view.x) + "," + std::to_string(view.y) + "+" +
              std::to_string(view.width) + "x" + std::to_string(view.height));
}

// The object's first bytes are known to be readable. Sums in 64 bits: guest words are any values.
bool GamepadUi::position(const Memory& memory, uint32_t object, int64_t& x, int64_t& y) const {
    // An object's place is its own offset plus those of its parents: 10,20 inside 100,50 inside
    // 5,5 lies at 115,75. Parents beyond parent_levels are left out of the sum, while an
    // unreadable one makes the result false.
    x = int32_t(memory.load32(object + ui::x));
    y = int32_t(memory.load32(object + ui::y));
    const uint32_t first = memory.load32(object + ui::parent);
    if (first == 0) return true;
    // Siblings share their parents' offsets: the last parent's sum is kept for the read.
    if (!parents_.kept || first != parents_.first) {
        // The kept flag is carried over from the old value. While it is false, as it is outside a
        // read, the test above fails each time and the parents are walked afresh, so stale offsets
        // cannot be used.
        parents_ = {first, 0, 0, true, parents_.kept};
        uint32_t parent = first;
        for (int level = 0; parent != 0 && level < parent_levels; ++level) {
            if (!readable(memory, parent, ui::extent)) {
                parents_.ok = false;
                break;
            }
            parents_.x += int32_t(memory.load32(parent + ui::x));
            parents_.y += int32_t(memory.load32(parent + ui::y));
            parent = memory.load32(parent + ui::parent);
        }
    }
    x += parents_.x, y += parents_.y;
    return parents_.ok;
}

bool GamepadUi::rect(const Memory& memory, uint32_t object, UiRect& out) const {
    if (!readable(memory, object, ui::extent)) return false;
    const uint32_t size = memory.load32(object + ui::size);
    const int32_t width = low_half(size), height = high_half(size);
    // Rejects words that cannot be a real size before any position is worked out, which also keeps
    // zero-sized controls from becoming stops.
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return false;
    int64_t x, y;
    if (!position(memory, object, x, y)) return false;
    // Both corners are mapped on their own instead of scaling the size, so the edges follow the
    // same rounding as any other point.
    const UiPoint top_left = client(float(x), float(y));
    const UiPoint bottom_right = client(float(x) + float(width), float(y) + float(height));
    out = {top_left.x, top_left.y, bottom_right.x, bottom_right.y};
    return true;
}

bool GamepadUi::shown(const Memory& memory, uint32_t object) const {
    // Tests only the object's own flag. A hidden parent does not count here; collect gets that
    // effect by not going below an object that is not shown.
    return object != 0 && readable(memory, object + ui::state, 4) &&
           (memory.load32(object + ui::state) & ui::state_shown);
}

GamepadUi::Info GamepadUi::info(const Memory& memory, uint32_t object) {
    const uint32_t vtable = peek(memory, object);
    if (!in_image(vtable)) return {};
    // Children in a row often share a class, so the last answer is tried before the map. The map
    // also keeps the answer for a vtable whose type records led nowhere, and it is not looked up
    // again.
    if (vtable == last_vtable_) return last_info_;
    if (auto found = infos_.find(vtable); found != infos_.end()) {
        last_vtable_ = vtable, last_info_ = found->second;
        return last_info_;
    }
    Info result;
    uint32_t count, bases;
    bool button = false, text = false, window = false;
    if (hierarchy_of(memory, vtable, count, bases) != 0) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = base_name(memory, bases, i);
            if (name.rfind(".?AV", 0) != 0) continue;
            // Only the first entry, the object's own class, can match the table; the tests below
            // accept a name anywhere among the bases, so derived buttons and text controls are
            // recognised too.
            if (i == 0)
                for (const ClassRow& row : classes)
                    if (name == row.name) result.kind = row.kind;
            if (name == ".?AVcUI_Button2@@" || name == ".?AVcUI_RadioButton2@@") button = true;
            if (name == ".?AVcUI_StaticText64FX@@" || name == ".?AVcUI_Combobox@@" ||
                name == ".?AVcUI_EditControl@@" || name == ".?AVcUI_DigitEdit@@" ||
                name == ".?AVcUI_Listbox@@" || name == ".?AVcUI_Listbox2@@")
                text = true;
            // For these two classes collect takes the control even when its active bit is clear.
            if (name == ".?AVcUI_Combobox@@" || name == ".?AVcUI_Listbox2@@") result.checks_active = 0;
            if (name == ".?AVcUI_Window2@@") window = true;
        }
    }
    // A kind from the table wins over the bases, then button over text over window. The order
    // matters because one class can have several of these names among its bases.
    if (result.kind == Info::other)
        result.kind = button ? Info::button : text ? Info::text : window ? Info::window : Info::other;
    infos_[vtable] = result;
    last_vtable_ = vtable, last_info_ = result;
    return result;
}

std::string GamepadUi::class_name(const Memory& memory, uint32_t object) {
    uint32_t count, bases;
    const uint32_t vtable = peek(memory, object);
    if (!in_image(vtable) || hierarchy_of(memory, vtable, count, bases) == 0 || count == 0) return "?";
    std::string name = base_name(memory, bases, 0);
    if (name.empty()) return "?";
    if (name.rfind(".?AV", 0) != 0 || name.size() < 7) return name;
    const size_t end = name.find("@@", 4);
    // Cuts the decoration off: .?AVcUI_Button2@@ has its end mark at 15, so 11 characters from 4
    // on are kept and the result is cUI_Button2.
    return name.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

std::string GamepadUi::describe(const Memory& memory, uint32_t object, int depth) {
    std::string text = class_name(memory, object);
    UiRect r;
    if (rect(memory, object, r))
        text += '@' + std::to_string(int64_t(r.left)) + "," + std::to_string(int64_t(r.top)) + "+" +
                std::to_string(int64_t(r.right - r.left)) + "x" + std::to_string(int64_t(r.bottom - r.top));
    char state[16];
    std::snprintf(state, sizeof state, "/%x", peek(memory, object + ui::state));
    text += state;
    // The depth falls by one a level and at most 40 children are written for each object, which
    // bounds the text. A child looks like cUI_Button2@100,40+80x20/3, the last part being its
    // state word in hex.
    if (depth > 0) {
        const std::vector<uint32_t> children = pointers(memory, object + ui::children, 512);
        if (!children.empty()) {
            text += "[";
            for (size_t i = 0; i < children.size() && i < 40; ++i) {
                if (i) text += ' ';
                text += describe(memory, children[i], depth - 1);
            }
            text += "]";
        }
    }
    return text;
}

void GamepadUi::add(const Memory& memory, uint32_t object, std::vector<UiPoint>& stops) {
    UiRect r;
    if (stops.size() >= max_stops || !rect(memory, object, r)) return;
    const UiPoint centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    if (index_.insert_unless_near(centre)) stops.push_back(centre);
}

void GamepadUi::collect(const Memory& memory, uint32_t object, std::vector<UiPoint>& stops, int depth) {
    // A hidden object ends the walk here, so nothing below it becomes a stop. The shown test also
    // proves the state word readable for the load that follows.
    if (depth > max_depth || object == 0 || stops.size() >= max_stops || !shown(memory, object)) return;
    const uint32_t state = memory.load32(object + ui::state);
    const Info kind = info(memory, object);
    switch (kind.kind) {
    // Children of these kinds are not visited. The tabs of a tab control are reached through
    // inventory_tab instead.
    case Info::other:
    case Info::tab_control:
        return;
    case Info::text:
    case Info::button:
        if (kind.checks_active == 0 || (state & ui::state_active)) add(memory, object, stops);
        return;
    case Info::escape_menu:
    case Info::main_menu: {
        uint32_t array = object + ui::escape_buttons;
        if (kind.kind == Info::main_menu) {
            // The main menu has three button arrays whose headers lie 12 bytes apart, and only the
            // current page's is used: page 2 starts 24 bytes after the first. A page beyond 2
            // gives no stops.
            const uint32_t page = peek(memory, object + ui::main_menu_page);
            if (page > 2) return;
            array = object + ui::main_menu_buttons + 12 * page;
        }
        for (uint32_t button : pointers(memory, array, 16)) {
            if (button == 0 || !readable(memory, button + ui::state, 4)) continue;
            const uint32_t bits = memory.load32(button + ui::state);
            if ((bits & (ui::state_shown | ui::state_active)) == (ui::state_shown | ui::state_active))
                add(memory, button, stops);
        }
        return;
    }
    default:
        break;
    }
    // The container kinds (windows, dialogs, savegame, character and busy dialog) come here. The
    // last three also have controls that are not in their child array, added below.
    for (uint32_t child : pointers(memory, object + ui::children, 512))
        collect(memory, child, stops, depth + 1);
    if (kind.kind == Info::savegame) {
        if (!readable(memory, object + ui::save_records, 824)) return;
        for (uint32_t r = 0; r < 4; ++r) {
            // Each record is an x, a y and a packed size. The coordinates go to client as they
            // stand, without the object's own position being added.
            const uint32_t record = object + ui::save_records + 12 * r;
            const uint32_t size = memory.load32(record + 8);
            const int32_t width = low_half(size), height = high_half(size);
            if (width < 1 || height < 1 || stops.size() >= max_stops) continue;
            append(stops, client(float(int32_t(memory.load32(record))) + float(width) / 2,
                                 float(int32_t(memory.load32(record + 4))) + float(height) / 2));
        }
        // These sub-objects lie inside the savegame object itself, 188 bytes apart, so the address
        // is passed on directly and no pointer is loaded.
        for (uint32_t k = 0; k < 4; ++k)
            collect(memory, object + ui::save_sub_objects + 188 * k, stops, depth + 1);
    } else if (kind.kind == Info::character) {
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t member = memory.load32(object + ui::character_objects + 4 * i);
            if (member == 0 || !shown(memory, member) ||
                peek(memory, member + ui::character_object_live) == 0)
                continue;
            // Byte i of this table belongs to character i, and a non-zero byte leaves that one
            // out. The ones that remain go straight to add, without a look at their class or
            // active bit.
            uint8_t hidden;
            memory.read(ui::hidden_character_bytes + i, &hidden, 1);
            if (hidden != 0) continue;
            add(memory, member, stops);
        }
        for (uint32_t offset : ui::character_members)
            if (uint32_t member = memory.load32(object + offset)) collect(memory, member, stops, depth + 1);
    } else if (kind.kind == Info::busy_dialog) {
        members(memory, object, ui::busy_first, ui::busy_end, stops, depth);
    }
}

void GamepadUi::members(const Memory& memory, uint32_t object, uint32_t first, uint32_t end,
                        std::vector<UiPoint>& stops, int depth) {
    // Steps through the object's own memory a word at a time and takes a word for the start of a
    // control when it is a vtable whose class is text or button. The bound makes sure that a whole
    // object still fits before end.
    for (uint32_t o = first; o + ui::extent <= end; o += 4) {
        const uint32_t member = object + o;
        if (!in_image(peek(memory, member))) continue;
        const uint8_t kind = info(memory, member).kind;
        if (kind != Info::text && kind != Info::button) continue;
        bool visible = true;
        uint32_t parent = peek(memory, member + ui::parent);
        // An embedded control may sit in a container that is hidden while its own flag is still
        // set, so its parents are tested up to the dialog itself. The control's own flag is left
        // to collect.
        for (int level = 0; parent != 0 && parent != object && level < parent_levels; ++level) {
            if (!shown(memory, parent)) {
                visible = false;
                break;
            }
            parent = peek(memory, parent + ui::parent);
        }
        if (visible) collect(memory, member, stops, depth + 1);
    }
}

void GamepadUi::portals(const Memory& memory, uint32_t box, const LineHeight& line_height,
                        std::vector<UiPoint>& stops) {
    const uint32_t mode = peek(memory, box + ui::box_mode);
    if ((mode != 5 && mode != 6) || !line_height || !readable(memory, box + ui::box_text_x, 12)) return;
    const int32_t line = line_height(3);
    // A parent of 0 never reaches the comparison in position, so clearing this makes the next
    // lookup walk the parents again.
    parents_.first = 0; // the game's call may have moved its objects
    const int32_t w = low_half(memory.load32(box + ui::box_text_width));
    if (line < 1 || line > 200 || w < 1) return;
    const int64_t bx = int32_t(memory.load32(box + ui::x)), by = int32_t(memory.load32(box + ui::y));
    const uint32_t size = memory.load32(box + ui::size);
    int64_t tx = int32_t(memory.load32(box + ui::box_text_x)),
            ty = int32_t(memory.load32(box + ui::box_text_y));
    // The text position may be absolute or relative to the box. For a box at 300,200 that is 400
    // by 300, text at 320,210 lies inside and is used as it is, while 20,10 lies outside and
    // becomes 320,210.
    const bool inside = tx >= bx && ty >= by && tx < bx + low_half(size) && ty < by + high_half(size);
    if (!inside) tx += bx, ty += by;
    const uint32_t bits = peek(memory, box + ui::box_portal_bits);
    for (int i = 0; i < 14; ++i) {
        if (mode == 6 && i > 6 && i != 13) continue;
        // Mode 5 uses bits 0 to 13 and mode 6 the bits from 14 up, of which only rows 0 to 6 and
        // 13 count; row 13 there is bit 27.
        const int bit = mode == 5 ? i : i + 14;
        if (!(bits >> bit & 1)) continue;
        // Rows keep their places when earlier ones are missing, so the row number and not the
        // count of stops gives the height. With ty 210 and a line of 16, row 2 starts at 206 + 3 *
        // 20 = 266 and its centre is at 274.
        append(stops,
               client(float(tx) + float(w) / 2, float(ty - 4 + (i + 1) * (line + 4)) + float(line) / 2));
    }
    if (trace)
        trace("portal box mode=" + std::to_string(mode) + " portals=" + std::to_string(bits) +
              " text=" + std::to_string(tx) + "," + std::to_string(ty) + "+" + std::to_string(w) +
              " line=" + std::to_string(line) + " box=" + std::to_string(bx) + "," + std::to_string(by));
}

void GamepadUi::savegame_list(const Memory& memory, uint32_t object, UiView& view) {
    if (!shown(memory, object) || info(memory, object).kind != Info::savegame ||
        !readable(memory, object + ui::save_records, 64))
        return;
    // A mode of 3 or more defers to the second mode word. Only modes 1 and 2 have a list to
    // scroll.
    uint32_t mode = memory.load32(object + ui::save_mode);
    if (mode >= 3) mode = memory.load32(object + ui::save_mode_other);
    if (mode != 1 && mode != 2) return;
    const uint32_t count = peek(memory, object + ui::save_count);
    const float fraction = guest_float(peek(memory, object + ui::save_fraction));
    const float offset = guest_float(peek(memory, ui::list_offset_float));
    const uint32_t rows = mode == 1 ? 2 : 3;
    // The highest row the list can start at. In mode 2 with 10 saves it is 7; a fraction of 0.5
    // and an offset of 0 then give first = 5, so there is more both above and below if there are
    // 10 entries.
    const uint32_t last = count >= rows ? count - rows : 0;
    uint64_t first = whole(std::max(double(count) * double(fraction) + double(offset), 0.0));
    first = std::min<uint64_t>(first, count - 1);
    first = std::min<uint64_t>(first, last);
    if (count == 0) first = 0;
    const uint64_t entries = items(memory, object + ui::save_entries, ui::save_entry_bytes, 4096).size();
    // The second and fourth of the four records are the scroll arrows. Both need a real size,
    // otherwise the view reports no list.
    const uint32_t up = object + ui::save_records + 12, down = object + ui::save_records + 36;
    const uint32_t up_size = memory.load32(up + 8), down_size = memory.load32(down + 8);
    if (low_half(up_size) < 1 || high_half(up_size) < 1 || low_half(down_size) < 1 ||
        high_half(down_size) < 1)
        return;
    auto centre = [&](uint32_t record, uint32_t size) {
        return client(float(int32_t(memory.load32(record))) + float(low_half(size)) / 2,
                      float(int32_t(memory.load32(record + 4))) + float(high_half(size)) / 2);
    };
    view.list_up = centre(up, up_size);
    view.list_down = centre(down, down_size);
    view.list = true;
    view.list_half = float(high_half(down_size)) / 2;
    view.more_above = first != 0;
    view.more_below = first < last && entries + (mode == 1 ? 1 : 0) > first + 3;
}

UiPoint GamepadUi::first_stop(const std::vector<UiPoint>& stops) {
    UiPoint best = stops.empty() ? UiPoint{} : stops.front();
    // Picks the topmost stop and, within a row, the leftmost. Heights up to 4 apart count as one
    // row, so 50,100 stays ahead of 200,97.
    for (const UiPoint& stop : stops)
        if (stop.y < best.y - 4 || (std::fabs(stop.y - best.y) <= 4 && stop.x < best.x)) best = stop;
    return best;
}

UiView GamepadUi::read(const Memory& memory, const LineHeight& line_height) {
    UiView view;
    // Has to come before any stop is added, or stops left from the previous read would suppress
    // the same controls in this one.
    index_.reset();
    struct Keep { // parents are kept for this read only
        Parents& parents;
        explicit Keep(Parents& kept) : parents(kept) { parents = {}, parents.kept = true; }
        // Runs on each of the many returns below, so offsets of objects that the game moves or
        // frees later are not carried into another call.
        ~Keep() { parents = {}; }
    } keep(parents_);
    const uint32_t root = peek(memory, ui::root_cell);
    if (root == 0 || !readable(memory, root, 4)) return view;
    const uint32_t screen = peek(memory, root + ui::root_screen);
    if (screen & 0x10) return view;

    const uint32_t box = peek(memory, root + ui::root_message_box);
    if (shown(memory, box)) {
        view.kind = UiView::message_box;
        // The signature is made from what is open, not from where its stops are, so it changes
        // with the box or its mode but not when the box moves.
        view.signature = uint64_t(peek(memory, box + ui::box_mode)) + uint64_t(box) * 31;
        portals(memory, box, line_height, view.stops);
        // Portal stops are added first, so if there are any the front stop is a portal and takes
        // the focus. Otherwise the lowest row's leftmost stop does, the reverse of first_stop.
        const size_t portal_stops = view.stops.size();
        collect(memory, box, view.stops, 0);
        if (portal_stops > 0) {
            view.has_focus = true, view.focus = view.stops.front();
        } else if (!view.stops.empty()) {
            UiPoint best = view.stops.front();
            for (const UiPoint& stop : view.stops)
                if (stop.y > best.y + 4 || (std::fabs(stop.y - best.y) <= 4 && stop.x < best.x)) best = stop;
            view.has_focus = true, view.focus = best;
        }
        return view;
    }
    if (screen & 0x1) {
        if (!(screen & 0x2)) return view;
        view.kind = UiView::menus;
        for (uint32_t i = 0; i < 5; ++i) {
            const uint32_t menu = peek(memory, root + ui::root_front_menus + 4 * i);
            if (!shown(memory, menu)) continue;
            view.signature = view.signature * 31 + menu;
            // Turning a page leaves the menu's address the same, so the page number goes into the
            // signature too.
            if (info(memory, menu).kind == Info::main_menu)
                view.signature = view.signature * 31 + peek(memory, menu + ui::main_menu_page);
            collect(memory, menu, view.stops, 0);
        }
        if (!view.stops.empty()) view.has_focus = true, view.focus = first_stop(view.stops);
        savegame_list(memory, peek(memory, root + ui::root_save_menu), view);
        return view;
    }
    if ((screen & 0xC) != 0xC) return view;
    const uint32_t menu = peek(memory, root + ui::root_game_menu);
    if (shown(memory, menu)) {
        view.kind = UiView::game_menu;
        view.signature = menu;
        collect(memory, menu, view.stops, 0);
        if (!view.stops.empty()) view.has_focus = true, view.focus = first_stop(view.stops);
        return view;
    }
    for (uint32_t dialog : pointers(memory, root + ui::root_dialogs, 256)) {
        UiRect r;
        int64_t dx, dy;
        if (!shown(memory, dialog) || info(memory, dialog).kind != Info::npc_dialog ||
            !rect(memory, dialog, r) || !readable(memory, dialog + ui::dialog_answers, 80) ||
            !position(memory, dialog, dx, dy))
            continue;
        // The answers are gathered on the side so that a dialog without any leaves the view
        // untouched and the search goes on to the next one.
        std::vector<UiPoint> stops;
        uint64_t signature = dialog;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t answer = dialog + ui::dialog_answers + 20 * k;
            const uint32_t id = memory.load32(answer), size = memory.load32(answer + 16);
            if (id == 0 || low_half(size) < 1 || high_half(size) < 1) continue;
            // Answers are placed relative to the dialog. In one at 100,50, an answer at 10,30 that
            // is 200 by 20 has its centre at 210,90.
            stops.push_back(
                client(float(dx + int32_t(memory.load32(answer + 8))) + float(low_half(size)) / 2,
                       float(dy + int32_t(memory.load32(answer + 12))) + float(high_half(size)) / 2));
            signature = signature * 31 + id;
        }
        if (stops.empty()) continue;
        view.kind = UiView::npc_dialog;
        view.signature = signature;
        view.stops = std::move(stops);
        view.has_focus = true, view.focus = view.stops.front();
        return view;
    }
    std::vector<uint32_t> open;
    // The first of these slots that is shown, tried in this order, is taken alone; the other
    // windows are looked at only when none of them is.
    for (uint32_t slot : {11u, 15u, 20u, 5u}) {
        const uint32_t window = peek(memory, root + ui::root_slots + 4 * slot);
        if (shown(memory, window)) {
            open.push_back(window);
            break;
        }
    }
    if (open.empty())
        for (uint32_t slot = 0; slot < ui::slot_count; ++slot) {
            if (slot == 0 || slot == 6 || slot == 7 || slot == 9 || slot == 19) continue;
            const uint32_t window = peek(memory, root + ui::root_slots + 4 * slot);
            if (shown(memory, window)) open.push_back(window);
        }
    if (open.empty()) return view;
    view.kind = UiView::open_windows;
    // All open windows feed one list and one index, so controls of different windows that share a
    // place give a single stop. No focus is chosen for this kind.
    for (uint32_t window : open) {
        UiRect r;
        if (rect(memory, window, r)) view.windows.push_back({window, r});
        collect(memory, window, view.stops, 0);
        savegame_list(memory, window, view);
    }
    return view;
}

bool GamepadUi::inventory_tab(const Memory& memory, int direction, UiPoint& point) {
    const uint32_t root = peek(memory, ui::root_cell);
    if (root == 0 || !(peek(memory, root + ui::root_screen) & 0x8)) return false;
    const uint32_t inventory = peek(memory, root + ui::root_slots + 4 * ui::inventory_slot);
    if (!shown(memory, inventory)) return false;
    const uint32_t page = peek(memory, inventory + ui::inventory_page);
    const uint32_t tabs = peek(memory, page + ui::page_tabs);
    if (tabs == 0 || info(memory, tabs).kind != Info::tab_control) return false;
    const std::vector<uint32_t> records = items(memory, tabs + ui::tab_records, 24, 16);
    // Starts beside the current tab and keeps going the same way past hidden ones, without
    // wrapping round: from tab 1 of 5, direction 1 tries 2, 3 and 4. The direction must not be 0,
    // since the loop advances by it.
    for (int64_t index = int64_t(low_half(peek(memory, tabs + ui::tab_current))) + direction;
         index >= 0 && index < int64_t(records.size()); index += direction) {
        const uint32_t button = peek(memory, records[size_t(index)] + 16);
        UiRect r;
        if (shown(memory, button) && rect(memory, button, r)) {
            point = {(r.left + r.right) / 2, (r.top + r.bottom) / 2 + 2};
            return true;
        }
    }
    return false;
}

bool GamepadUi::next(const std::vector<UiPoint>& stops, float x, float y, float dx, float dy,
                     UiPoint& point) {
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length < 0.001f) return false;
    const float c = dx / length, d = dy / length;
    // The first pass takes stops within 45 degrees of the direction; the wider one, about 61
    // degrees, runs only when that finds nothing. If both fail, point is left unchanged.
    for (float factor : {1.0f, 1.8f}) {
        bool found = false;
        float best = 0;
        for (const UiPoint& stop : stops) {
            const float forward = (stop.x - x) * c + (stop.y - y) * d;
            const float side = std::fabs((stop.x - x) * d - (stop.y - y) * c);
            // Needing 6 pixels forward keeps the stop under the cursor from being chosen again.
            if (forward < 6 || side > factor * forward) continue;
            // Distance to the side costs 2.5 times as much as distance ahead. Going right from
            // 0,0, a stop at 100,0 scores 100 and beats one at 50,30, which scores 50 + 75 = 125
            // although it is nearer.
            const float score = forward + 2.5f * side;
            if (!found || score < best) found = true, best = score, point = stop;
        }
        if (found) return true;
    }
    return false;
}

} // namespace dravel
