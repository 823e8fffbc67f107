// A start's rebuild of the shared stash's picture archive over a 64 MiB texture03.pak whose output is
// already current (so nothing is written), beside reading the two large files it compares whole, in
// the same run.
#include "addons/shared_stash/shared_stash.h"
#include "fixtures/interface_pictures.h"
#include "fixtures/test_support.h"
#include "graphics/pak/texture_pak.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace dravel;

struct Files {
    fixtures::TemporaryFolder folder{"dravel-bench-stash"};
    std::string texture = (folder / "texture.pak").string();
    std::string texture03 = (folder / "texture03.pak").string();
    std::string output = (folder / "shared-stash-texture03.pak").string();

    Files() {
        const std::vector<uint8_t> pieces = fixtures::fixture_texture_pak();
        std::ofstream(texture, std::ios::binary)
            .write(reinterpret_cast<const char*>(pieces.data()), std::streamsize(pieces.size()));
        // 64 raw 512 x 512 pictures: 64 MiB of entries.
        std::vector<uint8_t> archive, next;
        const std::vector<uint8_t> picture(size_t(512) * 512 * 4, 0x5A);
        std::string error;
        for (int i = 0; i < 64; ++i) {
            if (!texture_pak_add(archive, "PICTURE" + std::to_string(i) + ".TGA", 512, 512, picture, next,
                                 error))
                std::abort();
            archive.swap(next);
        }
        std::ofstream(texture03, std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
        if (!SharedStash::build_texture_pak(texture, texture03, output, &error)) std::abort();
    }
};

Files& files() {
    static Files made;
    return made;
}

std::vector<uint8_t> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> bytes(size_t(::lseek(fd, 0, SEEK_END)));
    ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    return bytes;
}

void BM_SharedStashRebuildCurrent(benchmark::State& state) {
    Files& f = files();
    std::string error;
    for (auto _ : state)
        if (!SharedStash::build_texture_pak(f.texture, f.texture03, f.output, &error))
            state.SkipWithError(error.c_str());
}

// The reference: texture03.pak and the archive read whole, as the rebuild must at least.
void BM_ReadBothFilesWhole(benchmark::State& state) {
    Files& f = files();
    for (auto _ : state) {
        std::vector<uint8_t> a = read_whole(f.texture03), b = read_whole(f.output);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}

BENCHMARK(BM_ReadBothFilesWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedStashRebuildCurrent)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
