// The smart text view: paragraphs, their lazy layout as message sprites,
// scrolling by wheel, drag and bars, and the saved body.
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteSmartTextView, KovaraGL::KGLSprite, KovaraGL::KGLSpriteScrollListener)

namespace {

// Parse errors of the text drop the parts they spoil, silently.
class QuietParserErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override {}
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

int32_t ClampInt(int32_t v, int32_t nMin, int32_t nMax)
{
    return v < nMin ? nMin : v > nMax ? nMax : v;
}

// A damaged body must not ask for fonts or border dilations beyond what the
// descriptions allow.
void LimitDecoration(KGLTextDecoration &d)
{
    d.widthBorder = ClampInt(d.widthBorder, 0, kglMaxTextBorderWidth);
    d.widthBorder2 = ClampInt(d.widthBorder2, 0, kglMaxTextBorderWidth);
    d.pGradient = nullptr;
    d.countGradient = 0;
}

void LimitStyle(KGLSpriteTextStyle &style)
{
    style.textStyle.font.size = ClampInt(style.textStyle.font.size, kglMinTextFontSize, kglMaxTextFontSize);
    style.rubyFont.size = ClampInt(style.rubyFont.size, 0, kglMaxTextFontSize);
    LimitDecoration(style.textStyle.decoration);
    for (KGLTextDecoration &d : style.linkDecorations)
        LimitDecoration(d);
}

// A text or CDATA node cut after every line feed.
void AppendTextNode(KSystem::KXMLDocument &markup, const wchar_t *pwszText, int nLength)
{
    KSystem::KXMLDocument *pNode = markup.CreateNode();
    if (pNode == nullptr)
        return;
    // The piece is cut out of a longer text and need not end in a terminator, so it goes through a
    // string of its own. CDATA pieces become plain text nodes too.
    KSystem::KString strPiece(pwszText, nLength);
    pNode->SetTextNode(strPiece.GetTerminatedText() != nullptr ? strPiece.GetTerminatedText() : L"",
                       KSystem::KXMLDocument::nodeText);
    markup.AddChildNode(pNode);
}

} // namespace

// A negative height marks a paragraph not yet measured; ArrangeParagraphs and GetContentHeight
// both branch on it.
KGLSpriteSmartTextView::Paragraph::Paragraph() : pMessage(nullptr), yTop(-1), nHeight(-1) {}

KGLSpriteSmartTextView::Paragraph::~Paragraph()
{
    delete pMessage;
}

KGLSpriteSmartTextView::KGLSpriteSmartTextView()
    : m_nViewWidth(0), m_nViewHeight(0), m_xScroll(0), m_yScroll(0), m_bDragging(0), m_xLastPointer(0),
      m_yLastPointer(0)
{
    // The default record's texts become the view's own.
    m_strFace = m_style.textStyle.font.face;
    m_strRubyFace = m_style.rubyFont.face != nullptr ? m_style.rubyFont.face : m_style.textStyle.font.face;
    m_strProhibition = m_style.textStyle.context.strProhibition;
    PointTexts();
}

KGLSpriteSmartTextView::KGLSpriteSmartTextView(const KGLSpriteSmartTextView &source)
    : KGLSprite(source), KGLSpriteScrollListener(), m_nViewWidth(0), m_nViewHeight(0), m_xScroll(0), m_yScroll(0),
      m_bDragging(0), m_xLastPointer(0), m_yLastPointer(0)
{
    // Message sprites found among the children after the base copy belong to no paragraph of this
    // view, so they go. Style, skin, size and text are filled in by Duplicate afterwards.
    RemoveMessageChildren();
    PointTexts();
}

void KGLSpriteSmartTextView::RemoveMessageChildren()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Runs backwards, because removing a child shifts the ones behind it. Children of other
    // classes stay.
    for (uint32_t i = GetChildCount(); i-- > 0;)
    {
        KGLSprite *pChild = GetChildAt(i);
        if (pChild != nullptr && pChild->IsKindOf(&KGLSpriteMessage::m_RuntimeClass))
            RemoveChild(pChild);
    }
}

KGLSpriteSmartTextView::~KGLSpriteSmartTextView()
{
    DetachSyncTimeout(100);
    if (m_nViewWidth != 0 && m_nViewHeight != 0 && GetBuffer() != nullptr)
        ReleaseBuffer();
    m_scrollBars.Release();
    DeleteParagraphs();
}

