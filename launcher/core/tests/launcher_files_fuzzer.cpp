// The launcher's readers of its files over arbitrary bytes: Settings.cfg through the editor, the option
// values, the screen size and the summary read from it, and launcher.cfg and game-path. An edit must
// read back, and a file written and read again must give the same lines.
#include "fixtures/test_support.h"
#include "launcher/core/options.h"
#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"
#include "launcher/core/state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace dravel::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SettingsFile settings;
    settings.parse(text);
    LauncherState state;
    OptionValues values = load_option_values(settings, state);
    volatile size_t length = summary(settings, values.size, true).size();
    (void)length;
    screen_sizes(1920, 1080, values.size);

    SettingsFile again;
    again.parse(settings.text());
    if (again.lines != settings.lines) std::abort();

    for (const Option& option : options()) {
        settings.set(option.key, "1");
        if (settings.get(option.key) != "1") std::abort();
    }
    write_screen_size(settings, {1920, 1080, false});
    if (read_screen_size(settings, false) != ScreenSize{1920, 1080, false}) std::abort();
    reset_to_defaults(settings);

    // One file for every input, removed with its folder when the fuzzer ends.
    static const dravel::fixtures::TemporaryFolder scratch("dravel-launcher-fuzz");
    static const std::string path = (scratch.path() / "file").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
    read_launcher_config(path, state);
    volatile size_t folder = read_game_path(path).size();
    (void)folder;
    return 0;
}
