// Input routing of the sprite: hit tests, mouse routing with hover and
// capture, the key focus chain and its navigation, keys and input-method
// events, and commands with their ID paths.
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>

namespace KovaraGL {

namespace {

// The same mode goes to the lock and to the matching unlock in ProbeImagePixel, so the two calls
// have to stay in step.
constexpr int kLockRead = 1;
// This bit is looked for in the flags of a key event, not in the key code; with it Tab steps
// backwards.
constexpr uint64_t kKeyShift = 0x100000;
// The initial bound of a focus target's score: farther candidates never win.
constexpr double kFocusScoreBound = 100000.0;

// These are the platform's virtual key codes, compared with the low 32 bits of the key in
// OnKeyDown.
enum : uint32_t
{
    keyTab = 0x09,
    keyLeft = 0x25,
    keyUp = 0x26,
    keyRight = 0x27,
    keyDown = 0x28,
};

// The low bits of the mouse flags number the pointer. The number is the index into m_hover, so
// that two pointers can hover over different children of one sprite.
uint32_t PointerIndex(uint64_t nFlags)
{
    return (uint32_t)(nFlags & KGLSprite::mouseIndexMask);
}

// Mouse routing asks this before calling a mouse listener. The flag travels on with the event, so
// it silences the listeners of the children below as well; key listeners do not look at it.
bool ListenersAllowed(uint64_t nFlags)
{
    return (nFlags & KGLSprite::flagNoListeners) == 0;
}

// The button number sits in bits 16 to 23: flags of 0x20000 give 2, which the routing below hands
// to the OnM handlers.
uint32_t ButtonOf(uint64_t nFlags)
{
    return (uint32_t)((nFlags >> 16) & 0xFF);
}

} // namespace

// Hit tests -------------------------------------------------------------------------

KGLSprite *KGLSprite::GetHitSpriteAt(K2DVector &point)
{
    // Children are tried from index 0 upwards and the first hit wins, so a lower index lies in
    // front of a higher one.
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        KGLSprite *pChild = m_children.GetAt(i);
        // A child skipped here does not reach the modal test below either, so an invisible modal
        // child blocks nothing.
        if (pChild == nullptr || !pChild->IsVisible() || pChild->m_param.nTransparency >= 256 ||
            (pChild->m_flags & flagHitTransparent) != 0)
            continue;
        // Working on a copy leaves the caller's point untouched for the next child and after a
        // miss. On a hit the point comes back in the coordinates of the child returned.
        K2DVector local = point;
        pChild->ParentToLocal(local);
        if (pChild->IsHitPoint(local.x, local.y))
        {
            point = local;
            return pChild;
        }
        // A modal end that was not hit closes the search: the children behind it cannot be reached
        // by the pointer.
        if ((pChild->m_flags & flagModalEnd) != 0)
            return nullptr;
    }
    return nullptr;
}

// The tests run from cheap to costly: flags, clickable rectangle, drawer, image pixel, then the
// children. The first that accepts the point decides, and a point beyond the image is refused
// before the children are asked.
bool KGLSprite::IsHitPoint(double x, double y)
{
    if ((m_flags & flagHitTransparent) != 0 || !IsVisible() || m_param.nTransparency > 255)
        return false;
    // The clickable rectangle's words are x, y, width and height.
    const KGLSpriteRect &rc = m_rectClickable;
    // With left 10 and right 20 the rectangle accepts x from 10 up to, but not including, 30. A
    // width or height of zero accepts nothing.
    if (x >= rc.left && x - rc.left < rc.right && y >= rc.top && y - rc.top < rc.bottom)
        return true;
    KGLImageObject *pImage = GetImage();
    if (m_pDrawer.Get() != nullptr && m_pDrawer->IsHitPoint(pImage, x, y))
        return true;
    if (pImage != nullptr)
    {
        // Grey images are probed with bGrey false, so an 8-bit grey image without the clipping
        // flag is hit over its whole area.
        if (ProbeImagePixel(pImage, x, y, false))
            return true;
        KGLImageInfo info;
        // The right and bottom edges count as inside the image here.
        if (pImage->GetImageInfo(&info) == 0 && (x < 0 || y < 0 || x > info.width || y > info.height))
            return false;
    }
    // A transparent pixel inside the image, or an image whose info cannot be read, still leaves
    // the hit to a child lying there. The copy is needed because GetHitSpriteAt rewrites the point
    // it is given.
    K2DVector point(x, y);
    return GetHitSpriteAt(point) != nullptr;
}

