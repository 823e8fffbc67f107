// Where the running program's own file lies.
#pragma once

#include <string>

namespace dravel::platform {

// The target of /proc/self/exe; empty when it cannot be read.
std::string executable_path();

} // namespace dravel::platform
