// The registry as the game meets it, one run from its empty start: each row is a call and what the
// game sees of it (the code and everything written through its pointers).
#include "kernel/registry/registry.h"
#include "kernel/testing/kernel_harness.h"

#include "fixtures/installation.h"
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;

// What a call left in a word it may write: untouched words keep this value.
constexpr uint32_t untouched = 0xCCCCCCCC;

// Eight upper-case digits with leading zeros, so 0xE8000001 reads "E8000001" as the expected
// strings spell it. Eight digits and the terminator fit well within the 16 bytes.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Turns each registry call into one line of text: the return code first, then only those output
// words the call changed. The helpers fill the cells with a marker before the call and compare
// afterwards, so a write that should not happen shows up as extra text. The registry is built from
// parts of the machine, so machine must stay declared before it. GoogleTest makes a new fixture
// for each test, and handle numbers therefore start again at E8000001.
class RegistryRun : public testing::Test {
  protected:
    RegistryRun() : registry(machine.control, machine.loader) {
        registry.bind();
        // The cells are guest memory, allocated once and shared by the helpers, so a helper has to
        // reset a cell before it can trust what it reads there.
        for (uint32_t* cell : {&handle_cell, &disposition_cell, &type_cell, &size_cell})
            *cell = machine.scratch(4);
        // The data cell's 64 bytes are the upper bound for the capacity given to query, which
        // fills and scans exactly that much.
        data_cell = machine.scratch(64);
    }

    // Goes by DLL and export name rather than through Registry::call, so a step depends on what
    // bind registered as well as on the handler.
    uint32_t call(const std::string& name, const std::vector<uint32_t>& arguments) {
        return machine.call(registry_dll, name, arguments);
    }
    uint32_t word(uint32_t address) const { return machine.memory.load32(address); }
    void poke(uint32_t address, uint32_t value) { machine.memory.store32(address, value); }
    // A null text becomes address 0 while "" becomes a real address holding an empty string. The
    // steps need both, for null and empty subkeys and value names.
    uint32_t string(const char* text) { return text ? machine.put_string(text) : 0; }
    // Reads the handle cell as the call left it, so the caller must have put the marker there
    // first; otherwise the handle of an earlier step would be reported. A failed open then reads
    // just "2".
    std::string handle_after(uint32_t code) {
        const uint32_t handle = word(handle_cell);
        return std::to_string(code) + (handle == untouched ? "" : " handle=" + hex(handle));
    }

    std::string open(uint32_t key, const char* subkey) {
        poke(handle_cell, untouched);
        return handle_after(call("RegOpenKeyA", {key, string(subkey), handle_cell}));
    }
    std::string open_ex(uint32_t key, const char* subkey) {
        poke(handle_cell, untouched);
        return handle_after(call("RegOpenKeyExA", {key, string(subkey), 0, 0xF003F, handle_cell}));
    }
    // The subkey is a std::string because the steps pass names of 4097 and 4098 bytes. The seventh
    // argument, the security attributes, stays 0 here; a step below passes a non-null one by
    // itself.
    std::string create(uint32_t key, const std::string& subkey) {
        poke(handle_cell, untouched);
        poke(disposition_cell, untouched);
        const uint32_t code = call("RegCreateKeyExA", {key, machine.put_string(subkey), 0, 0, 0, 0xF003F, 0,
                                                       handle_cell, disposition_cell});
        const uint32_t disposition = word(disposition_cell);
        return handle_after(code) +
               (disposition == untouched ? "" : " disposition=" + std::to_string(disposition));
    }
    std::string set(uint32_t key, const char* name, uint32_t type, const std::string& bytes) {
        // One byte more than the value, so that a value of no bytes still has an address of its
        // own. The size passed is that of the bytes alone: "C:\\" is stored as 3 bytes, without a
        // terminator.
        const uint32_t data = machine.scratch(uint32_t(bytes.size()) + 1);
        machine.memory.write(data, bytes.data(), bytes.size());
        return std::to_string(
            call("RegSetValueExA", {key, string(name), 0, type, data, uint32_t(bytes.size())}));
    }
    // Asks with the pointers given (a capacity of -1 passes no size pointer) and reports every word
    // the call wrote.
    std::string query(uint32_t key, const char* name, bool type, bool data, int64_t capacity) {
        poke(type_cell, untouched);
        // The size word goes in as the capacity and comes out as the value's size. With no size
        // pointer the cell is only marked.
        poke(size_cell, capacity < 0 ? untouched : uint32_t(capacity));
        for (uint32_t at = 0; at < 64; at += 4)
            poke(data_cell + at, untouched);
        // Each output pointer can be left out separately, which is how the steps reach the
        // size-only, type-only and buffer-without-size cases.
        const uint32_t code = call("RegQueryValueExA", {key, string(name), 0, type ? type_cell : 0,
                                                        data ? data_cell : 0, capacity < 0 ? 0 : size_cell});
        std::string result = std::to_string(code);
        if (word(type_cell) != untouched) result += " type=" + std::to_string(word(type_cell));
        // A size equal to the capacity cannot be told from an untouched word and is left out: ten
        // bytes read into a buffer of 10 give "0 data=0123456789", while a capacity of 4 gives
        // "size=10".
        if (capacity >= 0 && word(size_cell) != uint32_t(capacity))
            result += " size=" + std::to_string(word(size_cell));
        std::string bytes;
        for (uint32_t at = 0; at < 64; ++at) {
            uint8_t byte;
            machine.memory.read(data_cell + at, &byte, 1);
            // The first byte still holding the fill pattern ends the data, so a test value must
            // not contain 0xCC. Zero bytes are kept, which is why the four-byte value is expected
            // as "*" and three nulls.
            if (byte == 0xCC) break;
            bytes += char(byte);
        }
        if (!bytes.empty()) result += " data=" + bytes;
        return result;
    }
    std::string close(uint32_t key) { return std::to_string(call("RegCloseKey", {key})); }

