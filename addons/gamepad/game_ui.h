// Reads what the game's interface shows from its object tree in guest memory: the kind of screen, the
// points a click can usefully hit, the open windows and the save list's scroll state, in the window's
// coordinates. It classifies objects by the names in the guest's run-time type records, reads only
// through Memory and never calls guest code.
#pragma once

#include "runtime/memory/memory.h"
#include "user/core/inset_view.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dravel {

struct UiPoint {
    float x = 0, y = 0;
};

struct UiRect {
    float left = 0, top = 0, right = 0, bottom = 0; // right and bottom exclusive
};

struct UiView {
    enum Kind : int32_t { none, message_box, game_menu, npc_dialog, menus, open_windows };
    struct Window {
        uint32_t object = 0;
        UiRect rect;
    };
    int32_t kind = none;
    uint64_t signature = 0;
    std::vector<UiPoint> stops;
    bool has_focus = false;
    UiPoint focus;
    std::vector<Window> windows;
    bool list = false;
    UiPoint list_up, list_down;
    float list_half = 0;
    bool more_above = false, more_below = false;
};

const char* ui_kind_name(int32_t kind);

class GamepadUi {
  public:
    struct Info {
        enum Kind : uint8_t {
            other,
            window,
            text,
            button,
            escape_menu,
            main_menu,
            savegame,
            character,
            busy_dialog,
            npc_dialog,
            tab_control
        };
        uint8_t kind = other;
        uint8_t checks_active = 1;
    };
    using LineHeight = std::function<int32_t(uint32_t font)>;
    static constexpr size_t max_stops = 512;

    UiView read(const Memory& memory, const LineHeight& line_height);
    Info info(const Memory& memory, uint32_t object);
    static std::string class_name(const Memory& memory, uint32_t object);
    std::string describe(const Memory& memory, uint32_t object, int depth);
    bool rect(const Memory& memory, uint32_t object, UiRect& out) const;
    UiPoint client(float x, float y) const;
    bool inventory_tab(const Memory& memory, int direction, UiPoint& point);
    static bool next(const std::vector<UiPoint>& stops, float x, float y, float dx, float dy, UiPoint& point);
    // The top-most stop; the first of equal ones within 4 pixels of height, the left-most.
    static UiPoint first_stop(const std::vector<UiPoint>& stops);

    void set_inset(bool on, const InsetView& view);

    std::function<void(const std::string&)> trace;
    bool inset_on = false;
    InsetView inset{};

  private:
    // The stops of the view being read by their whole-pixel cells, so that the test for a stop less
    // than 1 away on both axes looks at the nine cells around a point and not at every stop.
    class StopIndex {
      public:
        void reset();
        void insert(UiPoint point);
        bool near(UiPoint point) const;

      private:
        struct Slot {
            int32_t cx = 0, cy = 0;
            float x = 0, y = 0;
        };
        static constexpr size_t size = 2048; // above four times the most stops a view holds
        static size_t hash(int32_t cx, int32_t cy);
        std::vector<Slot> slots_ = std::vector<Slot>(size);
        std::vector<uint32_t> generations_ = std::vector<uint32_t>(size); // a slot is used in its read's
        uint32_t generation_ = 1;
    };

    void append(std::vector<UiPoint>& stops, UiPoint point);
    void add(const Memory& memory, uint32_t object, std::vector<UiPoint>& stops);
    void collect(const Memory& memory, uint32_t object, std::vector<UiPoint>& stops, int depth);
    void members(const Memory& memory, uint32_t object, uint32_t first, uint32_t end,
                 std::vector<UiPoint>& stops, int depth);
    void portals(const Memory& memory, uint32_t box, const LineHeight& line_height,
                 std::vector<UiPoint>& stops);
    void savegame_list(const Memory& memory, uint32_t object, UiView& view);
    bool position(const Memory& memory, uint32_t object, int64_t& x, int64_t& y) const;
    bool shown(const Memory& memory, uint32_t object) const;

    std::unordered_map<uint32_t, Info> infos_;
    uint32_t last_vtable_ = 0; // the last class looked up, which the next object most often shares
    Info last_info_;
    StopIndex index_;
    struct Parents {
        uint32_t first = 0; // 0: none kept
        int64_t x = 0, y = 0;
        bool ok = true;
        bool kept = false; // while a read runs
    };
    mutable Parents parents_; // the parent chain's offsets last summed in this read
};

} // namespace dravel
