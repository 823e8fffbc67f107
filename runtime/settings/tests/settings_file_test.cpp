// The line syntax of Settings.cfg and the runtime's readers of it.
#include "runtime/settings/settings_file.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;

// Replaces the whole file, because an output stream truncates what it opens, so a test can write
// one path several times. Binary mode keeps "\r\n" and stray bytes exactly as given, which the
// line-end cases rely on. The stream is a temporary, so the text is flushed and the file closed by
// the end of the statement, before a reader opens it.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The syntax from the writer's side: what a line holds, read back as key and value.
TEST(SettingLines, SplitAtLineFeedsAndTrimEveryBlank) {
    // has_key tells whether the line has a colon, not whether the key has characters: ":1" has a
    // key, and that key is empty. Without a colon both key and value are expected to be empty.
    struct Case {
        const char* label;
        std::string line;
        bool has_key;
        std::string key, value;
    };
    // The first colon splits the line and then both halves are trimmed. "TEXTURE_PACK :
    // C:/packs:x" splits after "TEXTURE_PACK ", so the key loses its blank and the value keeps its
    // own two colons. Vertical tab, form feed and CR count as blanks here, but blanks between
    // words are kept, as in "en gb".
    const std::vector<Case> cases = {
        {"plain", "HD_WIDTH:1920", true, "HD_WIDTH", "1920"},
        {"blanks around both", " \tHD_WIDTH \t: 1920 \v\f", true, "HD_WIDTH", "1920"},
        {"CR before LF", "GFX32 : 1\r\n", true, "GFX32", "1"},
        {"further colons stay in the value", "TEXTURE_PACK : C:/packs:x", true, "TEXTURE_PACK", "C:/packs:x"},
        {"empty value", "FPS_LIMIT:", true, "FPS_LIMIT", ""},
        {"empty key", ":1", true, "", "1"},
        {"no colon", "HD_WIDTH 1920", false, "", ""},
        {"a hash is part of the key", "#HD_WIDTH:1920", true, "#HD_WIDTH", "1920"},
        {"case is kept", "hd_width:1920", true, "hd_width", "1920"},
        {"inner blanks stay", "LANGUAGE : en gb", true, "LANGUAGE", "en gb"},
    };
    for (const Case& c : cases) {
        const SettingLine line = parse_setting_line(c.line);
        // The text is the untouched input with its blanks and terminator; only key and value are
        // trimmed. A rewrite can therefore copy a line it does not change byte for byte.
        EXPECT_EQ(line.text, c.line) << c.label;
        EXPECT_EQ(line.has_key, c.has_key) << c.label;
        EXPECT_EQ(line.key, c.key) << c.label;
        EXPECT_EQ(line.value, c.value) << c.label;
    }

    // The lines of a file: each keeps its terminator, and together they are the file.
    const std::string text = "A:1\r\nB : 2\n\nno colon\r\nC:3";
    const std::vector<SettingLine> lines = settings_lines(text);
    // An assertion, not an expectation, because the checks below index up to lines[4] and would
    // read past the end of a shorter list.
    ASSERT_EQ(lines.size(), 5u);
    std::string joined;
    for (const SettingLine& line : lines)
        joined += line.text;
    // Splitting loses nothing: blank lines, lines without a colon and mixed terminators all come
    // back when the pieces are joined.
    EXPECT_EQ(joined, text);
    EXPECT_EQ(lines[0].text, "A:1\r\n");
    EXPECT_EQ(lines[0].value, "1");
    // A blank line is a line of its own that holds just its terminator, so it counts towards the
    // five.
    EXPECT_EQ(lines[2].text, "\n");
    EXPECT_FALSE(lines[2].has_key);
    EXPECT_FALSE(lines[3].has_key);
    EXPECT_EQ(lines[4].text, "C:3");
    EXPECT_EQ(lines[4].key, "C");
    // Empty text gives no lines, rather than one empty line.
    EXPECT_TRUE(settings_lines("").empty());
}

