// The run's log: one line per event to standard output and, with an evidence folder, to run.log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace dravel {

using LogFunction = std::function<void(const std::string&)>;

// Logs each of `lines`, in their order.
inline void log_lines(const LogFunction& log, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        log(line);
}

class LogSink {
  public:
    // An empty path logs to standard output alone. A file that cannot be opened is not an error
    // either, nor one whose write or close fails later: then one line on `problems` names the file
    // and the reason, `error` holds the reason, and the log goes on to standard output alone.
    explicit LogSink(const std::string& run_log_path = {}, std::ostream& problems = std::cerr);
    // Mirrors into an open descriptor of a regular file, named `path` in messages; the sink closes it.
    LogSink(int descriptor, const std::string& path, std::ostream& problems = std::cerr);
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Writes one line (without its line end); callable from any thread, lines never interleave.
    void operator()(const std::string& line);

    // A log function that forwards to this sink, for the emulation classes, add-ons and hooks.
    LogFunction function() {
        return [this](const std::string& line) { (*this)(line); };
    }

    bool mirrored() const { return descriptor_ >= 0; }
    // Why the file is not written (any more); empty while it is, or when none was given.
    const std::string& error() const { return error_; }

  private:
    // Stops mirroring after a failed write or close, saying so once.
    void give_up(int number);
    void say_unwritten(const std::string& reason);

    std::mutex mutex_;
    int descriptor_ = -1;
    off_t written_ = 0; // the bytes of whole lines in the file
    std::string path_;
    std::string error_;
    std::ostream& problems_;
};

} // namespace dravel