// Tells whether the image is solid at one pixel. Formats without a usable transparency test count
// as solid, and so does a pixel that cannot be locked; a point outside the image does not.
bool KGLSprite::ProbeImagePixel(KGLImageObject *pImage, double x, double y, bool bGrey)
{
    // Truncation toward zero; values beyond the integer range are outside.
    if (pImage == nullptr || !(x > -1.0) || !(y > -1.0) || x >= 2147483647.0 || y >= 2147483647.0)
        return false;
    // The conversion drops the fraction, so -0.5 becomes pixel 0, which is why the test above lets
    // values above -1 pass. Its negated comparisons also turn away a NaN, whose conversion would
    // be undefined.
    const int32_t ix = (int32_t)x;
    const int32_t iy = (int32_t)y;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0 || ix >= info.width || iy >= info.height)
        return false;
    // The order of the tests matters for 8-bit images: the clipping colour is preferred to the
    // grey value when both would apply.
    enum
    {
        probeAlpha,
        probeClip,
        probeGrey,
    } probe;
    if (info.depth == 32 && (info.format & formatFlagAlpha) != 0)
        probe = probeAlpha;
    else if (info.depth == 8 && (info.format & formatFlagClipping) != 0)
        probe = probeClip;
    else if (bGrey && info.depth == 8 && (info.format & formatTypeMask) == formatGray)
        probe = probeGrey;
    else
        return true;
    // One pixel is locked rather than the whole image, so the pointer returned is taken as that
    // pixel and no row offset is added.
    const KGLImageRect rect(ix, iy, 1, 1);
    KGLImageInfo locked;
    // The lock gets a copy of the info, so the clip colour compared below is still the one read
    // before the lock.
    locked.CopyInfo(info);
    const uint8_t *pPixel = pImage->LockBuffer(&locked, kLockRead, &rect);
    // No unlock is due on this path, because the lock gave no buffer.
    if (pPixel == nullptr)
        return true;
    bool bHit;
    // Alpha is the fourth byte of the pixel. A value of 7 still counts as see-through and 8 is a
    // hit, so faint borders do not catch the pointer.
    if (probe == probeAlpha)
        bHit = pPixel[3] > 7;
    else if (probe == probeClip)
        bHit = pPixel[0] != (uint8_t)info.colorClip;
    else
        bHit = pPixel[0] > 127;
    // The pixel has been read into bHit by now; pPixel must not be used after this call.
    pImage->UnlockBuffer(kLockRead);
    return bHit;
}

// Descends through the hit children, carrying the point into the coordinates of each. This body
// gives no true of its own: a level without a hit child ends the walk with false, otherwise the
// child's answer is passed back.
bool KGLSprite::QueryChildAt(double x, double y)
{
    K2DVector point(x, y);
    KGLSprite *pChild = GetHitSpriteAt(point);
    return pChild != nullptr && pChild != this && pChild->QueryChildAt(point.x, point.y);
}

// The centre is that of the GetSpriteRect rectangle, so siblings can be compared with each other
// in FindFocusTarget. A null pPoint merely asks whether the sprite can be a focus target.
bool KGLSprite::GetFocusCenter(K2DVector *pPoint)
{
    KGLSpriteRect rect;
    if ((m_flags & flagFocusable) == 0 || !GetSpriteRect(&rect))
        return false;
    if (pPoint != nullptr)
        *pPoint = K2DVector((rect.left + rect.right) * 0.5, (rect.top + rect.bottom) * 0.5);
    return true;
}

// Mouse routing -----------------------------------------------------------------------

