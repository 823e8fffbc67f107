/*
 * Builds a small emulated machine for kernel tests and calls guest functions on it. A fixture
 * installation is written to a temporary folder, its three images are mapped and bound, and the
 * thread, control and startup objects are set up on top of them. Calls then push their arguments
 * on the guest stack, run the target and check that the stack is balanced before handing back eax.
 * Options can change the executable or the environment before either is used, and can leave
 * startup unbound.
 */
#include "kernel/testing/kernel_harness.h"

#include "runtime/guest_map.h"
#include "runtime/images/module_table.h"
#include "runtime/sha256/sha256.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dravel::kernel_test {

namespace fs = std::filesystem;

namespace {

// Where a called handler returns to; nothing runs there.
constexpr uint32_t return_address = 0x00401000;

} // namespace

fs::path write_installation(const fs::path& folder, const KernelOptions& options) {
    fs::path installation = folder / "install";
    fixtures::write_fixture_installation(installation);
    // The hook edits the specification before the image is built, and the result replaces the
    // Dravel.exe that the fixture installation has just written.
    if (options.executable) {
        fixtures::PeImageSpec spec = fixtures::fixture_executable_spec();
        options.executable(spec);
        fixtures::write_file(installation / "Dravel.exe", fixtures::write_pe(spec).bytes);
    }
    return installation;
}

MappedInstallation::MappedInstallation(Loader& loader, const fs::path& installation) {
    const std::pair<const char*, uint32_t> images[] = {{"dravel.exe", game::executable_base},
                                                       {"skelda.dll", game::skelda_base},
                                                       {"pellix2.dll", game::pellix2_base}};
    for (auto [name, base] : images) {
        ModuleSpec spec{name, base, ""};
        std::string path = (installation / installation_file_name(spec)).string();
        // The hash is taken from the file on disk, so an executable altered through the options
        // still matches its own specification. The specification starts with an empty hash because
        // it is needed first to find the file name.
        spec.sha256 = sha256(read_image(path));
        loader.map_file(path, spec);
    }
    loader.enable_native_catalog();
    loader.bind();
}

StartupEnvironment harness_environment(const fs::path& installation, const fs::path& profile,
                                       const KernelOptions& options) {
    StartupEnvironment environment;
    environment.installation_root = installation.string();
    environment.profile_directory = profile.string();
    // The hook runs last so that a test can override the two paths as well.
    if (options.environment) options.environment(environment);
    return environment;
}

// Each member is built from earlier ones, so their declaration order must follow this list. In
// particular, mapped comes before thread, because the loader's TLS templates are read once the
// images are in place.
KernelMachine::KernelMachine(const KernelOptions& options)
    : installation(write_installation(folder.path(), options)), profile(folder / "profile"), memory(0),
      loader(memory), mapped(loader, installation), thread(memory, 1, loader.tls_templates(), 0),
      control(memory, thread), startup(control, loader, harness_environment(installation, profile, options)) {
    if (options.bind) startup.bind();
}

uint32_t KernelMachine::call(const std::string& dll, const std::string& name,
                             const std::vector<uint32_t>& arguments) {
    const uint32_t token = loader.resolve(dll, name);
    X86& cpu = control.x86;
    const uint32_t before = cpu.esp;
    // Arguments are pushed from last to first, so the first one ends up nearest to the return
    // address.
    for (auto it = arguments.end(); it != arguments.begin();)
        harness::push(&cpu, *--it);
    harness::call(&cpu, token, return_address);
    // Bytes still on the stack after the return. A cdecl malloc with one argument leaves 4, while
    // a VirtualAlloc that pops its own four arguments leaves 0. Popping too much wraps to a huge
    // number and fails the comparison too.
    const uint32_t left = before - cpu.esp;
    // The caller pops a cdecl function's arguments.
    const auto host = control.shared().hosts.find(token);
    // The registered signature decides when there is one; otherwise functions of msvcrt.dll count
    // as cdecl and all others as popping their own arguments.
    const bool cdecl = host != control.shared().hosts.end()
                           ? host->second.signature.convention == Convention::cdecl
                           : canonical(dll) == "msvcrt.dll";
    const uint32_t expected = cdecl ? uint32_t(4 * arguments.size()) : 0;
    // Restored before the check, so the guest stack is level again even when the exception is
    // thrown.
    cpu.esp = before;
    if (cpu.eip != return_address || left != expected)
        throw std::logic_error(dll + "!" + name + " left the guest stack unbalanced");
    return cpu.eax;
}

// There is no signature to consult here, so the target has to pop its own arguments; a cdecl
// function that takes arguments would be reported as unbalanced.
uint32_t KernelMachine::call_address(uint32_t target, const std::vector<uint32_t>& arguments) {
    X86& cpu = control.x86;
    const uint32_t before = cpu.esp;
    for (auto it = arguments.end(); it != arguments.begin();)
        harness::push(&cpu, *--it);
    harness::call(&cpu, target, return_address);
    const bool balanced = cpu.eip == return_address && cpu.esp == before;
    cpu.esp = before;
    if (!balanced) throw std::logic_error("the call left the guest stack unbalanced");
    return cpu.eax;
}

std::string call_fault(const std::function<void()>& action) {
    std::string message = test::fault_of(action);
    size_t arguments = message.find(" args=");
    // Texts without an argument list pass through unchanged, including the "no fault" of an action
    // that succeeds.
    if (arguments == std::string::npos) return message;
    // A call without arguments: "args= " and the message.
    if (message.compare(arguments, 7, " args= ") == 0) return message.substr(arguments + 7);
    // The first comma followed by a space ends the argument list, so " args=1, text" yields
    // "text". Later commas stay part of the message.
    size_t end = message.find(", ", arguments);
    return end == std::string::npos ? message : message.substr(end + 2);
}

uint32_t KernelMachine::put_string(const std::string& text) {
    // One byte more than the text, so that the terminator is copied along with it.
    uint32_t address = scratch(uint32_t(text.size() + 1));
    memory.write(address, text.c_str(), text.size() + 1);
    return address;
}

} // namespace dravel::kernel_test