// Every line end an editor writes ends a line, and stays part of it: LF, CR LF and the CR alone of old
// Mac editors, mixed as a file edited on several systems has them. A byte-order mark at the start of
// the file stays in the first line's text but is no part of its key.
TEST(SettingLines, EveryLineEndAndAByteOrderMark) {
    // The two vectors run in parallel: keys[i] belongs to lines[i], so a line without a key still
    // needs its "" entry.
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> lines; // each line's text
        std::vector<std::string> keys;  // each line's key ("" for a line without one)
    };
    // The UTF-8 byte-order mark. It is joined to the texts with + because a hexadecimal escape
    // takes in as many hex digits as follow it: written in one literal, the A of "A:1" would
    // become part of the last escape.
    const std::string mark = "\xEF\xBB\xBF";
    // A CR directly followed by LF is one line end; in the order LF, CR they are two. So
    // "C:3\n\rD:4" has a line "\r" in the middle, and "A:1\r\r\nB:2\n" ends its first line at the
    // first CR and leaves "\r\n" as an empty line. Just one mark is skipped, and just at the very
    // start: a second one, or one after a line end, belongs to the key.
    const std::vector<Case> cases = {
        {"CR alone",
         "GFX32:0\rCOMPAT_VIDEO:0\rWAITRETRACE:1\r",
         {"GFX32:0\r", "COMPAT_VIDEO:0\r", "WAITRETRACE:1\r"},
         {"GFX32", "COMPAT_VIDEO", "WAITRETRACE"}},
        {"CR alone, no final line end", "A:1\rB:2", {"A:1\r", "B:2"}, {"A", "B"}},
        {"mixed",
         "A:1\rB:2\r\nC:3\n\rD:4",
         {"A:1\r", "B:2\r\n", "C:3\n", "\r", "D:4"},
         {"A", "B", "C", "", "D"}},
        {"two CRs before an LF", "A:1\r\r\nB:2\n", {"A:1\r", "\r\n", "B:2\n"}, {"A", "", "B"}},
        {"LF then CR", "A:1\n\rB:2", {"A:1\n", "\r", "B:2"}, {"A", "", "B"}},
        {"a byte-order mark", mark + "GFX32:0\r\nA:1\r\n", {mark + "GFX32:0\r\n", "A:1\r\n"}, {"GFX32", "A"}},
        {"a mark before a CR-alone line", mark + "GFX32:0\rA:1", {mark + "GFX32:0\r", "A:1"}, {"GFX32", "A"}},
        {"a mark alone", mark, {mark}, {""}},
        {"a mark past the start is a byte of its line",
         "A:1\n" + mark + "B:2\n",
         {"A:1\n", mark + "B:2\n"},
         {"A", mark + "B"}},
        {"a second mark is part of the key", mark + mark + "B:2", {mark + mark + "B:2"}, {mark + "B"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines, keys;
        for (const SettingLine& line : settings_lines(c.text)) {
            lines.emplace_back(line.text);
            keys.emplace_back(line.key);
        }
        // Comparing whole vectors checks the number and order of the lines as well as their
        // content, so an extra empty line at the end fails too.
        EXPECT_EQ(lines, c.lines) << c.label;
        EXPECT_EQ(keys, c.keys) << c.label;
    }
    // The readers see the keys of a CR-alone file and the first key after a mark.
    const std::string text = mark + "LANGUAGE:de\rWAITRETRACE:1\rHD_WIDTH:1920\rHD_HEIGHT:1080\r";
    // If a lone CR did not end a line, this text would be a single LANGUAGE line with the other
    // three settings inside its value.
    EXPECT_EQ(setting_value(text, "LANGUAGE"), "de");
    EXPECT_TRUE(settings_wait_retrace(text));
    const ResolutionConfig resolution = parse_resolution_settings(text);
    // HD mode needs both sizes, so this also shows that the last two lines were told apart.
    EXPECT_TRUE(resolution.enabled);
    EXPECT_EQ(resolution.width, 1920);
    EXPECT_EQ(resolution.height, 1080);
}

TEST(SettingLines, DigitsAreOneToSixDecimalCharacters) {
    // The whole text must be digits: a sign, a unit, an inner blank or a 0x prefix refuses it. The
    // limit is on characters, not on the value, so leading zeros count: "000042" has six and is
    // 42, while "1000000" has seven and is refused. Six digits reach 999999 at most, which fits an
    // int32_t without an overflow check. An empty optional keeps a refusal apart from a valid 0.
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"0", 0},
        {"7", 7},
        {"000042", 42},
        {"999999", 999999},
        {"1000000", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12px", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(setting_digits(text), number) << "'" << text << "'";
}

TEST(SettingsReaders, LastLineWinsAndUnreadableFilesReadAsEmpty) {
    const TemporaryFolder folder("dravel-settings");
    const std::string path = (folder / "Settings.cfg").string();
    // The second LANGUAGE line has blanks around its key and value and a CR before the LF; it
    // still counts as the same key, and being the later one it wins with "fr".
    write_text(path, "LANGUAGE:de\r\nLANGUAGE : fr \r\nWAITRETRACE:0\nSHOW_FPS:\n");
    EXPECT_EQ(read_setting(path, "LANGUAGE"), "fr");
    EXPECT_EQ(read_setting(path, "language"), "") << "keys compare byte for byte";
    EXPECT_EQ(read_setting(path, "SHOW_FPS"), "") << "an empty value is as good as none";
    EXPECT_TRUE(has_wait_retrace(path)) << "presence alone counts, whatever the value";

    // Two near misses: the bare word has no colon, and the second line's key only ends in the
    // name. The key must match as a whole, so a plain search for the word in the text would not
    // do.
    write_text(path, "WAITRETRACE\nXWAITRETRACE:1\n");
    EXPECT_FALSE(has_wait_retrace(path)) << "a line without ':' has no key";

    // A missing file, a folder and a FIFO all read as empty; the FIFO without waiting for a writer.
    const std::string fifo = (folder / "fifo.cfg").string();
    // Asserted because without the FIFO its path would be just another missing file. Opening a
    // FIFO for reading normally blocks until a writer appears, so a reader that did so would hang
    // the test here instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& unreadable : {(folder / "missing.cfg").string(), folder.path().string(), fifo}) {
        // Here the empty optional reports that nothing could be read; the readers checked below
        // turn that into their defaults, such as display 0 and 60 frames per second.
        EXPECT_EQ(read_settings_text(unreadable), std::nullopt) << unreadable;
        EXPECT_EQ(read_setting(unreadable, "LANGUAGE"), "") << unreadable;
        EXPECT_FALSE(has_wait_retrace(unreadable)) << unreadable;
        EXPECT_FALSE(read_resolution_settings(unreadable).enabled) << unreadable;
        EXPECT_EQ(read_display_setting(unreadable), 0) << unreadable;
        EXPECT_EQ(read_fps_limit(unreadable).fps, 60) << unreadable;
    }
    // Bytes that are not text are read as they are.
    write_text(path, std::string("KEY:\x01\xFF\0x", 8));
    // The lengths are given because the text holds a zero byte, at which a plain C string would
    // end: "KEY:" is 4 bytes and the value 01 FF 00 'x' another 4, 8 in all.
    EXPECT_EQ(read_setting(path, "KEY"), std::string("\x01\xFF\0x", 4));
}

