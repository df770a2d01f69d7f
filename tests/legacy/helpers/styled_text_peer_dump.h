// Shared by the UI peers' helpers (legacy_ui_peer_dump, legacy_form_peer_dump):
// the processor flag word of the coverage kernels set exactly, and the
// glyphs of a laid-out font image written as records for the text passes
// of legacy_ui_peer.py.
#pragma once

#include "base/nsl_processor.h"
#include "legacy/ui/nreal_font_image.h"

#include <cstdio>

namespace textpeer {

// The enabled processor flag word set exactly, 0 included (0 alone would
// detect the processor afresh).
inline void SetProcessorWord(uint32_t word)
{
    nglSetProcessorType(word | 0x1);
    if ((word & 0x1) == 0)
        nglClearProcessorType(0x1);
}

// Per glyph "glyph X Y W H" and its 8-bit coverages row by row; false for a
// glyph of another depth.
inline bool WriteGlyphs(FILE *out, NRealFontImage &fontImage)
{
    for (uint32_t i = 0; i < fontImage.GetGlyphCount(); ++i)
    {
        NImageSprite *pGlyph = fontImage.GetGlyphAt(static_cast<int32_t>(i));
        const NGL_IMAGE_INFO *p = pGlyph != nullptr ? pGlyph->GetImageInfo() : nullptr;
        if (p == nullptr)
            continue;
        if (p->bitsPerPixel != 8)
            return false;
        const NGL_POINT at = pGlyph->GetPosition();
        std::fprintf(out, "glyph %d %d %d %d", at.x, at.y, p->width, p->height);
        for (int32_t y = 0; y < p->height; ++y)
            for (int32_t x = 0; x < p->width; ++x)
                std::fprintf(out, " %u", p->pixels[static_cast<ptrdiff_t>(p->bytesPerLine) * y + x]);
        std::fprintf(out, "\n");
    }
    return true;
}

} // namespace textpeer
