#include "runtime/run.h"

#include "host/profile_path.h"
#include "platform/case_insensitive_path.h"
#include "runtime/control.h"
#include "runtime/errors.h"
#include "runtime/loader.h"
#include "runtime/memory.h"
#include "runtime/module_table.h"
#include "runtime/thread.h"

#include <iostream>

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

// Everything the run creates lives in this frame, so that it is torn down in reverse order of
// creation before the run-end line is written.
void run_body(const RunOptions& options, WindowHost*, LogSink&) {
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
    throw std::runtime_error("unimplemented game module: the guest images are mapped and bound, but loading "
                             "the game module and the game's start are not part of this build");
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
