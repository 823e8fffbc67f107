// The multimedia streams as the game calls them, guest code through ole32.dll and the COM thunks,
// over DirectDraw on the game's window and movies the tests write with FFmpeg's encoders, played on
// a clock the test owns: the pictures in the sample's surface after each Update, the ends of the
// stream, the releases, and every call the streams refuse.
#include "sound/com/com.h"

#include "fixtures/movies.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/heap.h"
#include "sound/com/com_table.h"
#include "user/testing/user_harness.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace tm = test_movies;
using kernel_test::call_fault;
using user_test::UserMachine;

// Guest heap blocks in use, pages and small cells together.
size_t heap_in_use(const Heap& heap) {
    // Each page block counts as one, and a slab adds one for each of its cells marked in use, so a
    // leak of either kind changes the total.
    size_t count = heap.page_blocks().size();
    for (const auto& [address, slab] : heap.slabs())
        count += size_t(std::count(slab.in_use.begin(), slab.in_use.end(), true));
    return count;
}

// The streams over DirectDraw with an adapter on the game's window; movies play on a clock that
// moves only when playback sleeps, without sound.
struct Streams {
    // Building a Streams binds both libraries and creates the adapter through guest calls, so the
    // machine needs its window and loader ready first. The references to machine and ddraw mean
    // both must outlive it.
    Streams(UserMachine& machine, DirectDraw& ddraw, uint32_t hwnd, const std::filesystem::path& folder)
        : m(machine), ddraw(ddraw),
          com(
              machine.control, machine.loader, [this](const std::string& line) { log.push_back(line); },
              &ddraw, nullptr,
              [folder](const std::string& name) {
                  // Only the part after the last slash or backslash is kept, so
                  // Data\Movies\intro.mkv opens intro.mkv in the test folder. Without a separator,
                  // npos + 1 wraps to 0 and the whole name is used.
                  return folder / name.substr(name.find_last_of("\\/") + 1);
              },
              nullptr) {
        ddraw.bind();
        com.bind();
        // The lambdas capture this, so the object must stay where it was built. Playback reads now
        // and adds its sleeps to it, and its lines go to the same log as those of com.
        com.make_playback = [this] {
            return std::make_unique<MoviePlayback>(
                AudioDevice{}, nullptr, [this](const std::string& line) { log.push_back(line); },
                MovieClock{[this] { return now; }, [this](double seconds) { now += seconds; }});
        };
        const uint32_t out = scratch(4);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guid(iid_idirectdraw7), 0}), 0u);
        adapter = m.memory.load32(out);
        // Slot 20 of IDirectDraw7 is SetCooperativeLevel, and 8 is DDSCL_NORMAL, a windowed
        // program that does not take the screen.
        EXPECT_EQ(call(adapter, 20, {hwnd, 8}), 0u);
    }
    // Guest memory for one call's arguments, freed by tidy().
    uint32_t scratch(uint32_t size) {
        // The block is recorded so that tidy can free it. Until then it stays valid, which lets
        // one call's arguments or results be read after the call.
        blocks.push_back(m.scratch(size));
        return blocks.back();
    }
    // Needed only where heap blocks are counted. No address given out by scratch, guid, wide or
    // rect may be used afterwards.
    void tidy() {
        for (uint32_t block : blocks)
            m.control.heap->free(block);
        blocks.clear();
    }
    uint32_t guid(const Guid& bytes) {
        const uint32_t at = scratch(16);
        m.memory.write(at, bytes.data(), bytes.size());
        return at;
    }
    uint32_t wide(const std::u16string& text) {
        const uint32_t at = scratch(uint32_t(text.size() * 2 + 2));
        m.memory.write(at, text.data(), text.size() * 2);
        return at;
    }
    uint32_t rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        const uint32_t at = scratch(16);
        const int32_t words[4] = {left, top, right, bottom};
        m.memory.write(at, words, sizeof words);
        return at;
    }
    // Calls as compiled guest code does: the object's first word is its vtable, each slot takes
    // four bytes, and the object itself goes in as the first argument. Slot 20 is read at offset
    // 80 of the table.
    uint32_t call(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        arguments.insert(arguments.begin(), object);
        return m.call_address(m.memory.load32(m.memory.load32(object) + 4 * slot), arguments);
    }
    // Gives the text of the fault that stops the call, for comparison with the expected message.
    std::string fault(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return call_fault([&] { call(object, slot, std::move(arguments)); });
    }
    uint32_t ole32(const std::string& name, const std::vector<uint32_t>& arguments) {
        return m.call("ole32.dll", name, arguments);
    }
    // CoCreateInstance of the multimedia stream: the result, the object in `made`.
    uint32_t create_instance(uint32_t& made) {
        const uint32_t cell = scratch(4);
        // A non-zero value put in first shows whether a failed call clears the cell or leaves it
        // untouched.
        m.memory.store32(cell, 0xDEADBEEF);
        const uint32_t hr = ole32("CoCreateInstance", {guid(clsid_am_multimedia_stream), 0, 1,
                                                       guid(iid_iam_multimedia_stream), cell});
        made = m.memory.load32(cell);
        return hr;
    }
    // The game's sequence up to OpenFile of the name; the OpenFile result in `opened`.
    uint32_t stream(const std::u16string& name, uint32_t* opened = nullptr) {
        // The result is not checked, since it is S_OK the first time and S_FALSE when the test has
        // already initialised COM.
        ole32("CoInitialize", {0});
        uint32_t mms = 0;
        EXPECT_EQ(create_instance(mms), com_s_ok);
        EXPECT_EQ(call(mms, mms_initialize, {0, 0, 0}), com_s_ok);
        // The video stream needs the DirectDraw adapter, while the audio stream takes no object
        // and flag 1 instead. Both are added before OpenFile.
        EXPECT_EQ(call(mms, mms_add_media_stream, {adapter, guid(mspid_primary_video), 0, 0}), com_s_ok);
        EXPECT_EQ(call(mms, mms_add_media_stream, {0, guid(mspid_primary_audio), 1, 0}), com_s_ok);
        const uint32_t hr = call(mms, mms_open_file, {wide(name), 0});
        // A caller that passes opened expects to judge the result itself, as for a missing movie.
        // Without it, anything but success fails the test here.
        if (opened)
            *opened = hr;
        else
            EXPECT_EQ(hr, com_s_ok);
        return mms;
    }
    uint32_t media_stream(uint32_t mms) {
        const uint32_t cell = scratch(4);
        // The caller receives a reference of its own, on top of the one the multimedia stream
        // keeps, and has to release it.
        EXPECT_EQ(call(mms, mms_get_media_stream, {guid(mspid_primary_video), cell}), com_s_ok);
        return m.memory.load32(cell);
    }
    // CreateSample: the result, the sample in `made`.
    uint32_t create_sample(uint32_t ms, uint32_t surface, uint32_t r, uint32_t flags, uint32_t& made) {
        const uint32_t cell = scratch(4);
        const uint32_t hr = call(ms, ddms_create_sample, {surface, r, flags, cell});
        made = m.memory.load32(cell);
        return hr;
    }
    // GetSurface: the surface object and its rectangle.
    std::pair<uint32_t, std::array<int32_t, 4>> surface_of(uint32_t sample) {
        const uint32_t cell = scratch(4), r = scratch(16);
        // GetSurface adds a reference to the surface. A test that counts references or expects the
        // surface to be freed must give it back with movie_surface_release.
        EXPECT_EQ(call(sample, sample_get_surface, {cell, r}), com_s_ok);
        std::array<int32_t, 4> words{};
        m.memory.read(r, words.data(), 16);
        return {m.memory.load32(cell), words};
    }
    uint32_t update(uint32_t sample) { return call(sample, sample_update, {0, 0, 0, 0}); }
    // The guest pixels of a surface object's rectangle, through a Lock of its surface.
    std::vector<uint8_t> locked(uint32_t object, int32_t width, int32_t height) {
        // A movie surface is a separate guest object that aliases maps to its DirectDraw surface.
        // An address without an alias is taken to be the DirectDraw surface itself.
        const uint32_t id = ddraw.aliases.count(object) ? ddraw.aliases.at(object) : object;
        const uint32_t d = scratch(124);
        // Lock expects the 124-byte DDSURFACEDESC2 to state its own size. It returns the pitch at
        // offset 16 and the address of the pixels at offset 36.
        m.memory.store32(d, 124);
        EXPECT_EQ(call(id, 25, {0, d, 0, 0}), 0u);
        const uint32_t bits = m.memory.load32(d + 36), pitch = m.memory.load32(d + 16);
        std::vector<uint8_t> bytes(size_t(width) * height * 4);
        // Rows are read one at a time because the pitch may be larger than width * 4. The result
        // is packed, 32 x 24 giving 3072 bytes, so it compares directly with a test picture.
        for (int32_t row = 0; row < height; ++row)
            m.memory.read(bits + row * pitch, bytes.data() + size_t(row) * width * 4, size_t(width) * 4);
        // The unlock is part of the job: an Update into a surface left locked stops with a fault.
        EXPECT_EQ(call(id, 32, {0}), 0u);
        return bytes;
    }
    // The object must still be live, because at throws for a record that has been released.
    uint32_t refcount(uint32_t object) const { return com.objects().at(object).refcount; }
    size_t lines(const std::string& start) const {
        return size_t(std::count_if(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.starts_with(start); }));
    }

    UserMachine& m;
    DirectDraw& ddraw;
    std::vector<uint32_t> blocks;
    std::vector<std::string> log;
    double now = 50.0;
    // Declared after log and now, which its callbacks use. Members are destroyed in reverse order,
    // so com goes first, while both still exist.
    Com com;
    uint32_t adapter = 0;
};

class ComStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        tm::Spec small;
        // Five pictures are enough to compare an early and a late one and then reach the end. The
        // large movie below exists for its size, so two will do.
        small.frames = 5;
        tm::write((folder / "intro.mkv").string(), small);
        tm::Spec large;
        large.width = 640;
        large.height = 480;
        large.frames = 2;
        tm::write((folder / "large.mkv").string(), large);
    }
    void with_streams(const std::function<void(Streams&)>& body) {
        WindowHost host;
        testing::with_host(host, [&] {
            UserMachine machine(&host);
            machine.register_class("ComTest");
            const uint32_t hwnd = machine.create_window("ComTest", 0, 0, 320, 240);
            DirectDraw ddraw(machine.control, machine.loader, &machine.menu, &host);
            // Built last and so destroyed first, before the DirectDraw, machine and host it refers
            // to.
            Streams streams(machine, ddraw, hwnd, folder.path());
            body(streams);
        });
    }

    fixtures::TemporaryFolder folder{"dravel-com"};
};

// Follows one movie from opening to the last release. Reaching the end and ending the movie are
// separate events: Update reports the end, but MOVIE_END is logged only when the multimedia stream
// goes.
TEST_F(ComStreams, TheGameSequencePlaysEveryPictureIntoTheSampleSurfaceThenEndsTheStream) {
    with_streams([](Streams& s) {
        const uint32_t mms = s.stream(u"Data\\Movies\\intro.mkv");
        EXPECT_EQ(s.com.objects().at(mms).movie_name, "intro.mkv");
        const uint32_t ms = s.media_stream(mms);
        uint32_t sample = 0;
        ASSERT_EQ(s.create_sample(ms, 0, 0, 0, sample), com_s_ok);
        const auto [surface, r] = s.surface_of(sample);
        EXPECT_EQ(r, (std::array<int32_t, 4>{0, 0, 32, 24}));
        // Without a surface or rectangle from the caller, CreateSample makes a surface of the
        // movie's own size, here 32 x 24.
        const DirectDraw::Surface& made = s.ddraw.surface(s.ddraw.aliases.at(surface));
        EXPECT_EQ(made.image.width, 32u);
        EXPECT_EQ(made.image.height, 24u);
        EXPECT_EQ(made.refcount, 2u) << "the sample's reference and GetSurface's";
        EXPECT_EQ(s.call(mms, mms_set_state, {1}), com_s_ok);
        EXPECT_EQ(s.lines("MOVIE_PLAY file=intro.mkv video=ffv1 32x24 "), 1u);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(s.update(sample), com_s_ok) << i;
            // The first and a later picture are compared byte for byte, which works because the
            // movie is stored with the lossless ffv1 codec.
            if (i == 0 || i == 3) {
                EXPECT_EQ(s.locked(surface, 32, 24), tm::picture(i, 32, 24)) << i;
            }
        }
        // The first picture is shown at once at 50.0 and the fifth comes four intervals of 0.04 s
        // later, so the clock stands at 50.16. Decoding adds nothing to this clock.
        EXPECT_NEAR(s.now, 50.16, 1e-6) << "each picture waited for its time";
        EXPECT_EQ(s.update(sample), ms_s_endofstream);
        // Taken after the first end answer, which may itself have waited. The two Updates that
        // follow must not move the clock further.
        const double ended = s.now;
        EXPECT_EQ(s.update(sample), ms_s_endofstream);
        EXPECT_EQ(s.update(sample), ms_s_endofstream);
        EXPECT_EQ(s.now, ended) << "an ended sample answers at once";
        // The Updates after the end leave the last picture, number 4, in the surface.
        EXPECT_EQ(s.locked(surface, 32, 24), tm::picture(4, 32, 24));
        EXPECT_EQ(s.lines("MOVIE_END"), 0u);
        // Gives back the reference from GetSurface, leaving the sample's own. Releasing the sample
        // next then frees the surface.
        EXPECT_EQ(s.ddraw.movie_surface_release(surface), 1u);
        EXPECT_EQ(s.call(sample, 2), 0u);
        EXPECT_EQ(s.call(ms, 2), 1u) << "its multimedia stream holds it";
        EXPECT_EQ(s.lines("MOVIE_END"), 0u);
        EXPECT_EQ(s.call(mms, 2), 0u);
        EXPECT_EQ(s.lines("MOVIE_END file=intro.mkv reason=completed frames_shown=5 frames_dropped=0 "), 1u);
        EXPECT_TRUE(s.com.objects().empty());
        // The alias is expected to be gone, in which case 0 is looked up. If it were still there,
        // its surface would be looked up instead, and either way none may be found.
        EXPECT_EQ(s.ddraw.surfaces.count(s.ddraw.aliases.count(surface) ? s.ddraw.aliases.at(surface) : 0),
                  0u);
    });
}

