// Guest memory for the glue's loads and stores, and the write tracking that every store reports to.
#include "runtime/cpu/invoke.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/memory/memory.h"
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

#include <algorithm>
#include <string>

extern "C" {

uint32_t g_watch_base = 0;
uint32_t g_watch_len = 0;
uint32_t g_dirty_count = 0;
dravel::DirtyTracker g_dirty[dravel::dirty_tracker_count] = {};

void recomp_dirty(uint32_t address, uint32_t length) {
    const uint64_t start = address, end = start + length;
    // The module sets the count; the array has four trackers whatever it says.
    const uint32_t count = std::min(g_dirty_count, dravel::dirty_tracker_count);
    for (uint32_t i = 0; i < count; ++i) {
        dravel::DirtyTracker& tracker = g_dirty[i];
        const uint64_t base = tracker.base, limit = base + tracker.size;
        if (start >= limit || end <= base) continue;
        if (address < tracker.low) tracker.low = address;
        // A store that ends at the top of the address space ends at its last byte.
        const uint32_t high = uint32_t(std::min<uint64_t>(end, 0xFFFFFFFFu));
        if (high > tracker.high) tracker.high = high;
    }
}
}

namespace dravel::x87 {

namespace {

bool direct(uint32_t address, uint32_t length, uint8_t access) {
    if (address < guest_lowest_address || uint64_t(address) + length > guest_space_size) return false;
    for (uint32_t page : {address >> guest_page_shift, (address + length - 1) >> guest_page_shift}) {
        const uint8_t bits = g_page_access[page];
        if (!(bits & page_committed) || (bits & access) != access) return false;
    }
    return true;
}

} // namespace

void read_guest(uint32_t address, void* destination, uint32_t length) {
    if (direct(address, length, page_read))
        std::memcpy(destination, g_mem + address, length);
    else
        dravel_guest_read(address, destination, length);
}

void write_guest(X86* x, uint32_t address, const void* source, uint32_t length) {
    if (direct(address, length, page_write))
        std::memcpy(g_mem + address, source, length);
    else
        dravel_guest_write(address, source, length);
    if (g_watch_len) {
        const uint64_t start = address, watch = g_watch_base;
        if (start < watch + g_watch_len && watch < start + length) recomp_watch_hit(x, address, length, 0);
    }
    if (g_dirty_count) recomp_dirty(address, length);
}

void contract_violation(const char* entry, uint32_t value) {
    throw GuestFault(std::string(entry) + ": operation or width " + std::to_string(value) +
                     " is outside the contract with the game module");
}

} // namespace dravel::x87