NSLObject *KGLSpriteSmartTextView::CreateObject()
{
    return static_cast<KGLSprite *>(new KGLSpriteSmartTextView);
}

// The style record holds bare pointers to its three texts, which borrow the buffers of the member
// strings. Call this after assigning m_style or one of the strings: the assignment can replace a
// buffer or bring in another owner's pointers, and the record would then refer to text that may be
// gone.
void KGLSpriteSmartTextView::PointTexts()
{
    m_style.textStyle.font.face = m_strFace.GetTerminatedText();
    m_style.rubyFont.face = m_strRubyFace.GetTerminatedText();
    m_style.textStyle.context.strProhibition = m_strProhibition.GetTerminatedText();
}

int32_t KGLSpriteSmartTextView::LineHeight() const
{
    // Serves as the height of an open last line, the estimate for an unmeasured paragraph and the
    // wheel's unit. A pitch of 30 gives 30; a pitch of 0 with font size 24 gives 24.
    const int32_t nPitch = m_style.textStyle.context.pitchLine;
    return nPitch >= 1 ? nPitch : m_style.textStyle.font.size;
}

// Size and style ---------------------------------------------------------------------------

int KGLSpriteSmartTextView::SetViewSize(int32_t nWidth, int32_t nHeight, bool bBuffered)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_nViewWidth != 0 && m_nViewHeight != 0 && GetBuffer() != nullptr)
        ReleaseBuffer();
    // Zero until everything has succeeded, so that each failing return leaves the view without a
    // size and GetSpriteRect falls back to the sprite's own rectangle.
    m_nViewWidth = 0;
    m_nViewHeight = 0;
    // A negative size (a damaged body, a caller's slip) would clamp the
    // scroll position past the content: refused like a buffer that cannot
    // be made.
    if (nWidth < 0 || nHeight < 0)
        return 1;
    if (bBuffered)
    {
        const int nResult = CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1);
        if (nResult != 0)
        {
            ReleaseBuffer();
            return nResult;
        }
    }
    m_nViewWidth = nWidth;
    m_nViewHeight = nHeight;
    return 0;
}

void KGLSpriteSmartTextView::ResetViewSize()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_nViewWidth != 0 && m_nViewHeight != 0)
    {
        if (GetBuffer() != nullptr)
            ReleaseBuffer();
    }
    m_nViewWidth = 0;
    m_nViewHeight = 0;
}

void KGLSpriteSmartTextView::SetTextStyle(const KGLSpriteTextStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The copied record still points to the caller's texts; the assignments below take them into
    // the member strings and PointTexts redirects the record.
    m_style = style;
    m_strFace = style.textStyle.font.face;
    m_strRubyFace = style.rubyFont.face != nullptr ? style.rubyFont.face : style.textStyle.font.face;
    m_strProhibition = style.textStyle.context.strProhibition;
    PointTexts();
    // A ruby size of 0 becomes two fifths of the text size in integer arithmetic: 24 gives 48 / 5
    // = 9.
    if (m_style.rubyFont.size == 0)
        m_style.rubyFont.size = m_style.textStyle.font.size * 2 / 5;
    RebuildParagraphs();
    ArrangeParagraphs();
}

// Only messages built from now on get the ruby font, as BuildMessage is what hands over m_style;
// RefreshText applies it to those already there. The same holds for the skin and the link
// decorations.
void KGLSpriteSmartTextView::SetRubyFontStyle(const KGLFontStyle &font)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style.rubyFont = font;
    m_strRubyFace = font.face;
    PointTexts();
}

void KGLSpriteSmartTextView::AttachSkin(KGLObject *pSkin)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refSkin = KSystem::TypedCast<KGLSkinManager>(pSkin);
}

KGLSkinManager *KGLSpriteSmartTextView::GetAttachedSkin() const
{
    return m_refSkin.Get();
}

void KGLSpriteSmartTextView::SetLinkDecoration(int nIndex, const KGLTextDecoration &decoration)
{
    if (nIndex < 0 || nIndex >= KGLSpriteTextStyle::linkStateCount)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style.linkDecorations[nIndex] = decoration;
}

