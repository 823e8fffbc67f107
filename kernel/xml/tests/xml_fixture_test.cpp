// The XML library and the registry as the game meets them: translated code of the fixture game module
// reads a settings file, walks it through the records' own fields, changes an attribute and writes
// the file back, and keeps a setting in the registry, all through the fixture executable's imports.
#include "fixtures/game_module/areas/xml.h"
#include "fixtures/test_support.h"
#include "kernel/registry/registry.h"
#include "kernel/testing/kernel_harness.h"
#include "kernel/xml/xml_api.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace fs = std::filesystem;
namespace module = fixture_module;

const std::string settings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!-- Dravel options -->\n"
                             "<options>\n"
                             "  <video width=\"640\" height=\"480\" fullscreen=\"1\"/>\n"
                             "  <sound volume=\"80\"/>\n"
                             "  <controls>\n"
                             "    <key action=\"run\" code=\"16\"/>\n"
                             "  </controls>\n"
                             "</options>\n";

// Indented output keeps the file's own white-space text and indents each element line besides.
const std::string written = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!-- Dravel options -->\n"
                            "<options>\n"
                            "    <video width=\"1024\" height=\"480\" fullscreen=\"1\"/>\n"
                            "\n"
                            "    <sound volume=\"80\"/>\n"
                            "\n"
                            "    <controls>\n"
                            "        <key action=\"run\" code=\"16\"/>\n"
                            "\n"
                            "  </controls>\n"
                            "\n"
                            "</options>\n";

class FixtureXml : public testing::Test {
  protected:
    FixtureXml()
        : xml(machine.control, machine.loader, machine.startup), registry(machine.control, machine.loader) {
        xml.bind();
        registry.bind();
        std::string executable = fixtures::read_file(machine.installation / "Dravel.exe");
        const DravelGameModule* loaded = load_game_module(
            FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(), executable.end())));
        register_generated(machine.control, *loaded);
        results = machine.scratch(12);
    }

    // A call of the translated function as its callers make it: stdcall, two arguments.
    uint32_t run(uint32_t function, uint32_t first, uint32_t second) {
        return uint32_t(
            machine.control
                .invoke(function, Signature::of(Convention::stdcall, ReturnChannel::eax, 2), {first, second})
                .value);
    }
    uint32_t result(uint32_t index) const { return machine.memory.load32(results + 4 * index); }

    kernel_test::KernelMachine machine;
    Xml xml;
    Registry registry;
    uint32_t results = 0;
};

TEST_F(FixtureXml, SettingsFileRoundTrip) {
    std::ofstream(machine.installation / "Options.xml", std::ios::binary) << settings;
    const uint32_t name = machine.put_string("Options.xml");
    EXPECT_EQ(run(module::xml_settings_round_trip, name, results), written.size());
    EXPECT_EQ(result(0), 3u) << "video, sound and controls";
    EXPECT_EQ(result(1), 640u);
    EXPECT_EQ(result(2), 1u) << "the indent cell starts at 1";
    EXPECT_EQ(fixtures::read_file(machine.profile / "Options.xml"), written);
    EXPECT_EQ(fixtures::read_file(machine.installation / "Options.xml"), settings)
        << "the installation stays as it was";
    EXPECT_TRUE(xml.documents.empty()) << "the game freed its document";
    EXPECT_TRUE(xml.nodes.empty());

    // The next run reads the profile's copy.
    EXPECT_NE(run(module::xml_settings_round_trip, name, results), 0xFFFFFFFFu);
    EXPECT_EQ(result(1), 1024u);
    EXPECT_EQ(run(module::xml_settings_round_trip, machine.put_string("Missing.xml"), results), 0xFFFFFFFFu);
}

TEST_F(FixtureXml, RegistrySetting) {
    EXPECT_EQ(run(module::xml_registry_settings, 1024, results), 1024u);
    EXPECT_EQ(result(0), registry_created_new_key);
    EXPECT_EQ(result(1), registry_file_not_found) << "a new key holds no value";
    EXPECT_EQ(result(2), 4u) << "REG_DWORD";
    EXPECT_EQ(run(module::xml_registry_settings, 800, results), 800u);
    EXPECT_EQ(result(0), registry_opened_existing_key);
    EXPECT_EQ(result(1), registry_success);
    EXPECT_TRUE(registry.handles.empty()) << "each key was closed";
    const Registry::Value& value = registry.keys.at("hkcu\\software\\dravel\\settings").at("width");
    EXPECT_EQ(value.data, (std::vector<uint8_t>{0x20, 0x03, 0, 0}));
}

} // namespace
} // namespace dravel
