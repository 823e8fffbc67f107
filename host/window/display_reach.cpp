#include "host/window/display_reach.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef DRAVEL_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace dravel {

namespace {

// How many more descriptors this process can open, counting up to `wanted`; `cause` gets why the next
// one could not be had.
int spare_descriptors(int wanted, int& cause) {
    int opened[8];
    int count = 0;
    cause = 0;
    while (count < wanted && count < 8) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            cause = errno;
            break;
        }
        opened[count++] = descriptor;
    }
    for (int i = 0; i < count; ++i)
        ::close(opened[i]);
    return count;
}

std::string x_server_reach(const std::string& name) {
    const std::string server = "the X server of DISPLAY=" + name;
    // Two sockets, and a file for a moment while each connection reads its authority: without room
    // for them Xlib's own errno tells of what it tried after the first refusal instead.
    int shortage = 0;
    if (spare_descriptors(3, shortage) < 3 && shortage != 0)
        return server + " cannot be reached: " + std::strerror(shortage);
#ifdef DRAVEL_HAVE_X11
    // SDL's x11 driver holds two connections to the server (one for its events, one for the requests
    // that wake its event wait), so both are tried. Xlib leaves the cause of a failed connection in
    // errno (no socket there, a refused connection, no descriptor left for the socket or for reading
    // the authority file); a server that turns the client away leaves none.
    Display* connections[2] = {nullptr, nullptr};
    int cause = 0;
    for (Display*& connection : connections) {
        errno = 0;
        connection = XOpenDisplay(name.c_str());
        cause = errno;
        if (!connection) break;
    }
    const bool answered = connections[1] != nullptr;
    for (Display* connection : connections)
        if (connection) XCloseDisplay(connection);
    if (answered) return server + " answers, yet SDL's x11 driver did not start";
    if (cause == 0) return server + " refused the connection";
    return server + " cannot be reached: " + std::strerror(cause);
#else
    return server + " cannot be reached: this build has no X11 support";
#endif
}

std::string wayland_reach(const std::string& name, const char* runtime_folder) {
    const std::string compositor = "the Wayland compositor of WAYLAND_DISPLAY=" + name;
    std::string path = name;
    if (name.front() != '/') {
        if (!runtime_folder || !*runtime_folder)
            return compositor + " cannot be reached: XDG_RUNTIME_DIR is not set";
        path = std::string(runtime_folder) + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return compositor + " cannot be reached: its socket path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return compositor + " cannot be reached: " + std::strerror(errno);
    int result;
    while ((result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 &&
           errno == EINTR) {
    }
    const int cause = errno;
    ::close(socket);
    if (result == 0) return compositor + " answers, yet SDL's wayland driver did not start";
    return compositor + " cannot be reached: " + std::strerror(cause);
}

} // namespace

std::string unreachable_displays(const char* x_display, const char* wayland_display,
                                 const char* runtime_folder) {
    std::string reasons;
    if (x_display && *x_display) reasons = x_server_reach(x_display);
    if (wayland_display && *wayland_display) {
        if (!reasons.empty()) reasons += "; ";
        reasons += wayland_reach(wayland_display, runtime_folder);
    }
    return reasons;
}

} // namespace dravel
