// The functions of mss32.dll that the game imports, in the order Miles::bind registers them. The
// fixture executable's imports are written from the same table; the header depends on nothing else,
// so that the fixture toolkit can use it.
#pragma once

#include <array>
#include <cstdint>

namespace dravel {

inline constexpr const char* miles_dll = "mss32.dll";

// The row index of miles_exports.
enum class MilesApi : uint32_t {
    WAV_info = 0,
    file_type,
    decompress_ADPCM,
    mem_free_lock,
    open_stream,
    close_stream,
    start_stream,
    pause_stream,
    stream_status,
    set_stream_loop_count,
    set_stream_volume_pan,
    stream_volume_pan,
    stream_ms_position,
    set_stream_ms_position,
    init_sample,
    set_sample_file,
    set_named_sample_file,
    start_sample,
    stop_sample,
    end_sample,
    set_sample_loop_count,
    set_sample_playback_rate,
    sample_playback_rate,
    sample_status,
    sample_volume_pan,
    set_sample_volume_pan,
    register_EOS_callback,
    release_sample_handle,
    waveOutClose,
    shutdown,
    allocate_sample_handle,
    enumerate_3D_providers,
    open_digital_driver,
    set_preference,
    startup,
};

// Every function is stdcall with 4-byte arguments. Bit i of a mask stands for argument i: the
// handler reads through (in) or writes through (out) that argument. A function without a result
// leaves the guest's eax as it was.
struct MilesExport {
    uint32_t id; // MilesApi
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t in_mask;
    uint32_t out_mask;
    bool result;
};

inline constexpr std::array<MilesExport, 35> miles_exports = {{
    {0, miles_dll, "_AIL_WAV_info@8", 2, 0, 0x2, true},
    {1, miles_dll, "_AIL_file_type@8", 2, 0, 0, true},
    {2, miles_dll, "_AIL_decompress_ADPCM@12", 3, 0x1, 0x6, true},
    {3, miles_dll, "_AIL_mem_free_lock@4", 1, 0, 0, false},
    {4, miles_dll, "_AIL_open_stream@12", 3, 0x2, 0, true},
    {5, miles_dll, "_AIL_close_stream@4", 1, 0, 0, false},
    {6, miles_dll, "_AIL_start_stream@4", 1, 0, 0, false},
    {7, miles_dll, "_AIL_pause_stream@8", 2, 0, 0, false},
    {8, miles_dll, "_AIL_stream_status@4", 1, 0, 0, true},
    {9, miles_dll, "_AIL_set_stream_loop_count@8", 2, 0, 0, false},
    {10, miles_dll, "_AIL_set_stream_volume_pan@12", 3, 0, 0, false},
    {11, miles_dll, "_AIL_stream_volume_pan@12", 3, 0, 0x6, true},
    {12, miles_dll, "_AIL_stream_ms_position@12", 3, 0, 0x6, false},
    {13, miles_dll, "_AIL_set_stream_ms_position@8", 2, 0, 0, false},
    {14, miles_dll, "_AIL_init_sample@4", 1, 0, 0, false},
    {15, miles_dll, "_AIL_set_sample_file@12", 3, 0, 0, true},
    {16, miles_dll, "_AIL_set_named_sample_file@20", 5, 0, 0, true},
    {17, miles_dll, "_AIL_start_sample@4", 1, 0, 0, false},
    {18, miles_dll, "_AIL_stop_sample@4", 1, 0, 0, false},
    {19, miles_dll, "_AIL_end_sample@4", 1, 0, 0, false},
    {20, miles_dll, "_AIL_set_sample_loop_count@8", 2, 0, 0, false},
    {21, miles_dll, "_AIL_set_sample_playback_rate@8", 2, 0, 0, false},
    {22, miles_dll, "_AIL_sample_playback_rate@4", 1, 0, 0, true},
    {23, miles_dll, "_AIL_sample_status@4", 1, 0, 0, true},
    {24, miles_dll, "_AIL_sample_volume_pan@12", 3, 0, 0x6, true},
    {25, miles_dll, "_AIL_set_sample_volume_pan@12", 3, 0, 0, false},
    {26, miles_dll, "_AIL_register_EOS_callback@8", 2, 0, 0, true},
    {27, miles_dll, "_AIL_release_sample_handle@4", 1, 0, 0, false},
    {28, miles_dll, "_AIL_waveOutClose@4", 1, 0, 0, false},
    {29, miles_dll, "_AIL_shutdown@0", 0, 0, 0, false},
    {30, miles_dll, "_AIL_allocate_sample_handle@4", 1, 0, 0, true},
    {31, miles_dll, "_AIL_enumerate_3D_providers@12", 3, 0x1, 0x7, true},
    {32, miles_dll, "_AIL_open_digital_driver@16", 4, 0, 0, true},
    {33, miles_dll, "_AIL_set_preference@8", 2, 0, 0, true},
    {34, miles_dll, "_AIL_startup@0", 0, 0, 0, true},
}};

} // namespace dravel
