/*
 * Holds each SHA-256 engine this processor can run against known digests. The parameterised tests
 * repeat for every such engine: published vectors, comparison with the portable engine, then
 * messages fed in pieces. The plain tests cover engine choice and refusal, the hexadecimal text
 * and the reading of files. As the portable engine is the measure for the others, its own
 * correctness rests on the vectors and on sha256sum.
 */
#include "runtime/sha256/sha256.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;

// The engines are listed by hand, so one added to the enum is tested only once it is named here
// too. An engine the processor lacks gives no test instance, not a skipped one.
std::vector<Sha256Engine> available_engines() {
    std::vector<Sha256Engine> engines;
    for (Sha256Engine engine : {Sha256Engine::portable, Sha256Engine::x86_sha, Sha256Engine::arm_sha2})
        if (sha256_engine_available(engine)) engines.push_back(engine);
    return engines;
}

std::string engine_name(Sha256Engine engine) {
    switch (engine) {
    case Sha256Engine::portable:
        return "portable";
    case Sha256Engine::x86_sha:
        return "x86_sha";
    case Sha256Engine::arm_sha2:
        return "arm_sha2";
    }
    return "unknown";
}

std::string digest_of(Sha256Engine engine, const std::string& text) {
    return sha256_text(host_sha256_with(engine, text.data(), text.size()));
}

class Sha256EngineTest : public ::testing::TestWithParam<Sha256Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest, ::testing::ValuesIn(available_engines()),
                         [](const auto& info) { return engine_name(info.param); });

TEST_P(Sha256EngineTest, StandardTestVectors) {
    struct Case {
        const char* label;
        std::string message;
        const char* digest;
    };
    // Padding needs at least 9 bytes, a marker and an 8-byte length, and these lengths place it
    // differently. The empty message is padding alone; 56 + 9 = 65 spills into a second block; 112
    // + 9 = 121 fits in two; 1000000 = 15625 * 64 fills its last block, so the padding takes one
    // of its own.
    const std::vector<Case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pq"
         "rstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digest_of(GetParam(), c.message), c.digest) << c.label;
}

// Every length around the padding boundaries, and long random messages, give the portable digest.
TEST_P(Sha256EngineTest, AgreesWithPortableEngineAtEveryPaddingBoundary) {
    std::mt19937 random(1234);
    std::string message(70000, '\0');
    for (char& byte : message)
        byte = char(random());
    // A tail of 55 bytes is the longest whose padding fits its block (55 + 9 = 64), so the block
    // count steps up between 55 and 56, 119 and 120, 183 and 184, 247 and 248.
    for (size_t length = 0; length <= 300; ++length)
        ASSERT_EQ(digest_of(GetParam(), message.substr(0, length)),
                  digest_of(Sha256Engine::portable, message.substr(0, length)))
            << "length " << length;
    EXPECT_EQ(digest_of(GetParam(), message), digest_of(Sha256Engine::portable, message));
}

// A message given in pieces of any size has the digest of the whole.
TEST_P(Sha256EngineTest, PiecesGiveTheDigestOfTheWhole) {
    std::mt19937 random(77);
    std::vector<uint8_t> message(70001);
    for (uint8_t& byte : message)
        byte = uint8_t(random());
    const Sha256Digest whole = host_sha256_with(GetParam(), message.data(), message.size());
    // Pieces of 64 keep to the block borders, 1 and 3 build each block from many calls, and 65 or
    // 4103 = 64 * 64 + 7 move the border within the piece each time.
    for (size_t piece : {size_t(1), size_t(3), size_t(55), size_t(63), size_t(64), size_t(65), size_t(1000),
                         size_t(4103), message.size()}) {
        Sha256 hasher(GetParam());
        for (size_t at = 0; at < message.size(); at += piece)
            hasher.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(sha256_text(hasher.finish()), sha256_text(whole)) << "pieces of " << piece;
    }
    // finish gives the digest so far and leaves the hasher as it was.
    Sha256 hasher(GetParam());
    // 100 bytes are one whole block and 36 pending bytes, so padding left behind by the first
    // finish would spoil the second digest.
    hasher.update(message.data(), 100);
    EXPECT_EQ(hasher.finish(), host_sha256_with(GetParam(), message.data(), 100));
    hasher.update(message.data() + 100, message.size() - 100);
    EXPECT_EQ(hasher.finish(), whole);
}

