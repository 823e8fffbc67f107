// dravel-native started without some of its standard descriptors, as a service manager or a shell's
// "<&-" starts a program: the game has no handle for a missing one, and the files the program opens
// itself (the stop signals' pipe, run.log) never stand in for the game's console.
#include "fixtures/hold_area.h"
#include "fixtures/installation.h"
#include "fixtures/scenario_area.h"
#include "fixtures/startup_area.h"
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;

// The name=value lines of the fixture's start-up log.
std::map<std::string, std::string> startup_values(const std::string& log) {
    std::map<std::string, std::string> values;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string last_line(const std::string& text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

struct ClosedAtStart {
    const char* label;
    bool closed[3]; // input, output, error
    bool held;      // held before WinMain and stopped by SIGTERM
};

// Strict starts, each with some of descriptors 0 to 2 closed (the others open: input on /dev/null,
// output and error on files). The game's start-up finds no handle for a closed one, and the open ones
// as usual; the run ends as it would with all three. With input and output closed, the pipe that
// carries a terminating signal to the run would otherwise take both numbers: a run held before
// WinMain still stops at SIGTERM, in order, with status 143.
TEST(ClosedStandardDescriptors, TheGameHasNoHandleForThemAndTheRunEndsInOrder) {
    const ClosedAtStart rows[] = {
        {"input closed", {true, false, false}, false},
        {"input and output closed", {true, true, false}, false},
        {"error closed", {false, false, true}, false},
        {"input and output closed, held and stopped", {true, true, false}, true},
    };
    fixtures::TemporaryFolder folder("dravel-descriptors");
    const fs::path installation = folder / "installation";
    fixtures::write_fixture_installation(installation);
    const char* names[3] = {"input", "output", "error"};
    for (const ClosedAtStart& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path profile = folder / "profile", evidence = folder / "evidence";
        fs::remove_all(profile);
        fs::remove_all(evidence);
        // The shell opens or closes each descriptor and becomes the program.
        std::string script = "exec \"$0\" \"$@\" 0</dev/null";
        for (int descriptor = 0; descriptor < 3; ++descriptor)
            if (row.closed[descriptor]) script += " " + std::to_string(descriptor) + ">&-";
        std::vector<std::string> environment;
        if (row.held) environment.push_back(std::string(fixtures::hold_variable) + "=startup");
        std::string cue;
        std::chrono::steady_clock::time_point sent;
        const fixtures::ProgramResult result = fixtures::run_program(
            "/bin/sh",
            {"-c", script, DRAVEL_NATIVE_FIXTURE_PATH, "--stop-at-winmain", "--assets", installation.string(),
             "--profile", profile.string(), "--evidence", evidence.string(), "--game-module",
             DRAVEL_FIXTURE_GAME_MODULE_PATH},
            folder.path().string(), {}, environment, [&](pid_t child) {
                if (!row.held) return;
                if (cue.empty()) {
                    cue = read_file((profile / fixtures::scenario_cue_text).string());
                    if (cue.empty()) return;
                    kill(child, SIGTERM);
                    sent = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(60)) {
                    kill(child, SIGKILL); // a run the signal did not end fails instead of holding the test
                }
            });
        const std::string log = read_file((evidence / "run.log").string());
        if (row.held) {
            EXPECT_EQ(cue.substr(0, 7), "startup");
            EXPECT_EQ(result.status, 128 + SIGTERM) << result.err << log;
            EXPECT_EQ(last_line(log), "RUN_STOPPED signal=SIGTERM") << log;
            // Stopped in its hold, not after it.
            EXPECT_EQ(log.find("STRICT_STOP "), std::string::npos) << log;
        } else {
            EXPECT_EQ(result.status, 0) << result.err << log;
            EXPECT_EQ(last_line(log), "CLEAN_EXIT status=0") << log;
        }
        // Standard output has the run's lines only where it is open.
        EXPECT_EQ(result.out, row.closed[1] ? "" : log);
        std::map<std::string, std::string> values =
            startup_values(read_file((profile / fixtures::startup_log_text).string()));
        ASSERT_FALSE(values.empty()) << "no " << fixtures::startup_log_text;
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            const std::string name = names[descriptor];
            EXPECT_EQ(values["GetStdHandle." + name],
                      row.closed[descriptor] ? "0" : "e000000" + std::to_string(descriptor))
                << name;
            // Input is a device, output and error are files; a closed one is not asked.
            EXPECT_EQ(values.count("GetFileType." + name) ? values["GetFileType." + name] : "<no line>",
                      row.closed[descriptor] ? "<no line>"
                      : descriptor == 0      ? "2"
                                             : "1")
                << name;
        }
        // The first handle the game was given is still the first after the standard ones.
        EXPECT_EQ(values["HeapCreate"], "e0000003");
    }
}

} // namespace
} // namespace dravel
