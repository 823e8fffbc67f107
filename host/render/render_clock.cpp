/*
 * Routes the renderer's time reads through one replaceable function pointer; while it is null they
 * reach the steady clock.
 */
#include "host/render/render_clock.h"

#include "host/window/host_clock.h"

namespace dravel {

namespace {

RenderClock clock_in_use = nullptr;

} // namespace

int64_t render_now_ns() {
    return clock_in_use ? clock_in_use() : steady_ns();
}

void set_render_clock(RenderClock clock) {
    clock_in_use = clock;
}

} // namespace dravel
