/*
 * Checks the translation of host errno values into Win32 error codes and the retry of interrupted
 * host calls. One list of cases drives the lookup, which returns an optional, and the two
 * wrappers, which stop the run on an unmapped number. The wrappers differ in their fault text and
 * in the code they give for EEXIST.
 */
#include "kernel/core/errno_table.h"

#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace dravel {
namespace {

using test::fault_of;

TEST(ErrnoTable, EveryHostErrorHasItsWin32Code) {
    struct Case {
        const char* label;
        int host;
        uint32_t win32;
    };
    // Several host errors share one code: EPERM, EACCES, EISDIR and EROFS all give 5, so a Win32
    // code cannot be turned back into one errno.
    const std::vector<Case> cases = {
        {"EPERM", EPERM, 5},
        {"EACCES", EACCES, 5},
        {"EISDIR", EISDIR, 5},
        {"EROFS", EROFS, 5},
        {"ENOENT", ENOENT, 2},
        {"EIO", EIO, 1117},
        {"ENXIO", ENXIO, 21},
        {"ENODEV", ENODEV, 21},
        {"EBADF", EBADF, 6},
        {"ENOMEM", ENOMEM, 8},
        {"EBUSY", EBUSY, 32},
        {"ETXTBSY", ETXTBSY, 32},
        {"EEXIST", EEXIST, 80},
        {"EXDEV", EXDEV, 17},
        {"ENOTDIR", ENOTDIR, 3},
        {"EINVAL", EINVAL, 87},
        {"ENFILE", ENFILE, 4},
        {"EMFILE", EMFILE, 4},
        {"EFBIG", EFBIG, 223},
        {"ENOSPC", ENOSPC, 112},
        {"EDQUOT", EDQUOT, 112},
        {"ESPIPE", ESPIPE, 25},
        {"EPIPE", EPIPE, 109},
        {"ELOOP", ELOOP, 1920},
        {"ENAMETOOLONG", ENAMETOOLONG, 206},
        {"ENOTEMPTY", ENOTEMPTY, 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(win32_error_from_errno(c.host), std::optional<uint32_t>(c.win32));
        EXPECT_EQ(host_error(c.host), c.win32);
        // EEXIST is the one case where the wrappers part: host_error gives 80 and errno_to_win32
        // gives 183.
        EXPECT_EQ(errno_to_win32(c.host), c.host == EEXIST ? 183u : c.win32);
    }
}

TEST(ErrnoTable, NumbersOutsideTheTableStopTheRunThroughEitherWrapper) {
    // EAGAIN, EINTR and ECONNRESET are real errors without a mapping; 0, -1 and 100000 cover no
    // error, a negative number and one far beyond the range.
    for (int host : {EAGAIN, EINTR, ECONNRESET, 0, -1, 100000}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(win32_error_from_errno(host).has_value());
        EXPECT_EQ(fault_of([&] { host_error(host); }), "unmapped startup host error " + std::to_string(host));
        EXPECT_EQ(fault_of([&] { errno_to_win32(host); }),
                  "unmapped system host error " + std::to_string(host));
    }
}

TEST(ErrnoTable, InterruptedCallsAreRetriedAndOtherResultsReturned) {
    int calls = 0;
    int result = retry_interrupted([&] {
        ++calls;
        // Calls one and two fail with EINTR and the third returns 7, so the count must end at 3.
        if (calls < 3) {
            errno = EINTR;
            return -1;
        }
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    result = retry_interrupted([&] {
        ++calls;
        errno = ENOENT;
        return -1;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(calls, 1) << "only an interruption is retried";
}

} // namespace
} // namespace dravel
