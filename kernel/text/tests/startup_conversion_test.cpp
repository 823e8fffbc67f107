/*
 * Runs the code-page conversions, case mapping and character types of kernel32 in a KernelMachine
 * and checks them over all 256 bytes of code page 1252, against the host's iconv or tables written
 * out below. The units that MultiByteToWideChar yields for those bytes are the input of the round
 * trip, the case mappings, the character types and the host-locale comparison. Invalid requests
 * are checked by result and last error, while requests the kernel does not serve must stop the run
 * with a given fault text. Output buffers in the case tables are filled with 0xEE first, so that
 * an untouched one shows.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "kernel/text/unicode_locale.h"
#include "runtime/errors.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

constexpr uint32_t wc_no_best_fit_chars = 0x400;
constexpr uint32_t lcmap_lowercase = 0x100, lcmap_uppercase = 0x200;

// The bytes code page 1252 leaves unassigned, which stand for the C1 control of the same value.
constexpr uint8_t unassigned[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

bool is_unassigned(int byte) {
    for (uint8_t u : unassigned)
        if (u == byte) return true;
    return false;
}

// The host's converter as the oracle for every assigned byte.
uint16_t iconv_unicode(uint8_t byte) {
    // Naming the byte order keeps a byte-order mark out of the result; with one, the unit would no
    // longer fit in the two bytes of out.
    iconv_t converter = iconv_open("UTF-16LE", "CP1252");
    if (converter == iconv_t(-1)) throw std::runtime_error("no CP1252 converter");
    char in = char(byte);
    uint16_t out = 0;
    char* in_at = &in;
    char* out_at = reinterpret_cast<char*>(&out);
    size_t in_left = 1, out_left = 2;
    const size_t converted = iconv(converter, &in_at, &in_left, &out_at, &out_left);
    iconv_close(converter);
    if (converted == size_t(-1)) throw std::runtime_error("CP1252 byte without a code point");
    return out;
}

// Copies the units out of guest memory, so the vector keeps its values when a later call writes to
// the same address. The count is in units of two bytes, and no terminator is looked for.
std::vector<uint16_t> units_at(const Memory& memory, uint32_t address, size_t count) {
    std::vector<uint16_t> units(count);
    memory.read(address, units.data(), 2 * count);
    return units;
}

class StartupConversion : public ::testing::Test {
  protected:
    // Adds no terminator: a caller that passes a length of -1 has to put the 0 into units itself,
    // as {0x20AC, 0} does, while {'x', 0x0191} goes with a length of 2.
    uint32_t wide_string(const std::vector<uint16_t>& units) {
        const uint32_t address = machine.scratch(uint32_t(2 * units.size() + 2));
        machine.memory.write(address, units.data(), 2 * units.size());
        return address;
    }
    // Every code-page byte from 0 to 255 as one 256-unit string, through MultiByteToWideChar.
    std::vector<uint16_t> every_unit() {
        std::string bytes(256, '\0');
        for (int i = 0; i < 256; ++i)
            bytes[size_t(i)] = char(i);
        const uint32_t source = machine.scratch(256), destination = machine.scratch(512);
        machine.memory.write(source, bytes.data(), 256);
        // The length has to be given because the string starts with byte 0, where a length of -1
        // would end it. ASSERT_EQ cannot stand here, as it needs a function that returns void.
        EXPECT_EQ(machine.kernel32("MultiByteToWideChar", {1252, 0, source, 256, destination, 256}), 256u);
        return units_at(machine.memory, destination, 256);
    }

    KernelMachine machine;
};

// Goes out with code page 1252 and back with code page 0, so both must use the same table. The way
// back alone would miss two errors that cancel out, hence the first comparison with the host's
// converter.
TEST_F(StartupConversion, EveryByteConvertsToItsCodePointAndBack) {
    const std::vector<uint16_t> units = every_unit();
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        // Only the chosen side of the conditional is evaluated, which matters because
        // iconv_unicode throws when the converter has no code point for a byte.
        EXPECT_EQ(units[size_t(byte)], is_unassigned(byte) ? uint16_t(byte) : iconv_unicode(uint8_t(byte)));
    }
    const uint32_t source = wide_string(units), back = machine.scratch(256), used = machine.scratch(4);
    // Not 0, so that the 0 expected at the end proves the call stored its flag.
    machine.memory.store32(used, 7);
    EXPECT_EQ(machine.kernel32("WideCharToMultiByte", {0, 0, source, 256, back, 256, 0, used}), 256u);
    for (int byte = 0; byte < 256; ++byte)
        ASSERT_EQ(machine.memory.host(back)[byte], byte) << byte;
    EXPECT_EQ(machine.memory.load32(used), 0u);
}

TEST_F(StartupConversion, MultiByteToWideChar) {
    const uint32_t text = machine.put_string("a\x80");
    struct Case {
        const char* label;
        std::vector<uint32_t> arguments; // code page, flags, source, length, destination, room
        uint32_t result;
        uint32_t error;
        std::vector<uint16_t> written;
    };
    const uint32_t out = machine.scratch(16);
    // A length of 0xFFFFFFFF is -1 and takes in the terminator: 'a', the euro sign and 0 make 3
    // units. Room 3 is just enough, and room 2 is refused with nothing written, not even the two
    // units that would fit.
    const std::vector<Case> cases = {
        {"counting, the terminator included", {1252, 0, text, 0xFFFFFFFF, 0, 0}, 3, 0, {}},
        {"converting", {1252, 0, text, 0xFFFFFFFF, out, 3}, 3, 0, {0x61, 0x20AC, 0}},
        {"the ANSI code page, precomposed", {0, 1, text, 0xFFFFFFFF, out, 8}, 3, 0, {0x61, 0x20AC, 0}},
        {"a given length has no terminator", {1252, 0, text, 2, out, 2}, 2, 0, {0x61, 0x20AC}},
        {"too small", {1252, 0, text, 0xFFFFFFFF, out, 2}, 0, error_insufficient_buffer, {}},
        {"the invalid code page", {0xFFFFFFFF, 0, text, 0xFFFFFFFF, out, 3}, 0, error_invalid_parameter, {}},
        {"no source", {1252, 0, 0, 0xFFFFFFFF, out, 3}, 0, error_invalid_parameter, {}},
        {"a length of 0", {1252, 0, text, 0, out, 3}, 0, error_invalid_parameter, {}},
        {"a length below -1", {1252, 0, text, 0xFFFFFFFE, out, 3}, 0, error_invalid_parameter, {}},
        {"a negative room", {1252, 0, text, 0xFFFFFFFF, out, 0xFFFFFFFF}, 0, error_invalid_parameter, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::memset(machine.memory.host(out), 0xEE, 16);
        // The machine serves every row, so the error left by a refused row would otherwise be read
        // as the next one's.
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("MultiByteToWideChar", c.arguments), c.result);
        EXPECT_EQ(machine.last_error(), c.error);
        if (c.written.empty())
            EXPECT_EQ(machine.memory.load32(out), 0xEEEEEEEEu) << "nothing written";
        else
            EXPECT_EQ(units_at(machine.memory, out, c.written.size()), c.written);
    }
    // 65001 is a real code page that the kernel does not convert here, so the run stops;
    // 0xFFFFFFFF in the table names no code page and gets an ordinary error.
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("MultiByteToWideChar", {65001, 0, text, 0xFFFFFFFF, out, 3});
              }),
              "unqualified startup codepage");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("MultiByteToWideChar", {1252, 8, text, 0xFFFFFFFF, out, 3});
              }),
              "unqualified startup conversion flags");
}

TEST_F(StartupConversion, WideCharToMultiByte) {
    const uint32_t euro = wide_string({0x20AC, 0});
    // U+0191 is not in code page 1252 but has a best fit there, byte 0x83, the small f with hook.
    // Depending on flags and default character it becomes that byte, '?' or '*'.
    const uint32_t hook = wide_string({'x', 0x0191});
    const uint32_t star = machine.put_string("*");
    const uint32_t out = machine.scratch(16), used = machine.scratch(4);
    struct Case {
        const char* label;
        std::vector<uint32_t> arguments; // code page, flags, source, length, destination, room, default, used
        uint32_t result;
        uint32_t error;
        const char* written; // null: nothing
        uint32_t used_default;
    };
    // Where 0xEEEEEEEE is expected, the flag must keep its preset value, as a refused call does
    // not store it. A best fit counts as converted and leaves the flag at 0; a default character
    // sets it to 1.
    const std::vector<Case> cases = {
        {"the euro sign", {1252, 0, euro, 0xFFFFFFFF, out, 4, 0, used}, 2, 0, "\x80", 0},
        {"counting still reports the flag", {1252, 0, euro, 0xFFFFFFFF, 0, 0, 0, used}, 2, 0, nullptr, 0},
        {"the best fit of the capital f with hook", {0, 0x220, hook, 2, out, 4, 0, used}, 2, 0, "x\x83", 0},
        {"no best fit: the default character",
         {1252, wc_no_best_fit_chars, hook, 2, out, 4, 0, used},
         2,
         0,
         "x?",
         1},
        {"a default character of the game's",
         {1252, wc_no_best_fit_chars, hook, 2, out, 4, star, used},
         2,
         0,
         "x*",
         1},
        {"too small: neither bytes nor flag",
         {1252, wc_no_best_fit_chars, hook, 2, out, 1, 0, used},
         0,
         error_insufficient_buffer,
         nullptr,
         0xEEEEEEEE},
        {"the invalid code page",
         {0xFFFFFFFF, 0, euro, 0xFFFFFFFF, out, 4, 0, used},
         0,
         error_invalid_parameter,
         nullptr,
         0xEEEEEEEE},
        {"no source",
         {1252, 0, 0, 0xFFFFFFFF, out, 4, 0, used},
         0,
         error_invalid_parameter,
         nullptr,
         0xEEEEEEEE},
        {"a negative room",
         {1252, 0, euro, 0xFFFFFFFF, out, 0xFFFFFFFE, 0, used},
         0,
         error_invalid_parameter,
         nullptr,
         0xEEEEEEEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::memset(machine.memory.host(out), 0xEE, 16);
        machine.memory.store32(used, 0xEEEEEEEE);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("WideCharToMultiByte", c.arguments), c.result);
        EXPECT_EQ(machine.last_error(), c.error);
        // Compared over the returned length and not up to a NUL, so the terminator counts: the
        // euro sign gives 2, and the second expected byte is the NUL that ends the literal itself.
        if (c.written)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(machine.memory.host(out)), c.result),
                      std::string(c.written, c.result));
        else
            EXPECT_EQ(machine.memory.host(out)[0], 0xEE) << "nothing written";
        EXPECT_EQ(machine.memory.load32(used), c.used_default);
    }

    // A unit outside the code page stops the run before anything is written.
    const uint32_t outside = wide_string({'a', 0x0100, 0});
    std::memset(machine.memory.host(out), 0xEE, 16);
    machine.memory.store32(used, 0xEEEEEEEE);
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("WideCharToMultiByte", {1252, 0, outside, 0xFFFFFFFF, out, 4, 0, used});
              }),
              "unqualified non-CP1252 startup conversion input");
    EXPECT_EQ(machine.memory.host(out)[0], 0xEE);
    EXPECT_EQ(machine.memory.load32(used), 0xEEEEEEEEu);
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("WideCharToMultiByte", {1252, 1, euro, 1, out, 4, 0, 0});
              }),
              "unqualified startup conversion flags");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("WideCharToMultiByte", {437, 0, euro, 1, out, 4, 0, 0});
              }),
              "unqualified startup codepage");
}

TEST_F(StartupConversion, CodePageInformation) {
    EXPECT_EQ(machine.kernel32("GetACP", {}), 1252u);
    const uint32_t info = machine.scratch(24);
    for (uint32_t code_page : {0u, 1252u}) {
        SCOPED_TRACE(code_page);
        std::memset(machine.memory.host(info), 0xEE, 24);
        EXPECT_EQ(machine.kernel32("GetCPInfo", {code_page, info}), 1u);
        // The structure is compared as 20 raw bytes: a little-endian 1 for the longest character,
        // then '?' as the default character. The initializer leaves the rest 0, so there are no
        // lead-byte ranges and the padding is cleared too. The byte at 20 must still hold the
        // fill.
        const uint8_t expected[20] = {1, 0, 0, 0, '?', 0};
        EXPECT_EQ(std::memcmp(machine.memory.host(info), expected, 20), 0);
        EXPECT_EQ(machine.memory.host(info)[20], 0xEE);
    }
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("GetCPInfo", {0xFFFFFFFF, info}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("GetCPInfo", {437, info});
              }),
              "unqualified startup codepage");
}

// What each code-page byte's unit becomes, as ranges of bytes; the rest stay as they are.
struct Mapping {
    uint8_t first, last;
    int32_t offset; // added to the unit; 0 with a target
    uint16_t target;
};

// The first range that holds the byte decides, and a target of 0 means that the offset applies:
// 'a' gives 0x61 - 0x20 = 0x41, while byte 0x9A, whose unit is 0x0161, gives the target 0x0160.
uint16_t mapped(const std::vector<Mapping>& table, uint8_t byte, uint16_t unit) {
    for (const Mapping& m : table)
        if (byte >= m.first && byte <= m.last) return m.target ? m.target : uint16_t(unit + m.offset);
    return unit;
}

// Offsets serve where the unit equals the byte; for the assigned bytes from 0x80 to 0x9F it does
// not, so those rows name the result. The gap at 0xF7 is the division sign, and 0xDF and 0xB5 have
// no row because they stay as they are.
const std::vector<Mapping> upper_case = {
    {'a', 'z', -0x20, 0},    {0x83, 0x83, 0, 0x0191}, {0x9A, 0x9A, 0, 0x0160}, {0x9C, 0x9C, 0, 0x0152},
    {0x9E, 0x9E, 0, 0x017D}, {0xE0, 0xF6, -0x20, 0},  {0xF8, 0xFE, -0x20, 0},  {0xFF, 0xFF, 0, 0x0178},
};
// Not the exact reverse of upper_case: U+0191, the upper case of byte 0x83, has no byte of its own
// and so no row here. The gap at 0xD7 is the multiplication sign.
const std::vector<Mapping> lower_case = {
    {'A', 'Z', 0x20, 0},     {0x8A, 0x8A, 0, 0x0161}, {0x8C, 0x8C, 0, 0x0153}, {0x8E, 0x8E, 0, 0x017E},
    {0x9F, 0x9F, 0, 0x00FF}, {0xC0, 0xD6, 0x20, 0},   {0xD8, 0xDE, 0x20, 0},
};

// GetStringTypeW CT_CTYPE1 of each code-page byte's unit, as ranges of bytes.
struct TypeRange {
    uint8_t first, last;
    uint16_t type;
};
// Each type is a sum of bits: 'A' to 'F' have 0x381, which is defined 0x200, alphabetic 0x100,
// hexadecimal digit 0x80 and upper case 0x01, and 'G' to 'Z' lack the 0x80. The rows must run from
// 0x00 to 0xFF without a gap, because the test walks the rows and a byte left out would go
// unchecked.
const std::vector<TypeRange> character_types = {
    {0x00, 0x08, 0x220},
    {0x09, 0x09, 0x268},
    {0x0A, 0x0D, 0x228},
    {0x0E, 0x1F, 0x220},
    {0x20, 0x20, 0x248},
    {0x21, 0x2F, 0x210},
    {0x30, 0x39, 0x284},
    {0x3A, 0x40, 0x210},
    {0x41, 0x46, 0x381},
    {0x47, 0x5A, 0x301},
    {0x5B, 0x60, 0x210},
    {0x61, 0x66, 0x382},
    {0x67, 0x7A, 0x302},
    {0x7B, 0x7E, 0x210},
    {0x7F, 0x7F, 0x220},
    {0x80, 0x80, 0x200}, // euro sign
    {0x81, 0x81, 0x220},
    {0x82, 0x82, 0x210},
    {0x83, 0x83, 0x302},
    {0x84, 0x87, 0x210},
    {0x88, 0x88, 0x300}, // modifier letter circumflex
    {0x89, 0x89, 0x210},
    {0x8A, 0x8A, 0x301},
    {0x8B, 0x8B, 0x210},
    {0x8C, 0x8C, 0x301},
    {0x8D, 0x8D, 0x220},
    {0x8E, 0x8E, 0x301},
    {0x8F, 0x90, 0x220},
    {0x91, 0x97, 0x210},
    {0x98, 0x99, 0x200}, // small tilde, trade mark sign
    {0x9A, 0x9A, 0x302},
    {0x9B, 0x9B, 0x210},
    {0x9C, 0x9C, 0x302},
    {0x9D, 0x9D, 0x220},
    {0x9E, 0x9E, 0x302},
    {0x9F, 0x9F, 0x301},
    {0xA0, 0xA0, 0x248}, // no-break space: a blank space, no
                         // punctuation
    {0xA1, 0xA9, 0x210},
    {0xAA, 0xAA, 0x312},
    {0xAB, 0xAC, 0x210},
    {0xAD, 0xAD, 0x230}, // soft hyphen
    {0xAE, 0xB1, 0x210},
    {0xB2, 0xB3, 0x214},
    {0xB4, 0xB4, 0x210},
    {0xB5, 0xB5, 0x312},
    {0xB6, 0xB8, 0x210},
    {0xB9, 0xB9, 0x214},
    {0xBA, 0xBA, 0x312},
    {0xBB, 0xBF, 0x210},
    {0xC0, 0xD6, 0x301},
    {0xD7, 0xD7, 0x210},
    {0xD8, 0xDE, 0x301},
    {0xDF, 0xF6, 0x302},
    {0xF7, 0xF7, 0x210},
    {0xF8, 0xFF, 0x302},
};

TEST_F(StartupConversion, CaseMappingOfEveryCodePageCharacter) {
    const std::vector<uint16_t> units = every_unit();
    const uint32_t source = wide_string(units), out = machine.scratch(512);
    struct Case {
        const char* label;
        uint32_t flags;
        const std::vector<Mapping>* table;
    };
    for (const Case& c : std::vector<Case>{{"upper", lcmap_uppercase, &upper_case},
                                           {"lower", lcmap_lowercase, &lower_case}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(machine.kernel32("LCMapStringW", {0x409, c.flags, source, 256, out, 256}), 256u);
        const std::vector<uint16_t> result = units_at(machine.memory, out, 256);
        for (int byte = 0; byte < 256; ++byte)
            EXPECT_EQ(result[size_t(byte)], mapped(*c.table, uint8_t(byte), units[size_t(byte)])) << byte;
    }
    // The micro sign stays itself in upper case, where the Unicode tables give Greek capital mu.
    const uint32_t micro = wide_string({'a', 0x00B5});
    // The 'a' in front shows that the call did map; the micro sign alone would also pass if
    // nothing happened.
    EXPECT_EQ(machine.kernel32("LCMapStringW", {0, lcmap_uppercase, micro, 2, out, 2}), 2u);
    EXPECT_EQ(units_at(machine.memory, out, 2), (std::vector<uint16_t>{'A', 0x00B5}));
    // The tables do map U+00B5 to U+039C, so the exception is made outside them; an LCMapStringW
    // that took their answer as it is would fail the line above.
    EXPECT_EQ(UnicodeLocale().map(0x00B5, false), 0x039C);
}

TEST_F(StartupConversion, CharacterTypesOfEveryCodePageCharacter) {
    const std::vector<uint16_t> units = every_unit();
    const uint32_t source = wide_string(units), types = machine.scratch(512);
    EXPECT_EQ(machine.kernel32("GetStringTypeW", {1, source, 256, types}), 1u);
    const std::vector<uint16_t> result = units_at(machine.memory, types, 256);
    // The byte is counted in an int, as a uint8_t could never pass the last row's 0xFF and the
    // loop would not end.
    for (const TypeRange& range : character_types)
        for (int byte = range.first; byte <= range.last; ++byte)
            EXPECT_EQ(result[size_t(byte)], range.type) << "byte " << byte;
    // The classification behind it, before the corrections for Windows.
    const UnicodeLocale tables;
    // The tables already make the micro sign lower case and punctuation at once, as in its 0x312
    // above. They give the no-break space blank without space, whereas the expected 0x248 has both
    // 0x40 and 0x08, so the space bit has to be added after them.
    EXPECT_EQ(tables.properties(0x00B5) & (c1_lower | c1_punct), c1_lower | c1_punct);
    EXPECT_TRUE(tables.properties(0x00A0) & c1_blank);
    EXPECT_EQ(tables.properties(0x00A0) & c1_space, 0);
}

TEST_F(StartupConversion, TheAnswersDoNotDependOnTheHostsLocale) {
    const std::vector<uint16_t> units = every_unit();
    const uint32_t source = wide_string(units), out = machine.scratch(512);
    // Joins 256 upper-case units, 256 lower-case units and 256 types into one vector of 768. Each
    // result is copied out before the next call, because the three share one buffer.
    auto answers = [&] {
        std::vector<uint16_t> all;
        for (uint32_t flags : {lcmap_uppercase, lcmap_lowercase}) {
            machine.kernel32("LCMapStringW", {0x409, flags, source, 256, out, 256});
            const std::vector<uint16_t> mapped_units = units_at(machine.memory, out, 256);
            all.insert(all.end(), mapped_units.begin(), mapped_units.end());
        }
        machine.kernel32("GetStringTypeW", {1, source, 256, out});
        const std::vector<uint16_t> types = units_at(machine.memory, out, 256);
        all.insert(all.end(), types.begin(), types.end());
        return all;
    };
    // The copy is needed: setlocale returns a pointer to a string that its next call may change.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const std::vector<uint16_t> in_c = answers();
    // Has to succeed, because a failed setlocale leaves the locale at "C", which would then be
    // compared with itself.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const std::vector<uint16_t> in_utf8 = answers();
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(in_c, in_utf8);
}

TEST_F(StartupConversion, LocaleOperationsRefuseWhatTheyDoNotServe) {
    const uint32_t text = wide_string({'a', 'b', 0}), out = machine.scratch(16);
    struct Case {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        uint32_t result;
        uint32_t error;
    };
    // None of these writes: the first has no destination and counts 'a', 'b' and the terminator,
    // and the others are refused. Room 2 is one short of those 3 units.
    const std::vector<Case> cases = {
        {"counting, the terminator included",
         "LCMapStringW",
         {0x409, lcmap_uppercase, text, 0xFFFFFFFF, 0, 0},
         3,
         0},
        {"too small",
         "LCMapStringW",
         {0x409, lcmap_uppercase, text, 0xFFFFFFFF, out, 2},
         0,
         error_insufficient_buffer},
        {"no source", "LCMapStringW", {0x409, lcmap_uppercase, 0, 2, out, 2}, 0, error_invalid_parameter},
        {"a length of 0", "LCMapStringW", {0, lcmap_lowercase, text, 0, out, 2}, 0, error_invalid_parameter},
        {"types of no source", "GetStringTypeW", {1, 0, 2, out}, 0, error_invalid_parameter},
        {"types of a length below -1",
         "GetStringTypeW",
         {1, text, 0xFFFFFFF0, out},
         0,
         error_invalid_parameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::memset(machine.memory.host(out), 0xEE, 16);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32(c.function, c.arguments), c.result);
        EXPECT_EQ(machine.last_error(), c.error);
        EXPECT_EQ(machine.memory.host(out)[0], 0xEE) << "nothing written";
    }

    const uint32_t outside = wide_string({'a', 0x0101});
    struct Fault {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        const char* fault;
    };
    // These raise a fault and so have no result to compare. 0x300 asks for upper and lower case at
    // once, 0x200 and 0x100, and in the last two rows the 'a' before U+0101 would show a partial
    // result.
    const std::vector<Fault> faults = {
        {"another locale",
         "LCMapStringW",
         {0x411, lcmap_uppercase, text, 2, out, 2},
         "unobserved startup locale operation"},
        {"both cases",
         "LCMapStringW",
         {0x409, 0x300, text, 2, out, 2},
         "unobserved startup locale operation"},
        {"another information type",
         "GetStringTypeW",
         {2, text, 2, out},
         "unobserved startup locale operation"},
        {"mapping outside the code page",
         "LCMapStringW",
         {0x409, lcmap_uppercase, outside, 2, out, 2},
         "unqualified non-CP1252 startup locale input"},
        {"types outside the code page",
         "GetStringTypeW",
         {1, outside, 2, out},
         "unqualified non-CP1252 startup locale input"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.label);
        std::memset(machine.memory.host(out), 0xEE, 16);
        EXPECT_EQ(call_fault([&] { machine.kernel32(f.function, f.arguments); }), f.fault);
        EXPECT_EQ(machine.memory.host(out)[0], 0xEE) << "nothing written";
    }
}

} // namespace
} // namespace dravel
