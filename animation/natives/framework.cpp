// The natives table, its installer, the wrappers and the verify mode.
#include "animation/bodies/bodies.h"
#include "animation/natives/natives.h"
#include "animation/skin/skin_hooks.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravel {

namespace {

using namespace skelda;

// The region lists, each ended by a 0 address.
struct RegionList {
    // The extra slot holds the ending 0 address even for a row that uses all eight regions, as row
    // 12 does.
    CodeRegion regions[max_regions + 1];
};
// Built at compile time with static storage, so the pointers that skelda_natives keeps into it
// stay valid for the whole run.
constexpr auto region_lists = [] {
    std::array<RegionList, native_count> lists{};
    for (uint32_t row = 0; row < native_count; ++row) {
        for (uint32_t i = 0; i < rows[row].region_count; ++i)
            lists[row].regions[i] = {rows[row].regions[i].address, rows[row].regions[i].length};
        lists[row].regions[rows[row].region_count] = {0, 0};
    }
    return lists;
}();

// Indexed by row number, so the order must match skelda::rows, which is not address order:
// 1001e660 is row 12 and 100022b0 is row 13.
constexpr SkeldaBody row_bodies[native_count] = {
    bodies::implementation_1001df00, bodies::implementation_1001e490, bodies::implementation_10021540,
    bodies::implementation_10021460, bodies::implementation_100214d0, bodies::implementation_10009d30,
    bodies::implementation_10009ad0, bodies::implementation_10021250, bodies::implementation_100435a0,
    bodies::implementation_10043570, bodies::implementation_10020990, bodies::implementation_10020e10,
    bodies::implementation_1001e660, bodies::implementation_100022b0,
};

// Filled through SkeldaNative::original at installation with what replace_entry returns; the
// wrappers and verify call the translated functions through it.
SkeldaFunction original_slots[native_count] = {};

// The wrapper of one row: the body while the x87 unit is in its default state, the translated
// function for everything the body leaves.
template <uint32_t row> void wrapper(X86* x) {
    constexpr SkeldaBody body = row_bodies[row];
    if (skelda_native_mode != native_on) return verify(x, body, original_slots[row], row);
    if (x87_default_state(x)) {
        const int result = body(x);
        // Rows 0 to 9 take any nonzero result as done, rows 10 to 13 only a positive one. So -1
        // from row 12 falls through to the translated function, and 0 does so in every row.
        if (row < 10 ? result != 0 : result > 0) return;
    }
    // Runs on the state the body left, with nothing restored here, so a body that returns 0 must
    // leave registers and memory in a form the translated function can go on from.
    original_slots[row](x);
}

void native_1001df00(X86* x) {
    wrapper<0>(x);
}
void native_1001e490(X86* x) {
    wrapper<1>(x);
}
// The template argument is the row in skelda::rows, not the position in this list; a wrong number
// would pair this entry with another row's body and original.
void native_1001e660(X86* x) {
    wrapper<12>(x);
}
void native_10021540(X86* x) {
    wrapper<2>(x);
}
void native_10021460(X86* x) {
    wrapper<3>(x);
}
void native_100214d0(X86* x) {
    wrapper<4>(x);
}
void native_10009d30(X86* x) {
    wrapper<5>(x);
}
void native_10009ad0(X86* x) {
    wrapper<6>(x);
}
void native_10021250(X86* x) {
    wrapper<7>(x);
}
void native_100435a0(X86* x) {
    wrapper<8>(x);
}
void native_10043570(X86* x) {
    wrapper<9>(x);
}
void native_10020990(X86* x) {
    wrapper<10>(x);
}
void native_10020e10(X86* x) {
    wrapper<11>(x);
}
void native_100022b0(X86* x) {
    wrapper<13>(x);
}

// Same row order as row_bodies; DRAVEL_ROW picks the entry by index.
constexpr SkeldaFunction row_wrappers[native_count] = {
    native_1001df00, native_1001e490, native_10021540, native_10021460, native_100214d0,
    native_10009d30, native_10009ad0, native_10021250, native_100435a0, native_10043570,
    native_10020990, native_10020e10, native_1001e660, native_100022b0,
};

constexpr const char* row_names[native_count] = {
    "1001df00", "1001e490", "10021540", "10021460", "100214d0", "10009d30", "10009ad0",
    "10021250", "100435a0", "10043570", "10020990", "10020e10", "1001e660", "100022b0",
};

// Shared by all rows and host threads; it only paces the periodic report.
std::atomic<uint64_t> verify_calls{0};
// Mismatch lines printed per row, writes and registers apart.
std::atomic<uint32_t> printed_writes[native_count] = {};
std::atomic<uint32_t> printed_registers[native_count] = {};
constexpr uint32_t printed_limit = 8;

// fetch_add returns the count before the increment, so the first eight callers see 0 to 7 and
// print, and the ninth sees 8 and stays silent.
bool may_print(std::atomic<uint32_t>& printed) {
    return printed.fetch_add(1, std::memory_order_relaxed) < printed_limit;
}

// Each counter is read on its own, so a report made while other threads verify is not one
// consistent snapshot.
uint64_t get(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// A one-byte value comes back zero-extended; any other size reads four bytes, by memcpy so that
// the address need not be aligned.
uint32_t guest_value(uint32_t address, uint32_t size) {
    if (size == 1) return g_mem[address];
    uint32_t value;
    std::memcpy(&value, g_mem + address, 4);
    return value;
}

void put_back(const LoggedWrite& entry) {
    if (entry.size == 1)
        g_mem[entry.address] = uint8_t(entry.old_value);
    else
        std::memcpy(g_mem + entry.address, &entry.old_value, 4);
}

// Nine words without padding, so memcmp can compare two of them whole. The order set by
// registers_of is also the order the mismatch line prints.
struct Nine {
    uint32_t value[9];
};

Nine registers_of(const X86& x) {
    return {{x.eax, x.ecx, x.edx, x.ebx, x.esp, x.ebp, x.esi, x.edi, x.eip}};
}

// The row's hash over its regions; false when one cannot be read.
bool hash_row(Control& control, uint32_t row, uint32_t& value) {
    // One hash runs on through all regions, so their order in the row matters as much as their
    // bytes. After a false return the value is only partial.
    value = fnv1a_basis;
    for (const CodeRegion* region = skelda_natives[row].regions; region->address; ++region) {
        std::vector<uint8_t> bytes(region->length, 0);
        try {
            // Must come before the memcpy, which reads guest memory directly; an unreadable region
            // then only keeps its row from being installed.
            control.memory->check_slow(region->address, region->length, 1);
        } catch (const GuestFault&) {
            return false;
        }
        std::memcpy(bytes.data(), g_mem + region->address, region->length);
        value = fnv1a(value, bytes.data(), region->length);
    }
    return true;
}

} // namespace

thread_local WriteLog t_log = {};

// The old value is read from guest memory here, so a call made after the store would log the new
// value and the store could not be undone. For size 1 the value must be within 0 to 255, since
// verify compares it with a zero-extended byte.
void log_write(uint32_t address, uint32_t value, uint32_t size, bool compared) {
    WriteLog& log = t_log;
    // Capacity goes from 0 to 4096, then 8192 and so on. Growing can move the array, so no pointer
    // into it may be held across a call that logs.
    if (log.count == log.capacity) {
        const uint32_t capacity = log.capacity ? 2 * log.capacity : 4096;
        void* grown = std::realloc(log.entries, sizeof(LoggedWrite) * capacity);
        if (!grown) std::abort();
        log.entries = static_cast<LoggedWrite*>(grown);
        log.capacity = capacity;
    }
    log.entries[log.count] = {address,       guest_value(address, size), value, log.count,
                              uint8_t(size), uint8_t(compared ? 1 : 0)};
    ++log.count;
}

// Runs the body, takes its stores and registers back, then runs the translated function from the
// same start and compares. The translated function's results are the ones that stay.
void verify(X86* x, SkeldaBody body, SkeldaFunction translated, uint32_t row) {
    WriteLog& log = t_log;
    // The run started below enters the guest function again and so arrives here through the
    // wrapper. The flag sends that one entry straight to the translated function; it is cleared
    // first so that natives called from inside are verified themselves.
    if (log.run_translated) {
        log.run_translated = 0;
        return translated(x);
    }
    if ((verify_calls.fetch_add(1, std::memory_order_relaxed) + 1) % 16384 == 0) skelda_native_report();
    NativeStats& stats = g_stats[row];
    bump(stats.calls);
    if (!x87_default_state(x)) {
        bump(stats.declined);
        return translated(x);
    }
    const X86 saved = *x;
    // Entries below the mark belong to an outer verify on this thread and must stay untouched.
    const uint32_t mark = log.count;
    const int result = body(x);
    const Nine native = registers_of(*x);
    // Newest first: if a word went 1, 2, 3, the logged old values are 1 and 2, and only undoing in
    // reverse ends at 1.
    for (uint32_t i = log.count; i > mark; --i)
        put_back(log.entries[i - 1]);
    *x = saved;
    if (result == 0) bump(stats.resumed);
    if (result < 0) bump(stats.abandoned);

    log.run_translated = 1;
    const bool returned = dravel_skelda_run_original(x);
    // A nonlocal transfer out of the translated function may leave the flag set.
    log.run_translated = 0;
    // Without a normal return, or with an abandoned body, there is nothing to compare. A result of
    // 0 goes on, and its logged stores are still checked.
    if (!returned || result < 0) {
        log.count = mark;
        return;
    }
    // Taken only now, because nested calls may have moved the array.
    LoggedWrite* first = log.entries + mark;
    LoggedWrite* last = log.entries + log.count;
    // Within one address the sequence number keeps store order, so the last entry of a group holds
    // the final value.
    std::sort(first, last, by_address);
    for (LoggedWrite* entry = first; entry != last; ++entry) {
        if (!entry->compared) continue;
        const LoggedWrite* next = entry + 1;
        // Only the last of a run of compared stores counts: for 5 then 7 at one address, just 7 is
        // checked. A following restore or scratch store does not hide the entry before it.
        if (next != last && next->address == entry->address && next->compared) continue;
        bump(stats.writes);
        const uint32_t generated = guest_value(entry->address, entry->size);
        if (generated != entry->new_value) {
            bump(stats.bad_writes);
            if (may_print(printed_writes[row]))
                std::fprintf(stderr, "SKELDA_NATIVE_MISMATCH %s write %08x native=%08x generated=%08x\n",
                             stats.name, entry->address, entry->new_value, generated);
        }
    }
    log.count = mark;
    // A body that declined did not finish the call, so its registers are not expected to match.
    if (result == 0) return;
    const Nine generated = registers_of(*x);
    if (std::memcmp(&native, &generated, sizeof native) != 0) {
        bump(stats.bad_registers);
        if (may_print(printed_registers[row])) {
            const uint32_t* n = native.value;
            const uint32_t* g = generated.value;
            std::fprintf(
                stderr,
                "SKELDA_NATIVE_MISMATCH %s registers native eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x "
                "ebp=%08x esi=%08x edi=%08x eip=%08x generated eax=%08x ecx=%08x edx=%08x ebx=%08x "
                "esp=%08x ebp=%08x esi=%08x edi=%08x eip=%08x\n",
                stats.name, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], g[0], g[1], g[2], g[3],
                g[4], g[5], g[6], g[7], g[8]);
        }
    }
}

