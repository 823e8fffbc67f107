// The movie decoder over movies the tests write with FFmpeg's encoders: what it tells of each, the
// times and pixels of its pictures, its soundtracks, and the reasons it gives for what it cannot play.
#include "fixtures/movies.h"
#include "sound/movie/movie_decoder.h"

#include "fixtures/installation.h"
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

#include <cmath>
#include <cstdlib>

namespace dravel {
namespace {

namespace tm = test_movies;

// Tests describe a movie in a tm::Spec, write() encodes it into the fixture's temporary folder,
// and open() hands back a decoder on the result. What comes out is then held against the Spec
// itself where the codec is lossless, against a tolerance where it is lossy or the rate changes,
// and against ffmpeg_sound() where the resampled soundtrack has to match sample for sample.
// Pictures come one by one from next_video() until it returns false, while decode_audio() fills in
// the whole soundtrack in one call.
class MovieFiles : public testing::Test {
  protected:
    std::string write(const std::string& name, const tm::Spec& spec) {
        const std::string path = (folder / name).string();
        tm::write(path, spec);
        return path;
    }
    // A failure is recorded with the decoder's own reason but does not end the test, because
    // ASSERT cannot be used in a function that returns a value. The null pointer still reaches the
    // caller, which has to check it before use.
    std::unique_ptr<MovieDecoder> open(const std::string& path) {
        std::string error;
        auto decoder = MovieDecoder::open(path, error);
        EXPECT_TRUE(decoder) << error;
        return decoder;
    }
    // Reads the video to its end, so the decoder has no pictures left afterwards. Rounding to four
    // decimals gives the same double as the literal in a test (730 / 10000 is 0.073), which lets
    // whole vectors be compared with ==.
    std::vector<double> times(MovieDecoder& decoder) {
        std::vector<double> pts;
        VideoFrame frame;
        while (decoder.next_video(frame, 0, 0))
            pts.push_back(std::round(frame.pts * 10000) / 10000);
        return pts;
    }
    fixtures::TemporaryFolder folder{"dravel-movies"};
};

// The cycles of the channel's tone: rises from below -2000 to above 2000, so that the noise of a
// lossy codec around zero does not count.
size_t cycles(const std::vector<int16_t>& stereo, int channel) {
    size_t count = 0;
    bool low = false;
    // Samples are interleaved, so a step of 2 stays on one channel. The latch counts a swing once:
    // -3000, 2500, 1000, 2500 gives one cycle, because the second 2500 comes without a new dip
    // below -2000.
    for (size_t i = size_t(channel); i < stereo.size(); i += 2) {
        if (stereo[i] < -2000) low = true;
        if (low && stereo[i] > 2000) {
            ++count;
            low = false;
        }
    }
    return count;
}

TEST_F(MovieFiles, ALosslessMovieGivesBackItsPicturesTimesAndSound) {
    tm::Spec spec;
    spec.audio = AV_CODEC_ID_PCM_S16LE;
    // Half a second that is already 16-bit stereo at 44.1 kHz, the form decode_audio() gives, so
    // it must come back unchanged.
    spec.sound = {{2, tm::tone(22050, 2, 44100, 441.0)}};
    auto decoder = open(write("lossless.mkv", spec));
    ASSERT_TRUE(decoder);
    const MovieInfo& info = decoder->info();
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 24);
    EXPECT_DOUBLE_EQ(info.frame_rate, 25.0);
    EXPECT_GT(info.duration, 0.35);
    EXPECT_EQ(info.video_codec, "ffv1");
    EXPECT_EQ(info.audio_codec, "pcm_s16le");
    EXPECT_TRUE(info.has_audio);

    VideoFrame frame;
    for (int i = 0; i < spec.frames; ++i) {
        ASSERT_TRUE(decoder->next_video(frame, 0, 0)) << i;
        EXPECT_NEAR(frame.pts, 0.04 * i, 1e-9) << i;
        EXPECT_EQ(frame.width, 32);
        EXPECT_EQ(frame.pixels, tm::picture(i, 32, 24)) << i;
    }
    EXPECT_FALSE(decoder->next_video(frame, 0, 0));
    EXPECT_FALSE(decoder->next_video(frame, 0, 0)) << "the end stays the end";

