// The CRC-32 register and the XOR32 sum: the standard check value over any
// split of the data, agreement with the plain bitwise definition over the
// table-driven paths, and the XOR32 sample in one call and byte by byte.
#include "codec/kcl_crc32_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using KovaraCL::CRC32Context;
using KovaraCL::XOR32Context;

// The definition, one bit at a time.
uint32_t BitwiseRegister(uint32_t c, const uint8_t *p, size_t n)
{
    // Works on the raw register: no start value is applied and the result is not inverted, so it
    // compares directly with UpdateRegister. Bits are taken lowest first, which is why the
    // register shifts right.
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

TEST(CRC32ContextTest, CheckValueOverAnySplit)
{
    const char *const text = "123456789";
    EXPECT_EQ(0xCBF43926u, CRC32Context::Checksum(text, 9));
    // Goes through all 55 pairs with first <= second, so the three pieces include empty ones at
    // the start, in the middle and at the end.
    for (uint32_t first = 0; first <= 9; ++first) {
        for (uint32_t second = first; second <= 9; ++second) {
            CRC32Context crc;
            EXPECT_EQ(first, crc.Update(text, first));
            crc.Update(text + first, second - first);
            crc.Update(text + second, 9 - second);
            // The object keeps the uninverted register; Checksum returns the inverted value, hence
            // the complement here.
            EXPECT_EQ(0xCBF43926u, ~crc.m_nCRC32) << first << "," << second;
        }
    }
    // No data: the register stays at its start.
    CRC32Context empty;
    empty.Update(nullptr, 0);
    EXPECT_EQ(0xFFFFFFFFu, empty.m_nCRC32);
    EXPECT_EQ(0u, CRC32Context::Checksum("", 0));
    // The context applies no start value of its own.
    CRC32Context zero(0);
    // From register 0 the table index is the byte itself and nothing remains of the shifted
    // register, so the result is the bare table entry.
    zero.Update("a", 1);
    EXPECT_EQ(CRC32Context::GetTable()['a'], zero.m_nCRC32);
}

TEST(CRC32ContextTest, MatchesBitwiseDefinitionForAllLengthsAndAlignments)
{
    std::mt19937 random(7);
    // The 64 spare bytes leave room for the offset: the furthest read ends at 7 + 4096 = 4103.
    std::vector<uint8_t> data(4096 + 64);
    for (auto &b : data)
        b = static_cast<uint8_t>(random());
    for (uint32_t offset = 0; offset < 8; ++offset) {
        // The lengths lie on and around multiples of 8 and 16, where a table-driven loop passes
        // from whole blocks to single bytes.
        for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1000u, 4096u}) {
            const uint32_t start = static_cast<uint32_t>(random());
            EXPECT_EQ(BitwiseRegister(start, data.data() + offset, n),
                      CRC32Context::UpdateRegister(start, data.data() + offset, n))
                << offset << "+" << n;
        }
    }
}

TEST(XOR32ContextTest, SampleIsIndependentOfTheSplit)
{
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    XOR32Context whole;
    whole.Update(bytes, 5);
    // Byte i goes into lane i mod 4, lowest lane first. The first four bytes give 0x04030201; the
    // fifth returns to lane 0, where 1 ^ 5 = 4. The next lane is then 1.
    EXPECT_EQ(0x04030204u, whole.m_nXOR32);
    EXPECT_EQ(1u, whole.m_nXORLane);
    XOR32Context single;
    for (uint8_t b : bytes)
        single.Update(&b, 1);
    EXPECT_EQ(0x04030204u, single.m_nXOR32);

    std::mt19937 random(3);
    std::vector<uint8_t> data(1001);
    for (auto &b : data)
        b = static_cast<uint8_t>(random());
    XOR32Context reference;
    reference.Update(data.data(), static_cast<uint32_t>(data.size()));
    for (int round = 0; round < 20; ++round) {
        XOR32Context split;
        size_t at = 0;
        while (at < data.size()) {
            // Pieces are 0 to 10 bytes long, so empty updates occur as well and must leave sum and
            // lane alone.
            const size_t n = std::min<size_t>(data.size() - at, random() % 11);
            split.Update(data.data() + at, static_cast<uint32_t>(n));
            at += n;
        }
        EXPECT_EQ(reference.m_nXOR32, split.m_nXOR32);
        // The lane has to match too, or data added later would go into the wrong byte of the sum.
        EXPECT_EQ(reference.m_nXORLane, split.m_nXORLane);
    }
    XOR32Context none;
    none.Update(nullptr, 0);
    EXPECT_EQ(0u, none.m_nXOR32);
}

TEST(CRC32ContextTest, RecordsAnswerOnlyForTheirOwnClass)
{
    EXPECT_STREQ("KovaraCL::CRC32Context", CRC32Context::GetClassNameText());
    EXPECT_STREQ("KovaraCL::XOR32Context", XOR32Context::GetClassNameText());
    EXPECT_TRUE(CRC32Context::NSLClassKindOf(&CRC32Context::m_RuntimeClass));
    EXPECT_FALSE(CRC32Context::NSLClassKindOf(&XOR32Context::m_RuntimeClass));
    CRC32Context crc;
    EXPECT_EQ(&crc, CRC32Context::NSLClassCast(&crc, &CRC32Context::m_RuntimeClass));
    // The static cast does not climb to the base class: even NSLObject gives null.
    EXPECT_EQ(nullptr, CRC32Context::NSLClassCast(&crc, &NSLObject::m_RuntimeClass));
}

} // namespace
