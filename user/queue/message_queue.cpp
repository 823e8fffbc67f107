// The guest message queue: host input turned into window messages, the message loop's handlers,
// window longs, window destruction, the cursor position and the keyboard state, and the United
// States layout behind TranslateMessage, ToAscii and ToUnicode. GetMessageA and WaitMessage sleep
// without the run lock until the scheduler's change counter moves.
#include "user/core/menu.h"

#include "host/input/host_event.h"
#include "host/window/window_host.h"
#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace dravel {

namespace {

// Host events become guest messages in one shared queue, which the handlers below look through,
// wait on, add to and dispatch from. A fetch first drains the host's events through translate,
// then scans the queue in order for a message that fits the calling thread, the window and the
// range; quit is a flag beside the queue, looked at after it. Characters arrive both as host text
// and from key messages put through the United States layout, split so that printable ones are not
// queued twice. Mouse positions pass through the inset mapping on the way in, and set_cursor_pos
// applies its inverse on the way out.
constexpr uint32_t vk_shift = 0x10, vk_control = 0x11, vk_menu = 0x12, vk_capital = 0x14;
constexpr uint32_t vk_numlock = 0x90;

// Windows-1252 bytes 0x80 to 0x9F by code point.
constexpr uint16_t cp1252_high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The cast keeps the low 32 bits, so the stamp wraps to 0 after about 49.7 days: two stamps
// compare by their unsigned difference, not by size.
uint32_t steady_milliseconds() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The Windows-1252 form of UTF-8 text; characters outside it are left out.
std::string windows_1252(const std::string& text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = bytes[i];
        uint32_t code = 0;
        size_t follow = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            code = lead & 0x07;
            follow = 3;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            follow = 2;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            code = lead & 0x1F;
            follow = 1;
        } else {
            ++i; // a stray continuation byte, or 0xF8 to 0xFF
            continue;
        }
        // The last following byte, at i + follow, must lie inside the text: C3 A9 has 0 + 1 < 2
        // and is whole, a lone C3 at the end is not.
        bool whole = i + follow < n;
        for (size_t k = 1; whole && k <= follow; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                whole = false;
            else
                code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (!whole) {
            ++i; // only the lead byte is skipped
            continue;
        }
        i += follow + 1;
        // Below 0x80 and from 0xA0 to 0xFF the code point is its own byte: C3 A9 gives 3 << 6 |
        // 0x29 = 0xE9. Others are looked up in the table: E2 82 AC gives 0x20AC, found at index 0
        // and written as 0x80. A code point that is not in the table adds nothing.
        if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
            out += char(code);
            continue;
        }
        for (uint32_t k = 0; k < 32; ++k)
            if (cp1252_high[k] == code) {
                out += char(0x80 + k);
                break;
            }
    }
    return out;
}

} // namespace

