// One guest CPU: its register file, the dispatcher between translated code and host handlers, and
// the state that every guest CPU of the process shares.
#pragma once

#include "runtime/cpu/entry_table.h"
#include "runtime/cpu/fault_handler.h"
#include "runtime/cpu/signature.h"
#include "runtime/cpu/x86.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/memory/heap.h"
#include "runtime/threads/scheduler.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dravel {

class Loader;
class Memory;
class Thread;

inline constexpr uint8_t dispatch_call = 1;
inline constexpr uint8_t dispatch_jump = 2;

// Host-to-guest calls nest at most this deep.
inline constexpr uint32_t callback_sentinel_limit = 256;

// The dispatch cache of a CPU: sets of four ways, 64 KiB in all. Four ways keep a hot set of
// functions from evicting each other the way a direct-mapped cache of the same size would.
inline constexpr size_t dispatch_cache_sets = 1024;
inline constexpr size_t dispatch_cache_ways = 4;

class Control;

// The structured-exception emulation plugs in here; while a member is null, the dispatcher
// behaves as when no exception machinery exists (no unwind is ever pending).
struct ExceptionHooks {
    // The registration an unwind stopped at on the calling host thread, 0 when none.
    uint32_t (*pending_target)() = nullptr;
    // Continues a pending unwind at eip.
    void (*intercept)(X86* cpu, uint32_t eip) = nullptr;
    // Forgets every exception record of the CPU; must not throw when it has no live drivers.
    void (*reset)(X86* cpu) = nullptr;
    // Raises the structured exception of a fault that translated code detected without naming its
    // instruction (the x87 and SSE glue): the exception and its context name the address the
    // dispatcher last entered, eip. True when a guest handler or the filter took it.
    bool (*raise)(X86* cpu, uint32_t code, uint32_t flags, uint32_t count, uint32_t parameters) = nullptr;
    // The same for a fault of the instruction at pc, which the exception and its context name.
    bool (*raise_at)(X86* cpu, uint32_t code, uint32_t pc) = nullptr;
    // Calls the handlers above a registration (0: the whole chain) and links FS:[0] to it.
    void (*unwind)(X86* cpu, uint32_t target, uint32_t ip, uint32_t record, uint32_t value) = nullptr;
    // Drops the exception records a driver owned; called when the driver ends.
    void (*driver_leave)(X86* cpu, uint64_t driver) = nullptr;
};
extern ExceptionHooks exception_hooks;

// One slot of the table that the sampling profiler reads without a lock.
struct ProfiledCpu {
    std::atomic<pid_t> thread{0};
    std::atomic<Control*> cpu{nullptr};
};
inline constexpr size_t profiled_cpu_slots = 64;
extern ProfiledCpu profiled_cpus[profiled_cpu_slots];

// True exactly for the host functions that a helper CPU of the animation pool may call.
bool worker_host_allowed(const std::string& name);

class Control {
  public:
    using HostFunction = std::function<Result(Control&, const std::vector<uint64_t>&)>;
    using ReportHook =
        std::function<void(const std::string& name, uint32_t source_pc,
                           const std::vector<uint64_t>& arguments, ReturnChannel, const Result&)>;
    using TraceHook = void (*)(Control*, uint32_t target, uint8_t entry_flags, uint8_t kind);

    struct Image {
        std::string name;
        uint32_t base = 0;
        uint32_t size = 0;
    };

    struct Host {
        Signature signature;
        HostFunction function;
        std::string name;
        // Worked out once at registration, so that a call needs no walk over the signature.
        uint32_t stack_bytes = 0;
        bool worker_allowed = false;
        // Every argument is a 4-byte stack argument (cdecl and stdcall without 8-byte ones).
        bool stack_dwords = false;
    };

    // One live host-to-guest call and its return sentinel.
    struct Driver {
        uint64_t id = 0;
        uint32_t sentinel = 0;
        uint8_t first_step = 1;
        // Guest address of the slot that holds the sentinel: the guest code the driver runs keeps
        // its stack below it, down to the slot of the next inner driver.
        uint32_t frame = 0;
    };

    // The owner of a guest jmp_buf: the driver innermost when setjmp ran.
    struct Jump {
        uint64_t driver = 0;
    };

    struct Shared {
        explicit Shared(Memory& memory) : memory(&memory), heap(memory) {}
        Memory* memory;
        Heap heap;
        std::vector<Image> modules;
        EntryTable entries;
        std::map<uint32_t, Host> hosts;
        // Token -> "dll!function" of every bound import, also of those without a handler.
        std::map<uint32_t, std::string> import_names;
        std::vector<uint32_t> catalog;
        std::atomic<uint64_t> driver_ids{0}; // the first id handed out is 1
        uint32_t filter = 0;                 // top-level exception filter, 0 for none
        Scheduler scheduler;
        // CPUs alive on this state; the last one to go closes the generated code's view of memory.
        std::atomic<uint32_t> cpus{0};
        // The guest's time-stamp counter; installed by the kernel emulation.
        std::function<uint64_t()> timestamp;
    };

