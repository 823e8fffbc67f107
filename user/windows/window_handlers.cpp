// Window classes and windows: registration, creation, placement, showing and painting, the default
// window procedure, focus and the foreground, rectangles, the cursor and stock objects. Window
// procedures may call any handler, DestroyWindow on their own window included, so every handler
// looks its record up afresh after each procedure it runs.
#include "user/core/menu.h"

#include "host/window/window_host.h"
#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <cstdio>
#include <cstring>

namespace dravel {

namespace {

// Twelve 32-bit fields, which register_class reads in one go into wc[12].
constexpr uint32_t wndclassex_size = 48;
constexpr uint32_t createstruct_size = 48;
constexpr uint32_t windowpos_size = 28;
constexpr uint32_t swp_showwindow = 0x0040;
constexpr uint32_t swp_nosize_client = 0x0800; // SWP_NOCLIENTSIZE
constexpr uint32_t swp_nomove_client = 0x1000; // SWP_NOCLIENTMOVE
constexpr uint32_t ws_caption_frame = 0x00C40000;
// Applies separately to class and window extra bytes; exactly 0x10000 still passes.
constexpr uint32_t extra_limit = 0x10000;

// The mask keeps a negative x from sign-extending over y: (-1, 2) packs to 0x0002FFFF.
uint32_t packed_position(int32_t x, int32_t y) {
    return (uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF);
}

// Width goes in unmasked, so it must be nonnegative and below 0x10000 or it would alter the height
// half. 640 by 480 packs to 0x01E00280.
uint32_t packed_size(int32_t width, int32_t height) {
    return (uint32_t(height) << 16) | uint32_t(width);
}

// A guest heap block freed on every way out.
class GuestBlock {
  public:
    GuestBlock(Heap& heap, uint32_t size) : heap_(heap), address_(heap.allocate_small(size)) {}
    ~GuestBlock() { release(); }
    // A copy would hold the same address and free it a second time.
    GuestBlock(const GuestBlock&) = delete;
    GuestBlock& operator=(const GuestBlock&) = delete;
    uint32_t address() const { return address_; }
    // Zeroing the address makes a second call harmless, so create_window can release early and
    // still let the destructor run.
    void release() {
        if (address_) heap_.free(address_);
        address_ = 0;
    }

