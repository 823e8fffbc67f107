// The window system of the guest process: its window classes and windows over the host's windows,
// the one message queue fed from host input, and the handlers of user32, gdi32, imm32, version and
// the resource functions of kernel32 that answer the game's calls. One object per run; every
// handler runs on the calling guest thread while it holds the run lock, so nothing here takes a
// lock of its own.
#pragma once

#include "host/fonts/font.h"
#include "runtime/cpu/signature.h"
#include "user/core/inset_view.h"
#include "user/core/loading_backdrops.h"
#include "user/core/menu_table.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

class Control;
class GuestArguments;
class Loader;
class Memory;
class Startup;
class WindowHost;
struct HostEvent;

// Guest handle ranges: a handle of one kind is never taken for another.
inline constexpr uint32_t first_window_handle = 0xE1000001;
inline constexpr uint32_t first_icon_handle = 0xE2000001;
inline constexpr uint32_t arrow_cursor_handle = 0xE3000001;
inline constexpr uint32_t stock_object_base = 0xE4000000;
inline constexpr uint32_t black_brush_handle = stock_object_base + 4;
inline constexpr uint32_t first_class_atom = 0xC000;
inline constexpr uint32_t us_keyboard_layout = 0x04090409;
inline constexpr uint32_t default_bitmap_handle = 0xE8000000;
inline constexpr uint32_t first_bitmap_handle = 0xE8000001;
inline constexpr uint32_t no_font_handle = 0xE9000000;
inline constexpr uint32_t first_font_handle = 0xE9000001;
inline constexpr uint32_t first_dc_handle = 0xEA000001;

// Win32 error codes of the window system.
inline constexpr uint32_t error_window_invalid_handle = 1400;
inline constexpr uint32_t error_class_not_found = 1407;
inline constexpr uint32_t error_class_exists = 1410;
inline constexpr uint32_t error_window_invalid_parameter = 87;

// Window messages the window system sends or queues.
namespace wm {
inline constexpr uint32_t null = 0x00;
inline constexpr uint32_t create = 0x01;
inline constexpr uint32_t destroy = 0x02;
inline constexpr uint32_t move = 0x03;
inline constexpr uint32_t size = 0x05;
inline constexpr uint32_t activate = 0x06;
inline constexpr uint32_t setfocus = 0x07;
inline constexpr uint32_t killfocus = 0x08;
inline constexpr uint32_t paint = 0x0F;
inline constexpr uint32_t close = 0x10;
inline constexpr uint32_t quit = 0x12;
inline constexpr uint32_t showwindow = 0x18;
inline constexpr uint32_t activateapp = 0x1C;
inline constexpr uint32_t windowposchanging = 0x46;
inline constexpr uint32_t windowposchanged = 0x47;
inline constexpr uint32_t nccreate = 0x81;
inline constexpr uint32_t ncdestroy = 0x82;
inline constexpr uint32_t nccalcsize = 0x83;
inline constexpr uint32_t keydown = 0x100;
inline constexpr uint32_t keyup = 0x101;
inline constexpr uint32_t char_ = 0x102;
inline constexpr uint32_t deadchar = 0x103;
inline constexpr uint32_t syskeydown = 0x104;
inline constexpr uint32_t syskeyup = 0x105;
inline constexpr uint32_t syschar = 0x106;
inline constexpr uint32_t mousemove = 0x200;
inline constexpr uint32_t lbuttondown = 0x201;
inline constexpr uint32_t lbuttonup = 0x202;
inline constexpr uint32_t rbuttondown = 0x204;
inline constexpr uint32_t rbuttonup = 0x205;
inline constexpr uint32_t mbuttondown = 0x207;
inline constexpr uint32_t mbuttonup = 0x208;
inline constexpr uint32_t mousewheel = 0x20A;
} // namespace wm

inline constexpr uint32_t ws_popup = 0x80000000;
inline constexpr uint32_t ws_child = 0x40000000;
inline constexpr uint32_t ws_visible = 0x10000000;

