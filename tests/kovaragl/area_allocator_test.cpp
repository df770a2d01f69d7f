// The area allocator: placement and growth, the order of batch placement,
// the maximum size (checked after power-of-two rounding), refused sizes and
// random batches that must never overlap.
#include "common/kovaragl/kgl_area_allocator.h"

#include <gtest/gtest.h>

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int32_t kNoLimit = 0x7FFFFFFF;

void ExpectPlacedAt(const KGLAreaNode *pNode, int32_t x, int32_t y, int32_t w, int32_t h)
{
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(pNode->x, x);
    EXPECT_EQ(pNode->y, y);
    EXPECT_EQ(pNode->usedWidth, w);
    EXPECT_EQ(pNode->usedHeight, h);
}

void ExpectAreaSize(const KGLAreaAllocator &allocator, int32_t w, int32_t h)
{
    const KGLSize size = allocator.GetAreaSize();
    EXPECT_EQ(size.w, w);
    EXPECT_EQ(size.h, h);
}

// Every placed rectangle lies inside the area, within the maximum, and no
// two share a pixel.
void ExpectDisjointInside(const KGLAreaAllocator &allocator, const std::vector<const KGLAreaNode *> &nodes,
                          KGLSize sizeMax)
{
    const KGLSize area = allocator.GetAreaSize();
    ASSERT_LE(area.w, sizeMax.w);
    ASSERT_LE(area.h, sizeMax.h);
    std::vector<uint8_t> covered(size_t(area.w) * size_t(area.h), 0);
    for (const KGLAreaNode *pNode : nodes) {
        ASSERT_GE(pNode->x, 0);
        ASSERT_GE(pNode->y, 0);
        ASSERT_LE(int64_t(pNode->x) + pNode->usedWidth, area.w);
        ASSERT_LE(int64_t(pNode->y) + pNode->usedHeight, area.h);
        for (int32_t y = pNode->y; y < pNode->y + pNode->usedHeight; ++y) {
            uint8_t *pRow = &covered[size_t(y) * size_t(area.w)];
            for (int32_t x = pNode->x; x < pNode->x + pNode->usedWidth; ++x) {
                ASSERT_EQ(pRow[x], 0) << "overlap at " << x << ", " << y;
                pRow[x] = 1;
            }
        }
    }
}

} // namespace

TEST(AreaAllocator, SquaresGrowRightThenDown)
{
    KGLAreaAllocator allocator;
    ExpectAreaSize(allocator, 0, 0);
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 0, 16, 16);
    ExpectAreaSize(allocator, 16, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 16, 0, 16, 16);
    ExpectAreaSize(allocator, 32, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 16, 16, 16);
    ExpectAreaSize(allocator, 32, 32);
    // The free square left of the third lands in the same row.
    ExpectPlacedAt(allocator.Allocate(16, 16), 16, 16, 16, 16);
    ExpectAreaSize(allocator, 32, 32);
    // The old areas hang off the new roots.
    const KGLAreaNode *pRoot = allocator.GetRoot();
    ASSERT_NE(pRoot->pPrevRoot, nullptr);
    EXPECT_EQ(pRoot->pPrevRoot->pParent, pRoot);
    EXPECT_EQ(pRoot->usedWidth, 32);
    EXPECT_EQ(pRoot->usedHeight, 16);
}

