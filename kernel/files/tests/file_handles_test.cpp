/*
 * Drives the guest's file calls through a FilesMachine, a test machine with an installation and a
 * profile folder, and compares what the guest sees (results, last error, stored counts) with what
 * the host holds. Most tests open files by guest name; those needing a pipe, an event or a full
 * device put the descriptor straight into the handle table. Tests that change signal actions,
 * resource limits or standard descriptors do so in a child process and report through its exit
 * status, so the test runner keeps its own.
 */
#include "kernel/files/tests/files_test_support.h"
#include "runtime/natives/guest_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::read_text;
using files_test::write_text;
namespace fs = std::filesystem;

constexpr uint32_t read_access = files::generic_read;
constexpr uint32_t write_access = files::generic_write;
constexpr uint32_t untouched = 0x5555; // a last error no call sets
constexpr uint32_t failed = files::invalid_result;

// The text of the installation's Data/Readme.txt, which several tests compare afterwards to show
// that a write went to the profile instead.
const std::string readme = "installation readme\r\n";

// Reads count bytes through ReadFile; the text read, or "error N".
std::string read_through(FilesMachine& machine, uint32_t handle, uint32_t count) {
    uint32_t buffer = machine.scratch(count + 8), got = machine.scratch(4);
    if (machine.kernel32("ReadFile", {handle, buffer, count, got, 0}) != 1)
        return "error " + std::to_string(machine.last_error());
    // The count the call stored cuts the text, so a read that succeeds at the end of the file
    // gives an empty string and not an error text.
    return machine.startup.ansi(buffer, -1).substr(0, machine.memory.load32(got));
}

// WriteFile of the text; the count written, or -(last error).
int64_t write_through(FilesMachine& machine, uint32_t handle, const std::string& text) {
    uint32_t buffer = machine.put_string(text), written = machine.scratch(4);
    // A value no write here would store, so that the 0 expected after a failure must come from the
    // call and cannot be left over.
    machine.memory.store32(written, 0xDEAD);
    if (machine.kernel32("WriteFile", {handle, buffer, uint32_t(text.size()), written, 0}) != 1) {
        EXPECT_EQ(machine.memory.load32(written), 0u) << "a failed write has stored 0";
        // The sign keeps errors apart from counts: -5 is error 5, while 5 would be five bytes
        // written.
        return -int64_t(machine.last_error());
    }
    return machine.memory.load32(written);
}

