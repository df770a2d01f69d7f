// Stack buffer: block sizes, 16-byte alignment, normal against large
// requests, giving back the latest pieces, and the reset that keeps the
// blocks.
#include "common/kovara/ksys_stack_buffer.h"

#include "tests/support/counting_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace StackBufferTest {

using KSystem::KStackBuffer;

bool Aligned(const void *p)
{
    return ((uintptr_t)p & 15) == 0;
}

TEST(StackBuffer, BlockSizes)
{
    const struct
    {
        uint32_t nRequest, nSize;
    } cases[] = {{0, 256}, {100, 256}, {255, 256}, {256, 256}, {257, 272}, {1000, 1008}, {1008, 1008}, {4096, 4096}};
    KStackBuffer buffer;
    EXPECT_EQ(4096u, buffer.GetBlockSize());
    EXPECT_STREQ("KSystem::KStackBuffer", buffer.GetClassName());
    for (const auto &c : cases)
    {
        buffer.SetBlockSize(c.nRequest);
        EXPECT_EQ(c.nSize, buffer.GetBlockSize()) << c.nRequest;
    }
}

TEST(StackBuffer, HalfABlockDecidesBetweenNormalAndLarge)
{
    KStackBuffer buffer;
    EXPECT_EQ(0u, buffer.GetTotalSize());
    void *pNormal = buffer.Allocate(2048);
    ASSERT_NE(nullptr, pNormal);
    EXPECT_TRUE(Aligned(pNormal));
    EXPECT_EQ(4096u, buffer.GetTotalSize());

    void *pLarge = buffer.Allocate(2049);
    ASSERT_NE(nullptr, pLarge);
    EXPECT_TRUE(Aligned(pLarge));
    EXPECT_EQ(4096u + 2049 + 16, buffer.GetTotalSize());
    std::memset(pLarge, 0xEE, 2049);
    // A large block is not the current block.
    EXPECT_EQ(1, buffer.Release(pLarge));

    // Reset frees the large block and keeps the normal one.
    EXPECT_EQ(0, buffer.Reset());
    EXPECT_EQ(4096u, buffer.GetTotalSize());
    EXPECT_EQ(pNormal, buffer.Allocate(16)) << "the first block is reused";
}

TEST(StackBuffer, PiecesAreAlignedAndApart)
{
    KStackBuffer buffer;
    uint8_t *p0 = static_cast<uint8_t *>(buffer.Allocate(0));
    ASSERT_NE(nullptr, p0);
    EXPECT_TRUE(Aligned(p0));
    // Nothing was consumed.
    EXPECT_EQ(p0, buffer.Allocate(0));
    uint8_t *p1 = static_cast<uint8_t *>(buffer.Allocate(1));
    uint8_t *p2 = static_cast<uint8_t *>(buffer.Allocate(1));
    EXPECT_EQ(p0, p1);
    EXPECT_EQ(p1 + 16, p2);

    // Random sizes: aligned, inside a block, never overlapping.
    std::mt19937 random(99);
    struct Piece
    {
        uint8_t *p;
        uint32_t n;
        uint8_t fill;
    };
    std::vector<Piece> pieces;
    for (int i = 0; i < 2000; ++i)
    {
        const uint32_t n = random() % 3000;
        uint8_t *p = static_cast<uint8_t *>(buffer.Allocate(n));
        ASSERT_NE(nullptr, p);
        ASSERT_TRUE(Aligned(p));
        const uint8_t fill = (uint8_t)random();
        std::memset(p, fill, n);
        pieces.push_back({p, n, fill});
    }
    for (const Piece &piece : pieces)
        for (uint32_t k = 0; k < piece.n; k += 97)
            ASSERT_EQ(piece.fill, piece.p[k]);
}

TEST(StackBuffer, ReleaseGivesBackTheLatestPieces)
{
    KStackBuffer buffer;
    buffer.SetBlockSize(256);
    uint8_t *a = static_cast<uint8_t *>(buffer.Allocate(32));
    uint8_t *b = static_cast<uint8_t *>(buffer.Allocate(32));
    uint8_t *c = static_cast<uint8_t *>(buffer.Allocate(32));
    EXPECT_EQ(a + 32, b);
    EXPECT_EQ(b + 32, c);

    // Giving back b also gives back c.
    EXPECT_EQ(0, buffer.Release(b));
    EXPECT_EQ(b, buffer.Allocate(48));
    EXPECT_EQ(b + 48, buffer.Allocate(16));

    // A pointer outside the used part changes nothing.
    EXPECT_EQ(1, buffer.Release(a + 200));
    EXPECT_EQ(1, buffer.Release(a - 16));
    EXPECT_EQ(1, buffer.Release(nullptr));
    int nLocal = 0;
    EXPECT_EQ(1, buffer.Release(&nLocal));

    // Fill the first block; the next piece comes from a second block, and a
    // pointer of the first is then refused.
    while (buffer.GetTotalSize() == 256)
        ASSERT_NE(nullptr, buffer.Allocate(64));
    EXPECT_EQ(512u, buffer.GetTotalSize());
    EXPECT_EQ(1, buffer.Release(a));

    // Reset rewinds to the first block's first piece; the blocks stay.
    EXPECT_EQ(0, buffer.Reset());
    EXPECT_EQ(512u, buffer.GetTotalSize());
    EXPECT_EQ(a, buffer.Allocate(112));
    EXPECT_EQ(a + 112, buffer.Allocate(112));
    // The second block is reused before any new one is made.
    uint8_t *pSecond = static_cast<uint8_t *>(buffer.Allocate(128));
    ASSERT_NE(nullptr, pSecond);
    EXPECT_TRUE(pSecond < a || pSecond >= a + 256);
    EXPECT_EQ(512u, buffer.GetTotalSize());
}

TEST(StackBuffer, NewBlockSizeAppliesToNewBlocksOnly)
{
    KStackBuffer buffer;
    ASSERT_NE(nullptr, buffer.Allocate(2000));
    buffer.SetBlockSize(256);
    // 128 bytes still fit the first 4,096-byte block.
    ASSERT_NE(nullptr, buffer.Allocate(128));
    EXPECT_EQ(4096u, buffer.GetTotalSize());
    // 200 bytes exceed half of the new size: a large block.
    ASSERT_NE(nullptr, buffer.Allocate(200));
    EXPECT_EQ(4096u + 216, buffer.GetTotalSize());
    while (buffer.GetTotalSize() < 4096u + 216 + 256)
        ASSERT_NE(nullptr, buffer.Allocate(128));
    EXPECT_EQ(4096u + 216 + 256, buffer.GetTotalSize()) << "the new block has the new size";
}

class StackBufferMemory : public CountingAllocatorTest
{
};

TEST_F(StackBufferMemory, EveryBlockIsFreedAndFailuresGiveNull)
{
    {
        KStackBuffer buffer;
        for (int i = 0; i < 20; ++i)
            ASSERT_NE(nullptr, buffer.Allocate(i % 2 == 0 ? 1500 : 3000));
        EXPECT_GT(s_nLive, 10);
        buffer.Reset();
        // Reset freed the large blocks only.
        const int nBlocks = s_nLive;
        EXPECT_GT(nBlocks, 1);
        s_bFail = true;
        EXPECT_EQ(nullptr, buffer.Allocate(5000));
        s_bFail = false;
        EXPECT_EQ(nBlocks, s_nLive);
        // The kept blocks still serve.
        EXPECT_NE(nullptr, buffer.Allocate(1500));
    }
    // The fixture checks that nothing is left allocated.
}

} // namespace StackBufferTest