TEST(AreaAllocator, FirstAreaTakesTheMinimumOrThePowerOfTwo)
{
    KGLAreaAllocator pot(atlasFlagExpandPOT, KGLSize(0, 0), KGLSize(kNoLimit, kNoLimit));
    ExpectPlacedAt(pot.Allocate(20, 10), 0, 0, 20, 10);
    ExpectAreaSize(pot, 32, 16);
    // The rest of the first area is used before it grows.
    ExpectPlacedAt(pot.Allocate(12, 10), 20, 0, 12, 10);
    ExpectPlacedAt(pot.Allocate(32, 6), 0, 10, 32, 6);
    ExpectAreaSize(pot, 32, 16);
    // A power-of-two area grows to powers of two.
    ExpectPlacedAt(pot.Allocate(5, 5), 0, 16, 5, 5);
    ExpectAreaSize(pot, 32, 32);

    KGLAreaAllocator minimum;
    minimum.SetMinimumSize(KGLSize(64, 40));
    ExpectPlacedAt(minimum.Allocate(20, 50), 0, 0, 20, 50);
    ExpectAreaSize(minimum, 64, 50);
    EXPECT_EQ(minimum.GetFlags(), 0u);
}

TEST(AreaAllocator, BatchesPlaceTallerThenWiderFirstKeepingEqualSizesInOrder)
{
    KGLAreaAllocator allocator;
    const KGLSize sizes[] = {{10, 20}, {30, 20}, {5, 40}};
    KGLAreaNode *nodes[3];
    uint32_t used[3] = {99, 99, 99};
    ASSERT_EQ(allocator.AllocateAreas(nodes, sizes, 3, used), 3u);
    EXPECT_EQ(used[0], 2u);
    EXPECT_EQ(used[1], 1u);
    EXPECT_EQ(used[2], 0u);
    ExpectPlacedAt(nodes[2], 0, 0, 5, 40);
    ExpectPlacedAt(nodes[1], 5, 0, 30, 20);
    ExpectPlacedAt(nodes[0], 5, 20, 10, 20);

    // Equal sizes keep their given order even when a larger one was swapped
    // past them.
    KGLAreaAllocator equal;
    const KGLSize same[] = {{4, 4}, {4, 4}, {8, 8}, {4, 4}};
    KGLAreaNode *sameNodes[4];
    uint32_t sameUsed[4];
    ASSERT_EQ(equal.AllocateAreas(sameNodes, same, 4, sameUsed), 4u);
    EXPECT_EQ(sameUsed[0], 2u);
    EXPECT_EQ(sameUsed[1], 0u);
    EXPECT_EQ(sameUsed[2], 1u);
    EXPECT_EQ(sameUsed[3], 3u);
}

TEST(AreaAllocator, ExactFitsFillTheMaximumAndAFullAreaRefusesMore)
{
    KGLAreaAllocator allocator(0, KGLSize(0, 0), KGLSize(32, 32));
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 0, 16, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 16, 0, 16, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 16, 16, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 16, 16, 16, 16);
    ExpectAreaSize(allocator, 32, 32);
    EXPECT_EQ(allocator.Allocate(1, 1), nullptr);
    ExpectAreaSize(allocator, 32, 32);

    // In a batch, what does not fit is null and left out of the index list.
    KGLAreaAllocator batch(0, KGLSize(0, 0), KGLSize(32, 32));
    const KGLSize sizes[] = {{32, 16}, {40, 1}, {32, 16}, {1, 1}};
    KGLAreaNode *nodes[4];
    uint32_t used[4] = {99, 99, 99, 99};
    EXPECT_EQ(batch.AllocateAreas(nodes, sizes, 4, used), 2u);
    ExpectPlacedAt(nodes[0], 0, 0, 32, 16);
    ExpectPlacedAt(nodes[2], 0, 16, 32, 16);
    EXPECT_EQ(nodes[1], nullptr);
    EXPECT_EQ(nodes[3], nullptr);
    EXPECT_EQ(used[0], 0u);
    EXPECT_EQ(used[1], 2u);
    EXPECT_EQ(used[2], 99u);
}

