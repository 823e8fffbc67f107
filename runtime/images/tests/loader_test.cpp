/*
 * Checks how the loader turns PE files into modules in guest memory and how it refuses damaged
 * ones. Fixture code writes the images, a test may change some bytes, and spec_for takes the row's
 * digest from the bytes it is given, so that a changed image still passes the digest test and
 * reaches the check behind it. Faults are compared by their exact text, and the reservations are
 * counted afterwards because a failed mapping must give its range back. Nothing here calls bind,
 * so the tests see modules as mapping leaves them, with import values of zero and pages still
 * writable. The file-reading tests run in a child process where an open or read could block.
 */
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"

#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using test::fault_of;

// The good library image of the fault table: the fixture's animation library with a gap of one
// uncommitted page between its code and its data.
PeImage good_library() {
    PeImageSpec spec = fixture_skelda_spec();
    // The code occupies the page at RVA 0x1000, so data at 0x3000 leaves the page at 0x2000
    // reserved but uncommitted. The rows of the fault table that point a relocation or an import
    // name at 0x2000 depend on this gap.
    spec.sections[1].rva = 0x3000;
    return write_pe(spec);
}

// Builds the row a module is mapped under. The digest comes from the bytes passed here, so passing
// the bytes that are mapped gets past the digest test, and passing any others makes the mapping
// fail there.
ModuleSpec spec_for(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t base) {
    return {name, base, sha256(bytes)};
}

// Gives each test a fresh guest memory with one loader on it. Tests that map the same module name
// more than once successfully build their own pair instead, because one loader refuses a duplicate
// name.
class LoaderTest : public ::testing::Test {
  protected:
    // Nothing but the loader's own two reservations.
    bool only_loader_reservations() const {
        // A count of two together with both known bases leaves no room for a third reservation, so
        // this also shows that a failed mapping released its image range.
        return memory.reservations().size() == 2 && memory.reservations().count(hle_token_base) &&
               memory.reservations().count(callback_sentinel_base);
    }
    uint32_t word(uint32_t address) const { return memory.load32(address); }

    // Must stay declared before the loader: members are constructed in order and destroyed in
    // reverse, and the loader works on this memory from its construction on.
    Memory memory{4096};
    Loader loader{memory};
};

TEST_F(LoaderTest, ReservesTokenAndCallbackRangesWithoutCommitting) {
    ASSERT_TRUE(only_loader_reservations());
    EXPECT_EQ(memory.reservations().at(hle_token_base).owner, "HLE tokens");
    // The token range is 16 MiB of address space and the callback range a single page of 4096
    // bytes.
    EXPECT_EQ(memory.reservations().at(hle_token_base).size, 0x01000000u);
    EXPECT_EQ(memory.reservations().at(callback_sentinel_base).owner, "Callback returns");
    EXPECT_EQ(memory.reservations().at(callback_sentinel_base).size, 0x1000u);
    // Zero permissions mean that the range is held but no page in it can be accessed.
    EXPECT_EQ(memory.permissions(hle_token_base), 0u);
}

TEST(LoaderReservations, AFailedConstructionLeavesNoReservation) {
    Memory memory{4096};
    // Takes the callback page in advance. The token range is still free, so the constructor can
    // fail only over the callback range, and whatever it had reserved until then has to be given
    // back.
    memory.reserve(callback_sentinel_base, guest_page_size, "other");
    EXPECT_EQ(fault_of([&] { Loader loader(memory); }), "Guest allocation collision: Callback returns");
    // The one reservation left is the test's own.
    EXPECT_EQ(memory.reservations().size(), 1u);
    EXPECT_EQ(memory.reservations().count(hle_token_base), 0u);
}

// Module names are compared in this form: ASCII letters in lower case, and .dll added where there
// is no extension. An extension that is present stays, as with Dravel.EXE, and an empty name
// becomes just the extension.
TEST(LoaderNames, CanonicalLowersAndAddsDll) {
    EXPECT_EQ(canonical("KERNEL32"), "kernel32.dll");
    EXPECT_EQ(canonical("WSOCK32.dll"), "wsock32.dll");
    EXPECT_EQ(canonical("Dravel.EXE"), "dravel.exe");
    EXPECT_EQ(canonical(""), ".dll");
    EXPECT_EQ(canonical("\xC4KEL"), "\xC4kel.dll") << "bytes above ASCII stay as they are";
}