// The United States layout's character of a key: false when the key gives none.
bool us_layout_translate(uint32_t virtual_key, uint32_t scan_code, const uint8_t state[256], uint16_t& out);

class Menu {
  public:
    struct WindowClass {
        uint32_t atom = 0;
        uint32_t style = 0;
        uint32_t wndproc = 0;
        uint32_t instance = 0;
        uint32_t icon = 0;
        uint32_t cursor = 0;
        uint32_t brush = 0;
        uint32_t small_icon = 0;
        uint32_t window_extra = 0;
        uint32_t menu_name = 0;
        std::vector<uint8_t> class_extra;
    };

    struct Window {
        uint32_t host_window = 0;
        uint32_t wndproc = 0;
        uint32_t style = 0;
        uint32_t ex_style = 0;
        uint32_t instance = 0;
        uint32_t parent = 0;
        uint32_t id = 0;
        uint32_t user_data = 0;
        uint32_t owner_thread = 0;
        uint32_t brush = 0;
        int32_t x = 0;
        int32_t y = 0;
        int32_t width = 0;
        int32_t height = 0;
        std::vector<uint8_t> extra;
        bool needs_paint = true;
        bool erase_pending = true;
        // destroy_window has begun on it: a procedure that destroys it again meanwhile finds it gone.
        bool destroying = false;
    };

    // A decoded icon: width * height RGBA quadruplets, rows from the top.
    struct Icon {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> pixels;
    };

    // A guest buffer that GetFileVersionInfoA filled: the ANSI copies of its strings follow the raw
    // block.
    struct VersionBuffer {
        uint32_t length = 0;
        uint32_t next = 0;
        std::map<std::string, uint32_t> strings;
    };

    // A device context: a view of guest pixel rows (Part of the GDI room).
    struct DeviceContext {
        int32_t width = 0;
        int32_t height = 0;
        int32_t pitch = 0;
        uint32_t bpp = 0;
        uint32_t pixels = 0;
        bool top_down = true;
        uint32_t font = no_font_handle;
        uint32_t bitmap = default_bitmap_handle;
        uint32_t default_bits = 0;
        bool memory_dc = false;
        uint32_t background_mode = 2;
        uint32_t text_color = 0;
        uint32_t window = 0;
        uint32_t background_color = 0xFFFFFF;
    };

    // A 24-bit DIB in a guest heap block, rows bottom-up.
    struct Bitmap {
        int32_t width = 0;
        int32_t height = 0;
        int32_t pitch = 0;
        uint32_t bpp = 24;
        uint32_t pixels = 0;
        bool top_down = false;
    };

    // A logical font the guest created: its LOGFONTA as passed and the font matched for it.
    struct FontEntry {
        uint8_t logfont[60] = {};
        std::unique_ptr<Font> font;
    };

    // A font file the guest registered, with the registrations not yet removed.
    struct FontResourceEntry {
        uint32_t references = 0;
        std::unique_ptr<FontResource> resource;
    };

    struct ResourceData {
        uint32_t address = 0;
        uint32_t size = 0;
    };

    // One queued message in the 28-byte Win32 MSG layout.
    struct Message {
        uint32_t hwnd = 0;
        uint32_t message = 0;
        uint32_t wparam = 0;
        uint32_t lparam = 0;
        uint32_t time = 0;
        int32_t x = 0;
        int32_t y = 0;
    };
    static_assert(sizeof(Message) == 28);

    Menu(Control& control, const Loader& loader, std::string profile, WindowHost* host, Startup* startup);
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // The wide menu pictures that HD mode shares with DirectDraw; the previous ones are let go.
    void menu_backdrops(std::shared_ptr<LoadingBackdrops> pictures) { backdrops = std::move(pictures); }
    // Registers the handlers: bind_input, bind_gdi, then the rows of bind itself.
    void bind();
    void bind_input();
    void bind_gdi();

    // The host window of a guest window; 0 stands for the first window.
    uint32_t native_window(uint32_t hwnd) const;
    // Runs the window's procedure on the calling thread's CPU.
    Result window_message(uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam);
    // The NUL-terminated ANSI string at a guest address, at most 32768 bytes before the NUL.
    std::string ansi(uint32_t address) const;

