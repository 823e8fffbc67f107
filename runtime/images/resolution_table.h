// The game module's resolution table: the guest cells and patches through which the runtime sets the
// screen size, the frame rate and the options of the translated game. Like the descriptor it is an
// interface with code built outside this project (64-bit pointers, little-endian), so the layouts are
// fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravel {

struct ResolutionCell {
    uint32_t address;
    uint32_t length;     // bytes, at most 8; 0 skips the cell
    uint32_t always;     // non-zero: written also when HD mode is off
    uint32_t frame_rate; // non-zero: rewritten when the frame-rate limit changes
};

struct ResolutionPatch {
    uint32_t address;
    uint32_t length; // 0 skips the patch
    const uint8_t* bytes;
};

struct OptionPatch {
    const char* option;
    uint32_t address;
    uint32_t length; // 0 skips the patch
    const uint8_t* bytes;
};

struct OptionFlag {
    const char* option; // also its Settings.cfg key
    uint32_t address;   // 0: none; receives u32 1 when the option is on, 0 when off
    uint32_t unused;
};

using ResolutionValueFunction = uint64_t (*)(uint64_t cell, uint32_t width, uint32_t height, uint8_t hd,
                                             int32_t frame_rate);

struct ResolutionTable {
    uint8_t unused[8];
    uint32_t cell_count;
    uint32_t inset_word; // guest address handed to the graphics emulation in HD mode
    const ResolutionCell* cells;
    uint32_t patch_count;
    uint32_t padding1;
    const ResolutionPatch* patches;
    uint32_t option_patch_count;
    uint32_t padding2;
    const OptionPatch* option_patches;
    uint32_t option_flag_count;
    uint32_t padding3;
    const OptionFlag* option_flags;
    ResolutionValueFunction value;
};

static_assert(sizeof(ResolutionCell) == 16);
static_assert(sizeof(ResolutionPatch) == 16 && offsetof(ResolutionPatch, bytes) == 8);
static_assert(sizeof(OptionPatch) == 24 && offsetof(OptionPatch, address) == 8 &&
              offsetof(OptionPatch, length) == 12 && offsetof(OptionPatch, bytes) == 16);
static_assert(sizeof(OptionFlag) == 16 && offsetof(OptionFlag, address) == 8);
static_assert(offsetof(ResolutionTable, cell_count) == 0x08 &&
              offsetof(ResolutionTable, inset_word) == 0x0C && offsetof(ResolutionTable, cells) == 0x10 &&
              offsetof(ResolutionTable, patch_count) == 0x18 && offsetof(ResolutionTable, patches) == 0x20 &&
              offsetof(ResolutionTable, option_patch_count) == 0x28 &&
              offsetof(ResolutionTable, option_patches) == 0x30 &&
              offsetof(ResolutionTable, option_flag_count) == 0x38 &&
              offsetof(ResolutionTable, option_flags) == 0x40 && offsetof(ResolutionTable, value) == 0x48 &&
              sizeof(ResolutionTable) == 0x50);

} // namespace dravel