// Gives the one character of a key, or false with `out` untouched when it has none. In `state`,
// the high bit of a byte means held and the low bit means toggled on, so Shift is read from 0x80
// and Caps Lock from 1.
bool us_layout_translate(uint32_t vk, uint32_t scan, const uint8_t state[256], uint16_t& out) {
    auto down = [&](uint32_t key) { return (state[key & 0xFF] & 0x80) != 0; };
    const bool shift = down(vk_shift) || down(0xA0) || down(0xA1);
    const bool ctrl = down(vk_control) || down(0xA2) || down(0xA3);
    const bool alt = down(vk_menu) || down(0xA4) || down(0xA5);
    const bool caps = state[vk_capital] & 1;
    const bool numlock = state[vk_numlock] & 1;
    // Bit 15 of the scan code marks a key release, which has no character. Alt alone gives none
    // either, while Alt with Ctrl goes on and is treated as Ctrl.
    if ((scan & 0x8000) || (alt && !ctrl)) return false;
    auto give = [&](uint32_t c) {
        out = uint16_t(c);
        return true;
    };
    // A key of punctuation: plain, shifted and, when not 0, its control character.
    auto punctuation = [&](char plain, char shifted, uint32_t control) {
        // With no control character the key falls back to its plain or shifted one, so Ctrl with
        // the semicolon key still gives a semicolon.
        if (ctrl && control) return give(control);
        return give(uint8_t(shift ? shifted : plain));
    };
    // A key of the number pad: its character with Num Lock on, none when shifted; Ctrl gives it as
    // plain, with or without Shift.
    auto keypad = [&](uint32_t c) {
        if (!numlock || (shift && !ctrl)) return false;
        return give(c);
    };
    switch (vk) {
    case 0x08:
        return give(ctrl ? 127 : 8);
    case 0x09:
    case 0x1B:
    case 0x20:
        return give(vk);
    case 0x0D:
        return give(ctrl ? 10 : 13);
    // These four keys give their character whatever Num Lock and Shift say, unlike the point and
    // the digits that go through keypad.
    case 0x6A:
        return give('*');
    case 0x6B:
        return give('+');
    case 0x6D:
        return give('-');
    case 0x6F:
        return give('/');
    case 0x6E:
        return keypad('.');
    case 0xBA:
        return punctuation(';', ':', 0);
    case 0xBB:
        return punctuation('=', '+', 0);
    case 0xBC:
        return punctuation(',', '<', 0);
    case 0xBD:
        // Control character 31 needs Shift as well: Ctrl alone passes 0 here and gives the plain
        // hyphen.
        return punctuation('-', '_', shift ? 31 : 0);
    case 0xBE:
        return punctuation('.', '>', 0);
    case 0xBF:
        return punctuation('/', '?', 0);
    case 0xC0:
        return punctuation('`', '~', 0);
    case 0xDB:
        // For the bracket and backslash keys the control character is the low five bits of the
        // plain one: 0x5B gives 0x1B, which is 27.
        return punctuation('[', '{', 27);
    case 0xDC:
        return punctuation('\\', '|', 28);
    case 0xDD:
        return punctuation(']', '}', 29);
    case 0xDE:
        return punctuation('\'', '"', 0);
    default:
        break;
    }
    if (vk >= '0' && vk <= '9') {
        // Of the digits only 6 has a control character, and only with Shift; the other digits
        // ignore Ctrl.
        if (ctrl && shift && vk == '6') return give(30);
        // The string is indexed by the digit itself, so it starts with the shifted 0: Shift with 2
        // picks index 2, the at sign.
        return give(uint8_t(shift ? ")!@#$%^&*("[vk - '0'] : char(vk)));
    }
    if (vk >= 'A' && vk <= 'Z') {
        // Ctrl is tested before the case of the letter, so Shift and Caps Lock do not matter: C
        // gives 67 - 65 + 1 = 3.
        if (ctrl) return give(vk - 'A' + 1);
        // Shift and Caps Lock cancel each other: a capital comes out when exactly one of them is
        // on.
        return give(shift != caps ? vk : vk - 'A' + 'a');
    }
    if (vk >= 0x60 && vk <= 0x69) return keypad('0' + (vk - 0x60));
    return false;
}

// Turns a position in the host window into one in the game's source picture, in place; without an
// inset, or with an empty one, it stays as it is. Points outside the inset land on the nearest
// edge of the source. With source_x 0, source_width 640, and an inset at x 100 that is 1280 wide,
// x = 741 gives 640 * 641 / 1280 = 320.
void Menu::map_position(int32_t& x, int32_t& y) const {
    if (!inset_on || inset.width <= 0 || inset.height <= 0) return;
    const int64_t sw = inset.source_width, sh = inset.source_height;
    // Rounds down for negative values too, where plain division rounds towards zero: -1 over 2
    // gives -((1 + 1) / 2) = -1. The divisor must be positive, which the early return ensures.
    auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    x = int32_t(inset.source_x + std::clamp<int64_t>(floor_div(sw * (int64_t(x) - inset.x), inset.width), 0,
                                                     std::max<int64_t>(sw - 1, 0)));
    y = int32_t(std::clamp<int64_t>(floor_div(sh * (int64_t(y) - inset.y), inset.height), 0,
                                    std::max<int64_t>(sh - 1, 0)));
}

