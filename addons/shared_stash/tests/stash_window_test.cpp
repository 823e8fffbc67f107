// The shared stash in the game's town stash window, over the fixture installation and the fixture game
// module's stand-in stash: the presents come from the test on a guest stack of the main loop, the clicks
// through the cell the game module writes, the items are the stand-in's, moved as the game moves them.
#include "addons/shared_stash/shared_stash.h"
#include "fixtures/stash_area.h"
#include "fixtures/test_support.h"
#include "fixtures/world_game.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace world = fixtures::world;
namespace area = fixtures::stash;
namespace stash = game::stash;
using Item = SharedStash::Item;
using Items = std::vector<Item>;

class StashWindow : public ::testing::Test {
  protected:
    StashWindow() : game(FIXTURE_INSTALLATION, FIXTURE_MODULE) {
        stand_in = std::make_unique<area::StandInStash>(*game.stage, game.memory, *game.control.heap);
        std::filesystem::create_directories(folder / "SAVE");
    }
    std::string file() const { return (folder / "SAVE" / "shared_stash.bin").string(); }
    // Built on the first call and kept, so the add-on's state carries over from one present to the
    // next. After stash_addon.reset() the next call builds a fresh one over the same folder.
    SharedStash& addon() {
        if (!stash_addon)
            stash_addon =
                std::make_unique<SharedStash>([this](const std::string& line) { lines.push_back(line); },
                                              SharedStash::Options{true, (folder / "SAVE").string()});
        return *stash_addon;
    }
    void present() {
        game.present([this](Control& control) { addon().present(control); });
    }
    // The click alone only reaches the game module's cell; the present after it is where the
    // add-on acts on it.
    void click() {
        stand_in->click();
        present();
    }
    uint32_t cell(uint32_t address) { return game.memory.load32(address); }
    Items file_items() {
        Items items;
        std::string error;
        EXPECT_TRUE(SharedStash::decode(fixtures_bytes(file()), items, &error)) << error;
        return items;
    }
    static std::vector<uint8_t> fixtures_bytes(const std::string& path) {
        const std::string text = fixtures::read_file(path);
        return {text.begin(), text.end()};
    }
    // Writes through the add-on's own encoder but past its saving, so a file can hold records the
    // window would not take. The temporary stream is closed at the end of the statement, so the
    // bytes are on file before the return.
    void write_items(const Items& items) {
        const std::vector<uint8_t> bytes = SharedStash::encode(items);
        std::ofstream(file(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // An item the hero brings from its bag to the shown page.
    uint32_t put(uint32_t slot, uint32_t tag, uint32_t seed, uint32_t size = 40) {
        const uint32_t item = stand_in->make_item(tag, seed, size);
        // Places the item straight into the shared record, whether or not the page is shown. The
        // add-on notices it at the next present, not here.
        EXPECT_TRUE(stand_in->place(addon().record(), slot, item));
        return item;
    }
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    size_t count_prefix(const std::string& prefix) const {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Compares whole lines, and lines keeps everything since the start of the test. A text that
    // may occur twice needs lines.clear() or count_prefix to prove the second one.
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fixtures::TemporaryFolder folder{"dravel-stash-window"};
    world::WorldGame game;
    std::unique_ptr<area::StandInStash> stand_in;
    std::unique_ptr<SharedStash> stash_addon;
    std::vector<std::string> lines;
};

TEST_F(StashWindow, TheSharedPageIsShownSavedAtEachChangeAndHidden) {
    present();
    EXPECT_TRUE(logged("SHARED_STASH button texture=7"));
    EXPECT_EQ(cell(game::shared::stash_hook_active), 1u);
    EXPECT_NE(cell(game::shared::stash_button_bottom_right), 0u);
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=0"));
    ASSERT_TRUE(addon().shown());
    EXPECT_EQ(cell(stand_in->window() + stash::window_record), addon().record());
    EXPECT_EQ(cell(game::shared::stash_view), 32u);
    EXPECT_EQ(cell(game::shared::stash_record), addon().record());
    EXPECT_FALSE(std::filesystem::exists(file())) << "nothing to write yet";

    put(0, 5, 0x1111);
    present();
    EXPECT_TRUE(logged("SHARED_STASH saved items=1"));
    EXPECT_EQ(file_items(), (Items{{0, 5, area::item_image(0x1111, 40)}}));
    put(45, 8, 0x2222, 300);
    present();
    const uint32_t into_bag = put(100, 3, 0x3333);
    present();
    stand_in->take(addon().record(), 100);
    present();
    // One save for each present that found a change: one item, two, three, then two again after
    // the take.
    EXPECT_EQ(count_prefix("SHARED_STASH saved items="), 4u);
    present();
    EXPECT_EQ(count_prefix("SHARED_STASH saved items="), 4u) << "no change, no write";
    EXPECT_NE(cell(into_bag + game::object::id), 0u) << "what went to the bag lives on";

    click();
    EXPECT_TRUE(logged("SHARED_STASH hidden"));
    EXPECT_EQ(cell(stand_in->window() + stash::window_record), stand_in->hero_record());
    EXPECT_EQ(cell(game::shared::stash_view), 0u);
    EXPECT_EQ(cell(game::shared::stash_record), 0u);
    // Hiding destroys the items still on the page, slots 0 and 45. The one taken from slot 100 had
    // left the record before and is not counted.
    EXPECT_EQ(stand_in->counter(area::destroyed), 2u);
    const Items kept = file_items();
    EXPECT_EQ(kept, (Items{{0, 5, area::item_image(0x1111, 40)}, {45, 8, area::item_image(0x2222, 300)}}));

    // Another hero's show brings them back, as the game made them.
    game.stage->set_identity(9, 1, 2);
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=2"));
    const uint32_t back = stand_in->item_at(addon().record(), 45);
    ASSERT_NE(back, 0u);
    EXPECT_EQ(cell(back + area::item_seed), 0x2222u);
    EXPECT_EQ(cell(back + area::item_size), 300u);
    // The word is loaded from one byte before item_hero_byte, so the wanted byte sits in bits 8 to
    // 15.
    EXPECT_EQ((cell(back + stash::item_hero_byte - 1) >> 8) & 0xFF, 0x5Au) << "the hero's byte";
    EXPECT_EQ(cell(back + stash::item_flags), 0x2u) << "0x10, 0x200000 and with 0x2 also 0x20 cleared";
    EXPECT_EQ(cell(back + area::item_h + 8), 0xABC00008u) << "class 8 takes the game's value";
    EXPECT_EQ(cell(back + area::item_h + 4) >> 31, 0u);
    EXPECT_EQ(stand_in->counter(area::values), 2u) << "classes 5 and 8";
}

// Showing the shared page must neither move the hero's items nor let them into the shared record,
// or the next save would write them to the shared file.
TEST_F(StashWindow, TheHerosItemsStayInTheHerosOwnRecord) {
    const uint32_t own = stand_in->make_item(3, 0x4444, 20);
    ASSERT_TRUE(stand_in->place(stand_in->hero_record(), 7, own));
    present();
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=0"));
    EXPECT_EQ(stand_in->counter(area::cleared_cells), 1u);
    EXPECT_EQ(stand_in->item_at(addon().record(), 7), 0u);
    EXPECT_EQ(stand_in->item_at(stand_in->hero_record(), 7), own);
    // The low half of the mark holds 32, the same value stash_view takes while the shared page is
    // shown.
    EXPECT_EQ(cell(addon().record() + stash::record_mark) & 0xFFFF, 32u);
}

TEST_F(StashWindow, TheButtonFollowsTheGrid) {
    // The size is y + 4 held between 16 and 34: y 10 gives 14 and so 16, y 20 gives 24, y 40 gives
    // 44 and so 34.
    for (auto [y, size] : {std::pair{10, 16u}, {20, 24u}, {40, 34u}, {11, 16u}, {12, 16u}}) {
        SCOPED_TRACE(y);
        stand_in->set_grid_position(30, int16_t(y));
        present();
        const uint32_t button = cell(stand_in->window() + area::window_children);
        EXPECT_EQ(cell(button + stash::button_size), size | size << 16);
        EXPECT_EQ(int32_t(cell(button + stash::button_x)), 30 - 100);
        // The button's bottom edge stays at y + 4 whatever its size. Its own coordinates are
        // relative to a point at 100, 50, while the game module's cells below hold screen
        // coordinates.
        EXPECT_EQ(int32_t(cell(button + stash::button_y)), y + 4 - int32_t(size) - 50);
        // The game module's cells: the rectangle on the screen.
        EXPECT_EQ(cell(game::shared::stash_button_top_left), uint32_t(y + 4 - int32_t(size)) << 16 | 30);
        // Both corners are packed with y in the high half and x in the low half. For y 20 the
        // bottom right is 24 and 54, or 0x00180036; a top above the screen, -2 for y 10, wraps to
        // 0xFFFE in its half.
        EXPECT_EQ(cell(game::shared::stash_button_bottom_right), uint32_t(y + 4) << 16 | (30 + size));
    }
    // Grid y 12 with the Part's rule: 16 below 12, else y + 4 up to 34.
    stand_in->set_grid_position(30, 12);
    present();
    const uint32_t button = cell(stand_in->window() + area::window_children);
    EXPECT_EQ(cell(button + stash::button_size) & 0xFFFF, 16u);
    EXPECT_EQ(cell(button + stash::button_flags) & 0x11, 1u) << "visible, bit 4 cleared";
}

// Of the five records, the first and the last can be shown. The other three are skipped, each for
// its own reason, but must survive every later save, since the file is their only copy.
TEST_F(StashWindow, DamagedRecordsAreShownAroundAndKeptThroughLaterSaves) {
    const Items file_items_before = {
        {0, 5, area::item_image(1, 40)},
        {0, 8, area::item_image(2, 40)},                 // the same slot again
        {10, area::unmakeable, area::item_image(3, 40)}, // a type the game cannot make
        {20, 6, std::vector<uint8_t>(65537, 7)},         // more than the game's buffer
        {30, 6, area::item_image(4, 40)},
    };
    write_items(file_items_before);
    present();
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=2"));
    EXPECT_TRUE(logged("SHARED_STASH_SKIPPED type 8: cell 0 not free"));
    EXPECT_TRUE(logged("SHARED_STASH_SKIPPED type " + std::to_string(area::unmakeable) + ": no object"));
    EXPECT_TRUE(logged("SHARED_STASH_SKIPPED an item of 65537 bytes"));
    put(60, 3, 5);
    present();
    EXPECT_TRUE(logged("SHARED_STASH saved items=3"));
    // A save writes the items on the page first and the skipped records after them in their old
    // order. The logged count of 3 covers the page only, while the file holds six.
    Items expected = {file_items_before[0], file_items_before[4], {60, 3, area::item_image(5, 40)},
                      file_items_before[1], file_items_before[2], file_items_before[3]};
    EXPECT_EQ(file_items(), expected);
    click();
    EXPECT_EQ(file_items(), expected) << "the hide saves nothing new and loses nothing";
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=3"));
    stand_in->take(addon().record(), 60);
    present();
    // Index 2 is the item of slot 60, just taken out. The three skipped records behind it stay.
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(file_items(), expected);
}

// An image of 65536 bytes still loads, where 65537 is skipped, but an item that writes that many
// bytes makes the whole save fail.
TEST_F(StashWindow, AnItemFillingTheWholeBufferIsRefusedUntilTakenOut) {
    write_items({{0, 5, area::item_image(1, 40)}, {40, 6, area::item_image(2, 65536)}});
    const std::string before = fixtures::read_file(file());
    present();
    click();
    EXPECT_TRUE(logged("SHARED_STASH shown items=2"));
    // Any change triggers a save of the whole page, so the small new item is held back by the big
    // one too.
    put(80, 3, 3);
    present();
    EXPECT_TRUE(logged("SHARED_STASH_REFUSED an item wrote 65536 bytes; the file stays as it was"));
    EXPECT_EQ(fixtures::read_file(file()), before);
    // Hiding destroys the page's items, so it must not go ahead while the newest change is not on
    // file.
    click();
    EXPECT_TRUE(addon().shown()) << "hiding waits for a save";
    EXPECT_FALSE(logged("SHARED_STASH hidden"));
    EXPECT_EQ(stand_in->counter(area::destroyed), 0u);
    // With the big item gone, the items of slots 0 and 80 can be saved, and hiding works again.
    const uint32_t big = stand_in->take(addon().record(), 40);
    ASSERT_NE(big, 0u);
    present();
    EXPECT_TRUE(logged("SHARED_STASH saved items=2"));
    click();
    EXPECT_TRUE(logged("SHARED_STASH hidden"));
}

TEST_F(StashWindow, ARefusedFileOrStashLeavesTheViewHiddenAndTheFilesAsTheyWere) {
    present();
    // A damaged file, with its backup beside it.
    std::ofstream(file(), std::ios::binary) << "DNSTASH";
    std::ofstream(file() + ".bak", std::ios::binary) << "the backup";
    click();
    EXPECT_TRUE(logged("SHARED_STASH_REFUSED " + file() + ": not a shared stash file"));
    EXPECT_FALSE(addon().shown());
    EXPECT_EQ(fixtures::read_file(file()), "DNSTASH");
    EXPECT_EQ(fixtures::read_file(file() + ".bak"), "the backup");
    // A further present must not save either, as an empty page would then overwrite a file that
    // might still be rescued.
    present();
    EXPECT_EQ(fixtures::read_file(file()), "DNSTASH");
    // Something that is no regular file is never opened for reading.
    std::filesystem::remove(file());
    // Opening a FIFO for reading blocks until a writer comes, so an add-on that opened it would
    // hang the test here.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // The refusal expected next has the same text as the one before; without clearing, the old
    // line would satisfy the check.
    lines.clear();
    click();
    EXPECT_TRUE(logged("SHARED_STASH_REFUSED " + file() + ": not a shared stash file"));
    std::filesystem::remove(file());
    // A stash that is not 20 x 10.
    stand_in->set_grid(20, 12);
    click();
    EXPECT_TRUE(logged("SHARED_STASH_REFUSED the stash is 20x12"));
    EXPECT_FALSE(addon().shown());
    EXPECT_EQ(cell(stand_in->window() + stash::window_record), stand_in->hero_record());
}

TEST_F(StashWindow, ANetworkGameHidesButtonAndView) {
    present();
    click();
    // Not presented yet, so the item is still unsaved when the network game begins. The one
    // present that follows has to save first and hide afterwards.
    put(0, 5, 1);
    game.stage->set_network(true);
    present();
    EXPECT_TRUE(logged("SHARED_STASH saved items=1"));
    EXPECT_TRUE(logged("SHARED_STASH hidden"));
    EXPECT_EQ(cell(game::shared::stash_hook_active), 0u);
    EXPECT_EQ(cell(game::shared::stash_button_bottom_right), 0u);
    const uint32_t button = cell(stand_in->window() + area::window_children);
    EXPECT_EQ(cell(button + stash::button_flags) & 1, 0u);
    game.stage->set_network(false);
    present();
    // Leaving the network game brings the hook back but not the shared page, which needs a new
    // click.
    EXPECT_FALSE(addon().shown());
    EXPECT_EQ(cell(game::shared::stash_hook_active), 1u);
}

TEST_F(StashWindow, ClosingHidesAClickWhileClosedIsDroppedAndANewWindowIsNoticed) {
    present();
    click();
    put(3, 5, 1);
    stand_in->set_open(false);
    present();
    EXPECT_TRUE(logged("SHARED_STASH saved items=1"));
    EXPECT_TRUE(logged("SHARED_STASH hidden"));
    EXPECT_EQ(cell(game::shared::stash_button_bottom_right), 0u);
    // click() presents as well, and that present, with the window still closed, uses up the click.
    // Opening the window later must not act on it.
    click();
    stand_in->set_open(true);
    present();
    EXPECT_FALSE(addon().shown()) << "the click came while the window was closed";
    click();
    ASSERT_TRUE(addon().shown());
    // The new window has neither the old button nor the shared record, so the add-on has to drop
    // its shown state and make a second button.
    stand_in->new_window();
    present();
    EXPECT_TRUE(logged("SHARED_STASH new window (shared stash was shown)"));
    EXPECT_EQ(count_prefix("SHARED_STASH button texture="), 2u);
    EXPECT_FALSE(addon().shown());
    // No stash window at all.
    stand_in->no_stash_window();
    present();
    EXPECT_EQ(cell(game::shared::stash_hook_active), 0u);
    EXPECT_TRUE(logged("SHARED_STASH_TRACE no stash window"));
}

TEST_F(StashWindow, WithoutItsTextureOrMemoryTheStashGoesOff) {
    stand_in->set(area::texture_index, 0xFFFFFFFF);
    present();
    EXPECT_TRUE(logged("SHARED_STASH_DISABLED no texture DN_SHARED_STASH.TGA (4294967295)"));
    EXPECT_TRUE(addon().disabled());
    // The first add-on is disabled, so the memory case needs a fresh one. The texture is put back
    // so that only the missing arena can be the cause.
    stash_addon.reset();
    lines.clear();
    stand_in->set(area::texture_index, 7);
    stand_in->set(area::arena_size, 0);
    present();
    EXPECT_EQ(lines, std::vector<std::string>{"SHARED_STASH_DISABLED no memory for the button"});
}

TEST_F(StashWindow, AFaultWhileShownPointsTheWindowBackAtTheHerosRecord) {
    present();
    click();
    ASSERT_TRUE(addon().shown());
    game.memory.store32(game.stage->world() + area::world_stash, 0x100); // the game's calls now fault
    present();
    ASSERT_TRUE(addon().disabled());
    EXPECT_EQ(count_prefix("SHARED_STASH_DISABLED "), 1u);
    // Left pointing at the shared record, the window would go on showing a page that a disabled
    // add-on no longer saves.
    EXPECT_EQ(cell(stand_in->window() + stash::window_record), stand_in->hero_record());
    EXPECT_EQ(cell(game::shared::stash_hook_active), 0u);
    EXPECT_EQ(cell(game::shared::stash_view), 0u);
    EXPECT_EQ(cell(game::shared::stash_button_bottom_right), 0u);
}

// The run killed in the middle of a save, at each step of the file's replacement in turn: the file
// always decodes to the items of one of the saves.
TEST_F(StashWindow, KilledDuringASaveTheFileHoldsOneOfTheSaves) {
    present();
    click();
    // Starts with one empty list: before the first save there is no file, which counts as a stash
    // without items.
    std::vector<Items> saves = {{}};
    int point = 0;
    for (uint32_t change = 0; change < 5; ++change) {
        for (ReplaceStep step :
             {ReplaceStep::created, ReplaceStep::written, ReplaceStep::synced, ReplaceStep::closed}) {
            // The child changes its own copy of the game; only the file on disk is shared with the
            // test. That is why the same slot can be filled again at each step.
            const fixtures::ChildEnd end = fixtures::run_in_child(
                [&] {
                    replace_step_observer = [step](ReplaceStep now, const std::string&, const std::string&) {
                        if (now == step) ::kill(::getpid(), SIGKILL);
                    };
                    put(change * 3, 5, change);
                    present();
                    // Reached only if the observer never saw the step. The child then exits
                    // normally and the check of end.exited fails.
                    return 1;
                },
                2);
            EXPECT_FALSE(end.exited);
            ++point;
            Items now;
            if (std::filesystem::exists(file())) now = file_items();
            // The child's own change is not in saves yet, so a file cut off at any of the four
            // steps must still hold an earlier save.
            EXPECT_NE(std::find(saves.begin(), saves.end(), now), saves.end()) << "point " << point;
        }
        // The same change once more, now in the test's own process and to the end, gives the next
        // round its state to fall back on.
        put(change * 3, 5, change);
        present();
        saves.push_back(file_items());
    }
    // Five changes with four steps each.
    EXPECT_EQ(point, 20);
    EXPECT_EQ(saves.back().size(), 5u);
}

} // namespace
} // namespace dravel
