// The game controller through SDL's virtual joysticks, each change applied on the main thread.
#include "host/input/host_event.h"
#include "host/testing/host_harness.h"
#include "host/testing/virtual_pad.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using testing::with_host;

// Drives the host's controller support with virtual joysticks and compares the state it reports
// with the inputs set. The fixture's run starts the host, opens a window for the pads to watch and
// then calls the test's body; the body attaches pads, changes them through apply and reads
// gamepad_state afterwards. The first test follows one controller from its attachment through two
// rounds of input to its removal. The second uses two controllers to pin down when the reported
// state passes from one to the other.
class Gamepad : public ::testing::Test {
  protected:
    void run(const std::function<void()>& body) {
        with_host(host, [&] {
            pads.watch(host.create_window("pad", 0, 0, 640, 480, false, {}, 0, 0));
            body();
        });
    }
    void apply(const std::function<void()>& change) { pads.apply(change); }
    SDL_Joystick* attach(const char* name) { return pads.attach(name); }

    WindowHost host;
    // Built from `host`, so it must be declared after it; it is also destroyed first.
    testing::VirtualPads pads{host};
};

// SDL's own reading of a controller's axis, as the oracle of the host's.
float sdl_axis(SDL_Joystick* joystick, SDL_GameControllerAxis axis) {
    // The lookup finds a controller that is already open and opens none itself, so it relies on
    // the host having opened this one. The result is not clamped: -32768 would give slightly less
    // than -1, which is why the test compares that axis with -1 directly.
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(SDL_JoystickInstanceID(joystick));
    return float(SDL_GameControllerGetAxis(controller, axis)) / 32767.0f;
}

