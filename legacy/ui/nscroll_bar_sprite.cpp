/*
 * Builds a scroll bar out of child sprites and keeps one position, from 0 to the range, in step
 * with the thumb, the filled progress part and an optional target. Create must run first, since it
 * prepares the pictures of all states and works out the thumb's travel. Drags, clicks on the
 * column, the wheel and the arrow buttons each compute a new position, hand it to SetPos, which
 * clamps and shows it, and then call Notify to tell the parent. SetRange decides whether the bar
 * is usable at all: below 1 it shows the disabled pictures and switches the arrows off.
 */
#include "legacy/ui/nscroll_bar_sprite.h"

#include "base/ndescription.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <algorithm>
#include <cstring>
#include <limits>

NSL_IMPLEMENT_RUNTIME_CLASS(NScrollBarSprite, NSpriteInterface)

namespace {

const int32_t kRepeatBefore = 1000;
const int32_t kRepeatInterval = 200;

// Values outside 32 bits stick at the nearest limit instead of wrapping, so an overshooting 64-bit
// result still lies on the correct side when SetPos clamps it.
int32_t ClampToInt32(int64_t value)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// An image of some area, or null: a side of 0 would never advance the
// column's repeat and shows nothing, so such images count as missing.
const NGL_IMAGE_INFO *Usable(const NGL_IMAGE_INFO *p)
{
    return NUIPieceHasArea(p) ? p : nullptr;
}

// The state's image of a picture array, else the normal state's.
const NGL_IMAGE_INFO *StateImage(NGL_IMAGE_INFO *const (&images)[4], int32_t nState)
{
    if (const NGL_IMAGE_INFO *p = Usable(images[nState]))
        return p;
    return Usable(images[0]);
}

} // namespace

// The zero travel and range matter before Create has run: PosFromPoint returns 0 for a zero travel
// instead of dividing by it, and SetPos stores nothing while the range is below 1.
NScrollBarSprite::NScrollBarSprite()
    : m_bHorizontal(0), m_bHot(0), m_nDrag(dragNone), m_xBar(0), m_yBar(0), m_xThumbOrigin(0), m_yThumbOrigin(0),
      m_nTravel(0), m_nPos(0), m_nRange(0), m_nPage(0), m_nDragOffset(0), m_pTarget(nullptr)
{}

NScrollBarSprite::~NScrollBarSprite()
{
    // The parts are members: they must leave the child list before they go.
    DetachAllChildren();
}

// The text says that creating the image buffer failed.
const char *NScrollBarSprite::ImageBufferMessage()
{
    return "画像バッファの生成に失敗しました。";
}

// The text says that no thumb image was specified.
const char *NScrollBarSprite::NoThumbMessage()
{
    return "つまみ画像が指定されていません。";
}

