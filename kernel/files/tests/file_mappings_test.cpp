/*
 * Drives the guest calls that map a file into memory and checks them by returned values and last
 * error, by the bytes in guest memory, and by the machine's own tables of handles, mappings and
 * views. A file handle gives a mapping and a mapping gives views, which hold their own bytes, so
 * both handles may be closed while views are in use. Requests answered with an error code are told
 * apart from those that stop with a fault message. The last test compares trace lines instead.
 */
#include "kernel/files/tests/files_test_support.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace dravel {
namespace {

using files_test::FilesMachine;
using files_test::write_text;
namespace fs = std::filesystem;

// The two calls read these numbers differently: 4 is a valid view access but faults as a page
// protection, and 2 is the other way round.
constexpr uint32_t readonly = 2, map_read = 4;

// 65536 bytes of 'a' and then "second part", so that views at a granular offset have a text to show.
const std::string mapped_text = std::string(65536, 'a') + "second part";

class FileMappings : public ::testing::Test {
  protected:
    // The file has to be written before it is opened, so that the handle refers to all 65536 + 11
    // = 65547 bytes.
    FileMappings() {
        write_text(machine.installation / "Data" / "mapped.bin", mapped_text);
        write_text(machine.installation / "Data" / "empty.bin", "");
        file = machine.open("Data\\mapped.bin", files::generic_read, 3);
    }

    std::string view_text(uint32_t address, uint32_t length) {
        std::string text(length, '\0');
        machine.memory.read(address, text.data(), length);
        return text;
    }

    FilesMachine machine;
    uint32_t file = 0;
};

TEST_F(FileMappings, AViewIsACopyOfTheFileInGuestMemory) {
    // A maximum size of 0, 0 takes the size of the file, and the mapping table then records 65547.
    uint32_t mapping = machine.kernel32("CreateFileMappingA", {file, 0, readonly, 0, 0, 0});
    ASSERT_NE(mapping, 0u);
    EXPECT_EQ(machine.startup.file_mappings.at(mapping), mapped_text.size());
    EXPECT_EQ(machine.kernel32("GetFileType", {mapping}), 0u) << "a mapping is a kernel object";

    // A count of 0 maps everything from the offset to the end of the mapping.
    uint32_t whole = machine.kernel32("MapViewOfFile", {mapping, map_read, 0, 0, 0});
    ASSERT_NE(whole, 0u);
    EXPECT_EQ(whole % 4096, 0u);
    EXPECT_EQ(view_text(whole, uint32_t(mapped_text.size())), mapped_text);
    uint32_t tail = machine.kernel32("MapViewOfFile", {mapping, map_read, 0, 65536, 6});
    EXPECT_EQ(view_text(tail, 6), "second");

    // Neither the file nor the handles reach the views once they are made.
    int descriptor = machine.startup.handles.at(mapping).descriptor;
    // The descriptor number is taken while the handle is open, and checked straight after the
    // close, before a later open could be given the same number.
    EXPECT_EQ(machine.kernel32("CloseHandle", {mapping}), 1u);
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the mapping's own descriptor is closed";
    EXPECT_EQ(machine.kernel32("CloseHandle", {file}), 1u);
    // The new text has the old length, so a view still tied to the file would read "zzzzzz" here.
    write_text(machine.installation / "Data" / "mapped.bin", std::string(mapped_text.size(), 'z'));
    EXPECT_EQ(view_text(tail, 6), "second");
    machine.memory.write(tail, "SECOND", 6);
    EXPECT_EQ(view_text(tail, 6), "SECOND") << "the guest may write into its view";

    // Only the base address releases a view: an address 16 bytes inside is refused, and so is the
    // base itself the second time.
    EXPECT_EQ(machine.kernel32("UnmapViewOfFile", {whole + 16}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_invalid_address);
    EXPECT_EQ(machine.kernel32("UnmapViewOfFile", {whole}), 1u);
    EXPECT_EQ(machine.kernel32("UnmapViewOfFile", {whole}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_invalid_address);
    EXPECT_EQ(machine.kernel32("UnmapViewOfFile", {tail}), 1u);
    EXPECT_TRUE(machine.startup.views.empty());
}

TEST_F(FileMappings, SizesOffsetsAndHandlesAreChecked) {
    const uint32_t size = uint32_t(mapped_text.size());
    uint32_t empty = machine.open("Data\\empty.bin", files::generic_read, 3);
    struct Creation {
        const char* label;
        uint32_t handle, high, low;
        bool made;
        uint32_t error;
    };
    // The size comes in two halves, so high 1 with low 0 asks for 4 GiB. One byte over the file,
    // 65548, is refused, while a size of 100 is accepted.
    const Creation creations[] = {
        {"an empty file", empty, 0, 0, false, error_not_enough_memory},
        {"larger than the file", file, 0, size + 1, false, error_not_enough_memory},
        {"beyond 4 GiB", file, 1, 0, false, error_not_enough_memory},
        {"no handle", 0xE0000100, 0, 0, false, error_invalid_handle},
        {"a part of the file", file, 0, 100, true, 0},
    };
    for (const Creation& c : creations) {
        SCOPED_TRACE(c.label);
        machine.set_last_error(0);
        uint32_t mapping = machine.kernel32("CreateFileMappingA", {c.handle, 0, readonly, c.high, c.low, 0});
        EXPECT_EQ(mapping != 0, c.made);
        EXPECT_EQ(machine.last_error(), c.error);
    }

    uint32_t mapping = machine.kernel32("CreateFileMappingA", {file, 0, readonly, 0, 0, 0});
    struct View {
        const char* label;
        uint32_t handle, high, low, count;
        bool made;
        uint32_t error;
    };
    // Offsets must be multiples of 65536, so 4096 fails, and 131072 is the next multiple past the
    // end at 65547. From 65536 on there are 11 bytes left: a count of 11 passes and 12 does not.
    const View views[] = {
        {"an offset off the granularity", mapping, 0, 4096, 0, false, error_invalid_parameter},
        {"an offset at the end", mapping, 0, 131072, 0, false, error_invalid_parameter},
        {"an offset beyond 4 GiB", mapping, 1, 0, 0, false, error_invalid_parameter},
        {"more than the mapping holds", mapping, 0, 65536, 12, false, error_invalid_parameter},
        {"exactly the rest", mapping, 0, 65536, 11, true, 0},
        {"a file handle", file, 0, 0, 0, false, error_invalid_handle},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.label);
        machine.set_last_error(0);
        uint32_t view = machine.kernel32("MapViewOfFile", {v.handle, map_read, v.high, v.low, v.count});
        EXPECT_EQ(view != 0, v.made);
        EXPECT_EQ(machine.last_error(), v.error);
    }
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("CreateFileMappingA", {file, 0, 4, 0, 0, 0});
    }),
              "unqualified file-mapping request")
        << "PAGE_READWRITE";
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("CreateFileMappingA", {file, machine.scratch(12), 2, 0, 0, 0});
    }),
              "unqualified file-mapping request");
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("CreateFileMappingA", {file, 0, 2, 0, 0, machine.put_string("n")});
    }),
              "unqualified file-mapping request");
    EXPECT_EQ(machine.fault([&] {
        machine.kernel32("MapViewOfFile", {mapping, 2, 0, 0, 0});
    }),
              "unqualified file-view access");
}

