// Image draw preparation: the 1:1 or transformed decision (near-identity,
// small and NaN matrix entries, 16.16 positions with and without
// smoothing), empty draws, polygon checks, the inverse stepping, clipping
// and the direct 1:1 routines (byte and keyed copies, palette expansion and
// blending, row copies, plain conversion onto other depths).
#include "kernels/ngl_image_draw_prepare.h"

#include "kernels/ngl_image_convert.h"
#include "tests/kernels/image_draw_context_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Pairs a context with a square target already attached and filled. The depth and format come
// first in the constructor because most tests here change those and keep the size of 16.
struct Scene
{
    Context context{nglCreateImageDrawContext()};
    Buffer target;

    explicit Scene(uint32_t bits = 32, uint32_t format = NGL_FORMAT_RGB, int32_t size = 16)
        : target(Make(size, size, bits, format))
    {
        EXPECT_EQ(context->AttachTarget(context.get(), target.get(), nullptr, nullptr), 0);
        nglFillImageBuffer(target.get(), 0x11223344);
    }

    int32_t Prepare(const NGL_DRAW_PARAM &request) { return context->PrepareDrawImage(context.get(), &request); }
    int32_t Draw() { return context->DrawImage(context.get()); }
};

// Entries close enough to the identity take the direct 1:1 path and the rest are sampled. An error
// of 0.00001 in a scale still counts as 1:1, a shear of 0.0001 does not, and a NaN must not pass
// as near identity.
TEST(NglImageDrawPrepare, MatrixDecidesBetweenOneToOneAndTransformed)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char *name;
        float m[4];
        bool transformed;
    } cases[] = {
        {"identity", {1, 0, 0, 1}, false},
        {"near identity", {1, 1e-6f, 0, 1}, false},
        {"scale just off 1", {1.00001f, 0, 0, 0.99999f}, false},
        {"small shear", {1, 1e-4f, 0, 1}, true},
        {"scale", {2, 0, 0, 2}, true},
        {"NaN entry", {1, nan, 0, 1}, true},
        {"NaN scale", {nan, 0, 0, 1}, true},
    };
    Buffer source = Make(4, 4);
    for (const Case &c : cases)
    {
        Scene scene;
        NGL_DRAW_PARAM r = Request(source.get(), 2, 3);
        r.matrix = c.m;
        const int32_t result = scene.Prepare(r);
        EXPECT_EQ((scene.context->drawFlags & NGL_DRAW_TRANSFORMED) != 0, c.transformed) << c.name;
        // Only the 1:1 cases are drawn. For the transformed ones the flag is the whole check,
        // since a matrix with a NaN has no useful picture to compare.
        if (!c.transformed)
        {
            EXPECT_EQ(result, 0) << c.name;
            // The source pixel is changed after Prepare and still has to arrive at (2, 3). The
            // draw reads the source pixels when it runs, so the source must stay alive until then.
            nglSetPixel(source.get(), 0, 0, 0xFFABCDEF);
            EXPECT_EQ(scene.Draw(), 0);
            EXPECT_EQ(nglGetPixel(scene.target.get(), 2, 3), 0xFFABCDEFu) << c.name;
        }
    }
}

// Separates two outcomes. An empty draw is prepared with result 0 and then does nothing, while a
// refused request gives a nonzero result and leaves a routine that returns -1.
TEST(NglImageDrawPrepare, EmptyDrawsAndRefusals)
{
    Buffer source = Make(4, 4);
    Scene scene;
    // Degenerate matrix: an empty draw.
    const float singular[4] = {1, 2, 2, 4};
    NGL_DRAW_PARAM r = Request(source.get());
    r.matrix = singular;
    EXPECT_EQ(scene.Prepare(r), 0);
    EXPECT_EQ(scene.Draw(), 0);
    // Transparency 300 draws nothing.
    r = Request(source.get());
    r.transparency = 300;
    EXPECT_EQ(scene.Prepare(r), 0);
    EXPECT_EQ(scene.Draw(), 0);
    // The background at the draw position is still there, so neither the singular matrix nor the
    // transparency beyond 256 has drawn this pixel.
    EXPECT_EQ(nglGetPixel(scene.target.get(), 0, 0), 0x11223344u);
    // A polygon needs three points and a point array; the refusal leaves the
    // not-prepared routine.
    const float points[4] = {0, 0, 5, 5};
    r = Request(source.get());
    r.flags = NGL_DRAW_POLYGON;
    r.pointCount = 2;
    r.points = points;
    EXPECT_EQ(scene.Prepare(r), 3);
    // The context had a valid draw from the request before. After the refusal Draw must fail
    // instead of running that older routine again.
    EXPECT_EQ(scene.Draw(), -1);
    // Now the count is sufficient and only the array is missing, so this refusal comes from the
    // null pointer alone.
    r.pointCount = 3;
    r.points = nullptr;
    EXPECT_EQ(scene.Prepare(r), 3);
    // No source.
    EXPECT_EQ(scene.Prepare(Request(nullptr)), 1);
    // Entirely clipped away: prepared, nothing drawn.
    EXPECT_EQ(scene.Prepare(Request(source.get(), 40, 0)), 0);
    EXPECT_EQ(scene.Draw(), 0);
}