TEST_F(ComStreams, InitialisationInterfacesAndTheDefaultSample) {
    with_streams([](Streams& s) {
        uint32_t mms = 0;
        // No CoInitialize has been made yet, so creation must fail, and it must also overwrite the
        // 0xDEADBEEF in the cell with zero.
        EXPECT_EQ(s.create_instance(mms), co_e_notinitialized);
        EXPECT_EQ(mms, 0u) << "the cell is cleared";
        EXPECT_EQ(s.ole32("CoInitialize", {0}), com_s_ok);
        EXPECT_EQ(s.ole32("CoInitialize", {0}), com_s_false);
        // The second call answers S_FALSE but is counted all the same, so the count is 2.
        EXPECT_EQ(s.com.initialized().begin()->second, 2u);
        mms = s.stream(u"large.mkv");
        const uint32_t ms = s.media_stream(mms);
        uint32_t sample = 0;
        ASSERT_EQ(s.create_sample(ms, 0, 0, 0, sample), com_s_ok);
        const auto [surface, r] = s.surface_of(sample);
        EXPECT_EQ(r, (std::array<int32_t, 4>{0, 0, 640, 480}));
        EXPECT_EQ(s.ddraw.surface(s.ddraw.aliases.at(surface)).image.width, 640u);
        EXPECT_EQ(s.ddraw.surface(s.ddraw.aliases.at(surface)).image.height, 480u);
        EXPECT_EQ(s.refcount(mms), 2u) << "the sample holds its multimedia stream";
        EXPECT_EQ(s.refcount(ms), 2u) << "the multimedia stream's and GetMediaStream's";

        struct Case {
            uint32_t object;
            Guid iid;
            bool found;
        };
        // Each object answers for its own interface and for those that interface derives from, and
        // refuses the interfaces of the other two kinds.
        const Case cases[] = {
            {sample, iid_idirectdraw_media_stream, false},
            {sample, iid_iunknown, true},
            {sample, iid_istream_sample, true},
            {sample, iid_idirectdraw_stream_sample, true},
            {ms, iid_imedia_stream, true},
            {ms, iid_idirectdraw_media_stream, true},
            {ms, iid_iam_multimedia_stream, false},
            {mms, iid_imultimedia_stream, true},
            {mms, iid_iam_multimedia_stream, true},
            {mms, iid_istream_sample, false},
        };
        for (const Case& c : cases) {
            // The count is read afresh for each case because every successful query leaves one
            // more reference on the object. A refused query must leave the count alone and clear
            // the cell.
            const uint32_t cell = s.m.scratch(4), before = s.refcount(c.object);
            s.m.memory.store32(cell, 0xDEADBEEF);
            EXPECT_EQ(s.call(c.object, 0, {s.guid(c.iid), cell}), c.found ? com_s_ok : e_nointerface);
            EXPECT_EQ(s.m.memory.load32(cell), c.found ? c.object : 0u);
            EXPECT_EQ(s.refcount(c.object), before + (c.found ? 1 : 0));
        }
        const uint32_t count = s.refcount(sample);
        // AddRef returns the new count, which is compared with the one read just before.
        EXPECT_EQ(s.call(sample, 1), count + 1);
    });
}

