// KovaraGL::KGLWindowsFont: the GDI glyph rasteriser.  One memory device
// context with one selected font; glyph widths and outlines rendered as 65
// gray levels (or, without smoothing, as a monochrome bitmap) and turned
// into 8-bit coverage images.  With double resolution the font is made at
// twice the size with ClearType quality and each 2 x 2 cell of the outline
// becomes one pixel.
//
// The GDI queries go through QueryCharWidth and QueryOutline, so that the
// conversions can be fed with outline data of a known shape.  The image call
// that follows the metrics call of the same character reuses that call's
// measurement, so a glyph costs one width query, one outline size query and
// one outline data fetch.  Every answer goes through a glyph cache, emptied
// by CreateFont and ForgetMeasuredGlyph, so a character drawn again costs no
// GDI call; the cache's section makes the glyph calls safe from several
// threads.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_font.h"
#include "win32/kovaragl/kgl_glyph_cache.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLWindowsFont : public KGLFontObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsFont)

public:
    // The outline formats of QueryOutline, as GDI numbers them.
    enum : uint32_t
    {
        outlineBitmap = 1,
        outlineGray8 = 6,
    };
    // QueryOutline's failure answer.
    static constexpr uint32_t kOutlineError = 0xFFFFFFFF;

    // What QueryOutline reports of a glyph's box.
    struct OutlineBox
    {
        uint32_t blackBoxX;
        uint32_t blackBoxY;
        int32_t originX;
        int32_t originY;
    };

    KGLWindowsFont();
    virtual ~KGLWindowsFont();

    int CreateFont(const KGLFontStyle &style) override;
    // 1 without a font (the metrics untouched), and 1 without writing the
    // image when nBytes is below imageWidth x imageHeight.
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) override;

    // The characters the glyph cache holds.
    uint32_t GetCachedGlyphCount() const { return m_glyphCache.GetCount(); }

    // The face GDI selected, in the system code page ("" without a font).
    int GetSelectedFace(char *pszFace, int nCapacity) const;

protected:
    // GetCharWidth32 of one code: the wide call for a UTF-16 code, else the
    // ANSI call for a system code page code.  False when the call fails.
    virtual bool QueryCharWidth(uint32_t code, bool bWide, int32_t *pWidth);
    // GetGlyphOutline with the identity transformation: the byte count of
    // the format's data (the data itself when pBuffer is not null, nBytes
    // long), or kOutlineError.
    virtual uint32_t QueryOutline(uint32_t code, bool bWide, uint32_t format, OutlineBox *pBox, uint32_t nBytes,
                                  void *pBuffer);

    // Of the current font: the ascent in pixels of its (doubled) raster.
    int32_t GetRasterAscent() const;
    // The next DrawGlyph measures its character afresh (the cache is
    // emptied).
    void ForgetMeasuredGlyph();

private:
    // The last character measured: its metrics as DrawGlyph reports them
    // and its box and data size on the font's own raster.
    struct GlyphRecord
    {
        bool bValid;
        bool bWide;
        wchar_t code;
        uint32_t gdiCode;
        uint32_t format;
        uint32_t nData;
        int32_t left, top, width, height;
        KGLGlyphMetrics metrics;
    };

    void ReleaseFont();
    // DrawGlyph without the cache.
    int RasteriseGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code, bool bWide);
    // Fills m_glyph for the character; 1 for a box beyond belief.
    int MeasureGlyph(wchar_t code, bool bWide);

    void *m_hDC;
    void *m_hFont;
    void *m_hPrevious;
    // The TEXTMETRICA of the current font.
    alignas(4) uint8_t m_textMetrics[56];
    // Outline data; it only grows.
    KSystem::KArray<uint8_t> m_scratch;
    bool m_bSmooth;
    bool m_bDoubleResolution;
    GlyphRecord m_glyph;
    KGLGlyphCache m_glyphCache;
};

} // namespace KovaraGL
