// The reader of the game's interface over stand-in trees: classes by their type records, the screens
// it tells apart, the stops it finds and the mapping into a larger window.
#include "addons/gamepad/game_ui.h"
#include "fixtures/installation.h"
#include "fixtures/pe_writer.h"
#include "fixtures/ui_tree.h"
#include "runtime/memory/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace ui = game::ui;
using fixtures::UiTree;

// Builds interface trees in a fresh Memory and checks what the reader makes of them. Objects come
// from the tree helper or from the fixture executable mapped into the same memory, and the tests
// then change words such as the screen bits, an object's state or a page number. After each change
// they read again and compare the kind of screen, the stops in order, the focus, the windows and
// the signature. The two constants are root screen words: bits 0 and 1 for the front end, bits 2
// and 3 for the game. The last tests cover point mapping, steps between stops and the trace text.
constexpr uint32_t menus_screen = 0x3, game_screen = 0xC;

// Shares one memory, one tree over it and one reader within a test. GoogleTest constructs the
// fixture anew for each test, so tree changes and an inset set in one test do not reach the next.
class Reader : public ::testing::Test {
  protected:
    // Each class is registered by its type names, the most derived first and its bases after it.
    // The reader judges by these names, so an order that puts a base first would describe a
    // different class.
    Reader() : tree(memory) {
        window = tree.klass({".?AVcUI_Window2@@"});
        button = tree.klass({".?AVcUI_Button2@@", ".?AVcUI_Window2@@"});
        list_box = tree.klass({".?AVcUI_Listbox2@@", ".?AVcUI_Window2@@"});
        main_menu = tree.klass({".?AVcUI_MainMenu@@", ".?AVcUI_Window2@@"});
        message = tree.klass({".?AVcUI_MessageBox@@", ".?AVcUI_Window2@@"});
    }
    // With no argument the line height callback is empty, so rows placed by the height of a font
    // cannot be laid out. Tests that expect portal rows must pass a callback.
    UiView read(const GamepadUi::LineHeight& line = {}) { return reader.read(memory, line); }
    // The casts drop the fraction, so a centre at 160.5 compares as 160. Order is kept, which
    // makes the comparisons check the sequence of the stops as well as their places.
    static std::vector<std::pair<int, int>> points(const std::vector<UiPoint>& stops) {
        std::vector<std::pair<int, int>> result;
        for (const UiPoint& stop : stops)
            result.emplace_back(int(stop.x), int(stop.y));
        return result;
    }

    // Must stay declared before the tree: members are constructed in declaration order, and the
    // tree's constructor is handed this memory.
    Memory memory{0};
    UiTree tree;
    GamepadUi reader;
    uint32_t window, button, list_box, main_menu, message;
};

// The first read runs before a root exists. The root then starts with 0x1C, the game bits plus bit
// 4, and bit 4 wins although a shown game menu is in place; with 0xC the same menu is found.
TEST_F(Reader, NoRootOrNothingToReadIsNoScreen) {
    EXPECT_EQ(read().kind, UiView::none);
    // Bit 4 is set together with the game bits so that the result can come from that bit alone and
    // not from a missing screen.
    const uint32_t root = tree.root(0x10 | game_screen);
    tree.set(root + ui::root_game_menu, tree.object(window, 0, 0, 100, 100));
    EXPECT_EQ(read().kind, UiView::none) << "bit 4: nothing to read";
    tree.set(root + ui::root_screen, game_screen);
    EXPECT_EQ(read().kind, UiView::game_menu);
    tree.set(root + ui::root_screen, 0x1);
    EXPECT_EQ(read().kind, UiView::none) << "the front end without bit 1";
}

