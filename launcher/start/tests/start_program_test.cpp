// The start program as built, and the shapes of installation, profile and game module that users'
// machines have, each run as the launcher starts the game: one plain line and the right status for
// each problem, no hang, no crash, the installation unchanged and nothing written outside the profile.
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;

// Every file below root but those under the skipped folder, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root, const fs::path& skipped) {
    std::map<std::string, std::string> files;
    for (auto walk = fs::recursive_directory_iterator(root); walk != fs::recursive_directory_iterator();
         ++walk) {
        if (walk->path() == skipped) {
            walk.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = walk->symlink_status();
        files[walk->path().lexically_relative(root).string()] =
            fs::is_regular_file(status) ? fixtures::read_file(walk->path().string()) : "(not a file)";
    }
    return files;
}

// The programs lie as in an installation: the start program finds dravel-native beside itself.
TEST(StartProgram, TheBuildLaysTheProgramsOutAsAnInstallation) {
    for (const auto& [start, native] :
         {std::pair{fs::path(START_PROGRAM), fs::path(NATIVE_PROGRAM)},
          {fs::path(FIXTURE_START_PROGRAM), fs::path(FIXTURE_NATIVE_PROGRAM)}}) {
        EXPECT_EQ(start.parent_path().filename(), "bin") << start;
        EXPECT_EQ(native, start.parent_path() / "dravel-native");
    }
    EXPECT_TRUE(fs::is_directory(fs::path(START_PROGRAM).parent_path().parent_path() / "share" / "dravel"));

    // The default build refuses the fixture installation, but it is dravel-native that refuses it.
    fixtures::TemporaryFolder folder("dravel-start");
    const fixtures::ProgramResult run =
        fixtures::run_program(START_PROGRAM,
                              {"--profile", (folder / "profile").string(), "--windowed", FIXTURE_INSTALLATION,
                               "--", "--game-module", FIXTURE_MODULE, "--stop-at-winmain"},
                              folder.path().string());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err.find("cannot start"), std::string::npos) << run.err;
    EXPECT_NE((run.out + run.err).find("STRICT_FAILURE"), std::string::npos) << run.out << run.err;

    const fixtures::ProgramResult usage = fixtures::run_program(START_PROGRAM, {}, folder.path().string());
    EXPECT_EQ(usage.status, 2);
}

TEST(StartProgram, WhatANewUserMeets) {
    struct Row {
        const char* label;
        // Shapes the copies of the installation and the game module and the profile.
        std::function<void(const fs::path& installation, const fs::path& profile, const fs::path& module)>
            shape;
        int status;
        std::string line; // a line of the output; {I} the installation, {M} the game module
    };
    const auto cut_short = [](const fs::path& module) { fs::resize_file(module, fs::file_size(module) / 2); };
    const std::string refusal = "STRICT_FAILURE cannot copy the game's settings into the profile: ";
    const std::string restore = "; restore the game's own Settings.cfg there (reinstall or repair the game)";
    const Row rows[] = {
        {"as installed", [](const fs::path&, const fs::path&, const fs::path&) {}, 0, "CLEAN_EXIT status=0"},
        {"Settings.cfg spelt in capitals",
         [](const fs::path& i, const fs::path&, const fs::path&) {
             fs::rename(i / "Settings.cfg", i / "SETTINGS.CFG");
         },
         0, "CLEAN_EXIT status=0"},
        {"no Settings.cfg",
         [](const fs::path& i, const fs::path&, const fs::path&) { fs::remove(i / "Settings.cfg"); }, 1,
         refusal + "{I}/Settings.cfg does not exist" + restore},
        {"a folder named Settings.cfg",
         [](const fs::path& i, const fs::path&, const fs::path&) {
             fs::remove(i / "Settings.cfg");
             fs::create_directory(i / "Settings.cfg");
         },
         1, refusal + "{I}/Settings.cfg is not a file" + restore},
        {"a FIFO as the profile's Settings.cfg",
         [](const fs::path&, const fs::path& p, const fs::path&) {
             fs::create_directories(p);
             ::mkfifo((p / "Settings.cfg").c_str(), 0600);
         },
         0, "CLEAN_EXIT status=0"},
        {"a game module cut short",
         [&](const fs::path&, const fs::path&, const fs::path& m) { cut_short(m); }, 1,
         "STRICT_FAILURE the game module {M} is damaged: the file has "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fixtures::TemporaryFolder folder("dravel-new-user");
        const fs::path installation = folder / "game", profile = folder / "profile",
                       module = folder / "game.so";
        fs::copy(FIXTURE_INSTALLATION, installation, fs::copy_options::recursive);
        fs::copy_file(FIXTURE_MODULE, module);
        row.shape(installation, profile, module);
        const auto before = files_below(folder.path(), profile);
        const fixtures::ProgramResult run =
            fixtures::run_program(FIXTURE_START_PROGRAM,
                                  {"--profile", profile.string(), "--windowed", installation.string(), "--",
                                   "--game-module", module.string(), "--stop-at-winmain"},
                                  folder.path().string(), folder.path().string());
        std::string line = row.line;
        for (const auto& [mark, path] : {std::pair{"{I}", installation}, {"{M}", module}})
            if (const size_t at = line.find(mark); at != std::string::npos)
                line.replace(at, 3, path.string());
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        EXPECT_NE(run.out.find(line + (row.status == 0 ? "\n" : "")), std::string::npos) << line << "\n"
                                                                                         << run.out;
        EXPECT_EQ(run.err.find("filesystem error"), std::string::npos) << run.err;
        // The run wrote its output files beside the others and nothing else outside the profile.
        auto after = files_below(folder.path(), profile);
        after.erase("child.out");
        after.erase("child.err");
        EXPECT_EQ(after, before);
    }
}

} // namespace
} // namespace dravel
