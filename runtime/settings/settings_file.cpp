/*
 * Reads the options file and turns its text into typed settings. The path forms read the text, the
 * text forms build a SettingsIndex, and the index forms hold the actual rules, so one index can
 * serve many readers. The index only views the text, while the readers' results own their strings
 * and may outlive it. Bad values do not throw: depending on the reader they fall back to a
 * default, unset the size or keep the previous value, and some add a message to an ignored list.
 */
#include "runtime/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace dravel {

namespace {

// The cast matters: isspace is undefined for negative values, which bytes from 0x80 up become
// where char is signed.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The previous value stays when a value is refused; every refusal says so in one form:
// the name, the value in single quotes and what was expected.
std::string ignored(std::string_view name, std::string_view value, std::string_view expected) {
    return std::string(name) + " '" + std::string(value) + "' is not " + std::string(expected) + "; ignored";
}

// A number outside low..high is refused, not clamped, so callers treat it like text that is no
// number.
std::optional<int32_t> digits_in(std::string_view text, int32_t low, int32_t high) {
    std::optional<int32_t> number = setting_digits(text);
    if (number && *number >= low && *number <= high) return number;
    return std::nullopt;
}

} // namespace

std::string_view trim_setting(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Only the first colon splits: "A : b:c" gives key "A" and value "b:c". A line such as ": 5"
// counts as keyed, with an empty key. The key and the value are views into the line given.
SettingLine parse_setting_line(std::string_view line) {
    SettingLine result;
    result.text = line;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return result;
    result.has_key = true;
    result.key = trim_setting(line.substr(0, colon));
    result.value = trim_setting(line.substr(colon + 1));
    return result;
}

// The returned lines view the text, so it must outlive them.
std::vector<SettingLine> settings_lines(std::string_view text) {
    std::vector<SettingLine> lines;
    each_setting_line(text, [&](const SettingLine& line) { lines.push_back(line); });
    return lines;
}

// Returns a value only after reaching the end of the file. An empty file therefore gives an empty
// string, while a missing file, a directory or a read error gives nothing.
std::optional<std::string> read_settings_text(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat status {};
    // The type is checked on the open descriptor, not on the path, so the file checked is the file
    // read.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        std::string bytes;
        char buffer[16384];
        while (true) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // The bytes read so far are dropped, so a caller never takes a truncated file for a
            // whole one.
            if (got < 0) break;
            if (got == 0) {
                text = std::move(bytes);
                break;
            }
            bytes.append(buffer, size_t(got));
        }
    }
    close(fd);
    return text;
}

SettingsIndex::SettingsIndex(std::string_view text) {
    each_setting_line(text, [&](const SettingLine& line) {
        if (line.has_key) entries_.push_back({line.key, line.value});
    });
}

std::string_view SettingsIndex::value(std::string_view key) const {
    // Searched from the back so that the last line wins, even when its value is empty: "A : 1"
    // followed by "A :" gives empty.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
        if (entry->key == key) return entry->value;
    return {};
}

std::string setting_value(const SettingsIndex& settings, std::string_view key) {
    return std::string(settings.value(key));
}

// The index views the text only during this call; the result is copied into its own string.
std::string setting_value(std::string_view text, std::string_view key) {
    return setting_value(SettingsIndex(text), key);
}

std::string read_setting(const std::string& path, const std::string& key) {
    return setting_value(read_settings_text(path).value_or(std::string()), key);
}

// Only the key's presence counts, so "WAITRETRACE : 0" also gives true.
bool settings_wait_retrace(const SettingsIndex& settings) {
    for (const SettingEntry& line : settings.entries())
        if (line.key == "WAITRETRACE") return true;
    return false;
}

bool settings_wait_retrace(std::string_view text) {
    return settings_wait_retrace(SettingsIndex(text));
}

bool has_wait_retrace(const std::string& path) {
    return settings_wait_retrace(read_settings_text(path).value_or(std::string()));
}

ResolutionConfig parse_resolution_settings(std::string_view text) {
    return parse_resolution_settings(SettingsIndex(text));
}

