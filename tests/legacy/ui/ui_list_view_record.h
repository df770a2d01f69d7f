// The list view's creation record of the legacy UI tests and peers: four
// line styles of the box face (white text at 16 pixels a line, no shadow,
// no border) over backgrounds of their own.
#pragma once

#include "base/ngen_string.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "tests/legacy/ui/ui_box_font.h"

#include <cstdint>
#include <cstring>

namespace uitest {

constexpr uint32_t kListBack[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C0};

inline NGL_LIST_VIEW_STYLE ListRecord(uint32_t flags, int32_t w, int32_t h, int32_t lineHeight)
{
    NGL_LIST_VIEW_STYLE record;
    std::memset(&record, 0, sizeof(record));
    record.m_dwFlags = flags;
    record.m_nWidth = w;
    record.m_nHeight = h;
    record.m_nLineHeight = lineHeight;
    const NString face(kFace);
    for (int32_t s = 0; s < 4; ++s)
    {
        NGL_TEXT_STYLE &style = record.m_lineStyle[s].m_textStyle;
        style.m_font.lfHeight = 16;
        style.m_font.lfCharSet = 1;
        std::strncpy(style.m_font.lfFaceName, face, 31);
        style.m_rect = NGL_RECT{0, 0, w - 1, h - 1};
        style.m_rgbText = 0xFFFFFF;
        style.m_nShadowTransparency = 256;
        style.m_nBorderTransparency = 256;
        style.m_nLineHeight = 16;
        record.m_lineStyle[s].m_rgbBack = kListBack[s];
    }
    return record;
}

} // namespace uitest
