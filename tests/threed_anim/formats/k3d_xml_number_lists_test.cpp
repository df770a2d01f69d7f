// The XML model file's number-list texts: the real form's table, seeded
// floats written and read back to the same bits, the index and colour
// layouts, the readers' stops and the matrix text.
#include "threed/formats/k3d_xml_number_lists.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A KString with no buffer becomes an empty wstring, because building a std::wstring from a null
// pointer is undefined.
std::wstring Text(const KSystem::KString &text)
{
    return text.GetBuffer() != nullptr ? std::wstring(text.GetBuffer()) : std::wstring();
}

TEST(XMLNumberLists, RealsInTheirOwnForm)
{
    // The exponent is left out when it is zero, as in 1.00000000. A newline takes the place of the
    // space after each nPerLine values, even at the very end when the last line is full: three
    // values at 3 per line end in a newline, five at 2 per line do not. With nPerLine 0 the text
    // stays on one line.
    struct Case
    {
        std::vector<float> values;
        uint32_t nPerLine;
        const wchar_t *pwszText;
    } cases[] = {
        {{0.0f, 12.5f, -0.375f}, 3, L"0.00000000 1.25000000e+1 -3.75000000e-1\n"},
        {{1.5f, -0.25f, 150.0f}, 3, L"1.50000000 -2.50000000e-1 1.50000000e+2\n"},
        {{1, 2, 3, 4, 5}, 2, L"1.00000000 2.00000000\n3.00000000 4.00000000\n5.00000000"},
        // 0.1f is 0.100000001490116...
        {{1.0f, 10.0f, 0.1f, 99.5f}, 0, L"1.00000000 1.00000000e+1 1.00000001e-1 9.95000000e+1"},
        {{}, 4, L""},
    };
    for (const Case &c : cases)
    {
        KSystem::KString text;
        FormatFloatList(text, c.values.data(), (uint32_t)c.values.size(), c.nPerLine);
        EXPECT_EQ(Text(text), c.pwszText);
        // The filler 7 appears in none of the cases, so an element the reader skipped fails the
        // comparison.
        std::vector<float> back(c.values.size(), 7.0f);
        EXPECT_EQ(ReadFloatList(text.GetBuffer(), back.data(), (uint32_t)back.size()), c.values.size());
        EXPECT_EQ(back, c.values);
    }
}

TEST(XMLNumberLists, SeededFloatsReadBackToTheirBits)
{
    // The fixed seed gives the same sequence on each run, so a failing index can be reproduced.
    std::mt19937 random(198);
    std::vector<float> values;
    while (values.size() < 20000)
    {
        const uint32_t bits = random();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        // Random bits also form infinities and NaNs, which are dropped here; negative and denormal
        // values stay in.
        if (std::isfinite(f))
            values.push_back(f);
    }
    // The edges of the range: the smallest denormal in both signs, the largest finite float, the
    // smallest normal one, and the floats just below 10 and 1, where the decimal exponent changes.
    values.insert(values.end(), {1e-45f, -1e-45f, 3.4028235e38f, 1.17549435e-38f, 9.99999905f, 0.999999940f});
    KSystem::KString text;
    FormatFloatList(text, values.data(), (uint32_t)values.size(), 16);
    std::vector<float> back(values.size());
    ASSERT_EQ(ReadFloatList(text.GetBuffer(), back.data(), (uint32_t)back.size()), values.size());
    for (size_t i = 0; i < values.size(); ++i)
    {
        // Bits are compared because == would accept 0.0 for -0.0.
        uint32_t a, b;
        std::memcpy(&a, &values[i], 4), std::memcpy(&b, &back[i], 4);
        ASSERT_EQ(a, b) << i << " " << values[i];
    }
}

