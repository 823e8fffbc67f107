// The town portal over the fixture installation and the fixture game module's stand-in world: the
// key events come from the test as the window thread would give them, the presents from the test on
// a guest stack of the main loop, the arrival deadline from the test's clock.
#include "addons/town_portal/town_portal.h"
#include "fixtures/test_support.h"
#include "fixtures/world_game.h"
#include "host/input/host_event.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <thread>

namespace dravel {
namespace {

namespace world = fixtures::world;
namespace portal = game::portal;

// The time test_clock hands to the add-on, in nanoseconds. It moves only when a test adds to it,
// and the fixture's constructor sets it back so that no test inherits another's time.
int64_t test_now = 0;
int64_t test_clock() {
    return test_now;
}

// Virtual-key codes as Windows numbers them.
constexpr int32_t f7 = 0x76, shift = 16;

// The repeat mark travels in y: 0 for a fresh press, 1 for the repeats of a key held down.
HostEvent key(int32_t kind, int32_t code, int32_t repeat = 0) {
    HostEvent event;
    event.kind = kind;
    event.code = code;
    event.y = repeat;
    return event;
}
constexpr int32_t key_down = 11, key_up = 12, focus_lost = 6;

// Teleporter 7 at (2455, 2010) and 9 at (3132, 2220) opened.
constexpr uint32_t two_opened = 1u << 7 | 1u << 9;

// Drives the portal add-on from both of its sides: press() feeds key events to input(), and
// present() runs the frame in which the request is carried out. The hero starts in cell 2500, 2100
// with teleporters 7 and 9 opened. Teleporter 7 is the nearer one, 45 and 90 cells away against
// 632 and 120, so a plain cast goes there. Casting takes one present and seeing the arrival
// another, which is why many tests present twice before the next request.
class Portal : public ::testing::Test {
  protected:
    Portal() : game(FIXTURE_INSTALLATION, FIXTURE_MODULE) {
        stage().set_identity(1, 0xA1A1, 0xB2B2);
        stage().place_hero_in_cell(2500, 2100);
        game.memory.store32(stage().hero() + game::hero::teleporter_mask, two_opened);
        test_now = 1'000'000'000;
    }
    world::StandInWorld& stage() { return *game.stage; }
    // Every add-on made here logs to lines and runs on the test's clock, so the arrival deadline
    // passes only when test_now is moved.
    std::unique_ptr<TownPortal> make(TownPortal::Options options) {
        auto made =
            std::make_unique<TownPortal>([this](const std::string& line) { lines.push_back(line); }, options);
        made->use_clock(test_clock);
        return made;
    }
    // Built on first use, so language has to be set before the first press or present. A test may
    // also put an add-on of its own into addon beforehand.
    TownPortal& portal_addon() {
        if (!addon) addon = make({true, false, f7, language, (folder / "SAVE").string()});
        return *addon;
    }
    void present() {
        game.present([this](Control& control) { portal_addon().present(control); });
    }
    // Shift goes down before the key and up after it, since it is the Shift held at the key's
    // press that counts. Nothing is cast or removed until the next present.
    void press(bool with_shift = false) {
        if (with_shift) portal_addon().input(key(key_down, shift));
        EXPECT_TRUE(portal_addon().input(key(key_down, f7)));
        EXPECT_TRUE(portal_addon().input(key(key_up, f7)));
        if (with_shift) portal_addon().input(key(key_up, shift));
    }
    // Asks through the same guest call the game has, so the result is where the hero really
    // stands, not what the add-on believes. The call fills the block, and x, y and layer are read
    // from offsets 4, 8 and 12.
    TownPortal::Place hero_cell() {
        // The cell the game's own cell call gives.
        const uint32_t block = game.control.heap->allocate(64);
        static const Signature two = Signature::of(Convention::thiscall, ReturnChannel::eax, 2);
        game.control.invoke(game::cell_of_position, two, {block, stage().hero() + game::hero::position});
        return {int32_t(game.memory.load32(block + 4)), int32_t(game.memory.load32(block + 8)),
                game.memory.load32(block + 12)};
    }
    uint32_t cell(uint32_t address) { return game.memory.load32(address); }
    size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    bool logged(const std::string& line) const { return count(line) > 0; }

