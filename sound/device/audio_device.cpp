/*
 * Turns a WindowHost pointer into an AudioDevice, a set of callbacks through which the sound
 * library reaches the host. With a host, each callback forwards to a host method; without one,
 * start and open fail with a message and the rest do nothing or report failure.
 */
#include "sound/device/audio_device.h"

#include "host/window/window_host.h"

namespace dravel {

AudioDevice window_audio(WindowHost* host) {
    if (!host) {
        constexpr const char* none = "no window host for audio";
        return AudioDevice{
            [] { return std::string(none); },
            [] {},
            [](uint32_t, std::string& error) {
                error = none;
                return uint32_t(0);
            },
            [](uint32_t) {},
            [](uint32_t, const void*, uint32_t) { return int32_t(-1); },
            [](uint32_t) { return uint32_t(0); },
            [](uint32_t) {},
            [] { return false; },
        };
    }
    // The lambdas keep the raw pointer, so the host must outlive this device and its copies.
    return AudioDevice{
        [host] { return host->start_audio(); },
        [host] { host->stop_audio(); },
        [host](uint32_t frequency, std::string& error) { return host->open_audio(frequency, error); },
        [host](uint32_t device) { host->close_audio(device); },
        [host](uint32_t device, const void* data, uint32_t bytes) {
            return host->queue_audio(device, data, bytes);
        },
        [host](uint32_t device) { return host->queued_audio(device); },
        [host](uint32_t device) { host->clear_audio(device); },
        [host] { return host->running(); },
    };
}

} // namespace dravel