TEST(XMLNumberLists, IndexAndColourLayouts)
{
    const uint32_t indices[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 4294967295u};
    KSystem::KString text;
    FormatIndexList(text, indices, 10);
    // Nine indices fill a line. The last value keeps its trailing space, which the reader must not
    // count as another value.
    EXPECT_EQ(Text(text), L"0 1 2 3 4 5 6 7 8\n4294967295 ");
    uint32_t back[10] = {};
    EXPECT_EQ(ReadIntegerList(text.GetBuffer(), back, 10), 10u);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 10), std::vector<uint32_t>(indices, indices + 10));

    const Color3D colours[5] = {Color3D(0xABC, 0xFF00FF00u), Color3D(0, 1), Color3D(0x123456, 0x1234567),
                                Color3D(0xFFFFFFFFu, 0), Color3D(7, 8)};
    FormatColorList(text, colours, 5);
    // Four colours fill a line, each as two hexadecimal words padded to at least six digits; wider
    // words such as 1234567 are written in full. The index list formatted earlier into the same
    // string is gone.
    EXPECT_EQ(Text(text), L"000ABC FF00FF00 000000 000001 123456 1234567 FFFFFFFF 000000\n000007 000008 ");
    uint32_t words[10] = {};
    EXPECT_EQ(ReadHexList(text.GetBuffer(), words, 10), 10u);
    EXPECT_EQ(words[1], 0xFF00FF00u);
    // Each colour takes two words, so word 5 is the second word of colours[2].
    EXPECT_EQ(words[5], 0x1234567u);
}

TEST(XMLNumberLists, ReadersStopAtTheFirstTextThatIsNoValue)
{
    struct Case
    {
        const wchar_t *pwszText;
        int nKind; // 0 reals, 1 integers, 2 hexadecimal
        uint32_t nRead;
        // Expected contents of both slots after the read; an unread slot keeps its filler, 7 or,
        // for reals, 0x40E00000, the bits of 7.0f.
        std::vector<uint32_t> bits;
    } cases[] = {
        // Commas yield only the first value; what is not read stays.
        {L"1.5, 2.5", 0, 1, {0x3FC00000u, 0x40E00000u}},
        {L" \t\n-2e1\u00A0\uFEFF3", 0, 2, {0xC1A00000u, 0x40400000u}},
        {L"1 x 3", 1, 1, {1, 7}},
        {L"4294967297 -1", 1, 2, {1, 0xFFFFFFFFu}},
        {L"ff 1A g", 2, 2, {0xFF, 0x1A}},
        {L"0x10 1", 2, 1, {0, 7}},
        {L"", 0, 0, {0x40E00000u, 0x40E00000u}},
    };
    // Integers wrap modulo 2^32: 4294967297 reads as 1 and -1 as 0xFFFFFFFF. The hexadecimal
    // reader takes no 0x prefix, so "0x10 1" yields 0 and stops at the x.
    for (const Case &c : cases)
    {
        if (c.nKind == 0)
        {
            float values[2] = {7, 7};
            EXPECT_EQ(ReadFloatList(c.pwszText, values, 2), c.nRead) << Text(KSystem::KString(c.pwszText)).size();
            for (int i = 0; i < 2; ++i)
            {
                uint32_t u;
                std::memcpy(&u, &values[i], 4);
                EXPECT_EQ(u, c.bits[i]) << i;
            }
            continue;
        }
        uint32_t values[2] = {7, 7};
        EXPECT_EQ(c.nKind == 1 ? ReadIntegerList(c.pwszText, values, 2) : ReadHexList(c.pwszText, values, 2), c.nRead);
        EXPECT_EQ(std::vector<uint32_t>(values, values + 2), c.bits);
    }
}

TEST(XMLNumberLists, MatrixText)
{
    std::vector<float> sixteen(16);
    // The values run from -3 to 4.5 without repeats, so a swapped row and column would show:
    // element 6, which is 0, belongs at m[1][2].
    for (int i = 0; i < 16; ++i)
        sixteen[i] = 0.5f * (float)i - 3;
    KSystem::KString text;
    FormatFloatList(text, sixteen.data(), 16, 16);
    const K4DFloatMatrix m = ReadMatrixText(text.GetBuffer());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m.m[i / 4][i % 4], sixteen[i]) << i;
    // Fifteen numbers (or a text that stops early) give the identity.
    FormatFloatList(text, sixteen.data(), 15, 16);
    for (const wchar_t *pwszText : {static_cast<const wchar_t *>(text.GetBuffer()), L"1 2 3 x", L""})
    {
        const K4DFloatMatrix identity = ReadMatrixText(pwszText);
        // Indices 0, 5, 10 and 15 are the diagonal. None of the numbers read before the stop may
        // remain in the matrix.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(identity.m[i / 4][i % 4], i % 5 == 0 ? 1.0f : 0.0f) << i;
    }
}

} // namespace
