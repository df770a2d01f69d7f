/*
 * Implements a scroll bar sprite that shows a track, a progress fill and a thumb, each chosen by
 * the current state, and turns mouse, wheel and key input into a position. A style or length
 * change goes through RebuildScrollBarImages, which makes the per-state images and the track
 * rectangle that sizing, hit testing and painting rely on. GetThumbPosition maps the position to
 * pixels and PositionFromPoint maps pixels back. Input handlers move first, then report through
 * NotifyScroll, to the listener and, if it declines, to the parent.
 */
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteScrollListener, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteScrollBar, KovaraGL::KGLSprite)

KGLSpriteScrollListener::~KGLSpriteScrollListener() {}

// False means not handled: NotifyScroll then goes on to send the parent a command. An override
// returns true to keep the event to itself.
bool KGLSpriteScrollListener::OnScroll(KGLSprite *, int64_t)
{
    return false;
}

namespace {

// Press, drag, release, hover and leave are acted on only while the low 16 bits of nFlags are
// zero. The wheel handler does not test them.
const uint64_t kPointerMask = 0xFFFF;

// The part's size: its rectangle's, or its image's without one.
KGLSize PartSize(const KGLImageRectRef &part)
{
    // pRect serves as a test here; the numbers come from part.rect, so the two must describe the
    // same area.
    if (part.pRect != nullptr)
        return KGLSize(part.rect.w, part.rect.h);
    if (part.pImage != nullptr)
        return part.pImage->GetImageSize();
    return KGLSize(0, 0);
}

// The state's part with the fallbacks: focus and disabled show normal,
// tracking shows focus, then normal.
const KGLImageRectRef *FallbackPart(const KGLImageRectRef (&parts)[KGLSpriteScrollBar::stateCount], int32_t nState)
{
    // An index outside the states skips this test and ends at the normal part. The result is null
    // when the normal part has no image either, so callers must check it.
    if (nState >= 0 && nState < KGLSpriteScrollBar::stateCount && parts[nState].pImage != nullptr)
        return &parts[nState];
    if (nState == KGLSpriteScrollBar::stateTracking && parts[KGLSpriteScrollBar::stateFocus].pImage != nullptr)
        return &parts[KGLSpriteScrollBar::stateFocus];
    return parts[KGLSpriteScrollBar::stateNormal].pImage != nullptr ? &parts[KGLSpriteScrollBar::stateNormal] : nullptr;
}

// The same fallback order as FallbackPart, for the images built per state. It can also return
// null.
KGLImageObject *FallbackImage(KGLImageObject *const (&images)[KGLSpriteScrollBar::stateCount], int32_t nState)
{
    if (nState >= 0 && nState < KGLSpriteScrollBar::stateCount && images[nState] != nullptr)
        return images[nState];
    if (nState == KGLSpriteScrollBar::stateTracking && images[KGLSpriteScrollBar::stateFocus] != nullptr)
        return images[KGLSpriteScrollBar::stateFocus];
    return images[KGLSpriteScrollBar::stateNormal];
}

// Draws the source rectangle of the image with its top left at (x, y),
// scaled by (sx, sy).
void DrawScaled(KGLPaintContextInterface *pContext, KGLImageObject *pImage, const KGLImageRect *pSource, double x,
                double y, double sx, double sy, uint64_t nFlags = 0)
{
    KGLPaintParam param;
    param.nFlags = nFlags;
    // Declared outside the branch so that it is still alive when DrawImage runs.
    KGLAffine affine;
    // Unscaled drawing at whole pixels needs just a paint point; a fraction or a scale takes the
    // transformation.
    if (sx == 1.0 && sy == 1.0 && x == std::floor(x) && y == std::floor(y))
        param.ptPaint = KGLPoint((int32_t)x, (int32_t)y);
    else
        param.SetTransformation(&affine, 0, 0, x, y, sx, sy, 0, 90); // y axis at a right angle
    pContext->DrawImage(param, pImage, pSource);
}

// Works in 64 bits so that callers can limit sums and products of 32-bit values before narrowing
// them. It expects lo <= hi; with lo 5 and hi 3 it would turn 4 into 5 but 6 into 3.
int64_t Clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

} // namespace

KGLSpriteScrollBar::ScrollBarStyle::ScrollBarStyle()
    : orientation(scrollVertical), bThumbStretch(0), bProgressStretch(0), marginLeft(0), marginTop(0), marginRight(-1),
      marginBottom(-1), thumbStretch{0, 0, 0, 0}, stretch{0, 0, 0, 0}, progressStretch{0, 0, 0, 0}
{}

// The track rectangle has inclusive edges, so 0..-1 means empty. Until a style is set, TrackLength
// is -1 and no point hits the bar.
KGLSpriteScrollBar::KGLSpriteScrollBar()
    : m_pTrack{}, m_bOwnTrack{}, m_pProgress{}, m_bOwnProgress{}, m_nState(stateNormal), m_nShownState(stateNormal),
      m_nLength(0), m_rectTrack{0, 0, -1, -1}, m_sizeThumbMinimum(0, 0), m_nPosition(0), m_nRange(0), m_nPageSize(0),
      m_bFocused(0), m_bTracking(0), m_xDrag(0), m_yDrag(0)
{
    ModifyFlags(flagFocusable, 0);
}

