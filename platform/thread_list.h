// The threads of this process and whether each is on a processor: on this machine from
// /proc/self/task. Every call works without allocating, so that a sampler may call it at any time.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dravel::platform {

// Writes the ids of the process's threads into ids, at most capacity of them, and returns how many
// it wrote; -1 when the list cannot be read.
long list_process_threads(pid_t* ids, size_t capacity);

// True while the thread is running or ready to run; false when it is blocked, stopped or gone.
bool thread_is_running(pid_t thread);

// The state letter of a thread's stat text ("tid (name) S ..."); 0 when the text holds none. The name
// may itself hold blanks and parentheses, so the letter follows the last ')'.
char thread_state_of_stat(const char* text, size_t length);

// The calling thread's system-wide id.
pid_t current_thread_id();

} // namespace dravel::platform
