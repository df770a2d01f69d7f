// The software paint buffer's painting: image draws on the direct and the
// transformed path, fills, lines and points, the z test, and the split of
// large draws over workers, each checked pixel by pixel against plain
// references of the arithmetic.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "image_test_support.h"
#include "paint_rotate_reference.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// The pixels of a 32-bit image, row after row.
std::vector<uint32_t> Pixels(KGLImageObject &image)
{
    // The lock fills info with the layout in memory, so each pixel is addressed as y * pitchLine +
    // x * pitchPixel and not by the image's width.
    KGLImageInfo info;
    std::vector<uint32_t> pixels;
    const uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    // A failed lock gives an empty vector. Nothing was locked, so the unlock at the end is skipped
    // too.
    if (p == nullptr)
        return pixels;
    for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x) {
            // The copy through memcpy asks for no alignment of the pixel address and breaks no
            // aliasing rule.
            uint32_t v;
            std::memcpy(&v, p + y * info.pitchLine + x * info.pitchPixel, 4);
            pixels.push_back(v);
        }
    image.UnlockBuffer(lockRead);
    return pixels;
}

// Makes a 32-bit image and fills it row by row from pixels, which must hold width * height words.
// With an empty vector the buffer stays as CreateBuffer left it, and the tests count on that being
// zero. A failing assertion here ends this helper but not the test that called it.
void Create(KGLSmartImage &image, int32_t width, int32_t height, const std::vector<uint32_t> &pixels,
            uint32_t format = formatARGB, uint64_t flags = 0)
{
    KGLImageInfo info = Info(format, 32, width, height);
    ASSERT_EQ(image.CreateBuffer(&info, flags, 1, 0), 0);
    if (pixels.empty())
        return;
    // The lock overwrites info, so the pitches used below are those of the locked memory and not
    // the ones passed to CreateBuffer.
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(p + y * info.pitchLine + x * info.pitchPixel, &pixels[size_t(y) * width + x], 4);
    image.UnlockBuffer(lockWrite);
}

// Channel 0 is the lowest byte (blue in these ARGB words) and channel 3 is alpha.
uint32_t Channel(uint32_t p, int i)
{
    return (p >> (8 * i)) & 0xFF;
}

// Source-over of premultiplied words, per channel.
uint32_t ReferenceOver(uint32_t d, uint32_t s)
{
    // The weight runs from 256 at alpha 0 down to 1 at alpha 255. Starting from 256 lets the shift
    // by 8 return the target unchanged under a source of alpha 0: d * 256 >> 8 is d.
    const uint32_t k = 256 - (s >> 24);
    uint32_t r = 0;
    // The sum can pass 255 only when a source channel is larger than its alpha, which
    // premultiplied colours never are; the minimum then keeps the carry out of the next channel.
    // Example: target 0x90 under source 0x40 with alpha 0x40 gives 0x40 + (0x90 * 192 >> 8) =
    // 0xAC.
    for (int i = 0; i < 3; ++i)
        r |= std::min<uint32_t>(255, Channel(s, i) + ((Channel(d, i) * k) >> 8)) << (8 * i);
    // Alpha is blended through its complement, so an opaque target stays at exactly 255 whatever
    // the source. A target of alpha 0 under alpha 0x80 gives 255 - (255 * 128 >> 8) = 128.
    return r | ((255 - (((255 - Channel(d, 3)) * k) >> 8)) << 24);
}

// The default blend of one source pixel.
uint32_t ReferenceBlend(uint32_t d, uint32_t s)
{
    // A zero word leaves the target as it is, which is also what ReferenceOver would compute with
    // k = 256.
    if (s == 0)
        return d;
    // From alpha 0xFE upwards the source replaces the target and alpha becomes 255. The limit
    // shows in the result: blending 0xFE112233 over 0xFF608090 would give blue 0x33 + (0x90 * 2 >>
    // 8) = 0x34, where the replacement keeps 0x33.
    return s >= 0xFE000000u ? s | 0xFF000000u : ReferenceOver(d, s);
}