// Each case fills an area, then asks for one size that would take it past
// its maximum: the request fails, the area stays, and the next fitting
// request still lands where the cursor left off.
TEST(AreaAllocator, GrowthNeverPassesTheMaximum)
{
    struct Case
    {
        const char *what;
        uint32_t flags;
        KGLSize sizeMax;
        std::vector<KGLSize> fill;
        KGLSize refused;
    };
    const Case cases[] = {
        {"first area wider than the maximum", 0, {16, 16}, {}, {20, 10}},
        {"first area past the maximum once rounded", atlasFlagExpandPOT, {20, 20}, {}, {17, 17}},
        {"growing right, taller than the maximum", 0, {64, 32}, {{16, 16}}, {16, 40}},
        {"growing down, taller than the maximum", 0, {64, 32}, {{32, 32}, {32, 32}}, {8, 8}},
        {"growing down, past the maximum once rounded", atlasFlagExpandPOT, {32, 48}, {{32, 32}}, {8, 8}},
        {"growing down, wider than the maximum", 0, {32, 64}, {{32, 16}}, {40, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KGLAreaAllocator allocator(c.flags, KGLSize(0, 0), c.sizeMax);
        for (const KGLSize &s : c.fill)
            ASSERT_NE(allocator.Allocate(s.w, s.h), nullptr);
        const KGLSize before = allocator.GetAreaSize();
        EXPECT_EQ(allocator.Allocate(c.refused.w, c.refused.h), nullptr);
        ExpectAreaSize(allocator, before.w, before.h);
        EXPECT_LE(before.w, c.sizeMax.w);
        EXPECT_LE(before.h, c.sizeMax.h);
    }

    // Refusing a request leaves the cursor: the free area right of the
    // first placement is still found first.
    KGLAreaAllocator allocator(0, KGLSize(0, 0), KGLSize(64, 32));
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 0, 16, 16);
    ExpectPlacedAt(allocator.Allocate(16, 16), 16, 0, 16, 16);
    EXPECT_EQ(allocator.Allocate(8, 40), nullptr);
    ExpectPlacedAt(allocator.Allocate(16, 16), 0, 16, 16, 16);
}

TEST(AreaAllocator, RightGrowthPastTheMaximumOnceRoundedGrowsDownInstead)
{
    KGLAreaAllocator allocator(atlasFlagExpandPOT, KGLSize(0, 0), KGLSize(64, 128));
    ExpectPlacedAt(allocator.Allocate(64, 64), 0, 0, 64, 64);
    ExpectPlacedAt(allocator.Allocate(1, 1), 0, 64, 1, 1);
    ExpectAreaSize(allocator, 64, 128);
}

TEST(AreaAllocator, AbsurdSizesAreRefused)
{
    const KGLSize refused[] = {{0, 5}, {5, 0}, {-1, 5}, {5, -1}, {INT32_MIN, INT32_MIN}};
    for (const KGLSize &s : refused) {
        KGLAreaAllocator allocator;
        EXPECT_EQ(allocator.Allocate(s.w, s.h), nullptr) << s.w << " x " << s.h;
        ExpectAreaSize(allocator, 0, 0);
    }

    // The next power of two of the largest size is past every maximum.
    KGLAreaAllocator pot(atlasFlagExpandPOT, KGLSize(0, 0), KGLSize(kNoLimit, kNoLimit));
    EXPECT_EQ(pot.Allocate(kNoLimit, 1), nullptr);
    EXPECT_EQ(pot.Allocate(0x40000001, 1), nullptr);
    ExpectPlacedAt(pot.Allocate(0x40000000, 1), 0, 0, 0x40000000, 1);
    // The area grows down, rounded to a height of 4.
    ExpectPlacedAt(pot.Allocate(0x40000000, 2), 0, 1, 0x40000000, 2);
    ExpectAreaSize(pot, 0x40000000, 4);

    // Without rounding, sums near the limit do not wrap around.
    KGLAreaAllocator plain;
    ExpectPlacedAt(plain.Allocate(kNoLimit, 1), 0, 0, kNoLimit, 1);
    EXPECT_EQ(plain.Allocate(kNoLimit, kNoLimit), nullptr);
    ExpectPlacedAt(plain.Allocate(kNoLimit, 1), 0, 1, kNoLimit, 1);
    ExpectAreaSize(plain, kNoLimit, 2);
}

TEST(AreaAllocator, RandomRectanglesNeverOverlapAndStayWithinTheMaximum)
{
    std::mt19937 random(48);
    for (uint32_t flags : {0u, uint32_t(atlasFlagExpandPOT)}) {
        SCOPED_TRACE(flags);
        const KGLSize sizeMax(1024, 2048);
        std::vector<KGLSize> sizes(10000);
        for (KGLSize &s : sizes)
            s = KGLSize(int32_t(random() % 24 + 1), int32_t(random() % 24 + 1));

        // In a batch.
        KGLAreaAllocator batch(flags, KGLSize(16, 16), sizeMax);
        std::vector<KGLAreaNode *> out(sizes.size());
        std::vector<uint32_t> used(sizes.size());
        const uint32_t placed = batch.AllocateAreas(out.data(), sizes.data(), uint32_t(sizes.size()), used.data());
        EXPECT_GT(placed, 5000u);
        std::vector<const KGLAreaNode *> nodes;
        for (uint32_t i = 0; i < placed; ++i) {
            const KGLAreaNode *pNode = out[used[i]];
            ASSERT_NE(pNode, nullptr);
            EXPECT_EQ(pNode->usedWidth, sizes[used[i]].w);
            EXPECT_EQ(pNode->usedHeight, sizes[used[i]].h);
            nodes.push_back(pNode);
        }
        uint32_t nonNull = 0;
        for (KGLAreaNode *pNode : out)
            nonNull += pNode != nullptr;
        EXPECT_EQ(nonNull, placed);
        ExpectDisjointInside(batch, nodes, sizeMax);

        // One by one in the given order, which moves the cursor about (the
        // search never returns into areas the growth has left behind, so
        // fewer fit).
        KGLAreaAllocator single(flags, KGLSize(0, 0), sizeMax);
        nodes.clear();
        for (const KGLSize &s : sizes) {
            if (const KGLAreaNode *pNode = single.Allocate(s.w, s.h))
                nodes.push_back(pNode);
        }
        EXPECT_GT(nodes.size(), 500u);
        ExpectDisjointInside(single, nodes, sizeMax);
    }
}

// Glyph-sized rectangles in a bin of fixed size: the pixels placed against a
// skyline packer's on the same set.
TEST(AreaAllocator, PacksGlyphsAboutAsDenselyAsASkylinePacker)
{
    std::mt19937 random(107);
    const int32_t side = 512;
    std::vector<KGLSize> sizes(3000);
    for (KGLSize &s : sizes)
        s = KGLSize(int32_t(random() % 20 + 4), int32_t(random() % 16 + 10));

    KGLAreaAllocator allocator(0, KGLSize(0, 0), KGLSize(side, side));
    std::vector<KGLAreaNode *> out(sizes.size());
    allocator.AllocateAreas(out.data(), sizes.data(), uint32_t(sizes.size()), nullptr);
    int64_t ours = 0;
    for (size_t i = 0; i < sizes.size(); ++i)
        if (out[i] != nullptr)
            ours += int64_t(sizes[i].w) * sizes[i].h;

    std::vector<stbrp_rect> rects(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        rects[i].id = int(i);
        rects[i].w = sizes[i].w;
        rects[i].h = sizes[i].h;
    }
    std::vector<stbrp_node> nodes(side);
    stbrp_context context;
    stbrp_init_target(&context, side, side, nodes.data(), int(nodes.size()));
    stbrp_pack_rects(&context, rects.data(), int(rects.size()));
    int64_t reference = 0;
    for (const stbrp_rect &r : rects)
        if (r.was_packed)
            reference += int64_t(r.w) * r.h;

    const double bin = double(side) * side;
    EXPECT_GT(ours / bin, 0.8) << ours << " of " << bin;
    EXPECT_GT(double(ours) / double(reference), 0.9) << ours << " against " << reference;
}