// The same half-pixel position is either rounded to a whole pixel or kept exact by sampling, and
// the smoothing flags of the context decide which.
TEST(NglImageDrawPrepare, FixedPointPositionRoundsOrTransforms)
{
    Buffer source = Make(1, 1);
    nglSetPixel(source.get(), 0, 0, 0xFF010203);
    // In 16.16 form this is x = 10.5 and y = 3.0. The half in x is what makes the two paths
    // differ.
    NGL_DRAW_PARAM r = Request(source.get(), 10 * 65536 + 32768, 3 * 65536);
    r.flags = NGL_DRAW_FIXED_POINT;
    {
        // Without smoothing: 1:1 at x = 11 (halves up).
        Scene scene;
        ASSERT_EQ(scene.Prepare(r), 0);
        EXPECT_EQ(scene.context->drawFlags & NGL_DRAW_TRANSFORMED, 0u);
        EXPECT_EQ(scene.Draw(), 0);
        EXPECT_EQ(nglGetPixel(scene.target.get(), 11, 3), 0xFF010203u);
        EXPECT_EQ(nglGetPixel(scene.target.get(), 10, 3), 0x11223344u);
    }
    {
        // Smoothing asked for: transformed; forbidden as well: 1:1.
        Scene scene;
        // Smoothing is set on the context and not in the request, so the same request can be
        // prepared again under other flags.
        scene.context->SetDrawFlags(scene.context.get(), NGL_DRAW_SMOOTH);
        scene.Prepare(r);
        EXPECT_NE(scene.context->drawFlags & NGL_DRAW_TRANSFORMED, 0u);
        // With both flags set the one that forbids smoothing wins. The second Prepare also has to
        // clear the transformed bit that the first one left in drawFlags.
        scene.context->SetDrawFlags(scene.context.get(), NGL_DRAW_SMOOTH | NGL_DRAW_NO_SMOOTH);
        EXPECT_EQ(scene.Prepare(r), 0);
        EXPECT_EQ(scene.context->drawFlags & NGL_DRAW_TRANSFORMED, 0u);
    }
}

// The draw walks over target pixels and needs to know how far to move in the source for each, so
// the steps are the inverse of the matrix in 16.16 form.
TEST(NglImageDrawPrepare, TransformedStepsAreTheInverseMap)
{
    struct Case
    {
        float m[4];
        // Source movement for one target pixel to the right (dudx, dvdx) and for one down (dudy,
        // dvdy). Scaling by 2 moves half a pixel, 32768; scaling by 3 moves 65536 / 3 = 21845. The
        // small shear gives -0.0001 * 65536 = -6.55, which becomes -7.
        int32_t dudx, dvdx, dudy, dvdy;
    } cases[] = {
        {{2, 0, 0, 2}, 32768, 0, 0, 32768},
        {{0, 1, -1, 0}, 0, -65536, 65536, 0}, // a quarter turn
        {{1, 1e-4f, 0, 1}, 65536, -7, 0, 65536},
        {{3, 0, 0, 1}, 21845, 0, 0, 65536},
    };
    Buffer source = Make(4, 4);
    // The steps are exact integers and have to be the same under each processor form, or the forms
    // would read different source pixels.
    ForEachProcessorForm([&](uint32_t) {
        for (const Case &c : cases)
        {
            Scene scene;
            NGL_DRAW_PARAM r = Request(source.get());
            r.matrix = c.m;
            scene.Prepare(r);
            const NGL_IMAGE_DRAW_CONTEXT &k = *scene.context;
            EXPECT_EQ(k.dudx, c.dudx);
            EXPECT_EQ(k.dvdx, c.dvdx);
            EXPECT_EQ(k.dudy, c.dudy);
            EXPECT_EQ(k.dvdy, c.dvdy);
        }
    });
}