    // The message queue: every pending host event, or one, onto the queue as messages.
    void translate_events();
    void translate(const HostEvent& event);
    bool fetch_message(uint32_t filter, uint32_t min, uint32_t max, bool remove, Message& out);
    bool destroy_window(uint32_t hwnd);

    // Resources of the mapped images (user/resources): the data entry of a resource, 0 when none;
    // the version data of a mapped file as (size << 32) | address, 0 when none; LoadIconA's HICON.
    uint32_t resource(uint32_t module, uint32_t name, uint32_t type);
    uint64_t version(const std::string& file);
    uint32_t load_icon(uint32_t module, uint32_t name);

    // Device contexts on DirectDraw surfaces (user/gdi).
    uint32_t surface_dc(uint32_t pixels, uint32_t width, uint32_t height, uint32_t pitch);
    void release_surface_dc(uint32_t hdc);

    // One handler call, as the registered handler makes it.
    Result call(MenuApi api, const GuestArguments& args);

    bool inset_on = false;
    InsetView inset;
    Control* control;
    const Loader* loader;
    std::string profile;
    uint32_t foreground_timeout = 0;
    WindowHost* host;
    Startup* startup;
    // The wide menu pictures in HD mode (else null) and the bitmaps LoadImageA made from one.
    std::shared_ptr<LoadingBackdrops> backdrops;
    std::map<uint32_t, int32_t> backdrop_bitmaps;
    std::map<uint32_t, Bitmap> bitmaps;
    uint32_t next_bitmap = first_bitmap_handle;
    std::map<uint32_t, DeviceContext> device_contexts;
    std::map<uint32_t, uint32_t> bitmap_selections;
    uint32_t next_dc = first_dc_handle;
    std::map<uint32_t, FontEntry> fonts;
    uint32_t next_font = first_font_handle;
    std::map<std::string, FontResourceEntry> font_resources;
    // The line being drawn, kept so that its buffers serve the next one.
    TextLayout text_line;
    std::map<uint32_t, VersionBuffer> version_buffers;
    std::map<uint32_t, ResourceData> resources;
    std::map<uint32_t, Icon> icons;
    std::map<std::pair<uint32_t, std::string>, uint32_t> icon_cache;
    std::map<uint32_t, uint32_t> brushes{{black_brush_handle, 0xFF000000}};
    std::map<std::string, WindowClass> classes;
    std::map<uint32_t, Window> windows;
    uint32_t pending_foreground = 0;
    std::deque<Message> messages;
    bool quit_posted = false;
    uint32_t quit_code = 0;

  private:
    void register_row(MenuApi api);
    Memory& memory() const;
    // The calling guest thread's id and last error, in its thread block.
    uint32_t thread_id() const;
    uint32_t error(uint32_t code, uint32_t value);
    // True when the calling CPU must leave the handler: a nonlocal transfer is pending.
    static bool leaving();
    Window* find(uint32_t hwnd);
    uint32_t new_window_handle() const;
    void require_host(const char* message) const;

    // Windows and classes (user/windows).
    uint32_t register_class(const GuestArguments& args);
    uint32_t create_window(const GuestArguments& args);
    uint32_t set_window_pos(const GuestArguments& args);
    uint32_t show_window(uint32_t hwnd, uint32_t command);
    uint32_t update_window(uint32_t hwnd);
    uint32_t def_window_proc(const GuestArguments& args);
    uint32_t foreground(bool focus_only);
    uint32_t set_foreground(uint32_t hwnd);
    uint32_t set_focus(uint32_t hwnd);
    uint32_t is_iconic(uint32_t hwnd);
    uint32_t window_rect(uint32_t hwnd, uint32_t rect, bool client);
    uint32_t client_to_screen(uint32_t hwnd, uint32_t point);
    uint32_t load_cursor(const GuestArguments& args);
    uint32_t set_cursor(uint32_t cursor);
    uint32_t stock_object(uint32_t index);
    uint32_t find_window(const GuestArguments& args);