// The rows show which copy of a name counts as existing. Create new succeeds on the installation's
// readme (disposition 1) but fails with 80 on a profile file, and create always reports 183 only
// for the profile file. Opening or truncating the readme for writing first brings a copy into the
// profile, so disposition 3 leaves the full text there and 5 leaves an empty file.
TEST(CreateFile, EachDispositionOnTheInstallationTheProfileAndNowhere) {
    struct Case {
        const char* label;
        std::string name;
        uint32_t access;
        uint32_t disposition;
        bool opens;
        uint32_t error;                     // afterwards; `untouched` when the call leaves it
        std::optional<std::string> profile; // what the profile then holds under the name
    };
    // Where the profile holds each name: it has no Data folder, so a write spells it as the guest does.
    auto in_profile = [](const std::string& name) -> fs::path {
        if (name == "data\\README.TXT") return fs::path("data") / "README.TXT";
        if (name.starts_with("SAVE\\")) return fs::path("SAVE") / name.substr(5);
        // An empty path means that the profile is not examined, as for the plain folder name SAVE
        // and for D:\nowhere.
        return {};
    };
    const std::string installation_file = "data\\README.TXT", profile_file = "SAVE\\profile.sav";
    const std::string missing = "SAVE\\missing.sav";
    // Access comes before disposition (1 create new, 2 create always, 3 open existing, 4 open
    // always, 5 truncate). Error 183 goes with a successful open of something that was already
    // there, so `opens` and `error` are checked separately.
    const Case cases[] = {
        {"write an installation file", installation_file, write_access, 3, true, untouched, readme},
        {"read and write, open always", installation_file, read_access | write_access, 4, true, 183, readme},
        {"create always over an installation file", installation_file, write_access, 2, true, 0, ""},
        {"create new beside an installation file", installation_file, write_access, 1, true, untouched, ""},
        {"truncate an installation file", installation_file, write_access, 5, true, untouched, ""},
        {"read an installation file", installation_file, read_access, 3, true, untouched, std::nullopt},
        {"open always, read only, existing", installation_file, read_access, 4, true, 183, std::nullopt},
        {"open always, read only, missing", missing, read_access, 4, true, 0, ""},
        {"open existing, missing", missing, read_access, 3, false, 2, std::nullopt},
        {"create new over a profile file", profile_file, write_access, 1, false, 80, "profile save"},
        {"create always over a profile file", profile_file, write_access, 2, true, 183, ""},
        {"truncate without write access, before any mapping", "D:\\nowhere", read_access, 5, false, 87,
         std::nullopt},
        {"a directory", "SAVE", read_access, 3, false, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh machine for each case, because an open may create, copy or empty profile files
        // that the next case would then find.
        FilesMachine machine;
        write_text(machine.profile / "SAVE" / "profile.sav", "profile save");
        // Tells a call that leaves the last error alone from one that stores 0, as create always
        // does for a new file.
        machine.set_last_error(untouched);
        uint32_t handle = machine.open(c.name, c.access, c.disposition);
        EXPECT_EQ(handle != failed, c.opens);
        EXPECT_EQ(machine.last_error(), c.error);
        if (c.opens) {
            EXPECT_EQ(machine.startup.handles.at(handle).type, file_type_disk);
            EXPECT_EQ(machine.kernel32("CloseHandle", {handle}), 1u);
        }
        fs::path profile_file = in_profile(c.name);
        if (!profile_file.empty()) {
            // A nullopt in the table demands that the name is absent from the profile, so a mere
            // read must not leave a copy there.
            EXPECT_EQ(fs::exists(machine.profile / profile_file), c.profile.has_value());
            if (c.profile) {
                EXPECT_EQ(read_text(machine.profile / profile_file), *c.profile);
            }
        }
        // Holds for every row, whether the open succeeded or not: no disposition may reach the
        // installation's own file.
        EXPECT_EQ(read_text(machine.installation / "Data" / "Readme.txt"), readme);
    }
}

// A FIFO where the game expects a file (a Settings.cfg, a save) would hold an ordinary open for good:
// it is refused at once, as a folder is, for reading and for writing.
TEST(CreateFile, AFifoInAFilesPlaceIsRefusedWithoutWaiting) {
    FilesMachine machine;
    // mkfifo fails on a name that exists, so any file of that name has to go first.
    fs::remove(machine.profile / "Settings.cfg");
    ASSERT_EQ(::mkfifo((machine.profile / "Settings.cfg").c_str(), 0600), 0);
    // A host open of a FIFO that includes read access can succeed, so error 5 has to come from
    // looking at what was opened.
    for (const uint32_t access : {read_access, read_access | write_access}) {
        SCOPED_TRACE(access);
        machine.set_last_error(untouched);
        EXPECT_EQ(machine.open("Settings.cfg", access, 3), failed);
        EXPECT_EQ(machine.last_error(), 5u);
    }
    // Opening a FIFO for writing alone, without waiting, already fails in the host when nobody
    // reads. Only the failure is checked here, not its error number.
    EXPECT_EQ(machine.open("Settings.cfg", write_access, 3), failed) << "no reader: the open fails at once";
}

TEST(CreateFile, ModesOutsideTheGamesStopTheRun) {
    FilesMachine machine;
    const uint32_t name = machine.put_string("Data\\Readme.txt");
    const uint32_t good_security = machine.scratch(12), bad_length = machine.scratch(12);
    const uint32_t with_descriptor = machine.scratch(12);
    // The first word of the security attributes is their own length, 12 bytes for the 32-bit
    // structure; the word at offset 4 points to a descriptor.
    machine.memory.store32(good_security, 12);
    machine.memory.store32(bad_length, 24);
    machine.memory.store32(with_descriptor, 12);
    machine.memory.store32(with_descriptor + 4, 0x1000);
    const std::string mode = "unqualified file-open mode";
    struct Case {
        const char* label;
        std::vector<uint32_t> arguments;
        std::string fault;
    };
    // Arguments in order are name, access, share, security, disposition, flags and template. Each
    // refused row departs from a plain read (share 1, disposition 3, the rest 0) in a single
    // argument, so the fault can be blamed on that one. The missing name is refused when the
    // string is read, with a different text.
    const Case cases[] = {
        {"no access", {name, 0, 1, 0, 3, 0, 0}, mode},
        {"execute access", {name, 0x20000000, 1, 0, 3, 0, 0}, mode},
        {"share nothing", {name, read_access, 0, 0, 3, 0, 0}, mode},
        {"share write only", {name, read_access, 2, 0, 3, 0, 0}, mode},
        {"disposition 0", {name, read_access, 1, 0, 0, 0, 0}, mode},
        {"disposition 6", {name, read_access, 1, 0, 6, 0, 0}, mode},
        {"hidden attribute", {name, read_access, 1, 0, 3, 0x2, 0}, mode},
        {"a template", {name, read_access, 1, 0, 3, 0, 0xE0000010}, mode},
        {"security of another length",
         {name, read_access, 1, bad_length, 3, 0, 0},
         "unqualified file security descriptor"},
        {"a security descriptor",
         {name, read_access, 1, with_descriptor, 3, 0, 0},
         "unqualified file security descriptor"},
        {"plain security attributes", {name, read_access, 3, good_security, 3, 0x80, 0}, "no fault"},
        {"no name", {0, read_access, 1, 0, 3, 0, 0}, "invalid startup ANSI input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(machine.fault([&] { machine.kernel32("CreateFileA", c.arguments); }), c.fault);
    }
}

TEST(FileHandles, ReadWriteSeekAndClose) {
    FilesMachine machine;
    // The handle stays open to the end of the test, with its position carried from step to step.
    uint32_t reading = machine.open("Data\\Readme.txt", read_access, 3);
    ASSERT_NE(reading, failed);
    EXPECT_EQ(read_through(machine, reading, 12), "installation");
    // The file has 21 bytes and 12 are gone, so a request for 100 returns the remaining 9.
    EXPECT_EQ(read_through(machine, reading, 100), " readme\r\n");
    EXPECT_EQ(read_through(machine, reading, 100), "") << "the end of the file reads 0 bytes and succeeds";
    EXPECT_EQ(write_through(machine, reading, "x"), -5) << "a handle opened for reading";

    uint32_t both = machine.open("SAVE\\new.sav", read_access | write_access, 2);
    ASSERT_NE(both, failed);
    EXPECT_EQ(write_through(machine, both, "hello world"), 11);
    // The write left the position at 11. Going back to 6 makes the next five bytes "world", which
    // also shows that reads and writes share one position.
    EXPECT_EQ(machine.kernel32("SetFilePointer", {both, 6, 0, 0}), 6u);
    EXPECT_EQ(read_through(machine, both, 5), "world");
    uint32_t high = machine.scratch(4);
    // Filled beforehand so that the 0 checked below is known to have been stored by GetFileSize.
    machine.memory.store32(high, 0xFFFF);
    EXPECT_EQ(machine.kernel32("GetFileSize", {both, high}), 11u);
    EXPECT_EQ(machine.memory.load32(high), 0u);
    // Read through the host while the guest's handle is still open: written bytes are in the file
    // without a flush or a close.
    EXPECT_EQ(read_text(machine.profile / "SAVE" / "new.sav"), "hello world");

    EXPECT_EQ(machine.kernel32("CloseHandle", {both}), 1u);
    // The first close removed the handle, so a second close and every later use fail with error 6
    // instead of reaching a stale descriptor.
    EXPECT_EQ(machine.kernel32("CloseHandle", {both}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    EXPECT_EQ(read_through(machine, both, 1), "error 6");
    EXPECT_EQ(write_through(machine, both, "x"), -6);
    EXPECT_EQ(machine.kernel32("GetFileSize", {both, 0}), failed);

    uint32_t buffer = machine.scratch(16), count = machine.scratch(4);
    // A nonzero last argument asks for overlapped I/O, which stops the run instead of returning an
    // error to the guest.
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("ReadFile", {reading, buffer, 4, count, buffer});
    }),
              "unobserved overlapped startup IO");
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("WriteFile", {reading, buffer, 4, count, buffer});
    }),
              "unobserved overlapped file write");
    // The whole buffer must be guest memory the call may write.
    EXPECT_NE(machine.fault([&] {
        // This handle already stands at the end of the file, so no byte would arrive. The fault
        // shows that the buffer is checked by its requested length and not by what is read.
        machine.kernel32("ReadFile", {reading, 0x1000, 4, count, 0});
    }),
              "no fault");
}

