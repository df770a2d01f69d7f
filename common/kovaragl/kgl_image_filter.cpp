/*
 * Changes 32-bit pixels in place and moves single channels between images, with 0 as the success
 * result. Colour curves take two steps: a table builder fills 256 bytes, then the tone functions
 * look each channel up in such a table. The builders work in fixed point where 256 stands for 1.0,
 * and their float overloads scale and limit the value before calling the integer ones. Operations
 * on two images share one clipping row walker and differ only in the row function they pass; they
 * report bad arguments as 3, the in-place filters as 1.
 */
#include "common/kovaragl/kgl_image_filter.h"

#include <cmath>

namespace KovaraGL {

namespace {

// The four-byte pixel step matters as much as the depth, because the row functions index pixels as
// a plain uint32_t array.
bool Is32Bit(const KGLImageBuffer *p)
{
    return p != nullptr && p->ptrBuffer != nullptr && p->depth == 32 && p->pitchPixel == 4;
}

// The offset is formed in ptrdiff_t, so a large image does not overflow a 32-bit product.
uint32_t *Row(KGLImageBuffer *p, int32_t y) { return reinterpret_cast<uint32_t *>(p->ptrBuffer + static_cast<ptrdiff_t>(y) * p->pitchLine); }

uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace

void kglMultiplyRGBAlphaRow(uint32_t count, uint32_t *pPixels)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t p = pPixels[i];
        // Adding 1 makes alpha 255 a factor of 256, which leaves the colour exact after the shift,
        // while alpha 0 still gives 0. Alpha 128 turns 200 into 200 * 129 >> 8 = 100. A second
        // call on the same row multiplies again.
        const uint32_t a = (p >> 24) + 1;
        // Two channels share one multiplication: a product is at most 255 * 256 = 65280, so the
        // low one cannot carry into the high one. The mask then drops the fraction bits that slid
        // into the byte between them.
        const uint32_t rb = (((p & 0x00FF00FFu) * a) >> 8) & 0x00FF00FFu;
        const uint32_t g = (((p & 0x0000FF00u) * a) >> 8) & 0x0000FF00u;
        pPixels[i] = (p & 0xFF000000u) | rb | g;
    }
}

int kglMultiplyImageRGBAlpha(KGLImageBuffer *pBuffer)
{
    if (!Is32Bit(pBuffer))
        return 1;
    for (int32_t y = 0; y < pBuffer->height; ++y)
        kglMultiplyRGBAlphaRow(static_cast<uint32_t>(pBuffer->width), Row(pBuffer, y));
    return 0;
}

int kglMakeGrayImageFromRGB(KGLImageBuffer *pBuffer)
{
    if (!Is32Bit(pBuffer))
        return 1;
    for (int32_t y = 0; y < pBuffer->height; ++y)
    {
        uint32_t *p = Row(pBuffer, y);
        for (int32_t x = 0; x < pBuffer->width; ++x)
        {
            const uint32_t v = p[x];
            // The weights add up to 256, so white stays 255 and no clamp is needed; pure green
            // gives 149 * 255 >> 8 = 148.
            const uint32_t g = (75 * ((v >> 16) & 0xFF) + 149 * ((v >> 8) & 0xFF) + 32 * (v & 0xFF)) >> 8;
            p[x] = (v & 0xFF000000u) | g * 0x010101u;
        }
    }
    return 0;
}

// A null table leaves its channel as it is. The others are indexed with a full byte and so need
// 256 entries.
void kglApplyToneRow(uint32_t count, uint32_t *pPixels, const uint8_t *pRed, const uint8_t *pGreen,
                     const uint8_t *pBlue, const uint8_t *pAlpha)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t b0 = pPixels[i] & 0xFF, b1 = (pPixels[i] >> 8) & 0xFF, b2 = (pPixels[i] >> 16) & 0xFF,
                 b3 = pPixels[i] >> 24;
        if (pBlue != nullptr)
            b0 = pBlue[b0];
        if (pGreen != nullptr)
            b1 = pGreen[b1];
        if (pRed != nullptr)
            b2 = pRed[b2];
        if (pAlpha != nullptr)
            b3 = pAlpha[b3];
        pPixels[i] = b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
    }
}

