// The sampler over real threads of the test: running threads are sampled and blocked ones are not,
// guest CPUs give their guest addresses, the frame walk keeps to the thread's stack and to its
// frame limit, and threads that end while it samples do it no harm.
#include "platform/thread_list.h"
#include "runtime/profiler/profiler.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using platform::current_thread_id;

// A host thread that runs a body until the test is done with it. The body is handed the stop flag
// and says when it is ready to be sampled.
class Sampled {
  public:
    using Body = std::function<void(const std::atomic<bool>& stop, const std::function<void()>& ready)>;
    explicit Sampled(Body body) {
        worker_ = std::thread([this, body] {
            body(stop_, [this] {
                std::lock_guard lock(mutex_);
                id_ = current_thread_id();
                changed_.notify_all();
            });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~Sampled() {
        stop_.store(true);
        worker_.join();
    }
    pid_t id() const { return id_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t id_ = 0;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

void spin_until(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
    }
}

// One sample of the thread; a loaded machine may keep it off the processors for a while.
ProfileSample sample_of(pid_t thread) {
    ProfileSample sample;
    for (int attempt = 0; attempt < 500; ++attempt)
        if (profiler::sample_thread(thread, sample)) return sample;
    ADD_FAILURE() << "thread " << thread << " was never sampled";
    return sample;
}

std::vector<ProfileSample> of_thread(const ProfileRun& run, pid_t thread) {
    std::vector<ProfileSample> found;
    for (const ProfileSample& sample : run.samples)
        if (sample.thread == uint64_t(thread)) found.push_back(sample);
    return found;
}

TEST(Sampler, SamplesRunningThreadsOnlyAndTheHostOnesWithoutGuestAddresses) {
    std::mutex mutex;
    std::condition_variable never;
    bool released = false;
    Sampled busy([](const std::atomic<bool>& stop, const std::function<void()>& ready) {
        ready();
        spin_until(stop);
    });
    Sampled blocked([&](const std::atomic<bool>&, const std::function<void()>& ready) {
        ready();
        std::unique_lock lock(mutex);
        never.wait(lock, [&] { return released; });
    });
    // Only once the scheduler shows it asleep is the blocked thread blocked at every tick.
    while (platform::thread_is_running(blocked.id()))
        std::this_thread::yield();

    const ProfileRun run = profiler::sample_for(0.2);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    never.notify_all();

    EXPECT_GT(run.ticks, 0u);
    const std::vector<ProfileSample> busy_samples = of_thread(run, busy.id());
    ASSERT_FALSE(busy_samples.empty());
    for (const ProfileSample& sample : busy_samples) {
        EXPECT_GE(sample.host_count, 2);
        EXPECT_LE(sample.host_count, profile_host_frames);
        EXPECT_NE(sample.host[0], 0u);
        EXPECT_EQ(sample.guest_count, 0);
    }
    EXPECT_TRUE(of_thread(run, blocked.id()).empty()) << "a blocked thread is not sampled";
    EXPECT_TRUE(of_thread(run, current_thread_id()).empty()) << "nor the sampler itself";
    for (size_t i = 1; i < run.samples.size(); ++i)
        EXPECT_NE(run.samples[i].thread, 0u);
}

// A guest CPU on a harness machine whose guest stack holds one return address of each call form
// and words that only look like addresses.
TEST(Sampler, GuestThreadsGiveTheInstructionAndThePlausibleReturnAddresses) {
    using harness::code_base;
    struct Word {
        uint32_t value;
        std::vector<uint8_t> code_before; // written just below the value
    };
    const std::vector<Word> stack = {
        {code_base + 0x105, {0xE8, 1, 2, 3, 4}},             // call rel32
        {1000, {}},                                          // a number
        {code_base + 0x202, {0xFF, 0xD3}},                   // call ebx
        {code_base + 0x302, {0xFF, 0x10}},                   // call [eax]
        {code_base + 0x403, {0xFF, 0x50, 0x08}},             // call [eax+8]
        {code_base + 0x506, {0xFF, 0x15, 0, 0, 0, 0}},       // call [disp32]
        {code_base + 0x606, {0xFF, 0x90, 0, 1, 0, 0}},       // call [eax+disp32]
        {code_base + 0x705, {0x90, 0x90, 0x90, 0x90, 0x90}}, // no call before it
        {0x02000000, {}},                                    // past the game's code
        {code_base + harness::code_size + 5, {}},            // in a page that is not there
    };
    std::atomic<harness::GuestMachine*> shared{nullptr};
    Sampled guest([&](const std::atomic<bool>& stop, const std::function<void()>& ready) {
        harness::GuestMachine machine;
        const uint32_t esp = machine.thread.stack_top() - 64;
        for (size_t i = 0; i < stack.size(); ++i) {
            machine.memory.store32(esp + 4 * uint32_t(i), stack[i].value);
            if (!stack[i].code_before.empty())
                std::memcpy(machine.memory.host(stack[i].value - uint32_t(stack[i].code_before.size())),
                            stack[i].code_before.data(), stack[i].code_before.size());
        }
        machine.cpu().esp = esp;
        machine.cpu().source = code_base + 0x42;
        shared.store(&machine);
        ready();
        spin_until(stop);
    });
    // A second CPU of the same machine whose stack pointer lies below the guest's lowest address.
    Sampled low([&](const std::atomic<bool>& stop, const std::function<void()>& ready) {
        harness::GuestMachine& machine = *shared.load();
        Thread thread(machine.memory, 7, {}, 0);
        Control second(machine.control, thread);
        second.x86.esp = 0x0FFF0;
        second.x86.source = 0x1234;
        ready();
        spin_until(stop);
    });

    const ProfileSample sampled = sample_of(guest.id());
    const std::vector<uint32_t> addresses(sampled.guest, sampled.guest + sampled.guest_count);
    EXPECT_EQ(addresses, (std::vector<uint32_t>{code_base + 0x42, code_base + 0x105, code_base + 0x202,
                                                code_base + 0x302, code_base + 0x403, code_base + 0x506,
                                                code_base + 0x606}));
    const ProfileSample below = sample_of(low.id());
    EXPECT_EQ(below.guest_count, 1);
    EXPECT_EQ(below.guest[0], 0x1234u);
}

__attribute__((noinline)) void descend(int depth, const std::atomic<bool>& stop,
                                       const std::function<void()>& ready) {
    if (depth == 0) {
        ready();
        spin_until(stop);
        return;
    }
    descend(depth - 1, stop, ready);
    asm volatile("" ::: "memory"); // no tail call: every level keeps its frame
}

TEST(Sampler, TheFrameWalkEndsAtTheFrameLimit) {
    Sampled deep(
        [](const std::atomic<bool>& stop, const std::function<void()>& ready) { descend(40, stop, ready); });
    EXPECT_EQ(sample_of(deep.id()).host_count, profile_host_frames);
}

// A frame pointer that leads out of the thread's stack into the mapping above it, where a chain of
// frames waits: the walk must not follow it, near as it lies.
TEST(Sampler, TheFrameWalkEndsAtTheThreadsStack) {
    const size_t half = 8u << 20;
    auto* area = static_cast<uint8_t*>(
        ::mmap(nullptr, 2 * half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    uint8_t* above = area + half;
    for (uint64_t frame = 0; frame < 30; ++frame) {
        const uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(above)) + 0x1000 * frame;
        const uint64_t link[2] = {at + 0x1000, 0x1000 + frame};
        std::memcpy(above + 0x1000 * frame, link, sizeof link);
    }
    // Another protection makes the upper half a mapping of its own.
    ASSERT_EQ(::mprotect(above, half, PROT_READ), 0);

    struct Chain {
        uint64_t fake_frame;
        std::atomic<int> stop{0};
        std::atomic<pid_t> id{0};
    } chain;
    chain.fake_frame = uint64_t(reinterpret_cast<uintptr_t>(above));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, area, half);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* data) -> void* {
                      auto& chain = *static_cast<Chain*>(data);
                      chain.id.store(current_thread_id());
                      const int* stop = reinterpret_cast<const int*>(&chain.stop);
                      asm volatile("sub $128, %%rsp\n\t"
                                   "push %%rbp\n\t"
                                   "mov %[frame], %%rbp\n\t"
                                   "1: pause\n\t"
                                   "cmpl $0, (%[stop])\n\t"
                                   "je 1b\n\t"
                                   "pop %%rbp\n\t"
                                   "add $128, %%rsp\n\t"
                                   :
                                   : [frame] "r"(chain.fake_frame), [stop] "r"(stop)
                                   : "memory", "cc");
                      return nullptr;
                  },
                  &chain),
              0);
    pthread_attr_destroy(&attributes);
    while (!chain.id.load())
        std::this_thread::yield();
    const ProfileSample sample = sample_of(chain.id.load());
    chain.stop.store(1);
    pthread_join(thread, nullptr);
    ::munmap(area, 2 * half);
    EXPECT_EQ(sample.host_count, 2) << "only the program counter and the word at the stack pointer";
}

TEST(Sampler, ThreadsThatEndWhileItSamplesLeaveAWholeReport) {
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::thread churn([&] {
        while (!stop.load()) {
            std::thread([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
                while (std::chrono::steady_clock::now() < until) {
                }
                ended.fetch_add(1);
            }).join();
        }
    });
    const ProfileRun run = profiler::sample_for(0.3);
    stop.store(true);
    churn.join();
    EXPECT_GT(ended.load(), 0);

    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    profiler::write_report(out, run, 0.3);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    size_t sample_lines = 0, lines = 0;
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line is whole";
        const std::string line = report.substr(at, end - at);
        if (lines++ == 0)
            EXPECT_EQ(line, "ticks " + std::to_string(run.ticks) + " seconds 0.300");
        else if (line.rfind("sym ", 0) != 0)
            ++sample_lines;
        at = end + 1;
    }
    EXPECT_EQ(sample_lines, run.samples.size());
    EXPECT_FALSE(run.samples.empty()) << "the churning threads run all the while";
}

} // namespace
} // namespace dravel