// Without a high word the distance is a signed 32-bit number; with one, the two words form a
// signed 64-bit number. A refused move must leave the position where it was.
TEST(FileHandles, SetFilePointerMovesWithinTheRulesOfEachMethod) {
    struct Case {
        const char* label;
        int64_t start;
        uint32_t distance;
        std::optional<uint32_t> high; // the distance-high word, when a pointer is given
        uint32_t method;
        uint32_t result;
        uint32_t error;
        int64_t position; // afterwards
        uint32_t high_out;
    };
    // 0xFFFFFFFF alone is -1, so 10 becomes 9; with a high word of 0 it is 4294967295. That
    // position's low word equals the failure value, so the call stores error 0 to tell them apart.
    // From 0xF0000000, moving 0x20000000 gives 0x110000000, which needs a high word the caller did
    // not supply: error 87. 0x7FFFFFFFFFFFFFFF added to 10 overflows 64 bits and is refused too.
    const Case cases[] = {
        {"from the beginning", 50, 10, std::nullopt, 0, 10, untouched, 10, 0},
        {"back one byte without a high word", 10, 0xFFFFFFFF, std::nullopt, 1, 9, untouched, 9, 0},
        {"before the beginning", 0, 0xFFFFFFFF, std::nullopt, 1, failed, 131, 0, 0},
        {"from the end", 0, uint32_t(-10), std::nullopt, 2, 90, untouched, 90, 0},
        {"to 0xFFFFFFFF with a high word", 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
        {"past 4 GiB with a high word", 0, 5, 1, 0, 5, untouched, 0x100000005, 1},
        {"past 4 GiB without a high word", 0xF0000000, 0x20000000, std::nullopt, 1, failed, 87, 0xF0000000,
         0},
        {"a position that overflows", 10, 0xFFFFFFFF, 0x7FFFFFFF, 1, failed, 87, 10, 0x7FFFFFFF},
        {"method 3", 10, 0, std::nullopt, 3, failed, 87, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FilesMachine machine;
        write_text(machine.profile / "hundred.bin", std::string(100, 'h'));
        uint32_t handle = machine.open("hundred.bin", read_access | write_access, 3);
        int descriptor = machine.startup.handles.at(handle).descriptor;
        // The start is set on the host descriptor directly, so a case does not depend on the call
        // it tests.
        ASSERT_EQ(::lseek(descriptor, c.start, SEEK_SET), c.start);
        uint32_t high = 0;
        if (c.high) {
            high = machine.scratch(4);
            machine.memory.store32(high, *c.high);
        }
        machine.set_last_error(untouched);
        EXPECT_EQ(machine.kernel32("SetFilePointer", {handle, c.distance, high, c.method}), c.result);
        EXPECT_EQ(machine.last_error(), c.error);
        // A move of 0 from the current position only asks where it is. It shows the real offset
        // even where the guest's result holds just the low word.
        EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), c.position);
        if (c.high) {
            // The high word is both input and output: it is 1 after reaching 0x100000005, but a
            // refused move leaves the caller's 0x7FFFFFFF in place.
            EXPECT_EQ(machine.memory.load32(high), c.high_out);
        }
    }
}

