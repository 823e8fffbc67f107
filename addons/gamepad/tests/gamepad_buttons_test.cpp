// The launcher's Controller row sends the player to the README for the buttons: the README's GAMEPAD
// entry must name every button of the world table with what it does, alone and with LT held, so that
// a binding changed here without its line there shows.
#include "addons/gamepad/gamepad_play.h"
#include "fixtures/test_support.h"
#include "host/input/host_event.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dravel {
namespace {

std::string button_name(uint32_t button) {
    static const std::map<uint32_t, std::string> names = {
        {pad::a, "A"},
        {pad::b, "B"},
        {pad::x, "X"},
        {pad::y, "Y"},
        {pad::left_shoulder, "LB"},
        {pad::right_shoulder, "RB"},
        {pad::left_trigger, "LT"},
        {pad::right_trigger, "RT"},
        {pad::back, "Back"},
        {pad::start, "Start"},
        {pad::left_stick, "left stick press"},
        {pad::right_stick, "right stick press"},
        {pad::up, "d-pad up"},
        {pad::down, "d-pad down"},
        {pad::left, "d-pad left"},
        {pad::right, "d-pad right"},
    };
    return names.at(button);
}

// What the README says a button does, after the button's name.
std::string action_words(int32_t action) {
    switch (action) {
    case GamepadPlay::attack:
        return "attacks the nearest enemy";
    case GamepadPlay::combat_art:
        return "uses the combat art";
    case GamepadPlay::tab_toggle:
        return "holds Tab down until it is pressed again";
    case GamepadPlay::cursor_toggle:
        return "turns the free cursor on or off";
    case 17:
        return "Ctrl";
    case 18:
        return "Alt";
    case 27:
        return "Esc";
    case 32:
        return "space";
    case 107:
        return "keypad +";
    case 109:
        return "keypad -";
    default:
        break;
    }
    if ((action >= '0' && action <= '9') || (action >= 'A' && action <= 'Z'))
        return std::string(1, char(action));
    ADD_FAILURE() << "no words for the action " << action;
    return "?";
}

TEST(GamepadButtons, TheReadmeListsEveryButton) {
    const std::string readme = fixtures::read_file(DRAVEL_README);
    const size_t entry = readme.find("\n- `GAMEPAD`: ");
    ASSERT_NE(entry, std::string::npos);
    const size_t entry_end = readme.find("\n- `", entry + 1);
    const std::string gamepad = readme.substr(entry, entry_end - entry);
    // The README wraps its lines; the words are compared with single spaces.
    std::string text;
    for (char c : gamepad)
        if (c != '\n' && c != ' ')
            text += c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    const size_t world = text.find("In the world:");
    const size_t with_lt = text.find("With LT held:", world);
    const size_t world_end = text.find(" - ", with_lt);
    ASSERT_NE(world, std::string::npos);
    ASSERT_NE(with_lt, std::string::npos);
    ASSERT_NE(world_end, std::string::npos);
    const std::string alone = text.substr(world, with_lt - world);
    const std::string held = text.substr(with_lt, world_end - with_lt);
    for (const GamepadPlay::Row& row : GamepadPlay::world_layout) {
        const std::string name = button_name(row.button);
        const std::string said = name + " " + action_words(row.action);
        EXPECT_NE(alone.find(said), std::string::npos) << "the README does not say \"" << said << "\"";
        if (row.with_lt == 0) continue; // nothing with LT held
        const std::string said_held = name + " " + action_words(row.with_lt);
        EXPECT_NE(held.find(said_held), std::string::npos)
            << "the README does not say \"" << said_held << "\" with LT held";
    }
    for (const char* also :
         {"A left-clicks, X right-clicks, B is Esc", "Start is Return", "A, B or Start skips it",
          "LB and RB pick the previous and next inventory tab and LT and RT the previous and "
          "next window"})
        EXPECT_NE(text.find(also), std::string::npos) << also;
}

} // namespace
} // namespace dravel
