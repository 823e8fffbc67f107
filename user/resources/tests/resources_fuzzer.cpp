// A fuzzed ".rsrc" section in a mapped image: the resource lookup, the version block and its
// queries, and the icon decoder walk it. Every failure must be a guest fault, and nothing may be
// read outside guest memory (AddressSanitizer watches the host side).
#include "fixtures/fuzz_inputs.h"
#include "fixtures/pe_writer.h"
#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/threads/thread.h"
#include "user/core/menu.h"

#include <string>
#include <vector>

namespace {

using namespace dravel;

constexpr uint32_t base = 0x10000000;
constexpr uint32_t resource_rva = fixtures::fuzz_resource_rva;

// A library whose resource directory is the input, placed where the directory says.
std::vector<uint8_t> image_of(const uint8_t* data, size_t size) {
    fixtures::PeImageSpec spec;
    spec.image_base = base;
    spec.entry_rva = 0x1000;
    spec.export_name = "fuzz.dll";
    spec.relocatable = false;
    spec.sections.push_back({".text", 0x1000, 0, {0xC3}, fixtures::section_code});
    std::vector<uint8_t> resources(data, data + size);
    if (resources.empty()) resources.push_back(0);
    spec.sections.push_back({".rsrc", resource_rva, 0, resources, fixtures::section_read_only});
    fixtures::PeImage image = fixtures::write_pe(spec);
    fixtures::put32(image.bytes, fixtures::optional_header_offset + 0x60 + 8 * 2, resource_rva);
    fixtures::put32(image.bytes, fixtures::optional_header_offset + 0x64 + 8 * 2, uint32_t(resources.size()));
    return image.bytes;
}

template <class Action> void guarded(Action&& action) {
    try {
        action();
    } catch (const GuestFault&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A guest machine of its own for each input, built as the run builds it.
    Memory memory(4096);
    const std::vector<uint8_t> bytes = image_of(data, size);
    Loader loader(memory);
    try {
        loader.map_image(bytes, ModuleSpec{"fuzz.dll", base, sha256(bytes)});
    } catch (const GuestFault&) {
        return 0;
    }
    Thread thread(memory, 1, loader.tls_templates(), 0);
    Control control(memory, thread);
    Menu menu(control, loader, "", nullptr, nullptr);
    const uint32_t buffer = control.heap->allocate(0x10000), out = control.heap->allocate(8);
    auto text = [&](const std::string& value) {
        const uint32_t at = control.heap->allocate(uint32_t(value.size() + 1));
        memory.write(at, value.c_str(), value.size() + 1);
        return at;
    };
    const uint32_t logo = text("Logo"), file = text("C:\\Game\\FUZZ.DLL");
    for (uint32_t type : {2u, 3u, 14u, 16u})
        guarded([&] { menu.resource(base, 1, type); });
    guarded([&] { menu.resource(base, logo, logo); });
    guarded([&] { menu.resource(base, logo, text("FIXTUREDATA")); });
    guarded([&] { menu.load_icon(base, 1); });
    guarded([&] { menu.load_icon(base, 101); });
    guarded([&] { menu.load_icon(base, 102); });
    // The version block as the game reads it: its size, the block copied into the game's buffer by the
    // file's name, then the walk of every query the game makes.
    guarded([&] {
        const uint32_t size =
            uint32_t(menu.call(MenuApi::GetFileVersionInfoSizeA, GuestArguments({file, out})).value);
        if (size == 0) return;
        const uint32_t length = std::min<uint32_t>(size, 0x10000);
        if (menu.call(MenuApi::GetFileVersionInfoA, GuestArguments({file, 0, length, buffer})).value == 0)
            return;
        for (const char* path :
             {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion",
              "\\StringFileInfo\\040904b0\\ProductName", "\\StringFileInfo\\040904b0\\FileVersion"}) {
            const uint32_t query = text(path);
            guarded([&] {
                menu.call(MenuApi::VerQueryValueA, GuestArguments({buffer, query, out, out + 4}));
            });
        }
    });
    return 0;
}
