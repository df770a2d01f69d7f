// Color3D, the colour pair of multiplier and addend: Apply per channel
// against its formula over every channel value, and Combine as the
// composition of two transforms.
#include "threed/math/k3d_color.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <type_traits>

namespace {

static_assert(std::is_same_v<KovaraGL::KGLColorMulAdd, Color3D> && std::is_same_v<KovaraGL::K3DColor, Color3D>);

uint32_t Channel(uint32_t word, int k)
{
    return (word >> (8 * k)) & 0xFF;
}

// min(255, a + ((m + 1)·c >> 8)) for blue, green and red; alpha without a.
uint32_t Expected(uint32_t m, uint32_t a, uint32_t c, int k)
{
    const uint32_t scaled = ((m + 1) * c) >> 8;
    if (k == 3)
        return scaled;
    return scaled + a > 255 ? 255 : scaled + a;
}

TEST(Color3DTest, ApplyFollowsTheFormulaOnEveryChannel)
{
    const uint32_t multipliers[] = {0, 127, 255};
    const uint32_t addends[] = {0, 1, 255};
    for (int im = 0; im < 3; ++im)
        for (int ia = 0; ia < 3; ++ia)
        {
            // Each channel gets its own multiplier and addend (the sets
            // rotated), so a channel mixed up with another shows.
            uint32_t mul = 0, add = 0;
            for (int k = 0; k < 4; ++k)
            {
                mul |= multipliers[(im + k) % 3] << (8 * k);
                add |= addends[(ia + 2 * k) % 3] << (8 * k);
            }
            const Color3D t(mul, add);
            for (uint32_t v = 0; v < 256; ++v)
            {
                const uint32_t c = v | (255 - v) << 8 | (v ^ 0x5A) << 16 | ((v * 7) & 0xFF) << 24;
                const uint32_t out = t.Apply(c);
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(Channel(out, k), Expected(Channel(mul, k), Channel(add, k), Channel(c, k), k))
                        << std::hex << "mul " << mul << " add " << add << " colour " << c << " channel " << k;
            }
        }
    // The neutral pair leaves blue, green and red alone; alpha becomes
    // (1 × 255) >> 8 = 0.
    EXPECT_EQ(Color3D(0xFFFFFF, 0).Apply(0xFF808080), 0x00808080u);
    EXPECT_EQ(Color3D(0xFFFFFFFF, 0xFF000000).Apply(0x80123456), 0x80123456u);
    EXPECT_EQ(Color3D(0xFFFFFF, 0xFF0000).Apply(0x800000), 0xFF0000u);
}

TEST(Color3DTest, CombineThenApplyIsApplyTwice)
{
    std::mt19937 random(31);
    int worst = 0;
    for (int n = 0; n < 200000; ++n)
    {
        const Color3D outer(random(), random());
        Color3D inner(random(), random());
        const uint32_t c = random();
        // Keep the inner transform short of saturating, where the two forms
        // differ by design (the combined addend is not clamped before the
        // outer multiplier).
        uint32_t add = 0;
        for (int k = 0; k < 3; ++k)
        {
            const uint32_t room = 255 - (((Channel(inner.rgbMul, k) + 1) * Channel(c, k)) >> 8);
            add |= (room == 0 ? 0 : Channel(inner.rgbAdd, k) % (room + 1)) << (8 * k);
        }
        inner.rgbAdd = add | (inner.rgbAdd & 0xFF000000);
        Color3D combined = outer;
        combined.Combine(inner);
        const uint32_t once = combined.Apply(c), twice = outer.Apply(inner.Apply(c));
        for (int k = 0; k < 4; ++k)
            worst = std::max(worst, std::abs(int(Channel(once, k)) - int(Channel(twice, k))));
    }
    // Three truncating shifts against two: at most 2 apart.
    EXPECT_LE(worst, 2);
    // The multiplier bytes combine as ((m + 1) · inner m) >> 8, the addend as
    // the outer transform applied to the inner addend.
    Color3D t(0x80FF4000, 0x00102030);
    t.Combine(Color3D(0xFF80FF10, 0x40506070));
    EXPECT_EQ(t.rgbMul, 0x80804000u);
    EXPECT_EQ(t.rgbAdd, Color3D(0x80FF4000, 0x00102030).Apply(0x40506070));
}

} // namespace

