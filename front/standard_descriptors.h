// Descriptors 0 to 2 as the process was started with them. A closed one is the game's missing
// standard input, output or error; left closed, the first file the program opens (the stop signals'
// pipe, run.log) would take its number, and the game would read or write that file as its console.
#pragma once

#include <array>

namespace dravel {

// Notes which of descriptors 0 to 2 are closed and parks /dev/null on each of them, so that no later
// open takes their numbers. Once per process, in main, before anything opens a file.
void park_closed_standard_descriptors();

// Which of descriptors 0 to 2 were closed when the process started; none before the call above.
std::array<bool, 3> closed_standard_descriptors();

} // namespace dravel
