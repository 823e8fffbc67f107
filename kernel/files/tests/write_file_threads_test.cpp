// A host write that a signal cuts short takes part of the buffer: WriteFile goes on with the rest
// and reports the whole buffer only once the whole buffer is written.
#include "kernel/files/tests/files_test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace dravel {
namespace {

void interrupted(int) {}

TEST(WriteFileCutShort, TheRestFollowsUntilTheWholeBufferIsWritten) {
    kernel_test::KernelMachine machine;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const uint32_t handle = machine.startup.new_handle();
    machine.startup.handles[handle] = Startup::Handle{ends[1], file_type_pipe, {}};

    struct sigaction action {
    }, previous{};
    action.sa_handler = interrupted; // no SA_RESTART: the blocked write returns what it has taken
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

    const uint32_t size = 16 * uint32_t(capacity);
    std::string text(size, '\0');
    for (uint32_t i = 0; i < size; ++i)
        text[i] = char('a' + i % 26);
    const uint32_t buffer = machine.scratch(size), written = machine.scratch(4);
    machine.memory.write(buffer, text.data(), size);

    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        // Once the pipe is full the writer is blocked inside its first host write, which has taken
        // that much: the signal ends that write short.
        int queued = 0;
        while (::ioctl(ends[0], FIONREAD, &queued) == 0 && queued < capacity)
            std::this_thread::yield();
        ::pthread_kill(writer, SIGUSR2);
        char chunk[4096];
        while (received.size() < size) {
            ssize_t got = ::read(ends[0], chunk, sizeof chunk);
            if (got <= 0) break;
            received.append(chunk, size_t(got));
        }
    });
    EXPECT_EQ(machine.kernel32("WriteFile", {handle, buffer, size, written, 0}), 1u);
    EXPECT_EQ(machine.kernel32("CloseHandle", {handle}), 1u); // the reader sees the end of the pipe
    reader.join();
    EXPECT_EQ(machine.memory.load32(written), size);
    EXPECT_EQ(received, text);
    ::sigaction(SIGUSR2, &previous, nullptr);
    ::close(ends[0]);
}

} // namespace
} // namespace dravel
