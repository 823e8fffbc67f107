// The two functions of ole32.dll that the game imports to reach DirectShow's multimedia streams,
// and the ids it names them by. Shared with the fixture toolkit, which writes the fixture
// executable's imports from it; header only.
#pragma once

#include "graphics/ddraw/ddraw_table.h"

#include <array>
#include <cstdint>

namespace dravel {

struct ComExport {
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t in_mask;  // bit i: the function reads through argument i
    uint32_t out_mask; // bit i: it writes through argument i
};

inline constexpr std::array<ComExport, 2> com_exports = {{
    {"ole32.dll", "CoCreateInstance", 5, 0x9, 0x10},
    {"ole32.dll", "CoInitialize", 1, 0, 0},
}};

inline constexpr Guid clsid_am_multimedia_stream =
    guid(0x49C47CE5, 0x9BA4, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45});
inline constexpr Guid iid_imultimedia_stream =
    guid(0xB502D1BC, 0x9A57, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid iid_iam_multimedia_stream =
    guid(0xBEBE595C, 0x9A6F, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid iid_imedia_stream =
    guid(0xB502D1BD, 0x9A57, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid iid_idirectdraw_media_stream =
    guid(0xF4104FCE, 0x9A70, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid iid_istream_sample =
    guid(0xB502D1BE, 0x9A57, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid iid_idirectdraw_stream_sample =
    guid(0xF4104FCF, 0x9A70, 0x11D0, {0x8F, 0xDE, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid mspid_primary_video =
    guid(0xA35FF56A, 0x9FDA, 0x11D0, {0x8F, 0xDF, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});
inline constexpr Guid mspid_primary_audio =
    guid(0xA35FF56B, 0x9FDA, 0x11D0, {0x8F, 0xDF, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D});

// Results.
inline constexpr uint32_t com_s_ok = 0;
inline constexpr uint32_t com_s_false = 1;
inline constexpr uint32_t ms_s_endofstream = 0x00040003;
inline constexpr uint32_t co_e_notinitialized = 0x800401F0;
inline constexpr uint32_t com_movie_unplayable = 0x80040265;
// MS_E_SAMPLEALLOC: the stream cannot make a sample (it has no opened movie to take one from).
inline constexpr uint32_t ms_e_samplealloc = 0x80040401;

// The slots the game calls, by interface.
inline constexpr uint32_t mms_get_media_stream = 4, mms_set_state = 7, mms_initialize = 12,
                          mms_add_media_stream = 15, mms_open_file = 16;
inline constexpr uint32_t ddms_create_sample = 13;
inline constexpr uint32_t sample_update = 6, sample_get_surface = 8;

} // namespace dravel
