#include "front/windowed_start.h"

#include "front/run.h"
#include "front/stop_signals.h"
#include "host/fonts/font.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"
#include "runtime/threads/host_thread.h"

#include <exception>
#include <iostream>

namespace dravel {

void guest_thread_body(int& result, const RunOptions& options, WindowHost& host) {
    try {
        result = run_guest(options, &host);
        host.finish();
    } catch (const HostStopped&) {
        std::cerr << "HOST_STOPPED guest shut down after the window host exited\n";
    } catch (const std::exception& failure) {
        std::cerr << "RUN_FAILURE " << failure.what() << '\n';
    }
    // Once more after a failure; finish is idempotent, so a normal return calls it twice.
    try {
        host.finish();
    } catch (const std::exception& failure) {
        std::cerr << "host finish failure: " << failure.what() << '\n';
    }
}

int run_windowed(const RunOptions& options) {
    // The game's first text should not wait for the index of the system's fonts.
    scan_system_fonts_soon();
    WindowHost host;
    int result = 1;
    {
        // A terminating signal stops the host too: a game busy drawing meets HostStopped at its next
        // command, however long it runs before its next scheduling point.
        const StopHook stop_on_signal([&host] { host.stop(); });
        HostThread guest([&result, &options, &host] { guest_thread_body(result, options, host); });
        try {
            host.loop();
            host.finish();
        } catch (const std::exception& failure) {
            std::cerr << "host loop failure: " << failure.what() << '\n';
        }
        guest.join();
    }
    return result;
}

} // namespace dravel
