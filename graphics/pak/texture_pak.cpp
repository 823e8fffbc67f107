/*
 * Reads texture archives and writes new ones with a picture added or replaced. An archive is a
 * header, an index of slots holding kind, offset and size, and entries made of a small header and
 * their data. For reading, PakBytes maps or loads the file and texture_pak_parse walks the slots,
 * passing each decoded picture to a callback. For writing, texture_pak_layout plans the new
 * archive from the old one's index and names, then texture_pak_emit copies the data in the planned
 * order, so both must see the same old bytes. texture_pak_add does the two steps in memory.
 */
#include "graphics/pak/texture_pak.h"

#include "platform/file_mapping.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// From stb: returns the number of bytes written, or -1 on failure. Both lengths are int, so
// callers must check their 64-bit sizes first.
extern "C" int stbi_zlib_decode_buffer(char* obuffer, int olen, const char* ibuffer, int ilen);

namespace dravel {

namespace {

// Assembles the value byte by byte, so it needs neither alignment nor a little-endian host. The
// caller must have checked that 4 bytes are there.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Overwrites in place; the vector must already reach to at + 4.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}
// The whole-file checks that reader and writer share; empty when the file is usable.
std::string file_problem(const uint8_t* data, uint64_t size) {
    // The size is tested first, so a short buffer is never read. The writer passes just the header
    // along with the whole file's size, so nothing behind the header may be touched here.
    if (size < texture_pak_header_bytes || get32(data) != texture_pak_magic) return "not a texture pak";
    const uint64_t count = get32(data + 4);
    if (texture_pak_header_bytes + texture_pak_index_entry_bytes * count > size) return "truncated index";
    return {};
}

// ASCII only, whatever the locale; other bytes stay as they are.
uint8_t upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c;
}

// Names compare without case over at most 32 characters; the stored name ends at its first zero
// byte, and positions past the end of the new name count as a zero byte.
bool same_name(const uint8_t* stored, const std::string& name) {
    for (uint32_t i = 0; i < texture_pak_name_bytes; ++i) {
        const uint8_t a = stored[i];
        const uint8_t b = i < name.size() ? uint8_t(name[i]) : 0;
        if (upper(a) != upper(b)) return false;
        // Both names end here, since the bytes were just found equal.
        if (a == 0) return true;
    }
    // All 32 characters match, so a longer new name is the same as a stored one that fills the
    // field.
    return true;
}

// Only a regular file is read: a FIFO or a device named in its place would block or never end. Its
// descriptor and size, or -1.
int open_regular(const std::string& path, struct stat& status) {
    int fd;
    do {
        // O_NONBLOCK makes opening a FIFO return at once, so that the check below can turn it
        // down.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Asks the open descriptor and not the path, so the file checked is the file that will be
    // read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// A failure leaves size at 0, which the parser then reports as not being a texture pak.
PakBytes::PakBytes(const std::string& path) {
    struct stat status {};
    const int fd = open_regular(path, status);
    if (fd < 0) return;
    // A mapping of length 0 is an error, so a file reporting no size goes to the stream below.
    if (status.st_size > 0) {
        // Whole pages, as the file mappings of platform/file_mapping.h.
        void* mapped =
            ::mmap(nullptr, platform::whole_pages(size_t(status.st_size)), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            mapping = mapped;
            // The exact length, not the rounded one, so the parser stops at the file's end. The
            // destructor rounds it again to unmap the same pages.
            size = uint64_t(status.st_size);
            ::close(fd);
            return;
        }
    }
    ::close(fd);
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;
    const std::streamoff length = file.tellg();
    if (length <= 0) return;
    bytes.resize(size_t(length));
    file.seekg(0);
    // A failed read drops everything instead of leaving a partly filled buffer to be parsed.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), length)) bytes.clear();
    size = bytes.size();
}

PakBytes::~PakBytes() {
    if (mapping) ::munmap(mapping, platform::whole_pages(size_t(size)));
}

PakFile::PakFile(const std::string& path) {
    struct stat status {};
    descriptor_ = open_regular(path, status);
    if (descriptor_ >= 0) size = uint64_t(status.st_size);
}

PakFile::~PakFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool PakFile::read(uint64_t offset, size_t length, uint8_t* out) const {
    // Compared by subtraction, because offset + length could wrap.
    if (offset > size || length > size - offset) return false;
    size_t done = 0;
    while (done < length) {
        // pread may return less than asked, hence the loop. It also leaves the descriptor's file
        // position alone.
        const ssize_t got = ::pread(descriptor_, out + done, length - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means that the file now ends before the size noted at opening.
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// True only if the stream gives exactly `expected` bytes; on false, out is left untouched.
bool texture_inflate(const uint8_t* data, uint64_t length, uint64_t expected, std::vector<uint8_t>& out) {
    // The decoder takes int lengths. The widest header, 65535 x 65535 at 2 bytes per pixel, asks
    // for about 8.6 billion bytes and ends here.
    if (length > uint64_t(INT_MAX) || expected > uint64_t(INT_MAX)) return false;
    // Deflate's densest code spends two bits on a match of 258 bytes: no stream of `length` bytes
    // inflates to more than 1032 times that. A picture its stream cannot fill is refused before
    // anything is allocated for it, so that the cost of an entry follows its bytes, not the size it
    // declares.
    if (expected > length * texture_inflate_ratio_limit) return false;
    // Into a buffer of exactly the picture's size, which the decoder may not grow: a stream that
    // inflates to more is refused at its first byte too many instead of being inflated whole (a
    // small crafted entry can stand for gigabytes). The buffer is not zeroed, so that the pages of
    // a large picture whose stream ends early are never touched.
    std::unique_ptr<char[]> inflated(new (std::nothrow) char[size_t(std::max<uint64_t>(expected, 1))]);
    // Without the memory for it, this one entry is rejected and the caller can go on to the next.
    if (!inflated) return false;
    const int produced = stbi_zlib_decode_buffer(inflated.get(), int(expected),
                                                 reinterpret_cast<const char*>(data), int(length));
    // A stream that ends early is refused too, since the rest of the buffer was never written.
    if (produced < 0 || uint64_t(produced) != expected) return false;
    out.assign(inflated.get(), inflated.get() + expected);
    return true;
}

// False only for a bad header or index; a damaged entry is counted and the walk goes on. The
// counters are added to and not reset, so the caller passes fresh ones. The error pointer may be
// null.
bool texture_pak_parse(const uint8_t* data, uint64_t size, const std::string& label,
                       const TexturePakEntryFn& fn, TexturePakStats& stats, std::string* error, bool verbose,
                       const TexturePakFilter& filter) {
    if (std::string problem = file_problem(data, size); !problem.empty()) {
        if (error) *error = label + ": " + problem;
        return false;
    }
    const uint32_t count = get32(data + 4);
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* slot = data + texture_pak_header_bytes + texture_pak_index_entry_bytes * j;
        const uint64_t offset = get32(slot + 4);
        const uint64_t bytes = get32(slot + 8);
        // Size 0 marks an empty slot whatever its offset says, so this comes before the bounds
        // check.
        if (bytes == 0) continue;
        // 64-bit sums: a crafted offset or size cannot wrap past the end.
        if (offset + bytes + texture_pak_entry_header_bytes > size) {
            ++stats.skipped;
            if (verbose)
                std::fprintf(stderr, "%s #%u: entry runs past the end of the file; skipped\n", label.c_str(),
                             j);
            continue;
        }
        const uint8_t* header = data + offset;
        // One byte longer than the field and zeroed, so that a name of 32 characters is still
        // terminated.
        char name[texture_pak_name_bytes + 1] = {};
        std::memcpy(name, header, texture_pak_name_bytes);
        // Asked before anything is decoded, so an unwanted entry costs no inflating.
        if (filter && !filter(name)) continue;
        const uint32_t width = get16(header + 32);
        const uint32_t height = get16(header + 34);
        const uint8_t format = header[36];
        ++stats.entries;
        const uint8_t* payload = header + texture_pak_entry_header_bytes;
        PixelImage image;
        bool decoded = false;
        if (width && height && format == texture_pak_zlib_a4r4g4b4) {
            image = {width, height, width * 2, PixelFormat::A4R4G4B4, {}};
            // Widened first, as 65535 x 65535 x 2 does not fit in 32 bits.
            decoded = texture_inflate(payload, bytes, uint64_t(width) * 2 * height, image.bytes);
        } else if (width && height && format == texture_pak_raw_a8r8g8b8 &&
                   uint64_t(width) * 4 * height == bytes) {
            // The size matched the picture and the bounds check covered it, so this copy stays
            // inside the file.
            image = {width, height, width * 4, PixelFormat::A8R8G8B8,
                     std::vector<uint8_t>(payload, payload + bytes)};
            decoded = true;
        }
        if (!decoded) {
            ++stats.rejected;
            if (verbose)
                std::fprintf(stderr, "%s #%u %s: unsupported or corrupt (format %u, %ux%u, %u bytes)\n",
                             label.c_str(), j, name, unsigned(format), width, height, unsigned(bytes));
            continue;
        }
        // The name and the image last until the callback returns; what it wants to keep it must
        // copy.
        fn(j, name, image, format);
    }
    return true;
}

bool texture_pak_read(const std::string& path, const TexturePakEntryFn& fn, TexturePakStats& stats,
                      std::string* error, bool verbose, const TexturePakFilter& filter) {
    PakBytes file(path);
    return texture_pak_parse(file.data(), file.size, path, fn, stats, error, verbose, filter);
}

uint64_t TexturePakLayout::size() const {
    uint64_t total = head.size() + added.size();
    for (const Run& run : kept)
        total += run.length;
    return total;
}

// Plans the new archive without copying old picture data: only the header, the index and the names
// are read through the source. On failure the error is set and the layout must not be used.
bool texture_pak_layout(const TexturePakSource& old, uint64_t old_size, const std::string& name,
                        uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                        TexturePakLayout& layout, std::string& error) {
    // A picture the entry cannot describe would make an archive that no reader accepts.
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF) {
        error =
            "picture size " + std::to_string(width) + "x" + std::to_string(height) + " is outside 1 to 65535";
        return false;
    }
    if (uint64_t(rgba.size()) != uint64_t(width) * height * 4) {
        error = "picture of " + std::to_string(width) + "x" + std::to_string(height) + " needs " +
                std::to_string(uint64_t(width) * height * 4) + " bytes, not " + std::to_string(rgba.size());
        return false;
    }
    // Clears what an earlier call left, or its runs would end up in this archive.
    layout = {};
    std::vector<uint32_t> kinds; // of the kept entries, in order
    std::vector<uint64_t> sizes; // their data bytes behind the header
    if (old_size != 0) {
        uint8_t header[texture_pak_header_bytes] = {};
        // A file shorter than the header is not read; file_problem refuses it by its size alone.
        if (old_size >= texture_pak_header_bytes && !old(0, sizeof header, header)) {
            error = "cannot be read";
            return false;
        }
        if (std::string problem = file_problem(header, old_size); !problem.empty()) {
            error = problem;
            return false;
        }
        const uint32_t count = get32(header + 4);
        // Allocated after file_problem has shown that the index fits the file, so a made-up count
        // cannot ask for more than the file's own size.
        std::vector<uint8_t> index(size_t(texture_pak_index_entry_bytes * count));
        if (!index.empty() && !old(texture_pak_header_bytes, index.size(), index.data())) {
            error = "cannot be read";
            return false;
        }
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t* slot = index.data() + texture_pak_index_entry_bytes * j;
            const uint64_t offset = get32(slot + 4);
            const uint64_t bytes = get32(slot + 8);
            if (bytes == 0) continue;
            if (offset + bytes + texture_pak_entry_header_bytes > old_size) {
                error = "entry " + std::to_string(j) + " runs past the end";
                return false;
            }
            uint8_t stored[texture_pak_name_bytes];
            if (!old(offset, sizeof stored, stored)) {
                error = "cannot be read";
                return false;
            }
            // Every entry of this name is left out, so duplicates end up as the single one added
            // below.
            if (same_name(stored, name)) continue;
            kinds.push_back(get32(slot));
            sizes.push_back(bytes);
            const uint64_t length = texture_pak_entry_header_bytes + bytes;
            // Entries that touch in the old file are copied as one run: 84 bytes at 280 and 84 at
            // 364 become 168 at 280. Slots sharing one entry do not touch, so each gets a run and
            // a copy of its own.
            if (!layout.kept.empty() && layout.kept.back().offset + layout.kept.back().length == offset)
                layout.kept.back().length += length;
            else
                layout.kept.push_back({offset, length});
        }
    }

    std::vector<uint8_t>& added = layout.added;
    added.assign(texture_pak_entry_header_bytes, 0);
    // At most 31 characters are stored; the last byte of the field stays zero.
    std::memcpy(added.data(), name.data(), std::min<size_t>(name.size(), texture_pak_name_bytes - 1));
    added[32] = uint8_t(width);
    added[33] = uint8_t(width >> 8);
    added[34] = uint8_t(height);
    added[35] = uint8_t(height >> 8);
    // The shift leaves the low byte free for the format, the one byte of this field that the
    // parser reads.
    put32(added, 36, (width * height * 1024) | texture_pak_raw_a8r8g8b8); // format, then the 24-bit data size
    added.reserve(added.size() + rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // The picture comes as R, G, B, A; A8R8G8B8 in little-endian order is stored as B, G, R,
        // A.
        added.push_back(rgba[i + 2]);
        added.push_back(rgba[i + 1]);
        added.push_back(rgba[i]);
        added.push_back(rgba[i + 3]);
    }
    // The new entry is last here because its bytes are written after all kept runs.
    kinds.push_back(texture_pak_added_kind);
    sizes.push_back(added.size() - texture_pak_entry_header_bytes);

    // An empty first slot, then the entries back to back in index order.
    const uint64_t count = kinds.size() + 1;
    uint64_t data_bytes = 0;
    for (uint64_t bytes : sizes)
        data_bytes += texture_pak_entry_header_bytes + bytes;
    const uint64_t first = texture_pak_header_bytes + texture_pak_index_entry_bytes * count;
    // Slots hold 32-bit offsets. The sum is the size of the whole archive, so every offset below
    // fits as well.
    if (first + data_bytes > UINT32_MAX) {
        error = "the archive would exceed 4 GiB";
        return false;
    }
    std::vector<uint8_t>& head = layout.head;
    // The zeros also make the first slot an empty one, as its size is 0.
    head.assign(size_t(first), 0);
    put32(head, 0, texture_pak_magic);
    put32(head, 4, uint32_t(count));
    put32(head, 8, uint32_t(data_bytes));
    uint64_t offset = first;
    size_t slot = texture_pak_header_bytes + texture_pak_index_entry_bytes;
    // Adding 3 x 2 to two kept entries of 84 bytes makes 4 slots, so data starts at 304 and the
    // offsets are 304, 388 and 472.
    for (size_t i = 0; i < kinds.size(); ++i) {
        put32(head, slot, kinds[i]);
        put32(head, slot + 4, uint32_t(offset));
        put32(head, slot + 8, uint32_t(sizes[i]));
        slot += texture_pak_index_entry_bytes;
        offset += texture_pak_entry_header_bytes + sizes[i];
    }
    return true;
}

// The order of head, kept runs and added entry is the one the offsets were computed for. On false
// the sink may already hold part of the archive.
bool texture_pak_emit(const TexturePakLayout& layout, const TexturePakSource& old,
                      const TexturePakSink& sink) {
    if (!sink(layout.head.data(), layout.head.size())) return false;
    // Copying in pieces of 1 MiB keeps memory use small however long a run is.
    constexpr size_t piece = size_t(1) << 20;
    std::vector<uint8_t> buffer;
    for (const TexturePakLayout::Run& run : layout.kept) {
        buffer.resize(size_t(std::min<uint64_t>(piece, run.length)));
        for (uint64_t done = 0; done < run.length;) {
            const size_t length = size_t(std::min<uint64_t>(piece, run.length - done));
            if (!old(run.offset + done, length, buffer.data()) || !sink(buffer.data(), length)) return false;
            done += length;
        }
    }
    return sink(layout.added.data(), layout.added.size());
}

bool texture_pak_add(const std::vector<uint8_t>& old, const std::string& name, uint32_t width,
                     uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out,
                     std::string& error) {
    const TexturePakSource in_memory = [&old](uint64_t offset, size_t length, uint8_t* into) {
        if (offset > old.size() || length > old.size() - offset) return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (length != 0) std::memcpy(into, old.data() + offset, length);
        return true;
    };
    TexturePakLayout layout;
    if (!texture_pak_layout(in_memory, old.size(), name, width, height, rgba, layout, error)) return false;
    // Cleared only once the layout has succeeded, so a refusal leaves out as it was. It must not
    // be the same vector as old, whose bytes are still to be copied.
    out.clear();
    out.reserve(size_t(layout.size()));
    return texture_pak_emit(layout, in_memory, [&out](const uint8_t* data, size_t length) {
        out.insert(out.end(), data, data + length);
        return true;
    });
}

} // namespace dravel
