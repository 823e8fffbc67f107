// A stream sample's Update as the game calls it, through its COM thunk: the movie's next 640 x 480
// picture decoded to BGRA and written into the sample's movie surface (goal: within 1.15x of the
// reference), on a clock that is always due (a wait moves it on at once, so no picture is dropped
// and none waits); beside the decoder's next_video and DirectDraw's movie_surface_write called
// directly on the same movie, in the same run.
#include "bench/bench_window.h"
#include "fixtures/movies.h"
#include "fixtures/test_support.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "sound/com/com.h"
#include "sound/com/com_table.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dravel;
namespace tm = test_movies;

constexpr int32_t width = 640, height = 480;

// Benchmarks are plain functions, so main hands them their machine through these globals. The
// optionals let main choose when each object is made and destroyed.
WindowHost* host = nullptr;
std::optional<fixtures::TemporaryFolder> folder;
std::optional<user_test::UserMachine> machine;
std::optional<DirectDraw> ddraw;
std::optional<Com> com;
// Adapter, stream and sample are addresses of COM objects in the machine's memory, and scratch is
// the block for arguments and results. Zero in stream or sample means there is nothing to release
// yet.
uint32_t adapter = 0, scratch = 0, stream = 0, sample = 0, surface = 0;
double now = 0;

// Calls a COM method as 32-bit code does: the object's first word is the address of its method
// table, whose entries are 4 bytes each, so slot 2 lies at offset 8. The object itself goes in as
// the first argument.
uint32_t call(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments) {
    arguments.insert(arguments.begin(), object);
    return machine->call_address(machine->memory.load32(machine->memory.load32(object) + 4 * slot),
                                 arguments);
}

// Copies the GUID into scratch and returns its address there. Callers use offsets 0x10 apart,
// below the result word at 0x100 and the file name at 0x200.
uint32_t put_guid(uint32_t at, const Guid& bytes) {
    machine->memory.write(scratch + at, bytes.data(), bytes.size());
    return scratch + at;
}

// The game's sequence up to a running movie and its sample; the last sample released first.
void open_stream() {
    if (stream) call(stream, 2, {});
    if (sample) call(sample, 2, {});
    // One result word serves all the calls below, so each result has to be loaded before the next
    // call overwrites it.
    const uint32_t out = scratch + 0x100;
    machine->call(
        "ole32.dll", "CoCreateInstance",
        {put_guid(0, clsid_am_multimedia_stream), 0, 1, put_guid(0x10, iid_iam_multimedia_stream), out});
    stream = machine->memory.load32(out);
    call(stream, mms_initialize, {0, 0, 0});
    call(stream, mms_add_media_stream, {adapter, put_guid(0x20, mspid_primary_video), 0, 0});
    const std::u16string name = u"video.avi";
    // UTF-16 with its terminator: the 9 characters of "video.avi" take (9 + 1) * 2 = 20 bytes.
    machine->memory.write(scratch + 0x200, name.c_str(), (name.size() + 1) * 2);
    if (call(stream, mms_open_file, {scratch + 0x200, 0}) != com_s_ok) throw std::runtime_error("no movie");
    // The GUID is still at offset 0x20 from mms_add_media_stream above.
    call(stream, mms_get_media_stream, {scratch + 0x20, out});
    const uint32_t media = machine->memory.load32(out);
    call(media, ddms_create_sample, {0, 0, 0, out});
    sample = machine->memory.load32(out);
    call(media, 2, {});
    call(stream, mms_set_state, {1});
}

void update(benchmark::State& state) {
    for (auto _ : state) {
        // Any result but com_s_ok is taken as the movie's end. The new stream is set up outside
        // the timing, then its first Update is timed in place of the failed one.
        if (call(sample, sample_update, {0, 0, 0, 0}) != com_s_ok) {
            state.PauseTiming();
            open_stream();
            state.ResumeTiming();
            call(sample, sample_update, {0, 0, 0, 0});
        }
    }
}
BENCHMARK(update)->Unit(benchmark::kMillisecond);

void reference_next_video_and_write(benchmark::State& state) {
    std::string error;
    const std::string path = (*folder / "video.avi").string();
    auto decoder = MovieDecoder::open(path, error);
    VideoFrame frame;
    for (auto _ : state) {
        if (!decoder->next_video(frame, width, height)) {
            state.PauseTiming();
            decoder = MovieDecoder::open(path, error);
            state.ResumeTiming();
            decoder->next_video(frame, width, height);
        }
        // Writes the whole picture; its rows are 640 * 4 = 2560 bytes apart.
        ddraw->movie_surface_write(surface, {0, 0, width, height},
                                   reinterpret_cast<const uint32_t*>(frame.pixels.data()),
                                   uint64_t(width) * 4);
    }
}
BENCHMARK(reference_next_video_and_write)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    WindowHost window_host;
    host = &window_host;
    const int status = bench::run_on_window_host(argc, argv, "bench_movie_stream", window_host, [] {
        folder.emplace("dravel-bench-movie-stream");
        tm::Spec spec;
        spec.container = "avi";
        spec.video = AV_CODEC_ID_MPEG4;
        spec.width = width;
        spec.height = height;
        spec.frames = 60;
        tm::write((*folder / "video.avi").string(), spec);
        machine.emplace(host);
        machine->register_class("Bench");
        const uint32_t hwnd = machine->create_window("Bench", 0, 0, 640, 480);
        ddraw.emplace(machine->control, machine->loader, &machine->menu, host);
        ddraw->bind();
        // Takes the DirectDraw object made just above, and its path callback places any file name
        // in the temporary folder, so the movie opened as "video.avi" is the one written here.
        com.emplace(
            machine->control, machine->loader, [](const std::string&) {}, &*ddraw, host,
            [](const std::string& name) { return *folder / name; }, nullptr);
        com->bind();
        // Set before open_stream opens the movie. Waiting just adds the seconds to now, so the
        // time asked for has come at once.
        com->make_playback = [] {
            return std::make_unique<MoviePlayback>(
                AudioDevice{}, nullptr, [](const std::string&) {},
                MovieClock{[] { return now; }, [](double s) { now += s; }});
        };
        scratch = machine->scratch(0x1000);
        const uint32_t out = scratch + 0x100;
        machine->call("ddraw.dll", "DirectDrawCreateEx", {0, out, put_guid(0x30, iid_idirectdraw7), 0});
        // Needed by open_stream below, which passes the adapter on when it adds the video stream.
        adapter = machine->memory.load32(out);
        call(adapter, 20, {hwnd, 8});
        machine->call("ole32.dll", "CoInitialize", {0});
        open_stream();
        surface = ddraw->movie_surface_create(width, height);
    });
    // Torn down in the reverse order of their making, since each was given references to earlier
    // ones. Left to static destruction, they would outlive window_host, a local of main whose
    // address they hold.
    com.reset();
    ddraw.reset();
    machine.reset();
    folder.reset();
    return status;
}