    fixtures::TemporaryFolder folder{"dravel-portal"};
    world::WorldGame game;
    std::string language;
    std::vector<std::string> lines;
    std::unique_ptr<TownPortal> addon;
};

TEST_F(Portal, TheKeyIsSwallowedAndHeldDownCastsOnce) {
    TownPortal& p = portal_addon();
    EXPECT_TRUE(p.input(key(key_down, f7)));
    EXPECT_TRUE(p.input(key(key_down, f7, 1)));
    EXPECT_TRUE(p.input(key(key_down, f7, 1)));
    EXPECT_TRUE(p.input(key(key_up, f7)));
    // Other keys, Shift and the loss of focus are seen by the add-on but must be passed on, or the
    // game would miss them.
    EXPECT_FALSE(p.input(key(key_down, 0x75)));
    EXPECT_FALSE(p.input(key(key_down, shift)));
    EXPECT_FALSE(p.input(key(focus_lost, 0)));
    // One press with two repeats leaves a single request. The first present uses it up, and the
    // two after it must not cast again.
    present();
    present();
    present();
    EXPECT_EQ(
        count("TOWN_PORTAL cast cell=2500,2100 layer=0 teleporter=7 opened=" + std::to_string(two_opened)),
        1u);
}

TEST_F(Portal, ACastCarriesTheHeroToTheNearestTeleporterAndTheRowTakesItBack) {
    press();
    present();
    ASSERT_TRUE(portal_addon().portal_set());
    // Teleporter 7's cell, the nearer of the two opened.
    EXPECT_EQ(hero_cell(), (TownPortal::Place{2455, 2010, 0}));
    EXPECT_EQ(cell(game::shared::portal_row_shown), 1u);
    EXPECT_EQ(cell(game::shared::portal_single_player), 1u);
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE row shown"));
    // The label block: text pointer, end twice, the UTF-16 units and a 0.
    const uint32_t label = cell(game::shared::portal_row_label);
    ASSERT_NE(label, 0u);
    // Eleven UTF-16 units take 22 bytes, so the text runs from label + 16 to label + 38, and both
    // end pointers hold the latter, before the closing 0.
    EXPECT_EQ(cell(label), label + 16);
    EXPECT_EQ(cell(label + 4), label + 16 + 22);
    EXPECT_EQ(cell(label + 8), label + 16 + 22);
    std::u16string text(11, u'\0');
    std::memcpy(text.data(), game.memory.host(label + 16), 22);
    EXPECT_EQ(text, u"Your portal");
    EXPECT_EQ(game.memory.load32(label + 16 + 22) & 0xFFFF, 0u);

    // The block the teleport object got.
    const uint32_t block = game.memory.load32(stage().world() + world::world_last_message);
    // The factor is kept as the bits of a float, so it is read back with bit_cast; a numeric
    // conversion would give a huge number.
    const float factor = std::bit_cast<float>(portal::world_units_per_cell_bits);
    EXPECT_EQ(factor, 53.66563f);
    EXPECT_EQ(cell(block + 0), portal::teleport_message_vtable);
    EXPECT_EQ(cell(block + 4), 2u);
    EXPECT_EQ(cell(block + 8), 1u);
    EXPECT_EQ(cell(block + 12), 0u);
    // The half cell aims at the middle of the cell, and the fraction is cut off: 2455.5 * 53.66563
    // is about 131775.95 and becomes 131775.
    EXPECT_EQ(int32_t(cell(block + 20)), int32_t((2455.0f + 0.5f) * factor));
    EXPECT_EQ(int32_t(cell(block + 24)), int32_t((2010.0f + 0.5f) * factor));
    EXPECT_EQ(cell(block + 28), 0u);
    for (uint32_t word = 0; word < 3; ++word)
        EXPECT_EQ(cell(block + 32 + 4 * word), cell(block + 140 + 4 * word));
    EXPECT_EQ(std::bit_cast<float>(cell(block + 44)), 2.0f);
    for (uint32_t at = 48; at < 124; at += 4)
        EXPECT_EQ(cell(block + at), 0u) << at;
    EXPECT_EQ(std::bit_cast<float>(cell(block + 160)), 12.5f);
    EXPECT_EQ(int32_t(cell(block + 140 + 8)), 50) << "the game's words of the floats";
    const int32_t start_x = int32_t((2500.0f + 0.5f) * factor);
    // The hero's old x as a float, but already cut to a whole number: 2500.5 cells come to 134190.
    EXPECT_EQ(std::bit_cast<float>(cell(block + 152)), float(start_x));

    // This present only notices the arrival. Until then, further requests would be dropped.
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE arrived"));
    game.memory.store32(game::shared::portal_row_picked, 1);
    present();
    // The add-on clears the cell once it has taken the pick; left at 1, it would ask for the way
    // back at every present.
    EXPECT_EQ(cell(game::shared::portal_row_picked), 0u);
    EXPECT_TRUE(logged("TOWN_PORTAL back cell=2500,2100 layer=0"));
    EXPECT_EQ(hero_cell(), (TownPortal::Place{2500, 2100, 0}));
    // The way back uses the portal up, so the row goes as well.
    EXPECT_FALSE(portal_addon().portal_set());
    EXPECT_EQ(cell(game::shared::portal_row_shown), 0u);
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE row hidden"));
}

TEST_F(Portal, RequestsWhileTheArrivalIsAwaitedAreDropped) {
    game.memory.store32(stage().world() + world::world_refuse_creation, 1); // nothing moves the hero
    press();
    present();
    EXPECT_TRUE(portal_addon().portal_set()) << "the portal is set though nothing was sent";
    press();
    present();
    // One nanosecond before the deadline the add-on still waits, and the second press above has
    // been dropped, not kept for later.
    test_now += TownPortal::arrival_wait_ns - 1;
    present();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("TOWN_PORTAL cast", 0) == 0; }),
              1);
    // Now exactly arrival_wait_ns has passed since the cast, and that is enough to give up
    // waiting.
    test_now += 1;
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE no arrival seen"));
    // Cast again from the same cell: the portal is replaced by the cell the hero stands on.
    press();
    present();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("TOWN_PORTAL cast", 0) == 0; }),
              2);
}