// Copies style, length and values, but not the listener, focus or drag, and starts in the normal
// state. The built images belong to the source sprite, so the copy makes its own from the style's
// parts.
KGLSpriteScrollBar::KGLSpriteScrollBar(const KGLSpriteScrollBar &sprite)
    : KGLSprite(sprite), m_pTrack{}, m_bOwnTrack{}, m_pProgress{}, m_bOwnProgress{}, m_nState(stateNormal),
      m_nShownState(stateNormal), m_style(sprite.m_style), m_nLength(sprite.m_nLength), m_rectTrack(sprite.m_rectTrack),
      m_sizeThumbMinimum(0, 0), m_nPosition(sprite.m_nPosition), m_nRange(sprite.m_nRange),
      m_nPageSize(sprite.m_nPageSize), m_bFocused(0), m_bTracking(0), m_xDrag(0), m_yDrag(0)
{
    // Must come before the rebuild, which overwrites the style's image pointers with what the
    // references hold; empty references would wipe the copied parts.
    TakePartReferences();
    RebuildScrollBarImages();
}

KGLSpriteScrollBar::~KGLSpriteScrollBar()
{
    DetachSyncTimeout(100);
    // The attached image can be one of m_pTrack, so it is detached before DeleteStateImages frees
    // them.
    AttachImage(nullptr, nullptr);
    DeleteStateImages();
    for (int i = 0; i < stateCount; ++i)
    {
        m_refThumb[i].ReleaseReference();
        m_refTrack[i].ReleaseReference();
        m_refProgress[i].ReleaseReference();
    }
    m_refListener.ReleaseReference();
}

NSLObject *KGLSpriteScrollBar::CreateObject()
{
    return new KGLSpriteScrollBar;
}

KGLObject *KGLSpriteScrollBar::Duplicate()
{
    return new KGLSpriteScrollBar(*this);
}

// Loads the references from the style's image pointers. RebuildScrollBarImages reads them back the
// other way, so a new style must pass through here first or the previous images would return.
void KGLSpriteScrollBar::TakePartReferences()
{
    for (int i = 0; i < stateCount; ++i)
    {
        m_refThumb[i] = m_style.thumb[i].pImage;
        m_refTrack[i] = m_style.track[i].pImage;
        m_refProgress[i] = m_style.progress[i].pImage;
    }
}

// Deletes just the images flagged as owned, then clears pointers and flags so that a second call
// finds nothing to delete. The caller must have detached the sprite's image beforehand.
void KGLSpriteScrollBar::DeleteStateImages()
{
    for (int i = 0; i < stateCount; ++i)
    {
        if (m_bOwnTrack[i])
            delete m_pTrack[i];
        if (m_bOwnProgress[i])
            delete m_pProgress[i];
        m_pTrack[i] = m_pProgress[i] = nullptr;
        m_bOwnTrack[i] = m_bOwnProgress[i] = 0;
    }
}

void KGLSpriteScrollBar::SetScrollBarStyle(const ScrollBarStyle &style)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style = style;
    TakePartReferences();
    RebuildScrollBarImages();
}

// The length runs along the orientation's axis and covers the margins too. Zero leaves the track
// at the size its images and margins give.
void KGLSpriteScrollBar::SetScrollBarLength(int32_t nLength)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nLength = nLength;
    RebuildScrollBarImages();
}

int KGLSpriteScrollBar::SetSimpleScrollBarStyle(uint32_t nOrientation, int32_t nLength, KGLImageObject *pNormal,
                                                KGLImageObject *pFocus, KGLImageObject *pTracking,
                                                KGLImageObject *pDisabled)
{
    ScrollBarStyle style;
    style.orientation = nOrientation;
    // Without track images, zero margins give a far edge of 0 - 0 - 1 = -1, an empty rectangle,
    // and the rebuild then falls back to a track of the length by the thumb. The style's default
    // of -1 would give an edge of 0 and a track one pixel across.
    style.marginRight = style.marginBottom = 0;
    // The order must match the state constants, as the index is used as the state. A null image
    // leaves that state to FallbackPart.
    KGLImageObject *const images[stateCount] = {pNormal, pFocus, pTracking, pDisabled};
    for (int i = 0; i < stateCount; ++i)
    {
        style.thumb[i].pImage = images[i];
        if (images[i] != nullptr)
        {
            const KGLSize size = images[i]->GetImageSize();
            style.thumb[i].rect = KGLImageRect(0, 0, size.w, size.h);
        }
    }
    KGLX_HOLD_SPRITE_LOCK(this);
    // Set directly rather than through SetScrollBarLength, so that the images are rebuilt once, by
    // SetScrollBarStyle. That call takes the sprite lock again, so the lock has to allow nesting.
    m_nLength = nLength;
    SetScrollBarStyle(style);
    return 0;
}

void KGLSpriteScrollBar::SetScrollListener(KGLSpriteScrollListener *pListener)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_refListener = pListener;
}

// Takes a plain object by wrapping it in a new KSmartObject for the reference. Null clears the
// listener instead of wrapping nothing.
void KGLSpriteScrollBar::SetScrollListener(NSLObject *pObject)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pObject == nullptr)
    {
        m_refListener.ReleaseReference();
        return;
    }
    m_refListener.SetReference(new KSystem::KSmartObject(pObject));
}

KGLSpriteScrollListener *KGLSpriteScrollBar::GetScrollListener()
{
    return m_refListener.Get();
}

// Returns exactly the given state's image, or null; ShownTrackImage is the one that applies the
// fallbacks.
KGLImageObject *KGLSpriteScrollBar::GetTrackImage(int32_t nState) const
{
    return nState >= 0 && nState < stateCount ? m_pTrack[nState] : nullptr;
}

KGLImageObject *KGLSpriteScrollBar::GetProgressImage(int32_t nState) const
{
    return nState >= 0 && nState < stateCount ? m_pProgress[nState] : nullptr;
}

