// Writers cut short at random instants: the target is the old file or the new one, whole; what a cut
// leaves behind is never shown to the game and is gone when the next run starts.
#include "kernel/files/host_files.h"
#include "kernel/files/tests/files_test_support.h"
#include "kernel/xml/xml_tree.h"

#include "fixtures/temporaries.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;

constexpr int rounds = 200;

// Runs `write` with passes 0, 1, 2, ... in a child process and ends the child with SIGKILL at a
// random instant up to 4 ms after its first replacement began (however long this build takes to get
// there). Every eighth round stops it instead right after one of the replacement's steps before the
// rename, where a cut always leaves a temporary file.
void cut_at_random(const std::function<void(int pass)>& write, std::mt19937& random, int round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const bool stops = round % 8 == 0;
        const auto stop = ReplaceStep(round / 8 % 4); // created, written, synced or closed
        bool began = false;
        replace_step_observer = [&](ReplaceStep step, const std::string&, const std::string&) {
            if (!began && step == ReplaceStep::created) {
                began = true;
                (void)!::write(ready[1], "r", 1);
            }
            if (stops && step == stop) ::_exit(0);
        };
        for (int pass = 0;; ++pass)
            write(pass);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) == 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
    }
    ::close(ready[0]);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

XmlTreeDocument save_document(int generation) {
    XmlTreeDocument document;
    XmlTreeNode root(XmlTreeNode::element_node, 0);
    root.name = "save";
    for (int i = 0; i < 3000; ++i) {
        XmlTreeNode item(XmlTreeNode::element_node, 0);
        item.name = "item";
        item.attributes = {{"n", std::to_string(i)}, {"generation", std::to_string(generation)}};
        root.children.push_back(std::move(item));
    }
    document.children.push_back(std::move(root));
    return document;
}

// The profile's temporary files, moved aside so that a run can start without removing them.
std::vector<std::pair<fs::path, fs::path>> set_aside(const fs::path& profile, const fs::path& aside) {
    std::vector<std::pair<fs::path, fs::path>> moved;
    for (const std::string& path : fixtures::temporaries_in(profile)) {
        const fs::path to = aside / std::to_string(moved.size());
        fs::rename(path, to);
        moved.emplace_back(path, to);
    }
    return moved;
}

class CutWrites : public ::testing::Test {
  protected:
    // The game's view of the profile while the leftovers are there: no search lists one, no path
    // opens one; then the next run starts and none is left.
    void check_leftovers_unseen_then_removed(size_t at_least) {
        const std::vector<std::string> left = fixtures::temporaries_in(profile.path());
        EXPECT_GE(left.size(), at_least) << "the cuts left temporary files behind";
        fixtures::TemporaryFolder aside{"dravel-aside"};
        const auto moved = set_aside(profile.path(), aside.path());
        {
            FilesMachine game([this](StartupEnvironment& environment) {
                environment.profile_directory = profile.path().string();
            });
            for (const auto& [back, from] : moved)
                fs::rename(from, back);
            const uint32_t data = game.scratch(files::find_data_size);
            for (const char* pattern : {"*", "SAVE\\*", "SAVE\\*.*", ".*", "SAVE\\.*"}) {
                SCOPED_TRACE(pattern);
                const uint32_t handle = game.name_call("FindFirstFileA", pattern, {data});
                if (handle == files::invalid_result) continue;
                do {
                    char name[261] = {};
                    game.memory.read(data + 44, name, 260);
                    EXPECT_FALSE(is_replacement_temporary(name)) << name;
                } while (game.kernel32("FindNextFileA", {handle, data}) == 1);
                game.kernel32("FindClose", {handle});
            }
            for (const std::string& path : left) {
                const std::string guest = fs::path(path).lexically_relative(profile.path()).string();
                EXPECT_EQ(game.open(guest, files::generic_read, files::open_existing), files::invalid_result)
                    << guest;
                EXPECT_EQ(game.last_error(), files::error_file_not_found);
                EXPECT_NE(kernel_test::call_fault(
                              [&] { game.open(guest, files::generic_write, files::create_always); }),
                          "no fault")
                    << "the game cannot make one either";
            }
        }
        EXPECT_EQ(fixtures::temporaries_in(profile.path()).size(), left.size()) << "all were put back";
        FilesMachine next([this](StartupEnvironment& environment) {
            environment.profile_directory = profile.path().string();
        });
        EXPECT_EQ(fixtures::temporaries_in(profile.path()), std::vector<std::string>{});
    }

    fixtures::TemporaryFolder profile{"dravel-cut-profile"};
    std::mt19937 random{20261216};
};

TEST_F(CutWrites, TheXmlWriterLeavesTheOldSaveOrTheNew) {
    const fs::path save = profile / "SAVE" / "save.xml";
    std::string texts[2], error;
    XmlTreeDocument documents[2] = {save_document(0), save_document(1)};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(xml_write_text(documents[i], true, "", texts[i], error));
    write_text(save, texts[0]);
    for (int round = 0; round < rounds; ++round) {
        cut_at_random(
            [&](int pass) { xml_write_file(save.string(), documents[(round + pass) % 2], true, "", error); },
            random, round);
        const std::string now = read_text(save);
        ASSERT_TRUE(now == texts[0] || now == texts[1])
            << "round " << round << ": " << now.size() << " bytes";
    }
    check_leftovers_unseen_then_removed(rounds / 8);
}

TEST_F(CutWrites, TheProfileCopyIsWholeOrAbsent) {
    fixtures::TemporaryFolder installation{"dravel-cut-installation"};
    std::string text;
    for (int i = 0; text.size() < (1 << 20); ++i)
        text += "line " + std::to_string(i) + " of the data file\r\n";
    write_text(installation / "Data" / "table.txt", text);
    const fs::path copy = profile / "Data" / "table.txt";
    fs::create_directories(copy.parent_path());
    for (int round = 0; round < rounds; ++round) {
        cut_at_random(
            [&](int) {
                files::copy_whole(installation / "Data" / "table.txt", copy);
                fs::remove(copy);
            },
            random, round);
        if (fs::exists(copy)) {
            ASSERT_EQ(read_text(copy), text) << "round " << round;
        }
    }
    check_leftovers_unseen_then_removed(rounds / 8);
}

} // namespace
} // namespace dravel
