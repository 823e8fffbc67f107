// WaitForSingleObject on threads, events, mutexes and semaphores, the objects' own functions with
// their failures, and the lock files of named mutexes.
#include "kernel/threads/tests/guest_threads.h"

#include "fixtures/private_mounts.h"

#include "runtime/errors.h"
#include "runtime/sha256/sha256.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using kernel_test::call_fault;
using kernel_test::KernelOptions;
using thread_test::api;
using thread_test::ThreadMachine;

// All bits set is the time-out that means no limit. wait() and waiter() default to it, so a test
// gives a finite time wherever nothing may signal the object.
constexpr uint32_t infinite = 0xFFFFFFFF;

// The test framework builds a new fixture for each test, so handles, thread ids, named objects and
// the profile folder start fresh. The helpers call the kernel functions from the test's own
// thread, which acts as the guest's main thread; only waiter() and machine.create() bring in
// others.
class Waits : public ::testing::Test {
  protected:
    // Arguments go in as raw 32-bit words in the function's own order, so signed counts and
    // booleans are converted by the helpers below.
    uint32_t k(const char* name, const std::vector<uint32_t>& arguments) {
        return machine.kernel32(name, arguments);
    }
    uint32_t wait(uint32_t handle, uint32_t ms = infinite) { return k("WaitForSingleObject", {handle, ms}); }
    uint32_t event(bool manual, bool initial) { return k("CreateEventA", {0, manual, initial, 0}); }
    uint32_t semaphore(int32_t initial, int32_t maximum, uint32_t name = 0) {
        return k("CreateSemaphoreA", {0, uint32_t(initial), uint32_t(maximum), name});
    }
    // An empty name becomes a null pointer, which asks for an unnamed mutex without a lock file.
    uint32_t mutex(bool owned, const std::string& name = "") {
        return k("CreateMutexA", {0, owned, name.empty() ? 0 : machine.put_string(name)});
    }
    // The file is named by the SHA-256 of the name's exact bytes, without a terminating zero.
    // Upper and lower case therefore lead to different files.
    fs::path lock_file(const std::string& name) {
        return machine.profile / "mutexes" / sha256(std::vector<uint8_t>(name.begin(), name.end()));
    }
    // A thread that does nothing but wait for handle; its exit code is the wait's result.
    uint32_t waiter(uint32_t handle, uint32_t ms = infinite) {
        // The lambda copies handle and ms because the new thread runs it after this helper has
        // returned. The thread must first get the run lock, so it reaches its wait only once the
        // main thread sleeps or waits.
        return machine.create([=](X86* cpu) { return api(cpu, "WaitForSingleObject", {handle, ms}); });
    }
    // The result comes back through guest memory, hence the scratch word. A thread that hasn't
    // finished reads as 259, so wait for the thread before taking the value as its result.
    uint32_t exit_code(uint32_t thread) {
        uint32_t out = machine.scratch(4);
        k("GetExitCodeThread", {thread, out});
        return machine.memory.load32(out);
    }

    ThreadMachine machine;
};

// Both outcomes of a thread wait: quick ends by itself and gives 0, while slow hangs on an unset
// event, so a 5 ms wait gives 258 and its exit code still reads 259. Setting the event ends slow,
// and then the same wait gives 0.
TEST_F(Waits, AThreadHandleIsSignalledWhenTheThreadEnds) {
    uint32_t never = event(true, false);
    uint32_t quick = machine.create([](X86*) { return 1u; });
    EXPECT_EQ(wait(quick), 0u);
    uint32_t slow = waiter(never);
    EXPECT_EQ(wait(slow, 5), 258u);
    EXPECT_EQ(exit_code(slow), 259u);
    k("SetEvent", {never});
    EXPECT_EQ(wait(slow), 0u);
}

