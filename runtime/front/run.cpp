#include "runtime/front/run.h"

#include "platform/case_insensitive_path.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/front/profile_folder.h"
#include "runtime/guest_map.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dravel {

namespace {

// Thrown when the strict start reaches the game's WinMain.
struct WinMainStop {};

namespace fs = std::filesystem;

// True when `inner` is `outer` or lies below it (both absolute and canonical).
bool contains(const fs::path& outer, const fs::path& inner) {
    fs::path relative = inner.lexically_relative(outer);
    return relative.empty() || *relative.begin() != "..";
}

// A folder the user named, as the checks compare it. A path that cannot be resolved is refused in
// plain words, naming the option's role and the path as given.
fs::path weakly_canonical_absolute(const std::string& path, const char* role) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    fs::path resolved = error ? fs::path() : fs::weakly_canonical(absolute, error);
    if (error)
        throw std::runtime_error(std::string("Cannot use the ") + role + " " + path + ": " + error.message());
    return resolved;
}

// The installation: it must exist and be a folder.
fs::path installation_folder(const std::string& assets) {
    std::error_code error;
    fs::path folder = fs::canonical(assets, error);
    if (!error && fs::is_directory(folder, error)) return folder;
    throw std::runtime_error("Cannot use the installation folder " + assets + ": " +
                             (error ? error.message() : "not a folder"));
}

// Creates a folder with its missing parents, or says in plain words why it cannot be made.
void create_folder(const std::string& path, const char* role) {
    std::error_code error;
    fs::create_directories(path, error);
    if (!error && fs::is_directory(path, error)) return;
    std::error_code ignored;
    const bool file = fs::exists(path, ignored) && !fs::is_directory(path, ignored);
    throw std::runtime_error(std::string("Cannot create the ") + role + " " + path + ": " +
                             (file    ? "a file of that name exists"
                              : error ? error.message()
                                      : "not a folder"));
}

// Lower-case hexadecimal without a prefix, zero-padded to the width.
std::string hex(uint32_t value, int width = 0) {
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw(width) << value;
    return text.str();
}

// Runs each initialisation call of the loader as guest code and logs it. A DLL entry point reports
// failure with 0 in eax; a TLS callback returns nothing, so whatever eax holds afterwards says
// nothing about it and only a fault stops it.
InitCallback dll_attach(Control& control, LogSink& log) {
    return [&control, &log](const InitCall& call) {
        log("DLL_ATTACH_BEGIN module=" + call.module + " pc=" + hex(call.address));
        static const Signature attach = Signature::of(Convention::stdcall, ReturnChannel::eax, 3);
        const Result result = control.invoke(call.address, attach, {call.base, call.reason, call.reserved});
        const bool succeeded = call.kind == InitKind::tls_callback || uint32_t(result.value) != 0;
        if (succeeded) log("DLL_ATTACH_COMPLETE module=" + call.module);
        return succeeded;
    };
}

// Watches the game's start: the C runtime's entry, then WinMain, where the strict start ends and
// the windowed start turns direct calls on.
std::function<void(uint32_t)> start_observer(Control& control, const RunOptions& options, LogSink& log) {
    return [&control, &options, &log](uint32_t address) {
        if (address == game::crt_entry) {
            log("CRT_ENTRY pc=" + hex(address, 8));
        } else if (address == game::winmain) {
            if (options.stop_at_winmain) {
                log("STRICT_STOP before_first_WinMain_instruction post_WinMain_import=not_executed");
                throw WinMainStop{};
            }
            log("WINMAIN_CONTINUE strict_imports=enabled");
            control.observer_once = 1;
            const char* direct = std::getenv("DRAVEL_DIRECT_CALLS");
            control.enable_direct_calls(!(direct && direct[0] == '0'));
        }
    };
}

// Everything the run creates lives in this frame, so that it is torn down in reverse order of
// creation before the run-end line is written.
void run_body(const RunOptions& options, WindowHost*, LogSink& log) {
    Memory memory(0);
    Loader loader(memory);
    // The installation was copied from Windows: its file names may be spelt in any case.
    for (const ModuleSpec& row : dravel_modules)
        loader.map_file(find_case_insensitive(options.assets, installation_file_name(row)).string(), row);
    loader.enable_native_catalog();
    loader.bind();
    Thread thread(memory, 1, loader.tls_templates(), 0);
    Control control(memory, thread);
    for (const Module& module : loader.modules())
        control.module(module.name, module.base, module.image_size);
    register_generated(control, *load_game_module(options.game_module, dravel_modules[0].sha256));

    control.pc_observer = start_observer(control, options, log);
    const uint32_t entry = loader.initialize(thread, dll_attach(control, log));
    X86& cpu = control.x86;
    cpu.cw = 0x027F;
    cpu.eflags = 0x202;
    cpu.zf = cpu.pf = 1;
    cpu.cf = cpu.sf = cpu.of = cpu.af = cpu.df = 0;
    control.invoke(entry, Signature{Convention::stdcall, ReturnChannel::none, {}, {}}, {});
}

} // namespace

std::string check_run_folders(const fs::path& installation, const RunOptions& options) {
    fs::path profile = weakly_canonical_absolute(options.profile, "private profile folder");
    if (contains(installation, profile)) return "Private profile must be outside the installation";
    // Writes into the profile must not reach the installation either.
    if (contains(profile, installation)) return "Private profile must not contain the installation";
    if (!options.evidence.empty() &&
        contains(installation, weakly_canonical_absolute(options.evidence, "evidence folder")))
        return "Evidence directory must be outside the installation";
    return {};
}

int run_guest(const RunOptions& given, WindowHost* host) {
    RunOptions options = given;
    // The default profile is only named here; like every folder of the run it is created after the
    // checks, so that a refused folder never comes into being inside the installation.
    if (options.profile.empty()) options.profile = default_profile_location();
    const fs::path installation = installation_folder(options.assets);
    if (std::string refusal = check_run_folders(installation, options); !refusal.empty()) {
        std::cerr << refusal << '\n';
        return 2;
    }
    create_folder(options.profile, "private profile folder");
    std::string run_log;
    if (!options.evidence.empty()) {
        create_folder(options.evidence, "evidence folder");
        run_log = options.evidence + "/run.log";
    }
    LogSink log(run_log);
    if (!log.error().empty())
        std::cerr << "Cannot write " << run_log << " (" << log.error()
                  << "); the log goes to standard output alone\n";
    const char* failure_tag = options.stop_at_winmain ? "STRICT_FAILURE " : "RUN_FAILURE ";
    try {
        run_body(options, host, log);
        throw GuestFault("CRT returned without reaching WinMain");
    } catch (const ProcessExit& exit) {
        log("PROCESS_EXIT code=" + std::to_string(exit.code));
        return int(exit.code);
    } catch (const WinMainStop&) {
        log("CLEAN_EXIT status=0");
        return 0;
    } catch (const std::exception& failure) {
        log(failure_tag + std::string(failure.what()));
        return 1;
    }
}

int run_guest(int argc, char** argv, WindowHost* host) {
    auto options = parse_run_options(argc, argv, std::cerr);
    if (!options) return 2;
    return run_guest(*options, host);
}

} // namespace dravel
