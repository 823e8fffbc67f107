// A guest machine for the window system's tests: the kernel harness's machine with a Menu over a
// window host, bound as the run binds it, and window procedures written in the test. Build it on
// the thread that plays the guest (with_host's guest side); the host's loop runs on the test's
// main thread.
#pragma once

#include "kernel/testing/kernel_harness.h"
#include "user/core/menu.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravel::user_test {

// A window procedure of the test: hwnd, message, wParam, lParam to the result.
using Procedure = std::function<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t)>;

// One message as a procedure saw it.
struct Seen {
    uint32_t hwnd, message, wparam, lparam;
    bool operator==(const Seen&) const = default;
};

class UserMachine : public kernel_test::KernelMachine {
  public:
    explicit UserMachine(WindowHost* host, bool bind = true, const kernel_test::KernelOptions& options = {});
    ~UserMachine();

    uint32_t user32(const std::string& name, const std::vector<uint32_t>& arguments) {
        return call("user32.dll", name, arguments);
    }
    // The guest address of procedure number index (at most 8), which runs `procedures[index]`, or
    // DefWindowProcA while that is empty.
    uint32_t procedure(size_t index) const;
    // Registers a class of that name with the black brush and procedure index; the atom.
    uint32_t register_class(const std::string& name, size_t index = 0, uint32_t window_extra = 0);
    // CreateWindowExA of a visible popup of the class.
    uint32_t create_window(const std::string& class_name, int32_t x, int32_t y, int32_t width, int32_t height,
                           uint32_t style = 0x90000000);
    // A procedure that notes every message into `seen` and passes it to DefWindowProcA.
    Procedure recording(std::vector<Seen>& seen);
    uint32_t def_window_proc(uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
        return user32("DefWindowProcA", {hwnd, message, wparam, lparam});
    }

    Menu menu;
    Procedure procedures[8];
};

} // namespace dravel::user_test
