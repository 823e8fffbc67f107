/*
 * Checks the calls that take a file name rather than a handle, over two folder trees: an
 * installation that must stay as it is and a profile that receives the changes. Lookups see both
 * trees as one, while new folders, copies and changed attributes land in the profile. Most checks
 * go through helpers that return the result and last error as a pair, and the host's file system
 * is then read directly to see which tree was changed. Requests outside the supported set are
 * expected to fault with a message.
 */
#include "kernel/files/tests/files_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;

// Put into the last error before each call made through the helpers. Finding it there afterwards
// shows that a successful call left the last error alone.
constexpr uint32_t untouched = 0x5555;
constexpr uint32_t failed = files::invalid_result;

// The result and last error of one call by name.
struct Outcome {
    uint32_t result;
    uint32_t error;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this operator through the type's namespace, so a failed comparison prints both
// numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << "result " << outcome.result << ", error " << outcome.error;
}

// The arguments in rest follow the name in the guest call. The last error is read straight after
// it, before another call could replace it.
Outcome named(FilesMachine& machine, const std::string& function, const std::string& name,
              std::vector<uint32_t> rest = {}) {
    machine.set_last_error(untouched);
    uint32_t result = machine.name_call(function, name, std::move(rest));
    return {result, machine.last_error()};
}

Outcome copy(FilesMachine& machine, const std::string& from, const std::string& to, uint32_t fail_if_exists) {
    machine.set_last_error(untouched);
    uint32_t result =
        machine.kernel32("CopyFileA", {machine.put_string(from), machine.put_string(to), fail_if_exists});
    return {result, machine.last_error()};
}

class FileNames : public ::testing::Test {
  protected:
    // Locked.txt is written first and loses its write permission afterwards. profile.sav is put in
    // the profile alone, and the pipe is neither a regular file nor a folder, which the calls
    // under test must refuse.
    FileNames() {
        write_text(machine.installation / "Data" / "Locked.txt", "locked");
        fs::permissions(machine.installation / "Data" / "Locked.txt",
                        fs::perms::owner_read | fs::perms::group_read);
        write_text(machine.profile / "SAVE" / "profile.sav", "profile save");
        ::mkfifo((machine.installation / "Data" / "pipe").c_str(), 0600);
    }

    FilesMachine machine;
};

