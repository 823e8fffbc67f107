// A BMP file of the installation that the game loads with LoadImageA, over arbitrary bytes: it is
// either refused as a guest fault or becomes a bitmap whose pixels lie in guest memory, which is
// given back before the next input.
#include "user/testing/user_harness.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    // One machine over the fixture installation for every input: making one writes an installation.
    static user_test::UserMachine machine(nullptr);
    static const uint32_t name = machine.put_string("FUZZ.BMP");
    std::ofstream(machine.installation / "fuzz.bmp", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // A refused call leaves the guest stack where the fault found it.
    const uint32_t stack = machine.control.x86.esp;
    try {
        const uint32_t bitmap = machine.user32("LoadImageA", {0, name, 0, 0, 0, 0x2010});
        if (bitmap != 0) {
            const Menu::Bitmap& made = machine.menu.bitmaps.at(bitmap);
            if (made.width <= 0 || made.height <= 0 || made.bpp != 24) std::abort();
            machine.call("gdi32.dll", "DeleteObject", {bitmap});
        }
    } catch (const GuestFault&) {
        machine.control.x86.esp = stack;
    }
    return 0;
}
