// The fixture game module's tile row path as the game runs it: the terrain's row routine, which its
// callers reach through the row hook and then dravel_tile_row_call, and the verify mode comparing the
// module's native implementations with the routine's translation. One caller's implementation is
// faithful; two carry a deliberate difference, which the report must show exactly, and nothing else.
#include "fixtures/terrain_area.h"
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
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace area = fixtures::terrain;

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The fixture installation mapped as the run maps it, the module's functions registered, and the
// fixture terrain: rows of the middle sector, drawn without a device (the quads are built and
// queued, nothing is submitted).
class FixtureTileRow : public ::testing::Test {
  protected:
    FixtureTileRow() : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256));
        terrain = std::make_unique<fixtures::terrain::StandInTerrain>(memory, *control.heap);
        quads = memory.load32(terrain->terrain() + area::terrain_quads);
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

    // A row of `count` tiles of the middle sector through the caller; the tiles it built.
    uint32_t draw(uint32_t caller, uint32_t count, bool visit = true) {
        static const Signature four = Signature::of(Convention::stdcall, ReturnChannel::eax, 4);
        terrain->set_view(0, 0, 1.0f, 130, 1, 0, count);
        const uint32_t descriptor = memory.load32(terrain->terrain() + area::terrain_rows);
        return uint32_t(
            control.invoke(caller, four, {terrain->terrain(), 0, descriptor, visit ? 1u : 0u}).value);
    }
    // Empties the quad buffer and the overlay queue.
    void wipe() {
        std::vector<uint8_t> zero(area::quad_bytes * 8);
        memory.write(quads, zero.data(), zero.size());
        memory.store32(terrain->terrain() + area::terrain_queued, 0);
    }
    // The word behind the row's quads.
    uint32_t behind(uint32_t count) const { return quads + area::quad_bytes * count; }

    // The page count the parent reports: every readable page, the free stack below the call left out.
    size_t pages() {
        const uint32_t limit = memory.load32(thread.teb() + teb_stack_limit) & ~0xFFFu;
        return hash_pages(memory, {{limit, control.x86.esp - 32}}).size();
    }

    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
    std::unique_ptr<fixtures::terrain::StandInTerrain> terrain;
    uint32_t quads = 0;
};

TEST_F(FixtureTileRow, TheProgramExportsThePathEntries) {
    for (const char* name :
         {"dravel_native_call", "dravel_tile_row_call", "dravel_native_mode", "dravel_native_paths",
          "dravel_ground_row", "dravel_ground_skip_build", "dravel_ground_skip_quad", "dravel_ground_layers"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST_F(FixtureTileRow, EachModeGivesTheRoutinesResult) {
    std::vector<uint32_t> first;
    for (const char* mode : {"0", "1", "verify"}) {
        SCOPED_TRACE(mode);
        use_mode(mode);
        wipe();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(draw(area::row_caller, 5), 5u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        std::vector<uint32_t> built(5 * area::quad_bytes / 4);
        memory.read(quads, built.data(), 4 * built.size());
        if (first.empty()) first = built;
        EXPECT_EQ(built, first);
        EXPECT_EQ(memory.load32(behind(5)), 0u);
        // The first quad's left corner lies 48.2 pixels left of the row's start.
        EXPECT_EQ(std::bit_cast<float>(memory.load32(quads)), -48.2f);
        EXPECT_EQ(memory.load32(terrain->terrain() + area::terrain_built), 5u);
        EXPECT_EQ(memory.load32(terrain->terrain() + ground_layout::terrain_row_done), 1u);
    }
    // The stray word shows that the module's own implementation ran, and only when the path is on.
    use_mode("0");
    wipe();
    draw(area::row_caller_stray_word, 2);
    EXPECT_EQ(memory.load32(behind(2)), 0u);
    use_mode("1");
    wipe();
    draw(area::row_caller_stray_word, 2);
    EXPECT_EQ(memory.load32(behind(2)), 0x5714A7u);
}

TEST_F(FixtureTileRow, WithoutADifferenceOnlyTheCounterLinesArePrinted) {
    EXPECT_EQ(use_mode("verify"), "DRAVEL_TILE_ROW verify\n");
    // The counters start as after 240 identical runs: each verified call forks a copy of the process,
    // and 256 of them take minutes on a loaded machine under a thread checker. The last 16 calls still
    // cover several row lengths and end on the 256th run, which prints the counter line.
    g_native[tile_row_path].runs = g_native[tile_row_path].identical = 240;
    ::testing::internal::CaptureStderr();
    for (uint32_t call = 241; call <= 256; ++call)
        ASSERT_EQ(draw(area::row_caller, call % 7 + 1), call % 7 + 1);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "DRAVEL_TILE_ROW_VERIFY runs=256 identical=256 page_mismatch=0 register_mismatch=0 failed=0 "
              "declined=0 pages_compared=" +
                  std::to_string(pages()) + "\n");
}

TEST_F(FixtureTileRow, AWordTheImplementationStoresTooIsReportedExactly) {
    use_mode("verify");
    memory.store32(behind(3), 0x5EED);
    ::testing::internal::CaptureStderr();
    draw(area::row_caller_stray_word, 3);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const uint32_t page = behind(3) & ~0xFFFu;
    EXPECT_EQ(printed,
              "DRAVEL_TILE_ROW_VERIFY run=1 pages=" + std::to_string(pages()) +
                  " differing=1 committed_in_one_only=0\n"
                  "DRAVEL_TILE_ROW_VERIFY  page " +
                  hex8(page) +
                  "\n"
                  "DRAVEL_TILE_ROW_VERIFY   " +
                  hex8(behind(3)) +
                  " native=005714a7 original=00005eed\n"
                  "DRAVEL_TILE_ROW_VERIFY runs=1 identical=0 page_mismatch=1 register_mismatch=0 failed=0 "
                  "declined=0 pages_compared=" +
                  std::to_string(pages()) + "\n");
    EXPECT_EQ(memory.load32(behind(3)), 0x5714A7u) << "the game goes on with the native result";
}

TEST_F(FixtureTileRow, ACountLeftInARegisterIsReportedExactly) {
    use_mode("verify");
    ::testing::internal::CaptureStderr();
    draw(area::row_caller_kept_count, 4);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: ecx=00000004/00000000\n"
        "DRAVEL_TILE_ROW_VERIFY runs=1 identical=0 page_mismatch=0 register_mismatch=1 failed=0 declined=0 "
        "pages_compared=" +
            std::to_string(pages()) + "\n");
}

TEST_F(FixtureTileRow, ARowNotVisitedIsDeclinedAndComparesIdentical) {
    use_mode("verify");
    g_native[tile_row_path].declined = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(draw(area::row_caller_stray_word, 3, false), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_native[tile_row_path].declined, 1u);
    EXPECT_EQ(g_native[tile_row_path].identical, 1u);
    EXPECT_EQ(memory.load32(quads), 0u);
    EXPECT_EQ(memory.load32(terrain->terrain() + ground_layout::terrain_row_done), 1u);
}

} // namespace
} // namespace dravel
