// The previous generation's colour-plane conversion: the rows of exact
// doubles, the pair path against the one-at-a-time path, and overlapping
// planes.
#include "kernels/ngl_color_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(ColorPlanes, ExactRows)
{
    const struct
    {
        float in[3];
        double out[3];
    } rows[] = {
        {{1, 1, 1}, {1, 0, -1.3877787807814457e-17}},
        {{255, 255, 255}, {255, 0, -1.4210854715202004e-14}},
        {{0, 0, 255}, {74.375, -42.5, 120.41666412353516}},
        {{255, 0, 0}, {31.875, 127.5, -21.25}},
    };
    for (const auto &row : rows)
    {
        float p1 = row.in[0], p2 = row.in[1], p3 = row.in[2];
        ConvertPlanesToLumaChroma(&p1, &p2, &p3, 1);
        EXPECT_EQ(p1, static_cast<float>(row.out[0]));
        EXPECT_EQ(p2, static_cast<float>(row.out[1]));
        EXPECT_EQ(p3, static_cast<float>(row.out[2]));
    }
    float untouched = 5;
    ConvertPlanesToLumaChroma(&untouched, &untouched, &untouched, 0);
    EXPECT_EQ(untouched, 5);
}

TEST(ColorPlanes, PairPathEqualsOneAtATime)
{
    std::mt19937 generator(0x9A17);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (uint32_t count : {1u, 2u, 3u, 64u, 1001u})
    {
        std::vector<float> planes(3 * count);
        for (float &f : planes)
            f = value(generator);
        // Apart: the pair path; one element a call: the single path.
        std::vector<float> pairs = planes, singles = planes;
        ConvertPlanesToLumaChroma(pairs.data(), pairs.data() + count, pairs.data() + 2 * count, count);
        for (uint32_t i = 0; i < count; ++i)
            ConvertPlanesToLumaChroma(&singles[i], &singles[count + i], &singles[2 * count + i], 1);
        ASSERT_EQ(0, std::memcmp(pairs.data(), singles.data(), pairs.size() * sizeof(float))) << count;
    }
}

TEST(ColorPlanes, OverlappingPlanesReadEachElementBeforeWriting)
{
    // Planes 2 and 3 shifted by one element: each element's three inputs are
    // read before it is written, one index after another.
    std::vector<float> memory = {10, 20, 30, 40, 50, 60};
    std::vector<float> expected = memory;
    for (uint32_t i = 0; i < 4; ++i)
    {
        float *p1 = &expected[i], *p2 = &expected[i + 1], *p3 = &expected[i + 2];
        const double x1 = *p1, x2 = *p2, x3 = *p3;
        *p1 = static_cast<float>((0.2916666666666667 * x3 + 0.5833333333333334 * x2) + 0.125 * x1);
        *p2 = static_cast<float>((-0.3333333333333333 * x2 - 0.16666666666666666 * x3) + 0.5 * x1);
        *p3 = static_cast<float>((0.4722222222222222 * x3 - 0.3888888888888889 * x2) - 0.08333333333333333 * x1);
    }
    ConvertPlanesToLumaChroma(memory.data(), memory.data() + 1, memory.data() + 2, 4);
    EXPECT_EQ(memory, expected);
}

} // namespace