// Each case makes a class from a list of names and checks three results: the kind, which may come
// from a base, whether the active bit matters, and the printed name, which comes from the first
// entry alone. A name too short to strip, such as the five-character one, is printed whole.
TEST_F(Reader, ClassesComeFromTheMostDerivedNameAndTheirBases) {
    struct Case {
        std::vector<std::string> names;
        uint8_t kind;
        uint8_t checks_active;
        const char* name;
    };
    // Probes how far the base list is followed. A button name at index 31 of 40 still makes the
    // class a button, while the same name at index 35 is not reached and the kind stays other.
    std::vector<std::string> many(40, ".?AVcUI_Other@@");
    many[0] = ".?AVcUI_Panel@@";
    many[31] = ".?AVcUI_Button2@@";
    std::vector<std::string> beyond = many;
    beyond[31] = ".?AVcUI_Other@@";
    beyond[35] = ".?AVcUI_Button2@@";
    const std::vector<Case> cases = {
        {{".?AVcUI_Button2@@"}, GamepadUi::Info::button, 1, "cUI_Button2"},
        {{".?AVcUI_Ok@@", ".?AVcUI_RadioButton2@@", ".?AVcUI_Window2@@"},
         GamepadUi::Info::button,
         1,
         "cUI_Ok"},
        {{".?AVcUI_Combobox@@"}, GamepadUi::Info::text, 0, "cUI_Combobox"},
        {{".?AVcUI_EditControl@@", ".?AVcUI_Window2@@"}, GamepadUi::Info::text, 1, "cUI_EditControl"},
        {{".?AVcUI_Window2@@"}, GamepadUi::Info::window, 1, "cUI_Window2"},
        {{".?AVcUI_Savegame@@", ".?AVcUI_Window2@@"}, GamepadUi::Info::savegame, 1, "cUI_Savegame"},
        // A table class counts only as the most derived one.
        {{".?AVcUI_Inner@@", ".?AVcUI_EscMenu@@"}, GamepadUi::Info::other, 1, "cUI_Inner"},
        {{"plain name", ".?AVcUI_Button2@@"}, GamepadUi::Info::button, 1, "plain name"},
        {{".?AVx"}, GamepadUi::Info::other, 1, ".?AVx"},
        {{".?AVcUI_Tail"}, GamepadUi::Info::other, 1, "cUI_Tail"},
        {many, GamepadUi::Info::button, 1, "cUI_Panel"},
        {beyond, GamepadUi::Info::other, 1, "cUI_Panel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t object = tree.object(tree.klass(c.names), 0, 0, 10, 10);
        const GamepadUi::Info info = reader.info(memory, object);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.checks_active, c.checks_active);
        EXPECT_EQ(GamepadUi::class_name(memory, object), c.name);
    }
    // A vtable outside the image, or a locator whose first word is not 0, reads as nothing.
    const uint32_t stray = tree.object(0x300000, 0, 0, 10, 10);
    EXPECT_EQ(reader.info(memory, stray).kind, GamepadUi::Info::other);
    EXPECT_EQ(GamepadUi::class_name(memory, stray), "?");
    // The word just before the vtable points to the class's locator. Setting the locator's first
    // word to 1 makes the name unreadable although the names behind it are intact.
    const uint32_t broken = tree.klass({".?AVcUI_Button2@@"});
    tree.set(memory.load32(broken - 4), 1);
    EXPECT_EQ(GamepadUi::class_name(memory, tree.object(broken, 0, 0, 1, 1)), "?");
}

// Six buttons on the first page leave two stops. The idle one lacks the active bit, one has no
// width, one is 4097 wide, and the twin's centre at 160.5,120.5 lies half a pixel from that of the
// button listed before it.
TEST_F(Reader, MainMenuPagesGiveTheirShownActiveButtonsOnce) {
    const uint32_t root = tree.root(menus_screen);
    const uint32_t menu = tree.object(main_menu, 100, 100, 600, 400);
    tree.set(root + ui::root_front_menus, menu);
    const uint32_t a = tree.object(button, 10, 10, 100, 20, menu);
    const uint32_t twin = tree.object(button, 10, 10, 101, 21, menu); // centre within 1 of a's
    const uint32_t b = tree.object(button, 10, 50, 100, 20, menu);
    const uint32_t idle = tree.object(button, 10, 90, 100, 20, menu, 512, ui::state_shown);
    const uint32_t zero = tree.object(button, 10, 130, 0, 20, menu);
    const uint32_t wide = tree.object(button, 10, 170, 4097, 20, menu);
    // The order b, a is deliberate: stops follow the array, so b at y 160 comes first, while the
    // focus goes to a at y 120. Sorting the array would stop telling the two rules apart.
    tree.array(menu + ui::main_menu_buttons, {b, a, twin, idle, zero, wide});
    const uint32_t c = tree.object(button, 300, 10, 100, 20, menu);
    // Each page has its own array header, 12 bytes after the previous one, so this fills page 1.
    // Its button's centre is 100 + 300 + 50 = 450 across and 100 + 10 + 10 = 120 down.
    tree.array(menu + ui::main_menu_buttons + 12, {c});
    UiView view = read();
    EXPECT_EQ(view.kind, UiView::menus);
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{160, 160}, {160, 120}}));
    ASSERT_TRUE(view.has_focus);
    EXPECT_EQ(view.focus.y, 120) << "the top-most stop";
    const uint64_t first = view.signature;
    tree.set(menu + ui::main_menu_page, 1);
    view = read();
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{450, 120}}));
    EXPECT_NE(view.signature, first);
    // Page 3 has had no buttons put on it. With no stops the signature is just the menu's address
    // times 31 plus the page, so a page change is noticed even when nothing can be selected.
    tree.set(menu + ui::main_menu_page, 3);
    view = read();
    EXPECT_TRUE(view.stops.empty());
    EXPECT_EQ(view.signature, uint64_t(menu) * 31 + 3) << "the page enters the signature";
}