    std::vector<int16_t> sound;
    // The video has already been read to its end here, so this also checks that the soundtrack
    // comes out whole wherever the pictures stand.
    ASSERT_TRUE(decoder->decode_audio(sound));
    EXPECT_EQ(sound, spec.sound[0].samples);
    // Asking for a picture after the end does not count as an error.
    EXPECT_EQ(decoder->decode_errors(), 0);
}

TEST_F(MovieFiles, PicturesComeAtTheSizeAskedFor) {
    tm::Spec spec;
    spec.video = AV_CODEC_ID_PNG;
    spec.frames = 3;
    auto decoder = open(write("png.mkv", spec));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->info().video_codec, "png");
    VideoFrame frame;
    // A width and height of 0 ask for the picture's own size, here 32x24.
    ASSERT_TRUE(decoder->next_video(frame, 0, 0));
    EXPECT_EQ(frame.pixels, tm::picture(0, 32, 24));
    // The size belongs to the call, not to the decoder: the second picture of the same movie comes
    // out scaled.
    ASSERT_TRUE(decoder->next_video(frame, 640, 480));
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480);
    // Four bytes a pixel: 640 * 480 * 4 = 1228800.
    EXPECT_EQ(frame.pixels.size(), 1228800u);
    // A size the scaler cannot take ends the video with one error, and never reaches the buffer.
    for (auto [width, height] : {std::pair{-4, 480}, std::pair{70000, 70000}, std::pair{16385, 2}}) {
        // A failed size ends the video, so each case needs a fresh decoder for its count to be
        // exactly one. 70000x70000 is more pixels than a 32-bit int can count, whereas 16385x2
        // would fill only 131080 bytes, so there it is the width itself that is refused.
        auto other = open(write("png.mkv", spec));
        EXPECT_FALSE(other->next_video(frame, width, height)) << width << "x" << height;
        EXPECT_EQ(other->decode_errors(), 1);
    }
}

TEST_F(MovieFiles, TimesFollowTheStreamAndItsSteps) {
    // The times written in milliseconds, and what the decoder should give in seconds. Times count
    // from the first picture (500 ms becomes 0), and a gap or an uneven step is kept rather than
    // evened out to the frame rate.
    struct Row {
        const char* label;
        std::vector<int64_t> ms;
        std::vector<double> expected;
    } rows[] = {
        {"25 frames a second", {0, 40, 80, 120}, {0, 0.04, 0.08, 0.12}},
        {"an offset start", {500, 540, 580}, {0, 0.04, 0.08}},
        {"a 2 s gap", {0, 40, 2040, 2080}, {0, 0.04, 2.04, 2.08}},
        {"a 0.0333 s step", {0, 40, 73, 106}, {0, 0.04, 0.073, 0.106}},
    };
    for (const Row& row : rows) {
        tm::Spec spec;
        spec.frames = int(row.ms.size());
        const std::vector<int64_t> ms = row.ms;
        // The lambda holds its own copy of the times, so the Spec does not depend on the row.
        spec.pts_ms = [ms](int i) { return ms[size_t(i)]; };
        auto decoder = open(write("times.mkv", spec));
        ASSERT_TRUE(decoder);
        EXPECT_EQ(times(*decoder), row.expected) << row.label;
    }
}