// Each row changes one field (or as few as the fault needs) of the good image, maps it with a row
// whose digest is the changed image's, and expects the exact failure.
TEST_F(LoaderTest, EveryImageFaultHasItsMessage) {
    const PeImage good = good_library();
    const uint32_t pe = pe_header_offset;
    // Fields of the optional header are written relative to this offset. The data directories
    // start at +0x60 with eight bytes each, RVA then size, so the size of directory 5 is at 0x60 +
    // 5 * 8 + 4.
    const uint32_t opt = optional_header_offset;
    // Offset of the section's entry in the section table, not of its contents. Within the entry
    // the virtual size is at +8, the RVA at +0x0C, the raw size at +0x10 and the raw offset at
    // +0x14.
    const uint32_t text_entry = good.section(".text").table_offset;
    const uint32_t data_entry = good.section(".data").table_offset;
    const uint32_t reloc_rva = good.directories[5].first;
    // A relocation block holds its page RVA at +0 and its own size at +4, and its two-byte entries
    // start at +8. The top four bits of an entry are the type and the low twelve the offset, so
    // 0xA000 is type 10 at offset 0.
    const uint32_t reloc = file_offset(good, reloc_rva);
    const uint32_t imports = file_offset(good, good.directories[1].first);
    const uint32_t exports = file_offset(good, good.directories[0].first);
    // The export directory stores RVAs, so the table's address is read from the image and turned
    // into a file offset before a row can change the table.
    const uint32_t export_functions = file_offset(good, get32(good.bytes, exports + 28));
    // These ordinals are indexes from zero, while the fixture's exports are numbered from 1 to 7.
    // Index 7 is therefore one past the last function, and index 4 stands for ordinal 5, which has
    // no function.
    const uint32_t export_name_ordinals = file_offset(good, get32(good.bytes, exports + 36));
    const uint32_t base = game::skelda_base;
    using Bytes = std::vector<uint8_t>;
    // One damaged image: the change made to a copy of the good one, the base it is mapped at, and
    // the fault expected. The base is part of the row because some checks run only for a rebased
    // image, and two rows change nothing but the base.
    struct Case {
        const char* label;
        std::function<void(Bytes&)> change;
        uint32_t base;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"one byte too short", [](Bytes& b) { b.resize(1); }, base, "Truncated PE field"},
        {"PE header past the end", [&](Bytes& b) { put32(b, 0x3C, uint32_t(b.size()) - 2); }, base,
         "Truncated PE field"},
        {"DOS signature", [](Bytes& b) { b[1] = 'X'; }, base, "Missing DOS signature"},
        {"PE signature", [&](Bytes& b) { b[pe + 2] = 1; }, base, "Expected PE32 i386 image"},
        {"machine x86-64", [&](Bytes& b) { put16(b, pe + 4, 0x8664); }, base, "Expected PE32 i386 image"},
        {"optional header too small", [&](Bytes& b) { put16(b, pe + 0x14, 0xDF); }, base,
         "Expected PE32 i386 image"},
        {"PE32+ magic", [&](Bytes& b) { put16(b, opt, 0x020B); }, base,
         "Unsupported PE format or section alignment"},
        {"section alignment", [&](Bytes& b) { put32(b, opt + 0x20, 0x200); }, base,
         "Unsupported PE format or section alignment"},
        {"image size zero", [&](Bytes& b) { put32(b, opt + 0x38, 0); }, base, "Invalid PE image extent"},
        {"image size unaligned", [&](Bytes& b) { put32(b, opt + 0x38, good.image_size - 0x10); }, base,
         "Invalid PE image extent"},
        {"base below 64 KiB", [](Bytes&) {}, 0xF000, "Invalid PE image extent"},
        {"image past 512 MiB", [](Bytes&) {}, 0x20000000 - 0x1000, "Invalid PE image extent"},
        {"header size zero", [&](Bytes& b) { put32(b, opt + 0x3C, 0); }, base, "Invalid PE image extent"},
        {"header size above image", [&](Bytes& b) { put32(b, opt + 0x3C, good.image_size + 1); }, base,
         "Invalid PE image extent"},
        {"file shorter than headers", [&](Bytes& b) { b.resize(good.header_size - 1); }, base,
         "Invalid PE image extent"},
        {"DLL bit cleared", [&](Bytes& b) { put16(b, pe + 0x16, 0x0102); }, base,
         "EXE must stay at its fixed 0x00400000 base"},
        {"relocations stripped and rebased", [&](Bytes& b) { put16(b, pe + 0x16, 0x2103); }, 0x12000000,
         "Relocations stripped from rebased image"},
        {"entry outside", [&](Bytes& b) { put32(b, opt + 0x10, good.image_size); }, base,
         "PE RVA outside skelda.dll"},
        {"directory outside", [&](Bytes& b) { put32(b, opt + 0x60 + 4, good.image_size); }, base,
         "PE RVA outside skelda.dll"},
        {"no sections", [&](Bytes& b) { put16(b, pe + 6, 0); }, base, "Invalid PE section table"},
        {"section table past headers", [&](Bytes& b) { put16(b, pe + 6, 40); }, base,
         "Invalid PE section table"},
        {"section unaligned", [&](Bytes& b) { put32(b, data_entry + 0x0C, 0x3010); }, base,
         "Invalid or overlapping PE section"},
        {"sections overlap", [&](Bytes& b) { put32(b, data_entry + 0x0C, 0x1000); }, base,
         "Invalid or overlapping PE section"},
        {"section in the headers", [&](Bytes& b) { put32(b, text_entry + 0x0C, 0); }, base,
         "Invalid or overlapping PE section"},
        {"section of no extent",
         [&](Bytes& b) {
             // Virtual and raw size are both cleared, so that the section covers nothing in memory
             // and nothing in the file.
             put32(b, data_entry + 8, 0);
             put32(b, data_entry + 0x10, 0);
         },
         base, "Invalid or overlapping PE section"},
        {"raw data past the file", [&](Bytes& b) { put32(b, data_entry + 0x14, uint32_t(b.size()) - 0x100); },
         base, "Invalid or overlapping PE section"},
        {"section extent overflows", [&](Bytes& b) { put32(b, data_entry + 8, 0xFFFFF001); }, base,
         "PE size overflow"},
        {"section past the image", [&](Bytes& b) { put32(b, data_entry + 8, good.image_size); }, base,
         "PE RVA outside skelda.dll"},
        {"rebased without relocations", [&](Bytes& b) { put32(b, opt + 0x60 + 5 * 8 + 4, 0); }, 0x12000000,
         "Rebased DLL has no PE relocation directory"},
        {"relocation block truncated", [&](Bytes& b) { put32(b, opt + 0x60 + 5 * 8 + 4, 16 + 4); }, base,
         "Truncated relocation block"},
        {"relocation block below 8", [&](Bytes& b) { put32(b, reloc + 4, 6); }, base,
         "Invalid relocation block size"},
        {"relocation block odd", [&](Bytes& b) { put32(b, reloc + 4, 15); }, base,
         "Invalid relocation block size"},
        {"relocation block too long", [&](Bytes& b) { put32(b, reloc + 4, good.directories[5].second + 2); },
         base, "Invalid relocation block size"},
        {"relocation type 10", [&](Bytes& b) { put16(b, reloc + 8, 0xA000); }, base,
         "Unsupported PE32 relocation type"},
        {"relocation RVA overflow",
         [&](Bytes& b) {
             // The entry 0x3004 is type 3 at offset 4, and 0xFFFFFFFC + 4 is 0x100000000, one more
             // than 32 bits can hold. A sum that wrapped would give RVA 0, which lies inside the
             // image.
             put32(b, reloc, 0xFFFFFFFC);
             put16(b, reloc + 8, 0x3004);
         },
         base, "Relocation RVA overflow"},
        {"relocation outside the image", [&](Bytes& b) { put32(b, reloc, good.image_size); }, 0x12000000,
         "PE RVA outside skelda.dll"},
        {"relocation in an uncommitted page", [&](Bytes& b) { put32(b, reloc, 0x2000); }, 0x12000000,
         "Guest access to uncommitted or protected page address=12002000 length=4 requested=1 page=12002000 "
         "actual=0"},
        {"import directory below 20", [&](Bytes& b) { put32(b, opt + 0x60 + 8 + 4, 19); }, base,
         "Unterminated import directory"},
        {"import directory without terminator", [&](Bytes& b) { put32(b, opt + 0x60 + 8 + 4, 20); }, base,
         "Unterminated import directory"},
        {"import lookup outside", [&](Bytes& b) { put32(b, imports, good.image_size); }, base,
         "Import thunk outside PE image"},
        {"import slots outside",
         [&](Bytes& b) {
             // With the lookup table's RVA at zero, the slot table at +16 is the one left to read
             // the imports from, and it is set to the first RVA behind the image.
             put32(b, imports, 0);
             put32(b, imports + 16, good.image_size);
         },
         base, "Import thunk outside PE image"},
        {"import name unreadable", [&](Bytes& b) { put32(b, imports + 12, 0x2000); }, base,
         "Unterminated PE string"},
        {"export tables outside", [&](Bytes& b) { put32(b, exports + 20, 0x10000000); }, base,
         "PE RVA outside skelda.dll"},
        {"export function outside", [&](Bytes& b) { put32(b, export_functions, good.image_size); }, base,
         "PE RVA outside skelda.dll"},
        {"export name ordinal past the functions", [&](Bytes& b) { put16(b, export_name_ordinals, 7); }, base,
         "Invalid export ordinal"},
        {"export name of an empty ordinal", [&](Bytes& b) { put16(b, export_name_ordinals, 4); }, base,
         "Invalid export ordinal"},
    };
    // The rows share one loader and one memory on purpose: a reservation or a module left by one
    // row would show up in the next.
    for (const Case& c : cases) {
        Bytes bytes = good.bytes;
        // The change has to come before spec_for, which hashes the changed bytes. Otherwise each
        // row would end with the digest fault.
        c.change(bytes);
        EXPECT_EQ(fault_of([&] { loader.map_image(bytes, spec_for(bytes, "skelda.dll", c.base)); }),
                  c.message)
            << c.label;
        EXPECT_TRUE(only_loader_reservations()) << c.label << ": a failed mapping left its reservation";
    }
    // The page where the code would have been mapped is inaccessible again, so the failures left
    // no committed pages either.
    EXPECT_EQ(memory.permissions(base + 0x1000), 0u);
    // After all that the good image still maps where the failures were.
    loader.map_image(good.bytes, spec_for(good.bytes, "skelda.dll", base));
    EXPECT_NE(loader.find("skelda.dll"), nullptr);
}