KGLImageObject *KGLSpriteScrollBar::ShownTrackImage(int32_t nState) const
{
    return FallbackImage(m_pTrack, nState);
}

// Makes the sprite's attached image follow m_nState. If no track image exists, null is attached
// and the bar is left with what PaintImage draws itself.
void KGLSpriteScrollBar::AttachStateImage()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    AttachImage(ShownTrackImage(m_nState), nullptr);
    m_nShownState = m_nState;
}

int64_t KGLSpriteScrollBar::TrackLength() const
{
    return m_style.orientation == scrollHorizontal ? (int64_t)m_rectTrack.right - m_rectTrack.left
                                                   : (int64_t)m_rectTrack.bottom - m_rectTrack.top;
}

// The amount for one key press and the base for the wheel: about one track pixel's worth of range,
// at least 1. A range of 1000 over 100 pixels gives 10; a range of 50 would give 0 and is raised
// to 1.
int32_t KGLSpriteScrollBar::Step() const
{
    const int64_t t = TrackLength();
    // An empty track has t = -1, which would make the divisor below zero.
    if (t < 0)
        return 1;
    return (int32_t)std::max<int64_t>(1, m_nRange / (t + 1));
}

// Takes 64 bits so that callers can add a step to the position without overflow. The limit is the
// range itself, not the range less the page, and a negative range counts as 0. It does not notify;
// callers do that afterwards.
void KGLSpriteScrollBar::MoveTo(int64_t nPosition)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int32_t nValue = (int32_t)Clamp(nPosition, 0, std::max<int32_t>(m_nRange, 0));
    if (nValue == m_nPosition)
        return;
    m_nPosition = nValue;
    InvalidateSprite();
}

