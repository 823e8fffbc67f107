/*
 * Turns a movie, read from a path or from bytes in memory, into timed BGRA pictures and one run of
 * 16-bit stereo samples. open_impl sets up two Track objects over the same source, each with its
 * own demuxer and decoder, so draining the sound does not move the reading position of the
 * pictures. next_video pulls one frame from the video track, works out its time and scales it;
 * decode_audio runs the audio track to its end through a Resampler. Both go forward only, and both
 * add to the one decode_errors count.
 */
#include "sound/movie/movie_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dravel {

namespace {

constexpr int output_rate = 44100;
constexpr size_t io_buffer_size = 32768;

std::string av_error(int code) {
    char text[64];
    av_strerror(code, text, sizeof text);
    return text;
}

// A movie in memory as FFmpeg reads it: each demuxer has a position of its own.
struct MemoryInput {
    // Shared ownership: the two tracks read the same bytes, which stay alive as long as either
    // still holds them.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    int64_t position = 0;

    // FFmpeg's read callback. The end must be told as AVERROR_EOF, not as a zero count. With 100
    // bytes and position 90, a request for 32 copies 10, and the next call reports the end.
    static int read(void* opaque, uint8_t* out, int size) {
        auto* input = static_cast<MemoryInput*>(opaque);
        const int64_t left = int64_t(input->bytes->size()) - input->position;
        if (left <= 0) return AVERROR_EOF;
        const int n = int(std::min<int64_t>(size, left));
        std::memcpy(out, input->bytes->data() + input->position, size_t(n));
        input->position += n;
        return n;
    }
    // FFmpeg's seek callback. AVSEEK_SIZE asks for the length and leaves the position alone;
    // AVSEEK_FORCE is only a hint and is masked out. A target equal to the size is allowed, and
    // the next read then reports the end. A refused seek keeps the old position.
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* input = static_cast<MemoryInput*>(opaque);
        const int64_t size = int64_t(input->bytes->size());
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return size;
        int64_t target = offset;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_CUR:
            target = input->position + offset;
            break;
        case SEEK_END:
            target = size + offset;
            break;
        case SEEK_SET:
            break;
        default:
            return -1;
        }
        if (target < 0 || target > size) return -1;
        input->position = target;
        return target;
    }
};

// One stream's chain from demuxer to decoded frame. It owns its raw FFmpeg pointers, which is why
// it cannot be copied; stream is the exception, as it belongs to format and is never freed here.
struct Track {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // The input ends before the decoder does: after input_ended the decoder may still hand out
    // frames it held back, and only drained means that nothing more will come.
    bool input_ended = false;
    bool drained = false;
    // Only for a movie in memory.
    std::unique_ptr<MemoryInput> memory;
    AVIOContext* io = nullptr;

