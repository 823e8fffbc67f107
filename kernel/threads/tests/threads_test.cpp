// The threads the game creates: creation, suspension, ids and slots, exit codes, the Interlocked
// functions and critical sections under contention, the stops that reach every thread, and the end
// of the run with threads that wait or block in host calls.
#include "kernel/threads/tests/guest_threads.h"

#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelOptions;
using thread_test::api;
using thread_test::BlockingHostCall;
using thread_test::ThreadMachine;
using thread_test::until;

// The fault that ends the run, without the dispatcher's prefix.
template <class Action> std::string stop_of(Action&& action) {
    // A guest fault gets a prefix so that a comparison can tell it from a process fault. An action
    // that returns normally gives "no stop", which makes a test that expected a reason fail with a
    // readable difference.
    try {
        action();
    } catch (const ProcessFault& fault) {
        return fault.what();
    } catch (const GuestFault& fault) {
        return std::string("guest fault: ") + fault.what();
    }
    return "no stop";
}

// The reason a thread's failure gave the run without what the dispatcher adds: the call's name and
// arguments before the handler's message and the register dump behind it.
std::string thread_reason(const std::string& reason) {
    // For "guest thread 3: " followed by the dispatcher's text, the colon is at index 14 and the
    // rest begins at 16. That rest is thrown again as a GuestFault so that call_fault strips it
    // just as it does for a call made directly, and the thread's prefix is then put back in front.
    // Without " target=" in the message, find gives npos and substr keeps the whole message.
    size_t colon = reason.find(": ");
    if (colon == std::string::npos) return reason;
    std::string message = call_fault([&] { throw GuestFault(reason.substr(colon + 2)); });
    return reason.substr(0, colon + 2) + message.substr(0, message.find(" target="));
}

TEST(ThreadBinding, TheThreadFunctionsAreRegisteredOnlyWhenImported) {
    const std::vector<std::string> dropped = {"CreateThread", "ExitThread", "SetEvent"};
    KernelOptions options;
    // The three names are taken out of the executable's import table before the machine is built,
    // so the loader meets a game that does not import them.
    options.executable = [&](fixtures::PeImageSpec& spec) {
        for (fixtures::PeImportDll& dll : spec.imports)
            if (dll.dll == "KERNEL32.dll")
                std::erase_if(dll.entries, [&](const fixtures::PeImportEntry& entry) {
                    return std::find(dropped.begin(), dropped.end(), entry.name) != dropped.end();
                });
    };
    kernel_test::KernelMachine machine(options);
    for (const std::string& name : dropped)
        EXPECT_FALSE(machine.loader.imported("kernel32.dll", name)) << name;
    // Names left in the import table must resolve to a host function registered under the matching
    // dll!name. The pointer is asserted first because a null one would be dereferenced on the next
    // line.
    for (const char* name : {"ResumeThread", "ResetEvent", "ExitProcess", "Sleep", "WaitForSingleObject"}) {
        const std::string* registered =
            machine.control.host_name(machine.loader.resolve("kernel32.dll", name));
        ASSERT_NE(registered, nullptr) << name;
        EXPECT_EQ(*registered, std::string("kernel32.dll!") + name);
    }
}

// Gives each test a fresh machine and short forms of the calls that the main thread makes most.
// The helpers go through machine.kernel32, so they belong to the main thread; bodies of created
// threads use api with their own cpu instead.
class Threads : public ::testing::Test {
  protected:
    // The defaults make a manual-reset event that starts unsignaled: one SetEvent then lets every
    // waiter through, because a wait does not reset it.
    uint32_t event(bool manual = true, bool initial = false) {
        return machine.kernel32("CreateEventA", {0, manual, initial, 0});
    }
    uint32_t wait(uint32_t handle, uint32_t ms = 0xFFFFFFFF) {
        return machine.kernel32("WaitForSingleObject", {handle, ms});
    }
    uint32_t exit_code(uint32_t handle) {
        // GetExitCodeThread answers through a guest pointer, so the code is read back from four
        // bytes of scratch memory; its return value tells only whether the handle was known.
        uint32_t out = machine.scratch(4);
        EXPECT_EQ(machine.kernel32("GetExitCodeThread", {handle, out}), 1u);
        return machine.memory.load32(out);
    }