TEST(NglImageDrawPrepare, OneToOneClipsSourceAndTarget)
{
    Buffer source = Make(8, 8);
    // Each pixel holds its own row and column in the two low bytes, so a wrong colour in the
    // target tells which source pixel was read by mistake.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            nglSetPixel(source.get(), x, y, 0xFF000000u | uint32_t(y << 8 | x));
    Scene scene;
    const NGL_RECT clip = {2, 2, 9, 9};
    // Attaches the same target again, this time with a clip rectangle, in place of the unclipped
    // attachment from the constructor.
    ASSERT_EQ(scene.context->AttachTarget(scene.context.get(), scene.target.get(), &clip, nullptr), 0);
    nglFillImageBuffer(scene.target.get(), 0x11223344);
    const NGL_POINT origin = {1, 0};
    scene.context->SetOrigin(scene.context.get(), &origin);
    // Source rectangle (1,1)-(6,6) at (0,0) plus the origin: the corner
    // (1,1) lands on (1,0) and the clip keeps target (2..7, 2..6).
    const NGL_RECT part = {1, 1, 6, 6};
    NGL_DRAW_PARAM r = Request(source.get());
    // The request holds only a pointer to the rectangle, so the rectangle has to exist at least as
    // long as the request is being prepared.
    r.sourceRect = &part;
    ASSERT_EQ(scene.Prepare(r), 0);
    ASSERT_EQ(scene.Draw(), 0);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 10; ++x)
        {
            // Right and bottom of a source rectangle are included, so 1 to 6 is six pixels. They
            // land on x 1 to 6 and y 0 to 5, and the clip starting at 2 removes column 1 and rows
            // 0 and 1.
            const bool inside = x >= 2 && x <= 6 && y >= 2 && y <= 5;
            // The origin moves x by one and y by none, so from the corner (1, 1) landing on (1, 0)
            // it follows that a target pixel (x, y) shows the source pixel (x, y + 1).
            const uint32_t want = inside ? 0xFF000000u | uint32_t((y + 1) << 8 | x) : 0x11223344u;
            EXPECT_EQ(nglGetPixel(scene.target.get(), x, y), want) << x << "," << y;
        }
}

// Makes a 4 by 2 image with the indices 10 to 13 in the first row and 200 to 203 in the second.
// The entries used have 0x40 in the top byte, so a copied entry can be told from one whose alpha
// was set to 255.
Buffer Paletted(uint32_t format = NGL_FORMAT_RGB | NGL_FORMAT_FLAG_PALETTE)
{
    Buffer source = Make(4, 2, 8, format);
    for (uint32_t i = 0; i < 256; ++i)
        source->palette[i] = 0x40000000u | i * 0x00010307u;
    for (int32_t x = 0; x < 4; ++x)
    {
        nglSetPixel(source.get(), x, 0, uint32_t(10 + x));
        nglSetPixel(source.get(), x, 1, uint32_t(200 + x));
    }
    // Index 11 is the second pixel of the first row. The key matters only when the format passed
    // in has the clipping flag, so the same image serves the keyed and the plain case.
    source->keyColor = 11;
    return source;
}

