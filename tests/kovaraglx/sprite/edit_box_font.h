// A glyph source of fixed metrics for the edit sprite tests: every
// character advances 8 in a cell 16 high, and its picture is a solid 6 x 12
// box at (1, 2) in the cell (blanks and controls have none, as the letterer
// makes them).  Every character asked for is noted, so a test can see what
// the rows rendered.
#pragma once

#include "common/kovaragl/kgl_font.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace edit_test {

constexpr int32_t kAdvance = 8;
constexpr int32_t kCell = 16;
constexpr int32_t kBoxLeft = 1;
constexpr int32_t kBoxTop = 2;
constexpr int32_t kBoxWidth = 6;
constexpr int32_t kBoxHeight = 12;

class BoxFont : public KovaraGL::KGLFontObject
{
public:
    // The characters whose pictures were asked for, by every box font.
    static std::vector<uint32_t> &Drawn()
    {
        static std::vector<uint32_t> s_drawn;
        return s_drawn;
    }

    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &) override { return new BoxFont; }
    int CreateFont(const KovaraGL::KGLFontStyle &) override { return 0; }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        if (pMetrics == nullptr)
            return 1;
        std::memset(pMetrics, 0, sizeof(*pMetrics));
        pMetrics->ascent = 14;
        pMetrics->descent = 2;
        pMetrics->advance = kAdvance;
        pMetrics->height = kCell;
        pMetrics->imageLeft = kBoxLeft;
        pMetrics->imageTop = kBoxTop;
        pMetrics->imageWidth = kBoxWidth;
        pMetrics->imageHeight = kBoxHeight;
        if (pImage == nullptr)
            return 0;
        if (nBytes < (uint32_t)(kBoxWidth * kBoxHeight))
            return 1;
        Drawn().push_back((uint16_t)code);
        std::memset(pImage, 0xFF, (size_t)(kBoxWidth * kBoxHeight));
        return 0;
    }
};

} // namespace edit_test
