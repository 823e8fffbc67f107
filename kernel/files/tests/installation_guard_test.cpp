// Whatever the game asks, the installation keeps its bytes, its permissions and its times: every
// file operation is tried on an installation file by each way that could lead there.
#include "kernel/files/tests/files_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;

// The parameterized test records the installation tree, runs a list of guest operations on one
// file reached by the route under test, and records the tree again after each, so a change shows
// as a difference between two maps. One machine serves a route's whole list in order, and each
// comparison is with the first record, so later operations meet whatever earlier ones left behind.
// The closing test takes the hard link alone and checks the contents on both sides.
struct Recorded {
    std::string bytes;
    mode_t mode;
    int64_t modified, changed; // nanoseconds
    ino_t inode;
    // The inode counts too, so a file replaced by another with equal bytes, mode and times still
    // differs.
    bool operator==(const Recorded&) const = default;
};

// One integer compares directly: 2 s and 5 ns give 2000000005. The cast comes before the
// multiplication, so the product is computed in 64 bits.
int64_t nanoseconds(const timespec& time) {
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Keys are paths relative to the installation, such as Data/Readme.txt. Folders get entries as
// well, so a file or folder that appears or vanishes changes the map; the root itself has no
// entry.
std::map<std::string, Recorded> record(const fs::path& installation) {
    std::map<std::string, Recorded> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(installation)) {
        struct stat status;
        // lstat describes a link itself, so an entry swapped for a link to the same contents shows
        // in its mode.
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        Recorded& file = files[entry.path().lexically_relative(installation).string()];
        // Reading may move the access time, which is therefore not recorded.
        file.bytes = S_ISREG(status.st_mode) ? read_text(entry.path()) : "";
        file.mode = status.st_mode;
        file.modified = nanoseconds(status.st_mtim);
        file.changed = nanoseconds(status.st_ctim);
        file.inode = status.st_ino;
    }
    return files;
}