// Draws one paletted image onto 8, 24 and 32-bit targets and once with transparency, each with and
// without a key, under each processor form.
TEST(NglImageDrawPrepare, EightBitSourcesUseTheDirectRoutines)
{
    ForEachProcessorForm([&](uint32_t) {
        for (bool keyed : {false, true})
        {
            const uint32_t format = NGL_FORMAT_RGB | NGL_FORMAT_FLAG_PALETTE | (keyed ? uint32_t(NGL_FORMAT_FLAG_CLIPPING) : 0u);
            Buffer source = Paletted(format);
            // 8 onto 8: bytes (key bytes skipped).
            Scene bytes(8, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_PALETTE);
            ASSERT_EQ(bytes.Prepare(Request(source.get(), 1, 1)), 0);
            ASSERT_EQ(bytes.Draw(), 0);
            EXPECT_EQ(nglGetPixel(bytes.target.get(), 1, 1), 10u);
            // Target x = 2 shows source column 1, the key index. When keyed, the background stays,
            // and on an 8-bit target that is the low byte of the fill value, 0x44.
            EXPECT_EQ(nglGetPixel(bytes.target.get(), 2, 1), keyed ? 0x44u : 11u);
            EXPECT_EQ(nglGetPixel(bytes.target.get(), 4, 2), 203u);
            // Palette expansion: 24 bits take blue, green, red in order; 32
            // bits the entry with alpha 255, or keyed the whole entry.
            for (uint32_t depth : {24u, 32u})
            {
                Scene scene(depth);
                ASSERT_EQ(scene.Prepare(Request(source.get())), 0);
                ASSERT_EQ(scene.Draw(), 0);
                // Entry 10 is 0x400A1E46, so the bytes in memory have to be 0x46, 0x1E and 0x0A.
                // Reading them from the pixel array checks the byte order itself, without help
                // from nglGetPixel.
                const uint32_t entry = source->palette[10];
                const uint8_t *p = scene.target->pixels;
                EXPECT_EQ(p[0], uint8_t(entry));
                EXPECT_EQ(p[1], uint8_t(entry >> 8));
                EXPECT_EQ(p[2], uint8_t(entry >> 16));
                if (depth == 32)
                {
                    // Without a key the alpha is set to 255; with a key the entry is stored whole,
                    // so its 0x40 shows.
                    EXPECT_EQ(p[3], keyed ? uint8_t(entry >> 24) : 0xFF);
                    EXPECT_EQ(nglGetPixel(scene.target.get(), 1, 0),
                              keyed ? 0x11223344u : (source->palette[11] | 0xFF000000u));
                }
                else
                    EXPECT_EQ(nglGetPixel(scene.target.get(), 1, 0),
                              keyed ? 0x223344u : (source->palette[11] & 0xFFFFFF));
            }
            // Palette blending at transparency 100: source scaled by 156/256,
            // target by 100/256, the fourth byte kept.
            Scene blend(32);
            NGL_DRAW_PARAM r = Request(source.get());
            r.transparency = 100;
            ASSERT_EQ(blend.Prepare(r), 0);
            ASSERT_EQ(blend.Draw(), 0);
            for (int32_t x = 0; x < 4; ++x)
            {
                // The second row is compared because it holds no key index, so the keyed and the
                // plain source must give the same blend.
                const uint32_t entry = source->palette[200 + x], before = 0x11223344;
                uint32_t want = before & 0xFF000000u;
                for (int c = 0; c < 3; ++c)
                {
                    const uint32_t s = entry >> (8 * c) & 0xFF, d = before >> (8 * c) & 0xFF;
                    // Both products are cut down before they are added, as two tables would do it.
                    // The largest sum is 155 + 99 = 254, so no limit is needed and no channel
                    // carries into the next.
                    want |= (((s * 156) >> 8) + ((d * 100) >> 8)) << (8 * c);
                }
                EXPECT_EQ(nglGetPixel(blend.target.get(), x, 1), want) << x;
            }
        }
    });
}

// Draws between equal and unequal depths without blending, and compares pixels through nglGetPixel
// so that the depths can differ.
TEST(NglImageDrawPrepare, RowCopiesAndConversion)
{
    Buffer source32 = Make(3, 3, 32);
    Buffer source24 = Make(3, 3, 24);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x)
        {
            nglSetPixel(source32.get(), x, y, 0x80000000u | uint32_t(x * 0x10203 + y * 0x300000));
            nglSetPixel(source24.get(), x, y, uint32_t(x * 0x30201 + y * 0x4000));
        }
    ForEachProcessorForm([&](uint32_t) {
        Scene to24(24);
        ASSERT_EQ(to24.Prepare(Request(source32.get(), 1, 1)), 0);
        ASSERT_EQ(to24.Draw(), 0);
        // Drawn at (1, 1), the source pixel (2, 1) lands on (3, 2). Going to 24 bits drops its
        // fourth byte, and the opposite direction below has to fill that byte with 255.
        EXPECT_EQ(nglGetPixel(to24.target.get(), 3, 2), nglGetPixel(source32.get(), 2, 1) & 0xFFFFFF);
        Scene to32(32);
        ASSERT_EQ(to32.Prepare(Request(source24.get(), 1, 1)), 0);
        ASSERT_EQ(to32.Draw(), 0);
        EXPECT_EQ(nglGetPixel(to32.target.get(), 3, 2), nglGetPixel(source24.get(), 2, 1) | 0xFF000000u);
        Scene same(32);
        ASSERT_EQ(same.Prepare(Request(source32.get())), 0);
        ASSERT_EQ(same.Draw(), 0);
        // At equal depth the fourth byte 0x80 of the source has to arrive unchanged, although the
        // format has no alpha flag.
        EXPECT_EQ(nglGetPixel(same.target.get(), 2, 2), nglGetPixel(source32.get(), 2, 2));
        // 8 bits onto 16 bits: plain conversion of the clipped views.
        Buffer source = Paletted();
        Scene sixteen(16);
        ASSERT_EQ(sixteen.Prepare(Request(source.get())), 0);
        ASSERT_EQ(sixteen.Draw(), 0);
        // The expected image comes from nglConvertImageFormat itself. This checks that the draw
        // agrees with the converter, not which 16-bit value a colour should have.
        Buffer expected = Make(4, 2, 16);
        ASSERT_EQ(nglConvertImageFormat(expected.get(), source.get()), 0);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(nglGetPixel(sixteen.target.get(), x, y), nglGetPixel(expected.get(), x, y));
    });
}