    ThreadMachine machine;
};

// With no other thread queued, Sleep(0) must come back with the run lock still held by the main
// thread. An infinite sleep is refused with a fault instead of blocking the run.
TEST_F(Threads, SleepZeroAloneKeepsTheRunLockAndSleepInfiniteStops) {
    EXPECT_EQ(machine.kernel32("Sleep", {0}), 0u);
    EXPECT_TRUE(machine.scheduler().holds());
    EXPECT_EQ(call_fault([&] { machine.kernel32("Sleep", {0xFFFFFFFF}); }), "unqualified infinite Sleep");
}

TEST(ThreadSleep, TheObserverSeesEveryRequest) {
    std::vector<uint32_t> seen;
    KernelOptions options;
    options.environment = [&](StartupEnvironment& environment) {
        // The observer is installed through the startup environment, before the machine exists. It
        // must also be told of Sleep(0), which asks for no time at all.
        environment.sleep_observer = [&](uint32_t ms) { seen.push_back(ms); };
    };
    ThreadMachine machine(options);
    machine.kernel32("Sleep", {0});
    machine.kernel32("Sleep", {2});
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2}));
}

TEST_F(Threads, SleepZeroLetsAQueuedThreadRunFirst) {
    // Both threads append to this vector without a lock of its own, because the run lock lets one
    // guest thread run at a time.
    std::vector<std::string> order;
    uint32_t thread = machine.create([&](X86*) {
        order.push_back("thread");
        return 0u;
    });
    // The new host thread has taken its ticket once it waits for the run lock.
    until([&] { return machine.scheduler().queued() == 1; });
    machine.kernel32("Sleep", {0});
    order.push_back("main");
    EXPECT_EQ(order, (std::vector<std::string>{"thread", "main"}));
    EXPECT_EQ(wait(thread), 0u);
}

// A faster clock shortens a sleep, down to nothing for the shortest ones; such a sleep still gives a
// queued thread its turn, as Sleep(0) does, so that a loop sleeping until another thread has done
// its part is not left spinning on the run lock.
TEST(ThreadSleep, ASleepThatTheTimeScaleShortensToNothingStillLetsAQueuedThreadRun) {
    KernelOptions options;
    // At four times the speed a sleep of 1 ms lasts a quarter of a millisecond, which is the case
    // that shortens to nothing.
    options.environment = [](StartupEnvironment& environment) { environment.time_scale = 4; };
    ThreadMachine machine(options);
    bool ran = false;
    uint32_t thread = machine.create([&](X86*) {
        ran = true;
        return 0u;
    });
    until([&] { return machine.scheduler().queued() == 1; });
    machine.kernel32("Sleep", {1});
    // Checked before the wait below, which would also let the thread run and so hide a sleep that
    // kept the lock.
    EXPECT_TRUE(ran);
    EXPECT_EQ(machine.kernel32("WaitForSingleObject", {thread, 0xFFFFFFFF}), 0u);
}

TEST_F(Threads, CreationRefusesWhatItDoesNotServe) {
    struct Case {
        const char* label;
        uint32_t attributes, flags;
        const char* fault;
    };
    // The last case is 0x10000 combined with 4, the accepted CREATE_SUSPENDED bit: an accepted
    // flag must not hide one that is refused.
    const Case cases[] = {
        {"security attributes", 0x1000, 0, "unqualified thread security attributes"},
        {"a creation flag other than CREATE_SUSPENDED", 0, 0x10000, "unqualified thread creation flags"},
        {"CREATE_SUSPENDED with another flag", 0, 0x10004, "unqualified thread creation flags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call_fault([&] {
                      machine.kernel32("CreateThread",
                                       {c.attributes, 0, ThreadMachine::start_routine, 0, c.flags, 0});
                  }),
                  c.fault);
    }
    // A refused creation must not leave a thread record behind.
    EXPECT_TRUE(machine.startup.threads.empty());
}

