// The lightning bolt polyline and the random step: the stated cases as
// tables, the zero joint and wave lengths, and points that cannot be
// stored.
#include "shaper_test_support.h"

#include "threed/geometry/k3d_random_step.h"

#include <cmath>

using namespace shaper_test;

namespace {

using Thunder = Shaper::ThunderContext;
using Param = Shaper::ThunderParam;

std::vector<double> Params(const Thunder &bolt)
{
    return std::vector<double>(bolt.m_arrayParam.GetBuffer(),
                               bolt.m_arrayParam.GetBuffer() + bolt.m_arrayParam.GetLength());
}

TEST(K3DRandomStep, DrawsOfTheStateWord)
{
    uint32_t seed = 1;
    EXPECT_EQ(k3dRandomSigned(seed), 9685638.0 / 2147483648.0);
    EXPECT_EQ(seed, 9685638u);
    struct Case
    {
        uint32_t seed;
        uint32_t next;
    };
    // Steps modulo 2^32.
    const Case cases[] = {{0, 9685387u}, {0xFFFFFFFFu, 9685387u - 251u}, {0x80000000u, 0x80000000u + 9685387u}};
    for (const Case &c : cases)
    {
        uint32_t s = c.seed;
        EXPECT_EQ(k3dRandomStep(s), c.next);
    }
    uint32_t a = 0x12345678u, b = a, u = a;
    const uint32_t next = k3dRandomStep(b);
    EXPECT_EQ(k3dRandomUnit(u), (float)(next >> 8) / 16777216.0f);
    uint32_t small = a, large = a;
    EXPECT_EQ(k3dRandomBounded(small, 1000), (next >> 8) % 1000);
    EXPECT_EQ(k3dRandomBounded(large, 1u << 24), next % (1u << 24));
    // A state with the top bit set reads as negative.
    uint32_t negative = 0x80000000u;
    EXPECT_EQ(k3dRandomSigned(negative), (double)(int32_t)(0x80000000u + 9685387u) / 2147483648.0);
    EXPECT_LT(k3dRandomSigned(negative = 0x80000000u), 0.0);
}

TEST(MeshShaperThunder, SegmentsAreCutByTheJointLength)
{
    struct Case
    {
        double h, rJointLength;
        uint32_t nCuts;
    };
    const Case cases[] = {
        {0.5, 0.3, 2}, // 1.67 rounds to 2
        {0.5, 2, 1},   // 0.25 rounds to 0, which counts as 1
        {0.5, 0.001, 16},
        {5, 2, 2}, // 2.5: ties to even
        {7, 2, 4}, // 3.5: ties to even
        // A joint length of 0 (or about 0, or not finite) cuts in 16.
        {0.5, 0, 16},
        {0.5, 1e-7, 16},
        {0.5, -1, 16},
        {0.5, std::nan(""), 16},
        {1e30, 1e-5, 16},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Thunder::CutCount(c.h, c.rJointLength), c.nCuts) << c.h << " / " << c.rJointLength;
    // The same through AddPoint: a segment of length 0.5 with joint length 0.
    uint32_t seed = 1;
    Thunder bolt;
    const Param param{0, 0, 0, 1};
    bolt.Begin(&seed, K3DVector(0, 0, 0), param);
    bolt.AddPoint(&seed, K3DVector(0.5, 0, 0), param);
    EXPECT_EQ(bolt.m_arrayPoint.GetLength(), 17u);
}

TEST(MeshShaperThunder, BuildAddPointAndConsumeUpTo)
{
    uint32_t seed = 7;
    const Param flat{0, 0.25, 0, 1};
    Thunder bolt;
    const K3DVector one(1, 2, 3);
    bolt.Build(&seed, flat, 1, &one);
    ASSERT_EQ(bolt.m_arrayPoint.GetLength(), 1u);
    EXPECT_EQ(bolt.m_arrayPoint[0].x, 1.0f);
    EXPECT_EQ(bolt.m_arrayPoint[0].z, 3.0f);
    EXPECT_EQ(Params(bolt), std::vector<double>{0.0});
    EXPECT_EQ(bolt.m_nInputCount, 1u);

    bolt.Begin(&seed, K3DVector(0, 0, 0), flat);
    bolt.AddPoint(&seed, K3DVector(1, 0, 0), flat);
    EXPECT_EQ(Params(bolt), (std::vector<double>{0, 1.25, 1.5, 1.75, 2}));
    // Zero amplitudes keep the points on the segment.
    for (uint32_t i = 0; i < 5; ++i)
    {
        EXPECT_NEAR(bolt.m_arrayPoint[i].x, i * 0.25f, 1e-6f);
        EXPECT_EQ(bolt.m_arrayPoint[i].y, 0.0f);
        EXPECT_EQ(bolt.m_arrayPoint[i].z, 0.0f);
    }
    // A point closer than 1e-7 is not taken in.
    bolt.AddPoint(&seed, K3DVector(1, 0, 0), flat);
    EXPECT_EQ(bolt.m_nInputCount, 2u);
    bolt.ConsumeUpTo(nullptr);
    EXPECT_EQ(Params(bolt), (std::vector<double>{0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(bolt.m_nInputCount, 1u);
    bolt.ConsumeUpTo(nullptr);
    EXPECT_EQ(Params(bolt), std::vector<double>{0.0});
    EXPECT_EQ(bolt.m_arrayPoint[0].x, 1.0f);
    EXPECT_EQ(bolt.m_nInputCount, 0u);
    bolt.ConsumeUpTo(nullptr);
    EXPECT_EQ(bolt.m_arrayPoint.GetLength(), 1u);
    bolt.Build(&seed, flat, 0, nullptr);
    EXPECT_EQ(bolt.m_arrayPoint.GetLength(), 0u);
    EXPECT_EQ(bolt.m_nInputCount, 0u);
}

TEST(MeshShaperThunder, ZeroWaveLengthStaysFinite)
{
    for (double rWaveLength : {0.0, 1e-9, -3.0, std::nan("")})
    {
        uint32_t seed = 99;
        const Param param{0.1, 0.2, 0.5, rWaveLength};
        const K3DVector points[3] = {K3DVector(0, 0, 0), K3DVector(1, 0, 0), K3DVector(1, 1, 0)};
        Thunder bolt;
        bolt.Build(&seed, param, 3, points);
        ASSERT_EQ(bolt.m_arrayPoint.GetLength(), 11u);
        for (uint32_t i = 0; i < bolt.m_arrayPoint.GetLength(); ++i)
        {
            const K3DFloatVector4 &p = bolt.m_arrayPoint[i];
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << rWaveLength << " " << i;
        }
        EXPECT_TRUE(std::isfinite(bolt.m_rWavePhase));
    }
}

TEST(MeshShaperThunder, PointsThatCannotBeStoredAreNotTakenIn)
{
    uint32_t seed = 3;
    const Param param{0.1, 0.001, 0.1, 1};
    Thunder bolt;
    bolt.Begin(&seed, K3DVector(0, 0, 0), param);
    uint32_t nRefused = 0;
    {
        RefusingAllocator refuse;
        for (int i = 1; i <= 8; ++i)
        {
            const uint32_t nBefore = bolt.m_nInputCount;
            bolt.AddPoint(&seed, K3DVector(i, 0, 0), param);
            ASSERT_EQ(bolt.m_arrayPoint.GetLength(), bolt.m_arrayParam.GetLength());
            const uint32_t n = bolt.m_arrayParam.GetLength();
            // The last input position is the input count: nothing half
            // taken in.
            EXPECT_EQ(bolt.m_arrayParam[n - 1], (double)bolt.m_nInputCount) << i;
            nRefused += bolt.m_nInputCount == nBefore;
        }
    }
    EXPECT_GT(nRefused, 0u);
    // With memory again the bolt grows on from its last accepted point.
    bolt.AddPoint(&seed, K3DVector(20, 0, 0), param);
    EXPECT_EQ(bolt.m_arrayParam[bolt.m_arrayParam.GetLength() - 1], (double)bolt.m_nInputCount);
    static_assert(sizeof(Param) == 32);
}

} // namespace