TEST_F(Waits, TimeOutsOfZeroNeverGiveTheRunLockUp) {
    uint32_t unset = event(false, false);
    uint32_t empty = semaphore(0, 1);
    uint32_t foreign = mutex(false);
    // Owner and count are written straight into the object, so no second thread is needed. No
    // thread of this test has id 9, and a count of 1 makes the mutex held.
    machine.startup.mutexes.at(foreign)->owner = 9;
    machine.startup.mutexes.at(foreign)->count = 1;
    for (uint32_t handle : {unset, empty, foreign}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(wait(handle, 0), 258u);
        EXPECT_TRUE(machine.scheduler().holds());
    }
}

// Only the lower bound is checked, since a busy host may return later than asked. The clock is
// read before the call so that the whole wait lies inside the measured span.
TEST_F(Waits, ATimeOutEndsTheWaitAfterItsTime) {
    uint32_t unset = event(true, false);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(unset, 100), 258u);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(100));
}

// With no other guest thread to signal anything, an endless wait is reported as a fault instead of
// hanging the run. The foreign mutex faults even with 10 ms, whereas an unset event with a
// time-out simply runs it down to 258.
TEST_F(Waits, AWaitThatNoOtherThreadCouldEndStops) {
    uint32_t unset = event(false, false);
    uint32_t empty = semaphore(0, 1);
    uint32_t foreign = mutex(false);
    machine.startup.mutexes.at(foreign)->owner = 9;
    machine.startup.mutexes.at(foreign)->count = 1;
    struct Case {
        const char* label;
        uint32_t handle, ms;
        const char* fault;
    };
    const Case cases[] = {
        {"an unsignaled event", unset, infinite, "unsignaled event requires guest scheduling"},
        {"an empty semaphore", empty, infinite, "unsignaled semaphore requires guest scheduling"},
        {"a mutex another thread owns", foreign, infinite, "contended mutex requires guest scheduling"},
        {"that mutex, also with a time-out", foreign, 10, "contended mutex requires guest scheduling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call_fault([&] { wait(c.handle, c.ms); }), c.fault);
    }
}

TEST_F(Waits, OtherHandlesAndNonHandles) {
    // Standard output is a handle, but nothing one waits on.
    ASSERT_TRUE(machine.startup.handles.count(0xE0000001));
    // A known handle of a kind that can't be waited on is a fault, but an unknown number is an
    // ordinary failure: 0xFFFFFFFF with last error 6. Last error is cleared in between so that the
    // 6 must come from the second call.
    EXPECT_EQ(call_fault([&] { wait(0xE0000001); }), "unqualified wait object type");
    machine.set_last_error(0);
    EXPECT_EQ(wait(0x12345678), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), 6u);
}

TEST_F(Waits, AnAutoResetEventReleasesOneWaiterAndAManualOneAll) {
    struct Case {
        const char* label;
        bool manual;
        uint32_t released;
    };
    for (const Case& c : {Case{"auto-reset", false, 1}, Case{"manual-reset", true, 2}}) {
        SCOPED_TRACE(c.label);
        uint32_t handle = event(c.manual, false);
        // The 200 ms limit lets the waiter that loses the auto-reset event end with 258; without
        // it, the main thread's wait for that thread would have nothing to end it.
        uint32_t first = waiter(handle, 200), second = waiter(handle, 200);
        // The sleep gives up the run lock so that both threads can reach their waits before the
        // event is set.
        k("Sleep", {1});
        k("SetEvent", {handle});
        wait(first);
        wait(second);
        // Each comparison adds 1 for a waiter whose result was 0. Auto-reset gives 0 and 258, so
        // 1; manual-reset gives 0 and 0, so 2.
        uint32_t released = (exit_code(first) == 0) + (exit_code(second) == 0);
        EXPECT_EQ(released, c.released);
        // Whoever took an auto-reset event left it unsignalled.
        EXPECT_EQ(wait(handle, 0), c.manual ? 0u : 258u);
    }
}

