// The windowed start of dravel-native: the main thread runs the window host's loop, the guest runs
// on a host thread of its own.
#pragma once

#include "front/run_options.h"

namespace dravel {

class WindowHost;

// Runs the guest through run_guest on the calling thread, then finishes the host. Reports what
// escapes the run on standard error; `result` keeps its value unless run_guest returned one.
void guest_thread_body(int& result, const RunOptions& options, WindowHost& host);

// Starts the scan of the system's fonts, builds the window host, starts the guest thread and runs
// the host loop on the calling (main) thread until the guest has finished it. Returns the guest's
// exit status.
int run_windowed(const RunOptions& options);

} // namespace dravel
