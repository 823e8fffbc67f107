// The animation natives on the fixture installation: the build check and its summary line, and the
// verify mode over random calls of every row against the fixture game module's translations.
#include "animation/bodies/bodies.h"
#include "animation/natives/natives.h"
#include "animation/skin/skin_hooks.h"
#include "animation/testing/skelda_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#ifndef SKELDA_SWEEP_CALLS
// Here the count applies to each row, so the default gives 3000 verified calls for each of the
// eleven rows swept below.
#define SKELDA_SWEEP_CALLS 3000
#endif

namespace dravel {
namespace {

using namespace skelda;

// The summary lines expected below end in "of 14" and have to follow this list when a row is
// added.
constexpr uint32_t rows_with_bodies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// Holds one machine per test, already running on the fixture library. Tests that need an untouched
// library, or several in turn, trade it for new ones through fresh_machine.
class Natives : public ::testing::Test {
  protected:
    Natives()
        : owned(std::make_unique<test::SkeldaMachine>(FIXTURE_INSTALLATION, FIXTURE_MODULE)),
          machine(*owned) {
        pool = machine.control.heap->allocate(0x10000);
    }
    // A machine of its own for a case that changes the mapped library (one guest CPU per thread).
    std::unique_ptr<test::SkeldaMachine> fresh_machine() {
        // This ends the machine that the member machine refers to, so a test that calls
        // fresh_machine may use only what it returns, and neither machine nor pool afterwards.
        owned.reset();
        return std::make_unique<test::SkeldaMachine>(FIXTURE_INSTALLATION, FIXTURE_MODULE);
    }
    // The mode is a process global and would otherwise stay on for the next test.
    ~Natives() override { skelda_native_mode = native_off; }

    // Installing a row saves its translated function behind original, so a null there means the
    // row still runs its translation.
    bool installed(uint32_t row) const { return *skelda_natives[row].original != nullptr; }
    const NativeStats& stats(uint32_t row) const { return g_stats[row]; }