// Checks that the mapped executable and the tests' own tree agree on addresses. The root must lie
// in the part of the area kept for the executable, and an object allocated later must lie behind
// that part, or the tests' objects would overwrite the mapped ones.
TEST_F(Reader, TheExecutablesFrontEndIsItsMainMenu) {
    // The fixture executable carries its tree at the addresses the tests' trees use, laid out by the
    // same code: copied where the loader maps it, it reads as the front end's three buttons.
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    ASSERT_GE(root, UiTree::area);
    ASSERT_LT(root, UiTree::area + UiTree::executable_part);
    const UiView view = read();
    EXPECT_EQ(view.kind, UiView::menus);
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{512, 300}, {512, 400}, {512, 500}}));
    const uint32_t menu = memory.load32(root + ui::root_front_menus);
    EXPECT_EQ(GamepadUi::class_name(memory, menu), "cUI_MainMenu");
    memory.store32(menu + ui::main_menu_page, 1);
    const UiView second = read();
    EXPECT_EQ(points(second.stops), (std::vector<std::pair<int, int>>{{512, 350}, {512, 450}}))
        << "its second page";
    EXPECT_NE(second.signature, view.signature);
    // The tests' own objects lie behind the executable's part.
    EXPECT_GE(tree.object(button, 0, 0, 1, 1), UiTree::area + UiTree::executable_part);
}

// The executable's other screens sit in the same tree, hidden until the game shows one; the root's
// screen bits choose between the front end and the game as they do in the game.
TEST_F(Reader, TheExecutablesScreenBitsChooseItsGameMenu) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    const uint32_t menu = memory.load32(root + ui::root_game_menu);
    ASSERT_GE(menu, UiTree::area);
    ASSERT_LT(menu, UiTree::area + UiTree::executable_part);
    EXPECT_EQ(GamepadUi::class_name(memory, menu), "cUI_EscMenu");
    // The screen word alone does not open a menu: the game bits select the game's side, but the
    // menu's own shown bit is still clear, so the read gives no screen.
    memory.store32(root + ui::root_screen, game_screen);
    EXPECT_EQ(read().kind, UiView::none) << "the game menu is hidden: the world";
    // Sets the shown bit by or, keeping the other state bits the executable stored. Overwriting
    // the word with the shown bit alone could clear the active bit.
    memory.store32(menu + ui::state, memory.load32(menu + ui::state) | ui::state_shown);
    const UiView view = read();
    EXPECT_EQ(view.kind, UiView::game_menu);
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{512, 314}, {512, 414}}));
    memory.store32(root + ui::root_screen, menus_screen);
    EXPECT_EQ(read().kind, UiView::menus) << "the front end's bits choose the main menu";
}

TEST_F(Reader, TheExecutablesNpcDialogGivesItsAnswers) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    tree.set(root + ui::root_screen, game_screen);
    // Two loads are needed: the root holds a pointer to the list of dialogs, and the list's first
    // word is the dialog itself.
    const uint32_t dialog = memory.load32(memory.load32(root + ui::root_dialogs));
    ASSERT_GE(dialog, UiTree::area);
    ASSERT_LT(dialog, UiTree::area + UiTree::executable_part);
    EXPECT_EQ(GamepadUi::class_name(memory, dialog), "cUI_Tooltip");
    EXPECT_EQ(read().kind, UiView::none) << "hidden until the game shows it";
    tree.set(dialog + ui::state, ui::state_shown | ui::state_active);
    const UiView view = read();
    EXPECT_EQ(view.kind, UiView::npc_dialog);
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{512, 462}, {512, 502}}));
    EXPECT_EQ(std::pair(int(view.focus.x), int(view.focus.y)), std::pair(512, 462)) << "the first answer";
    // The signature is built up in steps, each multiplying by 31 and adding the next value,
    // starting from the dialog's address. A change in either added value therefore changes the
    // result even when the dialog object stays the same.
    EXPECT_EQ(view.signature, (uint64_t(dialog) * 31 + 1) * 31 + 2);
    const uint32_t menu = memory.load32(root + ui::root_game_menu);
    // The dialog stays shown here, so both candidates are open at once and the result depends on
    // the order in which the reader tries them.
    tree.set(menu + ui::state, ui::state_shown | ui::state_active);
    EXPECT_EQ(read().kind, UiView::game_menu) << "the game menu comes before the dialogs";
}

