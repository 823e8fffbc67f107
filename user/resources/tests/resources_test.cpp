// Resources of the mapped fixture images: lookups by number, by name in any case and as "#n",
// version blocks and their ANSI strings in the game's buffer, icons decoded against the pictures
// the images were written from, and damaged resources that must fault without reading astray.
#include "fixtures/resource_area.h"
#include "runtime/images/loader.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelOptions;
using user_test::UserMachine;

// Drives the resource, version and icon calls through a UserMachine, mostly by their DLL export
// names, and compares results, last errors and fault texts with fixture data. Damage is introduced
// in two ways: CustomIcons builds an executable around a given icon image, while the directory
// test patches the mapped image in place. Ordinary misses are expected to return zero with an
// error code, and malformed or unsupported input to raise a fault with an exact message.
constexpr uint32_t exe = 0x00400000;

uint32_t k32(UserMachine& m, const std::string& name, const std::vector<uint32_t>& args) {
    return m.call("kernel32.dll", name, args);
}

TEST(Resources, FoundByNumberByNameInAnyCaseAndAsNumberText) {
    UserMachine m(nullptr);
    for (const char* name : {"Logo", "logo", "LOGO"}) {
        SCOPED_TRACE(name);
        // Module 0 stands for the executable here, so the handle it yields also works with `exe`
        // in the calls below.
        const uint32_t found = k32(m, "FindResourceA", {0, m.put_string(name), m.put_string("fixturedata")});
        ASSERT_NE(found, 0u);
        const uint32_t data = k32(m, "LoadResource", {exe, found});
        EXPECT_EQ(k32(m, "SizeofResource", {exe, found}), fixtures::fixture_data_bytes().size());
        EXPECT_EQ(k32(m, "LockResource", {data}), data);
        std::vector<uint8_t> bytes(fixtures::fixture_data_bytes().size());
        m.memory.read(data, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, fixtures::fixture_data_bytes());
        // Zero is the success result of FreeResource.
        EXPECT_EQ(k32(m, "FreeResource", {data}), 0u);
    }
    EXPECT_NE(k32(m, "FindResourceA", {exe, fixtures::fixture_bitmap, 2}), 0u);
    // "#201" is a name, and the bitmap has a number.
    EXPECT_EQ(k32(m, "FindResourceA", {exe, m.put_string("#201"), 2}), 0u);
    EXPECT_EQ(m.last_error(), 1814u);
    EXPECT_EQ(k32(m, "FindResourceA", {0, 999, 2}), 0u);
    EXPECT_EQ(m.last_error(), 1814u);
    // 0x1234 was never returned by FindResourceA, so the handle calls have no record of it.
    EXPECT_EQ(k32(m, "LoadResource", {0, 0x1234}), 0u);
    EXPECT_EQ(m.last_error(), 6u);
    EXPECT_EQ(k32(m, "SizeofResource", {0, 0x1234}), 0u);
    EXPECT_EQ(k32(m, "LockResource", {0x1234}), 0u);
    // No module is mapped at this base, which faults instead of setting an error.
    EXPECT_EQ(call_fault([&] {
                  k32(m, "FindResourceA", {0x00500000, 1, 2});
              }),
              "unqualified resource module");
    // The lookup serves the class menu check: no menu resource here.
    EXPECT_EQ(m.menu.resource(0, 1, 4), 0u);
}

