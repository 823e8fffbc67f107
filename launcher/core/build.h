// Each press of Play runs the build tool, which translates the user's game into the game module, on a
// thread of its own while the window keeps drawing, and follows the tool's line protocol (STEP,
// PROGRESS, DONE, ERROR). When the tool names a module and exits cleanly, the launcher replaces itself
// with the start program.
#pragma once

#include "launcher/core/paths.h"
#include "launcher/core/state.h"
#include "platform/profile_hold.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace dravel::launcher {

struct BuildState {
    std::mutex mutex;
    std::string step;
    std::string error;
    std::string module_path;
    int done_count = 0;
    int total_count = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread thread; // main thread only
    std::string folder; // the game folder as it was when Play was pressed; main thread only
    // The profile held alone while the tool writes the module beside it; the build thread lets go of
    // it when the tool has ended.
    ProfileHold hold;

    ~BuildState();
};

// The build tool's command line (without the redirection the build thread adds).
std::string build_command(const LauncherPaths& paths, const std::string& game_folder);
// One line of the tool's output; the caller holds the state's mutex.
void handle_build_line(BuildState& build, const std::string& line);

// The longest line of the tool's output that is taken; a longer one is refused whole.
inline constexpr size_t longest_build_line = size_t(1) << 20;

// Puts the tool's output back into whole lines however it was cut on the way (the reads end where
// their buffer does), so that a long DONE or ERROR line counts as the one line it is. A line longer
// than longest_build_line is not matched at all, and the error text says that one was refused.
class BuildLines {
  public:
    // The caller holds the state's mutex.
    void feed(BuildState& build, std::string_view bytes);
    // The last line, when the output did not end in a line feed.
    void finish(BuildState& build);

  private:
    void end_line(BuildState& build);

    std::string line_;
    bool overlong_ = false;
};
void build_thread_main(BuildState& build, std::string command);
// Play: saves the state, clears the last build's texts and starts the build thread for the folder as
// it is now. While a game runs from the profile (or another launcher builds for it) no build starts:
// the build ends at once as failed, its error saying why.
void start_build(BuildState& build, SaveContext& context, const LauncherPaths& paths);

// The start program's argument list for a finished build.
std::vector<std::string> game_arguments(const LauncherPaths& paths, const LauncherState& state,
                                        const std::string& folder, const std::string& module_path);
// Replaces the process with the start program (setting DRAVEL_HD_AUTO to 0 for the game's own screen
// size, and without DRAVEL_PROFILE); returns 1 with a message on standard error only when that fails.
int start_game(const LauncherPaths& paths, const LauncherState& state, const ScreenSize& size,
               const std::string& folder, const std::string& module_path);

} // namespace dravel::launcher
