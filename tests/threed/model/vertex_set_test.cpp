// Vertex sets' count and subtraction over their most-significant-first
// bits.
#include "threed/model/k3d_vertex_set.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using KovaraGL::K3DVertexSet;

namespace {

K3DVertexSet SetOf(uint32_t nBits, std::vector<uint8_t> bytes)
{
    K3DVertexSet set;
    EXPECT_EQ(set.SetBitCount(nBits), 0);
    for (size_t i = 0; i < bytes.size() && i < (nBits + 7) / 8; ++i)
        set.GetBytes()[i] = bytes[i];
    return set;
}

} // namespace

TEST(VertexSet, CountsOnlyTheBitsOfTheSet)
{
    const struct
    {
        uint32_t nBits;
        std::vector<uint8_t> bytes;
        uint32_t count;
    } cases[] = {{10, {0xFF, 0xC0}, 10}, {10, {0xFF, 0xFF}, 10}, {10, {0x00, 0x3F}, 0}, {0, {}, 0},
                 {16, {0xA5, 0x0F}, 8},  {7, {0xFF}, 7},         {1, {0x7F}, 0},        {24, {1, 2, 3}, 4}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(SetOf(c.nBits, c.bytes).CountBits(), c.count) << c.nBits;
    }
}

TEST(VertexSet, SubtractsOverTheShorterLength)
{
    K3DVertexSet a = SetOf(16, {0xFF, 0xFF});
    // Only the top four bits of the second byte take part.
    a.SubtractWith(SetOf(12, {0xF0, 0xFF}));
    EXPECT_EQ(a.GetBytes()[0], 0x0F);
    EXPECT_EQ(a.GetBytes()[1], 0x0F);
    // The longer other: only this set's bits change, its last byte whole.
    K3DVertexSet b = SetOf(12, {0xFF, 0xFF});
    b.SubtractWith(SetOf(16, {0x0F, 0xFF}));
    EXPECT_EQ(b.GetBytes()[0], 0xF0);
    EXPECT_EQ(b.GetBytes()[1], 0x0F);
    // Nothing happens for an empty set on either side.
    K3DVertexSet empty;
    empty.SubtractWith(a);
    EXPECT_EQ(empty.GetBitCount(), 0u);
    K3DVertexSet c = SetOf(8, {0xFF});
    c.SubtractWith(K3DVertexSet());
    EXPECT_EQ(c.GetBytes()[0], 0xFF);
}

TEST(VertexSet, SetBitCountKeepsBytesAndZeroesNewOnes)
{
    K3DVertexSet set = SetOf(8, {0xAB});
    EXPECT_EQ(set.SetBitCount(20), 0);
    EXPECT_EQ(set.GetBytes()[0], 0xAB);
    EXPECT_EQ(set.GetBytes()[1], 0);
    EXPECT_EQ(set.GetBytes()[2], 0);
    EXPECT_EQ(set.GetBitCount(), 20u);
}

TEST(VertexSet, TestsAndSetsBitsMostSignificantFirst)
{
    K3DVertexSet set = SetOf(12, {0, 0});
    const struct
    {
        uint32_t bit, byte;
        uint8_t mask;
    } cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {11, 1, 0x10}};
    for (const auto &c : cases)
    {
        EXPECT_FALSE(set.TestBit(c.bit));
        set.SetBit(c.bit);
        EXPECT_TRUE(set.TestBit(c.bit));
        EXPECT_NE(set.GetBytes()[c.byte] & c.mask, 0) << c.bit;
    }
    EXPECT_EQ(set.GetBytes()[0], 0x81);
    EXPECT_EQ(set.GetBytes()[1], 0x90);
    // An index equal to the count: false, and nothing is set.
    set.GetBytes()[1] |= 0x08;
    EXPECT_FALSE(set.TestBit(12));
    set.SetBit(12);
    set.SetBit(13);
    EXPECT_EQ(set.GetBytes()[1], 0x98);
    EXPECT_EQ(set.CountBits(), 4u);
}

TEST(VertexSet, FillClearAndCopy)
{
    K3DVertexSet set = SetOf(10, {0x12, 0x00});
    set.FillBits(true);
    // The bits past the count in the last byte are set too.
    EXPECT_EQ(set.GetBytes()[0], 0xFF);
    EXPECT_EQ(set.GetBytes()[1], 0xFF);
    EXPECT_EQ(set.CountBits(), 10u);
    K3DVertexSet copy(set);
    set.ClearBits();
    EXPECT_EQ(set.GetBytes()[0], 0);
    EXPECT_EQ(set.GetBytes()[1], 0);
    EXPECT_EQ(copy.GetBitCount(), 10u);
    EXPECT_EQ(copy.GetBytes()[1], 0xFF);
    K3DVertexSet assigned;
    assigned = copy;
    copy.ClearBits();
    EXPECT_EQ(assigned.GetBitCount(), 10u);
    EXPECT_EQ(assigned.GetBytes()[0], 0xFF);
    K3DVertexSet empty;
    empty.FillBits(true);
    EXPECT_EQ(empty.GetBitCount(), 0u);
}

TEST(VertexSet, UnitesOverTheShorterLength)
{
    K3DVertexSet a = SetOf(16, {0xF0, 0x0F});
    a.UniteWith(SetOf(16, {0x0F, 0xF0}));
    EXPECT_EQ(a.GetBytes()[0], 0xFF);
    EXPECT_EQ(a.GetBytes()[1], 0xFF);
    // A 12-bit set into a 20-bit one: only bits 0 to 11 of the larger.
    K3DVertexSet large = SetOf(20, {0x00, 0x00, 0x00});
    large.UniteWith(SetOf(12, {0xFF, 0xFF}));
    EXPECT_EQ(large.GetBytes()[0], 0xFF);
    EXPECT_EQ(large.GetBytes()[1], 0xF0);
    EXPECT_EQ(large.GetBytes()[2], 0x00);
    // Either count 0 does nothing.
    K3DVertexSet empty;
    empty.UniteWith(a);
    EXPECT_EQ(empty.GetBitCount(), 0u);
    K3DVertexSet b = SetOf(8, {0x01});
    b.UniteWith(K3DVertexSet());
    EXPECT_EQ(b.GetBytes()[0], 0x01);
}