TEST_F(MovieFiles, SoundIsResampledToStereoAt44100) {
    struct Row {
        const char* label;
        const char* container;
        AVCodecID codec;
        int rate;
        std::vector<tm::Sound> sound;
        double seconds;
    } rows[] = {
        {"48 kHz mono",
         "matroska",
         AV_CODEC_ID_PCM_S16LE,
         48000,
         {{1, tm::tone(48000, 1, 48000, 300.0)}},
         1.0},
        {"5.1", "matroska", AV_CODEC_ID_PCM_S16LE, 44100, {{6, tm::tone(22050, 6, 44100, 200.0)}}, 0.5},
        {"MPEG-1 with MP2", "mpeg", AV_CODEC_ID_MP2, 44100, {{2, tm::tone(44100, 2, 44100, 300.0)}}, 1.0},
        {"stereo turning mono",
         "mpeg",
         AV_CODEC_ID_MP2,
         44100,
         {{2, tm::tone(23040, 2, 44100, 300.0)}, {1, tm::tone(23040, 1, 44100, 300.0)}},
         46080.0 / 44100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        tm::Spec spec;
        spec.container = row.container;
        // An MPEG program stream cannot hold the FFV1 video that a Spec has by default.
        if (std::string(row.container) == "mpeg") spec.video = AV_CODEC_ID_MPEG1VIDEO;
        spec.audio = row.codec;
        spec.audio_rate = row.rate;
        spec.sound = row.sound;
        // The name ends in mov for Matroska and MPEG alike, so the format has to be recognised
        // from the content.
        auto decoder = open(write("sound.mov", spec));
        ASSERT_TRUE(decoder);
        std::vector<int16_t> sound;
        ASSERT_TRUE(decoder->decode_audio(sound));
        const double seconds = double(sound.size() / 2) / 44100;
        // MP2 codes blocks of 1152 frames, and 44100 is no multiple of that, so the length may
        // differ by padding and codec delay.
        EXPECT_NEAR(seconds, row.seconds, 0.05);
        // The first channel's tone keeps its pitch: 300 Hz (200 Hz for 5.1) give as many crossings.
        const double hz = row.sound[0].channels == 6 ? 200.0 : 300.0;
        // A missed rate conversion would show here: 48 kHz sound taken as 44.1 kHz turns 300 Hz
        // into about 276, outside the 285 to 315 allowed.
        EXPECT_NEAR(double(cycles(sound, 0)) / seconds, hz, hz * 0.05);
    }
}

// The soundtrack as FFmpeg's own libraries give it: every frame of the audio stream through one
// resampler, made for the first frame, to stereo 16-bit at 44.1 kHz, and flushed at the end.
std::vector<int16_t> ffmpeg_sound(const std::string& path) {
    std::vector<int16_t> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "FFmpeg cannot open " << path;
        return out;
    }
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwrContext* resampler = nullptr;
    auto convert = [&](const uint8_t** input, int count) {
        // An upper bound that includes what the resampler still holds back. The vector grows by
        // that much and is then cut to the frames really delivered; an error, being negative, adds
        // none.
        const int room = swr_get_out_samples(resampler, count);
        const size_t before = out.size();
        out.resize(before + 2 * size_t(std::max(room, 0)));
        // Taken after the resize, since growing may move the buffer.
        uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + before);
        const int converted = swr_convert(resampler, &target, room, input, count);
        out.resize(before + 2 * size_t(std::max(converted, 0)));
    };
    auto drain = [&] {
        // One packet may give no frame or several, so frames are taken until the decoder wants
        // more input or has ended.
        while (avcodec_receive_frame(decoder, frame) == 0) {
            if (!resampler) {
                AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, 44100, &frame->ch_layout,
                                    AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
                swr_init(resampler);
            }
            convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame);
        }
    };
    // The stream index is tested first, because it is negative when the file has no sound and must
    // not index the streams.
    if (stream >= 0 && avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream) avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            drain();
        }
        // The null packet makes the decoder give up its delayed frames. They must pass through the
        // resampler before its own tail is flushed with null input, or the end of the soundtrack
        // would be lost or out of order.
        avcodec_send_packet(decoder, nullptr);
        drain();
        if (resampler) convert(nullptr, 0);
    } else {
        ADD_FAILURE() << "FFmpeg cannot decode the sound of " << path;
    }
    swr_free(&resampler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

// PCM and ADPCM in AVI and Matroska carry no channel order: their soundtrack comes out as one
// resampler over the whole stream gives it, sample for sample.
TEST_F(MovieFiles, UnorderedSoundtracksAreResampledAsOneStream) {
    struct Row {
        const char* label;
        const char* container;
        AVCodecID video, audio;
        int rate, channels;
    } rows[] = {
        {"MJPEG with u8 PCM in AVI", "avi", AV_CODEC_ID_MJPEG, AV_CODEC_ID_PCM_U8, 22050, 1},
        {"MJPEG with IMA ADPCM in AVI", "avi", AV_CODEC_ID_MJPEG, AV_CODEC_ID_ADPCM_IMA_WAV, 22050, 2},
        {"u8 PCM in Matroska", "matroska", AV_CODEC_ID_FFV1, AV_CODEC_ID_PCM_U8, 11025, 2},
        {"IMA ADPCM in Matroska", "matroska", AV_CODEC_ID_FFV1, AV_CODEC_ID_ADPCM_IMA_WAV, 22050, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        tm::Spec spec;
        spec.container = row.container;
        spec.video = row.video;
        spec.audio = row.audio;
        spec.audio_rate = row.rate;
        spec.sound = {{row.channels, tm::tone(size_t(row.rate) * 2, row.channels, row.rate, 300.0)}};
        const std::string path =
            write(std::string("sound.") + (spec.container == "avi" ? "avi" : "mkv"), spec);
        auto decoder = open(path);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->info().audio_codec, avcodec_get_name(row.audio));
        std::vector<int16_t> sound;
        ASSERT_TRUE(decoder->decode_audio(sound));
        EXPECT_EQ(decoder->decode_errors(), 0);
        const std::vector<int16_t> reference = ffmpeg_sound(path);
        // Keeps the comparison from passing on two soundtracks that are both empty or cut short.
        EXPECT_NEAR(double(reference.size() / 2) / 44100, 2.0, 0.1) << "the oracle's own length";
        EXPECT_EQ(sound.size(), reference.size());
        // Counting the differences and the greatest of them tells a rounding difference from a
        // shifted or wrong soundtrack, which a plain vector comparison would not. The loop stops
        // at the shorter length because a size mismatch above does not end the test.
        size_t differing = 0;
        int greatest = 0;
        for (size_t i = 0; i < std::min(sound.size(), reference.size()); ++i)
            if (sound[i] != reference[i]) {
                ++differing;
                greatest = std::max(greatest, std::abs(sound[i] - reference[i]));
            }
        EXPECT_EQ(differing, 0u) << "by up to " << greatest;
    }
}

TEST_F(MovieFiles, MpegPicturesAreCloseToWhatWasWritten) {
    tm::Spec spec;
    spec.container = "mpeg";
    spec.video = AV_CODEC_ID_MPEG1VIDEO;
    spec.width = 64;
    spec.height = 48;
    auto decoder = open(write("mpeg1.mpg", spec));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->info().video_codec, "mpeg1video");
    VideoFrame frame;
    ASSERT_TRUE(decoder->next_video(frame, 0, 0));
    const std::vector<uint8_t> written = tm::picture(0, 64, 48);
    double error = 0;
    // The fourth byte of each pixel is left out, hence the 3 in the divisor. The mean error per
    // colour byte must stay below 24 of 255.
    for (size_t i = 0; i < written.size(); ++i)
        if (i % 4 != 3) error += std::abs(int(frame.pixels[i]) - int(written[i]));
    EXPECT_LT(error / (64 * 48 * 3), 24.0);
}

