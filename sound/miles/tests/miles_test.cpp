// The sound library as the game meets it: every call goes through the import's token as translated
// code makes it, over a device whose queue always answers full, so that the mixer's worker stays idle
// and each test mixes the chunks it looks at.
#include "sound/miles/miles.h"

#include "fixtures/fixture_areas.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "runtime/testing/harness.h"
#include "sound/decode/mp3.h"
#include "sound/decode/tests/test_sounds.h"
#include "sound/decode/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace dravel {
namespace {

using kernel_test::call_fault;
namespace ts = test_sounds;

// Where the tests' end-of-sample callback lives: translated code in the sound area's page.
constexpr uint32_t callback_address = fixtures::fixture_area(fixtures::FixtureArea::sound) + 0xF00;

// A device that records what the library asks of it.
struct FakeDevice {
    // The device calls in the order they came. Tests compare the whole list, so an entry added
    // here changes what they expect.
    std::vector<std::string> calls;
    // Text set here is what the start function hands back; the library then answers its startup
    // call with 0 and gives this text as its last error.
    std::string start_error;
    bool open_fails = false;
    // False stands for a host that has gone: stop and close then throw before they record
    // themselves, so neither shows up in `calls`.
    bool running = true;
    // Counts up from 2, so the first two devices opened are 2 and 3. 0 is kept for an open that
    // failed.
    uint32_t next_device = 2;

    // The functions are matched to AudioDevice's members by position, so their order matters.
    // Those that capture `this` point back into this object, which must stay in place and outlive
    // the library built over it.
    AudioDevice device() {
        return AudioDevice{
            [this] {
                calls.push_back("start");
                return start_error;
            },
            [this] {
                // The throw comes before the record, so a stop tried on a stopped host leaves no
                // trace in the list.
                if (!running) throw HostStopped();
                calls.push_back("stop");
            },
            [this](uint32_t frequency, std::string& error) {
                // Recorded before the failure is decided, so a refused open is listed too.
                calls.push_back("open " + std::to_string(frequency));
                if (open_fails) {
                    // A failed open is two things together: the text in `error`, and device number
                    // 0.
                    error = "no device here";
                    return uint32_t(0);
                }
                return next_device++;
            },
            [this](uint32_t device) {
                if (!running) throw HostStopped();
                calls.push_back("close " + std::to_string(device));
            },
            [](uint32_t, const void*, uint32_t) { return int32_t(0); },
            // Always full: the worker never mixes.
            [](uint32_t) { return uint32_t(1) << 24; },
            [](uint32_t) {},
            [this] { return running; },
        };
    }
};

// The end-of-sample callback: stdcall (handle). It records the handle and runs what the test set.
struct CallbackState {
    // One entry for each run of the callback, in order, so a test can check both which samples
    // ended and that none was reported twice.
    std::vector<uint32_t> handles;
    // Optional, and run inside the callback while the library is still handing out its events; it
    // may call back into the library.
    std::function<void(uint32_t)> action;
};
// The callback is entered as a plain function with nothing but the cpu, so it finds its test's
// state here. There is one pointer, so one MilesLibrary at a time can receive callbacks.
CallbackState* callback_state = nullptr;

void eos_callback(X86* cpu) {
    // On entry the return address is at esp and the one argument, the sample's handle, four bytes
    // above it.
    const uint32_t handle = active_control().memory->load32(cpu->esp + 4);
    // Recorded before the action runs, so the handle is kept even when the action shuts the
    // library down.
    callback_state->handles.push_back(handle);
    if (callback_state->action) callback_state->action(handle);
    // As stdcall asks, the callee takes its own four bytes of argument off the stack along with
    // the return address.
    harness::ret(cpu, 4);
}

// One machine with the library bound over a fake device.
class MilesLibrary {
  public:
    // Binding has to come before a test's first call, since calls reach the library through its
    // imports. The callback's address is registered as an entry, so that the library can call it
    // as it would translated code.
    MilesLibrary() {
        miles = make_miles(device);
        miles->bind();
        machine.control.entry(callback_address, eos_callback, entry_call | entry_jump, "miles test");
        callback_state = &callback;
    }
    // The library goes first, while the device it closes and the callback state are still there;
    // then the global is cleared so that it does not point into a dead object.
    ~MilesLibrary() {
        miles.reset();
        callback_state = nullptr;
    }
    // The device's functions, the resolver and the log function hold pointers into this object, so
    // a copy would go on using the first one's members.
    MilesLibrary(const MilesLibrary&) = delete;
    MilesLibrary& operator=(const MilesLibrary&) = delete;

    // Builds the library over a given device without binding it. The resolver and the log function
    // capture `this`, so the result must not outlive this object.
    std::unique_ptr<Miles> make_miles(FakeDevice& over) {
        return std::make_unique<Miles>(
            machine.control, machine.loader, over.device(),
            [this](const std::string& name) { return resolve(name); },
            [this](const std::string& line) { log.push_back(line); });
    }

    // Turns a guest's file name into a path in the machine's temporary folder. Two dots anywhere
    // in the name raise the fault, so "../escape.mp3" is refused before a path is made.
    std::filesystem::path resolve(const std::string& name) {
        if (name.find("..") != std::string::npos) throw GuestFault("file path escapes installation/profile");
        return machine.folder.path() / name;
    }

    // Goes by the import's decorated name, in which the number after @ is the size of the
    // arguments in bytes: @16 goes with four words.
    uint32_t call(const std::string& name, const std::vector<uint32_t>& arguments = {}) {
        return machine.call(miles_dll, name, arguments);
    }
    // Runs a call that is expected to stop the run, and gives back the fault's text for
    // comparison.
    std::string fault(const std::string& name, const std::vector<uint32_t>& arguments = {}) {
        return call_fault([&] { call(name, arguments); });
    }
    // Copies the data into guest memory and returns its address. Four bytes more than the data are
    // asked for, so that even empty data gets a block of its own.
    uint32_t bytes(const std::vector<uint8_t>& data) {
        const uint32_t at = machine.scratch(uint32_t(data.size()) + 4);
        machine.memory.write(at, data.data(), data.size());
        return at;
    }
    uint32_t text(const std::string& value) { return machine.put_string(value); }
    uint32_t word(uint32_t address) const { return machine.memory.load32(address); }
    // Writes into the same folder that `resolve` looks in, so the guest can open the file by this
    // name.
    void write_file(const std::string& name, const std::vector<uint8_t>& data) {
        fixtures::write_file(machine.folder.path() / name, data);
    }