// The coverage table as a plain model (the MMX form one ramp step ahead
// and truncating).
uint32_t ModelCoverage(uint32_t c1, uint32_t c2, uint32_t t, int32_t i, bool mmx)
{
    // a is the coverage weighted by the opacity 256 - t, and its upper byte becomes the alpha of
    // the entry. For i = 128 and t = 40 it is 128 * 216 = 27648, which gives alpha 108.
    const int32_t a = i * int32_t(256 - t), step = mmx ? i + 1 : i;
    uint32_t entry = uint32_t(a >> 8) << 24;
    for (int c = 0; c < 3; ++c)
    {
        const int32_t from = int32_t(c1 >> (8 * c) & 0xFF), to = int32_t(c2 >> (8 * c) & 0xFF);
        // The colour runs from c1 to c2 with i and is rounded down before it is weighted. Green
        // from 32 to 160 gives 96 at i = 128, and in the MMX form, one step ahead, 96.5, which is
        // cut to 96 too.
        const double ramp = std::floor((from * 256.0 + step * double(to - from)) / 256.0);
        // The weighting makes the colour premultiplied. Green 96 * 27648 / 65536 is 40.5: the
        // integer form rounds it to 41, the MMX form cuts it to 40.
        const double v = mmx ? std::floor(ramp * a / 65536.0) : std::floor((ramp * a + 32768.0) / 65536.0);
        entry |= uint32_t(v) << (8 * c);
    }
    return entry;
}

// Draws an 8-bit mask as coverage: each mask value picks an entry of colorTable, which is then
// added to the target or blended over it. The table is checked first, then the pixels built from
// it.
TEST(NglImageDrawPrepare, CoverageDrawsThroughTheColourTable)
{
    Buffer mask = Make(4, 1, 8);
    // No coverage, the smallest step, the middle and full coverage. Value 0 is the special case
    // that has to leave the target alone.
    const uint8_t values[4] = {0, 1, 128, 255};
    for (int32_t x = 0; x < 4; ++x)
        nglSetPixel(mask.get(), x, 0, values[x]);
    const uint32_t c1 = 0x00102030, c2 = 0x00F0A050;
    ForEachProcessorForm([&](uint32_t form) {
        const bool mmx = (form & NSL_PROCESSOR_MMX) != 0, sse = (form & NSL_PROCESSOR_SSE) != 0;
        for (uint32_t flags : {uint32_t(NGL_DRAW_COVERAGE), uint32_t(NGL_DRAW_COVERAGE | NGL_DRAW_ALPHA)})
            for (uint32_t depth : {24u, 32u})
            {
                Scene scene(depth);
                NGL_DRAW_PARAM r = Request(mask.get());
                r.flags = flags;
                r.color1 = c1;
                r.color2 = c2;
                r.transparency = 40;
                const int32_t result = scene.Prepare(r);
                // The table is compared before the result of Prepare is asserted, at a few entries
                // that include both ends.
                for (int32_t i : {0, 1, 77, 128, 255})
                    EXPECT_EQ(scene.context->colorTable[i], ModelCoverage(c1, c2, 40, i, mmx)) << i;
                // Only a 32-bit target with the alpha flag uses one of these two blends, and the
                // SSE form rounds differently from the others. A 24-bit target with the flag takes
                // a third formula below.
                const bool alphaBlend = depth == 32 && (flags & NGL_DRAW_ALPHA) && !sse;
                const bool sseBlend = depth == 32 && (flags & NGL_DRAW_ALPHA) && sse;
                ASSERT_EQ(result, 0);
                ASSERT_EQ(scene.Draw(), 0);
                const uint32_t before = 0x11223344;
                for (int32_t x = 0; x < 4; ++x)
                {
                    const uint32_t e = ModelCoverage(c1, c2, 40, values[x], mmx);
                    uint32_t want = values[x] == 0 ? before : 0;
                    if (values[x] != 0)
                    {
                        const uint32_t a = e >> 24;
                        for (int c = 0; c < 3; ++c)
                        {
                            const uint32_t d = before >> (8 * c) & 0xFF, s = e >> (8 * c) & 0xFF;
                            uint32_t v;
                            // The formulas differ in weight and rounding. With a = 108, red 34
                            // keeps 20 in the first, 19 in the SSE blend and 20 on 24 bits, while
                            // green 51 keeps 29, 29 and 30. Without the alpha flag the entry is
                            // simply added.
                            if (alphaBlend)
                                v = (d * (256 - a) + 128) / 256 + s;
                            else if (sseBlend)
                                v = (d * (255 - a)) / 256 + s;
                            else if (flags & NGL_DRAW_ALPHA)
                                v = (d * (255 - a) + (c == 0 ? 127 : 255)) / 256 + s;
                            else
                                v = d + s;
                            want |= std::min(v, 255u) << (8 * c);
                        }
                        // Plain addition keeps the target alpha. For 17 under an entry alpha of
                        // 108 the first blend gives 255 - (238 * 148 >> 8) = 118 and the SSE blend
                        // gives (17 * 147 >> 8) + 108 = 117.
                        const uint32_t alpha = before >> 24;
                        want |= (alphaBlend  ? 255 - (((255 - alpha) * (256 - a)) >> 8)
                                 : sseBlend ? std::min(255u, ((alpha * (255 - a)) >> 8) + a)
                                            : alpha)
                                << 24;
                    }
                    if (depth == 24)
                        want &= 0xFFFFFF;
                    EXPECT_EQ(nglGetPixel(scene.target.get(), x, 0), want) << depth << " bits, value " << int(values[x]);
                }
            }
    });
}