TEST_F(Gamepad, ButtonsAndAxesComeOutAsThePadState) {
    ::testing::internal::CaptureStderr();
    run([&] {
        host.enable_gamepad();
        host.enable_gamepad(); // once is enough
        SDL_Joystick* pad = attach("Virtual Pad");
        ASSERT_NE(pad, nullptr);
        // Attaching alone does not count as connected; the first input does.
        EXPECT_FALSE(host.gamepad_state().connected) << "a controller that has not reported yet";
        float lx = 0, rx = 0, lt = 0, rt = 0;
        apply([&] {
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 16384);
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, -32768);
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX, -16384);
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
            // Triggers rest at the joystick's lowest value: these are 0.34 and 0.33 of the way.
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -10486);
            // The trigger's range is 65535 steps from -32768: the left one is 22282 steps up,
            // about 0.340, and this one 21627, about 0.330, so a third lies between them.
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -11141);
            for (SDL_GameControllerButton button :
                 {SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_BACK,
                  SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_LEFTSTICK,
                  SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_DPAD_UP,
                  SDL_CONTROLLER_BUTTON_DPAD_RIGHT})
                SDL_JoystickSetVirtualButton(pad, button, 1);
        });
        // submit returns after the function has run on the main thread, so the four values are set
        // before they are compared below.
        host.submit([&] {
            lx = sdl_axis(pad, SDL_CONTROLLER_AXIS_LEFTX);
            rx = sdl_axis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
            lt = sdl_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
            rt = sdl_axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        });
        // Checks the premise of the button test: by SDL's own reading the triggers lie on either
        // side of a third.
        ASSERT_GT(lt, 1.0f / 3.0f);
        ASSERT_LT(rt, 1.0f / 3.0f);
        const GamepadState state = host.gamepad_state();
        EXPECT_TRUE(state.connected);
        // The guide button has no bit; the left trigger is past a third, the right one is not.
        EXPECT_EQ(state.buttons, pad::a | pad::y | pad::back | pad::start | pad::left_stick |
                                     pad::right_shoulder | pad::up | pad::right | pad::left_trigger);
        // Exact equality is meant: the host has to arrive at the very float that the oracle's
        // division gives.
        EXPECT_EQ(state.lx, lx);
        EXPECT_EQ(state.ly, -1.0f) << "-32768 / 32767 is clamped";
        EXPECT_EQ(state.rx, rx);
        EXPECT_EQ(state.ry, 1.0f);
        EXPECT_EQ(state.lt, lt);
        EXPECT_EQ(state.rt, rt);

        // The second round presses none of the first round's buttons and swaps the triggers, so a
        // bit left over from before would show in the comparison.
        apply([&] {
            for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button)
                SDL_JoystickSetVirtualButton(pad, button, 0);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_B, 1);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_X, 1);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK, 1);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1);
            SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
            SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
        });
        const GamepadState other = host.gamepad_state();
        EXPECT_EQ(other.buttons, pad::b | pad::x | pad::left_shoulder | pad::right_stick | pad::down |
                                     pad::left | pad::right_trigger);
        EXPECT_EQ(other.lt, 0.0f);
        EXPECT_EQ(other.rt, 1.0f);

        // Detaching takes a device index, not an instance id; 0 is right because this is the only
        // joystick. The test's own handle stays open until it is closed below.
        apply([&] { SDL_JoystickDetachVirtual(0); });
        EXPECT_FALSE(host.gamepad_state().connected) << "the removal of the controller clears its state";
        EXPECT_EQ(host.gamepad_state().buttons, 0u);
        host.submit([&] { SDL_JoystickClose(pad); });
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The count is 0 because the gamepad was enabled before anything was attached.
    EXPECT_NE(err.find("GAMEPAD on joysticks=0\n"), std::string::npos) << err;
    // The first and last occurrence coincide, so the second enable_gamepad printed nothing.
    EXPECT_EQ(err.find("GAMEPAD on"), err.rfind("GAMEPAD on")) << err;
    EXPECT_NE(err.find("GAMEPAD added \"Virtual Pad\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("GAMEPAD removed\n"), std::string::npos) << err;
}

// A drifting stick of a second controller does not take over; a button or a stick pushed well off
// centre does, and the whole state is then that controller's.
TEST_F(Gamepad, AnotherControllerTakesOverOnlyWhenItIsReallyUsed) {
    run([&] {
        host.enable_gamepad();
        SDL_Joystick* first = attach("First");
        SDL_Joystick* second = attach("Second");
        // The first controller to report becomes the described one, although both are attached.
        apply([&] {
            SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTX, 20000);
            SDL_JoystickSetVirtualButton(first, SDL_CONTROLLER_BUTTON_A, 1);
        });
        const GamepadState first_state = host.gamepad_state();
        EXPECT_EQ(first_state.buttons, pad::a);
        EXPECT_NEAR(first_state.lx, 20000.0f / 32767.0f, 1e-6f);

        // The push is ignored but not lost: 5000 appears in `lx` once the second controller takes
        // over.
        apply([&] { SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTX, 5000); });
        EXPECT_EQ(host.gamepad_state().buttons, pad::a);
        EXPECT_EQ(host.gamepad_state().lx, first_state.lx);
        // The threshold applies to the size of the push, whichever its direction; 11999 is one
        // short of it.
        apply([&] { SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTY, -11999); });
        EXPECT_EQ(host.gamepad_state().lx, first_state.lx) << "just below the threshold";

        apply([&] { SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 1); });
        GamepadState state = host.gamepad_state();
        // The first controller still holds A, yet only B is reported: the states are never merged.
        EXPECT_EQ(state.buttons, pad::b);
        EXPECT_NEAR(state.lx, 5000.0f / 32767.0f, 1e-6f);
        EXPECT_NEAR(state.ly, -11999.0f / 32767.0f, 1e-6f);
        // Its release is its own too. (SDL releases what a removed controller holds, which would
        // make it the described one again.)
        apply([&] { SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 0); });
        EXPECT_EQ(host.gamepad_state().buttons, 0u);

        // Now the first is the other one: its drift is ignored, a push of 12000 is not.
        apply([&] { SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_RIGHTY, 11000); });
        // This is the second controller's resting axis, not the first one's 11000.
        EXPECT_EQ(host.gamepad_state().ry, 0.0f);
        // Exactly 12000 is enough. The takeover also brings in the 11000 ignored before and the A
        // button held since the start.
        apply([&] { SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_RIGHTX, -12000); });
        state = host.gamepad_state();
        EXPECT_EQ(state.buttons, pad::a);
        EXPECT_NEAR(state.rx, -12000.0f / 32767.0f, 1e-6f);
        EXPECT_NEAR(state.ry, 11000.0f / 32767.0f, 1e-6f);

        // Removing the one that is not described changes nothing.
        apply([&] {
            // The id is read while the handle is still open. Detaching needs a device index, which
            // may differ from the id, so the loop looks for the device that has this id.
            const SDL_JoystickID id = SDL_JoystickInstanceID(second);
            SDL_JoystickClose(second);
            SDL_JoystickClose(first);
            for (int index = 0; index < SDL_NumJoysticks(); ++index)
                if (SDL_JoystickGetDeviceInstanceID(index) == id) SDL_JoystickDetachVirtual(index);
        });
        // The first controller is still attached and described, with A held, although the test has
        // closed its own handle to it.
        EXPECT_TRUE(host.gamepad_state().connected);
        EXPECT_EQ(host.gamepad_state().buttons, pad::a);
    });
}

} // namespace
} // namespace dravel