TEST_F(Portal, ShiftWithTheKeyRemovesThePortal) {
    press(true);
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL removed")) << "also without a portal";
    press();
    present();
    // Lets the arrival be seen first; a removal asked for while it is awaited would be dropped.
    present();
    press(true);
    present();
    EXPECT_EQ(count("TOWN_PORTAL removed"), 2u);
    EXPECT_FALSE(portal_addon().portal_set());
    EXPECT_EQ(cell(game::shared::portal_row_shown), 0u);
    // A focus lost in between forgets a held Shift.
    portal_addon().input(key(key_down, shift));
    // After a loss of focus no key-up for Shift may ever come. Were it still taken as held, the
    // next press would remove the portal instead of casting one.
    portal_addon().input(key(focus_lost, 0));
    portal_addon().input(key(key_down, f7));
    present();
    EXPECT_TRUE(portal_addon().portal_set());
}

TEST_F(Portal, EachRefusalIsSaid) {
    game.memory.store32(stage().hero() + game::hero::teleporter_mask, 0);
    press();
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL refused: no teleporter opened yet (mask 0)"));
    // Each cause is put right before the next one is set, so every refusal has only one possible
    // reason.
    game.memory.store32(stage().hero() + game::hero::teleporter_mask, two_opened);
    game.memory.store32(stage().hero() + game::hero::life, 0);
    press();
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL refused: the hero is dead"));
    game.memory.store32(stage().hero() + game::hero::life, 1);
    press();
    present();
    // The second present ends the wait for the arrival, so that the press in the network game is
    // refused and not merely dropped.
    present();
    ASSERT_TRUE(portal_addon().portal_set());
    stage().set_network(true);
    press();
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL refused: network game"));
    EXPECT_EQ(cell(game::shared::portal_row_shown), 0u) << "even with a portal set";
    EXPECT_EQ(cell(game::shared::portal_single_player), 0u);
}

TEST_F(Portal, OfTwoTeleportersAtTheSameDistanceTheEarlierRowIsTaken) {
    // Bits 3 (2383, 4160) and 4 (1393, 2832) lie as far from the cell (1888, 3496).
    game.memory.store32(stage().hero() + game::hero::teleporter_mask, 1u << 3 | 1u << 4);
    // Both lie 495 cells off in x and 664 in y, on opposite sides, so the squared distances are
    // equal at 685921. The mask in the logged line is 8 + 16 = 24.
    stage().place_hero_in_cell(1888, 3496);
    press();
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL cast cell=1888,3496 layer=0 teleporter=3 opened=24"));
}

TEST_F(Portal, TheLabelFollowsTheLanguage) {
    // Either "de" or "DE-de" gives the German label, while the mixed-case "Pl" and the lone "P"
    // fall back to English. The escape \xF3 ends before the j, which is no hex digit.
    for (auto [setting, label] : {std::pair{"pl", "Tw\xF3j portal"},
                                  {"DE-de", "Dein Portal"},
                                  {"Pl", "Your portal"},
                                  {"P", "Your portal"},
                                  {"de", "Dein Portal"},
                                  {"", "Your portal"}})
        EXPECT_EQ(TownPortal::label_for(setting), label) << setting;
    language = "pl";
    press();
    present();
    const uint32_t label = cell(game::shared::portal_row_label);
    // The third unit starts at byte 4. The single byte 0xF3 must be widened to the unit 0x00F3,
    // low byte first.
    EXPECT_EQ(game.memory.host(label + 16)[4], 0xF3);
    EXPECT_EQ(game.memory.host(label + 16)[5], 0);
}

