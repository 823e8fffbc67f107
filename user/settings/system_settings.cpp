// What the game asks of the machine rather than of its windows: the screen size, a few system
// settings, the keyboard layout, the input method, and wsprintfA. The foreground lock time-out is
// the one setting kept from run to run, in the profile's foreground-timeout file.
#include "user/core/menu.h"

#include "host/window/window_host.h"
#include "kernel/core/startup.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace dravel {

namespace {

namespace fs = std::filesystem;

// The leading slash lets the name be put straight after a profile directory's path.
constexpr const char* timeout_file = "/foreground-timeout";
constexpr uint32_t error_invalid_spi_value = 1439;
// Counted without the closing zero, so a full output takes 1024 bytes of guest memory.
constexpr size_t wsprintf_limit = 1023;

// It does not return, which is why the switch below may end in it with no return value of its own.
[[noreturn]] void unqualified_action(uint32_t action) {
    throw GuestFault("unqualified system-parameters action " + std::to_string(action));
}

} // namespace

// A missing file or an empty directory name means no setting yet and gives 0, but a file that is
// there must hold a number. Leading white space is skipped and whatever follows the digits is
// ignored, so "  42 and more" gives 42.
uint32_t Menu::read_foreground_timeout(const std::string& directory) {
    if (directory.empty()) return 0;
    std::ifstream file(directory + timeout_file, std::ios::binary);
    if (!file) return 0;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        value = value * 10 + uint64_t(text[at] - '0');
        // Checked after each digit, so the value is below 2^32 before the next multiplication and
        // 64 bits cannot wrap. 4294967296 faults on its tenth digit.
        if (value > 0xFFFFFFFFu) throw GuestFault("invalid foreground timeout profile");
    }
    if (digits == 0) throw GuestFault("invalid foreground timeout profile");
    return uint32_t(value);
}

uint32_t Menu::system_metric(uint32_t index) {
    // The index is judged before the host, so a wrong index gets its own message even on a machine
    // without a host.
    if (index > 1) throw GuestFault("unqualified system metric");
    require_host("display metric requires SDL host");
    const DisplaySize size = host->display_size();
    return uint32_t(index == 0 ? size.width : size.height);
}

// An action answers 1 when done and 0 when refused as the system would refuse it. Argument
// combinations outside those listed fault instead, and before any guest memory or host state is
// touched.
uint32_t Menu::system_parameters(const GuestArguments& args) {
    const uint32_t action = args.u32(0), ui = args.u32(1), pv = args.u32(2), ini = args.u32(3);
    switch (action) {
    case 16:
    case 84:
        if (ui != 0 || ini != 2) unqualified_action(action);
        require_host("screen saver query requires SDL host");
        memory().store32(pv, host->screen_saver() ? 1 : 0);
        return 1;
    case 17:
    case 86:
        if (ui > 1 || pv != 0 || (ini != 2 && ini != 3)) unqualified_action(action);
        require_host("screen saver update requires SDL host");
        host->screen_saver(ui != 0);
        return 1;
    case 50:
    case 52:
    case 58: {
        if (ini != 0 && ini != 2) unqualified_action(action);
        const uint32_t size = action == 50 ? 24 : 8;
        // The caller must have put the structure's size in its first word. A null pointer or
        // another size gives 0 and leaves the last error alone.
        if (pv == 0 || memory().load32(pv) != size) return 0;
        // The answer is the size followed by zeros. Only the structure's own bytes are written:
        // for action 52 that is 8 of these 24, so guest memory behind it stays as it was.
        uint8_t zero[24] = {};
        std::memcpy(zero, &size, 4);
        memory().write(pv, zero, size);
        return 1;
    }
    case 51:
    case 53:
    case 59:
        if (ini > 3) unqualified_action(action);
        return error(error_invalid_spi_value, 0);
    case 0x2000:
        if (ui != 0 || ini != 0) unqualified_action(action);
        memory().store32(pv, foreground_timeout);
        return 1;
    case 0x2001: {
        if (ui != 0 || ini != 3) unqualified_action(action);
        // Tested before the assignment, so a refused set does not change the value that action
        // 0x2000 reports.
        if (profile.empty()) throw GuestFault("system setting requires private profile");
        // Here pv is the new value itself, while for action 0x2000 it is the guest address that
        // receives it.
        foreground_timeout = pv;
        {
            std::error_code ignored;
            fs::create_directories(profile, ignored);
        }
        // A write that fails or is cut short leaves the old file as it was, so that the next run
        // still starts; a full disk is said after the failure line.
        const std::string path = profile + timeout_file;
        if (const int failure = replace_whole_file(path, std::to_string(pv) + "\n"))
            throw GuestFault("cannot persist foreground timeout", disk_full_advice(path, failure));
        return 1;
    }
    default:
        unqualified_action(action);
    }
}

