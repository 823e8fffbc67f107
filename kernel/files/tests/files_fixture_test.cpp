// The file functions as the game meets them: translated code of the fixture game module reads an
// installation file, writes it, searches a folder of both roots, maps a file and keeps a backup copy,
// all through the fixture executable's imports.
#include "fixtures/game_module/areas/files.h"
#include "kernel/files/file_metadata.h"
#include "kernel/files/tests/files_test_support.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dravel {
namespace {

using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;
namespace module = fixture_module;

// Runs the module's translated functions against a kernel machine, so arguments, buffers and
// results pass through guest memory as they do in a game run.
class FixtureFiles : public ::testing::Test {
  protected:
    // The fixture executable as it is, so that its import slots are where the module calls them.
    FixtureFiles() {
        // This fixture uses the plain KernelMachine, which doesn't write the data files by itself
        // as FilesMachine does.
        files_test::write_data_files(machine.installation);
        std::string executable = read_text(machine.installation / "Dravel.exe");
        // The loader is given the digest of the very executable that lies in the installation,
        // computed over its raw bytes.
        const DravelGameModule* loaded = load_game_module(
            FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(), executable.end())));
        register_generated(machine.control, *loaded);
    }

    // A call of the translated function as its callers make it: stdcall.
    uint32_t run(uint32_t function, std::vector<uint64_t> arguments) {
        // Taken before the call below, because the order in which arguments are evaluated is not
        // fixed: the vector could already be moved from, and empty, when its size is read there.
        // In stdcall the callee removes its arguments, so the count must be exact.
        const uint32_t count = uint32_t(arguments.size());
        return uint32_t(machine.control
                            .invoke(function, Signature::of(Convention::stdcall, ReturnChannel::eax, count),
                                    std::move(arguments))
                            .value);
    }
    uint32_t run(uint32_t function, uint32_t first, uint32_t second, uint32_t third) {
        return run(function, {first, second, third});
    }

    kernel_test::KernelMachine machine;
};

TEST_F(FixtureFiles, ReadWriteSearchAndMapFromTranslatedCode) {
    const fs::path installed = machine.installation / "Data" / "Readme.txt";
    const std::string original = read_text(installed);
    // Read before any guest call, so that even a write that restored the same bytes would show.
    const auto written_before = fs::last_write_time(installed);

    uint32_t buffer = machine.scratch(64);
    // The guest's spelling differs from the file's in case, and the result is the number of bytes
    // read, 21 here.
    EXPECT_EQ(run(module::files_read, machine.put_string("data\\README.TXT"), buffer, 64), original.size());
    EXPECT_EQ(machine.startup.ansi(buffer, int32_t(original.size())), original);

    EXPECT_EQ(
        run(module::files_write, machine.put_string("Data\\Readme.txt"), machine.put_string("CHANGED"), 7),
        7u);
    // The write replaces the first 7 bytes and keeps the rest, giving "CHANGEDation readme" and
    // the line end. This holds only if the installation's file was copied to the profile before
    // the write.
    const std::string changed = "CHANGED" + original.substr(7);
    EXPECT_EQ(read_text(machine.profile / "Data" / "Readme.txt"), changed) << "the copy took the write";
    EXPECT_EQ(read_text(installed), original) << "the installation is byte for byte what it was";
    EXPECT_EQ(fs::last_write_time(installed), written_before);
    EXPECT_EQ(run(module::files_read, machine.put_string("Data\\Readme.txt"), buffer, 64), changed.size());
    EXPECT_EQ(machine.startup.ansi(buffer, int32_t(changed.size())), changed) << "reads see the copy now";

    // GAME01.SAV hides the installation's Game01.sav, so the two roots together list two names,
    // not three.
    write_text(machine.profile / "SAVE" / "game02.sav", "the profile's own save");
    write_text(machine.profile / "SAVE" / "GAME01.SAV", "the profile's copy of the first save");
    uint32_t names = machine.scratch(256);
    EXPECT_EQ(run(module::files_list, machine.put_string("SAVE\\*.sav"), names, 256), 2u);
    EXPECT_EQ(machine.startup.ansi(names, -1), "GAME01.SAV\ngame02.sav\n");
    // The module answers a failed search with all bits set, which can't be mistaken for a count.
    EXPECT_EQ(run(module::files_list, machine.put_string("Nowhere\\*.sav"), names, 256), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), files::error_path_not_found);

    uint32_t out = machine.scratch(64);
    uint32_t sum = 0;
    // Added as unsigned bytes, so that a byte above 127 would not count as negative. The 11 bytes
    // "CHANGEDatio" give 919, and they come from the profile's copy.
    for (unsigned char c : changed.substr(0, 11))
        sum += c;
    EXPECT_EQ(run(module::files_map, machine.put_string("Data\\Readme.txt"), out, 11), sum);
    EXPECT_EQ(machine.startup.ansi(out, 11), changed.substr(0, 11));
    EXPECT_TRUE(machine.startup.views.empty()) << "the view was given back";
    EXPECT_TRUE(machine.startup.file_mappings.empty());
    EXPECT_EQ(machine.startup.handles.size(), 3u) << "only the standard handles are left open";
}

