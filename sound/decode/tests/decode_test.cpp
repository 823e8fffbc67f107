#include "fixtures/test_support.h"
#include "sound/decode/mp3.h"
#include "sound/decode/tests/test_sounds.h"
#include "sound/decode/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

namespace dravel {
namespace {

using test_sounds::tone;

TEST(WaveDecoding, EverySupportedEncodingGivesTheSamplesWritten) {
    struct Row {
        const char* label;
        int subtype;
        uint32_t channels;
        int tolerance; // root mean square difference
        // libsndfile's IMA ADPCM writer pads the last block and counts its fact chunk loosely, so only
        // the samples it was given are compared there.
        bool exact_length;
    } rows[] = {
        {"16-bit PCM", SF_FORMAT_PCM_16, 2, 0, true},
        {"8-bit PCM", SF_FORMAT_PCM_U8, 2, 0, true},
        {"MS ADPCM", SF_FORMAT_MS_ADPCM, 2, 300, true},
        {"IMA ADPCM", SF_FORMAT_IMA_ADPCM, 1, 300, false},
    };
    for (const Row& row : rows) {
        std::vector<int16_t> written = tone(5000, row.channels, 22050);
        if (row.subtype == SF_FORMAT_PCM_U8)
            for (int16_t& s : written)
                s = int16_t(s & ~0xFF); // 8-bit PCM keeps the high byte
        const std::vector<uint8_t> image = test_sounds::wave(written, row.channels, 22050, row.subtype);
        std::vector<int16_t> out;
        uint32_t channels = 0, rate = 0;
        ASSERT_TRUE(decode_wav_s16(image.data(), image.size(), out, channels, rate)) << row.label;
        EXPECT_EQ(channels, row.channels) << row.label;
        EXPECT_EQ(rate, 22050u) << row.label;
        if (row.exact_length)
            ASSERT_EQ(out.size(), written.size()) << row.label;
        else
            ASSERT_GE(out.size(), written.size()) << row.label;
        // Exact formats must match sample for sample; ADPCM within its quantisation noise.
        double squares = 0;
        for (size_t i = 0; i < written.size(); ++i)
            squares += double(int(out[i]) - int(written[i])) * double(int(out[i]) - int(written[i]));
        EXPECT_LE(std::sqrt(squares / double(written.size())), row.tolerance) << row.label;
    }
}

// The extensible form of the format chunk (tag 0xFFFE) with the subformat in a GUID: PCM of 16 and 8 bits,
// mono and stereo, and MS ADPCM decode as their plain forms do. The sound library refused them and the
// run stopped on a sample the game plays.
TEST(WaveDecoding, TheExtensibleFormDecodesAsThePlainForm) {
    struct Row {
        const char* label;
        int subtype;
        uint32_t channels;
    } rows[] = {
        {"16-bit PCM, mono", SF_FORMAT_PCM_16, 1},
        {"16-bit PCM, stereo", SF_FORMAT_PCM_16, 2},
        {"8-bit PCM, stereo", SF_FORMAT_PCM_U8, 2},
        {"MS ADPCM, stereo", SF_FORMAT_MS_ADPCM, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::vector<uint8_t> plain =
            test_sounds::wave(tone(3000, row.channels, 22050), row.channels, 22050, row.subtype);
        const std::vector<uint8_t> image = test_sounds::extensible(plain);
        ASSERT_EQ(image[20] | image[21] << 8, 0xFFFE);
        std::vector<int16_t> want, out;
        uint32_t want_channels = 0, want_rate = 0, channels = 0, rate = 0;
        ASSERT_TRUE(decode_wav_s16(plain.data(), plain.size(), want, want_channels, want_rate));
        ASSERT_TRUE(decode_wav_s16(image.data(), image.size(), out, channels, rate));
        EXPECT_EQ(channels, row.channels);
        EXPECT_EQ(rate, 22050u);
        EXPECT_EQ(out, want);
    }
}

TEST(WaveDecoding, RefusesWhatIsNotAWave) {
    const std::vector<uint8_t> good = test_sounds::wave(tone(100, 1, 8000), 1, 8000, SF_FORMAT_PCM_16);
    std::vector<uint8_t> not_riff = good;
    std::memcpy(not_riff.data(), "RIFX", 4);
    std::vector<int16_t> out;
    uint32_t channels = 0, rate = 0;
    EXPECT_FALSE(decode_wav_s16(nullptr, 10, out, channels, rate));
    EXPECT_FALSE(decode_wav_s16(good.data(), 0, out, channels, rate));
    EXPECT_FALSE(decode_wav_s16(good.data(), 20, out, channels, rate));
    const uint8_t text[] = "this is not a sound at all, just some text";
    EXPECT_FALSE(decode_wav_s16(text, sizeof text, out, channels, rate));
    // A truncated image decodes what it holds.
    std::vector<uint8_t> cut(good.begin(), good.end() - 50);
    ASSERT_TRUE(decode_wav_s16(cut.data(), cut.size(), out, channels, rate));
    EXPECT_EQ(out.size(), 75u);
}

// The header's channel count must not decide the memory taken before anything is decoded: an image
// of 1 KB with 1024 channels took 128 MiB. Decoding in chunks still reaches the end of a long one.
TEST(WaveDecoding, MemoryFollowsWhatTheImageHolds) {
    const std::vector<int16_t> loud(1024 * 3, 0x4000);
    const std::vector<uint8_t> wide = test_sounds::wave(loud, 1024, 8000, SF_FORMAT_PCM_U8);
    // In a child of its own, whose peak starts at what it holds when forked.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&wide, &loud] {
            const long before = fixtures::peak_kilobytes();
            std::vector<int16_t> out;
            uint32_t channels = 0, rate = 0;
            const bool decoded = decode_wav_s16(wide.data(), wide.size(), out, channels, rate);
            const long grown = (fixtures::peak_kilobytes() - before) / 1024;
            return decoded && channels == 1024 && out == loud ? int(std::min<long>(grown, 100)) : 200;
        },
        200);
    ASSERT_TRUE(end.exited);
    ASSERT_NE(end.status, 200) << "the 1024 channels do not decode to the samples written";
    EXPECT_LT(end.status, 16) << "MiB taken while decoding 3 frames";