TEST_F(FileNames, GetFileAttributesReportsFoldersFilesAndWriteProtection) {
    struct Case {
        const char* name;
        Outcome expected;
    };
    // 0x21 is the plain file's 0x20 with the write-protection bit 0x01 added. Names match whatever
    // their case. A last part that does not exist gives 2, but a path that goes on through a file,
    // as in Readme.txt\inside, gives 3.
    const Case cases[] = {
        {"SAVE", {0x10, untouched}},
        {"data\\readme.txt", {0x20, untouched}},
        {"Data\\Locked.txt", {0x21, untouched}},
        {"SAVE\\PROFILE.sav", {0x20, untouched}},
        {"Data\\missing.txt", {failed, 2}},
        {"Data\\Readme.txt\\inside", {failed, 3}},
        {"", {0x10, untouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(named(machine, "GetFileAttributesA", c.name), c.expected);
    }
    EXPECT_EQ(machine.fault([&] { machine.name_call("GetFileAttributesA", "Data\\pipe"); }),
              "unqualified asset file type");
}

TEST_F(FileNames, SetFileAttributesChangesOnlyTheProfilesCopy) {
    const fs::path copy = machine.profile / "Data" / "Readme.txt";
    EXPECT_EQ(named(machine, "SetFileAttributesA", "Data\\Readme.txt", {0x20}), (Outcome{1, untouched}));
    EXPECT_FALSE(fs::exists(copy)) << "ARCHIVE on a writable file changes nothing";
    // Unlike 0x20 above, 0x01 changes the file, so it is first copied into the profile with its
    // text intact, and the copy becomes write-protected.
    EXPECT_EQ(named(machine, "SetFileAttributesA", "Data\\Readme.txt", {0x01}), (Outcome{1, untouched}));
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(read_text(copy), read_text(machine.installation / "Data" / "Readme.txt"));
    EXPECT_EQ(named(machine, "GetFileAttributesA", "Data\\Readme.txt"), (Outcome{0x21, untouched}));
    // 0x80 clears the write protection, and the file then reads back as 0x20, not as 0x80.
    EXPECT_EQ(named(machine, "SetFileAttributesA", "Data\\Readme.txt", {0x80}), (Outcome{1, untouched}));
    EXPECT_EQ(named(machine, "GetFileAttributesA", "Data\\Readme.txt"), (Outcome{0x20, untouched}));
    // A write-protected installation file is made writable in its copy only.
    EXPECT_EQ(named(machine, "SetFileAttributesA", "Data\\Locked.txt", {0x80}), (Outcome{1, untouched}));
    EXPECT_EQ(named(machine, "GetFileAttributesA", "Data\\Locked.txt"), (Outcome{0x20, untouched}));
    EXPECT_EQ(fs::status(machine.installation / "Data" / "Locked.txt").permissions() & fs::perms::owner_write,
              fs::perms::none);
    // Readme.txt was write-protected for a while through its copy, yet the installation's file
    // kept its write permission throughout.
    EXPECT_EQ(fs::status(machine.installation / "Data" / "Readme.txt").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);

    EXPECT_EQ(named(machine, "SetFileAttributesA", "Data\\missing.txt", {0x01}), (Outcome{0, 2}));
    // An unsupported attribute bit or a folder as the target faults, where a missing file only
    // gives the guest an error.
    EXPECT_EQ(machine.fault([&] { machine.name_call("SetFileAttributesA", "Data\\Readme.txt", {0x02}); }),
              "unqualified file attributes 2");
    EXPECT_EQ(machine.fault([&] { machine.name_call("SetFileAttributesA", "SAVE", {0x01}); }),
              "unqualified attribute change on a non-file");
}

TEST_F(FileNames, DeleteFileRemovesOnlyWhatLivesInTheProfileAlone) {
    EXPECT_EQ(named(machine, "DeleteFileA", "save\\missing.sav"), (Outcome{0, 2}));
    EXPECT_EQ(named(machine, "DeleteFileA", "SAVE"), (Outcome{0, 5}));
    // The obstacles are set up one at a time so that each outcome has one cause: an open handle
    // gives 32, and once it is closed, the lack of write permission gives 5. The differing case
    // shows that the open file is recognised whatever the spelling.
    uint32_t open = machine.open("SAVE\\profile.sav", files::generic_read, 3);
    EXPECT_EQ(named(machine, "DeleteFileA", "save\\PROFILE.SAV"), (Outcome{0, 32}));
    machine.kernel32("CloseHandle", {open});
    fs::permissions(machine.profile / "SAVE" / "profile.sav", fs::perms::owner_read);
    EXPECT_EQ(named(machine, "DeleteFileA", "save\\PROFILE.SAV"), (Outcome{0, 5}));
    fs::permissions(machine.profile / "SAVE" / "profile.sav", fs::perms::owner_all);
    EXPECT_EQ(named(machine, "DeleteFileA", "save\\PROFILE.SAV"), (Outcome{1, untouched}));
    EXPECT_FALSE(fs::exists(machine.profile / "SAVE" / "profile.sav"));

    const std::string lower = "deleting an immutable lower asset requires unqualified overlay tombstones";
    EXPECT_EQ(machine.fault([&] { machine.name_call("DeleteFileA", "SAVE\\Game01.sav"); }), lower);
    // Opening for writing is enough to put a copy in the profile. Deleting that copy would let the
    // installation's file show through again, so the call still faults.
    machine.kernel32("CloseHandle", {machine.open("SAVE\\Game01.sav", files::generic_write, 3)});
    EXPECT_TRUE(fs::exists(machine.profile / "SAVE" / "Game01.sav"));
    EXPECT_EQ(machine.fault([&] { machine.name_call("DeleteFileA", "SAVE\\Game01.sav"); }), lower)
        << "a profile copy does not hide the installation's file";
    EXPECT_EQ(machine.fault([&] { machine.name_call("DeleteFileA", "Data\\pipe"); }),
              "unqualified deletion file type");
}

TEST_F(FileNames, CreateDirectoryMakesTheFolderInTheProfile) {
    // A name already in use gives 183 whether it belongs to a folder or to a file.
    EXPECT_EQ(named(machine, "CreateDirectoryA", "SAVE", {0}), (Outcome{0, 183}));
    EXPECT_EQ(named(machine, "CreateDirectoryA", "data\\readme.txt", {0}), (Outcome{0, 183}));
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Nowhere\\NEW", {0}), (Outcome{0, 3}));
    // The profile has no Empty folder yet, so both Empty and Slot have to be made there.
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Empty\\Slot", {0}), (Outcome{1, untouched}))
        << "the parent exists in the installation only";
    EXPECT_TRUE(fs::is_directory(machine.profile / "Empty" / "Slot"));
    EXPECT_FALSE(fs::exists(machine.installation / "Empty" / "Slot"));
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Top", {0}), (Outcome{1, untouched}));
    EXPECT_TRUE(fs::is_directory(machine.profile / "Top"));
    // A name that ends in a separator names the same folder: its parent is the one before it.
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Top\\Slot\\", {0}), (Outcome{1, untouched}));
    EXPECT_TRUE(fs::is_directory(machine.profile / "Top" / "Slot"));
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Top\\Slot\\", {0}), (Outcome{0, 183}));
    EXPECT_EQ(named(machine, "CreateDirectoryA", "Nowhere\\NEW/", {0}), (Outcome{0, 3}));
    // Turns the host path into an absolute guest name: /tmp/x becomes Z:\tmp\x. Adding \Second
    // then gives a folder whose parent is the installation root.
    std::string root = "Z:" + fs::absolute(machine.installation).string();
    std::replace(root.begin(), root.end(), '/', '\\');
    EXPECT_EQ(named(machine, "CreateDirectoryA", root + "\\Second", {0}), (Outcome{1, untouched}))
        << "a parent that is the root itself";
    EXPECT_EQ(machine.fault([&] { machine.name_call("CreateDirectoryA", "Other", {machine.scratch(12)}); }),
              "unobserved directory security attributes");
}

TEST_F(FileNames, CopyFileLandsInTheProfileAndRefusesWhatWindowsRefuses) {
    struct Case {
        const char* label;
        std::string from, to;
        uint32_t fail_if_exists;
        Outcome expected;
    };
    // The rows run in order on one machine, with the refusals before the two copies that succeed.
    // For a file copied onto itself the flag decides the error: 80 when an existing target must
    // fail the call, otherwise 32. The same flag does not hinder backup.sav, as that name is still
    // free.
    const Case cases[] = {
        {"onto itself", "SAVE\\Game01.sav", "save\\GAME01.SAV", 0, {0, 32}},
        {"onto itself, failing if it exists", "SAVE\\Game01.sav", "SAVE\\Game01.sav", 1, {0, 80}},
        {"onto a folder", "SAVE\\Game01.sav", "Empty", 0, {0, 5}},
        {"onto a write-protected file", "SAVE\\Game01.sav", "Data\\Locked.txt", 0, {0, 5}},
        {"a missing source", "SAVE\\none.sav", "SAVE\\copy.sav", 0, {0, 2}},
        {"a folder as source", "Empty", "SAVE\\copy.sav", 0, {0, 5}},
        {"into a missing folder", "SAVE\\Game01.sav", "Nowhere\\copy.sav", 0, {0, 3}},
        {"a new name", "SAVE\\Game01.sav", "SAVE\\backup.sav", 1, {1, untouched}},
        {"over an installation file", "SAVE\\profile.sav", "Data\\Readme.txt", 0, {1, untouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(copy(machine, c.from, c.to, c.fail_if_exists), c.expected);
    }
    // Both trees are read because the copy over Readme.txt must replace what the guest sees while
    // the installation keeps its own text.
    EXPECT_EQ(read_text(machine.profile / "SAVE" / "backup.sav"), "installation save 1");
    EXPECT_EQ(read_text(machine.profile / "Data" / "Readme.txt"), "profile save");
    EXPECT_EQ(read_text(machine.installation / "Data" / "Readme.txt"), "installation readme\r\n");
    EXPECT_FALSE(fs::exists(machine.installation / "SAVE" / "backup.sav"));
    // A read-only source gives a read-only copy, as its attribute goes with it.
    EXPECT_EQ(copy(machine, "Data\\Locked.txt", "SAVE\\locked.sav", 0), (Outcome{1, untouched}));
    EXPECT_EQ(named(machine, "GetFileAttributesA", "SAVE\\locked.sav"), (Outcome{0x21, untouched}));
}

} // namespace
} // namespace dravel
