// Alpha images: every mode of nglMakeAlphaImage with 24- and 32-bit colour
// under every processor form against a per-pixel model of its own form (SSE
// groups of four and the integer rest), in-place premultiplication, the
// stated single pixels and refusals, and nglSplitAlphaImage with and without
// undoing the premultiplication, in place and into separate images.
#include "kernels/ngl_alpha_image.h"

#include "tests/kernels/image_buffer_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// The tests name the expected formula instead of deriving it from the flags, because the flags
// alone do not settle it: a colour with the alpha format flag takes AlphaSource, and on a plain
// colour an offset or scale flag takes Scaled even beside NGL_ALPHA_PREMULTIPLY. ModelMake turns
// the value into arithmetic.
enum class Mode
{
    Copy,
    Premultiply,
    Scaled,
    AlphaSource,
};

// The returned handle owns the buffer, so a test that stops at an ASSERT still releases its
// images. The size comes first here, while nglCreateImageBuffer wants the format first.
Buffer Make(int32_t width, int32_t height, uint32_t bits, uint32_t format = NGL_FORMAT_RGB)
{
    return Buffer(nglCreateImageBuffer(format, width, height, bits, 0));
}

// Rows are stepped by bytesPerLine, so padding at the end of a row is skipped. Only three bytes
// belong to a 24-bit pixel and one to a mask pixel, so only a 32-bit pixel may go on to Word.
uint8_t *At(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return image->pixels + y * image->bytesPerLine + x * int32_t(image->bitsPerPixel / 8);
}

uint32_t Word(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Blue lands in the lowest byte, the first one in memory on a little-endian processor, so the
// result compares directly with Word of a pixel. Each argument must already be 0 to 255 or it
// would spill into the next channel.
uint32_t Pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    return b | g << 8 | r << 16 | a << 24;
}

// The input is signed so that a large negative offset ends at 0 instead of wrapping: mask 255 with
// offset -300 is -45 and becomes 0.
uint32_t Limit(int64_t v)
{
    return uint32_t(std::clamp<int64_t>(v, 0, 255));
}

// A linear congruential generator whose state wraps at 32 bits. Each test seeds it with a
// constant, so a failing pixel comes back on the next run.
struct Random
{
    uint32_t state;
    uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly (the lowest one alternates), so they are
        // dropped before a caller takes a remainder or a byte.
        return state >> 8;
    }
    void Fill(NGL_IMAGE_INFO *image)
    {
        for (int32_t y = 0; y < image->height; ++y)
            for (int32_t x = 0; x < image->width * int32_t(image->bitsPerPixel / 8); ++x)
                image->pixels[y * image->bytesPerLine + x] = uint8_t(Next());
    }
    // Masks in groups of four that are all 0, all 255 or mixed, so that the
    // shortcuts of the four-pixel form are taken.
    void FillMask(NGL_IMAGE_INFO *mask)
    {
        for (int32_t y = 0; y < mask->height; ++y)
            for (int32_t x = 0; x < mask->width; x += 4)
            {
                // Kinds 2 and 3 both draw a new byte for each pixel, so about half the groups are
                // mixed. The last group is cut at the image width: width 9 gives groups of 4, 4
                // and 1.
                const uint32_t kind = Next() % 4;
                for (int32_t i = x; i < std::min(x + 4, mask->width); ++i)
                    *At(mask, i, y) = uint8_t(kind == 0 ? 0 : kind == 1 ? 255 : Next());
            }
    }
};