// The executable's character screen (at 300,150): its close button, then the objects the game shows
// (two rows of four 80 x 80 from 20,60, 90 apart) but the one its hidden byte hides, the one whose
// live word is 0 and the one not shown, then its shown member buttons, in that order.
TEST_F(Reader, TheExecutablesCharacterScreenGivesItsLiveObjectsAndMembers) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    tree.set(root + ui::root_screen, game_screen);
    const uint32_t screen = memory.load32(root + ui::root_slots + 4 * fixtures::character_slot);
    ASSERT_GE(screen, UiTree::area);
    ASSERT_LT(screen, UiTree::area + UiTree::executable_part);
    EXPECT_EQ(GamepadUi::class_name(memory, screen), "cUI_Character");
    EXPECT_EQ(read().kind, UiView::none) << "hidden until the game shows it";
    tree.set(screen + ui::state, ui::state_shown | ui::state_active);
    UiView view = read();
    ASSERT_EQ(view.kind, UiView::open_windows);
    ASSERT_EQ(view.windows.size(), 1u);
    EXPECT_EQ(view.windows[0].object, screen);
    EXPECT_EQ(std::vector<float>({view.windows[0].rect.left, view.windows[0].rect.top,
                                  view.windows[0].rect.right, view.windows[0].rect.bottom}),
              std::vector<float>({300, 150, 700, 550}));
    using Points = std::vector<std::pair<int, int>>;
    EXPECT_EQ(
        points(view.stops),
        (Points{
            {675, 175}, {360, 250}, {450, 250}, {630, 250}, {360, 340}, {630, 340}, {400, 510}, {600, 510}}));
    // Open windows offer stops without naming a focus, unlike the menus, the dialog and the
    // message box, so a caller must check this flag before using the focus point.
    EXPECT_FALSE(view.has_focus);
    // Each object left out comes back once the game shows it.
    memory.write(ui::hidden_character_bytes + fixtures::character_hidden, "\0", 1);
    const uint32_t dead = memory.load32(screen + ui::character_objects + 4 * fixtures::character_dead);
    tree.set(dead + ui::character_object_live, 1);
    const uint32_t not_shown =
        memory.load32(screen + ui::character_objects + 4 * fixtures::character_not_shown);
    tree.set(not_shown + ui::state, ui::state_shown | ui::state_active);
    view = read();
    EXPECT_EQ(points(view.stops), (Points{{675, 175},
                                          {360, 250},
                                          {450, 250},
                                          {540, 250},
                                          {630, 250},
                                          {360, 340},
                                          {450, 340},
                                          {540, 340},
                                          {630, 340},
                                          {400, 510},
                                          {600, 510}}));
}

// The executable's busy dialog (at 312,284) stands alone among the open windows; its stops are the
// members in its own bytes, a text (360 x 60 at 20,20) and a button (100 x 30 at 150,140), but not the
// button on its hidden panel until the panel is shown.
TEST_F(Reader, TheExecutablesBusyDialogStandsAloneWithItsEmbeddedMembers) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    UiTree layout;
    // Runs the layout code on a separate tree just to learn the addresses of the objects. They
    // hold for the mapped executable only while both layouts agree, which the check on the busy
    // dialog confirms.
    const fixtures::FixtureUi front = fixtures::fixture_front_end(layout);
    const uint32_t root = memory.load32(ui::root_cell);
    tree.set(root + ui::root_screen, game_screen);
    const uint32_t busy = memory.load32(root + ui::root_slots + 4 * fixtures::busy_slot);
    ASSERT_EQ(busy, front.busy_dialog);
    EXPECT_EQ(GamepadUi::class_name(memory, busy), "cUI_BusyDlg");
    // The member's address is computed without a load because the object lies inside the dialog's
    // own bytes; reading a pointer there would give the member's vtable instead.
    EXPECT_EQ(GamepadUi::class_name(memory, busy + ui::busy_first), "cUI_StaticText64FX");
    // Opens two ordinary windows first, so that the later count of one shows the busy dialog
    // pushing them out and not merely being the sole window open.
    for (uint32_t window : {front.inventory, front.slot_window})
        tree.set(window + ui::state, ui::state_shown | ui::state_active);
    EXPECT_EQ(read().windows.size(), 2u) << "the busy dialog is hidden until the game shows it";
    tree.set(busy + ui::state, ui::state_shown | ui::state_active);
    UiView view = read();
    ASSERT_EQ(view.kind, UiView::open_windows);
    ASSERT_EQ(view.windows.size(), 1u);
    EXPECT_EQ(view.windows[0].object, busy);
    using Points = std::vector<std::pair<int, int>>;
    EXPECT_EQ(points(view.stops), (Points{{512, 334}, {512, 439}}));
    tree.set(front.busy_panel + ui::state, ui::state_shown | ui::state_active);
    EXPECT_EQ(points(read().stops), (Points{{512, 334}, {512, 439}, {372, 409}})) << "the panel shown";
}