    // Started, with a driver open: its handle.
    uint32_t open_driver() {
        EXPECT_EQ(call("_AIL_startup@0"), 1u);
        return call("_AIL_open_digital_driver@16", {44100, 16, 2, 1});
    }
    // A sample with a WAVE image set and not yet started. The size is passed as 0, which does for
    // a WAVE; an MP3 image needs its real size.
    uint32_t loaded_sample(uint32_t driver, const std::vector<uint8_t>& image) {
        const uint32_t sample = call("_AIL_allocate_sample_handle@4", {driver});
        EXPECT_EQ(call("_AIL_set_sample_file@12", {sample, bytes(image), 0}), 1u);
        return sample;
    }
    // Mixes by hand what the idle worker would have mixed, and so moves the playing sounds on by
    // `frames`. The result is interleaved stereo: frame i is at 2 * i on the left and 2 * i + 1 on
    // the right. It needs an open driver, as there is no mixer without one.
    std::vector<int16_t> mix(size_t frames) {
        std::vector<int16_t> out(2 * frames);
        miles->mixer()->mix(out.data(), frames);
        return out;
    }

    // Members are destroyed from the last to the first, so `miles`, which uses the four others,
    // must stay declared after them.
    kernel_test::KernelMachine machine;
    FakeDevice device;
    std::vector<std::string> log;
    CallbackState callback;
    std::unique_ptr<Miles> miles;
};

// googletest builds a new fixture for each test, so handles, logs and the temporary folder start
// afresh. Tests that need several libraries, or control over when one goes, make a MilesLibrary
// themselves.
class MilesRun : public testing::Test, public MilesLibrary {};

// WAVE images laid out by hand, read through a reader over the bytes alone.
struct Image {
    std::vector<uint8_t> bytes;
    // Byte by byte, as u32 writes: g++ 12 at -O3 takes a four-byte insert into a growing vector for a
    // write past its end (its bug 107852).
    Image& text(const char* four) {
        // Copies exactly four bytes, whatever the string. "dat" is valid too: its terminating zero
        // becomes the fourth byte.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(four[i]));
        return *this;
    }
    Image& u32(uint32_t value) {
        // Lowest byte first, as RIFF stores its numbers: 44 becomes 2C 00 00 00.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
        return *this;
    }
    Image& u16(uint16_t value) {
        bytes.push_back(uint8_t(value));
        bytes.push_back(uint8_t(value >> 8));
        return *this;
    }
    Image& fill(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    // Appends a whole format chunk. `size` is both the size written and the size laid out, and
    // must be at least 16: for 14 the padding count `size - 16` would wrap round to about four
    // billion. The row that needs a short chunk therefore writes it by hand.
    Image& fmt(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t size = 16, uint16_t block = 4,
               uint16_t per_block = 0) {
        // The sample rate and the byte rate are fixed at 22050 and 88200 whatever the channels and
        // bits, and the block size is 4 unless given. A row's expected sample count must be worked
        // out with that in mind.
        text("fmt ").u32(size).u16(tag).u16(channels).u32(22050).u32(88200).u16(block).u16(bits);
        // From 20 bytes on, the format carries an extension: its own length, then the samples per
        // block. For a size of 20 the length is 2, just the one field that follows.
        if (size >= 20) u16(size - 18).u16(per_block);
        // Zeros fill what is left of the chunk: none for a size of 16 or 20, two bytes for 18.
        return fill(size >= 20 ? size - 20 : size - 16);
    }
};

// The size is written as given and is not tied to what is appended later, so a row can state one
// that is too small or too large. A truthful size is the image's length less eight: 52 for an
// image of 60 bytes.
Image riff(uint32_t size) {
    Image image;
    image.text("RIFF").u32(size).text("WAVE");
    return image;
}

// A mono PCM tone, its WAVE image and what the mixer makes of it (each sample on both sides).
struct MonoTone {
    // 300 mono frames, which is 600 bytes of data. It must be declared before `image`, which is
    // built from it.
    std::vector<int16_t> samples = ts::tone(300, 1, 44100);
    std::vector<uint8_t> image = ts::wave(samples, 1, 44100, SF_FORMAT_PCM_16);
};

// Driver handles go on counting across a shutdown, while sample handles belong to a mixer and
// begin again at 0xE8000001 with a new one.
TEST_F(MilesRun, HandlesCountUpAndAMixerMadeAnewStartsItsOwnAgain) {
    const uint32_t driver = open_driver();
    EXPECT_EQ(driver, 0xE6000001u);
    EXPECT_EQ(call("_AIL_allocate_sample_handle@4", {driver}), 0xE8000001u);
    EXPECT_EQ(call("_AIL_allocate_sample_handle@4", {driver}), 0xE8000002u);
    EXPECT_EQ(call("_AIL_set_preference@8", {15, 0}), 0u);
    EXPECT_EQ(call("_AIL_enumerate_3D_providers@12", {0, 0, 0}), 0u);
    const uint32_t cursor = machine.scratch(4);
    // A null cursor and a cell that still holds the beginning both get 0, meaning no provider; a
    // cell that has moved on is a fault.
    EXPECT_EQ(call("_AIL_enumerate_3D_providers@12", {cursor, 0, 0}), 0u);
    // Taken before the shutdown to compare generations: since the number changes when the mixer
    // goes, someone who kept the old view can tell that it is out of date.
    const MixerView first = miles->mixer_view();
    call("_AIL_shutdown@0");
    EXPECT_EQ(miles->mixer_view().mixer, nullptr);
    EXPECT_NE(miles->mixer_view().generation, first.generation);

    const uint32_t second = open_driver();
    EXPECT_EQ(second, 0xE6000002u);
    EXPECT_EQ(call("_AIL_allocate_sample_handle@4", {second}), 0xE8000001u);
    // A second driver shares the mixer of the first.
    const uint32_t third = call("_AIL_open_digital_driver@16", {44100, 16, 2, 1});
    EXPECT_EQ(third, 0xE6000003u);
    // Closing one driver takes away the mixer that both share. The second driver's handle is still
    // known afterwards, so using it fails for want of a mixer and not as an invalid handle.
    call("_AIL_waveOutClose@4", {third});
    EXPECT_EQ(miles->mixer(), nullptr);
    EXPECT_EQ(fault("_AIL_allocate_sample_handle@4", {second}), "digital driver has no mixer");

    // The shutdown closes device 2 before it stops the host's audio. Device 3 is still open when
    // the list is read, as only the third driver, on device 4, was closed.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"start", "open 44100", "close 2", "stop", "start",
                                                      "open 44100", "open 44100", "close 4"}));
    // The third driver opened a device but made no mixer, so it has no line here.
    EXPECT_EQ(log, (std::vector<std::string>{"QA_AUDIO_MIXER device=2 rate=44100 channels=2",
                                             "QA_AUDIO_MIXER device=3 rate=44100 channels=2"}));
}

