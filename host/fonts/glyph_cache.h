// The rendered glyphs of every font and size the process draws with, kept so that measuring and rendering
// text does not load and rasterise each glyph again on every call: one cache per process, shared by all
// Font objects of the same face and size, by the guest threads and the launcher, bounded in bytes and
// emptied by least recent use.
#pragma once

#include "host/fonts/font.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dravel {

// A glyph as FreeType rendered it: its advance in whole pixels and its coverage bitmap (width x rows,
// rows from the top) placed left and top of the pen position on the baseline.
struct CachedGlyph {
    int32_t advance = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t rows = 0;
    std::vector<uint8_t> coverage;
};

class GlyphCache {
  public:
    // The bound of the process's cache.
    static constexpr size_t default_bound = size_t(8) << 20;

    explicit GlyphCache(size_t bound);
    GlyphCache(const GlyphCache&) = delete;
    GlyphCache& operator=(const GlyphCache&) = delete;

    // The id of a face and size (font file, face index and size request): the same for every font that
    // names them, so that their glyphs are rendered once.
    uint32_t face_id(const std::string& key);

    // The cached glyph of every unit of the text into `out` (null where none is cached), in one pass
    // under the lock; the ones found become the most recently used.
    void find_all(uint32_t face, const std::u16string& text,
                  std::vector<std::shared_ptr<const CachedGlyph>>& out);
    std::shared_ptr<const CachedGlyph> find(uint32_t face, char16_t unit);
    // Keeps the glyph as the most recently used, dropping the least recently used ones past the bound.
    void insert(uint32_t face, char16_t unit, std::shared_ptr<const CachedGlyph> glyph);

    // A face's kerning pairs, once computed; null before.
    std::shared_ptr<const std::vector<KerningPair>> kerning(uint32_t face);
    void set_kerning(uint32_t face, std::shared_ptr<const std::vector<KerningPair>> pairs);

    // The bytes the glyphs take (their bitmaps and the cache's own record of each) and the bound.
    size_t bytes() const;
    size_t bound() const { return bound_; }
    size_t glyph_count() const;
    // Forgets every glyph (the faces keep their ids).
    void clear();

    // What one cached glyph counts against the bound.
    static size_t cost(const CachedGlyph& glyph);

  private:
    struct Entry {
        uint64_t key;
        std::shared_ptr<const CachedGlyph> glyph;
    };
    static uint64_t key_of(uint32_t face, char16_t unit) { return uint64_t(face) << 16 | unit; }

    const size_t bound_;
    mutable std::mutex lock_;
    std::list<Entry> recent_; // most recently used first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> entries_;
    std::unordered_map<std::string, uint32_t> faces_;
    std::vector<std::shared_ptr<const std::vector<KerningPair>>> kerning_;
    size_t bytes_ = 0;
};

// The process's cache, bounded at GlyphCache::default_bound.
GlyphCache& glyph_cache();

} // namespace dravel
