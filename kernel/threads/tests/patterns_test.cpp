// The patterns in which the game's threads work, played by the fixture game module's thread code
// over the kernel emulation: a pool of workers fed through a semaphore, a producer and a consumer
// under a critical section, and a thread that ends the process while the main thread waits.
#include "fixtures/game_module/areas/threads.h"
#include "kernel/testing/kernel_harness.h"
#include "kernel/threads/kernel_objects.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/sha256/sha256.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

namespace threads = fixture_module::threads;

class ThreadPatterns : public ::testing::Test {
  protected:
    ThreadPatterns() {
        // The module must have been made from the very executable the machine mapped.
        const std::string digest = sha256(read_image((machine.installation / "Dravel.exe").string()));
        register_generated(machine.control, *load_game_module(FIXTURE_MODULE, digest));
    }

    uint32_t run(uint32_t function, uint32_t block) {
        const Signature one_argument = Signature::of(Convention::stdcall, ReturnChannel::eax, 1);
        return uint32_t(machine.control.invoke(function, one_argument, {block}).value);
    }
    uint32_t at(uint32_t block, uint32_t offset) { return machine.memory.load32(block + offset); }

    kernel_test::KernelMachine machine;
};

TEST_F(ThreadPatterns, AWorkerPoolFedThroughASemaphoreDoesEveryJobOnce) {
    constexpr uint32_t jobs = 64;
    const uint32_t block = machine.scratch(threads::pool_block_size);
    machine.memory.store32(block + threads::pool_jobs, jobs);
    uint32_t expected = 0;
    for (uint32_t i = 0; i < jobs; ++i) {
        machine.memory.store32(block + threads::pool_values + 4 * i, 3 * i + 1);
        expected += 3 * i + 1;
    }
    EXPECT_EQ(run(threads::worker_pool, block), expected);
    EXPECT_EQ(at(block, threads::pool_completed), jobs);
    EXPECT_EQ(at(block, threads::pool_done_wait), 0u);
    uint32_t done = 0;
    for (uint32_t i = 0; i < threads::pool_workers; ++i)
        done += at(block, threads::pool_exit_codes + 4 * i);
    EXPECT_EQ(done, jobs);
    // Every worker ended and its handle was closed: nothing of them is left.
    EXPECT_TRUE(machine.startup.threads.empty());
    EXPECT_TRUE(machine.startup.thread_handles.empty());
    EXPECT_TRUE(machine.startup.semaphores.empty());
    EXPECT_TRUE(machine.startup.events.empty());
}

TEST_F(ThreadPatterns, AProducerAndAConsumerPassEveryNumberInOrderUnderACriticalSection) {
    constexpr uint32_t items = 50;
    const uint32_t block = machine.scratch(threads::ring_block_size);
    machine.memory.store32(block + threads::ring_items, items);
    EXPECT_EQ(run(threads::producer_consumer, block), items * (items + 1) / 2);
    EXPECT_EQ(at(block, threads::ring_out_of_order), 0u);
    EXPECT_EQ(at(block, threads::ring_produced), items);
    EXPECT_EQ(at(block, threads::ring_consumed), items);
    EXPECT_TRUE(machine.startup.criticals.empty());
    EXPECT_TRUE(machine.startup.threads.empty());
}

TEST_F(ThreadPatterns, AThreadsExitProcessEndsTheMainThreadsWait) {
    const uint32_t block = machine.scratch(threads::exit_block_size);
    machine.memory.store32(block + threads::exit_code, 42);
    try {
        uint32_t result = run(threads::exit_while_waiting, block);
        ADD_FAILURE() << "the main function returned " << result;
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 42u);
    }
    // The thread ended with the run and is not counted as finished.
    const auto& record = *machine.startup.thread_handles.at(at(block, threads::exit_thread));
    EXPECT_FALSE(record.finished);
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
}

} // namespace
} // namespace dravel
