// A profile of the fixture game's busy loop on two guest threads at once: both are sampled with the
// guest addresses of the loop and of its return addresses on the guest stack, while a third guest
// thread that waits is not sampled at all.
#include "fixtures/game_module/layout.h"
#include "fixtures/natives_area.h"
#include "platform/thread_list.h"
#include "runtime/cpu/control.h"
#include "runtime/guest_map.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/profiler/profiler.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dravel {
namespace {

namespace area = fixtures::natives;

constexpr uint32_t clock_token = 0xF0008020;
// What the test's clock says once the loops are to end: long past their time.
constexpr uint32_t clock_over = 1u << 30;

class FixtureProfile : public ::testing::Test {
  protected:
    FixtureProfile() : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256));
        // The game's clock is the test's: GetTickCount answers what the test says, and tells the
        // test when a loop has begun.
        uint32_t token = clock_token;
        std::memcpy(memory.host(fixture_module::slot_kernel32_GetTickCount), &token, 4);
        control.host(
            clock_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
            [this](Control&, const std::vector<uint64_t>&) -> Result {
                thread_local bool counted = false;
                if (!counted) {
                    counted = true;
                    std::lock_guard lock(mutex);
                    ++looping;
                    changed.notify_all();
                }
                return Result{clock.load(), 0, 0};
            },
            "kernel32.dll!GetTickCount");
        // The entry table sorts itself on its first lookup; that happens here, before any thread runs.
        EXPECT_NE(control.direct_target(area::spin), nullptr);
    }

    // A guest thread of its own that runs spin(1000) on a CPU of the shared state.
    void start_spinner(uint32_t slot) {
        guest_threads.push_back(std::make_unique<Thread>(memory, slot, std::vector<TlsTemplate>{}, 0));
        Thread& guest = *guest_threads.back();
        std::unique_lock lock(mutex);
        const size_t before = ids.size();
        hosts.emplace_back([this, &guest] {
            Control cpu(control, guest);
            {
                std::unique_lock lock(mutex);
                ids.push_back(platform::current_thread_id());
                changed.notify_all();
                // A new CPU sets the process's view of guest memory; no loop runs while one comes.
                changed.wait(lock, [&] { return go; });
            }
            static const Signature one = Signature::of(Convention::stdcall, ReturnChannel::eax, 1);
            cpu.invoke(area::spin, one, {1000});
        });
        // One CPU at a time comes into being; the next starts once this one exists.
        changed.wait(lock, [&] { return ids.size() > before; });
    }

    // A guest thread that waits, as one in a wait function of the game does, until the test ends.
    void start_waiter(uint32_t slot) {
        guest_threads.push_back(std::make_unique<Thread>(memory, slot, std::vector<TlsTemplate>{}, 0));
        Thread& guest = *guest_threads.back();
        std::unique_lock lock(mutex);
        hosts.emplace_back([this, &guest] {
            Control cpu(control, guest);
            std::unique_lock lock(mutex);
            waiter = platform::current_thread_id();
            changed.notify_all();
            // A signal of its own: the spinners' notifications on `changed` would wake it, and a
            // woken thread is running, or waiting for a core, at a tick.
            finish.wait(lock, [&] { return finished; });
        });
        changed.wait(lock, [&] { return waiter != 0; });
        // Only once the scheduler shows it asleep is it blocked at every tick.
        lock.unlock();
        while (platform::thread_is_running(waiter))
            std::this_thread::yield();
    }

    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
    std::atomic<uint32_t> clock{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable finish;
    int looping = 0;
    pid_t waiter = 0;
    bool finished = false;
    bool go = false;
    std::vector<pid_t> ids;
    std::vector<std::unique_ptr<Thread>> guest_threads;
    std::vector<std::thread> hosts;
};

TEST_F(FixtureProfile, BothBusyThreadsAreSampledWithTheirGuestAddresses) {
    start_spinner(2);
    start_spinner(3);
    start_waiter(4);
    {
        std::unique_lock lock(mutex);
        go = true;
        changed.notify_all();
        changed.wait(lock, [&] { return looping == 2; });
    }
    while (platform::thread_is_running(waiter))
        std::this_thread::yield();
    // The test's own thread holds the first guest CPU and waits in the sampler: not sampled. On a
    // loaded machine a spinner may wait for a core through a whole short run, so runs follow one
    // another until each spinner has been caught at work, for at most twenty seconds.
    ProfileRun run;
    const auto caught = [&](pid_t id) {
        return std::any_of(run.samples.begin(), run.samples.end(), [&](const ProfileSample& sample) {
            return sample.thread == uint64_t(id) && sample.guest_count > 0;
        });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        const ProfileRun more = profiler::sample_for(0.3);
        run.samples.insert(run.samples.end(), more.samples.begin(), more.samples.end());
    } while (!std::all_of(ids.begin(), ids.end(), caught) && std::chrono::steady_clock::now() < give_up);
    clock.store(clock_over);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_all();
    finish.notify_all();
    for (std::thread& host : hosts)
        host.join();

    std::set<uint32_t> returns;
    for (pid_t id : ids) {
        SCOPED_TRACE(id);
        size_t guest_samples = 0;
        for (const ProfileSample& sample : run.samples) {
            if (sample.thread != uint64_t(id)) continue;
            EXPECT_GE(sample.guest_count, 1) << "a guest CPU runs on it";
            if (sample.guest_count == 0) continue;
            ++guest_samples;
            EXPECT_GE(sample.guest[0], area::spin);
            EXPECT_LT(sample.guest[0], area::spin_work + 9) << std::hex << sample.guest[0];
            for (int i = 1; i < sample.guest_count; ++i)
                returns.insert(sample.guest[i]);
        }
        EXPECT_GT(guest_samples, 0u);
    }
    // The loop's own return addresses, and nothing else, are found on the guest stacks.
    ASSERT_FALSE(returns.empty());
    for (uint32_t address : returns)
        EXPECT_TRUE(address == area::spin_after_first_clock || address == area::spin_after_work ||
                    address == area::spin_after_clock)
            << std::hex << address;
    for (const ProfileSample& sample : run.samples) {
        EXPECT_NE(sample.thread, uint64_t(platform::current_thread_id()));
        EXPECT_NE(sample.thread, uint64_t(waiter)) << "the waiting guest thread is not sampled";
    }
}

} // namespace
} // namespace dravel