// Only appends. A thread asleep in get_message is not woken by this, so post_message reports the
// change to the scheduler itself.
void Menu::queue_message(const Message& message) {
    messages.push_back(message);
}

void Menu::translate_events() {
    if (!host) return;
    HostEvent event;
    while (host->take_event(event))
        translate(event);
}

void Menu::translate(const HostEvent& event) {
    // The guest window of the event: its own, else for input the mouse window's, else the first.
    uint32_t hwnd = 0;
    for (const auto& [handle, window] : windows)
        if (window.host_window == event.window) hwnd = handle;
    // The range test rests on the numbering of the host's event kinds: a kind placed between
    // mouse_move and text counts as input here. Input may fall back to another window below, while
    // other kinds need their own.
    const bool input = (event.kind >= host_event::mouse_move && event.kind <= host_event::text) ||
                       event.kind == host_event::wheel;
    InputState state;
    // Focus loss and the wheel take the pointer's position from this state, not from the event.
    if (input || event.kind == host_event::focus_lost) state = host->input_state();
    if (hwnd == 0 && input) {
        for (const auto& [handle, window] : windows)
            if (window.host_window == state.window) hwnd = handle;
        if (hwnd == 0 && !windows.empty()) hwnd = windows.begin()->first;
    }
    // What still has no guest window is dropped: an event that is not input and names an unknown
    // host window, or anything while no window exists.
    if (hwnd == 0) return;
    Message m{hwnd, 0, 0, 0, event.time, event.x, event.y};
    // The left and right bits stay in place and the middle bit moves from 4 to 0x10, where the
    // guest's mouse messages carry it: buttons 5 gives 0x11.
    const uint32_t mk = (event.buttons & 3) | ((event.buttons & 4) << 2);
    auto mapped = [&](int32_t x, int32_t y) {
        map_position(x, y);
        m.x = x;
        m.y = y;
        // The mask keeps the sign bits of a negative x out of y's half: x = -1, y = 2 packs to
        // 0x0002FFFF.
        m.lparam = (uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF);
    };
    auto push = [&](uint32_t message) {
        m.message = message;
        queue_message(m);
    };
    switch (event.kind) {
    case host_event::exposed: {
        // The window is marked even when a paint message is already queued; the search below only
        // avoids adding a second one.
        windows.at(hwnd).needs_paint = true;
        for (const Message& queued : messages)
            if (queued.hwnd == hwnd && queued.message == wm::paint) return;
        push(wm::paint);
        return;
    }
    case host_event::focus_gained:
        m.wparam = 1;
        push(wm::activate);
        // The same record is pushed again, so the activation's wparam has to be cleared before the
        // focus message.
        m.wparam = 0;
        push(wm::setfocus);
        return;
    case host_event::focus_lost: {
        // The releases are mapped as every other mouse message is, so that with the inset on a
        // button held across a switch of focus is released where the game saw it.
        const std::pair<uint32_t, uint32_t> buttons[] = {{mouse_left_bit, wm::lbuttonup},
                                                         {mouse_right_bit, wm::rbuttonup},
                                                         {mouse_middle_bit, wm::mbuttonup}};
        for (auto [bit, message] : buttons) {
            if (!(event.buttons & bit)) continue;
            mapped(state.x, state.y);
            m.wparam = 0;
            push(message);
        }
        // The releases left the pointer's mapped position in the shared record; it is reset so
        // that the activation and focus messages do not carry it.
        m.lparam = 0;
        m.x = event.x;
        m.y = event.y;
        push(wm::activate);
        push(wm::killfocus);
        return;
    }
    case host_event::close:
        push(wm::close);
        return;
    case host_event::mouse_move: {
        mapped(event.x, event.y);
        m.wparam = mk;
        m.message = wm::mousemove;
        // A move still waiting for this window is overwritten where it stands, so fast motion does
        // not pile up. The newest position therefore keeps the older move's place, ahead of
        // anything queued since.
        for (Message& queued : messages)
            if (queued.hwnd == hwnd && queued.message == wm::mousemove) {
                queued = m;
                return;
            }
        queue_message(m);
        return;
    }
    case host_event::button_down:
    case host_event::button_up: {
        uint32_t message;
        if (event.code == 1)
            message = wm::lbuttondown;
        else if (event.code == 3)
            message = wm::rbuttondown;
        else if (event.code == 2)
            message = wm::mbuttondown;
        else
            return;
        mapped(event.x, event.y);
        m.wparam = mk;
        // Each release message is numbered one above its press, as with 0x201 and 0x202 for the
        // left button.
        push(event.kind == host_event::button_up ? message + 1 : message);
        return;
    }
    case host_event::key_down:
        m.wparam = uint32_t(event.code);
        // The low word is a repeat count of 1. Bit 30 says the key was already down, set when the
        // host event's y is not 0; a release also sets bit 31.
        m.lparam = event.y != 0 ? 0x40000001 : 1;
        push(uint32_t(event.code) == vk_menu ? wm::syskeydown : wm::keydown);
        return;
    case host_event::key_up:
        m.wparam = uint32_t(event.code);
        m.lparam = 0xC0000001;
        push(uint32_t(event.code) == vk_menu ? wm::syskeyup : wm::keyup);
        return;
    case host_event::text:
        m.lparam = 1;
        for (char c : windows_1252(event.text)) {
            // Going through uint8_t stops sign extension: byte 0xE9 becomes 0xE9 and not
            // 0xFFFFFFE9.
            m.wparam = uint8_t(c);
            push(wm::char_);
        }
        return;
    case host_event::wheel:
        mapped(state.x, state.y);
        // Each wheel step counts 120 in the signed high word: y = -1 gives 0xFF880000.
        m.wparam = uint32_t(event.y * 120) << 16;
        push(wm::mousewheel);
        return;
    default:
        return;
    }
}