// What goes wrong on the host side comes back to the game as 0, with the reason in last_error, and
// does not stop the run as misuse does.
TEST_F(MilesRun, HostFailuresAreOrdinaryResults) {
    device.start_error = "no audio driver";
    EXPECT_EQ(call("_AIL_startup@0"), 0u);
    EXPECT_EQ(miles->last_error(), "no audio driver");
    device.start_error.clear();
    // The failed startup did not count as a start, so trying again is allowed and is no repeated
    // startup.
    EXPECT_EQ(call("_AIL_startup@0"), 1u);
    device.open_fails = true;
    EXPECT_EQ(call("_AIL_open_digital_driver@16", {44100, 16, 2, 1}), 0u);
    EXPECT_EQ(miles->last_error(), "no device here");
    // An open that failed must leave no half-made mixer behind.
    EXPECT_EQ(miles->mixer(), nullptr);
    // Closing with no driver open does nothing.
    call("_AIL_waveOutClose@4", {0xE6000009});
}

// Each row brings a new library into the state it needs, makes one wrong call and returns the text
// of its fault. The sounds below are declared before the rows because some rows capture them by
// reference.
TEST(Miles, MisuseStopsTheRunWithItsText) {
    MonoTone tone;
    const std::vector<int16_t> four = ts::tone(64, 4, 44100);
    // A valid MP3, so that the row using it fails for the missing size alone.
    const std::vector<uint8_t> mp3 = ts::mp3(ts::tone(4410, 1, 44100), 1, 44100);
    // A format the parser takes (it has samples per block) and no decoder knows.
    const std::vector<uint8_t> unknown =
        riff(56).fmt(0x1234, 1, 16, 20, 4, 1).text("data").u32(16).fill(16).bytes;
    struct Row {
        const char* label;
        std::function<std::string(MilesLibrary&)> run;
        const char* fault;
    } rows[] = {
        {"a driver of another format",
         [](MilesLibrary& t) {
             // Started first, so that the rate is what gets refused; the next row gets the same
             // text for the missing start.
             t.call("_AIL_startup@0");
             return t.fault("_AIL_open_digital_driver@16", {22050, 16, 2, 1});
         },
         "unqualified digital driver format or flags"},
        {"a driver before the start",
         [](MilesLibrary& t) {
             return t.fault("_AIL_open_digital_driver@16", {44100, 16, 2, 1});
         },
         "unqualified digital driver format or flags"},
        {"a second start",
         [](MilesLibrary& t) {
             t.call("_AIL_startup@0");
             return t.fault("_AIL_startup@0");
         },
         "unqualified repeated AIL_startup"},
        {"a shutdown before the start", [](MilesLibrary& t) { return t.fault("_AIL_shutdown@0"); },
         "unqualified AIL_shutdown state"},
        {"another preference",
         [](MilesLibrary& t) {
             t.call("_AIL_startup@0");
             return t.fault("_AIL_set_preference@8", {15, 1});
         },
         "unqualified Miles preference"},
        {"a provider cursor that moved",
         [](MilesLibrary& t) {
             t.call("_AIL_startup@0");
             const uint32_t cursor = t.machine.scratch(4);
             // Any value but the beginning will do; 1 is a cursor that has moved past it.
             t.machine.memory.store32(cursor, 1);
             return t.fault("_AIL_enumerate_3D_providers@12", {cursor, 0, 0});
         },
         "unqualified 3D provider enumeration cursor"},
        {"a driver never opened",
         [](MilesLibrary& t) {
             // A driver has to be open here: with none open, closing does nothing and there would
             // be no fault.
             t.open_driver();
             return t.fault("_AIL_waveOutClose@4", {0xE6000005});
         },
         "invalid digital driver handle"},
        {"a sample of a driver never opened",
         [](MilesLibrary& t) {
             t.open_driver();
             return t.fault("_AIL_allocate_sample_handle@4", {0xE6000005});
         },
         "invalid digital driver handle"},
        {"a released sample",
         [](MilesLibrary& t) {
             const uint32_t sample = t.call("_AIL_allocate_sample_handle@4", {t.open_driver()});
             // The handle was valid a moment ago, so this shows that a release really ends it.
             t.call("_AIL_release_sample_handle@4", {sample});
             return t.fault("_AIL_sample_status@4", {sample});
         },
         "invalid sample handle"},
        {"a sample while there is no mixer",
         [](MilesLibrary& t) { return t.fault("_AIL_start_sample@4", {0xE8000001}); },
         "invalid sample handle"},
        {"an MP3 image without its size",
         [&](MilesLibrary& t) {
             const uint32_t sample = t.call("_AIL_allocate_sample_handle@4", {t.open_driver()});
             // The size is 0 here. The same kind of image loads when its size is given, as the
             // test of named files shows.
             return t.fault("_AIL_set_sample_file@12", {sample, t.bytes(mp3), 0});
         },
         "unqualified sample codec (neither RIFF WAVE nor MP3)"},
        {"four channels",
         [&](MilesLibrary& t) {
             const uint32_t sample = t.call("_AIL_allocate_sample_handle@4", {t.open_driver()});
             return t.fault("_AIL_set_sample_file@12",
                            {sample, t.bytes(ts::wave(four, 4, 44100, SF_FORMAT_PCM_16)), 0});
         },
         "unqualified sample channel count"},
        {"a WAVE the decoder refuses",
         [&](MilesLibrary& t) {
             const uint32_t sample = t.call("_AIL_allocate_sample_handle@4", {t.open_driver()});
             return t.fault("_AIL_set_sample_file@12", {sample, t.bytes(unknown), 0});
         },
         "unqualified sample WAV image"},
        {"a format tag without samples per block",
         [&](MilesLibrary& t) {
             std::vector<uint8_t> image = tone.image;
             // Byte 20 is the low byte of the format tag: 12 bytes of RIFF header, then 8 of chunk
             // header. The tag goes from 1 to 85, while the chunk keeps its plain layout and so
             // has no samples per block.
             image[20] = 85;
             const uint32_t sample = t.call("_AIL_allocate_sample_handle@4", {t.open_driver()});
             return t.fault("_AIL_set_sample_file@12", {sample, t.bytes(image), 0});
         },
         "unqualified WAV format tag 85"},
        {"an MP3 name through no sample",
         [](MilesLibrary& t) {
             // The odd capitals show that the ending is matched without regard to case. A WAVE
             // name with no sample is not a fault but returns 0.
             return t.fault("_AIL_set_named_sample_file@20", {0, t.text("speech/hello.Mp3"), 0, 0, 0});
         },
         "AIL_set_named_sample_file writes through a NULL sample on the ASI path"},
        {"an ID3 image through no sample",
         [](MilesLibrary& t) {
             // With no name at all, the first bytes of the image decide, and four of them are
             // enough.
             return t.fault("_AIL_set_named_sample_file@20", {0, 0, t.text("ID3\x04"), 4, 0});
         },
         "AIL_set_named_sample_file writes through a NULL sample on the ASI path"},
        {"a name of 1024 characters",
         [](MilesLibrary& t) {
             // The terminator is the 1025th byte, beyond what the library reads. The sample is 0
             // as well, so the name is read before the missing sample can end the call.
             return t.fault("_AIL_set_named_sample_file@20", {0, t.text(std::string(1024, 'a')), 0, 0, 0});
         },
         "unterminated guest string"},
        {"a stream never opened",
         [](MilesLibrary& t) {
             t.open_driver();
             // A driver is open, so there is a mixer to ask and the handle itself is what is
             // wrong.
             return t.fault("_AIL_start_stream@4", {0xE8000007});
         },
         "invalid stream handle"},
        {"a stream while there is no mixer",
         [](MilesLibrary& t) { return t.fault("_AIL_stream_status@4", {1}); }, "invalid stream handle"},
        {"a stream without a mixer",
         [](MilesLibrary& t) {
             // This is the handle the first driver would get, but none has been opened.
             return t.fault("_AIL_open_stream@12", {0xE6000001, t.text("music.mp3"), 0});
         },
         "invalid digital driver handle"},
        {"a stream of a WAVE file",
         [&](MilesLibrary& t) {
             // The file exists and holds a valid WAVE, so the codec is at fault; a missing file
             // would return 0 instead.
             t.write_file("music.wav", tone.image);
             return t.fault("_AIL_open_stream@12", {t.open_driver(), t.text("music.wav"), 0});
         },
         "unqualified stream codec: music.wav"},
        {"a WAVE the converter's decoder refuses",
         [&](MilesLibrary& t) {
             const uint32_t record = t.machine.scratch(36);
             // The last of the record's nine words is the address of the whole image, and it is
             // the one the decoder needs here.
             t.machine.memory.store32(record + 32, t.bytes(unknown));
             return t.fault("_AIL_decompress_ADPCM@12", {record, 0, 0});
         },
         "unqualified ADPCM WAV image"},
    };
    // The library is made inside the loop, so the one before has cleared the callback pointer by
    // the time the next sets it.
    for (const Row& row : rows) {
        // Each row on a library and machine of its own.
        MilesLibrary library;
        EXPECT_EQ(row.run(library), row.fault) << row.label;
    }
}

