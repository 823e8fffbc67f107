// The stand-ins a sampling profiler stands on: the thread list and each thread's state, parking a
// thread and reading its registers, reading memory without a fault, the mapping around an address
// and the program's own image.
#include "platform/main_image.h"
#include "platform/memory_mappings.h"
#include "platform/process_memory.h"
#include "platform/thread_list.h"
#include "platform/thread_park.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dravel::platform {
namespace {

std::vector<pid_t> threads_now() {
    std::vector<pid_t> ids(256);
    const long count = list_process_threads(ids.data(), ids.size());
    EXPECT_GE(count, 1);
    ids.resize(size_t(std::max(count, 0L)));
    return ids;
}

// A thread that spins until told to stop, or waits on a condition.
class TestThread {
  public:
    explicit TestThread(bool busy) : busy_(busy) {
        worker_ = std::thread([this] {
            id_.store(current_thread_id());
            if (busy_) {
                while (!stop_.load()) {
                }
            } else {
                std::unique_lock lock(mutex_);
                woken_.wait(lock, [this] { return stop_.load(); });
            }
        });
        while (!id_.load())
            std::this_thread::yield();
    }
    ~TestThread() {
        {
            std::lock_guard lock(mutex_);
            stop_.store(true);
        }
        woken_.notify_all();
        worker_.join();
    }
    pid_t id() const { return id_.load(); }

