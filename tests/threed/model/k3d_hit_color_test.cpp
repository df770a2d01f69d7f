// The hit colours: packed bytes in both directions, the 16-bit channel
// arithmetic, the weighted scale (a NaN or huge weight included), the
// barycentric blend of a triangle's colours and the two clamps.
#include "threed/model/k3d_hit_color.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

// Checks colour arithmetic on four signed 16-bit channels, held in the order blue, green, red,
// alpha, and on float colours. Channels builds a colour from plain ints and ExpectChannels reads
// one back. The expected numbers fix the rounding, wrapping and clamping of each operation, and
// the blend test shows their combined effect on packed colours.
K3DHitColor Channels(int b, int g, int r, int a)
{
    K3DHitColor c;
    c.m_channels[0] = (int16_t)b, c.m_channels[1] = (int16_t)g;
    c.m_channels[2] = (int16_t)r, c.m_channels[3] = (int16_t)a;
    return c;
}

void ExpectChannels(const K3DHitColor &c, int b, int g, int r, int a, const char *pszCase)
{
    EXPECT_EQ(b, c.m_channels[0]) << pszCase;
    EXPECT_EQ(g, c.m_channels[1]) << pszCase;
    EXPECT_EQ(r, c.m_channels[2]) << pszCase;
    EXPECT_EQ(a, c.m_channels[3]) << pszCase;
}

TEST(HitColor, PackedBytesAndChannelArithmetic)
{
    const K3DHitColor c(0x11223344u);
    ExpectChannels(c, 0x44, 0x33, 0x22, 0x11, "from packed");
    EXPECT_EQ(0x11223344u, c.ToPacked());
    EXPECT_EQ(0x00FF00FFu, Channels(300, -5, 255, 0).ToPacked());

    K3DHitColor m = Channels(200, -200, 2, -1);
    m.Multiply(200);
    // 200 x 200 = 40000 does not fit 16 bits and wraps to 40000 - 65536 = -25536.
    ExpectChannels(m, -25536, 25536, 400, -200, "multiply kept to 16 bits");
    K3DHitColor s = Channels(-256, 256, 127, -1);
    s.Shift();
    // The shift is by 7 bits and rounds down: -256 becomes -2, 127 becomes 0 and -1 stays -1.
    ExpectChannels(s, -2, 2, 0, -1, "arithmetic shift");

    K3DHitColor sum = Channels(30000, -30000, 100, 32767);
    sum.AddSaturate(Channels(5000, -5000, -300, 0));
    ExpectChannels(sum, 32767, -32768, -200, 32767, "saturating add");
    K3DHitColor third;
    third.AddSaturate(Channels(1, 2, 3, 4), Channels(10, 20, 30, 40));
    ExpectChannels(third, 11, 22, 33, 44, "into a third");
}

TEST(HitColor, ScaleByWeight)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double w;
        int high, low;
    } cases[] = {
        {-1.5, -200, 100}, {-1, -200, 100}, {-0.004, -2, 0}, {0, 0, 0},  {0.5, 100, -50},
        {1, 200, -100},    {1.2, 200, -100}, {nan, 0, 0},    {1e300, 200, -100}, {-inf, -200, 100},
    };
    // Weights beyond -1 and 1 act like those limits, and NaN gives 0. The results for -0.004 match
    // a weight of -1/128: -200 >> 7 is -2 and 100 >> 7 is 0.
    for (const auto &c : cases)
    {
        K3DHitColor color = Channels(200, -100, 0, 0);
        color.Scale(c.w);
        EXPECT_EQ(c.high, color.m_channels[0]) << "w = " << c.w;
        EXPECT_EQ(c.low, color.m_channels[1]) << "w = " << c.w;
    }
}

TEST(HitColor, BarycentricBlend)
{
    const uint32_t c0 = 0xFF0064C8u, c1 = 0xFF64C800u, c2 = 0x00FA0032u;
    const struct
    {
        double u, v;
        uint32_t expected;
    } cases[] = {{0, 0, c0}, {1, 0, c1}, {0.3, 0.3, 0xB067625Du}, {0.8, 0.8, 0xCBFF9F27u}};
    // u weighs c1, v weighs c2 and the rest goes to c0. At 0.8, 0.8 the rest is negative and c0
    // adds nothing; red sums to 79 + 199 = 278 and is held at FF.
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, K3DHitColor::Interpolate(c0, c1, c2, c.u, c.v)) << c.u << ", " << c.v;
}

TEST(HitColor, FloatColorAndClamps)
{
    for (uint32_t v = 0; v < 256; ++v)
    {
        // Over the loop each channel takes all 256 byte values, and in different orders, so
        // swapped channels show up.
        const uint32_t packed = v | (255 - v) << 8 | v << 16 | (v ^ 0x5A) << 24;
        K3DFloatColor f;
        f.FromPacked(packed);
        ASSERT_EQ(packed, f.ToPacked()) << v;
    }
    K3DFloatColor f;
    f.FromPacked(0x11223344u);
    EXPECT_EQ(0x22 * 0.003921569f, f.r);
    EXPECT_EQ(0x44 * 0.003921569f, f.b);
    EXPECT_EQ(0x11 * 0.003921569f, f.a);
    // 0.5 / 255 scales back to half a step, which rounds up to 1.
    EXPECT_EQ(0x01000000u, K3DFloatColor(0, 0, 0, 0.5f / 255).ToPacked());
    EXPECT_EQ(0x00FF00FFu, K3DFloatColor(2, -1, 1.5f, -0.001f).ToPacked());

    EXPECT_EQ(32767, k3dSaturateShort(32767));
    EXPECT_EQ(32767, k3dSaturateShort(32768));
    EXPECT_EQ(-32768, k3dSaturateShort(-32768));
    EXPECT_EQ(-32768, k3dSaturateShort(-32769));
    EXPECT_EQ(0, k3dClampByte(-1));
    EXPECT_EQ(0, k3dClampByte(0));
    EXPECT_EQ(255, k3dClampByte(255));
    EXPECT_EQ(255, k3dClampByte(256));
}

} // namespace
