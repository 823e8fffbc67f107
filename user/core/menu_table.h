// The window-system functions of user32, gdi32, imm32, version and the resource functions of
// kernel32: one row per name that Menu registers, in its registration order (Menu::bind runs
// bind_input, then bind_gdi, then its own rows). The fixture executable's imports are written from
// the same rows, so the two cannot drift apart. The header depends on nothing else, so that the
// fixture toolkit can use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dravel {

// The row index of menu_exports.
enum class MenuApi : uint32_t {
    // The message queue and input (bind_input).
    ToAscii = 0,
    ToUnicode,
    PeekMessageA,
    GetMessageA,
    WaitMessage,
    GetQueueStatus,
    TranslateMessage,
    DispatchMessageA,
    PostQuitMessage,
    PostMessageA,
    SendMessageA,
    GetWindowLongA,
    SetWindowLongA,
    DestroyWindow,
    GetCursorPos,
    SetCursorPos,
    GetAsyncKeyState,
    GetKeyboardState,
    // GDI (bind_gdi).
    AddFontResourceA,
    RemoveFontResourceA,
    DeleteDC,
    BitBlt,
    SelectObject,
    CreateCompatibleDC,
    CreateFontIndirectA,
    SetBkMode,
    DeleteObject,
    SetBkColor,
    GetTextMetricsA,
    GetDeviceCaps,
    SetTextColor,
    DrawTextA,
    DrawTextW,
    TextOutW,
    GetTextExtentPoint32W,
    GetKerningPairsW,
    GetDC,
    ReleaseDC,
    LoadImageA,
    // Windows, classes, resources and settings (bind).
    OffsetRect,
    SetRect,
    ClientToScreen,
    GetClientRect,
    GetWindowRect,
    SetWindowPos,
    SetCursor,
    UpdateWindow,
    GetForegroundWindow,
    GetFocus,
    SetForegroundWindow,
    SetFocus,
    IsIconic,
    ShowWindow,
    DefWindowProcA,
    ImmReleaseContext,
    ImmGetContext,
    ImmGetProperty,
    GetKeyboardLayout,
    CreateWindowExA,
    GetSystemMetrics,
    RegisterClassExA,
    FindWindowA,
    GetStockObject,
    LoadCursorA,
    LoadIconA,
    SystemParametersInfoA,
    FindResourceA,
    LoadResource,
    SizeofResource,
    LockResource,
    FreeResource,
    GetFileVersionInfoSizeA,
    GetFileVersionInfoA,
    VerQueryValueA,
    wsprintfA,
};

// The area of the window system that answers a row.
enum class MenuArea : uint8_t {
    keys,      // the keyboard translation, served also without a window host
    queue,     // the message queue, window longs, destruction and the cursor position
    gdi,       // device contexts, bitmaps and LoadImageA
    text,      // fonts and text
    windows,   // classes, windows, focus, rectangles, the cursor and stock objects
    resources, // resources, version information and icons
    settings,  // system metrics, settings, the keyboard layout, the input method and wsprintfA
};

// Which registration function registers a row.
enum class MenuBinder : uint8_t { input, gdi, menu };

inline constexpr uint32_t menu_result_eax = 0;
inline constexpr uint32_t menu_result_none = 4;
inline constexpr uint32_t menu_stdcall = 1;
inline constexpr uint32_t menu_cdecl = 0;

// Bit i of a mask stands for argument i: the handler reads through (in) or writes through (out) it.
struct MenuExport {
    MenuBinder binder;
    MenuArea area;
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t in_mask;
    uint32_t out_mask;
    uint32_t convention; // menu_stdcall or menu_cdecl
    uint32_t result;     // menu_result_eax or menu_result_none
    bool catalog;        // not imported: the game finds it with GetProcAddress
};

inline constexpr const char* menu_user32 = "user32.dll";
inline constexpr const char* menu_gdi32 = "gdi32.dll";
inline constexpr const char* menu_imm32 = "imm32.dll";
inline constexpr const char* menu_version = "version.dll";
inline constexpr const char* menu_kernel32 = "kernel32.dll";

inline constexpr size_t menu_export_count = 75;

namespace menu_rows {
constexpr MenuExport row(MenuBinder binder, MenuArea area, const char* dll, const char* name, uint32_t count,
                         uint32_t in = 0, uint32_t out = 0, bool catalog = false,
                         uint32_t result = menu_result_eax, uint32_t convention = menu_stdcall) {
    return {binder, area, dll, name, count, in, out, convention, result, catalog};
}
using B = MenuBinder;
using A = MenuArea;
constexpr const char* u = menu_user32;
constexpr const char* g = menu_gdi32;
} // namespace menu_rows

