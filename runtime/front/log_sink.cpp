/*
 * Sends each line to standard output and to the file if it opened, flushing both under one lock so
 * that finished lines outlast a crash.
 */
#include "runtime/front/log_sink.h"

#include <cstdio>

namespace dravel {

LogSink::LogSink(const std::string& run_log_path) {
    if (!run_log_path.empty()) file_.open(run_log_path, std::ios::out | std::ios::trunc);
}

void LogSink::operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (file_.is_open()) {
        file_ << line << '\n';
        file_.flush();
    }
}

} // namespace dravel
