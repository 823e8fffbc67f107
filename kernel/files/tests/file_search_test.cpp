/*
 * Checks three layers of file search: the conversion of host time stamps, the wildcard matcher,
 * and FindFirstFileA, FindNextFileA and FindClose as a guest calls them. The first two are tables
 * of plain calls. For the third, a fixture puts files into the profile and the installation, a
 * call makes the kernel fill a record in guest memory, and the helpers here decode that record
 * back into host values. A search handle stays in use from a successful first call until
 * FindClose, and the same guest record is overwritten by each entry found.
 */
#include "kernel/files/tests/files_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::write_text;
namespace fs = std::filesystem;

// What FindFirstFileA returns in place of a handle; the reason is then in last_error.
constexpr uint32_t failed = files::invalid_result;

// Host time stamps as FILETIME values: before 1601 is 0, and a stamp past the last FILETIME (a file
// system may hold one, tmpfs does) is the last FILETIME rather than a product that wrapped around.
TEST(FileTimes, HostStampsBecomeFileTimesWithinTheirRange) {
    // A FILETIME counts units of 100 ns from 1601, so 1970 is 11644473600 seconds times 10000000.
    constexpr uint64_t epoch = 116444736000000000ull;
    constexpr int64_t year_1601 = -11644473600;
    struct Case {
        const char* label;
        int64_t seconds, nanoseconds;
        uint64_t filetime;
    };
    // Nanoseconds are cut to whole units: 1 s and 150 ns give 10000000 + 1. The row before 1601 is
    // one nanosecond short of it and must clamp to 0, not wrap to a huge value. At the top,
    // 1833029933770 + 11644473600 seconds is 1844674407370, which times 10000000 still fits in 64
    // bits; one second more would not.
    const Case cases[] = {
        {"1970", 0, 0, epoch},
        {"a second and 150 ns after", 1, 150, epoch + 10000001},
        {"1601", year_1601, 0, 0},
        {"before 1601", year_1601 - 1, 999999999, 0},
        {"the last second this disk's file system holds", 15032385535, 0, 266768591350000000ull},
        {"the last whole second a FILETIME holds", 1833029933770, 0, 18446744073700000000ull},
        {"past it", 2000000000000, 0, UINT64_MAX},
        {"the last host second", INT64_MAX, 999999999, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(filetime_from_host(c.seconds, c.nanoseconds), c.filetime);
    }
}

TEST(FileMatch, WildcardsAsTheGameUsesThem) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The DOS rules differ from a plain glob: "*.*" takes a name without a dot, and "readme.*"
    // takes "readme" but not "readme2". The "*a*b" rows need a matcher that can go back: in
    // "xxaxxbxxb" the first b after the a is not the end of the name, so the second star has to
    // grow until the last b. Likewise the star of "save*.sav" must take the first ".sav" of
    // "save.sav.sav".
    const Case cases[] = {
        {"*", "anything.txt", true},
        {"*.*", "noextension", true},
        {"*.*", ".", true},
        {"*.txt", "Readme.TXT", true},
        {"*.txt", "readme.txt.bak", false},
        {"*.txt", ".", false},
        {"*.txt", "..", false},
        {"readme.*", "readme", true},
        {"readme.*", "README.md", true},
        {"readme.*", "readme2", false},
        {"save*.sav", "Save12.SAV", true},
        {"save*.sav", "save.sav", true},
        {"save*.sav", "save.sav.sav", true},
        {"save*.sav", "slot.sav", false},
        {"*a*b", "xxaxxbxxb", true},
        {"*a*b", "xxaxxbxxc", false},
        {"a**", "a", true},
        {"", "", true},
        {"", "a", false},
        {"abc", "abcd", false},
        {"game01.sav", "GAME01.SAV", true},
        {"\xC4.txt", "\xE4.txt", false}, // letters beyond ASCII compare as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
        EXPECT_EQ(files::file_match(c.pattern, c.name), c.matches);
    }
}

// The part of a search record that the tests compare. Attributes are 0x10 for a folder and 0x20
// for an ordinary file.
struct Found {
    std::string name;
    uint32_t attributes;
    uint64_t size;
    uint64_t last_write;
    bool operator==(const Found&) const = default;
};

// Lets a failed comparison print the entries in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.name << " (" << found.attributes << ", " << found.size << " bytes, "
               << found.last_write << ")";
}

// Decodes the record at the guest address data. The name starts at byte 44 and is read up to its
// zero byte.
Found read_found(FilesMachine& machine, uint32_t data) {
    uint8_t record[files::find_data_size];
    machine.memory.read(data, record, sizeof record);
    // Copies the word out with memcpy, since the byte array promises no alignment for a 32-bit
    // load.
    auto u32 = [&](size_t offset) {
        uint32_t value;
        std::memcpy(&value, record + offset, 4);
        return value;
    };
    // The two 64-bit values keep their halves in opposite order: the size has its high word first,
    // at 28, and the write time its low word first, at 20. A high size word of 1 and a low one of
    // 5 give 4294967301.
    return {std::string(reinterpret_cast<const char*>(record + 44)), u32(0),
            uint64_t(u32(28)) << 32 | u32(32), uint64_t(u32(24)) << 32 | u32(20)};
}

