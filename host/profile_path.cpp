/*
 * Asks SDL for the preference folder and returns it without trailing slashes, or throws GuestFault
 * when there is none.
 */
#include "host/profile_path.h"

#include "runtime/errors.h"

#include <SDL.h>

namespace dravel {

std::string default_profile_path() {
    char* path = SDL_GetPrefPath("Dravel Native", "Dravel Amber");
    if (!path) throw GuestFault(std::string("cannot select private profile: ") + SDL_GetError());
    std::string result = path;
    SDL_free(path);
    // The size test keeps a lone "/" whole.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

} // namespace dravel