    kernel_test::KernelMachine machine;
    Registry registry;
    uint32_t handle_cell = 0, disposition_cell = 0, type_cell = 0, size_cell = 0, data_cell = 0;
};

// Checks the export table against three things: its own names, the host functions that bind
// registered, and the imports of the fixture executable.
TEST_F(RegistryRun, BindingRegistersEveryFunctionUnderItsName) {
    std::set<std::string> names;
    for (const RegistryExport& row : registry_exports) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
        // The token from the loader is the key of the host function in the control's shared table;
        // at() throws if nothing was registered under it.
        const uint32_t token = machine.loader.resolve(registry_dll, row.name);
        const Control::Host& host = machine.control.shared().hosts.at(token);
        EXPECT_EQ(host.name, std::string("advapi32.dll!") + row.name);
        EXPECT_EQ(host.signature.convention, Convention::stdcall);
        EXPECT_EQ(host.signature.arguments.size(), row.argument_count);
    }
    // The sets are compared whole, so an import without a table row fails just as a row without an
    // import does. DLL names are lowered first because registry_dll is in lower case.
    std::set<std::string> imported;
    for (const fixtures::FixtureImport& row : fixtures::fixture_host_imports())
        if (ascii_lowercase(row.dll) == registry_dll) imported.insert(row.name);
    EXPECT_EQ(imported, names);
}

