// The game's sound library: the 35 functions of mss32.dll that it imports, answered on the guest
// thread over the software mixer and the host audio device. Drivers, samples and streams are
// handles the guest holds; the end-of-sample callbacks the mixer reports run on the guest thread at
// the start of the game's next call into the library.
#pragma once

#include "runtime/cpu/signature.h"
#include "sound/device/audio_device.h"
#include "sound/miles/miles_exports.h"
#include "sound/miles/wav_info.h"
#include "sound/mixer/mixer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dravel {

class Control;
class Loader;
class WindowHost;

inline constexpr uint32_t miles_first_driver = 0xE6000001;
// The longest guest string the library reads, its NUL included.
inline constexpr uint32_t miles_string_limit = 1024;

class Miles {
  public:
    using Handler = std::function<Result(Control&, const std::vector<uint64_t>&)>;
    using PathResolver = std::function<std::filesystem::path(const std::string&)>;
    using Log = std::function<void(const std::string&)>;

    Miles(Control& control, const Loader& loader, WindowHost* host, PathResolver resolve, Log log);
    // The same over an audio device of the caller's (tests).
    Miles(Control& control, const Loader& loader, AudioDevice audio, PathResolver resolve, Log log);
    // Destroys the mixer, then closes the devices and stops the audio while the host still runs;
    // nothing it meets leaves it.
    ~Miles();
    Miles(const Miles&) = delete;
    Miles& operator=(const Miles&) = delete;

    void bind();
    void reg(const std::string& name, Signature signature, Handler handler);
    void deliver_events(Control& control);
    static std::string guest_string(Control& control, uint32_t address);

    Result call(MilesApi api, Control& control, const std::vector<uint64_t>& args);

    // The current mixer and its generation, which changes whenever a mixer is destroyed or made.
    MixerView mixer_view() const { return {mixer_.get(), generation_}; }
    Mixer* mixer() const { return mixer_.get(); }
    bool started() const { return started_; }
    const std::string& last_error() const { return last_error_; }

  private:
    // Drivers and the library.
    uint32_t startup();
    void shutdown();
    uint32_t open_digital_driver(uint32_t frequency, uint32_t bits, uint32_t channels, uint32_t flags);
    void close_driver(uint32_t driver);
    uint32_t allocate_sample(uint32_t driver);
    void destroy_mixer();
    void close_devices();

    // Samples.
    Mixer& sample(uint32_t handle);
    uint32_t load_sample(Control& control, uint32_t handle, uint32_t image, uint32_t size);
    uint32_t set_named_sample_file(Control& control, const std::vector<uint64_t>& args);
    Result sample_call(MilesApi api, Control& control, const std::vector<uint64_t>& args);

    // Streams and the WAV utilities.
    Mixer& stream(uint32_t handle);
    uint32_t open_stream(Control& control, uint32_t driver, uint32_t name);
    Result stream_call(MilesApi api, Control& control, const std::vector<uint64_t>& args);
    uint32_t wav_info(Control& control, uint32_t image, uint32_t record);
    uint32_t file_type(Control& control, uint32_t image);
    uint32_t decompress_adpcm(Control& control, uint32_t record, uint32_t data_cell, uint32_t size_cell);

    Control& control_;
    const Loader& loader_;
    AudioDevice audio_;
    PathResolver resolve_;
    Log log_;
    std::unique_ptr<Mixer> mixer_;
    uint64_t generation_ = 0;
    bool started_ = false;
    std::string last_error_;
    std::map<uint32_t, uint32_t> drivers_; // driver handle -> host audio device
    uint32_t next_driver_ = miles_first_driver;
};

} // namespace dravel
