// KovaraGL::KGLSpriteText: a sprite that shows one text, laid out once by
// the letterer in its style's lettering context, decorated as a whole and
// combined into a single image.  The sprite's position is the origin of the
// lettering context's coordinates; the box alignment of the style moves the
// image inside the context's writable rectangle.  A text sprite never takes
// hits.
//
// Every change of style, text or font rebuilds the image: the text is
// rendered outside the sprite lock and the image is swapped under it, so
// drawing is not held up by the letterer.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

namespace KovaraGL {

class KGLImage;

class NSL_EXPORT KGLSpriteText : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteText)

public:
    using TextStyle = KGLTextStyle;

    // The default style ("Default" at 16, white), no text.
    KGLSpriteText();
    // The sprite part of the source (its text and style are given by
    // Duplicate).
    KGLSpriteText(const KGLSpriteText &sprite);
    KGLSpriteText &operator=(const KGLSpriteText &) = delete;
    // Leaves the parent (waiting at most 100 ms for the lock), then lets the
    // image go.
    virtual ~KGLSpriteText();

    KGLObject *Duplicate() override;
    // The sprite body, the 136-byte style, the face and the text (each a u32
    // count of UTF-16 units and the units).
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // Reads what SaveObject writes; the style's prohibition set becomes the
    // default one and the image is rebuilt.  0, or 1 when a part cannot be
    // read.
    int LoadObject(KSystem::KFileInterface *pStream) override;
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    KSystem::KString GetText() override;
    void SetText(const wchar_t *pwszText) override;
    // A size of 0 keeps the size; the face goes through the face-list rule.
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override;

    // Copies the style and its face; the prohibition set it points at stays
    // the caller's to keep alive.
    void SetTextStyle(const TextStyle &style);
    const TextStyle &GetTextStyle() const { return m_style; }
    const KSystem::KString &GetFace() const { return m_strFace; }
    // Top-left of the image in the lettering context's coordinates.
    const KGLPoint &GetTextOrigin() const { return m_ptTextOrigin; }
    // The rendered text, or null.
    KGLImage *GetTextImage() const { return m_pTextImage; }

    // The text style description of an element over the style and its face.
    static void ReadTextStyle(TextStyle &style, KSystem::KString &strFace, KSystem::KXMLDocument &element);

    // The renderer every text image goes through: the text laid out in the
    // style (its face as the style points at it), decorated as a whole and
    // copied into a new image one pixel wider and taller than the combined
    // glyph (the caller owns it).  *pOrigin receives the image's top-left in
    // the lettering context's coordinates.  Null for an empty text, a font
    // or layout failure, or a text without visible glyphs.
    static KGLImage *RenderTextImage(const TextStyle &style, const wchar_t *pwszText, KGLPoint *pOrigin);
    // How far the style's box alignment moves an image of w x h from its
    // layout place inside the context's writable rectangle.
    static void GetBoxAlignShift(const TextStyle &style, double w, double h, double *pdx, double *pdy);

    static NSLObject *CreateObject();

protected:
    // Renders the text and swaps the image in.
    void RebuildImage();
    // Points the style's face at the stored face text.
    void PointFace();

    KGLImage *m_pTextImage;
    bool m_bOwnsImage;
    KGLPoint m_ptTextOrigin;
    KSystem::KString m_strFace;
    TextStyle m_style;
    KSystem::KString m_strText;
};

} // namespace KovaraGL
