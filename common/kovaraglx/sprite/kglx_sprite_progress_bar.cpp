/*
 * Draws a progress bar from skin images cut into start, middle and end parts. The style and size
 * setters both go through RebuildBarImages, which composes two strips: the frame, attached as the
 * sprite's ordinary image, and the bar, which PaintImage draws over it, cropped by position
 * against range. Painting uses only the finished strips and the part sizes, so a position change
 * needs a repaint but no recomposing. The style's raw image pointers are backed by references in
 * m_refParts, which must be taken before a rebuild because the rebuild reads the pointers back
 * from them.
 */
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <algorithm>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteProgressBar, KovaraGL::KGLSprite)

namespace {

// A strip of a start part, n middle parts and an end part along one axis,
// each drawn at its natural size; w x h is the strip's size.
KGLImage *ComposeStrip(const KGLImageRectRef &start, const KGLImageRectRef &middle, const KGLImageRectRef &end,
                       bool bVertical, int64_t n, int64_t w, int64_t h)
{
    // The size is checked while still 64-bit, before the casts below could truncate it. A middle
    // part with no cross size also ends here, so the strip is null even if the end parts have
    // images.
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX)
        return nullptr;
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return nullptr;
    if (pImage->CreateImage((int32_t)w, (int32_t)h, formatARGB, 32, 0, 1, 0) != 0)
    {
        delete pImage;
        return nullptr;
    }
    KGLPaintContext context;
    context.AttachTargetImage(pImage, nullptr, nullptr);
    int64_t at = 0;
    auto draw = [&](const KGLImageRectRef &part) {
        if (part.pImage != nullptr)
        {
            KGLPaintParam param;
            param.ptPaint = bVertical ? KGLPoint(0, (int32_t)at) : KGLPoint((int32_t)at, 0);
            context.DrawImage(param, part.pImage, part.pRect);
        }
        // The offset advances even when the part has no image: the strip keeps its computed
        // length, with a gap where the part would be, and later parts stay in place.
        at += bVertical ? part.rect.h : part.rect.w;
    };
    draw(start);
    for (int64_t i = 0; i < n; ++i)
        draw(middle);
    draw(end);
    // Drawing has to be finished before the target is detached and the image handed to the caller,
    // who owns it.
    context.Flush();
    context.DetachTargetImage();
    return pImage;
}

// How many middle parts fit between the two ends in the length; -1 when the
// length is below the ends.  Sizes come from skins: the sums are 64-bit.
int64_t MiddleCount(int64_t length, int64_t startLength, int64_t endLength, int64_t middleLength)
{
    // For example, length 100 with ends of 10 and 10 and a middle of 15 gives 80 / 15 = 5 parts;
    // the remaining 5 pixels are dropped, so that strip is 95 long. A middle length of 0 gives no
    // middle parts instead of a division by zero.
    if (length < startLength + endLength)
        return -1;
    return middleLength > 0 ? (length - startLength - endLength) / middleLength : 0;
}

} // namespace

KGLSpriteProgressBar::ProgressBarStyle::ProgressBarStyle() : orientation(orientationHorizontal), barX(0), barY(0) {}

KGLSpriteProgressBar::KGLSpriteProgressBar()
    : m_pFrame(nullptr), m_bOwnFrame(0), m_pBar(nullptr), m_bOwnBar(0), m_nWidth(0), m_nHeight(0), m_nRange(256),
      m_nPosition(0)
{}

// The strips are not shared with the source: ownership starts empty and the copy composes its own
// pair, so each sprite deletes only what it made.
KGLSpriteProgressBar::KGLSpriteProgressBar(const KGLSpriteProgressBar &sprite)
    : KGLSprite(sprite), m_pFrame(nullptr), m_bOwnFrame(0), m_pBar(nullptr), m_bOwnBar(0), m_style(sprite.m_style),
      m_nWidth(sprite.m_nWidth), m_nHeight(sprite.m_nHeight), m_nRange(sprite.m_nRange), m_nPosition(sprite.m_nPosition)
{
    TakePartReferences();
    RebuildBarImages();
}