int kglApplyToneImageFilter(KGLImageBuffer *pBuffer, const KGLImageRect *pRect, const uint8_t *pRed,
                            const uint8_t *pGreen, const uint8_t *pBlue, const uint8_t *pAlpha)
{
    if (!Is32Bit(pBuffer))
        return 1;
    KGLImageRect whole(0, 0, pBuffer->width, pBuffer->height);
    KGLImageRect area = whole;
    // A null rectangle means the whole image. Clipping comes before any row address is formed,
    // which keeps area.x and area.w inside the row; an empty area counts as a failure.
    if (pRect != nullptr && !kglIntersectRect(&area, pRect, &whole))
        return 1;
    if (area.w <= 0 || area.h <= 0)
        return 1;
    for (int32_t y = area.y; y < area.y + area.h; ++y)
        kglApplyToneRow(static_cast<uint32_t>(area.w), Row(pBuffer, y) + area.x, pRed, pGreen, pBlue, pAlpha);
    return 0;
}

namespace {

// Fills the table from an entry function of the index.
template <typename Fn> void FillTable(uint8_t *pTable, Fn fn)
{
    if (pTable == nullptr)
        return;
    // Entry functions may return values outside 0 .. 255, since the clamp is here. The 64-bit
    // index keeps products such as i * v from overflowing for any int.
    for (int64_t i = 0; i < 256; ++i)
        pTable[i] = Clamp255(fn(i));
}

// f x 256 to the nearest integer, held inside the 32-bit range; not a
// number gives 0.
int64_t ScaledReal(float value)
{
    const double v = static_cast<double>(value) * 256.0;
    if (std::isnan(v))
        return 0;
    // Both limits, which also catch the infinities, are tested before lrint because long may have
    // only 32 bits. The result therefore fits an int, and callers can cast it.
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return std::lrint(v);
}

int ClampInt(int64_t v, int64_t low, int64_t high) { return static_cast<int>(v < low ? low : v > high ? high : v); }

} // namespace

// Runs from -256 (all black) through 0 (unchanged) to 256 (all white). Negative values scale
// towards 0, positive ones towards 255: entry 200 becomes 200 * 128 >> 8 = 100 at -128, and 127 +
// 100 = 227 at 128.
void kglMakeBrightnessToneTable(uint8_t *pTable, int value)
{
    const int64_t v = value;
    const int64_t m = 256 - v > 0 ? 256 - v : 0;
    FillTable(pTable, [&](int64_t i) -> int64_t {
        if (v <= 0)
            return v < -256 ? 0 : (i * (256 + v)) >> 8;
        return ((255 - m) * 256 + i * m) >> 8;
    });
}

void kglMakeMultipleToneTable(uint8_t *pTable, int value)
{
    const int64_t v = value;
    // 65280 is 255 * 256, the largest product that still yields a byte. With v = 384 (1.5), entry
    // 100 becomes 150 and entry 200 stops at 255.
    FillTable(pTable, [&](int64_t i) -> int64_t { return v < 0 ? 0 : (i * v < 65280 ? i * v : 65280) >> 8; });
}

void kglMakeAdditionalToneTable(uint8_t *pTable, int value)
{
    const int64_t v = value;
    FillTable(pTable, [&](int64_t i) -> int64_t { return i + v; });
}

void kglMakeOffsetMultipleToneTable(uint8_t *pTable, int value)
{
    const int64_t v = value;
    FillTable(pTable, [&](int64_t i) -> int64_t {
        // Scales the distance from 128, which stays fixed. With v = 512, entry 160 becomes 64 +
        // 128 = 192; a negative v inverts the curve, so -256 turns 100 into 156.
        const int64_t r = v * (i - 128);
        return r < -32768 ? 0 : (r >> 8) + 128;
    });
}

