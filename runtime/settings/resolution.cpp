/*
 * Patches guest memory from a table that the game module supplies. use_resolution_table must run
 * first: the writers, the option parser and resolution_inset_word all fetch the table through
 * installed(), which throws when there is none. Screen-size and frame-rate cells go through
 * apply_cells, options through apply_option_settings, and both end in put. The table is checked
 * once on installation, so the loops here index its arrays and use its lengths without checking
 * again.
 */
#include "runtime/settings/resolution.h"

#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace dravel {

namespace {

// Set once from the game module's descriptor before any cell is written; read-only afterwards.
std::atomic<const ResolutionTable*> table_in_use{nullptr};

// The acquire load pairs with the release store in use_resolution_table: a thread that sees the
// pointer also sees the table contents written before it was installed.
const ResolutionTable& installed() {
    const ResolutionTable* table = table_in_use.load(std::memory_order_acquire);
    if (!table) throw GuestFault("no resolution table in use (use_resolution_table)");
    return *table;
}

[[noreturn]] void refuse(const std::string& what) {
    throw GuestFault("invalid resolution table: " + what);
}

// Bytes written directly: the cells and patches may lie in the image's read-only pages. The range
// must be committed guest memory.
void put(Memory& memory, uint32_t address, const uint8_t* bytes, uint32_t length) {
    memory.check(address, length, 0);
    std::memcpy(memory.host(address), bytes, length);
}

// Shared by the full write and the frame-rate write. With HD off, only cells marked always are
// written, and they get the values for 1024 x 768, whatever size the config holds.
uint32_t apply_cells(Memory& memory, const ResolutionConfig& config, int32_t frame_rate,
                     bool frame_rate_only) {
    const ResolutionTable& table = installed();
    const uint32_t width = config.enabled ? uint32_t(config.width) : 1024;
    const uint32_t height = config.enabled ? uint32_t(config.height) : 768;
    uint32_t written = 0;
    for (uint32_t i = 0; i < table.cell_count; ++i) {
        const ResolutionCell& cell = table.cells[i];
        // With HD off, a frame-rate cell that is not marked always is skipped here too, also when
        // only the frame rate is being applied.
        if (cell.length == 0 || (!config.enabled && !cell.always) || (frame_rate_only && !cell.frame_rate))
            continue;
        const uint64_t value = table.value(i, width, height, config.enabled ? 1 : 0, frame_rate);
        uint8_t bytes[max_resolution_cell_length];
        // Only the cell's low bytes are kept: 1280 (0x0500) in a 2-byte cell becomes 00 05. The
        // length cannot exceed the buffer because use_resolution_table refused longer cells.
        for (uint32_t b = 0; b < cell.length; ++b)
            bytes[b] = uint8_t(value >> (8 * b));
        put(memory, cell.address, bytes, cell.length);
        ++written;
    }
    return written;
}

} // namespace

// Everything is checked before the store, so a refusal leaves the old table in use. Only the
// pointer is kept, so the table and its arrays must stay alive and unchanged while it is
// installed. An array may be null when its count is 0.
void use_resolution_table(const ResolutionTable* table) {
    if (table) {
        if (table->cell_count && !table->cells) refuse("no cell array");
        if (table->cell_count && !table->value) refuse("no value function");
        for (uint32_t i = 0; i < table->cell_count; ++i)
            if (table->cells[i].length > max_resolution_cell_length)
                refuse("cell " + std::to_string(i) + " is " + std::to_string(table->cells[i].length) +
                       " bytes long, more than the 8 its value can fill");
        if (table->patch_count && !table->patches) refuse("no patch array");
        for (uint32_t i = 0; i < table->patch_count; ++i)
            if (table->patches[i].length && !table->patches[i].bytes)
                refuse("patch " + std::to_string(i) + " has no bytes");
        if (table->option_patch_count && !table->option_patches) refuse("no option patch array");
        for (uint32_t i = 0; i < table->option_patch_count; ++i) {
            const OptionPatch& patch = table->option_patches[i];
            if (!patch.option) refuse("option patch " + std::to_string(i) + " has no option name");
            if (patch.length && !patch.bytes) refuse("option patch " + std::to_string(i) + " has no bytes");
        }
        if (table->option_flag_count && !table->option_flags) refuse("no option flag array");
        for (uint32_t i = 0; i < table->option_flag_count; ++i)
            if (!table->option_flags[i].option)
                refuse("option flag " + std::to_string(i) + " has no option name");
    }
    table_in_use.store(table, std::memory_order_release);
}

uint32_t apply_resolution(Memory& memory, const ResolutionConfig& config, int32_t frame_rate) {
    return apply_cells(memory, config, frame_rate, false);
}

uint32_t apply_fps_limit(Memory& memory, const ResolutionConfig& config, int32_t frame_rate) {
    return apply_cells(memory, config, frame_rate, true);
}

// Only names in the table's option flags are recognised; other keys are passed over. Any value
// except empty and "0" turns an option on, so "2" does as well. Throws when no table is installed.
std::vector<std::string> parse_option_settings(std::string_view text) {
    const ResolutionTable& table = installed();
    std::vector<std::string> on;
    each_setting_line(text, [&](const SettingLine& line) {
        if (!line.has_key) return;
        for (uint32_t i = 0; i < table.option_flag_count; ++i) {
            const std::string_view name = table.option_flags[i].option;
            if (name != line.key) continue;
            auto found = std::find(on.begin(), on.end(), name);
            if (line.value.empty() || line.value == "0") {
                // A later line undoes an earlier one. If the option is turned on once more after
                // that, it goes to the end of the list.
                if (found != on.end()) on.erase(found);
            } else if (found == on.end()) {
                on.emplace_back(name);
            }
        }
    });
    return on;
}

// Three passes in a fixed order: raw patches, option patches, flags. Where ranges overlap, the
// later pass wins. An option patch whose name is in no option flag is never applied, because
// parsing cannot report that option as on.
std::vector<std::string> apply_option_settings(Memory& memory, std::string_view text) {
    const std::vector<std::string> on = parse_option_settings(text);
    const ResolutionTable& table = installed();
    auto is_on = [&](const char* name) { return std::find(on.begin(), on.end(), name) != on.end(); };
    for (uint32_t i = 0; i < table.patch_count; ++i) {
        const ResolutionPatch& patch = table.patches[i];
        if (patch.length) put(memory, patch.address, patch.bytes, patch.length);
    }
    for (uint32_t i = 0; i < table.option_patch_count; ++i) {
        const OptionPatch& patch = table.option_patches[i];
        if (patch.length && is_on(patch.option)) put(memory, patch.address, patch.bytes, patch.length);
    }
    for (uint32_t i = 0; i < table.option_flag_count; ++i) {
        const OptionFlag& flag = table.option_flags[i];
        // A flag without an address still makes its option known, so it can switch option patches
        // and appear in the result; there is just no guest word to write.
        if (!flag.address) continue;
        // Flags that are off are written too, so the word ends as 0 whatever the image held there.
        const uint32_t value = is_on(flag.option) ? 1 : 0;
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        put(memory, flag.address, bytes, 4);
    }
    return on;
}

// A file that cannot be read does not skip the writes: the raw patches still go in and every flag
// with an address is set to 0.
std::vector<std::string> apply_options(Memory& memory, const std::string& path) {
    return apply_option_settings(memory, read_settings_text(path).value_or(std::string()));
}

uint32_t resolution_inset_word() {
    return installed().inset_word;
}

} // namespace dravel