// Finds the first queued message for the calling thread that fits the window filter and the range;
// 0 for both ends of the range accepts every number. `out` is written only when the result is
// true, and the queue keeps the message unless `remove` is set.
bool Menu::fetch_message(uint32_t filter, uint32_t min, uint32_t max, bool remove, Message& out) {
    translate_events();
    // The common look of a game's frame: nothing queued, nothing to find.
    if (messages.empty() && !quit_posted) return false;
    const uint32_t caller = thread_id();
    for (auto it = messages.begin(); it != messages.end();) {
        const Window* window = find(it->hwnd);
        // Messages whose window is gone are dropped as the scan meets them, even when the caller
        // only looks.
        if (!window) {
            it = messages.erase(it);
            continue;
        }
        const bool matches = window->owner_thread == caller && (filter == 0 || filter == it->hwnd) &&
                             ((min == 0 && max == 0) || (min <= it->message && it->message <= max));
        if (matches) {
            out = *it;
            if (remove) messages.erase(it);
            return true;
        }
        ++it;
    }
    const bool quit_in_range = (min == 0 && max == 0) || (min <= wm::quit && wm::quit <= max);
    // Quit belongs to no window, so a window filter hides it, and it waits until no queued message
    // matches. Its flag survives a look without removal, so the next call sees it again.
    if (filter == 0 && quit_posted && quit_in_range) {
        out = Message{0, wm::quit, quit_code, 0, steady_milliseconds(), 0, 0};
        if (remove) quit_posted = false;
        return true;
    }
    return false;
}

// The record is copied byte for byte, and translate_message and dispatch_message read it back the
// same way, so its field order and sizes must stay those the guest uses.
void Menu::write_message(uint32_t address, const Message& message) {
    memory().write(address, &message, sizeof message);
}

uint32_t Menu::peek_message(const GuestArguments& args) {
    const uint32_t hwnd = args.u32(1);
    if (hwnd != 0 && !find(hwnd)) return error(error_window_invalid_handle, 0);
    Message message;
    // Bit 0 of the last argument asks for removal; the other bits are not looked at.
    if (!fetch_message(hwnd, args.u32(2), args.u32(3), args.u32(4) & 1, message)) return 0;
    write_message(args.pointer(0), message);
    return 1;
}