TEST_F(LoaderTest, DigestDecidesBeforeAnyCheck) {
    const PeImage exe = write_pe(fixture_executable_spec());
    std::vector<uint8_t> changed = exe.bytes;
    // One flipped bit in the last byte is enough, as the row still carries the digest of the
    // unchanged file.
    changed.back() ^= 1;
    EXPECT_EQ(fault_of([&] {
                  loader.map_image(changed, spec_for(exe.bytes, "dravel.exe", game::executable_base));
              }),
              "Unmanifested module SHA-256: dravel.exe");
    // Six bytes that are no PE image. If the format were examined first, the fault would be about
    // the signature or a truncated field instead of the digest.
    const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'P', 'E'};
    EXPECT_EQ(fault_of([&] {
                  // The digest of empty input cannot match these six bytes. The fault repeats the
                  // row's name as it was written, here in mixed case and in the next check in
                  // lower case.
                  loader.map_image(garbage, {"Skelda.DLL", game::skelda_base, sha256({})});
              }),
              "Unmanifested module SHA-256: Skelda.DLL");
    EXPECT_EQ(fault_of([&] {
                  loader.map_image(garbage, {"skelda.dll", game::skelda_base, sha256({})});
              }),
              "Unmanifested module SHA-256: skelda.dll");
    // A build given no release data has the placeholder in every row: it says that, not that the
    // copy is wrong, and names the file as the installation does.
    for (const std::vector<uint8_t>* image : {&exe.bytes, &garbage})
        EXPECT_EQ(fault_of([&] {
                      loader.map_image(*image, {"dravel.exe", game::executable_base, std::string(64, '0')});
                  }),
                  "This build has no release data, so it cannot check Dravel.exe: configure the build with "
                  "-DDRAVEL_RELEASE_DATA=FILE, a copy of release/release-data.txt with the digests of your "
                  "copy, and build it again");
    EXPECT_TRUE(only_loader_reservations());
}