// A movie that cannot be opened must not stop the game: OpenFile returns an error, the log says
// the movie was skipped, and CreateSample refuses without leaving an object, surface, reference or
// heap block behind.
TEST_F(ComStreams, AMissingMovieIsSkippedAndItsStreamMakesNoSample) {
    with_streams([](Streams& s) {
        uint32_t opened = 0;
        const uint32_t mms = s.stream(u"Data\\Movies\\gone.mkv", &opened);
        EXPECT_EQ(opened, com_movie_unplayable);
        ASSERT_EQ(s.lines("MOVIE_SKIPPED file=Data\\Movies\\gone.mkv cause=cannot open "), 1u)
            << s.log.back();
        EXPECT_TRUE(s.log.back().ends_with(" (documented skip path; game continues as if the movie ended)"));
        EXPECT_FALSE(s.com.objects().at(mms).opened);
        const uint32_t ms = s.media_stream(mms);
        // The surfaces are counted before the test makes its own, which is why one more is
        // expected at the end.
        const size_t objects = s.com.objects().size(), surfaces = s.ddraw.surfaces.size();
        const uint32_t given = s.ddraw.movie_surface_create(32, 24);
        // Counted after the test's surface exists and before the rectangle and cells are
        // allocated. Those are freed again before the comparison, so a difference comes from the
        // refused calls.
        const size_t heap = heap_in_use(*s.m.control.heap);
        // Refused without harm, with and without a surface or a rectangle of the game's: the cell
        // holds no sample, and the run goes on.
        const uint32_t rect = s.m.scratch(16);
        // The words become 0, 0, 16, 16, a valid rectangle inside the 32 x 24 surface, so the
        // refusal cannot be due to the rectangle.
        for (uint32_t i = 0; i < 4; ++i)
            s.m.memory.store32(rect + 4 * i, i < 2 ? 0 : 16);
        for (uint32_t surface : {0u, given}) {
            for (uint32_t rect_at : {0u, rect}) {
                const uint32_t cell = s.m.scratch(4);
                s.m.memory.store32(cell, 0xDEADBEEF);
                EXPECT_EQ(s.call(ms, ddms_create_sample, {surface, rect_at, 0, cell}), ms_e_samplealloc);
                EXPECT_EQ(s.m.memory.load32(cell), 0u);
                s.m.control.heap->free(cell);
            }
        }
        s.m.control.heap->free(rect);
        EXPECT_EQ(s.com.objects().size(), objects);
        EXPECT_EQ(s.ddraw.surfaces.size(), surfaces + 1);
        EXPECT_EQ(s.ddraw.surface(s.ddraw.aliases.at(given)).refcount, 1u) << "nothing retained";
        EXPECT_EQ(heap_in_use(*s.m.control.heap), heap);
        // A sample would hold its multimedia stream, so a count of 1 confirms that none was left
        // half made.
        EXPECT_EQ(s.refcount(mms), 1u);
        // An OpenFile that failed counts as none at all, so running the stream is a fault rather
        // than an error code.
        EXPECT_EQ(s.fault(mms, mms_set_state, {1}), "SetState before OpenFile");
    });
}