// The fixture executable's message box (at 200,100, 400 x 300, its text at 20,30 inside it, 200 wide,
// an OK button at 150,260, 100 x 30), shown over the game.
TEST_F(Reader, PortalRowsComeFirstAndTakeTheFocus) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    tree.set(root + ui::root_screen, game_screen);
    const uint32_t box = memory.load32(root + ui::root_message_box);
    ASSERT_GE(box, UiTree::area);
    ASSERT_LT(box, UiTree::area + UiTree::executable_part);
    EXPECT_EQ(read().kind, UiView::none) << "hidden until the game shows it";
    tree.set(box + ui::state, ui::state_shown | ui::state_active);
    {
        // Answers 16 for font 3 and 0 for others, so the expected rows appear only if the reader
        // asks for the height of the box's own font.
        const UiView view = read([](uint32_t font) { return font == 3 ? 16 : 0; });
        EXPECT_EQ(view.kind, UiView::message_box);
        EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{320, 154}, {320, 174}, {400, 375}}));
    }
    tree.set(root + ui::root_screen, menus_screen);
    EXPECT_EQ(read().kind, UiView::message_box) << "over the front end too";
    tree.set(root + ui::root_screen, game_screen);
    struct Case {
        uint32_t mode, bits;
        std::vector<std::pair<int, int>> stops;
        std::pair<int, int> focus;
    };
    // Rows at text y - 4 + (i + 1) * (line + 4) + line / 2 with line 16: 154 + 20 i, x = 220 + 100.
    const std::vector<Case> cases = {
        {0, 0xFFFFFFFF, {{400, 375}}, {400, 375}},
        {5, 0x5, {{320, 154}, {320, 194}, {400, 375}}, {320, 154}},
        // Mode 6 reads bits 14 up, rows 7 to 12 never count.
        {6, (1u << 14 | 1u << 21 | 1u << 26 | 1u << 27), {{320, 154}, {320, 414}, {400, 375}}, {320, 154}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        tree.set(box + ui::box_mode, c.mode);
        tree.set(box + ui::box_portal_bits, c.bits);
        const UiView view = read([](uint32_t font) { return font == 3 ? 16 : 0; });
        EXPECT_EQ(view.kind, UiView::message_box);
        EXPECT_EQ(points(view.stops), c.stops);
        EXPECT_EQ(std::pair(int(view.focus.x), int(view.focus.y)), c.focus);
        EXPECT_EQ(view.signature, c.mode + uint64_t(box) * 31);
    }
    // Without a line height the portal rows are unknown.
    EXPECT_EQ(read().stops.size(), 1u);
}

// With the inset off a point passes unchanged, fraction included. With it on, the point is rounded
// first, halves away from zero, and then scaled: 100.5 becomes 101 and then 202, where scaling
// first would give 201.
TEST_F(Reader, TheInsetMapsEveryPointIntoTheWindow) {
    struct Case {
        bool on;
        InsetView inset;
        float x, y;
        float wx, wy;
    };
    InsetView hd{0, 0, 2048, 1536, true, 0, 1024, 768};
    InsetView empty = hd;
    // A width of zero cannot give a scale, so points are rounded but neither moved nor scaled:
    // 10.5 becomes 11 and -2.5 becomes -3.
    empty.width = 0;
    // Same size as the game's picture, so the scale is 1 and only the shifts show: 500 - 512 + 100
    // = 88 across and 20 + 40 = 60 down.
    InsetView moved{100, 40, 1024, 768, false, 512, 1024, 768};
    const std::vector<Case> cases = {
        {false, hd, 100.4f, 50.6f, 100.4f, 50.6f},
        {true, hd, 100, 50, 200, 100},
        {true, hd, 100.5f, 49.5f, 202, 100},
        {true, empty, 10.5f, -2.5f, 11, -3},
        {true, moved, 500, 20, 88, 60},
        {true, hd, -0.6f, 0, -2, 0},
    };
    for (const Case& c : cases) {
        reader.set_inset(c.on, c.inset);
        const UiPoint point = reader.client(c.x, c.y);
        EXPECT_EQ(point.x, c.wx) << c.x;
        EXPECT_EQ(point.y, c.wy) << c.y;
    }
    // A window's rectangle maps both corners.
    reader.set_inset(true, hd);
    // The corners 10,20 and 40,60 are mapped separately at scale 2, giving 20,40 and 80,120, so
    // the size doubles along with the position.
    UiRect r;
    ASSERT_TRUE(reader.rect(memory, tree.object(window, 10, 20, 30, 40), r));
    EXPECT_EQ(std::vector<float>({r.left, r.top, r.right, r.bottom}), std::vector<float>({20, 40, 80, 120}));
}

