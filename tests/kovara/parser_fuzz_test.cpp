// Bad input for the string parser and the text decoders: random UTF-16 texts
// through every scanning and reading operation, and random bytes through the
// character-set detection, every decoder and ReadTextFile.  Each text sits
// right before an inaccessible page, so a read past its end faults; every
// loop must reach the end.  NOLVIX_FUZZ_ROUNDS asks for more rounds than
// the normal run's.
#include "common/kovara/ksys_string_parser.h"

#include "common/kovara/ksys_text_encoding.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovara/parser_test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

using KSystem::KString;
using KSystem::KStringParser;

namespace {

int Rounds(int nDefault)
{
    const char *psz = std::getenv("NOLVIX_FUZZ_ROUNDS");
    const int n = psz != nullptr ? std::atoi(psz) : 0;
    return n > 0 ? n : nDefault;
}

class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint32_t m_state;
};

// Units that the scanners treat specially, mixed with any unit at all.
wchar_t RandomUnit(Random &random)
{
    static const wchar_t kInteresting[] = L"\"'\\()[]{},;<>=+-.%0123456789eExXhHtToObB \t\r\n#*";
    switch (random.Below(4))
    {
    case 0:
        return (wchar_t)random.Below(0x10000);
    case 1:
        return (wchar_t)(0x20 + random.Below(0x60));
    default:
        return kInteresting[random.Below(sizeof(kInteresting) / sizeof(wchar_t) - 1)];
    }
}

TEST(ParserFuzz, RandomTextsThroughEveryOperation)
{
    Random random(0x5EED1234u);
    const int nRounds = Rounds(120);
    for (int round = 0; round < nRounds; ++round)
    {
        std::vector<wchar_t> units(random.Below(48));
        for (wchar_t &u : units)
            u = RandomUnit(random);
        ParserTestSupport::GuardedText text(units.data(), units.size());
        ASSERT_TRUE(text.IsValid());
        KStringParser parser;
        parser.AttachString(text.Units(), (int)text.Length());
        ParserTestSupport::RunEveryOperation(parser);
        if (HasFatalFailure())
            FAIL() << "round " << round;
    }
}

TEST(ParserFuzz, DeepNestingEnds)
{
    // A text of nothing but opening brackets and quotes needs no deep stack.
    std::vector<wchar_t> units(200000, L'(');
    for (size_t i = 0; i < units.size(); i += 7)
        units[i] = L'[';
    ParserTestSupport::GuardedText text(units.data(), units.size());
    ASSERT_TRUE(text.IsValid());
    KStringParser parser;
    parser.AttachString(text.Units(), (int)text.Length());
    KString expression;
    EXPECT_EQ(0, parser.GetExpression(expression, L";"));
    EXPECT_EQ(units.size(), expression.GetLength());
    EXPECT_TRUE(parser.IsIndexOverflow());
}

TEST(ParserFuzz, RandomBytesThroughDetectionAndDecoders)
{
    Random random(0xB17E5u);
    const int nRounds = Rounds(300);
    for (int round = 0; round < nRounds; ++round)
    {
        std::vector<uint8_t> bytes(random.Below(64));
        // Mostly high bytes and escapes, so that every candidate is tested.
        for (uint8_t &b : bytes)
        {
            const uint32_t r = random.Below(8);
            b = r == 0 ? 0x1B : r == 1 ? (uint8_t)"$B(J@"[random.Below(5)] : (uint8_t)random.Below(256);
        }
        ParserTestSupport::GuardedMemory memory(bytes.size());
        ASSERT_TRUE(memory.IsValid());
        if (!bytes.empty())
            std::memcpy(memory.Data(), bytes.data(), bytes.size());

        const int nDetected = KSystem::DetectCharset(memory.Data(), (int)bytes.size());
        ASSERT_GE(nDetected, -1);
        ASSERT_LE(nDetected, 4);
        for (int nCode = KSystem::charsetShiftJIS; nCode <= KSystem::charsetUTF16; ++nCode)
        {
            KString s;
            const int n = KSystem::DecodeText(s, nCode, memory.Data(), (int)bytes.size());
            // No decoder makes more units than bytes (UTF-8 gives at most
            // two units for four bytes).
            ASSERT_LE((size_t)n, bytes.size()) << "code " << nCode << " round " << round;
            ASSERT_EQ((uint32_t)n, s.GetLength());
        }
        for (int nEncoding = -1; nEncoding <= 4; ++nEncoding)
        {
            FileTestSupport::KByteSource source(bytes);
            KStringParser parser;
            ASSERT_EQ(0, parser.ReadTextFile(source, nEncoding));
            ASSERT_LE(parser.GetLength(), bytes.size());
        }
    }
}

} // namespace