void kglMakeGammaToneTable(uint8_t *pTable, int value)
{
    const int64_t v = value;
    FillTable(pTable, [&](int64_t i) -> int64_t {
        // 256 / v divides by zero or turns the curve inside out for v <= 0.
        if (v <= 0)
            return i;
        if (i == 0)
            return 0;
        // The exponent is the reciprocal of the value, so values above 256 brighten: 512 gives a
        // square root, which takes 64 to 128. Entries 0 and 255 stay put.
        return std::lrint(static_cast<float>(255.0 * std::pow(static_cast<double>(i) / 255.0, 256.0 / v)));
    });
}

void kglMakeBrightnessToneTable(uint8_t *pTable, float value)
{
    kglMakeBrightnessToneTable(pTable, ClampInt(ScaledReal(value) + 256, 0, 512) - 256);
}

void kglMakeMultipleToneTable(uint8_t *pTable, float value)
{
    // Stopping at 65536 loses nothing, since that factor already takes entry 1 to 255.
    kglMakeMultipleToneTable(pTable, ClampInt(ScaledReal(value), 0, 65536));
}

void kglMakeAdditionalToneTable(uint8_t *pTable, float value)
{
    kglMakeAdditionalToneTable(pTable, static_cast<int>(ScaledReal(value)));
}

void kglMakeOffsetMultipleToneTable(uint8_t *pTable, float value)
{
    kglMakeOffsetMultipleToneTable(pTable, static_cast<int>(ScaledReal(value)));
}

void kglMakeGammaToneTable(uint8_t *pTable, float value)
{
    // Not a number, or a value that rounds to 0, ends as the unchanged curve.
    kglMakeGammaToneTable(pTable, static_cast<int>(ScaledReal(value)));
}

namespace {

// The type of value selects the integer or float overloads. An unknown type gets the brightness
// curve.
template <typename Value> void MakeToneTableOf(uint8_t *pTable, Value value, int type)
{
    switch (type)
    {
    case toneMultiple:
        return kglMakeMultipleToneTable(pTable, value);
    case toneAdditional:
        return kglMakeAdditionalToneTable(pTable, value);
    case toneOffsetMultiple:
        return kglMakeOffsetMultipleToneTable(pTable, value);
    case toneGamma:
        return kglMakeGammaToneTable(pTable, value);
    default:
        return kglMakeBrightnessToneTable(pTable, value);
    }
}

} // namespace

void kglMakeToneTable(uint8_t *pTable, int value, int type) { MakeToneTableOf(pTable, value, type); }

void kglMakeToneTable(uint8_t *pTable, float value, int type) { MakeToneTableOf(pTable, value, type); }

namespace {

// Clips the pair and walks the rows of both views; fn (dst row, src row,
// count).  The views' pixel sizes are the buffers' own.
template <typename Fn>
int ForEachClippedRow(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect,
                      Fn fn)
{
    KGLImageBuffer dst, src;
    // A nonzero clipping result goes back to the caller unchanged, before any pixel is written.
    const int result = kglClipImageBuffers(&dst, &src, pDst, pSrc, x, y, pSrcRect);
    if (result != 0)
        return result;
    if (dst.ptrBuffer == nullptr || src.ptrBuffer == nullptr)
        return 3;
    // Size comes from the destination view alone, so both views must leave clipping equally large;
    // their line pitches may differ.
    for (int32_t n = 0; n < dst.height; ++n)
        fn(dst.ptrBuffer + static_cast<ptrdiff_t>(n) * dst.pitchLine,
           src.ptrBuffer + static_cast<ptrdiff_t>(n) * src.pitchLine, static_cast<uint32_t>(dst.width));
    return 0;
}

} // namespace

int kglPutImageChannelTo(KGLImageBuffer *pDst, uint32_t dstChannel, const KGLImageBuffer *pSrc, uint32_t srcChannel,
                         int x, int y, const KGLImageRect *pSrcRect)
{
    // Pixel steps must be positive before the casts below, where a negative one would become a
    // huge limit and let any channel number pass.
    if (pDst == nullptr || pSrc == nullptr || pDst->pitchPixel <= 0 || pSrc->pitchPixel <= 0)
        return 3;
    if (dstChannel >= static_cast<uint32_t>(pDst->pitchPixel) || srcChannel >= static_cast<uint32_t>(pSrc->pitchPixel))
        return 3;
    const int32_t dp = pDst->pitchPixel, sp = pSrc->pitchPixel;
    return ForEachClippedRow(pDst, pSrc, x, y, pSrcRect, [&](uint8_t *d, const uint8_t *s, uint32_t count) {
        d += dstChannel;
        s += srcChannel;
        for (uint32_t i = 0; i < count; ++i)
            d[static_cast<ptrdiff_t>(i) * dp] = s[static_cast<ptrdiff_t>(i) * sp];
    });
}

