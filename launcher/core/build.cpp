#include "launcher/core/build.h"

#include "launcher/core/text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace dravel::launcher {

BuildState::~BuildState() {
    if (thread.joinable()) thread.join();
}

std::string build_command(const LauncherPaths& paths, const std::string& game_folder) {
    return shell_quote(paths.interpreter) + " -B " +
           shell_quote(join_path(paths.source_root, "tools/launcher/build_game.py")) + " --assets " +
           shell_quote(game_folder) + " --recipe " +
           shell_quote(join_path(paths.source_root, "recipe.json.gz")) + " --out " +
           shell_quote(paths.module_directory) + paths.compiler_options;
}

void handle_build_line(BuildState& build, const std::string& raw) {
    const std::string line = trim_line(raw);
    auto starts = [&line](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("STEP ")) {
        // "STEP", a step number and a text: the text after the first space from the sixth character on.
        const size_t space = line.find(' ', 5);
        build.step = space == std::string::npos ? line : line.substr(space + 1);
    } else if (starts("PROGRESS ")) {
        int done = 0, total = 0;
        const int read = std::sscanf(line.c_str() + 9, "%d %d", &done, &total);
        if (read >= 1) build.done_count = done;
        if (read >= 2) build.total_count = total;
    } else if (starts("DONE ")) {
        build.module_path = line.substr(5);
    } else if (starts("ERROR ")) {
        build.error += line.substr(6) + "\n";
    }
}

void BuildLines::feed(BuildState& build, std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view piece =
            bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
        bytes.remove_prefix(piece.size());
        if (!overlong_ && line_.size() + piece.size() <= longest_build_line + 1)
            line_.append(piece);
        else
            overlong_ = true;
        if (end != std::string_view::npos) end_line(build);
    }
}

void BuildLines::finish(BuildState& build) {
    if (!line_.empty() || overlong_) end_line(build);
}

void BuildLines::end_line(BuildState& build) {
    if (overlong_)
        build.error += "the build tool printed a line longer than " + std::to_string(longest_build_line) +
                       " bytes, which was ignored\n";
    else
        handle_build_line(build, line_);
    line_.clear();
    overlong_ = false;
}

void build_thread_main(BuildState& build, std::string command) {
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::lock_guard lock(build.mutex);
        build.hold.release();
        build.error = "cannot start the build";
        build.failed = true;
        build.done = true;
        build.running = false;
        return;
    }
    // Each read ends a piece; the pieces are put back into lines.
    BuildLines lines;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::lock_guard lock(build.mutex);
        lines.feed(build, buffer);
    }
    const int status = ::pclose(pipe);
    std::lock_guard lock(build.mutex);
    // The module is written: a game may start from the profile again.
    build.hold.release();
    lines.finish(build);
    if (status != 0 || build.module_path.empty()) {
        if (build.error.empty()) build.error = "the build stopped (status " + std::to_string(status) + ")";
        build.failed = true;
    }
    // In this order, so that a reader that sees done also sees failed.
    build.done = true;
    build.running = false;
}

void start_build(BuildState& build, SaveContext& context, const LauncherPaths& paths) {
    save_launcher_state(context);
    std::error_code ignored;
    std::filesystem::create_directories(paths.module_directory, ignored);
    build.failed = false;
    build.done = false;
    build.step.clear();
    build.error.clear();
    build.module_path.clear();
    if (build.thread.joinable()) build.thread.join();
    // The folder is taken now: one typed while the build runs must not be the one the game starts with.
    build.folder = context.state.game_folder;
    // The tool writes the module in place, and a running game has it mapped: rewritten under the game,
    // it would end the game with a fault.
    const ProfileHold::Outcome held = build.hold.hold_for_build(paths.profile_directory);
    if (held == ProfileHold::Outcome::game_running || held == ProfileHold::Outcome::build_running) {
        build.error = held == ProfileHold::Outcome::game_running
                          ? "the game is running from this profile: close the game, then press Play"
                          : "another launcher is building the game for this profile: press Play once it "
                            "has ended";
        build.failed = true;
        build.done = true;
        return;
    }
    std::string command = build_command(paths, build.folder);
    build.running = true;
    build.thread = std::thread(build_thread_main, std::ref(build), std::move(command));
}

std::vector<std::string> game_arguments(const LauncherPaths& paths, const LauncherState& state,
                                        const std::string& folder, const std::string& module_path) {
    return {paths.start_program,
            "--profile",
            paths.profile_directory,
            state.fullscreen ? "--fullscreen" : "--windowed",
            folder,
            "--",
            "--game-module",
            module_path};
}

int start_game(const LauncherPaths& paths, const LauncherState& state, const ScreenSize& size,
               const std::string& folder, const std::string& module_path) {
    if (size.width == 0 && !size.fit) ::setenv("DRAVEL_HD_AUTO", "0", 1);
    // The profile goes as its option. To the runtime the variable names the profiler's report, which
    // would start the profiler and have it write over the profile folder's own path.
    ::unsetenv("DRAVEL_PROFILE");
    const std::vector<std::string> arguments = game_arguments(paths, state, folder, module_path);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(paths.start_program.c_str(), argv.data());
    std::perror("dravel-launcher: cannot start dravel-amber");
    return 1;
}

} // namespace dravel::launcher
