// The read trap of the buffers the GPU skinning owns: a guest read of a taken buffer faults, is
// counted by the reading pc and retried; a draw removes every trap. Its own program, as the trap
// setting is read once per process.
#include "graphics/skin/gpu_skin.h"
#include "graphics/skin/skin_exchange.h"
#include "runtime/cpu/fault_handler.h"
#include "runtime/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravel {
namespace {

// Guest reads of a taken buffer are made to fault on purpose, and the count printed by
// report_traps is checked. The variable is set while globals are initialised, before main, so it
// is in place when the setting is first read. The test then installs the fault handler and a
// thread state with a known pc, takes a mesh, reads it, and repeats the report with a draw before
// the reads.
const bool trap_set = setenv("DRAVEL_SKIN_TRAP", "1", 1) == 0;

constexpr uint32_t arena = 0x00600000, binding = arena, positions = arena + 0x10000,
                   normals = arena + 0x20000, strided = arena + 0x30000, n = 40, bones = 2;

// Vertex v lies at x = v with its whole weight on bone 0, the index the cleared memory leaves.
// Under identity bones the skinned x is v again.
bool flat_template(uint32_t, uint32_t count, float* out) {
    std::memset(out, 0, sizeof(float) * template_floats * count);
    for (uint32_t v = 0; v < count; ++v) {
        out[template_floats * v] = float(v);
        out[template_floats * v + 10] = 1;
    }
    return true;
}

// Reads through the raw base pointer so that a protected page really faults; volatile keeps the
// read even where the result is dropped.
uint32_t guest_read(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(g_mem + address);
}

TEST(GpuSkinTrap, AGuestReadOfATakenBufferIsReportedOnceAndTheDrawUntraps) {
    ASSERT_TRUE(trap_set);
    Memory memory{0};
    memory.reserve(arena, 0x40000, "test");
    memory.commit(arena, 0x40000, page_read | page_write, "test");
    g_mem = memory.base();
    install_fault_handler();
    uint32_t pc = 0x00401234;
    FaultThreadState state;
    // The handler finds the guest pc through this pointer, which is why 00401234 appears in the
    // report.
    state.source = &pc;
    fault_thread_state() = &state;
    memory.store32(binding + 12, bones);
    skelda_skin_template_fn = flat_template;
    {
        GpuSkin skin(memory);
        const std::vector<float> rows = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
                                         1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        ASSERT_TRUE(skelda_skin_take(binding, n));
        skelda_skin_hook(binding, positions, normals, n, 1, rows.data(), bones, 1);
        EXPECT_EQ(guest_read(positions + 12 * 3), 0x40400000u)
            << "vertex 3 at x = 3, written before the trap";
        guest_read(positions + 12 * 5); // the page is open again: not counted twice
        testing::internal::CaptureStdout();
        GpuSkin::report_traps();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "SKIN_TRAP pc=00401234 reads=1\n");

        // A second report of a taken mesh sets the traps again, so the quiet reads below are due
        // to the draw alone. The empty output also shows that the first report cleared its counts.
        skelda_skin_hook(binding, positions, normals, n, 1, rows.data(), bones, 1);
        const uint32_t words[10] = {positions, 12, normals, 12, 0, 0, 0, 0, 0, 0};
        memory.write(strided, words, sizeof words);
        GpuSkin::Draw out;
        DecodedVertices decoded;
        EXPECT_TRUE(skin.draw(memory, 0x012, strided, n, decoded, out));
        guest_read(positions);
        guest_read(normals);
        testing::internal::CaptureStdout();
        GpuSkin::report_traps();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the draw removed every trap";
    }
    skelda_skin_template_fn = nullptr;
    // The state and the memory are locals of this test, so the globals that point at them are
    // cleared before they go.
    fault_thread_state() = nullptr;
    dravel_guest_fault_hook = nullptr;
    g_mem = nullptr;
}

} // namespace
} // namespace dravel
