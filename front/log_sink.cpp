#include "front/log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dravel {

LogSink::LogSink(const std::string& run_log_path) {
    if (run_log_path.empty()) return;
    // Only a regular file is written, and it is opened without blocking: a FIFO in place of run.log
    // would hold the run until something reads it.
    struct stat status {};
    if (stat(run_log_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error_ = "not a regular file";
        return;
    }
    int fd;
    do {
        fd = open(run_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error_ = "not a regular file";
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = fdopen(fd, "w");
    if (!file_) {
        error_ = std::strerror(errno);
        close(fd);
    }
}

LogSink::~LogSink() {
    if (file_) std::fclose(file_);
}

void LogSink::operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (file_) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
}

} // namespace dravel