KGLSprite *KGLSprite::GetMouseTarget(K2DVector *pPoint, double x, double y, uint64_t nFlags)
{
    K2DVector point(x, y);
    // A child holding the capture gets the event wherever the pointer is, and the hover list stays
    // as it was for as long as the capture lasts.
    KGLSprite *pTarget = m_refCapture.Get();
    if (pTarget != nullptr)
        pTarget->ParentToLocal(point);
    else
    {
        pTarget = GetHitSpriteAt(point);
        // The old hover child hears of the leave before the new one is stored, and therefore
        // before the caller passes the event on to the new one.
        const uint32_t index = PointerIndex(nFlags);
        KGLSprite *pHover = m_hover.GetAt(index);
        if (pHover != nullptr && pHover != pTarget && pHover != this)
            pHover->OnMouseLeave(nFlags);
        // The leave may have changed the list.
        while (m_hover.GetLength() <= index)
        {
            if (m_hover.InsertEmpty(m_hover.GetLength()) < 0)
                break;
        }
        // A null target is stored too; without that, a child the pointer has left for empty ground
        // would be told to leave again on the next event.
        m_hover.SetReferenceAt(index, pTarget);
        if (pTarget == nullptr)
            return nullptr;
    }
    // A disabled child still takes part in the hover list and hides what lies behind it, but the
    // event ends here: the caller gets null and its point is not written.
    if ((pTarget->m_flags & flagDisabled) != 0)
        return nullptr;
    if (pPoint != nullptr)
        *pPoint = point;
    return pTarget;
}

// The listener cannot stop a move: whatever it answers, the target child is still found and
// called, since finding it also updates the hover list. The result is true if either of them
// handled the move.
bool KGLSprite::OnMouseMove(double x, double y, uint64_t nFlags)
{
    bool bHandled = false;
    KGLSpriteMouseListener *pListener = m_refMouseListener.Get();
    if (ListenersAllowed(nFlags) && pListener != nullptr)
        bHandled = pListener->OnMouseMove(this, x, y, nFlags);
    K2DVector point;
    KGLSprite *pTarget = GetMouseTarget(&point, x, y, nFlags);
    if (pTarget != nullptr && pTarget != this && pTarget->OnMouseMove(point.x, point.y, nFlags))
        bHandled = true;
    return bHandled;
}

// The leave runs down the chain of hovered children for this pointer, the listener of the outer
// sprite being told before the inner ones.
void KGLSprite::OnMouseLeave(uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refMouseListener.Get();
    if (ListenersAllowed(nFlags) && pListener != nullptr)
        pListener->OnMouseLeave(this, nFlags);
    KGLSprite *pHover = m_hover.GetAt(PointerIndex(nFlags));
    if (pHover != nullptr && pHover != this)
        pHover->OnMouseLeave(nFlags);
}

// Looking for the target goes through GetMouseTarget, so a cursor request can also send leaves and
// change the hover list. Zero means that no child was there to choose a cursor.
int32_t KGLSprite::OnSetCursor(double x, double y, uint64_t nFlags)
{
    K2DVector point;
    KGLSprite *pTarget = GetMouseTarget(&point, x, y, nFlags);
    if (pTarget == nullptr || pTarget == this)
        return 0;
    return pTarget->OnSetCursor(point.x, point.y, nFlags);
}

// Unlike a move, a wheel event ends at the first listener that takes it. The target's
// flagNoWheelInput stops the event before that child or anything inside it sees it.
bool KGLSprite::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refMouseListener.Get();
    if (ListenersAllowed(nFlags) && pListener != nullptr && pListener->OnMouseWheel(this, nDelta, x, y, nFlags))
        return true;
    K2DVector point;
    KGLSprite *pTarget = GetMouseTarget(&point, x, y, nFlags);
    if (pTarget == nullptr || pTarget == this || (pTarget->m_flags & flagNoWheelInput) != 0)
        return false;
    return pTarget->OnMouseWheel(nDelta, point.x, point.y, nFlags);
}

// The three button events share one order: the listener, the sprite's own
// handler for the button, the target child, the listener's after-hook.
#define KGLX_ROUTE_BUTTON_EVENT(Event, LHandler, RHandler, MHandler, AfterEvent)                                       \
    bool KGLSprite::Event(double x, double y, uint64_t nFlags)                                                         \
    {                                                                                                                  \
        const bool bListeners = ListenersAllowed(nFlags);                                                              \
        KGLSpriteMouseListener *pListener = m_refMouseListener.Get();                                                  \
        if (bListeners && pListener != nullptr && pListener->Event(this, x, y, nFlags))                                \
            return true;                                                                                               \
        switch (ButtonOf(nFlags))                                                                                      \
        {                                                                                                              \
        case 0:                                                                                                        \
            if (LHandler(x, y, nFlags))                                                                                \
                return true;                                                                                           \
            break;                                                                                                     \
        case 1:                                                                                                        \
            if (RHandler(x, y, nFlags))                                                                                \
                return true;                                                                                           \
            break;                                                                                                     \
        case 2:                                                                                                        \
            if (MHandler(x, y, nFlags))                                                                                \
                return true;                                                                                           \
            break;                                                                                                     \
        default:                                                                                                       \
            break;                                                                                                     \
        }                                                                                                              \
        K2DVector point;                                                                                               \
        KGLSprite *pTarget = GetMouseTarget(&point, x, y, nFlags);                                                     \
        if (pTarget != nullptr && pTarget != this && pTarget->Event(point.x, point.y, nFlags))                         \
            return true;                                                                                               \
        pListener = m_refMouseListener.Get();                                                                          \
        return bListeners && pListener != nullptr && pListener->AfterEvent(this, x, y, nFlags);                        \
    }