TEST_F(ComStreams, SampleRectanglesAreCheckedBeforeAnyPictureAndPicturesWriteOnlyWhatTheyCover) {
    with_streams([](Streams& s) {
        const uint32_t mms = s.stream(u"intro.mkv");
        const uint32_t ms = s.media_stream(mms);
        const uint32_t given = s.ddraw.movie_surface_create(32, 24);
        const uint32_t id = s.ddraw.aliases.at(given);
        // Against a 32 x 24 surface these are one pixel too wide, left of the edge, without width,
        // with its sides reversed, and one pixel too tall.
        const std::array<int32_t, 4> bad[] = {
            {0, 0, 33, 24}, {-1, 0, 16, 12}, {4, 4, 4, 10}, {8, 8, 2, 2}, {0, 0, 32, 25}};
        for (const auto& b : bad) {
            uint32_t sample = 0;
            EXPECT_EQ(
                call_fault([&] { s.create_sample(ms, given, s.rect(b[0], b[1], b[2], b[3]), 0, sample); }),
                "movie sample rectangle outside its surface")
                << b[0] << "," << b[1] << "," << b[2] << "," << b[3];
            // The check comes before the sample takes its reference, so the count stays at the
            // test's own after every refusal.
            EXPECT_EQ(s.ddraw.surface(id).refcount, 1u);
        }
        // The two are the multimedia stream and its media stream.
        EXPECT_EQ(s.com.objects().size(), 2u) << "no sample was made";
        uint32_t corner = 0, whole = 0;
        ASSERT_EQ(s.create_sample(ms, given, s.rect(0, 0, 16, 12), 0, corner), com_s_ok);
        ASSERT_EQ(s.create_sample(ms, given, s.rect(0, 0, 32, 24), 0, whole), com_s_ok);
        // One reference is the test's and each of the two samples holds another, since both draw
        // into the same surface.
        EXPECT_EQ(s.ddraw.surface(id).refcount, 3u);
        EXPECT_EQ(s.call(mms, mms_set_state, {1}), com_s_ok);
        ASSERT_EQ(s.update(corner), com_s_ok);
        const std::vector<uint8_t> first = s.locked(given, 32, 24);
        // The second sample's picture keeps the first Update's size: 16 x 12 written, nothing past it.
        ASSERT_EQ(s.update(whole), com_s_ok);
        const std::vector<uint8_t> second = s.locked(given, 32, 24);
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 32; ++x) {
                const size_t at = (size_t(y) * 32 + x) * 4;
                // Pixels from column 16 or row 12 on lie outside the first sample's rectangle and
                // must be the same before and after the second Update.
                if (x >= 16 || y >= 12) {
                    ASSERT_EQ(std::memcmp(&second[at], &first[at], 4), 0) << x << "," << y;
                }
            }
        // The first 64 bytes are 16 pixels of 4 bytes, the part of the top row that both samples
        // cover. They must differ, or the second Update would have written nothing.
        EXPECT_NE(std::vector<uint8_t>(second.begin(), second.begin() + 64),
                  std::vector<uint8_t>(first.begin(), first.begin() + 64))
            << "the covered corner took the next picture";
        // A rectangle whose surface is locked faults before any decoding.
        const uint32_t d = s.m.scratch(124);
        s.m.memory.store32(d, 124);
        ASSERT_EQ(s.call(id, 25, {0, d, 0, 0}), 0u);
        const double before = s.now;
        EXPECT_EQ(s.fault(corner, sample_update, {0, 0, 0, 0}), "movie frame for a locked surface");
        // An unmoved clock shows that the fault came before playback waited for the picture.
        EXPECT_EQ(s.now, before);
        EXPECT_EQ(s.call(id, 32, {0}), 0u);
    });
}