uint32_t Menu::get_message(const GuestArguments& args) {
    const uint32_t hwnd = args.u32(1), min = args.u32(2), max = args.u32(3);
    Message message;
    bool found = false, bad_window = false, stopped = false;
    // The condition is tried again whenever the scheduler wakes the thread. The fetch comes first,
    // so a message found wins over a stopped host. The window is checked on each try, since it can
    // be destroyed during the sleep. The outcome is only noted in the flags and acted on once the
    // wait is over.
    control->shared().scheduler.wait(
        [&] {
            if ((found = fetch_message(hwnd, min, max, true, message))) return true;
            if (hwnd != 0 && !find(hwnd)) return bad_window = true;
            if (!host->running()) return stopped = true;
            return false;
        },
        true, {});
    if (stopped) throw HostStopped();
    // The guest gets -1 for a bad window, distinct from the 0 that ends its loop on quit.
    if (bad_window) return error(error_window_invalid_handle, 0xFFFFFFFF);
    write_message(args.pointer(0), message);
    return message.message == wm::quit ? 0 : 1;
}

uint32_t Menu::wait_message() {
    Message message;
    control->shared().scheduler.wait(
        [&] { return fetch_message(0, 0, 0, false, message) || !host->running(); }, true, {});
    if (!host->running()) throw HostStopped();
    return 1;
}

// Sums up the kinds of messages queued for the calling thread, without removing any. A pending
// quit counts as a posted message, 0x08, as does any message the other tests do not place.
uint32_t Menu::queue_status(uint32_t flags) {
    translate_events();
    const uint32_t caller = thread_id();
    uint32_t status = quit_posted ? 0x08 : 0;
    for (const Message& m : messages) {
        const Window* window = find(m.hwnd);
        if (!window || window->owner_thread != caller) continue;
        if (m.message >= 0x100 && m.message <= 0x109)
            status |= 0x01;
        else if (m.message == wm::mousemove)
            status |= 0x02;
        else if (m.message >= 0x201 && m.message <= 0x209)
            status |= 0x04;
        else if (m.message == wm::paint)
            status |= 0x20;
        else
            status |= 0x08;
    }
    const uint32_t s = status & flags;
    // The same bits fill both halves: a key and a paint message queued, with both asked for, give
    // 0x00210021.
    return s | (s << 16);
}

void Menu::key_state(uint8_t state[256], bool buttons) const {
    const InputState input = host->input_state();
    for (uint32_t v = 0; v < 256; ++v)
        state[v] = input.key_held(int32_t(v)) ? 0x80 : 0;
    if (!buttons) return;
    // Mouse buttons sit at their virtual key codes 1, 2 and 4. They are read from the button mask
    // and written after the loop, so a held button overrides what the key lookup gave.
    if (input.buttons & mouse_left_bit) state[1] = 0x80;
    if (input.buttons & mouse_right_bit) state[2] = 0x80;
    if (input.buttons & mouse_middle_bit) state[4] = 0x80;
}

uint32_t Menu::translate_message(uint32_t msg) {
    Message message;
    memory().read(msg, &message, sizeof message);
    if (message.message != wm::keydown) return 0;
    uint8_t state[256];
    key_state(state, false);
    uint16_t c = 0;
    // The scan code is bits 16 to 23 of lparam; the mask keeps the release flag out.
    if (!us_layout_translate(message.wparam, (message.lparam >> 16) & 0xFF, state, c)) return 0;
    // Printable characters come from the host's text events, so queuing them here would type them
    // twice; only control characters are added. Ctrl+C queues 3, while A queues nothing and still
    // returns 1. The front of the queue puts the character ahead of messages already waiting, such
    // as the key's release.
    if (c < 32 || c == 127)
        messages.push_front(Message{message.hwnd, wm::char_, c, message.lparam, steady_milliseconds(), 0, 0});
    return 1;
}