// The sprite's own handler runs before any child is asked, so one that returns true hides the
// event from the children; buttons numbered above 2 have no such handler. The after-hook is
// reached when nobody consumed the event, and the listener is fetched again for it because the
// handlers may have replaced it.
KGLX_ROUTE_BUTTON_EVENT(OnButtonDown, OnLButtonDown, OnRButtonDown, OnMButtonDown, AfterButtonDown)
KGLX_ROUTE_BUTTON_EVENT(OnButtonUp, OnLButtonUp, OnRButtonUp, OnMButtonUp, AfterButtonUp)
KGLX_ROUTE_BUTTON_EVENT(OnButtonDblClk, OnLButtonDblClk, OnRButtonDblClk, OnMButtonDblClk, AfterButtonDblClk)

#undef KGLX_ROUTE_BUTTON_EVENT

bool KGLSprite::OnLButtonDown(double, double, uint64_t)
{
    // A focusable sprite takes the focus and still lets the click through.
    if ((m_flags & flagFocusable) != 0)
        SetKeyFocus();
    // With this answer OnButtonDown goes on to the child under the pointer, and a focusable child
    // there then takes the focus inside this sprite.
    return false;
}

// The plain handlers answer false so that the routing moves on from the sprite to its target
// child.
#define KGLX_UNCONSUMED_BUTTON(Name)                                                                                   \
    bool KGLSprite::Name(double, double, uint64_t)                                                                     \
    {                                                                                                                  \
        return false;                                                                                                  \
    }

KGLX_UNCONSUMED_BUTTON(OnLButtonUp)
KGLX_UNCONSUMED_BUTTON(OnLButtonDblClk)
KGLX_UNCONSUMED_BUTTON(OnRButtonDown)
KGLX_UNCONSUMED_BUTTON(OnRButtonUp)
KGLX_UNCONSUMED_BUTTON(OnRButtonDblClk)
KGLX_UNCONSUMED_BUTTON(OnMButtonDown)
KGLX_UNCONSUMED_BUTTON(OnMButtonUp)
KGLX_UNCONSUMED_BUTTON(OnMButtonDblClk)

#undef KGLX_UNCONSUMED_BUTTON

// Mouse capture -------------------------------------------------------------------------

int KGLSprite::SetMouseCapture()
{
    // Capture is a chain: this sprite is entered in its parent, the parent in its own parent, and
    // so on up to the root. GetMouseTarget follows the same links downwards, so the whole path
    // must be set for events to arrive here.
    SpriteLockHold hold(this);
    KGLSprite *pParent = GetParent();
    // The root has no parent to be entered in; its 1 is the result of the whole climb.
    if (pParent == nullptr)
        return 1;
    KGLSprite *pPrevious = pParent->m_refCapture.Get();
    if (pPrevious != this)
    {
        // The previous holder is told while it is still entered in the parent. Setting the capture
        // again for the same sprite tells nobody.
        if (pPrevious != nullptr)
            pPrevious->OnMouseCaptureReleased();
        pParent->m_refCapture = this;
    }
    return pParent->SetMouseCapture();
}

int KGLSprite::ReleaseMouseCapture()
{
    SpriteLockHold hold(this);
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return 1;
    // A level is released just where this sprite is the one entered, so a capture taken by a
    // sibling in the meantime survives. The climb goes on either way.
    if (pParent->m_refCapture.Get() == this)
    {
        OnMouseCaptureReleased();
        pParent->m_refCapture.ReleaseReference();
    }
    return pParent->ReleaseMouseCapture();
}

void KGLSprite::OnMouseCaptureReleased() {}

