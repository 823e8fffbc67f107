/*
 * Takes a guest address to the compiled function or host handler behind it and runs that on the
 * calling thread's guest CPU. Each Control is the current one of the thread that starts it, has
 * its own dispatch cache, and shares the tables of entries, hosts, imports and modules with the
 * Controls made from it. A cache miss searches those tables, fills the cache and runs the target.
 * A host call reads its arguments from guest registers and stack, runs the handler, stores the
 * result and returns to the guest caller. Failures travel as GuestFault, with a register dump
 * added on the way.
 */
#include "runtime/cpu/control.h"

#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

extern "C" {
uint32_t recomp_direct_enabled = 0;
// Distance in bytes from a Control's x86 member to its pending_transfer_, set by start(), so that
// code holding just the CPU pointer can find the flag.
uint64_t recomp_transfer_offset = 0;
}

namespace dravel {

ExceptionHooks exception_hooks;
// start() claims a slot and stop() gives it back.
ProfiledCpu profiled_cpus[profiled_cpu_slots];

const size_t Control::cpu_offset_ = 0;
Control::TraceHook Control::trace_hook_ = nullptr;

namespace {

// The runtime is linked into the executable, so the cheapest TLS model is valid; recomp_call
// reads this on every call.
thread_local Control* current_control __attribute__((tls_model("initial-exec"))) = nullptr;

// Once a function of the executable has a native replacement, generated code must keep going
// through the dispatcher to reach it.
std::atomic<bool> direct_calls_replaced{false};

// Only a value that begins with '0' turns direct host calls off; unset, empty and "1" leave them
// on.
bool host_direct_from_environment() {
    const char* value = std::getenv("DRAVEL_HOST_DIRECT");
    return !(value && value[0] == '0');
}
std::atomic<bool> host_direct_on{host_direct_from_environment()};

bool is_sentinel(uint32_t address) {
    // The whole 4096-byte page around the sentinel base counts, not just the one address.
    return (address >> 12) == (callback_sentinel_base >> 12);
}

bool is_token(uint32_t address) {
    // Unsigned subtraction wraps an address below the base to a huge number, so one comparison
    // tests both ends of the range.
    return address - hle_token_base < hle_token_size;
}

void append_hex(std::string& out, uint64_t value) {
    // A 64-bit value has at most 16 hex digits, so the conversion cannot run out of room.
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    out.append(digits, end);
}

void append_byte(std::string& out, uint8_t value) {
    out += "0123456789abcdef"[value >> 4];
    out += "0123456789abcdef"[value & 15];
}

// The thunk handed to generated code for host tokens: it has set eip to the token and pushed the
// return address.
void host_direct(X86* cpu) {
    Control::from(cpu)->dispatch(cpu->eip, dispatch_call);
}

Control& calling_control() {
    Control* control = current_control;
    if (!control) throw GuestFault("no active guest control");
    return *control;
}

} // namespace

// Names the only host functions that a helper CPU may call. host() stores the answer with each
// host, so call_host tests a flag instead of comparing strings.
bool worker_host_allowed(const std::string& name) {
    return name == "msvcrt.dll!_CIfmod" || name == "msvcrt.dll!_CIacos" || name == "msvcrt.dll!_CIpow" ||
           name == "msvcrt.dll!_ftol";
}

Control& active_control() {
    return calling_control();
}

Control::Control(Memory& memory_, Thread& thread) : shared_(std::make_shared<Shared>(memory_)) {
    wire();
    start(thread);
    // The destructor does not run for an object whose constructor throws, so start() has to be
    // undone by hand here.
    try {
        shared_->scheduler.acquire();
    } catch (...) {
        stop();
        throw;
    }
    owns_scheduler_ = 1;
}

// Joins the tables of the other control without acquiring the scheduler. The observer and report
// hook are copied, so a later change to one control's hooks does not reach the other.
Control::Control(Control& other, Thread& thread) : shared_(other.shared_) {
    wire();
    pc_observer = other.pc_observer;
    report_hook = other.report_hook;
    start(thread);
}

Control::~Control() {
    // The hook runs before stop(), while this is still the thread's current control and its memory
    // is still set up.
    if (exception_hooks.reset) {
        try {
            exception_hooks.reset(&x86);
        } catch (...) {
            // A CPU that still has live drivers keeps its records; the destructor cannot fail.
        }
    }
    stop();
}

// These are plain pointers into the shared block, which shared_ keeps alive. Both constructors
// call this before start(), which already reads memory.
void Control::wire() {
    memory = shared_->memory;
    heap = &shared_->heap;
    filter = &shared_->filter;
    modules_ = &shared_->modules;
    entries_ = &shared_->entries;
    hosts_ = &shared_->hosts;
    import_names_ = &shared_->import_names;
    catalog_ = &shared_->catalog;
    driver_ids_ = &shared_->driver_ids;
}

void Control::start(Thread& thread) {
    // A thread has at most one current control. Both checks stand before the first change to
    // global state, so a throw from them leaves nothing to undo.
    if (current_control) throw GuestFault("guest control ownership collision");
    if (cpu_offset_ != 0 || reinterpret_cast<char*>(&x86) != reinterpret_cast<char*>(this))
        throw GuestFault("inconsistent guest CPU context layout");
    current_control = this;
    thread_ = &thread;
    // Paired with the fetch_sub in stop(), where the last CPU to leave withdraws the guest memory
    // pointers.
    shared_->cpus.fetch_add(1);
    // Written only when they change: the generated code of CPUs already running reads them, and
    // every CPU of the process would store the same values.
    const uint64_t transfer_offset =
        uint64_t(reinterpret_cast<char*>(&pending_transfer_) - reinterpret_cast<char*>(&x86));
    if (recomp_transfer_offset != transfer_offset) recomp_transfer_offset = transfer_offset;
    if (g_mem != memory->base()) g_mem = memory->base();
    if (g_page_access != memory->page_table()) g_page_access = memory->page_table();
    install_fault_handler();
    fault_state_.source = &x86.source;
    fault_state_.helper = helper_ != 0;
    fault_state_.grow_stack = &Thread::grow_from_fault;
    fault_state_.grow_owner = &thread;
    fault_thread_state() = &fault_state_;

    x86 = X86{};
    x86.esp = thread.stack_top();
    x86.fs = thread.teb();
    x86.cs = 0x1B;
    x86.ds = 0x23;
    x86.mxcsr = 0x1F80;
    // The low six bits are the exception masks, all set here. push_x87 computes sw & ~cw & 0x3F,
    // which gives 0 with this word, so nothing becomes pending.
    x86.cw = 0x037F;
    // Each register has two tag bits and 3 means empty, so all eight start empty. With any other
    // start value the first pushes would count as stack overflows.
    x86.tag = 0xFFFF;

    pid_t self = gettid();
    for (size_t i = 0; i < profiled_cpu_slots; ++i) {
        Control* free_slot = nullptr;
        // Several threads may start CPUs at once, so a slot is claimed by compare-and-swap. When
        // all are taken, the CPU runs without one.
        if (profiled_cpus[i].cpu.compare_exchange_strong(free_slot, this)) {
            profiled_cpus[i].thread.store(self);
            profiled_slot_ = int(i);
            break;
        }
    }
}

void Control::stop() noexcept {
    if (profiled_slot_ >= 0) {
        // The thread id goes first: once cpu is null, another start() may claim the slot and store
        // its own id, which a later clearing would wipe out.
        profiled_cpus[profiled_slot_].thread.store(0);
        profiled_cpus[profiled_slot_].cpu.store(nullptr);
        profiled_slot_ = -1;
    }
    if (current_control == this) current_control = nullptr;
    if (fault_thread_state() == &fault_state_) fault_thread_state() = nullptr;
    if (owns_scheduler_ && shared_->scheduler.holds()) shared_->scheduler.release();
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last CPU.
    if (shared_->cpus.fetch_sub(1) == 1) {
        // Every access check of generated code fails from here on.
        g_mem = nullptr;
        g_page_access = no_guest_pages;
    }
}

// The flag is kept twice: call_host reads helper_, while fault_state_ carries it for the fault
// handling.
void Control::set_helper(bool on) {
    helper_ = on ? 1 : 0;
    fault_state_.helper = on;
}

void Control::host(uint32_t token, Signature signature, HostFunction function, std::string name) {
    uint32_t stack_bytes = signature.stack_bytes();
    // The top byte must be F0 and the low four bits zero: 0xF0002030 passes, 0xF0002034 does not.
    // This agrees with COM thunks, whose slots are 16 apart.
    if ((token & 0xFF00000F) != 0xF0000000 || !function || hosts_->count(token))
        throw GuestFault("invalid or duplicate host callable token");
    bool allowed = worker_host_allowed(name);
    // True when each argument fills exactly one stack dword, which lets call_host copy them in one
    // go. Two 4-byte arguments give 8 == 4 * 2; a 4-byte and an 8-byte one give 12, not 8, and go
    // through read_arguments. This is worked out before the signature is moved from below.
    bool dwords =
        (signature.convention == Convention::cdecl || signature.convention == Convention::stdcall) &&
        stack_bytes == 4 * signature.arguments.size();
    hosts_->emplace(token, Host{std::move(signature), std::move(function), std::move(name), stack_bytes,
                                allowed, dwords});
}

// The flags must admit a call, a jump or both. The unit's name is only checked for being present;
// the entry does not keep it.
void Control::entry(uint32_t address, NativeFunction function, uint8_t flags, const std::string& unit) {
    if (address < guest_lowest_address || !function || !(flags & (entry_call | entry_jump)) || unit.empty())
        throw GuestFault("invalid or duplicate compiled dispatch entry");
    memory->check(address, 1, page_execute);
    entries_->append(Entry{address, flags, function});
}

NativeFunction Control::replace_entry(uint32_t address, NativeFunction function) {
    NativeFunction previous = function ? entries_->replace(address, function) : nullptr;
    if (!previous) throw GuestFault("no compiled call entry to replace");
    // This CPU may have entered the address already; its cached function must not outlive it.
    CacheSet& set = cache_[cache_set(address)];
    // A way flagged cache_host holds a host pointer in the place of a function, so it is passed
    // over.
    for (size_t way = 0; way < dispatch_cache_ways; ++way)
        if (set.address[way] == address && !(set.flags[way] & cache_host))
            set.target[way].function = function;
    // direct_calls_replaced is not reset, so a later enable_direct_calls(true) leaves direct calls
    // off. Replacements from 0x10000000 upwards do not affect them.
    if (address < 0x10000000) {
        direct_calls_replaced.store(true);
        recomp_direct_enabled = 0;
    }
    return previous;
}

void Control::module(std::string name, uint32_t base, uint32_t size) {
    if (size == 0 || uint64_t(base) + size > guest_space_size)
        throw GuestFault("invalid dispatch module extent");
    // The ends are computed in 64 bits, so an image that reaches the top of the 32-bit space does
    // not wrap to 0. Ranges that merely touch are allowed: one ending at 0x500000 and one starting
    // there.
    for (const Image& image : *modules_)
        if (uint64_t(base) < uint64_t(image.base) + image.size &&
            uint64_t(image.base) < uint64_t(base) + size)
            throw GuestFault("dispatch module collision");
    modules_->push_back(Image{std::move(name), base, size});
}

void Control::catalog(const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() % 4 != 0 || !catalog_->empty())
        throw GuestFault("invalid or duplicate dispatch boundary catalog");
    catalog_->reserve(bytes.size() / 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // Addresses are stored lowest byte first: 00 10 40 00 gives 0x00401000.
        uint32_t address = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                           uint32_t(bytes[i + 3]) << 24;
        // missing() searches the catalog with binary_search, which needs this order. Clearing it
        // before the throw leaves no half-loaded catalog behind.
        if (!catalog_->empty() && catalog_->back() >= address) {
            catalog_->clear();
            throw GuestFault("dispatch boundary catalog is not strictly sorted");
        }
        catalog_->push_back(address);
    }
}

