// Text between code page 1252 and UTF-16, case mapping and character types: code page 1252 is the
// only code page, and text outside it stops the run rather than being answered unfaithfully.
#include "kernel/core/startup.h"
#include "kernel/text/code_page_1252.h"
#include "kernel/text/startup_text.h"
#include "kernel/text/unicode_locale.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

// Serves six Win32 text calls through conversion_row, which picks a handler by id and hands it the
// guest's arguments. The string handlers share one path: they check the selectors, read the whole
// source into host memory, convert it there, and write to the guest last. A bad parameter or a
// short buffer goes back through startup.error with the result 0, while a request outside the
// served set throws GuestFault. Nothing is kept here between calls, so the handlers may run in any
// order.
constexpr uint32_t ansi_code_page = 1252;
constexpr uint32_t cp_acp = 0;
constexpr uint32_t invalid_code_page = 0xFFFFFFFF;
// The size of a Win32 CPINFO: 4 bytes of MaxCharSize, 2 of default character and 12 of lead byte
// ranges make 18, padded to 20.
constexpr uint32_t cpinfo_bytes = 20;

constexpr uint32_t mb_precomposed = 0x1;
// Two flags, 0x200 and 0x20, accepted only as this pair; either bit alone makes
// wide_char_to_multi_byte throw.
constexpr uint32_t wc_compositecheck_sepchars = 0x220;
constexpr uint32_t wc_no_best_fit_chars = 0x400;

constexpr uint32_t locale_neutral = 0;
constexpr uint32_t locale_english_us = 0x409;
constexpr uint32_t lcmap_lowercase = 0x100;
constexpr uint32_t lcmap_uppercase = 0x200;
constexpr uint32_t ct_ctype1 = 1;

// The capital F with hook, whose best fit in code page 1252 is the small one at 0x83.
constexpr uint16_t capital_f_with_hook = 0x0191;
constexpr uint8_t small_f_with_hook = 0x83;
constexpr uint16_t micro_sign = 0x00B5;

Memory& memory_of(Startup& startup) {
    return *startup.control->memory;
}

// False for the invalid code page, which the caller reports as a bad parameter.
bool served_code_page(uint32_t code_page) {
    // This test has to come before the next one, which would otherwise turn the guest's
    // recoverable error into a GuestFault.
    if (code_page == invalid_code_page) return false;
    if (code_page != cp_acp && code_page != ansi_code_page) throw GuestFault("unqualified startup codepage");
    return true;
}

// A length of -1 marks a terminated string, so it passes; zero, anything below -1 and a null
// source do not.
bool bad_source(uint32_t source, int32_t length) {
    return source == 0 || length == 0 || length < -1;
}

uint32_t get_cp_info(Startup& startup, const GuestArguments& args) {
    if (!served_code_page(args.u32(0))) return startup.error(error_invalid_parameter, 0);
    // The zero fill carries meaning: it completes the little-endian 1 in the first four bytes, and
    // it leaves the lead byte ranges empty, as suits a code page with single-byte characters only.
    uint8_t info[cpinfo_bytes] = {};
    info[0] = 1; // MaxCharSize
    info[4] = '?';
    memory_of(startup).write(args.pointer(1), info, sizeof info);
    return 1;
}

