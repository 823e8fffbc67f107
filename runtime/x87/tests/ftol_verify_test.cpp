// The verify mode of the inlined _ftol: the game module's three calls around one conversion, the
// comparison of the two outcomes, and the lines on standard error (periodic, per mismatch, at exit).
// Each case runs in a child process, whose standard error and exit are the test's evidence.
#include "runtime/testing/harness.h"
#include "runtime/x87/x87.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace dravel {
namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

// One conversion: begin, the inlined form, inline, the guest routine, end. The two forms act on the
// register file and on the bytes below the stack pointer.
void convert(X86& x, const std::function<void(X86&)>& inlined, const std::function<void(X86&)>& routine) {
    x87f_ftol_verify_begin(&x);
    inlined(x);
    x87f_ftol_verify_inline(&x);
    routine(x);
    x87f_ftol_verify_end(&x);
}

// What both forms of a matching conversion do: ST(0) -2.75 becomes -2 in edx:eax and is popped, and
// the routine's return address lies below esp.
void matching(X86& x) {
    x.eax = 0xFFFFFFFE;
    x.edx = 0xFFFFFFFF;
    x.tag |= uint16_t(3u << (2 * x.top));
    x.top = (x.top + 1) & 7;
    std::memset(g_mem + x.esp - 4, 0x11, 4);
}

X86& prepared(harness::GuestMachine& machine) {
    X86& x = machine.cpu();
    x.top = 7;
    x.tag = 0x3FFF;
    x.st[7].significand = 0xB000000000000000ull;
    x.st[7].sign_exponent = 0xC000;
    x.eip = 0x00401500;
    return x;
}

TEST(FtolVerifyDeathTest, AMatchingConversionPrintsOnlyTheCounters) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            convert(x, matching, matching);
            // An end without its inline step compares nothing.
            x87f_ftol_verify_end(&x);
            std::exit(0);
        },
        ExitedWithCode(0), StrEq("FTOL_VERIFY calls=1 compared=1 mismatches=0\n"));
}

TEST(FtolVerifyDeathTest, TheInlineStepPutsTheStateBackForTheRoutine) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            std::memset(g_mem + x.esp - 20, 0x77, 20);
            const X86 before = x;
            x87f_ftol_verify_begin(&x);
            matching(x);
            x87f_ftol_verify_inline(&x);
            const bool restored = std::memcmp(&x, &before, sizeof x) == 0 && g_mem[x.esp - 4] == 0x77;
            std::exit(restored ? 0 : 1);
        },
        ExitedWithCode(0), StrEq("FTOL_VERIFY calls=1 compared=0 mismatches=0\n"));
}

TEST(FtolVerifyDeathTest, AMismatchNamesEveryDifferingField) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            convert(x, matching, [](X86& y) {
                matching(y);
                y.eax = 0xFFFFFFFD;
                y.cw = 0x0C7F;
                g_mem[y.esp - 8] = 0xAB;
                y.eip = 0x00401234;
            });
            std::exit(0);
        },
        ExitedWithCode(0),
        StrEq("FTOL_VERIFY_MISMATCH return=00401234 st0=c000:b000000000000000 run/routine: "
              "eax=fffffffe/fffffffd "
              "eip=401500/401234 cw=37f/c7f [esp-8]=0/ab\n"
              "FTOL_VERIFY calls=1 compared=1 mismatches=1\n"));
}

TEST(FtolVerifyDeathTest, OnlyTheFirstSixteenMismatchesArePrinted) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            const X86 start = x;
            for (int i = 0; i < 20; ++i) {
                x = start;
                convert(x, matching, [](X86& y) {
                    matching(y);
                    y.edx = 0;
                });
            }
            std::exit(0);
        },
        ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::ContainsRegex("(FTOL_VERIFY_MISMATCH return=00401500 st0=c000:b000000000000000 "
                                     "run/routine: edx=ffffffff/0\n){16}FTOL_VERIFY calls=20 "
                                     "compared=20 mismatches=20\n$"),
            ::testing::Not(::testing::ContainsRegex("(FTOL_VERIFY_MISMATCH[^\n]*\n){17}"))));
}

TEST(FtolVerifyDeathTest, TheDifferenceTextStopsShortOfItsBuffer) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            convert(x, matching, [](X86& y) {
                for (X87Register& r : y.st)
                    r.significand = ~r.significand, r.sign_exponent = 0x1234;
                for (int i = 1; i <= 20; ++i)
                    g_mem[y.esp - i] = 0xEE;
            });
            std::exit(0);
        },
        ExitedWithCode(0),
        // Entries go in while fewer than 448 characters are used; the last one may pass that mark.
        ::testing::ContainsRegex("^FTOL_VERIFY_MISMATCH return=00401500 st0=c000:b000000000000000 "
                                 "run/routine: eax=fffffffe/0 edx=ffffffff/0 st0.signif=[^\n]{380,500}\n"
                                 "FTOL_VERIFY calls=1 compared=1 mismatches=1\n$"));
}

TEST(FtolVerifyDeathTest, TheCountersArePrintedEvery262144Calls) {
    EXPECT_EXIT(
        {
            harness::GuestMachine machine;
            X86& x = prepared(machine);
            for (int i = 0; i < 262145; ++i)
                x87f_ftol_verify_begin(&x);
            std::exit(0);
        },
        ExitedWithCode(0),
        StrEq("FTOL_VERIFY calls=262144 compared=0 mismatches=0\nFTOL_VERIFY calls=262145 compared=0 "
              "mismatches=0\n"));
}

} // namespace
} // namespace dravel