TEST_F(Threads, ASuspendedThreadStartsAtItsResume) {
    bool ran = false;
    uint32_t id = machine.scratch(4);
    uint32_t thread = machine.create(
        [&](X86*) {
            ran = true;
            return 0u;
        },
        4, id);
    // A thread's id is its slot index plus one. The first created thread takes index 2 and so has
    // id 3, and the id is stored through the pointer although the thread has not started.
    EXPECT_EQ(machine.memory.load32(id), 3u);
    // Gives the thread a chance to run, so that the checks below would notice one that started in
    // spite of its suspension.
    machine.kernel32("Sleep", {1});
    EXPECT_FALSE(ran);
    EXPECT_FALSE(machine.record(thread).started);
    EXPECT_EQ(exit_code(thread), 259u);
    // ResumeThread returns the suspend count from before the call: 1 for the call that starts the
    // thread, then 0 for one that finds nothing to resume.
    EXPECT_EQ(machine.kernel32("ResumeThread", {thread}), 1u);
    EXPECT_EQ(machine.kernel32("ResumeThread", {thread}), 0u);
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_TRUE(ran);
}

TEST_F(Threads, UnknownThreadHandlesFailWithInvalidHandle) {
    uint32_t out = machine.scratch(4);
    // The last error is cleared before each call, so the 6 read afterwards (ERROR_INVALID_HANDLE)
    // must come from that call. The two functions report failure differently: ResumeThread with
    // 0xFFFFFFFF, GetExitCodeThread with 0.
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("ResumeThread", {0xE0001234}), 0xFFFFFFFFu);
    EXPECT_EQ(machine.last_error(), 6u);
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("GetExitCodeThread", {0xE0001234, out}), 0u);
    EXPECT_EQ(machine.last_error(), 6u);
}

TEST_F(Threads, IdsFollowTheSlotsAndAFreedSlotIsReused) {
    // The body returns its own id, so the exit code shows which slot the thread ran in.
    auto own_id = [](X86* cpu) { return api(cpu, "GetCurrentThreadId", {}); };
    uint32_t first = machine.create(own_id);
    EXPECT_EQ(wait(first), 0u);
    EXPECT_EQ(exit_code(first), 3u);
    // While the first thread's handle is open, its slot stays taken.
    uint32_t second = machine.create(own_id);
    EXPECT_EQ(wait(second), 0u);
    EXPECT_EQ(exit_code(second), 4u);
    EXPECT_EQ(machine.kernel32("CloseHandle", {first}), 1u);
    uint32_t third = machine.create(own_id);
    EXPECT_EQ(wait(third), 0u);
    EXPECT_EQ(exit_code(third), 3u);
    // The third thread has the first one's slot and id again but a new, higher handle value, so a
    // stale handle to the first thread does not come to mean the third.
    EXPECT_GT(third, second);
}

TEST_F(Threads, ExitCodesAreStillActiveUntilTheEnd) {
    // One manual-reset event holds both threads, so a single SetEvent lets both go on.
    uint32_t go = event();
    uint32_t returning = machine.create([&](X86* cpu) {
        api(cpu, "WaitForSingleObject", {go, 0xFFFFFFFF});
        return 0x1234u;
    });
    uint32_t exiting = machine.create([&](X86* cpu) {
        api(cpu, "WaitForSingleObject", {go, 0xFFFFFFFF});
        api(cpu, "ExitThread", {77});
        return 0u; // never reached
    });
    // Lets both threads start and reach their wait; a started thread that waits must still report
    // 259, just like one that has not begun.
    machine.kernel32("Sleep", {1});
    EXPECT_EQ(exit_code(returning), 259u);
    EXPECT_EQ(exit_code(exiting), 259u);
    machine.kernel32("SetEvent", {go});
    EXPECT_EQ(wait(returning), 0u);
    EXPECT_EQ(wait(exiting), 0u);
    EXPECT_EQ(exit_code(returning), 0x1234u);
    // The code given to ExitThread counts, not the body's return value, because ExitThread does
    // not come back to the body.
    EXPECT_EQ(exit_code(exiting), 77u);
}

