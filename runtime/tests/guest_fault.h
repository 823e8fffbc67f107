// The message of the GuestFault an action throws, or "no fault".
#pragma once

#include "runtime/errors.h"

#include <functional>
#include <string>

namespace dravel {

inline std::string fault_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const GuestFault& fault) {
        return fault.what();
    }
    return "no fault";
}

} // namespace dravel
