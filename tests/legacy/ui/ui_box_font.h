// The glyph source of fixed metrics of the legacy UI tests and peers:
// advance 8 for ASCII and 16 for every other code, a 12-row box one pixel in
// from the left and two below the cell top (ascent 14), with a pattern of
// its own per code.  Registered in the font stock under a private face.
#pragma once

#include "common/kovaragl/kgl_font.h"

#include <cstdint>
#include <cstring>

namespace uitest {

constexpr const wchar_t *kFace = L"NolvixUiBox";
constexpr int32_t kAscent = 14;
constexpr int32_t kBoxLeft = 1;
constexpr int32_t kBoxTop = 2;
constexpr int32_t kBoxHeight = 12;

inline int32_t AdvanceOf(uint32_t code)
{
    return code < 0x80 ? 8 : 16;
}

inline uint8_t PatternOf(uint32_t code, int32_t r, int32_t c)
{
    return static_cast<uint8_t>(1 + (code * 7 + static_cast<uint32_t>(r) * 13 + static_cast<uint32_t>(c)) % 254);
}

class BoxFont : public KovaraGL::KGLFontObject
{
public:
    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &) override { return new BoxFont; }
    int CreateFont(const KovaraGL::KGLFontStyle &) override { return 0; }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        if (pMetrics == nullptr)
            return 1;
        const uint32_t c = static_cast<uint16_t>(code);
        std::memset(pMetrics, 0, sizeof(*pMetrics));
        pMetrics->ascent = kAscent;
        pMetrics->descent = 2;
        pMetrics->advance = AdvanceOf(c);
        pMetrics->height = 16;
        pMetrics->imageLeft = kBoxLeft;
        pMetrics->imageTop = kBoxTop;
        pMetrics->imageWidth = AdvanceOf(c) - 2;
        pMetrics->imageHeight = kBoxHeight;
        if (pImage == nullptr)
            return 0;
        const int32_t w = pMetrics->imageWidth;
        if (nBytes < static_cast<uint32_t>(w * kBoxHeight))
            return 1;
        for (int32_t r = 0; r < kBoxHeight; ++r)
            for (int32_t x = 0; x < w; ++x)
                pImage[r * w + x] = PatternOf(c, r, x);
        return 0;
    }
};

// A KGLFont of the box face.
inline KovaraGL::KGLFont *NewBoxFont()
{
    KovaraGL::KGLFont *pFont = new KovaraGL::KGLFont;
    KovaraGL::KGLFontStyle style{};
    style.size = 16;
    style.face = kFace;
    pFont->CreateFont(style);
    return pFont;
}

} // namespace uitest
