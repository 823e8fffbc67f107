#include "front/run.h"

#include "animation/natives/natives.h"
#include "animation/pool/pool.h"

#include "addons/shared_stash/shared_stash.h"
#include "front/add_ons.h"
#include "front/feature_setup.h"
#include "front/graphics_setup.h"
#include "front/run_hooks.h"
#include "front/standard_descriptors.h"
#include "front/stop_signals.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "kernel/core/startup.h"
#include "kernel/crt/crt.h"
#include "kernel/net/winsock.h"
#include "kernel/registry/registry.h"
#include "kernel/xml/xml_api.h"
#include "platform/case_insensitive_path.h"
#include "platform/profile_folder.h"
#include "platform/profile_hold.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/settings/forced_settings.h"
#include "runtime/settings/resolution.h"
#include "runtime/settings/startup_config.h"
#include "runtime/threads/thread.h"
#include "sound/com/com.h"
#include "sound/miles/miles.h"
#include "user/core/menu.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace dravel {

namespace {

namespace fs = std::filesystem;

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

// The profile and the evidence folder must take a file before the game starts: a read-only folder
// or disk, or one without room, would otherwise stop the run at the game's first write, in the middle
// of the game, or lose the run's log. A small file is made there and removed at once.
void check_folder_writable(const std::string& path, const char* role) {
    if (const int failure = probe_folder_write(path))
        throw std::runtime_error(std::string("Cannot write to the ") + role + " " + path + ": " +
                                 std::error_code(failure, std::generic_category()).message());
}

// At the end of the run, before any object goes, the game's other threads are stopped and joined.
class ThreadShutdown {
  public:
    explicit ThreadShutdown(Startup& startup) : startup_(startup) {}
    ThreadShutdown(const ThreadShutdown&) = delete;
    ThreadShutdown& operator=(const ThreadShutdown&) = delete;
    ~ThreadShutdown() {
        try {
            startup_.shutdown_threads();
        } catch (const std::exception& failure) {
            // Startup's own teardown tries once more and lets go of what still runs.
            std::cerr << "guest threads not stopped: " << failure.what() << '\n';
        }
    }

