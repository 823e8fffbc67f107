/*
 * Pins down how startup.file_path turns a guest file name into a host path. A name is reduced to
 * components below the root and matched without regard to case; with the overlay on, reads look in
 * the profile before the installation, and writes go to the profile, copying an installation file
 * there first when its content is needed. Names that leave their root, directly or through a link,
 * end in a fault. The remaining tests cover replaced files, the directory shown to the guest, a
 * root reached through a link, a refused profile and a copy that fails halfway.
 */
#include "kernel/files/tests/files_test_support.h"

#include "runtime/errors.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;

// Works on its own copy of the path, so the caller's string stays as it was.
std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// What one mapping gives: a path under the folder that holds installation and profile, or a fault.
std::string mapped(FilesMachine& machine, const std::string& guest, bool write, uint32_t disposition,
                   bool overlay, bool prefer_file) {
    // Only guest faults become text. A host error, such as a failed copy, passes through and fails
    // the test.
    try {
        fs::path host = machine.startup.file_path(guest, write, disposition, overlay, prefer_file);
        // The result is made relative to the canonical base, so the tables don't depend on the
        // temporary folder's name. It is done on the text alone, since many of the mapped files
        // don't exist.
        return host.lexically_relative(machine.base()).string();
    } catch (const GuestFault& fault) {
        return std::string("fault: ") + fault.what();
    }
}

// Adds to the standard files the cases where the two roots disagree and links that stay inside or
// lead out.
class GuestPaths : public ::testing::Test {
  protected:
    GuestPaths() {
        write_text(machine.profile / "SAVE" / "profile.sav", "profile save");
        // The same name is a file in the installation and a folder in the profile; prefer_file
        // decides between them.
        write_text(machine.installation / "Maps" / "level1", "installation map");
        fs::create_directories(machine.profile / "Maps" / "level1");
        write_text(machine.folder / "outside" / "secret.txt", "outside");
        // The first link leaves the installation. The second is relative to its own folder and
        // stays inside. The third leads from the profile into the installation, which counts as
        // leaving, because each root is judged by itself.
        fs::create_symlink(machine.folder / "outside", machine.installation / "link_out");
        fs::create_symlink("Data", machine.installation / "alias");
        fs::create_symlink(machine.installation / "Data", machine.profile / "escape");
    }

    // The root as a guest would write it, without a drive. It is canonical, as the mapping's
    // answers are.
    std::string root() const { return backslashed(machine.base().string() + "/install"); }

    FilesMachine machine;
};