TEST_F(LoaderTest, SameModuleTwiceIsRefused) {
    PeImage library = good_library();
    loader.map_image(library.bytes, spec_for(library.bytes, "skelda.dll", game::skelda_base));
    // SKELDA and skelda.dll are the same name in canonical form. The second row has another base,
    // so the refusal comes from the name and not from a collision of addresses.
    EXPECT_EQ(
        fault_of([&] { loader.map_image(library.bytes, spec_for(library.bytes, "SKELDA", 0x12000000)); }),
        "Duplicate module or already bound loader");
}

TEST_F(LoaderTest, ExecutableMustStayAtItsBase) {
    PeImageSpec moved = fixture_executable_spec();
    // The image now prefers 0x00500000. The first mapping below agrees with the image but not with
    // the fixed base, and the second asks for the fixed base with an image that prefers another.
    // Both must fail, so neither the row nor the header alone decides.
    moved.image_base = 0x00500000;
    PeImage image = write_pe(moved);
    EXPECT_EQ(
        fault_of([&] { loader.map_image(image.bytes, spec_for(image.bytes, "dravel.exe", 0x00500000)); }),
        "EXE must stay at its fixed 0x00400000 base");
    EXPECT_EQ(
        fault_of([&] { loader.map_image(image.bytes, spec_for(image.bytes, "dravel.exe", 0x00400000)); }),
        "EXE must stay at its fixed 0x00400000 base");
}