void Control::dispatch_slow(uint32_t target, uint8_t kind) {
    // Hosts, import names and callback sentinels live only above every image: a code address goes
    // straight to the entries.
    if (target >= hle_token_base) return dispatch_high(target, kind);
    // A failed near search is not final: dispatch_far repeats it with the full find before
    // anything is reported as missing.
    const Entry found = entries_->find_near(target);
    if (!(kind & found.flags)) return dispatch_far(target, kind);
    // The cache is filled before the function runs, so a recursive call to the same target can
    // already hit it.
    cache_fill(target, found.flags, {.function = found.function});
    run(target, found.flags, found.function, kind);
}

void Control::dispatch_far(uint32_t target, uint8_t kind) {
    const Entry found = entries_->find(target);
    // missing() ends in a throw, so the lines below it see only an entry that admits this kind of
    // transfer.
    if (!(kind & found.flags)) missing(target, "missing compiled guest target");
    cache_fill(target, found.flags, {.function = found.function});
    run(target, found.flags, found.function, kind);
}

void Control::dispatch_high(uint32_t target, uint8_t kind) {
    if (is_sentinel(target)) missing(target, "unowned callback return sentinel");
    auto host = is_token(target) ? hosts_->find(target) : hosts_->end();
    if (host != hosts_->end()) {
        // The import mark makes direct_target refuse this token even when it is answered from the
        // cache.
        cache_fill(target, uint8_t(cache_host | (import_names_->count(target) ? cache_import : 0)),
                   {.host = &host->second});
        return enter_host(host->second, target, kind);
    }
    const Entry found = entries_->find(target);
    auto import = import_names_->find(target);
    // An import is reported by its name only after the host search has failed; one with a handler
    // has already been entered above.
    if (import != import_names_->end()) missing(target, ("unimplemented import " + import->second).c_str());
    if (!(kind & found.flags)) missing(target, "missing compiled guest target");
    cache_fill(target, found.flags, {.function = found.function});
    run(target, found.flags, found.function, kind);
}

