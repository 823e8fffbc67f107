/*
 * Decides, for each call the game module hands over, whether the translated routine, the native
 * implementation or both run. dravel_native_call turns away an index past the table or a path that
 * is off and passes the rest to run_native, which gets the row from native_of and points eip at
 * the routine. native_of fills the row from the environment on first use, so mode and interval are
 * settled before a call is dispatched.
 */
#include "runtime/natives/native_paths.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace dravel {

NativePath g_native[native_path_count] = {
    {game::tile_row_routine, "DRAVEL_TILE_ROW", native_on, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {game::sprite_add_routine, "DRAVEL_SPRITE_ADD", native_on, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
};

NativeSetting parse_native_setting(const char* value) {
    NativeSetting setting;
    if (!value || !*value || std::strcmp(value, "1") == 0) return setting;
    if (std::strcmp(value, "0") == 0) {
        setting.mode = native_off;
        return setting;
    }
    if (std::strncmp(value, "verify", 6) == 0) {
        setting.mode = native_verify;
        const char* number = value + 6;
        if (*number == ':' && number[1]) {
            // Digits stop being added once the value passes 32 bits, so a long number cannot wrap
            // the 64-bit total: 5000000000 ends as 0xFFFFFFFF. Trailing text, as in verify:12x,
            // leaves the interval at 1.
            uint64_t interval = 0;
            const char* digit = number + 1;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                if (interval <= 0xFFFFFFFFu) interval = interval * 10 + uint64_t(*digit - '0');
            // A number too large for the counter means "hardly ever": the largest interval.
            if (!*digit)
                setting.interval = interval < 2             ? 1
                                   : interval > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                            : uint32_t(interval);
        }
        return setting;
    }
    setting.understood = false;
    return setting;
}

NativePath& native_of(uint32_t index) {
    if (index >= native_path_count) throw GuestFault("no native path " + std::to_string(index));
    NativePath& path = g_native[index];
    if (!path.initialised) {
        const char* value = std::getenv(path.name);
        const NativeSetting setting = parse_native_setting(value);
        if (!setting.understood) std::fprintf(stderr, "%s=%s not understood: on\n", path.name, value);
        path.mode = setting.mode;
        path.interval = setting.interval;
        path.initialised = 1;
        static const char* const modes[] = {"off", "on", "verify"};
        std::fprintf(stderr, "%s %s\n", path.name, modes[path.mode]);
    }
    return path;
}

bool run_native_alone(Control& control, const NativePath& path, NativeImplementation native) {
    const int outcome = native(&control.x86);
    if (outcome > 0) return true;
    if (outcome < 0) return false;
    // The native attempt may have moved eip, so it is set again for the translation to start at
    // the routine's entry.
    control.x86.eip = path.address;
    return control.run_call();
}

bool run_native(Control& control, uint32_t index, NativeImplementation native) {
    NativePath& path = native_of(index);
    control.x86.eip = path.address;
    if (!native || path.mode == native_off) return control.run_call();
    if (path.mode == native_verify) {
        // Tested before the count goes up, so the first call is verified: with interval 3, calls
        // 0, 3 and 6. The calls between run the native implementation alone.
        const bool turn = path.calls % path.interval == 0;
        ++path.calls;
        if (turn) return verify_native_call(control, path, native);
    }
    return run_native_alone(control, path, native);
}

} // namespace dravel

extern "C" {

uint32_t dravel_native_call(X86* cpu, uint32_t index, dravel::NativeImplementation native) {
    // The index is tested first because native_of throws for one past the table.
    if (index >= dravel::native_path_count || dravel::native_of(index).mode == dravel::native_off) return 0;
    dravel::run_native(*dravel::Control::from(cpu), index, native);
    return 1;
}

uint32_t dravel_tile_row_call(X86* cpu, dravel::NativeImplementation native) {
    return dravel_native_call(cpu, dravel::tile_row_path, native);
}

uint32_t dravel_native_mode(uint32_t index) {
    return index < dravel::native_path_count ? dravel::native_of(index).mode : dravel::native_off;
}

void dravel_native_paths(uint32_t index, dravel::PathReporter reporter) {
    // Written straight to the table, not through native_of, so registering a reporter neither
    // reads the environment nor prints the mode.
    if (index < dravel::native_path_count) dravel::g_native[index].reporter = reporter;
}
}
