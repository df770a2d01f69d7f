// Warp-grid mapping and its inverse, and the small colour and value
// functions of the paint code.
#include "common/kovaragl/kgl_value_functions.h"
#include "common/kovaragl/kgl_warp_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// Builds the layout the mapping expects: one point more than cells in each direction, row by row,
// x before y. A grid of 3 by 2 cells has 4 * 3 = 12 points, or 24 floats, and point (i, j) starts
// at 2 * (j * (columns + 1) + i).
std::vector<float> UndistortedGrid(uint32_t columns, uint32_t rows)
{
    std::vector<float> grid;
    for (uint32_t j = 0; j <= rows; ++j) {
        for (uint32_t i = 0; i <= columns; ++i) {
            grid.push_back(float(i));
            grid.push_back(float(j));
        }
    }
    return grid;
}

} // namespace

TEST(WarpGrid, UndistortedGridMapsOntoItself)
{
    const std::vector<float> grid = UndistortedGrid(3, 2);
    const float in[2] = {1.25f, 0.5f};
    // No right answer is -1, so a call that returned true without writing its result would fail
    // the checks.
    float out[2] = {-1, -1};
    // The column count stands before the grid and the row count after it, and the result comes
    // before the input; swapped counts or points would still compile.
    ASSERT_TRUE(kglMapWarpGridPoint(3, grid.data(), 2, out, in));
    EXPECT_NEAR(out[0], 1.25f, 1e-6f);
    EXPECT_NEAR(out[1], 0.5f, 1e-6f);
    float back[2] = {-1, -1};
    ASSERT_TRUE(kglUnmapWarpGridPoint(3, grid.data(), 2, back, out));
    EXPECT_NEAR(back[0], 1.25f, 1e-6f);
    EXPECT_NEAR(back[1], 0.5f, 1e-6f);

    // Grid points, cell edges and both sides of the diagonal.
    const float points[][2] = {{0, 0}, {3, 2}, {2.999f, 1.999f}, {0.3f, 0.7f}, {0.7f, 0.3f}, {2, 1}, {1.5f, 1.5f}};
    for (const auto &p : points) {
        float warped[2];
        // The mapping refuses the far edges themselves, so {3, 2} is pulled in to {2.9999,
        // 1.9999}. The inverse accepts them, and therefore gets the point unchanged below.
        const float inside[2] = {std::fmin(p[0], 2.9999f), std::fmin(p[1], 1.9999f)};
        ASSERT_TRUE(kglMapWarpGridPoint(3, grid.data(), 2, warped, inside)) << p[0] << "," << p[1];
        EXPECT_NEAR(warped[0], inside[0], 1e-5f);
        EXPECT_NEAR(warped[1], inside[1], 1e-5f);
        ASSERT_TRUE(kglUnmapWarpGridPoint(3, grid.data(), 2, back, p)) << p[0] << "," << p[1];
        EXPECT_NEAR(back[0], p[0], 1e-5f);
        EXPECT_NEAR(back[1], p[1], 1e-5f);
    }
}