// The z buffer is a 32-bit image whose words hold the bits of floats; this reads such a word back
// as a number.
float FloatOf(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Gives each test a 16 x 8 target, a z buffer of the same size and a detached paint buffer. The
// images are declared before m_buffer, so they are destroyed after it and outlive the buffer that
// refers to them.
class PaintBufferPaintTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // PaintScene changes this global, so it is saved before anything in SetUp can fail.
        // TearDown puts it back even after a fatal assertion, and later tests see the real
        // processor count.
        m_cpus = KSystem::g_cpuLogicalCount;
        Create(m_target, 16, 8, {});
        KGLImageInfo info = Info(formatARGB, 32, 16, 8);
        ASSERT_EQ(m_z.CreateBuffer(&info, 0, 1, 0), 0);
    }
    void TearDown() override { KSystem::g_cpuLogicalCount = m_cpus; }

    uint32_t m_cpus = 0;
    KGLSmartImage m_target;
    KGLSmartImage m_z;
    KGLPaintBuffer m_buffer;
};

} // namespace

TEST_F(PaintBufferPaintTest, DirectDrawBlendsAndClips)
{
    // The words cover the branches of ReferenceBlend: alpha 0xFE and 0xFF replace, the zero word
    // is skipped, and alphas 0x80, 0x40 and 0x01 are blended.
    const std::vector<uint32_t> source = {0xFE112233u, 0xFF445566u, 0u,          0x80402010u,
                                          0x01010101u, 0xFFFFFFFFu, 0x40000040u, 0xFF000080u};
    KGLSmartImage image;
    Create(image, 4, 2, source);
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    const uint32_t background = 0xFF608090u;
    ASSERT_EQ(m_buffer.FillClearTarget(background, 0), 0);

    struct Case
    {
        int32_t x, y;
        uint32_t transparency;
    };
    // Inside, cut on the left and top, cut on the right and bottom, fully
    // transparent, and entirely outside.
    const Case cases[] = {{3, 2, 0}, {-2, -1, 0}, {14, 7, 0}, {6, 4, 256}, {40, 2, 0}};
    // The model is updated draw by draw in the same order as the target, so its last state
    // includes blends over earlier results.
    std::vector<uint32_t> expected(16 * 8, background);
    for (const Case &c : cases) {
        KGLPaintParam param;
        param.ptPaint = KGLPoint(c.x, c.y);
        param.nTransparency = c.transparency;
        // Draws that leave nothing visible must report success as well: transparency 256 and the
        // position 40, 2 to the right of the target both return 0.
        ASSERT_EQ(m_buffer.DrawImage(param, &image, nullptr), 0);
        // At transparency 256 the target has to stay untouched, so the model skips this draw.
        if (c.transparency == 256)
            continue;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                const int tx = c.x + x, ty = c.y + y;
                // The model cuts pixel by pixel. At -2, -1 just the source's words 6 and 7 remain,
                // and they land on target pixels 0,0 and 1,0.
                if (tx >= 0 && tx < 16 && ty >= 0 && ty < 8)
                    expected[ty * 16 + tx] = ReferenceBlend(expected[ty * 16 + tx], source[y * 4 + x]);
            }
    }
    // A clip rectangle picks the source's second column only.
    KGLPaintParam param;
    param.ptPaint = KGLPoint(10, 0);
    // The rectangle is x, y, width, height in source pixels. Its top left corner goes to ptPaint,
    // so source column 1 lands in target column 10 and not 11.
    const KGLImageRect clip(1, 0, 1, 2);
    ASSERT_EQ(m_buffer.DrawImage(param, &image, &clip), 0);
    expected[10] = ReferenceBlend(expected[10], source[1]);
    expected[16 + 10] = ReferenceBlend(expected[16 + 10], source[5]);
    // Attaching keeps the target locked, so it is detached before Pixels locks it for reading. The
    // other tests keep the same order.
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> painted = Pixels(m_target);
    ASSERT_EQ(painted.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(painted[i], expected[i]) << "pixel " << i % 16 << "," << i / 16;
    // Alpha 0xFE and 0xFF replace with alpha 255.
    EXPECT_EQ(painted[2 * 16 + 3], 0xFF112233u);
    // These literal values check the result without going through ReferenceBlend, so a mistake
    // shared by the model and the painter would still show.
    EXPECT_EQ(painted[2 * 16 + 4], 0xFF445566u);
}