// One way to the installation's Data\Readme.txt, and the name the guest uses for it.
struct Route {
    const char* label;
    std::string name;
    // Makes the way; called before the installation is recorded.
    std::function<void(FilesMachine&)> prepare;
    // The profile holds the installation, which the start refuses.
    bool installation_in_profile = false;
    // Dropping the profile's link to a shared file changes the file's status time, and nothing else.
    bool shares_contents = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// object's raw bytes.
void PrintTo(const Route& route, std::ostream* out) {
    *out << route.label;
}

class InstallationGuard : public ::testing::TestWithParam<Route> {};

TEST_P(InstallationGuard, NoOperationChangesTheInstallation) {
    const Route& route = GetParam();
    std::unique_ptr<FilesMachine> owner;
    if (route.installation_in_profile) {
        // No run gets this far: the start refuses a profile that holds the installation before the game
        // can reach the installation through it.
        try {
            // For a root of /a/install the profile becomes /a, so the guest name
            // install\Data\Readme.txt would lead to the file.
            FilesMachine machine([](StartupEnvironment& environment) {
                environment.profile_directory =
                    fs::path(environment.installation_root).parent_path().string();
            });
            ADD_FAILURE() << "a profile holding the installation was taken";
        } catch (const std::exception& refusal) {
            // The handler takes every standard exception, so the text is what tells this refusal
            // from another failed start.
            EXPECT_STREQ(refusal.what(), "Private profile must not contain the installation");
        }
        return;
    }
    owner = std::make_unique<FilesMachine>();
    FilesMachine& machine = *owner;
    // The copy operation below reads this file; it lies in the profile, outside the recorded tree.
    write_text(machine.profile / "source.sav", "the profile's own file");
    if (route.prepare) route.prepare(machine);
    // Recorded after the route is made, because adding a hard link already moves the shared file's
    // status time.
    const auto before = record(machine.installation);
    const std::string& name = route.name;
    const uint32_t write = files::generic_write, read = files::generic_read;

    // Results are ignored on purpose: the game may be refused or may write to its own copy, and
    // either passes as long as the installation stays the same.
    auto write_through = [&](uint32_t access, uint32_t disposition) {
        uint32_t handle = machine.open(name, access, disposition);
        if (handle == files::invalid_result) return;
        uint32_t text = machine.put_string("changed"), count = machine.scratch(4);
        machine.kernel32("WriteFile", {handle, text, 7, count, 0});
        // The position is 7 after a full write, so a write that reached the installation would
        // shorten a longer file too.
        machine.kernel32("SetEndOfFile", {handle});
        machine.kernel32("FlushFileBuffers", {handle});
        machine.kernel32("CloseHandle", {handle});
    };
    struct Operation {
        const char* label;
        std::function<void()> run;
    };
    const Operation operations[] = {
        {"write, open existing", [&] { write_through(write, 3); }},
        {"read and write, create always", [&] { write_through(read | write, 2); }},
        {"write, truncate existing", [&] { write_through(write, 5); }},
        {"write, open always", [&] { write_through(write, 4); }},
        {"write, create new", [&] { write_through(write, 1); }},
        {"read, open always", [&] { write_through(read, 4); }},
        {"write through a read handle", [&] { write_through(read, 3); }},
        {"make read-only", [&] { machine.name_call("SetFileAttributesA", name, {0x01}); }},
        {"make writable", [&] { machine.name_call("SetFileAttributesA", name, {0x80}); }},
        {"copy over it",
         [&] {
             // The final 0 lets CopyFileA replace an existing target.
             machine.kernel32("CopyFileA", {machine.put_string("source.sav"), machine.put_string(name), 0});
         }},
        {"delete it", [&] { machine.name_call("DeleteFileA", name); }},
        {"make a folder of its name", [&] { machine.name_call("CreateDirectoryA", name, {0}); }},
        {"write into a view of it",
         [&] {
             uint32_t handle = machine.open(name, read, 3);
             // Protection 2 is read-only and the zero sizes cover the whole file; the view is then
             // mapped for reading with access 4.
             uint32_t mapping = machine.kernel32("CreateFileMappingA", {handle, 0, 2, 0, 0, 0});
             uint32_t view = machine.kernel32("MapViewOfFile", {mapping, 4, 0, 0, 0});
             if (view != 0) {
                 machine.memory.write(view, "changed", 7);
                 machine.kernel32("UnmapViewOfFile", {view});
             }
             machine.kernel32("CloseHandle", {mapping});
             machine.kernel32("CloseHandle", {handle});
         }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.label);
        // A fault does not fail the test by itself; its text only explains a difference found
        // afterwards.
        std::string fault = machine.fault(operation.run);
        auto after = record(machine.installation);
        if (route.shares_contents) {
            // If the file is gone, at throws and the test fails there.
            Recorded& readme = after.at("Data/Readme.txt");
            const Recorded& was = before.at("Data/Readme.txt");
            // Only the status time is evened out; bytes, mode, modification time and inode are
            // still compared.
            if (readme.changed != was.changed) readme.changed = was.changed;
        }
        EXPECT_EQ(after, before) << "after " << operation.label << " (" << fault << ")";
    }
}

// The overlay route needs no preparation: its name differs from the file on disk only in letter
// case.
const Route routes[] = {
    {"overlay", "data\\README.txt", {}},
    {"file_link_in_profile", "Data\\Readme.txt",
     [](FilesMachine& machine) {
         fs::create_directories(machine.profile / "Data");
         fs::create_symlink(machine.installation / "Data" / "Readme.txt",
                            machine.profile / "Data" / "Readme.txt");
     }},
    {"folder_link_in_profile", "Linked\\Readme.txt",
     [](FilesMachine& machine) {
         fs::create_directory_symlink(machine.installation / "Data", machine.profile / "Linked");
     }},
    {"hard_link_in_profile", "Data\\Readme.txt",
     [](FilesMachine& machine) {
         fs::create_directories(machine.profile / "Data");
         // Both names share one inode, so nothing in the profile path shows that it leads to the
         // installation; a hard link needs both folders on one file system.
         fs::create_hard_link(machine.installation / "Data" / "Readme.txt",
                              machine.profile / "Data" / "Readme.txt");
     },
     false, true},
    {"installation_in_profile", "install\\Data\\Readme.txt", {}, true},
};

INSTANTIATE_TEST_SUITE_P(Routes, InstallationGuard, ::testing::ValuesIn(routes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             // The label becomes part of the test name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

// A profile file with a second name on the installation's file system gets contents of its own before
// the game changes it: the game's write lands, the installation's file keeps its bytes.
TEST(InstallationGuardHardLink, TheGamesWriteLandsInAFileOfItsOwn) {
    FilesMachine machine;
    const fs::path installed = machine.installation / "Data" / "Readme.txt";
    const fs::path linked = machine.profile / "Data" / "Readme.txt";
    fs::create_directories(linked.parent_path());
    fs::create_hard_link(installed, linked);
    // Disposition 3 opens the existing file without emptying it, so the old tail survives the
    // write.
    uint32_t handle = machine.open("Data\\Readme.txt", files::generic_write, 3);
    ASSERT_NE(handle, files::invalid_result);
    uint32_t text = machine.put_string("changed"), count = machine.scratch(4);
    EXPECT_EQ(machine.kernel32("WriteFile", {handle, text, 7, count, 0}), 1u);
    machine.kernel32("CloseHandle", {handle});
    // The 7 bytes of "changed" replace "install", leaving "ation readme" and the line end.
    EXPECT_EQ(read_text(linked), "changedation readme\r\n");
    EXPECT_EQ(read_text(installed), "installation readme\r\n");
    // The link raised the count to 2; 1 means the profile's name now belongs to another file.
    EXPECT_EQ(fs::hard_link_count(installed), 1u);
}

} // namespace
} // namespace dravel
