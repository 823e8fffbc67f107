// The music streams, opened by file name and played from their MP3 file in memory, and the WAV
// utilities that describe, classify and convert the game's own WAVE images.
#include "sound/miles/miles.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"
#include "runtime/settings/settings_file.h"
#include "sound/decode/wav.h"

#include <bit>
#include <cstring>

namespace dravel {

namespace {

// What _AIL_stream_volume_pan@12 writes for no stream: -1.0.
constexpr uint32_t no_stream_level = 0xBF800000;
// As a signed value this is -1, the status the guest reads for stream 0.
constexpr uint32_t no_stream_status = 0xFFFFFFFF;

// Writes the low byte first, as WAVE files require, whatever the byte order of the machine: 0x1234
// is stored as 34 12. The caller must have sized the buffer, since nothing is appended.
void put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = uint8_t(value);
    out[at + 1] = uint8_t(value >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

// A plain 16-bit PCM WAVE image of the samples.
std::vector<uint8_t> pcm_image(const std::vector<int16_t>& samples, uint32_t channels, uint32_t rate) {
    // The header takes 44 bytes, and the RIFF size leaves out its own first 8, hence n + 36. For
    // 100 stereo frames there are 200 samples: n is 400, the RIFF size 436 and the whole image 444
    // bytes.
    const uint32_t n = uint32_t(samples.size() * 2);
    std::vector<uint8_t> image(44 + size_t(n));
    std::memcpy(image.data(), "RIFF", 4);
    put32(image, 4, n + 36);
    std::memcpy(image.data() + 8, "WAVEfmt ", 8);
    put32(image, 16, 16);
    put16(image, 20, 1);
    put16(image, 22, channels);
    put32(image, 24, rate);
    // Bytes per second, then bytes per frame: at 22050 Hz in stereo these are 88200 and 4. Both
    // assume the 16-bit samples declared in the field that follows them.
    put32(image, 28, rate * channels * 2);
    put16(image, 32, channels * 2);
    put16(image, 34, 16);
    std::memcpy(image.data() + 36, "data", 4);
    put32(image, 40, n);
    if (n) std::memcpy(image.data() + 44, samples.data(), n);
    return image;
}

} // namespace

Mixer& Miles::stream(uint32_t handle) {
    // The same test as in sample(), with its own message; it asks only whether the mixer knows the
    // handle, not whether the handle is a stream.
    if (!mixer_ || !mixer_->valid(handle)) throw GuestFault("invalid stream handle");
    return *mixer_;
}

uint32_t Miles::open_stream(Control& control, uint32_t driver, uint32_t name) {
    if (driver == 0 || name == 0) return 0;
    if (!mixer_ || !drivers_.count(driver)) throw GuestFault("invalid digital driver handle");
    // The name is read outside the try block, so a bad guest pointer still faults. Only a fault
    // from the path resolver is turned into 0, the answer for a file that cannot be opened.
    const std::string file = guest_string(control, name);
    std::filesystem::path path;
    try {
        path = resolve_(file);
    } catch (const GuestFault&) {
        return 0;
    }
    // A regular file only, read to its end; anything else is a missing file to the game.
    const std::optional<std::string> text = read_settings_text(path.string());
    if (!text) return 0;
    std::vector<uint8_t> bytes(text->begin(), text->end());
    // A missing file is an ordinary failure, but a file that is present and not MP3 ends in a
    // fault, because the mixer is only asked to open MP3 streams here.
    if (!Mixer::is_mp3(bytes)) throw GuestFault("unqualified stream codec: " + file);
    std::string error;
    const uint32_t handle = mixer_->open_mp3_stream(std::move(bytes), error);
    if (handle == 0) return 0;
    log_("QA_AUDIO_STREAM_OPEN handle=" + std::to_string(handle) + " file=" + file);
    return handle;
}

Result Miles::stream_call(MilesApi api, Control& control, const std::vector<uint64_t>& args) {
    // Opening is handled first because its args[0] is a driver, not a stream; the checks below
    // would take it for a stream handle.
    if (api == MilesApi::open_stream) return {open_stream(control, uint32_t(args[0]), uint32_t(args[1]))};
    Memory& memory = *control.memory;
    const uint32_t handle = uint32_t(args[0]);
    if (handle == 0) {
        // Stream 0 is no stream.
        if (api == MilesApi::stream_status) return {no_stream_status};
        // Unlike sample 0, whose cells are left alone, stream 0 still writes -1.0 to both the
        // volume and pan cells that are given, and then returns 0.
        if (api == MilesApi::stream_volume_pan) {
            for (size_t cell : {1, 2})
                if (args[cell] != 0) memory.store32(uint32_t(args[cell]), no_stream_level);
        }
        return {0};
    }
    Mixer& mixer = stream(handle);
    switch (api) {
    case MilesApi::close_stream:
        mixer.close(handle);
        return {};
    case MilesApi::start_stream:
        mixer.start(handle);
        log_("QA_AUDIO_STREAM_START handle=" + std::to_string(handle) +
             " tee_frames=" + std::to_string(mixer.frames_mixed()));
        return {};
    case MilesApi::pause_stream: {
        const Mixer::Status status = mixer.status(handle);
        // A nonzero argument pauses and 0 resumes. Each acts only on its opposite state, so
        // resuming a stream that has finished does not start it again, and pausing twice changes
        // nothing.
        if (args[1] != 0 && status == Mixer::playing)
            mixer.set_status(handle, Mixer::stopped);
        else if (args[1] == 0 && status == Mixer::stopped)
            mixer.start(handle);
        return {};
    }
    case MilesApi::stream_status:
        return {mixer.status(handle)};
    case MilesApi::set_stream_loop_count:
        mixer.set_loops(handle, int32_t(args[1]));
        return {};
    case MilesApi::set_stream_volume_pan:
        mixer.set_volume_pan(handle, std::bit_cast<float>(uint32_t(args[1])),
                             std::bit_cast<float>(uint32_t(args[2])));
        return {};
    case MilesApi::stream_volume_pan: {
        float volume = 0, pan = 0;
        mixer.volume_pan(handle, volume, pan);
        if (args[1] != 0) memory.store32(uint32_t(args[1]), std::bit_cast<uint32_t>(volume));
        if (args[2] != 0) memory.store32(uint32_t(args[2]), std::bit_cast<uint32_t>(pan));
        return {1};
    }
    case MilesApi::stream_ms_position: {
        int32_t total = 0, current = 0;
        mixer.position_ms(handle, total, current);
        if (args[1] != 0) memory.store32(uint32_t(args[1]), uint32_t(total));
        if (args[2] != 0) memory.store32(uint32_t(args[2]), uint32_t(current));
        return {};
    }
    case MilesApi::set_stream_ms_position:
        mixer.seek_ms(handle, int32_t(args[1]));
        return {};
    default:
        throw GuestFault("unqualified Miles entry point");
    }
}

uint32_t Miles::wav_info(Control& control, uint32_t image, uint32_t record) {
    WavInfo info;
    if (image == 0 || !parse_wav(control, image, info)) return 0;
    const uint32_t values[9] = {info.format_tag,   info.data_address,    info.data_length,
                                info.sample_rate,  info.bits_per_sample, info.channels,
                                info.sample_count, info.block_align,     info.image_address};
    // The record is nine 32-bit words, 36 bytes in the guest's memory. Their order is fixed:
    // decompress_adpcm later reads the image address back from the last word, at offset 32.
    for (uint32_t i = 0; i < 9; ++i)
        control.memory->store32(record + 4 * i, values[i]);
    return 1;
}

uint32_t Miles::file_type(Control& control, uint32_t image) {
    WavInfo info;
    if (image == 0 || !parse_wav(control, image, info)) return 0;
    // Format tag 1 is plain PCM, while 2 and 17 are both ADPCM variants and share one answer.
    // Another WAVE tag gives 3, and an image that does not parse as WAVE gives 0.
    if (info.format_tag == 1) return 1;
    if (info.format_tag == 2 || info.format_tag == 17) return 2;
    return 3;
}

uint32_t Miles::decompress_adpcm(Control& control, uint32_t record, uint32_t data_cell, uint32_t size_cell) {
    if (record == 0) return 0;
    Memory& memory = *control.memory;
    WavInfo info;
    // Only the image address is taken from the record; the format and lengths are parsed again
    // from the image, so changes to the record's other words have no effect.
    if (!parse_wav(control, memory.load32(record + 32), info)) return 0;
    const uint8_t* bytes = guest_bytes(memory, info.image_address, info.image_length);
    std::vector<int16_t> samples;
    uint32_t channels = 0, rate = 0;
    if (!decode_wav_s16(bytes, info.image_length, samples, channels, rate))
        throw GuestFault("unqualified ADPCM WAV image");
    const std::vector<uint8_t> image = pcm_image(samples, channels, rate);
    // Decoding is complete before the guest's heap is touched, so an image that cannot be decoded
    // faults without leaving a block behind. The block then belongs to the guest, which frees it
    // through mem_free_lock.
    const uint32_t block = control.heap->allocate(uint32_t(image.size()));
    memory.write(block, image.data(), image.size());
    if (data_cell != 0) memory.store32(data_cell, block);
    if (size_cell != 0) memory.store32(size_cell, uint32_t(image.size()));
    return 1;
}

} // namespace dravel
