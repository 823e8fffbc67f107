/*
 * Computes SHA-256 over a buffer, a stream of pieces or a regular file, with the compression step
 * called through a function pointer picked for the processor at run time. A hasher carries the
 * chaining state, the total length and the bytes that do not yet fill a 64-byte block. update()
 * sends whole blocks through the pointer and keeps the remainder; finish() pads that remainder and
 * turns the state into a digest. The one-shot and file helpers are wrappers around that sequence,
 * and the text helpers turn a digest into hex.
 */
#include "runtime/sha256/sha256.h"

#include "runtime/sha256/sha256_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dravel {

namespace sha256_detail {

namespace {

// The count must stay within 1 to 31: a count of 0 would shift left by 32, which is undefined for
// a 32-bit value.
constexpr uint32_t rotate_right(uint32_t value, int count) {
    return (value >> count) | (value << (32 - count));
}

// Assembling the word byte by byte works for any alignment and host byte order: 61 62 63 80 gives
// 0x61626380.
uint32_t load_big_endian(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

} // namespace

// Updates the state in place, so consecutive calls continue one message; a count of 0 leaves it
// unchanged.
void blocks_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = load_big_endian(blocks + 4 * t);
        // Each further word mixes four earlier ones, modulo 2^32: w[16] comes from w[0], w[1],
        // w[9] and w[14].
        for (int t = 16; t < 64; ++t) {
            uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
            uint32_t choice = (e & f) ^ (~e & g);
            uint32_t t1 = h + s1 + choice + round_constants[t] + w[t];
            uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
            uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = s0 + majority;
            // The order matters: each variable is copied before it is overwritten, and e must take
            // the old d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace sha256_detail

namespace {

using sha256_detail::BlockFunction;

// Returns null for an engine that is not built for this architecture or that the processor lacks.
// The #if guards keep references to the other architecture's routines out of the build.
BlockFunction block_function(Sha256Engine engine) {
    switch (engine) {
    case Sha256Engine::portable:
        return sha256_detail::blocks_portable;
    case Sha256Engine::x86_sha:
#if defined(__x86_64__) || defined(__i386__)
        if (sha256_detail::x86_sha_available()) return sha256_detail::blocks_x86_sha;
#endif
        return nullptr;
    case Sha256Engine::arm_sha2:
#if defined(__aarch64__)
        if (sha256_detail::arm_sha2_available()) return sha256_detail::blocks_arm_sha2;
#endif
        return nullptr;
    }
    return nullptr;
}

constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Pieces of this size stay in the processor's cache between the read that brings them and the hash.
constexpr size_t file_piece = size_t(256) << 10;

BlockFunction best_block_function() {
    static const BlockFunction best = block_function(sha256_best_engine());
    return best;
}

} // namespace

bool sha256_engine_available(Sha256Engine engine) {
    return block_function(engine) != nullptr;
}

// Prefers a hardware engine and falls back to the portable one, so the result always has a block
// function. The detection runs once, on first use.
Sha256Engine sha256_best_engine() {
    static const Sha256Engine best = sha256_engine_available(Sha256Engine::x86_sha) ? Sha256Engine::x86_sha
                                     : sha256_engine_available(Sha256Engine::arm_sha2)
                                         ? Sha256Engine::arm_sha2
                                         : Sha256Engine::portable;
    return best;
}

Sha256::Sha256() : blocks_(best_block_function()) {
    std::memcpy(state_, initial_state, sizeof state_);
}

// Unlike the default constructor, this one can be asked for an engine that cannot run here, so the
// null pointer is turned into an exception before any hashing.
Sha256::Sha256(Sha256Engine engine) : blocks_(block_function(engine)) {
    if (!blocks_) throw std::invalid_argument("SHA-256 engine not available on this processor");
    std::memcpy(state_, initial_state, sizeof state_);
}

// The split into calls does not affect the digest. After 100 bytes, 64 are hashed and 36 wait; 30
// more supply the missing 28, that block is hashed, and 2 wait.
void Sha256::update(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    length_ += length;
    if (pending_length_) {
        const size_t taken = std::min(length, sizeof pending_ - pending_length_);
        std::memcpy(pending_ + pending_length_, bytes, taken);
        pending_length_ += taken;
        bytes += taken;
        length -= taken;
        // The input is used up but the block is still partial. Going on would reset
        // pending_length_ to 0 and lose those bytes.
        if (pending_length_ < sizeof pending_) return;
        blocks_(state_, pending_, 1);
        pending_length_ = 0;
    }
    // Whole blocks straight from the caller's bytes.
    if (const size_t whole = length / 64) {
        blocks_(state_, bytes, whole);
        bytes += whole * 64;
        length -= whole * 64;
    }
    if (length) std::memcpy(pending_, bytes, length);
    pending_length_ = length;
}

// Works on a copy of the state, so the hasher can take more data afterwards or be finished again.
Sha256Digest Sha256::finish() const {
    // The padding: one 0x80 byte, zeros, and the message length in bits as a big-endian u64 at the
    // end of the last block; one or two blocks.
    uint32_t state[8];
    std::memcpy(state, state_, sizeof state);
    uint8_t tail[128] = {};
    if (pending_length_) std::memcpy(tail, pending_, pending_length_);
    tail[pending_length_] = 0x80;
    // The 0x80 byte and the length need 9 bytes: 55 pending bytes just fit in one block, 56 need a
    // second.
    const size_t tail_length = pending_length_ < 56 ? 64 : 128;
    const uint64_t bits = length_ * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_length - 1 - size_t(i)] = uint8_t(bits >> (8 * i));
    blocks_(state, tail, tail_length / 64);
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            digest[size_t(4 * i + k)] = uint8_t(state[i] >> (24 - 8 * k));
    return digest;
}

Sha256Digest host_sha256_with(Sha256Engine engine, const void* data, size_t length) {
    Sha256 hasher(engine);
    hasher.update(data, length);
    return hasher.finish();
}

Sha256Digest host_sha256(const void* data, size_t length) {
    Sha256 hasher;
    hasher.update(data, length);
    return hasher.finish();
}

std::optional<Sha256Digest> host_sha256_file(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the file type is
        // checked afterwards.
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every later exit, including an exception from an allocation.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat status {};
    // Checking the open descriptor rather than the path ensures that the file tested is the one
    // read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
#if defined(POSIX_FADV_SEQUENTIAL)
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::unique_ptr<uint8_t[]> piece(new uint8_t[file_piece]);
    Sha256 hasher;
    for (;;) {
        // Short reads are fine because update() takes any length. An interrupted read is retried,
        // while another error gives no digest rather than one of a partial file. An empty file
        // yields the digest of the empty message.
        const ssize_t got = read(fd, piece.get(), file_piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        hasher.update(piece.get(), size_t(got));
    }
    return hasher.finish();
}

// The high four bits come first, so byte 0xba becomes "ba"; 32 bytes fill the 64 characters.
std::string sha256_text(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

std::string sha256(const std::vector<uint8_t>& bytes) {
    return sha256_text(host_sha256(bytes.data(), bytes.size()));
}

} // namespace dravel