KGLSpriteProgressBar::~KGLSpriteProgressBar()
{
    DetachSyncTimeout(100);
    for (KSystem::KSmartReference<KGLImageObject> &ref : m_refParts)
        ref.ReleaseReference();
    // The frame strip is also the attached image, so it is detached before it is deleted.
    AttachImage(nullptr, nullptr);
    if (m_bOwnFrame)
        delete m_pFrame;
    if (m_bOwnBar)
        delete m_pBar;
    m_pFrame = m_pBar = nullptr;
}

NSLObject *KGLSpriteProgressBar::CreateObject()
{
    return new KGLSpriteProgressBar;
}

KGLObject *KGLSpriteProgressBar::Duplicate()
{
    return new KGLSpriteProgressBar(*this);
}

// Must run whenever m_style gets new image pointers and before RebuildBarImages, which would
// otherwise overwrite them with those of the previous style.
void KGLSpriteProgressBar::TakePartReferences()
{
    for (int i = 0; i < partCount; ++i)
        m_refParts[i] = m_style.parts[i].pImage;
}

void KGLSpriteProgressBar::SetBarStyle(const ProgressBarStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style = style;
    TakePartReferences();
    RebuildBarImages();
}

// The size is an upper limit, not the exact result. Only the dimension along the orientation
// counts; the other one comes from the middle part. Whole middle parts are used, so the strip can
// come out shorter than asked.
void KGLSpriteProgressBar::SetBarSize(int32_t nWidth, int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    RebuildBarImages();
}

// Takes no lock itself; the setters hold the sprite lock around it. If a strip can't be composed
// its pointer becomes null, and the sprite then goes without that frame or bar.
void KGLSpriteProgressBar::RebuildBarImages()
{
    // Detached first, so that the base sprite does not keep pointing at the old frame strip while
    // it is deleted below.
    AttachImage(nullptr, nullptr);
    // A part whose image was released is left empty.
    for (int i = 0; i < partCount; ++i)
        m_style.parts[i].pImage = m_refParts[i].Get();
    KGLImage *pFrame = ComposeFrameStrip(m_style, m_nWidth, m_nHeight);
    if (m_bOwnFrame)
        delete m_pFrame;
    m_pFrame = pFrame;
    m_bOwnFrame = pFrame != nullptr ? 1 : 0;
    if (pFrame != nullptr)
        AttachImage(pFrame, nullptr);
    KGLImage *pBar = ComposeBarStrip(m_style, m_nWidth, m_nHeight);
    if (m_bOwnBar)
        delete m_pBar;
    m_pBar = pBar;
    m_bOwnBar = pBar != nullptr ? 1 : 0;
}

// Returns a new image owned by the caller, or null when the length can't hold both end parts.
KGLImage *KGLSpriteProgressBar::ComposeFrameStrip(const ProgressBarStyle &style, int32_t nWidth, int32_t nHeight)
{
    const KGLImageRectRef &start = style.parts[partFrameStart];
    const KGLImageRectRef &middle = style.parts[partFrameMiddle];
    const KGLImageRectRef &end = style.parts[partFrameEnd];
    if (style.orientation == orientationVertical)
    {
        const int64_t n = MiddleCount(nHeight, start.rect.h, end.rect.h, middle.rect.h);
        if (n < 0)
            return nullptr;
        return ComposeStrip(start, middle, end, true, n, middle.rect.w,
                            (int64_t)start.rect.h + n * middle.rect.h + end.rect.h);
    }
    const int64_t n = MiddleCount(nWidth, start.rect.w, end.rect.w, middle.rect.w);
    if (n < 0)
        return nullptr;
    return ComposeStrip(start, middle, end, false, n, (int64_t)start.rect.w + n * middle.rect.w + end.rect.w,
                        middle.rect.h);
}

