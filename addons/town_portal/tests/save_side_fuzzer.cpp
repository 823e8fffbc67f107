// The readers of the files kept beside the saves over arbitrary text: a .portal line and a counts
// file. What either accepts writes back to a text it reads again the same.
#include "addons/region_kills/region_kills.h"
#include "addons/town_portal/town_portal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t a = 0, b = 0;
    TownPortal::Place place;
    if (TownPortal::parse_portal(text, a, b, place)) {
        uint32_t a2 = 0, b2 = 0;
        TownPortal::Place again;
        if (!TownPortal::parse_portal(TownPortal::portal_line(a, b, place), a2, b2, again) || a2 != a ||
            b2 != b || !(again == place))
            std::abort();
    }
    std::vector<RegionKills::Row> rows;
    if (RegionKills::parse(text, a, b, rows)) {
        if (rows.size() > 32) std::abort();
        std::vector<RegionKills::Row> again;
        uint32_t a2 = 0, b2 = 0;
        if (!RegionKills::parse(RegionKills::format(a, b, rows), a2, b2, again) || again != rows || a2 != a ||
            b2 != b)
            std::abort();
        // Restoring over any table never gives a count above its total.
        for (const RegionKills::Row& row : RegionKills::restore(rows, rows))
            if (row.count > row.total) std::abort();
    }
    return 0;
}