KGLSprite *KGLSprite::GetMouseCapture()
{
    SpriteLockHold hold(this);
    // This is the direct child on the capture path, which need not be the sprite that asked for
    // the capture.
    return m_refCapture.Get();
}

// Key focus -------------------------------------------------------------------------------

int KGLSprite::SetKeyFocus()
{
    // Focus is kept as capture is, each parent referring to its focused child, and the call climbs
    // to the root so that keys can find their way down.
    SpriteLockHold hold(this);
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return 1;
    // A sprite that is not focusable is not entered in its parent, yet the climb continues through
    // it to the ancestors.
    if ((m_flags & flagFocusable) != 0)
    {
        KGLSprite *pPrevious = pParent->m_refFocus.Get();
        if (pPrevious != this)
        {
            // The old focus chain is cleared before the new child is entered, so that flagKeyFocus
            // does not remain on sprites that have lost the focus.
            if (pPrevious != nullptr)
                pPrevious->OnKillKeyFocus();
            pParent->m_refFocus = this;
            // The parent already refers to this sprite when the hook runs, but flagKeyFocus is set
            // afterwards, so the hook cannot rely on the flag.
            OnSetKeyFocus();
        }
        m_flags |= flagKeyFocus;
    }
    return pParent->SetKeyFocus();
}

int KGLSprite::KillKeyFocus()
{
    SpriteLockHold hold(this);
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return 1;
    // The hook runs before the reference goes and clears the flags from here down. The climb then
    // repeats this for the ancestors, so dropping the focus of a deep child empties the path above
    // it too.
    if (pParent->m_refFocus.Get() == this)
    {
        OnKillKeyFocus();
        pParent->m_refFocus.ReleaseReference();
    }
    return pParent->KillKeyFocus();
}

void KGLSprite::OnSetKeyFocus() {}

void KGLSprite::OnKillKeyFocus()
{
    SpriteLockHold hold(this);
    // The deepest focused sprite is cleared first, then each one above it on the way back.
    KGLSprite *pFocus = m_refFocus.Get();
    if (pFocus != nullptr)
        pFocus->OnKillKeyFocus();
    // Widening the flag before the complement keeps the upper 32 bits of m_flags; the complement
    // of a 32-bit unsigned value would clear them.
    m_flags &= ~(uint64_t)flagKeyFocus;
    m_refFocus.ReleaseReference();
}

// Focus navigation -------------------------------------------------------------------------

bool KGLSprite::FocusNext()
{
    SpriteLockHold hold(this);
    KGLSprite *pFocus = m_refFocus.Get();
    // Without a focused child the index is -1 and the search begins at child 0; with the focus on
    // child 2 it begins at child 3.
    const int nFocus = pFocus != nullptr ? m_children.IndexOf(pFocus) : -1;
    for (uint32_t i = (uint32_t)(nFocus + 1); i < m_children.GetLength(); ++i)
    {
        KGLSprite *pChild = m_children.GetAt(i);
        if (pChild == nullptr)
            continue;
        // A focusable child takes the focus as a whole; its own children are not searched.
        if ((pChild->m_flags & flagFocusable) != 0)
        {
            pChild->SetKeyFocus();
            return true;
        }
        // A modal end that is not focusable stops the search with true and leaves the focus where
        // it is. Any other child is searched in depth before the next sibling.
        if ((pChild->m_flags & flagModalEnd) != 0 || pChild->FocusNext())
            return true;
    }
    // The focus is read again because the nested searches may have changed it. Dropping it at the
    // end of the list makes a further call start with the first child.
    pFocus = m_refFocus.Get();
    if (pFocus != nullptr)
        pFocus->KillKeyFocus();
    return false;
}

bool KGLSprite::FocusPrevious()
{
    SpriteLockHold hold(this);
    KGLSprite *pFocus = m_refFocus.Get();
    const int nFocus = pFocus != nullptr ? m_children.IndexOf(pFocus) : -1;
    // Of three children, no focus starts the search at index 2 and a focus on child 1 starts it at
    // 0. A focus on child 0 gives -1, so the loop is skipped and the focus dropped; the index has
    // to be signed for this.
    const int nStart = nFocus >= 0 ? nFocus - 1 : (int)m_children.GetLength() - 1;
    for (int i = nStart; i >= 0; --i)
    {
        KGLSprite *pChild = m_children.GetAt((uint32_t)i);
        if (pChild == nullptr)
            continue;
        if ((pChild->m_flags & flagFocusable) != 0)
        {
            pChild->SetKeyFocus();
            return true;
        }
        // Going backwards, the barrier is the modal first child, where FocusNext stops at the
        // modal end.
        if ((pChild->m_flags & flagModalFirst) != 0 || pChild->FocusPrevious())
            return true;
    }
    pFocus = m_refFocus.Get();
    if (pFocus != nullptr)
        pFocus->KillKeyFocus();
    return false;
}

