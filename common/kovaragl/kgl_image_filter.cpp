#include "common/kovaragl/kgl_image_filter.h"

#include <cmath>

namespace KovaraGL {

namespace {

bool Is32Bit(const KGLImageBuffer *p)
{
    return p != nullptr && p->ptrBuffer != nullptr && p->depth == 32 && p->pitchPixel == 4;
}

uint32_t *Row(KGLImageBuffer *p, int32_t y) { return reinterpret_cast<uint32_t *>(p->ptrBuffer + static_cast<ptrdiff_t>(y) * p->pitchLine); }

uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace

void kglMultiplyRGBAlphaRow(uint32_t count, uint32_t *pPixels)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t p = pPixels[i];
        const uint32_t a = (p >> 24) + 1;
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
            const uint32_t g = (75 * ((v >> 16) & 0xFF) + 149 * ((v >> 8) & 0xFF) + 32 * (v & 0xFF)) >> 8;
            p[x] = (v & 0xFF000000u) | g * 0x010101u;
        }
    }
    return 0;
}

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
    if (pRect != nullptr && !kglIntersectRect(&area, pRect, &whole))
        return 1;
    if (area.w <= 0 || area.h <= 0)
        return 1;
    for (int32_t y = area.y; y < area.y + area.h; ++y)
        kglApplyToneRow(static_cast<uint32_t>(area.w), Row(pBuffer, y) + area.x, pRed, pGreen, pBlue, pAlpha);
    return 0;
}

void kglMakeToneTable(uint8_t *pTable, int value, int type)
{
    if (pTable == nullptr)
        return;
    const int64_t v = value;
    for (int64_t i = 0; i < 256; ++i)
    {
        int64_t t;
        switch (type)
        {
        case toneMultiple:
            t = v < 0 ? 0 : (i * v < 65280 ? i * v : 65280) >> 8;
            break;
        case toneAdditional:
            t = i + v;
            break;
        case toneOffsetMultiple: {
            const int64_t r = v * (i - 128);
            t = r < -32768 ? 0 : (r >> 8) + 128;
            break;
        }
        case toneGamma:
            if (v <= 0 || i == 0)
                t = v <= 0 ? i : 0;
            else
                t = std::lrint(static_cast<float>(255.0 * std::pow(static_cast<double>(i) / 255.0, 256.0 / v)));
            break;
        default:
            if (v <= 0)
                t = v < -256 ? 0 : (i * (256 + v)) >> 8;
            else
            {
                const int64_t m = 256 - v > 0 ? 256 - v : 0;
                t = ((255 - m) * 256 + i * m) >> 8;
            }
            break;
        }
        pTable[i] = Clamp255(t);
    }
}

} // namespace KovaraGL
