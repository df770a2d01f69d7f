// NRealFontImage, the font image of the previous generation's user
// interface: lays a UTF-16 text out inside a rectangle (horizontal lines,
// or columns running from right to left), breaks lines at line feeds, by a
// set of characters that may not begin a line and by English word wrap with
// hyphenation, and renders every visible character into a positioned grey
// glyph sprite.  Glyphs come from an attached KovaraGL::KGLFont, or else
// from a GDI font through a memory device context.
//
// Without a KGLFont and with the 8-bit glyph functions (every system from
// XP on), the text is laid out as codes of the system code page: a
// double-byte character is one code, lead byte times 256 plus trail byte.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_win32.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {
class KGLFont;
}
class NImageSprite;
struct NGL_DRAW_CONTEXT;

class NSL_EXPORT NRealFontImage : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NRealFontImage)

public:
    NRealFontImage();
    virtual ~NRealFontImage();
    NRealFontImage(const NRealFontImage &) = delete;
    NRealFontImage &operator=(const NRealFontImage &) = delete;

    // The number of codes laid out; 0 for a null text.
    virtual int32_t OutputText(const wchar_t *pwszText);
    // One line spread evenly over a width from (x, y); the pen stays.
    virtual int32_t OutputDistributed(const wchar_t *pwszText, int32_t x, int32_t y, int32_t nWidth);
    virtual NImageSprite *CreateGlyphSprite();
    // The glyph list takes ownership.
    virtual void AddGlyphSprite(NImageSprite *pSprite);

    // The natural advances of every code, control codes included.
    int32_t MeasureText(const wchar_t *pwszText);
    uint32_t GetGlyphCount() const { return m_pGlyphs->GetSize(); }
    NImageSprite *GetGlyphAt(int32_t nIndex) const;
    void DeleteGlyphs();
    // Draws glyphs first up to end (negative: all) with the sprite context.
    int32_t DrawGlyphs(NGL_DRAW_CONTEXT *pContext, int32_t nFirst, int32_t nEnd);
    int32_t LineFeed(int32_t nIndent);
    bool IsNoBreakChar(uint32_t nCode) const;
    void SetDefaultNoBreak();

    // An 8-bit grey glyph sprite of a one- or eight-bit bitmap; null when
    // the bitmap is empty or its rows are shorter than its width.
    NImageSprite *MakeGlyphSprite(const BITMAPINFOHEADER *pHeader, const uint8_t *pBits);
    // A quarter turn clockwise; the old sprite is deleted.
    NImageSprite *RotateGlyphSprite(NImageSprite *pSprite);
    // GDI's 65 grey levels to 0..255.
    static void ExpandGrayLevels(NGL_IMAGE_INFO *pImage);

    // Deletes the font held and owns the new one (null allowed).
    void SetFont(KovaraGL::KGLFont *pFont);
    KovaraGL::KGLFont *GetFont() const { return m_pFont; }
    void SetArea(const NGL_RECT &rect) { m_rcArea = rect; }
    const NGL_RECT &GetArea() const { return m_rcArea; }
    void SetPen(const NGL_POINT &point)
    {
        m_xPos = point.x;
        m_yPos = point.y;
    }
    NGL_POINT GetPen() const { return NGL_POINT{m_xPos, m_yPos}; }
    void SetLineHeight(int32_t n) { m_nLineHeight = n; }
    void SetIndent(int32_t n) { m_nIndent = n; }
    void SetPitch(int32_t n) { m_nPitch = n; }
    void SetVertical(bool b) { m_bVertical = b ? 1 : 0; }
    bool IsWideApi() const { return m_bWideApi != 0; }

    uint32_t m_rgbColor;
    int32_t m_nTransparency;
    uint8_t m_bAntialias;
    HFONT m_hFont;

private:
    friend struct NRealFontImageTestSeam;

    typedef DWORD(WINAPI *GlyphOutlineFn)(HDC, UINT, UINT, LPGLYPHMETRICS, DWORD, LPVOID, const MAT2 *);
    typedef BOOL(WINAPI *CharWidthFn)(HDC, UINT, UINT, LPINT);
    typedef BOOL(WINAPI *CharAbcFn)(HDC, UINT, UINT, LPABC);

    // One rendered glyph: its sprite (or null) and its placement values.
    struct Glyph
    {
        NImageSprite *pSprite;
        int32_t nOriginX;   // left bearing
        int32_t nOriginY;   // GDI: origin above the baseline
        int32_t nTop;       // KGLFont: top offset
        int32_t nAscent;    // KGLFont
        int32_t nBoxHeight; // unrotated
    };

    // Chooses the 8-bit or the UTF-16 glyph functions.
    void SelectGlyphApi(bool bWide);
    bool UsesUnicodeCodes() const { return m_bWideApi != 0 || m_pFont != nullptr; }
    // The no-break test in the form of the layout's codes: UTF-16 codes
    // with a KGLFont attached even where the set is held in the system
    // code page form.
    bool IsNoBreakCode(uint32_t nCode) const;
    void ToCodes(const wchar_t *pwszText, std::vector<uint16_t> &codes) const;
    // Selects the GDI font for one operation and back.
    bool BeginGdi();
    void EndGdi();
    // Converts and measures a text, sizes the glyph buffer by the largest
    // bitmap (the hyphen's too when asked) and selects the GDI font; false
    // for a null or empty text.
    bool PrepareCodes(const wchar_t *pwszText, std::vector<uint16_t> &codes, std::vector<int32_t> &advances,
                      std::vector<uint8_t> &buffer, bool bHyphen);
    // The advance and the bitmap size of one code.
    int32_t Measure(uint32_t nCode, uint32_t *pnBitmapSize);
    // Renders one code into the scratch buffer and makes its sprite.
    Glyph Render(uint32_t nCode, std::vector<uint8_t> &buffer);
    void PlaceGlyph(Glyph &glyph, int32_t x, int32_t y);
    void Advance(uint32_t nCode, int32_t nNatural);
    // The line fit and break choice of OutputText from code s.
    struct Break
    {
        int32_t e;
        bool bLineFeed;
        bool bHyphen;
    };
    Break FitLine(const std::vector<uint16_t> &codes, const std::vector<int32_t> &advances, int32_t s,
                  int32_t nHyphenAdvance);
    void DrawLine(const std::vector<uint16_t> &codes, const std::vector<int32_t> &advances, int32_t s, const Break &brk,
                  int32_t nHyphenAdvance, std::vector<uint8_t> &buffer);

    KovaraGL::KGLFont *m_pFont;
    HDC m_hDC;
    NObjArray<NImageSprite> *m_pGlyphs;
    NGL_RECT m_rcArea;
    int32_t m_xPos;
    int32_t m_yPos;
    int32_t m_nLineHeight;
    int32_t m_nIndent;
    int32_t m_nPitch;
    int32_t m_nMinHyphenWord;
    int32_t m_nMaxCarry;
    NWideString m_wstrNoBreak;
    uint8_t m_bVertical;
    uint8_t m_bWideApi;
    GlyphOutlineFn m_pfnGlyphOutline;
    CharWidthFn m_pfnCharWidth;
    CharAbcFn m_pfnCharAbc;
    HGDIOBJ m_hOldObject;
    int32_t m_nHyphenAdvance;
};
