// A glyph source of fixed metrics for the letterer tests: every position
// the letterer computes from it is exact.  Narrow characters (below U+0100)
// advance 10, wide ones 20; every cell is 20 high; the image box sits at
// (1, 3) and is 8 (narrow) or 18 (wide) by 14 pixels, its coverage a fixed
// pattern of the character and the pixel (the Python reference script
// builds the same bytes).
#pragma once

#include "common/kovaragl/kgl_font.h"

#include <cstdint>
#include <cstring>

namespace kglx_test {

class FakeFont : public KovaraGL::KGLFontObject
{
public:
    int32_t m_nNarrow = 10;
    int32_t m_nWide = 20;
    int32_t m_nHeight = 20;
    int32_t m_nHyphen = 10;
    // Characters the font cannot supply.
    uint32_t m_nMissing = 0xFFFFFFFF;
    int m_nDrawCalls = 0;

    static uint8_t Coverage(uint32_t code, int32_t x, int32_t y)
    {
        return (uint8_t)((x * 37 + y * 23 + code * 11) & 0xFF);
    }

    // As a stock font: the fonts made from it are fake fonts too.
    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &) override
    {
        FakeFont *pFont = new FakeFont;
        if (pFont != nullptr)
        {
            pFont->m_nNarrow = m_nNarrow;
            pFont->m_nWide = m_nWide;
            pFont->m_nHeight = m_nHeight;
            pFont->m_nHyphen = m_nHyphen;
            pFont->m_nMissing = m_nMissing;
        }
        return pFont;
    }
    int CreateFont(const KovaraGL::KGLFontStyle &) override { return 0; }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        ++m_nDrawCalls;
        const uint32_t c = (uint16_t)code;
        if (c == m_nMissing || pMetrics == nullptr)
            return 1;
        const bool bWide = c >= 0x100;
        std::memset(pMetrics, 0, sizeof(*pMetrics));
        pMetrics->ascent = 16;
        pMetrics->descent = 4;
        pMetrics->advance = c == '-' ? m_nHyphen : bWide ? m_nWide : m_nNarrow;
        pMetrics->height = m_nHeight;
        pMetrics->imageLeft = 1;
        pMetrics->imageTop = 3;
        pMetrics->imageWidth = bWide ? 18 : 8;
        pMetrics->imageHeight = 14;
        if (pImage == nullptr)
            return 0;
        const uint32_t nNeeded = (uint32_t)(pMetrics->imageWidth * pMetrics->imageHeight);
        if (nBytes < nNeeded)
            return 1;
        for (int32_t y = 0; y < pMetrics->imageHeight; ++y)
            for (int32_t x = 0; x < pMetrics->imageWidth; ++x)
                pImage[y * pMetrics->imageWidth + x] = Coverage(c, x, y);
        return 0;
    }
};

} // namespace kglx_test
