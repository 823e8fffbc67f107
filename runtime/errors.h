// The failure and stop signals of the runtime. Every failure travels as one of these; host set-up
// failures that are not about the guest use std::runtime_error.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace dravel {

// A guest-visible fault or a use outside the supported subset; stops the run. A refusal that the
// user can mend carries advice: one line in plain words (which of their files, why, what to do) that
// the run's end prints after its failure line. The advice stays with the fault while each dispatch
// level it passes adds its own details to the message.
class GuestFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    GuestFault(const std::string& message, std::string advice)
        : std::runtime_error(message), advice_(std::move(advice)) {}

    const std::string& advice() const { return advice_; }

  private:
    std::string advice_;
};

// Thrown into a guest thread at a scheduling point after the run was stopped with a failure; the
// advice of the fault that stopped it comes along.
class ProcessFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    ProcessFault(const std::string& message, std::string advice)
        : std::runtime_error(message), advice_(std::move(advice)) {}

    const std::string& advice() const { return advice_; }

  private:
    std::string advice_;
};

// True for a host error number that says a write found no room: the disk is full, the user's share
// of it is spent, or the file would grow past what the process may write.
inline bool disk_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The advice for a file of the run that could not be written for want of room (`error` a host error
// number); empty for any other reason, which the failure line says well enough.
inline std::string disk_full_advice(const std::string& path, int error) {
    if (!disk_full(error)) return {};
    return "cannot write " + path +
           ": no space left on the device; make room on its disk (or --profile PATH)";
}

// The advice a failure carries; empty for one that carries none. A host file operation that found no
// room (a folder or a copy the game's write needed) names the file it was writing: the second path
// of a two-path operation, else the first.
inline std::string failure_advice(const std::exception& failure) {
    if (const auto* fault = dynamic_cast<const GuestFault*>(&failure)) return fault->advice();
    if (const auto* fault = dynamic_cast<const ProcessFault*>(&failure)) return fault->advice();
    if (const auto* host = dynamic_cast<const std::filesystem::filesystem_error*>(&failure))
        return disk_full_advice((host->path2().empty() ? host->path1() : host->path2()).string(),
                                host->code().value());
    return {};
}

// The guest called ExitProcess; carries its exit code. Deliberately not a std::exception, so that
// only handlers that name it receive it.
struct ProcessExit {
    uint32_t code;
};

// Thrown when the strict start reaches the game's WinMain, before its first instruction. Not a
// std::exception either: only the run's own handler takes it.
struct WinMainStop {};

// Thrown at a scheduling point when the run stopped without a failure and without an exit code.
class ThreadKilled : public std::exception {
  public:
    const char* what() const noexcept override { return "guest thread killed"; }
};

// Thrown into a guest thread that waits for the window host after its loop has ended.
class HostStopped : public std::exception {
  public:
    const char* what() const noexcept override { return "native window host stopped"; }
};

} // namespace dravel