// Only "0" turns the natives off and only "verify" selects verification; an unset variable or any
// other text means on.
void install_skelda_natives(Control& control) {
    const char* setting = std::getenv("DRAVEL_SKELDA_NATIVE");
    if (setting && std::strcmp(setting, "0") == 0) return;
    const uint32_t mode = setting && std::strcmp(setting, "verify") == 0 ? native_verify : native_on;
    // Set before any entry is replaced, because the wrappers choose their path by it and would
    // take native_off for verification.
    skelda_native_mode = mode;
    skelda_skin_template_fn = skelda_skin_template;
    uint32_t installed = 0;
    for (uint32_t row = 0; row < skelda_native_count; ++row) {
        SkeldaNative& native = skelda_natives[row];
        uint32_t value = 0;
        // A row whose code differs or cannot be read keeps its translated function, while the
        // other rows are still installed.
        if (!native.wrapper || !hash_row(control, row, value) || value != native.expected) continue;
        *native.original = control.replace_entry(native.address, native.wrapper);
        ++installed;
    }
    std::fprintf(stderr, "SKELDA_NATIVE installed=%u of %u%s\n", installed, skelda_native_count,
                 mode == native_verify ? " (verifying every call)" : "");
    // Covers the calls made since the last periodic report.
    if (mode == native_verify) std::atexit(skelda_native_report);
}

} // namespace dravel