TEST_F(GuestPaths, NamesMapToTheirHostFileOrStopTheRun) {
    const std::string escape = "fault: file path escapes installation/profile";
    const std::string symlink = "fault: file symlink escapes root";
    // The same root in capitals, to show that an absolute guest path is compared with the root
    // without regard to case.
    std::string upper_root = root();
    for (char& c : upper_root)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // The fields between label and expected are the arguments of file_path in order. Disposition 3
    // opens an existing file and 2 always creates one, as in CreateFileA.
    struct Case {
        const char* label;
        std::string guest;
        bool write;
        uint32_t disposition;
        bool overlay;
        bool prefer_file;
        std::string expected;
    };
    // The root is compared by whole components: with its last letter cut off, ".../instal" is
    // another folder and faults. Spelling on disk wins where a component is found, and the guest's
    // is kept where it is not, so "save\PROFILE.SAV" without overlay gives
    // "install/SAVE/PROFILE.SAV". The root itself may be read but not written, and with the
    // overlay on it is the profile.
    const Case cases[] = {
        {"relative with backslashes", "Data\\Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"forward slashes", "Data/Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"both separators, doubled", "Data\\\\/Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"letter case of the guest", "dATA\\README.TXT", false, 3, true, false, "install/Data/Readme.txt"},
        {"drive Z", "Z:" + root() + "\\Data\\Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"drive z, the root in another case", "z:" + upper_root + "\\data\\readme.txt", false, 3, true, false,
         "install/Data/Readme.txt"},
        {"absolute without a drive", root() + "\\Data\\Readme.txt", false, 3, true, false,
         "install/Data/Readme.txt"},
        {"drive-relative", "Z:Data\\Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"another drive", "D:\\x", false, 3, true, false, "fault: unqualified file drive: D:/x"},
        {"another drive on a write", "c:x", true, 2, true, false, "fault: unqualified file drive: c:x"},
        {"dot-dot inside", "SAVE\\..\\Data\\.\\Readme.txt", false, 3, true, false, "install/Data/Readme.txt"},
        {"dot-dot at the root", "..\\x", false, 3, true, false, escape},
        {"dot-dot past the root", "SAVE\\..\\..\\x", false, 3, true, false, escape},
        {"dot-dot past an absolute root", "Z:" + root() + "\\..\\..\\x", false, 3, true, false, escape},
        {"another absolute folder", "Z:\\other\\x", false, 3, true, false, escape},
        {"a prefix of the root", "Z:" + root().substr(0, root().size() - 1) + "\\x", false, 3, true, false,
         escape},
        {"the root, read", "Z:" + root(), false, 3, false, false, "install"},
        {"the root as '.', read", ".", false, 3, false, false, "install"},
        {"the root over the overlay", "", false, 3, true, false, "profile"},
        {"the root, written", "Z:" + root() + "\\", true, 2, true, false, escape},
        {"the root by dot-dot, written", "SAVE\\..", true, 3, true, false, escape},
        {"trailing dot kept as written", "Data\\Readme.txt.", false, 3, true, false,
         "install/Data/Readme.txt."},
        {"trailing space kept as written", "Data \\Readme.txt", false, 3, true, false,
         "install/Data /Readme.txt"},
        {"a missing name keeps its spelling", "NewDir\\New.SAV", false, 3, true, false,
         "install/NewDir/New.SAV"},
        {"the profile's copy wins", "save\\PROFILE.SAV", false, 3, true, false, "profile/SAVE/profile.sav"},
        {"without overlay the installation", "save\\PROFILE.SAV", false, 3, false, false,
         "install/SAVE/PROFILE.SAV"},
        {"a write goes to the profile", "save\\NEW.sav", true, 2, true, false, "profile/SAVE/NEW.sav"},
        {"a write without overlay", "save\\NEW.sav", true, 2, false, false,
         "fault: file writes require private profile"},
        {"an installation file wins over a profile folder", "maps\\LEVEL1", false, 3, true, true,
         "install/Maps/level1"},
        {"unless the caller prefers no file", "maps\\LEVEL1", false, 3, true, false, "profile/Maps/level1"},
        {"a link inside the installation", "ALIAS\\readme.txt", false, 3, true, false,
         "install/alias/Readme.txt"},
        {"a link out of the installation", "link_out\\secret.txt", false, 3, true, false, symlink},
        {"a link out of the profile, read", "escape\\Readme.txt", false, 3, true, false, symlink},
        {"a link out of the profile, written", "escape\\Readme.txt", true, 3, true, false, symlink},
    };
    // All rows share one machine. This works because no row leaves a copied file behind: the
    // writes either fault or create a name that the installation lacks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mapped(machine, c.guest, c.write, c.disposition, c.overlay, c.prefer_file), c.expected)
            << c.guest;
    }
}

// A link that leads out of its folder keeps the rule's words in the fault, and the fault carries the
// line the user is told: the first link on the way, where it points, what the folder's files must be.
TEST_F(GuestPaths, ALinkOutOfItsFolderIsExplainedToTheUser) {
    // Here the link is the last component of the path; in the fixture's links it is a folder on
    // the way.
    fs::create_symlink(machine.folder / "outside" / "secret.txt",
                       machine.installation / "Data" / "linked.txt");
    const fs::path base = machine.base();
    // link is the first link met, in its spelling on disk, and target is where it leads; folder
    // and root are the words and the path the advice must use.
    struct Case {
        const char* label;
        std::string guest;
        fs::path link, target;
        std::string folder;
        fs::path root;
    };
    // In the last row the target lies inside the installation, yet it is refused, since the link
    // belongs to the profile.
    const Case cases[] = {
        {"a file of the installation", "DATA\\linked.TXT", base / "install/Data/linked.txt",
         base / "outside/secret.txt", "installation", base / "install"},
        {"a folder of the installation", "link_out\\secret.txt", base / "install/link_out", base / "outside",
         "installation", base / "install"},
        {"a folder of the profile", "escape\\Readme.txt", base / "profile/escape", base / "install/Data",
         "private profile", base / "profile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // The result is not needed: returning at all is the failure that the next line
            // reports.
            machine.startup.file_path(c.guest, false, 3, true, false);
            ADD_FAILURE() << "no fault";
        } catch (const GuestFault& fault) {
            EXPECT_STREQ(fault.what(), "file symlink escapes root");
            // The whole sentence is compared, because it is what the user acts on. It names
            // "linked.txt" as on disk although the guest asked for "linked.TXT".
            EXPECT_EQ(fault.advice(), c.link.string() + " is a symbolic link to " + c.target.string() +
                                          ", which does not lie inside the " + c.folder + " folder " +
                                          c.root.string() + ": the " + c.folder +
                                          "'s files must lie inside its folder (copy the files themselves, "
                                          "for example with cp -rL, not links to them)");
        }
    }
}

// The refusal names the folder and both of its names, so that the user knows which file to remove.
TEST_F(GuestPaths, TwoEntriesOfOneNameInDifferentCaseStopTheRun) {
    write_text(machine.installation / "Dup" / "a.txt", "a");
    write_text(machine.installation / "Dup" / "A.TXT", "A");
    // Even the exact spelling of one entry is refused, for a guest name means both of them.
    EXPECT_EQ(mapped(machine, "dup\\a.txt", false, 3, false, false),
              "fault: case-colliding file path: " + fs::canonical(machine.installation / "Dup").string() +
                  " holds both A.TXT and a.txt");
    // The folder itself is not refused, only a component that matches two entries; "dup" is still
    // found as "Dup".
    EXPECT_EQ(mapped(machine, "dup\\b.txt", false, 3, false, false), "install/Dup/b.txt")
        << "a component that matches neither";
}

TEST_F(GuestPaths, AWriteCopiesTheInstallationFileFirstUnlessItCreatesTheFile) {
    const std::string original = read_text(machine.installation / "Data" / "Readme.txt");
    // Covers all five dispositions of CreateFileA: 1 and 2 create the file, 3 and 4 open it, 5
    // cuts an existing one to nothing.
    for (uint32_t disposition = 1; disposition <= 5; ++disposition) {
        SCOPED_TRACE(disposition);
        // Each round must start without the copy of the round before, or the later rounds would
        // find a file already in the profile.
        fs::remove_all(machine.profile / "Data");
        fs::path host = machine.startup.file_path("data\\readme.TXT", true, disposition, true, true);
        EXPECT_EQ(host, machine.base() / "profile" / "data" / "readme.TXT")
            << "the profile has no Data yet: the guest's spelling";
        // A creating call supplies the content itself, so nothing is copied. Disposition 5 does
        // get a copy, although its content is about to go, because it needs a file that exists.
        bool copies = disposition != 1 && disposition != 2;
        EXPECT_EQ(fs::exists(host), copies);
        if (copies) {
            EXPECT_EQ(read_text(host), original);
            // The copy was stored as "data/readme.TXT", and a read in another spelling must still
            // find it ahead of the installation's file.
            EXPECT_EQ(machine.startup.file_path("Data\\Readme.txt", false, 3, true, true), host)
                << "reads see the copy from now on";
        }
        EXPECT_EQ(read_text(machine.installation / "Data" / "Readme.txt"), original);
    }
}

TEST_F(GuestPaths, ReplacementsServeReadsThroughTheOverlayOnly) {
    const fs::path archive = machine.folder / "stash" / "texture03.pak";
    write_text(archive, "stash pictures");
    // The replacement is registered under a name relative to the root; its file may lie outside
    // both roots.
    machine.startup.replace_file("PAK/texture03.pak", archive);
    EXPECT_EQ(machine.startup.file_path("pak\\TEXTURE03.PAK", false, 3, true, true), archive);
    // The name is normalised before the lookup: "." is dropped and "x\.." cancels out, though no
    // folder x exists, leaving the registered name.
    EXPECT_EQ(machine.startup.file_path("PAK\\.\\x\\..\\texture03.pak", false, 3, true, false), archive);
    // The installation has a PAK folder (of its own case), and no texture03.pak in it.
    EXPECT_EQ(mapped(machine, "pak\\TEXTURE03.PAK", false, 3, false, false), "install/PAK/TEXTURE03.PAK");
    // A write passes the replacement by and goes to the profile. That has no PAK folder, so the
    // guest's "pak" is kept.
    EXPECT_EQ(mapped(machine, "pak\\TEXTURE03.PAK", true, 2, true, false), "profile/pak/TEXTURE03.PAK");
}

TEST_F(GuestPaths, TheCurrentDirectoryIsTheRootOnDriveZ) {
    const std::string expected = "Z:" + backslashed(fs::absolute(machine.installation).string());
    // The length without the closing zero, so a buffer of exactly this size is one byte too short.
    const uint32_t length = uint32_t(expected.size());
    const uint32_t buffer = machine.scratch(512);
    // Filled with 'x', byte 0x78, so that the word read after the refused call proves the buffer
    // untouched.
    machine.memory.write(buffer, std::string(8, 'x').c_str(), 8);
    // Too small a buffer returns the size needed, with the zero counted: length + 1. Success
    // returns length alone, and this is how a caller tells the two apart.
    EXPECT_EQ(machine.kernel32("GetCurrentDirectoryA", {length, buffer}), length + 1);
    EXPECT_EQ(machine.memory.load32(buffer), 0x78787878u) << "nothing written";
    // A size of 0 asks for the needed size, so the null buffer is not written.
    EXPECT_EQ(machine.kernel32("GetCurrentDirectoryA", {0, 0}), length + 1);
    EXPECT_EQ(machine.kernel32("GetCurrentDirectoryA", {length + 1, buffer}), length);
    EXPECT_EQ(machine.startup.ansi(buffer, -1), expected);
    // What the guest was shown names the root and its files.
    EXPECT_EQ(mapped(machine, expected, false, 3, false, false), "install");
    EXPECT_EQ(mapped(machine, expected + "\\SAVE\\game01.SAV", false, 3, true, false),
              "install/SAVE/Game01.sav");
}

// The root reached through a link: the guest is shown the path it was given, and both that and the
// canonical path name the installation.
TEST(GuestPathsThroughALink, BothFormsOfTheRootNameIt) {
    // Declared before the machine, so the folder is removed only after the machine that uses it is
    // gone.
    fixtures::TemporaryFolder folder("dravel-linked");
    // Canonical from the start, so that it can be compared directly with the canonical paths the
    // mapping returns.
    fs::path real = fs::canonical(folder.path()) / "real";
    fixtures::write_fixture_installation(real);
    fs::create_symlink(real, folder / "shown");
    // The callback changes the environment while the machine is being built, so the root is the
    // link from its first use.
    FilesMachine machine([&](StartupEnvironment& environment) {
        environment.installation_root = (folder / "shown").string();
    });
    // Written into the real folder, the target of the link this machine has as its root.
    write_text(real / "Data" / "Readme.txt", "readme");
    const uint32_t buffer = machine.scratch(512);
    uint32_t length = machine.kernel32("GetCurrentDirectoryA", {512, buffer});
    std::string shown = machine.startup.ansi(buffer, -1);
    EXPECT_EQ(shown.size(), length);
    EXPECT_EQ(shown, "Z:" + backslashed((folder / "shown").string()));
    // The guest may hold either form, so the mapping must accept both as the root and give the
    // same canonical file for each.
    for (const std::string& root : {shown, "Z:" + backslashed(real.string())}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(machine.startup.file_path(root + "\\data\\readme.txt", false, 3, false, false),
                  real / "Data" / "Readme.txt");
    }
}

// A profile that holds the installation would let a name below the profile reach the installation's own
// files: the start refuses it, before anything is copied into it.
TEST(GuestPathsInsideTheProfile, AProfileHoldingTheInstallationIsRefused) {
    std::string refusal;
    fs::path settings;
    try {
        // The constructor is expected to throw, so the paths are recorded in the callback, which
        // runs before the refusal.
        FilesMachine machine([&](StartupEnvironment& environment) {
            settings = fs::path(environment.installation_root) / "Settings.cfg";
            // The parent of the installation becomes the profile, so the profile contains the
            // installation.
            environment.profile_directory = fs::path(environment.installation_root).parent_path().string();
        });
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    EXPECT_EQ(refusal, "Private profile must not contain the installation");
    // An empty path would mean that the callback never ran, and the check below would then pass
    // without testing anything.
    ASSERT_FALSE(settings.empty());
    // The parent of the parent is the folder offered as the profile: for "x/install/Settings.cfg"
    // the file looked for is "x/Settings.cfg".
    EXPECT_FALSE(fs::exists(settings.parent_path().parent_path() / "Settings.cfg")) << "nothing copied";
}

// A copy cut short by the host leaves nothing behind that reads would take for the file; the failure
// says after the run's failure line which profile file found no room.
TEST(GuestPathsCopyOnWrite, ACopyCutShortLeavesNoPartialFile) {
    fixtures::TemporaryFolder scratch("dravel-partial");
    // The file size limit and the signal setting hold for the whole process, and a lowered hard
    // limit can't be raised again without privileges, so they are set in a child.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            FilesMachine machine;
            // Twice the limit set below, and written before it applies, so the copy is the write
            // that fails.
            write_text(machine.installation / "Data" / "big.bin", std::string(200000, 'b'));
            // By default this signal ends the process. Ignored, it lets the write over the limit
            // fail with an error that the copying code can handle.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{100000, 100000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            bool refused = false;
            std::string advice;
            try {
                // Disposition 3 on a write copies the installation's file first, and that copy
                // hits the limit halfway.
                machine.startup.file_path("Data\\big.bin", true, 3, true, false);
            } catch (const fs::filesystem_error& error) {
                refused = true;
                advice = failure_advice(error);
            }
            size_t left = 0;
            // Counts regular files other than Settings.cfg. A folder made for the copy may stay,
            // since a read can't take it for the file.
            for (const auto& entry : fs::recursive_directory_iterator(machine.profile))
                left += entry.path().filename() != "Settings.cfg" && entry.is_regular_file();
            const std::string copy = (fs::canonical(machine.profile) / "Data" / "big.bin").string();
            // The first failed condition decides the exit status: a copy that succeeded is
            // reported before a leftover file, and that before wrong advice.
            return !refused ? 1
                   : left   ? 2
                   : advice != "cannot write " + copy +
                                   ": no space left on the device; make room on its disk (or --profile PATH)"
                       ? 4
                       : 0;
        },
        3);
    // A child ended by a signal has no exit status worth comparing, so this is checked first.
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << "1: the copy succeeded, 2: a file was left, 3: an error, 4: other advice";
}

} // namespace
} // namespace dravel