KGLTextDecoration KGLSpriteSmartTextView::GetLinkDecoration(int nIndex) const
{
    if (nIndex < 0 || nIndex >= KGLSpriteTextStyle::linkStateCount)
        nIndex = KGLSpriteTextStyle::linkNormal;
    return m_style.linkDecorations[nIndex];
}

void KGLSpriteSmartTextView::RefreshText()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    RebuildParagraphs();
    ArrangeParagraphs();
}

void KGLSpriteSmartTextView::ReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace,
                                              KSystem::KString &strRubyFace, KSystem::KXMLDocument &element)
{
    KGLSpriteMessage::ReadMessageStyle(style, strFace, strRubyFace, element);
}

// Text -------------------------------------------------------------------------------------------

KSystem::KString KGLSpriteSmartTextView::GetText()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_strText;
}

void KGLSpriteSmartTextView::SetText(const wchar_t *pwszText)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_strText = pwszText;
    RebuildParagraphs();
    ArrangeParagraphs();
}

void KGLSpriteSmartTextView::SetTextFont(const wchar_t *pwszFace, int32_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_strFace = pwszFace;
    // Resolves the list in place, before the ruby face and the style record take the string, so
    // both get the resolved face.
    kglResolveFaceList(m_strFace);
    // Ruby text takes the same face.
    m_strRubyFace = m_strFace;
    PointTexts();
    RebuildParagraphs();
    ArrangeParagraphs();
}

// Paragraphs ----------------------------------------------------------------------------------

void KGLSpriteSmartTextView::DeleteParagraphs()
{
    for (uint32_t i = 0; i < m_paragraphs.GetLength(); ++i)
    {
        Paragraph *pParagraph = m_paragraphs.GetAt(i);
        if (pParagraph == nullptr)
            continue;
        // The paragraph owns its message and deletes it in its destructor, so the view has to let
        // go of the child first.
        if (pParagraph->pMessage != nullptr)
            DetachChild(pParagraph->pMessage);
        delete pParagraph;
    }
    m_paragraphs.RemoveAll();
}

// Parses m_strText and deals its top-level nodes out to paragraphs; a paragraph ends after a line
// feed in top-level text or after a br element. The text ab, line feed, cd, br, ef gives three: ab
// with its line feed, cd with the br, and ef. Only markup is stored here, so ArrangeParagraphs has
// to follow to measure and show it.
void KGLSpriteSmartTextView::RebuildParagraphs()
{
    DeleteParagraphs();
    KSystem::KXMLDocument document;
    QuietParserErrors errors;
    document.ParseText(m_strText.GetTerminatedText() != nullptr ? m_strText.GetTerminatedText() : L"", &errors);

    Paragraph *pCurrent = new Paragraph;
    if (pCurrent == nullptr || m_paragraphs.Add(pCurrent) < 0)
    {
        delete pCurrent;
        InvalidateRect(nullptr);
        return;
    }
    // A new paragraph becomes current; without memory for it the text goes
    // on in the current one.
    auto next = [&]() {
        Paragraph *pNew = new Paragraph;
        if (pNew == nullptr || m_paragraphs.Add(pNew) < 0)
        {
            delete pNew;
            return;
        }
        pCurrent = pNew;
    };
    for (uint32_t i = 0; i < document.GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pNode = document.GetChildAt(i);
        if (pNode == nullptr)
            continue;
        const int32_t nType = pNode->GetNodeType();
        if (nType == KSystem::KXMLDocument::nodeText || nType == KSystem::KXMLDocument::nodeCDATA)
        {
            const KSystem::KString &strText = pNode->GetTextValue();
            const wchar_t *p = strText.GetBuffer();
            const int nLength = strText.GetLength();
            int nStart = 0;
            for (int k = 0; k < nLength; ++k)
            {
                if (p[k] != L'\n')
                    continue;
                // The length includes the line feed, which stays with the paragraph it ends: with
                // the feed at index 2, the first piece has 3 characters and the next starts at 3.
                AppendTextNode(pCurrent->markup, p + nStart, k + 1 - nStart);
                next();
                nStart = k + 1;
            }
            if (nStart < nLength)
                AppendTextNode(pCurrent->markup, p + nStart, nLength - nStart);
            continue;
        }
        KSystem::KXMLDocument *pCopy = pCurrent->markup.CreateNode();
        if (pCopy != nullptr)
        {
            // Copied, because the parsed document is local and gone when this method returns. The
            // node is taken whole, so a line feed inside an element does not split the paragraph.
            pCopy->CopyFrom(*pNode);
            pCurrent->markup.AddChildNode(pCopy);
        }
        if (nType == KSystem::KXMLDocument::nodeElement && pNode->GetTag() == L"br")
            next();
    }
    InvalidateRect(nullptr);
}

