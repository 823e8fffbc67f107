// SDL events as the tests synthesise them on the main thread, for the host's pump to take.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstring>

namespace dravel::testing {

// Only fills the struct: nothing reaches SDL's queue until the caller pushes it, and SDL's own
// keyboard and modifier state stays as it was.
inline SDL_Event key(uint32_t window, bool down, SDL_Keycode sym, SDL_Scancode scancode, uint16_t mod = 0,
                     bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = window;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = scancode;
    event.key.keysym.mod = mod;
    return event;
}

inline SDL_Event window_event(uint32_t window, uint8_t which, int32_t data1 = 0, int32_t data2 = 0) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = window;
    // The meaning of data1 and data2 follows from this value: width and height for
    // SDL_WINDOWEVENT_SIZE_CHANGED, x and y for SDL_WINDOWEVENT_MOVED.
    event.window.event = which;
    event.window.data1 = data1;
    event.window.data2 = data2;
    return event;
}

inline SDL_Event text(uint32_t window, const char* utf8) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.windowID = window;
    // One byte of the field is left for the terminating zero. The limit counts UTF-8 bytes, not
    // characters.
    std::strncpy(event.text.text, utf8, sizeof event.text.text - 1);
    return event;
}

} // namespace dravel::testing