// Recomputes everything derived from the style, the references and m_nLength. It must run after a
// change to any of them, and callers that change a live sprite hold its lock.
void KGLSpriteScrollBar::RebuildScrollBarImages()
{
    // The attached image may be a state image that is deleted further down, so it goes first.
    AttachImage(nullptr, nullptr);
    const bool bHorizontal = m_style.orientation == scrollHorizontal;

    // 1. Parts from their references; the thumb minimum and the largest
    // track part.
    KGLSize thumbMinimum(0, 0), trackLargest(0, 0);
    for (int i = 0; i < stateCount; ++i)
    {
        m_style.thumb[i].pImage = m_refThumb[i].Get();
        m_style.track[i].pImage = m_refTrack[i].Get();
        m_style.progress[i].pImage = m_refProgress[i].Get();
        if (m_style.thumb[i].pImage != nullptr)
        {
            const KGLSize size = PartSize(m_style.thumb[i]);
            // The largest width and height over the states are used, so the thumb keeps its size
            // when the state changes; PaintImage scales smaller parts up to it.
            thumbMinimum.w = std::max(thumbMinimum.w, size.w);
            thumbMinimum.h = std::max(thumbMinimum.h, size.h);
        }
        if (m_style.track[i].pImage != nullptr)
        {
            const KGLSize size = PartSize(m_style.track[i]);
            trackLargest.w = std::max(trackLargest.w, size.w);
            trackLargest.h = std::max(trackLargest.h, size.h);
        }
    }
    m_sizeThumbMinimum = thumbMinimum;
    DeleteStateImages();

    // 2. The track rectangle from the margins, else the whole largest track
    // image; the stretch rectangle likewise.
    KGLSpriteRect track = {m_style.marginLeft, m_style.marginTop,
                           (int32_t)((int64_t)trackLargest.w - m_style.marginRight - 1),
                           (int32_t)((int64_t)trackLargest.h - m_style.marginBottom - 1)};
    // Edges are inclusive: a track image 20 wide with left margin 2 and right margin 3 gives
    // 2..16, since 20 - 3 - 1 = 16. Margins that cross fall back to the whole image.
    if (track.right < track.left || track.bottom < track.top)
        track = {0, 0, trackLargest.w - 1, trackLargest.h - 1};
    KGLSpriteRect stretch = {m_style.stretch.x, m_style.stretch.y,
                             (int32_t)((int64_t)m_style.stretch.x + m_style.stretch.w - 1),
                             (int32_t)((int64_t)m_style.stretch.y + m_style.stretch.h - 1)};
    // A stretch rectangle of no width or height ends before it starts, which selects the whole
    // track image as the stretch span.
    if (stretch.right < stretch.left || stretch.bottom < stretch.top)
        stretch = {0, 0, trackLargest.w - 1, trackLargest.h - 1};

    // 3. The length sets the track's far side; without any track image the
    // track is the length by the thumb.
    const int32_t L = m_nLength;
    // Only the side along the axis moves; the other still comes from the track image. A horizontal
    // length of 200 with right margin 3 puts the right edge at 196.
    if (L != 0)
    {
        if (bHorizontal)
            track.right = (int32_t)((int64_t)L - m_style.marginRight - 1);
        else
            track.bottom = (int32_t)((int64_t)L - m_style.marginBottom - 1);
        if (track.right < track.left || track.bottom < track.top)
        {
            if (bHorizontal)
                track = {0, 0, L - 1, thumbMinimum.h - 1};
            else
                track = {0, 0, thumbMinimum.w - 1, L - 1};
        }
    }
    m_rectTrack = track;

    // 4. Each state's track image stretched to the length (the stretch
    // span scaled, head and tail as they are) and its progress image.
    if (track.right >= track.left && track.bottom >= track.top)
    {
        for (int i = 0; i < stateCount; ++i)
        {
            const KGLImageRectRef &part = m_style.track[i];
            if (part.pImage == nullptr)
                continue;
            // A state whose part cannot be referenced is skipped and left null, so FallbackImage
            // shows another state for it.
            KGLImageObject *pPart = part.pImage->NewReference(part.pRect, -1, 0);
            if (pPart == nullptr)
                continue;
            KGLImageInfo info;
            const int32_t ownLength = bHorizontal ? pPart->GetWidth() : pPart->GetHeight();
            KGLImage *pStretched = nullptr;
            // A new image is needed only when a positive length differs from the part's own. If
            // the image information or the new image cannot be had, pStretched stays null and the
            // part is used unstretched.
            if (L > 0 && L != ownLength && ownLength > 0 && pPart->GetImageInfo(&info) == 0)
            {
                const int32_t cross = bHorizontal ? info.height : info.width;
                pStretched = new KGLImage;
                if (pStretched->CreateImage(bHorizontal ? L : cross, bHorizontal ? cross : L, info.format, info.depth,
                                            0, 1, 0) != 0)
                {
                    delete pStretched;
                    pStretched = nullptr;
                }
            }
            if (pStretched == nullptr)
            {
                m_pTrack[i] = pPart;
                m_bOwnTrack[i] = 1;
            }
            else
            {
                // The span [s, e] of the stretch rectangle along the axis,
                // kept inside the part.
                const int32_t s = (int32_t)Clamp(bHorizontal ? stretch.left : stretch.top, 0, ownLength - 1);
                // The lower limit is s, so the span holds at least one pixel and the division for
                // the scale below cannot be by zero.
                const int32_t e = (int32_t)Clamp(bHorizontal ? stretch.right : stretch.bottom, s, ownLength - 1);
                const int32_t tail = ownLength - 1 - e;
                const int32_t cross = bHorizontal ? pStretched->GetHeight() : pStretched->GetWidth();
                auto piece = [&](int32_t from, int32_t length) {
                    return bHorizontal ? KGLImageRect(from, 0, length, cross) : KGLImageRect(0, from, cross, length);
                };
                KGLPaintContext context;
                context.AttachTargetImage(pStretched, nullptr, nullptr);
                const KGLImageRect head = piece(0, s), middle = piece(s, e - s + 1), end = piece(e + 1, tail);
                if (s > 0)
                    DrawScaled(&context, pPart, &head, 0, 0, 1, 1);
                if (tail > 0)
                    DrawScaled(&context, pPart, &end, bHorizontal ? L - tail : 0, bHorizontal ? 0 : L - tail, 1, 1);
                const int64_t span = (int64_t)L - tail - s;
                // If the length is too short for head and tail there is no middle to draw. The end
                // piece, drawn after the head, then covers part of it.
                if (span > 0)
                {
                    const double scale = (double)span / (e - s + 1);
                    // Pixels are repeated, not blended: the span's edges
                    // must not take colour from the head and tail.
                    DrawScaled(&context, pPart, &middle, bHorizontal ? s : 0, bHorizontal ? 0 : s,
                               bHorizontal ? scale : 1, bHorizontal ? 1 : scale,
                               paintUnsmoothStretch | paintFunctionMove);
                }
                // The drawing is finished and the target detached before pPart, the source of the
                // draws, is deleted.
                context.Flush();
                context.DetachTargetImage();
                delete pPart;
                m_pTrack[i] = pStretched;
                m_bOwnTrack[i] = 1;
            }
        }
        for (int i = 0; i < stateCount; ++i)
        {
            const KGLImageRectRef &part = m_style.progress[i];
            if (part.pImage == nullptr)
                continue;
            // Progress images are kept at their own length, because the fill changes with the
            // position and PaintImage stretches them on each paint.
            m_pProgress[i] = part.pImage->NewReference(part.pRect, -1, 0);
            m_bOwnProgress[i] = m_pProgress[i] != nullptr ? 1 : 0;
        }
    }

    // 5. The current state's track image is the sprite's.
    AttachImage(ShownTrackImage(m_nState), nullptr);
    m_nShownState = m_nState;
}

// The size across the bar stays at the minimum; only the size along it can grow, and only with a
// page size and bThumbStretch set.
KGLSize KGLSpriteScrollBar::GetThumbSize()
{
    const bool bHorizontal = m_style.orientation == scrollHorizontal;
    KGLSize size = m_sizeThumbMinimum;
    if (m_nPageSize == 0 || !m_style.bThumbStretch)
        return size;
    const int64_t t = TrackLength();
    int64_t along;
    // The thumb takes the page's share of the track, never below the minimum: page 25 of range 100
    // on 200 pixels gives 50. A page that is negative or not smaller than the range fills the
    // whole track.
    if (m_nPageSize > 0 && m_nPageSize < m_nRange)
        along = std::max<int64_t>(bHorizontal ? size.w : size.h, (int64_t)m_nPageSize * (t + 1) / m_nRange);
    else
        along = t + 1;
    (bHorizontal ? size.w : size.h) = (int32_t)Clamp(along, INT32_MIN, INT32_MAX);
    return size;
}

// The thumb's top left in the sprite's own coordinates. Without room to scroll, when the page is
// at least the range, it stays at the start of the track.
KGLPoint KGLSpriteScrollBar::GetThumbPosition()
{
    KGLPoint point(m_rectTrack.left, m_rectTrack.top);
    const int64_t d = (int64_t)m_nRange - m_nPageSize;
    if (d <= 0)
        return point;
    const bool bHorizontal = m_style.orientation == scrollHorizontal;
    const KGLSize thumb = GetThumbSize();
    // The pixels the thumb can travel. With 200 track pixels, a thumb of 40, range 100 and page
    // 20, free is 160 and d is 80, so position 40 lies 160 * 40 / 80 = 80 pixels in.
    const int64_t free = TrackLength() + 1 - (bHorizontal ? thumb.w : thumb.h);
    const int64_t at = (int64_t)(bHorizontal ? point.x : point.y) + (int64_t)m_nPosition * free / d;
    (bHorizontal ? point.x : point.y) = (int32_t)Clamp(at, INT32_MIN, INT32_MAX);
    return point;
}

