// Maps arbitrary bytes as guest images. The digest test is passed (the row names the input's own
// digest), so every byte reaches the PE checks. A failed mapping must leave no reservation behind.
// The input may hold further images, each after a separator and its module name
// (fixtures/fuzz_inputs.h), so that imports between the images are bound too. The mapped images are
// then bound with the native catalog on and initialised on a thread that gets its TLS templates:
// every failure on the way must be a guest fault.
#include "fixtures/fuzz_inputs.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/threads/thread.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

uint32_t field(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width) {
    if (offset > bytes.size() || width > bytes.size() - offset) return 0;
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= uint32_t(bytes[size_t(offset + i)]) << (8 * i);
    return value;
}

struct Piece {
    std::string name; // empty for the first image
    std::vector<uint8_t> bytes;
};

// The images of an input: at most four, the later ones each named by the text between its separator
// and the zero byte after it.
std::vector<Piece> pieces_of(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view separator(dravel::fixtures::fuzz_image_separator);
    std::vector<Piece> pieces;
    size_t at = 0;
    std::string name;
    for (;;) {
        const size_t next = pieces.size() < 3 ? input.find(separator, at) : std::string_view::npos;
        const std::string_view image =
            input.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        pieces.push_back({name, std::vector<uint8_t>(image.begin(), image.end())});
        if (next == std::string_view::npos) break;
        const size_t name_start = next + separator.size();
        const size_t name_end = input.find('\0', name_start);
        if (name_end == std::string_view::npos || name_end - name_start > 64) break;
        name = std::string(input.substr(name_start, name_end - name_start));
        at = name_end + 1;
    }
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    // One guest address space serves every input; it is emptied again after each.
    static Memory memory(4096);
    {
        Loader loader(memory);
        size_t mapped = 0;
        const std::vector<Piece> pieces = pieces_of(data, size);
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::vector<uint8_t>& bytes = pieces[i].bytes;
            const std::string digest = sha256(bytes);
            // An executable goes to its fixed base; a library to its own base or, by the digest,
            // elsewhere so that relocation runs.
            const uint64_t pe = field(bytes, 0x3C, 4);
            const bool dll = field(bytes, pe + 0x16, 2) & 0x2000;
            ModuleSpec spec{"dravel.exe", game::executable_base, digest};
            if (dll || i > 0) {
                spec.name = pieces[i].name.empty() ? "fuzz.dll" : pieces[i].name;
                spec.base = (digest[0] < '8') ? field(bytes, pe + 0x34, 4) & ~0xFFFu
                                              : 0x12000000 + 0x1000000 * uint32_t(i);
            }
            try {
                loader.map_image(bytes, spec);
                const Module* module = loader.find(spec.name);
                if (!module || memory.reservations().size() != 3 + mapped) abort();
                ++mapped;
            } catch (const GuestFault&) {
                if (memory.reservations().size() != 2 + mapped) abort();
            }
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