NSLResult NScrollBarSprite::Create(const NGL_SCROLL_BAR_STYLE &record)
{
    // A second creation places its arrows as the first did.
    DetachAllChildren();
    m_nNextPriority = 0;
    NSpriteServer::DeleteImage();
    if (!NStaticTextSprite::ImageSizeAllowed(record.m_nWidth, record.m_nHeight) ||
        CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr)
        return nslResultFromText(ImageBufferMessage());

    struct ArrowPart
    {
        NButtonSprite *pButton;
        const NGL_BUTTON_STYLE *pRecord;
        int32_t x;
        int32_t y;
        const wchar_t *pszName;
    };
    // The names given here are what NotifyParent compares to tell the two arrows apart, so both
    // places must change together.
    const ArrowPart arrows[2] = {
        {&m_prevButton, &record.m_upButton, record.m_xUpButton, record.m_yUpButton, L"ID_PREV"},
        {&m_nextButton, &record.m_downButton, record.m_xDownButton, record.m_yDownButton, L"ID_NEXT"}};
    for (const ArrowPart &arrow : arrows)
    {
        // An arrow of this type is neither created nor added as a child, which is why IsHitPoint
        // checks each button's parent before asking it.
        if (arrow.pRecord->m_nType == NButtonSprite::typeNone)
            continue;
        const NSLResult result = arrow.pButton->Create(*arrow.pRecord);
        if (result != NSL_RESULT_SUCCESS)
            return result;
        arrow.pButton->SetPushRepeat(kRepeatBefore, kRepeatInterval);
        arrow.pButton->SetBasicFlags(arrow.pButton->GetBasicFlags() | basicTimer);
        m_dwBasicFlags |= basicTimer;
        arrow.pButton->SetPosition(arrow.x, arrow.y);
        AddNamedChild(arrow.pszName, arrow.pButton);
        arrow.pButton->SetVisible(true);
    }

    const bool bHorizontal = record.m_bHorizontal != 0;
    NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
    for (int32_t s = 0; s < kThumbStates; ++s)
    {
        m_imgColumn[s].DeleteImage();
        m_imgThumb[s].DeleteImage();
        m_imgProgress[s].DeleteImage();
        const NGL_IMAGE_INFO *pColumn = StateImage(record.m_pColumn, s);
        // The column's size across the axis comes from its picture, or from the whole bar when
        // there is none; along the axis it is always the track length.
        const int32_t nAcross = pColumn != nullptr ? (bHorizontal ? pColumn->height : pColumn->width)
                                                   : (bHorizontal ? record.m_nHeight : record.m_nWidth);
        const int32_t w = bHorizontal ? record.m_nTrackLength : nAcross;
        const int32_t h = bHorizontal ? nAcross : record.m_nTrackLength;
        // A column that cannot be made stays without a picture; the bar
        // still works.
        if (NStaticTextSprite::ImageSizeAllowed(w, h) &&
            m_imgColumn[s].CreateImage(NImageSprite::formatAlpha, w, h, 32, 0) != nullptr && pColumn != nullptr &&
            pContext != nullptr &&
            pContext->AttachTarget(pContext, m_imgColumn[s].GetImageInfo(), nullptr, nullptr) == 0)
        {
            // The picture is repeated along the track: a piece 32 high on a track of 100 is drawn
            // at 0, 32, 64 and 96. The step cannot be 0 because StateImage only returns images
            // with an area.
            const int32_t nStep = bHorizontal ? pColumn->width : pColumn->height;
            for (int32_t at = 0; at < record.m_nTrackLength; at += nStep)
                NUIDrawPiece(pContext, pColumn, bHorizontal ? at : 0, bHorizontal ? 0 : at, nullptr);
        }
        // The normal thumb is obligatory: state 0 comes first and has no other image to fall back
        // on, so creation fails there even if other states have pictures. A later state without a
        // picture takes a copy of the normal one.
        const NGL_IMAGE_INFO *pThumb = StateImage(record.m_pThumb, s);
        if (pThumb == nullptr || m_imgThumb[s].CopyImage(pThumb, 0) == nullptr)
        {
            // This early return has to release the draw context itself, as the release after the
            // loop is not reached.
            if (pContext != nullptr)
                pContext->Release(pContext);
            return nslResultFromText(pThumb == nullptr ? NoThumbMessage() : ImageBufferMessage());
        }
        // Progress pictures are optional; without one, SetPos simply shows no filled part.
        if (const NGL_IMAGE_INFO *pProgress = StateImage(record.m_pProgress, s))
            m_imgProgress[s].CopyImage(pProgress, 0);
    }
    if (pContext != nullptr)
        pContext->Release(pContext);

    m_bHorizontal = bHorizontal ? 1 : 0;
    m_bHot = 0;
    m_nDrag = dragNone;
    m_xBar = record.m_xBar;
    m_yBar = record.m_yBar;
    // The track rectangle holds margins, not coordinates, so its left and top are added to the
    // bar's corner to get the thumb's place at position 0.
    m_xThumbOrigin = m_xBar + record.m_rcTrack.left;
    m_yThumbOrigin = m_yBar + record.m_rcTrack.top;
    const NGL_IMAGE_INFO *pThumb0 = m_imgThumb[0].GetImageInfo();
    // Travel is the distance the thumb's leading edge can move. A track of 200 with a thumb of 20
    // and margins of 5 and 5 leaves 170. When nothing is left it becomes 1, because PosFromPoint
    // divides by it. The size of the normal thumb counts for every state.
    const int64_t nTravel =
        bHorizontal ? int64_t(record.m_nTrackLength) - pThumb0->width - record.m_rcTrack.right - record.m_rcTrack.left
                    : int64_t(record.m_nTrackLength) - pThumb0->height - record.m_rcTrack.bottom - record.m_rcTrack.top;
    m_nTravel = nTravel < 1 ? 1 : ClampToInt32(nTravel);
    m_nPos = 0;
    m_nRange = 0;
    m_nPage = 32;

    ShowColumn(thumbDisabled);
    ShowThumb(thumbDisabled);
    m_column.SetPosition(m_xBar, m_yBar);
    m_progress.SetPosition(m_xBar, m_yBar);
    m_thumb.SetPosition(m_xThumbOrigin, m_yThumbOrigin);
    AddChild(24, &m_column);
    AddChild(20, &m_progress);
    AddChild(16, &m_thumb);
    m_column.SetVisible(true);
    m_progress.SetVisible(true);
    m_thumb.SetVisible(true);
    // Starts the bar disabled, arrows included, until a range of at least 1 is set.
    SetRange(0);
    return NSL_RESULT_SUCCESS;
}