TEST_F(Threads, ExitThreadOnTheMainThreadStops) {
    EXPECT_EQ(call_fault([&] { machine.kernel32("ExitThread", {0}); }),
              "ExitThread on the process main thread is unqualified");
}

// A game that starts a short thread for every task never runs out of slots: each ended thread's
// host thread is joined at once, and its slot is free as soon as its handle is closed.
TEST_F(Threads, ManyShortThreadsReuseOneSlot) {
    for (uint32_t i = 0; i < 100; ++i) {
        uint32_t thread = machine.create([i](X86*) { return i; });
        ASSERT_EQ(wait(thread), 0u);
        ASSERT_EQ(exit_code(thread), i);
        ASSERT_EQ(machine.kernel32("CloseHandle", {thread}), 1u);
    }
    // Index 2 was taken fresh once, which moved the next index to 3; the other 99 threads took
    // index 2 again after its handle was closed. A slot that was not given back would push this
    // number up with every round.
    EXPECT_EQ(machine.startup.next_thread_index, 3);
    EXPECT_TRUE(machine.startup.threads.empty());
}

TEST_F(Threads, AnEndedThreadsHostThreadGoesAtOnceAndItsSlotWithItsLastHandle) {
    uint32_t thread = machine.create([](X86*) { return 0u; });
    EXPECT_EQ(wait(thread), 0u);
    // The handle is still open: the record stays, its host thread does not.
    ASSERT_EQ(machine.startup.threads.size(), 1u);
    // The wait's return is enough for this: no further call is needed before the host thread is
    // joined and its pointer emptied.
    EXPECT_EQ(machine.startup.threads[0]->host_thread, nullptr);
    // The open handle still holds the slot, so index 2 appears in the free list only after
    // CloseHandle below.
    EXPECT_TRUE(machine.startup.free_thread_indices.empty());
    EXPECT_EQ(machine.kernel32("CloseHandle", {thread}), 1u);
    EXPECT_TRUE(machine.startup.threads.empty());
    EXPECT_EQ(machine.startup.free_thread_indices, std::vector<int32_t>{2});
}

TEST_F(Threads, TheSlotsOfTheAnimationHelpersAreNeverGiven) {
    uint32_t go = event();
    std::vector<uint32_t> handles;
    // Index 2 is the first slot a created thread gets, so this fills every slot below the
    // helpers'. The threads wait on one event so that none ends and gives its slot back early.
    for (uint32_t index = 2; index < helper_thread_lowest_slot; ++index)
        handles.push_back(machine.create([&](X86* cpu) {
            return api(cpu, "WaitForSingleObject", {go, 0xFFFFFFFF});
        }));
    EXPECT_EQ(
        call_fault([&] { machine.create([](X86*) { return 0u; }); }),
        "unqualified thread count: the game has 23 threads and every guest thread slot below the animation "
        "helpers' is in use");
    machine.kernel32("SetEvent", {go});
    for (uint32_t handle : handles)
        EXPECT_EQ(wait(handle), 0u);
    // Once one slot is free again, creation goes on in it.
    machine.kernel32("CloseHandle", {handles.back()});
    uint32_t id = machine.scratch(4);
    machine.create([](X86*) { return 0u; }, 0, id);
    // The last thread created had the highest permitted index, helper_thread_lowest_slot - 1. Its
    // slot is reused, and the id, one above the index, equals helper_thread_lowest_slot.
    EXPECT_EQ(machine.memory.load32(id), helper_thread_lowest_slot);
}

TEST_F(Threads, ARefusedStackRequestKeepsItsSlot) {
    // The request is refused after the call has begun, so the slot meant for the thread must
    // remain available. The next creation proves it by getting id 3, the id of the first created
    // thread.
    EXPECT_EQ(call_fault([&] { machine.create([](X86*) { return 0u; }, 0, 0, 0x7F0001); }),
              "Guest thread stack request exceeds reservation slot");
    uint32_t id = machine.scratch(4);
    uint32_t thread = machine.create([](X86*) { return 0u; }, 0, id, 0x400000);
    EXPECT_EQ(machine.memory.load32(id), 3u);
    EXPECT_EQ(wait(thread), 0u);
}

