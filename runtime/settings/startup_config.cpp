/*
 * Decides the whole start-up configuration before the game runs. startup_inputs gathers the
 * settings text, the environment and the host; configure_startup turns them into a StartupConfig
 * without touching guest memory; apply_startup_cells later writes the screen size, frame limit and
 * options into the guest. Decisions are recorded as log lines in separate lists of the config for
 * the caller to use. Later sections of configure_startup depend on earlier ones, above all on the
 * final resolution and the picture folders after their fall-backs.
 */
#include "runtime/settings/startup_config.h"

#include "platform/case_insensitive_path.h"
#include "platform/executable_path.h"
#include "runtime/settings/resolution.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace dravel {

namespace {

namespace fs = std::filesystem;

// Anything but empty and "0" is on, so words such as "trace" and "survey" turn a feature on and
// also choose its mode.
bool switch_on(const std::string& value) {
    return !value.empty() && value != "0";
}

// A feature switch: the variable's value when it is set, even to the empty string (the file is then
// not read); otherwise the key's value in Settings.cfg.
std::string switch_value(const StartupInputs& inputs, const SettingsIndex& settings, const char* variable,
                         const char* key) {
    // A variable set to the empty string therefore turns a feature off even when the file turns it
    // on.
    if (std::optional<std::string> value = inputs.environment.get(variable)) return *value;
    return key ? setting_value(settings, key) : std::string();
}

bool starts_with(const std::optional<std::string>& value, char c) {
    return value && !value->empty() && value->front() == c;
}

std::string dash_for_empty(const std::string& text) {
    return text.empty() ? "-" : text;
}

} // namespace