// The inverse of GetThumbPosition: takes where the thumb's top left should be, not the pointer, so
// callers first subtract the drag offset or half the thumb.
int32_t KGLSpriteScrollBar::PositionFromPoint(double x, double y)
{
    const int64_t d = (int64_t)m_nRange - m_nPageSize;
    if (d <= 0)
        return 0;
    const bool bHorizontal = m_style.orientation == scrollHorizontal;
    const double coordinate = bHorizontal ? x : y;
    // Written as a negated comparison so that NaN is caught along with infinities and huge values,
    // none of which may reach the cast to int64_t. NaN is not above 0 and gives position 0.
    if (!(std::fabs(coordinate) < 1e15))
        return coordinate > 0 ? std::max<int32_t>(m_nRange, 0) : 0;
    const int64_t offset = (int64_t)std::floor(coordinate) - (bHorizontal ? m_rectTrack.left : m_rectTrack.top);
    const KGLSize thumb = GetThumbSize();
    // One less than the thumb's free travel, because TrackLength is one less than the pixel count.
    const int64_t c = TrackLength() - (bHorizontal ? thumb.w : thumb.h);
    int64_t position = 0;
    KGLImageObject *pProgress = FallbackImage(m_pProgress, m_nState);
    int64_t m = 0, start = 0;
    if (pProgress != nullptr && m_style.bProgressStretch)
    {
        const int64_t imageLength = bHorizontal ? pProgress->GetWidth() : pProgress->GetHeight();
        const int64_t stretchLength = bHorizontal ? m_style.progressStretch.w : m_style.progressStretch.h;
        start = bHorizontal ? m_style.progressStretch.x : m_style.progressStretch.y;
        // The travel less the fixed ends of the progress image. With an image 30 long, its stretch
        // span 10 long from 10, and c = 159, m is 10 + 159 - 30 + 1 = 140: offsets below 10 give 0
        // and offsets from 150 on give d.
        m = stretchLength + c - imageLength + 1;
    }
    if (m > 0)
    {
        // The position follows the stretched middle of the progress image.
        if (offset < start)
            position = 0;
        else if (offset >= start + m)
            position = d;
        else
            position = ((offset - start) * d + m / 2) / m;
    }
    else if (c >= 0)
        position = (offset * d + (c + 1) / 2) / (c + 1);
    return (int32_t)Clamp(position, 0, std::max<int32_t>(m_nRange, 0));
}

// The track's size with the side along the axis cut to position / d: 200 pixels at position 20
// with d = 80 gives 50. Positions beyond d count as d, and without room to scroll the full track
// is returned.
KGLSize KGLSpriteScrollBar::GetProgressFillSize()
{
    KGLSize size((int32_t)Clamp((int64_t)m_rectTrack.right - m_rectTrack.left + 1, 0, INT32_MAX),
                 (int32_t)Clamp((int64_t)m_rectTrack.bottom - m_rectTrack.top + 1, 0, INT32_MAX));
    const int64_t d = (int64_t)m_nRange - m_nPageSize;
    if (d > 0)
    {
        int32_t &along = m_style.orientation == scrollHorizontal ? size.w : size.h;
        along = (int32_t)Clamp((int64_t)along * Clamp(m_nPosition, 0, d) / d, 0, INT32_MAX);
    }
    return size;
}

// Offers the event to the listener first. If that is missing or returns false, the parent gets a
// command with the sprite's ID, the position and the code; a sprite without an ID sends none.
void KGLSpriteScrollBar::NotifyScroll(int32_t nCode)
{
    KGLSpriteScrollListener *pListener = m_refListener.Get();
    if (pListener != nullptr && pListener->OnScroll(this, nCode))
        return;
    if (GetID().GetLength() == 0)
        return;
    // The local copy keeps the text valid while the parent handles the command.
    KSystem::KString strID = GetID();
    if (KGLSprite *pParent = GetParent())
        pParent->OnCommand(strID.GetTerminatedText(), m_nPosition, nCode, 0, nCode == scrollDragged ? 1 : 0);
}

// Settles the state by priority: disabled first, then tracking during a drag, then key focus in
// place of normal, then the request itself. Callers set m_bTracking and m_bFocused beforehand,
// since these can override the request.
void KGLSpriteScrollBar::UpdateScrollBarState(int32_t nRequested)
{
    int32_t nState;
    if (!IsEnabled())
        nState = stateDisabled;
    else
    {
        // SetEnable passes in the current state, so on enabling it asks for disabled; turning that
        // into normal is how the bar leaves the disabled state.
        nState = nRequested == stateDisabled ? stateNormal : nRequested;
        if (m_bFocused && (GetFlags() & flagKeyFocus) != 0 && nState == stateNormal)
            nState = stateFocus;
        if (m_bTracking)
            nState = stateTracking;
    }
    if (nState == m_nState)
        return;
    m_nState = nState;
    AttachStateImage();
}

// Ends a drag whichever way the capture was lost. The flag is cleared first because
// UpdateScrollBarState would otherwise keep the tracking state. No scroll event is sent here;
// OnLButtonUp sends the one for a normal end.
void KGLSpriteScrollBar::OnMouseCaptureReleased()
{
    m_bTracking = 0;
    UpdateScrollBarState(m_nState == stateTracking ? stateNormal : m_nState);
    AttachStateImage();
    KGLSprite::OnMouseCaptureReleased();
}

