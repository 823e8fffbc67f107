// The resolution table over the fixture installation's guest memory: the cells, patches and flags of
// the fixture game module's table, written byte for byte, and the tables the runtime refuses.
#include "runtime/settings/resolution.h"

#include "fixtures/game_module/cells.h"
#include "fixtures/test_support.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/settings/startup_config.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

namespace dravel {
namespace {

namespace module = fixture_module;
using test::fault_of;

// Compares guest memory byte by byte with what the resolution table should have written. A test
// fills the watched regions with a pattern, takes a snapshot, edits that copy into the expected
// result, runs the call and compares, so a stray write shows as well as a missing one. The table
// in use is state shared by the whole process: the fixture sets it before each of its tests,
// several tests swap in changed copies, and the last test clears it. The calls under test reach
// the table through that state and not through a parameter.
constexpr uint32_t data_start = 0x0182E000; // the fixture executable's data section
// Exclusive: the watched data is the 0x4000 bytes from data_start up to here.
constexpr uint32_t data_end = 0x01832000;
const uint32_t code_start = fixtures::fixture_area(fixtures::FixtureArea::settings);

// Guest bytes by address: what a region should hold after a step.
using Bytes = std::map<uint32_t, uint8_t>;

// Lays the value out in little-endian order, as the guest reads it: 1920 (0x780) over 4 bytes
// gives 80 07 00 00. The length must not exceed 8, since a larger shift of a 64-bit value is
// undefined.
void put_value(Bytes& bytes, uint32_t address, uint64_t value, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        bytes[address + i] = uint8_t(value >> (8 * i));
}

// Copies patch bytes in their given order, with no byte swapping. As with put_value, an address
// outside the snapshot's two ranges would be added to the map but not compared.
void put_bytes(Bytes& bytes, uint32_t address, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        bytes[address + i] = data[i];
}

// The fixture installation mapped with its sections' own permissions (the code read-only) and the
// fixture game module's table in use.
class ResolutionTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        // The code page must not be writable for the guest here, so that the tests prove the
        // table's code writes work on a protected page.
        ASSERT_EQ(memory.permissions(code_start), page_read | page_execute);
        ASSERT_EQ(memory.permissions(data_start), page_read | page_write);
        table = load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256)->resolution_table;
        // Must come before any apply call, which faults when no table is in use.
        use_resolution_table(table);
        // A pattern the writes stand out against.
        std::memset(memory.host(data_start), 0x77, data_end - data_start);
        before = snapshot();
    }

    // The data section and the settings code page.
    Bytes snapshot() const {
        Bytes bytes;
        // Reads through the host pointer, so the code page and the data are taken the same way.
        // The map keeps the addresses in ascending order.
        for (uint32_t a = data_start; a < data_end; ++a)
            bytes[a] = memory.host(a)[0];
        for (uint32_t a = code_start; a < code_start + guest_page_size; ++a)
            bytes[a] = memory.host(a)[0];
        return bytes;
    }

    // Every byte as expected; the first few that are not are named.
    void expect_bytes(const Bytes& expected, const std::string& label) const {
        // A wrong write can spoil thousands of bytes; the report stops after the eight lowest
        // addresses.
        int reported = 0;
        for (const auto& [address, value] : snapshot()) {
            // Both maps hold the snapshot's addresses, so at() finds each one; it would throw for
            // an expected map not started from a snapshot.
            if (value == expected.at(address)) continue;
            // The casts to unsigned make the bytes print as hexadecimal numbers; a uint8_t would
            // print as a character.
            ADD_FAILURE() << label << ": byte " << std::hex << address << " is " << unsigned(value)
                          << ", not " << unsigned(expected.at(address));
            if (++reported == 8) return;
        }
    }

    Memory memory{0};
    // The loader is built on the memory, so the memory has to be declared first.
    Loader loader{memory};
    const ResolutionTable* table = nullptr;
    Bytes before;
};