void NScrollBarSprite::ShowColumn(int32_t nState)
{
    // The mask keeps the index within the four state images whatever value is passed.
    m_column.AttachImage(m_imgColumn[nState & 3].GetImageInfo());
}

void NScrollBarSprite::ShowThumb(int32_t nState)
{
    m_thumb.AttachImage(m_imgThumb[nState & 3].GetImageInfo());
}

// Maps a position to the thumb's corner by linear scaling, dropping the fraction: with a travel of
// 200 and a range of 30, position 8 gives 1600 / 30 = 53 pixels from the origin. With no range the
// thumb stays at its origin.
NGL_POINT NScrollBarSprite::GetThumbPosition(int32_t nPos) const
{
    NGL_POINT point{m_xThumbOrigin, m_yThumbOrigin};
    if (m_nRange > 0)
    {
        const int32_t nMove = ClampToInt32(int64_t(nPos) * m_nTravel / m_nRange);
        if (m_bHorizontal != 0)
            point.x += nMove;
        else
            point.y += nMove;
    }
    return point;
}

// Takes any value and clamps it to the range, so callers may pass an overshooting position. It
// does not notify the parent; callers do that afterwards.
void NScrollBarSprite::SetPos(int32_t nPos)
{
    if (m_nRange < 1)
    {
        m_progress.AttachImage(nullptr);
        return;
    }
    m_nPos = std::clamp(nPos, 0, m_nRange);
    const NGL_POINT thumb = GetThumbPosition(m_nPos);
    m_thumb.SetPosition(thumb.x, thumb.y);
    // The products below reach past 32 bits for ranges of a few million.
    if (const NGL_IMAGE_INFO *pProgress = m_imgProgress[m_bHot != 0 ? 1 : 0].GetImageInfo())
    {
        // The rectangle's right and bottom are the last pixel, not one past it. For a picture 101
        // wide and a range of 100, position 25 gives a right edge of 25, and position 100 gives
        // 100, the full picture.
        NGL_RECT rect{0, 0, pProgress->width - 1, pProgress->height - 1};
        if (m_bHorizontal != 0)
            rect.right = static_cast<int32_t>(int64_t(pProgress->width - 1) * m_nPos / m_nRange);
        else
            rect.bottom = static_cast<int32_t>(int64_t(m_nPos) * (pProgress->height - 1) / m_nRange);
        m_progress.DuplicateImage(pProgress, &rect);
    }
    else
        m_progress.AttachImage(nullptr);
    if (m_pTarget != nullptr)
    {
        if (m_bHorizontal != 0)
            m_pTarget->SetHScrollPos(m_nPos);
        else
            m_pTarget->SetVScrollPos(m_nPos);
    }
}