TEST(FileHandles, SeekAndSizeRefuseWhatIsNoDiskFile) {
    FilesMachine machine;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const uint32_t pipe = machine.startup.new_handle();
    // Guest names lead to files, so the pipe end is entered in the table by hand. The event below
    // has descriptor -1, as it has nothing open on the host.
    machine.startup.handles[pipe] = Startup::Handle{ends[0], file_type_pipe, {}};
    const uint32_t event = machine.startup.new_handle();
    machine.startup.handles[event] = Startup::Handle{-1, 0, {}};
    // Two handles that exist but are no disk file, then 0 and a number that was not handed out:
    // all four must get the same error.
    for (uint32_t handle : {pipe, event, 0u, 0xE0000100u}) {
        SCOPED_TRACE(handle);
        machine.set_last_error(untouched);
        EXPECT_EQ(machine.kernel32("SetFilePointer", {handle, 0, 0, 0}), failed);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
        // Reset before each call, since otherwise the error of the call before would satisfy the
        // check.
        machine.set_last_error(untouched);
        EXPECT_EQ(machine.kernel32("FlushFileBuffers", {handle}), 0u);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
        machine.set_last_error(untouched);
        EXPECT_EQ(machine.kernel32("SetEndOfFile", {handle}), 0u);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
    }
    // The pipe is a known handle with a type, so the refusals above concern its kind. For the
    // event the type is 0, and the last error marks that as a failure.
    EXPECT_EQ(machine.kernel32("GetFileType", {pipe}), file_type_pipe);
    EXPECT_EQ(machine.kernel32("GetFileType", {event}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    EXPECT_EQ(machine.kernel32("GetFileSize", {event, 0}), failed);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    ::close(ends[1]);
}

TEST(FileHandles, SizesPastFourGibibytesCarryTheirHighWord) {
    FilesMachine machine;
    { std::ofstream create(machine.profile / "large.bin"); }
    // Growing the file by its size alone avoids writing 4 GiB. The length 0x100000003 splits into
    // a high word of 1 and a low word of 3.
    fs::resize_file(machine.profile / "large.bin", (uint64_t(1) << 32) + 3);
    uint32_t handle = machine.open("large.bin", read_access, 3);
    uint32_t high = machine.scratch(4);
    EXPECT_EQ(machine.kernel32("GetFileSize", {handle, high}), 3u);
    EXPECT_EQ(machine.memory.load32(high), 1u);
    // The high word is optional; without it the caller gets the low 3 and no error.
    EXPECT_EQ(machine.kernel32("GetFileSize", {handle, 0}), 3u);
    // SetFilePointer also reads this word as part of the distance. Left at 1, it would move 4 GiB
    // past the end instead of to it.
    machine.memory.store32(high, 0);
    EXPECT_EQ(machine.kernel32("SetFilePointer", {handle, 0, high, 2}), 3u);
    EXPECT_EQ(machine.memory.load32(high), 1u);
}

TEST(FileHandles, FlushAndTruncateNeedAFileOpenForWriting) {
    FilesMachine machine;
    uint32_t reading = machine.open("Data\\Readme.txt", read_access, 3);
    // Reading rights are enough to hold the handle but not to cut or flush the file, and both
    // refusals give access denied.
    machine.set_last_error(untouched);
    EXPECT_EQ(machine.kernel32("SetEndOfFile", {reading}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_access_denied);
    EXPECT_EQ(machine.kernel32("FlushFileBuffers", {reading}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_access_denied);

    uint32_t writing = machine.open("SAVE\\cut.sav", write_access, 2);
    EXPECT_EQ(write_through(machine, writing, "0123456789"), 10);
    // SetEndOfFile cuts at the current position, which the write left at 10. Going back to 4 first
    // keeps "0123" and drops the other six bytes.
    EXPECT_EQ(machine.kernel32("SetFilePointer", {writing, 4, 0, 0}), 4u);
    EXPECT_EQ(machine.kernel32("SetEndOfFile", {writing}), 1u);
    EXPECT_EQ(machine.kernel32("FlushFileBuffers", {writing}), 1u);
    EXPECT_EQ(read_text(machine.profile / "SAVE" / "cut.sav"), "0123");
    EXPECT_EQ(read_text(machine.installation / "Data" / "Readme.txt"), readme);
}

// A disk that is full: the write fails with ERROR_DISK_FULL, and reports nothing written.
TEST(WriteFile, AFullDiskFailsTheWrite) {
    FilesMachine machine;
    // On Linux this device accepts an open but fails each write as a full disk would, so no real
    // disk has to be filled.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const uint32_t handle = machine.startup.new_handle();
    // Entered as a disk file because no guest name leads to a device under /dev.
    machine.startup.handles[handle] = Startup::Handle{full, file_type_disk, {}};
    EXPECT_EQ(write_through(machine, handle, "a save that does not fit"), -int64_t(files::error_disk_full));
}

// The host takes part of the buffer and then refuses the rest: the call fails rather than report
// the part as the whole (a child process, whose file size limit the test may lower).
TEST(WriteFile, AWriteCutShortByTheHostFails) {
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            // The machine and its file are made before the limit is lowered, so the limit strikes
            // only the write under test.
            FilesMachine machine;
            uint32_t handle = machine.open("SAVE\\limited.sav", write_access, 2);
            // The default action of this signal ends the process. Ignored, it lets the host's
            // write return EFBIG, which is the result wanted here.
            std::signal(SIGXFSZ, SIG_IGN);
            // Of 150 bytes the host takes 100 and refuses the other 50. The guest must see a
            // failure with count 0, although those 100 bytes remain in the file.
            rlimit limit{100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            int64_t written = write_through(machine, handle, std::string(150, 'w'));
            // EFBIG, the host's refusal past the limit, is ERROR_FILE_TOO_LARGE.
            return written != -223                                                  ? 1
                   : fs::file_size(machine.profile / "SAVE" / "limited.sav") != 100 ? 2
                                                                                    : 0;
        },
        3);
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << "1: not refused with 223, 2: the first part was not written, 3: an error";
}

// Standard output piped into a reader that has gone: the write fails with ERROR_BROKEN_PIPE, and
// the host's broken-pipe signal, which would end the whole process, is never raised (a child
// process, which keeps the signal's default action).
TEST(WriteFile, APipeWhoseReaderHasGoneFailsTheWriteAndNotTheProcess) {
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [] {
            // A test runner may have been started with this signal ignored, which would hide a
            // raised one. With the default action it would end the child, and `exited` would be
            // false.
            std::signal(SIGPIPE, SIG_DFL);
            FilesMachine machine;
            int ends[2];
            // Status 4 means that the pipe could not be made, so nothing was tested.
            if (::pipe2(ends, O_CLOEXEC) != 0) return 4;
            ::close(ends[0]);
            const uint32_t handle = machine.startup.new_handle();
            machine.startup.handles[handle] = Startup::Handle{ends[1], file_type_pipe, {}};
            int64_t written = write_through(machine, handle, "to nobody");
            // A signal the process had pending before the call stays pending after it.
            sigset_t pending;
            // A write that blocks the signal and forgets to take it back would return the right
            // error and still leave it waiting here.
            sigpending(&pending);
            return written != -109 ? 1 : sigismember(&pending, SIGPIPE) ? 2 : 0;
        },
        3);
    ASSERT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.status, 0) << "1: not refused with 109, 2: a signal left pending, 3: an error";
}

TEST(FileHandles, TheObserverAndTheTraceSeeEverySuccessfulOpen) {
    // Declared before the machine, so that they outlive it: its observers hold references to both
    // lists.
    std::vector<std::pair<std::string, bool>> opened;
    std::vector<std::string> traced;
    FilesMachine machine([&](StartupEnvironment& environment) {
        environment.file_open_observer = [&](const std::string& path, bool write) {
            opened.emplace_back(path, write);
        };
        environment.trace_sink = [&](const std::string& line) { traced.push_back(line); };
    });
    // Spelt unlike the file on disk; the observer is expected to report the host's spelling,
    // Data/Readme.txt.
    machine.open("data\\readme.txt", read_access, 3);
    machine.open("SAVE\\slot1.sav", write_access, 2);
    machine.open("SAVE\\slot2.sav", read_access, 4); // a write by its disposition, without write access
    // This open fails, so it must appear in neither list.
    machine.open("SAVE\\missing.sav", read_access, 3);
    const fs::path base = machine.base();
    // The flag follows the access asked for, not the effect: slot2.sav is created in the profile
    // by disposition 4, yet is reported with false.
    const std::vector<std::pair<std::string, bool>> expected = {
        {(base / "install" / "Data" / "Readme.txt").string(), false},
        {(base / "profile" / "SAVE" / "slot1.sav").string(), true},
        {(base / "profile" / "SAVE" / "slot2.sav").string(), false},
    };
    EXPECT_EQ(opened, expected);
    // The trace carries just the last component of the path, in the order of the opens.
    EXPECT_EQ(traced, (std::vector<std::string>{"QA_FILE_OPEN Readme.txt", "QA_FILE_OPEN slot1.sav",
                                                "QA_FILE_OPEN slot2.sav"}));
}

// Standard handles as the host process has them (a child process, whose descriptors 0 to 2 the
// test sets up): standard input closed, output a pipe, error a regular file.
TEST(StandardHandles, GetStdHandleFindsWhatTheHostHasOpen) {
    fixtures::TemporaryFolder scratch("dravel-std");
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    // Forked by hand because the parent must also collect what the child writes to standard
    // output.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(output[0]);
        int error_file = ::open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
        ::dup2(output[1], 1);
        ::dup2(error_file, 2);
        ::close(0);
        ::close(output[1]);
        ::close(error_file);
        int status = 0;
        try {
            FilesMachine machine;
            machine.set_last_error(untouched);
            // The three streams are asked for as -10, -11 and -12. A closed input gives 0 with the
            // last error untouched, which means no handle and is not a failure.
            uint32_t in = machine.kernel32("GetStdHandle", {0xFFFFFFF6});
            bool in_ok = in == 0 && machine.last_error() == untouched;
            uint32_t out = machine.kernel32("GetStdHandle", {0xFFFFFFF5});
            uint32_t err = machine.kernel32("GetStdHandle", {0xFFFFFFF4});
            bool types = machine.kernel32("GetFileType", {out}) == file_type_pipe &&
                         machine.kernel32("GetFileType", {err}) == file_type_disk;
            // Neither -13 nor 0 names a stream, so both give the failure value; the error is
            // checked for the first.
            bool other = machine.kernel32("GetStdHandle", {0xFFFFFFF3}) == failed &&
                         machine.last_error() == 87 && machine.kernel32("GetStdHandle", {0}) == failed;
            // The text has 18 bytes, and the parent compares it after reading the other end of the
            // pipe.
            bool written = write_through(machine, out, "to standard output") == 18;
            // The number of the first failed check becomes the exit status, the only detail the
            // parent gets.
            status = !in_ok                                   ? 1
                     : out != 0xE0000001 || err != 0xE0000002 ? 2
                     : !types                                 ? 3
                     : !other                                 ? 4
                     : !written                               ? 5
                                                              : 0;
        } catch (...) {
            // An exception must not leave this block, or the child would carry on as a second copy
            // of the test runner.
            status = 6;
        }
        // Skips the exit handlers and the buffered output inherited from the parent, which would
        // otherwise run or be printed twice.
        _exit(status);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    ssize_t count;
    // The loop ends once no write end is open, which is why the parent closed its own copy first.
    // Reading before waitpid also keeps the child from blocking on a full pipe.
    while ((count = ::read(output[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(count));
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "to standard output");
}

// The native paths' verification puts the offsets of exactly these descriptors back after its forked
// copy ran: every file the guest has open, and no descriptor of the host's.
TEST(FileHandles, OpenFilesAreTheGuestsOwnDescriptorsUntilClosed) {
    // Held in an optional so that the machine can be destroyed in the middle of the test and the
    // list examined afterwards.
    std::optional<FilesMachine> machine;
    machine.emplace();
    const uint32_t first = machine->open("Data\\Readme.txt", read_access, 3);
    const uint32_t second = machine->open("SAVE\\kept.sav", write_access, 2);
    ASSERT_NE(first, failed);
    ASSERT_NE(second, failed);
    const int first_descriptor = machine->startup.handles.at(first).descriptor;
    const int second_descriptor = machine->startup.handles.at(second).descriptor;
    // Compared as a whole list, so a descriptor of the host's own in it would fail the test as
    // surely as a missing one.
    EXPECT_EQ(guest_descriptors(), (std::vector<int>{first_descriptor, second_descriptor}));
    EXPECT_EQ(machine->kernel32("CloseHandle", {first}), 1u);
    // Closing one handle takes out its descriptor alone; the other file stays listed until the
    // machine goes.
    EXPECT_EQ(guest_descriptors(), std::vector<int>{second_descriptor});
    // The end of the run closes what the game left open.
    machine.reset();
    EXPECT_TRUE(guest_descriptors().empty());
}

} // namespace
} // namespace dravel