TEST(ResolutionSettings, BothSizesTurnHdModeOn) {
    // With HD mode off, width and height hold the game's own 1024x768, not the sizes from the
    // file. ignored lists the expected messages in order.
    struct Case {
        const char* label;
        std::string text;
        bool enabled;
        int32_t width, height;
        std::vector<std::string> ignored;
    };
    // The last line of each key decides, even when it is bad: "HD_WIDTH:wide" after 1920 turns HD
    // mode off rather than keeping 1920. Low sizes are raised one by one to 1024 and 720, so
    // 800x600 becomes 1024x720. Text that is not a number, such as "1080px", is dropped without a
    // message; a number above 16384 is reported, and the report stays even if a later line gives a
    // good size.
    const std::vector<Case> cases = {
        {"both", "HD_WIDTH : 1920\nHD_HEIGHT:1080\n", true, 1920, 1080, {}},
        {"small sizes are raised", "HD_WIDTH:800\nHD_HEIGHT:600\n", true, 1024, 720, {}},
        {"width alone", "HD_WIDTH:1920\n", false, 1024, 768, {}},
        {"height with a unit", "HD_WIDTH:1920\nHD_HEIGHT:1080px\n", false, 1024, 768, {}},
        {"a later bad width turns it off",
         "HD_WIDTH:1920\nHD_HEIGHT:1080\nHD_WIDTH:wide\n",
         false,
         1024,
         768,
         {}},
        {"a later good width wins", "HD_WIDTH:x\nHD_HEIGHT:1080\nHD_WIDTH:2560\n", true, 2560, 1080, {}},
        {"CRLF", "HD_WIDTH:1366\r\nHD_HEIGHT:768\r\n", true, 1366, 768, {}},
        {"the largest", "HD_WIDTH:16384\nHD_HEIGHT:16384\n", true, 16384, 16384, {}},
        {"too wide",
         "HD_WIDTH:16385\nHD_HEIGHT:1080\n",
         false,
         1024,
         768,
         {"HD_WIDTH '16385' is not an integer 0..16384; ignored"}},
        {"too high after a good one",
         "HD_WIDTH:1920\nHD_HEIGHT:1080\nHD_HEIGHT:999999\n",
         false,
         1024,
         768,
         {"HD_HEIGHT '999999' is not an integer 0..16384; ignored"}},
        {"a good one after a refused one",
         "HD_WIDTH:99999\nHD_WIDTH:1920\nHD_HEIGHT:1080\n",
         true,
         1920,
         1080,
         {"HD_WIDTH '99999' is not an integer 0..16384; ignored"}},
        {"nothing", "", false, 1024, 768, {}},
    };
    for (const Case& c : cases) {
        const ResolutionConfig config = parse_resolution_settings(c.text);
        EXPECT_EQ(config.enabled, c.enabled) << c.label;
        EXPECT_EQ(config.width, c.width) << c.label;
        EXPECT_EQ(config.height, c.height) << c.label;
        EXPECT_EQ(config.ignored, c.ignored) << c.label;
    }
}

