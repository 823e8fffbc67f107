// The game module: the native shared library into which the build tool translated the game's x86
// code. Its entry function hands out a descriptor of its translated functions and its resolution
// table; the runtime checks that it was made for this runtime and for the mapped executable, and
// registers the functions with the dispatcher.
//
// The descriptor, unit and entry records are an interface with code built outside this project:
// their layouts never change. The same holds for the exported runtime interface that the module
// links against (plain unmangled names, resolved against the executable that loads the module):
//
//   guest memory data        g_mem, g_page_access                                  runtime/memory.h
//   dispatch, direct calls   recomp_call, recomp_jump, recomp_direct_target,
//                            recomp_direct_enabled, recomp_transfer_offset         runtime/control.h
//   host-to-guest calls,     recomp_run, recomp_callback_depth, recomp_callback_reset,
//   drivers, transfers,      recomp_guest_setjmp, recomp_guest_longjmp, dravel_drive,
//   guest copies,            dravel_boundary_step, dravel_driver_owner, dravel_finish_call,
//   instruction faults       dravel_defer_transfer, dravel_transfer_pending, dravel_guest_read,
//                            dravel_guest_write, recomp_breakpoint, recomp_int,
//                            recomp_div_error                                      runtime/invoke.h
//   fault hook               dravel_guest_fault_hook                               runtime/fault_handler.h
//   structured exception     recomp_seh_register, recomp_seh_validate_chain, recomp_seh_raise,
//   handling                 recomp_seh_unwind, recomp_seh_intercept, recomp_seh_pending_target,
//                            recomp_seh_frame_leave, recomp_seh_driver_leave,
//                            recomp_seh_driver_records, recomp_seh_callback_leave,
//                            recomp_seh_reset                                      runtime/exceptions/seh.h
//   processor and error      recomp_rdtsc, recomp_cpuid, recomp_in, recomp_out, recomp_cli,
//   exits, constant          recomp_sti, recomp_yield, recomp_unknown_call, recomp_unknown_jump,
//                            recomp_unmodelled, recomp_fpu_error, recomp_alignment_error,
//                            recomp_watch_hit, recomp_resumable_stacks             this header
//   native paths             dravel_native_call, dravel_tile_row_call,
//                            dravel_native_mode, dravel_native_paths               runtime/native_paths.h
//   ground mesh hooks        dravel_ground_row, dravel_ground_skip_build,
//                            dravel_ground_skip_quad, dravel_ground_layers         graphics/ground/
//   x87 and SSE glue,        x87_*, x87f_*, fxam, simd_float, floatx80_default_nan,
//   write tracking           g_dirty, g_dirty_count, g_watch_base, g_watch_len,
//                            recomp_dirty                                          runtime/x87/x87.h
//   animation natives        skelda_natives, skelda_native_count, skelda_native_mode,
//                            skelda_native_report, dravel_skelda_run_original      animation/natives/
//   GPU-skin hand-off        skelda_skin_hook, skelda_skin_take, skelda_skin_forget,
//                            skelda_skin_calls, skelda_skin_template_fn            graphics/skin/
//                            skelda_skin_build, skelda_skin_template               animation/skin/
//
// main, run_guest and the program's other symbols are exported too but are not part of the
// interface.
#pragma once

#include "runtime/cpu/x86.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dravel {

class Control;
struct ResolutionTable;

// The only interface version this runtime accepts.
inline constexpr uint32_t game_module_version = 1;
// The name of the module's entry function: DravelGameModule* (void).
inline constexpr const char* game_module_entry_symbol = "dravel_game_module";

struct GameModuleEntry {
    uint32_t address; // guest address of the translated function's first instruction
    uint32_t padding;
    void (*fn)(X86*);
};

struct GameModuleUnit {
    const GameModuleEntry* entries;
    const uint32_t* entry_count;
    const char* name;
};

struct DravelGameModule {
    uint32_t version;
    uint32_t qa;
    const char* exe_sha256; // lower-case hex digest of the executable the module was made from
    uint32_t unit_count;
    uint32_t padding;
    const GameModuleUnit* units;
    const ResolutionTable* resolution_table;
};

static_assert(sizeof(void*) == 8, "the game module interface is that of a 64-bit host");
static_assert(sizeof(GameModuleEntry) == 16 && offsetof(GameModuleEntry, address) == 0 &&
              offsetof(GameModuleEntry, fn) == 8);
static_assert(sizeof(GameModuleUnit) == 24 && offsetof(GameModuleUnit, entries) == 0 &&
              offsetof(GameModuleUnit, entry_count) == 8 && offsetof(GameModuleUnit, name) == 16);
static_assert(offsetof(DravelGameModule, version) == 0 && offsetof(DravelGameModule, qa) == 4 &&
              offsetof(DravelGameModule, exe_sha256) == 8 && offsetof(DravelGameModule, unit_count) == 16 &&
              offsetof(DravelGameModule, units) == 24 && offsetof(DravelGameModule, resolution_table) == 32 &&
              sizeof(DravelGameModule) == 40);

using GameModuleEntryFunction = const DravelGameModule* (*)();

// Opens the module and checks it; an empty expected digest skips the executable check. Failures are
// std::runtime_error with the text the run ends with. The library is never closed.
const DravelGameModule* load_game_module(const std::string& path, const std::string& expected_sha256);

// Checks the file at `file` (named `path` to the user) by its headers before the dynamic loader
// maps it: a file of another kind, for another system or processor, or cut short is refused with a
// std::runtime_error in plain words. A file that cannot be opened or read is left to the loader.
void check_module_file(const std::string& file, const std::string& path);

// Registers every translated function of every unit, in order, as a call and a jump target.
void register_generated(Control& control, const DravelGameModule& module);

// One row of the processor identification answers: {leaf, eax, ebx, ecx, edx}.
struct CpuidRow {
    uint32_t leaf, eax, ebx, ecx, edx;
};
inline constexpr size_t cpuid_row_count = 48;
extern const std::array<CpuidRow, cpuid_row_count> cpuid_table;

// The row of a leaf; all zero (leaf included) for one the table does not hold.
CpuidRow cpuid_lookup(uint32_t leaf);

} // namespace dravel

extern "C" {
void recomp_rdtsc(X86* cpu);
void recomp_cpuid(X86* cpu);
[[noreturn]] void recomp_in(X86* cpu);
[[noreturn]] void recomp_out(X86* cpu);
[[noreturn]] void recomp_cli(X86* cpu);
[[noreturn]] void recomp_sti(X86* cpu);
void recomp_yield(X86* cpu);
[[noreturn]] void recomp_unknown_call(X86* cpu, uint32_t target);
[[noreturn]] void recomp_unknown_jump(X86* cpu, uint32_t target);
[[noreturn]] void recomp_unmodelled(X86* cpu, uint32_t address);
uint32_t recomp_fpu_error(X86* cpu);
[[noreturn]] void recomp_alignment_error(X86* cpu, uint32_t address);
[[noreturn]] void recomp_watch_hit(X86* cpu, uint32_t, uint32_t, uint32_t);
extern const uint32_t recomp_resumable_stacks;
}
