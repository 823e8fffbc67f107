// Import binding, the native export catalog, TLS templates and DLL initialisation.
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"

#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using namespace fixtures;
using test::fault_of;

// Exercises the loader from mapping to DLL initialisation on PE images built in memory. Tests
// describe an image, map it into guest memory, bind it with or without the native catalog, and
// then read back guest words, tokens or fault messages. One memory and one loader are shared by
// all steps of a test, so the order counts: map, enable the catalog, bind, create a thread from
// the TLS templates, initialise. The failure tables build a new pair for each case. Expected
// addresses are computed from the layout rather than taken from the loader wherever possible.
constexpr uint32_t library_base = 0x10000000;
constexpr uint32_t second_library_base = 0x11000000;

// An executable with one code page and the given imports.
PeImageSpec executable(std::vector<PeImportDll> imports = {}) {
    // The code section is a single `ret` and the data section has no file bytes, so the image
    // offers just enough to be mapped, bound and entered. It is neither a DLL nor relocatable and
    // therefore has to be mapped at game::executable_base.
    PeImageSpec spec;
    spec.dll = false;
    spec.relocatable = false;
    spec.image_base = game::executable_base;
    spec.entry_rva = 0x1000;
    spec.sections = {{".text", 0, 0, {0xC3}, section_code}, {".data", 0, 0x10, {}, section_bss}};
    spec.imports = std::move(imports);
    return spec;
}

// A library with a code page at 0x1000 (three `ret 12` at 0x1000, 0x1010, 0x1020) and a data page.
PeImageSpec library(uint32_t base, const std::string& name, std::vector<PeExport> exports = {},
                    std::vector<PeImportDll> imports = {}) {
    // The sections land on consecutive pages, code at RVA 0x1000 and data at 0x2000; tests rely on
    // both numbers, for instance when an entry point is moved into the data page. The entry point
    // is the first of the three stubs, which leaves 0x1010 and 0x1020 as distinct export targets.
    PeImageSpec spec;
    spec.image_base = base;
    spec.entry_rva = 0x1000;
    std::vector<uint8_t> code(0x30, 0xCC);
    // C2 0C 00 is `ret 12`: it returns and drops three 4-byte arguments, which is what a stdcall
    // DLL entry point or TLS callback has to do. The bytes between the stubs stay 0xCC, the
    // breakpoint instruction.
    for (uint32_t at : {0x00u, 0x10u, 0x20u})
        code[at] = 0xC2, code[at + 1] = 0x0C, code[at + 2] = 0x00;
    spec.sections = {{".text", 0, 0, code, section_code},
                     {".data", 0, 0, std::vector<uint8_t>(16, 0), section_data}};
    spec.export_name = name;
    spec.exports = std::move(exports);
    spec.imports = std::move(imports);
    return spec;
}

// The DLL name is kept as spelled, so a test can import through "KERNEL32" and "kernel32.dll" side
// by side. An import by ordinal cannot be made here; tests write such an entry out by hand with an
// empty name and the ordinal in the second field.
PeImportDll by_names(const std::string& dll, std::initializer_list<const char*> names) {
    PeImportDll result{dll, {}, true};
    for (const char* name : names)
        result.entries.push_back({name, 0, 0});
    return result;
}

// Guest memory with a loader, and the ways the tests fill it.
struct GuestImages {
    // Maps the image under its table name and base; the returned image tells where things are.
    PeImage map(const PeImageSpec& spec, const std::string& name, uint32_t base) {
        // The hash is taken from the very bytes that are mapped, so a test that alters an image
        // has to hash it again after the change, as the TLS fault cases do.
        PeImage image = write_pe(spec);
        loader.map_image(image.bytes, {name, base, sha256(image.bytes)});
        return image;
    }
    PeImage map_executable(std::vector<PeImportDll> imports = {}) {
        return map(executable(std::move(imports)), "dravel.exe", game::executable_base);
    }
    // The order is fixed: once the imports are bound, enabling the catalog faults with "Native
    // catalog must precede import binding".
    void bind_with_catalog() {
        loader.enable_native_catalog();
        loader.bind();
    }
    // The comparison is exact, so pass the canonical spelling, lower case with its extension. The
    // pointer leads into the loader's own list and is borrowed; it is null when the catalog has no
    // such DLL.
    const NativeModule* native(const std::string& dll) const {
        for (const NativeModule& module : loader.native_catalog())
            if (module.dll == dll) return &module;
        return nullptr;
    }
    uint32_t word(uint32_t address) const { return memory.load32(address); }
    // Reads up to the first zero byte, so the address must hold terminated text.
    std::string text(uint32_t address) const { return reinterpret_cast<const char*>(memory.host(address)); }

    // Must be declared before the loader, which is constructed from it; members are built in
    // declaration order and destroyed in reverse, so the memory also outlives the loader.
    Memory memory{4096};
    Loader loader{memory};
};

// GoogleTest constructs a new fixture object for each test, so the tests share no mapped images,
// slots or handles.
class BinderTest : public ::testing::Test, public GuestImages {};

// The catalog's extra names by DLL, each list in name order; the DLLs in name order too, which is
// the order of their handles when no image imports anything.
std::map<std::string, std::vector<std::string>> extra_names_by_dll() {
    // Names sort by byte value, not alphabetically: capitals come before '_' and '_' before small
    // letters. Token numbers follow this order, so a different sort would shift the expected
    // addresses.
    std::map<std::string, std::vector<std::string>> names;
    for (const NativeExtra& extra : native_catalog_extras)
        names[extra.dll].push_back(extra.name);
    for (auto& [dll, list] : names)
        std::sort(list.begin(), list.end());
    return names;
}