// The number of middle parts comes from the space between the frame's ends, not the bar's, while
// the strip's length uses the bar's own ends. With width 100, frame ends of 10, bar ends of 4 and
// a bar middle of 8, n is 80 / 8 = 10 and the bar strip is 4 + 80 + 4 = 88 long.
KGLImage *KGLSpriteProgressBar::ComposeBarStrip(const ProgressBarStyle &style, int32_t nWidth, int32_t nHeight)
{
    const KGLImageRectRef &frameStart = style.parts[partFrameStart];
    const KGLImageRectRef &frameEnd = style.parts[partFrameEnd];
    const KGLImageRectRef &start = style.parts[partBarStart];
    const KGLImageRectRef &middle = style.parts[partBarMiddle];
    const KGLImageRectRef &end = style.parts[partBarEnd];
    if (style.orientation == orientationVertical)
    {
        const int64_t n = MiddleCount(nHeight, frameStart.rect.h, frameEnd.rect.h, middle.rect.h);
        if (n < 0)
            return nullptr;
        return ComposeStrip(start, middle, end, true, n, middle.rect.w,
                            (int64_t)start.rect.h + n * middle.rect.h + end.rect.h);
    }
    const int64_t n = MiddleCount(nWidth, frameStart.rect.w, frameEnd.rect.w, middle.rect.w);
    if (n < 0)
        return nullptr;
    return ComposeStrip(start, middle, end, false, n, (int64_t)start.rect.w + n * middle.rect.w + end.rect.w,
                        middle.rect.h);
}

void KGLSpriteProgressBar::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                      KGLImageObject *pImage)
{
    if (pContext == nullptr)
        return;
    if (pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
    // At position 0 only the frame shows, without even the bar's end part.
    if (m_nPosition < 1 || m_pBar == nullptr)
        return;
    KGLAffine affine;
    param.GetTransformation(&affine);
    pContext->PushTransformation();
    // The sprite's own placement goes onto the context, so barX and barY are offsets within the
    // sprite and the bar follows its transformation and transparency. Each push needs the pop at
    // the end of this method.
    pContext->AppendTransformation(affine, param.nTransparency);
    const int64_t w = m_pBar->GetWidth();
    const int64_t h = m_pBar->GetHeight();
    KGLPaintParam bar;
    bar.ptPaint = KGLPoint(m_style.barX, m_style.barY);
    // A range of 0 or less skips the division and, like a position at or past the range, draws the
    // whole bar.
    if (m_nRange > 0 && m_nPosition < m_nRange)
    {
        // 64-bit products: ranges count bytes of large files.
        KGLImageRect visible;
        if (m_style.orientation == orientationVertical)
        {
            const int64_t startH = m_style.parts[partBarStart].rect.h;
            const int64_t endH = m_style.parts[partBarEnd].rect.h;
            // Vertical bars grow upwards: the end part at the bottom is always visible and the
            // start part appears only when the bar is full. With h 88, ends of 4, range 256 and
            // position 64, v is 4 + 80 * 64 / 256 = 24, so the crop starts at y 64 and is painted
            // 64 below barY.
            const int64_t v = endH + (h - endH - startH) * m_nPosition / m_nRange;
            visible = KGLImageRect(0, (int32_t)(h - v), (int32_t)w, (int32_t)v);
            bar.ptPaint.y = (int32_t)(m_style.barY + h - v);
        }
        else
        {
            const int64_t startW = m_style.parts[partBarStart].rect.w;
            const int64_t endW = m_style.parts[partBarEnd].rect.w;
            // Horizontal bars grow to the right from the start part. The same numbers give a
            // visible width of 24, and the end part appears only when the bar is full.
            visible = KGLImageRect(0, 0, (int32_t)(startW + (w - endW - startW) * m_nPosition / m_nRange), (int32_t)h);
        }
        pContext->DrawImage(bar, m_pBar, &visible);
    }
    else
        pContext->DrawImage(bar, m_pBar, nullptr);
    pContext->PopTransformation();
}

// Returns the union of the base rectangle and the whole bar strip, whatever the position, so
// progress does not change the bounds. pRect may be null, and it is left untouched when the result
// is false.
bool KGLSpriteProgressBar::GetSpriteRect(KGLSpriteRect *pRect)
{
    // Right and bottom are inclusive, so -1 with an origin of 0 means empty; a bar at x 6 that is
    // 88 wide ends at 93.
    KGLSpriteRect base = {0, 0, -1, -1};
    const bool bBase = KGLSprite::GetSpriteRect(&base);
    if (m_pBar == nullptr || m_pBar->GetWidth() <= 0 || m_pBar->GetHeight() <= 0)
    {
        if (pRect != nullptr && bBase)
            *pRect = base;
        return bBase;
    }
    KGLSpriteRect bar = {m_style.barX, m_style.barY, m_style.barX + m_pBar->GetWidth() - 1,
                         m_style.barY + m_pBar->GetHeight() - 1};
    // The bar is converted to the parent's coordinates before it is merged with the base
    // rectangle; if that fails, the base result stands alone.
    if (!LocalRectToParent(bar))
    {
        if (pRect != nullptr && bBase)
            *pRect = base;
        return bBase;
    }
    if (bBase)
    {
        bar.left = std::min(bar.left, base.left);
        bar.top = std::min(bar.top, base.top);
        bar.right = std::max(bar.right, base.right);
        bar.bottom = std::max(bar.bottom, base.bottom);
    }
    if (pRect != nullptr)
        *pRect = bar;
    return true;
}

int32_t KGLSpriteProgressBar::GetScrollPos(int)
{
    return m_nPosition;
}

void KGLSpriteProgressBar::SetScrollPos(int32_t nPos, int)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Clamped to the range in force now, so set the range first: with the initial 256, asking for
    // 500 and then setting a range of 1000 leaves the position at 256.
    const int32_t nValue = nPos < 0 ? 0 : nPos > m_nRange ? m_nRange : nPos;
    if (nValue == m_nPosition)
        return;
    m_nPosition = nValue;
    InvalidateSprite();
}