TEST_F(ResolutionTableTest, CellsAreWrittenByteForByteInHdModeAndOutOfIt) {
    struct Case {
        const char* label;
        ResolutionConfig config;
        int32_t frame_rate;
    };
    // The second width, 0x12345, does not fit the two-byte cell, which must then hold 0x2345 while
    // the four-byte cells keep the full value. The third case gives 2560x1440 with HD mode off,
    // and 1024x768 must be written instead.
    const std::vector<Case> cases = {
        {"HD mode", {true, 1920, 1080, {}}, 144},
        {"HD mode, a width above 16 bits", {true, 0x12345, 1440, {}}, 60},
        {"HD mode off (the size is the game's own)", {false, 2560, 1440, {}}, 75},
    };
    for (const Case& c : cases) {
        // Each case starts from the pattern again, or values left by the case before could pass
        // for new writes. The code page is filled through the host pointer, which the guest's
        // permissions do not stop.
        std::memset(memory.host(data_start), 0x77, data_end - data_start);
        std::memset(memory.host(code_start), 0xCC, guest_page_size);
        const uint32_t width = c.config.enabled ? uint32_t(c.config.width) : 1024;
        const uint32_t height = c.config.enabled ? uint32_t(c.config.height) : 768;
        // Taken after the fill and before the call; the lines below change just the bytes that the
        // call should write.
        Bytes expected = snapshot();
        put_value(expected, module::screen_width_cell, width, 4);
        put_value(expected, module::screen_height_cell, height, 4);
        put_value(expected, module::frame_rate_cell, uint32_t(c.frame_rate), 4);
        // This operand lies in the code page and follows the width in both modes.
        put_value(expected, module::code_width_operand, width, 4);
        // With HD mode off these four cells must keep the pattern. They are also the difference
        // between the 8 and the 4 writes expected below.
        if (c.config.enabled) {
            put_value(expected, module::hd_flag_cell, 1, 1);
            put_value(expected, module::hd_width_half_cell, width & 0xFFFF, 2);
            // One 8-byte value with the width in the low half and the height in the high half:
            // 1920x1080 gives 80 07 00 00 38 04 00 00.
            put_value(expected, module::hd_size_cell, uint64_t(width) | uint64_t(height) << 32, 8);
            // The microseconds of one frame, rounded down: 144 frames a second gives 6944.
            put_value(expected, module::frame_time_cell, 1000000u / uint32_t(c.frame_rate), 4);
        }
        EXPECT_EQ(apply_resolution(memory, c.config, c.frame_rate), c.config.enabled ? 8u : 4u) << c.label;
        expect_bytes(expected, c.label);

        // The frame-rate cells alone, with another rate.
        std::memset(memory.host(data_start), 0x77, data_end - data_start);
        // Just the data was reset, so this snapshot holds the code page with the width from the
        // call above; changing the rate must leave that width in place.
        expected = snapshot();
        put_value(expected, module::frame_rate_cell, 60, 4);
        if (c.config.enabled) put_value(expected, module::frame_time_cell, 1000000u / 60, 4);
        // The count is 2 in HD mode, for the rate and the frame time, and 1 outside it, where the
        // frame time is not written.
        EXPECT_EQ(apply_fps_limit(memory, c.config, 60), c.config.enabled ? 2u : 1u) << c.label;
        expect_bytes(expected, std::string(c.label) + ", frame rate");
    }
    EXPECT_EQ(resolution_inset_word(), module::inset_word);
}

