// The host audio device as the sound emulation uses it: the window host's queued 16-bit stereo
// device, or a stand-in that a test gives. Starting, stopping, opening and closing are host commands;
// queueing and asking what is still queued may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dravel {

class WindowHost;

struct AudioDevice {
    // SDL's error text, empty on success.
    std::function<std::string()> start;
    std::function<void()> stop;
    // The device id, or 0 with the host's text in the error.
    std::function<uint32_t(uint32_t frequency, std::string& error)> open;
    std::function<void(uint32_t device)> close;
    std::function<int32_t(uint32_t device, const void* data, uint32_t bytes)> queue;
    std::function<uint32_t(uint32_t device)> queued;
    std::function<void(uint32_t device)> clear;
    // False once the host has stopped running commands: the commands above would throw.
    std::function<bool()> running;
};

// The window host's device. Without a window host the audio cannot start and no device opens.
AudioDevice window_audio(WindowHost* host);

} // namespace dravel