// Checks how a source rectangle is cut to the image before sampling, and that the sampler then
// sees the part as an image of its own through a shifted row table.
TEST(NglImageDrawPrepare, TransformedSourceRectangleAndRows)
{
    Buffer source = Make(6, 5);
    const float scale[4] = {2, 0, 0, 2};
    struct Case
    {
        // Right and bottom are included, so -2 to 2 cut to the image leaves columns 0 to 2, a
        // width of 3.
        NGL_RECT rect;
        bool drawn;
        int32_t left, top, width, height;
    } cases[] = {
        {{6, 0, 7, 3}, false, 0, 0, 0, 0},     // left at the width
        {{0, 5, 2, 9}, false, 0, 0, 0, 0},     // top at the height
        {{3, 1, 2, 4}, false, 0, 0, 0, 0},     // right below left
        {{-2, -1, 2, 2}, true, 0, 0, 3, 3},    // negative starts raised to 0
        {{1, 2, 40, 40}, true, 1, 2, 5, 3},    // ends cut to the source
    };
    for (const Case &c : cases)
    {
        Scene scene;
        NGL_DRAW_PARAM r = Request(source.get());
        r.matrix = scale;
        r.sourceRect = &c.rect;
        const int32_t result = scene.Prepare(r);
        const NGL_IMAGE_DRAW_CONTEXT &k = *scene.context;
        if (!c.drawn)
        {
            EXPECT_EQ(result, 0) << c.rect.left << "," << c.rect.top;
            EXPECT_EQ(scene.Draw(), 0);
            // An empty draw reads no source, so the view fields are not compared for it.
            continue;
        }
        EXPECT_EQ(k.sourceView.width, c.width);
        EXPECT_EQ(k.sourceView.height, c.height);
        // A part gets a row table of its own, whose entries point at the first pixel used in each
        // row. For the rectangle starting at (1, 2), entry 0 is source row 2 plus 4 bytes, one
        // 32-bit pixel.
        ASSERT_NE(k.sourceRows, nullptr);
        EXPECT_NE(k.sourceRows, source->rowTable);
        for (int32_t y = 0; y < c.height; ++y)
            EXPECT_EQ(k.sourceRows[y], source->rowTable[c.top + y] + 4 * c.left);
    }
    // The whole source reads through its own row table.
    Scene scene;
    NGL_DRAW_PARAM r = Request(source.get());
    r.matrix = scale;
    scene.Prepare(r);
    // Without a rectangle no second table is made. The context then points into the source, which
    // has to outlive the draw.
    EXPECT_EQ(scene.context->sourceRows, source->rowTable);
}