// Nothing has been started, so these answers for zero come before any check of the library's
// state; a nonzero handle here would be a fault.
TEST_F(MilesRun, ZeroHandlesAreNoSampleAndNoStream) {
    const uint32_t cells = machine.scratch(8);
    // Values the library would not write, so the checks below can tell a cell left alone from one
    // written.
    machine.memory.store32(cells, 5);
    machine.memory.store32(cells + 4, 6);
    EXPECT_EQ(call("_AIL_sample_status@4", {0}), 0u);
    EXPECT_EQ(call("_AIL_sample_volume_pan@12", {0, cells, cells + 4}), 0u);
    // The getter for samples leaves the cells as they were, while the one for streams below fills
    // them.
    EXPECT_EQ(word(cells), 5u);
    EXPECT_EQ(call("_AIL_register_EOS_callback@8", {0, callback_address}), 0u);
    EXPECT_EQ(call("_AIL_set_named_sample_file@20", {0, text("speech/hello.wav"), 0, 0, 0}), 0u);
    EXPECT_EQ(call("_AIL_stream_status@4", {0}), 0xFFFFFFFFu);
    EXPECT_EQ(call("_AIL_stream_volume_pan@12", {0, cells, cells + 4}), 0u);
    // 0xBF800000 is the float -1.0, so a missing stream reads as volume and pan of -1; its status
    // above is -1 as an integer.
    EXPECT_EQ(word(cells), 0xBF800000u);
    EXPECT_EQ(word(cells + 4), 0xBF800000u);
    EXPECT_EQ(call("_AIL_open_stream@12", {0, text("music.mp3"), 0}), 0u);
    EXPECT_EQ(call("_AIL_allocate_sample_handle@4", {0}), 0u);
    EXPECT_EQ(call("_AIL_set_sample_file@12", {0, 0, 0}), 0u);
    EXPECT_EQ(call("_AIL_file_type@8", {0, 0}), 0u);
    EXPECT_EQ(call("_AIL_WAV_info@8", {0, cells}), 0u);
    EXPECT_EQ(call("_AIL_decompress_ADPCM@12", {0, cells, cells + 4}), 0u);
    call("_AIL_mem_free_lock@4", {0});
}