uint32_t multi_byte_to_wide_char(Startup& startup, const GuestArguments& args) {
    if (!served_code_page(args.u32(0))) return startup.error(error_invalid_parameter, 0);
    const uint32_t flags = args.u32(1);
    if (flags != 0 && flags != mb_precomposed) throw GuestFault("unqualified startup conversion flags");
    const uint32_t source = args.pointer(2), destination = args.pointer(4);
    const int32_t length = args.i32(3), room = args.i32(5);
    if (bad_source(source, length) || room < 0) return startup.error(error_invalid_parameter, 0);
    std::string bytes = startup.ansi(source, length);
    if (length == -1) bytes.push_back('\0'); // the count includes the terminator
    std::vector<uint16_t> units;
    units.reserve(bytes.size());
    for (char byte : bytes)
        units.push_back(unicode_of_cp1252(uint8_t(byte)));
    const uint32_t count = uint32_t(units.size());
    // A room of zero asks for the size, and the destination is not touched. The test must precede
    // the next one, which would report every such query as a short buffer.
    if (room == 0) return count;
    // A short buffer gets nothing at all, not a truncated text. For "abc" with length -1 the count
    // is 4, so a room of 3 fails and a room of 4 succeeds.
    if (uint32_t(room) < count) return startup.error(error_insufficient_buffer, 0);
    // The count is in UTF-16 units and the write is in bytes; widening first keeps the doubling
    // from wrapping at 32 bits.
    memory_of(startup).write(destination, units.data(), 2 * uint64_t(count));
    return count;
}

uint32_t wide_char_to_multi_byte(Startup& startup, const GuestArguments& args) {
    if (!served_code_page(args.u32(0))) return startup.error(error_invalid_parameter, 0);
    const uint32_t flags = args.u32(1);
    if (flags != 0 && flags != wc_compositecheck_sepchars && flags != wc_no_best_fit_chars)
        throw GuestFault("unqualified startup conversion flags");
    const uint32_t source = args.pointer(2), destination = args.pointer(4);
    const uint32_t default_pointer = args.pointer(6), used_default_pointer = args.pointer(7);
    const int32_t length = args.i32(3), room = args.i32(5);
    if (bad_source(source, length) || room < 0) return startup.error(error_invalid_parameter, 0);
    const std::vector<uint16_t> units = startup.wide(source, length);
    uint8_t default_character = '?';
    // Exactly one byte of the caller's default string is used, which is enough because every
    // character of this code page is one byte.
    if (default_pointer != 0) memory_of(startup).read(default_pointer, &default_character, 1);
    // Everything is converted before anything is written, so a unit outside the code page stops
    // the run with the guest's memory untouched.
    std::vector<uint8_t> bytes;
    bytes.reserve(units.size());
    bool used_default = false;
    for (uint16_t unit : units) {
        if (std::optional<uint8_t> byte = cp1252_of_unicode(unit)) {
            bytes.push_back(*byte);
        } else if (unit == capital_f_with_hook) {
            // For unit 0x0191, flags of 0 give byte 0x83 and leave used_default false; flags of
            // 0x400 give the default character and set it. A best fit therefore does not count as
            // a replacement.
            const bool best_fit = !(flags & wc_no_best_fit_chars);
            bytes.push_back(best_fit ? small_f_with_hook : default_character);
            used_default = used_default || !best_fit;
        } else {
            throw GuestFault("unqualified non-CP1252 startup conversion input");
        }
    }
    const uint32_t count = uint32_t(bytes.size());
    if (room != 0) {
        // Leaving here skips the store below, so a caller whose buffer is too short finds its
        // used-default variable unchanged.
        if (uint32_t(room) < count) return startup.error(error_insufficient_buffer, 0);
        memory_of(startup).write(destination, bytes.data(), count);
    }
    // A size query also reaches this store, so the caller learns about replacements before it
    // supplies a buffer.
    if (used_default_pointer != 0) memory_of(startup).store32(used_default_pointer, used_default ? 1 : 0);
    return count;
}

