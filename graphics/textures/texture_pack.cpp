/*
 * Turns a texture's content hash into a picture, either a PNG from a folder or an enlarged copy of
 * the game's own pixels, and keeps finished pictures in a cache bounded in bytes. Construction
 * scans the folder, indexes the archives when upscaling and starts the workers. A caller resolves
 * a quick key with known_hash or identify, asks with request and collects with ready. Jobs travel
 * through one deque to work, and one mutex guards the queue, cache, keys and results; the folder
 * map and the published index are read without it. The dump at the end writes textures under names
 * the scan accepts.
 */
#include "graphics/textures/texture_pack.h"

#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_upscale.h"
#include "platform/replace_file.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>

namespace dravel {

namespace {

uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

uint32_t valid_upscale(uint32_t factor) {
    return factor >= 2 && factor <= 4 ? factor : 0;
}

} // namespace

TexturePack::TexturePack(const std::string& dir, bool threaded_, uint64_t cache_bytes_, uint32_t upscale_,
                         std::vector<std::string> paks, std::string index_path)
    : threaded(threaded_), cache_bytes(cache_bytes_), upscale(valid_upscale(upscale_)) {
    scan(dir);
    if (upscale != 0) {
        if (threaded)
            index_thread = std::thread([this, paks = std::move(paks), index_path = std::move(index_path)] {
                build_index(paks, index_path);
            });
        else
            build_index(paks, index_path);
    }
    if (threaded && (!replacements.empty() || upscale != 0)) {
        const unsigned n = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 for unknown, which gives one worker, as 1 to 3 do.
        // With upscaling, 4 threads give 2 workers and 8 give 6, capped at 3; PNG decoding alone
        // gets one.
        const size_t m = n < 4 ? 1 : n - 2;
        const size_t count = upscale == 0 ? 1 : std::min<size_t>(m, 3);
        for (size_t i = 0; i < count; ++i)
            workers.emplace_back([this] { work(); });
    }
}

TexturePack::~TexturePack() {
    {
        // The flag changes under the lock so that a worker which has just seen it false cannot
        // miss the wake-up before it waits. Jobs still queued are dropped; the one in progress
        // finishes first.
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    // The index build has no stop check, so destruction waits until it ends.
    if (index_thread.joinable()) index_thread.join();
}

void TexturePack::scan(const std::string& dir) {
    size_t ignored = 0;
    if (!dir.empty()) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::recursive_directory_iterator walk(dir, fs::directory_options::none, error);
        const fs::recursive_directory_iterator end;
        while (!error && walk != end) {
            std::error_code type_error;
            if (walk->is_regular_file(type_error)) {
                const std::string name = walk->path().filename().string();
                const std::string path = walk->path().string();
                uint64_t hash = 0;
                // The first file met for a hash is kept; since directory order is unspecified,
                // which of two duplicates wins is not fixed.
                if (!texture_pack_hash(name, hash))
                    ++ignored;
                else if (!replacements.emplace(hash, path).second)
                    std::fprintf(stderr, "DRAVEL_TEXTURE_PACK duplicate hash %016llx: %s ignored\n",
                                 static_cast<unsigned long long>(hash), path.c_str());
            }
            walk.increment(error);
        }
        if (error)
            std::fprintf(stderr, "DRAVEL_TEXTURE_PACK cannot read %s: %s\n", dir.c_str(),
                         error.message().c_str());
    }
    std::fprintf(stderr, "DRAVEL_TEXTURE_PACK dir=%s textures=%zu ignored=%zu cache_mb=%zu upscale=%u\n",
                 dir.empty() ? "-" : dir.c_str(), replacements.size(), ignored, size_t(cache_bytes >> 20),
                 upscale);
}

bool TexturePack::offers(uint64_t hash) const {
    if (replacements.count(hash)) return true;
    // indexed must come before the set lookup: its acquire load makes the finished pak_hashes
    // visible, and until it is true the index thread may be writing the set.
    return upscale != 0 && indexed() && pak_hashes.count(hash);
}

bool texture_index_parse(const std::string& bytes, const std::string& text, std::set<uint64_t>& hashes) {
    if (bytes.size() < text.size() + 8 || bytes.compare(0, text.size(), text) != 0) return false;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data()) + text.size();
    uint64_t count = 0;
    // Least significant byte first: 02 01 followed by six zero bytes reads as 0x0102, or 258.
    for (int i = 7; i >= 0; --i)
        count = count << 8 | data[i];
    // The count is bounded first, so count * 8 cannot overflow. With 30 bytes of text and a count
    // of 2, at least 30 + 8 + 16 = 54 bytes must be present.
    if (count > texture_index_max_count || bytes.size() - text.size() - 8 < count * 8) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        for (int b = 7; b >= 0; --b)
            value = value << 8 | data[8 + 8 * i + uint64_t(b)];
        hashes.insert(hashes.end(), value);
    }
    return true;
}

