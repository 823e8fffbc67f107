// Thread quality-of-service class. This platform has none: the stack size set on the attributes
// is all that a guest host thread needs.
#pragma once

#include <pthread.h>

namespace dravel {

// Asks for the user-interactive class on the attributes; returns a pthread error code.
inline int set_user_interactive_qos(pthread_attr_t*) {
    return 0;
}

} // namespace dravel