TEST_F(MovieFiles, WhatCannotBePlayedSaysWhy) {
    tm::Spec silent;
    silent.container = "avi";
    silent.video = AV_CODEC_ID_MPEG4;
    {
        auto decoder = open(write("silent.avi", silent));
        ASSERT_TRUE(decoder);
        EXPECT_FALSE(decoder->info().has_audio);
        EXPECT_EQ(decoder->info().audio_codec, "");
        std::vector<int16_t> sound;
        // A movie without sound still opens and plays; only the request for its soundtrack is
        // refused.
        EXPECT_FALSE(decoder->decode_audio(sound));
    }
    tm::Spec mpegh;
    mpegh.container = "mp4";
    mpegh.video = AV_CODEC_ID_MPEG4;
    mpegh.audio = AV_CODEC_ID_MPEGH_3D_AUDIO;
    mpegh.audio_rate = 48000;
    mpegh.raw_audio_packets = true;
    const std::string mpegh_path = write("mpegh.mp4", mpegh);
    const std::string missing = (folder / "missing.mkv").string();
    const std::string text = (folder / "text.mkv").string();
    // This file exists but holds no movie, and it must fail with the same prefix as the missing
    // one.
    fixtures::write_file(text, {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'v', 'i', 'e'});
    struct Row {
        std::string path;
        std::string prefix;
    } rows[] = {
        {missing, "cannot open " + missing + ": "},
        {text, "cannot open " + text + ": "},
        {mpegh_path, "no decoder for mpegh_3d_audio"},
    };
    for (const Row& row : rows) {
        std::string error;
        // Called directly, because the fixture's open() would record the expected failure as an
        // error.
        EXPECT_EQ(MovieDecoder::open(row.path, error), nullptr) << row.path;
        // Searching from position 0 only makes this a starts-with test; the rest of the message is
        // left open.
        EXPECT_EQ(error.rfind(row.prefix, 0), 0u) << error;
    }
}

} // namespace
} // namespace dravel
