/*
 * Builds small movies from a Spec and computes the pictures and tones that go into them. Output
 * and Encoder own the FFmpeg contexts, so a failed check, which throws, still releases them. The
 * write function opens the encoders first, because the header needs the stream parameters copied
 * from them, then writes header, pictures, sound and trailer in that order. Since picture and tone
 * depend on their arguments alone, a test can compute the same data again and compare.
 */
#include "sound/movie/tests/test_movies.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dravel::test_movies {

namespace {

void check(int result, const std::string& what) {
    if (result >= 0) return;
    char text[128];
    av_strerror(result, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

struct Output {
    AVFormatContext* format = nullptr;
    ~Output() {
        // The file handle hangs on the format context, so it is closed before the context is
        // freed.
        if (format && !(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

// A copy would free the same context twice, so the sound encoders are held through unique_ptr.
struct Encoder {
    AVCodecContext* context = nullptr;
    ~Encoder() { avcodec_free_context(&context); }
};

// Sends the frame (null flushes) and writes every packet that comes out.
void encode(AVFormatContext* format, AVCodecContext* encoder, AVStream* stream, AVFrame* frame) {
    check(avcodec_send_frame(encoder, frame), "send frame");
    AVPacket* packet = av_packet_alloc();
    for (;;) {
        const int result = avcodec_receive_packet(encoder, packet);
        // EAGAIN means the encoder wants another frame, EOF that a flushed encoder is empty. Both
        // are normal ends, and draining this far leaves room for the next frame.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        check(result, "receive packet");
        // The header may have given the stream another time base. A picture stamped 3 in units of
        // 1/25 s becomes 120 in a stream that counts milliseconds.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer takes over the packet's data and leaves the packet blank, ready for the next
        // round.
        check(av_interleaved_write_frame(format, packet), "write packet");
    }
    av_packet_free(&packet);
}

// Prefers BGRA, the layout picture makes, which spares a colour conversion. Otherwise it takes the
// codec's first format, or YUV 4:2:0 when the codec lists none.
AVPixelFormat pixel_format(const AVCodec* codec) {
    for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_BGRA) return *f;
    return codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
}

// MPEG-1 and MPEG-2 video allow only set frame rates, so they count in frames. The time base and
// the timestamps in write both follow this answer and must agree.
bool millisecond_clock(AVCodecID codec) {
    return codec != AV_CODEC_ID_MPEG1VIDEO && codec != AV_CODEC_ID_MPEG2VIDEO;
}

} // namespace

// Sums wrap at 256. In frame 1 the pixel at x 2, y 3 has blue 27, green 36 and red 54. Rows carry
// no padding, as the pitch in write expects.
std::vector<uint8_t> picture(int frame, int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 7 + frame * 13);
            p[1] = uint8_t(y * 11 + frame * 3);
            p[2] = uint8_t((x + y) * 5 + frame * 29);
            p[3] = 255;
        }
    return pixels;
}

// For 441 Hz at a rate of 44100, sample 25 lies a quarter turn in: channel 0 holds 8192, and
// channel 1, at twice the pitch, holds 0.
std::vector<int16_t> tone(size_t frames, int channels, int rate, double hz) {
    std::vector<int16_t> samples(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * size_t(channels) + size_t(c)] =
                int16_t(std::lround(8192.0 * std::sin(2 * M_PI * hz * (c + 1) * double(i) / rate)));
    return samples;
}

void write(const std::string& path, const Spec& spec) {
    Output out;
    check(avformat_alloc_output_context2(&out.format, nullptr, spec.container.c_str(), path.c_str()),
          "muxer");

    // The video.
    const AVCodec* video_codec = avcodec_find_encoder(spec.video);
    if (!video_codec) throw std::runtime_error("no encoder for the test video");
    Encoder video;
    video.context = avcodec_alloc_context3(video_codec);
    AVCodecContext* v = video.context;
    v->width = spec.width;
    v->height = spec.height;
    v->pix_fmt = pixel_format(video_codec);
    v->time_base = millisecond_clock(spec.video) ? AVRational{1, 1000} : AVRational{1, spec.fps};
    v->framerate = AVRational{spec.fps, 1};
    v->gop_size = 12;
    v->max_b_frames = 0;
    if (spec.video == AV_CODEC_ID_MPEG1VIDEO || spec.video == AV_CODEC_ID_MPEG4) v->bit_rate = 4000000;
    // The flag must be set before avcodec_open2, which makes the setup data that such containers
    // keep in their header.
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(v, video_codec, nullptr), "open the video encoder");
    AVStream* video_stream = avformat_new_stream(out.format, nullptr);
    check(avcodec_parameters_from_context(video_stream->codecpar, v), "video parameters");
    video_stream->time_base = v->time_base;
    video_stream->avg_frame_rate = AVRational{spec.fps, 1};

    // The sound: one encoder per run of samples, all into one stream.
    std::vector<std::unique_ptr<Encoder>> audio;
    AVStream* audio_stream = nullptr;
    if (spec.audio != AV_CODEC_ID_NONE) {
        audio_stream = avformat_new_stream(out.format, nullptr);
        // No encoder is opened here and audio stays empty, so the encoding loop at the end has
        // nothing to do.
        if (spec.raw_audio_packets) {
            audio_stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            audio_stream->codecpar->codec_id = spec.audio;
            audio_stream->codecpar->sample_rate = spec.audio_rate;
            av_channel_layout_default(&audio_stream->codecpar->ch_layout, 2);
            audio_stream->time_base = AVRational{1, spec.audio_rate};
        } else {
            const AVCodec* codec = avcodec_find_encoder(spec.audio);
            if (!codec) throw std::runtime_error("no encoder for the test sound");
            for (const Sound& run : spec.sound) {
                auto encoder = std::make_unique<Encoder>();
                encoder->context = avcodec_alloc_context3(codec);
                AVCodecContext* a = encoder->context;
                a->sample_fmt = AV_SAMPLE_FMT_S16;
                a->sample_rate = spec.audio_rate;
                av_channel_layout_default(&a->ch_layout, run.channels);
                a->time_base = AVRational{1, spec.audio_rate};
                if (spec.audio == AV_CODEC_ID_MP2) a->bit_rate = 192000;
                if (out.format->oformat->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
                check(avcodec_open2(a, codec, nullptr), "open the sound encoder");
                audio.push_back(std::move(encoder));
            }
            // The first run describes the stream, even when later runs have another channel count,
            // so spec.sound must hold at least one run here.
            check(avcodec_parameters_from_context(audio_stream->codecpar, audio[0]->context),
                  "sound parameters");
            audio_stream->time_base = AVRational{1, spec.audio_rate};
        }
    }

    if (!(out.format->oformat->flags & AVFMT_NOFILE))
        check(avio_open(&out.format->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
    check(avformat_write_header(out.format, nullptr), "header");

    // Pictures: BGRA converted to the encoder's format.
    AVFrame* frame = av_frame_alloc();
    frame->format = v->pix_fmt;
    frame->width = v->width;
    frame->height = v->height;
    check(av_frame_get_buffer(frame, 0), "picture buffer");
    SwsContext* scaler = sws_getContext(spec.width, spec.height, AV_PIX_FMT_BGRA, spec.width, spec.height,
                                        v->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    for (int i = 0; i < spec.frames; ++i) {
        // The encoder may still hold the last picture's buffer; in that case the frame gets a new
        // one before it is overwritten.
        check(av_frame_make_writable(frame), "writable picture");
        const std::vector<uint8_t> pixels = picture(i, spec.width, spec.height);
        const uint8_t* planes[1] = {pixels.data()};
        const int pitches[1] = {spec.width * 4};
        sws_scale(scaler, planes, pitches, 0, spec.height, frame->data, frame->linesize);
        frame->pts = millisecond_clock(spec.video) ? spec.pts_ms(i) : i;
        encode(out.format, v, video_stream, frame);
    }
    sws_freeContext(scaler);
    av_frame_free(&frame);
    encode(out.format, v, video_stream, nullptr);

    // Sound, in frames of the encoder's size (1024 where it takes any).
    if (spec.raw_audio_packets) {
        AVPacket* packet = av_packet_alloc();
        for (int i = 0; i < 8; ++i) {
            // Each round needs a new buffer, since the muxer took the last one. The call also
            // resets the timestamps, so they are set after it.
            check(av_new_packet(packet, 64), "sound packet");
            std::memset(packet->data, 0x5A + i, 64);
            packet->pts = packet->dts = int64_t(i) * 1024;
            packet->duration = 1024;
            packet->stream_index = audio_stream->index;
            av_packet_rescale_ts(packet, AVRational{1, spec.audio_rate}, audio_stream->time_base);
            check(av_interleaved_write_frame(out.format, packet), "write sound packet");
        }
        av_packet_free(&packet);
    }
    // Counts samples per channel across all runs, so that each run starts where the one before it
    // ended.
    int64_t audio_pts = 0;
    for (size_t r = 0; r < audio.size(); ++r) {
        AVCodecContext* a = audio[r]->context;
        const Sound& run = spec.sound[r];
        // MP2 takes 1152 samples a frame: a run of 2500 makes three frames, the last with 196
        // samples and 956 of silence, and the next run starts at 3456. An encoder that takes any
        // size gets 1024, 1024 and 452, and the next run starts at 2500.
        const int size = a->frame_size > 0 ? a->frame_size : 1024;
        const size_t total = run.samples.size() / size_t(run.channels);
        AVFrame* sound = av_frame_alloc();
        for (size_t at = 0; at < total; at += size_t(size)) {
            // This clears every field along with the buffer, so format, layout and rate are set
            // again for each frame.
            av_frame_unref(sound);
            sound->format = a->sample_fmt;
            check(av_channel_layout_copy(&sound->ch_layout, &a->ch_layout), "layout");
            sound->sample_rate = a->sample_rate;
            sound->nb_samples = size;
            check(av_frame_get_buffer(sound, 0), "sound buffer");
            std::memset(sound->data[0], 0, size_t(size) * size_t(run.channels) * 2);
            const size_t n = std::min(size_t(size), total - at);
            std::memcpy(sound->data[0], run.samples.data() + at * size_t(run.channels),
                        n * size_t(run.channels) * 2);
            if (a->frame_size == 0) sound->nb_samples = int(n);
            sound->pts = audio_pts;
            audio_pts += sound->nb_samples;
            encode(out.format, a, audio_stream, sound);
        }
        av_frame_free(&sound);
        encode(out.format, a, audio_stream, nullptr);
    }
    // Writes out the packets still queued for interleaving, so it has to run before Output closes
    // the file.
    check(av_write_trailer(out.format), "trailer");
}

} // namespace dravel::test_movies