    Track() = default;
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    // The demuxer is closed before io because it may still use it. avformat_close_input leaves a
    // caller's own io alone, so it is freed here, with the buffer taken from io->buffer, since
    // FFmpeg may have replaced the one first allocated. The free calls accept null, so a track
    // that failed halfway through open is released the same way.
    ~Track() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // Opens the track's own demuxer and decoder; false with the reason in error (empty for an
    // optional stream the file does not have).
    bool open(const std::string& path, const std::shared_ptr<const std::vector<uint8_t>>& bytes,
              AVMediaType type, bool required, std::string& error) {
        if (bytes) {
            // On the heap so that its address stays fixed: FFmpeg keeps it as the opaque pointer
            // of both callbacks.
            memory = std::make_unique<MemoryInput>(MemoryInput{bytes, 0});
            auto* buffer = static_cast<uint8_t*>(av_malloc(io_buffer_size));
            io = buffer ? avio_alloc_context(buffer, int(io_buffer_size), 0, memory.get(), &MemoryInput::read,
                                             nullptr, &MemoryInput::seek)
                        : nullptr;
            // Until avio_alloc_context succeeds nothing else owns the buffer; av_free takes null
            // too.
            if (!io) av_free(buffer);
            format = avformat_alloc_context();
            if (!io || !format) {
                error = "cannot open " + path + ": " + av_error(AVERROR(ENOMEM));
                return false;
            }
            format->pb = io;
        }
        // For a path, format is still null and FFmpeg allocates it; for memory there is no name
        // and the data comes through format->pb. On failure FFmpeg frees format and sets it to
        // null, so the destructor does not free it again.
        if (const int result = avformat_open_input(&format, bytes ? nullptr : path.c_str(), nullptr, nullptr);
            result < 0) {
            error = "cannot open " + path + ": " + av_error(result);
            return false;
        }
        if (const int result = avformat_find_stream_info(format, nullptr); result < 0) {
            error = "no stream info: " + av_error(result);
            return false;
        }
        const int index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
        if (index < 0) {
            // For an optional stream the message stays empty, which is how open_impl tells a movie
            // without sound from one whose sound cannot be opened.
            if (required) error = std::string("no ") + av_get_media_type_string(type) + " stream";
            return false;
        }
        stream = format->streams[index];
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!decoder) {
            error = std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id);
            return false;
        }
        codec = avcodec_alloc_context3(decoder);
        // A fresh context knows nothing of the stream; size, sample rate and codec setup data must
        // be copied in before avcodec_open2 reads them.
        if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) {
            error = "codec context setup failed";
            return false;
        }
        if (const int result = avcodec_open2(codec, decoder, nullptr); result < 0) {
            error = "cannot open decoder: " + av_error(result);
            return false;
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return packet && frame;
    }

    // The next decoded frame, or false at the end. A read that fails ends the input, as the end of
    // the file does, so that a broken file never keeps the loop going.
    bool receive(int32_t& errors) {
        for (;;) {
            if (drained) return false;
            // The decoder is asked first and fed only when it answers EAGAIN, because one packet
            // may give no frame, one or several.
            const int result = avcodec_receive_frame(codec, frame);
            if (result == 0) return true;
            if (result == AVERROR(EAGAIN)) {
                if (input_ended) {
                    drained = true;
                    return false;
                }
                const int read = av_read_frame(format, packet);
                if (read < 0) {
                    if (read != AVERROR_EOF) ++errors;
                    input_ended = true;
                    // A null packet puts the decoder into draining: frames held back for
                    // reordering still come out, and then it answers AVERROR_EOF.
                    if (avcodec_send_packet(codec, nullptr) < 0) drained = true;
                    continue;
                }
                // The demuxer delivers packets of all streams, and those of the others are passed
                // over. A packet the decoder refuses costs one error and reading goes on.
                if (packet->stream_index == stream->index && avcodec_send_packet(codec, packet) < 0) ++errors;
                // Needed for skipped packets as well as used ones, or their data would leak at the
                // next read; the decoder keeps a reference of its own if it needs one.
                av_packet_unref(packet);
            } else if (result == AVERROR_EOF) {
                drained = true;
                return false;
            } else {
                ++errors;
            }
        }
    }
};

} // namespace

struct MovieDecoder::Impl {
    MovieInfo info;
    Track video;
    Track audio;
    SwsContext* scaler = nullptr;
    // The scaler was built for this source format and size and for the target size below;
    // next_video rebuilds it when one of them changes. -1 matches no pixel format.
    int32_t scaler_format = -1;
    int32_t scaler_width = 0;
    int32_t scaler_height = 0;
    int32_t target_width = 0;
    int32_t target_height = 0;
    int32_t decode_errors = 0;
    // Negative until the first picture. Later values are clamped to 0 or more, so they cannot be
    // mistaken for it.
    double last_pts = -1.0;
    // Seconds to the next picture when a frame has no timestamp: 0.04 until the stream's average
    // rate or a measured gap replaces it.
    double frame_interval = 0.04;

    ~Impl() { sws_freeContext(scaler); }
};

