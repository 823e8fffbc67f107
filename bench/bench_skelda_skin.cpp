// The mesh deformation native beside the translated functions through the dispatcher in the same run:
// a 2000-vertex mesh of 40 bones and four influences with its normals normalised, its zero fill of
// 1 MiB beside host memset, and a deformation the GPU skinning takes.
#include "animation/natives/natives.h"
#include "animation/skin/skin_hooks.h"
#include "animation/testing/skelda_machine.h"
#include "fixtures/skelda_meshes.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using namespace dravel;
using namespace dravel::skelda;

// Shared by every row, so whatever a row changes in it has to be put back before the next row
// runs. It must exist before build() allocates from its heap.
std::unique_ptr<test::SkeldaMachine> machine;

// Guest addresses, not host pointers. The positions and normals are descriptors, and the word at
// offset 4 of one holds the address of its data, which is how host_memset finds the buffer.
struct Prepared {
    uint32_t binding, pose, positions, normals;
};
Prepared skinned, filled;

// Each mesh gets an 8 MiB arena of its own from the guest heap, and nothing here gives it back.
Prepared build(const fixtures::MeshShape& shape, uint32_t seed) {
    const uint32_t size = 0x800000, arena = machine->control.heap->allocate(size);
    fixtures::MeshBuilder b([](uint32_t a) -> uint32_t& { return machine->w(a); }, arena, size, seed);
    Prepared p;
    p.binding = b.build(shape);
    p.pose = b.build_pose(shape.bones);
    p.positions = b.descriptor(shape.vertices, shape.vertices);
    p.normals = b.descriptor(shape.vertices, shape.vertices);
    return p;
}

// The rows the deformation reaches, on their translations for the reference.
constexpr uint32_t mesh_rows[] = {0, 1, 8, 12};

// Calls must come in pairs, true then false. Turning it on twice would save the translated
// functions over the wrappers, and the natives could not be put back.
void translated(bool on) {
    // Static, so the entries saved by the on call are still there for the off call. It is indexed
    // by row number, not by position in mesh_rows.
    static SkeldaFunction wrappers[native_count];
    for (uint32_t row : mesh_rows) {
        if (on)
            wrappers[row] =
                machine->control.replace_entry(skelda::rows[row].address, *skelda_natives[row].original);
        else
            machine->control.replace_entry(skelda::rows[row].address, wrappers[row]);
    }
}

// The x87 state is set again before every call, so no deformation inherits what the previous one
// left. The binding goes in as the object, and each buffer is followed by its own 0 or 1 flag.
void deform(const Prepared& p, bool positions, bool normals, bool normalise) {
    machine->default_x87();
    machine->call_this(
        deform_fn, p.binding,
        {p.pose, p.positions, uint32_t(positions), p.normals, uint32_t(normals), uint32_t(normalise)});
}

// The entries are exchanged outside the timed loop, so the row measures deformations alone.
void mesh(benchmark::State& state, bool native) {
    if (!native) translated(true);
    for (auto _ : state)
        deform(skinned, true, true, true);
    if (!native) translated(false);
}

void zero_fill(benchmark::State& state, bool native) {
    if (!native) translated(true);
    for (auto _ : state)
        deform(filled, true, false, false);
    if (!native) translated(false);
    // 12 bytes for each of 87382 vertices, 1048584 bytes. The count repeats plain.vertices in main
    // and must change with it.
    state.SetBytesProcessed(int64_t(state.iterations()) * 12 * 87382);
}

void host_memset(benchmark::State& state) {
    // The same guest buffer that zero_fill clears, so both rows touch the same memory.
    uint8_t* data = machine->memory.host(machine->w(filled.positions + 4));
    for (auto _ : state) {
        std::memset(data, 0, 12 * 87382);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 12 * 87382);
}

bool take_all(uint32_t, uint32_t) {
    return true;
}
// Discards what it is told, so the row leaves out the cost of keeping a taken deformation.
void keep_nothing(uint32_t, uint32_t, uint32_t, uint32_t, int, const float*, uint32_t, int) {}

// Through the game's mesh drawing, taken by the GPU skinning.
void taken(benchmark::State& state) {
    skelda_skin_hook = keep_nothing;
    skelda_skin_take = take_all;
    const Signature draw = Signature::of(Convention::stdcall, ReturnChannel::eax, 7);
    for (auto _ : state) {
        machine->default_x87();
        // Enters one call length before mesh_draw_first. The seven words listed must match the
        // count in the signature.
        machine->control.invoke(mesh_draw_first - fixtures::skelda_code::mesh_draw_call_length, draw,
                                {skinned.binding, skinned.pose, skinned.positions, 1, skinned.normals, 1, 1});
    }
    // Without this, deformations in later rows would still be offered to take_all.
    skelda_skin_hook = nullptr;
    skelda_skin_take = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    machine = std::make_unique<test::SkeldaMachine>(FIXTURE_INSTALLATION, FIXTURE_MODULE);
    machine->install(nullptr);
    fixtures::MeshShape shape;
    shape.bones = 40;
    shape.vertices = 2000;
    shape.exact_influences = true;
    skinned = build(shape, 1);
    // Vertices enough for 1 MiB of positions, two bones and nothing else to deform.
    fixtures::MeshShape plain;
    plain.bones = 2;
    // The smallest count that covers 1 MiB: 87381 vertices would give 1048572 bytes, 4 short.
    plain.vertices = 87382;
    plain.bone_lists = true;
    plain.most_influences = 1;
    filled = build(plain, 2);
    // Empties the list of both bones, so no vertex receives a contribution and the zero fill is
    // what remains.
    for (uint32_t b = 0; b < 2; ++b)
        machine->w(machine->w(filled.binding + binding_bones) + bone_size * b + bone_list_words) = 0;
    benchmark::RegisterBenchmark("row12/2000x40x4/native", mesh, true);
    benchmark::RegisterBenchmark("row12/2000x40x4/translated", mesh, false);
    benchmark::RegisterBenchmark("row12/zero_fill_1MiB/native", zero_fill, true);
    benchmark::RegisterBenchmark("row12/zero_fill_1MiB/translated", zero_fill, false);
    benchmark::RegisterBenchmark("row12/zero_fill_1MiB/host_memset", host_memset);
    benchmark::RegisterBenchmark("row12/2000x40x4/taken_by_gpu", taken);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    machine.reset();
    return 0;
}
