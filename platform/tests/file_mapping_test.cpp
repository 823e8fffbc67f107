#include "platform/file_mapping.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace dravel::platform {
namespace {

std::string write_bytes(const std::filesystem::path& path, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

TEST(MappedFile, MapsRegularFilesAndNothingElse) {
    fixtures::TemporaryFolder folder("dravel-mapping");
    const std::string bytes = write_bytes(folder.path() / "odd.bin", 5000);
    const MappedFile file((folder.path() / "odd.bin").string());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size(), 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), bytes);

    std::ofstream(folder.path() / "empty.bin");
    std::filesystem::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open for good.
    for (const char* name : {"empty.bin", "folder", "fifo", "absent"})
        EXPECT_TRUE(MappedFile((folder.path() / name).string()).empty()) << name;

    MappedFile moved = MappedFile((folder.path() / "odd.bin").string());
    MappedFile target;
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(target.size(), 5000u);
}

TEST(MappedFile, LengthsAreRoundedToWholePages) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    for (const auto& [bytes, expected] : {std::pair{size_t(0), size_t(0)},
                                          {size_t(1), page},
                                          {page - 1, page},
                                          {page, page},
                                          {page + 1, 2 * page},
                                          {2 * page - 1, 2 * page},
                                          {5 * page + page / 3, 6 * page}})
        EXPECT_EQ(whole_pages(bytes), expected) << bytes;
}

// A file mapped and released on one thread, then the same addresses mapped where the thread checker does
// not see it (the dynamic loader maps a library with the system call itself) and read on another thread
// with no order between the two: the checker must keep no record of the released mapping, its last,
// partial page included. The address travels by a relaxed atomic, which orders nothing for the checker.
TEST(MappedFile, AReleasedMappingLeavesNothingForTheNextOne) {
    fixtures::TemporaryFolder folder("dravel-mapping");
    write_bytes(folder.path() / "odd.bin", 5000);
    const size_t span = whole_pages(5000);
    std::atomic<uintptr_t> released{0};
    std::thread mapper([&] {
        uintptr_t address;
        {
            const MappedFile file((folder.path() / "odd.bin").string());
            address = reinterpret_cast<uintptr_t>(file.data());
        }
        released.store(address, std::memory_order_relaxed);
    });
    uintptr_t address;
    while ((address = released.load(std::memory_order_relaxed)) == 0)
        std::this_thread::yield();
    ASSERT_NE(address, 0u);
    const long mapped = ::syscall(SYS_mmap, address, span, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == -1 || uintptr_t(mapped) != address) {
        mapper.join();
        GTEST_SKIP() << "the released addresses were taken in between";
    }
    const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(address);
    uint32_t sum = 0;
    for (size_t offset = 0; offset < span; offset += 8)
        sum += bytes[offset];
    EXPECT_EQ(sum, 0u);
    mapper.join();
    ::munmap(reinterpret_cast<void*>(address), span);
}

} // namespace
} // namespace dravel::platform