inline constexpr std::array<MenuExport, menu_export_count> menu_exports = [] {
    using namespace menu_rows;
    return std::array<MenuExport, menu_export_count>{{
        row(B::input, A::keys, u, "ToAscii", 5, 0x4, 0x8),
        row(B::input, A::keys, u, "ToUnicode", 6, 0x4, 0x8),
        row(B::input, A::queue, u, "PeekMessageA", 5, 0, 0x1),
        row(B::input, A::queue, u, "GetMessageA", 4, 0, 0x1),
        row(B::input, A::queue, u, "WaitMessage", 0),
        row(B::input, A::queue, u, "GetQueueStatus", 1),
        row(B::input, A::queue, u, "TranslateMessage", 1, 0x1),
        row(B::input, A::queue, u, "DispatchMessageA", 1, 0x1),
        row(B::input, A::queue, u, "PostQuitMessage", 1, 0, 0, false, menu_result_none),
        row(B::input, A::queue, u, "PostMessageA", 4),
        row(B::input, A::queue, u, "SendMessageA", 4),
        row(B::input, A::queue, u, "GetWindowLongA", 2, 0, 0, true),
        row(B::input, A::queue, u, "SetWindowLongA", 3, 0, 0, true),
        row(B::input, A::queue, u, "DestroyWindow", 1),
        row(B::input, A::queue, u, "GetCursorPos", 1, 0, 0x1),
        row(B::input, A::queue, u, "SetCursorPos", 2),
        row(B::input, A::queue, u, "GetAsyncKeyState", 1),
        row(B::input, A::queue, u, "GetKeyboardState", 1, 0, 0x1),

        row(B::gdi, A::text, g, "AddFontResourceA", 1, 0x1),
        row(B::gdi, A::text, g, "RemoveFontResourceA", 1, 0x1),
        row(B::gdi, A::gdi, g, "DeleteDC", 1),
        row(B::gdi, A::gdi, g, "BitBlt", 9),
        row(B::gdi, A::gdi, g, "SelectObject", 2),
        row(B::gdi, A::gdi, g, "CreateCompatibleDC", 1),
        row(B::gdi, A::text, g, "CreateFontIndirectA", 1, 0x1),
        row(B::gdi, A::gdi, g, "SetBkMode", 2),
        row(B::gdi, A::gdi, g, "DeleteObject", 1),
        row(B::gdi, A::gdi, g, "SetBkColor", 2),
        row(B::gdi, A::text, g, "GetTextMetricsA", 2, 0, 0x2),
        row(B::gdi, A::gdi, g, "GetDeviceCaps", 2),
        row(B::gdi, A::gdi, g, "SetTextColor", 2),
        row(B::gdi, A::text, u, "DrawTextA", 5, 0xA, 0x8),
        row(B::gdi, A::text, u, "DrawTextW", 5, 0xA, 0x8, true),
        row(B::gdi, A::text, g, "TextOutW", 5, 0x8, 0, true),
        row(B::gdi, A::text, g, "GetTextExtentPoint32W", 4, 0x2, 0x8, true),
        row(B::gdi, A::text, g, "GetKerningPairsW", 3, 0, 0x4, true),
        row(B::gdi, A::gdi, u, "GetDC", 1),
        row(B::gdi, A::gdi, u, "ReleaseDC", 2),
        row(B::gdi, A::gdi, u, "LoadImageA", 6, 0x2),

        row(B::menu, A::windows, u, "OffsetRect", 3, 0x1, 0x1),
        row(B::menu, A::windows, u, "SetRect", 5, 0, 0x1),
        row(B::menu, A::windows, u, "ClientToScreen", 2, 0x2, 0x2),
        row(B::menu, A::windows, u, "GetClientRect", 2, 0, 0x2),
        row(B::menu, A::windows, u, "GetWindowRect", 2, 0, 0x2),
        row(B::menu, A::windows, u, "SetWindowPos", 7),
        row(B::menu, A::windows, u, "SetCursor", 1),
        row(B::menu, A::windows, u, "UpdateWindow", 1),
        row(B::menu, A::windows, u, "GetForegroundWindow", 0),
        row(B::menu, A::windows, u, "GetFocus", 0),
        row(B::menu, A::windows, u, "SetForegroundWindow", 1),
        row(B::menu, A::windows, u, "SetFocus", 1),
        row(B::menu, A::windows, u, "IsIconic", 1),
        row(B::menu, A::windows, u, "ShowWindow", 2),
        row(B::menu, A::windows, u, "DefWindowProcA", 4),
        row(B::menu, A::settings, menu_imm32, "ImmReleaseContext", 2),
        row(B::menu, A::settings, menu_imm32, "ImmGetContext", 1),
        row(B::menu, A::settings, menu_imm32, "ImmGetProperty", 2),
        row(B::menu, A::settings, u, "GetKeyboardLayout", 1),
        row(B::menu, A::windows, u, "CreateWindowExA", 12, 0x806, 0x800),
        row(B::menu, A::settings, u, "GetSystemMetrics", 1),
        row(B::menu, A::windows, u, "RegisterClassExA", 1, 0x1),
        row(B::menu, A::windows, u, "FindWindowA", 2, 0x3),
        row(B::menu, A::windows, g, "GetStockObject", 1),
        row(B::menu, A::windows, u, "LoadCursorA", 2, 0x2),
        row(B::menu, A::resources, u, "LoadIconA", 2, 0x2),
        row(B::menu, A::settings, u, "SystemParametersInfoA", 4, 0x4, 0x4),
        row(B::menu, A::resources, menu_kernel32, "FindResourceA", 3, 0x6),
        row(B::menu, A::resources, menu_kernel32, "LoadResource", 2),
        row(B::menu, A::resources, menu_kernel32, "SizeofResource", 2),
        row(B::menu, A::resources, menu_kernel32, "LockResource", 1),
        row(B::menu, A::resources, menu_kernel32, "FreeResource", 1),
        row(B::menu, A::resources, menu_version, "GetFileVersionInfoSizeA", 2, 0x1, 0x2),
        row(B::menu, A::resources, menu_version, "GetFileVersionInfoA", 4, 0x1, 0x8),
        row(B::menu, A::resources, menu_version, "VerQueryValueA", 4, 0x3, 0xC),
        // The values follow the format on the stack; the handler reads them itself.
        row(B::menu, A::settings, u, "wsprintfA", 2, 0x2, 0x1, false, menu_result_eax, menu_cdecl),
    }};
}();

constexpr const MenuExport& menu_export(MenuApi api) {
    return menu_exports[size_t(api)];
}

// The rows each registration function registers add up to the whole table.
static_assert(size_t(MenuApi::wsprintfA) + 1 == menu_export_count);

} // namespace dravel