bool KGLSprite::FocusInDirection(const K2DVector &direction)
{
    SpriteLockHold hold(this);
    // Without a parent, or below one that bars navigation, there are no siblings to move to. The
    // arrow key then merely enters the sprite, and does so just when none of its children has the
    // focus.
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr || (pParent->m_flags & flagNoFocusNavigation) != 0)
        return m_refFocus.Get() == nullptr && FocusNext();
    K2DVector center;
    if (!GetFocusCenter(&center))
        return false;
    KGLSprite *pTarget = pParent->FindFocusTarget(this, center, direction);
    if (pTarget == nullptr)
        return false;
    pTarget->SetKeyFocus();
    return true;
}

// Picks the focusable child that lies best in the given direction from the point, leaving out
// pFrom, or returns null. The direction is expected to have length 1, as the arrow keys pass it,
// since the score adds distances measured along and across it.
KGLSprite *KGLSprite::FindFocusTarget(KGLSprite *pFrom, const K2DVector &point, const K2DVector &direction)
{
    SpriteLockHold hold(this);
    uint32_t nBegin = 0;
    uint32_t nEnd = m_children.GetLength();
    const int nFrom = pFrom != nullptr ? m_children.IndexOf(pFrom) : -1;
    if (nFrom >= 0)
    {
        // Walks back from pFrom to the nearest modal first child, so that the focus does not jump
        // to children in front of that group. Without such a child the range begins at 0.
        for (int i = nFrom; i >= 0; --i)
        {
            KGLSprite *pChild = m_children.GetAt((uint32_t)i);
            if (pChild != nullptr && (pChild->m_flags & flagModalFirst) != 0)
            {
                nBegin = (uint32_t)i;
                break;
            }
        }
        for (uint32_t i = 0; i < nEnd; ++i)
        {
            KGLSprite *pChild = m_children.GetAt(i);
            if (pChild != nullptr && (pChild->m_flags & flagModalEnd) != 0)
            {
                nEnd = i + 1;
                break;
            }
        }
    }
    KGLSprite *pBest = nullptr;
    double rBest = kFocusScoreBound;
    for (uint32_t i = nBegin; i < nEnd; ++i)
    {
        KGLSprite *pChild = m_children.GetAt(i);
        K2DVector center;
        if (pChild == nullptr || pChild == pFrom || (pChild->m_flags & flagFocusable) == 0 ||
            !pChild->GetFocusCenter(&center))
            continue;
        const double dx = center.x - point.x;
        const double dy = center.y - point.y;
        // The score is the distance along the direction plus the distance to the side. Going right
        // from (0, 0), a centre at (30, 10) scores 30 + 10 = 40 and loses to one at (35, 0) with
        // 35.
        const double rAlong = dx * direction.x + dy * direction.y;
        const double rAcross = std::fabs(dy * direction.x - dx * direction.y);
        // A target must lie more than 1 ahead, which leaves out those behind and those level with
        // the start. The strict comparison lets the lower index win a tie.
        if (rAlong > 1.0 && rAlong + rAcross < rBest)
        {
            rBest = rAlong + rAcross;
            pBest = pChild;
        }
    }
    return pBest;
}

// Keys and input-method events -------------------------------------------------------------

bool KGLSprite::OnKeyDown(uint64_t nKey, uint64_t nFlags)
{
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnKeyDown(this, nKey, nFlags))
        return true;
    // The focused child goes first, so the innermost sprite navigates before those around it and a
    // key it consumes moves no focus.
    KGLSprite *pFocus = m_refFocus.Get();
    if (pFocus != nullptr && pFocus->OnKeyDown(nKey, nFlags))
        return true;
    // Navigation looks at the low half of the key alone, so a key with anything in the upper 32
    // bits is turned away before the cast could make it look like Tab or an arrow.
    if ((m_flags & flagNoFocusNavigation) != 0 || (nKey >> 32) != 0)
        return false;
    // A navigation that moved the focus still answers false, so that each
    // enclosing sprite may try in turn.
    switch ((uint32_t)nKey)
    {
    case keyTab:
        if ((nFlags & kKeyShift) != 0)
            FocusPrevious();
        else
            FocusNext();
        break;
    case keyLeft:
        FocusInDirection(K2DVector(-1.0, 0.0));
        break;
    case keyUp:
        // Up is negative because y grows downwards.
        FocusInDirection(K2DVector(0.0, -1.0));
        break;
    case keyRight:
        FocusInDirection(K2DVector(1.0, 0.0));
        break;
    case keyDown:
        FocusInDirection(K2DVector(0.0, 1.0));
        break;
    default:
        break;
    }
    return false;
}

