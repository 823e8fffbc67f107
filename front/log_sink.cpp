#include "front/log_sink.h"

#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dravel {

LogSink::LogSink(const std::string& run_log_path, std::ostream& problems)
    : path_(run_log_path), problems_(problems) {
    if (run_log_path.empty()) return;
    // Only a regular file is written, and it is opened without blocking: a FIFO in place of run.log
    // would hold the run until something reads it.
    struct stat status {};
    if (stat(run_log_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        say_unwritten("not a regular file");
        return;
    }
    int fd;
    do {
        fd = open(run_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        say_unwritten(std::strerror(errno));
        return;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        say_unwritten("not a regular file");
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    descriptor_ = fd;
}

void LogSink::say_unwritten(const std::string& reason) {
    error_ = reason;
    problems_ << "Cannot write " << path_ << " (" << reason << "); the log goes to standard output alone"
              << std::endl;
}

LogSink::LogSink(int descriptor, const std::string& path, std::ostream& problems)
    : descriptor_(descriptor), path_(path), problems_(problems) {}

LogSink::~LogSink() {
    if (descriptor_ >= 0 && close(descriptor_) != 0 && errno != EINTR) {
        descriptor_ = -1;
        give_up(errno);
    }
}

void LogSink::give_up(int number) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    say_unwritten(std::strerror(number));
}

void LogSink::operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (descriptor_ >= 0) {
        // One write of the whole line, so that a line is in the file whole or the failure says so.
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line).push_back('\n');
        if (int failure = write_whole(descriptor_, whole.data(), whole.size())) {
            // What part of the line went in is taken back, so that the file holds whole lines.
            if (ftruncate(descriptor_, written_) != 0) {
            }
            give_up(failure);
        } else {
            written_ += off_t(whole.size());
        }
    }
}

} // namespace dravel