int32_t KGLSpriteProgressBar::GetScrollRange(int)
{
    return m_nRange;
}

// The position is kept as it is; if it is at or beyond the new range, the bar is painted full.
void KGLSpriteProgressBar::SetScrollRange(int32_t nRange, int)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nRange = nRange;
    InvalidateSprite();
}

// Handles the "bar" element and passes everything else, null included, to the base class. The
// position is stored here without clamping; PaintImage copes with values below 1 or beyond the
// range.
int KGLSpriteProgressBar::ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption)
{
    if (pElement == nullptr || !(pElement->GetTag() == L"bar"))
        return KGLSprite::ReadXMLTag(pElement, nOption);
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        m_nPosition = (int32_t)pElement->GetAttrCStyleInteger(L"pos", m_nPosition);
        m_nRange = (int32_t)pElement->GetAttrCStyleInteger(L"range", m_nRange);
    }
    InvalidateSprite();
    return 0;
}

// Changes only the style passed in, and whatever the XML does not give keeps its earlier value, so
// a caller can fill in defaults first. A sprite shows the result once the style goes through
// SetBarStyle. An unknown arrange type leaves the orientation alone.
void KGLSpriteProgressBar::ReadProgressBarStyle(KGLSkinManager *pSkin, ProgressBarStyle &style,
                                                KSystem::KXMLDocument *pNode)
{
    if (pNode == nullptr)
        return;
    if (KSystem::KXMLDocument *pArrange = pNode->GetChild(L"arrange"))
    {
        const KSystem::KString strType = pArrange->GetAttrString(L"type", L"");
        if (strType == L"horz")
            style.orientation = orientationHorizontal;
        else if (strType == L"vert")
            style.orientation = orientationVertical;
        style.barX = (int32_t)pArrange->GetAttrCStyleInteger(L"bar_x", style.barX);
        style.barY = (int32_t)pArrange->GetAttrCStyleInteger(L"bar_y", style.barY);
    }
    // The arrangement needs no skin, but the image references below are looked up in it.
    if (pSkin == nullptr)
        return;
    auto readParts = [&](const wchar_t *pwszChild, int nFirst) {
        KSystem::KXMLDocument *pChild = pNode->GetChild(pwszChild);
        if (pChild == nullptr)
            return;
        // Relies on the start, middle and end part indices being consecutive from nFirst. The
        // names are the same for vertical bars, where "left" is the top part and "right" the
        // bottom one.
        const wchar_t *const names[3] = {L"left", L"way", L"right"};
        for (int i = 0; i < 3; ++i)
        {
            KSystem::KString *pReference = pChild->GetAttribute(names[i]);
            if (pReference == nullptr)
                continue;
            // Read into a temporary, so a failed lookup leaves the part already in the style.
            KGLImageRectRef ref;
            if (pSkin->GetImageReference(ref, pReference->GetTerminatedText()) == 0)
                style.parts[nFirst + i] = ref;
        }
    };
    readParts(L"frame", partFrameStart);
    readParts(L"bar", partBarStart);
}

} // namespace KovaraGL
