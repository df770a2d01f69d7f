// KovaraGL::KGLLetterer: turns a UTF-16 text into placed glyphs.  Each
// character is measured and rasterised through a font into an 8-bit
// coverage image; lines are broken inside the lettering context's writable
// rectangle with line-start prohibition and hyphenation, then aligned and
// justified.  The glyphs are then decorated (body colour or gradient, two
// borders, a shadow) and either combined into one image, taken one by one
// or drawn through a paint context.
//
// A letterer is a short-lived working object used by one thread: construct,
// Layout (possibly several times with the same context, which continues
// the line), DecorateRange, then Combine and take glyph 0, or take the
// glyphs, or DrawGlyphs; destroy.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KovaraGL {

class KGLFontObject;
class KGLImageObject;
class KGLPaintContextInterface;
class KGLSmartImage;
struct KGLImageBuffer;
struct KGLImageRect;

class NSL_EXPORT KGLLetterer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLLetterer)

public:
    using Decoration = KGLTextDecoration;

    struct Glyph
    {
        // Owned reference; null for blanks and glyphs the font could not
        // supply.
        KGLImageBuffer *pImage;
        // Top-left of the character cell, set when the line is placed.
        int32_t xCell;
        int32_t yCell;
        // Offset of the image's top-left from the cell's.
        int32_t xImage;
        int32_t yImage;
        int32_t xAdvance;
        // Advance along a vertical line; the cell height in horizontal text.
        int32_t yAdvance;
        uint32_t code;
    };

    KGLLetterer();
    virtual ~KGLLetterer();
    KGLLetterer(const KGLLetterer &) = delete;
    KGLLetterer &operator=(const KGLLetterer &) = delete;

    // Appends the glyphs of the text (null: empty) laid out in the context,
    // whose cursor is left after the last placed glyph.  The number of text
    // characters whose glyphs are in the list afterwards: fewer than the
    // text's length when the writable rectangle ran out of room.
    virtual uint32_t Layout(KGLFontObject *pFont, KGLLetteringContext &context, const wchar_t *pwszText);
    // DecorateGlyph over the range (a negative count: to the end); 0.
    virtual int DecorateRange(const Decoration &decoration, uint32_t iFirst, int32_t nCount);
    // One glyph of the union of every image: 0, or 1 when no glyph has an
    // image (the list is then emptied).
    virtual int Combine();
    // Releases every glyph from the index on.
    virtual void Truncate(uint32_t index);
    virtual void MeasureChar(KGLFontObject *pFont, Glyph &glyph, KSystem::KArray<uint8_t> &scratch, uint32_t code);
    // One decorated character as an image of its own in the target, with
    // its image offset and advance; 0.
    virtual int RenderChar(KGLImageObject *pTarget, int32_t *pxImage, int32_t *pyImage, int32_t *pAdvance,
                           KGLFontObject *pFont, const Decoration &decoration, uint32_t code);
    // Positions one line of glyphs (alignment 0 to 3) from the context's
    // cursor, which is left after the run.
    virtual void PlaceRun(KGLLetteringContext &context, uint32_t nAlignment, uint32_t iFirst, uint32_t nCount);
    virtual void DecorateGlyph(const Decoration &decoration, Glyph &glyph);
    // An 8-bit coverage image becomes premultiplied 32-bit colour.
    virtual void ConvertToColor(Glyph &glyph);
    // Whole-image fills with the body (or gradient), inner border, outer
    // border and shadow colours; the last two arguments are not used.
    virtual void FillBody(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *);
    virtual void FillBorder(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *);
    virtual void FillBorder2(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *);
    virtual void FillShadow(const Decoration &decoration, KGLImageBuffer *pImage, void *, void *);

    // Draws every glyph with an image at its place moved by (dx, dy); 0.
    int DrawGlyphs(KGLPaintContextInterface *pContext, int32_t dx, int32_t dy);
    // The union of the glyph boxes as {x, y, width, height}: the image's
    // box, or the cell of the advances without an image; zero when empty.
    void GetBounds(KGLImageRect *pRect) const;
    // Glyph 0 with its own copy of the image, decorated: 0, or 1 when the
    // list is empty.
    int CopyFirstDecorated(Glyph *pGlyph, const Decoration &decoration);

    uint32_t GetGlyphCount() const { return m_glyphs.GetLength(); }
    const Glyph &GetGlyph(uint32_t index) const { return m_glyphs[index]; }
    Glyph &GetGlyph(uint32_t index) { return m_glyphs[index]; }

    // The empty glyph, and the release of a glyph's image.
    static void ClearGlyph(Glyph &glyph);
    static void ReleaseGlyph(Glyph &glyph);

private:
    KSystem::KArray<Glyph> m_glyphs;
    // One per glyph, made by DrawGlyphs on first use.
    KSystem::KArray<KGLSmartImage *> m_smartImages;

    void DeleteSmartImages();
};

} // namespace KovaraGL