TEST_F(PaintBufferPaintTest, FractionalTranslationChoosesThePath)
{
    const uint32_t a = 0xFF0000FFu, b = 0xFFFF0000u;
    KGLSmartImage image;
    Create(image, 2, 1, {a, b});
    KGLSmartImage rough;
    // Same pixels as image; the flag given at creation is the one difference, and it is what the
    // third draw depends on.
    Create(rough, 2, 1, {a, b}, formatARGB, bufferSampleNoSmooth);
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);

    KGLAffine shift;
    shift.SetIdentity();
    // The fraction .25 is what makes the path matter: smooth drawing keeps it, while the direct
    // path rounds 10.25 to 10.
    shift.a13 = 10.25f;
    KGLPaintParam param;
    param.pAffine = &shift;
    // Smooth stretching (the default): the transformed path, whose polygon
    // starts at 10.25, so pixel 10 stays and pixel 11 samples between a
    // and b.
    ASSERT_EQ(m_buffer.DrawImage(param, &image, nullptr), 0);
    // Unsmooth by the call's flags, and by the source's buffer flags: the
    // direct path at the rounded position 10.
    param.nFlags = paintUnsmoothStretch;
    // The copy keeps the shift and the unsmooth flag and moves the draw down one row, so the first
    // result in row 0 is not painted over.
    KGLPaintParam lower = param;
    lower.ptPaint = KGLPoint(0, 1);
    ASSERT_EQ(m_buffer.DrawImage(lower, &image, nullptr), 0);
    // A fresh parameter block has the default flags, so here the unsmooth choice can come only
    // from the buffer flags of rough.
    KGLPaintParam byFlags;
    byFlags.pAffine = &shift;
    byFlags.ptPaint = KGLPoint(0, 2);
    ASSERT_EQ(m_buffer.DrawImage(byFlags, &rough, nullptr), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(m_target);
    // Pixel 10 is sampled at x = 10, left of the edge at 10.25, so it keeps the background.
    EXPECT_EQ(p[10], 0xFF000000u);
    // Pixel 11 lies 0.75 into the source. The test asks for a mixture that is neither colour and
    // is still opaque, and leaves the exact weights open.
    EXPECT_NE(p[11], a);
    EXPECT_NE(p[11], b);
    EXPECT_EQ(Channel(p[11], 3), 255u);
    // Both unsmooth draws must give the same row: a and b unmixed in pixels 10 and 11, with the
    // background on either side.
    for (int row = 1; row <= 2; ++row) {
        EXPECT_EQ(p[row * 16 + 9], 0xFF000000u) << row;
        EXPECT_EQ(p[row * 16 + 10], a) << row;
        EXPECT_EQ(p[row * 16 + 11], b) << row;
        EXPECT_EQ(p[row * 16 + 12], 0xFF000000u) << row;
    }
}

TEST_F(PaintBufferPaintTest, ZTestAndNoWrite)
{
    KGLSmartImage red, green;
    Create(red, 2, 2, std::vector<uint32_t>(4, 0xFFFF0000u));
    Create(green, 2, 2, std::vector<uint32_t>(4, 0xFF00FF00u));
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, &m_z, nullptr), 0);
    // Flags 0 clear the colour and the z buffer. The z test needs this, as the first draw is
    // compared with the cleared value.
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);

    KGLPaintParam param;
    param.nFlags = paintWithZOrder;
    // 0.5 is nearer than the cleared value, so red passes and its z is stored. Both 0.5 and 0.75
    // are exact in a float, which allows the exact comparison further down.
    param.zOrder = 0.5f;
    ASSERT_EQ(m_buffer.DrawImage(param, &red, nullptr), 0);
    param.zOrder = 0.75f; // farther: hidden
    ASSERT_EQ(m_buffer.DrawImage(param, &green, nullptr), 0);
    // Without writing, the z buffer keeps its cleared value.
    param.ptPaint = KGLPoint(4, 0);
    // zOrder is still 0.75. It passes here because columns 4 and 5 hold the cleared z, whereas the
    // same value was hidden behind red at 0.5.
    param.nFlags = paintWithZOrder | paintWithZOrderNoWrite;
    ASSERT_EQ(m_buffer.DrawImage(param, &green, nullptr), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(m_target), z = Pixels(m_z);
    EXPECT_EQ(p[0], 0xFFFF0000u);
    EXPECT_EQ(FloatOf(z[0]), 0.5f);
    // Index 17 is pixel 1,1, the far corner of the 2 x 2 image, so the hidden green draw left that
    // corner alone too.
    EXPECT_EQ(p[17], 0xFFFF0000u);
    EXPECT_EQ(p[4], 0xFF00FF00u);
    EXPECT_EQ(z[4], KGLPaintBuffer::kClearedZ);
    // Pixel 2,0 is just right of the red image: z is not written outside the painted area.
    EXPECT_EQ(z[2], KGLPaintBuffer::kClearedZ);
}