// Thread 0 stands for the calling thread, so both accepted values ask about the same one.
uint32_t Menu::keyboard_layout(uint32_t thread) {
    if (thread != 0 && thread != thread_id()) throw GuestFault("unqualified keyboard-layout thread");
    return us_keyboard_layout;
}

// Serves both getting and releasing. Getting answers 0, no context, for a window that exists, so a
// release can rightly carry only 0.
uint32_t Menu::input_context(const GuestArguments& args, bool release) {
    if (!find(args.u32(0))) return error(error_window_invalid_handle, 0);
    if (!release) return 0;
    if (args.u32(1) != 0) throw GuestFault("unqualified non-US input context release");
    return 1;
}

uint32_t Menu::ime_property(uint32_t layout, uint32_t index) {
    if (layout != us_keyboard_layout || index != 4) throw GuestFault("unqualified IME property query");
    // The answer 0 is also a valid property value, so the last error is cleared along with it.
    return error(0, 0);
}

// The text is built in host memory and written to the guest in one step at the end, so a fault on
// the way leaves the guest's buffer untouched.
uint32_t Menu::wsprintf(uint32_t buffer, uint32_t format_address) {
    const std::string format = ansi(format_address);
    const Control& caller = active_control();
    std::string out;
    // Arguments 0 and 1 are the buffer and the format; the values start at 2, and each conversion
    // except %% takes one.
    uint32_t next = 2;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (++i == format.size()) throw GuestFault("incomplete wsprintf format");
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        // The zero is only looked at here and then read again as part of the width: "%05d" gives
        // zero filling and width 5.
        const bool zero_fill = format[i] == '0';
        uint64_t width = 0;
        // The width is held at 1024, one past the limit. That is enough to fail the field check
        // below, and a long row of digits cannot overflow it.
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
            width = std::min<uint64_t>(width * 10 + uint64_t(format[i] - '0'), wsprintf_limit + 1);
        if (i == format.size()) throw GuestFault("incomplete wsprintf width");
        const char conversion = format[i];
        std::string field;
        // The longest number is -2147483648, 11 characters and the closing zero.
        char digits[16];
        switch (conversion) {
        case 'd':
        case 'i':
            std::snprintf(digits, sizeof digits, "%d", int32_t(caller.arg(next++)));
            field = digits;
            break;
        case 'u':
            std::snprintf(digits, sizeof digits, "%u", caller.arg(next++));
            field = digits;
            break;
        case 'x':
            std::snprintf(digits, sizeof digits, "%x", caller.arg(next++));
            field = digits;
            break;
        case 'X':
            std::snprintf(digits, sizeof digits, "%X", caller.arg(next++));
            field = digits;
            break;
        case 's':
            field = ansi(caller.arg(next++));
            break;
        default:
            throw GuestFault("unqualified wsprintf format: " + format);
        }
        // As printf pads: zeros after a sign for numbers, spaces before anything else.
        if (field.size() < width) {
            const size_t pad = size_t(width) - field.size();
            if (zero_fill && conversion != 's') {
                // For -42 in width 5 the two zeros go in at position 1, giving -0042 and not
                // 00-42.
                const size_t sign = !field.empty() && field[0] == '-' ? 1 : 0;
                field.insert(sign, pad, '0');
            } else {
                field.insert(0, pad, ' ');
            }
        }
        if (field.size() > wsprintf_limit) throw GuestFault("wsprintf field overflow");
        // An output past the limit fails only once the whole format has been read, so that a later
        // conversion this formatter does not take is reported as such; what lies past the limit is
        // never written, so it is not kept either.
        out += field;
        if (out.size() > wsprintf_limit) out.resize(wsprintf_limit + 1);
    }
    if (out.size() > wsprintf_limit) throw GuestFault("wsprintf output exceeds documented limit");
    // The closing zero is written but not counted in the result: "ab" writes 3 bytes and returns
    // 2.
    memory().write(buffer, out.c_str(), out.size() + 1);
    return uint32_t(out.size());
}

} // namespace dravel
