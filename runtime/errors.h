// The failure and stop signals of the runtime. Every failure travels as one of these; host set-up
// failures that are not about the guest use std::runtime_error.
#pragma once

#include <cstdint>
#include <exception>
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

// The advice a failure carries; empty for one that carries none.
inline std::string failure_advice(const std::exception& failure) {
    if (const auto* fault = dynamic_cast<const GuestFault*>(&failure)) return fault->advice();
    if (const auto* fault = dynamic_cast<const ProcessFault*>(&failure)) return fault->advice();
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
