// The game module's resolution table in use, and the writers that put the screen size, the frame
// rate and the options into the guest cells and code bytes that the table names.
#pragma once

#include "runtime/images/resolution_table.h"
#include "runtime/settings/settings_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravel {

class Memory;

// The widest cell the value function's 64-bit result can fill.
inline constexpr uint32_t max_resolution_cell_length = 8;

// Installs the table for the rest of the process (null installs none). The table comes from outside
// the runtime, so it is checked first: a cell longer than 8 bytes, or a null where an array, a name,
// the bytes of a patch or the value function must be, is refused with a GuestFault naming it, and the
// table in use stays as it was.
void use_resolution_table(const ResolutionTable* table);

// Writes the cells (HD-only cells only in HD mode; skipped: length 0) with the low bytes of the value
// function's result, least significant first, directly into committed guest memory whatever the page
// permits. The size is 1024 x 768 when HD mode is off. Returns the number of cells written.
uint32_t apply_resolution(Memory& memory, const ResolutionConfig& config, int32_t frame_rate);
// The same for the frame-rate cells alone.
uint32_t apply_fps_limit(Memory& memory, const ResolutionConfig& config, int32_t frame_rate);

// The table's options that Settings.cfg turns on ("0" and empty turn one off again), in the order
// they were first turned on.
std::vector<std::string> parse_option_settings(std::string_view text);

// Writes every raw patch, the option patches of the options that are on, and every option flag
// with an address (1 on, 0 off); returns the options that are on. The text form takes the file's
// content; the path form reads it (empty when it cannot be read).
std::vector<std::string> apply_option_settings(Memory& memory, std::string_view text);
std::vector<std::string> apply_options(Memory& memory, const std::string& path);

// The guest word the HD present reads and clears.
uint32_t resolution_inset_word();

} // namespace dravel
