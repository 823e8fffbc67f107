// The terminating signals of dravel-native (SIGTERM, SIGINT, SIGHUP). One ends the run as its own
// ends do: the guest threads and the window host stop, the run's objects go in order, one line says
// which signal stopped the run, and the process exits with 128 plus the signal's number. The handler
// only notes the signal and wakes a watcher thread, which does the stopping through the hooks the run
// has set; a second signal while the run stops ends the process at once, with the same status.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace dravel {

class StopSignals {
  public:
    // Installs the handlers and starts the watcher: once per process, in main, before any other
    // thread starts. A signal the process was started with ignored stays ignored (nohup, a job in
    // the background of a shell).
    StopSignals();
    // Puts the previous handlers back and ends the watcher.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    std::thread watcher_;
};

// The first terminating signal caught; 0 while none has come.
int stop_signal();

// The run's end line for a run the signal stopped, such as "RUN_STOPPED signal=SIGTERM".
std::string stop_line(int signal);

// While it lives, `stop` runs on the watcher's thread when a terminating signal comes, or at once
// in the constructor when one has come already. The destructor waits for a call in flight, so that
// what `stop` reaches may go right after it.
class StopHook {
  public:
    explicit StopHook(std::function<void()> stop);
    ~StopHook();
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

  private:
    std::function<void()> stop_;
};

} // namespace dravel
