// The United States layout behind TranslateMessage, ToAscii and ToUnicode: every key that gives a
// character, under each modifier, against a table written from the layout.
#include "user/core/menu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravel {
namespace {

// Checks us_layout_translate one key at a time, by building a 256-byte key state and comparing the
// character it yields, or its refusal, with a hand-written expectation. The values here are bits
// that State tests separately, so ctrl_alt, 6, is ctrl 2 plus alt 4. The tests go through
// translate, which folds the success flag and the output argument into one optional value, so a
// key with no character stays distinct from one that gives character zero.
enum Held : uint32_t { plain = 0, shift = 1, ctrl = 2, ctrl_shift = 3, alt = 4, ctrl_alt = 6 };

struct State {
    uint8_t bytes[256] = {};
    // A held key sets the high bit of its byte and a toggle that is on sets the low bit.
    // State(ctrl_alt) writes 0x80 at 0x11 and 0x12 and leaves 0x10 at zero; the sided bytes from
    // 0xA0 stay zero until a test sets them.
    State(uint32_t held, bool caps = false, bool numlock = false) {
        if (held & shift) bytes[0x10] = 0x80;
        if (held & ctrl) bytes[0x11] = 0x80;
        if (held & alt) bytes[0x12] = 0x80;
        bytes[0x14] = caps ? 1 : 0;
        bytes[0x90] = numlock ? 1 : 0;
    }
};

// The default scan code has bit 15 clear, as for a key press; the 0x801E passed in the last test
// has it set.
std::optional<uint16_t> translate(uint32_t vk, const State& state, uint32_t scan = 0x1C) {
    uint16_t c = 0;
    if (!us_layout_translate(vk, scan, state.bytes, c)) return std::nullopt;
    return c;
}

// The character of each key plain, shifted and with Ctrl held; -1 for none.
struct Row {
    uint32_t vk;
    int plain, shifted, control;
};

TEST(UsLayout, EveryKeyUnderEachModifier) {
    const Row rows[] = {
        {0x08, 8, 8, 127},     {0x09, 9, 9, 9},       {0x1B, 27, 27, 27},    {0x20, ' ', ' ', ' '},
        {0x0D, 13, 13, 10},    {0x6A, '*', '*', '*'}, {0x6B, '+', '+', '+'}, {0x6D, '-', '-', '-'},
        {0x6F, '/', '/', '/'}, {0xBA, ';', ':', ';'}, {0xBB, '=', '+', '='}, {0xBC, ',', '<', ','},
        {0xBD, '-', '_', '-'}, {0xBE, '.', '>', '.'}, {0xBF, '/', '?', '/'}, {0xC0, '`', '~', '`'},
        {0xDB, '[', '{', 27},  {0xDC, '\\', '|', 28}, {0xDD, ']', '}', 29},  {0xDE, '\'', '"', '\''},
        {0x70, -1, -1, -1},    {0x25, -1, -1, -1},    {0x10, -1, -1, -1},    {0xE2, -1, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("vk " + std::to_string(row.vk));
        const std::pair<Held, int> cases[] = {{plain, row.plain}, {shift, row.shifted}, {ctrl, row.control}};
        for (auto [held, expected] : cases) {
            const auto got = translate(row.vk, State(held));
            // Tested before the cast, since uint16_t(-1) would be 65535 and pass for a character.
            if (expected < 0)
                EXPECT_FALSE(got.has_value()) << "held " << held;
            else
                EXPECT_EQ(got, std::optional<uint16_t>(uint16_t(expected))) << "held " << held;
        }
    }
    // Ctrl with Shift: the three control characters of the shifted keys, else as shifted.
    EXPECT_EQ(translate('6', State(ctrl_shift)), 30);
    EXPECT_EQ(translate(0xBD, State(ctrl_shift)), 31);
    EXPECT_EQ(translate(0xBB, State(ctrl_shift)), '+');
    EXPECT_EQ(translate('7', State(ctrl_shift)), '&');
}

TEST(UsLayout, DigitsLettersAndTheKeypad) {
    // Indexed by digit, so it starts with the character over 0: shifted[2] is '@'.
    const char shifted[] = ")!@#$%^&*(";
    for (uint32_t d = 0; d < 10; ++d) {
        EXPECT_EQ(translate('0' + d, State(plain)), '0' + d);
        EXPECT_EQ(translate('0' + d, State(shift)), uint16_t(shifted[d]));
        EXPECT_EQ(translate('0' + d, State(ctrl)), '0' + d);
    }
    // The number pad's digits and its decimal point: nothing with Num Lock off or shifted; with
    // Ctrl, Shift or not, as plain.
    std::vector<std::pair<uint32_t, uint16_t>> keypad = {{0x6E, '.'}};
    for (uint32_t d = 0; d < 10; ++d)
        keypad.push_back({0x60 + d, uint16_t('0' + d)});
    for (auto [vk, c] : keypad) {
        SCOPED_TRACE("vk " + std::to_string(vk));
        for (Held held : {plain, shift, ctrl, ctrl_shift}) {
            EXPECT_FALSE(translate(vk, State(held)).has_value()) << "Num Lock off, held " << held;
            const std::optional<uint16_t> expected =
                held == shift ? std::nullopt : std::optional<uint16_t>(c);
            EXPECT_EQ(translate(vk, State(held, false, true)), expected) << "held " << held;
        }
    }
    // A letter's virtual key is the code of its capital. Shift and Caps Lock cancel each other,
    // and Ctrl counts from 1, so 'C' gives 3.
    for (uint32_t v = 'A'; v <= 'Z'; ++v) {
        EXPECT_EQ(translate(v, State(plain)), v - 'A' + 'a');
        EXPECT_EQ(translate(v, State(shift)), v);
        EXPECT_EQ(translate(v, State(plain, true)), v) << "Caps Lock";
        EXPECT_EQ(translate(v, State(shift, true)), v - 'A' + 'a');
        EXPECT_EQ(translate(v, State(ctrl)), v - 'A' + 1);
    }
}

TEST(UsLayout, AltReleasedScanCodesAndTheSidedModifiers) {
    EXPECT_FALSE(translate('A', State(alt)).has_value());
    EXPECT_EQ(translate('A', State(ctrl_alt)), 1) << "AltGr is Ctrl with Alt";
    EXPECT_FALSE(translate('A', State(plain), 0x801E).has_value()) << "a key release";
    State left_shift(plain);
    // Just the sided byte is set and 0x10 stays zero, so a translator that read the general byte
    // alone would give 'a' here.
    left_shift.bytes[0xA0] = 0x80;
    EXPECT_EQ(translate('A', left_shift), 'A');
    State right_ctrl(plain);
    right_ctrl.bytes[0xA3] = 0x80;
    EXPECT_EQ(translate('A', right_ctrl), 1);
    State right_alt(plain);
    // Right Alt by itself is Alt without Ctrl, so no character comes, unlike ctrl_alt above.
    right_alt.bytes[0xA5] = 0x80;
    EXPECT_FALSE(translate('A', right_alt).has_value());
    State toggled_only(plain);
    toggled_only.bytes[0x10] = 0x01; // a toggle bit is not a held key
    EXPECT_EQ(translate('A', toggled_only), 'a');
}

} // namespace
} // namespace dravel
