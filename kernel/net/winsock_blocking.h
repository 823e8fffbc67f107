// How a socket call blocks: without the run lock, so that the game's other threads run meanwhile.
#pragma once

#include "kernel/net/winsock.h"
#include "runtime/cpu/control.h"

#include <cerrno>

namespace dravel {

template <class Call, class Undo> long Winsock::blocking(Call&& call, BlockingCalls::Wake wake, Undo&& undo) {
    Scheduler& scheduler = control->shared().scheduler;
    const bool held = scheduler.release();
    long result = -1;
    int failure = EINTR;
    {
        BlockingCalls::Registration registration(*blocking_calls_, std::move(wake));
        // Once the run is ending no call starts; taking the run lock back throws the stop.
        if (registration.admitted()) {
            result = call();
            failure = errno;
        }
    }
    if (held) {
        try {
            scheduler.acquire();
        } catch (...) {
            undo(result);
            throw;
        }
    }
    errno = failure;
    return result;
}

} // namespace dravel