uint32_t Menu::dispatch_message(uint32_t msg) {
    Message message;
    memory().read(msg, &message, sizeof message);
    if (message.hwnd == 0) throw GuestFault("unqualified thread message dispatch");
    return uint32_t(window_message(message.hwnd, message.message, message.wparam, message.lparam).value);
}

uint32_t Menu::post_message(const GuestArguments& args) {
    if (!find(args.u32(0))) throw GuestFault("unqualified PostMessage target");
    queue_message(Message{args.u32(0), args.u32(1), args.u32(2), args.u32(3), steady_milliseconds(), 0, 0});
    // Must follow the queuing: it makes sleeping threads try their fetch again, and they have to
    // find the message by then.
    control->shared().scheduler.changed();
    return 1;
}

uint32_t Menu::send_message(const GuestArguments& args) {
    const Window* window = find(args.u32(0));
    if (!window) throw GuestFault("unqualified SendMessage target");
    // The procedure runs at once on the calling thread, past the queue, so that thread has to own
    // the window.
    if (window->owner_thread != thread_id()) throw GuestFault("unqualified cross-thread SendMessage");
    return uint32_t(window_message(args.u32(0), args.u32(1), args.u32(2), args.u32(3)).value);
}

namespace {

// The record field of a window-long index, or null for the extra bytes and unknown indices.
uint32_t* long_slot(Menu::Window& window, int32_t index) {
    switch (index) {
    case -4:
        return &window.wndproc;
    case -6:
        return &window.instance;
    case -8:
        return &window.parent;
    case -12:
        return &window.id;
    case -16:
        return &window.style;
    case -20:
        return &window.ex_style;
    case -21:
        return &window.user_data;
    default:
        return nullptr;
    }
}

// The byte offset of an extra-bytes index; faults for any index that is neither.
uint32_t extra_offset(const Menu::Window& window, int32_t index) {
    // The whole 4-byte value must fit: with 8 extra bytes, 0 and 4 pass, while 8 would end at 12
    // and faults.
    if (index >= 0 && index % 4 == 0 && uint64_t(index) + 4 <= window.extra.size()) return uint32_t(index);
    throw GuestFault("unqualified window-long index " + std::to_string(index));
}

} // namespace

uint32_t Menu::window_long(uint32_t hwnd, int32_t index) {
    Window* window = find(hwnd);
    if (!window) throw GuestFault("unqualified window-long target");
    if (uint32_t* slot = long_slot(*window, index)) return *slot;
    uint32_t value;
    std::memcpy(&value, window->extra.data() + extra_offset(*window, index), 4);
    return value;
}

uint32_t Menu::set_window_long(const GuestArguments& args) {
    const int32_t index = args.i32(1);
    const uint32_t value = args.u32(2);
    Window* window = find(args.u32(0));
    if (!window) throw GuestFault("unqualified window-long target");
    if (uint32_t* slot = long_slot(*window, index)) {
        // Only the window procedure and the user data can be changed. The other fields, such as
        // the style at -16, can be read through window_long but fault here.
        if (index != -4 && index != -21)
            throw GuestFault("unqualified window-long mutation " + std::to_string(index));
        return std::exchange(*slot, value);
    }
    uint8_t* at = window->extra.data() + extra_offset(*window, index);
    uint32_t previous;
    std::memcpy(&previous, at, 4);
    std::memcpy(at, &value, 4);
    return previous;
}

// Returns false only for an unknown window. The checks for children and for the owning thread come
// before any change, so a fault there leaves the window as it was.
bool Menu::destroy_window(uint32_t hwnd) {
    Window* window = find(hwnd);
    if (!window || window->destroying) return window != nullptr;
    for (const auto& [handle, other] : windows)
        if (other.parent == hwnd) throw GuestFault("unqualified destruction of a window with children");
    if (window->owner_thread != thread_id()) throw GuestFault("unqualified cross-thread window destruction");
    // Set before the procedure runs: if the procedure destroys the same window again, that call
    // returns true at once instead of sending the messages a second time.
    window->destroying = true;
    // A procedure that destroyed its window meanwhile has done the rest.
    window_message(hwnd, wm::destroy, 0, 0);
    if (!find(hwnd)) return true;
    window_message(hwnd, wm::ncdestroy, 0, 0);
    // Looked up again because the procedure has run guest code since, and the old pointer may no
    // longer be valid.
    window = find(hwnd);
    if (!window) return true;
    // The record goes last, since it holds the host window's handle. The queue is cleared of the
    // window's messages so that none outlives it.
    if (host) host->destroy_window(window->host_window);
    std::erase_if(messages, [hwnd](const Message& m) { return m.hwnd == hwnd; });
    windows.erase(hwnd);
    return true;
}

