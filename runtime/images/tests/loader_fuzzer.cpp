// Maps arbitrary bytes as a guest image. The digest test is passed (the row names the input's own
// digest), so every byte reaches the PE checks. A failed mapping must leave no reservation behind.
// A mapped image is then bound with the native catalog on and initialised on a thread that gets its
// TLS templates: every failure on the way must be a guest fault.
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/threads/thread.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace {

uint32_t field(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
    if (offset > bytes.size() || width > bytes.size() - offset) return 0;
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= uint32_t(bytes[size_t(offset + i)]) << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    const std::vector<uint8_t> bytes(data, data + size);
    const std::string digest = sha256(bytes);
    // An executable goes to its fixed base; a library to its own base or, by the digest, elsewhere so
    // that relocation runs.
    const uint64_t pe = field(bytes, 0x3C, 4);
    const bool dll = field(bytes, pe + 0x16, 2) & 0x2000;
    ModuleSpec spec{"dravel.exe", game::executable_base, digest};
    if (dll) {
        spec.name = "fuzz.dll";
        spec.base = (digest[0] < '8') ? field(bytes, pe + 0x34, 4) & ~0xFFFu : 0x12000000;
    }
    // One guest address space serves every input; it is emptied again after each.
    static Memory memory(4096);
    {
        Loader loader(memory);
        try {
            loader.map_image(bytes, spec);
            const Module* module = loader.find(spec.name);
            if (!module || memory.reservations().size() != 3) abort();
        } catch (const GuestFault&) {
            if (memory.reservations().size() != 2) abort();
        }
        if (!loader.modules().empty()) {
            try {
                loader.enable_native_catalog();
                loader.bind();
                Thread thread(memory, 1, loader.tls_templates(), 0);
                loader.initialize(thread, [](const InitCall&) { return true; });
            } catch (const GuestFault&) {
            }
        }
    }
    const std::map<uint32_t, Memory::Allocation> reservations = memory.reservations();
    for (const auto& [base, allocation] : reservations)
        memory.release(base, allocation.owner);
    return 0;
}