// The sample holds the multimedia stream, which in turn holds the media stream. Whatever the order
// of the game's releases, the movie must end exactly when the multimedia stream's record
// disappears.
TEST_F(ComStreams, ReleasesInEveryOrderFreeEveryRecordAndBlockAndEndTheMovieWithItsStream) {
    with_streams([](Streams& s) {
        auto round = [&s](const std::vector<int>& order) {
            const uint32_t mms = s.stream(u"intro.mkv");
            const uint32_t ms = s.media_stream(mms);
            uint32_t sample = 0;
            ASSERT_EQ(s.create_sample(ms, 0, 0, 0, sample), com_s_ok);
            EXPECT_EQ(s.call(mms, mms_set_state, {1}), com_s_ok);
            EXPECT_EQ(s.update(sample), com_s_ok);
            const uint32_t objects[3] = {mms, ms, sample};
            // The log keeps the lines of earlier rounds, so each round counts from what is already
            // there.
            const size_t ends = s.lines("MOVIE_END");
            for (size_t k = 0; k < 3; ++k) {
                s.call(objects[order[k]], 2);
                // The step differs with the order. With 0, 1, 2 the sample keeps the stream alive
                // until step 2, while with 2, 0, 1 the stream goes at step 1.
                const bool stream_gone = !s.com.objects().count(mms);
                EXPECT_EQ(s.lines("MOVIE_END file=intro.mkv reason=stopped "), ends + (stream_gone ? 1 : 0))
                    << order[0] << order[1] << order[2] << " step " << k;
            }
            EXPECT_TRUE(s.com.objects().empty()) << order[0] << order[1] << order[2];
            // The method is called directly because the object's guest memory has been freed and
            // its vtable can no longer be read through it.
            EXPECT_EQ(call_fault([&] { s.com.method(Com::multimedia_stream, 1, {mms}); }),
                      "invalid or released DirectShow COM pointer");
            // Frees the round's argument blocks, so the heap count afterwards shows only what the
            // objects left behind.
            s.tidy();
        };
        // One round first, so that every vtable is made before the heap is counted.
        std::vector<int> order = {0, 1, 2};
        round(order);
        const size_t heap = heap_in_use(*s.m.control.heap);
        // Starting from the sorted order, next_permutation goes through all six orders and then
        // returns false.
        do {
            round(order);
            EXPECT_EQ(heap_in_use(*s.m.control.heap), heap) << order[0] << order[1] << order[2];
        } while (std::next_permutation(order.begin(), order.end()));
    });
}

