// The texture pack: replacement pictures named by texture hash in a folder of PNG files, decoded on
// worker threads into a cache of bounded size, and the texture dump that writes every distinct texture
// the game uploads under the name the pack accepts.
#pragma once

#include "graphics/textures/texture_keys.h"
#include "runtime/settings/startup_config.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dravel {

class TexturePack {
  public:
    struct Identified {
        uint32_t surface = 0;
        uint64_t serial = 0;
        uint64_t hash = 0;
    };
    struct Stats {
        uint64_t decoded = 0;
        uint64_t decode_us = 0;
        uint64_t decode_max_us = 0;
        uint64_t evicted = 0;
        uint64_t failed = 0;
        uint64_t upscaled = 0;
        uint64_t upscale_us = 0;
        uint64_t upscale_max_us = 0;
    };
    using Picture = std::shared_ptr<const TextureReplacement>;

    // `upscale` other than 2, 3 or 4 becomes 0. `paks` and `index_path` serve upscaling.
    TexturePack(const std::string& dir, bool threaded, uint64_t cache_bytes, uint32_t upscale,
                std::vector<std::string> paks = {}, std::string index_path = {});
    ~TexturePack();
    TexturePack(const TexturePack&) = delete;
    TexturePack& operator=(const TexturePack&) = delete;

    uint64_t known_hash(const TextureKey& key);
    void identify(uint32_t surface, uint64_t serial, const TextureKey& key, const PixelImage& image);
    std::vector<Identified> identified();
    void request(uint64_t hash, const PixelImage* texture);
    Picture ready(uint64_t hash, const PixelImage* texture);
    Picture find(uint64_t hash, const PixelImage* texture);
    Stats stats();

    // Whether the pack can serve the hash (a replacement file, or an archive texture while upscaling);
    // read without the lock.
    bool offers(uint64_t hash) const;
    // The largest texture side the renderer takes (at most 16384, the default): a replacement whose
    // header declares a larger side is refused before it is decoded. Any thread may call it.
    void limit_sides(uint32_t side) { side_limit.store(side, std::memory_order_relaxed); }
    // Whether the index of the archives' textures is published.
    bool indexed() const { return pak_hashes_ready.load(std::memory_order_acquire); }
    size_t worker_count() const { return workers.size(); }

    // Read without the lock: these do not change after construction.
    std::map<uint64_t, std::string> replacements;
    const bool threaded;
    const uint64_t cache_bytes;
    const uint32_t upscale;
    // The texture hashes of the game's archives; read only after `indexed()` is true.
    std::set<uint64_t> pak_hashes;

  private:
    struct Cached {
        Picture picture;
        std::list<uint64_t>::iterator position;
    };
    struct Job {
        uint64_t hash = 0;
        std::shared_ptr<const std::vector<uint8_t>> rgba;
        uint32_t width = 0;
        uint32_t height = 0;
        std::shared_ptr<const PixelImage> image;
        bool identify = false;
        uint32_t surface = 0;
        uint64_t serial = 0;
        TextureKey key;
    };

    void scan(const std::string& dir);
    void build_index(const std::vector<std::string>& paks, const std::string& index_path);
    void work();
    Picture decode(const Job& job);
    Picture lookup(uint64_t hash, bool touch);   // under the lock
    void insert(uint64_t hash, Picture picture); // under the lock
    Picture decode_now(uint64_t hash, const PixelImage* texture);

    std::mutex mutex;
    std::condition_variable wake;
    std::list<uint64_t> lru;
    std::map<uint64_t, Cached> cache;
    uint64_t cached_bytes = 0;
    std::set<uint64_t> in_flight;
    std::set<uint64_t> failed;
    std::map<TextureKey, uint64_t> keys;
    std::vector<Identified> results;
    std::deque<Job> jobs;
    Stats counters;
    bool stop = false;
    std::atomic<bool> pak_hashes_ready{false};
    std::atomic<uint32_t> side_limit{texture_png_max_side};
    std::thread index_thread;
    std::vector<std::thread> workers;
};

// The first part of `texture-upscale.index`: its identification line and one line per archive with
// the archive's path, size and modification time in nanoseconds (0 0 when it cannot be read).
std::string texture_index_text(const std::vector<std::string>& paks);
inline constexpr uint64_t texture_index_max_count = 0x1000000;
// The hashes of an index file's bytes when they begin with `text` and hold the whole count.
bool texture_index_parse(const std::string& bytes, const std::string& text, std::set<uint64_t>& hashes);
// The hashes of the index file at the path, read no further than the largest valid index, or false.
bool texture_index_read(const std::string& index_path, const std::string& text, std::set<uint64_t>& hashes);

// Start-up's pack from its configuration: threaded, with the game's two texture archives (host paths
// from `game_file`) when upscaling.
std::shared_ptr<TexturePack>
make_texture_pack(const TexturePackConfig& config,
                  const std::function<std::string(const std::string&)>& game_file);

// Writes every distinct texture once, never over an existing file. Guest thread only.
class TextureDump {
  public:
    explicit TextureDump(std::string dir);
    // True when a file was written.
    bool write(const PixelImage& image, uint64_t hash);

    const std::string dir;

  private:
    std::set<uint64_t> handled;
};

} // namespace dravel
