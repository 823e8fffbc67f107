// DirectShow's multimedia streams as the game uses them to play its movies: ole32.dll's
// CoInitialize and CoCreateInstance, and the methods it calls of the multimedia stream, the video
// media stream and the stream sample, over movie playback and DirectDraw's movie surfaces. Each
// sample Update hands the movie's next picture to the sample's surface once it is due. Every call
// runs on the guest thread that makes it; there is no lock here.
#pragma once

#include "graphics/pixels/pixel_format.h"
#include "runtime/cpu/com_cells.h"
#include "runtime/cpu/signature.h"
#include "sound/mixer/mixer.h"
#include "sound/movie/movie_playback.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dravel {

class Control;
class DirectDraw;
class Loader;
class WindowHost;

inline constexpr uint32_t com_thunk_base = 0xF0FF8000;

class Com {
  public:
    enum Kind : uint32_t {
        multimedia_stream = 0, // IAMMultiMediaStream
        media_stream = 1,      // IDirectDrawMediaStream
        sample = 2,            // IDirectDrawStreamSample
    };
    static constexpr std::array<uint32_t, 3> slot_counts = {19, 15, 10};

    // The host record of one guest object.
    struct Object {
        Kind kind = multimedia_stream;
        uint32_t refcount = 1;
        uint32_t owner = 0; // the multimedia stream of a media stream or a sample
        std::unique_ptr<MoviePlayback> movie;
        bool video_added = false;
        bool audio_added = false;
        bool opened = false;
        bool running = false;
        uint32_t video_stream = 0;
        std::string movie_name;
        uint32_t surface = 0; // the sample's movie surface
        PixelRect rect;
        bool ended = false;
    };

    using Args = std::vector<uint64_t>;
    using Log = std::function<void(const std::string&)>;
    using PathResolver = std::function<std::filesystem::path(const std::string&)>;
    // Makes the playback of one movie; tests give one over their own device and clock.
    using PlaybackMaker = std::function<std::unique_ptr<MoviePlayback>()>;

    Com(Control& control, const Loader& loader, Log log, DirectDraw* ddraw, WindowHost* host,
        PathResolver resolve, MixerGetter mixer);
    // Stops every movie and drops every record; the guest cells of live objects stay in the heap.
    ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    void bind();
    uint32_t create(Kind kind);
    uint32_t release(uint32_t object);
    Result method(Kind kind, uint32_t slot, const Args& args);

    uint32_t table(Kind kind) { return cells.table(kind); }
    const std::map<uint32_t, Object>& objects() const { return objects_; }
    const std::map<uint32_t, uint32_t>& initialized() const { return initialized_; }

    PlaybackMaker make_playback;

  private:
    Result co_initialize(Control& caller, const Args& args);
    Result co_create_instance(Control& caller, const Args& args);
    Object& live(uint32_t object, Kind kind);
    uint32_t query_interface(uint32_t object, Object& record, const Args& args);
    uint32_t multimedia_method(uint32_t slot, const Args& args);
    uint32_t add_media_stream(uint32_t object, Object& record, const Args& args);
    uint32_t open_file(Object& record, const Args& args);
    uint32_t create_sample(Object& record, const Args& args);
    uint32_t update(Object& record, const Args& args);
    uint32_t get_surface(Object& record, const Args& args);

    Control& control_;
    const Loader& loader_;
    Log log_;
    DirectDraw* ddraw_;
    WindowHost* host_;
    PathResolver resolve_;
    MixerGetter mixer_;
    ComCells cells;
    std::map<uint32_t, uint32_t> initialized_; // guest thread id -> CoInitialize calls
    std::map<uint32_t, Object> objects_;
    VideoFrame picture_; // the last picture, its buffer reused
};

} // namespace dravel