namespace {

// Video is required and sound is optional, but sound that is present and cannot be opened fails
// the whole movie. Null is returned on failure, and the Impl built so far releases what it holds.
std::unique_ptr<MovieDecoder::Impl> open_impl(const std::string& path,
                                              const std::shared_ptr<const std::vector<uint8_t>>& bytes,
                                              std::string& error) {
    // This level applies to FFmpeg in the whole process, not just to this movie.
    av_log_set_level(AV_LOG_ERROR);
    auto impl = std::make_unique<MovieDecoder::Impl>();
    error.clear();
    if (!impl->video.open(path, bytes, AVMEDIA_TYPE_VIDEO, true, error)) return nullptr;
    std::string audio_error;
    impl->info.has_audio = impl->audio.open(path, bytes, AVMEDIA_TYPE_AUDIO, false, audio_error);
    if (!impl->info.has_audio && !audio_error.empty()) {
        error = audio_error;
        return nullptr;
    }
    const AVCodecParameters* parameters = impl->video.stream->codecpar;
    impl->info.width = parameters->width;
    impl->info.height = parameters->height;
    const AVRational rate = impl->video.stream->avg_frame_rate;
    // An unknown rate has a zero in it and leaves both defaults. 30000/1001 gives 29.97 pictures a
    // second and an interval of about 0.0334 s.
    if (rate.num > 0 && rate.den > 0) {
        impl->info.frame_rate = double(rate.num) / double(rate.den);
        impl->frame_interval = 1.0 / impl->info.frame_rate;
    }
    // The container counts in microseconds. An unknown duration is a negative marker, so it fails
    // the test and stays 0.
    if (impl->video.format->duration > 0) impl->info.duration = double(impl->video.format->duration) / 1e6;
    impl->info.video_codec = avcodec_get_name(parameters->codec_id);
    if (impl->info.has_audio)
        impl->info.audio_codec = avcodec_get_name(impl->audio.stream->codecpar->codec_id);
    return impl;
}

} // namespace

MovieDecoder::MovieDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
MovieDecoder::~MovieDecoder() = default;

std::unique_ptr<MovieDecoder> MovieDecoder::open(const std::string& path, std::string& error) {
    auto impl = open_impl(path, nullptr, error);
    // The constructor is private, so make_unique cannot reach it.
    return impl ? std::unique_ptr<MovieDecoder>(new MovieDecoder(std::move(impl))) : nullptr;
}

std::unique_ptr<MovieDecoder> MovieDecoder::open_memory(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                                        const std::string& name, std::string& error) {
    // open_impl takes null bytes to mean a path, and would otherwise open the name as a file. An
    // empty vector keeps it on the memory route, where the first read reports the end.
    if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
    auto impl = open_impl(name, bytes, error);
    return impl ? std::unique_ptr<MovieDecoder>(new MovieDecoder(std::move(impl))) : nullptr;
}

const MovieInfo& MovieDecoder::info() const {
    return impl_->info;
}

int32_t MovieDecoder::decode_errors() const {
    return impl_->decode_errors;
}

bool MovieDecoder::next_video(VideoFrame& out, int32_t width, int32_t height) {
    Impl& d = *impl_;
    if (!d.video.receive(d.decode_errors)) return false;
    AVFrame* frame = d.video.frame;

    double pts;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        const int64_t start_time = d.video.format->start_time;
        const double start = start_time == AV_NOPTS_VALUE ? 0.0 : double(start_time) / 1e6;
        // Ticks times the time base give seconds, and the container's start is taken off so that
        // the movie begins near 0. Timestamp 180000 at 1/90000 with a start of 1400000
        // microseconds gives 2.0 - 1.4 = 0.6.
        pts = std::fma(double(frame->best_effort_timestamp), av_q2d(d.video.stream->time_base), -start);
    } else {
        // Without a timestamp the picture follows the previous one by the current interval, or
        // starts at 0.
        pts = d.last_pts < 0 ? 0.0 : d.last_pts + d.frame_interval;
    }
    if (pts < 0) pts = 0;
    // The interval follows the last real gap: from 0.12 to 0.16 it becomes 0.04. Steps backwards,
    // repeats and jumps of a second or more are not taken as a rate.
    if (d.last_pts >= 0 && pts > d.last_pts && pts - d.last_pts < 1.0) d.frame_interval = pts - d.last_pts;
    d.last_pts = pts;

    // The size the game asks for: its own rectangle, which a crafted call may make anything.
    const int32_t target_width = width == 0 ? frame->width : width;
    const int32_t target_height = height == 0 ? frame->height : height;
    // Checked before anything is allocated. At the limit a picture takes 16384 x 16384 x 4 bytes,
    // which is 1 GiB.
    const bool size_ok = target_width > 0 && target_height > 0 && target_width <= movie_side_limit &&
                         target_height <= movie_side_limit;
    if (size_ok && (!d.scaler || d.scaler_format != frame->format || d.scaler_width != frame->width ||
                    d.scaler_height != frame->height || d.target_width != target_width ||
                    d.target_height != target_height)) {
        sws_freeContext(d.scaler);
        d.scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), target_width,
                                  target_height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        d.scaler_format = frame->format;
        d.scaler_width = frame->width;
        d.scaler_height = frame->height;
        d.target_width = target_width;
        d.target_height = target_height;
    }
    // The picture is used up all the same. The caller gets the same false as at the end of the
    // video; only the raised error count tells them apart.
    if (!size_ok || !d.scaler) {
        ++d.decode_errors;
        av_frame_unref(frame);
        return false;
    }
    out.pts = pts;
    out.width = target_width;
    out.height = target_height;
    out.pixels.resize(size_t(int64_t(target_width) * target_height * 4));
    uint8_t* planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    // BGRA is one packed plane of 4 bytes a pixel: a width of 640 makes rows of 2560 bytes without
    // padding.
    const int pitches[4] = {target_width * 4, 0, 0, 0};
    sws_scale(d.scaler, frame->data, frame->linesize, 0, frame->height, planes, pitches);
    av_frame_unref(frame);
    return true;
}