TEST(Sha256, HostDigestUsesTheBestEngineAndTextIsLowerCaseHex) {
    EXPECT_TRUE(sha256_engine_available(sha256_best_engine()));
    EXPECT_EQ(sha256({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Digest digest{};
    // 0x0A needs its leading zero and a lower-case letter, 0xF0 its trailing zero; the 30 zero
    // bytes between them give 60 digits.
    digest[0] = 0x0A;
    digest[31] = 0xF0;
    EXPECT_EQ(sha256_text(digest), "0a" + std::string(60, '0') + "f0");
}

TEST(Sha256, UnavailableEngineIsRefused) {
    for (Sha256Engine engine : {Sha256Engine::x86_sha, Sha256Engine::arm_sha2})
        if (!sha256_engine_available(engine)) {
            EXPECT_THROW(host_sha256_with(engine, "", 0), std::invalid_argument);
            // Braces, because Sha256(engine) standing as a statement would declare a new variable
            // named engine instead of passing this one to the constructor.
            EXPECT_THROW(Sha256{engine}, std::invalid_argument);
        }
}

// coreutils' sha256sum is the reference for files of many sizes.
TEST(Sha256, MatchesCoreutilsOnGeneratedFiles) {
    const fixtures::TemporaryFolder temporary("dravel-sha256");
    const fs::path& folder = temporary.path();
    std::mt19937 random(99);
    std::map<std::string, std::vector<uint8_t>> files;
    // Around the pieces in which host_sha256_file reads, too.
    for (size_t length :
         {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4095, 4096, 65537, 262143, 262144, 262145, 3 << 20}) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes)
            byte = uint8_t(random());
        std::string name = "file" + std::to_string(length);
        // The stream is a temporary, closed at the end of this statement, so the whole file is
        // written before sha256sum reads it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        files[name] = std::move(bytes);
    }
    std::string command = "cd " + fixtures::shell_word(folder) + " && sha256sum";
    for (const auto& entry : files)
        command += " " + entry.first;
    const fixtures::CommandOutcome listed = fixtures::run_command(command);
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::map<std::string, std::string> reference;
    std::istringstream lines(listed.output);
    // A line holds 64 digits, two separator characters and, from position 66, the name. The cd in
    // the command keeps that name bare, so it matches the keys of files.
    for (std::string text; std::getline(lines, text);)
        if (text.size() > 66) reference[text.substr(66)] = text.substr(0, 64);
    // Stops here when lines are missing, since reference[name] below would quietly add an empty
    // digest for a name it lacks.
    ASSERT_EQ(reference.size(), files.size());
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(sha256(bytes), reference[name]) << name;
        const std::optional<Sha256Digest> from_file = host_sha256_file((folder / name).string());
        ASSERT_TRUE(from_file) << name;
        EXPECT_EQ(sha256_text(*from_file), reference[name]) << name;
        for (Sha256Engine engine : available_engines())
            EXPECT_EQ(sha256_text(host_sha256_with(engine, bytes.data(), bytes.size())), reference[name])
                << name << " " << engine_name(engine);
    }
}

// Only a regular file is hashed; a FIFO without a writer is refused at once, not waited on.
TEST(Sha256, FileDigestRefusesWhatIsNotARegularFile) {
    const fixtures::TemporaryFolder temporary("dravel-sha256-refused");
    const fs::path& folder = temporary.path();
    const fs::path fifo = folder / "fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directory(folder / "folder.exe");
    // The FIFO has no writer, so a plain blocking open would hang, and /dev/zero has no end to
    // read up to; the folder and the missing file must give none as well.
    for (const fs::path& path : {fifo, folder / "folder.exe", folder / "missing.exe", fs::path("/dev/zero")})
        EXPECT_FALSE(host_sha256_file(path.string())) << path;
}

} // namespace
} // namespace dravel
