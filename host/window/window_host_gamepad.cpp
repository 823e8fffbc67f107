// The game controller and the input that controller play injects. The controller's state is fed on
// the main thread from the game-controller events that the pump hands on; whichever open
// controller last pressed a button or moved a stick well off centre is the one described.
#include "host/window/host_clock.h"
#include "host/window/window_host.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dravel {

namespace {

// A stick of another controller that drifts below this does not take over.
constexpr int32_t takeover_axis = 12000;
// A trigger counts as a button once it is pulled past a third of its travel: a raw 10922 of 32767
// is still below, 10923 is above.
constexpr float trigger_press = 1.0f / 3.0f;

// SDL's axis values run from -32768 to 32767, so the lowest divides to slightly less than -1; the
// clamp brings it back to exactly -1.
float axis(SDL_GameController* controller, SDL_GameControllerAxis which) {
    return std::clamp(float(SDL_GameControllerGetAxis(controller, which)) / 32767.0f, -1.0f, 1.0f);
}

// Builds the whole state from what SDL holds for the controller now, not from one event. A
// controller that takes over therefore brings along the buttons and sticks already held on it.
GamepadState read_state(SDL_GameController* controller) {
    static constexpr std::pair<SDL_GameControllerButton, uint32_t> buttons[] = {
        {SDL_CONTROLLER_BUTTON_A, pad::a},
        {SDL_CONTROLLER_BUTTON_B, pad::b},
        {SDL_CONTROLLER_BUTTON_X, pad::x},
        {SDL_CONTROLLER_BUTTON_Y, pad::y},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad::left_shoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad::right_shoulder},
        {SDL_CONTROLLER_BUTTON_BACK, pad::back},
        {SDL_CONTROLLER_BUTTON_START, pad::start},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad::left_stick},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad::right_stick},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, pad::up},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad::down},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad::left},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad::right},
    };
    GamepadState state;
    state.connected = true;
    state.lx = axis(controller, SDL_CONTROLLER_AXIS_LEFTX);
    state.ly = axis(controller, SDL_CONTROLLER_AXIS_LEFTY);
    state.rx = axis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
    state.ry = axis(controller, SDL_CONTROLLER_AXIS_RIGHTY);
    state.lt = std::max(0.0f, axis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    state.rt = std::max(0.0f, axis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    for (const auto& [button, bit] : buttons)
        if (SDL_GameControllerGetButton(controller, button)) state.buttons |= bit;
    if (state.lt > trigger_press) state.buttons |= pad::left_trigger;
    if (state.rt > trigger_press) state.buttons |= pad::right_trigger;
    return state;
}

} // namespace

// Waits for the main thread, so it must not be called there. Controllers already plugged in are
// not opened here: SDL reports them as added events, which gamepad_event handles.
void WindowHost::enable_gamepad() {
    submit([&] {
        video();
        if (gamepad_enabled) return;
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
            std::fprintf(stderr, "GAMEPAD unavailable: %s\n", SDL_GetError());
            return;
        }
        // Set only after the subsystem has started: until then gamepad_event ignores its events,
        // and a call after a failure tries again.
        gamepad_enabled = true;
        std::fprintf(stderr, "GAMEPAD on joysticks=%d\n", SDL_NumJoysticks());
    });
}

GamepadState WindowHost::gamepad_state() {
    std::lock_guard lock(command_mutex);
    return gamepad;
}

// Runs on the main thread, which is why the id in controller is used without a lock; gamepad is
// read from other threads and is written under command_mutex.
void WindowHost::gamepad_event(const SDL_Event& event) {
    if (!gamepad_enabled) return;
    if (event.type == SDL_CONTROLLERDEVICEADDED) {
        // The controller stays open until it is removed or SDL ends with the host.
        if (SDL_GameController* opened = SDL_GameControllerOpen(event.cdevice.which)) {
            const char* name = SDL_GameControllerName(opened);
            std::fprintf(stderr, "GAMEPAD added \"%s\"\n", name ? name : "?");
        }
        return;
    }
    // For these events SDL gives the joystick instance id. An added event carries a device index
    // in the same field instead, so it has to be dealt with before this point.
    const int32_t id = event.type == SDL_CONTROLLERAXISMOTION      ? event.caxis.which
                       : event.type == SDL_CONTROLLERDEVICEREMOVED ? event.cdevice.which
                                                                   : event.cbutton.which;
    SDL_GameController* found = SDL_GameControllerFromInstanceID(id);
    if (event.type == SDL_CONTROLLERDEVICEREMOVED) {
        if (found) SDL_GameControllerClose(found);
        std::fputs("GAMEPAD removed\n", stderr);
        // Losing a controller other than the described one leaves the state alone. After a loss,
        // -1 matches no instance id, so the next controller has to pass the takeover test below.
        if (id == controller) {
            controller = -1;
            std::lock_guard lock(command_mutex);
            gamepad = GamepadState{};
        }
        return;
    }
    if (!found) return;
    // The threshold holds back only the other controllers: a value of 11999 from one of them is
    // ignored, 12000 takes over. The current controller's small values pass, or its stick would
    // never be seen returning to centre.
    if (event.type == SDL_CONTROLLERAXISMOTION && id != controller &&
        std::abs(event.caxis.value) < takeover_axis)
        return;
    controller = id;
    const GamepadState state = read_state(found);
    std::lock_guard lock(command_mutex);
    gamepad = state;
}