// Returns the Windows virtual-key code, F1 as 0x70 to F12 as 0x7B, or 0 when the text names none
// of them. Only truly empty text gives the default F7 (0x76); text of blanks alone gives 0.
int town_portal_key(const std::string& text) {
    if (text.empty()) return 0x76;
    std::string key;
    for (char c : text) {
        // Blanks are dropped anywhere and letters are raised to upper case, so " f 5" reads as F5.
        if (c == ' ' || c == '\t' || c == '\r') continue;
        key += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    // F and one or two digits, leading zero allowed: F07 is F7.
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return 0;
    int number = 0;
    for (char c : std::string_view(key).substr(1)) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    // F7 gives 0x6F + 7 = 0x76. F0 and F13 pass the digit test but fail the range and give 0.
    return number >= 1 && number <= 12 ? 0x6F + number : 0;
}

// The width left at each side of a centred 1024 x 768 picture, in units where the screen is 768
// high. 1920 x 1080 scales to 1365 wide, which leaves (1365 - 1024) / 2 = 170. The result is
// capped at 406, which 5120 x 1440 reaches.
int32_t menu_canvas_width(int32_t width, int32_t height) {
    // Cross-multiplied in 64 bits, so 4:3 is tested without rounding or overflow. At 4:3 or
    // narrower there is no side strip; the height test also keeps the division below away from
    // zero.
    if (height < 768 || int64_t(width) * 768 <= int64_t(height) * 1024) return 0;
    const int64_t side = (int64_t(width) * 768 / height - 1024) / 2;
    return int32_t(std::min<int64_t>(side, 406));
}

std::string program_directory() {
    const std::string program = platform::executable_path();
    return program.empty() ? std::string() : fs::path(program).parent_path().string();
}

// The host pointer is only stored, so the display must outlive the inputs.
StartupInputs startup_inputs(const std::string& profile, const std::string& installation,
                             const HostDisplay* host) {
    StartupInputs inputs;
    const fs::path own = fs::path(profile) / "Settings.cfg";
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link in the profile counts as the
    // profile's own file. It then reads as nothing and gives the defaults; the installation's copy
    // is used only when the profile has no such entry.
    inputs.settings = read_settings_text(fs::exists(fs::symlink_status(own, error))
                                             ? own.string()
                                             : find_case_insensitive(installation, "Settings.cfg").string());
    inputs.environment = Environment::process();
    inputs.host = host;
    inputs.profile = profile;
    inputs.program_directory = program_directory();
    return inputs;
}

// The environment comes from the inputs, not from the process, and a missing host skips the
// display, gamepad and HiDPI parts. The host is still called and folders are still looked up from
// here.
StartupConfig configure_startup(const StartupInputs& inputs) {
    StartupConfig config;
    // Split once for every reader below: a long file would otherwise be split once per key.
    const std::string text = inputs.settings.value_or(std::string());
    const SettingsIndex settings(text);
    const Environment& environment = inputs.environment;
    const std::string save_dir = inputs.profile + "/SAVE";
    auto is_directory = [&](const std::string& path) {
        // A check supplied in the inputs replaces the file system's. Otherwise errors count as "no
        // directory" instead of throwing.
        if (inputs.is_directory) return inputs.is_directory(path);
        std::error_code ignored;
        return fs::is_directory(path, ignored);
    };
    // This is the profile's path even when the text came from the installation.
    // apply_startup_cells reads its options from this path, not from the text used here.
    config.settings_path = inputs.profile + "/Settings.cfg";
    config.shared_stash_archive = inputs.profile + "/shared-stash-texture03.pak";

    // The add-ons made before Startup, which watch the files the game opens.
    const std::string portal = switch_value(inputs, settings, "DRAVEL_TOWN_PORTAL", "TOWN_PORTAL");
    if (switch_on(portal)) {
        TownPortalConfig options;
        options.trace = portal == "trace";
        options.survey = portal == "survey";
        const std::string key = switch_value(inputs, settings, "DRAVEL_TOWN_PORTAL_KEY", "TOWN_PORTAL_KEY");
        options.key = town_portal_key(key);
        // A key that is not understood does not turn the feature off: the refusal is logged and F7
        // is used. An empty key takes F7 without a message.
        if (options.key == 0) {
            config.add_on_log.push_back("TOWN_PORTAL_KEY_IGNORED '" + key + "' is not F1..F12; F7 is used");
            options.key = town_portal_key("");
        }
        options.language = setting_value(settings, "LANGUAGE");
        options.save_dir = save_dir;
        config.add_on_log.push_back("TOWN_PORTAL on key=" + std::to_string(options.key));
        config.town_portal = options;
    }
    const std::string kills =
        switch_value(inputs, settings, "DRAVEL_PERSIST_REGION_KILLS", "PERSIST_REGION_KILLS");
    if (switch_on(kills)) {
        config.region_kills = SavedAddOnConfig{kills == "trace", save_dir};
        config.add_on_log.push_back("PERSIST_REGION_KILLS on");
    }
    const std::string stash = switch_value(inputs, settings, "DRAVEL_SHARED_STASH", "SHARED_STASH");
    if (switch_on(stash)) config.shared_stash = SavedAddOnConfig{stash == "trace", save_dir};

    // The screen size: Settings.cfg's, else, in full screen, the display's.
    config.resolution = parse_resolution_settings(settings);
    for (const std::string& message : config.resolution.ignored)
        config.display_log.push_back("HD_MODE_IGNORED " + message);
    // The display index is passed on before the host is asked for the full-screen size and the
    // refresh rate below.
    if (inputs.host) {
        config.display = parse_display_setting(settings);
        if (inputs.host->display_setting) inputs.host->display_setting(*config.display);
    }
    // The display's size is used only when the file did not turn HD on. It needs DRAVEL_FULLSCREEN
    // to begin with 1, and a DRAVEL_HD_AUTO that begins with 0 prevents it.
    if (!config.resolution.enabled && inputs.host && starts_with(environment.get("DRAVEL_FULLSCREEN"), '1') &&
        !starts_with(environment.get("DRAVEL_HD_AUTO"), '0')) {
        const auto [width, height] = inputs.host->fullscreen_size();
        ResolutionConfig derived = display_resolution(width, height);
        // The derived config replaces the parsed one, so the refusals from the file are carried
        // over or they would be lost.
        derived.ignored = config.resolution.ignored;
        config.resolution = derived;
        if (derived.enabled)
            config.display_log.push_back("HD_MODE_AUTO display=" + std::to_string(width) + "x" +
                                         std::to_string(height));
    }

    // The frame limit.
    config.fps_limit = parse_fps_limit(settings, environment.get("DRAVEL_FPS_LIMIT"));
    for (const std::string& message : config.fps_limit.ignored)
        config.display_log.push_back("FPS_LIMIT_IGNORED " + message);
    // The host is asked only for an automatic limit. Without a host the rate stays 0, which
    // resolve_fps_limit turns into 60.
    config.display_hz = config.fps_limit.automatic && inputs.host ? inputs.host->refresh_rate() : 0;
    config.frame_limit = resolve_fps_limit(config.fps_limit, config.display_hz);
    // A fixed limit of 60 is the default and is not logged; an automatic one is, even when it
    // comes to 60.
    if (config.frame_limit != 60 || config.fps_limit.automatic) {
        std::string line = "FPS_LIMIT fps=" + std::to_string(config.frame_limit);
        if (config.fps_limit.automatic) line += " auto display_hz=" + std::to_string(config.display_hz);
        config.display_log.push_back(line);
    }

    // The switches applied once the window, GDI and DirectDraw emulation exist.
    const bool hd = config.resolution.enabled;
    if (switch_on(switch_value(inputs, settings, "DRAVEL_SHOW_FPS", "SHOW_FPS"))) {
        config.show_fps = true;
        config.feature_log.push_back("SHOW_FPS on");
    }
    const std::string pickup = switch_value(inputs, settings, "DRAVEL_AUTO_PICKUP", "AUTO_PICKUP");
    if (switch_on(pickup)) {
        // What is stored is whether to trace, not whether the feature is on: a value of "1" stores
        // false and still counts as on.
        config.auto_pickup = pickup == "trace";
        config.feature_log.push_back("AUTO_PICKUP on");
    }
    const std::string runes = switch_value(inputs, settings, "DRAVEL_QUEST_RUNES", "QUEST_RUNES");
    if (switch_on(runes)) {
        config.quest_rune_mode = runes == "trace" ? 2 : 1;
        config.feature_log.push_back("QUEST_RUNES on");
    }
    if (switch_on(switch_value(inputs, settings, "DRAVEL_FIX_BUGS", "FIX_BUGS"))) {
        config.fix_bugs_mode = 3;
        config.feature_log.push_back("FIX_BUGS on");
    }
    if (inputs.host) {
        const std::string gamepad = switch_value(inputs, settings, "DRAVEL_GAMEPAD", "GAMEPAD");
        if (switch_on(gamepad)) {
            // The gamepad gets the final screen size, so this must stay after the display's size
            // has been considered.
            config.gamepad = GamepadConfig{gamepad == "trace", hd ? uint32_t(config.resolution.width) : 1024u,
                                           hd ? uint32_t(config.resolution.height) : 768u};
            config.feature_log.push_back("GAMEPAD on");
        }
    }
    // Any WAITRETRACE line, whatever its value, leaves this flag alone; only its absence sets it.
    if (!settings_wait_retrace(settings)) {
        config.no_vblank_wait = true;
        config.feature_log.push_back("WAITRETRACE default=0");
    }
    const std::optional<std::string> inset_trace = environment.get("DRAVEL_INSET_TRACE");
    // Only the first character is tested, so "01" is off here, although switch_on would call it
    // on.
    config.inset_trace = hd && inset_trace && !inset_trace->empty() && inset_trace->front() != '0';

    // The HD picture options, with the fall-backs for folders that do not exist.
    HdOptions& options = config.hd_options;
    options = parse_hd_options(settings, environment);
    for (const std::string& message : options.ignored)
        config.feature_log.push_back("HD_OPTIONS_IGNORED " + message);
    const std::string& program = inputs.program_directory;
    // A configured folder that exists wins. Otherwise the one beside the program is tried, then
    // the place that fits the program's folder name: /opt/game/bin leads to
    // /opt/game/share/dravel/menu-backgrounds. If none exists, the configured name stays as it
    // was.
    if (options.menu_backgrounds.empty() || !is_directory(options.menu_backgrounds)) {
        const fs::path folder(program);
        std::string candidate = (folder / "menu-backgrounds").string();
        // An application bundle keeps its pictures in Resources beside MacOS; an installed Linux
        // program in share/dravel beside bin.
        if (!is_directory(candidate) && folder.filename() == "MacOS")
            candidate = (folder.parent_path() / "Resources" / "menu-backgrounds").string();
        else if (!is_directory(candidate) && folder.filename() == "bin")
            candidate = (folder.parent_path() / "share" / "dravel" / "menu-backgrounds").string();
        // With an unknown program folder the candidate would be a relative path and would be
        // looked up in the current directory, so it is not used.
        if (!program.empty() && is_directory(candidate)) {
            if (!options.menu_backgrounds.empty())
                config.feature_log.push_back("MENU_BACKGROUNDS " + options.menu_backgrounds +
                                             " does not exist; using " + candidate);
            options.menu_backgrounds = candidate;
        }
    }
    // Upscaling replaces a missing pack only when none was asked for; otherwise the pack's name
    // and the chosen factor stay. This must come before the texture section, which reads both
    // values.
    if (!options.texture_pack.empty() && !is_directory(options.texture_pack) &&
        options.texture_upscale == 0) {
        config.feature_log.push_back("DRAVEL_TEXTURE_PACK " + options.texture_pack +
                                     " does not exist; upscaling the game's textures 2x");
        options.texture_pack.clear();
        options.texture_upscale = 2;
    }
    config.render_scale = options.render_scale > 1 ? uint32_t(options.render_scale) : 1;
    if (inputs.host) {
        // Set only when there is a host. HiDPI also needs a render scale of at least 2, so the log
        // can say off without the note that blames the HIDPI setting.
        config.hidpi = hidpi_drawable(options);
        config.feature_log.push_back(std::string("HIDPI ") + (*config.hidpi ? "on" : "off") +
                                     " render_scale=" + std::to_string(options.render_scale) +
                                     (options.hidpi ? "" : " (HIDPI : 0 or DRAVEL_HIDPI=0)"));
    }

    // The menu pictures need the HD screen.
    if (hd) {
        // wide and canvas can disagree: 1280 x 720 is wide, but menu_canvas_width gives 0 for a
        // height below 768.
        config.wide = int64_t(config.resolution.width) * 768 > int64_t(config.resolution.height) * 1024;
        config.canvas = menu_canvas_width(config.resolution.width, config.resolution.height);
    } else if (!options.menu_backgrounds.empty()) {
        config.menu_backdrops_log.push_back("MENU_BACKGROUNDS dir=" + options.menu_backgrounds +
                                            " not used: the pictures need HD mode (HD_WIDTH and HD_HEIGHT in "
                                            "Settings.cfg, or fullscreen on a "
                                            "display other than 1024x768)");
    }

    // Replacement and upscaled textures.
    if (!options.texture_pack.empty() || options.texture_upscale != 0) {
        std::string error;
        const int megabytes = parse_texture_cache_mb(environment.get("DRAVEL_TEXTURE_CACHE_MB"), &error);
        if (!error.empty()) config.texture_log.push_back("HD_OPTIONS_IGNORED " + error);
        config.texture_pack =
            TexturePackConfig{options.texture_pack, uint64_t(megabytes) * 1048576, options.texture_upscale,
                              options.texture_upscale != 0, inputs.profile + "/texture-upscale.index"};
    }
    if (options.render_scale > 1 || !options.texture_pack.empty() || !options.texture_dump.empty() ||
        options.texture_upscale != 0)
        config.texture_log.push_back("HD_OPTIONS render_scale=" + std::to_string(options.render_scale) +
                                     " texture_pack=" + dash_for_empty(options.texture_pack) +
                                     " texture_upscale=" + std::to_string(options.texture_upscale) +
                                     " texture_dump=" + dash_for_empty(options.texture_dump));
    return config;
}

// After a failed write force_required_settings_file reports no changes, so the failure line then
// stands alone. A key that was absent shows as was=missing, one with an empty value as
// was=<empty>.
std::vector<std::string> forced_settings_log(bool written, const std::vector<ForcedSetting>& changes,
                                             const std::string& settings_path) {
    std::vector<std::string> lines;
    if (!written) lines.push_back("SETTINGS_FORCE_FAILED path=" + settings_path);
    for (const ForcedSetting& change : changes)
        lines.push_back("SETTINGS_FORCED key=" + change.key +
                        " was=" + (change.previous.empty() ? "<empty>" : change.previous));
    return lines;
}

// Needs an installed resolution table, or the first write throws a GuestFault. The cells go first
// and the options second, so an option's patch wins where both touch the same bytes. The count of
// writes is logged only in HD mode, although cells marked always are written without it.
std::vector<std::string> apply_startup_cells(Memory& memory, const StartupConfig& config) {
    std::vector<std::string> lines;
    const uint32_t writes = apply_resolution(memory, config.resolution, config.frame_limit);
    if (config.resolution.enabled)
        lines.push_back("HD_MODE width=" + std::to_string(config.resolution.width) + " height=" +
                        std::to_string(config.resolution.height) + " writes=" + std::to_string(writes));
    // The options are read from the file again, so changes made to it since configure_startup
    // count here.
    for (const std::string& option : apply_options(memory, config.settings_path))
        lines.push_back("SETTINGS_OPTION " + option);
    return lines;
}

// The caller supplies the number of pictures; the folder, wide and canvas are those that
// configure_startup settled.
std::string menu_backdrops_line(const StartupConfig& config, size_t pictures) {
    return "MENU_BACKGROUNDS dir=" + config.hd_options.menu_backgrounds +
           " images=" + std::to_string(pictures) + " wide=" + (config.wide ? "1" : "0") +
           " canvas=" + std::to_string(config.canvas);
}

} // namespace dravel