TEST_F(Reader, StepsGoToTheNearestStopInTheConeThenInTheWiderOne) {
    struct Case {
        std::vector<UiPoint> stops;
        float x, y, dx, dy;
        bool found;
        UiPoint point;
    };
    const std::vector<Case> cases = {
        {{{5, 0}, {10, 15}}, 0, 0, 1, 0, true, {10, 15}}, // second pass
        {{{5, 0}, {10, 19}}, 0, 0, 1, 0, false, {}},      // beyond 1.8
        {{{100, 0}, {50, 40}}, 0, 0, 1, 0, true, {100, 0}},
        {{{100, 0}, {50, 20}}, 0, 0, 1, 0, true, {100, 0}}, // 50 + 2.5 x 20 ties 100: the first
        {{{100, 0}, {50, 19}}, 0, 0, 1, 0, true, {50, 19}},
        {{{0, 50}, {0, 50}}, 0, 0, 0, 1, true, {0, 50}},     // a tie keeps the first
        {{{0, -50}, {30, 30}}, 0, 0, 0, -3, true, {0, -50}}, // the direction is normalised
        {{{10, 10}}, 0, 0, 0.0005f, 0, false, {}},           // no direction
        {{{-20, 0}, {6, 0}}, 0, 0, 1, 0, true, {6, 0}},      // just far enough forward
    };
    for (const Case& c : cases) {
        // Starts at a value outside the cases' stops, so a step that reports success without
        // writing the point fails the comparison.
        UiPoint point{-1, -1};
        EXPECT_EQ(GamepadUi::next(c.stops, c.x, c.y, c.dx, c.dy, point), c.found);
        if (c.found) {
            EXPECT_EQ(std::pair(point.x, point.y), std::pair(c.point.x, c.point.y));
        }
    }
}

// Slots are filled in the order 1, 6, 3 and the windows come back as slots 1 and 3. Once slot 15
// is filled its window is listed alone, although the others are still shown.
TEST_F(Reader, WindowsListTheExclusiveOneOrEveryOpenSlot) {
    const uint32_t root = tree.root(game_screen);
    // Puts a shown window into slot j with one button, whose centre is 30 right of and 30 below
    // the window's corner, so the stop at 630,130 can be traced to the window at 600,100.
    auto slot = [&](uint32_t j, int32_t x) {
        const uint32_t w = tree.object(window, x, 100, 200, 300);
        const uint32_t b = tree.object(button, 10, 10, 40, 40, w);
        tree.children(w, {b});
        tree.set(root + ui::root_slots + 4 * j, w);
        return w;
    };
    const uint32_t inventory = slot(1, 600);
    slot(6, 0); // never counts
    const uint32_t other = slot(3, 100);
    UiView view = read();
    ASSERT_EQ(view.kind, UiView::open_windows);
    ASSERT_EQ(view.windows.size(), 2u);
    EXPECT_EQ(view.windows[0].object, inventory);
    EXPECT_EQ(view.windows[1].object, other);
    EXPECT_EQ(points(view.stops), (std::vector<std::pair<int, int>>{{630, 130}, {130, 130}}));
    EXPECT_FALSE(view.has_focus);
    const uint32_t trade = slot(15, 300);
    view = read();
    ASSERT_EQ(view.windows.size(), 1u);
    EXPECT_EQ(view.windows[0].object, trade);
    EXPECT_EQ(view.windows[0].rect.right, 500);
}

