// The command line of dravel-native.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace dravel {

struct RunOptions {
    std::string assets;      // the game installation, only ever read
    std::string profile;     // the private profile directory; empty means the default one
    std::string game_module; // the translated game module
    std::string evidence;    // directory for run.log and first-frame captures; empty for none
    bool hle_trace = false;
    bool stop_at_winmain = false;
};

inline constexpr const char* usage_line =
    "Required: --assets PATH [--profile PATH] [--game-module PATH] [--evidence PATH] [--hle-trace] "
    "[--stop-at-winmain]";

// Parses arguments 1.. of the vector. A rejected command line writes its message to `errors` and
// gives nothing; the caller exits with status 2.
std::optional<RunOptions> parse_run_options(int argc, const char* const* argv, std::ostream& errors);

} // namespace dravel