// A release goes the same way as a press, listener then focused child, but does no navigation; the
// remaining key events below follow this order too.
bool KGLSprite::OnKeyUp(uint64_t nKey, uint64_t nFlags)
{
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnKeyUp(this, nKey, nFlags))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnKeyUp(nKey, nFlags);
}

bool KGLSprite::OnChar(uint32_t nCode)
{
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnChar(this, nCode))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnChar(nCode);
}

bool KGLSprite::OnStartComposition(KGLCompositionRequest *pRequest)
{
    // The listener's answer goes back as it is, while one from the focused child is converted
    // below. A listener therefore has to answer in the coordinates of this sprite's parent.
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnStartComposition(this, pRequest))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    if (pFocus == nullptr || !pFocus->OnStartComposition(pRequest))
        return false;
    if (pRequest == nullptr)
        return true;
    // The answer climbs into this sprite's parent's coordinates.
    if ((pRequest->flags & KGLCompositionRequest::requestPoint) != 0)
    {
        K2DVector point(pRequest->x, pRequest->y);
        LocalToParent(point);
        // The conversion cuts off the fraction, towards zero.
        pRequest->x = (int32_t)point.x;
        pRequest->y = (int32_t)point.y;
    }
    if ((pRequest->flags & KGLCompositionRequest::requestArea) != 0)
    {
        // The rectangle has inclusive corners: x 10 with width 5 becomes 10 to 14, and 14 - 10 + 1
        // gives back 5 after an unchanged mapping.
        KGLSpriteRect rect = {pRequest->areaX, pRequest->areaY, pRequest->areaX + pRequest->areaWidth - 1,
                              pRequest->areaY + pRequest->areaHeight - 1};
        LocalRectToParent(rect);
        pRequest->areaX = rect.left;
        pRequest->areaY = rect.top;
        pRequest->areaWidth = rect.right - rect.left + 1;
        pRequest->areaHeight = rect.bottom - rect.top + 1;
    }
    return true;
}

bool KGLSprite::OnEndComposition()
{
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnEndComposition(this))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnEndComposition();
}

bool KGLSprite::OnCompositionString(const KGLCompositionString *pComposition)
{
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnCompositionString(this, pComposition))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnCompositionString(pComposition);
}

// Commands ---------------------------------------------------------------------------------

bool KGLSprite::NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                              int32_t bOverwritable)
{
    // At the root the climb ends and the command turns round, going down the focus chain. Priority
    // and the overwritable flag are not carried on that way.
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return PassCommandToFocus(pwszCommand, nParam, nCode);
    // A sprite without an ID leaves no trace in the path; a separator added here would give an
    // empty step.
    if (m_id.GetLength() == 0)
        return pParent->OnCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
    // Each sprite passed on the way up puts its ID in front: "ok" from a sprite "row" inside
    // "panel" arrives above them as "panel\row\ok".
    KSystem::KString strPath(m_id);
    strPath.AppendChar(L'\\');
    strPath.AppendText(pwszCommand);
    return pParent->OnCommand(strPath.GetTerminatedText(), nParam, nCode, nPriority, bOverwritable);
}

bool KGLSprite::OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                          int32_t bOverwritable)
{
    // The listener sees the path as built so far, without this sprite's own ID, and can end the
    // climb by answering true.
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnCommand(this, pwszCommand, nParam, nCode, nPriority, bOverwritable))
        return true;
    return NotifyCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
}

bool KGLSprite::PassCommandToFocus(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode)
{
    // The command's text is passed down unchanged. A sprite without a focused child ends the chain
    // with false.
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->PassCommandToFocus(pwszCommand, nParam, nCode);
}

} // namespace KovaraGL
