// The fixture game module's tile row path as the game runs it: its callers reach the routine through
// dravel_tile_row_call, and the verify mode compares the module's native implementations with the
// translation of the routine's own bytes. One caller's implementation is faithful; two carry a
// deliberate difference, which the report must show exactly, and nothing else.
#include "fixtures/natives_area.h"
#include "runtime/cpu/control.h"
#include "runtime/guest_map.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/natives/native_paths.h"
#include "runtime/natives/page_hashes.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace dravel {
namespace {

namespace area = fixtures::natives;

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The fixture installation mapped as the run maps it, the module's functions registered.
class FixtureTileRow : public ::testing::Test {
  protected:
    FixtureTileRow() : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256));
        row = control.heap->allocate(0x100);
        control.x86.edi = 0xED1ED1ED; // what the routine keeps in the free stack meanwhile
    }

    // The path in the given mode, as the environment sets it when the path is first used.
    std::string use_mode(const char* value) {
        g_native[tile_row_path].initialised = 0;
        g_native[tile_row_path].runs = g_native[tile_row_path].identical = 0;
        ::setenv("DRAVEL_TILE_ROW", value, 1);
        ::testing::internal::CaptureStderr();
        native_of(tile_row_path);
        ::unsetenv("DRAVEL_TILE_ROW");
        return ::testing::internal::GetCapturedStderr();
    }

    uint32_t draw(uint32_t caller, uint32_t count, uint32_t value) {
        static const Signature three = Signature::of(Convention::stdcall, ReturnChannel::eax, 3);
        return uint32_t(control.invoke(caller, three, {row, count, value}).value);
    }

    // The page count the parent reports: every readable page, the free stack below the call left out.
    size_t pages() {
        const uint32_t limit = memory.load32(thread.teb() + teb_stack_limit) & ~0xFFFu;
        return hash_pages(memory, {{limit, control.x86.esp - 32}}).size();
    }

    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
    uint32_t row = 0;
};

TEST_F(FixtureTileRow, TheProgramExportsThePathEntries) {
    for (const char* name :
         {"dravel_native_call", "dravel_tile_row_call", "dravel_native_mode", "dravel_native_paths"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST_F(FixtureTileRow, EachModeGivesTheRoutinesResult) {
    for (const char* mode : {"0", "1", "verify"}) {
        SCOPED_TRACE(mode);
        use_mode(mode);
        std::fill_n(reinterpret_cast<uint32_t*>(memory.host(row)), 0x40, 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(draw(area::row_caller, 5, 0xC0DE), row + 20);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(memory.load32(row + 4 * i), 0xC0DEu);
        EXPECT_EQ(memory.load32(row + 20), 0u);
    }
    // The stray word shows that the module's own implementation ran, and only when the path is on.
    std::fill_n(reinterpret_cast<uint32_t*>(memory.host(row)), 0x40, 0);
    use_mode("0");
    draw(area::row_caller_stray_word, 2, 0xAA);
    EXPECT_EQ(memory.load32(row + 8), 0u);
    use_mode("1");
    draw(area::row_caller_stray_word, 2, 0xAA);
    EXPECT_EQ(memory.load32(row + 8), 0xAAu);
}

TEST_F(FixtureTileRow, WithoutADifferenceOnlyTheCounterLinesArePrinted) {
    EXPECT_EQ(use_mode("verify"), "DRAVEL_TILE_ROW verify\n");
    // The counters start as after 240 identical runs: each verified call forks a copy of the process,
    // and 256 of them take minutes on a loaded machine under a thread checker. The last 16 calls still
    // cover every row length and end on the 256th run, which prints the counter line.
    g_native[tile_row_path].runs = g_native[tile_row_path].identical = 240;
    ::testing::internal::CaptureStderr();
    for (uint32_t call = 241; call <= 256; ++call)
        ASSERT_EQ(draw(area::row_caller, call % 7 + 1, call), row + 4 * (call % 7 + 1));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "DRAVEL_TILE_ROW_VERIFY runs=256 identical=256 page_mismatch=0 register_mismatch=0 failed=0 "
              "declined=0 pages_compared=" +
                  std::to_string(pages()) + "\n");
}

TEST_F(FixtureTileRow, AWordTheImplementationStoresTooIsReportedExactly) {
    use_mode("verify");
    memory.store32(row + 12, 0x5EED);
    ::testing::internal::CaptureStderr();
    draw(area::row_caller_stray_word, 3, 0xBEEF);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const uint32_t page = row & ~0xFFFu;
    EXPECT_EQ(printed,
              "DRAVEL_TILE_ROW_VERIFY run=1 pages=" + std::to_string(pages()) +
                  " differing=1 committed_in_one_only=0\n"
                  "DRAVEL_TILE_ROW_VERIFY  page " +
                  hex8(page) +
                  "\n"
                  "DRAVEL_TILE_ROW_VERIFY   " +
                  hex8(row + 12) +
                  " native=0000beef original=00005eed\n"
                  "DRAVEL_TILE_ROW_VERIFY runs=1 identical=0 page_mismatch=1 register_mismatch=0 failed=0 "
                  "declined=0 pages_compared=" +
                  std::to_string(pages()) + "\n");
    EXPECT_EQ(memory.load32(row + 12), 0xBEEFu) << "the game goes on with the native result";
}

TEST_F(FixtureTileRow, ACountLeftInARegisterIsReportedExactly) {
    use_mode("verify");
    ::testing::internal::CaptureStderr();
    draw(area::row_caller_kept_count, 4, 1);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: ecx=00000004/00000000\n"
        "DRAVEL_TILE_ROW_VERIFY runs=1 identical=0 page_mismatch=0 register_mismatch=1 failed=0 declined=0 "
        "pages_compared=" +
            std::to_string(pages()) + "\n");
}

TEST_F(FixtureTileRow, AnEmptyRowIsDeclinedAndComparesIdentical) {
    use_mode("verify");
    g_native[tile_row_path].declined = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(draw(area::row_caller_stray_word, 0, 9), row);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_native[tile_row_path].declined, 1u);
    EXPECT_EQ(g_native[tile_row_path].identical, 1u);
    EXPECT_EQ(memory.load32(row), 0u);
}

} // namespace
} // namespace dravel