// Centres a pixel or two apart around cell edges, at negative points and 256 pixels apart (where the
// duplicate test's index folds them together), against the rule itself: a centre is dropped when an
// earlier stop lies less than 1 away on both axes.
TEST_F(Reader, CentresWithinOneOfAnEarlierStopAreDroppedWhereverTheyLie) {
    const uint32_t root = tree.root(game_screen);
    const int32_t wx = -100, wy = 40;
    const uint32_t w = tree.object(window, wx, wy, 4000, 4000);
    tree.set(root + ui::root_slots + 4 * 3, w);
    std::mt19937 random(68);
    const int32_t bases[] = {-700, -3, 0, 1, 255, 256, 257, 511, 768};
    std::vector<uint32_t> buttons;
    std::vector<UiPoint> expected;
    for (int i = 0; i < 450; ++i) {
        const int32_t x = bases[random() % 9] + int32_t(random() % 5) - 2;
        const int32_t y = bases[random() % 9] + int32_t(random() % 5) - 2;
        const int32_t width = 1 + int32_t(random() % 4), height = 1 + int32_t(random() % 4);
        buttons.push_back(tree.object(button, x, y, width, height, w));
        const float left = float(wx + x), top = float(wy + y);
        // The coordinates are small whole numbers and their halves, which a float holds exactly,
        // so the results can be compared for equality without a tolerance.
        const UiPoint centre{(left + (left + float(width))) / 2, (top + (top + float(height))) / 2};
        bool near = false;
        // Compares with the kept centres, not with the dropped ones. Of centres at 0, 0.5 and 1 on
        // a line the second is dropped and the third stays, since it is exactly 1 from the first
        // and the test is strict.
        for (const UiPoint& stop : expected)
            near = near || (std::fabs(stop.x - centre.x) < 1 && std::fabs(stop.y - centre.y) < 1);
        if (!near) expected.push_back(centre);
    }
    tree.children(w, buttons);
    const UiView view = read();
    ASSERT_EQ(view.stops.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(view.stops[i].x, expected[i].x) << i;
        EXPECT_EQ(view.stops[i].y, expected[i].y) << i;
    }
    // Guards the table itself: of 450 buttons more than 50 must be dropped and more than 100 kept,
    // or the comparison above would hardly exercise the duplicate rule.
    EXPECT_GT(expected.size(), 100u);
    EXPECT_LT(expected.size(), 400u) << "the table should hold many near centres";
}

// From tab 1 a step forward skips the hidden tab 2 and gives tab 3, at 500 + 20 + 300 + 40 = 860.
// A step back gives tab 0 at 560. From the last tab a step forward fails and does not wrap to the
// first.
TEST_F(Reader, InventoryTabsAreFoundInEitherDirection) {
    const uint32_t root = tree.root(game_screen);
    const uint32_t tab_control = tree.klass({".?AVcUI_TabControl@@"});
    const uint32_t inventory = tree.object(window, 500, 100, 400, 500);
    tree.set(root + ui::root_slots + 4 * ui::inventory_slot, inventory);
    const uint32_t page = tree.object(window, 0, 0, 400, 500, inventory);
    tree.set(inventory + ui::inventory_page, page);
    const uint32_t tabs = tree.object(tab_control, 0, 0, 400, 30, page, 512);
    tree.set(page + ui::page_tabs, tabs);
    // Four records of 24 bytes, each with its button's address at offset 16. The control holds the
    // start and the end of the array, so the number of tabs follows from 96 / 24 = 4.
    const uint32_t records = tree.allocate(24 * 4);
    for (uint32_t i = 0; i < 4; ++i)
        tree.set(records + 24 * i + 16, tree.object(button, int32_t(20 + 100 * i), 0, 80, 20, tabs, 512,
                                                    i == 2 ? 0 : ui::state_shown));
    tree.set(tabs + ui::tab_records, records);
    tree.set(tabs + ui::tab_records + 4, records + 96);
    tree.set(tabs + ui::tab_current, 1);
    UiPoint point;
    ASSERT_TRUE(reader.inventory_tab(memory, 1, point));
    EXPECT_EQ(std::pair(point.x, point.y), std::pair(860.0f, 112.0f)) << "tab 2 is hidden: tab 3";
    ASSERT_TRUE(reader.inventory_tab(memory, -1, point));
    EXPECT_EQ(point.x, 560.0f);
    tree.set(tabs + ui::tab_current, 3);
    EXPECT_FALSE(reader.inventory_tab(memory, 1, point));
}