// The export image of a catalog DLL whose exports are the names given, in name order: the k-th name
// has token handle + 0x8000 + 16 k and ordinal k + 1, its text packed into the string area from
// 0x5000, and the DLL's own name behind the last.
std::vector<uint8_t> expected_catalog_image(uint32_t handle, const std::string& dll,
                                            const std::vector<std::string>& names) {
    // One little-endian field of the image: where it starts, how many bytes it takes and what it
    // holds.
    struct Row {
        uint32_t offset;
        uint32_t size;
        uint32_t value;
    };
    const uint32_t count = uint32_t(names.size());
    std::vector<uint32_t> name_rvas;
    // Each name takes its length plus one terminating zero. For "Alpha" and "Beta" the RVAs are
    // 0x5000 and 0x5006, and the DLL name follows at 0x500B.
    uint32_t cursor = 0x5000;
    for (const std::string& name : names) {
        name_rvas.push_back(cursor);
        cursor += uint32_t(name.size()) + 1;
    }
    const uint32_t dll_name_rva = cursor;
    // Holds just the non-zero fields, because the buffer starts zeroed and the comparison covers
    // all of it; a header field the loader fills in additionally has to get a row here. The
    // positions follow from the PE header at 0x80: the optional header begins 0x18 later at 0x98,
    // and the section headers begin after its 0xE0 bytes, at 0x178.
    std::vector<Row> rows = {
        {0x0000, 4, 0x00905A4D},
        {0x0004, 2, 3},
        {0x0008, 2, 4},
        {0x000C, 2, 0xFFFF},
        {0x0010, 2, 0x00B8},
        {0x0018, 2, 0x0040},
        {0x003C, 4, 0x80},
        {0x0080, 4, 0x00004550},
        {0x0084, 2, 0x014C},
        {0x0086, 2, 2},
        {0x0094, 2, 0x00E0},
        {0x0096, 2, 0x2102},
        {0x0098, 2, 0x010B},
        {0x009C, 4, 0x8000},
        {0x00A0, 4, 0x7000},
        {0x00AC, 4, 0x8000},
        {0x00B0, 4, 0x1000},
        {0x00B4, 4, handle},
        {0x00B8, 4, 0x1000},
        {0x00BC, 4, 0x200},
        {0x00C0, 2, 4},
        {0x00C8, 2, 4},
        {0x00D0, 4, 0x10000},
        {0x00D4, 4, 0x1000},
        {0x00DC, 2, 2},
        {0x00E0, 4, 0x100000},
        {0x00E4, 4, 0x1000},
        {0x00E8, 4, 0x100000},
        {0x00EC, 4, 0x1000},
        {0x00F4, 4, 16},
        {0x00F8, 4, 0x1000},
        {0x00FC, 4, 0x6000},
        // ".edata" and ".tokens"
        {0x0178, 4, 0x6164652E},
        {0x017C, 2, 0x6174},
        {0x0180, 4, 0x7000},
        {0x0184, 4, 0x1000},
        {0x0188, 4, 0x7000},
        {0x018C, 4, 0x1000},
        {0x019C, 4, 0x40000040},
        {0x01A0, 4, 0x6B6F742E},
        {0x01A4, 4, 0x736E65},
        {0x01A8, 4, 0x8000},
        {0x01AC, 4, 0x8000},
        {0x01C4, 4, 0x60000020},
        // the export directory
        {0x100C, 4, dll_name_rva},
        {0x1010, 4, 1},
        {0x1014, 4, count},
        {0x1018, 4, count},
        {0x101C, 4, 0x2000},
        {0x1020, 4, 0x3000},
        {0x1024, 4, 0x4000},
    };
    // Three parallel export tables. For k = 2 the word at 0x2008 is the token RVA 0x8020, the word
    // at 0x3008 points to the name, and the half-word at 0x4004 is 2. That last table holds
    // indexes into the function table, not ordinals; with an ordinal base of 1, index 2 is ordinal
    // 3.
    for (uint32_t k = 0; k < count; ++k) {
        rows.push_back({0x2000 + 4 * k, 4, 0x8000 + 16 * k});
        rows.push_back({0x3000 + 4 * k, 4, name_rvas[k]});
        rows.push_back({0x4000 + 2 * k, 2, k});
    }
    // Covers the committed half of the 0x10000-byte module. The tokens from 0x8000 up have
    // addresses but no contents, so there is nothing to compare there.
    std::vector<uint8_t> image(0x8000, 0);
    for (const Row& row : rows)
        for (uint32_t i = 0; i < row.size; ++i)
            image[row.offset + i] = uint8_t(row.value >> (8 * i));
    auto put_text = [&](uint32_t at, const std::string& value) {
        // Copies the terminating zero as well, which is why the cursor above advances by the size
        // plus one.
        std::memcpy(image.data() + at, value.c_str(), value.size() + 1);
    };
    for (uint32_t k = 0; k < count; ++k)
        put_text(name_rvas[k], names[k]);
    put_text(dll_name_rva, dll);
    return image;
}