// The stated pixel of a mode, in the SSE form or the integer form.
uint32_t ModelMake(Mode mode, bool sse, const uint8_t *c, bool colour32, uint32_t m, int32_t offset, int32_t scale)
{
    // The colour is not multiplied, so it survives even under mask 0, where the other modes clear
    // the whole pixel.
    if (mode == Mode::Copy)
        return Pack(c[0], c[1], c[2], m);
    // The integer form rounds the scaled mask and the SSE form truncates it: mask 1 at scale 8 is
    // 16 >> 4 = 1 in the integer form but 8 >> 4 = 0 in the SSE form. The offset is added after
    // the shift, in whole alpha steps.
    const uint32_t a = mode == Mode::Premultiply ? m
                       : sse ? Limit(((int64_t(m) * scale) >> 4) + offset)
                             : Limit(((int64_t(m) * scale + 8) >> 4) + offset);
    if (a == 0)
        return 0;
    uint32_t out[4];
    // Both SSE roundings keep a colour at alpha 255, so this form needs no shortcut there: (200 *
    // 256) >> 8 and (200 * 255 + 255) >> 8 are both 200.
    if (sse)
    {
        for (int i = 0; i < 4; ++i)
        {
            if (mode == Mode::Premultiply)
                out[i] = (c[i] * (a + 1)) >> 8;
            else
                out[i] = (c[i] * a + 255) >> 8;
        }
        // The loop has scaled the fourth byte too. That product stands only when the colour
        // carries its own alpha; in the other modes the effective alpha replaces it.
        if (mode != Mode::AlphaSource)
            out[3] = a;
        return Pack(out[0], out[1], out[2], out[3]);
    }
    // The integer form needs this shortcut: (255 * 255 + 128) >> 8 would darken a white channel to
    // 254. A 32-bit alpha source keeps its whole word, its own alpha included.
    if (a == 255)
        return mode == Mode::AlphaSource && colour32 ? Word(c) : Pack(c[0], c[1], c[2], 255);
    // The factor 257 with a shift of 16 comes close to a rounded division by 255: colour 255 at
    // alpha 128 gives 8421248 >> 16 = 128. The scaled modes divide by 256 instead: 200 at alpha
    // 100 gives 20128 >> 8 = 78.
    for (int i = 0; i < 3; ++i)
        out[i] = mode == Mode::Premultiply ? (c[i] * a * 257 + 32768) >> 16 : (c[i] * a + 128) >> 8;
    out[3] = a;
    if (mode == Mode::AlphaSource && colour32)
    {
        // The two alphas are multiplied with a rounded division by 255, not by 256 as for the
        // colours above. Source alpha 255 at alpha 100: 25500 + 99 + 128 = 25727, and 25727 >> 8 =
        // 100.
        const uint32_t q = c[3] * a;
        out[3] = ((q + (q >> 8)) + 128) >> 8;
    }
    return Pack(out[0], out[1], out[2], out[3]);
}

struct MakeCase
{
    Mode mode;
    uint32_t flags;
    int32_t offset;
    int32_t scale;
};

