// The audio device: the sound emulation's mixer and movie playback queue their samples on it. The
// subsystem and its devices are started and stopped on the main thread; the queue is used from
// any thread, as SDL's queued audio allows.
#include "host/window/window_host.h"

#include <SDL.h>

#include <cstdio>
#include <exception>

namespace dravel {

namespace {

// 16-bit signed little-endian stereo in 1024-frame buffers, at the caller's rate.
constexpr SDL_AudioFormat sample_format = AUDIO_S16LSB;
constexpr uint8_t channels = 2;
constexpr uint16_t buffer_frames = 1024;

} // namespace

std::string WindowHost::start_audio() {
    std::string error;
    submit([&] {
        // Without a display there is no sound either; the game hears that from the start's result.
        try {
            video();
        } catch (const std::exception& failure) {
            error = failure.what();
            return;
        }
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = SDL_GetError();
            return;
        }
        const char* driver = SDL_GetCurrentAudioDriver();
        std::fprintf(stderr, "SDL_AUDIO driver=%s devices=%d\n", driver ? driver : "?",
                     SDL_GetNumAudioDevices(0));
    });
    return error;
}

void WindowHost::stop_audio() {
    submit([] {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        std::fputs("SDL_AUDIO_STOP\n", stderr);
    });
}

uint32_t WindowHost::open_audio(uint32_t frequency, std::string& error) {
    uint32_t device = 0;
    submit([&] {
        SDL_AudioSpec wanted{};
        wanted.freq = int(frequency);
        wanted.format = sample_format;
        wanted.channels = channels;
        wanted.samples = buffer_frames;
        SDL_AudioSpec obtained{};
        device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device == 0) {
            error = SDL_GetError();
            return;
        }
        SDL_PauseAudioDevice(device, 0);
        std::fprintf(stderr, "SDL_AUDIO_OPEN device=%u frequency=%d bits=%u channels=%u\n", device,
                     obtained.freq, unsigned(SDL_AUDIO_BITSIZE(obtained.format)),
                     unsigned(obtained.channels));
    });
    return device;
}

void WindowHost::close_audio(uint32_t device) {
    submit([&] {
        SDL_CloseAudioDevice(device);
        std::fprintf(stderr, "SDL_AUDIO_CLOSE device=%u\n", device);
    });
}

int32_t WindowHost::queue_audio(uint32_t device, const void* data, uint32_t bytes) {
    return SDL_QueueAudio(device, data, bytes);
}

uint32_t WindowHost::queued_audio(uint32_t device) {
    return SDL_GetQueuedAudioSize(device);
}

void WindowHost::clear_audio(uint32_t device) {
    SDL_ClearQueuedAudio(device);
}

} // namespace dravel