TEST_F(ResolutionTableTest, OptionsWritePatchesAndFlags) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> on;
    };
    // An option is on unless its value is empty or exactly 0, so "yes", "2" and "00" turn it on,
    // and a later line overrides an earlier one. In the third case SECOND_OPTION comes on first
    // but is turned off in between, and the result lists it after FIXTURE_OPTION. A name without a
    // colon sets nothing.
    const std::vector<Case> cases = {
        {"none", "", {}},
        {"one on, one on and off again, one on as 00",
         "FIXTURE_OPTION:1\r\nSECOND_OPTION : yes\nSECOND_OPTION:0\nTHIRD_OPTION:00\n",
         {"FIXTURE_OPTION", "THIRD_OPTION"}},
        {"the order of first turning on",
         "SECOND_OPTION:1\nFIXTURE_OPTION:1\nSECOND_OPTION:\nSECOND_OPTION:2\nFIXTURE_OPTION:1\n",
         {"FIXTURE_OPTION", "SECOND_OPTION"}},
        {"keys compare exactly", "fixture_option:1\nFIXTURE_OPTION_X:1\nFIXTURE_OPTION\n", {}},
    };
    for (const Case& c : cases) {
        std::memset(memory.host(data_start), 0x77, data_end - data_start);
        std::memset(memory.host(code_start), 0xCC, guest_page_size);
        Bytes expected = snapshot();
        // The list holds std::string, so the module's option names are compared by content and not
        // by pointer.
        auto on = [&](const char* option) {
            return std::find(c.on.begin(), c.on.end(), option) != c.on.end();
        };
        // These two patches belong to no option and go in for every case, including the empty
        // text.
        put_bytes(expected, module::raw_patch_cell, module::raw_patch_bytes, 4);
        put_bytes(expected, module::code_patch, module::code_patch_bytes, 2);
        // When an option is off its patch is left out, and the pattern must still stand at that
        // place.
        if (on(module::fixture_option))
            put_bytes(expected, module::option_patch_cell, module::option_patch_bytes, 4);
        if (on(module::second_option))
            put_bytes(expected, module::second_option_patch_cell, module::second_option_patch_bytes, 4);
        if (on(module::third_option))
            put_bytes(expected, module::code_option_patch, module::code_option_patch_bytes, 1);
        // Flags differ from patches: they are written as 0 or 1 in either case, so an option that
        // is off clears its cell.
        put_value(expected, module::option_flag_cell, on(module::fixture_option), 4);
        put_value(expected, module::second_option_flag_cell, on(module::second_option), 4);

        // Parsing alone and applying must give the same list; the memory is compared after the
        // second call.
        EXPECT_EQ(parse_option_settings(c.text), c.on) << c.label;
        EXPECT_EQ(apply_option_settings(memory, c.text), c.on) << c.label;
        expect_bytes(expected, c.label);
    }

    // From the file; a file that cannot be read turns every option off, and the patches still go in.
    const fixtures::TemporaryFolder folder("dravel-options");
    const std::string path = (folder / "Settings.cfg").string();
    // The unnamed stream closes at the end of the statement, so the text is in the file before
    // apply_options reads it.
    std::ofstream(path) << "SECOND_OPTION:1\n";
    EXPECT_EQ(apply_options(memory, path), std::vector<std::string>{module::second_option});
    EXPECT_EQ(memory.load32(module::second_option_flag_cell), 1u);
    EXPECT_EQ(apply_options(memory, (folder / "missing.cfg").string()), std::vector<std::string>{});
    // The cell held 1 from the call before, so reading 0 proves that the flag was written and not
    // just skipped.
    EXPECT_EQ(memory.load32(module::second_option_flag_cell), 0u);
}