TEST_F(PaintBufferPaintTest, FillsMatchTheSamplingRule)
{
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);
    // Vertices off the pixel lattice, so no pixel lies on an edge.
    const float triangle[6] = {1.3f, 0.6f, 13.7f, 2.2f, 4.4f, 7.8f};
    ASSERT_EQ(m_buffer.FillPolygon(triangle, 3, 0xFF00FF00u, 0, 0), 0);
    // A half-transparent rectangle over it: whole-pixel corners.
    ASSERT_EQ(m_buffer.FillRectangle(10, 5, 4, 2, 0x80000080u, 0, 0), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(m_target);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // A pixel is sampled at its integer position x, y, not at x + 0.5. It is inside when
            // it lies on the positive side of all three edges.
            bool inside = true;
            for (int e = 0; e < 3; ++e) {
                const float *a = triangle + 2 * e, *b = triangle + 2 * ((e + 1) % 3);
                // The sign depends on the order of the vertices; reversed vertices would make it
                // negative inside. For pixel 6,4 and the first edge it is 12.4 * 3.4 - 1.6 * 4.7,
                // about 34.6, so the pixel is on the inner side.
                const double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
                inside = inside && cross > 0;
            }
            uint32_t expected = inside ? 0xFF00FF00u : 0xFF000000u;
            // The right and bottom edges are exclusive: 10, 5 with size 4 x 2 covers columns 10 to
            // 13 and rows 5 and 6. Over black the result is 0xFF000080.
            if (x >= 10 && x < 14 && y >= 5 && y < 7)
                expected = ReferenceOver(expected, 0x80000080u);
            EXPECT_EQ(p[y * 16 + x], expected) << x << "," << y;
        }
}

TEST_F(PaintBufferPaintTest, GradationFillAndStackTransparency)
{
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);
    // Colour 0 is refused with 3 as long as no gradation is set. The same call succeeds once there
    // is one.
    EXPECT_EQ(m_buffer.FillRectangle(0, 0, 16, 1, 0, 0, 0), 3);
    const uint32_t colours[2] = {0xFF000000u, 0xFF0000FFu};
    // The gradation ends at x = 14 while the row runs to 15, so the last pixel lies past the end
    // and must hold the last colour.
    ASSERT_EQ(m_buffer.SetLinearGradation(0, 0, 14, 0, colours, 2), 0);
    ASSERT_EQ(m_buffer.FillRectangle(0, 0, 16, 1, 0, 0, 0), 0);
    // The stack's transparency applies to fills: half of a solid white.
    ASSERT_EQ(m_buffer.ResetGradation(), 0);
    KGLAffine identity;
    identity.SetIdentity();
    // Transparency counts to 256, so 128 leaves about half: white over black comes out near 0x80
    // in row 1.
    ASSERT_EQ(m_buffer.SetTransformation(identity, 128), 0);
    ASSERT_EQ(m_buffer.FillRectangle(0, 1, 16, 1, 0xFFFFFFFFu, 0, 0), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(m_target);
    EXPECT_EQ(p[0], colours[0]);
    EXPECT_EQ(p[15], colours[1]);
    // Comparing neighbours checks that the ramp never falls, without fixing how it is rounded.
    for (int x = 1; x < 16; ++x)
        EXPECT_GE(Channel(p[x], 0), Channel(p[x - 1], 0)) << x;
    // Pixel 8 is 8/14 of the way along, about 0x91 of 0xFF; the bounds leave room for rounding and
    // for the size of the colour table.
    EXPECT_GT(Channel(p[8], 0), 0x60u);
    EXPECT_LT(Channel(p[8], 0), 0xA0u);
    EXPECT_EQ(Channel(p[16], 0), Channel(p[31], 0));
    EXPECT_GT(Channel(p[16], 0), 0x60u);
    EXPECT_LT(Channel(p[16], 0), 0xA0u);
}