// Inside a host window the pointer is mapped to the game's coordinates and then moved by the
// window's origin; elsewhere the host's global position is used unmapped.
uint32_t Menu::cursor_pos(uint32_t point) {
    const InputState input = host->input_state();
    int32_t p[2];
    if (input.window != 0) {
        int32_t x = input.x, y = input.y;
        map_position(x, y);
        const WindowState state = host->window_state(input.window);
        // Added as unsigned values, so an extreme origin wraps instead of overflowing a signed
        // sum.
        p[0] = int32_t(uint32_t(x) + uint32_t(state.x));
        p[1] = int32_t(uint32_t(y) + uint32_t(state.y));
    } else {
        const ScreenPoint global = host->global_mouse();
        p[0] = global.x;
        p[1] = global.y;
    }
    memory().write(point, p, 8);
    return 1;
}

uint32_t Menu::set_cursor_pos(int32_t x, int32_t y) {
    if (inset_on) {
        // Mapped over the window the move will go to, which the user may have closed meanwhile.
        WindowState state;
        host->cursor_window(state);
        int64_t rx = int64_t(x) - state.x, ry = int64_t(y) - state.y;
        if (inset.width > 0 && inset.height > 0) {
            auto ceil_div = [](int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); };
            // At least 1, so that an empty source cannot cause a division by zero.
            const int64_t sw = std::max(inset.source_width, 1), sh = std::max(inset.source_height, 1);
            // Rounding up undoes the rounding down in map_position when the inset is no smaller
            // than the source. For source_x 0, source_width 640 and an inset at 0 that is 1000
            // wide, x = 1 goes to ceil(1000 / 640) = 2, which maps back to 1280 / 1000 = 1;
            // rounding down would give 1, which maps back to 0.
            rx = inset.x + ceil_div(int64_t(inset.width) * (rx - inset.source_x), sw);
            ry = inset.y + ceil_div(int64_t(inset.height) * ry, sh);
        }
        x = int32_t(rx + state.x);
        y = int32_t(ry + state.y);
    }
    host->set_cursor_pos(x, y);
    return 1;
}

uint32_t Menu::async_key_state(uint32_t key) {
    const InputState input = host->input_state();
    bool down;
    if (key == 1)
        down = input.buttons & mouse_left_bit;
    else if (key == 2)
        down = input.buttons & mouse_right_bit;
    else if (key == 4)
        down = input.buttons & mouse_middle_bit;
    else
        down = key < 256 && input.key_held(int32_t(key));
    // Bit 15 of the 16-bit result means held; a key code of 256 or more reads as up.
    return down ? 0x8000 : 0;
}

uint32_t Menu::keyboard_state(uint32_t out) {
    uint8_t state[256];
    key_state(state, true);
    memory().write(out, state, 256);
    return 1;
}

uint32_t Menu::to_ascii(const GuestArguments& args, bool unicode) {
    uint8_t state[256];
    memory().read(args.pointer(2), state, 256);
    uint16_t c = 0;
    // The fifth argument is the buffer's size for the Unicode call only, so the other form does
    // not test it.
    if (unicode && args.i32(4) <= 0) return 0;
    if (!us_layout_translate(args.u32(0), args.u32(1), state, c)) return 0;
    const uint16_t written = unicode ? c : uint16_t(c & 0xFF);
    // Two bytes are written in both forms. The result 1 is the number of characters; when the key
    // has none, the buffer stays untouched.
    memory().write(args.pointer(3), &written, 2);
    return 1;
}

} // namespace dravel