TEST(Resources, VersionBlocksAndTheirStrings) {
    UserMachine m(nullptr);
    // The folder and the capitals must not matter: the lookup uses the lowered last component,
    // "dravel.exe".
    const uint32_t path = m.put_string("Z:\\Games\\Dravel Amber\\DRAVEL.EXE");
    const uint32_t handle = m.scratch(4);
    // A nonzero start value shows that the call itself writes the zero checked below.
    m.memory.store32(handle, 5);
    const uint32_t size = m.call("version.dll", "GetFileVersionInfoSizeA", {path, handle});
    // version() keeps the raw block size in its high half.
    const uint32_t raw = uint32_t(m.menu.version("dravel.exe") >> 32);
    EXPECT_EQ(size, 2 * raw + 4);
    EXPECT_EQ(m.memory.load32(handle), 0u);
    EXPECT_NE(m.call("version.dll", "GetFileVersionInfoSizeA", {m.put_string("skelda.dll"), 0}), 0u);
    // A mapped module without a version resource is an ordinary miss with error 1813; the unmapped
    // other.dll below is a fault.
    EXPECT_EQ(m.call("version.dll", "GetFileVersionInfoSizeA", {m.put_string("C:/x/Pellix2.dll"), 0}), 0u);
    EXPECT_EQ(m.last_error(), 1813u);
    EXPECT_EQ(call_fault([&] {
                  m.call("version.dll", "GetFileVersionInfoSizeA", {m.put_string("C:\\other.dll"), 0});
              }),
              "version query for unqualified file: C:\\other.dll");

    const uint32_t buffer = m.scratch(size);
    // Length zero is refused before the buffer is registered, so the queries below depend on the
    // next call.
    EXPECT_EQ(m.call("version.dll", "GetFileVersionInfoA", {path, 0, 0, buffer}), 0u);
    EXPECT_EQ(m.last_error(), 122u);
    EXPECT_EQ(m.call("version.dll", "GetFileVersionInfoA", {path, 0, size, buffer}), 1u);
    const uint32_t value = m.scratch(4), length = m.scratch(4);
    auto query = [&](uint32_t block, const std::string& sub) {
        return m.call("version.dll", "VerQueryValueA", {block, m.put_string(sub), value, length});
    };
    EXPECT_EQ(query(buffer, "\\"), 1u);
    // The root value is binary: its length is 52 bytes and its pointer leads to the signature in
    // the block itself.
    EXPECT_EQ(m.memory.load32(length), 52u);
    EXPECT_EQ(m.memory.load32(m.memory.load32(value)), 0xFEEF04BDu);
    EXPECT_EQ(query(buffer, "\\StringFileInfo\\040904b0\\FileVersion"), 1u);
    const uint32_t first = m.memory.load32(value);
    EXPECT_EQ(first, buffer + ((raw + 3) & ~3u)) << "the first ANSI string follows the raw block";
    EXPECT_EQ(m.memory.load32(length), 5u);
    EXPECT_EQ(m.menu.ansi(first), fixtures::fixture_file_version);
    EXPECT_EQ(query(buffer, "\\StringFileInfo\\040904b0\\FileVersion"), 1u);
    EXPECT_EQ(m.memory.load32(value), first) << "one address per path";
    // A second path gets its own copy right behind the first, whose counted length was 5.
    EXPECT_EQ(query(buffer, "\\StringFileInfo\\040904b0\\CompanyName"), 1u);
    EXPECT_EQ(m.memory.load32(value), first + 5);
    EXPECT_EQ(m.menu.ansi(first + 5), "Dravel Fixtures");
    EXPECT_EQ(query(buffer, "\\VarFileInfo\\Translation"), 1u);
    // The language 0x0409 is in the low half and the code page 0x04B0 in the high half, whereas
    // the path component "040904b0" puts the language first.
    EXPECT_EQ(m.memory.load32(m.memory.load32(value)), 0x04B00409u);
    // Set to 9 so that the zero after the failed query must come from the call.
    m.memory.store32(length, 9);
    EXPECT_EQ(query(buffer, "\\StringFileInfo\\040904b0\\Nothing"), 0u);
    EXPECT_EQ(m.memory.load32(length), 0u);
    EXPECT_EQ(query(buffer, "\\stringfileinfo"), 0u) << "keys compare with their letter case";
    EXPECT_EQ(call_fault([&] { query(buffer, "StringFileInfo"); }), "invalid version query path");
    // A copy the call never filled, and one too small for the strings.
    const uint32_t other = m.scratch(size);
    // The bytes are the same, but writing them directly registers no buffer, so there is no place
    // known for the ANSI text.
    m.memory.write(other, m.memory.host(buffer), raw);
    EXPECT_EQ(call_fault([&] { query(other, "\\StringFileInfo\\040904b0\\FileVersion"); }),
              "unknown version string buffer");
    // With just the raw size as length the copy succeeds, but the first string would start at or
    // past the end of the buffer.
    EXPECT_EQ(m.call("version.dll", "GetFileVersionInfoA", {path, 0, raw, other}), 1u);
    EXPECT_EQ(call_fault([&] { query(other, "\\StringFileInfo\\040904b0\\FileVersion"); }),
              "version ANSI expansion buffer exhausted");
}

