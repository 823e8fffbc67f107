/*
 * Holds rendered glyphs in a list ordered by use, with a hash map from face and character unit to
 * the list node. A hit moves its node to the front; an insertion goes in at the front and then
 * drops nodes from the back until the byte count fits the bound. Glyphs leave as shared pointers,
 * so one that a caller still holds outlives its eviction.
 */
#include "host/fonts/glyph_cache.h"

namespace dravel {

GlyphCache::GlyphCache(size_t bound) : bound_(bound) {}

size_t GlyphCache::cost(const CachedGlyph& glyph) {
    // The bitmap, the glyph record with its shared block, the list and the hash map's nodes.
    return glyph.coverage.size() + sizeof(CachedGlyph) + 128;
}

uint32_t GlyphCache::face_id(const std::string& key) {
    std::lock_guard guard(lock_);
    // The size is read before the insertion, so ids run 0, 1, 2 and double as indexes into
    // kerning_.
    const auto [at, added] = faces_.emplace(key, uint32_t(faces_.size()));
    if (added) kerning_.emplace_back();
    return at->second;
}

void GlyphCache::find_all(uint32_t face, const std::u16string& text,
                          std::vector<std::shared_ptr<const CachedGlyph>>& out) {
    // Sizing the output before taking the lock keeps its allocation out of the other threads' way.
    out.resize(text.size());
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto found = entries_.find(key_of(face, text[i]));
        if (found == entries_.end()) {
            out[i] = nullptr;
            continue;
        }
        // Splicing relinks the node without copying it, so the iterators stored in entries_ stay
        // valid.
        recent_.splice(recent_.begin(), recent_, found->second);
        out[i] = found->second->glyph;
    }
}

std::shared_ptr<const CachedGlyph> GlyphCache::find(uint32_t face, char16_t unit) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(key_of(face, unit));
    if (found == entries_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->glyph;
}

void GlyphCache::insert(uint32_t face, char16_t unit, std::shared_ptr<const CachedGlyph> glyph) {
    const uint64_t key = key_of(face, unit);
    // The cost must be taken before the pointer is moved into the list.
    const size_t added = cost(*glyph);
    std::lock_guard guard(lock_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // Another thread rendered it meanwhile: the same bits, so the first stays.
        recent_.splice(recent_.begin(), recent_, found->second);
        return;
    }
    recent_.push_front({key, std::move(glyph)});
    entries_.emplace(key, recent_.begin());
    bytes_ += added;
    // The newest glyph always stays, even one larger than the bound by itself.
    while (bytes_ > bound_ && recent_.size() > 1) {
        const Entry& oldest = recent_.back();
        bytes_ -= cost(*oldest.glyph);
        // The key is read from the node, so the map entry goes before the node does.
        entries_.erase(oldest.key);
        recent_.pop_back();
    }
}

std::shared_ptr<const std::vector<KerningPair>> GlyphCache::kerning(uint32_t face) {
    std::lock_guard guard(lock_);
    return face < kerning_.size() ? kerning_[face] : nullptr;
}

void GlyphCache::set_kerning(uint32_t face, std::shared_ptr<const std::vector<KerningPair>> pairs) {
    std::lock_guard guard(lock_);
    // The first result stays, and an id that face_id never gave out is ignored.
    if (face < kerning_.size() && !kerning_[face]) kerning_[face] = std::move(pairs);
}

size_t GlyphCache::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

size_t GlyphCache::glyph_count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void GlyphCache::clear() {
    std::lock_guard guard(lock_);
    // Faces and kerning are left alone, because fonts go on using the ids they were given.
    entries_.clear();
    recent_.clear();
    bytes_ = 0;
}

GlyphCache& glyph_cache() {
    static GlyphCache cache(GlyphCache::default_bound);
    return cache;
}

} // namespace dravel
