#include "runtime/front/run.h"

#include "host/profile_path.h"
#include "platform/case_insensitive_path.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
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

fs::path weakly_canonical_absolute(const std::string& path) {
    return fs::weakly_canonical(fs::absolute(path));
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
    fs::path profile = weakly_canonical_absolute(options.profile);
    if (contains(installation, profile)) return "Private profile must be outside the installation";
    // Writes into the profile must not reach the installation either.
    if (contains(profile, installation)) return "Private profile must not contain the installation";
    if (!options.evidence.empty() && contains(installation, weakly_canonical_absolute(options.evidence)))
        return "Evidence directory must be outside the installation";
    return {};
}

int run_guest(const RunOptions& given, WindowHost* host) {
    RunOptions options = given;
    if (options.profile.empty()) options.profile = default_profile_path();
    fs::path installation = fs::canonical(options.assets);
    if (std::string refusal = check_run_folders(installation, options); !refusal.empty()) {
        std::cerr << refusal << '\n';
        return 2;
    }
    fs::create_directories(options.profile);
    std::string run_log;
    if (!options.evidence.empty()) {
        fs::create_directories(options.evidence);
        run_log = options.evidence + "/run.log";
    }
    LogSink log(run_log);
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
