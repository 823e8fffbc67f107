// What both fork verifications share: the page hashes, the whole reads and writes on the pipes, the
// page list and page exchange between the two processes, and the reaping of the child.
#include "runtime/memory/memory.h"
#include "runtime/natives/page_hashes.h"
#include "runtime/natives/pipe_io.h"
#include "runtime/natives/verify_channel.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace dravel {
namespace {

// The tests step through this range by 0x1000, so it holds eight pages, at offsets 0x0000 to
// 0x7000 from the base.
constexpr uint32_t data_base = 0x00700000;
constexpr uint32_t data_size = 0x8000;

// GoogleTest builds a new fixture object for each test, so bytes and protections changed in one
// test do not carry over to the next.
class GuestPages : public ::testing::Test {
  protected:
    GuestPages() {
        memory.reserve(data_base, data_size, "pages");
        memory.commit(data_base, data_size, page_read | page_write, "pages");
    }
    // The address must be the start of a page: a whole page of bytes is set from there, and a
    // later start would spill into the next page.
    void fill(uint32_t page, uint8_t value) { std::memset(memory.host(page), value, guest_page_size); }
    Memory memory{0};
};

// Golden values worked out apart from this code, from the fold's definition.
TEST(PageHash, FoldsTheLittleEndianWordsOfThePage) {
    std::vector<uint8_t> page(guest_page_size, 0);
    EXPECT_EQ(hash_page(page.data()), 0xD959DEB26E07B0B4ull);
    // The byte values repeat 00 to FF through the page. Neighbouring bytes differ, so reading the
    // words in the wrong byte order gives another hash, which the all-zero page cannot show.
    for (uint32_t i = 0; i < guest_page_size; ++i)
        page[i] = uint8_t(i);
    EXPECT_EQ(hash_page(page.data()), 0xB0D54DC70D4A7506ull);
}

TEST_F(GuestPages, HashesEveryReadablePageWithTheExcludedBytesAsZero) {
    // Every page gets its own value, 0x10 to 0x17, so a hash listed under the wrong address makes
    // the comparison fail.
    for (uint32_t i = 0; i < data_size / guest_page_size; ++i)
        fill(data_base + i * guest_page_size, uint8_t(0x10 + i));
    // A page the guest may not read is no part of the picture.
    memory.protect(data_base + 0x7000, guest_page_size, 0, "pages");

    const uint32_t whole = data_base + 0x1000;
    const uint32_t part = data_base + 0x3000;
    // Ranges include their start and exclude their end. The first runs from 0x700FF0 up to
    // 0x702000, taking the last 16 bytes of page 0 and all of page 1; the second takes 0x703100 to
    // 0x7031FF.
    const std::vector<Excluded> excluded = {{whole - 0x10, whole + guest_page_size},
                                            {part + 0x100, part + 0x200}};
    const PageHashes hashes = hash_pages(memory, excluded);

    // The expected hash is taken from a copy with the excluded bytes zeroed by hand, which leaves
    // the guest page itself untouched.
    std::vector<uint8_t> expected_part(memory.host(part), memory.host(part) + guest_page_size);
    std::memset(expected_part.data() + 0x100, 0, 0x100);
    std::vector<uint8_t> expected_before(memory.host(data_base), memory.host(data_base) + guest_page_size);
    std::memset(expected_before.data() + guest_page_size - 0x10, 0, 0x10);
    // Six of the eight pages remain, in ascending order. The wholly excluded page at 0x1000 has no
    // entry at all, rather than the hash of a zero page, and the unreadable one at 0x7000 is
    // missing too.
    const PageHashes expected = {
        {data_base, hash_page(expected_before.data())},
        {data_base + 0x2000, hash_page(memory.host(data_base + 0x2000))},
        {part, hash_page(expected_part.data())},
        {data_base + 0x4000, hash_page(memory.host(data_base + 0x4000))},
        {data_base + 0x5000, hash_page(memory.host(data_base + 0x5000))},
        {data_base + 0x6000, hash_page(memory.host(data_base + 0x6000))},
    };
    // The thread-less Memory has no other committed page.
    EXPECT_EQ(hashes, expected);
    EXPECT_TRUE(is_excluded(part + 0x100, excluded));
    EXPECT_FALSE(is_excluded(part + 0x200, excluded));
}

TEST(PageComparison, WalksBothListsInAddressOrder) {
    struct Case {
        const char* label;
        PageHashes mine, theirs;
        std::vector<uint32_t> differing;
        uint32_t one_side_only;
    };
    // In "only mine" the lists are out of step from the first entry, so pairing by index would
    // fail. In "only theirs at the end" 0x10000 differs, 1 against 5, while 0x12000 and 0x13000
    // have no partner and count as two.
    const Case cases[] = {
        {"equal", {{0x10000, 1}, {0x11000, 2}}, {{0x10000, 1}, {0x11000, 2}}, {}, 0},
        {"one differs", {{0x10000, 1}, {0x11000, 2}}, {{0x10000, 1}, {0x11000, 3}}, {0x11000}, 0},
        {"only mine", {{0x10000, 1}, {0x11000, 2}}, {{0x11000, 2}}, {}, 1},
        {"only theirs at the end", {{0x10000, 1}}, {{0x10000, 5}, {0x12000, 2}, {0x13000, 2}}, {0x10000}, 2},
        {"both empty", {}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PageComparison result = compare_page_hashes(c.mine, c.theirs);
        EXPECT_EQ(result.differing, c.differing);
        EXPECT_EQ(result.one_side_only, c.one_side_only);
    }
}

// Owns both descriptors. A closed end becomes -1, so the destructor does not close the same number
// again after a test has closed it early.
struct Pipe {
    // ASSERT macros cannot be used in a constructor, so a failed pipe is only reported here and
    // both ends stay -1.
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (ends[0] >= 0) ::close(ends[0]);
        ends[0] = -1;
    }
    void close_write() {
        if (ends[1] >= 0) ::close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

TEST(ReadAll, ReadsEveryByteOrSaysWhyNot) {
    char buffer[8] = {};
    EXPECT_TRUE(read_all(-1, buffer, 0, 0)) << "nothing to read needs no descriptor";
    {
        Pipe pipe;
        ASSERT_EQ(::write(pipe.ends[1], "abc", 3), 3);
        // Both writes fit in the pipe's buffer, so one thread can write first and read afterwards
        // without blocking.
        ASSERT_EQ(::write(pipe.ends[1], "defgh", 5), 5);
        EXPECT_TRUE(read_all(pipe.ends[0], buffer, 8, 1000));
        EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    }
    {
        Pipe pipe;
        ASSERT_EQ(::write(pipe.ends[1], "abc", 3), 3);
        // Closing the only write end is what brings end of file. Three of the four bytes have
        // arrived by then, and a partial read counts as failure.
        pipe.close_write();
        EXPECT_FALSE(read_all(pipe.ends[0], buffer, 4, 1000)) << "the writer closed before the end";
    }
    {
        Pipe pipe;
        // The write end stays open, so no end of file can come and only the 10 ms limit ends the
        // wait.
        EXPECT_FALSE(read_all(pipe.ends[0], buffer, 1, 10)) << "nothing came in time";
    }
}

TEST(WriteAll, AClosedReaderFailsTheWriteWithoutSigpipe) {
    Pipe pipe;
    pipe.close_read();
    sigset_t before, pending;
    // With a null new set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    // With the default action, a SIGPIPE would end the test program here.
    EXPECT_FALSE(write_all(pipe.ends[1], "x", 1));
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "the mask is restored";
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left pending";

    Pipe open;
    EXPECT_TRUE(write_all(open.ends[1], "hello", 5));
    char text[5];
    ASSERT_TRUE(read_all(open.ends[0], text, 5, 1000));
    EXPECT_EQ(std::string(text, 5), "hello");
}

TEST(PageList, CrossesThePipeAndRefusesAnImpossibleCount) {
    const PageHashes hashes = {{0x10000, 0x1122334455667788ull}, {0x7FFFF000, 42}};
    {
        Pipe pipe;
        ASSERT_TRUE(send_page_hashes(pipe.ends[1], hashes));
        PageHashes received;
        ASSERT_TRUE(receive_page_hashes(pipe.ends[0], received, 1000));
        EXPECT_EQ(received, hashes);
    }
    {
        Pipe pipe;
        // The limit itself is the smallest count refused. No entries follow it, since the refusal
        // comes from the count alone.
        const uint64_t count = verify_page_count_limit;
        ASSERT_EQ(::write(pipe.ends[1], &count, sizeof count), ssize_t(sizeof count));
        PageHashes received;
        EXPECT_FALSE(receive_page_hashes(pipe.ends[0], received, 1000));
    }
    {
        Pipe pipe;
        // Three entries would need 48 more bytes, and the closed pipe supplies none.
        const uint64_t count = 3;
        ASSERT_EQ(::write(pipe.ends[1], &count, sizeof count), ssize_t(sizeof count));
        pipe.close_write();
        PageHashes received;
        EXPECT_FALSE(receive_page_hashes(pipe.ends[0], received, 1000)) << "entries missing";
    }
}

// The child's side runs in a forked child here too, the parent asks for pages as a verification does.
TEST_F(GuestPages, TheChildServesPagesUntilThePipeCloses) {
    // Filled before the fork, so the child's copy starts with these bytes.
    fill(data_base, 0x5A);
    VerifyChannel channel;
    // The pipes must exist before the fork for both processes to inherit them.
    ASSERT_TRUE(channel.open());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this the child would hold a write end of its own request pipe and would not see
        // end of file when the parent closes.
        channel.keep_child_ends();
        // The parent never writes 0x77, so finding it in a fetched page shows that the bytes came
        // from the child.
        std::memset(memory.host(data_base + 0x1000), 0x77, guest_page_size); // the copy's own change
        // Returns once the parent closes the channel. The child then leaves through _exit, which
        // skips the exit handlers and stream buffers inherited from the test program.
        serve_page_requests(memory, channel.requests_in(), channel.data_out());
        ::_exit(0);
    }
    channel.keep_parent_ends();
    uint8_t page[guest_page_size];
    ASSERT_TRUE(fetch_page(channel.requests_out(), channel.data_in(), data_base, page, 10000));
    EXPECT_EQ(page[0], 0x5A);
    ASSERT_TRUE(fetch_page(channel.requests_out(), channel.data_in(), data_base + 0x1234, page, 10000));
    EXPECT_EQ(page[0], 0x77) << "an address inside a page asks for the whole page";
    EXPECT_EQ(page[guest_page_size - 1], 0x77);
    // This address lies outside the fixture's range. The buffer still holds 0x77 from the last
    // fetch, so the zeros must really have been sent.
    ASSERT_TRUE(fetch_page(channel.requests_out(), channel.data_in(), 0x00010000, page, 10000));
    EXPECT_EQ(std::vector<uint8_t>(page, page + guest_page_size), std::vector<uint8_t>(guest_page_size, 0))
        << "a page the child cannot read comes as zeros";
    // Closing must come before waitpid: end of file on the requests ends the child's loop, which
    // would otherwise run until its own timeout.
    channel.close();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReapChild, AChildThatStaysIsKilled) {
    const pid_t stays = ::fork();
    ASSERT_GE(stays, 0);
    if (stays == 0) {
        // pause returns after a handled signal, so the loop keeps the child alive until it is
        // killed.
        for (;;)
            ::pause();
    }
    reap_child(stays);
    // Signal 0 delivers nothing and only checks that the process exists. A zombie would still be
    // found and give 0.
    EXPECT_EQ(::kill(stays, 0), -1) << "the child is reaped, not left a zombie";

    const pid_t ends = ::fork();
    ASSERT_GE(ends, 0);
    if (ends == 0) ::_exit(0);
    reap_child(ends);
    // waitpid fails for a process that is no longer a child, and WNOHANG keeps the test from
    // hanging if it still is one.
    EXPECT_EQ(::waitpid(ends, nullptr, WNOHANG), -1) << "already reaped";
}

} // namespace
} // namespace dravel