TEST_F(LoaderTest, MapsTheExecutableWithItsImportsAndLayout) {
    PeImage image = write_pe(fixture_executable_spec());
    loader.map_image(image.bytes, spec_for(image.bytes, "dravel.exe", game::executable_base));
    // Looked up in another case than the row's name, which works because find goes by the
    // canonical form.
    const Module& exe = *loader.find("Dravel.EXE");
    EXPECT_FALSE(exe.is_dll);
    EXPECT_EQ(exe.base, game::executable_base);
    EXPECT_EQ(exe.preferred_base, game::executable_base);
    EXPECT_EQ(exe.base + exe.entry_rva, game::crt_entry);
    EXPECT_EQ(exe.image_size, image.image_size);
    EXPECT_EQ(exe.header_size, image.header_size);
    ASSERT_EQ(exe.sections.size(), image.sections.size());
    for (size_t i = 0; i < exe.sections.size(); ++i) {
        EXPECT_EQ(exe.sections[i].name, image.sections[i].name);
        EXPECT_EQ(exe.sections[i].virtual_address, image.sections[i].rva);
    }
    EXPECT_EQ(exe.sections[0].permissions, page_read | page_execute);
    // Finds sections by name so that the checks don't depend on their order. A section that is not
    // there gives -1, which equals no set of permissions and so fails the comparison.
    auto permissions_of = [&exe](const std::string& name) {
        for (const auto& section : exe.sections)
            if (section.name == name) return int(section.permissions);
        return -1;
    };
    EXPECT_EQ(permissions_of(".fixture"), page_read | page_execute);
    EXPECT_EQ(permissions_of(".data"), page_read | page_write);
    // Everything stays writable until binding; WinMain and the start-up code are in committed pages.
    EXPECT_EQ(memory.permissions(game::winmain), page_read | page_write);
    EXPECT_EQ(memory.permissions(game::crt_entry), page_read | page_write);
    EXPECT_EQ(memory.permissions(game::quest_rune_mode_cell), page_read | page_write);
    EXPECT_EQ(memory.permissions(exe.base + 0x1000), 0u) << "the gap below the code stays uncommitted";
    EXPECT_EQ(memory.host(game::crt_entry)[0], 0xE8); // call the C runtime start-up

    // An import under two pairs of names: dll and name as the module records them, written_dll and
    // written_name as the image writer keyed its slots. They differ where the fixture's spelling
    // of a DLL is not canonical.
    struct Expected {
        std::string dll;
        std::string name;
        std::string written_dll;
        std::string written_name;
    };
    // The host-served imports come grouped by DLL, in the order of each DLL's first row; the
    // emulation classes' names extend the list, which begins with these.
    std::vector<Expected> expected;
    // The distinct DLLs in order of first appearance. The linear search keeps that order, which a
    // set would lose.
    std::vector<std::string> host_dlls;
    for (const FixtureImport& row : fixture_host_imports())
        if (std::find(host_dlls.begin(), host_dlls.end(), row.dll) == host_dlls.end())
            host_dlls.push_back(row.dll);
    // Goes through all rows once for each DLL, which gathers rows of one DLL that are scattered in
    // the fixture list and keeps their order within the group.
    for (const std::string& dll : host_dlls)
        for (const FixtureImport& row : fixture_host_imports())
            if (row.dll == dll) {
                // A row without a name is imported by ordinal, and ordinal_name gives the key that
                // takes the place of the name.
                std::string name = row.name.empty() ? ordinal_name(row.ordinal) : row.name;
                expected.push_back({canonical(dll), name, dll, name});
            }
    // Guards against an empty or shortened fixture list, with which the comparisons below would
    // prove little.
    ASSERT_GE(expected.size(), 5u);
    for (const char* name : {"ExitProcess", "GetModuleHandleA"})
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const Expected& e) {
            return e.dll == "kernel32.dll" && e.name == name;
        })) << name;
    // The imports from the two guest libraries follow the host-served ones. "#7" is an import by
    // ordinal.
    const std::vector<Expected> libraries = {
        {"skelda.dll", "SkeldaInit", "skelda.dll", "SkeldaInit"},
        {"skelda.dll", "#7", "skelda.dll", "#7"},
        {"skelda.dll", "SkeldaHeapAlloc", "skelda.dll", "SkeldaHeapAlloc"},
        {"pellix2.dll", "Pellix2Init", "pellix2.dll", "Pellix2Init"},
        {"pellix2.dll", "Pellix2Update", "pellix2.dll", "Pellix2Update"},
    };
    expected.insert(expected.end(), libraries.begin(), libraries.end());
    // Has to stop the test when it fails, since the loop below indexes both lists up to the same
    // count.
    ASSERT_EQ(exe.imports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(exe.imports[i].dll, expected[i].dll);
        EXPECT_EQ(exe.imports[i].name, expected[i].name);
        // The slot is checked against the position the image writer noted when it laid out the
        // file, so the expected value does not come from the loader.
        EXPECT_EQ(exe.imports[i].slot_rva,
                  image.import_slots.at({expected[i].written_dll, expected[i].written_name}));
        // Mapping only records the import; its value is still zero at this point.
        EXPECT_EQ(exe.imports[i].value, 0u);
    }
    EXPECT_TRUE(exe.exports.empty());
}