// Lock, style and skin are set before the markup is added, so they are in place when the text
// arrives, and the flush comes before ArrangeParagraphs reads the cursor. The view gets the
// message as a child, but the paragraph owns it.
KGLSpriteMessage *KGLSpriteSmartTextView::BuildMessage(Paragraph &paragraph)
{
    KGLSpriteMessage *pMessage = new KGLSpriteMessage;
    if (pMessage == nullptr)
        return nullptr;
    pMessage->SetLock(GetLock());
    // The text style, the ruby font (its face copied into the message) and
    // the link decorations; the view action keeps its defaults.
    pMessage->SetSpriteTextStyle(m_style);
    pMessage->AttachSkin(m_refSkin.Get());
    pMessage->AddMessageXML(&paragraph.markup);
    pMessage->FlushMessage();
    AttachChild(pMessage);
    paragraph.pMessage = pMessage;
    return pMessage;
}

void KGLSpriteSmartTextView::ArrangeParagraphs()
{
    auto drop = [&](Paragraph &paragraph) {
        if (paragraph.pMessage == nullptr)
            return;
        DetachChild(paragraph.pMessage);
        delete paragraph.pMessage;
        paragraph.pMessage = nullptr;
    };
    int64_t b = 0;
    bool bPast = false;
    for (uint32_t i = 0; i < m_paragraphs.GetLength(); ++i)
    {
        Paragraph *pParagraph = m_paragraphs.GetAt(i);
        if (pParagraph == nullptr)
            continue;
        if (bPast)
        {
            drop(*pParagraph);
            continue;
        }
        // A first measurement builds the message even when it lies above the view, since all later
        // tops depend on its height. The paragraphs before it are measured by then, so b is its
        // true top.
        if (pParagraph->nHeight < 0)
        {
            KGLSpriteMessage *pMessage = BuildMessage(*pParagraph);
            pParagraph->yTop = (int32_t)b;
            pParagraph->nHeight = 0;
            if (pMessage != nullptr)
            {
                // A cursor at the left edge means the last line is closed, and its y is the
                // height: (left, 60) gives 60. Further right it stands in an open line, which is
                // added: (left + 40, 30) with line height 30 gives 60.
                const KGLPoint &cursor = pMessage->GetCurrentContext().ptCursor;
                pParagraph->nHeight = cursor.y;
                if (cursor.x > m_style.textStyle.context.rectWritable.left)
                    pParagraph->nHeight += LineHeight();
                if (pParagraph->nHeight < 0)
                    pParagraph->nHeight = 0;
            }
        }
        else if (pParagraph->pMessage == nullptr && (int64_t)pParagraph->yTop + pParagraph->nHeight - m_yScroll >= 1)
            BuildMessage(*pParagraph);
        b = (int64_t)pParagraph->yTop + pParagraph->nHeight;
        if (pParagraph->pMessage != nullptr)
        {
            // A bottom edge at or above the view's top leaves nothing to show, so a message built
            // just for measuring goes again here.
            if (b - m_yScroll < 1)
                drop(*pParagraph);
            else
                pParagraph->pMessage->SetPosition(-(double)m_xScroll, (double)pParagraph->yTop - m_yScroll);
        }
        bPast = b - m_yScroll >= m_nViewHeight;
    }
    InvalidateRect(nullptr);
}

// Scrolling -------------------------------------------------------------------------------------

int32_t KGLSpriteSmartTextView::GetContentHeight()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Walks from the end: a paragraph without a height counts as one line, and the last measured
    // one stops the walk, because its bottom already covers everything above. Ten paragraphs, four
    // of them measured down to 200, with line height 30 give 6 x 30 + 200 = 380. This relies on
    // ArrangeParagraphs measuring from the top without gaps.
    int64_t nHeight = 0;
    for (uint32_t i = m_paragraphs.GetLength(); i-- > 0;)
    {
        const Paragraph *pParagraph = m_paragraphs.GetAt(i);
        if (pParagraph == nullptr)
            continue;
        if (pParagraph->nHeight < 0)
        {
            nHeight += LineHeight();
            continue;
        }
        nHeight += (int64_t)pParagraph->yTop + pParagraph->nHeight;
        break;
    }
    return nHeight > INT32_MAX ? INT32_MAX : (int32_t)nHeight;
}