// The auto-reset event starts set and its first wait uses that up, so the second gives 258. The
// manual one stays set through two waits until it is reset, and once its handle is closed SetEvent
// fails with 6.
TEST_F(Waits, EventsSetAndReset) {
    uint32_t set = event(false, true);
    EXPECT_EQ(wait(set, 0), 0u);
    EXPECT_EQ(wait(set, 0), 258u);
    uint32_t manual = event(true, true);
    EXPECT_EQ(k("ResetEvent", {manual}), 1u);
    EXPECT_EQ(wait(manual, 0), 258u);
    EXPECT_EQ(k("SetEvent", {manual}), 1u);
    EXPECT_EQ(wait(manual, 0), 0u);
    EXPECT_EQ(wait(manual, 0), 0u);
    EXPECT_EQ(k("CloseHandle", {manual}), 1u);
    machine.set_last_error(0);
    EXPECT_EQ(k("SetEvent", {manual}), 0u);
    EXPECT_EQ(machine.last_error(), 6u);
}

// These requests end in a fault with its own text, not in an error code the guest could carry on
// from. Each row has one argument that is refused: a non-zero attributes pointer, or a name for an
// event.
TEST_F(Waits, CreationRefusesWhatItDoesNotServe) {
    uint32_t name = machine.put_string("ready");
    struct Case {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        const char* fault;
    };
    const Case cases[] = {
        {"event security attributes",
         "CreateEventA",
         {0x1000, 0, 0, 0},
         "unobserved event security attributes"},
        {"a named event", "CreateEventA", {0, 0, 0, name}, "unobserved named event"},
        {"semaphore security attributes",
         "CreateSemaphoreA",
         {0x1000, 0, 1, 0},
         "unobserved semaphore security attributes"},
        {"mutex security attributes", "CreateMutexA", {0x1000, 0, 0}, "unobserved mutex security attributes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call_fault([&] { k(c.function, c.arguments); }), c.fault);
    }
}

// Unlike WaitForSingleObject, which faults on the standard output handle, these functions treat a
// handle of the wrong kind just like an unknown one: result 0 and last error 6.
TEST_F(Waits, UnknownHandlesFailWithInvalidHandle) {
    uint32_t file = 0xE0000001; // a handle, but of none of these kinds
    for (const char* function : {"SetEvent", "ResetEvent", "ReleaseMutex"}) {
        for (uint32_t handle : {file, 0x12345678u}) {
            SCOPED_TRACE(std::string(function) + " " + std::to_string(handle));
            machine.set_last_error(0);
            EXPECT_EQ(k(function, {handle}), 0u);
            EXPECT_EQ(machine.last_error(), 6u);
        }
    }
    machine.set_last_error(0);
    // The release count of 1 is a valid one, so the handle alone accounts for the failure.
    EXPECT_EQ(k("ReleaseSemaphore", {file, 1, 0}), 0u);
    EXPECT_EQ(machine.last_error(), 6u);
}

// The maximum must be above 0 and the initial count between 0 and the maximum, both ends included:
// 3 of 3 is accepted, 2 of 1 is not.
TEST_F(Waits, SemaphoreCountsAndTheirLimits) {
    struct Case {
        const char* label;
        int32_t initial, maximum;
        bool created;
    };
    const Case cases[] = {
        {"initial above the maximum", 2, 1, false},
        {"a maximum of 0", 0, 0, false},
        {"a negative initial count", -1, 1, false},
        {"a negative maximum", 0, -5, false},
        {"full", 3, 3, true},
        {"empty", 0, 0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // 99 is neither expected value, so a success has to clear the last error to 0 and a
        // failure has to set 87.
        machine.set_last_error(99);
        uint32_t handle = semaphore(c.initial, c.maximum);
        EXPECT_EQ(handle != 0, c.created);
        EXPECT_EQ(machine.last_error(), c.created ? 0u : 87u);
    }
}

TEST_F(Waits, ReleasingASemaphoreFailsPastItsMaximumWithoutAChange) {
    uint32_t previous = machine.scratch(4);
    uint32_t handle = semaphore(1, 0x7FFFFFFF);
    struct Case {
        const char* label;
        int32_t release;
        uint32_t result, error;
    };
    // 0x7FFFFFFF added to a count of 1 is one past the maximum, and wraps a 32-bit signed sum.
    const Case cases[] = {
        {"a release that wraps 32 bits", 0x7FFFFFFF, 0, 298},
        {"a release of 0", 0, 0, 87},
        {"a negative release", -3, 0, 87},
        {"a release up to the maximum", 0x7FFFFFFE, 1, 0},
    };
    // The cases share one semaphore and their order matters. The three failures must leave the
    // count at 1 for the last case, where 1 + 0x7FFFFFFE reaches exactly 0x7FFFFFFF.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.memory.store32(previous, 0xAAAAAAAA);
        machine.set_last_error(0);
        EXPECT_EQ(k("ReleaseSemaphore", {handle, uint32_t(c.release), previous}), c.result);
        EXPECT_EQ(machine.last_error(), c.error);
        // A success stores the count from before the release, which is 1. A failure must leave the
        // filler pattern in place.
        EXPECT_EQ(machine.memory.load32(previous), c.result ? 1u : 0xAAAAAAAAu);
        EXPECT_EQ(machine.startup.semaphores.at(handle)->count, c.result ? 0x7FFFFFFF : 1);
    }
    EXPECT_EQ(wait(handle, 0), 0u);
    EXPECT_EQ(machine.startup.semaphores.at(handle)->count, 0x7FFFFFFE);
}

// Three threads wait and two units are released, so two waits give 0, the third runs out its 200
// ms, and the count ends at 0.
TEST_F(Waits, ASemaphoreFeedsAsManyWaitersAsItsCount) {
    uint32_t handle = semaphore(0, 10);
    std::vector<uint32_t> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(waiter(handle, 200));
    k("Sleep", {1});
    EXPECT_EQ(k("ReleaseSemaphore", {handle, 2, 0}), 1u);
    uint32_t fed = 0;
    for (uint32_t thread : waiters) {
        wait(thread);
        fed += exit_code(thread) == 0;
    }
    EXPECT_EQ(fed, 2u);
    EXPECT_EQ(machine.startup.semaphores.at(handle)->count, 0);
}

TEST_F(Waits, NamedSemaphoresShareTheirCount) {
    uint32_t name = machine.put_string("jobs");
    uint32_t first = semaphore(1, 4, name);
    // The name already exists, so this opens the first semaphore and its 3 and 3 have no effect.
    // The count is still 1: the wait through second takes it, and first then finds nothing.
    uint32_t second = semaphore(3, 3, name);
    EXPECT_EQ(machine.last_error(), 183u);
    EXPECT_NE(first, second);
    EXPECT_EQ(wait(second, 0), 0u);
    EXPECT_EQ(wait(first, 0), 258u);
}

// Two waits by the same thread need two releases, and the third release fails with 288. The other
// thread's attempt in between must not use up either of them.
TEST_F(Waits, AMutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    uint32_t handle = mutex(false);
    EXPECT_EQ(wait(handle), 0u);
    EXPECT_EQ(wait(handle), 0u);
    uint32_t other = machine.create([=](X86* cpu) {
        uint32_t released = api(cpu, "ReleaseMutex", {handle});
        // The error is read inside the thread because last error belongs to the calling thread. A
        // release that wrongly succeeded would show as exit code 0.
        return released ? 0u : api(cpu, "GetLastError", {});
    });
    wait(other);
    EXPECT_EQ(exit_code(other), 288u);
    EXPECT_EQ(k("ReleaseMutex", {handle}), 1u);
    EXPECT_EQ(k("ReleaseMutex", {handle}), 1u);
    machine.set_last_error(0);
    EXPECT_EQ(k("ReleaseMutex", {handle}), 0u);
    EXPECT_EQ(machine.last_error(), 288u);
}

TEST_F(Waits, AMutexWaitEndsWhenItsOwnerLetsGo) {
    uint32_t handle = mutex(true);
    uint32_t id = machine.scratch(4);
    uint32_t thread = machine.create(
        [=](X86* cpu) {
            uint32_t result = api(cpu, "WaitForSingleObject", {handle, infinite});
            api(cpu, "ReleaseMutex", {handle});
            return result;
        },
        0, id);
    k("Sleep", {1});
    // The sleep let the new thread reach its wait, yet the mutex still belongs to the main thread,
    // whose id is 2 here.
    EXPECT_EQ(machine.startup.mutexes.at(handle)->owner, 2u);
    EXPECT_EQ(k("ReleaseMutex", {handle}), 1u);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(exit_code(thread), 0u);
    EXPECT_EQ(machine.startup.mutexes.at(handle)->owner, 0u);
    // A mutex whose owner ended stays owned by it.
    uint32_t keeper = machine.create([=](X86* cpu) {
        return api(cpu, "WaitForSingleObject", {handle, infinite});
    });
    wait(keeper);
    // The keeper ended without a release, so nobody is left to let go and the wait needs a finite
    // time.
    EXPECT_EQ(wait(handle, 20), 258u);
}

// Ids come back with their slots, but a mutex that an ended thread still owns stays that thread's:
// the next thread of the same id neither takes it without waiting nor may release it.
TEST_F(Waits, AnEndedOwnersMutexIsNotInheritedByTheNextThreadOfItsId) {
    uint32_t handle = mutex(false);
    uint32_t keeper = waiter(handle);
    EXPECT_EQ(wait(keeper), 0u);
    // The id is read while the handle still leads to the record; once the handle is closed, the
    // record can be reaped.
    const uint32_t keeper_id = machine.record(keeper).id;
    k("CloseHandle", {keeper});
    uint32_t id = machine.scratch(4);
    // Creating a thread first reaps finished ones. The keeper has no handle left, so its record
    // goes, but its id is held back because the mutex still names it as owner.
    uint32_t next = machine.create(
        [=](X86* cpu) {
            uint32_t taken = api(cpu, "WaitForSingleObject", {handle, 0});
            uint32_t released = api(cpu, "ReleaseMutex", {handle});
            // 258 means the wait timed out and the release was refused; 0xBAD marks a release that
            // went through.
            return released ? 0xBADu : taken;
        },
        0, id);
    EXPECT_EQ(wait(next), 0u);
    EXPECT_EQ(exit_code(next), 258u);
    EXPECT_NE(machine.memory.load32(id), keeper_id);
    EXPECT_EQ(machine.startup.mutexes.at(handle)->owner, keeper_id);
    EXPECT_EQ(machine.startup.mutexes.at(handle)->count, 1u);
}

TEST_F(Waits, ANamedMutexIsSharedAndHeldInItsLockFile) {
    uint32_t first = mutex(true, "Dravel Amber");
    EXPECT_EQ(machine.last_error(), 0u);
    fs::path file = lock_file("Dravel Amber");
    ASSERT_TRUE(fs::exists(file));
    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only the file's owner may read or write it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The second handle opens the same mutex: the initial-owner argument does not take it again.
    uint32_t second = mutex(true, "Dravel Amber");
    EXPECT_EQ(machine.last_error(), 183u);
    EXPECT_NE(second, first);
    EXPECT_EQ(machine.startup.mutexes.at(second), machine.startup.mutexes.at(first));
    EXPECT_EQ(machine.startup.mutexes.at(first)->count, 1u);
    // The names differ in case only: two mutexes.
    mutex(false, "dravel amber");
    EXPECT_EQ(machine.last_error(), 0u);

    // flock ties a lock to one opening of the file, so a fresh descriptor in this same process is
    // refused just as another process would be. If the probe does get the lock, closing its
    // descriptor drops it again.
    auto locked_elsewhere = [&] {
        int descriptor = ::open(file.c_str(), O_RDWR);
        bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
        ::close(descriptor);
        return locked;
    };
    EXPECT_TRUE(locked_elsewhere());
    // The lock lasts as long as any handle to the mutex: closing the first of two keeps it,
    // closing the second frees it.
    k("CloseHandle", {first});
    EXPECT_TRUE(locked_elsewhere());
    k("CloseHandle", {second});
    EXPECT_FALSE(locked_elsewhere());
    // Every descriptor of the lock file is close-on-exec, so no child process keeps the lock.
    uint32_t third = mutex(false, "Dravel Amber"), fourth = mutex(false, "Dravel Amber");
    for (uint32_t handle : {third, fourth})
        EXPECT_EQ(::fcntl(machine.startup.handles.at(handle).descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(Waits, ANameHeldByAnotherProcessOrAnotherKindIsRefused) {
    // The first named mutex brings the lock folder into being, which the open below needs because
    // O_CREAT makes only the file.
    mutex(false, "prepare");
    fs::path file = lock_file("taken");
    int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(call_fault([&] { mutex(false, "taken"); }),
              "external named mutex requires shared ownership adapter");
    ::close(descriptor);

    uint32_t name = machine.put_string("shared name");
    // Mutexes and semaphores share one set of names. A name in use by the other kind gives handle
    // 0 and last error 6, checked here in both directions.
    semaphore(0, 1, name);
    machine.set_last_error(0);
    EXPECT_EQ(mutex(false, "shared name"), 0u);
    EXPECT_EQ(machine.last_error(), 6u);
    mutex(false, "other name");
    machine.set_last_error(0);
    EXPECT_EQ(semaphore(0, 1, machine.put_string("other name")), 0u);
    EXPECT_EQ(machine.last_error(), 6u);
}

TEST_F(Waits, ALockFileThatCannotBeMadeStopsTheRun) {
    mutex(false, "prepare");
    // Something else already stands where the lock file goes.
    fs::create_directory(lock_file("blocked"));
    EXPECT_EQ(call_fault([&] { mutex(false, "blocked"); }), "cannot open named mutex lifetime handle");
    // A lock folder that cannot be made is a host error, which ends the run as one.
    fs::remove_all(machine.profile / "mutexes");
    // The temporary stream closes at the end of this statement, so a plain file already stands in
    // the folder's place when the mutex is created.
    std::ofstream(machine.profile / "mutexes") << "not a folder";
    EXPECT_THROW(mutex(false, "any"), fs::filesystem_error);
}

// A lock file the profile's disk has no room for stops the run as every write of the run that finds
// no room does: the failure, and after it the line that names the file and says what to do.
TEST_F(Waits, ALockFileOnAFullDiskNamesTheFileThatFoundNoRoom) {
    mutex(false, "prepare");
    const fs::path folder = machine.profile / "mutexes";
    const std::string file = lock_file("Dravel Amber").string();
    // The mount is made in a child process to keep it away from the other tests. The child can
    // report only through its exit status: 77 for no mount possible, 0 for the expected failure,
    // other numbers for what went wrong.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            // A file system whose only inode is its root folder takes no new file.
            if (!fixtures::mount_private_tmpfs(folder.string(), "size=4k,nr_inodes=1")) return 77;
            try {
                mutex(false, "Dravel Amber");
            } catch (const GuestFault& fault) {
                const std::string message = fault.what();
                // The message is checked before the advice, so status 3 means the right failure
                // with the wrong advice.
                return message.find("cannot open named mutex lifetime handle") == std::string::npos ? 2
                       : fault.advice() != "cannot write " + file +
                                               ": no space left on the device; make room on its disk (or "
                                               "--profile PATH)"
                           ? 3
                           : 0;
            }
            return 1;
        },
        4);
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    // The skip comes before the status check, which would otherwise count 77 as a failure.
    if (end.status == 77) GTEST_SKIP() << "this machine lets no test mount a file system of its own";
    EXPECT_EQ(end.status, 0) << "1: the lock file was made, 2: another failure, 3: other advice, 4: an error";
}

// This test builds its own machine because the profile directory has to be cleared in the start-up
// environment. An unnamed mutex then still works, while a named one faults for want of a place for
// its lock file.
TEST(WaitsWithoutProfile, OnlyANamedMutexNeedsTheProfile) {
    KernelOptions options;
    options.environment = [](StartupEnvironment& environment) { environment.profile_directory.clear(); };
    ThreadMachine machine(options);
    EXPECT_NE(machine.kernel32("CreateMutexA", {0, 0, 0}), 0u);
    uint32_t name = machine.put_string("Dravel Amber");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("CreateMutexA", {0, 0, name});
              }),
              "named mutex requires private profile");
}

} // namespace
} // namespace dravel
