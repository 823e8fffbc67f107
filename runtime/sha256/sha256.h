// SHA-256 (FIPS 180-4), shared by dravel-native and the launcher: both identify the game's files by
// their digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of a byte range, computed with the processor's SHA instructions where it has them.
Sha256Digest host_sha256(const void* data, size_t length);

// The digest of a byte vector as 64 lower-case hexadecimal digits.
std::string sha256(const std::vector<uint8_t>& bytes);

// A digest as 64 lower-case hexadecimal digits.
std::string sha256_text(const Sha256Digest& digest);

// The block functions behind host_sha256; tests and the benchmark run each one that this processor
// can run against the others.
enum class Sha256Engine { portable, x86_sha, arm_sha2 };

bool sha256_engine_available(Sha256Engine engine);
// The engine that host_sha256 uses on this processor.
Sha256Engine sha256_best_engine();
// host_sha256 through a given engine; the engine must be available.
Sha256Digest host_sha256_with(Sha256Engine engine, const void* data, size_t length);

} // namespace dravel
