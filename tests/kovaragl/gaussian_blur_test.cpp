// The Gaussian blur: kernel edge cases, thread-count independence and the
// refused arguments.
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace KovaraGL;

namespace {

// The buffer points into the pixels vector, so the two must live and move together. Moving an
// Image, as Pattern's return may do, keeps the vector's storage and with it the pointer; a copy
// would still point at the storage of its source.
struct Image
{
    Image(int w, int h) : pixels(static_cast<size_t>(w) * h), buffer()
    {
        buffer.depth = 32;
        buffer.pitchPixel = 4;
        buffer.width = w;
        buffer.height = h;
        buffer.pitchLine = 4 * w;
        buffer.ptrBuffer = reinterpret_cast<uint8_t *>(pixels.data());
    }
    std::vector<uint32_t> pixels;
    KGLImageBuffer buffer;
};

Image Pattern(int w, int h)
{
    Image img(w, h);
    // The product is cut to its low 32 bits. As the multiplier is odd, no two pixels of one image
    // share a value, so a row or column out of place shows.
    for (size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<uint32_t>(i * 2654435761u);
    return img;
}

} // namespace

TEST(GaussianBlur, SameBytesForAnyThreadCount)
{
    Image src = Pattern(37, 23);
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    std::vector<uint32_t> first;
    for (uint32_t threads : {1u, 2u, 8u})
    {
        KSystem::g_cpuLogicalCount = threads;
        Image dst(37, 23), tmp(37, 23);
        ASSERT_EQ(kglGaussianBlur(&dst.buffer, &src.buffer, 9.0f, &tmp.buffer, 20), 0);
        // The run with one thread fills the reference; the runs with 2 and 8 must match it byte
        // for byte.
        if (first.empty())
            first = dst.pixels;
        else
            EXPECT_EQ(dst.pixels, first) << threads;
    }
    KSystem::g_cpuLogicalCount = saved;
}

TEST(GaussianBlur, LimitZeroCopiesAndWhiteStaysWhite)
{
    Image src = Pattern(9, 5), dst(9, 5), tmp(9, 5);
    ASSERT_EQ(kglGaussianBlur(&dst.buffer, &src.buffer, 4.0f, &tmp.buffer, 0), 0);
    EXPECT_EQ(dst.pixels, src.pixels);
    Image white(20, 3), out(20, 3), t2(20, 3);
    for (auto &p : white.pixels)
        p = 0xFFFFFFFFu;
    // Spread 0.1: a nearly flat 253-tap kernel, k0 = 2 and every other tap
    // 1, so each term floor(255 x k / 256) is 1 at the centre and 0 elsewhere.
    ASSERT_EQ(kglGaussianBlur(&out.buffer, &white.buffer, 0.1f, &t2.buffer, 126), 0);
    for (uint32_t p : out.pixels)
        ASSERT_EQ(p, 0u) << "the horizontal pass leaves 1, the vertical pass floor(2 / 256)";
    // A limit of 0 leaves a single tap, which has to pass 255 through unchanged instead of scaling
    // it by k / 256.
    ASSERT_EQ(kglGaussianBlur(&out.buffer, &white.buffer, 1.0f, &t2.buffer, 0), 0);
    for (uint32_t p : out.pixels)
        ASSERT_EQ(p, 0xFFFFFFFFu);
}

TEST(GaussianBlur, RefusedArguments)
{
    Image a(4, 4), b(4, 4), c(4, 4), small(3, 4);
    EXPECT_EQ(kglGaussianBlur(&a.buffer, &b.buffer, 1.0f, &small.buffer, 3), 3);
    EXPECT_EQ(kglGaussianBlur(&a.buffer, &b.buffer, 1.0f, &b.buffer, 3), 3);
    EXPECT_EQ(kglGaussianBlur(&a.buffer, &b.buffer, 1.0f, &a.buffer, 3), 3);
    for (float v : {0.0f, -1.0f, NAN, INFINITY})
        EXPECT_EQ(kglGaussianBlur(&a.buffer, &b.buffer, v, &c.buffer, 3), 3) << v;
    // Changed only now, because the loop above needs a sound scratch image for the spread alone to
    // cause its 3.
    c.buffer.pitchPixel = 3;
    EXPECT_EQ(kglGaussianBlur(&a.buffer, &b.buffer, 1.0f, &c.buffer, 3), -1);
    EXPECT_EQ(kglGaussianBlur(nullptr, &b.buffer, 1.0f, &c.buffer, 3), -1);
}