  private:
    Startup& startup_;
};

// Everything the run creates lives in this frame, in the order of creation, so that it is torn
// down in reverse order before the run-end line is written. The strict start makes every object
// but binds only Startup, and needs no window host.
[[noreturn]] void run_body(const RunOptions& options, WindowHost* host, LogSink& sink) {
    const LogFunction log = sink.function();
    const bool strict = options.stop_at_winmain;
    // What the hooks learn of the first frames; it outlives every guest thread that runs them.
    FirstFrames frames;

    // The guest address space, the three images mapped and checked, their imports bound.
    Memory memory(0);
    Loader loader(memory);
    // The installation was copied from Windows: its file names may be spelt in any case.
    for (const ModuleSpec& row : dravel_modules)
        loader.map_file(find_case_insensitive(options.assets, installation_file_name(row)).string(), row);
    loader.enable_native_catalog();
    loader.bind();

    // The first guest thread and the primary CPU on it.
    Thread thread(memory, 1, loader.tls_templates(), 0);
    Control control(memory, thread);
    for (const Module& module : loader.modules())
        control.module(module.name, module.base, module.image_size);

    // The translated game.
    const DravelGameModule& game_module = *load_game_module(options.game_module, dravel_modules[0].sha256);
    register_generated(control, game_module);
    use_resolution_table(game_module.resolution_table);
    // The animation library's natives and its worker pool.
    install_skelda_natives(control);
    install_skelda_threads(control);

    // The configuration of the run, decided once from Settings.cfg, the environment and the host.
    HostDisplay display;
    if (host) {
        display.fullscreen_size = [host] {
            const DisplaySize size = host->fullscreen_size();
            return std::pair{size.width, size.height};
        };
        display.refresh_rate = [host] { return host->display_refresh_rate(); };
        display.display_setting = [host](int32_t setting) { host->display_setting = setting; };
    }
    const StartupConfig config =
        configure_startup(startup_inputs(options.profile, options.assets, host ? &display : nullptr));

    StartupEnvironment environment;
    environment.installation_root = options.assets;
    environment.profile_directory = options.profile;
    environment.standard_closed = closed_standard_descriptors();
    environment.time_scale = 1;
    // The add-ons that watch the game's files (town portal, region kills, shared stash) are made
    // here from the configuration, and the file-open observer and the town portal's input observer
    // are set for them.
    AddOns add_ons;
    if (config.town_portal)
        add_ons.town_portal = std::make_unique<TownPortal>(
            log, TownPortal::Options{config.town_portal->trace, config.town_portal->survey,
                                     config.town_portal->key, config.town_portal->language,
                                     config.town_portal->save_dir});
    if (config.region_kills)
        add_ons.region_kills = std::make_unique<RegionKills>(
            log, RegionKills::Options{config.region_kills->trace, config.region_kills->save_dir});
    log_lines(log, config.add_on_log);
    if (config.shared_stash)
        add_ons.shared_stash = std::make_unique<SharedStash>(
            log, SharedStash::Options{config.shared_stash->trace, config.shared_stash->save_dir});

    environment.file_open_observer = add_on_file_observer(add_ons);
    const PortalKeys portal_keys(host, add_ons.town_portal.get());

    // The kernel emulation, bound in both starts.
    Startup startup(control, loader, environment);
    startup.bind();
    // A terminating signal stops the game's threads at their next scheduling point, as the end of
    // the run does; one that came during the loading stops them from the first.
    const StopHook stop_on_signal([&startup] { startup.stop_run(""); });

    // The shared stash's picture archive, built from the two archives as the game reads them and
    // served to it in place of its own texture03.pak; without it the stash stays off for the run.
    if (add_ons.shared_stash) {
        // The host file a read of the game would open (disposition 3, open existing; through the overlay).
        auto game_file = [&startup](const char* guest) {
            return startup.file_path(guest, false, 3, true, false).string();
        };
        std::string error;
        if (SharedStash::build_texture_pak(game_file("PAK/texture.pak"), game_file("PAK/texture03.pak"),
                                           config.shared_stash_archive, &error)) {
            startup.replace_file("PAK/texture03.pak", config.shared_stash_archive);
            log("SHARED_STASH on");
        } else {
            log("SHARED_STASH_DISABLED " + error);
            add_ons.shared_stash.reset();
        }
    }
    // Then the game's two required keys, and the screen size, the frame limit and the options in the
    // guest cells.
    std::vector<ForcedSetting> changes;
    const bool forced = force_required_settings_file(config.settings_path, changes);
    log_lines(log, forced_settings_log(forced, changes, config.settings_path));
    log_lines(log, config.display_log);
    log_lines(log, apply_startup_cells(memory, config));

    // The window and GDI emulation.
    Menu menu(control, loader, options.profile, host, &startup);
    if (!strict) menu.bind();
    // DirectDraw, then what the configuration sets once it exists: DirectDraw's switches and HD options,
    // the window host's display size and high-density flag, the add-ons made now (automatic pick-up,
    // controller play), the menu pictures and the textures, with the configuration's lines.
    DirectDraw ddraw(control, loader, &menu, host);
    configure_features({config, ddraw, menu, host, add_ons, log,
                        config.resolution.enabled ? resolution_inset_word() : 0,
                        [&startup](const std::string& name, bool overlay) {
                            return startup.file_path(name, false, 3, overlay, false).string();
                        }});

    if (!strict) ddraw.bind();

    // The sound library on the window host's audio device; the game's file names resolve as its
    // reads do. The movie streams (Com) follow it, bound unless strict.
    Miles miles(
        control, loader, host,
        [&startup](const std::string& name) { return startup.file_path(name, false, 3, true, false); }, log);
    if (!strict) miles.bind();
    Com com(
        control, loader, log, &ddraw, host,
        [&startup](const std::string& name) { return startup.file_path(name, false, 3, true, false); },
        [&miles] { return miles.mixer_view(); });
    if (!strict) com.bind();

    // The rest of the library emulation: the XML library, the C runtime helpers, the registry (empty
    // at each start) and the sockets.
    Xml xml(control, loader, startup);
    if (!strict) xml.bind();
    Crt crt(control, loader, startup);
    if (!strict) crt.bind();
    Registry registry(control, loader);
    if (!strict) registry.bind();
    Winsock winsock(control, loader, startup.blocking_calls);
    if (!strict) winsock.bind();

    ThreadShutdown thread_shutdown(startup);

    // The hooks: DirectDraw's present hook (the add-ons' turns first); the PC observer watches for the
    // C runtime's entry and WinMain, from the DLLs' initialisation on.
    ddraw.present_hook = present_hook({memory, config, ddraw, host, options.evidence, log, frames, &add_ons});
    control.pc_observer = start_observer(control, options, log, frames);

    // The DLLs initialise, then the game's start-up code runs from the entry point. It never returns:
    // the run ends by ExitProcess, at WinMain in the strict start, or on a failure.
    const uint32_t entry = loader.initialize(thread, dll_attach(control, log));
    x86_set_start_state(control.x86);
    control.invoke(entry, Signature{Convention::stdcall, ReturnChannel::none, {}, {}}, {});
    throw GuestFault("CRT returned without reaching WinMain");
}

// The letters of a path as the user reads it: its UTF-8 sequences, each byte that is none counted as one.
size_t letters_in(std::string_view text) {
    size_t letters = 0;
    for (size_t at = 0; at < text.size(); ++letters) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = byte < 0x80                   ? 1
                              : byte >= 0xC2 && byte < 0xE0 ? 2
                              : byte >= 0xE0 && byte < 0xF0 ? 3
                              : byte >= 0xF0 && byte < 0xF5 ? 4
                                                            : 1;
        size_t taken = 1;
        while (taken < length && at + taken < text.size() &&
               (static_cast<unsigned char>(text[at + taken]) & 0xC0) == 0x80)
            ++taken;
        at += taken == length ? length : 1;
    }
    return letters;
}