// Every entry of a search, or "error N" when FindFirstFileA fails.
std::vector<std::string> search(FilesMachine& machine, const std::string& pattern) {
    uint32_t data = machine.scratch(files::find_data_size);
    uint32_t handle = machine.name_call("FindFirstFileA", pattern, {data});
    if (handle == failed) return {"error " + std::to_string(machine.last_error())};
    std::vector<std::string> names{read_found(machine, data).name};
    // Both calls fill the same record, so each name is copied out before the next call replaces
    // it.
    while (machine.kernel32("FindNextFileA", {handle, data}) == 1)
        names.push_back(read_found(machine, data).name);
    // The loop ends on any answer but 1; the error code tells the regular end from a failure.
    // These checks are EXPECT because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(machine.last_error(), files::error_no_more_files);
    EXPECT_EQ(machine.kernel32("FindClose", {handle}), 1u);
    return names;
}

// The expected stamp comes from file_metadata, so it is in the same FILETIME units as the record.
uint64_t write_time(const fs::path& path) {
    FileMetadata metadata;
    EXPECT_EQ(file_metadata(path, metadata), 0);
    return metadata.last_write;
}

class FileSearch : public ::testing::Test {
  protected:
    // game01.SAV has the name of an installation save in another case and so must hide it, while
    // Game02.sav exists in the profile alone. The readme without an extension lies beside
    // Readme.txt to test "readme.*".
    FileSearch() {
        write_text(machine.profile / "SAVE" / "game01.SAV", "the profile's copy of the first save");
        write_text(machine.profile / "SAVE" / "Game02.sav", "second");
        write_text(machine.installation / "Data" / "readme", "no extension");
        write_text(machine.installation / "Data" / "notes.txt", "notes");
    }

    FilesMachine machine;
};