void KGLSpriteSmartTextView::ClampScrollY()
{
    // The lower limit is applied last, so content shorter than the view ends at 0. In a view of
    // 100 with position 300, content of 380 gives 280; content of 80 gives -20 and then 0.
    const int32_t nContent = GetContentHeight();
    if ((int64_t)nContent < (int64_t)m_yScroll + m_nViewHeight)
        m_yScroll = nContent - m_nViewHeight;
    if (m_yScroll < 0)
        m_yScroll = 0;
}

void KGLSpriteSmartTextView::ClampAndArrange()
{
    // The clamp sees unmeasured paragraphs as one line each; arranging
    // measures those that come into view, which may end the content above
    // the position.  Every pass that changes the height has measured a
    // paragraph, so there are at most as many passes as paragraphs.
    int32_t nContent = GetContentHeight();
    ClampScrollY();
    ArrangeParagraphs();
    for (uint32_t nPass = 0; nPass < m_paragraphs.GetLength(); ++nPass)
    {
        const int32_t nMeasured = GetContentHeight();
        if (nMeasured == nContent)
            break;
        nContent = nMeasured;
        const int32_t yBefore = m_yScroll;
        ClampScrollY();
        if (m_yScroll == yBefore)
            break;
        ArrangeParagraphs();
    }
}

void KGLSpriteSmartTextView::UpdateScrollBars()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The largest scroll position, not the content height: 380 in a view of 100 gives 280, the
    // same end ClampScrollY enforces.
    const int32_t nRange = GetContentHeight() - m_nViewHeight;
    m_scrollBars.Update(nRange, m_yScroll);
}

int32_t KGLSpriteSmartTextView::GetScrollPos(int nDir)
{
    return nDir == scrollHorz ? m_xScroll : m_yScroll;
}

void KGLSpriteSmartTextView::SetScrollPos(int32_t nPos, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (nDir == scrollHorz)
        m_xScroll = nPos;
    else
        m_yScroll = nPos;
    // The position is taken as given; limiting it is the work of ClampAndArrange, which the drag
    // and wheel handlers call.
    ArrangeParagraphs();
    InvalidateRect(nullptr);
}

int32_t KGLSpriteSmartTextView::GetScrollRange(int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The vertical answer is the whole content height, whereas the attached bars are given that
    // height less the view's.
    return nDir == scrollHorz ? 0 : GetContentHeight();
}

void KGLSpriteSmartTextView::AttachScrollBar(KGLSprite *pScrollSprite, int nDir)
{
    if (m_scrollBars.AttachScrollBar(this, pScrollSprite, nDir))
        UpdateScrollBars();
}

void KGLSpriteSmartTextView::DetachScrollBar(KGLSprite *pScrollSprite, int nDir)
{
    m_scrollBars.DetachScrollBar(this, pScrollSprite, nDir);
}

void KGLSpriteSmartTextView::AttachTrackBar(KGLBasicForm::TrackBar *pBar)
{
    m_scrollBars.AttachTrackBar(this, pBar);
    UpdateScrollBars();
}

void KGLSpriteSmartTextView::DetachTrackBar(KGLBasicForm::TrackBar *pBar)
{
    m_scrollBars.DetachTrackBar(this, pBar);
}

bool KGLSpriteSmartTextView::GetSpriteRect(KGLSpriteRect *pRect)
{
    // Edges are inclusive, so a right and bottom of -1 stand for an empty rectangle, and a view of
    // 200 by 100 spans 0..199 and 0..99 below.
    KGLSpriteRect rect = {0, 0, -1, -1};
    const bool bOwn = KGLSprite::GetSpriteRect(&rect);
    if (m_nViewWidth == 0 || m_nViewHeight == 0)
    {
        if (bOwn && pRect != nullptr)
            *pRect = rect;
        return bOwn;
    }
    // The view's area, in the parent's coordinates as the sprite's own
    // rectangle is.
    KGLSpriteRect view = {0, 0, m_nViewWidth - 1, m_nViewHeight - 1};
    LocalRectToParent(view);
    if (bOwn)
    {
        view.left = rect.left < view.left ? rect.left : view.left;
        view.top = rect.top < view.top ? rect.top : view.top;
        view.right = rect.right > view.right ? rect.right : view.right;
        view.bottom = rect.bottom > view.bottom ? rect.bottom : view.bottom;
    }
    if (pRect != nullptr)
        *pRect = view;
    return true;
}