void KGLSpriteScrollBar::OnSetKeyFocus()
{
    KGLSprite::OnSetKeyFocus();
    m_bFocused = 1;
    UpdateScrollBarState(m_nState);
    AttachStateImage();
}

void KGLSpriteScrollBar::OnKillKeyFocus()
{
    KGLSprite::OnKillKeyFocus();
    m_bFocused = 0;
    // Asking for normal is needed to leave the focus state, since a request for the current state
    // would keep it.
    UpdateScrollBarState(m_nState == stateFocus ? stateNormal : m_nState);
    AttachStateImage();
}

void KGLSpriteScrollBar::SetEnable(bool bEnable)
{
    KGLSprite::SetEnable(bEnable);
    UpdateScrollBarState(m_nState);
    AttachStateImage();
}

int32_t KGLSpriteScrollBar::GetScrollPos(int)
{
    return m_nPosition;
}

// Limits the value to the current range, so set the range first: with a range of 0, a position of
// 50 becomes 0. Unlike user input, this sends no scroll event.
void KGLSpriteScrollBar::SetScrollPos(int32_t nPos, int)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int32_t nValue = nPos < 0 ? 0 : nPos > m_nRange ? m_nRange : nPos;
    if (nValue == m_nPosition)
        return;
    m_nPosition = nValue;
    InvalidateSprite();
}

int32_t KGLSpriteScrollBar::GetScrollRange(int)
{
    return m_nRange;
}

// Leaves the position as it is; the next MoveTo or SetScrollPos limits it to the new range.
void KGLSpriteScrollBar::SetScrollRange(int32_t nRange, int)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nRange = nRange;
    InvalidateSprite();
}

int32_t KGLSpriteScrollBar::GetScrollPageSize(int)
{
    return m_nPageSize;
}

// Stores the size as given; the thumb and position calculations deal with pages that are zero,
// negative or larger than the range.
void KGLSpriteScrollBar::SetScrollPageSize(int32_t nSize, int)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nPageSize = nSize;
    InvalidateSprite();
}

// Handles the "bar" tag and passes other tags, and a null element, to the base class. An attribute
// that is absent keeps the current value, as that is its default.
int KGLSpriteScrollBar::ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption)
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

// Tests the track rectangle rather than the image, so a bar with only a thumb responds along its
// whole track. An empty rectangle contains no point.
bool KGLSpriteScrollBar::IsHitPoint(double x, double y)
{
    return x >= m_rectTrack.left && x <= m_rectTrack.right && y >= m_rectTrack.top && y <= m_rectTrack.bottom;
}

bool KGLSpriteScrollBar::QueryChildAt(double x, double y)
{
    return IsHitPoint(x, y);
}

// Returns the smallest rectangle holding both the base sprite's and the track's, so that a bar
// without a track image still has an extent.
bool KGLSpriteScrollBar::GetSpriteRect(KGLSpriteRect *pRect)
{
    KGLSpriteRect base = {0, 0, -1, -1};
    const bool bBase = KGLSprite::GetSpriteRect(&base);
    KGLSpriteRect track = m_rectTrack;
    // LocalRectToParent converts track in place, so the union below is in the parent's
    // coordinates. If the track is empty or cannot be converted, the base result stands alone.
    if (track.right < track.left || track.bottom < track.top || !LocalRectToParent(track))
    {
        if (pRect != nullptr && bBase)
            *pRect = base;
        return bBase;
    }
    if (bBase)
    {
        track.left = std::min(track.left, base.left);
        track.top = std::min(track.top, base.top);
        track.right = std::max(track.right, base.right);
        track.bottom = std::max(track.bottom, base.bottom);
    }
    if (pRect != nullptr)
        *pRect = track;
    return true;
}

bool KGLSpriteScrollBar::OnLButtonDown(double x, double y, uint64_t nFlags)
{
    // Focus is requested before the enabled and pointer tests, so a press they reject still asks
    // for it.
    if ((GetFlags() & flagFocusable) != 0)
        SetKeyFocus();
    if (!IsEnabled() || (nFlags & kPointerMask) != 0)
        return false;
    const KGLPoint at = GetThumbPosition();
    const KGLSize size = GetThumbSize();
    if (x >= at.x && x < (double)at.x + size.w && y >= at.y && y < (double)at.y + size.h)
    {
        m_bTracking = 1;
        // Remembers where inside the thumb the press fell, so it does not jump when dragged:
        // pressed at 95 with the thumb at 80 stores 15, and a move to 105 then puts the thumb at
        // 90.
        m_xDrag = x - at.x;
        m_yDrag = y - at.y;
        SetMouseCapture();
    }
    else
    {
        // Subtracting half the thumb centres it on the clicked point.
        MoveTo(PositionFromPoint(x - size.w / 2, y - size.h / 2));
        // With a visible thumb, a click on the track is a single move without a drag. Without one
        // the press starts a drag at offset zero, so the position follows the pointer directly.
        if (size.w > 0 && size.h > 0)
        {
            NotifyScroll(scrollTrackClicked);
            return true;
        }
        m_bTracking = 1;
        m_xDrag = m_yDrag = 0;
        SetMouseCapture();
    }
    UpdateScrollBarState(stateTracking);
    NotifyScroll(scrollTrackingBegan);
    return true;
}

