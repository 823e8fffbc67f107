// The interactive widgets and the two layout operations of the settings page. They keep nothing between
// frames: what is selected, enabled or changed comes from the caller on every call.
#include "launcher/ui/ui.h"

namespace dravel::launcher {

namespace {

bool inside(const SDL_Rect& r, int x, int y) {
    // The right and bottom edges are outside, so two rects that share an edge are never both hit:
    // x 256 with width 10 takes 256 to 265.
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

struct ButtonColours {
    SDL_Color top, bottom, border, text;
};

// Disabled is tested first, so a disabled accent button looks the same as a disabled plain one.
ButtonColours button_colours(bool enabled, bool accent, bool hover) {
    if (!enabled) return {{40, 45, 46, 255}, {32, 36, 37, 255}, {58, 65, 66, 255}, {108, 116, 116, 255}};
    if (accent) {
        if (hover) return {{250, 216, 112, 255}, {190, 136, 38, 255}, {255, 228, 150, 255}, {34, 24, 6, 255}};
        return {{240, 200, 90, 255}, {168, 118, 28, 255}, {255, 228, 150, 255}, {34, 24, 6, 255}};
    }
    if (hover) return {{64, 77, 79, 255}, {45, 55, 57, 255}, {112, 128, 128, 255}, colours::text_bright};
    return {{50, 61, 63, 255}, {35, 43, 45, 255}, {94, 109, 110, 255}, colours::text_bright};
}

// Indexed by the number of the Section, which section_header checks against 0..3 first.
constexpr Icon section_icons[4] = {Icon::Display, Icon::Eye, Icon::Picture, Icon::Shield};

} // namespace

bool Ui::hovered(const SDL_Rect& rect, bool enabled) const {
    // The part of a widget that lies outside clip ignores the pointer. A disabled widget is never
    // hovered, and since the widgets report a click only when hovered, it cannot be clicked
    // either.
    return enabled && inside(rect, mouse_x, mouse_y) && inside(clip, mouse_x, mouse_y);
}

bool Ui::nav_item(SDL_Rect rect, std::string_view label, Icon icon, bool selected, bool enabled) {
    const bool hover = hovered(rect, enabled);
    if (selected) {
        panel(rect, 8, {46, 57, 59, 255}, {35, 43, 45, 255}, {82, 97, 99, 255}, 1);
        // Drawn after the panel so that it lies on top: a bar one unit in from the left edge and 8
        // short at both ends, so an item 40 high gets a bar 24 high.
        panel({rect.x + 1, rect.y + 8, 3, rect.h - 16}, 1, colours::accent, colours::accent, colours::accent,
              0);
    } else if (hover) {
        panel(rect, 8, {34, 42, 44, 200}, {28, 35, 37, 200}, {60, 72, 74, 200}, 1);
    }
    // Selection wins over the enabled state: a selected item keeps its bright label even when
    // disabled, though it then reports no click.
    const SDL_Color label_colour = selected           ? colours::accent_light
                                   : enabled && hover ? colours::text_bright
                                   : enabled          ? colours::text_normal
                                                      : colours::text_disabled;
    // The parameter icon hides the member function of that name, hence this->.
    this->icon(icon, rect.x + 16, rect.y + (rect.h - 18) / 2, 18, selected ? colours::accent : label_colour);
    const int height = text_texture(label, button_font).height;
    text(label, rect.x + 46, rect.y + (rect.h - height) / 2, label_colour, button_font);
    // A click on the item already selected is reported too; the caller decides whether it matters.
    return hover && clicked;
}

bool Ui::button(SDL_Rect rect, std::string_view label, bool enabled, int style, int icon_value) {
    const bool hover = hovered(rect, enabled);
    const ButtonColours c = button_colours(enabled, style == 1 || style == 2, hover);
    const bool large = style == 2;
    const int radius = large ? 10 : 7, font_class = large ? large_button_font : button_font;
    const int icon_size = large ? 20 : 16;
    panel(rect, radius, c.top, c.bottom, c.border, 1);
    // Icon, gap and label are centred as one block. With a width of 200, a 16 unit icon and a
    // label 80 wide, gap is 24 and cx lies 48 in: the label starts at 72 and ends at 152, leaving
    // 48 on the right.
    const int gap = icon_value >= 0 ? icon_size + 8 : 0;
    const TextEntry& entry = text_texture(label, font_class);
    // Copied out of the entry, which is valid only until a later miss empties the text cache.
    const int width = entry.width, height = entry.height;
    const int cx = rect.x + (rect.w - gap - width) / 2;
    if (icon_value >= 0) icon(Icon(icon_value), cx, rect.y + (rect.h - icon_size) / 2, icon_size, c.text);
    text(label, cx + gap, rect.y + (rect.h - height) / 2, c.text, font_class);
    return hover && clicked;
}

int Ui::stepper(SDL_Rect rect, std::string_view label, bool enabled, bool changed) {
    const bool hover = hovered(rect, enabled);
    // Half the height as radius rounds the ends fully.
    const int radius = rect.h / 2;
    if (hover)
        panel(rect, radius, {39, 48, 50, 255}, {30, 37, 39, 255},
              changed ? colours::accent : SDL_Color{112, 128, 128, 255}, 1);
    else
        panel(rect, radius, {26, 33, 35, 255}, {19, 24, 26, 255},
              changed ? colours::accent : SDL_Color{72, 86, 88, 255}, 1);
    const SDL_Color arrow = !enabled ? colours::text_disabled
                            : hover  ? colours::accent_light
                                     : colours::accent;
    const int arrow_y = rect.y + (rect.h - 16) / 2;
    icon(Icon::Back, rect.x + 8, arrow_y, 16, arrow);
    icon(Icon::Forward, rect.x + rect.w - 24, arrow_y, 16, arrow);
    // A choice is told by its start: a value read from Settings.cfg stays whole before the note beside it.
    const std::string_view shown = fitted(label, body_font, rect.w - 56, Keep::start);
    // The 56 units kept from the label are 28 a side: 8 of margin, 16 of arrow and 4 of space. At
    // width 200 the label gets at most 144, from 28 to 172, between arrows ending at 24 and
    // starting at 176.
    const TextEntry& entry = text_texture(shown, body_font);
    const int width = entry.width, height = entry.height;
    text(shown, rect.x + (rect.w - width) / 2, rect.y + (rect.h - height) / 2,
         !enabled  ? colours::text_disabled
         : changed ? colours::accent_light
                   : colours::text_bright,
         body_font);
    if (!(hover && clicked)) return 0;
    // The whole control is one target, not just the arrows: the left third steps back and the rest
    // forward. At width 200, offsets 0 to 65 give -1 and 66 to 199 give +1.
    return mouse_x < rect.x + rect.w / 3 ? -1 : +1;
}

void Ui::section_header(int& y, Section section) {
    y += 6;
    const int index = int(section);
    // Icon(-1) draws nothing, so a section outside the table gets no icon.
    icon(index >= 0 && index < 4 ? section_icons[index] : Icon(-1), 256, y, 18, colours::accent);
    const char* title = section_title(index);
    text(title, 282, y, colours::accent, bold_font);
    const int width = text_texture(title, bold_font).width;
    SDL_SetRenderDrawColor(renderer_, colours::rule.r, colours::rule.g, colours::rule.b, colours::rule.a);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    // Starts 12 after the title and ends at x 776 whatever the title's width: a title 100 wide
    // gives a rule from 394, 382 long.
    const SDL_Rect rule{294 + width, y + 10, 482 - width, 1};
    SDL_RenderFillRect(renderer_, &rule);
    y += 34;
}

// Takes y by value, so option_row can still place the control beside the label. The result is the
// height of the texts: with hh 34 and no note it is 56, and option_row moves on by 56 + 18 = 74.
int Ui::option_row_texts(int y, std::string_view label, std::string_view help, std::string_view note) {
    text(label, 256, y, colours::text_bright, body_font);
    const int hh = paragraph(help, 256, y + 22, 304, colours::text_normal, small_font, 17);
    if (note.empty()) return hh + 22;
    // The note starts 2 below the help text, which itself starts at 22; with hh 34 and hn 17 it
    // lies at y + 58 and the result is 75.
    const int hn = paragraph(note, 256, y + hh + 24, 304, colours::note, small_font, 17);
    return hh + hn + 24;
}

} // namespace dravel::launcher