TEST(ResolutionSettings, DisplaySizes) {
    struct Case {
        int32_t display_width, display_height;
        bool enabled;
        int32_t width, height;
    };
    // A display lower than 768 is scaled up to that height with its shape kept and the width
    // rounded up: 1280 * 768 / 720 is 1365.3, giving 1366, and 1024 * 768 / 700 is 1123.5, giving
    // 1124. 800x600 scales to exactly 1024x768, the game's own size, so HD mode stays off as it
    // does for a 1024x768 display. A display of 0x0 gets the smallest HD size, 1024x720.
    const std::vector<Case> cases = {
        {1280, 720, true, 1366, 768},   {1024, 768, false, 1024, 768}, {1920, 1200, true, 1920, 1200},
        {1920, 1080, true, 1920, 1080}, {800, 600, false, 1024, 768},  {1366, 767, true, 1368, 768},
        {1024, 700, true, 1124, 768},   {0, 0, true, 1024, 720},       {2560, 1440, true, 2560, 1440},
    };
    for (const Case& c : cases) {
        const ResolutionConfig config = display_resolution(c.display_width, c.display_height);
        const std::string label = std::to_string(c.display_width) + "x" + std::to_string(c.display_height);
        EXPECT_EQ(config.enabled, c.enabled) << label;
        EXPECT_EQ(config.width, c.width) << label;
        EXPECT_EQ(config.height, c.height) << label;
    }
}

TEST(DisplaySetting, OneOrTwoDigitsOfTheLastLine) {
    // A bad last line gives 0 and does not fall back to an earlier good one: "DISPLAY:2" and then
    // "DISPLAY:x" is 0. This differs from RENDER_SCALE, where a refused line keeps the previous
    // value. Three digits are refused, so the result stays within 0..99.
    const std::vector<std::pair<std::string, int>> cases = {
        {"DISPLAY:2\n", 2},
        {"DISPLAY: 12 \n", 12},
        {"DISPLAY:123\n", 0},
        {"DISPLAY:2\nDISPLAY:x\n", 0},
        {"DISPLAY:x\nDISPLAY:1\n", 1},
        {"", 0},
        {"DISPLAY:-1\n", 0},
        {"DISPLAY:07\n", 7},
    };
    for (const auto& [text, display] : cases)
        EXPECT_EQ(parse_display_setting(text), display) << text;
}