// The objects are shared by the whole table, so each refused call has to leave them usable for the
// cases after it. The movie is never set running, which the two Update cases depend on.
TEST_F(ComStreams, EveryUnqualifiedCallStopsTheRunWithItsText) {
    with_streams([](Streams& s) {
        const uint32_t mms = s.stream(u"intro.mkv");
        const uint32_t ms = s.media_stream(mms);
        uint32_t sample = 0;
        ASSERT_EQ(s.create_sample(ms, 0, 0, 0, sample), com_s_ok);
        const uint32_t cell = s.m.scratch(4);
        const uint32_t video = s.guid(mspid_primary_video), audio = s.guid(mspid_primary_audio);
        struct Case {
            std::function<void()> call;
            const char* text;
        };
        const Case cases[] = {
            {[&] { s.ole32("CoInitialize", {cell}); }, "unqualified CoInitialize reserved pointer"},
            {[&] {
                 s.ole32("CoCreateInstance",
                         {s.guid(iid_iunknown), 0, 1, s.guid(iid_iam_multimedia_stream), cell});
             },
             "unqualified COM class, interface, context or aggregation"},
            {[&] {
                 // The class and interface are right here and only the context differs: 4 asks for
                 // a server in another process instead of the in-process 1.
                 s.ole32("CoCreateInstance",
                         {s.guid(clsid_am_multimedia_stream), 0, 4, s.guid(iid_iam_multimedia_stream), cell});
             },
             "unqualified COM class, interface, context or aggregation"},
            {[&] {
                 s.call(mms, mms_initialize, {1, 0, 0});
             },
             "unqualified multimedia stream type, flags or filter graph"},
            {[&] {
                 s.call(mms, mms_add_media_stream, {s.adapter, video, 0, cell});
             },
             "unqualified AddMediaStream output"},
            {[&] {
                 // Purpose and flags are those of the game's own call, but the video stream lacks
                 // its DirectDraw object.
                 s.call(mms, mms_add_media_stream, {0, video, 0, 0});
             },
             "unqualified AddMediaStream purpose, flags or stream object"},
            {[&] {
                 // The audio stream is accepted only with flag 1, as in the game's sequence.
                 s.call(mms, mms_add_media_stream, {0, audio, 0, 0});
             },
             "unqualified AddMediaStream purpose, flags or stream object"},
            {[&] {
                 // The audio stream was added without complaint, yet only the video stream can be
                 // fetched.
                 s.call(mms, mms_get_media_stream, {audio, cell});
             },
             "unqualified GetMediaStream purpose"},
            {[&] {
                 // The stream already has its movie, so a second OpenFile is refused even for a
                 // file that exists.
                 s.call(mms, mms_open_file, {s.wide(u"intro.mkv"), 0});
             },
             "unqualified multimedia stream OpenFile"},
            {[&] { s.call(mms, mms_set_state, {2}); }, "unqualified multimedia stream state"},
            {[&] {
                 s.call(ms, ddms_create_sample, {0, 0, 2, cell});
             },
             "unqualified CreateSample flags"},
            {[&] {
                 // A surface from the caller does not make flag 1 acceptable: CreateSample takes
                 // only zero flags.
                 s.call(ms, ddms_create_sample, {s.ddraw.movie_surface_create(4, 4), 0, 1, cell});
             },
             "unqualified CreateSample flags"},
            {[&] {
                 s.call(sample, sample_update, {0, 0, 0, 0});
             },
             "stream sample updated while the movie is not running"},
            {[&] {
                 // The movie is not running here either, so this text shows that the flags are
                 // checked before the state.
                 s.call(sample, sample_update, {1, 0, 0, 0});
             },
             "unqualified asynchronous stream sample update"},
            {[&] { s.call(mms, 1); }, nullptr},
            {[&] { s.com.method(Com::multimedia_stream, 5, {mms}); },
             "unimplemented IAMMultiMediaStream method"},
            {[&] { s.com.method(Com::media_stream, 5, {ms}); },
             "unimplemented IDirectDrawMediaStream method"},
            {[&] { s.com.method(Com::sample, 5, {sample}); }, "unimplemented IDirectDrawStreamSample method"},
            {[&] { s.com.method(Com::sample, 1, {ms}); }, "invalid or released DirectShow COM pointer"},
            {[&] { s.com.release(0x1234); }, "invalid or released DirectShow COM pointer"},
        };
        for (const Case& c : cases)
            if (c.text) {
                EXPECT_EQ(call_fault(c.call), c.text);
            }
        EXPECT_NE(call_fault([&] {
                      // Calls the seventh slot, at offset 28, through the guest table itself,
                      // which exists because a sample was made above. The wording of the fault is
                      // left open, as long as there is one.
                      s.m.call_address(
                          s.com.table(Com::sample) ? s.m.memory.load32(s.com.table(Com::sample) + 4 * 7) : 0,
                          {sample});
                  }),
                  "no fault")
            << "a slot without a handler stops the run";
    });
}

} // namespace
} // namespace dravel
