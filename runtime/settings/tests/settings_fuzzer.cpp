// Arbitrary bytes as Settings.cfg. The lines must give back the text, every reader must give an
// answer, the forced-key rewrite must keep every other line byte for byte and change nothing when
// run again, and the start-up configuration must be decided without a failure.
#include "runtime/settings/forced_settings.h"
#include "runtime/settings/settings_file.h"
#include "runtime/settings/startup_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool forced(const dravel::SettingLine& line) {
    return line.has_key && (line.key == "GFX32" || line.key == "COMPAT_VIDEO");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const SettingLine& line : settings_lines(text))
        joined += line.text;
    check(joined == text, "the lines are not the text");

    const ResolutionConfig resolution = parse_resolution_settings(text);
    check(!resolution.enabled || (resolution.width >= 1024 && resolution.width <= max_hd_size &&
                                  resolution.height >= 720 && resolution.height <= max_hd_size),
          "HD size out of range");
    const int display = parse_display_setting(text);
    check(display >= 0 && display <= 99, "display out of range");
    const FpsLimit limit = parse_fps_limit(text, std::nullopt);
    check(limit.fps >= 30 && limit.fps <= 240, "frame rate out of range");
    const HdOptions options = parse_hd_options(text, Environment({{"HOME", "/home/u"}}));
    check(options.render_scale >= 1 && options.render_scale <= 4 && options.texture_upscale >= 0 &&
              options.texture_upscale <= 4 && options.texture_upscale != 1,
          "HD options out of range");

    std::string rewritten = text;
    force_required_settings(rewritten);
    // A byte-order mark stays first; it is part of the first line's text, which may be a forced one.
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    const bool marked = text.starts_with(mark);
    check(rewritten.starts_with(mark) == marked, "the byte-order mark moved");
    const std::string_view body = std::string_view(text).substr(marked ? mark.size() : 0);
    const std::string_view body_after = std::string_view(rewritten).substr(marked ? mark.size() : 0);
    std::string kept, kept_after;
    for (const SettingLine& line : settings_lines(body))
        if (!forced(line)) kept += line.text;
    for (const SettingLine& line : settings_lines(body_after))
        if (!forced(line)) kept_after += line.text;
    // The other lines come through in order; only a line end may be added to the last of them.
    check(kept_after.compare(0, kept.size(), kept) == 0, "a line that is not forced changed");
    std::string again = rewritten;
    check(force_required_settings(again).empty() && again == rewritten, "forcing twice changed the text");

    StartupInputs inputs;
    inputs.settings = text;
    inputs.profile = "/profile";
    inputs.is_directory = [](const std::string&) { return false; };
    const StartupConfig config = configure_startup(inputs);
    check(config.frame_limit >= 30 && config.frame_limit <= 240, "frame limit out of range");
    check(config.canvas >= 0 && config.canvas <= 406, "canvas out of range");
    return 0;
}