// Sends injected input to the window of the last input, or else to the first open one, and drops
// it when there is none. The caller must not hold command_mutex, which is taken here, nor be the
// main thread, which first_window waits for. The input observer is not asked about these events.
void WindowHost::deliver_pad(HostEvent event) {
    uint32_t window = input_state().window;
    if (window == 0) window = first_window();
    if (window == 0) return;
    event.window = window;
    event.time = now_ms();
    std::function<void()> notifier;
    {
        std::lock_guard lock(command_mutex);
        VirtualCursor& cursor = cursors[window];
        input.window = window;
        switch (event.kind) {
        case host_event::mouse_move:
            // Keeps the pointer inside the window: at a width of 640, an x of 700 becomes 639. The
            // inner max keeps the upper bound at 0 for an empty window, as clamp needs bounds in
            // order.
            event.x = std::clamp(event.x, 0, std::max(cursor.width - 1, 0));
            event.y = std::clamp(event.y, 0, std::max(cursor.height - 1, 0));
            cursor.x = input.x = event.x;
            cursor.y = input.y = event.y;
            event.buttons = input.buttons;
            queue_event(std::move(event), notifier);
            break;
        case host_event::button_down:
        case host_event::button_up: {
            // A button event from pad_button carries no position, so it happens where the pointer
            // last was.
            event.x = input.x;
            event.y = input.y;
            // Button codes follow SDL's numbering, 1 for left and 3 for right; any other code
            // counts as the middle button.
            const uint32_t bit = event.code == 1   ? mouse_left_bit
                                 : event.code == 3 ? mouse_right_bit
                                                   : mouse_middle_bit;
            input.buttons =
                event.kind == host_event::button_down ? input.buttons | bit : input.buttons & ~bit;
            event.buttons = input.buttons;
            queue_event(std::move(event), notifier);
            break;
        }
        case host_event::key_down:
        case host_event::key_up:
            // The key state changes under the same lock that queues the event, so whoever takes
            // the event finds the state already updated.
            input.set_key(event.code, event.kind == host_event::key_down);
            [[fallthrough]];
        default:
            event.buttons = input.buttons;
            queue_event(std::move(event), notifier);
            break;
        }
    }
    // Called with the lock released, as the notified code may come back for the event through
    // take_event, which locks the same mutex.
    if (notifier) notifier();
}

void WindowHost::pad_pointer(int32_t x, int32_t y) {
    HostEvent event;
    event.kind = host_event::mouse_move;
    event.x = x;
    event.y = y;
    deliver_pad(std::move(event));
}

void WindowHost::pad_button(int32_t button, bool pressed) {
    HostEvent event;
    event.kind = pressed ? host_event::button_down : host_event::button_up;
    event.code = button;
    deliver_pad(std::move(event));
}

void WindowHost::pad_wheel(int32_t notches) {
    HostEvent event;
    event.kind = host_event::wheel;
    event.y = notches;
    deliver_pad(std::move(event));
}

void WindowHost::pad_key(int32_t key, bool pressed) {
    HostEvent event;
    event.kind = pressed ? host_event::key_down : host_event::key_up;
    event.code = key;
    deliver_pad(std::move(event));
    // A typed character goes with the press, as the keyboard's text input would send it.
    if (!pressed || !(key == ' ' || (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z'))) return;
    HostEvent text;
    text.kind = host_event::text;
    // Letter keys have the codes of capitals, and the text is always lower case: 'A' is 65 and
    // gives 97, 'a'. Digits and the space stand for themselves.
    text.text = std::string(1, char(key >= 'A' && key <= 'Z' ? key + 32 : key));
    deliver_pad(std::move(text));
}

// Only presses the key and notes when it is due for release; release_taps does the rest. The press
// comes before the lock because pad_key takes command_mutex itself. The delay is widened to 64
// bits first, since 3000 ms is already 3,000,000,000 ns, too much for 32 bits.
void WindowHost::pad_key_tap(int32_t key, int32_t milliseconds) {
    pad_key(key, true);
    std::lock_guard lock(command_mutex);
    key_taps.push_back({key, steady_ns() + int64_t(milliseconds) * 1'000'000});
}

// Queues the release of each tap that is due. It does not go through deliver_pad, which would lock
// the mutex held here a second time.
void WindowHost::release_taps() {
    std::function<void()> notifier;
    {
        std::lock_guard lock(command_mutex);
        if (key_taps.empty()) return;
        const int64_t now = steady_ns();
        for (auto tap = key_taps.begin(); tap != key_taps.end();) {
            // A release needs a window to go to; without one the tap waits.
            if (tap->due > now || input.window == 0) {
                ++tap;
                continue;
            }
            input.set_key(tap->key, false);
            HostEvent event;
            event.kind = host_event::key_up;
            // The release goes to the window of the latest input, which may differ from the one
            // that got the press.
            event.window = input.window;
            event.time = now_ms();
            event.code = tap->key;
            event.buttons = input.buttons;
            queue_event(std::move(event), notifier);
            tap = key_taps.erase(tap);
        }
    }
    // One call covers all the releases queued above.
    if (notifier) notifier();
}

} // namespace dravel
