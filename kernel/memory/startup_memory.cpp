// Heaps and heap blocks, the C runtime allocators, critical sections, InterlockedExchange and
// thread- and fibre-local storage.
#include "kernel/core/startup.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <algorithm>
#include <vector>

namespace dravel {

namespace {

constexpr uint32_t heap_zero_memory = 0x8;
constexpr uint32_t critical_section_bytes = 24;

bool served_allocation_flags(uint32_t flags) {
    return flags == 0 || flags == heap_zero_memory;
}

} // namespace

// Every Win32 heap and the C runtime heap are tags on the one guest heap, whose blocks come
// zero-filled, so HEAP_ZERO_MEMORY needs nothing further.
uint32_t Startup::allocate(uint32_t heap, uint32_t flags, uint32_t size) {
    if (!served_allocation_flags(flags)) throw GuestFault("unobserved heap allocation flags");
    if (heap != 0) {
        auto found = heaps.find(heap);
        if (found == heaps.end()) return error(error_invalid_handle, 0);
        // The maximum limits each request; it is not a running total.
        if (found->second != 0 && found->second < size) return error(error_not_enough_memory, 0);
    }
    uint32_t address = control->heap->allocate_small(size ? size : 1);
    heap_blocks[address] = Block{heap, size};
    return address;
}

bool Startup::release(uint32_t heap, uint32_t address) {
    if (address == 0) return true;
    auto found = heap_blocks.find(address);
    if (found == heap_blocks.end() || found->second.heap != heap) {
        error(error_invalid_handle, 0);
        return false;
    }
    control->heap->free(address);
    heap_blocks.erase(found);
    return true;
}

uint32_t Startup::heap_create(const GuestArguments& args) {
    uint32_t options = args.u32(0), initial = args.u32(1), maximum = args.u32(2);
    if (options != 0 || (maximum != 0 && maximum < initial))
        throw GuestFault("unobserved HeapCreate configuration");
    uint32_t handle = new_handle();
    heaps[handle] = maximum;
    return handle;
}

uint32_t Startup::heap_alloc(const GuestArguments& args) {
    uint32_t heap = args.u32(0);
    // Heap 0 is the C runtime's, which is no Win32 heap.
    if (!heaps.count(heap)) return error(error_invalid_handle, 0);
    return allocate(heap, args.u32(1), args.u32(2));
}

uint32_t Startup::heap_free(const GuestArguments& args) {
    uint32_t heap = args.u32(0);
    if (args.u32(1) != 0) throw GuestFault("unobserved HeapFree flags");
    if (!heaps.count(heap)) return error(error_invalid_handle, 0);
    return release(heap, args.pointer(2)) ? 1 : 0;
}

uint32_t Startup::heap_size(const GuestArguments& args) {
    uint32_t heap = args.u32(0);
    auto block = heap_blocks.find(args.pointer(2));
    if (!heaps.count(heap) || block == heap_blocks.end() || block->second.heap != heap)
        return error(error_invalid_handle, 0xFFFFFFFF);
    return block->second.size;
}

uint32_t Startup::heap_realloc(const GuestArguments& args) {
    uint32_t heap = args.u32(0), flags = args.u32(1), old = args.pointer(2), size = args.u32(3);
    auto block = heap_blocks.find(old);
    if (!heaps.count(heap) || block == heap_blocks.end() || block->second.heap != heap)
        return error(error_invalid_handle, 0);
    if (!served_allocation_flags(flags)) throw GuestFault("unobserved HeapReAlloc flags");
    uint32_t old_size = block->second.size;
    uint32_t moved = allocate(heap, flags, size);
    // A failed request leaves the old block as it was.
    if (moved == 0) return 0;
    uint32_t kept = std::min(size, old_size);
    std::vector<uint8_t> bytes(kept);
    memory().read(old, bytes.data(), kept);
    memory().write(moved, bytes.data(), kept);
    release(heap, old);
    return moved;
}

uint32_t Startup::crt_new(const GuestArguments& args) {
    return allocate(0, 0, args.u32(0));
}

uint32_t Startup::crt_delete(const GuestArguments& args) {
    if (!release(0, args.pointer(0))) throw GuestFault("invalid CRT delete");
    return 0;
}

// The host record is the truth; the guest structure mirrors it for code that peeks at its fields.
void Startup::publish_critical(uint32_t address, const Critical& critical) {
    const uint32_t fields[6] = {0, critical.count - 1, critical.count, critical.owner,
                                0, critical.spin_count};
    memory().write(address, fields, sizeof fields);
}

uint32_t Startup::initialize_critical(uint32_t address, uint32_t spin_count) {
    memory().check(address, critical_section_bytes, page_write);
    if (criticals.count(address)) throw GuestFault("critical section already initialized");
    Critical critical{0, 0, spin_count};
    criticals[address] = critical;
    publish_critical(address, critical);
    return 1;
}

uint32_t Startup::enter_critical(const GuestArguments& args) {
    uint32_t address = args.pointer(0);
    if (!criticals.count(address)) throw GuestFault("uninitialized critical section");
    uint32_t id = thread_id();
    // A section that another thread deletes meanwhile ends the wait as well.
    auto free_for_caller = [&] {
        auto found = criticals.find(address);
        return found == criticals.end() || found->second.count == 0 || found->second.owner == id;
    };
    if (!free_for_caller()) {
        // Without another guest thread nobody could ever leave it.
        if (threads.empty()) throw GuestFault("contended startup critical section");
        wait_for(free_for_caller, 0xFFFFFFFF);
    }
    // Looked up again: the table may have changed while the run lock was given up.
    auto found = criticals.find(address);
    if (found == criticals.end()) throw GuestFault("uninitialized critical section");
    Critical& critical = found->second;
    critical.owner = id;
    critical.count += 1;
    publish_critical(address, critical);
    return 0;
}

uint32_t Startup::leave_critical(const GuestArguments& args) {
    uint32_t address = args.pointer(0);
    auto found = criticals.find(address);
    if (found == criticals.end()) throw GuestFault("uninitialized critical section");
    Critical& critical = found->second;
    if (critical.count == 0 || critical.owner != thread_id())
        throw GuestFault("foreign critical section leave");
    critical.count -= 1;
    if (critical.count == 0) {
        critical.owner = 0;
        control->shared().scheduler.changed();
    }
    publish_critical(address, critical);
    return 0;
}

// Only one guest thread runs at a time, so the exchange needs no lock of its own.
uint32_t Startup::interlocked_exchange(const GuestArguments& args) {
    uint32_t target = args.pointer(0);
    uint32_t previous = memory().load32(target);
    memory().store32(target, args.u32(1));
    return previous;
}

uint32_t Startup::tls_alloc(const GuestArguments&) {
    if (tls_count >= tls_slot_count) return error(error_no_more_items, 0xFFFFFFFF);
    return tls_count++;
}

uint32_t Startup::tls_set_value(const GuestArguments& args) {
    uint32_t index = args.u32(0);
    if (index >= tls_count) return error(error_invalid_parameter, 0);
    memory().store32(teb() + teb_tls_slots + 4 * index, args.u32(1));
    return 1;
}

uint32_t Startup::tls_get_value(const GuestArguments& args) {
    uint32_t index = args.u32(0);
    if (index >= tls_count) return error(error_invalid_parameter, 0);
    // A stored 0 and a failure look alike; the cleared last error tells them apart.
    error(0, 0);
    return memory().load32(teb() + teb_tls_slots + 4 * index);
}

// One fibre per thread: the values are keyed by the calling thread's block. The callbacks are
// recorded and never called.
uint32_t Startup::fls_alloc(const GuestArguments& args) {
    if (fls_callbacks.size() >= fls_index_count) return error(error_no_more_items, 0xFFFFFFFF);
    fls_callbacks.push_back(args.pointer(0));
    return uint32_t(fls_callbacks.size() - 1);
}

uint32_t Startup::fls_get_value(const GuestArguments& args) {
    uint32_t index = args.u32(0);
    if (index >= fls_callbacks.size()) return error(error_invalid_parameter, 0);
    error(0, 0);
    auto found = fls_values.find({teb(), index});
    return found == fls_values.end() ? 0 : found->second;
}

uint32_t Startup::fls_set_value(const GuestArguments& args) {
    uint32_t index = args.u32(0);
    if (index >= fls_callbacks.size()) return error(error_invalid_parameter, 0);
    fls_values[{teb(), index}] = args.u32(1);
    return 1;
}

} // namespace dravel