    // Declared before machine because members are initialised in this order and machine binds to
    // what owned holds.
    std::unique_ptr<test::SkeldaMachine> owned;
    test::SkeldaMachine& machine;
    uint32_t pool = 0;
};

TEST_F(Natives, TheSettingChoosesTheMode) {
    struct Case {
        const char* setting;
        uint32_t mode;
        const char* line;
    };
    // Only the exact text "0" turns the natives off. An unset or empty setting, "00" and "false"
    // all leave them on, and off prints no summary line at all.
    const Case cases[] = {
        {nullptr, native_on, "SKELDA_NATIVE installed=14 of 14\n"},
        {"", native_on, "SKELDA_NATIVE installed=14 of 14\n"},
        {"00", native_on, "SKELDA_NATIVE installed=14 of 14\n"},
        {"false", native_on, "SKELDA_NATIVE installed=14 of 14\n"},
        {"verify", native_verify, "SKELDA_NATIVE installed=14 of 14 (verifying every call)\n"},
        {"0", native_off, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        auto fresh = fresh_machine();
        // The pointer is global and keeps its value from the case before, so without this the last
        // case would find the one an earlier install set.
        skelda_skin_template_fn = nullptr;
        EXPECT_EQ(fresh->install(c.setting), c.line);
        EXPECT_EQ(skelda_native_mode, c.mode);
        EXPECT_EQ(skelda_skin_template_fn != nullptr, c.mode != native_off);
        for (uint32_t row : rows_with_bodies)
            EXPECT_EQ(installed(row), c.mode != native_off) << row;
    }
}

// The length of the region at function, and whether a row hashes it.
uint32_t region_length(uint32_t function) {
    // Takes the length from the first row that lists the function, which relies on rows that share
    // a region agreeing on its length.
    for (const auto& row : skelda::rows)
        for (uint32_t i = 0; i < row.region_count; ++i)
            if (row.regions[i].address == function) return row.regions[i].length;
    // A caller that subtracts 1 must pass an address some row lists, since 0 - 1 wraps to
    // 0xFFFFFFFF.
    return 0;
}

// Compares start addresses only; an address in the middle of a region does not count.
bool hashes(uint32_t row, uint32_t function) {
    for (uint32_t i = 0; i < skelda::rows[row].region_count; ++i)
        if (skelda::rows[row].regions[i].address == function) return true;
    return false;
}

// One byte changed in any region leaves exactly the rows that hash it on their translations.
TEST_F(Natives, AChangedByteLeavesTheRowsThatHashIt) {
    // Rows can share regions, and the set makes sure each one is changed once.
    std::set<uint32_t> functions;
    for (uint32_t row : rows_with_bodies)
        for (uint32_t i = 0; i < skelda::rows[row].region_count; ++i)
            functions.insert(skelda::rows[row].regions[i].address);
    for (uint32_t function : functions) {
        SCOPED_TRACE(function);
        auto fresh = fresh_machine();
        // Changing the last byte also proves that the digest covers the region to its end. It has
        // to happen before the install, which is when the digests are checked.
        fresh->memory.host(function)[region_length(function) - 1] ^= 0x40;
        uint32_t expected = 0;
        // Counts the rows that should survive: a region hashed by two rows gives an expected 12 of
        // 14.
        for (uint32_t row : rows_with_bodies)
            expected += hashes(row, function) ? 0 : 1;
        EXPECT_EQ(fresh->install(nullptr),
                  "SKELDA_NATIVE installed=" + std::to_string(expected) + " of 14\n");
        for (uint32_t row : rows_with_bodies)
            EXPECT_EQ(installed(row), !hashes(row, function)) << row;
    }
}

TEST_F(Natives, AnUnreadableRegionSkipsItsRow) {
    // The range without access runs from 0x10002000 to 0x10003FFF and holds the curve sampling at
    // 0x100022b0, which is row 13. The install has to skip that row without faulting and go on
    // with the rest.
    machine.memory.protect(0x10002000, 0x2000, 0, "skelda.dll");
    EXPECT_EQ(machine.install(nullptr), "SKELDA_NATIVE installed=13 of 14\n");
    EXPECT_FALSE(installed(13));
    EXPECT_TRUE(installed(2));
}

// The default build's placeholders match no fixture row.
TEST_F(Natives, TheBuildDigestsAreTheFixtures) {
    // The digests are computed from the library file itself, so a changed fixture library fails
    // here before it shows up as missing rows elsewhere.
    const auto digests =
        fixtures::skelda_code::native_digests(std::string(FIXTURE_INSTALLATION) + "/skelda.dll");
    for (uint32_t row = 0; row < skelda_native_count; ++row) {
        EXPECT_EQ(skelda_natives[row].expected, digests[row]) << row;
        EXPECT_NE(digests[row], 0u);
    }
}

// Random words of every kind a float can hold.
class Words {
  public:
    // The seed fixes the whole sequence, which lets two runs be given the same arguments and a
    // failure be repeated.
    explicit Words(uint32_t seed) : random_(seed) {}
    uint32_t next() {
        // Out of a hundred draws about 55 are ordinary values, 8 denormals, 5 infinities, 2
        // default NaNs, 4 other NaNs, 6 zeros and 20 normal numbers of any exponent.
        const uint32_t kind = below(100);
        const uint32_t sign = below(2) << 31;
        if (kind < 55) return ordinary(2);
        // The added 1 keeps the fraction from being 0, which would be a zero here and an infinity
        // in the NaN case below.
        if (kind < 63) return sign | (below(0x7FFFFF) + 1);              // denormal
        if (kind < 68) return sign | 0x7F800000;                         // infinity
        if (kind < 70) return 0xFFC00000;                                // the default NaN
        if (kind < 74) return sign | 0x7F800000 | (below(0x7FFFFF) + 1); // other NaNs
        if (kind < 80) return sign;                                      // zeros
        // Exponents 1 to 254 leave out both the denormals and the infinities and NaNs.
        return sign | (below(254) + 1) << 23 | below(0x800000);          // any magnitude
    }
    // An ordinary value in [-range, range).
    uint32_t ordinary(double range) { return bits(float((unit() * 2 - 1) * range)); }
    // n must not be 0. The remainder of a 64-bit number is as good as even for the small ranges
    // used here.
    uint32_t below(uint32_t n) { return uint32_t(random_() % n); }
    // The top 53 bits divided by 2^53 are exact in a double and give a value from 0 up to but not
    // including 1.
    double unit() { return double(random_() >> 11) / double(1ull << 53); }

  private:
    static uint32_t bits(float value) {
        uint32_t b;
        std::memcpy(&b, &value, 4);
        return b;
    }
    // The standard fixes this generator's output, so a seed means the same words with every
    // library.
    std::mt19937_64 random_;
};

// The x87 states a call may meet: the default one, or one of the three the wrapper leaves to the
// translated function. Gives whether the state is the default.
bool random_x87(Words& words, X86& x) {
    // The default state masks all exceptions, rounds to nearest with 53-bit precision, has the
    // precision flag already raised and has all registers empty.
    x.cw = 0x027F;
    x.sw = 0x0020;
    x.tag = 0xFFFF;
    // Three draws in forty give a state that is ruled out, about 225 of 3000 calls.
    switch (words.below(40)) {
    case 0:
        // The same control word but with 64-bit precision, under which intermediate results would
        // round differently.
        x.cw = 0x037F;
        return false;
    case 1:
        // The precision flag is clear, unlike in the default state.
        x.sw = 0;
        return false;
    case 2:
        // Puts 1.0 in the top register and marks it valid by clearing its two tag bits: with top 0
        // the tag word becomes 0xFFFC.
        x.st[x.top] = {0x8000000000000000ull, 0x3FFF, {}};
        x.tag = uint16_t(0xFFFF & ~(3u << (2 * x.top)));
        return false;
    default:
        return true;
    }
}

// Lays out a random animation track at track with its knots and control points behind it.
void random_track(test::SkeldaMachine& m, Words& words, uint32_t track, uint32_t space) {
    // The space has to hold three knot sets of 13 words and three control blocks of 117 words,
    // 1560 bytes in all.
    uint32_t next = space;
    for (uint32_t set = 0; set < 3; ++set) {
        // A set has no knots or 3 to 12 of them. Two is left out because the body hands such a
        // call to the translation; it has its own case further down.
        const uint32_t n = words.below(6) == 0 ? 0 : 3 + words.below(10);
        m.w(track + track_knot_count(set)) = n;
        m.w(track + track_knot_pointer(set)) = next;
        float knot = float(words.unit() * 4 - 2);
        for (uint32_t i = 0; i < n; ++i) {
            m.f(next + 4 * i) = knot;
            // One knot in twenty repeats its predecessor, which gives a span of length 0. The
            // steps are never negative, so the knots stay in ascending order.
            if (words.below(20)) knot += float(words.unit() * 2);
        }
        // The step is the same whatever n is, so a short set does not shift what follows.
        next += 4 * 13;
    }
    for (uint32_t curve : {track_position_curve, track_orientation_curve, track_scale_curve}) {
        // Degrees 1 to 3 come up twice in eight each, 0 and 5 once. A curve of degree 5 stores no
        // sample, as the orientation case below shows.
        static constexpr uint32_t degrees[] = {0, 1, 2, 3, 3, 2, 1, 5};
        m.w(track + curve + curve_degree) = degrees[words.below(8)];
        // Chosen per curve, so several curves may share a set and some sets go unused.
        m.w(track + curve + curve_knot_set) = words.below(3);
        m.w(track + curve + curve_controls) = next;
        // Room for 13 controls of the widest kind, the nine words of scale and shear. A quarter of
        // the words may be special values.
        for (uint32_t i = 0; i < 13 * 9; ++i)
            m.w(next + 4 * i) = words.below(4) ? words.ordinary(1) : words.next();
        next += 4 * 13 * 9;
    }
}

// A direct call of a body on a copy of the guest CPU, its arguments on the guest stack behind a
// return address.
struct DirectCall {
    // The registers are a copy, so a test can inspect them without disturbing the machine, but
    // what the body stores goes to the shared guest memory.
    DirectCall(test::SkeldaMachine& m, std::vector<uint32_t> words, uint32_t self = 0) : machine(m) {
        x = m.control.x86;
        x.esp = m.control.x86.esp - 0x400;
        m.w(x.esp) = 0x00C0FFEE;
        for (size_t i = 0; i < words.size(); ++i)
            m.w(x.esp + 4 + 4 * uint32_t(i)) = words[i];
        x.ecx = self;
        // Recognisable values show whether a body leaves eax and edx alone, and the low byte 0x55
        // shows when only that byte of eax changes.
        x.eax = 0xAAAAAA55;
        x.edx = 0xDDDDDDDD;
        // Kept because the body moves esp on return: 4 bytes when the caller removes the
        // arguments, more when the body does.
        entry_esp = x.esp;
    }
    test::SkeldaMachine& machine;
    X86 x;
    uint32_t entry_esp;
};

TEST_F(Natives, BodiesMeetTheEdgeCasesAsTheLibraryDoes) {
    machine.install(nullptr);
    const uint32_t a = pool, b = pool + 0x100, c = pool + 0x200;
    {
        SCOPED_TRACE("the zero quaternion is the identity rotation");
        // Nothing has been written to b, so the quaternion is zero because the pool is still
        // zeroed at this point.
        DirectCall call(machine, {a, b});
        ASSERT_EQ(bodies::implementation_10009ad0(&call.x), 1);
        // In a 3 by 3 matrix stored as nine words the diagonal lies at 0, 4 and 8.
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(machine.f(a + 4 * i), i % 4 == 0 ? 1.0f : 0.0f) << i;
        EXPECT_EQ(call.x.eax, a);
        EXPECT_EQ(call.x.eip, 0x00C0FFEEu);
        // Only the return address is popped; the two arguments stay for the caller to remove.
        EXPECT_EQ(call.x.esp, call.entry_esp + 4);
    }
    {
        SCOPED_TRACE("a fill of 0 bytes stores nothing and keeps eax and edx");
        machine.w(c) = 0x12345678;
        DirectCall call(machine, {c, 0x1FF, 0});
        const uint32_t budget = call.x.budget;
        ASSERT_EQ(bodies::implementation_100435a0(&call.x), 1);
        EXPECT_EQ(machine.w(c), 0x12345678u);
        EXPECT_EQ(call.x.eax, 0xAAAAAA55u);
        EXPECT_EQ(call.x.edx, 0xDDDDDDDDu);
        EXPECT_EQ(call.x.ecx, 0u);
        // The budget is charged even though no byte is stored.
        EXPECT_EQ(call.x.budget - budget, 21u);
    }
    {
        SCOPED_TRACE("a fill of 7 bytes: one word and three bytes");
        machine.w(c) = machine.w(c + 4) = 0x11111111;
        // Only the low byte of 0x2AB is used for the fill, as the repeated AB below shows.
        DirectCall call(machine, {c, 0x2AB, 7});
        ASSERT_EQ(bodies::implementation_100435a0(&call.x), 1);
        EXPECT_EQ(machine.w(c), 0xABABABABu);
        // Bytes 4 to 6 are filled and byte 7 keeps its 0x11, which is the high byte of this
        // little-endian word.
        EXPECT_EQ(machine.w(c + 4), 0x11ABABABu);
        EXPECT_EQ(call.x.eax, 0xABABABABu);
        EXPECT_EQ(call.x.edx, 7u);
        // The call's registers were copied from the machine, whose budget has not moved, so it
        // serves as the starting value.
        EXPECT_EQ(call.x.budget - machine.control.x86.budget, 22u);
    }
    {
        SCOPED_TRACE("a copy one byte up propagates word by word");
        for (uint32_t i = 0; i < 12; ++i)
            machine.memory.host(c)[i] = uint8_t(i + 1);
        // The first word, 1 2 3 4, is written to offsets 1 to 4 before the second is read from
        // offset 4. That second word is therefore 4 6 7 8, which gives the doubled 4 and the lost
        // 5 in the expected bytes. A copy made for overlaps would give 1 to 8 there.
        DirectCall call(machine, {c + 1, c, 8});
        ASSERT_EQ(bodies::implementation_10043570(&call.x), 1);
        const uint8_t expected[] = {1, 1, 2, 3, 4, 4, 6, 7, 8, 10};
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(machine.memory.host(c)[i], expected[i]) << i;
        EXPECT_EQ(call.x.eax, 8u);
    }
}

// A track of the curve sampling with three knot sets; the curves use sets 0, 1 and 2.
struct Track {
    // Starts with empty knot sets and degree 0, so each case only fills in what it needs. It does
    // not clear the control points, which keep what an earlier case at the same address wrote.
    Track(test::SkeldaMachine& m, uint32_t at) : m(m), at(at) {
        for (uint32_t set = 0; set < 3; ++set) {
            m.w(at + track_knot_count(set)) = 0;
            // Sets are 0x40 bytes apart, room for 16 knots; knots() does not check this, and a
            // 17th would land in the next set.
            m.w(at + track_knot_pointer(set)) = at + 0x100 + 0x40 * set;
        }
        for (uint32_t curve = 0; curve < 3; ++curve) {
            // The three curve records follow one another 16 bytes apart, in the order position,
            // orientation, scale.
            const uint32_t offset = track_position_curve + 16 * curve;
            m.w(at + offset + curve_degree) = 0;
            m.w(at + offset + curve_knot_set) = curve;
            m.w(at + offset + curve_controls) = at + 0x200 + 0x400 * curve;
        }
    }
    // Knot i has the value i, which makes the expected span easy to read off from t.
    void knots(uint32_t set, uint32_t n) {
        m.w(at + track_knot_count(set)) = n;
        for (uint32_t i = 0; i < n; ++i)
            m.f(at + 0x100 + 0x40 * set + 4 * i) = float(i);
    }
    // Has to agree with the address the constructor stores in the curve record.
    uint32_t controls(uint32_t curve) const { return at + 0x200 + 0x400 * curve; }
    test::SkeldaMachine& m;
    uint32_t at;
};

// The double takes two words, the low one first, followed by a 0 and the output address.
std::vector<uint32_t> curve_arguments(double t, uint32_t out) {
    uint64_t b;
    std::memcpy(&b, &t, 8);
    return {uint32_t(b), uint32_t(b >> 32), 0, out};
}

TEST_F(Natives, TheCurveSamplingMeetsTheEdgeCasesAsTheLibraryDoes) {
    machine.install(nullptr);
    // Beyond the track, whose last control block ends at pool + 0xE00.
    const uint32_t out = pool + 0x3000;
    {
        SCOPED_TRACE("no knots: nothing stored, only the registers");
        Track track(machine, pool);
        machine.w(pool + track_scale_curve + curve_knot_set) = 2;
        machine.w(out) = 0x0BADF00D;
        DirectCall call(machine, curve_arguments(0.5, out), pool);
        const uint32_t budget = call.x.budget;
        ASSERT_EQ(bodies::implementation_100022b0(&call.x), 1);
        EXPECT_EQ(machine.w(out), 0x0BADF00Du);
        // Only the low byte of eax is cleared; the upper three keep the value from the DirectCall.
        EXPECT_EQ(call.x.eax, 0xAAAAAA00u);
        EXPECT_EQ(call.x.ecx, 2u);
        EXPECT_EQ(call.x.edx, 0u);
        EXPECT_EQ(call.x.budget - budget, 20u);
        // The return address and four argument words are popped, 4 + 16 bytes.
        EXPECT_EQ(call.x.esp, call.entry_esp + 20);
    }
    struct IndexCase {
        uint32_t knots;
        double t;
        uint32_t index;
    };
    // The results fit the first knot that is not below t, held to at most knots - 3 and then to at
    // least 3. With ten knots 4.5 gives 5, 4.0 gives 4 and 99 is held to 7; with three knots the
    // lower limit wins.
    for (const IndexCase& c : {IndexCase{3, 0.0, 3}, IndexCase{6, 5.0, 3}, IndexCase{10, 99.0, 7},
                               IndexCase{10, 4.5, 5}, IndexCase{10, 4.0, 4}}) {
        SCOPED_TRACE("knot index with " + std::to_string(c.knots) + " knots at " + std::to_string(c.t));
        Track track(machine, pool);
        track.knots(0, c.knots);
        // Marks the first word of each 12-byte control with its index, shifted up so that the low
        // byte, which the body sets to 1 in eax, stays free. Index 5 leaves 0x500 in the output
        // and 0x501 in eax.
        for (uint32_t i = 0; i < 12; ++i)
            machine.w(track.controls(0) + 12 * i) = i << 8;
        DirectCall call(machine, curve_arguments(c.t, out), pool);
        ASSERT_EQ(bodies::implementation_100022b0(&call.x), 1);
        EXPECT_EQ(call.x.eax, c.index << 8 | 1);
        EXPECT_EQ(machine.w(out), c.index << 8);
    }
    {
        SCOPED_TRACE("a degree-0 scale/shear curve copies its words bit for bit");
        Track track(machine, pool);
        track.knots(2, 4);
        // The first word is a signalling NaN, which an x87 load would turn into 0x7FC00001, so the
        // copy must not go through the floating-point registers.
        const uint32_t words[9] = {0x7F800001, 0xFFC00000, 0x7FFFFFFF, 0x00000001, 0x80000000,
                                   0x3F800000, 0xFF800000, 0x12345678, 0x87654321};
        // With four knots the index is 3, and a scale control takes 36 bytes.
        for (uint32_t i = 0; i < 9; ++i)
            machine.w(track.controls(2) + 36 * 3 + 4 * i) = words[i];
        DirectCall call(machine, curve_arguments(1.0, out), pool);
        ASSERT_EQ(bodies::implementation_100022b0(&call.x), 1);
        // Scale and shear start at 28, behind 12 bytes of position and 16 of orientation.
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(machine.w(out + 28 + 4 * i), words[i]) << i;
        // The last word copied, 0x87654321, with its low byte replaced by 1.
        EXPECT_EQ(call.x.eax, 0x87654301u);
        EXPECT_EQ(call.x.ecx, out + 28);
        EXPECT_EQ(call.x.edx, 0x12345678u);
    }
    {
        SCOPED_TRACE("a degree-5 orientation curve stores nothing but still renormalises");
        Track track(machine, pool);
        track.knots(1, 4);
        machine.w(pool + track_orientation_curve + curve_degree) = 5;
        // The values already in the output are what gets renormalised, as the curve itself stores
        // no sample.
        const float q[4] = {0.5f, 0.25f, 0.75f, 0.125f};
        for (uint32_t i = 0; i < 4; ++i)
            machine.f(out + 12 + 4 * i) = q[i];
        DirectCall call(machine, curve_arguments(1.0, out), pool);
        ASSERT_EQ(bodies::implementation_100022b0(&call.x), 1);
        // The squared length is 0.890625, so s is 1.0546875 and 0.5 becomes 0.52734375. This is
        // one approximation step towards 1 / sqrt(n), not an exact normalisation, so the result's
        // length is only near 1.
        const double n = ((0.25 + 0.0625) + 0.5625) + 0.015625, s = (3.0 - n) * 0.5;
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(machine.f(out + 12 + 4 * i), float(s * q[i])) << i;
        EXPECT_EQ(call.x.eax, 1u) << "eax: the degree, its low byte then 1";
    }
    {
        SCOPED_TRACE("a knot set of two knots is left to the translated function");
        Track track(machine, pool);
        track.knots(1, 2);
        machine.w(out) = 0x0BADF00D;
        DirectCall call(machine, curve_arguments(1.0, out), pool);
        EXPECT_EQ(bodies::implementation_100022b0(&call.x), 0);
        // Neither the stack nor the output has changed, so the translated function can run the
        // call from its beginning.
        EXPECT_EQ(call.x.esp, call.entry_esp);
        EXPECT_EQ(machine.w(out), 0x0BADF00Du);
    }
}

// A body one ulp off in its last store: the verify mode names the row, the address and both values.
int one_ulp_off(X86* x) {
    // Read before the body runs, because the body moves esp when it returns.
    const uint32_t v = bodies::argument(x, 1);
    const int result = bodies::implementation_10021540(x);
    // Adding 1 to the bits of the third result moves it by one unit in the last place. When the
    // body returns 0 nothing is changed, as the translation then does the work.
    if (result) bodies::store(v + 8, bodies::word(v + 8) + 1);
    return result;
}

// At file scope because the replacement entry is a plain function and cannot capture it.
SkeldaFunction translated_row2 = nullptr;

void verify_one_ulp_off(X86* x) {
    verify(x, one_ulp_off, translated_row2, 2);
}

TEST_F(Natives, AWriteOneUlpOffIsReportedWithItsAddressAndBothValues) {
    machine.install("verify");
    // Taken after the install, which is what saves the translated function, and before the entry
    // is replaced.
    translated_row2 = *skelda_natives[2].original;
    machine.control.replace_entry(vec_times_mat_fn, verify_one_ulp_off);
    const uint32_t m = pool, v = pool + 0x40;
    for (uint32_t i = 0; i < 9; ++i)
        machine.f(m + 4 * i) = float(i + 1) / 8;
    machine.f(v) = 1.5f;
    machine.f(v + 4) = -2.25f;
    machine.f(v + 8) = 0.75f;
    // The third result uses the last three matrix words: 0.84375 - 2.25 + 1.3125 = -0.09375. That
    // is exact, so zb is 0xBDC00000 and the native side must show 0xBDC00001.
    const float z = float((0.75 * (9.0 / 8) + -2.25 * (8.0 / 8)) + 1.5 * (7.0 / 8));
    uint32_t zb;
    std::memcpy(&zb, &z, 4);
    const std::string printed = test::SkeldaMachine::capture([&] { machine.call(vec_times_mat_fn, {m, v}); });
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "SKELDA_NATIVE_MISMATCH 10021540 write %08x native=%08x generated=%08x\n", v + 8, zb + 1,
                  zb);
    // Comparing the whole output also checks that the two correct stores print nothing.
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(machine.w(v + 8), zb) << "the guest keeps the translated function's result";
    EXPECT_EQ(stats(2).bad_writes.load(), 1u);
    EXPECT_EQ(stats(2).writes.load(), 3u);
    EXPECT_EQ(stats(2).bad_registers.load(), 0u);
}

// Calls whose arguments alias, each verified: a product into its own input, a composition of a
// transform with itself, a NaN in the last result of the vector product.
TEST_F(Natives, AliasedCallsAreVerified) {
    machine.install("verify");
    const uint32_t a = pool, b = pool + 0x100;
    // Needed before each call, because a call that writes into its own input has changed the
    // values for the next one.
    auto fill = [&] {
        for (uint32_t i = 0; i < 64; ++i) {
            machine.f(a + 4 * i) = float(i % 7) / 4 - 0.5f;
            machine.f(b + 4 * i) = float(i % 5) / 3 - 0.25f;
        }
    };
    const std::string printed = test::SkeldaMachine::capture([&] {
        fill();
        machine.call(mat_product_fn, {a, b, a});
        fill();
        machine.call(mat_product_out_fn, {a, a, b});
        fill();
        machine.call(mat_tproduct_fn, {a, a, a});
        fill();
        machine.call_this(compose_pos_fn, a, {a});
        fill();
        machine.call_this(compose_orient_fn, a, {a});
        fill();
        machine.call(byte_copy_fn, {a + 1, a, 8});
    });
    EXPECT_EQ(printed, "");
    for (uint32_t row : {3u, 4u, 5u, 9u, 10u, 11u}) {
        EXPECT_GE(stats(row).calls.load(), 1u) << row;
        EXPECT_EQ(stats(row).bad_writes.load() + stats(row).bad_registers.load(), 0u) << row;
    }
    // Makes the counts for row 2 below start from 0.
    test::SkeldaMachine::reset_counters();
    fill();
    // Offset 32 is the ninth matrix word, which only the third result uses, so the first two
    // results are ordinary and already stored when the NaN turns up.
    machine.w(b + 32) = 0x7FC00001;
    EXPECT_EQ(test::SkeldaMachine::capture([&] { machine.call(vec_times_mat_fn, {b, a}); }), "");
    EXPECT_EQ(stats(2).resumed.load(), 1u);
    EXPECT_EQ(stats(2).writes.load(), 2u) << "the two stores before the NaN are compared";
    EXPECT_EQ(stats(2).bad_writes.load(), 0u);
}

// With the natives on, the guest sees what it sees with them off.
TEST_F(Natives, NativesLeaveWhatTheTranslationsLeave) {
    auto run = [&](const char* setting) {
        auto m = fresh_machine();
        m->install(setting);
        // The track lies right behind the 0x4000 bytes that are compared below, so it is input
        // only.
        const uint32_t data = m->control.heap->allocate(0x10000), track = data + 0x4000;
        // Both runs start from the same seed and therefore make the same calls on the same data.
        Words words(77);
        std::vector<uint32_t> results;
        for (uint32_t call = 0; call < 400; ++call) {
            for (uint32_t i = 0; i < 256; ++i)
                m->w(data + 4 * i) = words.next();
            random_track(*m, words, track, track + 0x100);
            // Any word among the first 200, drawn anew for each argument, so inputs and outputs
            // often overlap.
            auto p = [&] { return data + 4 * words.below(200); };
            m->default_x87();
            switch (call % 11) {
            case 0:
                results.push_back(m->call(vec_times_mat_fn, {p(), p()}));
                break;
            case 1:
                results.push_back(m->call(mat_product_fn, {p(), p(), p()}));
                break;
            case 2:
                results.push_back(m->call(mat_tproduct_fn, {p(), p(), p()}));
                break;
            case 3:
                results.push_back(m->call(mat_product_out_fn, {p(), p(), p()}));
                break;
            case 4:
                results.push_back(m->call(quat_to_mat_fn, {p(), p()}));
                break;
            case 5:
                results.push_back(m->call(transform_convert_fn, {p(), p()}));
                break;
            case 6:
                results.push_back(m->call(byte_fill_fn, {p(), words.next(), words.below(100)}));
                break;
            case 7:
                results.push_back(m->call(byte_copy_fn, {p(), p(), words.below(100)}));
                break;
            case 8:
                results.push_back(m->call_this(compose_orient_fn, p(), {p()}));
                break;
            case 9:
                results.push_back(m->call_this(compose_pos_fn, p(), {p()}));
                break;
            default:
                results.push_back(m->call_this(curve_fn, track, curve_arguments(words.unit() * 10 - 2, p())));
            }
            // Each of the 400 calls adds its eax and 4096 words, so an extra or missing store
            // anywhere in the data shows up, and not just a wrong result.
            for (uint32_t i = 0; i < 0x1000; ++i)
                results.push_back(m->w(data + 4 * i));
        }
        return results;
    };
    const std::vector<uint32_t> on = run(nullptr), off = run("0");
    ASSERT_EQ(on.size(), off.size());
    EXPECT_TRUE(on == off);
}

// Calls of one row with random arguments and x87 states in verify mode: nothing differs, and every
// call the x87 state rules out is declined.
class VerifySweep : public Natives, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VerifySweep, NothingDiffers) {
    const uint32_t row = GetParam();
    const uint32_t address = skelda::rows[row].address;
    ASSERT_EQ(machine.install("verify"), "SKELDA_NATIVE installed=14 of 14 (verifying every call)\n");
    // Each row gets a sequence of its own, the same on each run.
    Words words(0x5EED0000u + row);
    const uint32_t data = pool, track = pool + 0x4000;
    // Counts the calls whose x87 state the natives must refuse, to be matched against the declined
    // count at the end.
    uint64_t ruled_out = 0;
    std::string printed = test::SkeldaMachine::capture([&] {
        for (uint32_t call = 0; call < SKELDA_SWEEP_CALLS; ++call) {
            for (uint32_t i = 0; i < 256; ++i)
                machine.w(data + 4 * i) = words.next();
            // Keeps span bytes inside the 1024 bytes of data: for 36 the last start is word 246,
            // which ends at byte 1020. Two pointers may overlap.
            auto pointer = [&](uint32_t span) { return data + 4 * words.below(256 - span / 4); };
            X86& x = machine.control.x86;
            if (!random_x87(words, x)) ++ruled_out;
            // One fill or copy in thirty runs with the direction flag set. Such calls are not
            // added to ruled_out, so they must not be counted as declined for that reason.
            x.df = row >= 8 && row <= 9 && words.below(30) == 0;
            // A row without a case here would make no call and fail the check of the call count
            // below.
            switch (row) {
            case 2:
                machine.call(address, {pointer(36), pointer(12)});
                break;
            case 3:
            case 4:
            case 5:
                machine.call(address, {pointer(36), pointer(36), pointer(36)});
                break;
            case 6:
                machine.call(address, {pointer(36), pointer(16)});
                break;
            case 7:
                machine.call(address, {pointer(64), pointer(64)});
                break;
            case 8:
                machine.call(address, {pointer(260), words.next(),
                                       words.below(8) ? words.below(64) : words.below(257)});
                break;
            case 9: {
                const uint32_t count = words.below(8) ? words.below(64) : words.below(200);
                // Two copies in three go to 0 to 15 bytes above their source, which covers
                // overlapping and unaligned targets. The furthest byte written is at 508 + 15 +
                // 199, still inside the data.
                const uint32_t src = pointer(512),
                               dst = words.below(3) ? src + words.below(16) : pointer(512);
                machine.call(address, {dst, src, count});
                break;
            }
            case 10:
            case 11: {
                const uint32_t self = pointer(64);
                // One call in eight composes a transform with itself.
                machine.call_this(address, self, {words.below(8) ? pointer(64) : self});
                break;
            }
            case 13: {
                random_track(machine, words, track, track + 0x100);
                // From -3 up to 9, so samples also fall before the first knot and behind the last.
                const double t = words.unit() * 12 - 3;
                uint64_t tb;
                std::memcpy(&tb, &t, 8);
                // The output takes 64 bytes: 12 of position, 16 of orientation and 36 of scale and
                // shear.
                machine.call_this(address, track, {uint32_t(tb), uint32_t(tb >> 32), 0, pointer(64)});
                break;
            }
            }
            // Cleared so that the flag does not reach whatever uses the guest CPU next.
            x.df = 0;
        }
    });
    EXPECT_EQ(printed.find("MISMATCH"), std::string::npos) << printed.substr(0, 2000);
    EXPECT_EQ(stats(row).calls.load(), uint64_t(SKELDA_SWEEP_CALLS));
    // Equality works both ways: each refused state is declined, and no call in the default state
    // is.
    EXPECT_EQ(stats(row).declined.load(), ruled_out);
    EXPECT_EQ(stats(row).bad_writes.load(), 0u);
    EXPECT_EQ(stats(row).bad_registers.load(), 0u);
    EXPECT_GT(stats(row).writes.load(), 0u);
    // For these rows the random values also have to drive some calls into being abandoned part
    // way, or that path would go untested.
    if (row == 10 || row == 11 || row == 13) {
        EXPECT_GT(stats(row).abandoned.load(), 0u);
    }
}

// Rows 0, 1 and 12 need whole meshes as input and are swept in mesh_test.cpp.
INSTANTIATE_TEST_SUITE_P(Rows, VerifySweep, ::testing::Values(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13),
                         [](const auto& info) { return "row" + std::to_string(info.param); });

} // namespace
} // namespace dravel