TEST(NglAlphaImageTest, EveryModeMatchesItsFormModel)
{
    // The value 99 marks an argument whose flag is not set. The model never uses it, so a kernel
    // that read it without the flag would differ. With offset -300 at scale 16 every alpha clamps
    // to 0, which covers fully cleared images.
    const MakeCase cases[] = {
        {Mode::Copy, 0, 99, 99},
        {Mode::Premultiply, NGL_ALPHA_PREMULTIPLY, 99, 99},
        {Mode::Scaled, NGL_ALPHA_SCALE, 99, 8},
        {Mode::Scaled, NGL_ALPHA_OFFSET | NGL_ALPHA_PREMULTIPLY, -20, 99},
        {Mode::Scaled, NGL_ALPHA_OFFSET | NGL_ALPHA_SCALE, 30, 23},
        {Mode::Scaled, NGL_ALPHA_OFFSET | NGL_ALPHA_SCALE, -300, 16},
        {Mode::AlphaSource, 0, 99, 99},
        {Mode::AlphaSource, NGL_ALPHA_PREMULTIPLY, 99, 99},
        {Mode::AlphaSource, NGL_ALPHA_OFFSET | NGL_ALPHA_SCALE, -7, 21},
    };
    // target, colour and mask widths (the smallest is processed), heights
    struct Size
    {
        int32_t target, colour, mask, height;
    };
    // The common widths are 9, 3, 8, 1 and 21: groups with a rest, a rest alone, and groups alone.
    // The target, the colour and the mask each take a turn at being the narrowest.
    const Size sizes[] = {{13, 11, 9, 3}, {3, 5, 8, 2}, {8, 8, 8, 2}, {1, 4, 4, 1}, {21, 22, 23, 2}};
    Random random{0xBEEF};
    ForEachProcessorForm([&](uint32_t form) {
        for (const MakeCase &k : cases)
            for (uint32_t colourBits : {24u, 32u})
                for (const Size &size : sizes)
                {
                    SCOPED_TRACE(testing::Message() << "mode " << int(k.mode) << " flags " << k.flags << " colour "
                                                    << colourBits << " width " << size.target << "/" << size.colour
                                                    << "/" << size.mask);
                    // The alpha flag in the colour's format, not a flag of the call, is what
                    // selects AlphaSource. It is set on 24-bit colours as well, which have no
                    // alpha byte to multiply.
                    const uint32_t colourFormat =
                        k.mode == Mode::AlphaSource ? NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA : NGL_FORMAT_RGB;
                    // The target gets one row and the mask two rows more than the colour, so the
                    // colour limits the height and the target's last row must keep its fill.
                    Buffer target = Make(size.target, size.height + 1, 32);
                    Buffer colour = Make(size.colour, size.height, colourBits, colourFormat);
                    Buffer mask = Make(size.mask, size.height + 2, 8);
                    ASSERT_TRUE(target && colour && mask);
                    nglFillImageBuffer(target.get(), 0xA5A5A5A5u);
                    random.Fill(colour.get());
                    random.FillMask(mask.get());
                    ASSERT_EQ(nglMakeAlphaImage(target.get(), colour.get(), mask.get(), k.flags, k.offset, k.scale),
                              0);
                    EXPECT_EQ(target->format, NGL_ALPHA_IMAGE_FORMAT);
                    const int32_t width = std::min({size.target, size.colour, size.mask});
                    // The SSE formulas are expected only for 32-bit colour outside Copy. 24-bit
                    // colour is held to the integer model under every processor form.
                    const bool sse =
                        (form & NSL_PROCESSOR_SSE) != 0 && colourBits == 32 && k.mode != Mode::Copy;
                    const int32_t offset = (k.flags & NGL_ALPHA_OFFSET) ? k.offset : 0;
                    // Scale 16 is the neutral one, as m * 16 >> 4 is m again.
                    const int32_t scale = (k.flags & NGL_ALPHA_SCALE) ? k.scale : 16;
                    for (int32_t y = 0; y < target->height; ++y)
                        for (int32_t x = 0; x < target->width; ++x)
                        {
                            // Pixels beyond the common width or height must still hold the fill.
                            // Inside, width & ~3 ends the SSE groups: at width 9, pixels 0 to 7
                            // follow the SSE model and pixel 8 the integer one.
                            uint32_t expected = 0xA5A5A5A5u;
                            if (x < width && y < size.height)
                                expected = ModelMake(k.mode, sse && x < (width & ~3), At(colour.get(), x, y),
                                                     colourBits == 32, *At(mask.get(), x, y), offset, scale);
                            ASSERT_EQ(Word(At(target.get(), x, y)), expected) << "pixel " << x << ", " << y;
                        }
                }
    });
}