int kglPutWeightedChannel(KGLImageBuffer *pDst, uint32_t dstChannel, const KGLImageBuffer *pSrc, uint32_t weights,
                          int x, int y, const KGLImageRect *pSrcRect)
{
    if (pDst == nullptr || pSrc == nullptr || pDst->pitchPixel <= 0)
        return 3;
    if (dstChannel >= static_cast<uint32_t>(pDst->pitchPixel) || pSrc->depth < 32 || pSrc->pitchPixel < 4)
        return 3;
    // Weight byte n belongs to byte n of the source pixel. The added 1 makes 0xFF a full 256, but
    // also lets a zero weight count as 1/256.
    const uint32_t w[4] = {(weights & 0xFF) + 1, ((weights >> 8) & 0xFF) + 1, ((weights >> 16) & 0xFF) + 1,
                           (weights >> 24) + 1};
    const int32_t dp = pDst->pitchPixel, sp = pSrc->pitchPixel;
    return ForEachClippedRow(pDst, pSrc, x, y, pSrcRect, [&](uint8_t *d, const uint8_t *s, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t *p = s + static_cast<ptrdiff_t>(i) * sp;
            const uint32_t sum = w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3];
            // The sum can reach 4 * 256 * 255, so it saturates. Weights are not normalised: they
            // keep the overall level only if the four, after the added 1, total about 256.
            d[static_cast<ptrdiff_t>(i) * dp + dstChannel] = static_cast<uint8_t>(sum >= 0x10000 ? 255 : sum >> 8);
        }
    });
}

void kglBlendWithAlphaRow(uint32_t count, uint32_t *pPixels, const uint8_t *pAlpha, int32_t fxCoefficient,
                          int32_t fxIntercept)
{
    const int64_t coefficient = fxCoefficient < 65535 ? fxCoefficient : 65535;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The result is used unshifted as a 0 .. 255 opacity: coefficient 1 with intercept 0
        // applies the mask as it is, -1 with 255 applies it inverted. At 0 or below the whole
        // pixel is cleared, at 255 or above it stays untouched.
        const int64_t d = fxIntercept + coefficient * pAlpha[i];
        if (d <= 0)
            pPixels[i] = 0;
        else if (d < 255)
        {
            const uint32_t f = static_cast<uint32_t>(d) + 1, p = pPixels[i];
            // Scales all four bytes, alpha included, in two pairs. The upper pair is shifted down
            // before the multiplication, so its products land in their final place and need only
            // the mask. A mask value of 127 gives f = 128 and turns 200 into 100.
            pPixels[i] = ((((p & 0x00FF00FFu) * f) >> 8) & 0x00FF00FFu) | ((((p >> 8) & 0x00FF00FFu) * f) & 0xFF00FF00u);
        }
    }
}

int kglBlendWithAlphaChannel(KGLImageBuffer *pDst, const KGLImageBuffer *pAlpha, int32_t fxCoefficient,
                             int32_t fxIntercept, int x, int y, const KGLImageRect *pSrcRect)
{
    // The row function steps one mask byte per four-byte pixel, so other pixel sizes are refused.
    if (pDst == nullptr || pAlpha == nullptr || pDst->pitchPixel != 4 || pAlpha->pitchPixel != 1)
        return 3;
    return ForEachClippedRow(pDst, pAlpha, x, y, pSrcRect, [&](uint8_t *d, const uint8_t *s, uint32_t count) {
        kglBlendWithAlphaRow(count, reinterpret_cast<uint32_t *>(d), s, fxCoefficient, fxIntercept);
    });
}

} // namespace KovaraGL
