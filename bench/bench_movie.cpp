// The movie decoder beside FFmpeg called directly, in the same run on the same files: the next
// picture of a 640 x 480 MPEG-4 movie converted to BGRA, and a 3-minute MP2 soundtrack at 48 kHz
// decoded and resampled to 44.1 kHz stereo. The reference does the same decoding and conversion and
// nothing else.
#include "fixtures/movies.h"
#include "fixtures/test_support.h"
#include "sound/movie/movie_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dravel;
namespace tm = test_movies;

// The static is built on the first call and lives until the program exits, so both movies are
// written into the same folder and stay there for the whole run.
const fixtures::TemporaryFolder& folder() {
    static const fixtures::TemporaryFolder made{"dravel-bench-movie"};
    return made;
}

// The initialising lambda runs once, at the first call; later calls return the same path, so both
// video benchmarks read the same file. It holds 60 frames, which is why the loops that use it have
// to reopen it.
const std::string& video_movie() {
    static const std::string path = [] {
        tm::Spec spec;
        spec.container = "avi";
        spec.video = AV_CODEC_ID_MPEG4;
        spec.width = 640;
        spec.height = 480;
        spec.frames = 60;
        const std::string made = (folder() / "video.avi").string();
        tm::write(made, spec);
        return made;
    }();
    return path;
}

// Written at the first call like the video. BM_ffmpeg_audio makes its calls while the timing is
// paused, so the encoding does not count.
const std::string& sound_movie() {
    static const std::string path = [] {
        tm::Spec spec;
        spec.container = "mpeg";
        spec.video = AV_CODEC_ID_MPEG1VIDEO;
        spec.frames = 2;
        spec.audio = AV_CODEC_ID_MP2;
        spec.audio_rate = 48000;
        // 180 s at 48,000 Hz are 8,640,000 frames, which become 7,938,000 at 44,100 Hz. The file
        // also carries two video pictures, so a reader has to pick out the audio packets.
        spec.sound = {{2, tm::tone(size_t(180) * 48000, 2, 48000, 440.0)}};
        const std::string made = (folder() / "sound.mpg").string();
        tm::write(made, spec);
        return made;
    }();
    return path;
}

// Turns a failed open into an exception that carries the decoder's message, so callers can use the
// result without a null check.
std::unique_ptr<MovieDecoder> open(const std::string& path) {
    std::string error;
    auto decoder = MovieDecoder::open(path, error);
    if (!decoder) throw std::runtime_error(error);
    return decoder;
}

void BM_next_video(benchmark::State& state) {
    auto decoder = open(video_movie());
    VideoFrame frame;
    for (auto _ : state) {
        // A false result is taken as the end of the movie. The reopening is left out of the
        // timing, but the first picture of the new decoder is timed, so the iteration still stands
        // for one decoded picture.
        if (!decoder->next_video(frame, 640, 480)) {
            state.PauseTiming();
            decoder = open(video_movie());
            state.ResumeTiming();
            decoder->next_video(frame, 640, 480);
        }
        benchmark::DoNotOptimize(frame.pixels.data());
    }
}

// FFmpeg alone: one demuxer, the decoder, one cached scaler to BGRA.
struct DirectVideo {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    // Packet and frame are allocated once and reused for the whole movie; next() drops their
    // contents after each use, and the destructor frees them.
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Stays null until the first picture, because the source size and pixel format are taken from
    // a decoded frame.
    SwsContext* scaler = nullptr;
    int stream = -1;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(640 * 480 * 4);

    // The order matters: the stream is chosen after the probing has filled in the stream data, and
    // its parameters must be in the codec context before avcodec_open2.
    explicit DirectVideo(const std::string& path) {
        avformat_open_input(&format, path.c_str(), nullptr, nullptr);
        avformat_find_stream_info(format, nullptr);
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
        avcodec_open2(codec, decoder, nullptr);
    }
    // Frees what the constructor and next() made. sws_freeContext accepts null, which is what it
    // gets if no picture was ever converted.
    ~DirectVideo() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
    // Asks the decoder for a picture first and feeds it a packet when it answers EAGAIN, since one
    // packet need not give one picture. Returns false at the end of the stream or on a decoding
    // error; otherwise the converted picture is in pixels until the next call overwrites it.
    bool next() {
        for (;;) {
            const int result = avcodec_receive_frame(codec, frame);
            if (result == 0) break;
            if (result != AVERROR(EAGAIN)) return false;
            // At the end of the file a null packet puts the decoder into draining: the following
            // receive calls hand out the pictures it still holds, then report the end, which
            // leaves the loop through the return above.
            if (av_read_frame(format, packet) < 0) {
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
            // av_read_frame hands over a new reference each time, so it is dropped for packets of
            // other streams too.
            av_packet_unref(packet);
        }
        if (!scaler)
            scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), 640, 480,
                                    AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        // BGRA is a packed format, so one plane is enough; its rows are 640 * 4 = 2560 bytes apart
        // with no padding.
        uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
        const int pitches[4] = {640 * 4, 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, pitches);
        // Released after the scaling, which still reads the picture through the frame's data
        // pointers.
        av_frame_unref(frame);
        return true;
    }
};

void BM_ffmpeg_video(benchmark::State& state) {
    auto direct = std::make_unique<DirectVideo>(video_movie());
    for (auto _ : state) {
        // Same reopening rule as in BM_next_video, so both benchmarks time the same work.
        if (!direct->next()) {
            state.PauseTiming();
            direct = std::make_unique<DirectVideo>(video_movie());
            state.ResumeTiming();
            direct->next();
        }
        benchmark::DoNotOptimize(direct->pixels.data());
    }
}

void BM_decode_audio(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto decoder = open(sound_movie());
        // Made anew in each iteration, so the growth of the buffer from empty is part of the
        // measured time, as in the reference.
        std::vector<int16_t> out;
        state.ResumeTiming();
        decoder->decode_audio(out);
        benchmark::DoNotOptimize(out.data());
    }
}

// FFmpeg alone: the audio stream decoded and resampled into one growing buffer.
void BM_ffmpeg_audio(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        AVFormatContext* format = nullptr;
        avformat_open_input(&format, sound_movie().c_str(), nullptr, nullptr);
        avformat_find_stream_info(format, nullptr);
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        AVCodecContext* codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
        avcodec_open2(codec, decoder, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwrContext* swr = nullptr;
        std::vector<int16_t> out;
        state.ResumeTiming();
        bool ended = false;
        for (;;) {
            const int result = avcodec_receive_frame(codec, frame);
            if (result == 0) {
                if (!swr) {
                    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 44100, &frame->ch_layout,
                                        AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
                    swr_init(swr);
                }
                // An upper bound that includes samples the resampler still holds. A frame of 1152
                // samples gives 1152 * 44100 / 48000 = 1058.4, not a whole number, so the output
                // is sized for the bound and cut back to the real count below.
                const int room = swr_get_out_samples(swr, frame->nb_samples);
                const size_t before = out.size();
                out.resize(before + 2 * size_t(room));
                // Taken after the resize, which may move the buffer. Interleaved 16-bit output has
                // a single plane, so one pointer is enough.
                uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + before);
                const int got = swr_convert(
                    swr, &target, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                // A negative result is an error code; it counts as zero frames, which removes the
                // room just added.
                out.resize(before + 2 * size_t(std::max(got, 0)));
                av_frame_unref(frame);
                continue;
            }
            if (result != AVERROR(EAGAIN) || ended) break;
            if (av_read_frame(format, packet) < 0) {
                ended = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
        }
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_ffmpeg_video)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_next_video)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ffmpeg_audio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_audio)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