TEST_F(LoaderTest, ParsesNamedOrdinalOnlyAndForwardedExports) {
    PeImage image = write_pe(fixture_skelda_spec());
    loader.map_image(image.bytes, spec_for(image.bytes, "skelda.dll", game::skelda_base));
    const Module& skelda = *loader.find("skelda");
    std::map<std::string, std::pair<uint32_t, std::string>> exports;
    // Keeps just the RVA and the forwarder text of each record, so that the whole table can be
    // compared at once and an extra key fails as surely as a missing one.
    for (const auto& [key, record] : skelda.exports)
        exports[key] = {record.rva, record.forwarder};
    // Where the forwarder text lies depends on the image writer, so its RVA is taken from the
    // module. It must not lie before the export directory, because in PE an export whose RVA falls
    // inside that directory is text naming another export, not code.
    const uint32_t forwarder_rva = skelda.exports.at("#3").rva;
    EXPECT_GE(forwarder_rva, skelda.directories[export_directory].rva);
    // A named export appears under its name and under its ordinal, with the same record. Ordinals
    // 2 and 7 share the RVA 0x1020, and 7 has no name. The empty ordinals 4 to 6 have no key.
    const std::map<std::string, std::pair<uint32_t, std::string>> expected = {
        {"#1", {0x1010, ""}},
        {"#2", {0x1020, ""}},
        {"#3", {forwarder_rva, skelda_forwarder_text}},
        {"#7", {0x1020, ""}},
        {skelda_init_export, {0x1010, ""}},
        {"SkeldaUpdate", {0x1020, ""}},
        {skelda_forwarder_export, {forwarder_rva, skelda_forwarder_text}},
    };
    EXPECT_EQ(exports, expected);
}

TEST_F(LoaderTest, FirstExportOfAKeyStays) {
    PeImageSpec spec = fixture_skelda_spec();
    // A second export of the same name, with ordinal 9 and another RVA. The name must keep the
    // first RVA, 0x1010, while "#9" still leads to 0x1020.
    spec.exports.push_back({skelda_init_export, 9, 0x1020, ""});
    PeImage image = write_pe(spec);
    loader.map_image(image.bytes, spec_for(image.bytes, "skelda.dll", game::skelda_base));
    // The names are sorted, so the export of ordinal 1 is met first.
    EXPECT_EQ(loader.find("skelda.dll")->exports.at(skelda_init_export).rva, 0x1010u);
    EXPECT_EQ(loader.find("skelda.dll")->exports.at("#9").rva, 0x1020u);
}

TEST_F(LoaderTest, RebasedLibraryIsRelocated) {
    PeImage image = write_pe(fixture_skelda_spec());
    const uint32_t rebased = 0x12000000;
    loader.map_image(image.bytes, spec_for(image.bytes, "skelda.dll", rebased));
    const Module& skelda = *loader.find("skelda.dll");
    EXPECT_EQ(skelda.base, rebased);
    EXPECT_EQ(skelda.preferred_base, game::skelda_base);
    const uint32_t data = rebased + image.section(".data").rva;
    // The first three words of the data section are pointers into the image. The file holds them
    // for the preferred base, and mapping adds the difference of the bases: skelda_base + 0x1010
    // becomes 0x12001010.
    EXPECT_EQ(word(data), rebased + 0x1010);
    EXPECT_EQ(word(data + 4), rebased + 0x1020);
    // This pointer refers to an import slot, so it must follow the image as the pointers to code
    // do.
    EXPECT_EQ(word(data + 8), rebased + image.import_slots.at({"KERNEL32.dll", "GetTickCount"}));
    // The word after the pointers is zero in the file and has no relocation, so it must not
    // receive the difference.
    EXPECT_EQ(word(data + 12), 0u);

    // At its own base nothing changes, and every mapped byte equals the file's.
    Memory other_memory(4096);
    Loader other(other_memory);
    other.map_image(image.bytes, spec_for(image.bytes, "skelda.dll", game::skelda_base));
    const uint32_t preferred_data = game::skelda_base + image.section(".data").rva;
    EXPECT_EQ(other_memory.load32(preferred_data), game::skelda_base + 0x1010);
    for (const PlacedSection& section : image.sections)
        EXPECT_EQ(0, std::memcmp(other_memory.host(game::skelda_base + section.rva),
                                 image.bytes.data() + section.raw_offset, section.raw_size))
            << section.name;
}