// A usable range keeps the current position as far as it fits: position 80 becomes 50 when the
// range shrinks to 50. A range below 1 resets the position to 0. Calling it with the unchanged
// range is also how EnableInput and OnMouseLeave restore the pictures.
void NScrollBarSprite::SetRange(int32_t nRange)
{
    if (nRange < 1)
    {
        m_nRange = 0;
        m_nPos = 0;
        m_prevButton.EnableInput(false);
        m_nextButton.EnableInput(false);
        ShowColumn(thumbDisabled);
        ShowThumb(thumbDisabled);
        m_thumb.SetPosition(m_xThumbOrigin, m_yThumbOrigin);
    }
    else
    {
        m_nRange = nRange;
        m_prevButton.EnableInput(true);
        m_nextButton.EnableInput(true);
        ShowColumn(thumbNormal);
        ShowThumb(thumbNormal);
        SetPos(m_nPos);
    }
    if (m_pTarget != nullptr)
    {
        if (m_bHorizontal != 0)
            m_pTarget->SetHScrollRange(nRange);
        else
            m_pTarget->SetVScrollRange(nRange);
    }
}

// The inverse of GetThumbPosition, rounded to the nearest position. The caller passes where the
// thumb's corner should be, not the raw mouse point.
int32_t NScrollBarSprite::PosFromPoint(int32_t x, int32_t y) const
{
    if (m_nTravel == 0)
        return 0;
    // 64-bit: d x range x 2 leaves 32 bits for ranges of a few million; d
    // is held to 2^30 either way so that the product stays inside 63 bits
    // (such points are far past any travel and clamp the same).
    const int64_t d =
        std::clamp<int64_t>(m_bHorizontal != 0 ? int64_t(x) - m_xThumbOrigin : int64_t(y) - m_yThumbOrigin,
                            -(int64_t(1) << 30), int64_t(1) << 30);
    // The quotient is doubled so that adding 1 and halving rounds it. With travel 200 and range
    // 30, a distance of 50 is 7.5 positions: c is 15, n is 16 and the result 8. Below zero the
    // second branch halves downwards, since plain division would cut towards zero: a distance of
    // -50 gives c -15, n -14 and the result -7.
    const int64_t c = d * m_nRange * 2 / m_nTravel;
    const int64_t n = c + 1;
    return ClampToInt32(n >= 0 ? n / 2 : -((-n + 1) / 2));
}

void NScrollBarSprite::SetTarget(NSpriteInterface *pTarget)
{
    if (pTarget != nullptr)
    {
        // Both values are read before either is applied: SetRange passes
        // the bar's old position on to the held target, which would
        // otherwise be read back as the target's own.
        const int32_t nRange = m_bHorizontal != 0 ? pTarget->GetHScrollRange() : pTarget->GetVScrollRange();
        const int32_t nPos = m_bHorizontal != 0 ? pTarget->GetHScrollPos() : pTarget->GetVScrollPos();
        // The range goes first because SetPos clamps against it.
        SetRange(nRange);
        SetPos(nPos);
    }
    // Stored last, so a newly given target is only read here and not written to while the bar
    // takes over its values.
    m_pTarget = pTarget;
}

void NScrollBarSprite::SyncFromTarget()
{
    if (m_pTarget != nullptr)
        SetTarget(m_pTarget);
}

void NScrollBarSprite::SetFocusSound(const wchar_t *pszName)
{
    m_prevButton.SetFocusSound(pszName);
    m_nextButton.SetFocusSound(pszName);
}

void NScrollBarSprite::SetPushedSound(const wchar_t *pszName)
{
    m_prevButton.SetPushedSound(pszName);
    m_nextButton.SetPushedSound(pszName);
}

// Sends the position held at this moment as the second parameter, so SetPos has to come before the
// call.
void NScrollBarSprite::Notify(uint32_t nCode, int32_t nPriority, bool flagReplace)
{
    if (NSpriteInterface *pParent = ParentInterface())
        pParent->NotifyParent(this, nCode, static_cast<uint32_t>(m_nPos), nPriority, flagReplace);
}

bool NScrollBarSprite::InRect(NSprite &sprite, const NGL_POINT &point)
{
    NGL_RECT rect;
    // A child that yields no rectangle counts as not hit.
    if (sprite.GetRect(rect) == nullptr)
        return false;
    return point.x >= rect.left && point.x <= rect.right && point.y >= rect.top && point.y <= rect.bottom;
}