TEST(NglAlphaImageTest, PremultipliesInPlaceByItsOwnAlpha)
{
    Random random{77};
    ForEachProcessorForm([&](uint32_t form) {
        for (int32_t width : {1, 3, 4, 7, 9})
        {
            Buffer image = Make(width, 3, 32, NGL_ALPHA_IMAGE_FORMAT);
            random.Fill(image.get());
            // Rows 0 and 1 pin the two extreme alphas at every position, in groups and in the
            // rest. Row 2 keeps its random alphas.
            for (int32_t x = 0; x < width; ++x)
            {
                At(image.get(), x, 0)[3] = 0;
                At(image.get(), x, 1)[3] = 255;
            }
            // The call overwrites its own input, so the expected values need a copy. Both buffers
            // have the same size and depth, which lets the pixel memory be copied in one piece.
            Buffer before = Make(width, 3, 32, NGL_ALPHA_IMAGE_FORMAT);
            std::memcpy(before->pixels, image->pixels, size_t(image->imageSize));
            // Either argument null premultiplies the target.
            ASSERT_EQ(nglMakeAlphaImage(image.get(), width % 2 ? before.get() : nullptr,
                                        width % 2 ? nullptr : before.get(), 0, 0, 0),
                      0);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < width; ++x)
                {
                    const uint8_t *c = At(before.get(), x, y);
                    const uint32_t a = c[3];
                    const bool sse = (form & NSL_PROCESSOR_SSE) != 0 && x < (width & ~3);
                    uint32_t out[3];
                    // The forms part at small values: colour 1 at alpha 128 is 129 >> 8 = 0 in the
                    // SSE form and 65664 >> 16 = 1 in the integer form. Alpha 0 and 255 come out
                    // as 0 and the unchanged colour in both.
                    for (int i = 0; i < 3; ++i)
                        out[i] = sse ? (c[i] * (a + 1)) >> 8 : (c[i] * a * 257 + 32768) >> 16;
                    ASSERT_EQ(Word(At(image.get(), x, y)), Pack(out[0], out[1], out[2], a))
                        << "width " << width << " pixel " << x << ", " << y;
                }
        }
    });
}

TEST(NglAlphaImageTest, StatedPixels)
{
    struct Case
    {
        uint32_t colour; // blue, green, red of a 24-bit colour
        uint32_t mask;
        uint32_t flags;
        int32_t offset;
        int32_t scale;
        uint32_t expected;
    };
    // A 24-bit colour takes the integer formulas, so these results hold on any processor. In the
    // fifth case the mask becomes (200 * 8 + 8) >> 4 = 100, and blue 200 becomes (200 * 100 + 128)
    // >> 8 = 78.
    const Case cases[] = {
        {Pack(10, 20, 30, 0), 128, 0, 0, 0, Pack(10, 20, 30, 128)},
        {Pack(255, 255, 255, 0), 128, NGL_ALPHA_PREMULTIPLY, 0, 0, Pack(128, 128, 128, 128)},
        {Pack(255, 255, 255, 0), 0, NGL_ALPHA_PREMULTIPLY, 0, 0, 0},
        {Pack(255, 255, 255, 0), 255, NGL_ALPHA_PREMULTIPLY, 0, 0, Pack(255, 255, 255, 255)},
        {Pack(200, 100, 2, 0), 200, NGL_ALPHA_SCALE | NGL_ALPHA_OFFSET, 0, 8, Pack(78, 39, 1, 100)},
        {Pack(200, 100, 2, 0), 255, NGL_ALPHA_SCALE | NGL_ALPHA_OFFSET, -300, 16, 0},
    };
    for (const Case &c : cases)
    {
        Buffer target = Make(1, 1, 32);
        Buffer colour = Make(1, 1, 24);
        Buffer mask = Make(1, 1, 8);
        std::memcpy(colour->pixels, &c.colour, 3);
        mask->pixels[0] = uint8_t(c.mask);
        ASSERT_EQ(nglMakeAlphaImage(target.get(), colour.get(), mask.get(), c.flags, c.offset, c.scale), 0);
        EXPECT_EQ(Word(target->pixels), c.expected) << "flags " << c.flags << " mask " << c.mask;
        EXPECT_EQ(target->format, NGL_ALPHA_IMAGE_FORMAT);
    }
}

