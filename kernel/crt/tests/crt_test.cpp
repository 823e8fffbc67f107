// The C runtime helpers over the fixture installation: their binding, the x87 stack effect of the
// floating-point helpers and _ftol, free on the C runtime heap and memmove, called directly and from
// the fixture game module the way the game's translated code calls them.
#include "kernel/crt/crt.h"

#include "fixtures/fixture_areas.h"
#include "fixtures/installation.h"
#include "kernel/core/startup.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/x87/x87.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;
using kernel_test::KernelOptions;

// Sign set, exponent all ones, top two significand bits set: a quiet NaN, used below as an operand
// of _ftol.
constexpr extFloat80M indefinite{0xC000000000000000ull, 0xFFFF};

extFloat80M f80(double v) {
    return x87_from_double(v);
}
// Compares the encodings, not the numbers: +0 and -0 differ, and a NaN equals another with the
// same bits.
bool same(extFloat80M a, extFloat80M b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

// The fixture installation with Startup and Crt bound, and the x87 stack at hand.
class CrtMachine : public KernelMachine {
  public:
    // crt keeps pointers to the machine's parts, and bind registers callbacks that capture the
    // address of crt, so crt has to stay in place while the guest can still call it.
    CrtMachine() : crt(control, loader, startup) { crt.bind(); }

    X86& x() { return control.x86; }
    // Pushes as a load instruction does: TOP moves down first, then the register it now names is
    // filled. From TOP 0 the first value lands in physical register 7.
    void push(extFloat80M v) {
        X86& cpu = x();
        cpu.top = (cpu.top - 1) & 7;
        cpu.st[cpu.top].significand = v.significand;
        cpu.st[cpu.top].sign_exponent = v.sign_exponent;
        // Two tag bits belong to each physical register. For register 7 the mask is 3 << 14, which
        // turns a tag word of 0xFFFF into 0x3FFF.
        cpu.tag = uint16_t(cpu.tag & ~(3u << (2 * cpu.top))); // valid: the cases push normal values
    }
    // Reads the register that TOP names without looking at its tag, so a case that cares whether
    // the value is live has to check depth as well.
    extFloat80M st0() {
        const X87Register& r = x().st[x().top];
        return {r.significand, r.sign_exponent};
    }
    // Counts the registers whose tag is not 3 (empty). It goes by physical number, so the answer
    // does not depend on TOP.
    unsigned depth() {
        unsigned n = 0;
        for (unsigned p = 0; p < 8; ++p)
            n += ((x().tag >> (2 * p)) & 3) != 3;
        return n;
    }
    // Hands back 32 bits only. The upper half of an _ftol result has to be read from edx, and a
    // floating-point result from st0.
    uint32_t msvcrt(const std::string& name, const std::vector<uint32_t>& arguments = {}) {
        return call("msvcrt.dll", name, arguments);
    }

    Crt crt;
};

TEST(CrtBinding, EveryRowIsRegisteredUnderItsName) {
    CrtMachine machine;
    std::set<std::string> names;
    const char* expected[] = {"_CIfmod", "_CIpow", "_CIacos", "_ftol", "free", "memmove"};
    size_t i = 0;
    for (const CrtExport& row : crt_exports()) {
        const std::string name = std::string(row.dll) + "!" + row.name;
        EXPECT_TRUE(names.insert(name).second) << "twice in the table: " << name;
        // Stops the test before a seventh row could index past the end of expected.
        ASSERT_LT(i, 6u);
        EXPECT_STREQ(row.name, expected[i++]);
        // Resolves the token the same way bind does, so the name found is the one registered for
        // this import.
        const std::string* registered = machine.control.host_name(machine.loader.resolve(row.dll, row.name));
        ASSERT_NE(registered, nullptr) << name;
        EXPECT_EQ(*registered, name);
    }
    EXPECT_EQ(i, 6u);
    // Row 5 is memmove. Bit 0 of out_mask makes the destination written, bit 1 of in_mask makes
    // the source read, and the count is in neither mask, so it stays plain.
    const Signature move = Crt::signature(crt_exports()[5]);
    EXPECT_EQ(move.convention, Convention::cdecl);
    ASSERT_EQ(move.arguments.size(), 3u);
    EXPECT_EQ(move.arguments[0].kind, PointerKind::written);
    EXPECT_EQ(move.arguments[1].kind, PointerKind::read);
    EXPECT_EQ(move.arguments[2].kind, PointerKind::plain);
    EXPECT_EQ(Crt::signature(crt_exports()[0]).result, ReturnChannel::x87);
    EXPECT_EQ(Crt::signature(crt_exports()[3]).result, ReturnChannel::edx_eax);
    EXPECT_EQ(Crt::signature(crt_exports()[4]).result, ReturnChannel::none);
}

// The executable alone imports _CIacos (skelda.dll imports _CIpow as well).
TEST(CrtBinding, AHelperTheGameDoesNotImportStopsTheStart) {
    KernelOptions options;
    // Removes the entry from every imported DLL of the executable's specification, which leaves
    // the loader no _CIacos to resolve.
    options.executable = [](fixtures::PeImageSpec& spec) {
        for (fixtures::PeImportDll& dll : spec.imports)
            std::erase_if(dll.entries,
                          [](const fixtures::PeImportEntry& entry) { return entry.name == "_CIacos"; });
    };
    // A plain KernelMachine, because CrtMachine binds in its constructor and the fault would be
    // thrown before fault_of could catch it.
    KernelMachine machine(options);
    Crt crt(machine.control, machine.loader, machine.startup);
    EXPECT_EQ(test::fault_of([&] { crt.bind(); }), "Unregistered module export: msvcrt.dll!_CIacos");
}

TEST(CrtFloatingPoint, OperandsComeOffTheStackAndTheResultGoesOn) {
    struct Case {
        const char* label;
        const char* function;
        std::vector<double> stack; // pushed in order: the last is ST(0)
        double result;
    };
    // In the first case 2.0 is on top, so Crt::call pops it first as the divisor and then 7.5 as
    // the dividend: 7.5 - 3 * 2 = 1.5. Taking the operands in the other order would give 2.
    const Case cases[] = {
        {"fmod(7.5, 2)", "_CIfmod", {7.5, 2.0}, 1.5},
        {"pow(2, 10)", "_CIpow", {2.0, 10.0}, 1024.0},
        {"acos(1)", "_CIacos", {1.0}, 0.0},
        {"fmod(-7.5, 2) keeps the dividend's sign", "_CIfmod", {-7.5, 2.0}, -1.5},
        {"pow(0.5, -2)", "_CIpow", {0.5, -2.0}, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CrtMachine machine;
        machine.push(f80(42.0)); // below the operands, left alone
        for (double v : c.stack)
            machine.push(f80(v));
        // The precision field is 0, which selects single precision on an x87, and the low six bits
        // mask every exception.
        machine.x().cw = 0x007F; // neither the precision nor the rounding applies
        machine.msvcrt(c.function);
        EXPECT_TRUE(same(machine.st0(), f80(c.result)));
        // The 42 and the result. TOP goes from 0 to 7 for the 42, down for the operands, back to 7
        // as they are popped, and to 6 for the result.
        EXPECT_EQ(machine.depth(), 2u);
        // No exception flag is raised. TOP is 6 here, yet sw is 0, since the CPU state keeps TOP
        // in a field of its own.
        EXPECT_EQ(machine.x().sw, 0);
    }
}

// One guest CPU per host thread: each case builds its machine in turn.
TEST(CrtFloatingPoint, HostResultsPassThroughAndEmptyStacksUnderflow) {
    {
        CrtMachine machine;
        // 2 lies outside the domain of acos, so the host function returns a NaN, which is pushed
        // like any other result.
        machine.push(f80(2.0));
        machine.msvcrt("_CIacos");
        EXPECT_TRUE(std::isnan(x87_to_double(machine.st0())));
        EXPECT_EQ(machine.x().sw & 0x3F, 0) << "a NaN result is no exception";
    }
    {
        // An operand with more precision than a double enters rounded: 1 + 2^-60 is 1.
        CrtMachine machine;
        // The added bit is worth 2^-59, far below the last place of a double near 1, which is
        // 2^-52. Were it kept, the remainder of the division by 1 would not be zero.
        machine.push(extFloat80M{0x8000000000000010ull, 0x3FFF});
        machine.push(f80(1.0));
        machine.msvcrt("_CIfmod");
        EXPECT_TRUE(same(machine.st0(), f80(0.0)));
    }
    {
        // Both operands missing: each pop underflows, the indefinite goes in, the result is pushed.
        CrtMachine machine;
        // Bit 0 is clear, so the invalid-operation exception is unmasked. That is why the
        // underflow also sets ES and leaves a pending exception.
        machine.x().cw = 0x037E;
        machine.msvcrt("_CIpow");
        EXPECT_TRUE(std::isnan(x87_to_double(machine.st0())));
        EXPECT_EQ(machine.x().sw & 0x00FF, 0x00C1) << "IE, SF, ES";
        EXPECT_EQ(machine.x().pending, 0x01);
        // Popping an empty register still moves TOP, from 0 to 2 for the two operands; the push
        // then fills register 1, the only one in use.
        EXPECT_EQ(machine.depth(), 1u);
    }
}

TEST(CrtFtol, ConvertsTruncatingAndPops) {
    struct Case {
        const char* label;
        extFloat80M value;
        uint32_t eax, edx;
        uint16_t flags;
    };
    // -2.75 becomes -2, which is 0xFFFFFFFFFFFFFFFE across edx:eax, with the inexact flag 0x20. A
    // NaN or a value too large for 64 signed bits gives 0x8000000000000000 and the invalid flag
    // 0x01.
    const Case cases[] = {
        {"-2.75", f80(-2.75), 0xFFFFFFFE, 0xFFFFFFFF, 0x20},
        {"2^40 + 0.5", f80(1099511627776.5), 0, 0x100, 0x20},
        {"a NaN", indefinite, 0, 0x80000000, 0x01},
        {"2^63 is out of range", extFloat80M{0x8000000000000000ull, 0x403E}, 0, 0x80000000, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CrtMachine machine;
        machine.push(c.value);
        // The case 2^40 + 0.5 tells the modes apart: rounding up would leave 1 in eax, truncation
        // leaves 0. For -2.75 both give -2.
        machine.x().cw = 0x0B7F; // rounding up, which _ftol does not follow
        EXPECT_EQ(machine.msvcrt("_ftol"), c.eax);
        EXPECT_EQ(machine.x().edx, c.edx);
        EXPECT_EQ(machine.depth(), 0u);
        EXPECT_EQ(machine.x().sw & 0x3F, c.flags);
    }
    // With nothing pushed, top_of_stack reports the underflow and supplies the indefinite, which
    // converts like the NaN above. The pop then takes TOP from 0 to 1.
    CrtMachine empty;
    EXPECT_EQ(empty.msvcrt("_ftol"), 0u);
    EXPECT_EQ(empty.x().edx, 0x80000000u);
    EXPECT_EQ(empty.x().sw & 0x7F, 0x41) << "IE and SF";
    EXPECT_EQ(empty.x().top, 1u) << "popped all the same";
}

TEST(CrtMemory, FreeReleasesOnlyLiveRuntimeBlocks) {
    CrtMachine machine;
    // Freeing null is accepted, as in C.
    EXPECT_EQ(call_fault([&] { machine.msvcrt("free", {0}); }), "no fault");
    const uint32_t block = machine.msvcrt("malloc", {32});
    ASSERT_NE(block, 0u);
    EXPECT_EQ(call_fault([&] { machine.msvcrt("free", {block}); }), "no fault");
    // The block is no longer live, so Startup::release returns false and Crt::call turns that into
    // the fault.
    EXPECT_EQ(call_fault([&] { machine.msvcrt("free", {block}); }), "invalid CRT free");
    EXPECT_EQ(machine.last_error(), error_invalid_handle);

    const uint32_t heap = machine.kernel32("HeapCreate", {0, 0, 0});
    // A live block, but from a heap created through the Win32 calls; free looks only in the C
    // runtime heap.
    const uint32_t win32_block = machine.kernel32("HeapAlloc", {heap, 0, 16});
    EXPECT_EQ(call_fault([&] { machine.msvcrt("free", {win32_block}); }), "invalid CRT free");
    EXPECT_EQ(call_fault([&] { machine.msvcrt("free", {block + 4}); }), "invalid CRT free");
}

TEST(CrtMemory, MoveCopiesAsThroughATemporary) {
    CrtMachine machine;
    const uint32_t buffer = machine.scratch(64);
    uint8_t* host = machine.memory.host(buffer);
    for (int i = 0; i < 32; ++i)
        host[i] = uint8_t(i);
    // The ranges overlap, with the destination 4 bytes higher. A plain ascending byte copy would
    // read bytes it had already overwritten: host[8] would end as 0 instead of 4.
    EXPECT_EQ(machine.msvcrt("memmove", {buffer + 4, buffer, 16}), buffer + 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(host[4 + i], i) << "no smearing";
    // The first byte past the destination, which covers 4 to 19.
    EXPECT_EQ(host[20], 20);
    // Now downwards, over the result of the first move. Byte 0 comes from host[8], which holds 4
    // by now, and byte 15 from host[23], which was never changed.
    EXPECT_EQ(machine.msvcrt("memmove", {buffer, buffer + 8, 16}), buffer);
    EXPECT_EQ(host[0], 4);
    EXPECT_EQ(host[15], 23);
    // A block larger than a page, overlapping, across page boundaries.
    const uint32_t large = machine.scratch(3 * 4096);
    uint8_t* bytes = machine.memory.host(large);
    for (int i = 0; i < 3 * 4096; ++i)
        bytes[i] = uint8_t(i * 7);
    // 9000 bytes exceed the 1024-byte stack buffer in Crt::move, so this goes through the heap
    // buffer. The shift of 100 changes each byte of the pattern by 700 mod 256 = 188, so a byte
    // left unmoved would show.
    EXPECT_EQ(machine.msvcrt("memmove", {large + 100, large, 9000}), large + 100);
    for (int i = 0; i < 9000; ++i)
        ASSERT_EQ(bytes[100 + i], uint8_t(i * 7)) << i;
    // Nothing is touched for a count of 0, not even pointers that lead nowhere.
    EXPECT_EQ(machine.msvcrt("memmove", {0x12345678, 0x10, 0}), 0x12345678u);
}

TEST(CrtMemory, AnInaccessibleRangeStopsTheRunBeforeAnyByteIsWritten) {
    CrtMachine machine;
    const uint32_t buffer = machine.scratch(4096);
    std::memset(machine.memory.host(buffer), 0x33, 4096);
    // The source runs off the end of its block into pages nobody committed.
    const std::string unreadable = call_fault([&] {
        // 4000 + 200 is 4200, which is 104 bytes past the 4096 of the block. The source is checked
        // before the destination.
        machine.msvcrt("memmove", {buffer, buffer + 4000, 200});
    });
    EXPECT_NE(unreadable, "no fault");
    // Here the source is readable and the check of the destination for writing fails, before the
    // copy starts.
    const std::string unwritable = call_fault([&] { machine.msvcrt("memmove", {0x00200000, buffer, 16}); });
    EXPECT_NE(unwritable, "no fault");
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(machine.memory.host(buffer)[i], 0x33);
}

// The fixture game module's x87 area calls the helpers the way the game's compiler emits the calls.
class CrtFromTranslatedCode : public ::testing::Test {
  protected:
    // The host helpers are bound already when machine is constructed; this adds the module's
    // translated functions to the same control, so their calls can reach those helpers.
    CrtFromTranslatedCode() {
        const DravelGameModule* module = load_game_module(FIXTURE_MODULE, "");
        register_generated(machine.control, *module);
        data = machine.scratch(4096);
    }
    void put(uint32_t address, double v) { std::memcpy(machine.memory.host(address), &v, 8); }
    double get(uint32_t address) {
        double v;
        std::memcpy(&v, machine.memory.host(address), 8);
        return v;
    }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, machine.memory.host(address), 4);
        return v;
    }
    // Enters the translated routine at the given offset in the x87 area. The channel must match
    // what that routine leaves behind, since it decides where the result is collected.
    Result run(uint32_t offset, const std::vector<uint64_t>& arguments, ReturnChannel channel) {
        const Signature signature = Signature::of(Convention::cdecl, channel, arguments.size());
        return machine.control.invoke(area + offset, signature, arguments);
    }

    static constexpr uint32_t area = fixtures::fixture_area(fixtures::FixtureArea::x87);
    CrtMachine machine;
    uint32_t data = 0;
};

TEST_F(CrtFromTranslatedCode, PowAndFmodLeaveTheStackAsTheyFoundIt) {
    struct Case {
        const char* label;
        uint32_t offset;
        double x, y, result;
    };
    const Case cases[] = {
        {"pow(2, 10)", 0x00, 2.0, 10.0, 1024.0},
        {"pow(9, 0.5)", 0x00, 9.0, 0.5, 3.0},
        {"fmod(7.5, 2)", 0x40, 7.5, 2.0, 1.5},
        {"fmod(10, 3)", 0x40, 10.0, 3.0, 1.0},
    };
    // All cases share one machine, so a register left on the stack by one would also disturb the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        put(data, c.x);
        put(data + 8, c.y);
        // The routine stores its 8-byte result here and the x87 environment right behind it, with
        // the status word 4 bytes and the tag word 8 bytes into that environment.
        const uint32_t out = data + 64;
        run(c.offset, {data, data + 8, out}, ReturnChannel::none);
        EXPECT_EQ(get(out), c.result);
        // The environment stored after the result: TOP where it started, every register empty.
        EXPECT_EQ((word(out + 8 + 4) >> 11) & 7, 0u);
        // Eight tags of 3, two bits each, make 0xFFFF.
        EXPECT_EQ(word(out + 8 + 8) & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(word(out + 8 + 4) & 0x3F, 0u);
    }
}

TEST_F(CrtFromTranslatedCode, FtolReturnsInEdxEaxAndPops) {
    put(data, -2.75);
    const Result result = run(0x80, {data}, ReturnChannel::edx_eax);
    EXPECT_EQ(result.value, 0xFFFFFFFFFFFFFFFEull);
    // The environment follows the 8-byte operand here, so its status word is at data + 12 and its
    // tag word at data + 16.
    EXPECT_EQ((word(data + 8 + 4) >> 11) & 7, 0u);
    EXPECT_EQ(word(data + 8 + 8) & 0xFFFF, 0xFFFFu);
    // 6e9 does not fit in 32 bits: edx has to carry 1 and eax the remaining 1705032704.
    put(data, 6e9);
    EXPECT_EQ(run(0x80, {data}, ReturnChannel::edx_eax).value, 6000000000ull);
}

TEST_F(CrtFromTranslatedCode, MemmoveThroughTheCdeclCall) {
    uint8_t* host = machine.memory.host(data);
    for (int i = 0; i < 16; ++i)
        host[i] = uint8_t(0xA0 + i);
    // Source and destination share 12 bytes, and the destination address comes back in eax.
    const Result result = run(0xC0, {data + 4, data, 16}, ReturnChannel::eax);
    EXPECT_EQ(result.value, data + 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(host[4 + i], 0xA0 + i);
}

} // namespace
} // namespace dravel