bool KGLSpriteScrollBar::OnMouseMove(double x, double y, uint64_t nFlags)
{
    if (m_bTracking && (nFlags & kPointerMask) == 0)
    {
        MoveTo(PositionFromPoint(x - m_xDrag, y - m_yDrag));
        // Sent for each move during a drag, even when MoveTo found the position unchanged.
        NotifyScroll(scrollDragged);
        return true;
    }
    if (IsEnabled() && (nFlags & kPointerMask) == 0)
        UpdateScrollBarState(stateFocus);
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

bool KGLSpriteScrollBar::OnLButtonUp(double, double, uint64_t nFlags)
{
    if (m_bTracking && (nFlags & kPointerMask) == 0)
    {
        // Cleared before the capture is released and the state updated, because a set flag would
        // force the tracking state again.
        m_bTracking = 0;
        ReleaseMouseCapture();
        UpdateScrollBarState(stateFocus);
        NotifyScroll(scrollTrackingEnded);
    }
    return true;
}

// Drops the drag and the focus look together, so the state can only be normal or disabled and is
// set without UpdateScrollBarState.
void KGLSpriteScrollBar::OnMouseLeave(uint64_t nFlags)
{
    if ((nFlags & kPointerMask) == 0)
    {
        m_bFocused = 0;
        m_bTracking = 0;
        const int32_t nState = IsEnabled() ? stateNormal : stateDisabled;
        if (nState != m_nState)
        {
            m_nState = nState;
            AttachStateImage();
        }
    }
    KGLSprite::OnMouseLeave(nFlags);
}

bool KGLSpriteScrollBar::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    const bool bBase = KGLSprite::OnMouseWheel(nDelta, x, y, nFlags);
    if (!IsEnabled())
        return bBase;
    // A delta of 256 moves one full step, and smaller ones a share of it: step 10 with delta 120
    // gives 1200 / 256 = 4. Positive deltas raise the position.
    MoveTo((int64_t)m_nPosition + (int64_t)nDelta * Step() / 256);
    NotifyScroll(nDelta < 0 ? scrollStepBack : scrollStepForward);
    return true;
}

bool KGLSpriteScrollBar::OnKeyDown(uint64_t nKey, uint64_t nFlags)
{
    const bool bHorizontal = m_style.orientation == scrollHorizontal;
    // Only the pair of key codes for the bar's own axis is taken; other keys, and all keys while
    // disabled, go to the base class.
    const uint64_t back = bHorizontal ? 0x25 : 0x26, forward = bHorizontal ? 0x27 : 0x28;
    if (!IsEnabled() || (nKey != back && nKey != forward))
        return KGLSprite::OnKeyDown(nKey, nFlags);
    // OnMouseLeave clears this flag even if the sprite still receives keys, so a key press sets it
    // again.
    m_bFocused = 1;
    AttachStateImage();
    const bool bBack = nKey == back;
    MoveTo((int64_t)m_nPosition + (bBack ? -(int64_t)Step() : (int64_t)Step()));
    NotifyScroll(bBack ? scrollStepBack : scrollStepForward);
    return true;
}