TEST_F(BinderTest, CatalogOfTheExtraNamesOnly) {
    // The executable imports nothing, so the catalog can contain no DLL besides those of the extra
    // names, and its size can be compared directly.
    map_executable();
    bind_with_catalog();
    const auto extras = extra_names_by_dll();
    ASSERT_EQ(loader.native_catalog().size(), extras.size());
    // Handles start here and advance by 0x10000 per DLL in name order, so the second DLL is
    // expected at 0xF0010000.
    uint32_t handle = 0xF0000000;
    size_t index = 0;
    for (const auto& [dll, names] : extras) {
        SCOPED_TRACE(dll);
        const NativeModule& module = loader.native_catalog()[index++];
        EXPECT_EQ(module.dll, dll);
        EXPECT_EQ(module.handle, handle);
        EXPECT_EQ(loader.module_handle(dll), handle);
        EXPECT_EQ(loader.module_name(handle), dll);
        // Tokens by name and by ordinal, also through another spelling of the DLL's name.
        std::string upper_stem = dll.substr(0, dll.size() - 4);
        // Drops the four characters of ".dll" and raises the rest, so "kernel32.dll" becomes
        // "KERNEL32". resolve has to accept this spelling, while imported must not, since it looks
        // for the canonical key.
        std::transform(upper_stem.begin(), upper_stem.end(), upper_stem.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
        for (uint32_t k = 0; k < names.size(); ++k) {
            const uint32_t token = handle + 0x8000 + 16 * k;
            EXPECT_EQ(loader.resolve(dll, names[k]), token) << names[k];
            EXPECT_EQ(loader.resolve(upper_stem, names[k]), token) << names[k];
            EXPECT_EQ(loader.resolve(dll, ordinal_name(k + 1)), token) << names[k];
            EXPECT_TRUE(loader.imported(dll, names[k])) << names[k];
            EXPECT_FALSE(loader.imported(upper_stem, names[k])) << "the slot test compares exactly";
            EXPECT_FALSE(loader.imported(dll, ordinal_name(k + 1)))
                << "ordinal keys of named exports are no slots";
        }
        // Each export is listed twice, under its name and under its ordinal key, both with the
        // same token.
        EXPECT_EQ(module.exports.size(), 2 * names.size());

        // The image, byte for byte, committed read-only; its token half stays uncommitted.
        const std::vector<uint8_t> expected = expected_catalog_image(handle, dll, names);
        EXPECT_EQ(0, std::memcmp(memory.host(handle), expected.data(), expected.size()));
        // The pages from 0x8000 on must have no permissions at all: a token is an address to be
        // recognised, not memory the guest can read or run.
        for (uint32_t page = 0; page < 0x10000; page += guest_page_size)
            EXPECT_EQ(memory.permissions(handle + page), page < 0x8000 ? page_read : 0u) << page;
        // The raw page table entry carries the committed bit in addition to the read permission
        // that permissions() reports.
        EXPECT_EQ(memory.page_table()[handle >> guest_page_shift], page_committed | page_read);
        EXPECT_EQ(text(handle + word(handle + 0x100C)), dll);
        handle += 0x10000;
    }
    EXPECT_EQ(loader.module_handle(""), game::executable_base);
    EXPECT_EQ(loader.module_name(0), "dravel.exe");
    EXPECT_EQ(loader.module_handle("ole32"), 0u);
    // By now handle has moved one step past the last catalog module, so this looks up an address
    // that belongs to no module.
    EXPECT_EQ(loader.module_name(handle), "");
}

// binutils reads the catalog's export image as the PE image it claims to be.
TEST_F(BinderTest, BinutilsReadsACatalogImage) {
    const std::string objdump = DRAVEL_OBJDUMP;
    // The path comes from the build configuration; CMake's find_program leaves a value ending in
    // NOTFOUND when the tool is absent, so both that and an empty path skip the test instead of
    // failing it.
    if (objdump.empty() || objdump.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no objdump";
    map_executable();
    bind_with_catalog();
    const auto extras = extra_names_by_dll();
    const std::vector<std::string>& names = extras.at("kernel32.dll");
    const uint32_t handle = loader.module_handle("kernel32.dll");
    const TemporaryFolder folder("dravel-catalog");
    // The bytes in memory can serve as a file unchanged because the section header gives ".edata"
    // the same file offset as RVA, 0x1000, and the same raw size as virtual size, 0x7000. Without
    // that match objdump would look for the export tables in the wrong place.
    write_file(folder / "kernel32.dll",
               std::vector<uint8_t>(memory.host(handle), memory.host(handle) + native_image_size));
    const std::string listing = run_command(objdump + " -p " + shell_word(folder / "kernel32.dll")).output;
    char image_base[64], name[64], first[64], last[64], first_name[64], last_name[64];
    // Index of the last name. The list must not be empty, or this would wrap around.
    const size_t n = names.size() - 1;
    std::snprintf(image_base, sizeof image_base, "ImageBase\t\t%08x", handle);
    std::snprintf(name, sizeof name, "Name \t\t\t\t%08x kernel32.dll", memory.load32(handle + 0x100C));
    // objdump prints the table index, then the ordinal with the base added, each padded to four
    // places. The first line therefore reads "[   0] +base[   1] 8000 Export RVA", and each later
    // one lies 16 bytes further on.
    std::snprintf(first, sizeof first, "[%4u] +base[%4u] %x Export RVA", 0u, 1u, 0x8000u);
    std::snprintf(last, sizeof last, "[%4zu] +base[%4zu] %zx Export RVA", n, n + 1, 0x8000 + 16 * n);
    std::snprintf(first_name, sizeof first_name, "[%4u] ", 0u);
    std::snprintf(last_name, sizeof last_name, "[%4zu] ", n);
    for (const std::string& line :
         {std::string("file format pei-i386"), std::string(image_base), std::string(name),
          std::string("Export Address Table -- Ordinal Base 1"), std::string(first), std::string(last),
          first_name + names.front(), last_name + names.back()})
        EXPECT_NE(listing.find(line), std::string::npos) << "no \"" << line << "\" in\n" << listing;
}

// An ordinal import keeps its ordinal; the names take the free ones in name order.
TEST_F(BinderTest, NamedExportsTakeTheFreeOrdinals) {
    // Token numbers and ordinals are given out separately. The sorted keys receive the tokens
    // 0x8000, 0x8010 and 0x8020; ordinal 2 is taken by the import that asked for it, so Alpha
    // receives ordinal 1 and Beta ordinal 3.
    PeImportDll imports{"TESTDLL", {{"", 2, 0}, {"Beta", 0, 0}, {"Alpha", 0, 0}}, true};
    map_executable({imports});
    bind_with_catalog();
    const NativeModule* module = native("testdll.dll");
    ASSERT_NE(module, nullptr);
    const uint32_t h = module->handle;
    // Sorted: "#2" < "Alpha" < "Beta".
    const std::map<std::string, uint32_t> expected = {{"#1", h + 0x8010},
                                                      {"#2", h + 0x8000},
                                                      {"#3", h + 0x8020},
                                                      {"Alpha", h + 0x8010},
                                                      {"Beta", h + 0x8020}};
    EXPECT_EQ(module->exports, expected);
    EXPECT_EQ(word(h + 0x1014), 3u) << "functions";
    EXPECT_EQ(word(h + 0x1018), 2u) << "names";
    // The function table is indexed by ordinal minus one, so its tokens are not in ascending
    // order: ordinal 1 is Alpha with 0x8010, ordinal 2 is the nameless export with 0x8000.
    EXPECT_EQ(word(h + 0x2000), 0x8010u);
    EXPECT_EQ(word(h + 0x2004), 0x8000u);
    EXPECT_EQ(word(h + 0x2008), 0x8020u);
    EXPECT_EQ(text(h + word(h + 0x3000)), "Alpha");
    EXPECT_EQ(text(h + word(h + 0x3004)), "Beta");
    // The name-ordinal table holds 0 for Alpha and 2 for Beta. It skips index 1, which belongs to
    // the export without a name.
    EXPECT_EQ(memory.host(h + 0x4000)[0], 0);
    EXPECT_EQ(memory.host(h + 0x4002)[0], 2);
    EXPECT_EQ(loader.resolve("testdll", "#3"), h + 0x8020);
}

TEST_F(BinderTest, SlotTokensAndImportValuesWithoutTheCatalog) {
    const PeImage skelda =
        map(library(library_base, "skelda.dll", {{"Run", 1, 0x1010, ""}}), "skelda.dll", library_base);
    const PeImage exe = map_executable(
        {by_names("KERNEL32", {"GetTickCount", "Sleep"}), by_names("user32.dll", {"MessageBoxA"}),
         by_names("kernel32.dll", {"Sleep"}), by_names("SKELDA.DLL", {"Run"})});
    loader.bind();
    EXPECT_TRUE(loader.native_catalog().empty());
    ASSERT_EQ(loader.slots().size(), 3u) << "the two spellings of kernel32 share a slot; skelda has none";
    // Without a catalog there are no module blocks; all slots share one run of tokens 16 bytes
    // apart, whatever their DLL. The third slot, MessageBoxA, is therefore 0xF0000020.
    EXPECT_EQ(loader.resolve("kernel32", "GetTickCount"), 0xF0000000u);
    EXPECT_EQ(loader.resolve("KERNEL32.DLL", "Sleep"), 0xF0000010u);
    EXPECT_EQ(loader.resolve("user32", "MessageBoxA"), 0xF0000020u);
    const uint32_t base = game::executable_base;
    EXPECT_EQ(word(base + exe.import_slots.at({"KERNEL32", "Sleep"})), 0xF0000010u);
    EXPECT_EQ(word(base + exe.import_slots.at({"kernel32.dll", "Sleep"})), 0xF0000010u);
    EXPECT_EQ(word(base + exe.import_slots.at({"SKELDA.DLL", "Run"})), library_base + 0x1010);
    // skelda was mapped first, so the executable is module 1. Its imports keep their order across
    // the DLL lists: GetTickCount, Sleep, MessageBoxA, the second Sleep, and then Run at index 4.
    EXPECT_EQ(loader.modules()[1].imports[4].value, library_base + 0x1010);

    EXPECT_EQ(loader.module_handle(""), game::executable_base);
    EXPECT_EQ(loader.module_handle("SKELDA"), library_base);
    EXPECT_EQ(loader.module_handle("user32"), 0u) << "no catalog, no handle";
    EXPECT_EQ(loader.module_name(0), "dravel.exe");
    EXPECT_EQ(loader.module_name(library_base), "skelda.dll");
    EXPECT_EQ(loader.module_name(0x12345678), "");

    EXPECT_EQ(fault_of([&] { loader.unsupported_call(0xF0000010); }),
              "Unsupported HLE import: kernel32.dll!Sleep");
    // Three slots use the tokens up to 0xF0000020, so this is the first address past them.
    EXPECT_EQ(fault_of([&] { loader.unsupported_call(0xF0000030); }), "Unknown HLE token");
    // The same mistake gets two messages: a name missing from a host DLL is an unregistered
    // export, a name missing from a mapped library is a missing translated export.
    EXPECT_EQ(fault_of([&] { loader.resolve("kernel32", "HeapAlloc"); }),
              "Unregistered module export: kernel32.dll!HeapAlloc");
    EXPECT_EQ(fault_of([&] { loader.resolve("skelda", "Walk"); }),
              "Missing translated export: skelda.dll!Walk");
    EXPECT_EQ(fault_of([&] { loader.bind(); }), "Loader already bound");
    EXPECT_EQ(fault_of([&] { loader.enable_native_catalog(); }),
              "Native catalog must precede import binding");
}

// After binding the headers are read-only and every section has its own permissions.
TEST_F(BinderTest, PagesGetTheirProtections) {
    const PeImage image = map(library(library_base, "skelda.dll"), "skelda.dll", library_base);
    map_executable();
    loader.bind();
    EXPECT_EQ(memory.permissions(library_base), page_read);
    EXPECT_EQ(memory.permissions(library_base + image.section(".text").rva), page_read | page_execute);
    EXPECT_EQ(memory.permissions(library_base + image.section(".data").rva), page_read | page_write);
}

TEST_F(BinderTest, ForwardersAreFollowed) {
    // Loop runs from first to second and back to "FIRST.Loop"; the cycle has to be noticed
    // although the DLL name returns in another spelling.
    map(library(library_base, "first.dll",
                {{"ToHost", 1, 0, "KERNEL32.HeapAlloc"},
                 {"ToSecond", 2, 0, "second.Target"},
                 {"Loop", 3, 0, "second.Back"},
                 {"Dotted", 4, 0, "my.lib.Name"}}),
        "first.dll", library_base);
    map(library(second_library_base, "second.dll", {{"Target", 1, 0x1020, ""}, {"Back", 2, 0, "FIRST.Loop"}}),
        "second.dll", second_library_base);
    map_executable({by_names("first.dll", {"ToHost", "ToSecond"})});
    bind_with_catalog();
    // The forwarders' host DLLs have slots, and the imports follow them to their ends.
    EXPECT_TRUE(loader.imported("kernel32.dll", "HeapAlloc"));
    EXPECT_TRUE(loader.imported("my.lib", "Name")) << "split at the last dot; a name with a dot gets no .dll";
    EXPECT_EQ(loader.modules()[2].imports[0].value, loader.resolve("kernel32.dll", "HeapAlloc"));
    EXPECT_EQ(loader.modules()[2].imports[1].value, second_library_base + 0x1020);
    // Binding succeeded in spite of the cycle because no import leads into it; the fault comes
    // only when the name is resolved.
    EXPECT_EQ(fault_of([&] { loader.resolve("first", "Loop"); }), "Cyclic export forwarder");
}

// A chain far longer than the host stack could follow one call deep per link.
TEST_F(BinderTest, LongForwarderChainsAreFollowed) {
    constexpr uint32_t links = 200000;
    std::vector<PeExport> exports;
    exports.reserve(links + 1);
    // Ordinal 1 forwards to "chain.#2", and so on up to ordinal 200000, which forwards to #200001.
    // Only that last export has an address, so resolving #1 must walk all the links, and the cycle
    // check must not mistake the length for a loop.
    for (uint32_t ordinal = 1; ordinal <= links; ++ordinal)
        exports.push_back({"", ordinal, 0, "chain.#" + std::to_string(ordinal + 1)});
    exports.push_back({"", links + 1, 0x1020, ""});
    map(library(library_base, "chain.dll", std::move(exports)), "chain.dll", library_base);
    // Resolved without calling bind: the exports of a mapped library can be looked up straight
    // after mapping.
    EXPECT_EQ(loader.resolve("chain", "#1"), library_base + 0x1020);
}

TEST(Binder, BindingFailures) {
    struct Case {
        const char* label;
        // Only maps images. The loop below does the binding, so a fault in the setup itself would
        // not be taken for the expected one.
        std::function<void(GuestImages&)> setup;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"import of a missing guest export",
         [](GuestImages& t) {
             t.map(library(library_base, "skelda.dll", {{"Run", 1, 0x1010, ""}}), "skelda.dll", library_base);
             t.map_executable({by_names("skelda.dll", {"Walk"})});
         },
         "Missing translated export: skelda.dll!Walk"},
        {"import through a forwarder cycle",
         [](GuestImages& t) {
             t.map(library(library_base, "first.dll", {{"A", 1, 0, "second.B"}}), "first.dll", library_base);
             t.map(library(second_library_base, "second.dll", {{"B", 1, 0, "first.A"}}), "second.dll",
                   second_library_base);
             t.map_executable({by_names("first.dll", {"A"})});
         },
         "Cyclic export forwarder"},
        {"forwarder without a dot",
         [](GuestImages& t) {
             t.map(library(library_base, "first.dll", {{"A", 1, 0, "nowhere"}}), "first.dll", library_base);
         },
         "Invalid export forwarder"},
        {"256 emulated DLLs",
         [](GuestImages& t) {
             // Module blocks are 0x10000 bytes apart, so 256 of them would fill 0xF0000000 to
             // 0xF0FFFFFF, and these DLLs come on top of those the catalog adds by itself.
             std::vector<PeImportDll> imports;
             for (int i = 0; i < 256; ++i)
                 imports.push_back(by_names("dll" + std::to_string(i), {"F"}));
             t.map_executable(imports);
         },
         "Native module catalog exhausted"},
        {"2049 exports of one DLL",
         [](GuestImages& t) {
             // The token half has 0x8000 bytes, room for 2048 tokens of 16 bytes, and this asks
             // for one more. The ordinals also go past 1024, so the expected message shows that
             // the count is checked before the ordinal range.
             PeImportDll imports{"wide.dll", {}, true};
             for (int i = 1; i <= 2049; ++i)
                 imports.entries.push_back({"", uint16_t(i), 0});
             t.map_executable({imports});
         },
         "Native module catalog exhausted"},
        {"ordinal above 1024",
         [](GuestImages& t) {
             // The function table lies between 0x2000 and 0x3000, which is 1024 entries of four
             // bytes; ordinal 1025 would write into the name table.
             t.map_executable({{"ws2_32.dll", {{"", 1025, 0}}, true}});
         },
         "Native export ordinal range exhausted"},
        {"ordinal 0",
         [](GuestImages& t) {
             // Ordinals count from the base 1, so 0 has no place in the function table.
             t.map_executable({{"ws2_32.dll", {{"", 0, 0}}, true}});
         },
         "Native export ordinal range exhausted"},
        {"names past the string area",
         [](GuestImages& t) {
             // Nine names of 1000 characters need 9 * 1001 = 9009 bytes, but the string area from
             // 0x5000 to 0x7000 has 8192. Eight names would still fit.
             PeImportDll imports{"long.dll", {}, true};
             std::vector<std::string> names;
             for (char c = 'a'; c < 'a' + 9; ++c)
                 names.push_back(std::string(1000, c));
             for (const std::string& name : names)
                 imports.entries.push_back({name, 0, 0});
             t.map_executable({imports});
         },
         "Native export strings exhausted"},
    };
    for (const Case& c : cases) {
        // A bind that faults may leave the loader half done, so no case may reuse the images of
        // the one before.
        GuestImages fresh;
        c.setup(fresh);
        EXPECT_EQ(fault_of([&] { fresh.bind_with_catalog(); }), c.message) << c.label;
    }
}

TEST_F(BinderTest, DataExportReadsZero) {
    map_executable({by_names("MSVCRT", {"_adjust_fdiv", "abs"})});
    bind_with_catalog();
    const uint32_t handle = loader.module_handle("msvcrt");
    // A data export must be readable, so it gets an address in the committed half of the module
    // instead of a token from 0x8000 on.
    EXPECT_EQ(loader.resolve("msvcrt.dll", "_adjust_fdiv"), handle + 0x7000);
    EXPECT_EQ(word(handle + 0x7000), 0u);
    // "_adjust_fdiv" sorts before "abs" and uses up number 0 although its token goes unused, so
    // abs gets number 1 and with it 0x8010.
    EXPECT_EQ(loader.resolve("msvcrt.dll", "abs"), handle + 0x8010) << "the data export still counts";
}

// The fixture installation's TLS: three templates in mapping order, indexes written into the
// images, callbacks in table order, and a new thread's TLS block laid out from the templates.
TEST_F(BinderTest, TlsTemplatesAndCallbacksOfTheFixtureInstallation) {
    const PeImage exe = map(fixture_executable_spec(), "dravel.exe", game::executable_base);
    const PeImage skelda = map(fixture_skelda_spec(), "skelda.dll", game::skelda_base);
    const PeImage pellix2 = map(fixture_pellix2_spec(), "pellix2.dll", game::pellix2_base);
    bind_with_catalog();
    const std::vector<TlsTemplate>& templates = loader.tls_templates();
    ASSERT_EQ(templates.size(), 3u);
    // Pairs of the initialised bytes and the count of zero bytes after them. The executable's
    // template is 4 bytes plus 12 zeros, 16 bytes for each thread.
    const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> expected = {
        {{0x44, 0x52, 0x56, 0x4C}, 12}, {{0x53, 0x4B}, 6}, {{1, 2, 3, 4, 5, 6, 7, 8}, 8}};
    const std::vector<std::pair<uint32_t, uint32_t>> index_variables = {
        {game::executable_base, exe.tls_index_rva},
        {game::skelda_base, skelda.tls_index_rva},
        {game::pellix2_base, pellix2.tls_index_rva}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(templates[i].index, i);
        EXPECT_EQ(templates[i].data, expected[i].first) << i;
        EXPECT_EQ(templates[i].zero_fill, expected[i].second) << i;
        // The index variable lies inside the image, and guest code reads its TLS index from there,
        // so binding must write the number into guest memory as well as record it.
        const uint32_t variable = index_variables[i].first + index_variables[i].second;
        EXPECT_EQ(loader.modules()[i].tls_index_address, variable);
        EXPECT_EQ(word(variable), i);
    }
    EXPECT_EQ(loader.modules()[0].tls_callbacks,
              std::vector<uint32_t>{game::executable_base + executable_tls_callback_rva});
    EXPECT_EQ(loader.modules()[1].tls_callbacks,
              (std::vector<uint32_t>{game::skelda_base + 0x1030, game::skelda_base + 0x1040}));
    EXPECT_EQ(loader.modules()[2].tls_callbacks, std::vector<uint32_t>{game::pellix2_base + 0x1020});

    Thread thread(memory, 1, templates, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        // The TLS block is an array of 4-byte guest pointers ordered by template index; each leads
        // to this thread's own copy of that template.
        const uint32_t copy = word(thread.tls_block() + 4 * i);
        EXPECT_EQ(0, std::memcmp(memory.host(copy), expected[i].first.data(), expected[i].first.size())) << i;
    }
}

TEST(Binder, TlsDirectoryFaults) {
    const PeImage good = write_pe(fixture_pellix2_spec());
    // The edits below work on file bytes, so the directory's RVA has to be turned into a file
    // offset first.
    const uint32_t tls = file_offset(good, good.directories[tls_directory].first);
    const uint32_t base = game::pellix2_base;
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string message;
    };
    // The directory starts with four addresses of four bytes each: data start, data end, index
    // variable at +8 and callback table at +12. They are full addresses, not RVAs, so base - 4
    // falls just before the image and base + image_size just past it. The first case instead
    // alters the size in data directory entry 9 of the optional header, since a complete TLS
    // directory takes 24 bytes.
    const std::vector<Case> cases = {
        {"16-byte directory",
         [](std::vector<uint8_t>& b) { put32(b, optional_header_offset + 0x60 + 9 * 8 + 4, 16); },
         "Truncated PE TLS directory"},
        {"start below the base", [&](std::vector<uint8_t>& b) { put32(b, tls, base - 4); },
         "Invalid TLS template"},
        {"end below the start", [&](std::vector<uint8_t>& b) { put32(b, tls + 4, get32(b, tls) - 1); },
         "Invalid TLS template"},
        {"data past the image",
         [&](std::vector<uint8_t>& b) { put32(b, tls + 4, base + good.image_size + 1); },
         "PE RVA outside pellix2.dll"},
        {"index variable outside", [&](std::vector<uint8_t>& b) { put32(b, tls + 8, base - 4); },
         "PE RVA outside pellix2.dll"},
        {"callback table outside",
         [&](std::vector<uint8_t>& b) { put32(b, tls + 12, base + good.image_size); },
         "TLS callback table outside module"},
        {"callback outside",
         [&](std::vector<uint8_t>& b) { put32(b, file_offset(good, get32(b, tls + 12) - base), 0x1000); },
         "PE RVA outside pellix2.dll"},
    };
    for (const Case& c : cases) {
        GuestImages guest;
        std::vector<uint8_t> bytes = good.bytes;
        c.change(bytes);
        // Mapping is outside fault_of and must succeed with the damaged directory; the TLS
        // directory is only examined when binding.
        guest.loader.map_image(bytes, {"pellix2.dll", base, sha256(bytes)});
        EXPECT_EQ(fault_of([&] { guest.loader.bind(); }), c.message) << c.label;
    }
}