// HD mode needs both sizes; one alone leaves the default 1024 x 768. Small sizes are raised, so
// 800 x 600 becomes 1024 x 720.
ResolutionConfig parse_resolution_settings(const SettingsIndex& settings) {
    ResolutionConfig config;
    std::optional<int32_t> width, height;
    for (const SettingEntry& line : settings.entries()) {
        if (line.key != "HD_WIDTH" && line.key != "HD_HEIGHT") continue;
        std::optional<int32_t> number = setting_digits(line.value);
        // A size beyond any display would only make the game's buffers and the canvas arithmetic
        // overflow: it is refused like a value that is no number.
        if (number && *number > max_hd_size) {
            config.ignored.push_back(ignored(line.key, line.value, "an integer 0..16384"));
            // The reset also discards a good value from an earlier line: HD_WIDTH 1920 and then
            // HD_WIDTH 20000 leaves the width unset and HD mode off. A value that is no number
            // does the same, but without a message.
            number.reset();
        }
        (line.key == "HD_WIDTH" ? width : height) = number;
    }
    if (width && height) {
        config.enabled = true;
        config.width = std::max(*width, 1024);
        config.height = std::max(*height, 720);
    }
    return config;
}

ResolutionConfig read_resolution_settings(const std::string& path) {
    return parse_resolution_settings(read_settings_text(path).value_or(std::string()));
}

// A display 800 x 600 scales to exactly 1024 x 768, so HD stays off. One of 1920 x 1080 is taken
// as it is.
ResolutionConfig display_resolution(int32_t width, int32_t height) {
    // 64 bits, because the width times 768 can exceed 32 bits.
    int64_t w = width, h = height;
    if (h > 0 && h < 768) {
        // Rounds up, then makes the width even: 1280 x 600 gives 1638.4, so 1639, then 1640 x 768.
        w = (w * 768 + h - 1) / h;
        w += w & 1;
        h = 768;
    }
    ResolutionConfig config;
    config.enabled = w > 1024 || h != 768;
    config.width = int32_t(std::max<int64_t>(w, 1024));
    config.height = int32_t(std::max<int64_t>(h, 720));
    return config;
}

int parse_display_setting(std::string_view text) {
    return parse_display_setting(SettingsIndex(text));
}

int parse_display_setting(const SettingsIndex& settings) {
    int display = 0;
    for (const SettingEntry& line : settings.entries()) {
        if (line.key != "DISPLAY") continue;
        std::optional<int32_t> number = line.value.size() <= 2 ? setting_digits(line.value) : std::nullopt;
        // Unlike most readers here, a bad last line does not keep the earlier index but goes back
        // to 0.
        display = number.value_or(0);
    }
    return display;
}

int read_display_setting(const std::string& path) {
    return parse_display_setting(read_settings_text(path).value_or(std::string()));
}

// The order matters: the quotes go before the "~" is looked for, so a quoted "~/packs" is expanded
// too. A form such as "~name/packs" is left as it is. Whether the folder exists is not checked
// here.
std::string option_directory(std::string_view value, const std::optional<std::string>& home) {
    value = trim_setting(value);
    // The length test keeps a value that is one lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = trim_setting(value.substr(1, value.size() - 2));
    std::string result(value);
    if (home && !home->empty() && (result == "~" || result.rfind("~/", 0) == 0)) {
        std::string folder = *home;
        // Trailing slashes go because the rest of the value brings its own: "/home/u/" with "~/hd"
        // gives "/home/u/hd". A home of "/" keeps its slash.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        result = folder + result.substr(1);
    }
    return result;
}

HdOptions parse_hd_options(std::string_view text, const Environment& environment) {
    return parse_hd_options(SettingsIndex(text), environment);
}

