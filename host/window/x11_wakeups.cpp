#include "host/window/x11_wakeups.h"

#ifdef DRAVEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#endif

namespace dravel {

#ifdef DRAVEL_HAVE_X11
namespace {

// Set as the video starts; read on whichever thread meets an error.
std::atomic<XErrorHandler> handler_before{nullptr};

int ignore_gone_windows(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    const XErrorHandler before = handler_before.load();
    return before ? before(display, error) : 0;
}

} // namespace

void ignore_messages_to_gone_windows() {
    // Each start of the video puts it in place again; one already in place keeps what it passes on to.
    const XErrorHandler current = XSetErrorHandler(ignore_gone_windows);
    if (current != ignore_gone_windows) handler_before = current;
}
#else
void ignore_messages_to_gone_windows() {}
#endif

} // namespace dravel