TEST_F(LoaderTest, RelocationEdgeCases) {
    const PeImage good = write_pe(fixture_skelda_spec());
    const uint32_t reloc = file_offset(good, good.directories[5].first);
    const uint32_t data = good.section(".data").rva;
    const uint32_t rebased = 0x12000000;
    // An unusual but valid relocation table. Unlike the rows of the fault table these must map,
    // and the two words show which relocations were applied.
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> change;
        uint32_t base;
        uint32_t first_word; // the two relocated words after mapping
        uint32_t second_word;
    };
    // A word that still counts from skelda_base was not relocated. At its own base the image needs
    // no directory. A cleared entry is type 0, padding, so the first word keeps its value while
    // the second moves to 0x12001020. In the last row the virtual size is 4 and the second word
    // lies at offset 4, so it is there only if raw data beyond the virtual size is mapped too.
    const std::vector<Case> cases = {
        {"own base without relocation directory",
         [](std::vector<uint8_t>& b) { put32(b, optional_header_offset + 0x60 + 5 * 8 + 4, 0); },
         game::skelda_base, game::skelda_base + 0x1010, game::skelda_base + 0x1020},
        {"block of exactly 8 bytes",
         [&](std::vector<uint8_t>& b) {
             // Eight bytes are just the block's header, so it has no entries. The directory's size
             // shrinks with it, or the old entries would be read as the next block.
             put32(b, reloc + 4, 8);
             put32(b, optional_header_offset + 0x60 + 5 * 8 + 4, 8);
         },
         rebased, game::skelda_base + 0x1010, game::skelda_base + 0x1020},
        {"absolute entry", [&](std::vector<uint8_t>& b) { put16(b, reloc + 8, 0x0000); }, rebased,
         game::skelda_base + 0x1010, rebased + 0x1020},
        {"raw size beyond the virtual size",
         [&](std::vector<uint8_t>& b) { put32(b, good.section(".data").table_offset + 8, 4); }, rebased,
         rebased + 0x1010, rebased + 0x1020},
    };
    for (const Case& c : cases) {
        // Each row maps successfully under the same name, so each needs a loader and a memory of
        // its own.
        Memory case_memory(4096);
        Loader case_loader(case_memory);
        std::vector<uint8_t> bytes = good.bytes;
        c.change(bytes);
        case_loader.map_image(bytes, spec_for(bytes, "skelda.dll", c.base));
        EXPECT_EQ(case_memory.load32(c.base + data), c.first_word) << c.label;
        EXPECT_EQ(case_memory.load32(c.base + data + 4), c.second_word) << c.label;
    }
}

TEST_F(LoaderTest, StringsMustEndInsideTheImage) {
    PeImageSpec spec;
    // A full page of letters with a single zero at 0x10. The string at RVA 0x1000 is thus 16
    // letters long, while from 0x1011 on no zero follows before the image ends.
    spec.sections = {{".text", 0, 0, std::vector<uint8_t>(0x1000, 'A'), fixtures::section_code}};
    spec.sections[0].data[0x10] = 0;
    spec.relocatable = false;
    PeImage image = write_pe(spec);
    // The base has to be the one the image prefers, since a library without relocations is refused
    // at any other.
    loader.map_image(image.bytes, spec_for(image.bytes, "plain.dll", 0x10000000));
    const Module& plain = *loader.find("plain");
    EXPECT_EQ(loader.string(plain, 0x1000), std::string(0x10, 'A'));
    EXPECT_EQ(fault_of([&] { loader.string(plain, 0x1011); }), "Unterminated PE string");
    // An RVA equal to the image size is the first one outside, so not even an empty string can be
    // read there.
    EXPECT_EQ(fault_of([&] { loader.string(plain, plain.image_size); }), "Unterminated PE string");
    // Only two of the word's four bytes would lie inside the image, so the whole word must be
    // refused.
    EXPECT_EQ(fault_of([&] { loader.word(plain, plain.image_size - 2); }), "PE RVA outside plain.dll");
}