using namespace dravel;

extern "C" {

SkeldaNative skelda_natives[skelda::native_count] = {
#define DRAVEL_ROW(n)                                                                                        \
    {                                                                                                        \
        skelda::rows[n].address, region_lists[n].regions, skelda_native_digests[n], row_wrappers[n],         \
            &original_slots[n]                                                                               \
    }
    DRAVEL_ROW(0),  DRAVEL_ROW(1),  DRAVEL_ROW(2),  DRAVEL_ROW(3),  DRAVEL_ROW(4),
    DRAVEL_ROW(5),  DRAVEL_ROW(6),  DRAVEL_ROW(7),  DRAVEL_ROW(8),  DRAVEL_ROW(9),
    DRAVEL_ROW(10), DRAVEL_ROW(11), DRAVEL_ROW(12), DRAVEL_ROW(13),
#undef DRAVEL_ROW
};
const uint32_t skelda_native_count = skelda::native_count;
uint32_t skelda_native_mode = native_off;

NativeStats g_stats[skelda::native_count] = {
#define DRAVEL_STATS(n)                                                                                      \
    {                                                                                                        \
        row_names[n], {}, {}, {}, {}, {}, {}, {}                                                             \
    }
    DRAVEL_STATS(0),  DRAVEL_STATS(1),  DRAVEL_STATS(2),  DRAVEL_STATS(3),  DRAVEL_STATS(4),
    DRAVEL_STATS(5),  DRAVEL_STATS(6),  DRAVEL_STATS(7),  DRAVEL_STATS(8),  DRAVEL_STATS(9),
    DRAVEL_STATS(10), DRAVEL_STATS(11), DRAVEL_STATS(12), DRAVEL_STATS(13),
#undef DRAVEL_STATS
};

// Starts at the guest eip, so verify must restore the saved state before calling it.
bool dravel_skelda_run_original(X86* x) {
    return Control::from(x)->run_call();
}

void skelda_native_report() {
    if (skelda_native_mode != native_verify) return;
    for (const NativeStats& stats : g_stats)
        std::fprintf(
            stderr,
            "SKELDA_NATIVE_VERIFY %s calls=%" PRIu64 " declined=%" PRIu64 " resumed=%" PRIu64
            " abandoned=%" PRIu64 " writes=%" PRIu64 " bad_writes=%" PRIu64 " bad_registers=%" PRIu64 "\n",
            stats.name, get(stats.calls), get(stats.declined), get(stats.resumed), get(stats.abandoned),
            get(stats.writes), get(stats.bad_writes), get(stats.bad_registers));
}
}
