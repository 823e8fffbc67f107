// Whole reads and writes on the pipes between a process and its forked copy. Neither side may hang
// on a peer that died, nor die of one: reads wait a bounded time, writes never raise SIGPIPE.
#pragma once

#include <cstddef>

namespace dravel {

// Polls for input at most timeout_ms before each read until length bytes have arrived; false on a
// poll time-out or error, at the end of the file, or on a read error. A length of 0 is true at once.
bool read_all(int descriptor, void* buffer, size_t length, int timeout_ms);

// Writes every byte; false at the first write that fails, also when the reading end is closed (the
// calling thread never receives SIGPIPE for it, and the rest of the process keeps its handling).
bool write_all(int descriptor, const void* buffer, size_t length);

} // namespace dravel