// The observer runs before the trace hook, and both run before the function, so they see the
// registers as they are on entry.
void Control::run_watched(uint32_t target, uint8_t flags, NativeFunction function, uint8_t kind) {
    if (pc_observer) observe(target);
    if (trace_hook_) trace_hook_(this, target, flags, kind);
    run_native(function);
}

// The caller must have made sure that a trace hook is set. A host is reported with flags 0, a
// value that entry() refuses for compiled code.
void Control::enter_host_traced(const Host& host, uint32_t target, uint8_t kind) {
    trace_hook_(this, target, 0, kind);
    call_host(host);
}

// Looks without filling or changing the cache. Address 0 does not count as a hit, and the host
// flag decides which kind of pointer is read from the way.
Control::CacheEntry Control::cache_entry(uint32_t address) const {
    const CacheSet& set = cache_[cache_set(address)];
    for (size_t way = 0; way < dispatch_cache_ways; ++way) {
        if (set.address[way] != address || address == 0) continue;
        const bool host = set.flags[way] & cache_host;
        return CacheEntry{address, set.flags[way], host ? nullptr : set.target[way].function,
                          host ? set.target[way].host : nullptr};
    }
    return CacheEntry{};
}

void Control::run_native(NativeFunction function) {
    try {
        function(&x86);
    } catch (const GuestFault& fault) {
        // Each dispatch level the fault passes adds its own register dump.
        missing(x86.eip, fault.what(), fault.advice());
    }
}