// How long a path is, in what a user can count: the bytes, which the limits are made of (a letter
// outside ASCII takes two to four of them in UTF-8), and the letters.
std::string path_length(std::string_view path) {
    return std::to_string(path.size()) + " bytes (" + std::to_string(letters_in(path)) +
           " letters; a letter outside ASCII takes 2 to 4 bytes)";
}

// The game keeps every path in MAX_PATH characters, and it is shown its folder as drive Z:. Its module
// file names ("Z:", the folder as given made absolute, a backslash and the name) and its command line
// (the canonical folder) must fit, or its first use of one fails inside the game with nothing said
// why; and each file it can name below its folder must fit in the host's limit on a path once it lies
// below the profile. The game's characters are bytes: it is shown a path's UTF-8 bytes as they are.
std::string check_path_lengths(const RunOptions& options, const fs::path& installation,
                               const fs::path& profile) {
    size_t longest_name = 0;
    for (const ModuleSpec& row : dravel_modules)
        longest_name = std::max(longest_name, installation_file_name(row).size());
    const size_t around = 3 + longest_name; // "Z:", the backslash and the name
    const std::string module = guest_module_path(options.assets, std::string(longest_name, 'x'));
    const std::string shown = module.substr(2, module.size() - around);
    // The longer of the folder as its module names show it and as its command line does.
    const std::string& folder = shown.size() >= installation.string().size() ? shown : installation.string();
    const size_t folder_limit = guest_path_limit - around;
    if (folder.size() > folder_limit)
        return "The installation folder " + options.assets +
               " is too long for the game: the game is shown its path as " + path_length(folder) +
               ", and the game's paths leave room for at most " + std::to_string(folder_limit) +
               " bytes (move it to a shorter path)";
    const size_t below = guest_path_limit - 3 - folder.size(); // a name after "Z:", the folder and "\"
    const size_t profile_limit = size_t(PATH_MAX) - 2 - below; // the slash and the terminating zero
    if (profile.string().size() > profile_limit)
        return "The private profile folder " + options.profile + " is too long for the game: its path is " +
               path_length(profile.string()) + ", and the game's files in it leave room for at most " +
               std::to_string(profile_limit) + " bytes (choose a shorter path for it)";
    return {};
}

} // namespace

std::string check_run_folders(const fs::path& installation, const RunOptions& options) {
    const fs::path profile = weakly_canonical_absolute(options.profile, "private profile folder");
    if (std::string refusal = profile_placement_refusal(installation, profile); !refusal.empty())
        return refusal;
    if (!options.evidence.empty() &&
        folder_within(installation, weakly_canonical_absolute(options.evidence, "evidence folder")))
        return "Evidence directory must be outside the installation";
    return check_path_lengths(options, installation, profile);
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
    check_folder_writable(options.profile, "private profile folder");
    // The game module is mapped for the whole run: the launcher's build, which writes the module beside
    // the profile, must not run meanwhile, nor this run start while it writes.
    ProfileHold hold;
    if (hold.hold_for_game(options.profile) == ProfileHold::Outcome::build_running) {
        std::cerr << "The game module of this profile is being built: start the game once the build has "
                     "ended\n";
        return 2;
    }
    std::string run_log;
    if (!options.evidence.empty()) {
        create_folder(options.evidence, "evidence folder");
        check_folder_writable(options.evidence, "evidence folder");
        run_log = options.evidence + "/run.log";
    }
    // A run.log that cannot be written is said once on standard error; the run goes on.
    LogSink log(run_log);
    const char* failure_tag = options.stop_at_winmain ? "STRICT_FAILURE " : "RUN_FAILURE ";
    std::vector<std::string> end;
    int status = 1;
    try {
        run_body(options, host, log);
    } catch (const ProcessExit& exit) {
        end = {"PROCESS_EXIT code=" + std::to_string(exit.code)};
        status = int(exit.code);
    } catch (const WinMainStop&) {
        end = {"CLEAN_EXIT status=0"};
        status = 0;
    } catch (const std::exception& failure) {
        end = {failure_tag + std::string(failure.what())};
        if (const std::string advice = failure_advice(failure); !advice.empty()) end.push_back(advice);
    }
    // A terminating signal that came before the end is why the run ended, whatever unwound it: the
    // stop of the game's threads, the host's stop, or the end the game was about to reach anyway.
    if (const int signal = stop_signal()) {
        log(stop_line(signal));
        return 128 + signal;
    }
    for (const std::string& line : end)
        log(line);
    return status;
}

} // namespace dravel