TEST_F(FileMappings, AFileThatShrankLeavesNoView) {
    uint32_t mapping = machine.kernel32("CreateFileMappingA", {file, 0, readonly, 0, 0, 0});
    // The mapping still records 65547 bytes when the file is cut to 100, so a full view cannot be
    // filled. Blocks are counted after this point so that only the attempted view can alter the
    // number.
    fs::resize_file(machine.installation / "Data" / "mapped.bin", 100);
    size_t blocks = machine.control.heap->page_blocks().size();
    EXPECT_EQ(machine.kernel32("MapViewOfFile", {mapping, map_read, 0, 0, 0}), 0u);
    EXPECT_EQ(machine.last_error(), files::error_handle_eof);
    EXPECT_TRUE(machine.startup.views.empty());
    EXPECT_EQ(machine.control.heap->page_blocks().size(), blocks) << "the block went back to the heap";
}

TEST(FileMappingTrace, TheTraceSinkSeesEveryViewAndItsRelease) {
    // Declared before the machine so that it outlives it, as the sink keeps a reference to it.
    std::vector<std::string> lines;
    FilesMachine machine([&](StartupEnvironment& environment) {
        environment.trace_sink = [&](const std::string& line) {
            if (!line.starts_with("QA_FILE_OPEN")) lines.push_back(line);
        };
    });
    write_text(machine.installation / "Data" / "mapped.bin", std::string(70000, 'm'));
    uint32_t file = machine.open("Data\\mapped.bin", files::generic_read, 3);
    uint32_t mapping = machine.kernel32("CreateFileMappingA", {file, 0, readonly, 0, 0, 0});
    uint32_t first = machine.kernel32("MapViewOfFile", {mapping, map_read, 0, 0, 0});
    uint32_t second = machine.kernel32("MapViewOfFile", {mapping, map_read, 0, 65536, 100});
    machine.kernel32("UnmapViewOfFile", {first});
    // live_view_bytes is a running total: 70000 after the first view, then 70100 when the second
    // adds its 100. Only the first view is unmapped, so there is one release line.
    const std::vector<std::string> expected = {
        "QA_MAP view=" + std::to_string(first) + " offset=0 length=70000 mapping=70000 live_view_bytes=70000",
        "QA_MAP view=" + std::to_string(second) +
            " offset=65536 length=100 mapping=70000 live_view_bytes=70100",
        "QA_UNMAP view=" + std::to_string(first),
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace dravel