TEST(HdOptions, FileLinesThenOverridesWithTheirMessages) {
    // environment stands in for the process's variables, so the result does not depend on the
    // shell that runs the test.
    struct Case {
        const char* label;
        std::string text;
        std::map<std::string, std::string> environment;
        int32_t render_scale, texture_upscale;
        bool hidpi;
        std::string texture_pack, texture_dump, menu_backgrounds;
        std::vector<std::string> ignored;
    };
    // Lines are applied in file order and the overrides after them, and a refused value leaves the
    // one before it in place: 3, then 9, stays 3 with a message, and that message remains even
    // when an override of 2 replaces the 3. An upscale of 1 is stored as 0. The pack and picture
    // folders are trimmed, unquoted and have their tilde expanded; the dump folder is kept exactly
    // as set, so " ~/dump" keeps its blank and its tilde.
    const std::vector<Case> cases = {
        {"defaults", "", {}, 1, 0, true, "", "", "", {}},
        {"an invalid scale keeps the previous one",
         "RENDER_SCALE:3\nRENDER_SCALE:9\n",
         {},
         3,
         0,
         true,
         "",
         "",
         "",
         {"RENDER_SCALE '9' is not an integer 1..4; ignored"}},
        {"the override wins",
         "RENDER_SCALE:3\nRENDER_SCALE:9\n",
         {{"DRAVEL_RENDER_SCALE", "2"}},
         2,
         0,
         true,
         "",
         "",
         "",
         {"RENDER_SCALE '9' is not an integer 1..4; ignored"}},
        {"an empty override is none",
         "RENDER_SCALE:3\n",
         {{"DRAVEL_RENDER_SCALE", ""}},
         3,
         0,
         true,
         "",
         "",
         "",
         {}},
        {"override values are quoted as set",
         "",
         {{"DRAVEL_RENDER_SCALE", " 2"}},
         1,
         0,
         true,
         "",
         "",
         "",
         {"DRAVEL_RENDER_SCALE ' 2' is not an integer 1..4; ignored"}},
        {"upscale 1 is 0, 4 is 4", "TEXTURE_UPSCALE:4\nTEXTURE_UPSCALE:1\n", {}, 1, 0, true, "", "", "", {}},
        {"upscale out of range",
         "TEXTURE_UPSCALE:3\n",
         {{"DRAVEL_TEXTURE_UPSCALE", "8"}},
         1,
         3,
         true,
         "",
         "",
         "",
         {"DRAVEL_TEXTURE_UPSCALE '8' is not an integer 0..4; ignored"}},
        {"HiDPI yes is refused, a lower-case key is another key",
         "HIDPI:yes\nhidpi:0\n",
         {},
         1,
         0,
         true,
         "",
         "",
         "",
         {"HIDPI 'yes' is not 0 or 1; ignored"}},
        {"HiDPI off by the override", "HIDPI:1\n", {{"DRAVEL_HIDPI", "0"}}, 1, 0, false, "", "", "", {}},
        {"an empty file value is refused too",
         "RENDER_SCALE:\n",
         {},
         1,
         0,
         true,
         "",
         "",
         "",
         {"RENDER_SCALE '' is not an integer 1..4; ignored"}},
        {"folders: quotes, a tilde, the dump as given",
         "TEXTURE_PACK : \"~/packs/\"\nMENU_BACKGROUNDS: '/pictures'\n",
         {{"HOME", "/Users/a/"}, {"DRAVEL_TEXTURE_DUMP", " ~/dump"}},
         1,
         0,
         true,
         "/Users/a/packs/",
         " ~/dump",
         "/pictures",
         {}},
        {"folder overrides go through the same rule",
         "TEXTURE_PACK:/a\nMENU_BACKGROUNDS:/b\n",
         {{"HOME", "/home/u"}, {"DRAVEL_TEXTURE_PACK", "~"}, {"DRAVEL_MENU_BACKGROUNDS", " '~/m' "}},
         1,
         0,
         true,
         "/home/u",
         "",
         "/home/u/m",
         {}},
        {"every override in order",
         "",
         {{"DRAVEL_RENDER_SCALE", "0"},
          {"DRAVEL_TEXTURE_UPSCALE", "x"},
          {"DRAVEL_HIDPI", "true"},
          {"DRAVEL_TEXTURE_PACK", "/p"}},
         1,
         0,
         true,
         "/p",
         "",
         "",
         {"DRAVEL_RENDER_SCALE '0' is not an integer 1..4; ignored",
          "DRAVEL_TEXTURE_UPSCALE 'x' is not an integer 0..4; ignored",
          "DRAVEL_HIDPI 'true' is not 0 or 1; ignored"}},
    };
    for (const Case& c : cases) {
        const HdOptions options = parse_hd_options(c.text, Environment(c.environment));
        EXPECT_EQ(options.render_scale, c.render_scale) << c.label;
        EXPECT_EQ(options.texture_upscale, c.texture_upscale) << c.label;
        EXPECT_EQ(options.hidpi, c.hidpi) << c.label;
        EXPECT_EQ(options.texture_pack, c.texture_pack) << c.label;
        EXPECT_EQ(options.texture_dump, c.texture_dump) << c.label;
        EXPECT_EQ(options.menu_backgrounds, c.menu_backgrounds) << c.label;
        EXPECT_EQ(options.ignored, c.ignored) << c.label;
    }
}