TEST_F(FixtureFiles, BackUpACopyWithDirectoryCopyTruncationFlushAndAttributes) {
    const fs::path installed = machine.installation / "Data" / "Readme.txt";
    const std::string original = read_text(installed);
    // The length the backup is cut to: the first 12 bytes, "installation".
    const uint32_t keep = 12;
    // The module writes one 32-bit result for each step from the start of this block, and the
    // directory text at files_directory_text, with 260 bytes of room.
    const uint32_t results = machine.scratch(module::files_directory_text + 260);
    const uint32_t answered =
        run(module::files_backup, {machine.put_string("data\\readme.txt"), machine.put_string("Backup"),
                                   machine.put_string("Backup\\Readme.bak"), keep, results});
    auto result = [&](module::files_backup_step step) { return machine.memory.load32(results + 4 * step); };

    // The guest sees the root as a path on drive Z with backslashes. The absolute path is used,
    // not the canonical one, because links in it are shown as given.
    std::string directory = "Z:" + fs::absolute(machine.installation).string();
    std::replace(directory.begin(), directory.end(), '/', '\\');
    // On success the call returns the length without the closing zero.
    EXPECT_EQ(result(module::backup_current_directory), directory.size());
    EXPECT_EQ(machine.startup.ansi(results + module::files_directory_text, -1), directory);
    EXPECT_EQ(result(module::backup_create_directory), 1u);
    EXPECT_EQ(result(module::backup_copy), 1u) << machine.last_error();
    EXPECT_EQ(result(module::backup_copy_again), 0u) << "the copy exists and may not be replaced";
    EXPECT_EQ(result(module::backup_set_end), 1u);
    EXPECT_EQ(result(module::backup_flush), 1u);
    EXPECT_EQ(result(module::backup_set_attributes), 1u);
    EXPECT_EQ(result(module::backup_get_attributes), file_attribute_archive | file_attribute_readonly);
    // One less than the number of steps: among the results above, the second copy alone is 0.
    EXPECT_EQ(answered, uint32_t(module::backup_steps) - 1);

    // The folder and the shortened, read-only copy are the profile's; the installation is as it was.
    const fs::path copy = machine.profile / "Backup" / "Readme.bak";
    EXPECT_TRUE(fs::is_directory(machine.profile / "Backup"));
    EXPECT_EQ(read_text(copy), original.substr(0, keep));
    // The guest's read-only attribute must reach the host as a missing owner write permission.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_FALSE(fs::exists(machine.installation / "Backup"));
    EXPECT_EQ(read_text(installed), original);
    EXPECT_EQ(machine.startup.handles.size(), 3u) << "only the standard handles are left open";
}

} // namespace
} // namespace dravel
