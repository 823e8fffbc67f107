// The hooks through which the run watches the game: the DLL initialisation callback, the PC
// observer that waits for the C runtime's entry and for WinMain, and the HLE trace of every emulated
// call from WinMain on.
#pragma once

#include "front/log_sink.h"
#include "front/run_options.h"
#include "runtime/cpu/control.h"
#include "runtime/images/loader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravel {

// What the hooks learn about the first frames, for the first-frame captures of the present hook.
// Plain flags: every hook runs on a guest thread that holds the run lock.
struct FirstFrames {
    bool present_captured = false;
    bool direct3d_draw_seen = false;
    bool direct3d_captured = false;
    bool gdi_blit_seen = false;
    bool gdi_captured = false;
};

// Runs each initialisation call of the loader as guest code, with its DLL_ATTACH lines.
InitCallback dll_attach(Control& control, LogFunction log);

// The PC observer of the start: logs the C runtime's entry; at WinMain it ends the strict start
// with WinMainStop, or, in the windowed start, turns direct calls on (unless DRAVEL_DIRECT_CALLS
// begins with "0"), installs the HLE trace when asked for and removes itself.
std::function<void(uint32_t)> start_observer(Control& control, const RunOptions& options, LogFunction log,
                                             FirstFrames& frames);

// Whether the value of DRAVEL_DIRECT_CALLS (null when unset) lets WinMain turn direct calls on.
bool direct_calls_wanted(const char* value);

// One line of the HLE trace: the guest thread's id in decimal, then the handler's name, the source
// address, the arguments and the result, every number in lower-case hex.
std::string hle_trace_line(uint32_t thread_id, const std::string& name, uint32_t source_pc,
                           const std::vector<uint64_t>& arguments, ReturnChannel channel,
                           const Result& result);

// The report hook of the HLE trace: notes the first GDI blit and the first Direct3D draw in
// `frames`, then logs the call's line with the id of the calling guest thread.
Control::ReportHook hle_trace(LogFunction log, FirstFrames& frames);

} // namespace dravel