// The writes of the start-up configuration, with their lines.
TEST_F(ResolutionTableTest, StartupCellsAndTheirLines) {
    const fixtures::TemporaryFolder folder("dravel-startup-cells");
    // The two size keys are enough to turn HD mode on; the second half of the test leaves them out
    // and gets the game's own size.
    std::ofstream(folder / "Settings.cfg")
        << "HD_WIDTH:2560\nHD_HEIGHT:1440\nFIXTURE_OPTION:1\nTHIRD_OPTION:1\n";
    // No host is set, so this is the strict start and no display is asked for anything.
    StartupInputs inputs;
    // The configuration gets the settings in two ways, as text in the inputs and as a path built
    // from the profile, so the file and the text must agree.
    inputs.profile = folder.path().string();
    inputs.settings = fixtures::read_file((folder / "Settings.cfg").string());
    inputs.environment = Environment({{"DRAVEL_FPS_LIMIT", "90"}});
    const StartupConfig config = configure_startup(inputs);
    EXPECT_EQ(apply_startup_cells(memory, config),
              (std::vector<std::string>{"HD_MODE width=2560 height=1440 writes=8",
                                        "SETTINGS_OPTION FIXTURE_OPTION", "SETTINGS_OPTION THIRD_OPTION"}));
    // The rate comes from the environment variable, as the settings text names no frame limit.
    EXPECT_EQ(memory.load32(module::frame_rate_cell), 90u);
    EXPECT_EQ(memory.load32(module::screen_width_cell), 2560u);

    std::ofstream(folder / "Settings.cfg") << "SECOND_OPTION:1\n";
    // The inputs hold a copy of the text, so it has to be read again after the file is rewritten.
    inputs.settings = fixtures::read_file((folder / "Settings.cfg").string());
    EXPECT_EQ(apply_startup_cells(memory, configure_startup(inputs)),
              std::vector<std::string>{"SETTINGS_OPTION SECOND_OPTION"})
        << "outside HD mode no HD_MODE line";
    // The cell held 2560 from the first call; outside HD mode the game's own width is written over
    // it.
    EXPECT_EQ(memory.load32(module::screen_width_cell), 1024u);
}

TEST_F(ResolutionTableTest, CellsOutsideCommittedMemoryFault) {
    const ResolutionCell cells[] = {{0x00100000, 4, 1, 0}};
    // A copy keeps the value function and the other arrays of the fixture's table, so just the
    // part under test differs and the module's table stays as loaded.
    ResolutionTable outside = *table;
    outside.cell_count = 1;
    outside.cells = cells;
    use_resolution_table(&outside);
    EXPECT_EQ(fault_of([&] { apply_resolution(memory, {}, 60); }),
              "Guest access to uncommitted or protected page address=100000 length=4 requested=0 page=100000 "
              "actual=0");
    // A patch that runs past the executable's last page.
    const Module& executable = loader.modules()[0];
    // Two bytes before the end of the image: a 4-byte patch starts inside it and ends two bytes
    // past it, so checking the first address alone would not catch it.
    const uint32_t last_bytes = executable.base + executable.image_size - 2;
    const ResolutionPatch patches[] = {{last_bytes, 4, module::raw_patch_bytes}};
    // The bad cell is taken out so that the fault can come from the patch alone.
    outside.cell_count = 0;
    outside.patch_count = 1;
    outside.patches = patches;
    use_resolution_table(&outside);
    // An empty settings text is enough, because plain patches are applied without any option being
    // on.
    const std::string fault = fault_of([&] { apply_option_settings(memory, ""); });
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "Guest access to uncommitted or protected page address=%x length=4 ", last_bytes);
    // Tests that the message starts with this text. The rest, about the requested access and the
    // page, is left open and printed if the check fails.
    EXPECT_EQ(fault.rfind(expected, 0), 0u) << fault;
}