// The text doubles as the index's validity check: a changed path, size, time or archive order no
// longer matches the stored prefix, and build_index reads the archives again.
std::string texture_index_text(const std::vector<std::string>& paks) {
    std::string text = "dravel-native texture index 1\n";
    for (const std::string& path : paks) {
        struct stat info {};
        uint64_t size = 0;
        int64_t time = 0;
        if (::stat(path.c_str(), &info) == 0) {
            size = uint64_t(info.st_size);
            time = int64_t(uint64_t(info.st_mtim.tv_sec) * 1000000000ull + uint64_t(info.st_mtim.tv_nsec));
        }
        text += path + " " + std::to_string(size) + " " + std::to_string(time) + "\n";
    }
    return text;
}

namespace {

void put_u64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(char(uint8_t(value >> (8 * i))));
}

} // namespace

bool texture_index_read(const std::string& index_path, const std::string& text, std::set<uint64_t>& hashes) {
    if (index_path.empty()) return false;
    std::ifstream in(index_path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    // No more than the largest valid index is read, whatever lies in the file.
    const std::streamoff size = in.tellg();
    const uint64_t largest = text.size() + 8 + 8 * texture_index_max_count;
    // tellg returns -1 on failure, which the cast to unsigned below would turn into a huge size.
    if (size < 0) return false;
    std::string bytes(size_t(std::min<uint64_t>(uint64_t(size), largest)), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return false;
    return texture_index_parse(bytes, text, hashes);
}

void TexturePack::build_index(const std::vector<std::string>& paks, const std::string& index_path) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = texture_index_text(paks);
    std::set<uint64_t> hashes;
    const bool cached = texture_index_read(index_path, text, hashes);
    if (!cached) {
        hashes.clear();
        for (const std::string& path : paks) {
            TexturePakStats stats;
            std::string error;
            const bool read = texture_pak_read(
                path,
                [&hashes](uint32_t, const char*, const PixelImage& image, uint32_t) {
                    hashes.insert(texture_hash(image));
                },
                stats, &error, false, nullptr);
            if (!read) std::fprintf(stderr, "DRAVEL_TEXTURE_UPSCALE %s\n", error.c_str());
        }
        if (!index_path.empty() && !hashes.empty()) {
            std::string bytes = text;
            bytes.reserve(text.size() + 8 + hashes.size() * 8);
            put_u64(bytes, hashes.size());
            for (uint64_t hash : hashes)
                put_u64(bytes, hash);
            // Replaced whole, so that a reader never meets half an index; a write cut short (a full
            // disk) leaves the old one as it was, and the next start builds the index again.
            replace_whole_file(index_path, bytes);
        }
    }
    // The set is filled before the flag is raised and not changed afterwards; readers that see the
    // flag may therefore use it without the lock.
    pak_hashes = std::move(hashes);
    pak_hashes_ready.store(true);
    std::fprintf(stderr, "DRAVEL_TEXTURE_UPSCALE scale=%u textures=%zu index=%s indexed_ms=%lld\n", upscale,
                 pak_hashes.size(), cached ? "cached" : "read",
                 static_cast<long long>(elapsed_us(start) / 1000));
}

uint64_t TexturePack::known_hash(const TextureKey& key) {
    std::lock_guard lock(mutex);
    auto found = keys.find(key);
    return found == keys.end() ? 0 : found->second;
}

void TexturePack::identify(uint32_t surface, uint64_t serial, const TextureKey& key,
                           const PixelImage& image) {
    // Without workers the hash is computed on the spot, yet still delivered through results, so
    // the caller handles both modes alike.
    if (!threaded) {
        const uint64_t hash = texture_hash(image);
        std::lock_guard lock(mutex);
        keys[key] = hash;
        results.push_back({surface, serial, hash});
        return;
    }
    // With neither replacements nor upscaling no worker was started, and a queued job would stay
    // forever.
    if (workers.empty()) return;
    Job job;
    job.identify = true;
    // The job owns a copy, because the game may rewrite its pixels before a worker gets to them.
    job.image = std::make_shared<const PixelImage>(image);
    job.surface = surface;
    job.serial = serial;
    job.key = key;
    {
        std::lock_guard lock(mutex);
        // Hash jobs go ahead of the decodes, which request adds at the back, so a long decode
        // queue does not delay them.
        jobs.push_front(std::move(job));
    }
    wake.notify_one();
}

std::vector<TexturePack::Identified> TexturePack::identified() {
    std::lock_guard lock(mutex);
    std::vector<Identified> taken;
    taken.swap(results);
    return taken;
}

void TexturePack::request(uint64_t hash, const PixelImage* texture) {
    const bool replacement = replacements.count(hash) != 0;
    if (replacement) {
        if (!threaded) return; // the caller decodes through `ready`
    } else if (!threaded || upscale == 0 || !indexed() || !pak_hashes.count(hash) || !texture) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        // The check and the insertion share one lock, so two callers cannot queue the same hash. A
        // hash in failed is not queued again.
        if (cache.count(hash) || failed.count(hash) || in_flight.count(hash)) return;
        in_flight.insert(hash);
    }
    Job job;
    job.hash = hash;
    if (texture) {
        job.width = texture->width;
        job.height = texture->height;
        if (!replacement) job.image = std::make_shared<const PixelImage>(*texture);
    }
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

TexturePack::Picture TexturePack::lookup(uint64_t hash, bool touch) {
    auto found = cache.find(hash);
    if (found == cache.end()) return nullptr;
    // splice moves the node without invalidating iterators, so the stored position stays right;
    // the front is the most recently used.
    if (touch) lru.splice(lru.begin(), lru, found->second.position);
    return found->second.picture;
}

TexturePack::Picture TexturePack::ready(uint64_t hash, const PixelImage* texture) {
    {
        std::lock_guard lock(mutex);
        if (Picture cached = lookup(hash, true)) return cached;
        // With workers a miss means not yet, so the caller is never held up by a decode.
        if (threaded || failed.count(hash)) return nullptr;
    }
    return decode_now(hash, texture);
}

// Unlike ready, decodes on the calling thread even when workers exist, and leaves the eviction
// order alone on a hit.
TexturePack::Picture TexturePack::find(uint64_t hash, const PixelImage* texture) {
    {
        std::lock_guard lock(mutex);
        if (Picture cached = lookup(hash, false)) return cached;
        if (failed.count(hash)) return nullptr;
    }
    return decode_now(hash, texture);
}

TexturePack::Picture TexturePack::decode_now(uint64_t hash, const PixelImage* texture) {
    Job job;
    job.hash = hash;
    if (replacements.count(hash)) return decode(job);
    if (upscale == 0 || !indexed() || !pak_hashes.count(hash) || !texture) return nullptr;
    job.rgba = std::make_shared<const std::vector<uint8_t>>(unpack(*texture));
    job.width = texture->width;
    job.height = texture->height;
    return decode(job);
}

TexturePack::Stats TexturePack::stats() {
    std::lock_guard lock(mutex);
    return counters;
}

void TexturePack::work() {
    std::unique_lock lock(mutex);
    while (!stop) {
        if (jobs.empty()) {
            wake.wait(lock);
            continue;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        if (job.identify) {
            const uint64_t hash = texture_hash(*job.image);
            job.image.reset();
            lock.lock();
            keys[job.key] = hash;
            results.push_back({job.surface, job.serial, hash});
        } else {
            decode(job);
            lock.lock();
            // Removed only after decode has recorded the hash in cache or failed; earlier, request
            // could queue it a second time.
            in_flight.erase(job.hash);
        }
    }
}

TexturePack::Picture TexturePack::decode(const Job& job) {
    auto path = replacements.find(job.hash);
    const bool upscaling = path == replacements.end();
    std::shared_ptr<const std::vector<uint8_t>> source = job.rgba;
    if (upscaling && !source) {
        if (!job.image) return nullptr;
        source = std::make_shared<const std::vector<uint8_t>>(unpack(*job.image));
    }
    const auto start = std::chrono::steady_clock::now();
    auto picture = std::make_shared<TextureReplacement>();
    std::string failure;
    bool ok = false;
    if (upscaling) {
        // An exception leaving a worker thread would end the process, so one from upscaling, such
        // as a failed allocation, becomes an ordinary failure.
        try {
            picture->pixels = texture_upscale(*source, job.width, job.height, upscale);
            picture->width = upscale * job.width;
            picture->height = upscale * job.height;
            ok = true;
        } catch (const std::exception&) {
            ok = false;
        }
    } else {
        ok = texture_png_read(path->second, *picture, &failure, side_limit.load(std::memory_order_relaxed));
    }
    const uint64_t us = elapsed_us(start);
    std::lock_guard lock(mutex);
    if (ok) {
        if (upscaling) {
            ++counters.upscaled;
            counters.upscale_us += us;
            counters.upscale_max_us = std::max(counters.upscale_max_us, us);
        } else {
            ++counters.decoded;
            counters.decode_us += us;
            counters.decode_max_us = std::max(counters.decode_max_us, us);
        }
        insert(job.hash, picture);
        return picture;
    }
    // path is the end iterator when upscaling, so it is read only for a file; the insertion keeps
    // the message to one per hash.
    if (failed.insert(job.hash).second && !upscaling)
        std::fprintf(stderr, "DRAVEL_TEXTURE_PACK cannot decode %s: %s\n", path->second.c_str(),
                     failure.empty() ? "unknown" : failure.c_str());
    ++counters.failed;
    return nullptr;
}

void TexturePack::insert(uint64_t hash, Picture picture) {
    // find on the caller and a worker can finish the same hash; the first picture stays and its
    // bytes are counted once.
    if (cache.count(hash)) return;
    lru.push_front(hash);
    cached_bytes += picture->pixels.size();
    cache.emplace(hash, Cached{std::move(picture), lru.begin()});
    // Evicts from the least recently used end, but keeps the newest picture even when it alone
    // exceeds the limit. With a limit of 100 bytes, 60 cached and 70 added make 130, so the 60 go.
    // Holders of an evicted picture keep it alive through their shared pointer.
    while (cached_bytes > cache_bytes && lru.size() >= 2) {
        const uint64_t oldest = lru.back();
        lru.pop_back();
        auto found = cache.find(oldest);
        cached_bytes -= found->second.picture->pixels.size();
        cache.erase(found);
        ++counters.evicted;
    }
}

std::shared_ptr<TexturePack>
make_texture_pack(const TexturePackConfig& config,
                  const std::function<std::string(const std::string&)>& game_file) {
    std::vector<std::string> paks;
    if (config.game_archives && config.upscale != 0)
        for (const char* name : {"PAK/texture.pak", "PAK/texture03.pak"})
            paks.push_back(game_file(name));
    return std::make_shared<TexturePack>(config.directory, true, config.cache_bytes, uint32_t(config.upscale),
                                         std::move(paks), config.index_path);
}

TextureDump::TextureDump(std::string dir_) : dir(std::move(dir_)) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        std::fprintf(stderr, "DRAVEL_TEXTURE_DUMP cannot create %s: %s\n", dir.c_str(),
                     error.message().c_str());
}

bool TextureDump::write(const PixelImage& image, uint64_t hash) {
    // Marked before the attempt, so a hash is tried once per dump object even when its write
    // fails.
    if (!handled.insert(hash).second) return false;
    const std::string path = dir + "/" + texture_file_name(image, hash);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing; a status that
    // cannot be read does too, and the write is skipped.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
        return false;
    std::string failure;
    if (!texture_png_write(path, image.width, image.height, unpack(image), &failure)) {
        std::fprintf(stderr, "DRAVEL_TEXTURE_DUMP cannot write %s: %s\n", path.c_str(), failure.c_str());
        return false;
    }
    return true;
}

} // namespace dravel