// Some combine codes are refused for a given target depth. Codes 1 and 4 fail here on 24 bits,
// although a 32-bit target accepts them.
TEST(NglImageDrawPrepare, CombineCodesAndUnsupportedModes)
{
    Buffer source = Make(4, 4);
    struct Case
    {
        uint32_t depth;
        uint32_t combine;
    } cases[] = {{32, 7}, {32, 11}, {32, 16}, {32, 0x7F}, {24, 1}, {24, 4}, {8, 6}, {8, 15}};
    ForEachProcessorForm([&](uint32_t) {
        for (const Case &c : cases)
        {
            Scene scene(c.depth);
            NGL_DRAW_PARAM r = Request(source.get());
            // The combine code sits in the top byte of the flags.
            r.flags = c.combine << 24;
            EXPECT_EQ(scene.Prepare(r), 1) << c.depth << " bits, code " << c.combine;
            EXPECT_EQ(scene.Draw(), -1);
        }
        // A 24-bit mask drawn as coverage is refused.
        Buffer wide = Make(4, 4, 24);
        // Coverage takes its values from an 8-bit mask as table indices, and a 24-bit pixel offers
        // no such index.
        Scene scene;
        NGL_DRAW_PARAM r = Request(wide.get());
        r.flags = NGL_DRAW_COVERAGE;
        EXPECT_EQ(scene.Prepare(r), 1);
    });
}

// One pixel per combine code, with source and target values picked so that each channel shows the
// operation.
TEST(NglImageDrawPrepare, BlendCodesCombineWithTheTarget)
{
    // Every target pixel starts as 0x11223344 (alpha 0x11, red 0x22, green
    // 0x33, blue 0x44); one source pixel drawn 1:1 with a combine code (its
    // low seven bits index the modes, so addition is 0x80).  The source has
    // no alpha flag: its fourth byte is fetched as 255.
    struct Case
    {
        uint32_t code;
        uint32_t transparency;
        uint32_t source;
        // For the cross-fade at 128 both sides are halved before adding: red 0x40 + 0x11 = 0x51,
        // green 0x40 + 0x19 = 0x59, blue 0x40 + 0x22 = 0x62, and alpha 0x7F + 0x08 = 0x87.
        uint32_t expected;
    } cases[] = {
        {0x80, 0, 0x00646464, 0x118697A8}, // addition, alpha kept
        {1, 0, 0x00101010, 0x11122334},    // subtraction
        {4, 0, 0x00646464, 0xFF646464},    // lighten, all four bytes
        {5, 0, 0x000F0F0F, 0x110F0F0F},    // darken
        {8, 128, 0x00808080, 0x87515962},  // cross-fade: source and target halved
    };
    ForEachProcessorForm([&](uint32_t form) {
        for (const Case &c : cases)
        {
            Buffer source = Make(1, 1);
            nglSetPixel(source.get(), 0, 0, c.source);
            Scene scene;
            NGL_DRAW_PARAM r = Request(source.get(), 1, 1);
            r.flags = c.code << 24;
            r.transparency = c.transparency;
            ASSERT_EQ(scene.Prepare(r), 0) << "code " << c.code << " form " << form;
            EXPECT_EQ(scene.Draw(), 0);
            EXPECT_EQ(nglGetPixel(scene.target.get(), 1, 1), c.expected) << "code " << c.code << " form " << form;
            // The pixel left of the drawn one must keep the background, so a run that starts too
            // early is noticed.
            EXPECT_EQ(nglGetPixel(scene.target.get(), 0, 1), 0x11223344u);
        }
    });
}