    const std::vector<int16_t> written = tone(200000, 2, 44100);
    const std::vector<uint8_t> image = test_sounds::wave(written, 2, 44100, SF_FORMAT_PCM_16);
    std::vector<int16_t> out;
    uint32_t channels = 0, rate = 0;
    ASSERT_TRUE(decode_wav_s16(image.data(), image.size(), out, channels, rate));
    EXPECT_EQ(out, written);
}

// Frame headers for the detector: MPEG-1 layer III, 128 kbit/s, 44.1 kHz (417 bytes, 418 padded).
std::vector<uint8_t> frames(int count, uint8_t second = 0xFB, uint8_t third = 0x90) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> frame(417, 0x55);
        frame[0] = 0xFF;
        frame[1] = second;
        frame[2] = third;
        frame[3] = 0x44;
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

std::vector<uint8_t> id3(size_t body, const std::vector<uint8_t>& after) {
    // Sized first and written in place: g++ 12 at -O3 takes a vector grown from a short list for a
    // copy past the list (its bug 107852).
    const uint8_t head[10] = {'I',
                              'D',
                              '3',
                              3,
                              0,
                              0,
                              uint8_t(body >> 21 & 0x7F),
                              uint8_t(body >> 14 & 0x7F),
                              uint8_t(body >> 7 & 0x7F),
                              uint8_t(body & 0x7F)};
    std::vector<uint8_t> bytes(sizeof head + body + after.size(), 0);
    std::copy(head, head + sizeof head, bytes.begin());
    std::copy(after.begin(), after.end(), bytes.begin() + std::ptrdiff_t(sizeof head + body));
    return bytes;
}

TEST(Mp3Detection, AcceptsFramesAndRefusesLookalikes) {
    std::vector<uint8_t> junk_then_frames(100, 0x11);
    const std::vector<uint8_t> three = frames(3);
    junk_then_frames.insert(junk_then_frames.end(), three.begin(), three.end());
    std::vector<uint8_t> broken_chain = frames(3);
    broken_chain[417 + 2] = 0x94; // the second frame at another sample rate
    std::vector<uint8_t> truncated = frames(2);
    truncated.resize(417 + 200);
    std::vector<uint8_t> tag_cut = id3(4000, {});
    tag_cut.resize(100);
    std::vector<uint8_t> bad_tag = id3(20, frames(3));
    bad_tag[6] = 0x80;
    struct Row {
        const char* label;
        std::vector<uint8_t> bytes;
        bool mp3;
    } rows[] = {
        {"three frames", frames(3), true},
        {"one whole frame and nothing after it", frames(1), true},
        {"after an ID3v2 tag", id3(300, frames(3)), true},
        {"after some bytes that are not frames", junk_then_frames, true},
        {"a chain of headers that disagree", broken_chain, false},
        {"the second frame cut short", truncated, false},
        {"an ID3v2 tag with nothing behind it", id3(40, {}), false},
        {"an ID3v2 tag running past the end", tag_cut, false},
        {"an ID3v2 size byte with its high bit", bad_tag, false},
        {"layer II", frames(3, 0xFD), false},
        {"free format", frames(3, 0xFB, 0x00), false},
        {"bitrate index 15", frames(3, 0xFB, 0xF0), false},
        {"the reserved version", frames(3, 0xEB), false},
        {"four bytes", {0xFF, 0xFB, 0x90, 0x44}, false},
        {"silence", std::vector<uint8_t>(4096, 0), false},
        {"a WAVE image", test_sounds::wave(tone(2000, 1, 8000), 1, 8000, SF_FORMAT_PCM_16), false},
        {"MPEG-2 layer III, 64 kbit/s, 22.05 kHz", frames(3, 0xF3, 0x80), false}, // 209 bytes each, not 417
    };
    for (const Row& row : rows)
        EXPECT_EQ(mp3_detect(row.bytes.data(), row.bytes.size()), row.mp3) << row.label;

    // MPEG-2 frames of their own length chain.
    std::vector<uint8_t> mpeg2;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame(208, 0);
        frame[0] = 0xFF, frame[1] = 0xF3, frame[2] = 0x80, frame[3] = 0xC4;
        mpeg2.insert(mpeg2.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE(mp3_detect(mpeg2.data(), mpeg2.size()));
}

TEST(Mp3Decoding, EncodedTonesDecode) {
    for (uint32_t channels : {1u, 2u}) {
        const std::vector<int16_t> written = tone(44100, channels, 44100);
        const std::vector<uint8_t> file = test_sounds::mp3(written, channels, 44100);
        ASSERT_TRUE(mp3_detect(file.data(), file.size()));
        std::vector<int16_t> samples;
        uint32_t decoded_channels = 0, rate = 0;
        ASSERT_TRUE(mp3_decode_all(file.data(), file.size(), samples, decoded_channels, rate));
        EXPECT_EQ(decoded_channels, channels);
        EXPECT_EQ(rate, 44100u);
        // Whole frames of 1152 samples, the encoder's delay and padding included.
        const size_t frames = samples.size() / channels;
        EXPECT_GE(frames, 44100u);
        EXPECT_LE(frames, 44100u + 3 * 1152u);
        double energy = 0;
        for (int16_t s : samples)
            energy += double(s) * s;
        const double rms = std::sqrt(energy / double(samples.size()));
        EXPECT_NEAR(rms, 8192 / std::sqrt(2.0), 600) << "the tone's loudness survives";

        Mp3Decoder decoder;
        ASSERT_TRUE(decoder.open(file.data(), file.size()));
        EXPECT_EQ(decoder.frames(), frames);
        std::vector<int16_t> streamed(samples.size());
        size_t got = 0;
        while (size_t n = decoder.read(streamed.data() + got, std::min<size_t>(4608, streamed.size() - got)))
            got += n;
        EXPECT_EQ(got, samples.size());
        EXPECT_EQ(streamed, samples);
        ASSERT_TRUE(decoder.seek(30000));
        int16_t after[16];
        ASSERT_EQ(decoder.read(after, 16), 16u);
        EXPECT_EQ(std::memcmp(after, samples.data() + 30000 * channels, sizeof after), 0)
            << "a seek lands on its sample";
    }
    std::vector<int16_t> samples;
    uint32_t channels = 0, rate = 0;
    const std::vector<uint8_t> three = frames(3);
    EXPECT_FALSE(mp3_decode_all(nullptr, 0, samples, channels, rate));
    Mp3Decoder decoder;
    EXPECT_FALSE(decoder.open(reinterpret_cast<const uint8_t*>("plain text, no frames"), 21));
}

// A stream may change between mono and stereo from one frame to the next. Its samples keep the
// layout of its first frame, which is the channel count reported: read in another layout, the part
// after the change played at half or double speed.
TEST(Mp3Decoding, AChangeOfChannelsKeepsTheLayoutOfTheFirstFrame) {
    const std::vector<uint8_t> mono = test_sounds::mp3(tone(44100, 1, 44100), 1, 44100);
    const std::vector<uint8_t> stereo = test_sounds::mp3(tone(44100, 2, 44100), 2, 44100);
    struct Part {
        std::vector<int16_t> samples;
        uint32_t channels = 0, rate = 0;
    } alone[2];
    const std::vector<uint8_t>* files[2] = {&mono, &stereo};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(mp3_decode_all(files[i]->data(), files[i]->size(), alone[i].samples, alone[i].channels,
                                   alone[i].rate));
    for (int first = 0; first < 2; ++first) {
        const int second = 1 - first;
        std::vector<uint8_t> both = *files[first];
        both.insert(both.end(), files[second]->begin(), files[second]->end());
        std::vector<int16_t> samples;
        uint32_t channels = 0, rate = 0;
        ASSERT_TRUE(mp3_decode_all(both.data(), both.size(), samples, channels, rate));
        EXPECT_EQ(channels, alone[first].channels) << "first part " << first;
        const size_t frames_alone = alone[0].samples.size() + alone[1].samples.size() / 2;
        EXPECT_EQ(samples.size(), frames_alone * channels) << "first part " << first;
        ASSERT_GE(samples.size(), alone[first].samples.size());
        EXPECT_TRUE(std::equal(alone[first].samples.begin(), alone[first].samples.end(), samples.begin()))
            << "the first part decodes as it does alone";

        Mp3Decoder decoder;
        ASSERT_TRUE(decoder.open(both.data(), both.size()));
        EXPECT_EQ(decoder.channels(), channels);
        EXPECT_EQ(decoder.frames(), frames_alone);
    }
}

} // namespace
} // namespace dravel
