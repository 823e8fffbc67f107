// Native paths: two hot routines of the game's executable that the game module calls through the
// runtime instead of running their translations. Each path is switched by an environment variable:
// off (the translation runs), on (the native implementation runs), or verify, in which on every
// interval-th call the translated routine runs in a forked copy of the process from the same state
// while the native implementation runs here; registers, x87 state and guest pages are compared, the
// differences printed to standard error, and the game carries on with the native result.
#pragma once

#include "runtime/cpu/x86.h"

#include <cstdint>
#include <cstdio>

namespace dravel {

class Control;

// Performs the routine on the guest state, its return included: positive when it completed the
// call, 0 when it declines (the translated routine must run), negative when a nonlocal transfer left
// the call.
using NativeImplementation = int (*)(X86*);
// Prints the game module's own statistics of a path to the stream it is given.
using PathReporter = void (*)(FILE*);

inline constexpr uint32_t native_off = 0;
inline constexpr uint32_t native_on = 1;
inline constexpr uint32_t native_verify = 2;

struct NativePath {
    uint32_t address;    // the routine's guest address
    const char* name;    // its environment variable, also the prefix of its lines
    uint32_t mode;       // native_off, native_on or native_verify
    uint32_t interval;   // in verify mode every interval-th call is verified
    uint64_t calls;      // calls seen in verify mode
    uint8_t initialised; // the environment has been read
    uint64_t runs;       // verified calls that reached the native implementation
    uint64_t identical;  // verified calls without any difference
    uint64_t page_mismatch;
    uint64_t register_mismatch;
    uint64_t failed;   // verified calls that were not compared
    uint64_t declined; // verified calls the native implementation declined
    PathReporter reporter;
};

inline constexpr uint32_t native_path_count = 2;
inline constexpr uint32_t tile_row_path = 0;
inline constexpr uint32_t sprite_add_path = 1;

// The table of the process; modes are read on first use of each row and never change afterwards.
extern NativePath g_native[native_path_count];

// What a path's environment value asks for.
struct NativeSetting {
    uint32_t mode = native_on;
    uint32_t interval = 1;
    bool understood = true;
};
// Unset or empty: on; "0" off; "1" on; anything beginning with "verify" verifies, "verify:N" every
// N-th call (N below 2 gives every call); anything else is not understood and leaves the path on.
NativeSetting parse_native_setting(const char* value);

// The row, after reading its environment variable on first use (which prints the path's mode, and a
// line for a value it does not understand, to standard error). Index below native_path_count.
NativePath& native_of(uint32_t index);

// Runs one call of the routine, whose return address the guest caller has already pushed at esp:
// the translated routine, the native implementation, or both in verify mode. False when a nonlocal
// transfer left the call. A null implementation runs the translation.
bool run_native(Control& control, uint32_t index, NativeImplementation native);

// One call by the native implementation alone; when it declines, the translated routine runs
// instead. False when a nonlocal transfer left the call.
bool run_native_alone(Control& control, const NativePath& path, NativeImplementation native);

// The verify turn of run_native: the translated routine in a forked child, the native one here, and
// the comparison and its report.
bool verify_native_call(Control& control, NativePath& path, NativeImplementation native);

} // namespace dravel

// What the game module calls.
extern "C" {
// 0 when the path is off (the module then runs its own translation of the routine); otherwise runs
// the call through run_native and returns 1.
uint32_t dravel_native_call(X86* cpu, uint32_t index, dravel::NativeImplementation native);
// dravel_native_call for the tile row path.
uint32_t dravel_tile_row_call(X86* cpu, dravel::NativeImplementation native);
// The path's mode: 0 off, 1 on, 2 verify.
uint32_t dravel_native_mode(uint32_t index);
// Keeps the reporter of a path; indices past the table are ignored.
void dravel_native_paths(uint32_t index, dravel::PathReporter reporter);
}
