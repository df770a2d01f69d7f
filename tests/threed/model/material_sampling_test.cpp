// Material sampling: nearest and bilinear texels, tiling on images whose
// sizes are not powers of two, coordinates that cannot be converted, the
// face-texture sample with its flags and later-slot rule, sampling from a
// lock the caller holds (the same samples), and many threads sampling one
// image at once.
#include "threed/model/k3d_material.h"

#include "material_test_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DMaterialSample;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::KGLSmartImage;
using material_test::FillSeeded;
using material_test::PixelOf;

namespace {

K3DSurfaceAttribute WithFlags(uint64_t flags)
{
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = flags;
    return attribute;
}

uint32_t Sample(KGLSmartImage &image, uint64_t flags, double u, double v)
{
    uint32_t color = 0xDEADBEEFu;
    EXPECT_TRUE(K3DMaterial::SampleTextureImage(&color, WithFlags(flags), u, v, &image)) << u << " " << v;
    return color;
}

} // namespace

TEST(MaterialSampling, TilingStaysInsideImagesOfAnySize)
{
    // 100 x 60: the tiling mask is 127 x 63, which reaches beyond the image.
    KGLSmartImage image;
    FillSeeded(image, 100, 60, 7);
    const uint64_t tiling = KovaraGL::shadingTextureTiling;
    const uint64_t smooth = KovaraGL::shadingTextureSmoothing;
    struct Case
    {
        double u, v;
        uint32_t x, y;
    };
    const Case nearest[] = {
        {120.0, 10.0, 99, 10}, // 120 & 127 = 120: clamped to the last column
        {10.0, 62.0, 10, 59},  // 62 & 63 = 62: clamped to the last row
        {-1.0, -1.0, 99, 59},  // -1 & 127 = 127, -1 & 63 = 63
        {128.0, 64.0, 0, 0},   // wraps to the start
        {-100.0, 3.0, 28, 3},  // -100 & 127 = 28
    };
    for (const Case &c : nearest)
        EXPECT_EQ(Sample(image, tiling, c.u, c.v), PixelOf(image, c.x, c.y)) << c.u << " " << c.v;
    // Bilinear at whole coordinates reads (x, y) alone.
    EXPECT_EQ(Sample(image, tiling | smooth, 120.0, 62.0), PixelOf(image, 99, 59));

    // A power-of-two image is unchanged by the clamp.
    KGLSmartImage square;
    FillSeeded(square, 64, 32, 8);
    EXPECT_EQ(Sample(square, tiling, 70.0, 33.0), PixelOf(square, 6, 1));
    EXPECT_EQ(Sample(square, tiling, -1.0, -1.0), PixelOf(square, 63, 31));
    // Without tiling every coordinate is clamped.
    EXPECT_EQ(Sample(image, 0, -5.0, 500.0), PixelOf(image, 0, 59));
    EXPECT_EQ(Sample(image, 0, 99.4, 0.5), PixelOf(image, 99, 0)); // 0.5 rounds to even
    EXPECT_EQ(Sample(image, 0, 1.5, 2.5), PixelOf(image, 2, 2));
}

TEST(MaterialSampling, BilinearBlendsTheLastColumnWithTheFirst)
{
    KGLSmartImage image;
    ASSERT_EQ(image.CreateImage(4, 2, KovaraGL::formatARGB, 32, 0, 1, 0), 0);
    const uint32_t last = 0x80FF4020, first = 0x00000000;
    for (uint32_t y = 0; y < 2; ++y)
    {
        image.SetPixel(3, y, &last);
        image.SetPixel(0, y, &first);
    }
    const uint64_t flags = KovaraGL::shadingTextureSmoothing | KovaraGL::shadingTextureTiling;
    // Half of each channel of the last column, half of column 0.
    EXPECT_EQ(Sample(image, flags, 3.5, 0.0), 0x407F2010u);
    // Without tiling the last column blends with itself.
    EXPECT_EQ(Sample(image, KovaraGL::shadingTextureSmoothing, 3.5, 0.0), 0x80FE4020u);
}