// Input ---------------------------------------------------------------------------------------

void KGLSpriteSmartTextView::StopDragging()
{
    // Button release and mouse leave both end here, so a second call has to do nothing. The flag
    // is cleared before the capture is released, so a call arriving from within the release
    // returns at once.
    if (m_bDragging == 0)
        return;
    m_bDragging = 0;
    ReleaseMouseCapture();
}

bool KGLSpriteSmartTextView::OnLButtonDown(double x, double y, uint64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if ((m_flags & flagFocusable) != 0)
        SetKeyFocus();
    m_xLastPointer = x;
    m_yLastPointer = y;
    m_bDragging = 1;
    SetMouseCapture();
    return true;
}

bool KGLSpriteSmartTextView::OnMouseMove(double x, double y, uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_bDragging != 0)
        {
            // To the nearest pixel, ties to even; a fraction left over stays
            // in the last pointer position and adds up with the next move.
            const double d = std::nearbyint(y - m_yLastPointer);
            // With moves of 0.4, the first gives 0 and leaves the anchor; the second measures 0.8,
            // scrolls by 1 and moves the anchor to the pointer. The finiteness test is needed
            // because a NaN also compares unequal to 0.
            if (d != 0 && std::isfinite(d))
            {
                // Subtracting makes the content follow the pointer: dragging down by 5 turns 100
                // into 95. The limits are applied to the double, since converting a value outside
                // the int32_t range is undefined.
                const double rNew = (double)m_yScroll - d;
                m_yScroll = rNew < INT32_MIN ? INT32_MIN : rNew > INT32_MAX ? INT32_MAX : (int32_t)rNew;
                ClampAndArrange();
                UpdateScrollBars();
                m_xLastPointer = x;
                m_yLastPointer = y;
            }
        }
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

bool KGLSpriteSmartTextView::OnLButtonUp(double, double, uint64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    StopDragging();
    return true;
}

void KGLSpriteSmartTextView::OnMouseLeave(uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        StopDragging();
    }
    // The block above ends its hold of the lock before the base handler runs, as in OnMouseMove.
    KGLSprite::OnMouseLeave(nFlags);
}

// A positive delta moves toward the end of the text. With line height 30, a delta of 128 adds 3840
// / 256 = 15 and one of -100 adds -11; the 64-bit product cannot overflow.
bool KGLSpriteSmartTextView::OnMouseWheel(int32_t nDelta, double, double, uint64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Truncated toward zero; a delta of 256 is one line.
    const int64_t nStep = (int64_t)nDelta * LineHeight() / 256;
    const int64_t nNew = (int64_t)m_yScroll + nStep;
    m_yScroll = nNew < INT32_MIN ? INT32_MIN : nNew > INT32_MAX ? INT32_MAX : (int32_t)nNew;
    ClampAndArrange();
    UpdateScrollBars();
    return true;
}

bool KGLSpriteSmartTextView::OnScroll(KGLSprite *pSprite, int64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pBar = m_scrollBars.ScrolledBar(pSprite);
    // Without a named or attached bar the position stays and only the layout is redone.
    if (pBar != nullptr)
        m_yScroll = pBar->GetScrollPos(scrollDefault);
    ArrangeParagraphs();
    // Not consumed, so a scroll bar that has an ID goes on to send its parent the command.
    return false;
}

// Copy and saved body -----------------------------------------------------------------------------