TEST_F(Threads, InterlockedFunctionsWrapModulo32Bits) {
    struct Case {
        const char* label;
        const char* name;
        uint32_t before;
        std::vector<uint32_t> rest; // the arguments after the pointer
        uint32_t result, after;
    };
    // In the exchange-add row, adding 0xFFFFFFFF to 10 is subtracting 1 modulo 2^32: 10 is
    // returned and 9 is stored. For compare-exchange the rest is the new value, then the
    // comparand: {9, 5} finds 5 and stores 9, while {9, 4} leaves 5 in place. Both return the old
    // value.
    const Case cases[] = {
        {"increment wraps to 0", "InterlockedIncrement", 0xFFFFFFFF, {}, 0, 0},
        {"increment", "InterlockedIncrement", 5, {}, 6, 6},
        {"decrement wraps", "InterlockedDecrement", 0, {}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"exchange-add returns the old value", "InterlockedExchangeAdd", 10, {0xFFFFFFFF}, 10, 9},
        {"exchange-add wraps", "InterlockedExchangeAdd", 0xFFFFFFF0, {0x20}, 0xFFFFFFF0, 0x10},
        {"compare-exchange when equal", "InterlockedCompareExchange", 5, {9, 5}, 5, 9},
        {"compare-exchange when different", "InterlockedCompareExchange", 5, {9, 4}, 5, 5},
    };
    uint32_t target = machine.scratch(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.memory.store32(target, c.before);
        std::vector<uint32_t> arguments = {target};
        arguments.insert(arguments.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(machine.kernel32(c.name, arguments), c.result);
        EXPECT_EQ(machine.memory.load32(target), c.after);
    }
    // Any fault will do for a pointer to unmapped memory; the text is not fixed here, only that
    // the call does not succeed.
    EXPECT_NE(call_fault([&] { machine.kernel32("InterlockedIncrement", {0x10}); }), "no fault");
}

TEST_F(Threads, AContendedCriticalSectionWaitsForItsOwner) {
    // 24 bytes is the size of a CRITICAL_SECTION in a 32-bit process; the fields read at the end
    // are at offsets 4, 8 and 12.
    uint32_t section = machine.scratch(24);
    std::vector<std::string> order;
    machine.kernel32("InitializeCriticalSection", {section});
    machine.kernel32("EnterCriticalSection", {section});
    bool trying = false;
    uint32_t thread = machine.create([&](X86* cpu) {
        trying = true;
        api(cpu, "EnterCriticalSection", {section});
        order.push_back("thread entered");
        api(cpu, "LeaveCriticalSection", {section});
        return 0u;
    });
    // The thread holds the run lock from its flag until it waits for the section.
    while (!trying)
        machine.kernel32("Sleep", {1});
    // Noted before the section is left, while the main thread still owns it, so an entry by the
    // thread that comes too early would show up first in the list.
    order.push_back("main leaves");
    machine.kernel32("LeaveCriticalSection", {section});
    EXPECT_EQ(wait(thread), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"main leaves", "thread entered"}));
    // Free again, as the guest structure shows: LockCount -1, RecursionCount 0, no owner.
    EXPECT_EQ(machine.memory.load32(section + 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine.memory.load32(section + 8), 0u);
    EXPECT_EQ(machine.memory.load32(section + 12), 0u);
}

