// The run's log: one line per event to standard output and, with an evidence folder, to run.log.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace dravel {

using LogFunction = std::function<void(const std::string&)>;

class LogSink {
  public:
    // An empty path logs to standard output alone. A file that cannot be opened is not an error
    // either: the log then goes to standard output alone, and `error` says why.
    explicit LogSink(const std::string& run_log_path = {});
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Writes one line (without its line end); callable from any thread, lines never interleave.
    void operator()(const std::string& line);

    // A log function that forwards to this sink, for the emulation classes, add-ons and hooks.
    LogFunction function() {
        return [this](const std::string& line) { (*this)(line); };
    }

    bool mirrored() const { return file_ != nullptr; }
    // Why the file given to the constructor is not written; empty when it is, or when none was given.
    const std::string& error() const { return error_; }

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string error_;
};

} // namespace dravel
