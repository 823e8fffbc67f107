// The failure and stop signals of the runtime. Every failure travels as one of these; host set-up
// failures that are not about the guest use std::runtime_error.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>

namespace dravel {

// A guest-visible fault or a use outside the supported subset; stops the run.
class GuestFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown into a guest thread at a scheduling point after the run was stopped with a failure.
class ProcessFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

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