// A critical section left entered by an ended thread stays that thread's, also once its slot has been
// given again: the next thread of the slot waits for it like any other.
TEST_F(Threads, AnEndedOwnersCriticalSectionIsNotInheritedByTheNextThreadOfItsSlot) {
    uint32_t section = machine.scratch(24);
    machine.kernel32("InitializeCriticalSection", {section});
    uint32_t keeper = machine.create([=](X86* cpu) {
        api(cpu, "EnterCriticalSection", {section});
        return 0u;
    });
    EXPECT_EQ(wait(keeper), 0u);
    // With the handle closed the slot is free, so the next thread gets the same index and id. If
    // ownership were told by that id alone, the new thread would look like the owner and enter
    // recursively.
    EXPECT_EQ(machine.kernel32("CloseHandle", {keeper}), 1u);
    bool entered = false;
    uint32_t next = machine.create([&](X86* cpu) {
        api(cpu, "EnterCriticalSection", {section});
        entered = true;
        return 0u;
    });
    // The section's owner never leaves it, so the thread is still waiting when the time is up.
    EXPECT_EQ(wait(next, 20), 258u);
    EXPECT_FALSE(entered);
    // RecursionCount is still 1, from the ended thread's entry; a recursive entry by the new
    // thread would have made it 2.
    EXPECT_EQ(machine.memory.load32(section + 8), 1u);
}

TEST_F(Threads, DeletingACriticalSectionEndsItsWaitersWaitWithAFault) {
    uint32_t section = machine.scratch(24);
    machine.kernel32("InitializeCriticalSection", {section});
    machine.kernel32("EnterCriticalSection", {section});
    bool trying = false;
    uint32_t thread = machine.create([&](X86* cpu) {
        trying = true;
        api(cpu, "EnterCriticalSection", {section});
        return 0u;
    });
    while (!trying)
        machine.kernel32("Sleep", {1});
    // The thread is already waiting for the section here, so the deletion must wake it; otherwise
    // the wait below would last for ever.
    machine.kernel32("DeleteCriticalSection", {section});
    // The thread's fault stops the whole run, so it surfaces in the main thread's wait, with the
    // failing thread's id in front.
    std::string reason = stop_of([&] { wait(thread); });
    EXPECT_EQ(thread_reason(reason), "guest thread 3: uninitialized critical section") << reason;
    EXPECT_FALSE(machine.record(thread).finished);
}

TEST_F(Threads, DeletingAnUninitializedCriticalSectionStops) {
    // Plain scratch memory that InitializeCriticalSection has not seen. After a proper
    // initialization and deletion the section must be refused in the same way, so deletion may not
    // leave it usable.
    uint32_t section = machine.scratch(24);
    EXPECT_EQ(call_fault([&] { machine.kernel32("DeleteCriticalSection", {section}); }),
              "deleting an uninitialized critical section");
    machine.kernel32("InitializeCriticalSection", {section});
    machine.kernel32("DeleteCriticalSection", {section});
    EXPECT_EQ(call_fault([&] { machine.kernel32("EnterCriticalSection", {section}); }),
              "uninitialized critical section");
}

TEST_F(Threads, ExitProcessOnAThreadReachesTheMainThreadWithTheFirstCode) {
    // Other threads wait meanwhile; each of them ends with the run.
    uint32_t never = event();
    std::vector<uint32_t> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(machine.create([&](X86* cpu) {
            return api(cpu, "WaitForSingleObject", {never, 0xFFFFFFFF});
        }));
    uint32_t thread = machine.create([](X86* cpu) {
        api(cpu, "ExitProcess", {5});
        return 0u;
    });
    // The thread's ExitProcess stops the run, and the main thread learns of it as a ProcessExit
    // thrown out of its own wait.
    try {
        wait(thread);
        ADD_FAILURE() << "the wait returned";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 5u);
    }
    // A later ExitProcess ends its own caller with its code, but the run keeps the first one.
    try {
        machine.kernel32("ExitProcess", {7});
        ADD_FAILURE() << "ExitProcess returned";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 7u);
    }
    try {
        // check_stop throws the reason recorded for the run, which must still be the thread's 5
        // and not the main thread's later 7.
        machine.scheduler().check_stop();
        ADD_FAILURE() << "the run is not stopping";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 5u);
    }
    EXPECT_FALSE(machine.record(thread).finished);
    // shutdown_threads returns the ids of threads that did not stop in time, so an empty result
    // means that the three waiting threads have ended too. They were cut off by the stop rather
    // than run to their end, hence not finished.
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
    for (uint32_t handle : waiting)
        EXPECT_FALSE(machine.record(handle).finished);
}