// The handle in the log lines, 3892314113, is 0xE8000001 in decimal: the first sample of a new
// mixer.
TEST_F(MilesRun, ASamplePlaysItsFramesAndItsCallbackRunsAtTheNextCall) {
    MonoTone tone;
    const uint32_t driver = open_driver();
    const uint32_t sample = loaded_sample(driver, tone.image);
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::stopped));
    // Registering returns the callback that was set before: 0 the first time, then the address
    // just given.
    EXPECT_EQ(call("_AIL_register_EOS_callback@8", {sample, callback_address}), 0u);
    EXPECT_EQ(call("_AIL_register_EOS_callback@8", {sample, callback_address}), callback_address);
    call("_AIL_start_sample@4", {sample});
    EXPECT_EQ(log.back(), "QA_AUDIO_SAMPLE_START handle=3892314113 tee_frames=0");

    // Every frame but the last, which is only ever the right-hand neighbour, on both sides.
    const std::vector<int16_t> out = mix(512);
    // The tone has 300 frames, so 0 to 298 are compared. The last has no neighbour after it to
    // blend with and is not played.
    for (size_t i = 0; i + 1 < tone.samples.size(); ++i) {
        ASSERT_EQ(out[2 * i], tone.samples[i]) << i;
        ASSERT_EQ(out[2 * i + 1], tone.samples[i]) << i;
    }
    // Frame 400 lies beyond the tone's end, where the chunk must be silent.
    EXPECT_EQ(out[2 * 400], 0);
    EXPECT_TRUE(callback.handles.empty()) << "no guest code runs until the game calls the library";

    // Counted before the next call, so that a second log line for the same event would be noticed.
    const size_t lines = log.size();
    // This call does two things: it runs the callback for the event waiting since the mix, and it
    // reports the sample as done.
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::done));
    EXPECT_EQ(callback.handles, std::vector<uint32_t>{sample});
    ASSERT_EQ(log.size(), lines + 1);
    EXPECT_EQ(log.back(), "QA_AUDIO_EOS handle=3892314113 tee_frames=0");
    call("_AIL_sample_status@4", {sample});
    EXPECT_EQ(callback.handles.size(), 1u) << "an event runs once";

    // Started again, it plays from the start; stopped, it resumes; ended, it is done without an event.
    call("_AIL_start_sample@4", {sample});
    // Plays frames 0 to 99, so a resumed sample must go on with frame 100.
    mix(100);
    call("_AIL_stop_sample@4", {sample});
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::stopped));
    // Silent while stopped, and the frame mixed here does not move the sample's place.
    EXPECT_EQ(mix(1)[0], 0);
    call("_AIL_start_sample@4", {sample});
    EXPECT_EQ(mix(1)[0], tone.samples[100]);
    call("_AIL_end_sample@4", {sample});
    // Long enough for the whole tone, so an event would have turned up had ending the sample left
    // one to come.
    mix(1024);
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::done));
    EXPECT_EQ(callback.handles.size(), 1u);
}

TEST_F(MilesRun, SampleSettingsReachTheMixerAndComeBack) {
    MonoTone tone;
    const uint32_t sample = loaded_sample(open_driver(), tone.image);
    const uint32_t cells = machine.scratch(8);
    call("_AIL_set_sample_volume_pan@12",
         {sample, std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(0.25f)});
    EXPECT_EQ(call("_AIL_sample_volume_pan@12", {sample, cells, cells + 4}), 1u);
    EXPECT_EQ(std::bit_cast<float>(word(cells)), 0.5f);
    EXPECT_EQ(std::bit_cast<float>(word(cells + 4)), 0.25f);
    EXPECT_EQ(call("_AIL_sample_playback_rate@4", {sample}), 44100u);
    call("_AIL_set_sample_playback_rate@8", {sample, 22050});
    EXPECT_EQ(call("_AIL_sample_playback_rate@4", {sample}), 22050u);
    // A rate of 0 brings back the rate of the sample's own file.
    call("_AIL_set_sample_playback_rate@8", {sample, 0});
    EXPECT_EQ(call("_AIL_sample_playback_rate@4", {sample}), 44100u);
    call("_AIL_set_sample_loop_count@8", {sample, 0});
    call("_AIL_start_sample@4", {sample});
    // 4096 frames are more than thirteen passes over the tone, so a sample that did not loop would
    // be done by now.
    mix(4096);
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::playing)) << "looping forever";
    // Left at half volume, right at half of that.
    const std::vector<int16_t> out = mix(1);
    // Puts the sample back to its defaults, which is why the frame was mixed before it.
    call("_AIL_init_sample@4", {sample});
    EXPECT_EQ(call("_AIL_sample_status@4", {sample}), uint32_t(Mixer::done));
    EXPECT_EQ(call("_AIL_sample_volume_pan@12", {sample, cells, cells + 4}), 1u);
    EXPECT_EQ(std::bit_cast<float>(word(cells)), 1.0f);
    // Rounding can put the sides one apart: a sample of 1002 gives 501 on the left and 250.5 on
    // the right, which becomes 250 or 251. The difference from twice the right side is then 1.
    EXPECT_EQ(std::abs(out[0] - 2 * out[1]) <= 1, true) << out[0] << " " << out[1];
}