// A malformed table from a game module is refused before anything is written, and the table in
// use stays.
TEST_F(ResolutionTableTest, MalformedTablesAreRefused) {
    // The first cell is valid, so the message must name index 1, counted from 0, and not merely
    // the first entry.
    const ResolutionCell long_cells[] = {{module::screen_width_cell, 4, 1, 0},
                                         {module::hd_size_cell, 9, 1, 0}};
    const ResolutionPatch bare_patches[] = {{module::raw_patch_cell, 4, nullptr}};
    // Zero bytes need no source, so a null pointer is accepted here, unlike in the 4-byte patch
    // above.
    const ResolutionPatch empty_patches[] = {{module::raw_patch_cell, 0, nullptr}};
    const OptionPatch nameless_patches[] = {
        {nullptr, module::option_patch_cell, 4, module::option_patch_bytes}};
    const OptionPatch bare_option_patches[] = {
        {module::fixture_option, module::option_patch_cell, 4, nullptr}};
    const OptionFlag nameless_flags[] = {{nullptr, module::option_flag_cell, 0}};
    struct Case {
        const char* label;
        // Edits a copy of the fixture's table. The changes that null just an array leave its count
        // alone, which is what makes the table malformed.
        std::function<void(ResolutionTable&)> change;
        std::string message; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a 9-byte cell",
         [&](ResolutionTable& t) {
             // The count changes together with the array, as the fixture's own count need not
             // match the two cells given here.
             t.cell_count = 2;
             t.cells = long_cells;
         },
         "invalid resolution table: cell 1 is 9 bytes long, more than the 8 its value can fill"},
        {"cells without an array", [](ResolutionTable& t) { t.cells = nullptr; },
         "invalid resolution table: no cell array"},
        {"cells without a value function", [](ResolutionTable& t) { t.value = nullptr; },
         "invalid resolution table: no value function"},
        {"patches without an array", [](ResolutionTable& t) { t.patches = nullptr; },
         "invalid resolution table: no patch array"},
        {"a patch without bytes",
         [&](ResolutionTable& t) {
             t.patch_count = 1;
             t.patches = bare_patches;
         },
         "invalid resolution table: patch 0 has no bytes"},
        {"an empty patch needs no bytes",
         [&](ResolutionTable& t) {
             t.patch_count = 1;
             t.patches = empty_patches;
         },
         ""},
        {"option patches without an array", [](ResolutionTable& t) { t.option_patches = nullptr; },
         "invalid resolution table: no option patch array"},
        {"an option patch without a name",
         [&](ResolutionTable& t) {
             t.option_patch_count = 1;
             t.option_patches = nameless_patches;
         },
         "invalid resolution table: option patch 0 has no option name"},
        {"an option patch without bytes",
         [&](ResolutionTable& t) {
             t.option_patch_count = 1;
             t.option_patches = bare_option_patches;
         },
         "invalid resolution table: option patch 0 has no bytes"},
        {"flags without an array", [](ResolutionTable& t) { t.option_flags = nullptr; },
         "invalid resolution table: no option flag array"},
        {"a flag without a name",
         [&](ResolutionTable& t) {
             t.option_flag_count = 1;
             t.option_flags = nameless_flags;
         },
         "invalid resolution table: option flag 0 has no option name"},
        {"nothing at all", [](ResolutionTable& t) { t = ResolutionTable{}; }, ""},
    };
    for (const Case& c : cases) {
        // An accepted case leaves its own changed table in use, and that table ends with its loop
        // pass, so the fixture's table is put back first.
        use_resolution_table(table);
        ResolutionTable changed = *table;
        c.change(changed);
        const std::string message = fault_of([&] { use_resolution_table(&changed); });
        // An accepted table is now the one in use, so the checks below, which expect the fixture's
        // table, do not apply to it.
        if (c.message.empty()) {
            EXPECT_EQ(message, "no fault") << c.label;
            continue;
        }
        EXPECT_EQ(message, c.message) << c.label;
        // The fixture's table is still the one in use.
        EXPECT_EQ(apply_resolution(memory, {}, 60), 4u) << c.label;
        EXPECT_EQ(resolution_inset_word(), module::inset_word) << c.label;
    }
}

TEST(ResolutionTableMissing, EveryUseNamesTheMissingTable) {
    // Null is accepted and means no table. This test does not use the fixture class, whose set-up
    // would put a table in use again.
    use_resolution_table(nullptr);
    // Nothing is mapped in this memory, so the message about the table also shows that the table
    // is checked before a cell is touched.
    Memory memory{0};
    const std::string missing = "no resolution table in use (use_resolution_table)";
    EXPECT_EQ(fault_of([&] { apply_resolution(memory, {}, 60); }), missing);
    EXPECT_EQ(fault_of([&] { apply_fps_limit(memory, {}, 60); }), missing);
    EXPECT_EQ(fault_of([&] { parse_option_settings("A:1\n"); }), missing);
    // An unreadable file is normally tolerated with the options off, but the missing table still
    // has to be reported.
    EXPECT_EQ(fault_of([&] { apply_options(memory, "/nonexistent/Settings.cfg"); }), missing);
    EXPECT_EQ(fault_of([&] { resolution_inset_word(); }), missing);
}

} // namespace
} // namespace dravel
