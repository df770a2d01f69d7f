// KovaraGL::KGLSpriteSmartTextView: a long marked-up text in a fixed-size
// view that scrolls vertically by wheel, left-button drag, an attached
// scroll-bar sprite, a form track bar or programmatically.
//
// The text is cut into paragraphs after every top-level line feed and every
// top-level `br` element.  A paragraph on screen is a child message sprite
// that shows its whole text at once; paragraphs are laid out lazily, only
// down to the first one that reaches the view's bottom edge (the heights of
// those below count as one line each until the view scrolls to them), and
// the message sprites of paragraphs that leave the view are deleted.  So a
// long text costs one message sprite per visible paragraph.
//
// The view is a scroll-bar listener too (its second face): a bar's
// notification makes it read the bar's position.
//
// The sprite lock guards the paragraphs, the text, the style and the scroll
// position; the mouse handlers take it as well, since they may run on a
// window's input thread under a lock other than the sprite's.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bars.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_listener.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KovaraGL {

class KGLSkinManager;
class KGLSpriteMessage;

class NSL_EXPORT KGLSpriteSmartTextView : public KGLSprite, public KGLSpriteScrollListener
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteSmartTextView)

public:
    // Both bases bring an allocator; the sprite's is the one used.
    using KGLObject::operator new;
    using KGLObject::operator delete;

    // One paragraph: its nodes (children of markup), its place in content
    // coordinates once measured (height negative before) and its message
    // sprite while it is shown.
    struct Paragraph
    {
        KGLSpriteMessage *pMessage;
        KSystem::KXMLDocument markup;
        int32_t yTop;
        int32_t nHeight;

        Paragraph();
        ~Paragraph();
        Paragraph(const Paragraph &) = delete;
        Paragraph &operator=(const Paragraph &) = delete;
    };

    KGLSpriteSmartTextView();
    // Leaves the parent (waiting at most 100 ms for the lock), releases a
    // buffer and the bars and deletes the paragraphs with their sprites.
    virtual ~KGLSpriteSmartTextView();

    // A new view with the sprite part, the faces, style, skin, view size
    // and text; scroll position, bars and drag start afresh.
    KGLObject *Duplicate() override;
    // The sprite body, then the faces, the styled-text record, the skin's
    // name, the buffer flag, the view size, the scroll position and the text.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // Reads that and rebuilds the paragraphs: 0, or 1 when a part cannot be
    // read or the stored view size cannot be applied.
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // The sprite's rectangle, widened to the view size when there is one.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    KSystem::KString GetText() override;
    void SetText(const wchar_t *pwszText) override;
    // The face (face-list rule) for main and ruby text; the size is ignored.
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override;
    // scrollHorz: x; any other direction: y.
    int32_t GetScrollPos(int nDir) override;
    // Stores the position as given (no clamp, the bars not told).
    void SetScrollPos(int32_t nPos, int nDir) override;
    int32_t GetScrollRange(int nDir) override;
    // Only the vertical directions (scrollDefault, scrollVert) take a bar.
    void AttachScrollBar(KGLSprite *pScrollSprite, int nDir) override;
    void DetachScrollBar(KGLSprite *pScrollSprite, int nDir) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    // The listener face: scroll y becomes the bar's position (the value is
    // not used); false, so the bar goes on with its own notification.
    bool OnScroll(KGLSprite *pSprite, int64_t nValue) override;

    // Size and style -------------------------------------------------------------
    // A size of 0 in either means no size.  With bBuffered the view gets a
    // buffer of the size: 0, or the buffer's error (the view then has no
    // size).
    int SetViewSize(int32_t nWidth, int32_t nHeight, bool bBuffered);
    void ResetViewSize();
    int32_t GetViewWidth() const { return m_nViewWidth; }
    int32_t GetViewHeight() const { return m_nViewHeight; }
    // The view's copy of the record (texts copied, a ruby size of 0 made 2/5
    // of the main size); the paragraphs are rebuilt.
    void SetTextStyle(const KGLSpriteTextStyle &style);
    const KGLSpriteTextStyle &GetTextStyle() const { return m_style; }
    // These three rebuild nothing: paragraphs built later take the change.
    void SetRubyFontStyle(const KGLFontStyle &font);
    KGLFontStyle GetRubyFontStyle() const { return m_style.rubyFont; }
    void AttachSkin(KGLObject *pSkin);
    KGLSkinManager *GetAttachedSkin() const;
    void SetLinkDecoration(int nIndex, const KGLTextDecoration &decoration);
    KGLTextDecoration GetLinkDecoration(int nIndex) const;
    void RefreshText();
    // The message style reader (skins and forms build the style with it).
    static void ReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                 KSystem::KXMLDocument &element);

    // Scrolling ------------------------------------------------------------------------
    void AttachTrackBar(KGLBasicForm::TrackBar *pBar);
    void DetachTrackBar(KGLBasicForm::TrackBar *pBar);
    // The measured bottom of the last measured paragraph plus one line for
    // each unmeasured one after it.
    int32_t GetContentHeight();
    // The range (content height - view height, possibly negative) and the
    // position into the attached scroll bar and track bar.
    void UpdateScrollBars();

    // State, for hosts and tests -------------------------------------------------------------
    uint32_t GetParagraphCount() const { return m_paragraphs.GetLength(); }
    const Paragraph *GetParagraph(uint32_t index) const { return m_paragraphs.GetAt(index); }
    bool IsDragging() const { return m_bDragging != 0; }
    KGLSprite *GetAttachedScrollBar() const { return m_scrollBars.GetScrollBar(); }
    KGLBasicForm::TrackBar *GetAttachedTrackBar() const { return m_scrollBars.GetTrackBar(); }

    static NSLObject *CreateObject();

private:
    // The sprite part of the source (placement, hooks, identity), without
    // the copies of its paragraph sprites; Duplicate copies the rest.
    KGLSpriteSmartTextView(const KGLSpriteSmartTextView &source);
    // Removes the children that are message sprites: a copied or loaded
    // sprite body brings the source's paragraph sprites, which the
    // paragraphs built here replace.
    void RemoveMessageChildren();
    // One line: pitchLine when at least 1, else the font size.
    int32_t LineHeight() const;
    // Deletes every paragraph and cuts the text into new, unmeasured ones.
    void RebuildParagraphs();
    // Measures, shows, places and deletes the paragraphs' message sprites
    // for the scroll position.
    void ArrangeParagraphs();
    // A message sprite of the paragraph, laid out in full and attached.
    KGLSpriteMessage *BuildMessage(Paragraph &paragraph);
    void DeleteParagraphs();
    // Scroll y kept within the content (drag and wheel).
    void ClampScrollY();
    // ClampScrollY and ArrangeParagraphs, clamped again while arranging
    // measures a content height other than the one clamped against.
    void ClampAndArrange();
    // Points the style at the view's own texts.
    void PointTexts();
    void StopDragging();

    KSystem::KString m_strFace;
    KSystem::KString m_strRubyFace;
    KSystem::KString m_strProhibition;
    KGLSpriteTextStyle m_style;
    KSystem::KSmartReference<KGLSkinManager> m_refSkin;
    int32_t m_nViewWidth;
    int32_t m_nViewHeight;
    int32_t m_xScroll;
    int32_t m_yScroll;
    KSystem::KString m_strText;
    KSystem::KPointerArray<Paragraph> m_paragraphs;
    KGLSpriteScrollBars m_scrollBars;
    uint8_t m_bDragging;
    double m_xLastPointer;
    double m_yLastPointer;
};

} // namespace KovaraGL