// Draws in layers: the attached track image, the progress fill, then the thumb on top. The track
// image takes param directly, while the other two are placed in the sprite's coordinates under the
// pushed transformation.
void KGLSpriteScrollBar::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                    KGLImageObject *pImage)
{
    if (pContext == nullptr)
        return;
    if (pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
    KGLAffine affine;
    param.GetTransformation(&affine);
    pContext->PushTransformation();
    // From here to PopTransformation there must be no early return, or the pushed transformation
    // would stay on the context.
    pContext->AppendTransformation(affine, param.nTransparency);
    const bool bHorizontal = m_style.orientation == scrollHorizontal;
    const int64_t t1 = TrackLength() + 1;
    // Positions set through the "bar" tag are not limited: the pictures
    // use the position within 0..range.
    const int64_t position = Clamp(m_nPosition, 0, std::max<int32_t>(m_nRange, 0));

    // 1. The progress image up to the position.
    KGLImageObject *pProgress = FallbackImage(m_pProgress, m_nState);
    // A positive range is required because the fill lengths below divide by it.
    if (pProgress != nullptr && m_nRange > 0)
    {
        const double x0 = m_style.marginLeft, y0 = m_style.marginTop;
        const int32_t w = pProgress->GetWidth(), h = pProgress->GetHeight();
        const int64_t imageLength = bHorizontal ? w : h;
        if (m_style.bProgressStretch)
        {
            const StretchRect &r = m_style.progressStretch;
            const int64_t s = Clamp(bHorizontal ? r.x : r.y, 0, imageLength);
            const int64_t e = Clamp(s + (bHorizontal ? r.w : r.h), s, imageLength);
            // The length of the stretched middle at this position. With an image of 30, a stretch
            // span of 10 and 200 track pixels, the full middle is 180; at half the range D is 90,
            // and head, middle and tail cover 10 + 90 + 10 = 110.
            const int64_t D = ((bHorizontal ? r.w : r.h) + t1 - imageLength) * position / m_nRange;
            auto piece = [&](int64_t from, int64_t length) {
                return bHorizontal ? KGLImageRect((int32_t)from, 0, (int32_t)length, h)
                                   : KGLImageRect(0, (int32_t)from, w, (int32_t)length);
            };
            const KGLImageRect head = piece(0, s), middle = piece(s, e - s), tail = piece(e, imageLength - e);
            if (s > 0)
                DrawScaled(pContext, pProgress, &head, x0, y0, 1, 1);
            // The tail follows the middle's moving end; with D at or below zero it sits directly
            // against the head.
            if (imageLength - e > 0)
                DrawScaled(pContext, pProgress, &tail, bHorizontal ? x0 + s + std::max<int64_t>(D, 0) : x0,
                           bHorizontal ? y0 : y0 + s + std::max<int64_t>(D, 0), 1, 1);
            if (D > 0 && e > s)
            {
                const double scale = (double)D / (e - s);
                DrawScaled(pContext, pProgress, &middle, bHorizontal ? x0 + s : x0, bHorizontal ? y0 : y0 + s,
                           bHorizontal ? scale : 1, bHorizontal ? 1 : scale);
            }
        }
        else
        {
            const int64_t d = (int64_t)m_nRange - m_nPageSize;
            // The fill grows over range less page while the source is cut by the whole range, so
            // the scale varies. With range 100, page 20, position 40, 200 track pixels and an
            // image of 100: fill is 100, cut is 40 and the scale 2.5.
            const int64_t fill = d > 0 ? t1 * std::min(position, d) / d : 0;
            const int64_t cut = imageLength * position / m_nRange;
            if (fill > 0 && cut > 0)
            {
                const KGLImageRect source =
                    bHorizontal ? KGLImageRect(0, 0, (int32_t)cut, h) : KGLImageRect(0, 0, w, (int32_t)cut);
                const double scale = (double)fill / cut;
                DrawScaled(pContext, pProgress, &source, x0, y0, bHorizontal ? scale : 1, bHorizontal ? 1 : scale);
            }
        }
    }

    // 2. The thumb, its part scaled to the thumb size.
    const KGLImageRectRef *pThumb = FallbackPart(m_style.thumb, m_nState);
    if (pThumb != nullptr)
    {
        const KGLSize part = PartSize(*pThumb);
        const KGLSize size = GetThumbSize();
        const KGLPoint at = GetThumbPosition();
        // The part's size is a divisor below, so a part without an area is not drawn.
        if (part.w > 0 && part.h > 0 && size.w > 0 && size.h > 0)
            DrawScaled(pContext, pThumb->pImage, pThumb->pRect, at.x, at.y, (double)size.w / part.w,
                       (double)size.h / part.h);
    }
    pContext->PopTransformation();
}

// Overlays the node's settings on the given style; what the node leaves out keeps its value. It
// changes no sprite, so the result takes effect once passed to SetScrollBarStyle.
void KGLSpriteScrollBar::ReadScrollBarStyle(KGLSkinManager *pSkin, ScrollBarStyle &style, KSystem::KXMLDocument *pNode)
{
    if (pNode == nullptr)
        return;
    auto integer = [](KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int32_t nDefault) {
        return (int32_t)pElement->GetAttrCStyleInteger(pwszName, nDefault);
    };
    auto readRect = [&](KSystem::KXMLDocument *pElement, StretchRect &rect, const StretchRect &defaults) {
        rect.x = integer(pElement, L"x", defaults.x);
        rect.y = integer(pElement, L"y", defaults.y);
        rect.w = integer(pElement, L"width", defaults.w);
        rect.h = integer(pElement, L"height", defaults.h);
    };
    if (KSystem::KXMLDocument *pArrange = pNode->GetChild(L"arrange"))
    {
        const KSystem::KString strType = pArrange->GetAttrString(L"type", L"");
        if (strType == L"vert")
            style.orientation = scrollVertical;
        else if (strType == L"horz")
            style.orientation = scrollHorizontal;
    }
    if (KSystem::KXMLDocument *pTrack = pNode->GetChild(L"track"))
    {
        style.marginLeft = integer(pTrack, L"left", style.marginLeft);
        style.marginTop = integer(pTrack, L"top", style.marginTop);
        style.marginRight = integer(pTrack, L"right", style.marginRight);
        style.marginBottom = integer(pTrack, L"bottom", style.marginBottom);
    }
    // Must be read before the two elements below, which use this rectangle for the attributes they
    // lack.
    if (KSystem::KXMLDocument *pStretch = pNode->GetChild(L"stretchable"))
        readRect(pStretch, style.stretch, style.stretch);
    if (KSystem::KXMLDocument *pThumb = pNode->GetChild(L"bar_stretchable"))
    {
        // The element's presence alone turns stretching on, even without attributes.
        style.bThumbStretch = 1;
        readRect(pThumb, style.thumbStretch, style.stretch);
    }
    if (KSystem::KXMLDocument *pProgress = pNode->GetChild(L"progress_stretchable"))
    {
        style.bProgressStretch = 1;
        readRect(pProgress, style.progressStretch, style.stretch);
    }
    // Image references need the skin to resolve them; without it only the layout is read.
    if (pSkin == nullptr)
        return;
    // The order must match the state constants, since the index selects the state's parts.
    const wchar_t *const states[stateCount] = {L"normal", L"focus", L"tracking", L"disabled"};
    for (int i = 0; i < stateCount; ++i)
    {
        KSystem::KXMLDocument *pState = pNode->GetChild(states[i]);
        if (pState == nullptr)
            continue;
        const struct
        {
            const wchar_t *pwszName;
            KGLImageRectRef &part;
        } references[3] = {{L"bar", style.thumb[i]}, {L"column", style.track[i]}, {L"progress", style.progress[i]}};
        for (const auto &reference : references)
        {
            KSystem::KString *pReference = pState->GetAttribute(reference.pwszName);
            if (pReference == nullptr)
                continue;
            KGLImageRectRef ref;
            // The part is replaced only when the lookup succeeds; a failed one keeps the image the
            // style already had.
            if (pSkin->GetImageReference(ref, pReference->GetTerminatedText()) == 0)
                reference.part = ref;
        }
    }
}

} // namespace KovaraGL