TEST_F(MilesRun, NamedFilesLoadMp3AndAdpcmImages) {
    const std::vector<int16_t> samples = ts::tone(4410, 2, 44100);
    const std::vector<uint8_t> mp3 = ts::mp3(samples, 2, 44100);
    const uint32_t driver = open_driver();
    const uint32_t sample = call("_AIL_allocate_sample_handle@4", {driver});
    EXPECT_EQ(
        call("_AIL_set_named_sample_file@20", {sample, text("a.mp3"), bytes(mp3), uint32_t(mp3.size()), 0}),
        1u);
    // The length is taken from the decoder and not from the 4410 frames that went in, since MP3
    // coding can add frames of its own.
    std::vector<int16_t> decoded;
    uint32_t channels = 0, rate = 0;
    ASSERT_TRUE(mp3_decode_all(mp3.data(), mp3.size(), decoded, channels, rate));
    int32_t total = 0, current = 0;
    miles->mixer()->position_ms(sample, total, current);
    // Two values make a stereo frame, and the multiplication comes before the division to keep the
    // precision: 4410 frames would be 100 ms.
    EXPECT_EQ(total, int32_t(decoded.size() / 2 * 1000 / 44100));

    const std::vector<int16_t> mono = ts::tone(2000, 1, 22050);
    const std::vector<uint8_t> adpcm = ts::wave(mono, 1, 22050, SF_FORMAT_IMA_ADPCM);
    // Neither a name nor a size is given, so the library has to recognise the WAVE from its bytes.
    // The sample had an MP3 before; the rate below shows that the new image replaced it.
    EXPECT_EQ(call("_AIL_set_named_sample_file@20", {sample, 0, bytes(adpcm), 0, 0}), 1u);
    EXPECT_EQ(call("_AIL_sample_playback_rate@4", {sample}), 22050u);
}

// Two samples end in one chunk; the first one's callback shuts the library down, and the mixer goes
// with the second event still in the batch.
TEST_F(MilesRun, ACallbackThatShutsTheLibraryDownDropsTheRestOfItsBatch) {
    MonoTone tone;
    const uint32_t driver = open_driver();
    // The same tone twice, so that both samples end in one mix and their events wait together.
    const uint32_t first = loaded_sample(driver, tone.image), second = loaded_sample(driver, tone.image);
    for (uint32_t sample : {first, second}) {
        call("_AIL_register_EOS_callback@8", {sample, callback_address});
        call("_AIL_start_sample@4", {sample});
    }
    mix(1024);
    // The callback enters the library again from inside a library call, so the loop over the
    // events must not touch the mixer once the callback returns.
    callback.action = [this](uint32_t) { call("_AIL_shutdown@0"); };
    // Any call delivers the waiting events. Handle 0 is used because its answer needs no mixer,
    // and the mixer is gone by the time the callback has run.
    EXPECT_EQ(call("_AIL_sample_status@4", {0}), 0u);
    EXPECT_EQ(callback.handles, std::vector<uint32_t>{first});
    // The second sample's event is dropped before its log line, not just before its callback.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("QA_AUDIO_EOS"); }),
              1);
    EXPECT_FALSE(miles->started());
    EXPECT_EQ(miles->mixer(), nullptr);
}

TEST_F(MilesRun, AStreamPausesSeeksAndResumes) {
    // 60 s of a 44.1 kHz tone, mono to keep it small.
    const std::vector<int16_t> samples = ts::tone(60 * 44100, 1, 44100, 220.0);
    const std::vector<uint8_t> mp3 = ts::mp3(samples, 1, 44100, 32);
    write_file("music.mp3", mp3);
    // A name that exists but is a folder must fail just as a missing file does.
    std::filesystem::create_directory(machine.folder.path() / "folder.mp3");
    const uint32_t driver = open_driver();
    EXPECT_EQ(call("_AIL_open_stream@12", {driver, text("missing.mp3"), 0}), 0u);
    EXPECT_EQ(call("_AIL_open_stream@12", {driver, text("folder.mp3"), 0}), 0u);
    // The resolver throws a fault for this name, and the library turns it into an ordinary 0, so
    // the run goes on.
    EXPECT_EQ(call("_AIL_open_stream@12", {driver, text("../escape.mp3"), 0}), 0u);
    // Counted after the three failures, so exactly one new line belongs to the open that worked.
    const size_t lines = log.size();
    const uint32_t stream = call("_AIL_open_stream@12", {driver, text("music.mp3"), 0});
    ASSERT_NE(stream, 0u);
    ASSERT_EQ(log.size(), lines + 1);
    EXPECT_EQ(log.back(), "QA_AUDIO_STREAM_OPEN handle=" + std::to_string(stream) + " file=music.mp3");
    EXPECT_EQ(call("_AIL_stream_status@4", {stream}), uint32_t(Mixer::stopped));

    // The whole file decoded at once is the yardstick for what the stream plays piece by piece.
    std::vector<int16_t> decoded;
    uint32_t channels = 0, rate = 0;
    ASSERT_TRUE(mp3_decode_all(mp3.data(), mp3.size(), decoded, channels, rate));
    ASSERT_EQ(channels, 1u);

    call("_AIL_start_stream@4", {stream});
    EXPECT_EQ(log.back(), "QA_AUDIO_STREAM_START handle=" + std::to_string(stream) + " tee_frames=0");
    // Plays frames 0 to 999, so the first frame after the pause must be 1000.
    mix(1000);
    call("_AIL_pause_stream@8", {stream, 1});
    EXPECT_EQ(call("_AIL_stream_status@4", {stream}), uint32_t(Mixer::stopped));
    // Silent while paused; these ten frames must not use up any of the music.
    EXPECT_EQ(mix(10)[0], 0);
    call("_AIL_pause_stream@8", {stream, 0});
    EXPECT_EQ(mix(1)[0], decoded[1000]) << "resumed where it was";

    // 30,000 ms at 44,100 frames a second is frame 1,323,000. The stream is playing and goes on
    // from there without a new start.
    call("_AIL_set_stream_ms_position@8", {stream, 30000});
    const uint32_t cells = machine.scratch(8);
    call("_AIL_stream_ms_position@12", {stream, cells, cells + 4});
    // The first cell gets the whole length and the second the position. The music is mono, so each
    // decoded value is a frame.
    EXPECT_EQ(word(cells), uint32_t(decoded.size() * 1000 / 44100));
    EXPECT_EQ(word(cells + 4), 30000u);
    const std::vector<int16_t> out = mix(64);
    for (size_t i = 0; i < 64; ++i)
        ASSERT_EQ(out[2 * i], decoded[1323000 + i]) << i;

    call("_AIL_set_stream_volume_pan@12",
         {stream, std::bit_cast<uint32_t>(0.75f), std::bit_cast<uint32_t>(0.5f)});
    EXPECT_EQ(call("_AIL_stream_volume_pan@12", {stream, cells, cells + 4}), 1u);
    EXPECT_EQ(std::bit_cast<float>(word(cells)), 0.75f);
    call("_AIL_set_stream_loop_count@8", {stream, 2});
    call("_AIL_close_stream@4", {stream});
    // Closing ends the handle, so a second close is a fault and not a harmless repeat.
    EXPECT_EQ(fault("_AIL_close_stream@4", {stream}), "invalid stream handle");
}

