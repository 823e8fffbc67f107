// The run's log: one line per event to standard output and, with an evidence folder, to run.log.
#pragma once

#include <fstream>
#include <functional>
#include <mutex>
#include <string>

namespace dravel {

using LogFunction = std::function<void(const std::string&)>;

class LogSink {
  public:
    // An empty path logs to standard output alone; a file that cannot be opened is not an error.
    explicit LogSink(const std::string& run_log_path = {});
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Writes one line (without its line end); callable from any thread, lines never interleave.
    void operator()(const std::string& line);

    // A log function that forwards to this sink, for the emulation classes, add-ons and hooks.
    LogFunction function() {
        return [this](const std::string& line) { (*this)(line); };
    }

    bool mirrored() const { return file_.is_open(); }

  private:
    std::mutex mutex_;
    std::ofstream file_;
};

} // namespace dravel