  private:
    Heap& heap_;
    uint32_t address_;
};

} // namespace

// Counts up from the base by the number of live windows. With three windows, dropping the first
// leaves a count of 2; base+2 is still taken, so the result is base+3. The number is not reserved
// until create_window inserts the record.
uint32_t Menu::new_window_handle() const {
    uint32_t hwnd = first_window_handle + uint32_t(windows.size());
    // After a window other than the newest went, that number may still be in use.
    while (windows.count(hwnd))
        ++hwnd;
    return hwnd;
}

// Validates everything before inserting, so a failed registration leaves classes unchanged. A
// wrong size or a duplicate name comes back to the guest as an error with result 0, while input
// this code does not support raises GuestFault.
uint32_t Menu::register_class(const GuestArguments& args) {
    uint32_t wc[12];
    memory().read(args.pointer(0), wc, wndclassex_size);
    if (wc[0] != wndclassex_size) return error(error_window_invalid_parameter, 0);
    const uint32_t class_extra = wc[3], window_extra = wc[4];
    if (class_extra > extra_limit || window_extra > extra_limit)
        throw GuestFault("unqualified class extra-byte extent");
    const std::string name = ansi(wc[10]);
    if (classes.count(name)) return error(error_class_exists, 0);
    // Derived from the count, so atoms stay unique only as long as entries are not removed from
    // classes.
    const uint32_t atom = first_class_atom + uint32_t(classes.size());
    const uint32_t icon = wc[6], cursor = wc[7], brush = wc[8], small_icon = wc[11];
    // Zero means none for each of the four. Any other handle must already be known, because
    // create_window and def_window_proc later look up icons and brushes with at(), which throws on
    // a missing key.
    const bool drawing_ok =
        (icon == 0 || icons.count(icon)) && (small_icon == 0 || icons.count(small_icon)) &&
        (cursor == 0 || cursor == arrow_cursor_handle) && (brush == 0 || brushes.count(brush));
    if (!drawing_ok) throw GuestFault("invalid window-class drawing object");
    // Only the first byte of the procedure is tested, enough to reject a null or data pointer here
    // instead of at the first message.
    memory().check(wc[2], 1, page_execute);
    WindowClass record;
    record.atom = atom;
    record.style = wc[1];
    record.wndproc = wc[2];
    record.instance = wc[5];
    record.icon = icon;
    record.cursor = cursor;
    record.brush = brush;
    record.small_icon = small_icon;
    record.window_extra = window_extra;
    record.menu_name = wc[9];
    record.class_extra.assign(class_extra, 0);
    classes.emplace(name, std::move(record));
    std::fprintf(stderr,
                 "REGISTER_CLASS name=%s atom=%x wndproc=%x class_extra=%zu window_extra=%u menu=%x\n",
                 name.c_str(), atom, wc[2], size_t(class_extra), window_extra, wc[9]);
    return atom;
}

// Sends nccreate, nccalcsize, create, size, move and, for a visible style, showwindow, in that
// order. Each procedure may destroy the window, so stop() is tested after every one before the
// next step. The result is the new handle, or 0 if creation ends early.
uint32_t Menu::create_window(const GuestArguments& args) {
    require_host("window creation requires SDL host");
    const uint32_t ex_style = args.u32(0), class_argument = args.u32(1), title = args.u32(2);
    const uint32_t style = args.u32(3);
    const int32_t x = args.i32(4), y = args.i32(5), width = args.i32(6), height = args.i32(7);
    const uint32_t parent = args.u32(8), menu = args.u32(9), instance = args.u32(10),
                   parameter = args.u32(11);

    // Values above 0xFFFF are guest pointers to a class name, smaller ones are atoms. The pointer
    // found here refers into classes and is used only before the first message runs guest code.
    const WindowClass* window_class = nullptr;
    if (class_argument > 0xFFFF) {
        auto it = classes.find(ansi(class_argument));
        if (it != classes.end()) window_class = &it->second;
    } else {
        for (const auto& [name, record] : classes)
            if (record.atom == class_argument) window_class = &record;
    }
    if (!window_class) return error(error_class_not_found, 0);
    if (parent != 0 || menu != 0 || (style & ws_child))
        throw GuestFault("unqualified child window or supplied menu");
    // A menu name without a menu resource is ignored.
    if (window_class->menu_name != 0 && resource(window_class->instance, window_class->menu_name, 4) != 0)
        throw GuestFault("unimplemented class menu resource");
    // Both are signed, so a value with the top bit set counts as negative and faults as well.
    if (width <= 0 || height <= 0) throw GuestFault("unqualified window dimensions");

    // The class icon becomes the host window's; without one the host uses the application's.
    static const Icon no_icon;
    const Icon& icon = window_class->icon ? icons.at(window_class->icon) : no_icon;
    const std::string title_text = title ? ansi(title) : std::string();
    const uint32_t host_window = host->create_window(title_text, x, y, width, height, (style & ws_popup) != 0,
                                                     icon.pixels, int32_t(icon.width), int32_t(icon.height));
    const uint32_t hwnd = new_window_handle();
    Window record;
    record.host_window = host_window;
    // Procedure and brush are copied from the class, so later handlers need only the window
    // record.
    record.wndproc = window_class->wndproc;
    record.brush = window_class->brush;
    record.extra.assign(window_class->window_extra, 0);
    record.style = style;
    record.ex_style = ex_style;
    record.instance = instance;
    record.x = x;
    record.y = y;
    record.width = width;
    record.height = height;
    // foreground and set_focus use this to limit their search to the calling thread's windows.
    record.owner_thread = thread_id();
    // The record must be in place before nccreate goes out, since the procedure may pass hwnd
    // straight to def_window_proc, which rejects unknown handles.
    windows.emplace(hwnd, std::move(record));

    Heap& heap = *control->heap;
    // The structure lives in guest memory because the procedure receives its address as lparam.
    GuestBlock cs(heap, createstruct_size);
    // The structure holds the call's arguments in exactly reversed order: fields[0] is argument 11
    // and fields[11] is argument 0. Title and class are passed on as the guest gave them, pointer
    // or atom.
    const uint32_t fields[12] = {parameter,   instance,    menu,  parent, uint32_t(height), uint32_t(width),
                                 uint32_t(y), uint32_t(x), style, title,  class_argument,   ex_style};
    memory().write(cs.address(), fields, createstruct_size);
    // After each procedure: a pending nonlocal transfer leaves the record as it is; a record the
    // procedure destroyed ends the creation as a failure with nothing more sent to it.
    auto stop = [&]() -> bool { return leaving() || !find(hwnd); };
    // With a transfer pending the result is a plain 0 and no error is reported; a destroyed window
    // reports an invalid handle.
    auto result_of_stop = [&]() -> uint32_t { return leaving() ? 0 : error(error_window_invalid_handle, 0); };

    const uint32_t r = uint32_t(window_message(hwnd, wm::nccreate, 0, cs.address()).value);
    if (stop()) return result_of_stop();
    bool go_on = false;
    // A zero answer to nccreate skips nccalcsize and create and falls through to the undo below.
    if (r != 0) {
        {
            // The inner scope frees the rectangle before create is sent.
            GuestBlock rect(heap, 16);
            // Left, top, right, bottom. The sums are done unsigned because signed overflow is
            // undefined; x 100 with width 640 gives right 740.
            const int32_t v[4] = {x, y, int32_t(uint32_t(x) + uint32_t(width)),
                                  int32_t(uint32_t(y) + uint32_t(height))};
            memory().write(rect.address(), v, 16);
            window_message(hwnd, wm::nccalcsize, 0, rect.address());
        }
        if (stop()) return result_of_stop();
        const uint32_t r2 = uint32_t(window_message(hwnd, wm::create, 0, cs.address()).value);
        if (stop()) return result_of_stop();
        // Only -1 from create refuses the window; 0 and other values let it go on.
        go_on = r2 != 0xFFFFFFFF;
    }
    // No later message refers to the structure, so it is freed before size and move run more guest
    // code.
    cs.release();
    if (!go_on) {
        // The undo for a refused creation. The stop() test above has just confirmed that the
        // record still exists, and no destroy message is sent.
        host->destroy_window(host_window);
        windows.erase(hwnd);
        return 0;
    }
    window_message(hwnd, wm::size, 0, packed_size(width, height));
    if (stop()) return result_of_stop();
    window_message(hwnd, wm::move, 0, packed_position(x, y));
    if (stop()) return result_of_stop();
    // The host window appears last, after the procedure has seen its size, position and showwindow
    // and has kept the window alive.
    if (style & ws_visible) {
        window_message(hwnd, wm::showwindow, 1, 0);
        if (stop()) return result_of_stop();
        host->show_window(host_window, true);
    }
    return hwnd;
}

// Sends windowposchanging, then nccalcsize if the size differs, applies the result to host and
// record, and ends with windowposchanged. Argument 1 must be zero and the flags exactly
// swp_showwindow.
uint32_t Menu::set_window_pos(const GuestArguments& args) {
    const uint32_t hwnd = args.u32(0);
    Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    if (args.u32(1) != 0 || args.u32(6) != swp_showwindow || !host)
        throw GuestFault("unqualified window positioning flags");
    // 28 bytes of WINDOWPOS followed by 52 bytes of nccalcsize parameters.
    GuestBlock block(*control->heap, 80);
    const uint32_t wp = block.address();
    const uint32_t pos[7] = {hwnd, 0, args.u32(2), args.u32(3), args.u32(4), args.u32(5), swp_showwindow};
    memory().write(wp, pos, windowpos_size);
    // Also refreshes the window pointer, which a procedure may have made stale. When leaving() is
    // true the lookup is skipped, so the caller must return without touching window.
    auto stop = [&]() -> bool { return leaving() || !(window = find(hwnd)); };
    auto result_of_stop = [&]() -> uint32_t { return leaving() ? 0 : error(error_window_invalid_handle, 0); };

    window_message(hwnd, wm::windowposchanging, 0, wp);
    if (stop()) return result_of_stop();
    uint32_t back[7];
    // The procedure may change position and size, and those values are used from here on. Handle,
    // second field and flags must come back unchanged.
    memory().read(wp, back, windowpos_size);
    if (back[0] != hwnd || back[1] != 0 || back[6] != swp_showwindow)
        throw GuestFault("unqualified WINDOWPOS callback mutation");
    const int32_t x = int32_t(back[2]), y = int32_t(back[3]), cx = int32_t(back[4]), cy = int32_t(back[5]);
    if (cx <= 0 || cy <= 0) throw GuestFault("unqualified nonpositive window size");
    // Compared with the record as it stands after the message, so a nested move or resize made by
    // the procedure is taken into account.
    const bool moved = x != window->x || y != window->y;
    const bool resized = cx != window->width || cy != window->height;
    if (resized) {
        const int32_t now[4] = {x, y, int32_t(uint32_t(x) + uint32_t(cx)),
                                int32_t(uint32_t(y) + uint32_t(cy))};
        const int32_t before[4] = {window->x, window->y,
                                   int32_t(uint32_t(window->x) + uint32_t(window->width)),
                                   int32_t(uint32_t(window->y) + uint32_t(window->height))};
        // Three rectangles of four words plus the WINDOWPOS address make 13 words, or 52 bytes.
        // They are the new window, the old window and the old client area; the last two are equal
        // because the client area fills the whole window.
        uint32_t params[13];
        std::memcpy(params, now, 16);
        std::memcpy(params + 4, before, 16);
        std::memcpy(params + 8, before, 16);
        params[12] = wp;
        memory().write(wp + windowpos_size, params, 52);
        const uint32_t r = uint32_t(window_message(hwnd, wm::nccalcsize, 1, wp + windowpos_size).value);
        if (stop()) return result_of_stop();
        if (r != 0) throw GuestFault("unqualified nonclient valid-rectangle flags");
        // The first rectangle is the procedure's answer for the client area. It must equal the
        // proposed window, so a procedure cannot reserve a border.
        int32_t first[4];
        memory().read(wp + windowpos_size, first, 16);
        if (std::memcmp(first, now, 16) != 0) throw GuestFault("unqualified custom client rectangle");
    }
    // Host and record change before windowposchanged, because the default procedure takes the move
    // and size values from the record.
    host->position_window(window->host_window, x, y, cx, cy);
    window->x = x;
    window->y = y;
    window->width = cx;
    window->height = cy;
    window->style |= ws_visible;
    // A move alone does not ask for repainting. Both flags are needed for the default paint to
    // fill the background.
    if (resized) window->needs_paint = window->erase_pending = true;
    const uint32_t flags =
        swp_showwindow | (moved ? 0 : swp_nomove_client) | (resized ? 0 : swp_nosize_client);
    // Offset 24 is the seventh word, the flags. Growing a window from 640x480 to 800x600 in place
    // stores 0x1040: shown, not moved, size changed.
    memory().store32(wp + 24, flags);
    window_message(hwnd, wm::windowposchanged, 0, wp);
    if (stop()) return result_of_stop();
    return 1;
}

// Returns the earlier visibility, 1 or 0, not success; an unknown handle also gives 0.
uint32_t Menu::show_window(uint32_t hwnd, uint32_t command) {
    Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    bool shown;
    if (command == 0)
        shown = false;
    else if (command == 1 || command == 5 || command == 10)
        shown = true;
    else
        throw GuestFault("unqualified window show mode");
    const uint32_t previous = (window->style & ws_visible) ? 1 : 0;
    // Set before the message, so a nested show_window with the same command finds no change and
    // does not send showwindow again.
    window->style = shown ? window->style | ws_visible : window->style & ~ws_visible;
    if (previous != uint32_t(shown)) {
        window_message(hwnd, wm::showwindow, shown ? 1 : 0, 0);
        if (leaving() || !(window = find(hwnd))) return previous;
    }
    require_host("window creation requires SDL host");
    // Called even when the visibility did not change, which keeps the host in step with the
    // record.
    host->show_window(window->host_window, shown);
    return previous;
}

// Runs the paint procedure at once if painting is due. The flag is cleared afterwards here too, so
// a procedure that never calls def_window_proc does not stay marked.
uint32_t Menu::update_window(uint32_t hwnd) {
    Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    if (window->needs_paint) {
        window_message(hwnd, wm::paint, 0, 0);
        if (leaving() || !(window = find(hwnd))) return 0;
        window->needs_paint = false;
    }
    return 1;
}

// The fallback for messages a guest procedure passes on. It can send further messages itself, so
// window is looked up again before being used after one.
uint32_t Menu::def_window_proc(const GuestArguments& args) {
    const uint32_t hwnd = args.u32(0), message = args.u32(1), wparam = args.u32(2), lparam = args.u32(3);
    Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    switch (message) {
    // These need no default action; listing them keeps them from faulting in the default case.
    case wm::null:
    case wm::create:
    case wm::destroy:
    case wm::move:
    case wm::size:
    case wm::activate:
    case wm::setfocus:
    case wm::killfocus:
    case wm::showwindow:
    case wm::activateapp:
    case wm::ncdestroy:
    case wm::keydown:
    case wm::keyup:
    case wm::char_:
    case wm::syskeydown:
    case wm::syskeyup:
    case wm::syschar:
    case wm::mousemove:
    case wm::lbuttondown:
    case wm::lbuttonup:
    case wm::rbuttondown:
    case wm::rbuttonup:
    case wm::mbuttondown:
    case wm::mbuttonup:
    case wm::mousewheel:
        return 0;
    case wm::paint:
        // Fills only when a paint and an erase are both due and the class supplied a brush. The
        // flags are cleared in any case.
        if (window->needs_paint && window->erase_pending && window->brush != 0) {
            require_host("window creation requires SDL host");
            host->erase_window(window->host_window, brushes.at(window->brush));
        }
        window->needs_paint = window->erase_pending = false;
        return 0;
    case wm::close:
        // The record may be gone after this call, so window must not be used past it.
        destroy_window(hwnd);
        return 0;
    case wm::windowposchanging:
        memory().check(lparam, windowpos_size, page_read | page_write);
        // Accepts only popup windows with none of the caption or frame bits, for which no size
        // limits are applied.
        if ((window->style & (ws_popup | ws_caption_frame)) != ws_popup)
            throw GuestFault("unqualified default window-position constraint");
        return 0;
    case wm::windowposchanged: {
        uint32_t pos[7];
        memory().read(lparam, pos, windowpos_size);
        // An absent "no move" bit means the window moved. Flags of 0x1040 skip this message and
        // send only size.
        if (!(pos[6] & swp_nomove_client)) {
            window_message(hwnd, wm::move, 0, packed_position(window->x, window->y));
            if (leaving() || !(window = find(hwnd))) return 0;
        }
        if (!(pos[6] & swp_nosize_client))
            window_message(hwnd, wm::size, 0, packed_size(window->width, window->height));
        return 0;
    }
    // A nonzero answer lets create_window continue; 0 would make it undo the window.
    case wm::nccreate:
        memory().check(lparam, createstruct_size, page_read);
        return 1;
    // Leaving the rectangle untouched makes the client area equal the window, and set_window_pos
    // requires both that and the 0 result. With wparam 1 the block is 52 bytes, otherwise a single
    // 16-byte rectangle.
    case wm::nccalcsize:
        if (wparam > 1 || (window->style & ws_caption_frame))
            throw GuestFault("unqualified nonclient sizing");
        memory().check(lparam, wparam == 1 ? 52 : 16, page_write);
        return 0;
    default:
        if (message >= 0x8000 && message <= 0xBFFF) return 0;
        throw GuestFault("unimplemented default window message " + std::to_string(message));
    }
}

// A window the host reports as focused wins; otherwise the last request still waiting for focus is
// the answer. With focus_only, both are limited to the calling thread's windows.
uint32_t Menu::foreground(bool focus_only) {
    const uint32_t caller = focus_only ? thread_id() : 0;
    for (const auto& [hwnd, window] : windows) {
        if (focus_only && window.owner_thread != caller) continue;
        if (host && host->window_state(window.host_window).focused) {
            // Real focus has arrived, so the waiting request is dropped, even though this is
            // otherwise a query.
            pending_foreground = 0;
            return hwnd;
        }
    }
    if (pending_foreground == 0) return 0;
    // The waiting window may have been destroyed since the request, so it is looked up before its
    // handle is returned.
    const Window* pending = find(pending_foreground);
    if (!pending || (focus_only && pending->owner_thread != caller)) return 0;
    return pending_foreground;
}

uint32_t Menu::set_foreground(uint32_t hwnd) {
    const Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    require_host("SetForegroundWindow requires the SDL host");
    host->raise_window(window->host_window);
    // The host may not report focus right after the raise. Remembering the handle lets foreground
    // name this window in the meantime.
    if (!host->window_state(window->host_window).focused) pending_foreground = hwnd;
    return 1;
}

// Returns the window that had focus before. If the calling thread already has a focused window,
// its handle is returned and nothing is raised.
uint32_t Menu::set_focus(uint32_t hwnd) {
    require_host("SetFocus requires the SDL host");
    const uint32_t caller = thread_id();
    uint32_t previous = 0;
    for (const auto& [handle, window] : windows)
        if (window.owner_thread == caller && host->window_state(window.host_window).focused)
            previous = handle;
    // Tested before the lookup, so 0 acts as a query and not as an invalid handle.
    if (hwnd == 0) return previous;
    const Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    if (previous != 0) return previous;
    // A request still waiting counts as the earlier focus. If A was asked for and the host has not
    // focused it yet, asking for B returns A and leaves B waiting.
    previous = pending_foreground;
    host->raise_window(window->host_window);
    if (!host->window_state(window->host_window).focused) pending_foreground = hwnd;
    return previous;
}

uint32_t Menu::is_iconic(uint32_t hwnd) {
    const Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    require_host("window creation requires SDL host");
    return host->window_state(window->host_window).minimized ? 1 : 0;
}

// Uses the host's current state, not the position stored in the record. A 640x480 window at (100,
// 50) gives 100, 50, 740, 530, or 0, 0, 640, 480 for the client area.
uint32_t Menu::window_rect(uint32_t hwnd, uint32_t rect, bool client) {
    const Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    require_host("window creation requires SDL host");
    const WindowState state = host->window_state(window->host_window);
    const int32_t v[4] = {client ? 0 : state.x, client ? 0 : state.y,
                          client ? state.width : int32_t(uint32_t(state.x) + uint32_t(state.width)),
                          client ? state.height : int32_t(uint32_t(state.y) + uint32_t(state.height))};
    memory().write(rect, v, 16);
    return 1;
}

uint32_t Menu::client_to_screen(uint32_t hwnd, uint32_t point) {
    const Window* window = find(hwnd);
    if (!window) return error(error_window_invalid_handle, 0);
    require_host("window creation requires SDL host");
    const WindowState state = host->window_state(window->host_window);
    uint32_t p[2];
    // Both rights are checked up front because the point is rewritten in place.
    memory().check(point, 8, page_read | page_write);
    memory().read(point, p, 8);
    // Unsigned addition also handles negative coordinates: -5 in a window at 100 becomes 95. The
    // window's origin serves as the client origin, as there is no border.
    p[0] += uint32_t(state.x);
    p[1] += uint32_t(state.y);
    memory().write(point, p, 8);
    return 1;
}

uint32_t Menu::load_cursor(const GuestArguments& args) {
    if (args.u32(0) != 0 || args.u32(1) != 0x7F00) throw GuestFault("unqualified cursor resource");
    require_host("cursor creation requires SDL host");
    host->load_arrow_cursor();
    // The fixed handle is the one nonzero cursor that register_class accepts.
    return arrow_cursor_handle;
}

uint32_t Menu::set_cursor(uint32_t cursor) {
    if (cursor != 0) throw GuestFault("unqualified non-null cursor selection");
    require_host("SetCursor requires the SDL host");
    // The host's answer decides the previous cursor reported: the arrow handle if true, 0 if not.
    return host->hide_cursor() ? arrow_cursor_handle : 0;
}

uint32_t Menu::stock_object(uint32_t index) {
    // The brush must already be in brushes, so the handle returned will pass the check in
    // register_class.
    if (index != 4 || !brushes.count(black_brush_handle)) throw GuestFault("unqualified stock GDI object");
    return black_brush_handle;
}

// Answers only for a class name given by pointer, with no title. A name not registered here yields
// 0 with error code 0; a registered one faults instead of searching the windows.
uint32_t Menu::find_window(const GuestArguments& args) {
    if (args.u32(0) < 0x10000 || args.u32(1) != 0) throw GuestFault("unqualified FindWindowA query");
    if (classes.count(ansi(args.u32(0)))) throw GuestFault("FindWindowA on a registered class");
    return error(0, 0);
}

} // namespace dravel
