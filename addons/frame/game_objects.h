// The game's data and functions that the add-ons use, in one place: addresses in the game's 32-bit
// address space, offsets of fields in its objects and the calls the add-ons make. The fixture
// executable and the fixture game module lay their stand-in world out from the same names.
#pragma once

#include "runtime/guest_map.h"

#include <cstdint>

namespace dravel::game {

// The frame every add-on runs in.
inline constexpr uint32_t in_world_flag = 0x00AD6EF4;            // bit 0: the hero is in the world
inline constexpr uint32_t main_loop_present_return = 0x0060EA8F; // behind the main loop's present call
inline constexpr uint32_t main_loop_stack_words = 64;            // esp .. esp + 252 are looked at
inline constexpr uint32_t world_pointer = 0x00AD5C40;            // the world object, 0 while none
inline constexpr uint32_t hero_lookup = 0x00603E30;              // thiscall (world): the hero, 0 = none

// Fields of every game object (offsets of 32-bit words).
namespace object {
inline constexpr uint32_t id = 12;
inline constexpr uint32_t type = 16;
inline constexpr uint32_t state = 20;
inline constexpr uint32_t state_untouchable = 0x2; // for the hero: busy
inline constexpr uint32_t next_in_cell = 48;       // id of the next object of the same cell, 0 = last
} // namespace object

// Fields of the hero object.
namespace hero {
inline constexpr uint32_t identity_first = 16;
inline constexpr uint32_t identity_second = 948;
// The position record the game's calls take: +0 a 16-bit word, +4 world x, +8 world y (i32), +12 a byte.
inline constexpr uint32_t position = 24;
inline constexpr uint32_t world_x = 28;
inline constexpr uint32_t world_y = 32;
inline constexpr uint32_t position_byte = 36;
inline constexpr uint32_t life = 1240;            // i32; below 1: dead
inline constexpr uint32_t teleporter_mask = 1400; // bit n: the teleporter with bit n is opened
inline constexpr uint32_t cell_lookup_word = 44;
inline constexpr uint32_t action = 252;    // low 16 bits: the action number, above 2 = busy
inline constexpr uint32_t busy_action = 2; // the highest action number of an idle hero
} // namespace hero

// The automatic pick-up.
namespace pickup {
inline constexpr uint32_t cursor_object = 0x00CDDB5C; // the cursor object, 0 = none
inline constexpr uint32_t cursor_item = 104;          // non-zero while an item hangs on the cursor
inline constexpr uint32_t item_type_object = 0x00AAB5E4;
// thiscall (scratch block, hero + position): the hero's cell x and y at scratch + 4 and + 8.
inline constexpr uint32_t hero_cell = 0x006224E0;
// thiscall (grid, key, hero word +44): the cell record of the key {0, x, y, 0}, 0 = none.
inline constexpr uint32_t cell_lookup = 0x00634C50;
inline constexpr uint32_t cell_first_object = 8;       // in the cell record: the id of its first object
inline constexpr uint32_t object_by_id = 0x005FE000;   // thiscall (world, id): the object, 0 = none
inline constexpr uint32_t item_type_test = 0x00427920; // thiscall (type object, type): low byte
inline constexpr uint32_t may_take = 0x004EC330;       // thiscall (hero, object): low byte
inline constexpr uint32_t take_up = 0x00558080;        // thiscall (hero, id)
inline constexpr uint32_t objects_per_cell = 64;       // at most this many objects of a cell are looked at
} // namespace pickup

// The hero's cell: thiscall (cell block, hero + position) writes +4 cell x, +8 cell y (i32) and the
// layer into the low byte of +12. The automatic pick-up and the town portal both take it.
inline constexpr uint32_t cell_of_position = pickup::hero_cell;

// The town portal.
namespace portal {
// thiscall (world, kind, hero + position, 0, 0, 0): a new object of the kind at the position; its id, 0 =
// none.
inline constexpr uint32_t create_object = 0x005FBA40;
inline constexpr uint32_t teleport_kind = 774;
inline constexpr uint32_t ground_height = 0x00449950; // thiscall (hero, hero + position): st(0)
// cdecl (three words out, three floats in): the words of a position given as floats.
inline constexpr uint32_t position_words = 0x006239C0;
inline constexpr uint32_t take_message_method =
    24; // in the created object's vtable: thiscall (object, block)
inline constexpr uint32_t teleport_message_vtable = 0x008909B4;
inline constexpr uint32_t world_units_per_cell_bits = 0x4256A99B; // the float 53.66563
inline constexpr uint32_t travel_receiver = 0x00808E50; // cdecl (): the object the travel message goes to
inline constexpr uint32_t travel_send = 0x008092F0;     // thiscall (receiver, message, 2, 0)
inline constexpr uint32_t travel_message_vtable = 0x00890B38;
inline constexpr uint32_t travel_message_kind = 22;
inline constexpr uint32_t all_teleporters = 0x1FDFFF;

// The teleporters of the world, all on layer 0: the bit of each in the hero's mask and its cell.
struct Teleporter {
    uint32_t bit;
    int32_t x, y;
};
inline constexpr Teleporter teleporters[] = {
    {0, 3357, 2459},  {1, 2642, 3057},  {2, 1343, 2239},  {3, 2383, 4160},  {4, 1393, 2832},
    {5, 1860, 3496},  {6, 3500, 3590},  {7, 2455, 2010},  {8, 1395, 1508},  {9, 3132, 2220},
    {10, 3291, 1397}, {11, 4062, 2508}, {12, 4625, 2489}, {14, 1778, 1463}, {15, 1027, 996},
    {16, 578, 904},   {17, 3189, 4534}, {18, 2098, 552},  {19, 1234, 263},  {20, 142, 2257},
};
} // namespace portal

// The region kill counters: 32 rows of 64 bytes.
namespace regions {
inline constexpr uint32_t table = 0x00AAAD58;
inline constexpr uint32_t rows = 32;
inline constexpr uint32_t row_bytes = 64;
inline constexpr uint32_t total = 0;            // u32: the starting count, 0 = an empty row
inline constexpr uint32_t flag = 4;             // u8: non-zero reads as 1
inline constexpr uint32_t count = 8;            // u32: the counter kept
inline constexpr uint32_t region = 12;          // u8
inline constexpr uint32_t prepare = 0x00425290; // cdecl (): called before the table is read to restore it
} // namespace regions

// The shared stash in the game's town stash window.
namespace stash {
inline constexpr uint32_t ui_manager = 0x00756F40; // cdecl (): the UI manager
inline constexpr uint32_t manager_window = 0xC0;   // in the manager: the window it holds
inline constexpr uint32_t town_stash_vtable = 0x00896330;
inline constexpr uint32_t window_flags = 0x10;                                  // bit 0: open
inline constexpr uint32_t window_x = 0x24, window_y = 0x28, window_size = 0x2C; // size: w | h << 16
inline constexpr uint32_t window_children_begin = 0x78, window_children_end = 0x7C;
inline constexpr uint32_t window_record = 0x158;      // the stash record the window shows
inline constexpr uint32_t record_holder = 0x005DEBC0; // cdecl (): the holder of the hero's record
inline constexpr uint32_t holder_record = 0x005DEC90; // thiscall (holder, 17, 0): the hero's record
inline constexpr uint32_t record_kind = 17;
// The stash record: 200 cells of 12 bytes from +0x18 (first word the item's id), the grid's size and place.
inline constexpr uint32_t record_bytes = 4480;
inline constexpr uint32_t record_cells = 0x18;
inline constexpr uint32_t cell_bytes = 12;
inline constexpr uint32_t record_grid = 0x115C;       // columns | rows << 16
inline constexpr uint32_t record_mark = 0x1160;       // u16; the shared copy holds 32
inline constexpr uint32_t record_position = 0x1164;   // x | y << 16, signed
inline constexpr uint32_t create_item = 0x005FB530;   // thiscall (world, tag, 0, 0, 0): a new item's id
inline constexpr uint32_t item_serialise_method = 28; // vtable: thiscall (item, archive, 0, 27 / 1, 0)
inline constexpr uint32_t item_tag = 0x10, item_flags = 0x14, item_hero_byte = 0x39;
inline constexpr uint32_t type_cast = 0x0084A961; // cdecl (item, 0, from, to, 0)
inline constexpr uint32_t cast_from = 0x008EB648, cast_to = 0x0094EBC0;
inline constexpr uint32_t item_record = 0x005BEB30;      // thiscall (cast item, 0xFFFFFFFF): H or 0
inline constexpr uint32_t class_of = 0x00426220;         // thiscall (item-type table, first word of H): K
inline constexpr uint32_t record_value = 0x005D3AB0;     // cdecl (H, cast item, 0)
inline constexpr uint32_t fixed_classes = 0x015FF10B;    // bit K - 5: the class needs the value
inline constexpr uint32_t item_size = 0x00428D60;        // thiscall (item-type table, tag, &w, &h)
inline constexpr uint32_t place_item = 0x005D9F00;       // thiscall (record, cell, id, w, h, 1)
inline constexpr uint32_t clear_cell = 0x005D9BE0;       // thiscall (record, cell, byte +5, byte +6, 0, 0)
inline constexpr uint32_t take_out = 0x005DA630;         // thiscall (record, id, 1)
inline constexpr uint32_t destroy_object = 0x005FBDB0;   // thiscall (world, id, 1, 0, 0)
inline constexpr uint32_t texture_manager = 0x006569C0;  // cdecl ()
inline constexpr uint32_t texture_index = 0x00657360;    // thiscall (manager, name): 0 or ~0 = none
inline constexpr uint32_t allocate = 0x00849842;         // cdecl (size)
inline constexpr uint32_t button_construct = 0x0072A8F0; // thiscall (button)
inline constexpr uint32_t button_style = 0x00732550;     // thiscall (button, 0x08000005)
inline constexpr uint32_t button_style_value = 0x08000005;
inline constexpr uint32_t window_attach = 0x00727890;    // thiscall (window, button)
inline constexpr uint32_t button_rectangle = 0x00732350; // thiscall (button, rectangle buffer)
inline constexpr uint32_t button_bytes = 256;
inline constexpr uint32_t button_flags = 0x10, button_x = 0x24, button_y = 0x28, button_size = 0x2C;
inline constexpr uint32_t button_parent = 0x50, button_lower_row = 0x54, button_upper_row = 0x64;
inline constexpr uint32_t button_texture = 0x80, button_texture_again = 0x84;
inline constexpr uint32_t archive_vtable = 0x00890C1C;
inline constexpr uint32_t archive_bytes = 24;
inline constexpr uint32_t item_buffer_bytes = 65536;
} // namespace stash

// The twelve cells shared with the game module's patched interface code.
namespace shared {
inline constexpr uint32_t portal_row_shown = 0x01831FC0;
inline constexpr uint32_t portal_row_label = 0x01831FC4;
inline constexpr uint32_t portal_row_picked = 0x01831FC8;
inline constexpr uint32_t portal_single_player = 0x01831FCC;
inline constexpr uint32_t quest_rune_mode = quest_rune_mode_cell; // 0x01831FD0
inline constexpr uint32_t fix_bugs_mode = fix_bugs_mode_cell;     // 0x01831FD4
inline constexpr uint32_t stash_hook_active = 0x01831FD8;
inline constexpr uint32_t stash_view = 0x01831FDC;
inline constexpr uint32_t stash_record = 0x01831FE0;
inline constexpr uint32_t stash_button_top_left = 0x01831FE4;
inline constexpr uint32_t stash_button_bottom_right = 0x01831FE8;
inline constexpr uint32_t stash_button_clicked = 0x01831FEC;
} // namespace shared

// The game's interface tree, as controller play reads it.
namespace ui {
inline constexpr uint32_t root_cell = 0x017EEBBC;   // the interface root object
inline constexpr uint32_t image_begin = 0x00401000; // vtables and type records lie in [begin, end)
inline constexpr uint32_t image_end = 0x01900000;
inline constexpr uint32_t hidden_character_bytes = 0x017EA3D0;  // 8 bytes: non-zero hides character object i
inline constexpr uint32_t list_offset_float = 0x00890670;       // added to the save list's first row
inline constexpr uint32_t font_list = 0x00CDCA70;               // {begin, end} of the game's font objects
inline constexpr uint32_t font_height_method = 40;              // thiscall (font, letter): low 16 bits
inline constexpr uint32_t mouse_object = pickup::cursor_object; // the game's mouse object
inline constexpr uint32_t mouse_item = pickup::cursor_item;     // non-zero while an item hangs on it

// Fields of every interface object.
inline constexpr uint32_t vtable = 0;
inline constexpr uint32_t state = 16; // bit 0 shown, bit 2 active
inline constexpr uint32_t state_shown = 0x1;
inline constexpr uint32_t state_active = 0x4;
inline constexpr uint32_t x = 36;
inline constexpr uint32_t y = 40;
inline constexpr uint32_t size = 44; // bits 0-15 width, 16-31 height, signed
inline constexpr uint32_t parent = 80;
inline constexpr uint32_t children = 120; // begin, end of u32 pointers
inline constexpr uint32_t extent = 120;   // the bytes every object has

// The root object.
inline constexpr uint32_t root_screen = 8; // bit 4 nothing, bits 0+1 front end, bits 2+3 the game
inline constexpr uint32_t root_slots = 128;
inline constexpr uint32_t slot_count = 23;
inline constexpr uint32_t inventory_slot = 1;
inline constexpr uint32_t root_chat = 164;
inline constexpr uint32_t root_game_menu = 176;
inline constexpr uint32_t root_dialogs = 292;
inline constexpr uint32_t root_front_menus = 304; // five objects; the one at +316 is the save list
inline constexpr uint32_t root_save_menu = 316;
inline constexpr uint32_t root_message_box = 324;
inline constexpr uint32_t root_focus = 328;

// Class members.
inline constexpr uint32_t escape_buttons = 344;
inline constexpr uint32_t main_menu_page = 340;
inline constexpr uint32_t main_menu_buttons = 344; // + 12 x page
inline constexpr uint32_t box_mode = 340;          // 5 and 6: the portal choice boxes
inline constexpr uint32_t box_text_x = 344;
inline constexpr uint32_t box_text_y = 348;
inline constexpr uint32_t box_text_width = 352;
inline constexpr uint32_t box_portal_bits = 368;
inline constexpr uint32_t save_entries = 348; // 784-byte entries
inline constexpr uint32_t save_entry_bytes = 784;
inline constexpr uint32_t save_count = 1280;
inline constexpr uint32_t save_fraction = 1284;
inline constexpr uint32_t save_records = 1836; // four {x, y, size}, absolute
inline constexpr uint32_t save_mode = 1884;    // below 3, else the word at +1888
inline constexpr uint32_t save_mode_other = 1888;
inline constexpr uint32_t save_sub_objects = 1892; // four, 188 bytes apart
inline constexpr uint32_t character_objects = 436; // eight pointers
inline constexpr uint32_t character_object_live = 760;
inline constexpr uint32_t character_members[] = {768, 920, 924, 928, 944, 948, 952, 956, 960};
inline constexpr uint32_t busy_first = 132;
inline constexpr uint32_t busy_end = 1604;
inline constexpr uint32_t dialog_answers = 8572; // four {id, -, x, y, size}
inline constexpr uint32_t tab_records = 120;     // 24-byte records, +16 the tab button
inline constexpr uint32_t tab_current = 132;
inline constexpr uint32_t inventory_page = 340;
inline constexpr uint32_t page_tabs = 120;
} // namespace ui

// Controller play in the world.
namespace play {
inline constexpr uint32_t player_pointer = 0x00AD6EF8; // the player object
inline constexpr uint32_t player_slot = 72;            // low 16 bits: the active view slot 0..7
inline constexpr uint32_t player_views = 8;            // + 4 x slot: the view object of the slot
inline constexpr uint32_t player_control = 84;         // bit 14: no control
inline constexpr uint32_t player_no_control = 1u << 14;
inline constexpr uint32_t player_character = 316;    // i32: on-screen id of the controlled character
inline constexpr uint32_t control_word = 0x00AB73DC; // bit 1: no control
inline constexpr uint32_t control_word_off = 0x2;
inline constexpr uint32_t view_list = 617252; // begin, end of the view's on-screen list
inline constexpr uint32_t view_list_most = 114715;
inline constexpr uint32_t entry_bytes = 28;          // {u32 id, i32 x, i32 y, i16 width, i16 height, ...}
inline constexpr uint32_t view_to_world_method = 24; // thiscall (view, x, y, output)
inline constexpr uint32_t hero_screen_offset = 0x006113E0; // thiscall (player, out a, out b)
inline constexpr uint32_t command = 0x00617030;            // thiscall (player, character, record)
inline constexpr uint32_t as_creature = 0x0084A961;        // cdecl (object, 0, from, to, 0)
inline constexpr uint32_t creature_from = 0x008EB648;
inline constexpr uint32_t creature_to = 0x008EB660;
inline constexpr uint32_t hostile = 0x00548F60;          // thiscall (hero, creature): low byte
inline constexpr uint32_t mouse_left_held = 0x100;       // in the 16-bit word at the mouse object's start
inline constexpr uint32_t cell_query_value = 0x00449930; // thiscall (hero)
inline constexpr uint32_t place_index = 0x004A6770;      // thiscall (0x00AACF80, word, x, y, layer, 0)
inline constexpr uint32_t place_index_object = 0x00AACF80;
inline constexpr uint32_t places_begin = 0x00AB45B8; // the table of 88-byte records the index falls in
inline constexpr uint32_t places_end = 0x00AB45BC;
inline constexpr uint32_t place_record_bytes = 88;
inline constexpr uint32_t hiding_place_bit = 1u << 23; // in the object's word +28
inline constexpr uint32_t hiding_place_word = 28;
inline constexpr uint32_t take_command_method = 24; // the hero's: thiscall (hero, record)
inline constexpr uint32_t record_vtable = 0x0089095C;
inline constexpr uint32_t main_loop_present = main_loop_present_return;
// The hero's words.
inline constexpr uint32_t hero_id = 12;
inline constexpr uint32_t hero_position = 24;
inline constexpr uint32_t hero_x = 28;
inline constexpr uint32_t hero_y = 32;
inline constexpr uint32_t hero_layer = 36;
} // namespace play

} // namespace dravel::game