    // In the flags of a cached way besides the entry flags: the way holds a host, and the host's
    // token is a bound import (which never gets a direct thunk).
    static constexpr uint8_t cache_host = 0x40;
    static constexpr uint8_t cache_import = 0x80;

    // One way of the dispatch cache, as tests and diagnostics see it.
    struct CacheEntry {
        uint32_t address = 0; // 0 marks an unused way
        uint8_t flags = 0;    // entry flags; for a host cache_host and perhaps cache_import
        NativeFunction function = nullptr;
        const Host* host = nullptr;
    };

    // One set in one cache line: the addresses side by side, so that a lookup compares all four
    // at once.
    struct alignas(64) CacheSet {
        union Target {
            NativeFunction function;
            const Host* host;
        };
        uint32_t address[dispatch_cache_ways] = {}; // 0 marks an unused way
        uint8_t flags[dispatch_cache_ways] = {};
        Target target[dispatch_cache_ways] = {};
    };
    static_assert(sizeof(CacheSet) == 64);

    // The primary CPU: creates the shared state and takes the run lock.
    Control(Memory& memory, Thread& thread);
    // A further CPU on other's shared state; does not take the run lock.
    Control(Control& other, Thread& thread);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    static Control* from(X86* cpu) {
        return reinterpret_cast<Control*>(reinterpret_cast<char*>(cpu) - cpu_offset_);
    }

    // Registration, before guest code runs.
    // Names every import the loader bound by its token and serves the exception functions of
    // kernel32 (runtime/exceptions/exception_imports.cpp).
    void bind_exception_imports(const Loader& loader);
    void host(uint32_t token, Signature signature, HostFunction function, std::string name);
    void entry(uint32_t address, NativeFunction function, uint8_t flags, const std::string& unit);
    NativeFunction replace_entry(uint32_t address, NativeFunction function);
    void module(std::string name, uint32_t base, uint32_t size);
    void catalog(const std::vector<uint8_t>& bytes);

    // Running.
    // Every path ends in a tail call, so that a dispatch sets up no frame of its own.
    void dispatch(uint32_t target, uint8_t kind) {
        const CacheSet& set = cache_[cache_set(target)];
        if (unsigned hits = matching_ways(set.address, target)) {
            unsigned way = unsigned(__builtin_ctz(hits));
            uint8_t flags = set.flags[way];
            if (flags & cache_host) return enter_host(*set.target[way].host, target, kind);
            if (kind & flags) return run(target, flags, set.target[way].function, kind);
        }
        dispatch_slow(target, kind);
    }
    uint32_t call_host(const Host& host);
    uint32_t arg(uint32_t i) const;
    const std::string* host_name(uint32_t token) const;
    uint64_t owner() const;
    void observe(uint32_t address);
    // Throws the GuestFault of the message with the register dump; the advice goes with it.
    [[noreturn]] void missing(uint32_t target, const char* message, const std::string& advice = {});
    void enable_direct_calls(bool on);
    bool direct_calls() const;

    // Host-to-guest calls (runtime/invoke.cpp). invoke runs guest code at address under a new driver
    // until it returns, checks the convention and restores the whole register file.
    Result invoke(uint32_t address, const Signature& signature, const std::vector<uint64_t>& arguments);
    // Runs the call whose return-address slot the guest set up (eip holds the callee); false when a
    // transfer for an outer driver left it.
    bool finish_call(uint32_t slot);
    bool run_call();
    // The steps of a driver; see dravel_drive and dravel_boundary_step.
    uint32_t drive(uint64_t driver, uint32_t sentinel);
    uint32_t step(uint64_t driver, uint32_t sentinel);
    // Makes a transfer to eip pending for a live driver.
    void defer(uint64_t driver, uint32_t eip);
    // The C runtime's setjmp and longjmp on guest jump buffers.
    void guest_setjmp();
    void guest_longjmp();
    // Checked copies between guest memory and the host that grow the stack on the way.
    void guest_read(uint32_t address, void* destination, uint64_t length);
    void guest_write(uint32_t address, const void* source, uint64_t length);
    NativeFunction direct_target(uint32_t address);

    // Host direct calls follow DRAVEL_HOST_DIRECT, read once at start; embedders may set them.
    static void set_host_direct_calls(bool on);
    static bool host_direct_calls();

    bool helper() const { return helper_ != 0; }
    // Marks a worker CPU of the animation pool: host calls limited to the allow list, and the
    // fault handler never grows its stack.
    void set_helper(bool on);