// File lines are taken first and overrides second, through the same lambdas, so both obey the same
// ranges. A refused override leaves the file's value in force, and its message names the variable.
HdOptions parse_hd_options(const SettingsIndex& settings, const Environment& environment) {
    HdOptions options;
    const std::optional<std::string> home = environment.get("HOME");
    auto render_scale = [&](std::string_view name, std::string_view value) {
        if (auto number = digits_in(value, 1, 4))
            options.render_scale = *number;
        else
            options.ignored.push_back(ignored(name, value, "an integer 1..4"));
    };
    auto texture_upscale = [&](std::string_view name, std::string_view value) {
        if (auto number = digits_in(value, 0, 4))
            options.texture_upscale = *number == 1 ? 0 : *number;
        else
            options.ignored.push_back(ignored(name, value, "an integer 0..4"));
    };
    auto hidpi = [&](std::string_view name, std::string_view value) {
        if (value == "0" || value == "1")
            options.hidpi = value == "1";
        else
            options.ignored.push_back(ignored(name, value, "0 or 1"));
    };
    for (const SettingEntry& line : settings.entries()) {
        if (line.key == "RENDER_SCALE")
            render_scale(line.key, line.value);
        else if (line.key == "TEXTURE_PACK")
            options.texture_pack = option_directory(line.value, home);
        else if (line.key == "MENU_BACKGROUNDS")
            options.menu_backgrounds = option_directory(line.value, home);
        else if (line.key == "TEXTURE_UPSCALE")
            texture_upscale(line.key, line.value);
        else if (line.key == "HIDPI")
            hidpi(line.key, line.value);
    }
    // The overrides, in this order, each only when set and not empty; their values are quoted as set.
    auto override_value = [&](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = environment.get(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    if (auto value = override_value("DRAVEL_RENDER_SCALE")) render_scale("DRAVEL_RENDER_SCALE", *value);
    if (auto value = override_value("DRAVEL_TEXTURE_PACK"))
        options.texture_pack = option_directory(*value, home);
    // The dump folder has no key in the file, and it is used exactly as set: no trimming, no quote
    // removal and no "~".
    if (auto value = override_value("DRAVEL_TEXTURE_DUMP")) options.texture_dump = *value;
    if (auto value = override_value("DRAVEL_MENU_BACKGROUNDS"))
        options.menu_backgrounds = option_directory(*value, home);
    if (auto value = override_value("DRAVEL_TEXTURE_UPSCALE"))
        texture_upscale("DRAVEL_TEXTURE_UPSCALE", *value);
    if (auto value = override_value("DRAVEL_HIDPI")) hidpi("DRAVEL_HIDPI", *value);
    return options;
}

bool hidpi_drawable(const HdOptions& options) {
    return options.render_scale >= 2 && options.hidpi;
}

// The value is not trimmed, so " 256" is refused. The message is left untouched unless a value is
// refused.
int parse_texture_cache_mb(const std::optional<std::string>& value, std::string* message) {
    if (!value || value->empty()) return 128;
    if (auto number = setting_digits(*value); number && *number >= 1 && *number <= 65536) return *number;
    if (message) *message = "DRAVEL_TEXTURE_CACHE_MB '" + *value + "' is not an integer 1..65536; using 128";
    return 128;
}

FpsLimit parse_fps_limit(std::string_view text, const std::optional<std::string>& environment_value) {
    return parse_fps_limit(SettingsIndex(text), environment_value);
}

FpsLimit parse_fps_limit(const SettingsIndex& settings, const std::optional<std::string>& environment_value) {
    FpsLimit limit;
    // The latest valid value decides: "90" then "auto" is automatic, "auto" then "90" is a fixed
    // 90. A refused one, such as 29, changes neither field.
    auto take = [&](std::string_view name, std::string_view value) {
        if (value == "auto" || value == "AUTO") {
            limit.automatic = true;
        } else if (auto number = digits_in(value, 30, 240)) {
            limit.fps = *number;
            limit.automatic = false;
        } else {
            limit.ignored.push_back(ignored(name, value, "auto or an integer 30..240"));
        }
    };
    for (const SettingEntry& line : settings.entries())
        if (line.key == "FPS_LIMIT") take(line.key, line.value);
    if (environment_value && !environment_value->empty())
        take("DRAVEL_FPS_LIMIT", trim_setting(*environment_value));
    return limit;
}

FpsLimit read_fps_limit(const std::string& path) {
    return parse_fps_limit(read_settings_text(path).value_or(std::string()),
                           Environment::process().get("DRAVEL_FPS_LIMIT"));
}

// The clamp matters for display rates, which are not checked earlier: 360 Hz gives 240, 24 Hz
// gives 30, and an unknown rate of 0 gives 60.
int resolve_fps_limit(const FpsLimit& limit, int display_hz) {
    const int rate = limit.automatic ? (display_hz < 1 ? 60 : display_hz) : limit.fps;
    return std::clamp(rate, 30, 240);
}

} // namespace dravel