TEST(NglImageDrawPrepare, SmoothFixedPointDrawIsSampled)
{
    // (10.5, 3.0) with smoothing: a transformed draw through the span table,
    // every target pixel bilinear between its two source neighbours.
    Buffer source = Make(2, 2);
    // Both rows are alike, so only the horizontal position affects the result. Red 0xFE halves
    // evenly to 0x7F.
    for (int32_t y = 0; y < 2; ++y)
    {
        nglSetPixel(source.get(), 0, y, 0xFF000000);
        nglSetPixel(source.get(), 1, y, 0xFFFE0000);
    }
    ForEachProcessorForm([&](uint32_t form) {
        Scene scene;
        scene.context->SetDrawFlags(scene.context.get(), NGL_DRAW_SMOOTH);
        NGL_DRAW_PARAM r = Request(source.get(), 10 * 65536 + 32768, 3 * 65536);
        r.flags = NGL_DRAW_FIXED_POINT;
        ASSERT_EQ(scene.Prepare(r), 0);
        EXPECT_NE(scene.context->drawFlags & NGL_DRAW_TRANSFORMED, 0u);
        // This is the source position for target x = 0. One target pixel is one source pixel here,
        // so pixel 11 reads 11 - 10.5 = 0.5.
        EXPECT_EQ(scene.context->uStart, -(10 * 65536 + 32768));
        ASSERT_EQ(scene.Draw(), 0);
        // Pixel 11 reads u = 0.5: halfway with the MMX bilinear fetch,
        // the first pixel with the integer nearest fetch.
        const uint32_t want = (form & NSL_PROCESSOR_MMX) ? 0xFF7F0000u : 0xFF000000u;
        // The loop looks at one row more on each side of the two the source covers and skips those
        // with background. It leaves open which rows are drawn, so the count makes sure that at
        // least one was.
        int drawn = 0;
        for (int32_t y = 2; y <= 5; ++y)
        {
            const uint32_t got = nglGetPixel(scene.target.get(), 11, y);
            if (got != 0x11223344u)
            {
                EXPECT_EQ(got, want) << "row " << y;
                ++drawn;
            }
            EXPECT_EQ(nglGetPixel(scene.target.get(), 9, y), 0x11223344u);
        }
        EXPECT_GT(drawn, 0);
    });
}

// nglCopyImageBuffer has to return an image with the same format, size, palette and row direction,
// for each depth and under each processor form.
TEST(NglImageDrawPrepare, CopyImageBufferDrawsAPlainCopy)
{
    ForEachProcessorForm([&](uint32_t) {
        for (uint32_t bits : {8u, 16u, 24u, 32u})
            for (uint32_t format : {uint32_t(NGL_FORMAT_RGB), uint32_t(NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA)})
            {
                // The alpha flag is tried with 32 bits only, as the smaller depths have no fourth
                // byte to hold it.
                if (bits != 32 && format != NGL_FORMAT_RGB)
                    continue;
                const uint32_t f = bits == 8 ? format | NGL_FORMAT_FLAG_PALETTE : format;
                Buffer source = Make(5, 3, bits, f);
                // The pattern is masked to the pixel size. For 32 bits the mask is written out,
                // because shifting a 32-bit one by 32 is undefined.
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        nglSetPixel(source.get(), x, y, (uint32_t(x) * 0x3F1B2D17u + uint32_t(y) * 0x13579BDFu) & (bits == 32 ? ~0u : (1u << bits) - 1));
                if (bits == 8)
                    for (uint32_t i = 0; i < source->paletteCount; ++i)
                        source->palette[i] = i * 0x00030507u;
                Buffer copy(nglCopyImageBuffer(source.get(), 0));
                // The pointer is checked with ASSERT because the lines below read through it. In a
                // lambda this leaves only the lambda, not the whole test.
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(copy->format, source->format);
                EXPECT_EQ(copy->bitsPerPixel, bits);
                EXPECT_EQ(copy->width, 5);
                EXPECT_EQ(copy->height, 3);
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        EXPECT_EQ(nglGetPixel(copy.get(), x, y), nglGetPixel(source.get(), x, y))
                            << bits << " bits at " << x << "," << y;
                if (bits == 8)
                {
                    // The pixel comparison sees just the indices of an 8-bit image, so the palette
                    // needs a check of its own. One entry from the middle stands for the rest.
                    EXPECT_EQ(copy->palette[77], source->palette[77]);
                }
            }
        // A bottom-up source gives a bottom-up copy.
        Buffer source = Make(3, 4);
        for (int32_t y = 0; y < 4; ++y)
            nglSetPixel(source.get(), 1, y, 0xFF000000u + uint32_t(y));
        ASSERT_EQ(nglFlipImageVertical(source.get()), 0);
        Buffer copy(nglCopyImageBuffer(source.get(), 0));
        ASSERT_NE(copy, nullptr);
        // A negative row length marks the bottom-up order. It needs its own check, since
        // nglGetPixel gives the same pixels for either order if the copy is right.
        EXPECT_LT(copy->bytesPerLine, 0);
        for (int32_t y = 0; y < 4; ++y)
            EXPECT_EQ(nglGetPixel(copy.get(), 1, y), nglGetPixel(source.get(), 1, y));
    });
    // A null source gives a null result, so callers can pass it on and test the result only.
    EXPECT_EQ(nglCopyImageBuffer(nullptr, 0), nullptr);
}

} // namespace
