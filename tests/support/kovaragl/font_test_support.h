// Helpers of the font tests: a fixture that gives each test empty font
// tables of its own (the process's tables are put aside and restored), and
// a font object with a fixed glyph that counts its destructions.
#pragma once

#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_global_lock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace font_test {

class FontTablesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KovaraGL::KGLGlobalLock lock;
        m_pSavedRemap = KovaraGL::KGLFont::m_pFontRemap;
        m_pSavedStock = KovaraGL::KGLFont::m_pFontStock;
        KovaraGL::KGLFont::m_pFontRemap = nullptr;
        KovaraGL::KGLFont::m_pFontStock = nullptr;
    }
    void TearDown() override
    {
        KovaraGL::KGLFont::ReleaseFontTables();
        KovaraGL::KGLGlobalLock lock;
        KovaraGL::KGLFont::m_pFontRemap = m_pSavedRemap;
        KovaraGL::KGLFont::m_pFontStock = m_pSavedStock;
    }

private:
    KSystem::KStrSortObjectArray<KSystem::KString> *m_pSavedRemap = nullptr;
    KSystem::KStrSortObjectArray<KovaraGL::KGLFontObject> *m_pSavedStock = nullptr;
};

// A glyph source with one glyph of three pixels (coverage 255, 0, 127) for
// every character, advance 5; destructions are counted in *pDeaths.
class FixedGlyphFont : public KovaraGL::KGLFontObject
{
public:
    explicit FixedGlyphFont(int *pDeaths = nullptr) : m_pDeaths(pDeaths) {}
    ~FixedGlyphFont() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }
    // As a bitmap font's: a font object of its own kind.
    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &style) override
    {
        FixedGlyphFont *pFont = new FixedGlyphFont;
        if (pFont != nullptr)
            pFont->CreateFont(style);
        return pFont;
    }
    int CreateFont(const KovaraGL::KGLFontStyle &style) override
    {
        m_style = style;
        return 0;
    }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t) override
    {
        *pMetrics = {7, 12, 4, 0, 5, 16, 1, 2, 3, 1};
        if (pImage != nullptr) {
            if (nBytes < 3)
                return 1;
            const uint8_t glyph[3] = {255, 0, 127};
            std::memcpy(pImage, glyph, sizeof(glyph));
        }
        return 0;
    }

    KovaraGL::KGLFontStyle m_style = {};

private:
    int *m_pDeaths;
};

} // namespace font_test
