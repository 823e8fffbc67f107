// The animation worker pool: helper guest CPUs that, with the calling guest thread, run the groups
// of one of the animation library's two per-frame update loops at once, each object's guest calls
// made exactly as the original loop makes them.
#pragma once

#include "animation/natives/natives.h"
#include "runtime/cpu/x86.h"
#include "runtime/threads/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravel {

class Control;
class Memory;

// One set of objects that must run on one CPU, in list order.
struct Group {
    std::vector<uint32_t> objects;
    std::vector<uint32_t> indexes; // each object's position in the planned list
    uint64_t total_weight = 0;
    uint32_t edx = 0;        // left by the last call that recorded one
    int64_t last_index = -1; // the list index of the object that recorded it
    uint16_t x87_flags = 0;  // the six exception flags of the CPU that ran the group, after its last object
};

// One parallel run of one loop.
struct Phase {
    bool models = false;
    uint32_t manager = 0;
    uint32_t time_low = 0, time_high = 0;
    uint32_t manager_time_low = 0, manager_time_high = 0;
    uint32_t caller_stack_top = 0;
    uint32_t model_argument = 0;
    std::vector<Group> groups;
    std::vector<uint64_t> order; // indexes into groups, in the order they are handed out
    X86 templ{};
};

struct Helper {
    std::unique_ptr<Thread> thread;
    std::thread host;
    uint32_t stack_top = 0; // for its guest calls
};

class Pool {
  public:
    // Creates n helpers on the guest thread slots from top_slot down; returns when all have
    // started. GuestFault on failure. The installed pool takes the slots from 31 down; a program
    // that keeps pools of other sizes beside it (a benchmark's rows, a test of each thread count)
    // gives each pool slots of its own below those.
    void start(Control& control, uint32_t n, uint32_t top_slot = helper_thread_top_slot);
    // Runs the phase on the calling CPU and every helper; GuestFault with the first failure.
    void run(Control& control, Phase& phase);
    // What every CPU of a run does: claims groups until none is left.
    void work(Control& control, uint32_t stack_top, Phase& phase);

    uint32_t helper_count() const { return uint32_t(helpers.size()); }
    const Helper& helper(uint32_t i) const { return *helpers[i]; }

  private:
    void helper_main(Control& installer, Helper& helper);
    void run_group(Control& control, uint32_t stack_top, Phase& phase, Group& group);

    std::vector<Helper*> helpers;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> published{0};
    std::atomic<uint32_t> busy{0};
    std::atomic<uint32_t> started{0};
    std::atomic<uint64_t> next{0};
    Phase* current = nullptr;
    std::string first_error;
};

// One guest call of one iteration on the given stack: the arguments and the return address stored
// below stack_top, ecx set, the function run until it returns. Gives eax.
uint32_t pool_call(Control& control, uint32_t stack_top, uint32_t target, uint32_t return_address,
                   uint32_t ecx, std::initializer_list<uint32_t> arguments);

// What DRAVEL_SKELDA_THREADS asks for on a host with this many hardware threads.
struct ThreadSetting {
    uint32_t mode = 0;    // 0 off, 1 parallel, 2 parallel with fork verification
    uint32_t threads = 0; // CPUs on one loop, the calling one included
    uint32_t verify_every = 64;
    std::string line; // the line to print, empty for none
};
ThreadSetting parse_thread_setting(const char* value, uint32_t hardware_threads);

// The digest of the pinned code, 0 when a region cannot be read.
uint32_t pinned_digest(Memory& memory);
// The release's expected value (generated from the release data).
extern const uint32_t skelda_threads_digest;

// Reads DRAVEL_SKELDA_THREADS, checks the build and starts the pool.
void install_skelda_threads(Control& control);

// The configuration install_skelda_threads settled on.
extern uint32_t g_mode;
extern uint32_t g_threads;
extern uint32_t g_verify_every;
extern Pool* g_pool;

} // namespace dravel