TEST(K3DPackedColorTest, ScalesEveryChannelAlike)
{
    struct Case
    {
        uint32_t m_color;
        double m_factor;
        uint32_t m_expected;
    };
    const Case cases[] = {
        {0xFF808080u, 0.5, 0x7F404040u},
        {0xFFFFFFFFu, 0.5, 0x7F7F7F7Fu},
        {0x12345678u, 1.0, 0x12345678u},
        {0xFFFFFFFFu, 0.999, 0xFEFEFEFEu},
        {0xFFFFFFFFu, 0.0, 0},
        // Outside 0 ... 1 the factor is clamped; NaN gives 0.
        {0xFFFFFFFFu, 1.5, 0xFFFFFFFFu},
        {0x80FF4001u, -1.0, 0},
        {0xFFFFFFFFu, NAN, 0},
    };
    for (const Case &c : cases)
    {
        const K3DPackedColor color(c.m_color);
        EXPECT_EQ((uint32_t)(color * c.m_factor), c.m_expected) << std::hex << c.m_color << " " << c.m_factor;
        // * leaves the colour alone; *= changes it.
        EXPECT_EQ((uint32_t)color, c.m_color);
        K3DPackedColor scaled(c.m_color);
        scaled *= c.m_factor;
        EXPECT_EQ((uint32_t)scaled, c.m_expected);
    }
    // Each channel is floor(channel * floor(f * 256) / 256), with no spill
    // into its neighbours.
    std::mt19937 random(0x3D6C);
    for (int n = 0; n < 2000; ++n)
    {
        const uint32_t color = (uint32_t)random();
        const double factor = (double)(random() % 1001) / 1000.0;
        const uint32_t b = (uint32_t)(factor * 256.0);
        uint32_t expected = 0;
        for (int k = 0; k < 4; ++k)
            expected |= ((Channel(color, k) * b) >> 8) << (8 * k);
        ASSERT_EQ((uint32_t)(K3DPackedColor(color) * factor), expected) << std::hex << color << " " << factor;
    }
}

TEST(Color3DTest, ScaleScalesBothWordsOfThePair)
{
    struct Case
    {
        double m_factor;
        Color3D m_expected;
    };
    // Each word keeps its own channels: the multiplier and the addend differ
    // in every channel, so a word or channel taken from the wrong place shows.
    const Color3D pair(0xFFFFFFFFu, 0x80FF4002u);
    const Case cases[] = {
        {0.5, Color3D(0x7F7F7F7Fu, 0x407F2001u)},
        {1.0, pair},
        {0.0, Color3D(0, 0)},
        // Outside 0 ... 1 the factor is clamped (no carry into a neighbour);
        // NaN gives 0.
        {1.5, pair},
        {-1.0, Color3D(0, 0)},
        {NAN, Color3D(0, 0)},
    };
    for (const Case &c : cases)
    {
        Color3D out(0x01020304u, 0x05060708u);
        KovaraGL::K3DColor::Scale(pair, c.m_factor, out);
        EXPECT_EQ(out.rgbMul, c.m_expected.rgbMul) << c.m_factor;
        EXPECT_EQ(out.rgbAdd, c.m_expected.rgbAdd) << c.m_factor;
    }
    // The output may be the input itself.
    Color3D inPlace = pair;
    Color3D::Scale(inPlace, 0.5, inPlace);
    EXPECT_EQ(inPlace.rgbAdd, 0x407F2001u);
}
