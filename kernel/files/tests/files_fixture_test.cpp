// The file functions as the game meets them: translated code of the fixture game module reads an
// installation file, writes it, searches a folder of both roots and maps a file, all through the
// fixture executable's imports.
#include "fixtures/game_module/areas/files.h"
#include "kernel/files/tests/files_test_support.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;
namespace module = fixture_module;

class FixtureFiles : public ::testing::Test {
  protected:
    // The fixture executable as it is, so that its import slots are where the module calls them.
    FixtureFiles() {
        files_test::write_data_files(machine.installation);
        std::string executable = read_text(machine.installation / "Dravel.exe");
        const DravelGameModule* loaded = load_game_module(
            FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(), executable.end())));
        register_generated(machine.control, *loaded);
    }

    // A call of the translated function as its callers make it: stdcall, three arguments.
    uint32_t run(uint32_t function, uint32_t first, uint32_t second, uint32_t third) {
        return uint32_t(machine.control
                            .invoke(function, Signature::of(Convention::stdcall, ReturnChannel::eax, 3),
                                    {first, second, third})
                            .value);
    }

    kernel_test::KernelMachine machine;
};

TEST_F(FixtureFiles, ReadWriteSearchAndMapFromTranslatedCode) {
    const fs::path installed = machine.installation / "Data" / "Readme.txt";
    const std::string original = read_text(installed);
    const auto written_before = fs::last_write_time(installed);

    uint32_t buffer = machine.scratch(64);
    EXPECT_EQ(run(module::files_read, machine.put_string("data\\README.TXT"), buffer, 64), original.size());
    EXPECT_EQ(machine.startup.ansi(buffer, int32_t(original.size())), original);

    EXPECT_EQ(
        run(module::files_write, machine.put_string("Data\\Readme.txt"), machine.put_string("CHANGED"), 7),
        7u);
    const std::string changed = "CHANGED" + original.substr(7);
    EXPECT_EQ(read_text(machine.profile / "Data" / "Readme.txt"), changed) << "the copy took the write";
    EXPECT_EQ(read_text(installed), original) << "the installation is byte for byte what it was";
    EXPECT_EQ(fs::last_write_time(installed), written_before);
    EXPECT_EQ(run(module::files_read, machine.put_string("Data\\Readme.txt"), buffer, 64), changed.size());
    EXPECT_EQ(machine.startup.ansi(buffer, int32_t(changed.size())), changed) << "reads see the copy now";

    write_text(machine.profile / "SAVE" / "game02.sav", "the profile's own save");
    write_text(machine.profile / "SAVE" / "GAME01.SAV", "the profile's copy of the first save");
    uint32_t names = machine.scratch(256);
    EXPECT_EQ(run(module::files_list, machine.put_string("SAVE\\*.sav"), names, 256), 2u);
    EXPECT_EQ(machine.startup.ansi(names, -1), "GAME01.SAV\ngame02.sav\n");
    EXPECT_EQ(run(module::files_list, machine.put_string("Nowhere\\*.sav"), names, 256), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), files::error_path_not_found);

    uint32_t out = machine.scratch(64);
    uint32_t sum = 0;
    for (unsigned char c : changed.substr(0, 11))
        sum += c;
    EXPECT_EQ(run(module::files_map, machine.put_string("Data\\Readme.txt"), out, 11), sum);
    EXPECT_EQ(machine.startup.ansi(out, 11), changed.substr(0, 11));
    EXPECT_TRUE(machine.startup.views.empty()) << "the view was given back";
    EXPECT_TRUE(machine.startup.file_mappings.empty());
    EXPECT_EQ(machine.startup.handles.size(), 3u) << "only the standard handles are left open";
}

} // namespace
} // namespace dravel