KGLObject *KGLSpriteSmartTextView::Duplicate()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSpriteSmartTextView *pCopy = new KGLSpriteSmartTextView(*this);
    if (pCopy == nullptr)
        return nullptr;
    // The copied style points into this view's strings until PointTexts redirects it to the copy's
    // own; otherwise it would dangle once this view is gone. The scroll position is not carried
    // over and starts at 0.
    pCopy->m_style = m_style;
    pCopy->m_strFace = m_strFace;
    pCopy->m_strRubyFace = m_strRubyFace;
    pCopy->m_strProhibition = m_strProhibition;
    pCopy->PointTexts();
    pCopy->m_refSkin = m_refSkin.Get();
    if (m_nViewWidth != 0 && m_nViewHeight != 0)
        pCopy->SetViewSize(m_nViewWidth, m_nViewHeight, IsBuffered());
    // Comes last, because it lays the text out with the style, skin and view size set above.
    pCopy->SetText(m_strText.GetTerminatedText());
    return pCopy;
}

int KGLSpriteSmartTextView::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_HOLD_SPRITE_LOCK(this);
    // The order of the fields is the format: LoadObject reads the three strings, the style, the
    // skin, five words and the text in the same sequence, so both must change together.
    if (SavedBody::WriteText(pStream, m_strFace) != 0 || SavedBody::WriteText(pStream, m_strRubyFace) != 0 ||
        SavedBody::WriteText(pStream, m_strProhibition) != 0 || m_style.Write(*pStream) != 0)
        return 1;
    // The skin by the name the mapper gives it; an empty name without one.
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    KGLSkinManager *pSkin = m_refSkin.Get();
    if (pMapper != nullptr && pSkin != nullptr && pMapper->FindName(pSkin) != nullptr)
    {
        if (pMapper->WriteObjectReference(pStream, pSkin) != 0)
            return 1;
    }
    else if (SavedBody::WriteWord(pStream, 0) != 0)
        return 1;
    // The first word records whether there is a buffer; the others go out as unsigned and
    // LoadObject casts them back, so a negative scroll position survives.
    const uint32_t words[5] = {GetBuffer() != nullptr ? 1u : 0u, (uint32_t)m_nViewWidth, (uint32_t)m_nViewHeight,
                               (uint32_t)m_xScroll, (uint32_t)m_yScroll};
    for (uint32_t n : words)
        if (SavedBody::WriteWord(pStream, n) != 0)
            return 1;
    return SavedBody::WriteText(pStream, m_strText);
}

int KGLSpriteSmartTextView::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    // The paragraphs' message sprites were saved as children of the sprite
    // body; the paragraphs are rebuilt below.
    RemoveMessageChildren();
    // Everything is read into locals first, so a body that ends early leaves the view's style,
    // skin, position and text as they were. The base sprite has been loaded by then.
    KSystem::KString strFace, strRubyFace, strProhibition, strSkin, strText;
    KGLSpriteTextStyle style;
    if (pStream->ReadString(strFace) != 0 || pStream->ReadString(strRubyFace) != 0 ||
        pStream->ReadString(strProhibition) != 0 || style.Read(*pStream) != 0)
        return 1;
    KGLSkinManager *pSkin = nullptr;
    // Without a mapper the name is still read, to keep the stream in step, and then dropped; the
    // view ends up without a skin.
    if (KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent())
        pSkin = KSystem::TypedCast<KGLSkinManager>(pMapper->ReadObjectReference(pStream));
    else if (pStream->ReadString(strSkin) != 0)
        return 1;
    uint32_t words[5] = {0, 0, 0, 0, 0};
    for (uint32_t &n : words)
        if (SavedBody::ReadWord(pStream, n) != 0)
            return 1;
    if (pStream->ReadString(strText) != 0)
        return 1;
    LimitStyle(style);

    KGLX_HOLD_SPRITE_LOCK(this);
    m_style = style;
    m_strFace = strFace;
    m_strRubyFace = strRubyFace;
    m_strProhibition = strProhibition;
    PointTexts();
    m_refSkin = pSkin;
    m_xScroll = (int32_t)words[3];
    m_yScroll = (int32_t)words[4];
    m_strText = strText;
    const int32_t nWidth = (int32_t)words[1], nHeight = (int32_t)words[2];
    int nResult = 0;
    // A size that cannot be set does not stop the load: the text is still laid out, without a view
    // size, and 1 is answered at the end.
    if (nWidth != 0 && nHeight != 0)
        nResult = SetViewSize(nWidth, nHeight, (words[0] & 1) != 0) != 0 ? 1 : 0;
    else
        ResetViewSize();
    RebuildParagraphs();
    ArrangeParagraphs();
    return nResult;
}

} // namespace KovaraGL