TEST_F(LoaderTest, MapsAThreeModuleFixtureInstallationFromFiles) {
    const TemporaryFolder temporary("dravel-loader");
    const fs::path& folder = temporary.path();
    write_fixture_installation(folder);
    for (auto [file, base] : {std::pair{"Dravel.exe", game::executable_base},
                              {"skelda.dll", game::skelda_base},
                              {"pellix2.dll", game::pellix2_base}}) {
        const std::string path = (folder / file).string();
        // The file is read here only for its digest; map_file opens it again by its path.
        // canonical turns Dravel.exe into the module name dravel.exe.
        loader.map_file(path, spec_for(read_image(path), canonical(file), base));
    }
    // Modules stand in the order they were mapped, so index 2 below is pellix2.dll.
    ASSERT_EQ(loader.modules().size(), 3u);
    // A 32-bit TLS directory is six words of four bytes, 24 in all.
    EXPECT_EQ(loader.modules()[2].directories[tls_directory].size, 24u);
    EXPECT_EQ(loader.modules()[2].imports[1].name, "#2");

    const fs::path huge = folder / "huge.dll";
    std::ofstream(huge).close();
    // Sets the length without writing any data, so a file one byte over the limit costs next to
    // nothing to make.
    fs::resize_file(huge, max_image_file_size + 1);
    EXPECT_EQ(fault_of([&] { read_image(huge.string()); }), "Invalid PE file size: " + huge.string());
}

// Reading an image in a child process, so that a read that blocks fails the test instead of hanging
// it: the fault's message, or "blocked" when the child had not answered within ten seconds. With
// mapped set, through Loader::map_file, which maps the file instead of reading it.
std::string read_image_in_child(const std::string& path, bool mapped = false) {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const std::string message = fault_of([&] {
            if (!mapped) {
                read_image(path);
                return;
            }
            Memory memory(4096);
            Loader loader(memory);
            // The digest belongs to empty input and need not match, because the path must be
            // refused before any content is hashed. A digest fault here would show that the order
            // had changed.
            loader.map_file(path, {"skelda.dll", game::skelda_base, sha256({})});
        });
        ssize_t ignored = write(channel[1], message.data(), message.size());
        (void)ignored;
        // Leaves without the exit handlers and stream flushing that the child inherited from the
        // test process, which would otherwise run a second time.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the data after the child has gone.
    close(channel[1]);
    pollfd ready{channel[0], POLLIN, 0};
    std::string message = "blocked";
    if (poll(&ready, 1, 10000) == 1) {
        message.clear();
        char buffer[512];
        ssize_t got;
        // Reads until the pipe is closed, as the message may arrive in parts or be longer than the
        // buffer.
        while ((got = read(channel[0], buffer, sizeof buffer)) > 0)
            message.append(buffer, size_t(got));
    } else {
        // Without this the waitpid below would wait for the blocked child without limit.
        kill(child, SIGKILL);
    }
    close(channel[0]);
    // Collects the child in both cases, so that no zombie process remains.
    waitpid(child, nullptr, 0);
    return message;
}

// Only a regular file is read as an image; anything else is refused at once, with the reason.
TEST(ReadImage, RefusesWhatIsNotARegularFileWithTheReason) {
    const TemporaryFolder temporary("dravel-read-image");
    const fs::path& folder = temporary.path();
    const std::string fifo = (folder / "fifo.dll").string();
    // Nothing ever writes to this FIFO, so a plain open for reading would wait forever. This is
    // why the reads go through a child process.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directory(folder / "folder.dll");
    struct Case {
        const char* label;
        std::string path;
        std::string message;
    };
    const std::string missing = (folder / "missing.dll").string();
    const std::string directory = (folder / "folder.dll").string();
    // Each kind fails in its own way if it is opened like a file: the FIFO blocks, /dev/zero never
    // ends, and a directory can be opened but not read. The missing file shows that the system's
    // own reason is passed on.
    const std::vector<Case> cases = {
        {"FIFO", fifo, "Cannot read PE image: " + fifo + " (not a regular file)"},
        {"directory", directory, "Cannot read PE image: " + directory + " (not a regular file)"},
        {"missing", missing, "Cannot read PE image: " + missing + " (No such file or directory)"},
        {"device", "/dev/zero", "Cannot read PE image: /dev/zero (not a regular file)"},
    };
    for (const Case& c : cases) {
        // Both ways in, reading and mapping, must give the same text for the same path.
        EXPECT_EQ(read_image_in_child(c.path), c.message) << c.label;
        EXPECT_EQ(read_image_in_child(c.path, true), c.message) << c.label << ", mapped";
    }

    // Permissions bind every user but root.
    const std::string locked = (folder / "locked.dll").string();
    write_file(locked, std::vector<uint8_t>{0x4D, 0x5A});
    fs::permissions(locked, fs::perms::none);
    if (geteuid() != 0) {
        EXPECT_EQ(fault_of([&] { read_image(locked); }),
                  "Cannot read PE image: " + locked + " (Permission denied)");
    }
    // The same file is readable now and comes back unchanged. Its two bytes are far from a
    // complete image, so read_image checks the kind and size of a file but leaves the PE format to
    // map_image.
    fs::permissions(locked, fs::perms::owner_read);
    EXPECT_EQ(read_image(locked), (std::vector<uint8_t>{0x4D, 0x5A}));
}

} // namespace
} // namespace dravel