// Maps unit for unit, so the result has the length of the source. The flag word must equal one of
// the two case flags exactly; both together, or one with an extra bit, throws.
uint32_t lc_map_string(Startup& startup, const GuestArguments& args) {
    const uint32_t locale = args.u32(0), flags = args.u32(1);
    if ((locale != locale_neutral && locale != locale_english_us) ||
        (flags != lcmap_lowercase && flags != lcmap_uppercase))
        throw GuestFault("unobserved startup locale operation");
    const uint32_t source = args.pointer(2), destination = args.pointer(4);
    const int32_t length = args.i32(3), room = args.i32(5);
    if (bad_source(source, length)) return startup.error(error_invalid_parameter, 0);
    // The tables refuse a unit outside code page 1252 before anything is written.
    std::vector<uint16_t> units = startup.wide(source, length);
    const UnicodeLocale locale_tables;
    const bool lower = flags == lcmap_lowercase;
    for (uint16_t& unit : units)
        // Windows keeps the micro sign in upper case, where the Unicode tables give Greek capital mu.
        if (lower || unit != micro_sign) unit = locale_tables.map(unit, lower);
    const uint32_t count = uint32_t(units.size());
    if (room == 0) return count;
    // The sign is tested first because a negative room cast to unsigned would look like a huge
    // buffer and pass the comparison.
    if (room < 0 || uint32_t(room) < count) return startup.error(error_insufficient_buffer, 0);
    memory_of(startup).write(destination, units.data(), 2 * uint64_t(count));
    return count;
}

// The Unicode classes corrected to what Windows reports for these characters.
uint16_t windows_ctype1(const UnicodeLocale& tables, uint16_t unit) {
    // The table's classes are the starting point and the cases change single bits, so the other
    // bits, such as a letter's, survive the correction.
    uint16_t type = tables.properties(unit);
    switch (unit) {
    case 0x02DC: // small tilde
    case 0x2122: // trade mark sign
    case 0x20AC: // euro sign
        type &= uint16_t(~c1_punct);
        break;
    // Superscript two, three and one gain the digit class.
    case 0x00B2:
    case 0x00B3:
    case 0x00B9:
        type |= c1_digit;
        break;
    // The feminine ordinal, the micro sign and the masculine ordinal gain punctuation on top of
    // what the tables give.
    case 0x00AA:
    case 0x00B5:
    case 0x00BA:
        type |= c1_punct;
        break;
    case 0x00AD: // soft hyphen
        type |= c1_cntrl;
        break;
    case 0x00A0: // no-break space
        type = uint16_t((type & ~c1_punct) | c1_space);
        break;
    default:
        break;
    }
    return type;
}

// Writes one 16-bit class word per source unit and returns 1 for success, not a count. The call
// passes no output size, so the guest's buffer must hold twice the unit count in bytes: 10 bytes
// for 5 units.
uint32_t get_string_type(Startup& startup, const GuestArguments& args) {
    if (args.u32(0) != ct_ctype1) throw GuestFault("unobserved startup locale operation");
    const uint32_t source = args.pointer(1), types = args.pointer(3);
    const int32_t length = args.i32(2);
    if (bad_source(source, length)) return startup.error(error_invalid_parameter, 0);
    const std::vector<uint16_t> units = startup.wide(source, length);
    const UnicodeLocale tables;
    std::vector<uint16_t> result;
    result.reserve(units.size());
    for (uint16_t unit : units)
        result.push_back(windows_ctype1(tables, unit));
    memory_of(startup).write(types, result.data(), 2 * uint64_t(result.size()));
    return 1;
}

} // namespace

// The entry point for this group. An id that belongs to another group throws with its symbol, so a
// wrong route in the caller shows at once instead of returning a plausible number.
uint32_t conversion_row(Startup& startup, StartupApi api, const GuestArguments& args) {
    using A = StartupApi;
    switch (api) {
    case A::GetACP:
        return ansi_code_page;
    case A::GetCPInfo:
        return get_cp_info(startup, args);
    case A::MultiByteToWideChar:
        return multi_byte_to_wide_char(startup, args);
    case A::WideCharToMultiByte:
        return wide_char_to_multi_byte(startup, args);
    case A::LCMapStringW:
        return lc_map_string(startup, args);
    case A::GetStringTypeW:
        return get_string_type(startup, args);
    default:
        throw GuestFault(std::string("not a conversion function: ") + Startup::symbol(api));
    }
}

} // namespace dravel