TEST(SaveSlot, OnlyGameFilesOfTheSaveFolder) {
    // Folder and file name match in any case and the slot comes back in capitals. Exactly two
    // characters must follow GAME, not necessarily digits, and a bare file name without its folder
    // gives no slot.
    for (auto [path, slot] : {std::pair{"/p/SAVE/GAME03.PAK", "GAME03"},
                              {"/p/Save/Game07.pak", "GAME07"},
                              {"/p/save/gamexy.pak", "GAMEXY"},
                              {"/p/SAVE/GAME7.PAK", ""},
                              {"/p/other/GAME07.PAK", ""},
                              {"/p/SAVE/GAME07.PAKX", ""},
                              {"GAME07.PAK", ""},
                              {"/p/SAVE/GAME07.SAV", ""}})
        EXPECT_EQ(save_slot(path), slot) << path;
}

TEST_F(Portal, TheSaveKeepsThePortalOfItsHero) {
    std::filesystem::create_directories(folder / "SAVE");
    const std::string save = (folder / "SAVE" / "GAME03.PAK").string();
    const std::string file = (folder / "SAVE" / "GAME03.portal").string();
    press();
    present();
    present();
    portal_addon().file_opened(save, true);
    // The two identity numbers are written in decimal, 0xA1A1 as 41377 and 0xB2B2 as 45746,
    // followed by the cell the hero cast from, not the teleporter's.
    EXPECT_EQ(fixtures::read_file(file), "TOWN_PORTAL 1 41377 45746 2500 2100 0\n");
    EXPECT_EQ(TownPortal::portal_line(0xA1A1, 0xB2B2, {2500, 2100, 0}), fixtures::read_file(file));

    // Loading it: a read of the save, then the next hero.
    portal_addon().file_opened((folder / "save" / "game03.pak").string(), false);
    // Opening the save only notes the slot; the portal is loaded at the present that meets a new
    // hero. The last two numbers equal those in the file, so the portal is his.
    stage().set_identity(2, 0xA1A1, 0xB2B2);
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL loaded GAME03 cell=2500,2100 layer=0"));
    EXPECT_TRUE(portal_addon().portal_set());
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE world " + std::to_string(stage().hero()) + " slot GAME03"));

    // Another hero's save: no portal, the row stays hidden.
    portal_addon().file_opened(save, false);
    // One differing number is enough to make it another hero's portal.
    stage().set_identity(3, 0xCCCC, 0xB2B2);
    present();
    EXPECT_FALSE(portal_addon().portal_set());
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE loaded GAME03: the portal belongs to another hero"));
    EXPECT_EQ(cell(game::shared::portal_row_shown), 0u);

    // Saved without a portal: the file goes.
    portal_addon().file_opened(save, true);
    // A file left behind would give the portal back at the next load of this save.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE saved GAME03 without a portal"));
    // A file that is not a portal line gives no portal.
    std::ofstream(file) << "TOWN_PORTA 1 41377 45746 1 2 0\n";
    portal_addon().file_opened(save, false);
    stage().set_identity(4, 0xA1A1, 0xB2B2);
    present();
    EXPECT_TRUE(logged("TOWN_PORTAL_TRACE loaded GAME03: no portal"));
}

TEST_F(Portal, AWriteStoppedBeforeTheRenameLeavesTheOldFileWhole) {
    std::filesystem::create_directories(folder / "SAVE");
    const std::string save = (folder / "SAVE" / "GAME03.PAK").string();
    const std::string file = (folder / "SAVE" / "GAME03.portal").string();
    const std::string old_line = "TOWN_PORTAL 1 41377 45746 7 8 0\n";
    std::ofstream(file) << old_line;
    press();
    present();
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            replace_step_observer = [](ReplaceStep step, const std::string&, const std::string&) {
                // closed is the last step before the new file takes the old one's name. _exit ends
                // the child on the spot, without running destructors.
                if (step == ReplaceStep::closed) ::_exit(0);
            };
            portal_addon().file_opened(save, true);
            // Reached only when the step never came; the status is then 1 and the check below
            // fails.
            return 1;
        },
        2);
    ASSERT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(fixtures::read_file(file), old_line);
    // A save folder that cannot take the file: the failure is said, nothing is noted as saved.
    const std::string blocked = (folder / "blocked").string();
    std::ofstream(blocked) << "a file where the folder should be";
    // Its folder is a regular file, so nothing can be created beneath it.
    auto elsewhere = make({true, false, f7, "", blocked});
    elsewhere->input(key(key_down, f7));
    game.present([&](Control& control) { elsewhere->present(control); });
    // The path matters only for its ending, which names slot GAME04. The portal file goes to the
    // folder from the options, as the logged path shows.
    elsewhere->file_opened(blocked + "/../SAVE/GAME04.PAK", true);
    EXPECT_TRUE(logged("TOWN_PORTAL could not write " + blocked + "/GAME04.portal"));
    EXPECT_FALSE(logged("TOWN_PORTAL_TRACE saved GAME04 with the portal"));
}