TEST(NglAlphaImageTest, MakeRefusesDepthsAndFormats)
{
    Buffer t32 = Make(4, 4, 32), t24 = Make(4, 4, 24), c16 = Make(4, 4, 16), c8 = Make(4, 4, 8), m8 = Make(4, 4, 8),
           m32 = Make(4, 4, 32);
    EXPECT_EQ(nglMakeAlphaImage(t24.get(), t32.get(), m8.get(), 0, 0, 0), 1);
    EXPECT_EQ(nglMakeAlphaImage(t32.get(), t24.get(), m32.get(), 0, 0, 0), 1);
    EXPECT_EQ(nglMakeAlphaImage(t32.get(), c16.get(), m8.get(), 0, 0, 0), 1);
    EXPECT_EQ(nglMakeAlphaImage(t32.get(), c8.get(), m8.get(), 0, 0, 0), 1);
    // A refused call must leave the target's format alone; a successful one would have changed it
    // to NGL_ALPHA_IMAGE_FORMAT.
    EXPECT_EQ(t32->format, NGL_FORMAT_RGB);
    EXPECT_EQ(nglMakeAlphaImage(nullptr, t24.get(), m8.get(), 0, 0, 0), 1);
    // In place only an alpha image of exactly the alpha format.
    EXPECT_EQ(nglMakeAlphaImage(t32.get(), nullptr, nullptr, 0, 0, 0), 1);
    t32->format = uint32_t(NGL_ALPHA_IMAGE_FORMAT) | NGL_FORMAT_FLAG_CLIPPING;
    EXPECT_EQ(nglMakeAlphaImage(t32.get(), nullptr, nullptr, 0, 0, 0), 1);
    // The right format does not make up for the wrong depth.
    t24->format = NGL_ALPHA_IMAGE_FORMAT;
    EXPECT_EQ(nglMakeAlphaImage(t24.get(), nullptr, m8.get(), 0, 0, 0), 1);
    EXPECT_EQ(nglMakeAlphaImage(nullptr, nullptr, nullptr, 0, 0, 0), 1);
}

// The colour a split writes: the source colour, or with undoing the
// premultiplication the scaled colour for 0 < a < 255, the source colour
// at 255 and black at 0 into a separate image.
uint32_t ModelSplitChannel(uint32_t c, uint32_t a, bool unpremultiply)
{
    if (!unpremultiply || a == 255)
        return c;
    if (a == 0)
        return 0;
    // The reciprocal is truncated, so results round down: 10 at alpha 100 is 10 * 167772 >> 16 =
    // 25. The limit matters when a colour exceeds its alpha, as 200 at alpha 100 would reach 511.
    return uint32_t(std::min<uint64_t>(255, (uint64_t(c) * ((1u << 24) / a)) >> 16));
}

TEST(NglAlphaImageTest, SplitsIntoColourAndMask)
{
    Random random{4242};
    for (uint32_t colourBits : {24u, 32u})
        for (uint32_t flags : {0u, uint32_t(NGL_ALPHA_UNPREMULTIPLY)})
            for (bool withMask : {false, true})
            {
                SCOPED_TRACE(testing::Message() << "colour " << colourBits << " flags " << flags);
                Buffer source = Make(7, 3, 32, NGL_ALPHA_IMAGE_FORMAT);
                Buffer colour = Make(7, 3, colourBits);
                Buffer mask = Make(7, 3, 8);
                random.Fill(source.get());
                random.FillMask(mask.get());
                // Row 0 alternates alpha 255 and 0, so both special cases of ModelSplitChannel
                // occur whatever the random bytes are.
                for (int32_t x = 0; x < 7; ++x)
                    At(source.get(), x, 0)[3] = uint8_t(x % 2 ? 0 : 255);
                // All four bytes of the fill value are equal, so each byte reads 0x5A at any
                // depth. The checks below use this to see that a 32-bit colour's fourth byte, and
                // a mask that was not passed, stay untouched.
                nglFillImageBuffer(colour.get(), 0x5A5A5A5Au);
                nglFillImageBuffer(mask.get(), 0x5A5A5A5Au);
                ASSERT_EQ(nglSplitAlphaImage(colour.get(), withMask ? mask.get() : nullptr, source.get(), flags), 0);
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < 7; ++x)
                    {
                        const uint8_t *s = At(source.get(), x, y);
                        const uint8_t *c = At(colour.get(), x, y);
                        for (int i = 0; i < 3; ++i)
                        {
                            ASSERT_EQ(c[i], ModelSplitChannel(s[i], s[3], flags != 0)) << x << ", " << y;
                        }
                        if (colourBits == 32)
                        {
                            EXPECT_EQ(c[3], 0x5A);
                        }
                        EXPECT_EQ(*At(mask.get(), x, y), withMask ? s[3] : 0x5A);
                    }
            }
}