TEST(WarpGrid, OutsideTheCellsIsRefused)
{
    const std::vector<float> grid = UndistortedGrid(3, 2);
    const float nan = std::nanf("");
    // The accepted range is half open: 0 is inside, while 3 columns or 2 rows is already outside.
    // A NaN compares false with any bound, and 1e30 fits no integer cell index, so both must be
    // turned away before a cell is picked.
    const float refused[][2] = {{3, 0.5f}, {0.5f, 2}, {-0.001f, 0.5f}, {0.5f, -0.5f}, {nan, 0.5f}, {0.5f, INFINITY},
                                {1e30f, 0.5f}};
    for (const auto &p : refused) {
        // The 42 shows whether a refused call left the caller's result alone.
        float out[2] = {42, 42};
        EXPECT_FALSE(kglMapWarpGridPoint(3, grid.data(), 2, out, p)) << p[0] << "," << p[1];
        EXPECT_EQ(out[0], 42.0f);
    }
    // Warped positions off the grid, or not finite, are not found.
    const float unmapped[][2] = {{10, 10}, {-0.5f, 1}, {1, 2.01f}, {nan, 1}, {1, -INFINITY}};
    // The bottom edge at 2 is still found, as the test above shows with {3, 2}, but 2.01 lies in
    // no cell.
    for (const auto &p : unmapped) {
        float out[2] = {42, 42};
        EXPECT_FALSE(kglUnmapWarpGridPoint(3, grid.data(), 2, out, p)) << p[0] << "," << p[1];
        EXPECT_EQ(out[0], 42.0f);
    }
    float out[2];
    // An empty grid has no cells.
    const float origin[2] = {0, 0};
    // With no columns and no rows even the origin is in no cell. The result has no value yet and
    // is not read after these refusals.
    EXPECT_FALSE(kglMapWarpGridPoint(0, grid.data(), 0, out, origin));
    EXPECT_FALSE(kglUnmapWarpGridPoint(0, grid.data(), 0, out, origin));
}

TEST(WarpGrid, RandomFoldFreeGridRoundTrips)
{
    std::mt19937 generator(4141);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f), unit(0.0f, 1.0f);
    const uint32_t n = 4;
    for (int g = 0; g < 5; ++g) {
        // Scaled by 16 and moved by at most a fifth of a cell: no cell folds.
        std::vector<float> grid;
        for (uint32_t j = 0; j <= n; ++j) {
            for (uint32_t i = 0; i <= n; ++i) {
                // Example: the point i = 1 with a jitter of 0.2 lands at 16 * 1.2 + 100 = 119.2.
                // Two neighbours can approach each other by at most 0.4 of a cell, which leaves
                // 9.6 of the 16 units between them. The different offsets for x and y make a
                // mix-up of the axes or of grid and warped positions visible.
                grid.push_back(16.0f * (i + jitter(generator)) + 100);
                grid.push_back(16.0f * (j + jitter(generator)) - 30);
            }
        }
        for (int k = 0; k < 200; ++k) {
            // The factor keeps the input at or below about 3.99996, because a coordinate of
            // exactly 4 would be refused.
            const float in[2] = {unit(generator) * n * 0.99999f, unit(generator) * n * 0.99999f};
            float warped[2], back[2];
            ASSERT_TRUE(kglMapWarpGridPoint(n, grid.data(), n, warped, in));
            ASSERT_TRUE(kglUnmapWarpGridPoint(n, grid.data(), n, back, warped)) << in[0] << "," << in[1];
            EXPECT_NEAR(back[0], in[0], 1e-4f);
            EXPECT_NEAR(back[1], in[1], 1e-4f);
        }
        // Every grid point maps to itself.
        for (uint32_t j = 0; j < n; ++j) {
            // Both loops stop before n, since the mapping does not accept points on the far edges.
            for (uint32_t i = 0; i < n; ++i) {
                const float in[2] = {float(i), float(j)};
                float warped[2];
                ASSERT_TRUE(kglMapWarpGridPoint(n, grid.data(), n, warped, in));
                // A row holds n + 1 points of two floats, so point (1, 2) starts at 2 * (2 * 5 +
                // 1) = 22.
                EXPECT_NEAR(warped[0], grid[2 * (j * (n + 1) + i)], 1e-4f);
                EXPECT_NEAR(warped[1], grid[2 * (j * (n + 1) + i) + 1], 1e-4f);
            }
        }
    }
}