    // Device contexts, bitmaps, BitBlt and LoadImageA (user/gdi).
    DeviceContext& dc(uint32_t hdc, const char* missing);
    uint32_t create_compatible_dc(uint32_t hdc);
    uint32_t get_dc(uint32_t hwnd);
    uint32_t release_dc(uint32_t hwnd, uint32_t hdc);
    uint32_t delete_dc(uint32_t hdc);
    uint32_t select_object(uint32_t hdc, uint32_t object);
    uint32_t delete_object(uint32_t object);
    uint32_t set_dc_value(uint32_t hdc, MenuApi api, uint32_t value);
    uint32_t device_caps(uint32_t hdc, uint32_t index);
    uint32_t bit_blt(const GuestArguments& args);
    uint32_t load_image(const GuestArguments& args);

    // Fonts and text (user/gdi).
    std::u16string guest_text(uint32_t address, int32_t length, bool wide) const;
    DeviceContext& text_context(uint32_t hdc);
    void paint_run(const DeviceContext& dc, const TextRun& run, int32_t x, int32_t y);
    // The text laid out in `text_line` at (x, y), the columns from `underline_from` to `underline_to`
    // of its second-to-last row in full coverage.
    void paint_text(const DeviceContext& dc, int32_t x, int32_t y, int32_t underline_from,
                    int32_t underline_to);
    uint32_t draw_text(uint32_t hdc, std::u16string text, uint32_t rect, uint32_t format);
    std::string font_path(uint32_t name, const char* missing_startup) const;
    uint32_t add_font_resource(uint32_t name);
    uint32_t remove_font_resource(uint32_t name);
    uint32_t create_font(uint32_t logfont);
    uint32_t text_metrics(uint32_t hdc, uint32_t out);
    uint32_t text_out(const GuestArguments& args);
    uint32_t text_extent(const GuestArguments& args);
    uint32_t kerning_pairs(uint32_t hdc, uint32_t count, uint32_t pairs);

    // Resources, version information and icons (user/resources).
    uint32_t find_resource(const GuestArguments& args);
    uint32_t resource_of(uint32_t handle, bool size);
    uint32_t lock_resource(uint32_t data);
    uint32_t version_info_size(const GuestArguments& args);
    uint32_t version_info(const GuestArguments& args);
    uint32_t query_version(const GuestArguments& args);

    // System metrics, settings, the keyboard layout, the input method and wsprintfA (user/settings).
    static uint32_t read_foreground_timeout(const std::string& directory);
    uint32_t system_metric(uint32_t index);
    uint32_t system_parameters(const GuestArguments& args);
    uint32_t keyboard_layout(uint32_t thread);
    uint32_t input_context(const GuestArguments& args, bool release);
    uint32_t ime_property(uint32_t layout, uint32_t index);
    uint32_t wsprintf(uint32_t buffer, uint32_t format);

    // The message queue and input (user/queue).
    void map_position(int32_t& x, int32_t& y) const;
    void queue_message(const Message& message);
    void key_state(uint8_t state[256], bool buttons) const;
    uint32_t peek_message(const GuestArguments& args);
    uint32_t get_message(const GuestArguments& args);
    uint32_t wait_message();
    uint32_t queue_status(uint32_t flags);
    uint32_t translate_message(uint32_t msg);
    uint32_t dispatch_message(uint32_t msg);
    uint32_t post_message(const GuestArguments& args);
    uint32_t send_message(const GuestArguments& args);
    uint32_t window_long(uint32_t hwnd, int32_t index);
    uint32_t set_window_long(const GuestArguments& args);
    uint32_t cursor_pos(uint32_t point);
    uint32_t set_cursor_pos(int32_t x, int32_t y);
    uint32_t async_key_state(uint32_t key);
    uint32_t keyboard_state(uint32_t out);
    uint32_t to_ascii(const GuestArguments& args, bool unicode);
    void write_message(uint32_t address, const Message& message);
};

} // namespace dravel
