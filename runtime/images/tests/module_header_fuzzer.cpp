// The game module's header check over arbitrary files: a file of another kind, for another processor
// or cut short is refused in plain words before the dynamic loader would map it, and every refusal
// names the path the user gave.
#include "fixtures/fuzz_file.h"
#include "runtime/images/game_module.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dravel::fixtures::FuzzFile file;
    file.hold(data, size);
    try {
        dravel::check_module_file(file.path(), "game-module");
    } catch (const std::runtime_error& refusal) {
        if (std::string(refusal.what()).find("game-module") == std::string::npos) std::abort();
    }
    return 0;
}
