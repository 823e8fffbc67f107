#include "sound/decode/mp3.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/types.h>

namespace dravel {

namespace {

// The fields of one MPEG audio frame header that the detector checks.
struct FrameHeader {
    uint32_t version; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    uint32_t rate_index;
    uint32_t channel_mode;
    uint32_t length; // bytes of the whole frame
};

// A layer III header at p with a usable bitrate and sample rate (free format has no length).
bool parse_header(const uint8_t* p, FrameHeader& header) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const uint32_t version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    const uint32_t bitrate_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3 ||
        (p[3] & 3) == 2)
        return false;
    static constexpr uint32_t mpeg1_kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                                112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr uint32_t mpeg2_kbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                                64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr uint32_t rates[3] = {44100, 48000, 32000};
    const uint32_t rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const uint32_t kbps = version == 3 ? mpeg1_kbps[bitrate_index] : mpeg2_kbps[bitrate_index];
    const uint32_t slots = version == 3 ? 144 : 72; // samples per frame / 8
    header = {version, rate_index, uint32_t(p[3] >> 6), slots * kbps * 1000 / rate + padding};
    return true;
}

// The length of an ID3v2 tag at the start, 0 without one; SIZE_MAX for a tag that is not well formed.
size_t id3v2_length(const uint8_t* data, size_t size) {
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return 0;
    if (data[3] == 0xFF || data[4] == 0xFF || (data[6] | data[7] | data[8] | data[9]) & 0x80) return SIZE_MAX;
    const size_t body = size_t(data[6]) << 21 | size_t(data[7]) << 14 | size_t(data[8]) << 7 | data[9];
    return 10 + body + ((data[5] & 0x10) ? 10 : 0);
}

constexpr size_t detect_search_bytes = 65536;
constexpr int detect_chain = 3;

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

struct Memory {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

ssize_t memory_read(void* handle, void* buffer, size_t bytes) {
    Memory& memory = *static_cast<Memory*>(handle);
    const size_t n = std::min(bytes, memory.size - memory.at);
    std::memcpy(buffer, memory.data + memory.at, n);
    memory.at += n;
    return ssize_t(n);
}

off_t memory_seek(void* handle, off_t offset, int whence) {
    Memory& memory = *static_cast<Memory*>(handle);
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off_t(memory.at) : off_t(memory.size);
    const off_t target = base + offset;
    if (target < 0 || target > off_t(memory.size)) return -1;
    memory.at = size_t(target);
    return target;
}

} // namespace

bool mp3_detect(const uint8_t* data, size_t size) {
    if (!data || size < 5) return false;
    const size_t start = id3v2_length(data, size);
    if (start == SIZE_MAX || start >= size) return false;
    const size_t end = std::min(size, start + detect_search_bytes);
    for (size_t p = start; p + 4 <= end; ++p) {
        FrameHeader first;
        if (!parse_header(data + p, first)) continue;
        size_t q = p;
        int frames = 0;
        FrameHeader next = first;
        while (frames < detect_chain && q + 4 <= size && parse_header(data + q, next) &&
               next.version == first.version && next.rate_index == first.rate_index &&
               (next.channel_mode == 3) == (first.channel_mode == 3)) {
            q += next.length;
            ++frames;
        }
        // Frames that fill the rest of the buffer count only where the data begins; after bytes that
        // are not frames, a chain of three is needed.
        if (frames == detect_chain || (frames > 0 && q == size && p == start)) return true;
    }
    return false;
}

struct Mp3Decoder::Handle {
    mpg123_handle* decoder = nullptr;
    Memory memory;
    ~Handle() {
        if (decoder) {
            mpg123_close(decoder);
            mpg123_delete(decoder);
        }
    }
};

Mp3Decoder::Mp3Decoder() = default;
Mp3Decoder::~Mp3Decoder() = default;

bool Mp3Decoder::open(const uint8_t* data, size_t size) {
    handle_.reset();
    rate_ = channels_ = 0;
    frames_ = 0;
    if (!data || size == 0) return false;
    initialise_library();
    auto handle = std::make_unique<Handle>();
    handle->memory = {data, size, 0};
    int error = MPG123_OK;
    handle->decoder = mpg123_new(nullptr, &error);
    if (!handle->decoder) return false;
    mpg123_handle* decoder = handle->decoder;
    mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // 16-bit output at whatever rate and channel count the stream has.
    mpg123_format_none(decoder);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_replace_reader_handle(decoder, memory_read, memory_seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(decoder, &handle->memory) != MPG123_OK || mpg123_scan(decoder) != MPG123_OK)
        return false;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(decoder, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 || channels < 1 ||
        channels > 2)
        return false;
    // The channel count of the first frame holds for the whole stream: a later frame of the other
    // mode is converted to it, instead of coming out in a layout the caller does not expect.
    mpg123_param(decoder, MPG123_ADD_FLAGS, channels == 1 ? MPG123_FORCE_MONO : MPG123_FORCE_STEREO, 0);
    if (mpg123_seek(decoder, 0, SEEK_SET) < 0) return false;
    const off_t length = mpg123_length(decoder);
    if (length < 0) return false;
    rate_ = uint32_t(rate);
    channels_ = uint32_t(channels);
    frames_ = uint64_t(length);
    handle_ = std::move(handle);
    return true;
}

size_t Mp3Decoder::read(int16_t* out, size_t samples) {
    if (!handle_) return 0;
    size_t done = 0;
    while (done < samples) {
        size_t bytes = 0;
        const int result = mpg123_read(handle_->decoder, reinterpret_cast<unsigned char*>(out + done),
                                       (samples - done) * sizeof(int16_t), &bytes);
        done += bytes / sizeof(int16_t);
        if (result == MPG123_NEW_FORMAT) continue;
        if (result != MPG123_OK || bytes == 0) break;
    }
    return done;
}

bool Mp3Decoder::seek(uint64_t frame) {
    return handle_ && mpg123_seek(handle_->decoder, off_t(frame), SEEK_SET) >= 0;
}

bool mp3_decode_all(const uint8_t* data, size_t size, std::vector<int16_t>& samples, uint32_t& channels,
                    uint32_t& rate) {
    Mp3Decoder decoder;
    if (!decoder.open(data, size)) return false;
    samples.assign(size_t(decoder.frames()) * decoder.channels(), 0);
    samples.resize(decoder.read(samples.data(), samples.size()));
    // A stream whose scan under-counts still decodes to its end.
    int16_t more[4608];
    while (size_t n = decoder.read(more, std::size(more)))
        samples.insert(samples.end(), more, more + n);
    if (samples.empty()) return false;
    channels = decoder.channels();
    rate = decoder.rate();
    return true;
}

} // namespace dravel