TEST_F(Portal, TheSurveyToursEveryTeleporter) {
    addon = make({false, true, f7, "", ""});
    // The starting place is logged first and twenty jumps follow, one per interval; the ten extra
    // presents leave room for the closing line.
    for (uint32_t i = 0; i < 20 * TownPortal::survey_interval + 10; ++i)
        present();
    std::vector<std::string> rows;
    for (const std::string& line : lines)
        if (line.rfind("TOWN_PORTAL_SURVEY row=", 0) == 0) rows.push_back(line);
    ASSERT_EQ(rows.size(), 21u);
    const float factor = std::bit_cast<float>(portal::world_units_per_cell_bits);
    const int32_t x = int32_t((2500.0f + 0.5f) * factor), y = int32_t((2100.0f + 0.5f) * factor);
    EXPECT_EQ(rows[0], "TOWN_PORTAL_SURVEY row=-1 cell=2500,2100 layer=0 position=" +
                           std::to_string(world::position_record_word) + ":" + std::to_string(x) + "," +
                           std::to_string(y) + ":0");
    EXPECT_EQ(rows[20].rfind("TOWN_PORTAL_SURVEY row=20 cell=142,2257 layer=0 ", 0), 0u) << rows[20];
    EXPECT_EQ(rows[15].rfind("TOWN_PORTAL_SURVEY row=15 cell=1027,996 ", 0), 0u) << rows[15];
    // Index 13 holds row 12 while index 15 holds row 15, so one of the row numbers between them is
    // not toured. With the starting row -1 that makes 21 lines.
    EXPECT_EQ(rows[13].rfind("TOWN_PORTAL_SURVEY row=12 cell=4625,2489 ", 0), 0u) << rows[13];
    EXPECT_EQ(count("TOWN_PORTAL_SURVEY done"), 1u);
    EXPECT_EQ(lines.back(), "TOWN_PORTAL_SURVEY done");
    // The survey leaves every teleporter opened in the hero's mask.
    EXPECT_EQ(game.memory.load32(stage().hero() + game::hero::teleporter_mask), portal::all_teleporters);
}

TEST_F(Portal, AFaultSwitchesThePortalOffButTheKeyStaysTheGamesNot) {
    game.memory.store32(stage().world() + world::world_hero, 0x100); // below every mapped page
    press();
    present();
    ASSERT_TRUE(portal_addon().disabled());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("TOWN_PORTAL_DISABLED ", 0) == 0; }),
              1);
    // Even when switched off the add-on keeps swallowing its key, so the game never starts to
    // react to it midway.
    EXPECT_TRUE(portal_addon().input(key(key_down, f7)));
}

// The window thread hands each press over through the request alone; under the thread checker this
// shows the hand-over clean.
TEST_F(Portal, KeyPressesFromTheWindowThreadEachCastOnce) {
    constexpr int presses = 20;
    // Counted by the log callback on the presenting thread and read by the window thread, hence
    // atomic.
    std::atomic<int> casts{0};
    // Made without make(): its callback touches only the counter, and the add-on keeps its own
    // clock.
    addon = std::make_unique<TownPortal>(
        [&](const std::string& line) {
            if (line.rfind("TOWN_PORTAL cast", 0) == 0) casts.fetch_add(1);
        },
        TownPortal::Options{false, false, f7, "", ""});
    TownPortal& p = *addon;
    std::thread window([&] {
        for (int i = 0; i < presses; ++i) {
            p.input(key(key_down, f7));
            p.input(key(key_up, f7));
            // Waits until press i has been cast, that is until the count reaches i + 1. A press
            // made sooner could merge with the one before it, and the total would never reach 20.
            while (casts.load() <= i)
                std::this_thread::yield();
        }
    });
    while (casts.load() < presses)
        game.present([&](Control& control) { p.present(control); });
    // The thread uses p and casts by reference, so it has to end before they go.
    window.join();
    EXPECT_EQ(casts.load(), presses);
}

} // namespace
} // namespace dravel