// Disabling leaves range and position untouched. Enabling can therefore pass the held range to
// SetRange, which picks normal or disabled pictures and arrows to suit it.
void NScrollBarSprite::EnableInput(bool flagEnable)
{
    if (flagEnable)
    {
        NSpriteInterface::EnableInput(true);
        SetRange(m_nRange);
        return;
    }
    NSpriteInterface::EnableInput(false);
    m_prevButton.EnableInput(false);
    m_nextButton.EnableInput(false);
    ShowColumn(thumbDisabled);
    ShowThumb(thumbDisabled);
}

// The point is in the parent's coordinates. Being inside the bar's image is not enough: a gap
// between arrows, column and thumb is no hit.
bool NScrollBarSprite::IsHitPoint(int32_t x, int32_t y)
{
    if (m_pImage == nullptr)
        return false;
    const NGL_POINT local = ParentToLocal(x, y);
    if (local.x < 0 || local.y < 0 || local.x >= m_pImage->width || local.y >= m_pImage->height)
        return false;
    if ((m_prevButton.GetParent() == this && m_prevButton.IsHitPoint(local.x, local.y)) ||
        (m_nextButton.GetParent() == this && m_nextButton.IsHitPoint(local.x, local.y)))
        return true;
    return InRect(m_column, local) || InRect(m_thumb, local);
}

void NScrollBarSprite::OnMouseMove(uint32_t nFlags, int32_t x, int32_t y)
{
    NGL_POINT local = ParentToLocal(x, y);
    // A running drag comes before everything else, so the thumb follows the mouse even when the
    // point has left the thumb and the column.
    if (m_nDrag == dragTracking)
    {
        // Takes off the distance between the thumb's corner and the point where it was grabbed, so
        // that the thumb does not jump. Grabbed 7 pixels in, a mouse at 90 puts the corner at 83.
        if (m_bHorizontal != 0)
            local.x -= m_nDragOffset;
        else
            local.y -= m_nDragOffset;
        const int32_t p = PosFromPoint(local.x, local.y);
        if (p != m_nPos)
        {
            SetPos(p);
            Notify(notifyDrag, 0, true);
        }
        return;
    }
    if (!IsInputEnabled())
        return;
    NSpriteInterface::OnMouseMove(nFlags, x, y);
    if (m_nRange < 1)
        return;
    if (m_bHot == 0)
        Notify(notifyEnter, 0, false);
    // The thumb is tested before the column, since it travels over the column and a point on it
    // usually lies in both.
    if (InRect(m_thumb, local))
    {
        m_nDrag = dragOver;
        ShowThumb(thumbFocus);
        m_bHot = 1;
        ShowColumn(thumbFocus);
        return;
    }
    if (InRect(m_column, local))
    {
        m_bHot = 1;
        ShowColumn(thumbFocus);
    }
    m_nDrag = dragNone;
    ShowThumb(thumbNormal);
}

void NScrollBarSprite::OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y)
{
    if (NSpriteInterface *pHover = m_pHover)
    {
        const NGL_POINT local = ParentToLocal(x, y);
        // Cleared before the call, so the child's handler already finds no hovered child if it
        // comes back to this bar.
        m_pHover = nullptr;
        pHover->OnMouseLeave(nFlags, local.x, local.y);
    }
    if (m_bHot != 0)
        Notify(notifyLeave, 0, false);
    // Must be cleared before SetRange, because SetPos chooses between the normal and the focus
    // progress picture by this flag.
    m_bHot = 0;
    m_nDrag = dragNone;
    SetRange(m_nRange);
}

bool NScrollBarSprite::OnSetCursor(int32_t, int32_t)
{
    return RequestCursor(m_wstrCursor.IsEmpty() ? L"IDC_FOCUS" : static_cast<const wchar_t *>(m_wstrCursor)) == 0;
}

bool NScrollBarSprite::OnMouseWheel(uint32_t, int32_t nDelta, int32_t, int32_t)
{
    // 64-bit: a large page times the delta passes 32 bits.
    const int64_t p = int64_t(m_nPos) - int64_t(static_cast<int16_t>(nDelta)) * m_nPage / 120;
    if (p != m_nPos)
    {
        SetPos(ClampToInt32(p));
        Notify(notifyWheel, 0, true);
    }
    return true;
}