// Records the calls Loader::initialize asks for; fails the call of one address when asked to.
struct InitRecorder {
    std::vector<InitCall> calls;
    // Zero stands for no failure, as no initialisation call in these tests goes to address 0.
    uint32_t failing = 0;
    InitCallback callback() {
        // The lambda holds a pointer to this recorder, so the recorder must stay in place while
        // the loader uses the callback. A call is recorded before its result is decided, which
        // makes a failing call the last entry.
        return [this](const InitCall& call) {
            calls.push_back(call);
            return call.address != failing;
        };
    }
    std::vector<std::pair<std::string, uint32_t>> order() const {
        std::vector<std::pair<std::string, uint32_t>> result;
        for (const InitCall& call : calls)
            result.emplace_back(call.module, call.address);
        return result;
    }
};

class InitializeTest : public BinderTest {
  protected:
    void map_fixture_installation() {
        map(fixture_executable_spec(), "dravel.exe", game::executable_base);
        map(fixture_skelda_spec(), "skelda.dll", game::skelda_base);
        map(fixture_pellix2_spec(), "pellix2.dll", game::pellix2_base);
        bind_with_catalog();
    }
    uint32_t initialize(InitRecorder& recorder) {
        // Created on first use because the templates are complete only after binding, and then
        // kept, so a second initialize in the same test runs on the same thread.
        if (!thread) thread = std::make_unique<Thread>(memory, 1, loader.tls_templates(), 0);
        return loader.initialize(*thread, recorder.callback());
    }
    // As a member of the derived class it is destroyed before the memory and the loader held by
    // the base.
    std::unique_ptr<Thread> thread;
};

