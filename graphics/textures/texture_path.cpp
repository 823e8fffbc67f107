/*
 * Decides at each whole-surface unlock and each present whether a texture shows the game's pixels
 * or a picture from the pack. unlock tries replace_texture first; without a ready picture it
 * uploads the game's pixels and either has the pack hash an unknown texture or leaves an entry in
 * pending_replacements. present later collects the hashes and shows pictures that have arrived,
 * within a texel budget. The upload serial and hash in the surface's fields tell whether a late
 * result still fits the content.
 */
#include "graphics/textures/texture_path.h"

#include <algorithm>
#include <cstdio>

namespace dravel {

// Alpha is the fourth byte of each texel, at 3, 7, 11 and so on; the copy leaves the shared
// picture unchanged.
std::vector<uint8_t> replacement_bytes(const TextureReplacement& picture, bool opaque) {
    std::vector<uint8_t> bytes = picture.pixels;
    if (opaque)
        for (size_t i = 3; i < bytes.size(); i += 4)
            bytes[i] = 255;
    return bytes;
}

TexturePath::TexturePath(TextureSurfaces& surfaces_, std::shared_ptr<TexturePack> pack_,
                         std::unique_ptr<TextureDump> dump_, std::shared_ptr<MenuBackdrops> backdrops_)
    : pack(std::move(pack_)), dump(std::move(dump_)), backdrops(std::move(backdrops_)), surfaces(surfaces_) {}

const BackdropTile* TexturePath::recognise(const PixelImage& image) const {
    return backdrops ? backdrops->recognise(image) : nullptr;
}

bool TexturePath::unlock(uint32_t id) {
    requested = false;
    const BackdropTile* tile = recognise(*surfaces.texture_fields(id).image);
    auto set_tile = [&] {
        if (const TextureSurfaceFields fields = surfaces.texture_fields(id); fields.tile) *fields.tile = tile;
    };
    if (pack || dump) {
        bool unidentified = false;
        if (replace_texture(id, unidentified)) {
            set_tile();
            return true;
        }
        // The upload comes before identify because it gives the surface a new serial; a job
        // carrying the old one would be discarded by present.
        surfaces.upload_whole(id);
        if (unidentified && pack) {
            const TextureSurfaceFields fields = surfaces.texture_fields(id);
            pack->identify(id, *fields.upload_serial, texture_quick_key(*fields.image), *fields.image);
        }
    } else {
        surfaces.upload_whole(id);
    }
    // A pending replacement belongs to the content that asked for it: kept after other content, it
    // would land on the wrong pixels.
    auto pending = pending_replacements.find(id);
    if (pending != pending_replacements.end()) {
        // The upload cleared the hash, and present drops an entry whose hash differs from the
        // surface's, so it is set again here.
        if (requested)
            *surfaces.texture_fields(id).hash = pending->second;
        else
            pending_replacements.erase(pending);
    }
    set_tile();
    return false;
}

bool TexturePath::replace_texture(uint32_t id, bool& unidentified) {
    const TextureSurfaceFields fields = surfaces.texture_fields(id);
    const PixelImage& image = *fields.image;
    uint64_t hash = 0;
    // The dump needs the full hash at once, so with a dump the texture is never left unidentified
    // and the quick key is not used.
    if (dump) {
        hash = texture_hash(image);
        dump->write(image, hash);
    } else if (pack) {
        hash = pack->known_hash(texture_quick_key(image));
        if (hash == 0) {
            unidentified = true;
            return false;
        }
    }
    if (!pack || !pack->offers(hash)) return false;
    tell_limit();
    // A picture of the wrong size returns false without asking again, and unlock then uploads the
    // game's pixels.
    if (auto picture = pack->ready(hash, &image)) return apply_replacement(id, hash, picture);
    pack->request(hash, &image);
    pending_replacements[id] = hash;
    requested = true;
    return false;
}

// The pack refuses by its header a picture that no texture of the renderer could hold, before it is
// decoded: it learns the renderer's limit before the first replacement is asked of it.
void TexturePath::tell_limit() {
    if (sides_told) return;
    pack->limit_sides(surfaces.texture_limit());
    sides_told = true;
}

bool TexturePath::apply_replacement(uint32_t id, uint64_t hash,
                                    const std::shared_ptr<const TextureReplacement>& picture) {
    const TextureSurfaceFields fields = surfaces.texture_fields(id);
    const PixelImage& image = *fields.image;
    // A 64x64 texture with a 256x256 picture gives 4; a 256x128 picture gives 0 and is rejected,
    // since both sides must scale equally.
    const uint32_t k = texture_scale(image.width, image.height, picture->width, picture->height);
    const uint32_t limit = surfaces.texture_limit();
    if (k >= 1 && k <= 16 && picture->width <= limit && picture->height <= limit) {
        surfaces.show_replacement(id, k, picture, describe(image.format).alpha_mask == 0);
        *fields.replacement_scale = k;
        *fields.hash = hash;
        ++counters.replaced;
        return true;
    }
    // The warning appears once per hash, while rejected counts each attempt.
    if (warned_replacements.insert(hash).second)
        std::fprintf(
            stderr,
            "DRAVEL_TEXTURE_PACK %s: replacement %ux%u is not an integer multiple of %ux%u (or exceeds "
            "the GPU limit); ignored\n",
            texture_file_name(image, hash).c_str(), picture->width, picture->height, image.width,
            image.height);
    ++counters.rejected;
    return false;
}

void TexturePath::present() {
    if (!pack) return;
    tell_limit();
    for (const TexturePack::Identified& result : pack->identified()) {
        const TextureSurfaceFields fields = surfaces.texture_fields(result.surface);
        // The surface may be gone, hold newer content under another serial or already show a
        // replacement; the hash then no longer applies.
        if (!fields.image || *fields.upload_serial != result.serial || *fields.replacement_scale != 0)
            continue;
        if (!pack->offers(result.hash)) continue;
        *fields.hash = result.hash;
        pack->request(result.hash, fields.image);
        pending_replacements[result.surface] = result.hash;
    }
    uint64_t budget = present_texel_budget;
    for (auto entry = pending_replacements.begin(); entry != pending_replacements.end();) {
        const TextureSurfaceFields fields = surfaces.texture_fields(entry->first);
        if (!fields.image || *fields.hash != entry->second || *fields.replacement_scale != 0) {
            entry = pending_replacements.erase(entry);
            continue;
        }
        const uint64_t texels = uint64_t(fields.image->width) * fields.image->height;
        // The first picture passes whatever its size, so a texture larger than the budget is not
        // stuck forever. Two 512x512 textures use up the 524288 texels, and a third waits for a
        // later present. The count is of the game's texels, not the picture's.
        if (budget != present_texel_budget && texels > budget) break;
        auto picture = pack->ready(entry->second, nullptr);
        if (!picture) {
            // Not ready yet: the entry stays for a later present and costs no budget.
            ++entry;
            continue;
        }
        if (apply_replacement(entry->first, entry->second, picture)) ++counters.deferred;
        entry = pending_replacements.erase(entry);
        budget -= std::min(budget, texels);
    }
}

void TexturePath::print_stats(const std::function<void(const std::string&)>& sink) {
    if (!pack) return;
    const TexturePack::Stats s = pack->stats();
    auto line = [&sink](const char* tag, uint64_t count, uint64_t total_us, uint64_t max_us, bool tail,
                        uint64_t evicted, uint64_t failed) {
        // Microseconds to milliseconds: 4 pictures in 10000 us average 2.50; a count of 0 gives 0
        // instead of dividing by it.
        const double average = count ? double(total_us) / double(count) / 1000.0 : 0.0;
        char text[192];
        int used = std::snprintf(text, sizeof text, "%s=%llu avg_ms=%.2f max_ms=%.2f", tag,
                                 static_cast<unsigned long long>(count), average, double(max_us) / 1000.0);
        if (tail)
            used += std::snprintf(text + used, sizeof text - size_t(used), " evicted=%llu failed=%llu",
                                  static_cast<unsigned long long>(evicted),
                                  static_cast<unsigned long long>(failed));
        std::snprintf(text + used, sizeof text - size_t(used), "\n");
        if (sink)
            sink(text);
        else
            std::fputs(text, stderr);
    };
    line("DRAVEL_TEXTURE_PACK decoded", s.decoded, s.decode_us, s.decode_max_us, true, s.evicted, s.failed);
    if (s.upscaled)
        line("DRAVEL_TEXTURE_UPSCALE upscaled", s.upscaled, s.upscale_us, s.upscale_max_us, false, 0, 0);
}

} // namespace dravel