TEST(MaterialSampling, UnusableCoordinatesAndImagesGiveNoColour)
{
    KGLSmartImage image;
    FillSeeded(image, 8, 8, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {nan, inf, -inf, 1073741825.0, -1073741825.0, 4294967296.0, 1e300};
    for (uint64_t flags : {(uint64_t)0, (uint64_t)KovaraGL::shadingTextureSmoothing,
                           (uint64_t)(KovaraGL::shadingTextureTiling | KovaraGL::shadingTextureSmoothing)})
        for (double bad : values)
        {
            uint32_t color = 0x12345678;
            EXPECT_FALSE(K3DMaterial::SampleTextureImage(&color, WithFlags(flags), bad, 1.0, &image)) << bad;
            EXPECT_FALSE(K3DMaterial::SampleTextureImage(&color, WithFlags(flags), 1.0, bad, &image)) << bad;
            EXPECT_EQ(color, 0x12345678u);
        }
    // The limit itself still samples.
    EXPECT_EQ(Sample(image, KovaraGL::shadingTextureTiling, 1073741824.0, 0.0), PixelOf(image, 0, 0));

    KGLSmartImage gray, empty;
    ASSERT_EQ(gray.CreateImage(4, 4, KovaraGL::formatGray, 8, 0, 1, 0), 0);
    uint32_t color = 0;
    EXPECT_FALSE(K3DMaterial::SampleTextureImage(&color, WithFlags(0), 1.0, 1.0, &gray));
    EXPECT_FALSE(K3DMaterial::SampleTextureImage(&color, WithFlags(0), 1.0, 1.0, &empty));
    EXPECT_FALSE(K3DMaterial::SampleTextureImage(&color, WithFlags(0), 1.0, 1.0, nullptr));
}

TEST(MaterialSampling, SampleTexturesSetsFlagsAndLaterSlotsWin)
{
    KGLSmartImage red, blue, normal, luminous, alpha, gray;
    const struct
    {
        KGLSmartImage *m_pImage;
        uint32_t m_nColor;
    } fills[] = {
        {&red, 0xFFFF0000}, {&blue, 0xFF0000FF}, {&normal, 0xFF8080FE}, {&luminous, 0x11223344}, {&alpha, 0x55555555}};
    for (const auto &fill : fills)
    {
        ASSERT_EQ(fill.m_pImage->CreateImage(2, 2, KovaraGL::formatARGB, 32, 0, 1, 0), 0);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                fill.m_pImage->SetPixel(x, y, &fill.m_nColor);
    }
    ASSERT_EQ(gray.CreateImage(2, 2, KovaraGL::formatGray, 8, 0, 1, 0), 0);

    K3DMaterial material;
    material.SetTexture(&red, 0, KovaraGL::textureDiffusion, 1.0f, 0.0f, L"");
    material.SetTexture(&normal, 1, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    material.SetTexture(&blue, 2, KovaraGL::textureDiffusion, 1.0f, 0.0f, L"");
    material.SetTexture(&luminous, 3, KovaraGL::textureLuminous, 0.625f, 0.0f, L"");
    // A height texture that cannot be sampled sets nothing.
    material.SetTexture(&gray, 4, KovaraGL::textureHeight, 1.0f, 0.0f, L"");
    K3DMaterialSample sample;
    material.SampleTextures(&sample, 0.0, 0.0);
    EXPECT_EQ(sample.flags,
              K3DMaterialSample::sampleDiffusion | K3DMaterialSample::sampleNormal | K3DMaterialSample::sampleLuminous);
    EXPECT_EQ(sample.rgbDiffusion, 0xFF0000FFu);
    EXPECT_EQ(sample.rgbNormal, 0xFF8080FEu);
    EXPECT_EQ(sample.rgbLuminous, 0x11223344u);
    EXPECT_EQ(sample.fpLuminousApply, 0.625f);
    EXPECT_EQ(sample.rgbHeight, 0u);
    EXPECT_EQ(sample.rgbSpecular, 0xFFFFFFFFu);

    // An image of another type is passed over; a later slot that cannot
    // sample does not overwrite an earlier one.
    material.SetTexture(&alpha, 1, KovaraGL::textureAlpha, 1.0f, 0.0f, L"");
    material.SetTexture(&gray, 2, KovaraGL::textureDiffusion, 1.0f, 0.0f, L"");
    material.SetTexture(&blue, 4, KovaraGL::textureSpecular, 1.0f, 0.0f, L"");
    material.SampleTextures(&sample, 1.0, 1.0);
    EXPECT_EQ(sample.flags, K3DMaterialSample::sampleDiffusion | K3DMaterialSample::sampleLuminous |
                                K3DMaterialSample::sampleSpecular);
    EXPECT_EQ(sample.rgbDiffusion, 0xFFFF0000u);
    EXPECT_EQ(sample.rgbNormal, 0xFF8080FFu);
    EXPECT_EQ(sample.rgbSpecular, 0xFF0000FFu);

    uint32_t color = 0;
    EXPECT_TRUE(material.GetColorAt(0.0, 0.0, &color));
    EXPECT_EQ(color, 0xFFFF0000u);
    EXPECT_TRUE(material.GetLuminousColorAt(0.0, 0.0, &color));
    EXPECT_EQ(color, 0x11223344u);
}

namespace {

// Coordinates at the edges of both paths (rounding halves, floors of
// negatives, the tiling mask's reach, the usable limit, unusable values)
// and a seeded spread over several tiles either side.
std::vector<double> EdgeAndSpreadCoordinates(uint32_t seed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0,   -0.0,  0.25,  0.5,  0.75,  1.0,    1.5,    2.5,    -0.25,     -0.5,
                                  -0.75, -1.0,  -1.5,  31.5, 32.0,  59.4,   59.5,   60.0,   63.75,     64.0,
                                  99.4,  99.5,  99.99, 100.0, 127.9, 128.0, -100.0, -129.5, 1e6 + 0.5, 1073741824.0,
                                  -1073741824.0, 1073741825.0, nan, inf, -inf};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> spread(-300.0, 300.0);
    for (int i = 0; i < 200; ++i)
        values.push_back(spread(random));
    return values;
}

} // namespace

TEST(MaterialSampling, LockedPixelsGiveTheSameSamplesAsLockingEachSample)
{
    KGLSmartImage odd, square, single, gray;
    FillSeeded(odd, 100, 60, 11);
    FillSeeded(square, 64, 32, 12);
    FillSeeded(single, 1, 1, 13);
    ASSERT_EQ(gray.CreateImage(4, 4, KovaraGL::formatGray, 8, 0, 1, 0), 0);
    const uint64_t tiling = KovaraGL::shadingTextureTiling, smooth = KovaraGL::shadingTextureSmoothing;
    const std::vector<double> us = EdgeAndSpreadCoordinates(1), vs = EdgeAndSpreadCoordinates(2);
    for (KGLSmartImage *pImage : {&odd, &square, &single, &gray})
    {
        KovaraGL::KGLImageInfo locked;
        const uint8_t *pPixels = pImage->LockBuffer(&locked, KovaraGL::lockRead, nullptr);
        ASSERT_NE(pPixels, nullptr);
        for (uint64_t flags : {(uint64_t)0, tiling, smooth, tiling | smooth})
            for (size_t i = 0; i < us.size(); ++i)
                for (size_t j = i % 7; j < vs.size(); j += 7)
                {
                    uint32_t expected = 0x5A5A5A5Au, got = 0x5A5A5A5Au;
                    const bool fExpected =
                        K3DMaterial::SampleTextureImage(&expected, WithFlags(flags), us[i], vs[j], pImage);
                    const bool fGot = K3DMaterial::SampleLockedTexture(&got, WithFlags(flags), us[i], vs[j], pPixels,
                                                                       locked);
                    ASSERT_EQ(fGot, fExpected) << pImage->GetWidth() << " " << flags << " " << us[i] << " " << vs[j];
                    ASSERT_EQ(got, expected) << pImage->GetWidth() << " " << flags << " " << us[i] << " " << vs[j];
                }
        EXPECT_EQ(pImage->UnlockBuffer(KovaraGL::lockRead), 0);
    }
    uint32_t color = 0;
    KovaraGL::KGLImageInfo none;
    EXPECT_FALSE(K3DMaterial::SampleLockedTexture(&color, WithFlags(0), 1.0, 1.0, nullptr, none));
}

TEST(MaterialSampling, ManyThreadsSamplingOneImageGetTheirColoursAndLeaveNoLock)
{
    // Every sample locks the image for reading; eight threads at once must
    // each see the colours one thread sees, and the image must end with no
    // lock open.
    KGLSmartImage image;
    FillSeeded(image, 100, 60, 21);
    const uint64_t tiling = KovaraGL::shadingTextureTiling, smooth = KovaraGL::shadingTextureSmoothing;
    const uint64_t flagSets[2] = {tiling, tiling | smooth};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> spread(-150.0, 150.0);
    std::vector<double> us(2000), vs(2000);
    for (size_t i = 0; i < us.size(); ++i)
        us[i] = spread(random), vs[i] = spread(random);
    std::vector<uint32_t> expected[2];
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < us.size(); ++i)
            expected[k].push_back(Sample(image, flagSets[k], us[i], vs[i]));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                for (size_t i = 0; i < us.size(); ++i)
                {
                    const int k = (int)((i + t) & 1);
                    uint32_t color = 0;
                    if (!K3DMaterial::SampleTextureImage(&color, WithFlags(flagSets[k]), us[i], vs[i], &image) ||
                        color != expected[k][i])
                        ++mismatches[t];
                }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(mismatches[t], 0) << t;
    // No lock is left open, and the next lock works as before.
    EXPECT_EQ(image.UnlockBuffer(KovaraGL::lockRead), 1);
    KovaraGL::KGLImageInfo locked;
    ASSERT_NE(image.LockBuffer(&locked, KovaraGL::lockRead, nullptr), nullptr);
    EXPECT_EQ(image.UnlockBuffer(KovaraGL::lockRead), 0);
    EXPECT_EQ(image.UnlockBuffer(KovaraGL::lockRead), 1);
}