// The executable's save list in place of its main menu, in both of its modes and over the scroll states.
TEST_F(Reader, TheSaveListSaysWhetherItScrolls) {
    fixtures::map_executable_ui(memory, fixtures::write_pe(fixtures::fixture_executable_spec()));
    const uint32_t root = memory.load32(ui::root_cell);
    const uint32_t saves = memory.load32(root + ui::root_save_menu);
    EXPECT_EQ(GamepadUi::class_name(memory, saves), "cUI_Savegame");
    EXPECT_FALSE(read().list) << "hidden until the front end shows it";
    const uint32_t menu = memory.load32(root + ui::root_front_menus);
    // Leaves the main menu active but not shown. The save list has to be shown in its place, as
    // both belong to the same front end screen.
    tree.set(menu + ui::state, ui::state_active);
    tree.set(saves + ui::state, ui::state_shown | ui::state_active);
    {
        const UiView view = read();
        ASSERT_TRUE(view.list);
        EXPECT_EQ(points(view.stops),
                  (std::vector<std::pair<int, int>>{{512, 175}, {512, 235}, {512, 295}, {512, 355}}));
        EXPECT_FALSE(view.more_above);
        EXPECT_TRUE(view.more_below) << "ten saves, three rows";
    }
    struct Case {
        uint32_t mode, count, entries;
        float fraction;
        bool above, below;
    };
    // The fraction times the count gives the first row: 0.5 of 10 is 5, and 5 + 3 rows leaves
    // saves below, while 0.95 starts at 9 and leaves none. In the last case the count says 10 but
    // there are 3 entries, and the entries limit the list, so nothing lies below.
    const std::vector<Case> cases = {
        {2, 10, 10, 0.0f, false, true},  {2, 10, 10, 0.5f, true, true},
        {2, 10, 10, 0.95f, true, false}, {1, 10, 10, 0.8f, true, false},
        {2, 0, 0, 0.5f, false, false},   {2, 10, 10, std::numeric_limits<float>::quiet_NaN(), false, true},
        {2, 10, 10, 1e30f, false, true}, {2, 10, 3, 0.0f, false, false},
    };
    // A fraction that is not a number or out of range reads as 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        tree.set(saves + ui::save_mode, c.mode);
        tree.set(saves + ui::save_count, c.count);
        uint32_t bits;
        // Copies the float's bit pattern, since memory is set in 32-bit words. A conversion to an
        // integer would lose the fraction and is undefined for the not-a-number and 1e30 cases.
        std::memcpy(&bits, &c.fraction, 4);
        tree.set(saves + ui::save_fraction, bits);
        // The extra byte keeps the allocation from being empty when a case has no entries; the
        // start and end words are then both set to 0.
        const uint32_t entries = tree.allocate(784 * c.entries + 1);
        tree.set(saves + ui::save_entries, c.entries ? entries : 0);
        tree.set(saves + ui::save_entries + 4, c.entries ? entries + 784 * c.entries : 0);
        const UiView view = read();
        ASSERT_TRUE(view.list);
        EXPECT_EQ(view.more_above, c.above);
        EXPECT_EQ(view.more_below, c.below);
        EXPECT_EQ(view.list_up.y, 235);
        EXPECT_EQ(view.list_down.y, 355);
        EXPECT_EQ(view.list_half, 25);
        EXPECT_EQ(view.stops.size(), 4u) << "the four records";
    }
    // A first mode word of 3 or more leaves the mode to the other word: the executable's says two rows.
    tree.set(saves + ui::save_mode, 4);
    tree.set(saves + ui::save_count, 10);
    tree.set(saves + ui::save_fraction, 0x3F400000); // 0.75: from the eighth save
    const uint32_t entries = tree.allocate(784 * 10 + 1);
    tree.set(saves + ui::save_entries, entries);
    tree.set(saves + ui::save_entries + 4, entries + 784 * 10);
    EXPECT_TRUE(read().more_below) << "two rows from the eighth of ten: more below";
    tree.set(saves + ui::save_mode, 2);
    EXPECT_FALSE(read().more_below) << "three rows: the eighth is the last first row";
    tree.set(saves + ui::save_mode, 4);
    // With the first word still 4 the mode comes from this one, and 0 there means no list at all,
    // although the save menu is still shown.
    tree.set(saves + ui::save_mode_other, 0);
    EXPECT_FALSE(read().list) << "mode 0";
}

// Each object prints as its class, its left and top, its width and height and its state word, with
// children in brackets. Positions are absolute, so the button at 20,10 in a window at 100,50 reads
// 120,60. A depth of 0 leaves the children out.
TEST_F(Reader, DescribeShowsTheTreeForTraces) {
    const uint32_t w = tree.object(window, 100, 50, 300, 200, 0, 512, 5);
    tree.children(w, {tree.object(button, 20, 10, 80, 20, w, 512, 5)});
    EXPECT_EQ(reader.describe(memory, w, 3), "cUI_Window2@100,50+300x200/5[cUI_Button2@120,60+80x20/5]");
    EXPECT_EQ(reader.describe(memory, w, 0), "cUI_Window2@100,50+300x200/5");
}

} // namespace
} // namespace dravel