TEST_F(PaintBufferPaintTest, LinesPaintEachPixelOnceAndPointsRound)
{
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);
    // A closed outline in a half-transparent colour: a pixel painted twice
    // would come out brighter than the others.
    const uint32_t colour = 0x80008000u;
    // Five points for four segments, with the first point repeated to close the outline. DrawLines
    // counts segments, where FillPolygon counts vertices.
    const float square[10] = {1.5f, 1.5f, 8.5f, 1.5f, 8.5f, 6.5f, 1.5f, 6.5f, 1.5f, 1.5f};
    ASSERT_EQ(m_buffer.DrawLines(square, 4, colour, 0, 0), 0);
    EXPECT_EQ(m_buffer.DrawLines(square, 0, colour, 0, 0), 0); // no segment
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(m_target);
    // Painted once over black, green is 0x80. A second pass would give 0x80 + (0x80 * 128 >> 8) =
    // 0xC0 and fail the comparison, most likely at a corner where two segments meet.
    const uint32_t once = ReferenceOver(0xFF000000u, colour);
    int painted = 0;
    for (uint32_t v : p) {
        if (v != 0xFF000000u) {
            EXPECT_EQ(v, once);
            ++painted;
        }
    }
    // The outline is 7 wide and 5 high, so a gapless one has at least 24 pixels.
    EXPECT_GE(painted, 2 * (7 + 5));

    // Points: rounded, shifted by the stack's level, those outside skipped.
    Create(m_target, 16, 8, {});
    // The target was made anew above, so the lines are gone and pixels without a point must read
    // 0.
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    KGLAffine shift;
    shift.SetIdentity();
    shift.a13 = 1;
    ASSERT_EQ(m_buffer.SetTransformation(shift, 0), 0);
    // After the shift by 1, 0.4, 0.6 becomes 1.4, 0.6 and rounds to pixel 1,1; 13.6, 7.4 becomes
    // 14.6, 7.4 and rounds to 15,7. The point at -3, -3 stays outside, and the one with a NaN
    // coordinate is skipped without failing the call.
    const float points[8] = {0.4f, 0.6f, -3, -3, 13.6f, 7.4f, NAN, 2};
    ASSERT_EQ(m_buffer.DrawPoints(points, 4, 0xFFFFFFFFu, 0, 0), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);
    const std::vector<uint32_t> q = Pixels(m_target);
    for (size_t i = 0; i < q.size(); ++i)
        EXPECT_EQ(q[i], i == 1 * 16 + 1 || i == 7 * 16 + 15 ? 0xFFFFFFFFu : 0u) << i;
}

// The shared DrawLine passes one segment (two points): the buffer draws it.
TEST_F(PaintBufferPaintTest, OneSegmentFromDrawLinePaintsItsRow)
{
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0);
    ASSERT_EQ(m_buffer.DrawLine(2, 3, 9, 3, 0xFFFFFFFFu, 0, 0), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);
    const std::vector<uint32_t> p = Pixels(m_target);
    int onRow = 0;
    for (size_t i = 0; i < p.size(); ++i)
    {
        if (p[i] == 0xFF000000u)
            continue;
        // The index divided by the width of 16 is the row, so a stray pixel in another row fails
        // here.
        EXPECT_EQ(3u, i / 16) << i;
        ++onRow;
    }
    // From x = 2 to 9 the line is 7 long. The bound accepts it with or without its end pixel.
    EXPECT_GE(onRow, 7);
}