TEST(HdOptions, OptionDirectories) {
    // home without a value means HOME is unset. Both that and an empty HOME leave the tilde in
    // place.
    struct Case {
        std::string value;
        std::optional<std::string> home;
        std::string expected;
    };
    // The value is trimmed, stripped of one matching pair of quotes and trimmed again, so "'
    // spaced  '" gives "spaced"; a lone quote or two different ones stay. A tilde is expanded only
    // when it stands alone or before a slash, not in "~user/x". Trailing slashes of the home
    // folder are dropped first, "/Users/a//" becoming "/Users/a", but a home of "/" keeps its
    // slash, which makes "~/x" into "//x".
    const std::vector<Case> cases = {
        {" \"~/packs/\" ", "/Users/a/", "/Users/a/packs/"},
        {"~", "/Users/a//", "/Users/a"},
        {"~/x", "/", "//x"},
        {"~user/x", "/Users/a", "~user/x"},
        {"~/x", std::nullopt, "~/x"},
        {"~/x", "", "~/x"},
        {"'  spaced  '", "/h", "spaced"},
        {"\"mismatched'", "/h", "\"mismatched'"},
        {"\"", "/h", "\""},
        {"''", "/h", ""},
        {"/plain/path", "/h", "/plain/path"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(option_directory(c.value, c.home), c.expected) << "'" << c.value << "'";
}

TEST(HdOptions, HidpiDrawableAndTextureCache) {
    HdOptions options;
    // The steps build on one object. HiDPI is on by default, but a scale of 1 gives it nothing to
    // do; a scale of 2 turns the answer to true, and clearing hidpi turns it back. Both conditions
    // are needed.
    EXPECT_FALSE(hidpi_drawable(options));
    options.render_scale = 2;
    EXPECT_TRUE(hidpi_drawable(options));
    options.hidpi = false;
    EXPECT_FALSE(hidpi_drawable(options));

    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 128}, {"", 128}, {"1", 1}, {"65536", 65536}, {"65537", 128}, {"0", 128}, {"lots", 128},
    };
    for (const auto& [value, megabytes] : cases) {
        std::string message;
        EXPECT_EQ(parse_texture_cache_mb(value, &message), megabytes) << value.value_or("unset");
        // Expected 128 for a variable that is set and not empty is taken to mean a refusal, so a
        // table entry with an accepted "128" would need another way to say so. The test for a
        // value comes first because the ones after it dereference the optional.
        const bool refused = value && !value->empty() && megabytes == 128;
        EXPECT_EQ(message,
                  refused ? "DRAVEL_TEXTURE_CACHE_MB '" + *value + "' is not an integer 1..65536; using 128"
                          : "")
            << value.value_or("unset");
    }
    // The message pointer may be null: the refusal then goes unreported, and the fallback is the
    // same.
    EXPECT_EQ(parse_texture_cache_mb(std::string("x"), nullptr), 128);
}