// On entry esp points at the return address, with the stack arguments from esp + 4. Returns the
// argument bytes it removed from the guest stack, or 0 when a transfer is pending.
uint32_t Control::call_host(const Host& host) {
    if (helper_ && !host.worker_allowed) throw GuestFault("host call on a helper thread: " + host.name);
    // A handler may run guest code that calls another host, so each nesting depth has its own
    // buffer. The reference is held across the handler, so the container must keep its elements in
    // place as it grows.
    if (argument_depth_ == argument_buffers_.size()) argument_buffers_.emplace_back();
    std::vector<uint64_t>& args = argument_buffers_[argument_depth_];
    // Lowers the depth on the way out even when the handler throws.
    struct Depth {
        uint64_t& depth;
        explicit Depth(uint64_t& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } nesting(argument_depth_);

    const Signature& signature = host.signature;
    uint32_t first = x86.esp + 4;
    if (host.stack_dwords) {
        // The common shape: one check of the whole range (a single page in the usual case). The
        // buffer keeps its size from the last call of this depth when the count is the same.
        size_t count = signature.arguments.size();
        args.resize(count);
        if (count) memory->check(first, 4 * uint64_t(count), page_read);
        const uint8_t* from = memory->host(first);
        for (size_t i = 0; i < count; ++i) {
            uint32_t value;
            std::memcpy(&value, from + 4 * i, 4);
            args[i] = value;
        }
    } else {
        // read_arguments appends, so values left from an earlier call at this depth must go first.
        args.clear();
        read_arguments(signature, first, args);
    }

    // Read before the handler runs, because guest code started by it may change x86.source, and
    // reports and faults should name the original call site.
    uint32_t source_pc = x86.source;
    // Built in place: copying the handler's result as a whole stalls on store forwarding.
    Result result = run_host(host, args, source_pc);
    // The driver that owns the transfer takes the CPU as the handler left it.
    if (pending_transfer_) return 0;
    if (report_hook) report_hook(host.name, source_pc, args, signature.result, result);

    switch (signature.result) {
    case ReturnChannel::eax:
        x86.eax = uint32_t(result.value);
        break;
    case ReturnChannel::edx_eax:
        x86.eax = uint32_t(result.value);
        x86.edx = uint32_t(result.value >> 32);
        break;
    case ReturnChannel::x87:
        push_x87(result);
        break;
    case ReturnChannel::out_buffer:
    case ReturnChannel::none:
        break;
    }
    // A cdecl caller removes its own arguments; otherwise the callee does. With three stdcall
    // dwords esp rises by 4 + 12 = 16.
    uint32_t popped = signature.convention == Convention::cdecl ? 0 : host.stack_bytes;
    x86.eip = memory->load32(x86.esp);
    x86.esp += 4 + popped;
    return popped;
}

void Control::push_x87(const Result& result) {
    // The stack grows downwards and wraps: from top 0 the push goes to physical register 7.
    x86.top = (x86.top - 1) & 7;
    x86.sw &= ~0x0200;
    unsigned physical = x86.top;
    X87Register& reg = x86.st[physical];
    unsigned tag;
    if (((x86.tag >> (2 * physical)) & 3) != 3) {
        // Stack overflow: C1, SF and IE, and the indefinite value in place of the result.
        x86.sw |= 0x0241;
        x86.pending = x86.sw & ~x86.cw & 0x3F;
        // Reached only with an unmasked exception: the summary and busy bits are then set as well.
        if (x86.pending) x86.sw |= 0x8080;
        reg.significand = 0xC000000000000000ull;
        reg.sign_exponent = 0xFFFF;
        tag = 2;
    } else {
        reg.significand = result.significand;
        reg.sign_exponent = result.sign_exponent;
        // The sign bit is left out. 1.0 has exponent 0x3FFF and the top significand bit set,
        // giving tag 0 (valid); zero gives 1; infinities, NaNs and denormals give 2 (special).
        unsigned exponent = result.sign_exponent & 0x7FFF;
        if (exponent == 0 && result.significand == 0)
            tag = 1;
        else if (exponent != 0 && exponent != 0x7FFF && (result.significand >> 63))
            tag = 0;
        else
            tag = 2;
    }
    x86.tag = uint16_t((x86.tag & ~(3u << (2 * physical))) | tag << (2 * physical));
}

// Appends the arguments in the order in which place_arguments visits them. Stack offsets count
// from first, just above the return address, and an 8-byte argument has its low dword at the lower
// address.
void Control::read_arguments(const Signature& signature, uint32_t first, std::vector<uint64_t>& args) {
    place_arguments(signature, [&](size_t, uint32_t size, ArgumentSlot slot) {
        if (slot.reg == ArgumentSlot::ecx) {
            args.push_back(x86.ecx);
        } else if (slot.reg == ArgumentSlot::edx) {
            args.push_back(x86.edx);
        } else {
            uint64_t value = memory->load32(first + slot.offset);
            if (size == 8) value |= uint64_t(memory->load32(first + slot.offset + 4)) << 32;
            args.push_back(value);
        }
    });
}

Result Control::run_host(const Host& host, const std::vector<uint64_t>& args, uint32_t source_pc) {
    try {
        return host.function(*this, args);
    } catch (const GuestFault& fault) {
        rethrow_from_host(host, source_pc, args, fault);
    }
}

// Puts the host's name, call site and arguments in hex before the fault's own text, as in "name
// source_pc=401000 args=1,2a, text", and passes the advice on unchanged.
void Control::rethrow_from_host(const Host& host, uint32_t source_pc, const std::vector<uint64_t>& args,
                                const GuestFault& fault) {
    std::string text = host.name + " source_pc=";
    append_hex(text, source_pc);
    text += " args=";
    for (uint64_t value : args) {
        append_hex(text, value);
        text += ',';
    }
    text += ' ';
    text += fault.what();
    throw GuestFault(text, fault.advice());
}

// Right only while esp still points at the return address: argument 0 is at esp + 4, argument 1 at
// esp + 8.
uint32_t Control::arg(uint32_t i) const {
    return memory->load32(x86.esp + 4 + 4 * i);
}

const std::string* Control::host_name(uint32_t token) const {
    auto found = hosts_->find(token);
    return found == hosts_->end() ? nullptr : &found->second.name;
}

uint64_t Control::owner() const {
    if (drivers_.empty()) throw GuestFault("guest transfer without a live C driver");
    return drivers_.back().id;
}

void Control::observe(uint32_t address) {
    if (pc_observer) pc_observer(address);
    // A one-shot observer is removed after it has run, so it still exists during its own call.
    if (observer_once) {
        observer_once = 0;
        pc_observer = nullptr;
    }
}

// Builds a one-line dump of the CPU and throws it; it does not return normally. Numbers are in hex
// without a prefix.
void Control::missing(uint32_t target, const char* message, const std::string& advice) {
    std::string line = message;
    auto field = [&](const char* name, uint64_t value) {
        line += name;
        append_hex(line, value);
    };
    field(" target=", target);
    field(" source_pc=", x86.source);
    field(" eip=", x86.eip);
    line += std::binary_search(catalog_->begin(), catalog_->end(), target) ? " boundary=exported_candidate"
                                                                           : " boundary=not_admitted";
    for (const Image& image : *modules_) {
        if (target >= image.base && uint64_t(target) < uint64_t(image.base) + image.size) {
            line += " module=" + image.name;
            field(" rva=", target - image.base);
            break;
        }
    }
    // The registers follow the x86 encoding order, so r4 is esp and r5 is ebp.
    const uint32_t registers[8] = {x86.eax, x86.ecx, x86.edx, x86.ebx, x86.esp, x86.ebp, x86.esi, x86.edi};
    for (int i = 0; i < 8; ++i) {
        line += " r" + std::to_string(i) + "=";
        append_hex(line, registers[i]);
    }
    field(" x87_cw=", x86.cw);
    field(" x87_sw=", x86.sw);
    field(" x87_top=", x86.top);
    field(" x87_tag=", x86.tag);
    field(" mxcsr=", x86.mxcsr);
    // These are physical registers, not counted from the top: with x87_top=7, the guest's ST(0)
    // appears as st7.
    for (int i = 0; i < 8; ++i) {
        line += " st" + std::to_string(i) + "=";
        append_hex(line, x86.st[i].sign_exponent);
        line += ':';
        append_hex(line, x86.st[i].significand);
        line += " xmm" + std::to_string(i) + "=";
        for (uint32_t lane : x86.xmm[i]) {
            append_hex(line, lane);
            line += ',';
        }
    }
    field(" flags=", x86_get_eflags(&x86));
    field(" fs=", x86.fs);
    line += " stack=";
    for (uint32_t i = 0; i < 8; ++i) {
        // A bad stack pointer is quite possible here, and a second fault must not replace the one
        // being reported.
        try {
            append_hex(line, memory->load32(x86.esp + 4 * i));
            line += ',';
        } catch (const GuestFault&) {
            line += "<unreadable>";
            break;
        }
    }
    line += " source_bytes=";
    // Reading byte by byte keeps those before an unreadable page in the dump.
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t byte;
        try {
            memory->read(x86.source + i, &byte, 1);
        } catch (const GuestFault&) {
            line += "<unreadable>";
            break;
        }
        append_byte(line, byte);
    }
    throw GuestFault(line, advice);
}

