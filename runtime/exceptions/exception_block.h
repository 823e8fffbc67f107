// The Win32 structures of structured exception handling as the game's code reads them in guest
// memory: the registration records it links at FS:[0], and the exception block of one raise or
// unwind, an exception record followed by a processor context. Header only and free of the rest of
// the runtime, so that the fixture game module's handlers read the blocks by the same names.
#pragma once

#include <cstdint>

namespace dravel::seh {

// A registration record on the guest stack: the next registration, then the handler.
inline constexpr uint32_t registration_next = 0;
inline constexpr uint32_t registration_handler = 4;
inline constexpr uint32_t registration_bytes = 8;
// The next link of the last registration.
inline constexpr uint32_t chain_end = 0xFFFFFFFF;
// A walk gives up on a chain this long.
inline constexpr uint32_t chain_link_limit = 4096;

// The exception block: one guest heap allocation per raise or unwind.
inline constexpr uint32_t block_bytes = 796;
inline constexpr uint32_t record_bytes = 80;
inline constexpr uint32_t context_offset = record_bytes;

// The exception record.
inline constexpr uint32_t record_code = 0;
inline constexpr uint32_t record_flags = 4;
inline constexpr uint32_t record_chained = 8;
inline constexpr uint32_t record_address = 12;
inline constexpr uint32_t record_parameter_count = 16;
inline constexpr uint32_t record_parameters = 20;
inline constexpr uint32_t record_parameter_limit = 15;

// Exception flags.
inline constexpr uint32_t flag_noncontinuable = 1;
inline constexpr uint32_t flag_unwinding = 2;
inline constexpr uint32_t flag_exit_unwind = 4;

// The processor context, by offset from its start. Everything not listed stays zero.
inline constexpr uint32_t context_flags = 0;
inline constexpr uint32_t context_seg_fs = 144;
inline constexpr uint32_t context_seg_es = 148;
inline constexpr uint32_t context_seg_ds = 152;
inline constexpr uint32_t context_edi = 156;
inline constexpr uint32_t context_esi = 160;
inline constexpr uint32_t context_ebx = 164;
inline constexpr uint32_t context_edx = 168;
inline constexpr uint32_t context_ecx = 172;
inline constexpr uint32_t context_eax = 176;
inline constexpr uint32_t context_ebp = 180;
inline constexpr uint32_t context_eip = 184;
inline constexpr uint32_t context_seg_cs = 188;
inline constexpr uint32_t context_eflags = 192;
inline constexpr uint32_t context_esp = 196;
inline constexpr uint32_t context_seg_ss = 200;
// i386, control and integer registers.
inline constexpr uint32_t context_flags_value = 0x10003;

// What a handler returns.
inline constexpr uint32_t continue_execution = 0;
inline constexpr uint32_t continue_search = 1;
// What the top-level filter returns to continue at the context.
inline constexpr uint32_t filter_continue_execution = 0xFFFFFFFF;

// Exception codes the runtime raises itself.
inline constexpr uint32_t code_integer_divide = 0xC0000094;
inline constexpr uint32_t code_float_invalid = 0xC0000090;
inline constexpr uint32_t code_unwind = 0xC0000027;

// The exception pointers the top-level filter receives: the record, then the context.
inline constexpr uint32_t pointers_bytes = 8;

} // namespace dravel::seh
