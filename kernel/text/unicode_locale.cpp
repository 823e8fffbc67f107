#include "kernel/text/unicode_locale.h"

#include "kernel/text/code_page_1252.h"
#include "runtime/errors.h"

namespace dravel {

namespace {

// The classes of a Unicode character database, before the Windows rules below are applied.
struct Classes {
    uint16_t bits = 0;
    bool graphic = false;
};

constexpr Classes ascii_classes(uint16_t u) {
    if (u < 0x20 || u == 0x7F) return {uint16_t(c1_cntrl | (u >= 0x09 && u <= 0x0D ? c1_space : 0)), false};
    if (u == 0x20) return {c1_space, false};
    if (u >= '0' && u <= '9') return {uint16_t(c1_digit | c1_xdigit), true};
    const bool hex = (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
    if (u >= 'A' && u <= 'Z') return {uint16_t(c1_upper | c1_alpha | (hex ? c1_xdigit : 0)), true};
    if (u >= 'a' && u <= 'z') return {uint16_t(c1_lower | c1_alpha | (hex ? c1_xdigit : 0)), true};
    return {c1_punct, true};
}

constexpr Classes upper_letter{uint16_t(c1_upper | c1_alpha), true};
constexpr Classes lower_letter{uint16_t(c1_lower | c1_alpha), true};
constexpr Classes symbol{c1_punct, true};

Classes classes_of(uint16_t u) {
    if (u < 0x80) return ascii_classes(u);
    if (u < 0xA0) return {c1_cntrl, false}; // the C1 controls the unassigned bytes stand for
    switch (u) {
    case 0x00AD: // the soft hyphen is a format character, not graphic
        return {};
    case 0x00AA: // the ordinal indicators are letters without case
    case 0x00BA:
    case 0x02C6: // as is the modifier letter circumflex
        return {c1_alpha, true};
    case 0x00B5:
        return lower_letter;
    case 0x00D7:
    case 0x00F7:
        return symbol;
    case 0x0160:
    case 0x0152:
    case 0x017D:
    case 0x0178:
        return upper_letter;
    case 0x0192:
    case 0x0161:
    case 0x0153:
    case 0x017E:
        return lower_letter;
    default:
        break;
    }
    if (u < 0xC0) return symbol; // the no-break space, Latin-1 punctuation, symbols and numbers
    if (u <= 0xDE) return upper_letter;
    if (u <= 0xFF) return lower_letter;
    return symbol; // the Windows punctuation, the euro sign, the trade mark sign and the small tilde
}

void require_code_page(uint16_t unit) {
    if (!cp1252_representable(unit)) throw GuestFault("unqualified non-CP1252 startup locale input");
}

} // namespace

uint16_t UnicodeLocale::map(uint16_t u, bool lower) const {
    require_code_page(u);
    if (u < 0x80) {
        if (lower && u >= 'A' && u <= 'Z') return uint16_t(u + 0x20);
        if (!lower && u >= 'a' && u <= 'z') return uint16_t(u - 0x20);
        return u;
    }
    if (lower) {
        if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return uint16_t(u + 0x20);
        switch (u) {
        case 0x0160:
        case 0x0152:
        case 0x017D:
            return uint16_t(u + 1);
        case 0x0178:
            return 0x00FF;
        default:
            return u;
        }
    }
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return uint16_t(u - 0x20);
    switch (u) {
    case 0x00FF:
        return 0x0178;
    case 0x00B5: // the micro sign's capital is Greek capital mu
        return 0x039C;
    case 0x0192: // the florin sign is the small f with hook
        return 0x0191;
    case 0x0161:
    case 0x0153:
    case 0x017E:
        return uint16_t(u - 1);
    default:
        return u; // the sharp s has no one-letter capital
    }
}

uint16_t UnicodeLocale::properties(uint16_t u) const {
    require_code_page(u);
    const Classes classes = classes_of(u);
    uint16_t bits = classes.bits;
    if (u == 0x20 || u == 0x09 || u == 0xA0) bits |= c1_blank;
    bits |= c1_defined;
    if (classes.graphic && !(bits & (c1_alpha | c1_digit))) bits |= c1_punct;
    switch (u) {
    case 0x00B2: // superscript digits
    case 0x00B3:
    case 0x00B9:
        bits |= c1_digit | c1_punct;
        break;
    case 0x00AA:
    case 0x00B5:
    case 0x00BA:
        bits |= c1_lower | c1_punct;
        break;
    case 0x00AD:
        bits |= c1_punct;
        break;
    default:
        break;
    }
    return bits;
}

} // namespace dravel