TEST_F(PaintBufferPaintTest, BlockCompressedSourceDrawsDecoded)
{
    // One 4 x 4 block: colour 0 red (565 0xF800), colour 1 blue (0x001F),
    // the rows' indices 0, 1, 0, 1 from left to right.
    KGLSmartImage blocks;
    // DXT1 takes 4 bits a pixel, so 4 x 4 pixels make one block of 8 bytes.
    KGLImageInfo info = Info(formatRGB | formatTypeDXT1, 4, 4, 4);
    ASSERT_EQ(blocks.CreateBuffer(&info, 0, 1, 0), 0);
    uint8_t *p = blocks.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    // The colours are stored low byte first: 0x00, 0xF8 is 0xF800. Each index byte is one row with
    // two bits a pixel from the lowest bits up, so 0x44 (01 00 01 00) reads 0, 1, 0, 1.
    const uint8_t block[8] = {0x00, 0xF8, 0x1F, 0x00, 0x44, 0x44, 0x44, 0x44};
    std::memcpy(p, block, 8);
    blocks.UnlockBuffer(lockWrite);

    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    KGLPaintParam param;
    param.ptPaint = KGLPoint(2, 1);
    ASSERT_EQ(m_buffer.DrawImage(param, &blocks, nullptr), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);
    const std::vector<uint32_t> q = Pixels(m_target);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(q[(y + 1) * 16 + x + 2], x % 2 == 0 ? 0xFFFF0000u : 0xFF0000FFu) << x << "," << y;
    // Pixels 1,1 and 6,1 are the neighbours of the painted columns 2 to 5; the target was not
    // cleared, so they still read 0.
    EXPECT_EQ(q[16 + 1], 0u);
    EXPECT_EQ(q[16 + 6], 0u);
}

TEST_F(PaintBufferPaintTest, UnsupportedAndShapedSources)
{
    KGLSmartImage image;
    Create(image, 4, 4, std::vector<uint32_t>(16, 0xFFFFFFFFu));
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    // Two points enclose no area, so the shape is refused with 3, as a bad argument.
    const float two[4] = {0, 0, 4, 0};
    KGLPaintParam param;
    param.nFlags = paintPolygonShaped;
    param.pVertices = two;
    param.countVertex = 2;
    EXPECT_EQ(m_buffer.DrawImage(param, &image, nullptr), 3);
    // A triangle of the source: only its half is painted.
    const float half[6] = {0, 0, 4, 0, 0, 4};
    param.pVertices = half;
    param.countVertex = 3;
    ASSERT_EQ(m_buffer.DrawImage(param, &image, nullptr), 0);
    // Counts whose vertex array would wrap a 32-bit size fail before any
    // point is read.
    KGLPaintParam absurd = param;
    // At 8 bytes a point, 0x80000001 points need 0x400000008 bytes, which is 8 in 32 bits: room
    // for one point. The array half holds three, so reading by this count would run far past its
    // end.
    absurd.countVertex = 0x80000001u;
    EXPECT_EQ(m_buffer.DrawImage(absurd, &image, nullptr), 1);
    KGLAffine identity;
    identity.SetIdentity();
    ASSERT_EQ(m_buffer.SetTransformation(identity, 0), 0);
    EXPECT_EQ(m_buffer.FillPolygon(half, 0x80000001u, 0xFF00FF00u, 0, 0), 1);
    EXPECT_EQ(m_buffer.DrawLines(half, 0x80000001u, 0xFF00FF00u, 0, 0), 1);
    EXPECT_EQ(m_buffer.DrawPoints(half, 0x80000001u, 0xFF00FF00u, 0, 0), 1);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);
    const std::vector<uint32_t> q = Pixels(m_target);
    EXPECT_EQ(q[0], 0xFFFFFFFFu);
    // Pixel 3,0 lies inside the triangle since 3 + 0 is below 4; pixel 3,3 lies beyond the slanted
    // edge and stays 0.
    EXPECT_EQ(q[3], 0xFFFFFFFFu);
    EXPECT_EQ(q[3 * 16 + 3], 0u);
    EXPECT_EQ(q[4], 0u);
}