    Shared& shared() const { return *shared_; }
    Thread& thread() const { return *thread_; }
    std::vector<Driver>& drivers() { return drivers_; }
    std::map<uint32_t, Jump>& jumps() { return jumps_; }
    uint64_t& pending_transfer() { return pending_transfer_; }
    bool owns_scheduler() const { return owns_scheduler_ != 0; }
    static size_t cache_set(uint32_t address) {
        return size_t((address * 0x9E3779B9u) >> (32 - std::countr_zero(dispatch_cache_sets)));
    }
    // The cached way of address, or an unused one.
    CacheEntry cache_entry(uint32_t address) const;

    static const size_t cpu_offset_;
    static TraceHook trace_hook_;

    // The guest register file; generated code gets &x86.
    X86 x86{};
    Memory* memory;
    Heap* heap;

  private:
    uint8_t helper_ = 0;

  public:
    // Set while recomp_yield must not hand the run lock over.
    uint8_t no_yield = 0;
    uint32_t* filter;
    uint32_t transfer_count = 0;
    // Called with every translated address the dispatcher enters.
    std::function<void(uint32_t)> pc_observer;
    // Called after every host call.
    ReportHook report_hook;
    // The observer sets it to be removed right after the call that set it.
    uint8_t observer_once = 0;

  private:
    void wire();
    void start(Thread& thread);
    void stop() noexcept;
    void dispatch_slow(uint32_t target, uint8_t kind);
    // The rest of a miss: an unsettled table, an entry beyond the buckets a miss looks at, or none.
    void dispatch_far(uint32_t target, uint8_t kind);
    // Targets from the HLE tokens up: callback sentinels, hosts and imports.
    void dispatch_high(uint32_t target, uint8_t kind);
    // Puts address into its set in place of another way. The way to replace goes round: as good
    // as the oldest for random calls, and three stores where moving every way down would be
    // twelve. A miss never finds its address in the set already.
    void cache_fill(uint32_t address, uint8_t flags, CacheSet::Target target) {
        CacheSet& set = cache_[cache_set(address)];
        const size_t way = cache_victim_++ & (dispatch_cache_ways - 1);
        set.address[way] = address;
        set.flags[way] = flags;
        set.target[way] = target;
    }
    void run(uint32_t target, uint8_t flags, NativeFunction function, uint8_t kind) {
        x86.eip = target;
        if (pc_observer || trace_hook_) return run_watched(target, flags, function, kind);
        run_native(function);
    }
    void run_watched(uint32_t target, uint8_t flags, NativeFunction function, uint8_t kind);
    void enter_host(const Host& host, uint32_t target, uint8_t kind) {
        if (trace_hook_) return enter_host_traced(host, target, kind);
        call_host(host);
    }
    void enter_host_traced(const Host& host, uint32_t target, uint8_t kind);
    void run_native(NativeFunction function);
    void read_arguments(const Signature& signature, uint32_t first, std::vector<uint64_t>& args);
    Driver& push_driver(uint32_t frame);
    void end_driver(uint64_t driver) noexcept;
    void grow_for_access(uint32_t address, uint64_t length);
    Result run_host(const Host& host, const std::vector<uint64_t>& args, uint32_t source_pc);
    void push_x87(const Result& result);
    [[noreturn]] void rethrow_from_host(const Host& host, uint32_t source_pc,
                                        const std::vector<uint64_t>& args, const GuestFault& fault);

    std::shared_ptr<Shared> shared_;
    Thread* thread_;
    std::vector<Image>* modules_;
    EntryTable* entries_;
    CacheSet cache_[dispatch_cache_sets];
    uint32_t cache_victim_ = 0;
    std::map<uint32_t, Host>* hosts_;
    std::map<uint32_t, std::string>* import_names_;
    std::vector<uint32_t>* catalog_;
    std::vector<Driver> drivers_;
    std::deque<std::vector<uint64_t>> argument_buffers_;
    uint64_t argument_depth_ = 0;
    std::map<uint32_t, Jump> jumps_;
    std::atomic<uint64_t>* driver_ids_;
    // Non-zero: the id of the driver that must take a nonlocal transfer. Generated code reads it
    // at recomp_transfer_offset from the register file.
    uint64_t pending_transfer_ = 0;
    uint8_t owns_scheduler_ = 0;
    FaultThreadState fault_state_;
    int profiled_slot_ = -1;
};

// The CPU of the calling host thread; GuestFault when there is none.
Control& active_control();

} // namespace dravel

extern "C" {
void recomp_call(X86* cpu, uint32_t target);
void recomp_jump(X86* cpu, uint32_t target);
dravel::NativeFunction recomp_direct_target(X86* cpu, uint32_t address);
extern uint32_t recomp_direct_enabled;
extern uint64_t recomp_transfer_offset;
}
