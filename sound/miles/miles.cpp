/*
 * Answers the guest's calls into its sound library. bind registers one handler for each export
 * row; a guest call first runs the waiting end-of-sample callbacks, then goes through call to the
 * driver code here, to sample_call or to stream_call. Startup must succeed before a driver opens,
 * and the first open driver creates the one mixer that all samples and streams share. A handle of
 * 0 is mostly a harmless no-op, while a bad handle or an unexpected argument raises GuestFault.
 * The mixer is destroyed before any device closes, and generation_ records each such change.
 */
#include "sound/miles/miles.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "sound/decode/wav.h"

#include <bit>
#include <cctype>
#include <utility>

namespace dravel {

namespace {

// The one format the game opens its driver with, and the one it is given.
constexpr uint32_t driver_rate = 44100;
constexpr uint32_t driver_bits = 16;
constexpr uint32_t driver_channels = 2;
constexpr uint32_t driver_flags = 1;
constexpr uint32_t preference_number = 15;

// The callback takes one argument, the sample handle, and returns nothing. Under stdcall the
// callee pops its arguments, so a wrong count here would leave the guest's stack pointer off.
const Signature eos_signature{Convention::stdcall, ReturnChannel::none, {Argument{}}, {}};

// A row without a result gets no return channel, so the {0} that sample_call and stream_call
// return for handle 0 does not reach the guest's eax on such functions.
Signature signature_of(const MilesExport& row) {
    return Signature::of_masks(Convention::stdcall, row.result ? ReturnChannel::eax : ReturnChannel::none,
                               row.argument_count, row.in_mask, row.out_mask);
}

// A guest float arrives as raw bits in the low half of a 64-bit slot: 0x3F800000 must become 1.0,
// where a numeric conversion would give 1065353216.
float float_bits(uint64_t value) {
    return std::bit_cast<float>(uint32_t(value));
}

uint32_t bits_of(float value) {
    return std::bit_cast<uint32_t>(value);
}

bool ends_in_mp3(const std::string& name) {
    // Without this check size() - 4 would wrap around for a short name, and substr would throw.
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".mp3";
}

} // namespace

Miles::Miles(Control& control, const Loader& loader, WindowHost* host, PathResolver resolve, Log log)
    : Miles(control, loader, window_audio(host), std::move(resolve), std::move(log)) {}

Miles::Miles(Control& control, const Loader& loader, AudioDevice audio, PathResolver resolve, Log log)
    : control_(control), loader_(loader), audio_(std::move(audio)), resolve_(std::move(resolve)),
      log_(std::move(log)) {}

Miles::~Miles() {
    destroy_mixer();
    // Once the player has closed the window the host runs no more commands: its devices and its audio
    // went with it, and asking would throw while the run unwinds.
    bool running = false;
    // A destructor that lets an exception out ends the process, so a throwing running() counts as
    // a stopped host. Each close below has its own try, so one failure does not keep the other
    // devices from being closed.
    try {
        running = audio_.running();
    } catch (...) {
    }
    if (!running) return;
    for (const auto& [driver, device] : drivers_) {
        try {
            audio_.close(device);
        } catch (...) {
        }
    }
    if (started_) {
        try {
            audio_.stop();
        } catch (...) {
        }
    }
}

// The handlers capture this, so the object must stay alive for as long as the guest can call them.
// The api value is copied because row is only a loop reference.
void Miles::bind() {
    for (const MilesExport& row : miles_exports) {
        const auto api = MilesApi(row.id);
        reg(row.name, signature_of(row), [this, api](Control& control, const std::vector<uint64_t>& args) {
            return call(api, control, args);
        });
    }
}

void Miles::reg(const std::string& name, Signature signature, Handler handler) {
    const uint32_t token = loader_.resolve(miles_dll, name);
    control_.host(
        token, std::move(signature),
        [this, handler = std::move(handler)](Control& control, const std::vector<uint64_t>& args) {
            // Callbacks run before the handler, which therefore sees the state they leave. If a
            // callback closes the driver, a sample handle passed to this very call is already
            // invalid when the handler checks it.
            deliver_events(control);
            return handler(control, args);
        },
        std::string(miles_dll) + "!" + name);
}

void Miles::deliver_events(Control& control) {
    if (!mixer_ || !mixer_->events_pending()) return;
    // The batch is a local copy. A callback that calls the library enters this method again
    // through reg, and that inner run cannot disturb the loop below.
    const std::vector<Mixer::Event> events = mixer_->take_events();
    // One count for the batch, read before any callback runs: a callback may close the driver or shut
    // the library down, and the mixer with it. What is left of the batch then goes with that mixer.
    const uint64_t frames = mixer_->frames_mixed();
    // Comparing mixer pointers would not be enough, since a new mixer may get the old address. If
    // the first mixer is generation 1, a callback that closes and reopens the driver leaves 3, and
    // the loop stops.
    const uint64_t generation = generation_;
    for (const Mixer::Event& event : events) {
        if (generation_ != generation) return;
        log_("QA_AUDIO_EOS handle=" + std::to_string(event.handle) + " tee_frames=" + std::to_string(frames));
        control.invoke(event.callback, eos_signature, {event.handle});
    }
}

std::string Miles::guest_string(Control& control, uint32_t address) {
    std::string text;
    // Reading byte by byte touches no memory past the NUL, so a string may end right at the edge
    // of readable memory. With the limit of 1024, 1023 characters and a NUL pass; 1024 bytes
    // without a NUL fault.
    for (uint32_t i = 0; i < miles_string_limit; ++i) {
        char byte;
        read_guest(*control.memory, uint64_t(address) + i, &byte, 1);
        if (byte == 0) return text;
        text += byte;
    }
    throw GuestFault("unterminated guest string");
}

// Arguments are indexed unchecked, so the count in the export row must cover each index used here.
// An api value without a case falls through to sample_call, which reads args[0] at once; a new
// function without arguments therefore needs its own case here.
Result Miles::call(MilesApi api, Control& control, const std::vector<uint64_t>& args) {
    auto arg = [&args](size_t i) { return uint32_t(args[i]); };
    switch (api) {
    case MilesApi::startup:
        return {startup()};
    case MilesApi::shutdown:
        shutdown();
        return {};
    case MilesApi::open_digital_driver:
        return {open_digital_driver(arg(0), arg(1), arg(2), arg(3))};
    case MilesApi::waveOutClose:
        close_driver(arg(0));
        return {};
    case MilesApi::allocate_sample_handle:
        return {allocate_sample(arg(0))};
    case MilesApi::set_preference:
        if (!started_ || arg(0) != preference_number || arg(1) != 0)
            throw GuestFault("unqualified Miles preference");
        return {0};
    case MilesApi::enumerate_3D_providers:
        // The cursor may be a null pointer or a cell that holds 0. The answer is 0 and none of the
        // guest's cells is written.
        if (!started_ || (arg(0) != 0 && control.memory->load32(arg(0)) != 0))
            throw GuestFault("unqualified 3D provider enumeration cursor");
        return {0};
    case MilesApi::WAV_info:
        return {wav_info(control, arg(0), arg(1))};
    case MilesApi::file_type:
        return {file_type(control, arg(0))};
    case MilesApi::decompress_ADPCM:
        return {decompress_adpcm(control, arg(0), arg(1), arg(2))};
    case MilesApi::mem_free_lock:
        // This is how the guest gives back the block that decompress_adpcm allocates from the same
        // heap.
        if (arg(0) != 0) control.heap->free(arg(0));
        return {};
    case MilesApi::open_stream:
    case MilesApi::close_stream:
    case MilesApi::start_stream:
    case MilesApi::pause_stream:
    case MilesApi::stream_status:
    case MilesApi::set_stream_loop_count:
    case MilesApi::set_stream_volume_pan:
    case MilesApi::stream_volume_pan:
    case MilesApi::stream_ms_position:
    case MilesApi::set_stream_ms_position:
        return stream_call(api, control, args);
    default:
        return sample_call(api, control, args);
    }
}

// The library and its drivers.

uint32_t Miles::startup() {
    if (started_) throw GuestFault("unqualified repeated AIL_startup");
    // The error text decides the outcome: empty means started. After a failure started_ stays
    // false, so the guest may call startup again.
    last_error_ = audio_.start();
    started_ = last_error_.empty();
    return started_ ? 1 : 0;
}

void Miles::shutdown() {
    if (!started_) throw GuestFault("unqualified AIL_shutdown state");
    // The order matters: the mixer queues on a device, and the devices belong to the running
    // audio. started_ is cleared last, so it stays true if a host command throws on the way.
    destroy_mixer();
    close_devices();
    audio_.stop();
    started_ = false;
}

uint32_t Miles::open_digital_driver(uint32_t frequency, uint32_t bits, uint32_t channels, uint32_t flags) {
    if (!started_ || frequency != driver_rate || bits != driver_bits || channels != driver_channels ||
        flags != driver_flags)
        throw GuestFault("unqualified digital driver format or flags");
    // A format other than the expected one is a fault, but a device that the host cannot open is
    // an ordinary failure: the guest gets 0 and last_error_ holds the reason.
    last_error_.clear();
    const uint32_t device = audio_.open(driver_rate, last_error_);
    if (device == 0) return 0;
    const uint32_t driver = next_driver_++;
    drivers_[driver] = device;
    // Later drivers share the first one's mixer. Each gets its own device and handle, but the
    // sound still goes to the device the mixer was made with.
    if (!mixer_) {
        // The lambdas own copies of the two functions and the device id, so the mixer holds no
        // reference back to this object.
        auto queue = audio_.queue;
        auto queued = audio_.queued;
        mixer_ = std::make_unique<Mixer>(
            [queue, device](const int16_t* samples, size_t frames) {
                // A frame is two 16-bit samples, 4 bytes: 1024 frames queue 4096 bytes, and 4096
                // queued bytes count as 1024 frames.
                queue(device, samples, uint32_t(frames * 4));
            },
            [queued, device] { return size_t(queued(device) / 4); });
        ++generation_;
        log_("QA_AUDIO_MIXER device=" + std::to_string(device) + " rate=44100 channels=2");
    }
    return driver;
}

void Miles::close_driver(uint32_t driver) {
    // Closing with no driver open is ignored, for example after shutdown has already closed them.
    // While others are open, an unknown handle is a fault.
    if (driver == 0 || drivers_.empty()) return;
    auto it = drivers_.find(driver);
    if (it == drivers_.end()) throw GuestFault("invalid digital driver handle");
    // Whichever driver it was made on, the mixer goes before a device closes.
    destroy_mixer();
    const uint32_t device = it->second;
    // The entry goes before the host call, so if close throws, the destructor does not try the
    // same device again.
    drivers_.erase(it);
    audio_.close(device);
}

uint32_t Miles::allocate_sample(uint32_t driver) {
    if (driver == 0) return 0;
    if (!drivers_.count(driver)) throw GuestFault("invalid digital driver handle");
    // This happens when two drivers were open and one was closed: the shared mixer went with it,
    // and the remaining driver has none until another open makes a new one.
    if (!mixer_) throw GuestFault("digital driver has no mixer");
    return mixer_->create_sample();
}

void Miles::destroy_mixer() {
    if (!mixer_) return;
    mixer_.reset();
    // Holders of a MixerView compare generations to learn that their pointer is stale, so the
    // count moves only when a mixer really went.
    ++generation_;
}

void Miles::close_devices() {
    // The map is emptied before the first close, so a throw midway leaves no handles behind that
    // would be closed twice.
    const std::map<uint32_t, uint32_t> drivers = std::exchange(drivers_, {});
    for (const auto& [driver, device] : drivers)
        audio_.close(device);
}

// Samples.

Mixer& Miles::sample(uint32_t handle) {
    if (!mixer_ || !mixer_->valid(handle)) throw GuestFault("invalid sample handle");
    return *mixer_;
}

uint32_t Miles::load_sample(Control& control, uint32_t handle, uint32_t image, uint32_t size) {
    Mixer& mixer = sample(handle);
    const Memory& memory = *control.memory;
    WavInfo info;
    // A WAVE image brings its own length in image_length, so size is not used on this path. That
    // is why set_sample_file can pass 0.
    if (parse_wav(control, image, info)) {
        const uint8_t* bytes = guest_bytes(memory, image, info.image_length);
        std::vector<int16_t> samples;
        uint32_t channels = 0, rate = 0;
        if (!decode_wav_s16(bytes, info.image_length, samples, channels, rate))
            throw GuestFault("unqualified sample WAV image");
        if (channels == 1) {
            // The mixer is given interleaved stereo, so each mono sample is written to both sides:
            // 5, -3 becomes 5, 5, -3, -3.
            std::vector<int16_t> stereo(samples.size() * 2);
            for (size_t i = 0; i < samples.size(); ++i)
                stereo[2 * i] = stereo[2 * i + 1] = samples[i];
            samples = std::move(stereo);
        } else if (channels == 2) {
            // Drops a last left sample that has no right partner: 7 samples become 6, which is 3
            // whole frames.
            samples.resize(samples.size() & ~size_t(1));
        } else {
            throw GuestFault("unqualified sample channel count");
        }
        mixer.set_sample_pcm(handle, std::move(samples), rate);
        return 1;
    }
    std::vector<uint8_t> bytes(size);
    read_guest(memory, image, bytes.data(), size);
    if (!Mixer::is_mp3(bytes)) throw GuestFault("unqualified sample codec (neither RIFF WAVE nor MP3)");
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    if (!Mixer::decode_mp3(bytes, samples, rate)) throw GuestFault("unqualified MP3 sample image");
    mixer.set_sample_pcm(handle, std::move(samples), rate);
    return 1;
}

uint32_t Miles::set_named_sample_file(Control& control, const std::vector<uint64_t>& args) {
    const uint32_t handle = uint32_t(args[0]), name = uint32_t(args[1]), image = uint32_t(args[2]),
                   size = uint32_t(args[3]);
    if (handle != 0) return load_sample(control, handle, image, size);
    // The game's path for MP3 speech writes through the sample it was given; with none it would crash.
    bool mp3 = name != 0 && ends_in_mp3(guest_string(control, name));
    // The name is tried first; only if it does not end in .mp3 is the image checked for an ID3
    // tag, and size > 2 makes sure that its three bytes are there.
    if (!mp3 && image != 0 && size > 2) {
        char tag[3];
        read_guest(*control.memory, image, tag, 3);
        mp3 = tag[0] == 'I' && tag[1] == 'D' && tag[2] == '3';
    }
    if (mp3) throw GuestFault("AIL_set_named_sample_file writes through a NULL sample on the ASI path");
    return 0;
}

Result Miles::sample_call(MilesApi api, Control& control, const std::vector<uint64_t>& args) {
    const uint32_t handle = uint32_t(args[0]);
    // This must come before the test for handle 0, because set_named_sample_file treats a null
    // sample in its own way and may fault on it.
    if (api == MilesApi::set_named_sample_file) return {set_named_sample_file(control, args)};
    // Sample 0 is no sample: nothing happens, and a result is 0.
    if (handle == 0) return {0};
    Memory& memory = *control.memory;
    switch (api) {
    case MilesApi::init_sample:
        sample(handle).init_sample(handle);
        return {};
    case MilesApi::set_sample_file:
        // Called only for its check, so that a bad handle faults even when the image is null.
        sample(handle);
        return {args[1] == 0 ? 0 : load_sample(control, handle, uint32_t(args[1]), 0)};
    case MilesApi::start_sample: {
        Mixer& mixer = sample(handle);
        mixer.start(handle);
        log_("QA_AUDIO_SAMPLE_START handle=" + std::to_string(handle) +
             " tee_frames=" + std::to_string(mixer.frames_mixed()));
        return {};
    }
    case MilesApi::stop_sample: {
        Mixer& mixer = sample(handle);
        // Only a playing sample can be stopped; one that is done keeps that status.
        if (mixer.status(handle) == Mixer::playing) mixer.set_status(handle, Mixer::stopped);
        return {};
    }
    case MilesApi::end_sample:
        sample(handle).set_status(handle, Mixer::done);
        return {};
    case MilesApi::set_sample_loop_count:
        sample(handle).set_loops(handle, int32_t(args[1]));
        return {};
    case MilesApi::set_sample_playback_rate:
        sample(handle).set_rate(handle, int32_t(args[1]));
        return {};
    case MilesApi::sample_playback_rate:
        return {sample(handle).playback_rate(handle)};
    case MilesApi::sample_status: {
        // One look at the mixer: an absent handle reads as free.
        const Mixer::Status status = mixer_ ? mixer_->status(handle) : Mixer::free_;
        if (status == Mixer::free_) throw GuestFault("invalid sample handle");
        return {status};
    }
    case MilesApi::sample_volume_pan: {
        float volume = 0, pan = 0;
        sample(handle).volume_pan(handle, volume, pan);
        if (args[1] != 0) memory.store32(uint32_t(args[1]), bits_of(volume));
        if (args[2] != 0) memory.store32(uint32_t(args[2]), bits_of(pan));
        return {1};
    }
    case MilesApi::set_sample_volume_pan:
        sample(handle).set_volume_pan(handle, float_bits(args[1]), float_bits(args[2]));
        return {};
    case MilesApi::register_EOS_callback:
        return {sample(handle).set_eos(handle, uint32_t(args[1]))};
    case MilesApi::release_sample_handle:
        sample(handle).close(handle);
        return {};
    default:
        throw GuestFault("unqualified Miles entry point");
    }
}

} // namespace dravel
