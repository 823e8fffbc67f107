// The whole guest run of dravel-native.
#pragma once

#include "front/log_sink.h"
#include "front/run_options.h"

#include <filesystem>

namespace dravel {

class WindowHost;

// Runs the guest on the calling thread with the command line the caller parsed; the window host is
// null in the strict start. Returns the process's exit status.
int run_guest(const RunOptions& options, WindowHost* host);

// The folder checks that run before anything is created: the profile and the installation must
// not contain one another, the evidence folder must lie outside the installation, and the paths of
// the installation and the profile must leave the game's own paths their room. Returns the
// message of the first refusal, or an empty string. A path that cannot be resolved at all throws
// std::runtime_error naming it in plain words.
std::string check_run_folders(const std::filesystem::path& installation, const RunOptions& options);

} // namespace dravel
