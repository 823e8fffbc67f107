// What the window emulation asks of the wide menu pictures: the loading screens that stand in for the
// game's 1024 x 768 loading bitmaps, and the request that a blit of one raises, so that the next
// present shows that picture beside the game's. The pictures themselves belong to the graphics, which
// build on the window emulation and implement this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

class LoadingBackdrops {
  public:
    virtual ~LoadingBackdrops() = default;
    // The pictures are wider than 4:3.
    virtual bool wide_pictures() const = 0;
    // The loading-screen picture of a bitmap path as the game gave it, or -1.
    virtual int loading(const std::string& path) const = 0;
    virtual bool picture_has_alpha(int index) const = 0;
    // The picture's 4:3 centre as a bottom-up 24-bit bitmap of stride bytes a row.
    virtual bool centre_bitmap(int index, uint32_t width, uint32_t height, uint32_t stride,
                               std::vector<uint8_t>& out) const = 0;
    // The next present shows the picture beside the game's.
    virtual void request_picture(int index) = 0;
};

} // namespace dravel