TEST(ValueFunctions, Colours)
{
    struct Case
    {
        uint32_t argb, s, scaled;
    };
    // Each channel is multiplied by the scale and divided by 256, rounding down: 255 * 128 / 256
    // gives 127, and 255 * 255 / 256 gives 254. A scale of 256 therefore leaves a colour
    // unchanged.
    const Case cases[] = {
        {0x2080FF40u, 128, 0x10407F20u}, // channels (a, r, g, b) = (32, 128, 255, 64)
        {0xFFFFFFFFu, 256, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 1000, 0xFFFFFFFFu}, // taken as 256: no carry between channels
        {0xFFFFFFFFu, 255, 0xFEFEFEFEu},
        {0x12345678u, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kglScaleColor(c.argb, c.s), c.scaled) << std::hex << c.argb << " " << std::dec << c.s;
        // The overload taking a pointer changes the colour in place and must agree with the one
        // returning it.
        uint32_t held = c.argb;
        kglScaleColor(&held, c.s);
        EXPECT_EQ(held, c.scaled);
    }
    // The part's channels in blue, green, red, alpha order: (255, 128, 64, 32).
    EXPECT_EQ(kglScaleColor(0x204080FFu, 128), 0x1020407Fu);

    // A factor of 0xFF leaves a channel as it is and 0 clears it, alpha included. With 0x7F a
    // channel is halved: 0x80 becomes 0x40 and 0xFF becomes 0x7F.
    EXPECT_EQ(kglModulateColor(0xFF804020u, 0xFFFFFFFFu), 0xFF804020u);
    EXPECT_EQ(kglModulateColor(0xFF804020u, 0x00000000u), 0x00000000u);
    EXPECT_EQ(kglModulateColor(0xFF804020u, 0x7F7F7F7Fu), 0x7F402010u);
}

TEST(ValueFunctions, IntegersVectorsPointsAndSizes)
{
    EXPECT_EQ(kglClampInteger(5, 0, 3), 3);
    EXPECT_EQ(kglClampInteger(-1, 0, 3), 0);
    EXPECT_EQ(kglClampInteger(1, 4, 3), 3); // high wins
    EXPECT_EQ(kglMinInteger(-2, 7), -2);
    EXPECT_EQ(kglMaxInteger(-2, 7), 7);

    const float a[3] = {3, 4, 1}, b[3] = {1, -2, 5};
    // Only the first two elements count: 3 and 4 give exactly 5, and the third element would
    // change that.
    EXPECT_EQ(kglVectorLength2D(a), 5.0f);
    float v[3];
    kglSubtractVector2D(v, a, b);
    EXPECT_EQ(v[0], 2.0f);
    EXPECT_EQ(v[1], 6.0f);
    kglAddVector2D(v, a, b);
    EXPECT_EQ(v[0], 4.0f);
    EXPECT_EQ(v[1], 2.0f);
    kglAddVector3D(v, a, b);
    EXPECT_EQ(v[2], 6.0f);
    // Source and result are the same vector here, so scaling in place has to work: (4, 2) becomes
    // (-2, -1).
    kglScaleVector2D(v, v, -0.5);
    EXPECT_EQ(v[0], -2.0f);
    EXPECT_EQ(v[1], -1.0f);

    KGLPoint p;
    kglSetPoint(&p, 3, -4);
    KGLPoint q;
    kglCopyPoint(&q, p);
    EXPECT_EQ(q.x, 3);
    EXPECT_EQ(q.y, -4);
    kglClearPoint(&q);
    // The combined value is 0 only if both coordinates are 0.
    EXPECT_EQ(q.x | q.y, 0);
    // The last two numbers of the rectangle are its width and height; read as a far corner they
    // would give 2 by 2 instead of 7 by 8.
    KGLSize s = kglGetSizeOfRect(KGLImageRect(5, 6, 7, 8));
    EXPECT_EQ(s.w, 7);
    EXPECT_EQ(s.h, 8);
    KGLSize t;
    kglCopySize(&t, s);
    EXPECT_EQ(t.w, 7);
    kglSetSize(&t, 1, 2);
    EXPECT_EQ(t.h, 2);
    kglClearSize(&t);
    EXPECT_EQ(t.w | t.h, 0);
}
