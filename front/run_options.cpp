#include "front/run_options.h"

#include <ostream>
#include <string_view>

namespace dravel {

std::optional<RunOptions> parse_run_options(int argc, const char* const* argv, std::ostream& errors) {
    RunOptions options;
    bool profile_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--stop-at-winmain") {
            options.stop_at_winmain = true;
            continue;
        }
        if (argument == "--no-hle-trace" || argument == "--hle-trace") {
            options.hle_trace = argument == "--hle-trace";
            continue;
        }
        std::string* value = nullptr;
        if (argument == "--assets")
            value = &options.assets;
        else if (argument == "--profile")
            value = &options.profile;
        else if (argument == "--evidence")
            value = &options.evidence;
        else if (argument == "--game-module")
            value = &options.game_module;
        if (!value || i + 1 >= argc) {
            errors << "Unknown or incomplete option: " << argument << '\n';
            return std::nullopt;
        }
        // The value is taken verbatim, also when it begins with "--".
        *value = argv[++i];
        profile_given = profile_given || value == &options.profile;
    }
    if (options.assets.empty()) {
        errors << usage_line << '\n';
        return std::nullopt;
    }
    // Without the option the profile is the default one; an empty value (a variable that was not set)
    // must not silently become it.
    if (profile_given && options.profile.empty()) {
        errors << "--profile names no folder: give the private profile folder, or leave the option out for "
                  "the default one\n";
        return std::nullopt;
    }
    return options;
}

} // namespace dravel