TEST_F(Threads, AFailureOnAThreadStopsTheRunAndWinsOverALaterExit) {
    uint32_t thread = machine.create([](X86* cpu) { return api(cpu, "Sleep", {0xFFFFFFFF}); });
    std::string reason = stop_of([&] { wait(thread); });
    EXPECT_EQ(thread_reason(reason), "guest thread 3: unqualified infinite Sleep") << reason;
    // The caller still gets its ProcessExit, but the recorded reason stays the thread's failure,
    // which the next check compares word for word.
    EXPECT_THROW(machine.kernel32("ExitProcess", {9}), ProcessExit);
    EXPECT_EQ(stop_of([&] { machine.scheduler().check_stop(); }), reason);
}

TEST_F(Threads, TheEndOfTheRunWakesAThreadBlockedInAHostCall) {
    BlockingHostCall receive(machine, true);
    uint32_t thread = machine.create([&](X86* cpu) { return receive.call(cpu); });
    // The registration is made after the run lock has been released, so a count of 1 shows that
    // the thread has left guest code. The main thread has to yield meanwhile, or the thread could
    // not take the run lock to start.
    machine.yield_until([&] { return machine.startup.blocking_calls.registered() == 1; });
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
    // An unwoken call would use up the whole bound, so finishing sooner shows that the wake ended
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, thread_shutdown_bound);
    EXPECT_FALSE(machine.record(thread).finished);
    // The main thread gives up the run lock for the shutdown and does not hold it afterwards.
    EXPECT_FALSE(machine.scheduler().holds());
}

TEST_F(Threads, TheEndOfTheRunNamesAThreadThatDoesNotStopAndTriesItAgainLater) {
    // Not interruptible: the call is registered and its wake runs, but the wait ignores it and
    // ends only through release().
    BlockingHostCall stuck(machine, false);
    machine.create([&](X86* cpu) { return stuck.call(cpu); });
    machine.yield_until([&] { return stuck.entered(); });
    // Capturing has to begin before the shutdown, which writes the message about the stuck thread
    // to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(machine.startup.shutdown_threads(std::chrono::milliseconds(20)), std::vector<uint32_t>{3});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "guest thread 3 did not stop within 20 ms at the end of the run\n");
    // The host call can now return; its acquire of the run lock then throws the stop, and the
    // second shutdown finds no thread left running.
    stuck.release();
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
}

TEST_F(Threads, ExitProcessOnAThreadWakesTheMainThreadsBlockedHostCall) {
    BlockingHostCall receive(machine, true);
    machine.create([](X86* cpu) {
        api(cpu, "ExitProcess", {3});
        return 0u;
    });
    try {
        // The main thread holds the run lock until this call releases it, so the created thread
        // cannot exit the process earlier. Whether the exit comes before or after the
        // registration, the call does not stay blocked: it is either refused or woken, and taking
        // the run lock back throws the exit with code 3.
        receive.call(&machine.control.x86);
        ADD_FAILURE() << "the blocking call returned";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 3u);
    }
}

// Destroying Startup stops what the run's end did not: here a thread that waits for ever.
TEST(ThreadShutdown, DestroyingTheKernelStopsWaitingThreads) {
    // Declared outside the block so that it outlives the machine, whose thread writes to it.
    bool waiting = false;
    {
        ThreadMachine machine;
        uint32_t never = machine.kernel32("CreateEventA", {0, 1, 0, 0});
        machine.create([&](X86* cpu) {
            waiting = true;
            return api(cpu, "WaitForSingleObject", {never, 0xFFFFFFFF});
        });
        // The thread sets the flag under the run lock and gives the lock up in its wait, so once
        // the main thread sees the flag the thread is waiting. The block then ends without an
        // explicit shutdown, and the test can finish only if destroying the machine stops that
        // thread.
        while (!waiting)
            machine.kernel32("Sleep", {1});
    }
    EXPECT_TRUE(waiting);
}

} // namespace
} // namespace dravel