// One long run in which the steps build on each other. Each successful open or create takes the
// next handle number, so adding, removing or moving such a step shifts the numbers expected after
// it. Keys, values and closed handles also carry over to later steps.
TEST_F(RegistryRun, EdgeCasesInOrder) {
    const uint32_t hkcr = hkey_classes_root, hkcu = hkey_current_user, hklm = hkey_local_machine;
    // An arbitrary mark, looked at again after the last step: the registry reports failure through
    // its return codes alone.
    machine.set_last_error(1234);
    // Exactly registry_string_limit bytes, the longest name accepted; a later step adds one more
    // to go past it.
    const std::string name_4097(4097, 'k');
    // The call is held as a function so that it runs when the loop reaches it, not while the table
    // is being built.
    struct Step {
        const char* label;
        std::function<std::string()> run;
        std::string seen;
    };
    const std::vector<Step> steps = {
        {"a fresh run has no subkeys", [&] { return open(hkcu, "Software\\Dravel"); }, "2"},
        {"nor through the extended open", [&] { return open_ex(hklm, "Software"); }, "2"},
        {"creating two levels at once", [&] { return create(hkcu, "Software\\Dravel"); },
         "0 handle=E8000001 disposition=1"},
        {"creating it again opens it", [&] { return create(hkcu, "Software\\Dravel"); },
         "0 handle=E8000002 disposition=2"},
        {"names ignore case and take '/' for '\\'", [&] { return open(hkcu, "SOFTWARE/DRAVEL"); },
         "0 handle=E8000003"},
        {"the first level was never made", [&] { return open_ex(hkcu, "Software"); }, "2"},
        {"doubled separators are another name", [&] { return open(hkcu, "Software\\\\Dravel"); }, "2"},
        {"so is a trailing one", [&] { return open(hkcu, "Software\\Dravel\\"); }, "2"},
        {"another root is another tree", [&] { return open(hklm, "Software\\Dravel"); }, "2"},
        {"an empty subkey of an open key opens it anew", [&] { return open(0xE8000001, ""); },
         "0 handle=E8000004"},
        {"a subkey of an open key", [&] { return create(0xE8000001, "Video"); },
         "0 handle=E8000005 disposition=1"},
        {"which is the full path from the root", [&] { return open(hkcu, "software\\dravel\\video"); },
         "0 handle=E8000006"},
        {"a handle never given out", [&] { return open(0xE8000099, "x"); }, "6"},
        {"a predefined key the registry does not serve", [&] { return open(0x80000005, ""); }, "6"},
        {"a root with a null subkey", [&] { return open(hklm, nullptr); }, "0 handle=E8000007"},
        {"a root with an empty subkey", [&] { return open_ex(hklm, ""); }, "0 handle=E8000008"},
        {"a root holds no value before one is set through it",
         [&] { return query(0xE8000007, "Path", true, true, 64); }, "2"},
        {"set through a root's handle", [&] { return set(0xE8000007, "Path", 1, "C:\\"); }, "0"},
        {"and found through another handle on it", [&] { return query(0xE8000008, "path", true, true, 64); },
         "0 type=1 size=3 data=C:\\"},
        {"a query on the root itself", [&] { return query(hklm, "Path", true, true, 64); }, "6"},
        {"a set on the root itself", [&] { return set(hklm, "Path", 1, "x"); }, "6"},
        {"a value under a mixed-case name",
         [&] { return set(0xE8000001, "MixedCase", 4, std::string("\x2A\0\0\0", 4)); }, "0"},
        {"is found in upper case", [&] { return query(0xE8000002, "MIXEDCASE", true, true, 64); },
         std::string("0 type=4 size=4 data=*") + std::string(3, '\0')},
        {"a missing value", [&] { return query(0xE8000001, "Other", true, true, 64); }, "2"},
        {"the null name is the default value", [&] { return set(0xE8000001, nullptr, 1, "default"); }, "0"},
        {"and so is the empty name", [&] { return query(0xE8000001, "", false, true, 64); },
         "0 size=7 data=default"},
        {"a ten-byte value", [&] { return set(0xE8000001, "Ten", 3, "0123456789"); }, "0"},
        {"into a four-byte buffer", [&] { return query(0xE8000001, "Ten", true, true, 4); },
         "234 type=3 size=10"},
        {"a buffer of the very size", [&] { return query(0xE8000001, "Ten", false, true, 10); },
         "0 data=0123456789"},
        {"only the size asked for", [&] { return query(0xE8000001, "Ten", false, false, 0); }, "0 size=10"},
        {"a buffer without its size", [&] { return query(0xE8000001, "Ten", true, true, -1); }, "87"},
        {"neither buffer nor size", [&] { return query(0xE8000001, "Ten", true, false, -1); }, "0 type=3"},
        {"a value of no bytes", [&] { return set(0xE8000001, "Empty", 7, ""); }, "0"},
        {"is there with size 0", [&] { return query(0xE8000001, "Empty", true, true, 64); },
         "0 type=7 size=0"},
        {"a value set again is replaced", [&] { return set(0xE8000001, "ten", 1, "new"); }, "0"},
        {"with its new type and bytes", [&] { return query(0xE8000001, "Ten", true, true, 64); },
         "0 type=1 size=3 data=new"},
        {"closing a root", [&] { return close(hkcr); }, "0"},
        {"closing an open handle", [&] { return close(0xE8000002); }, "0"},
        {"closing it twice", [&] { return close(0xE8000002); }, "6"},
        {"closing a number never given out", [&] { return close(0); }, "6"},
        {"a closed handle reads nothing", [&] { return query(0xE8000002, "MixedCase", true, true, 64); },
         "6"},
        {"a closed handle sets nothing", [&] { return set(0xE8000002, "x", 1, "y"); }, "6"},
        {"numbers are never reused", [&] { return create(hkcu, "Software\\Dravel"); },
         "0 handle=E8000009 disposition=2"},
        {"a key name of 4097 bytes", [&] { return create(hkcu, name_4097); },
         "0 handle=E800000A disposition=1"},
        {"one of 4098 bytes", [&] { return call_fault([&] { create(hkcu, name_4097 + "k"); }); },
         "unterminated registry string"},
        {"security attributes",
         [&] {
             // The seventh argument is non-null here, and the call must fault rather than return a
             // code. Neither this nor the overlong name uses up a handle: the last good one was
             // E800000A and the next is E800000B.
             return call_fault([&] {
                 call("RegCreateKeyExA",
                      {hkcu, string("x"), 0, 0, 0, 0, machine.scratch(12), handle_cell, disposition_cell});
             });
         },
         "unqualified registry security attributes"},
        {"no disposition pointer",
         [&] {
             // Calls the function directly because create always passes a disposition pointer. The
             // handle cell is not marked first, but a leftover could not pass, as E800000B has not
             // been given out before.
             const uint32_t code =
                 call("RegCreateKeyExA", {hkcu, string("Solo"), 0, 0, 0, 0, 0, handle_cell, 0});
             return std::to_string(code) + " handle=" + hex(word(handle_cell));
         },
         "0 handle=E800000B"},
    };
    // EXPECT_EQ lets the run go on after a mismatch. Since later steps rely on earlier ones, the
    // first failure reported is the one to look at.
    for (const Step& step : steps)
        EXPECT_EQ(step.run(), step.seen) << step.label;
    EXPECT_EQ(machine.last_error(), 1234u) << "the registry never sets the last error";
    // The three subkeys are Software\\Dravel, its Video and Solo. The current-user root is not
    // counted although keys were created under it, so making a subkey adds no entry for its root.
    EXPECT_EQ(registry.keys.size(), 5u) << "three subkeys made, the long one and the root that took a value";
    // Key paths are stored in lower case, beginning with a short name for the root and joined by
    // backslashes, whatever the spelling the game used.
    EXPECT_TRUE(registry.keys.count("hklm"));
    EXPECT_TRUE(registry.keys.count("hkcu\\software\\dravel\\video"));
}

} // namespace
} // namespace dravel