namespace {

// The resampler of one input format to the output's: stereo, 16-bit interleaved, 44.1 kHz.
struct Resampler {
    SwrContext* context = nullptr;
    AVChannelLayout layout{};
    int format = -1;
    int rate = 0;

    ~Resampler() {
        swr_free(&context);
        av_channel_layout_uninit(&layout);
    }
    // True when the current context can take this frame as it is; without a context it is false,
    // so the first frame always leads to make.
    bool matches(const AVFrame* frame) const {
        if (!context || format != frame->format || rate != frame->sample_rate) return false;
        // PCM and ADPCM in AVI and Matroska come without a channel order, and the resampler was
        // made with the default layout of their count: the count is all there is to compare, or
        // every frame would start a resampler of its own.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            return layout.nb_channels == frame->ch_layout.nb_channels;
        return av_channel_layout_compare(&layout, &frame->ch_layout) == 0;
    }
    // Throws away the old context with whatever samples it still holds, so the caller must write
    // those out first. On failure context is null or unset, and matches then stays false.
    bool make(const AVFrame* frame) {
        swr_free(&context);
        av_channel_layout_uninit(&layout);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
            return false;
        format = frame->format;
        rate = frame->sample_rate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_S16, output_rate, &layout,
                                AVSampleFormat(format), rate, 0, nullptr) < 0 ||
            swr_init(context) < 0) {
            swr_free(&context);
            return false;
        }
        return true;
    }
    // Converts the samples (none: what the resampler still holds) onto the end of out.
    void convert(std::vector<int16_t>& out, const uint8_t** input, int count, int32_t& errors) {
        // An upper bound that includes samples still held inside. The output grows by that much,
        // two values a frame, and is cut back to what was really written: 1024 frames at 22050 Hz
        // become about 2048, or 4096 values.
        const int room = swr_get_out_samples(context, count);
        if (room <= 0) return;
        const size_t before = out.size();
        out.resize(before + 2 * size_t(room));
        uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + before);
        const int converted = swr_convert(context, &target, room, input, count);
        if (converted < 0) {
            ++errors;
            // Takes back the room added above, so a failed conversion leaves no stretch of zeros
            // in the sound.
            out.resize(before);
            return;
        }
        out.resize(before + 2 * size_t(converted));
    }
};

} // namespace

// Reads the audio track to its end, so a second call finds it drained and appends nothing. Frames
// that fail to convert are only counted; a resampler that cannot be made stops the work, with the
// samples written so far left in out.
bool MovieDecoder::decode_audio(std::vector<int16_t>& out) {
    Impl& d = *impl_;
    if (!d.info.has_audio) return false;
    Resampler resampler;
    while (d.audio.receive(d.decode_errors)) {
        AVFrame* frame = d.audio.frame;
        // A frame of another layout, sample format or rate gets a resampler of its own, after what
        // the previous one still holds has been written out.
        if (!resampler.matches(frame)) {
            if (resampler.context) resampler.convert(out, nullptr, 0, d.decode_errors);
            if (!resampler.make(frame)) {
                ++d.decode_errors;
                av_frame_unref(frame);
                return false;
            }
        }
        // extended_data rather than data, since planar sound with more than 8 channels does not
        // fit the fixed array.
        resampler.convert(out, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples,
                          d.decode_errors);
        av_frame_unref(frame);
    }
    // Rate conversion holds back some samples; without this last call the end of the sound would
    // be cut off.
    if (resampler.context) resampler.convert(out, nullptr, 0, d.decode_errors);
    return true;
}

} // namespace dravel