TEST_F(InitializeTest, FixtureInstallationInitialisesInDependencyOrder) {
    map_fixture_installation();
    InitRecorder recorder;
    // The executable's entry point is returned to the caller and not run through the callback, so
    // it is missing from the recorded calls.
    EXPECT_EQ(initialize(recorder), game::crt_entry);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"skelda.dll", game::skelda_base + 0x1030},
        {"skelda.dll", game::skelda_base + 0x1040},
        {"skelda.dll", game::skelda_base + 0x1000},
        {"pellix2.dll", game::pellix2_base + 0x1020},
        {"pellix2.dll", game::pellix2_base + 0x1000},
        {"dravel.exe", game::executable_base + executable_tls_callback_rva},
    };
    EXPECT_EQ(recorder.order(), expected);
    // Within a module the TLS callbacks run before the entry point. The executable contributes a
    // TLS callback but no dll_entry call.
    const std::vector<InitKind> kinds = {InitKind::tls_callback, InitKind::tls_callback,
                                         InitKind::dll_entry,    InitKind::tls_callback,
                                         InitKind::dll_entry,    InitKind::tls_callback};
    ASSERT_EQ(recorder.calls.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        const InitCall& call = recorder.calls[i];
        EXPECT_EQ(call.kind, kinds[i]) << i;
        EXPECT_EQ(call.base, loader.module_handle(call.module)) << i;
        // Reason 1 is DLL_PROCESS_ATTACH, passed to TLS callbacks and DLL entry points alike.
        EXPECT_EQ(call.reason, 1u);
        EXPECT_EQ(call.reserved, 0u);
    }
    EXPECT_TRUE(loader.initialised());
    EXPECT_EQ(fault_of([&] { initialize(recorder); }), "Invalid loader initialization state");
}

