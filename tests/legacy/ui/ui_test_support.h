// Shared pieces of the legacy UI tests: a glyph source of fixed metrics
// registered in the font stock under a private face (advance 8 for ASCII,
// 16 for every other code, a 12-row box one pixel in from the left with a
// pattern of its own per code), a fixture giving each test its own font
// tables (and a scripted clock of the buttons' push repeat), XML texts
// parsed into descriptions, and a parent interface that logs the
// notifications it receives.
#pragma once

#include "base/ndescription.h"
#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "common/kovaragl/kgl_font.h"
#include "tests/legacy/ui/ui_box_font.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nbutton_sprite_seams.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "tests/support/kovaragl/font_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace uitest {

// Own font tables with the box font in the stock.
class BoxFontTest : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        KovaraGL::KGLFont::AddStockFont(kFace, new BoxFont);
    }
};

// A text style of the box face: white text, no shadow, no border.
inline NGL_TEXT_STYLE BoxStyle(const wchar_t *pszText, NGL_RECT rect, int32_t nArrange = 0)
{
    NGL_TEXT_STYLE style;
    std::memset(&style, 0, sizeof(style));
    style.m_nArrange = nArrange;
    style.m_pwszText = pszText;
    style.m_font.lfHeight = 16;
    style.m_font.lfCharSet = 1;
    const NString face(kFace);
    std::strncpy(style.m_font.lfFaceName, face, 31);
    style.m_rect = rect;
    style.m_rgbText = 0xFFFFFF;
    style.m_nShadowTransparency = 256;
    style.m_nBorderTransparency = 256;
    style.m_nLineHeight = 16;
    return style;
}

// An XML text (UTF-8) as a description; the document node.
inline bool ParseXml(const std::string &text, NDescription &root)
{
    NStreamBuffer stream;
    uint8_t *p = stream.PutBuffer(static_cast<uint32_t>(text.size() + 1));
    if (p == nullptr)
        return false;
    std::memcpy(p, text.data(), text.size());
    stream.CommitBuffer(static_cast<uint32_t>(text.size()));
    return root.ReadDescription(stream, NDescription::readXml, NSL_ENCODING_UTF8) == 0;
}

// The box font and a scripted millisecond clock for the buttons' push
// repeat: m_now, from 0 in each test.
class ScriptedClockTest : public BoxFontTest
{
protected:
    void SetUp() override
    {
        BoxFontTest::SetUp();
        m_now = 0;
        NButtonSpriteSeams::SetClockSource(&ScriptedClockTest::Clock, &m_now);
    }
    void TearDown() override
    {
        NButtonSpriteSeams::SetClockSource(nullptr, nullptr);
        BoxFontTest::TearDown();
    }
    static uint32_t Clock(void *pNow) { return *static_cast<uint32_t *>(pNow); }

    uint32_t m_now = 0;
};

struct Notice
{
    NSpriteInterface *sender;
    uint32_t param1;
    uint32_t param2;
    bool operator==(const Notice &o) const { return sender == o.sender && param1 == o.param1 && param2 == o.param2; }
};

// A parent that logs notifications, cursor and sound requests.
class RecordingParent : public NSpriteInterface
{
public:
    RecordingParent()
    {
        CreateImage(0x4000001, 200, 200, 32, 0);
        SetVisible(true);
    }
    void NotifyParent(NSpriteInterface *pSender, uint32_t n1, uint32_t n2, int32_t, bool) override
    {
        m_notices.push_back(Notice{pSender, n1, n2});
    }
    int32_t RequestSound(const wchar_t *pszName, uint32_t) override
    {
        m_sounds.push_back(pszName);
        return 0;
    }
    int32_t RequestCursor(const wchar_t *pszName) override
    {
        m_cursors.push_back(pszName);
        return 0;
    }
    std::vector<Notice> m_notices;
    std::vector<std::wstring> m_sounds;
    std::vector<std::wstring> m_cursors;
};

// An image of the legacy layer filled with a per-pixel function of (x, y).
template <class F> NGL_IMAGE_INFO *PatternImage(uint32_t format, int32_t w, int32_t h, F pixel)
{
    NGL_IMAGE_INFO *p = nglCreateImageBuffer(format, w, h, 32, 0);
    if (p == nullptr)
        return nullptr;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint32_t *>(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y)[x] = pixel(x, y);
    return p;
}

inline uint32_t PixelAt(const NGL_IMAGE_INFO *p, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint32_t *>(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y)[x];
}

} // namespace uitest
