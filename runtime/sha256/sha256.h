// SHA-256 (FIPS 180-4), shared by dravel-native and the launcher: both identify the game's files by
// their digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravel {

using Sha256Digest = std::array<uint8_t, 32>;

// The block functions behind host_sha256; tests and the benchmark run each one that this processor
// can run against the others.
enum class Sha256Engine { portable, x86_sha, arm_sha2 };

bool sha256_engine_available(Sha256Engine engine);
// The engine that host_sha256 uses on this processor.
Sha256Engine sha256_best_engine();

// The digest of a message given in pieces, as it is read.
class Sha256 {
  public:
    // Through the best engine of this processor.
    Sha256();
    // Through a given engine; std::invalid_argument when this processor cannot run it.
    explicit Sha256(Sha256Engine engine);

    void update(const void* data, size_t length);
    // The digest of everything given so far.
    Sha256Digest finish() const;

  private:
    using BlockFunction = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

    BlockFunction blocks_;
    uint32_t state_[8];
    uint8_t pending_[64]; // the start of a block not yet complete
    size_t pending_length_ = 0;
    uint64_t length_ = 0;
};

// The digest of a byte range, computed with the processor's SHA instructions where it has them.
Sha256Digest host_sha256(const void* data, size_t length);

// host_sha256 through a given engine; std::invalid_argument when this processor cannot run it.
Sha256Digest host_sha256_with(Sha256Engine engine, const void* data, size_t length);

// The digest of a whole regular file, hashed as it is read in pieces that stay in the processor's
// cache; nothing is kept of the file. None when it is no regular file or cannot be read whole. A
// FIFO or a device is refused at once rather than waited on.
std::optional<Sha256Digest> host_sha256_file(const std::string& path);

// The digest of a byte vector as 64 lower-case hexadecimal digits.
std::string sha256(const std::vector<uint8_t>& bytes);

// A digest as 64 lower-case hexadecimal digits.
std::string sha256_text(const Sha256Digest& digest);

} // namespace dravel