TEST_F(InitializeTest, ImportedLibrariesComeFirstAndCyclesEndWhereTheyClose) {
    // first imports second and second imports first; first is mapped first, second runs first.
    map(library(library_base, "first.dll", {{"F", 1, 0x1010, ""}}, {by_names("second.dll", {"S"})}),
        "first.dll", library_base);
    map(library(second_library_base, "second.dll", {{"S", 1, 0x1010, ""}}, {by_names("first.dll", {"F"})}),
        "second.dll", second_library_base);
    // The executable leads to first, which leads to second; second's import of first meets a
    // library already being visited and is not followed again. So second finishes, and is
    // initialised, before first.
    map_executable({by_names("first.dll", {"F"})});
    loader.bind();
    InitRecorder recorder;
    EXPECT_EQ(initialize(recorder), game::executable_base + 0x1000);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"second.dll", second_library_base + 0x1000}, {"first.dll", library_base + 0x1000}};
    EXPECT_EQ(recorder.order(), expected);
}

TEST_F(InitializeTest, AFailedCallStopsInitialisation) {
    map_fixture_installation();
    InitRecorder recorder;
    recorder.failing = game::skelda_base + 0x1000;
    EXPECT_EQ(fault_of([&] { initialize(recorder); }), "DLL initialization failed: skelda.dll");
    // The two TLS callbacks of skelda come before its entry point, which is the third call;
    // nothing of pellix2 or the executable may follow.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls.back().address, recorder.failing);
}