void Control::enable_direct_calls(bool on) {
    // Once an entry below 0x10000000 has been replaced, a request to turn direct calls on has no
    // effect.
    recomp_direct_enabled = on && !direct_calls_replaced.load() ? 1 : 0;
}

bool Control::direct_calls() const {
    return recomp_direct_enabled != 0;
}

void Control::set_host_direct_calls(bool on) {
    host_direct_on.store(on);
}

bool Control::host_direct_calls() {
    return host_direct_on.load(std::memory_order_relaxed);
}

// Gives a function that the caller may invoke without the dispatcher, or nullptr when it must go
// through it. An unknown address is no fault here. Since the caller does not say whether it calls
// or jumps, an entry has to admit both. The cache is asked first, then the hosts and the entries.
NativeFunction Control::direct_target(uint32_t address) {
    constexpr uint8_t both = entry_call | entry_jump;
    if (address != 0) {
        const CacheSet& set = cache_[cache_set(address)];
        for (size_t way = 0; way < dispatch_cache_ways; ++way) {
            if (set.address[way] != address) continue;
            const uint8_t flags = set.flags[way];
            // Import tokens always go through recomp_call, also once the dispatcher has cached them.
            if (flags & cache_host)
                return host_direct_calls() && !(flags & cache_import) ? host_direct : nullptr;
            return (flags & both) == both ? set.target[way].function : nullptr;
        }
    }
    if (is_sentinel(address)) return nullptr;
    if (is_token(address)) {
        if (import_names_->count(address)) return nullptr;
        auto host = hosts_->find(address);
        if (host != hosts_->end()) {
            // No import mark is needed, as import tokens have returned above. The host is cached
            // even while direct host calls are off.
            cache_fill(address, cache_host, {.host = &host->second});
            return host_direct_calls() ? host_direct : nullptr;
        }
    }
    const Entry found = entries_->find(address);
    if ((found.flags & both) != both) return nullptr;
    cache_fill(address, found.flags, {.function = found.function});
    return found.function;
}

} // namespace dravel

extern "C" {

// Uses the thread's current control instead of the CPU pointer it is given, and throws when the
// thread has none.
void recomp_call(X86*, uint32_t target) {
    dravel::calling_control().dispatch(target, dravel::dispatch_call);
}

void recomp_jump(X86*, uint32_t target) {
    dravel::Control& control = dravel::calling_control();
    const dravel::ExceptionHooks& hooks = dravel::exception_hooks;
    // While the hooks report a pending target, the jump goes to intercept in place of the
    // dispatcher. Both hooks must be set, and are tested before pending_target is called.
    if (hooks.pending_target && hooks.intercept && hooks.pending_target() != 0) {
        hooks.intercept(&control.x86, target);
        return;
    }
    control.dispatch(target, dravel::dispatch_jump);
}

dravel::NativeFunction recomp_direct_target(X86* cpu, uint32_t address) {
    return dravel::Control::from(cpu)->direct_target(address);
}
}