  private:
    bool busy_;
    std::atomic<pid_t> id_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
    std::thread worker_;
};

// Waits until the thread's state is as wanted; the scheduler takes its time to show a thread
// asleep or running.
bool becomes(pid_t thread, bool running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_is_running(thread) != running)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

TEST(ThreadList, ListsEveryThreadWithItsState) {
    const pid_t self = current_thread_id();
    const std::vector<pid_t> before = threads_now();
    EXPECT_NE(std::find(before.begin(), before.end(), self), before.end());
    EXPECT_TRUE(thread_is_running(self)) << "the caller is on a processor";
    pid_t gone = 0;
    {
        TestThread busy(true), blocked(false);
        const std::vector<pid_t> during = threads_now();
        EXPECT_NE(std::find(during.begin(), during.end(), busy.id()), during.end());
        EXPECT_NE(std::find(during.begin(), during.end(), blocked.id()), during.end());
        EXPECT_TRUE(becomes(busy.id(), true));
        EXPECT_TRUE(becomes(blocked.id(), false));
        gone = busy.id();
    }
    // The system lets go of a joined thread's entry a moment after the join.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::vector<pid_t> after = threads_now();
        if (std::find(after.begin(), after.end(), gone) == after.end()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "an ended thread stays listed";
        std::this_thread::yield();
    }
    EXPECT_FALSE(thread_is_running(gone));
    pid_t one = 0;
    EXPECT_EQ(list_process_threads(&one, 1), 1) << "no more than the room given";
}

TEST(ThreadList, ReadsTheStateAfterTheName) {
    struct Case {
        const char* text;
        char state;
    };
    const Case cases[] = {
        {"1234 (dravel-native) R 1 2 3", 'R'},
        {"1234 (host thread) S 1 2 3", 'S'},
        {"1234 (a) b) (c)) D 1", 'D'},
        {"1234 (x", 0},
        {"1234 (x)", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(thread_state_of_stat(c.text, std::strlen(c.text)), c.state);
    }
}

bool park_within(pid_t thread, ParkedRegisters& registers) {
    // A loaded machine may keep a thread off the processors past one time-out.
    for (int attempt = 0; attempt < 200; ++attempt)
        if (park_thread(thread, registers, std::chrono::milliseconds(20))) return true;
    return false;
}

TEST(ThreadPark, StopsAThreadAndGivesItsRegisters) {
    ASSERT_TRUE(install_thread_parking());
    TestThread busy(true);
    ParkedRegisters registers;
    ASSERT_TRUE(park_within(busy.id(), registers));
    MappingBounds stack;
    EXPECT_TRUE(mapping_of(registers.sp, stack)) << "the stack pointer lies in the thread's stack";
    EXPECT_NE(registers.pc, 0u);
    release_parked_thread();
    // Parked again and let go again: each request stands on its own.
    ASSERT_TRUE(park_within(busy.id(), registers));
    release_parked_thread();
}

TEST(ThreadPark, AThreadThatIsGoneCannotBeParked) {
    ASSERT_TRUE(install_thread_parking());
    pid_t gone = 0;
    std::thread([&] { gone = current_thread_id(); }).join();
    ParkedRegisters registers;
    EXPECT_FALSE(park_thread(gone, registers, std::chrono::milliseconds(20)));
}

TEST(ProcessMemory, ReadsWhatIsMappedAndRefusesTheRestWithoutAFault) {
    const uint64_t value = 0x1122334455667788ull;
    uint64_t copy = 0;
    EXPECT_TRUE(read_process_memory(uint64_t(reinterpret_cast<uintptr_t>(&value)), &copy, sizeof copy));
    EXPECT_EQ(copy, value);
    EXPECT_FALSE(read_process_memory(16, &copy, sizeof copy));
    EXPECT_TRUE(read_process_memory(16, &copy, 0));

    // One readable page between two inaccessible ones: its mapping cannot merge with a neighbouring
    // mapping of the process, so its bounds are exactly the page's.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    auto* pages =
        static_cast<char*>(::mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    char* readable = pages + page;
    ASSERT_EQ(::mprotect(readable, page, PROT_READ | PROT_WRITE), 0);
    char bytes[16];
    // A range that runs from the readable page into the inaccessible one behind it.
    EXPECT_TRUE(read_process_memory(uint64_t(reinterpret_cast<uintptr_t>(readable + page - 16)), bytes, 16));
    EXPECT_FALSE(read_process_memory(uint64_t(reinterpret_cast<uintptr_t>(readable + page - 8)), bytes, 16));

    MappingBounds bounds;
    ASSERT_TRUE(mapping_of(uint64_t(reinterpret_cast<uintptr_t>(readable + 100)), bounds));
    EXPECT_EQ(bounds.low, uint64_t(reinterpret_cast<uintptr_t>(readable)));
    EXPECT_EQ(bounds.high, uint64_t(reinterpret_cast<uintptr_t>(readable + page)))
        << "the protections split the mapping";
    ::munmap(pages, 3 * page);
    EXPECT_FALSE(mapping_of(16, bounds));
}

// Both ways of reading, through process_vm_readv and the one taken where that call is refused, keep
// the pages' protections: they read over mappings of different protections and in more than one
// piece, and refuse a page without access (its bytes written before it lost it), an unmapped page and
// a range that runs into either.
TEST(ProcessMemory, BothWaysOfReadingKeepThePagesProtections) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<uint8_t*>(
        ::mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    for (size_t i = 0; i < 4 * page; ++i)
        pages[i] = uint8_t(i * 7 + i / page);
    // Pages: inaccessible, read-write, read-only, inaccessible, unmapped.
    ASSERT_EQ(::mprotect(pages, page, PROT_NONE), 0);
    ASSERT_EQ(::mprotect(pages + 2 * page, page, PROT_READ), 0);
    ASSERT_EQ(::mprotect(pages + 3 * page, page, PROT_NONE), 0);
    ASSERT_EQ(::munmap(pages + 4 * page, page), 0);
    struct Case {
        const char* label;
        size_t offset, length;
        bool readable;
    };
    const Case cases[] = {
        {"a read-write page", page, page, true},
        {"from a read-write into a read-only mapping", 2 * page - 100, 200, true},
        {"two pages, more than one piece", page + 10, 2 * page - 20, true},
        {"an inaccessible page", 3 * page, 16, false},
        {"the inaccessible page below", 100, 16, false},
        {"from a readable page into an inaccessible one", 3 * page - 8, 16, false},
        {"from an inaccessible page into a readable one", page - 8, 16, false},
        {"an unmapped page", 4 * page, 8, false},
    };
    using Reader = bool (*)(uint64_t, void*, size_t);
    const std::pair<const char*, Reader> readers[] = {{"process_vm_readv first", read_process_memory},
                                                      {"by copy", read_process_memory_by_copy}};
    std::vector<uint8_t> copy(2 * page);
    for (const auto& [name, reader] : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.label);
            std::fill(copy.begin(), copy.end(), 0);
            EXPECT_EQ(reader(uint64_t(reinterpret_cast<uintptr_t>(pages + c.offset)), copy.data(), c.length),
                      c.readable);
            if (c.readable) {
                EXPECT_EQ(std::memcmp(copy.data(), pages + c.offset, c.length), 0);
            }
        }
    }
    ::munmap(pages, 4 * page);
}

TEST(MemoryMappings, FindTheLineThatHoldsTheAddressInAnyPieces) {
    const std::string maps = "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n"
                             "7ffd5c9f2000-7ffd5ca13000 rw-p 00000000 00:00 0   [stack]\n"
                             "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]\n";
    struct Case {
        uint64_t address;
        bool found;
        uint64_t low, high;
    };
    const Case cases[] = {
        {0x00400000, true, 0x00400000, 0x00452000},
        {0x00451FFF, true, 0x00400000, 0x00452000},
        {0x00452000, false, 0, 0},
        {0x7ffd5ca00000, true, 0x7ffd5c9f2000, 0x7ffd5ca13000},
        {0xffffffffff600800, true, 0xffffffffff600000, 0xffffffffff601000},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(7), maps.size()}) {
            SCOPED_TRACE(std::to_string(c.address) + " in pieces of " + std::to_string(piece));
            MappingScanner scanner(c.address);
            bool found = false;
            for (size_t at = 0; at < maps.size() && !found; at += piece)
                found = scanner.feed(maps.data() + at, std::min(piece, maps.size() - at));
            EXPECT_EQ(found, c.found);
            if (found) {
                EXPECT_EQ(scanner.bounds().low, c.low);
                EXPECT_EQ(scanner.bounds().high, c.high);
            }
        }
    }
    MappingScanner garbled(0x5000);
    const std::string text = "1000-zz000 rw-p\n-9000 rw-p\n0000-9000x\n";
    EXPECT_FALSE(garbled.feed(text.data(), text.size()));
}

TEST(MainImage, HoldsTheProgramsOwnCodeAndNoLibrary) {
    EXPECT_TRUE(in_main_image(uint64_t(reinterpret_cast<uintptr_t>(&threads_now))));
    void* maths = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(maths, nullptr);
    EXPECT_FALSE(in_main_image(uint64_t(reinterpret_cast<uintptr_t>(dlsym(maths, "cbrt")))));
    const uint64_t slide = main_image_slide();
    EXPECT_LE(slide, uint64_t(reinterpret_cast<uintptr_t>(&threads_now)));
}

} // namespace
} // namespace dravel::platform