namespace {

// A scene that exercises every painter: a gradation fill, a rotated smooth
// checker, a translucent direct draw with a colour operation, lines.
std::vector<uint32_t> PaintScene(uint32_t cpus, uint32_t *pWorkersFill, uint32_t *pWorkersSmall)
{
    // Set before the buffer attaches, since the worker count follows this number up to a limit of
    // 4. It stays changed on return, and the fixture's TearDown restores it.
    KSystem::g_cpuLogicalCount = cpus;
    KGLSmartImage target;
    Create(target, 200, 150, {});
    std::vector<uint32_t> checker(64 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            checker[y * 64 + x] = ((x / 8 + y / 8) & 1) ? 0xFFFFFFFFu : 0x80200000u;
    KGLSmartImage source;
    Create(source, 64, 64, checker);

    KGLPaintBuffer buffer;
    // An empty result marks failure; the caller's check of the size catches it before any pixel is
    // indexed.
    if (buffer.AttachTargetImage(&target, nullptr, nullptr) != 0)
        return {};
    buffer.FillClearTarget(0xFF102030u, 0);
    // The worker count describes the latest draw, so it is read right after this fill and again
    // right after the polygon.
    buffer.FillRectangle(0, 0, 100, 100, 0xFF405060u, 0, 0);
    *pWorkersSmall = buffer.GetLastDrawWorkers();
    const uint32_t colours[3] = {0xFF0000FFu, 0x8000FF00u, 0xFFFF0000u};
    buffer.SetCircularGradation(100, 75, 0.5f, colours, 3);
    // Five corners off the pixel lattice, covering nearly all of the 200 x 150 target, so the fill
    // is large enough to be split. Its colour 0 leaves the colouring to the gradation.
    const float polygon[10] = {2.5f, 3.25f, 197.75f, 1.5f, 198.25f, 146.5f, 100.5f, 148.75f, 1.25f, 140.5f};
    buffer.FillPolygon(polygon, 5, 0, 0, 0);
    *pWorkersFill = buffer.GetLastDrawWorkers();
    buffer.ResetGradation();

    KGLPaintParam param;
    KGLAffine rotation;
    // 32, 32 is the middle of the 64 x 64 source, and 100, 75 is the middle of the target.
    param.SetTransformation(&rotation, 32, 32, 100, 75, 2.0, 1.5, 30, 90);
    param.nTransparency = 40;
    if (buffer.DrawImage(param, &source, nullptr) != 0)
        return {};
    KGLPaintParam direct;
    direct.ptPaint = KGLPoint(-10, 60);
    direct.nFlags = paintApplyColorMul;
    direct.rgbColorParam = 0xFF80C040u;
    direct.nTransparency = 100;
    KGLAffine scale;
    scale.SetIdentity();
    // The same block is drawn twice: here enlarged four times, to 256 pixels a side and so cut by
    // the target, and then without a matrix at its own size, cut at the left edge.
    scale.a11 = scale.a22 = 4;
    direct.pAffine = &scale;
    buffer.DrawImage(direct, &source, nullptr);
    direct.pAffine = nullptr;
    buffer.DrawImage(direct, &source, nullptr);
    // Three points for two segments. The colour is translucent, so a pixel painted twice where
    // workers meet would differ from the run with one worker.
    const float lines[6] = {0, 0, 199.5f, 149.5f, 0, 149};
    buffer.DrawLines(lines, 2, 0xC0C0C0C0u, 0, 0);
    buffer.DetachTargetImage();
    return Pixels(target);
}

} // namespace

TEST_F(PaintBufferPaintTest, WorkersPaintTheSameBytes)
{
    uint32_t fillAlone = 0, smallAlone = 0, fillWorkers = 0, smallWorkers = 0;
    const std::vector<uint32_t> alone = PaintScene(1, &fillAlone, &smallAlone);
    const std::vector<uint32_t> shared = PaintScene(4, &fillWorkers, &smallWorkers);
    // Checked fatally, because the loop and the fixed indices below need all 30000 pixels.
    ASSERT_EQ(alone.size(), 200u * 150u);
    EXPECT_EQ(fillAlone, 1u);
    EXPECT_EQ(smallAlone, 1u);
    // 100 x 100 stays on the calling thread; the large fill is split.
    EXPECT_EQ(smallWorkers, 1u);
    EXPECT_EQ(fillWorkers, 4u);
    ASSERT_EQ(shared.size(), alone.size());
    size_t differing = 0;
    // Differences are summed and reported as one number, not as one failure for each pixel.
    for (size_t i = 0; i < alone.size(); ++i)
        differing += alone[i] != shared[i];
    EXPECT_EQ(differing, 0u);
    // The scene painted something of every draw.
    EXPECT_NE(alone[5 * 200 + 5], 0xFF102030u);
    EXPECT_NE(alone[75 * 200 + 100], alone[40 * 200 + 100]);
}

TEST_F(PaintBufferPaintTest, DefaultPaintContextPaintsThroughItsOwnBuffer)
{
    KGLPaintContext context;
    EXPECT_TRUE(context.IsKindOf(&KGLPaintBuffer::m_RuntimeClass));
    // IsKindOf asks the library's own class records; the cast checks through C++ types that the
    // object behind the context really is a paint buffer.
    ASSERT_NE(dynamic_cast<KGLPaintBuffer *>(context.GetDelegate()), nullptr);
    ASSERT_EQ(context.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    ASSERT_EQ(context.FillRectangle(1, 1, 2, 1, 0xFF123456u, 0, 0), 0);
    ASSERT_EQ(context.DetachTargetImage(), 0);
    const std::vector<uint32_t> p = Pixels(m_target);
    EXPECT_EQ(p[16 + 1], 0xFF123456u);
    EXPECT_EQ(p[16 + 2], 0xFF123456u);
    // The rectangle is 2 wide from x = 1, so column 3 is the first one past it and keeps its 0.
    EXPECT_EQ(p[16 + 3], 0u);
}

// The rotated bilinear draw against the reference that
// tools/gen_paint_rotate_reference.py computes from the sampling formulas.
TEST_F(PaintBufferPaintTest, RotatedCheckerMatchesTheScriptReference)
{
    namespace ref = paint_rotate_reference;
    // Cells of kCell pixels alternate between the two colours by the parity of column plus row,
    // starting with kColors[0] at the top left.
    std::vector<uint32_t> checker(ref::kSize * ref::kSize);
    for (int y = 0; y < ref::kSize; ++y)
        for (int x = 0; x < ref::kSize; ++x)
            checker[y * ref::kSize + x] = ref::kColors[((x / ref::kCell) + (y / ref::kCell)) & 1];
    KGLSmartImage source, target;
    Create(source, ref::kSize, ref::kSize, checker);
    Create(target, 40, 90, std::vector<uint32_t>(40 * 90, 0xFF000000u));

    const double rad = ref::kAngle * 3.14159265358979323846 / 180.0;
    KGLAffine rotation;
    // The matrix is built by hand in double and rounded to float once per entry. It scales by
    // kScale and turns by kAngle about the source's top left corner.
    rotation.a11 = float(ref::kScale * std::cos(rad));
    rotation.a21 = float(ref::kScale * std::sin(rad));
    rotation.a12 = float(-ref::kScale * std::sin(rad));
    rotation.a22 = float(ref::kScale * std::cos(rad));
    // Without a translation that corner stays at the target's 0,0, so the window's position in the
    // target depends on angle and scale alone.
    rotation.a13 = rotation.a23 = 0;
    KGLPaintParam param;
    param.pAffine = &rotation;
    ASSERT_EQ(m_buffer.AttachTargetImage(&target, nullptr, nullptr), 0);
    ASSERT_EQ(m_buffer.DrawImage(param, &source, nullptr), 0);
    ASSERT_EQ(m_buffer.DetachTargetImage(), 0);

    const std::vector<uint32_t> p = Pixels(target);
    int differing = 0;
    for (int y = 0; y < ref::kWindow; ++y)
        for (int x = 0; x < ref::kWindow; ++x) {
            // The reference covers just a window of the target. 40 is the target's width, so a
            // change of its size has to be made here as well.
            const uint32_t got = p[(ref::kWindowY + y) * 40 + ref::kWindowX + x];
            const uint32_t want = ref::kPixels[y * ref::kWindow + x];
            // The count goes up for each mismatch because the increment comes first in its
            // comparison; the limit of 5 restricts just the printed ones.
            if (got != want && ++differing <= 5)
                ADD_FAILURE() << std::hex << got << " != " << want << " at " << std::dec << x << "," << y;
        }
    EXPECT_EQ(differing, 0);
}
