// A guest machine for the kernel emulation's tests: the fixture installation mapped and bound in
// guest memory, a private profile beside it, the first guest thread and CPU, and a Startup built
// and bound over them, with a helper that calls a registered handler as translated code does.
#pragma once

#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dravel::kernel_test {

struct KernelOptions {
    // Changes the fixture executable before it is written, for example to drop an import.
    std::function<void(fixtures::PeImageSpec&)> executable;
    // Changes the parameter block after the harness has filled in the installation and profile.
    std::function<void(StartupEnvironment&)> environment;
    bool bind = true;
};

// Writes the fixture installation (with the executable as the options make it) into folder/install.
std::filesystem::path write_installation(const std::filesystem::path& folder, const KernelOptions& options);

// Maps the installation's three images with their own digests and binds them with the catalog on.
struct MappedInstallation {
    MappedInstallation(Loader& loader, const std::filesystem::path& installation);
};

class KernelMachine {
  public:
    explicit KernelMachine(const KernelOptions& options = {});

    // The result in eax of a call of dll!name with these stack arguments. The stack must come back
    // as the function's convention leaves it (stdcall pops, cdecl does not), or the call throws.
    uint32_t call(const std::string& dll, const std::string& name, const std::vector<uint32_t>& arguments);
    // The result in eax of a stdcall call at a guest address, such as a COM method's thunk; the call
    // must pop its arguments, or it throws.
    uint32_t call_address(uint32_t target, const std::vector<uint32_t>& arguments);
    uint32_t kernel32(const std::string& name, const std::vector<uint32_t>& arguments) {
        return call("kernel32.dll", name, arguments);
    }
    uint32_t last_error() const { return memory.load32(thread.teb() + teb_last_error); }
    void set_last_error(uint32_t code) { memory.store32(thread.teb() + teb_last_error, code); }
    // Zeroed guest memory of the guest heap's page allocator.
    uint32_t scratch(uint32_t size) { return control.heap->allocate(size); }
    uint32_t put_string(const std::string& text);

    fixtures::TemporaryFolder folder{"dravel-kernel"};
    std::filesystem::path installation;
    std::filesystem::path profile;
    Memory memory;
    Loader loader;
    MappedInstallation mapped;
    Thread thread;
    Control control;
    Startup startup;
};

// The fault an action throws, without the dispatcher's prefix that names the call ("dll!name
// source_pc=... args=..., "); "no fault" when it throws none.
std::string call_fault(const std::function<void()>& action);

// The parameter block the harness builds Startup from.
StartupEnvironment harness_environment(const std::filesystem::path& installation,
                                       const std::filesystem::path& profile, const KernelOptions& options);

} // namespace dravel::kernel_test