TEST_F(InitializeTest, StateAndTargetFaults) {
    InitRecorder recorder;
    map(library(library_base, "skelda.dll"), "skelda.dll", library_base);
    EXPECT_EQ(fault_of([&] { initialize(recorder); }), "Invalid loader initialization state") << "not bound";
    loader.bind();
    // The thread exists because the refused initialize above has already created it; without that
    // call this would dereference a null pointer. Clearing the TEB's TLS pointer makes it look
    // like a thread whose TLS was never set up.
    memory.store32(thread->teb() + teb_tls_pointer, 0);
    EXPECT_EQ(fault_of([&] { initialize(recorder); }), "Thread TLS vector not installed");

    GuestImages no_executable;
    no_executable.map(library(library_base, "skelda.dll"), "skelda.dll", library_base);
    // Libraries alone can be bound; it is initialisation that needs an executable.
    no_executable.loader.bind();
    Thread other(no_executable.memory, 1, {}, 0);
    EXPECT_EQ(fault_of([&] { no_executable.loader.initialize(other, recorder.callback()); }),
              "No process executable mapped");

    // An entry point in the data section is refused before the callback sees it.
    GuestImages data_entry;
    PeImageSpec spec = library(library_base, "skelda.dll");
    // RVA 0x2000 is the data page, so the entry address is 0x10002000. The message reports
    // requested=4, execute, against actual=3, read and write.
    spec.entry_rva = 0x2000;
    data_entry.map(spec, "skelda.dll", library_base);
    data_entry.map_executable();
    data_entry.loader.bind();
    Thread third(data_entry.memory, 1, {}, 0);
    EXPECT_EQ(fault_of([&] { data_entry.loader.initialize(third, recorder.callback()); }),
              "Guest access to uncommitted or protected page address=10002000 length=1 requested=4 "
              "page=10002000 actual=3");
    // One recorder served all the attempts in this test, so an empty list shows that none of them
    // got as far as a call.
    EXPECT_TRUE(recorder.calls.empty());
}

