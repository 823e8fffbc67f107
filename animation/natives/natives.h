// The natives of the animation library: host bodies for fourteen of its hot functions, installed in
// place of their translations only where the guest code is the build the bodies were written for.
// A wrapper runs a body only while the x87 unit is in its default state and leaves every call the
// body cannot reproduce to the translated function; the verify mode runs every call both ways and
// compares the stores and registers.
//
// The exported names are part of the interface with the game module and stay unmangled.
#pragma once

#include "animation/natives/skelda_layout.h"
#include "runtime/cpu/x86.h"

#include <atomic>
#include <cstdint>

namespace dravel {

class Control;

using SkeldaFunction = void (*)(X86*);
// A body: 1 done, 0 declined, -1 abandoned (its journaled stores taken back).
using SkeldaBody = int (*)(X86*);

// A region list: pairs of guest address and length, ended by a single 0 address.
struct CodeRegion {
    uint32_t address;
    uint32_t length;
};

struct SkeldaNative {
    uint32_t address;
    const CodeRegion* regions;
    uint32_t expected; // FNV-1a 32 of the regions' bytes in the supported build
    SkeldaFunction wrapper;
    SkeldaFunction* original;
};

// Counters of one row in verify mode. Helper CPUs run natives at the same time, so each counter is
// a relaxed atomic.
struct NativeStats {
    const char* name;
    std::atomic<uint64_t> calls, declined, resumed, abandoned, writes, bad_writes, bad_registers;
};

// One store a body made in verify mode.
struct LoggedWrite {
    uint32_t address;
    uint32_t old_value;
    uint32_t new_value;
    uint32_t sequence;
    uint8_t size;     // 4 or 1
    uint8_t compared; // 1: the body's own result; 0: a restore or a scratch store
};

// The write log of one host thread.
struct WriteLog {
    LoggedWrite* entries;
    uint32_t count;
    uint32_t capacity;
    uint32_t run_translated;
};

inline constexpr uint32_t native_off = 0;
inline constexpr uint32_t native_on = 1;
inline constexpr uint32_t native_verify = 2;

// Sorts the log by address, then sequence number.
struct ByAddress {
    bool operator()(const LoggedWrite& a, const LoggedWrite& b) const {
        return a.address != b.address ? a.address < b.address : a.sequence < b.sequence;
    }
};
inline constexpr ByAddress by_address{};

extern thread_local WriteLog t_log;

// Checks and installs the rows; reads DRAVEL_SKELDA_NATIVE. Prints its summary line.
void install_skelda_natives(Control& control);

// The verify-mode path of every wrapper.
void verify(X86* x, SkeldaBody body, SkeldaFunction translated, uint32_t row);

// Appends one store to this thread's log; bodies call it before each guest store in verify mode.
void log_write(uint32_t address, uint32_t value, uint32_t size, bool compared);

// True while the x87 unit is as the bodies need it: every exception masked, 53-bit precision, round
// to nearest, the precision flag set, nothing pending and every register empty.
inline bool x87_default_state(const X86* x) {
    return (x->cw & 0x0F3F) == 0x023F && (x->sw & 0x20) && x->pending == 0 && x->tag == 0xFFFF;
}

// The release's expected region values, one per row (generated from the release data).
extern const uint32_t skelda_native_digests[skelda::native_count];

} // namespace dravel

extern "C" {
extern dravel::SkeldaNative skelda_natives[dravel::skelda::native_count];
extern const uint32_t skelda_native_count;
extern uint32_t skelda_native_mode;
extern dravel::NativeStats g_stats[dravel::skelda::native_count];
// Runs the guest call prepared in the CPU state (eip the callee, the return address at esp); false
// when a nonlocal transfer left it.
bool dravel_skelda_run_original(X86* x);
// Prints the verify statistics, one line per row; nothing outside verify mode.
void skelda_native_report();
}
