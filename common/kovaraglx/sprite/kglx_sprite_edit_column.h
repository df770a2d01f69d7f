// KovaraGL::KGLSpriteEditColumn: a column of line numbers to the left of an
// edit sprite.  The column holds the edit as its child, places it right of
// the gutter and sizes its buffer to the rest of the column's area, listens
// to it in place of the listener it had (which still hears every
// notification), and draws the numbers again when the text or the view
// changes.  An optional column listener chooses a colour for each number.
//
// The digits 0-9 are rendered once per style, white on transparent pixels;
// a chosen colour tones a copy of the digit before it is blended.
//
// The column is a sprite and, as its second base, an edit listener: kind
// tests and casts answer for both, whichever base they are asked through.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteEditColumn : public KGLSprite, public KGLSpriteEditListener
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteEditColumn)

public:
    // Font and margins; its stream form is these 24 bytes with the face
    // word written as 0, the face itself following as counted text.
    struct ColumnStyle
    {
        KGLFontStyle font;
        // The least width of the number area, in pixels.
        uint32_t widthMinNumber;
        int32_t marginLeft;
        int32_t marginRight;
    };

    // Chooses the colour of each line number.
    class NSL_EXPORT Listener : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Listener)

    public:
        Listener() {}
        virtual ~Listener();
        // The colour (0xAARRGGBB) of the number of the line starting at
        // nLineStart drawn at y of the gutter image; -1 draws the digits as
        // rendered.  Returns pColor.  Here always -1.
        virtual uint32_t *GetLineNumberColor(uint32_t *pColor, KGLSpriteEditColumn *pColumn, KGLSpriteEdit *pEdit,
                                             uint32_t nLineStart, KGLImage *pGutter, int32_t y);
    };

    // One digit of the column font.
    struct Digit
    {
        int32_t advance;
        int32_t xOffset;
        int32_t yOffset;
        int32_t height;
        bool bRendered;
        KGLImage image;
    };

    KGLSpriteEditColumn();
    KGLSpriteEditColumn(const KGLSpriteEditColumn &column);
    KGLSpriteEditColumn &operator=(const KGLSpriteEditColumn &) = delete;
    virtual ~KGLSpriteEditColumn();

    // Both bases come from the engine's object; these pick one allocator.
    static void *operator new(unsigned int nSize) noexcept { return NSLObject::operator new(nSize); }
    static void operator delete(void *p) noexcept { NSLObject::operator delete(p); }

    // Takes the edit as a child it owns and listens to it: 0, or 1 for a
    // null edit (any edit before is let go first either way).
    int AttachEdit(KGLSpriteEdit *pEdit);
    // Gives the edit back its former listener and lets it go: removed from
    // the children, deleted when owned (or when the tree owns it, as a
    // loaded column's edit).  0.
    int DetachEdit();
    // The attached edit; null once it is gone, however it went.
    KGLSpriteEdit *GetEdit() const { return m_refEdit.Get(); }
    void SetChainedListener(KGLSpriteEditListener *pListener);
    KGLSpriteEditListener *GetChainedListener() const { return m_refChained.Get(); }
    void SetColumnListener(Listener *pListener);
    // The whole size of the column (gutter and edit).
    void SetColumnSize(int32_t nWidth, int32_t nHeight);
    void SetColumnStyle(const ColumnStyle &style);
    const ColumnStyle &GetColumnStyle() const { return m_style; }
    void InvalidateNumbers();
    void UpdateColumnLayout();
    void DrawLineNumbers();

    int32_t GetColumnWidth() const { return m_nWidth; }
    int32_t GetColumnHeight() const { return m_nHeight; }
    int32_t GetDigitAdvance() const { return m_nDigitAdvance; }
    uint32_t GetNumberWidth() const { return m_nNumberWidth; }
    uint32_t GetCountedLines() const { return m_nCountedLines; }
    bool IsDirty() const { return m_bDirty != 0; }
    const Digit &GetDigit(uint32_t index) const { return m_digits[index < 10 ? index : 0]; }
    KGLImage &GetGutterImage() { return m_gutter; }

    // Sprite operations ----------------------------------------------------------
    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void DrawChildren(int nView) override;
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;

    // Listener operations ----------------------------------------------------------
    void OnTextChanged(KGLSpriteEdit *pEdit) override;
    void OnSelectionChanged(KGLSpriteEdit *pEdit) override;
    void OnScrolled(KGLSpriteEdit *pEdit) override;
    void OnFilterInput(KGLSpriteEdit *pEdit, KSystem::KString &strText) override;

    static NSLObject *CreateObject();

protected:
    // Right-aligns the number's digits in the number area from left, the
    // row of the line at y.
    void DrawNumber(KGLImage *pImage, int32_t left, int32_t y, uint32_t nNumber, uint32_t nNumberWidth,
                    uint32_t nColor);
    // Takes the edit as AttachEdit does, without letting a former one go.
    void TakeEdit(KGLSpriteEdit *pEdit, bool bOwned);

    // A reference, so that an edit deleted elsewhere leaves no dangling
    // pointer behind.
    KSystem::KSmartReference<KGLSpriteEdit> m_refEdit;
    uint8_t m_bOwnsEdit;
    KSystem::KSmartReference<KGLSpriteEditListener> m_refChained;
    KSystem::KSmartReference<Listener> m_refColumnListener;
    ColumnStyle m_style;
    KSystem::KString m_strFace;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nDigitAdvance;
    Digit m_digits[10];
    KGLImage m_scratch;
    uint8_t m_bDirty;
    uint32_t m_nCountedLines;
    uint32_t m_nNumberWidth;
    KGLImage m_gutter;
};

static_assert(sizeof(KGLSpriteEditColumn::ColumnStyle) == 24, "the column style is 24 bytes");

} // namespace KovaraGL
