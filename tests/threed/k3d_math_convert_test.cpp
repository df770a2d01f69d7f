// Conversions between the double- and single-precision 3D math types: the
// diagonal matrix over any prior storage, matrices widened and rounded back
// bit for bit (NaN included), rounding to nearest with ties to even,
// overflow to infinity, the vectors' w = 1 and the returned destination.
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_math_convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <new>
#include <random>

namespace {

uint32_t BitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

uint64_t BitsOf(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

float FloatOf(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

TEST(K3DMathConvert, DiagonalMatrixOverwritesWhateverTheStorageHeld)
{
    for (double s : {1.0, 2.5, -0.0, 1e300})
    {
        alignas(K4DMatrix) unsigned char storage[sizeof(K4DMatrix)];
        std::memset(storage, 0xFF, sizeof storage);
        const K4DMatrix *pMatrix = new (storage) K4DMatrix(s, s, s, s);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                if (i == j)
                    EXPECT_EQ(BitsOf(s), BitsOf(pMatrix->m[i][j])) << s;
                else
                    EXPECT_EQ(0u, BitsOf(pMatrix->m[i][j])) << "+0.0 off the diagonal at " << i << j;
            }
    }
    // The four values go to their own places.
    const K4DMatrix d(1, 2, 3, 4);
    EXPECT_EQ(1.0, d.m[0][0]);
    EXPECT_EQ(2.0, d.m[1][1]);
    EXPECT_EQ(3.0, d.m[2][2]);
    EXPECT_EQ(4.0, d.m[3][3]);
}

TEST(K3DMathConvert, MatrixWidenedAndRoundedBackKeepsEveryBit)
{
    std::mt19937 engine(190);
    for (int n = 0; n < 200; ++n)
    {
        K4DFloatMatrix source;
        for (int i = 0; i < 16; ++i)
        {
            uint32_t u = engine();
            if (i == n % 16)
                u |= 0x7F800000u; // an infinity or a NaN in every matrix
            source.m[i / 4][i % 4] = FloatOf(u);
        }
        const K4DMatrix wide(source);
        K4DFloatMatrix back;
        EXPECT_EQ(&back, &kglConvertMatrixToFloat(back, wide));
        for (int i = 0; i < 16; ++i)
        {
            const float f = source.m[i / 4][i % 4];
            if (std::isnan(f))
            {
                // A quiet NaN comes back as itself; a signalling one as a
                // NaN (the conversion quiets it).
                EXPECT_TRUE(std::isnan(back.m[i / 4][i % 4]));
                EXPECT_EQ(BitsOf(f) | 0x00400000u, BitsOf(back.m[i / 4][i % 4]));
            }
            else
            {
                EXPECT_EQ(static_cast<double>(f), wide.m[i / 4][i % 4]);
                EXPECT_EQ(BitsOf(f), BitsOf(back.m[i / 4][i % 4]));
            }
        }
    }
}

TEST(K3DMathConvert, RoundingIsToNearestWithTiesToEven)
{
    const float fEven = 1.0f;                                        // last bit 0
    const float fOdd = std::nextafter(fEven, 2.0f);                  // last bit 1
    const float fEvenAbove = std::nextafter(fOdd, 2.0f);             // last bit 0
    const double rTieDown = (static_cast<double>(fEven) + fOdd) / 2; // between even and odd
    const double rTieUp = (static_cast<double>(fOdd) + fEvenAbove) / 2;
    const struct
    {
        double m_rValue;
        float m_fExpected;
    } cases[] = {
        {rTieDown, fEven},
        {std::nextafter(rTieDown, 2.0), fOdd},
        {std::nextafter(rTieDown, 0.0), fEven},
        {rTieUp, fEvenAbove},
        {std::nextafter(rTieUp, 0.0), fOdd},
        {-rTieDown, -fEven},
        {1e300, std::numeric_limits<float>::infinity()},
        {-1e300, -std::numeric_limits<float>::infinity()},
        {1e-300, 0.0f},
        {-1e-300, -0.0f},
    };
    for (const auto &c : cases)
    {
        K4DMatrix wide;
        wide.m[2][1] = c.m_rValue;
        K4DFloatMatrix narrow;
        kglConvertMatrixToFloat(narrow, wide);
        EXPECT_EQ(BitsOf(c.m_fExpected), BitsOf(narrow.m[2][1])) << c.m_rValue;
        const K3DFloatVector4 v(K3DVector(c.m_rValue, 0, 0));
        EXPECT_EQ(BitsOf(c.m_fExpected), BitsOf(v.x)) << c.m_rValue;
    }
}

TEST(K3DMathConvert, VectorsGainWOne)
{
    const K3DFloatVector4 narrow(K3DVector(1e300, 2, -1e300));
    EXPECT_EQ(std::numeric_limits<float>::infinity(), narrow.x);
    EXPECT_EQ(2.0f, narrow.y);
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), narrow.z);
    EXPECT_EQ(1.0f, narrow.w);

    const float fTiny = std::numeric_limits<float>::denorm_min();
    const float fThird = 1.0f / 3.0f;
    const K3DVector4 wide(K3DFloatVector(fThird, -fTiny, 3e38f));
    EXPECT_EQ(BitsOf(static_cast<double>(fThird)), BitsOf(wide.x));
    EXPECT_EQ(BitsOf(-static_cast<double>(fTiny)), BitsOf(wide.y));
    EXPECT_EQ(BitsOf(static_cast<double>(3e38f)), BitsOf(wide.z));
    EXPECT_EQ(1.0, wide.w);
}

} // namespace