TEST(Resources, IconsDecodeToTheirPictures) {
    UserMachine m(nullptr);
    const uint32_t icon = m.user32("LoadIconA", {exe, fixtures::fixture_icon_group});
    // Handles count up from first_icon_handle, and a new machine has no icons yet.
    ASSERT_EQ(icon, first_icon_handle);
    const Menu::Icon& decoded = m.menu.icons.at(icon);
    const fixtures::IconPicture picture = fixtures::fixture_icon_picture(32, 32);
    EXPECT_EQ(decoded.width, 32u) << "the 32 x 32 image of the group";
    EXPECT_EQ(decoded.pixels, picture.rgba) << "its alpha bytes, the mask ignored";
    // The string form finds the entry cached by number; the size check below shows that nothing
    // was decoded twice.
    EXPECT_EQ(m.user32("LoadIconA", {exe, m.put_string("#101")}), icon) << "one cache key";
    EXPECT_EQ(m.menu.icons.size(), 1u);
    const uint32_t first = m.user32("LoadIconA", {exe, fixtures::fixture_icon_group_no_32});
    EXPECT_EQ(m.menu.icons.at(first).width, 48u) << "without a 32 x 32 image, the first";
    // This picture has 24 bits and no alpha byte, so opacity comes from the mask.
    EXPECT_EQ(m.menu.icons.at(first).pixels, fixtures::fixture_icon_picture(48, 24).rgba)
        << "the mask's alpha";
    EXPECT_EQ(m.user32("LoadIconA", {exe, 77}), 0u);
    EXPECT_EQ(m.last_error(), 1814u);
    // Module 0 is refused for icons, although FindResourceA takes it as the executable.
    EXPECT_EQ(call_fault([&] { m.user32("LoadIconA", {0, 32512}); }), "unqualified system icon");
}

// Images made for one case each: a group holding one image of its own, and damaged directories.
class CustomIcons : public ::testing::Test {
  protected:
    // A machine whose executable also carries group 300 with this single image as RT_ICON 300.
    static KernelOptions with_image(std::vector<uint8_t> image) {
        KernelOptions options;
        // The image is captured by value because the callback may run after with_image has
        // returned and its parameter is gone.
        options.executable = [image](fixtures::PeImageSpec& spec) {
            // A 6-byte header for one icon, then a 14-byte entry: 16 by 16, 4 bits, and 0x2C, 0x01
            // for image number 300. The entry's byte count is left zero, since load_icon takes the
            // size from the resource data entry. With no 32 by 32 entry this one is chosen as the
            // first.
            std::vector<uint8_t> group = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0x2C, 0x01};
            spec.resources.push_back({{fixtures::rt_icon, {}}, {300, {}}, 0x0409, image});
            spec.resources.push_back({{fixtures::rt_group_icon, {}}, {300, {}}, 0x0409, group});
        };
        return options;
    }
};

TEST_F(CustomIcons, PalettedIconsUseTheirPaletteAndMask) {
    const fixtures::IconPicture picture = fixtures::fixture_icon_picture(16, 4);
    UserMachine m(nullptr, true, with_image(fixtures::icon_image(picture)));
    const uint32_t icon = m.user32("LoadIconA", {exe, 300});
    EXPECT_EQ(m.menu.icons.at(icon).pixels, picture.rgba) << "16 palette entries with biClrUsed 0";
}

