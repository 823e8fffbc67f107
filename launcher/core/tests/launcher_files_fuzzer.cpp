// The launcher's readers of its files over arbitrary bytes: Settings.cfg through the editor, the option
// values, the screen size and the summary read from it, and launcher.cfg and game-path. An edit must
// read back, and a file written and read again must give the same lines.
#include "launcher/core/options.h"
#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"
#include "launcher/core/state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace dravel::launcher;

// One file for every input, removed when the fuzzer ends.
struct ScratchFile {
    std::string path;
    ScratchFile() {
        char name[] = "/tmp/dravel-launcher-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~ScratchFile() { ::unlink(path.c_str()); }
};

} // namespace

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

    static const ScratchFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(text.data(), std::streamsize(text.size()));
    read_launcher_config(file.path, state);
    volatile size_t folder = read_game_path(file.path).size();
    (void)folder;
    return 0;
}
