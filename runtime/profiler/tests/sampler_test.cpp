// The sampler over real threads of the test: running threads are sampled and blocked ones are not,
// guest CPUs give their guest addresses, and threads that end while it samples do it no harm.
#include "platform/thread_list.h"
#include "runtime/profiler/profiler.h"
#include "runtime/profiler/tests/sampled_thread.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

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
using test::sample_of;
using test::Sampled;
using test::spin_until;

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