TEST_F(FileSearch, TheMergedListingOfBothRoots) {
    uint32_t data = machine.scratch(files::find_data_size);
    uint32_t handle = machine.name_call("FindFirstFileA", "SAVE\\*.*", {data});
    ASSERT_NE(handle, failed);
    const fs::path profile_save = machine.profile / "SAVE";
    std::vector<Found> found{read_found(machine, data)};
    while (machine.kernel32("FindNextFileA", {handle, data}) == 1)
        found.push_back(read_found(machine, data));
    // The dot entries come first, then the names in order without regard to case. The size shows
    // whose save is listed: the profile's text has 36 bytes, the installation's 19. The folder
    // stamps are the profile's too, with ".." taking that of the profile root.
    const std::vector<Found> expected = {
        {".", 0x10, 0, write_time(profile_save)},
        {"..", 0x10, 0, write_time(machine.profile)},
        {"game01.SAV", 0x20, 36, write_time(profile_save / "game01.SAV")},
        {"Game02.sav", 0x20, 6, write_time(profile_save / "Game02.sav")},
    };
    EXPECT_EQ(found, expected);
    // Past the end the search keeps failing, and stays open until FindClose.
    EXPECT_EQ(machine.last_error(), files::error_no_more_files);
    EXPECT_EQ(machine.kernel32("FindNextFileA", {handle, data}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_no_more_files);
    // The refused CloseHandle must leave the search alone, as the FindClose after it still
    // succeeds once.
    EXPECT_EQ(machine.kernel32("CloseHandle", {handle}), 0u) << "searches are no handles of the table";
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    EXPECT_EQ(machine.kernel32("FindClose", {handle}), 1u);
    EXPECT_EQ(machine.kernel32("FindClose", {handle}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    EXPECT_EQ(machine.kernel32("FindNextFileA", {handle, data}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
}

TEST_F(FileSearch, PatternsAndFolders) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        Names expected;
    };
    // Error 2 means the folder exists but nothing in it matches; the dot entries don't match
    // "*.sav" either. Error 3 means the folder part is missing or, as with Readme.txt, is a file.
    // A pattern without a wildcard returns the name as asked, hence ".." for "..".
    const Case cases[] = {
        {"Data\\*.txt", {"notes.txt", "Readme.txt"}},
        {"data/*", {".", "..", "notes.txt", "readme", "Readme.txt"}},
        {"DATA\\readme.*", {"readme", "Readme.txt"}},
        {"Data\\*.sav", {"error 2"}},
        {"Nowhere\\*.*", {"error 3"}},
        {"Data\\Readme.txt\\*", {"error 3"}},
        {"save\\GAME0*", {"game01.SAV", "Game02.sav"}},
        {"Empty\\*", {".", ".."}},
        // The root itself, which is its own parent; the fixture installation's title font folder is there.
        {"*.*",
         {".", "..", "Data", "Dravel.exe", "Empty", "font", "MOVIES", "MUSIC", "PAK", "pellix2.dll",
          "picture.bmp", "SAVE", "Settings.cfg", "skelda.dll", "SOUND"}},
        {"..", {".."}},
        {"SAVE\\..\\s*", {"SAVE", "Settings.cfg", "skelda.dll", "SOUND"}},
        {"\\*.dll", {"pellix2.dll", "skelda.dll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(search(machine, c.pattern), c.expected);
    }
}

TEST_F(FileSearch, TheRootsParentIsTheRootItself) {
    uint32_t data = machine.scratch(files::find_data_size);
    uint32_t handle = machine.name_call("FindFirstFileA", "..", {data});
    ASSERT_NE(handle, failed);
    EXPECT_EQ(read_found(machine, data), (Found{"..", 0x10, 0, write_time(machine.profile)}));
    // Going above the root is a fault that stops the guest, not an error code that it could
    // handle.
    EXPECT_EQ(machine.fault([&] { search(machine, "..\\*"); }), "file path escapes installation/profile")
        << "no search reaches above the root";
}

TEST_F(FileSearch, TheSnapshotAndTheRecordInGuestMemory) {
    // Four bytes more than the record, all set to 0xAA, so that a byte left unwritten and a byte
    // written too far both show.
    uint32_t data = machine.scratch(files::find_data_size + 4);
    std::vector<uint8_t> filler(files::find_data_size + 4, 0xAA);
    machine.memory.write(data, filler.data(), filler.size());
    uint32_t handle = machine.name_call("FindFirstFileA", "Data\\notes.*", {data});
    ASSERT_NE(handle, failed);
    // Both changes come after the first call and concern names that match "notes.*". A search that
    // read the folder again would now return notes.bak.
    write_text(machine.installation / "Data" / "notes.bak", "late");
    fs::remove(machine.installation / "Data" / "notes.txt");
    EXPECT_EQ(machine.kernel32("FindNextFileA", {handle, data}), 0u)
        << "later changes do not reach the search";

    uint8_t record[files::find_data_size + 4];
    machine.memory.read(data, record, sizeof record);
    uint64_t size = 5;
    // Nine words cover bytes 0 to 35: word 7 is the high half of the size and word 8 the low half,
    // here the 5 bytes of "notes".
    uint32_t words[9];
    std::memcpy(words, record, sizeof words);
    EXPECT_EQ(words[0], 0x20u);
    EXPECT_EQ(words[7], uint32_t(size >> 32));
    EXPECT_EQ(words[8], uint32_t(size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 44)), "notes.txt");
    // These eight bytes lie between the size and the name and must be cleared of the filler.
    for (size_t i = 36; i < 44; ++i)
        EXPECT_EQ(record[i], 0) << i;
    // "notes.txt" has nine characters, so its zero byte is at 53 and the zeros run from there to
    // the end. ASSERT stops at the first wrong byte instead of reporting hundreds.
    for (size_t i = 44 + 9; i < files::find_data_size; ++i)
        ASSERT_EQ(record[i], 0) << "the record is zeroed behind the name, at " << i;
    EXPECT_EQ(record[files::find_data_size], 0xAA) << "nothing past the 320 bytes";
}

TEST_F(FileSearch, RefusalsStopTheRun) {
    uint32_t data = machine.scratch(files::find_data_size);
    EXPECT_EQ(machine.fault([&] { machine.name_call("FindFirstFileA", "SAVE\\game0?.sav", {data}); }),
              "unqualified DOS question-mark wildcard");
    // Two names that differ in case alone can't be told apart by the guest, so the listing faults
    // instead of choosing one. The test needs a host file system that keeps both.
    write_text(machine.installation / "Dup" / "a.txt", "a");
    write_text(machine.installation / "Dup" / "A.TXT", "A");
    EXPECT_EQ(machine.fault([&] { machine.name_call("FindFirstFileA", "Dup\\*.txt", {data}); }),
              "case-colliding file enumeration: " + fs::canonical(machine.installation / "Dup").string() +
                  " holds both A.TXT and a.txt");
    // The same name in both roots in different case is one entry, the profile's.
    write_text(machine.profile / "Data" / "NOTES.TXT", "profile notes");
    EXPECT_EQ(search(machine, "Data\\n*"), (std::vector<std::string>{"NOTES.TXT"}));
    EXPECT_NE(machine.fault([&] { machine.name_call("FindFirstFileA", "SAVE\\*", {0x1000}); }), "no fault")
        << "the record must be writable guest memory";
}

} // namespace
} // namespace dravel