bool NScrollBarSprite::OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y)
{
    // The base class goes first; when it reports the press as handled, the thumb and the column
    // are not looked at.
    if (NSpriteInterface::OnLButtonDown(nFlags, x, y))
        return true;
    if (m_nRange < 1 || !IsInputEnabled())
        return true;
    NGL_POINT local = ParentToLocal(x, y);
    if (InRect(m_thumb, local))
    {
        // The offset is kept for the whole drag and subtracted on every mouse move. The capture
        // then keeps the mouse events coming to this bar.
        m_nDragOffset = Along(local) - Along(m_thumb.GetPosition());
        m_nDrag = dragTracking;
        ShowThumb(thumbTracking);
        SetCapture(nullptr);
    }
    else if (InRect(m_column, local))
    {
        // Half the thumb's length is taken off so that the thumb's middle lands on the click: with
        // a thumb 20 high, a click at 100 puts its top at 90.
        const NGL_IMAGE_INFO *pThumb = m_imgThumb[0].GetImageInfo();
        if (m_bHorizontal != 0)
            local.x -= pThumb->width / 2;
        else
            local.y -= pThumb->height / 2;
        SetPos(PosFromPoint(local.x, local.y));
        Notify(notifyColumn, 0, true);
    }
    return true;
}

bool NScrollBarSprite::OnLButtonUp(uint32_t nFlags, int32_t x, int32_t y)
{
    const NGL_POINT local = ParentToLocal(x, y);
    if (IsInputEnabled())
    {
        // The release goes to the capturing child if there is one, else to the child under the
        // point, so that an arrow pressed earlier gets its release even when the mouse has moved
        // off it.
        NSpriteInterface *pTarget = m_pCapture != nullptr ? m_pCapture : FindChildAt(local.x, local.y, nullptr, true);
        if (pTarget != nullptr)
            pTarget->OnLButtonUp(nFlags, local.x, local.y);
    }
    if (m_nDrag == dragTracking)
    {
        // Set before the capture is released, so that ReleaseCaptureChain would find no drag to
        // end and would leave the thumb's picture alone.
        m_nDrag = InRect(m_thumb, local) ? dragOver : dragNone;
        Notify(notifyDragEnd, 0, false);
        // This works because the drag values share their numbers with the thumb states: dragNone
        // is thumbNormal and dragOver is thumbFocus. Keep the two enums aligned.
        ShowThumb(m_nDrag);
        ReleaseCapture(nullptr);
    }
    return true;
}

// Ends a running drag without sending notifyDragEnd. With no range the thumb keeps its disabled
// picture.
NSpriteInterface *NScrollBarSprite::ReleaseCaptureChain()
{
    if (m_nDrag == dragTracking)
    {
        m_nDrag = dragNone;
        if (m_nRange > 0)
            ShowThumb(thumbNormal);
    }
    return this;
}

// Turns a message from an arrow button into a move by one page, whatever code the button sent. The
// parent gets notifyArrow with the new position instead of the button's own message, and messages
// from other children stop here.
void NScrollBarSprite::NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                                    bool flagReplace)
{
    if (pSender == this || pSender == nullptr)
    {
        NSpriteInterface::NotifyParent(pSender, nParam1, nParam2, nPriority, flagReplace);
        return;
    }
    const NWideString &name = pSender->GetName();
    int64_t nStep;
    if (name == L"ID_PREV")
        nStep = -int64_t(m_nPage);
    else if (name == L"ID_NEXT")
        nStep = m_nPage;
    else
        return;
    SetPos(ClampToInt32(m_nPos + nStep));
    Notify(notifyArrow, nPriority, flagReplace);
}

NSLResult NScrollBarSprite::LoadStyle(NDescription *pDescription)
{
    if (pDescription != nullptr)
    {
        if (NDescription *pBar = pDescription->SearchContent(0, L"bar", nullptr))
        {
            // The range has to be set before the position: with a range of 0 SetPos would drop the
            // value.
            SetRange(pBar->GetIntegerAttribute(L"range", 0));
            SetPos(pBar->GetIntegerAttribute(L"pos", 0));
        }
    }
    return NSpriteInterface::LoadStyle(pDescription);
}