// The fixture installation imports through every path: host DLLs by name and by ordinal, a data
// export, the libraries by name and by ordinal, and forwarders to a host DLL and to the other library.
TEST_F(BinderTest, FixtureInstallationBindsEveryPath) {
    map(fixture_executable_spec(), "dravel.exe", game::executable_base);
    map(fixture_skelda_spec(), "skelda.dll", game::skelda_base);
    map(fixture_pellix2_spec(), "pellix2.dll", game::pellix2_base);
    bind_with_catalog();
    const uint32_t heap_alloc = loader.resolve("kernel32.dll", "HeapAlloc");
    // What the imports of the libraries, and the executable's imports of them, are bound to.
    const std::map<std::pair<std::string, std::string>, uint32_t> guest = {
        {{"skelda.dll", "SkeldaInit"}, game::skelda_base + 0x1010},
        {{"skelda.dll", "#2"}, game::skelda_base + 0x1020},
        {{"skelda.dll", "#7"}, game::skelda_base + 0x1020},
        {{"skelda.dll", "SkeldaHeapAlloc"}, heap_alloc},
        {{"pellix2.dll", "Pellix2Init"}, game::pellix2_base + 0x1010},
        {{"pellix2.dll", "Pellix2Update"}, game::skelda_base + 0x1020},
    };
    for (const Module& module : loader.modules()) {
        for (const Import& import : module.imports) {
            const std::string label = module.name + ": " + import.dll + "!" + import.name;
            // The value the loader reports and the word in the guest's import slot must agree,
            // since translated code calls through the slot.
            EXPECT_EQ(word(module.base + import.slot_rva), import.value) << label;
            if (loader.find(import.dll)) {
                // at() throws for an import that the table above does not list, so a new import
                // between the fixture images has to be added there. Ordinals 2 and 7 share one
                // address, and Pellix2Update ends in skelda because it is a forwarder.
                EXPECT_EQ(import.value, guest.at({import.dll, import.name})) << label;
                continue;
            }
            // A host import: the token its catalog module lists, in that module's token half.
            const NativeModule* host = native(import.dll);
            ASSERT_NE(host, nullptr) << label;
            EXPECT_EQ(import.value, host->exports.at(import.name)) << label;
            if (import.dll == "msvcrt.dll" && import.name == "_adjust_fdiv") {
                EXPECT_EQ(import.value, host->handle + 0x7000) << label;
            } else {
                EXPECT_GE(import.value, host->handle + 0x8000) << label;
                EXPECT_LT(import.value, host->handle + 0x10000) << label;
            }
        }
    }
    // Each catalog module occupies its own 0x10000-byte block, so equal upper halves mean that the
    // token belongs to that module.
    EXPECT_EQ(heap_alloc >> 16, loader.module_handle("kernel32") >> 16)
        << "the forwarder's end is a host token";
}

// The host imports of the fixture executable come from one table, without repeats, and each row
// is bound to a token of the catalog.
TEST_F(BinderTest, FixtureHostImportTableIsWhatTheExecutableImports) {
    std::set<std::pair<std::string, std::string>> rows;
    for (const FixtureImport& row : fixture_host_imports()) {
        // Rows without a name are imports by ordinal and get the "#n" key under which the loader
        // records them. Together with the canonical DLL name this makes two spellings of the same
        // import count as a repeat.
        const std::string name = row.name.empty() ? ordinal_name(row.ordinal) : row.name;
        EXPECT_TRUE(rows.emplace(canonical(row.dll), name).second) << row.dll << "!" << name << " repeats";
    }
    map(fixture_executable_spec(), "dravel.exe", game::executable_base);
    map(fixture_skelda_spec(), "skelda.dll", game::skelda_base);
    map(fixture_pellix2_spec(), "pellix2.dll", game::pellix2_base);
    bind_with_catalog();
    std::set<std::pair<std::string, std::string>> host_imports;
    // find returns null for a DLL that is not a mapped image, which is what separates host imports
    // from those of skelda and pellix2.
    for (const Import& import : loader.modules()[0].imports)
        if (!loader.find(import.dll)) host_imports.emplace(import.dll, import.name);
    // Equality of the sets checks both directions: a row the executable does not import fails as
    // surely as an import without a row.
    EXPECT_EQ(host_imports, rows);
    for (const auto& [dll, name] : rows) {
        EXPECT_TRUE(loader.imported(dll, name)) << dll << "!" << name;
        EXPECT_EQ(loader.resolve(dll, name) >> 16, loader.module_handle(dll) >> 16) << dll << "!" << name;
    }
}

} // namespace
} // namespace dravel
