// DLL initialisation: the TLS callbacks and entry points of the mapped images run once, each image
// after the images it imports from, as the Windows loader runs them at process start.
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"

namespace dravel {

namespace {

enum class InitState { waiting, running, done };

struct Initializer {
    Loader& loader;
    Memory& memory;
    const InitCallback& callback;
    std::vector<InitState> states;

    void call(InitKind kind, const Module& module, uint32_t address) {
        memory.check_slow(address, 1, page_execute);
        if (!callback(InitCall{kind, module.name, address, module.base, 1, 0}))
            throw GuestFault("DLL initialization failed: " + module.name);
    }

    // An image already done or in progress is skipped: a cycle of imports is broken where it
    // closes, as Windows does.
    void initialize(size_t index) {
        if (states[index] != InitState::waiting) return;
        states[index] = InitState::running;
        const Module& module = loader.modules()[index];
        for (const Import& import : module.imports)
            if (const Module* dependency = loader.find(import.dll))
                initialize(size_t(dependency - loader.modules().data()));
        for (uint32_t callback_address : module.tls_callbacks)
            call(InitKind::tls_callback, module, callback_address);
        if (module.is_dll && module.entry_rva != 0)
            call(InitKind::dll_entry, module, module.base + module.entry_rva);
        states[index] = InitState::done;
    }
};

} // namespace

uint32_t Loader::initialize(Thread& thread, const InitCallback& callback) {
    if (!bound_ || initialised_) throw GuestFault("Invalid loader initialization state");
    if (memory_->load32(thread.teb() + teb_tls_pointer) != thread.tls_block())
        throw GuestFault("Thread TLS vector not installed");
    initialised_ = true;

    const Module* executable = nullptr;
    for (const Module& module : modules_) {
        if (module.is_dll) continue;
        if (executable) throw GuestFault("Multiple process executable modules");
        executable = &module;
    }
    if (!executable) throw GuestFault("No process executable mapped");

    Initializer initializer{*this, *memory_, callback,
                            std::vector<InitState>(modules_.size(), InitState::waiting)};
    for (size_t i = 0; i < modules_.size(); ++i)
        if (modules_[i].is_dll) initializer.initialize(i);
    initializer.initialize(size_t(executable - modules_.data()));
    return executable->address(executable->entry_rva, 1);
}

} // namespace dravel