TEST_F(MilesRun, TheWavUtilitiesDescribeClassifyAndConvert) {
    MonoTone tone;
    const std::vector<int16_t> mono = ts::tone(1017, 1, 22050);
    const std::vector<uint8_t> ima = ts::wave(mono, 1, 22050, SF_FORMAT_IMA_ADPCM);
    const std::vector<uint8_t> ms = ts::wave(mono, 1, 22050, SF_FORMAT_MS_ADPCM);
    const uint32_t pcm_image = bytes(tone.image), ima_image = bytes(ima);

    // Nine words of four bytes, filled by the info call and later read back by the converter.
    const uint32_t record = machine.scratch(36);
    EXPECT_EQ(call("_AIL_WAV_info@8", {pcm_image, record}), 1u);
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < 9; ++i)
        values.push_back(word(record + 4 * i));
    // The data starts 44 bytes into the image, and its 600 bytes at 2 bytes a sample make 300
    // samples. The last word points back to the start of the image.
    EXPECT_EQ(values, (std::vector<uint32_t>{1, pcm_image + 44, 600, 44100, 16, 1, 300, 2, pcm_image}));

    // 1 is PCM, 2 is either kind of ADPCM, and 0 is an image the library does not know.
    EXPECT_EQ(call("_AIL_file_type@8", {pcm_image, 0}), 1u);
    EXPECT_EQ(call("_AIL_file_type@8", {ima_image, 0}), 2u);
    EXPECT_EQ(call("_AIL_file_type@8", {bytes(ms), 0}), 2u);
    EXPECT_EQ(call("_AIL_file_type@8", {text("not a riff image"), 0}), 0u);

    // The IMA ADPCM image, converted: its header byte for byte, then the decoder's samples.
    EXPECT_EQ(call("_AIL_WAV_info@8", {ima_image, record}), 1u);
    const uint32_t cells = machine.scratch(8);
    // The first cell gets the address of the converted image, the second its size in bytes.
    EXPECT_EQ(call("_AIL_decompress_ADPCM@12", {record, cells, cells + 4}), 1u);
    std::vector<int16_t> decoded;
    uint32_t channels = 0, rate = 0;
    ASSERT_TRUE(decode_wav_s16(ima.data(), ima.size(), decoded, channels, rate));
    const uint32_t n = uint32_t(decoded.size() * 2);
    ASSERT_EQ(word(cells + 4), 44 + n);
    std::vector<uint8_t> converted(44 + n);
    machine.memory.read(word(cells), converted.data(), converted.size());
    // The RIFF size is the whole image less eight, so 44 + n - 8 = n + 36. Both sizes are written
    // in their low two bytes only, which holds while n + 36 stays under 65,536. 0x5622 is the rate
    // of 22,050 and 0xAC44 the 44,100 bytes a second of 16-bit mono.
    const uint8_t header[44] = {'R',
                                'I',
                                'F',
                                'F',
                                uint8_t(n + 36),
                                uint8_t((n + 36) >> 8),
                                0,
                                0,
                                'W',
                                'A',
                                'V',
                                'E',
                                'f',
                                'm',
                                't',
                                ' ',
                                16,
                                0,
                                0,
                                0,
                                1,
                                0,
                                1,
                                0,
                                0x22,
                                0x56,
                                0,
                                0,
                                0x44,
                                0xAC,
                                0,
                                0,
                                2,
                                0,
                                16,
                                0,
                                'd',
                                'a',
                                't',
                                'a',
                                uint8_t(n),
                                uint8_t(n >> 8),
                                0,
                                0};
    EXPECT_EQ(std::vector<uint8_t>(converted.begin(), converted.begin() + 44),
              std::vector<uint8_t>(header, header + 44));
    EXPECT_EQ(std::memcmp(converted.data() + 44, decoded.data(), n), 0);
    // The converted image is a block of the guest's heap that the game must free. The fault on a
    // second free shows that the first one released it.
    call("_AIL_mem_free_lock@4", {word(cells)});
    EXPECT_EQ(fault("_AIL_mem_free_lock@4", {word(cells)}), "Invalid guest heap allocation");
}

