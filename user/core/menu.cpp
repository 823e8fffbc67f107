/*
 * Connects the window-system functions that the guest imports to the handlers of Menu. The bind
 * functions walk the export table, and register_row gives each chosen row a host handler. When the
 * guest calls, that handler wraps the arguments and enters call, which picks the method by its
 * MenuApi value and hands back a 32-bit answer. Control goes the other way in window_message,
 * which runs a guest window procedure. The registered handlers hold a bare pointer to the Menu, so
 * it must outlive the last guest call.
 */
#include "user/core/menu.h"

#include "host/fonts/font.h"
#include "host/window/window_host.h"
#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <string>
#include <utility>

namespace dravel {

namespace {

constexpr uint32_t ansi_limit = 0x8000;

Signature signature_of(const MenuExport& row) {
    return Signature::of_masks(Convention(row.convention), ReturnChannel(row.result), row.argument_count,
                               row.in_mask, row.out_mask);
}

// The areas whose handlers exist; the rows of the others stay unregistered.
bool served(MenuArea area) {
    // There is no default label, so a compiler can warn when a new area is added and not listed
    // here.
    switch (area) {
    case MenuArea::keys:
    case MenuArea::queue:
    case MenuArea::windows:
    case MenuArea::settings:
    case MenuArea::resources:
    case MenuArea::gdi:
    case MenuArea::text:
        return true;
    }
    return false;
}

} // namespace

// The timeout is read from the member profile, since profile_ has been moved from by then. This
// relies on profile being declared before foreground_timeout in the class. The host may be null,
// and nothing is registered until one of the bind functions runs.
Menu::Menu(Control& control_, const Loader& loader_, std::string profile_, WindowHost* host_,
           Startup* startup_)
    : control(&control_), loader(&loader_), profile(std::move(profile_)),
      foreground_timeout(read_foreground_timeout(profile)), host(host_), startup(startup_) {}

Menu::~Menu() {
    // The notifier points at the scheduler, and the host may live longer than this object, so it
    // is taken off first.
    if (host) host->set_event_notifier({});
    // The guest blocks of the bitmaps and of the memory DCs' default bits; the host's windows stay.
    for (const auto& [handle, bitmap] : bitmaps)
        control->heap->free(bitmap.pixels);
    // A context owns default_bits and nothing else. Its pixels may lie in a DirectDraw surface, so
    // they are not freed here, and 0 means there is no block to free.
    for (const auto& [handle, context] : device_contexts)
        if (context.default_bits) control->heap->free(context.default_bits);
}

// Resolves the row to a token and ties the handler to it. The handler keeps only the MenuApi
// value, and every function comes back through the same call method.
void Menu::register_row(MenuApi api) {
    const MenuExport& row = menu_export(api);
    const uint32_t token = loader->resolve(row.dll, row.name);
    control->host(
        token, signature_of(row),
        [this, api](Control&, const std::vector<uint64_t>& args) { return call(api, GuestArguments(args)); },
        std::string(row.dll) + "!" + row.name);
}

void Menu::bind_input() {
    // The index serves as the MenuApi value, so the rows of menu_exports must stand in the order
    // of the enumerators.
    for (size_t i = 0; i < menu_export_count; ++i) {
        const MenuExport& row = menu_exports[i];
        if (row.binder != MenuBinder::input) continue;
        // Without a window host only the keyboard translation is served.
        if (row.area != MenuArea::keys && !host) continue;
        register_row(MenuApi(i));
    }
    if (host) {
        // The notifier captures the scheduler and not this object. It reports a change on a host
        // event just as PostQuitMessage does, so that a guest thread waiting for messages can look
        // again.
        Scheduler* scheduler = &control->shared().scheduler;
        host->set_event_notifier([scheduler] { scheduler->changed(); });
    }
}

// Unlike bind_input this does not ask for a window host, so its rows are registered without one
// too.
void Menu::bind_gdi() {
    for (size_t i = 0; i < menu_export_count; ++i)
        if (menu_exports[i].binder == MenuBinder::gdi && served(menu_exports[i].area))
            register_row(MenuApi(i));
}

// Each row names one binder, so the three passes never register the same row twice.
void Menu::bind() {
    bind_input();
    bind_gdi();
    for (size_t i = 0; i < menu_export_count; ++i)
        if (menu_exports[i].binder == MenuBinder::menu && served(menu_exports[i].area))
            register_row(MenuApi(i));
}

Memory& Menu::memory() const {
    return *control->memory;
}

uint32_t Menu::thread_id() const {
    // The active control belongs to the calling thread, while the member control is the one the
    // Menu was built with. Reading through the member could give another thread's block.
    return memory().load32(active_control().thread().teb() + teb_thread_id);
}

// Returns the value it is given, so a handler can fail in one expression:
// error(error_window_invalid_handle, 0) stores 1400 as the last error and answers 0.
uint32_t Menu::error(uint32_t code, uint32_t value) {
    memory().store32(active_control().thread().teb() + teb_last_error, code);
    return value;
}

// A guest procedure run through window_message can leave such a transfer behind, so a handler
// should ask this after the call and before it goes on.
bool Menu::leaving() {
    return active_control().pending_transfer() != 0;
}

// Null when the handle is unknown. The pointer stays good while other windows come and go, but not
// once this window is erased from the map.
Menu::Window* Menu::find(uint32_t hwnd) {
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : &it->second;
}

// Turns a missing host into a guest fault with the caller's message, before the null pointer is
// used.
void Menu::require_host(const char* message) const {
    if (!host) throw GuestFault(message);
}

uint32_t Menu::native_window(uint32_t hwnd) const {
    // The map is sorted by handle, so this is the lowest handle still present. With no windows at
    // all, 0 falls through to the lookup and faults.
    if (hwnd == 0 && !windows.empty()) return windows.begin()->second.host_window;
    auto it = windows.find(hwnd);
    if (it == windows.end()) throw GuestFault("unknown DirectDraw guest window");
    return it->second.host_window;
}

Result Menu::window_message(uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
    auto it = windows.find(hwnd);
    if (it == windows.end()) throw GuestFault("message for unknown guest window");
    static const Signature procedure = Signature::of(Convention::stdcall, ReturnChannel::eax, 4);
    // The procedure may create or destroy windows, this one included, so the iterator must not be
    // used after the call.
    const Result result =
        active_control().invoke(it->second.wndproc, procedure, {hwnd, message, wparam, lparam});
    // Only the low 32 bits are the procedure's answer, since it returns in eax.
    return Result{uint32_t(result.value), 0, 0};
}

std::string Menu::ansi(uint32_t address) const {
    const Memory& guest = memory();
    std::string text;
    // The bound is inclusive: a string of 32768 bytes still finds its NUL at index 32768, and one
    // byte more ends in the fault below.
    for (uint32_t i = 0; i <= ansi_limit; ++i) {
        // Checked byte by byte, so a string that ends on the last byte of a page never touches the
        // page after it.
        guest.check(address + i, 1, page_read);
        const char c = char(*guest.host(address + i));
        if (c == 0) return text;
        text += c;
    }
    throw GuestFault("unterminated menu ANSI string");
}

Result Menu::call(MenuApi api, const GuestArguments& args) {
    using A = MenuApi;
    // The answer stays 0 for a function that sets none, such as PostQuitMessage.
    uint32_t r = 0;
    switch (api) {
    case A::ToAscii:
        r = to_ascii(args, false);
        break;
    case A::ToUnicode:
        r = to_ascii(args, true);
        break;
    case A::PeekMessageA:
        r = peek_message(args);
        break;
    case A::GetMessageA:
        r = get_message(args);
        break;
    case A::WaitMessage:
        r = wait_message();
        break;
    case A::GetQueueStatus:
        r = queue_status(args.u32(0));
        break;
    case A::TranslateMessage:
        r = translate_message(args.pointer(0));
        break;
    case A::DispatchMessageA:
        r = dispatch_message(args.pointer(0));
        break;
    case A::PostQuitMessage:
        // Quit is a flag and a code beside the message queue, not a queued message. Two calls
        // leave one quit, with the later code.
        quit_posted = true;
        quit_code = args.u32(0);
        control->shared().scheduler.changed();
        break;
    case A::PostMessageA:
        r = post_message(args);
        break;
    case A::SendMessageA:
        r = send_message(args);
        break;
    case A::GetWindowLongA:
        r = window_long(args.u32(0), args.i32(1));
        break;
    case A::SetWindowLongA:
        r = set_window_long(args);
        break;
    case A::DestroyWindow:
        // An unknown handle and a failed destroy look the same to the guest: 0, with last error
        // 1400.
        r = destroy_window(args.u32(0)) ? 1 : error(error_window_invalid_handle, 0);
        break;
    case A::GetCursorPos:
        r = cursor_pos(args.pointer(0));
        break;
    case A::SetCursorPos:
        r = set_cursor_pos(args.i32(0), args.i32(1));
        break;
    case A::GetAsyncKeyState:
        r = async_key_state(args.u32(0));
        break;
    case A::GetKeyboardState:
        r = keyboard_state(args.pointer(0));
        break;
    case A::OffsetRect: {
        const uint32_t rect = args.pointer(0);
        int32_t v[4];
        // Read and write access are both checked up front, as the rectangle is changed in place.
        memory().check(rect, 16, page_read | page_write);
        memory().read(rect, v, 16);
        // Adding as unsigned wraps where signed addition would be undefined on overflow. An offset
        // of -20 arrives as 0xFFFFFFEC and turns left 10 and right 110 into -10 and 90. Elements 0
        // and 2 are the horizontal edges, 1 and 3 the vertical ones.
        v[0] = int32_t(uint32_t(v[0]) + args.u32(1));
        v[2] = int32_t(uint32_t(v[2]) + args.u32(1));
        v[1] = int32_t(uint32_t(v[1]) + args.u32(2));
        v[3] = int32_t(uint32_t(v[3]) + args.u32(2));
        memory().write(rect, v, 16);
        r = 1;
        break;
    }
    case A::SetRect: {
        const uint32_t v[4] = {args.u32(1), args.u32(2), args.u32(3), args.u32(4)};
        memory().write(args.pointer(0), v, 16);
        r = 1;
        break;
    }
    case A::ClientToScreen:
        r = client_to_screen(args.u32(0), args.pointer(1));
        break;
    case A::GetClientRect:
        // One method serves both rectangle calls; the flag picks the client area or the whole
        // window.
        r = window_rect(args.u32(0), args.pointer(1), true);
        break;
    case A::GetWindowRect:
        r = window_rect(args.u32(0), args.pointer(1), false);
        break;
    case A::SetWindowPos:
        r = set_window_pos(args);
        break;
    case A::SetCursor:
        r = set_cursor(args.u32(0));
        break;
    case A::UpdateWindow:
        r = update_window(args.u32(0));
        break;
    case A::GetForegroundWindow:
        r = foreground(false);
        break;
    case A::GetFocus:
        r = foreground(true);
        break;
    case A::SetForegroundWindow:
        r = set_foreground(args.u32(0));
        break;
    case A::SetFocus:
        r = set_focus(args.u32(0));
        break;
    case A::IsIconic:
        r = is_iconic(args.u32(0));
        break;
    case A::ShowWindow:
        r = show_window(args.u32(0), args.u32(1));
        break;
    case A::DefWindowProcA:
        r = def_window_proc(args);
        break;
    case A::CreateWindowExA:
        r = create_window(args);
        break;
    case A::RegisterClassExA:
        r = register_class(args);
        break;
    case A::FindWindowA:
        r = find_window(args);
        break;
    case A::GetStockObject:
        r = stock_object(args.u32(0));
        break;
    case A::LoadCursorA:
        r = load_cursor(args);
        break;
    case A::DeleteDC:
        r = delete_dc(args.u32(0));
        break;
    case A::BitBlt:
        r = bit_blt(args);
        break;
    case A::SelectObject:
        r = select_object(args.u32(0), args.u32(1));
        break;
    case A::CreateCompatibleDC:
        r = create_compatible_dc(args.u32(0));
        break;
    case A::SetBkMode:
    case A::SetBkColor:
    case A::SetTextColor:
        // The three setters share a method, which is told by the api value which field of the
        // context to set.
        r = set_dc_value(args.u32(0), api, args.u32(1));
        break;
    case A::DeleteObject:
        r = delete_object(args.u32(0));
        break;
    case A::GetDeviceCaps:
        r = device_caps(args.u32(0), args.u32(1));
        break;
    case A::GetDC:
        r = get_dc(args.u32(0));
        break;
    case A::ReleaseDC:
        r = release_dc(args.u32(0), args.u32(1));
        break;
    case A::LoadImageA:
        r = load_image(args);
        break;
    case A::AddFontResourceA:
        r = add_font_resource(args.u32(0));
        break;
    case A::RemoveFontResourceA:
        r = remove_font_resource(args.u32(0));
        break;
    case A::CreateFontIndirectA:
        r = create_font(args.u32(0));
        break;
    case A::GetTextMetricsA:
        r = text_metrics(args.u32(0), args.u32(1));
        break;
    case A::DrawTextA:
    case A::DrawTextW:
        // Both forms become UTF-16 first, so draw_text handles one kind of text. The length is
        // read as signed because -1 stands for a NUL-terminated string in Win32.
        r = draw_text(args.u32(0), guest_text(args.u32(1), args.i32(2), api == A::DrawTextW), args.u32(3),
                      args.u32(4));
        break;
    case A::TextOutW:
        r = text_out(args);
        break;
    case A::GetTextExtentPoint32W:
        r = text_extent(args);
        break;
    case A::GetKerningPairsW:
        r = kerning_pairs(args.u32(0), args.u32(1), args.u32(2));
        break;
    case A::FindResourceA:
        r = find_resource(args);
        break;
    case A::LoadResource:
        // The resource handle is the second argument; the module in the first is not used. The
        // flag chooses between the data and its size.
        r = resource_of(args.u32(1), false);
        break;
    case A::SizeofResource:
        r = resource_of(args.u32(1), true);
        break;
    case A::LockResource:
        r = lock_resource(args.u32(0));
        break;
    case A::FreeResource:
        // Resource data lies in the mapped images, so there is nothing to release, and 0 is this
        // function's answer for success.
        r = 0;
        break;
    case A::GetFileVersionInfoSizeA:
        r = version_info_size(args);
        break;
    case A::GetFileVersionInfoA:
        r = version_info(args);
        break;
    case A::VerQueryValueA:
        r = query_version(args);
        break;
    case A::LoadIconA:
        r = load_icon(args.u32(0), args.u32(1));
        break;
    case A::GetSystemMetrics:
        r = system_metric(args.u32(0));
        break;
    case A::SystemParametersInfoA:
        r = system_parameters(args);
        break;
    case A::GetKeyboardLayout:
        r = keyboard_layout(args.u32(0));
        break;
    case A::ImmGetContext:
        r = input_context(args, false);
        break;
    case A::ImmReleaseContext:
        r = input_context(args, true);
        break;
    case A::ImmGetProperty:
        r = ime_property(args.u32(0), args.u32(1));
        break;
    case A::wsprintfA:
        // The function takes a variable number of arguments, and only the two fixed ones are
        // passed on here.
        r = wsprintf(args.pointer(0), args.pointer(1));
        break;
    default:
        // Every row of the table has its case above, so a value here names no row: it is told by its
        // number, without reading past the table.
        throw GuestFault("unimplemented window-system function " + std::to_string(uint32_t(api)));
    }
    return Result{r, 0, 0};
}

} // namespace dravel