TEST(FpsLimit, ParsedAndResolved) {
    // environment without a value is an unset variable; an empty string is a variable set to
    // nothing. Both leave the file's setting alone.
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> environment;
        int32_t fps;
        bool automatic;
        std::vector<std::string> ignored;
    };
    // The rate and the automatic flag are kept apart: auto after 100 leaves the rate at 100, while
    // a number clears the flag. Only "auto" and "AUTO" are accepted, not "Auto". Emptiness is
    // judged before trimming, so "" counts as no override but "  " is a refused one, quoted as ''.
    // Refusals quote the trimmed value, unlike those of the HD options.
    const std::vector<Case> cases = {
        {"default", "", std::nullopt, 60, false, {}},
        {"fixed", "FPS_LIMIT:144\n", std::nullopt, 144, false, {}},
        {"auto keeps the rate", "FPS_LIMIT:100\nFPS_LIMIT:auto\n", std::nullopt, 100, true, {}},
        {"AUTO", "FPS_LIMIT:AUTO\n", std::nullopt, 60, true, {}},
        {"Auto is neither",
         "FPS_LIMIT:Auto\n",
         std::nullopt,
         60,
         false,
         {"FPS_LIMIT 'Auto' is not auto or an integer 30..240; ignored"}},
        {"a number clears auto", "FPS_LIMIT:auto\nFPS_LIMIT:30\n", std::nullopt, 30, false, {}},
        {"25 is refused",
         "FPS_LIMIT:25\n",
         std::nullopt,
         60,
         false,
         {"FPS_LIMIT '25' is not auto or an integer 30..240; ignored"}},
        {"the override wins, trimmed", "FPS_LIMIT:144\n", " 90 ", 90, false, {}},
        {"an empty override is none", "FPS_LIMIT:144\n", "", 144, false, {}},
        {"a blank override is refused trimmed",
         "",
         "  ",
         60,
         false,
         {"DRAVEL_FPS_LIMIT '' is not auto or an integer 30..240; ignored"}},
        {"a refused override keeps the file's",
         "FPS_LIMIT:auto\n",
         "241",
         60,
         true,
         {"DRAVEL_FPS_LIMIT '241' is not auto or an integer 30..240; ignored"}},
    };
    for (const Case& c : cases) {
        const FpsLimit limit = parse_fps_limit(c.text, c.environment);
        EXPECT_EQ(limit.fps, c.fps) << c.label;
        EXPECT_EQ(limit.automatic, c.automatic) << c.label;
        EXPECT_EQ(limit.ignored, c.ignored) << c.label;
    }

    FpsLimit automatic;
    automatic.automatic = true;
    // In automatic mode the display's rate is held to 30..240, so 20 becomes 30 and 500 becomes
    // 240. A rate of zero or less means it is unknown and gives 60.
    EXPECT_EQ(resolve_fps_limit(automatic, 144), 144);
    EXPECT_EQ(resolve_fps_limit(automatic, 0), 60);
    EXPECT_EQ(resolve_fps_limit(automatic, -5), 60);
    EXPECT_EQ(resolve_fps_limit(automatic, 20), 30);
    EXPECT_EQ(resolve_fps_limit(automatic, 500), 240);
    FpsLimit fixed;
    fixed.fps = 90;
    // A fixed limit takes no notice of the display's 144.
    EXPECT_EQ(resolve_fps_limit(fixed, 144), 90);
    // Setting the field directly gets round the parser's range check, so resolving must bound the
    // rate by itself. Only the range is checked, not which value inside it is chosen.
    for (int32_t fps : {-1, 0, 29, 241, 100000}) {
        fixed.fps = fps;
        const int resolved = resolve_fps_limit(fixed, 60);
        EXPECT_TRUE(resolved >= 30 && resolved <= 240) << fps;
    }
}

} // namespace
} // namespace dravel
