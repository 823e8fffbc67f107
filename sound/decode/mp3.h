// MP3 data as the mixer needs it: a strict detector, whole-buffer decoding, and a streamed decoder over a
// file held in memory, all through libmpg123 with 16-bit output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dravel {

// True when the bytes hold, after an optional ID3v2 tag, MPEG audio layer III frames: three frames
// whose headers agree and follow each other (starting within the first 64 KiB), or, right after the
// tag, whole frames up to the end of the buffer.
bool mp3_detect(const uint8_t* data, size_t size);

// A file in memory decoded on demand. open() scans the whole file once, so that its length is known
// and a seek lands on an exact sample.
class Mp3Decoder {
  public:
    Mp3Decoder();
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // The bytes must outlive the decoder. False when they hold no decodable MP3 stream.
    bool open(const uint8_t* data, size_t size);
    uint32_t rate() const { return rate_; }
    uint32_t channels() const { return channels_; }
    uint64_t frames() const { return frames_; } // samples per channel
    // Up to `samples` interleaved samples; 0 at the end or after a decoding error.
    size_t read(int16_t* out, size_t samples);
    // Moves to the frame (a sample of each channel); false when the decoder cannot.
    bool seek(uint64_t frame);

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    uint64_t frames_ = 0;
};

// Decodes the whole buffer: interleaved samples, their channel count and rate. False when it holds no
// decodable MP3 stream.
bool mp3_decode_all(const uint8_t* data, size_t size, std::vector<int16_t>& samples, uint32_t& channels,
                    uint32_t& rate);

} // namespace dravel