TEST_F(CustomIcons, DamagedImagesFault) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string fault;
    };
    // A sound image to copy for each case, so that one damage doesn't carry over into the next.
    const std::vector<uint8_t> good = fixtures::icon_image(fixtures::fixture_icon_picture(16, 4));
    // Offsets 8, 14 and 32 are the header's height, bit count and biClrUsed. With biClrUsed 1 the
    // palette shrinks to 4 bytes, so the image is still long enough and the fault comes later, at
    // the first pixel whose index is not 0. An image of 20 bytes is too short for its bit count to
    // be read, hence bpp=0.
    const Case cases[] = {
        {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, "truncated icon bitmap"},
        {"a palette of 2^30 entries, whose bytes wrap 32 bits",
         [](std::vector<uint8_t>& b) { fixtures::put32(b, 32, 0x40000000); }, "truncated icon bitmap"},
        {"an index past biClrUsed", [](std::vector<uint8_t>& b) { fixtures::put32(b, 32, 1); },
         "invalid icon palette index"},
        {"16 bits", [](std::vector<uint8_t>& b) { fixtures::put16(b, 14, 16); },
         "unqualified icon bitmap format bpp=16"},
        {"an odd height", [](std::vector<uint8_t>& b) { fixtures::put32(b, 8, 31); },
         "unqualified icon bitmap format bpp=4"},
        {"a header cut", [](std::vector<uint8_t>& b) { b.resize(20); },
         "unqualified icon bitmap format bpp=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = good;
        c.damage(image);
        // The image is part of the executable, so each case needs a machine of its own.
        UserMachine m(nullptr, true, with_image(image));
        EXPECT_EQ(call_fault([&] { m.user32("LoadIconA", {exe, 300}); }), c.fault);
    }
}

TEST(DamagedResources, DirectoriesOutOfPlaceFault) {
    // The data entry of the named resource made a subdirectory, and a name with a non-ASCII unit.
    UserMachine m(nullptr);
    const Module* image = nullptr;
    for (const Module& module : m.loader.modules())
        if (module.base == exe) image = &module;
    ASSERT_NE(image, nullptr);
    const uint32_t root = exe + image->directories[2].rva;
    // The first type is the named one; its name's first unit, and the offset of its name table.
    const uint32_t type_name = root + (m.memory.load32(root + 16) & 0x7FFFFFFF);
    const uint32_t name_table = root + (m.memory.load32(root + 20) & 0x7FFFFFFF);
    const uint32_t language_table = root + (m.memory.load32(name_table + 20) & 0x7FFFFFFF);
    auto find = [&] { k32(m, "FindResourceA", {0, m.put_string("logo"), m.put_string("fixturedata")}); };
    auto writable = [&](uint32_t address) {
        // Opens the single page holding the address, which is enough for one aligned word.
        m.memory.protect(address & ~0xFFFu, 0x1000, page_read | page_write, "dravel.exe");
    };
    writable(language_table);
    const uint32_t leaf = m.memory.load32(language_table + 20);
    // The set bit marks a subdirectory at the language level, where a data entry is required.
    m.memory.store32(language_table + 20, leaf | 0x80000000u);
    EXPECT_EQ(call_fault(find), "invalid resource directory level");
    // Restored so that the second case has one damage alone.
    m.memory.store32(language_table + 20, leaf);
    writable(type_name);
    const uint32_t units = m.memory.load32(type_name);
    // The low half is the name's length and stays; the high half is its first unit, replaced by
    // 0xE9, 233, which is above the limit of 127.
    m.memory.store32(type_name, (units & 0xFFFF) | (0x00E9u << 16));
    EXPECT_EQ(call_fault(find), "unqualified resource name encoding");
}

} // namespace
} // namespace dravel