TEST_F(MilesRun, TheLibraryGoesQuietlyOnceTheHostHasStopped) {
    MonoTone tone;
    const uint32_t driver = open_driver();
    call("_AIL_start_sample@4", {loaded_sample(driver, tone.image)});
    // A second driver, so that two devices are open and a sound is playing when the host goes.
    call("_AIL_open_digital_driver@16", {44100, 16, 2, 1});
    // What a window closed mid-sound leaves: the devices went with the host, and closing one throws.
    device.running = false;
    // Destroyed here and not at the test's end, so that the calls can be checked. The stop
    // exception must be held inside the destructor; one that escaped would end the process.
    miles.reset();
    EXPECT_EQ(device.calls, (std::vector<std::string>{"start", "open 44100", "open 44100"}));
}

TEST(Miles, WhileTheHostRunsTheLibraryClosesWhatItOpened) {
    MilesLibrary library;
    library.open_driver();
    library.call("_AIL_open_digital_driver@16", {44100, 16, 2, 1});
    // Devices are closed in the order they were opened, and the audio is stopped after the last of
    // them.
    library.miles.reset();
    EXPECT_EQ(library.device.calls,
              (std::vector<std::string>{"start", "open 44100", "open 44100", "close 2", "close 3", "stop"}));
}

// Runs the parser over bytes at address 0, so that the data address it finds equals the offset in
// the image. The outcome becomes one line of text: "false" for a refusal, a fault's own text, or
// the fields.
std::string parsed(const std::vector<uint8_t>& bytes) {
    const WavReader read = [&bytes](uint64_t at, void* out, uint32_t length) {
        // Keeps the copy within the bytes, and shows when the parser reads past an image that is
        // shorter than it claims.
        if (at + length > bytes.size()) throw GuestFault("beyond the image");
        std::memcpy(out, bytes.data() + at, length);
    };
    WavInfo info;
    try {
        if (!parse_wav(read, 0, info)) return "false";
    } catch (const GuestFault& fault) {
        return fault.what();
    }
    return "length=" + std::to_string(info.image_length) + " tag=" + std::to_string(info.format_tag) +
           " channels=" + std::to_string(info.channels) + " data=" + std::to_string(info.data_address) + "+" +
           std::to_string(info.data_length) + " samples=" + std::to_string(info.sample_count) +
           " per_block=" + std::to_string(info.samples_per_block);
}

// Sample counts come from channels and bits, not from the block size: 8 bytes of 16-bit mono are 4
// samples although the block says 4. With samples per block, whole blocks count: 512 / 256 * 505 =
// 1010, while 28 bytes hold no block and give 0. An odd chunk takes a padding byte: after LIST
// with 3 bytes, the data starts at 12 + 12 + 24 + 8 = 56.
TEST(ParseWav, CraftedImages) {
    struct Row {
        const char* label;
        std::vector<uint8_t> bytes;
        // The exact text `parsed` returns, so changing its wording there means changing it here.
        const char* expected;
    } rows[] = {
        {"plain 16-bit stereo", riff(52).fmt(1, 2, 16).text("data").u32(16).fill(16).bytes,
         "length=60 tag=1 channels=2 data=44+16 samples=4 per_block=0"},
        {"not RIFF", Image{}.text("RIFX").u32(44).text("WAVE").fill(40).bytes, "false"},
        {"not WAVE", Image{}.text("RIFF").u32(44).text("AVI ").fill(40).bytes, "false"},
        {"a RIFF size under 12", riff(11).fill(8).bytes, "false"},
        {"no data chunk", riff(36).fmt(1, 1, 16).fill(8).bytes, "false"},
        {"no format", riff(28).text("data").u32(8).fill(8).bytes, "false"},
        {"channels 0", riff(52).fmt(1, 0, 16).text("data").u32(16).fill(16).bytes, "false"},
        {"a data chunk longer than the image", riff(44).fmt(1, 1, 16).text("data").u32(1000).fill(16).bytes,
         "length=52 tag=1 channels=1 data=44+8 samples=4 per_block=0"},
        {"an odd chunk padded to even",
         riff(54).text("LIST").u32(3).fill(4).fmt(1, 1, 8).text("data").u32(6).fill(6).bytes,
         "length=62 tag=1 channels=1 data=56+6 samples=6 per_block=0"},
        {"a format under 16 bytes is skipped",
         riff(62).text("fmt ").u32(14).fill(14).fmt(1, 1, 16).text("data").u32(4).fill(4).bytes,
         "length=70 tag=1 channels=1 data=66+4 samples=2 per_block=0"},
        {"a chunk size that reaches past the image",
         riff(40).fmt(1, 1, 16).text("JUNK").u32(0xFFFFFFF0).fill(4).bytes, "false"},
        {"a header that does not fit the image", riff(35).fmt(1, 1, 16).text("dat").fill(3).bytes, "false"},
        {"an ADPCM format with samples per block",
         riff(68).fmt(17, 1, 4, 20, 256, 505).text("data").u32(512).fill(24).bytes,
         "length=76 tag=17 channels=1 data=48+28 samples=0 per_block=505"},
        {"ADPCM blocks counted whole",
         riff(552).fmt(17, 1, 4, 20, 256, 505).text("data").u32(512).fill(512).bytes,
         "length=560 tag=17 channels=1 data=48+512 samples=1010 per_block=505"},
        {"a format without samples per block", riff(52).fmt(85, 1, 0).text("data").u32(16).fill(16).bytes,
         "unqualified WAV format tag 85"},
        {"a format chunk read past the image", riff(20).text("fmt ").u32(16).fill(4).bytes,
         "beyond the image"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parsed(row.bytes), row.expected) << row.label;

    // The 64 MiB cap: a RIFF size beyond it is cut, and a data chunk with it.
    Image big = riff(0xFFFFFFF0).fmt(1, 2, 16).text("data").u32(0x7FFFFFFF);
    // Zeros up to the limit give the reader real bytes for every address the parser may accept.
    // The data is cut to 67,108,864 - 44 = 67,108,820 bytes, which at 4 bytes a stereo frame is
    // 16,777,205 samples.
    big.bytes.resize(wav_image_limit);
    EXPECT_EQ(parsed(big.bytes),
              "length=67108864 tag=1 channels=2 data=44+67108820 samples=16777205 per_block=0");
}

} // namespace
} // namespace dravel