TEST(NglAlphaImageTest, SplitsStatedPixelsInPlaceAndMaskAlone)
{
    Buffer source = Make(4, 1, 32, NGL_ALPHA_IMAGE_FORMAT);
    // The first and last pixels are divided: 64 at alpha 128 doubles to 128, and 200 at alpha 100
    // hits the limit of 255. The middle two have alpha 0 and 255.
    const uint32_t pixels[4] = {Pack(64, 64, 64, 128), Pack(9, 8, 7, 0), Pack(1, 2, 3, 255), Pack(200, 10, 0, 100)};
    std::memcpy(source->pixels, pixels, sizeof pixels);
    Buffer mask = Make(4, 1, 8);

    // The mask alone: the source is left as it is.
    ASSERT_EQ(nglSplitAlphaImage(nullptr, mask.get(), source.get(), NGL_ALPHA_UNPREMULTIPLY), 0);
    EXPECT_EQ(std::memcmp(source->pixels, pixels, sizeof pixels), 0);
    const uint8_t alphas[4] = {128, 0, 255, 100};
    EXPECT_EQ(std::memcmp(mask->pixels, alphas, 4), 0);
    EXPECT_EQ(nglSplitAlphaImage(nullptr, nullptr, source.get(), 0), 0);

    // In place: alpha 0 and 255 keep their colour, the rest is divided.
    ASSERT_EQ(nglSplitAlphaImage(source.get(), nullptr, source.get(), NGL_ALPHA_UNPREMULTIPLY), 0);
    EXPECT_EQ(Word(At(source.get(), 0, 0)), Pack(128, 128, 128, 128));
    // In place, a pixel of alpha 0 keeps its colour, whereas a separate colour image gets black
    // there, as ModelSplitChannel states.
    EXPECT_EQ(Word(At(source.get(), 1, 0)), pixels[1]);
    EXPECT_EQ(Word(At(source.get(), 2, 0)), pixels[2]);
    EXPECT_EQ(Word(At(source.get(), 3, 0)), Pack(255, 25, 0, 100));
}

TEST(NglAlphaImageTest, SplitRefusesDepthsAndSizes)
{
    Buffer source = Make(4, 3, 32, NGL_ALPHA_IMAGE_FORMAT), s24 = Make(4, 3, 24), m8 = Make(4, 3, 8),
           tall = Make(4, 4, 8), m32 = Make(4, 3, 32), c8 = Make(4, 3, 8), wide = Make(5, 3, 24);
    EXPECT_EQ(nglSplitAlphaImage(nullptr, m8.get(), s24.get(), 0), 1);
    EXPECT_EQ(nglSplitAlphaImage(nullptr, m8.get(), nullptr, 0), 1);
    EXPECT_EQ(nglSplitAlphaImage(nullptr, tall.get(), source.get(), 0), 1);
    EXPECT_EQ(nglSplitAlphaImage(nullptr, m32.get(), source.get(), 0), 1);
    EXPECT_EQ(nglSplitAlphaImage(c8.get(), nullptr, source.get(), 0), 1);
    EXPECT_EQ(nglSplitAlphaImage(wide.get(), m8.get(), source.get(), 0), 1);
    // The counterpart to the refusals: a 24-bit colour of the source's size is accepted, so the
    // call above failed for its width and not its depth.
    EXPECT_EQ(nglSplitAlphaImage(s24.get(), m8.get(), source.get(), 0), 0);
    // An empty source is done before the other images are looked at.
    NGL_IMAGE_INFO empty{};
    // The width stays 0 and no pixels are attached. The 8-bit colour and the taller mask, both
    // refused above, now give 0.
    empty.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    empty.bitsPerPixel = 32;
    empty.height = 3;
    EXPECT_EQ(nglSplitAlphaImage(c8.get(), tall.get(), &empty, 0), 0);
}

} // namespace
