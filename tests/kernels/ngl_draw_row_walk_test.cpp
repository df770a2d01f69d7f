// The row walkers: a flat polygon covers the pixels of its span rows under
// the first-pixel rule, Gouraud colours follow the closed form, the walker
// that keeps z leaves the z-buffer alone, and scratch z lines start far.
#include "kernels/ngl_draw_row_walk.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr int kSize = 16;
constexpr uint32_t kBackground = 0x00404040u;

class RowWalk : public testing::Test
{
protected:
    RowWalk()
        : target(kSize * kSize, kBackground), z(kSize * kSize, 100.0f), scratch(kSize + 2, 0.0f),
          pairs(kSize / 2 + 2), table(nglSpanTableSize(kSize) / 4 + 4)
    {
        std::memset(&span, 0, sizeof span);
        span.oneOverW = 1.0f;
        span.depthScale = 10.0f;
        span.clipLeft = 0;
        span.clipRight = kSize - 1;
        span.spanBuffer = pairs.data();
        walk.walker = NGL_ROW_WALK_DEFAULT;
        walk.targetPixels = reinterpret_cast<uint8_t *>(target.data());
        walk.targetPitch = kSize * 4;
        walk.zPixels = reinterpret_cast<uint8_t *>(z.data());
        walk.zPitch = kSize * 4;
        walk.scratch = scratch.data();
        walk.shade = ShadeGouraudFpu;
        walk.write = WriteSpanDepthFpu;
    }

    const NGL_SPAN_TABLE *Build(const std::vector<float> &xy, const std::vector<uint32_t> &colors)
    {
        const NGL_RECT clip = {0, 0, kSize - 1, kSize - 1};
        return nglBuildSpanTable(reinterpret_cast<NGL_SPAN_TABLE *>(table.data()), &clip, uint32_t(xy.size() / 2),
                                 xy.data(), colors.data(), nullptr);
    }

    NGL_DRAW_SPAN_STATE span;
    NGL_ROW_WALK walk{};
    std::vector<uint32_t> target;
    std::vector<float> z;
    std::vector<float> scratch;
    std::vector<NGL_PIXEL_PAIR> pairs;
    std::vector<uint32_t> table;
};

TEST_F(RowWalk, FlatQuadCoversTheRowsOfItsSpanTable)
{
    const uint32_t c2 = 0x00C08020u;
    const NGL_SPAN_TABLE *rows =
        Build({2.5f, 3.25f, 11.75f, 3.25f, 11.75f, 9.5f, 2.5f, 9.5f}, {0, c2, 0, c2, 0, c2, 0, c2});
    ASSERT_NE(rows, nullptr);
    nglWalkSpanRows(&span, rows, &walk);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
        {
            bool inside = false;
            if (y >= rows->firstRow && y <= rows->lastRow)
            {
                const NGL_SPAN_ROW &row = rows->rows[y - rows->firstRow];
                const int first = row.leftX + (row.leftFraction > 0x100 ? 1 : 0);
                inside = x >= first && x <= row.rightX;
            }
            EXPECT_EQ(target[y * kSize + x], inside ? c2 : kBackground) << x << "," << y;
            EXPECT_EQ(z[y * kSize + x], inside ? 10.0f : 100.0f) << x << "," << y;
        }
}

TEST_F(RowWalk, GouraudColoursFollowTheRowInterpolation)
{
    // Colour 2 blue from 0 at x = 0 to 240 at x = 15 along every row.
    const NGL_SPAN_TABLE *rows = Build({0, 0, 15.99f, 0, 15.99f, 15.99f, 0, 15.99f}, {0, 0, 0, 240, 0, 240, 0, 0});
    ASSERT_NE(rows, nullptr);
    nglWalkSpanRows(&span, rows, &walk);
    const int y = 8;
    const NGL_SPAN_ROW &row = rows->rows[y - rows->firstRow];
    const int left = int(row.leftColors[1] & 0xFF), right = int(row.rightColors[1] & 0xFF);
    const int q = 0x8000 / (row.rightX - row.leftX + 1);
    const int step = ((right - left) * q) >> 8;
    for (int x = row.leftX + 1; x <= row.rightX; ++x)
    {
        const int expected = ((left << 7) + step * (x - row.leftX + 1)) >> 7;
        EXPECT_EQ(int(target[y * kSize + x] & 0xFF), std::min(255, expected)) << x;
        // Within a step or two of the exact linear value.
        const double exact = left + (right - left) * double(x - row.leftX) / (row.rightX - row.leftX);
        EXPECT_NEAR(target[y * kSize + x] & 0xFF, exact, 24.0) << x;
    }
}

TEST_F(RowWalk, KeepZAndScratchLines)
{
    const NGL_SPAN_TABLE *rows = Build({4, 4, 12, 4, 12, 12, 4, 12}, {0, 0x00FFFFFF, 0, 0x00FFFFFF, 0, 0x00FFFFFF, 0, 0x00FFFFFF});
    ASSERT_NE(rows, nullptr);
    walk.walker = NGL_ROW_WALK_KEEP_Z;
    nglWalkSpanRows(&span, rows, &walk);
    EXPECT_EQ(target[8 * kSize + 8], 0x00FFFFFFu);
    for (float value : z)
        ASSERT_EQ(value, 100.0f);

    // A scratch z line (pitch 0) starts far on every row, so each row draws
    // even though the previous row left nearer depths in it.
    std::fill(target.begin(), target.end(), kBackground);
    walk.walker = NGL_ROW_WALK_DEFAULT;
    walk.zPixels = reinterpret_cast<uint8_t *>(scratch.data());
    walk.zPitch = 0;
    span.oneOverW = 1.0f;
    span.depthScale = 10.0f;
    walk.oneOverWStepY = -0.01f; // each row a little farther
    nglWalkSpanRows(&span, rows, &walk);
    for (int y = rows->firstRow; y <= rows->lastRow; ++y)
        EXPECT_EQ(target[y * kSize + 8], 0x00FFFFFFu) << y;
}

} // namespace
