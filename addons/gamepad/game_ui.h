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
    // The stops of the view being read by cells two pixels wide, so that the test for a stop less than 1
    // away on both axes looks at the few cells around a point and not at every stop. The cells fold onto
    // a flat grid of buckets (a stretch of the picture 256 pixels square); each bucket chains the stops
    // whose cells fold onto it, and a bit for each bucket says whether its chain is used in this read.
    class StopIndex {
      public:
        StopIndex();
        void reset();
        void insert(UiPoint point);
        // Inserts the point unless a stop lies less than 1 away from it on both axes; says whether it did.
        bool insert_unless_near(UiPoint point);

      private:
        struct Entry {
            float x = 0, y = 0;
            uint32_t next = 0; // the bucket's next entry, 0: none (entries count from 1)
        };
        static constexpr uint32_t side = 128; // buckets a row; a power of two
        static constexpr size_t buckets = size_t(side) * side;
        void insert(UiPoint point, int32_t cx, int32_t cy);
        static size_t bucket(int32_t cx, int32_t cy) {
            return (uint32_t(cx) & (side - 1)) | (uint32_t(cy) & (side - 1)) * side;
        }
        std::vector<Entry> entries_;
        std::vector<uint32_t> heads_ = std::vector<uint32_t>(buckets); // read only where the bit is set
        std::vector<uint64_t> used_ = std::vector<uint64_t>(buckets / 64);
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
