/*
 * Turns left-button drags and wheel turns into moves of a target sprite. A press reaches
 * BeginDrag, OnMouseMove then shifts the target by the pointer's step and measures a velocity, and
 * OnButtonUp either reports a click or leaves that velocity for OnTimer to decay. Drag and glide
 * both move through MoveTo, which applies the limits and tells the listener. They share m_velocity
 * and m_lastTime, and OnTimer stands still while m_bDragging is set, so a glide waits for the drag
 * to end.
 */
#include "common/kovaraglx/sprite/kglx_sprite_mouse_scroller.h"

#include "common/kovaraglx/sprite/kglx_sprite_clock.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMouseScrollerListener, KovaraGL::KGLSpriteMouseListener)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMouseScroller, KovaraGL::KGLSpriteMouseListener,
                              KovaraGL::KGLSpriteTimer)

namespace {

constexpr uint64_t kLeftButtonMask = 0xFF0000;

// The left button is the one with no bit of the mask set, so flags of 0 count as left and 0x10000
// does not.
bool IsLeftButton(uint64_t nFlags)
{
    return (nFlags & kLeftButtonMask) == 0;
}

// The bounds may come in either order, which SetScrollRange relies on: its second limit is the
// smaller one. Clamp(-150, 0, -100) orders them as -100 and 0 and gives -100. Equal bounds pin the
// value.
double Clamp(double v, double a, double b)
{
    const double lo = a < b ? a : b;
    const double hi = a < b ? b : a;
    return v < lo ? lo : (v > hi ? hi : v);
}

// Drags are measured in the parent's coordinates because the sprite itself may be what moves: its
// local coordinates would shift under the pointer with every step.
K2DVector PointInParent(KGLSprite *pSprite, double x, double y)
{
    K2DVector point(x, y);
    pSprite->LocalToParent(point);
    return point;
}

} // namespace

// Listener ---------------------------------------------------------------------

KGLSpriteMouseScrollerListener::~KGLSpriteMouseScrollerListener() {}

void KGLSpriteMouseScrollerListener::OnScrolled(KGLSprite *) {}

NSLObject *KGLSpriteMouseScrollerListener::CreateObject()
{
    return new KGLSpriteMouseScrollerListener;
}

// Scroller -----------------------------------------------------------------------

KGLSpriteMouseScroller::KGLSpriteMouseScroller()
    : m_nFlags(0), m_limitA{0, 0}, m_limitB{0, 0}, m_lastPoint{0, 0}, m_dragDistance{0, 0},
      m_lastTime((int64_t)KGLSpriteMilliseconds()), m_velocity{0, 0},
      m_deceleration(0.1), m_wheelFactor{0.0, 256.0}, m_barRatio{0, 0}, m_bCaptureFirst(0), m_bClickPending(0),
      m_dragThreshold(16.0), m_bDragging(0)
{}

KGLSpriteMouseScroller::~KGLSpriteMouseScroller() {}

NSLObject *KGLSpriteMouseScroller::CreateObject()
{
    // The class has two bases, so the cast names the one through which the object is returned.
    return static_cast<KGLSpriteMouseListener *>(new KGLSpriteMouseScroller);
}

void KGLSpriteMouseScroller::AttachTo(KGLSprite *pSprite)
{
    if (pSprite == nullptr)
        return;
    m_bCaptureFirst = 1;
    pSprite->AttachTimer(static_cast<KGLSpriteTimer *>(this));
    {
        KGLX_HOLD_SPRITE_LOCK(pSprite);
        pSprite->AttachMouseListener(static_cast<KGLSpriteMouseListener *>(this));
    }
    m_refTarget = pSprite;
}

// The target reference stays as it was; only the timer and the mouse listener are taken off.
void KGLSpriteMouseScroller::DetachFrom(KGLSprite *pSprite)
{
    if (pSprite == nullptr)
        return;
    pSprite->RemoveTimer(static_cast<KGLSpriteTimer *>(this));
    KGLX_HOLD_SPRITE_LOCK(pSprite);
    // Another listener may have replaced this one since AttachTo, and it must stay. The test and
    // the detach share one hold of the lock.
    if (pSprite->GetMouseListener() == static_cast<KGLSpriteMouseListener *>(this))
        pSprite->DetachMouseListener(static_cast<KGLSpriteMouseListener *>(this));
}

void KGLSpriteMouseScroller::RemoveListener(KGLSpriteMouseListener *pListener)
{
    if (m_refListener.Get() == pListener)
        m_refListener.ReleaseReference();
}

void KGLSpriteMouseScroller::SetScrollLimits(uint32_t nFlags, double ax, double ay, double bx, double by)
{
    m_nFlags = nFlags;
    m_limitA = Pair{ax, ay};
    m_limitB = Pair{bx, by};
}

void KGLSpriteMouseScroller::SetScrollRange(const KGLSize &sizeContent, const KGLImageRect &rectView)
{
    m_nFlags = 0;
    m_limitA = Pair{(double)rectView.x, (double)rectView.y};
    // Both limits start equal, so an axis whose content fits is pinned to the view's origin.
    m_limitB = m_limitA;
    m_refBarHorz.ReleaseReference();
    m_refBarVert.ReleaseReference();
    if (rectView.w < sizeContent.w)
    {
        m_nFlags |= scrollHorizontal;
        // With a view at x 10 of width 200 and content 500 wide, the limits are 10 and 10 + 200 -
        // 500 = -290, a travel of 300. The leading cast makes the whole sum a double.
        m_limitB.x = (double)rectView.x + rectView.w - sizeContent.w;
    }
    if (rectView.h < sizeContent.h)
    {
        m_nFlags |= scrollVertical;
        m_limitB.y = (double)rectView.y + rectView.h - sizeContent.h;
    }
}

KGLSprite *KGLSpriteMouseScroller::MovedSprite(KGLSprite *pSprite) const
{
    KGLSprite *pTarget = m_refTarget.Get();
    return pTarget != nullptr ? pTarget : pSprite;
}

void KGLSpriteMouseScroller::MoveTo(double x, double y, KGLSprite *pTarget)
{
    if (pTarget == nullptr)
        return;
    x = Clamp(x, m_limitA.x, m_limitB.x);
    y = Clamp(y, m_limitA.y, m_limitB.y);
    // SetPosition changes nothing when the place is the same; otherwise it
    // moves under the target's lock, invalidating both places.
    pTarget->SetPosition(x, y);
    UpdateBars(pTarget);
    // A listener of the plain mouse type gives null here and hears nothing of moves. One of the
    // scroller's type is told even when clamping left the target where it was.
    KGLSpriteMouseScrollerListener *pListener = KSystem::TypedCast<KGLSpriteMouseScrollerListener>(m_refListener.Get());
    if (pListener != nullptr)
        pListener->OnScrolled(pTarget);
}

void KGLSpriteMouseScroller::BeginDrag(KGLSprite *pSprite, double x, double y)
{
    const K2DVector point = PointInParent(pSprite, x, y);
    m_lastPoint = Pair{point.x, point.y};
    m_bDragging = 1;
    m_dragDistance = Pair{0, 0};
    m_bClickPending = 1;
    pSprite->SetMouseCapture();
    m_lastTime = (int64_t)KGLSpriteMilliseconds();
}

// During a drag the listener gets no mouse moves, only OnScrolled through MoveTo.
bool KGLSpriteMouseScroller::OnMouseMove(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    if (!m_bDragging)
    {
        KGLSpriteMouseListener *pListener = m_refListener.Get();
        return pListener != nullptr && pListener->OnMouseMove(pSprite, x, y, nFlags);
    }
    const K2DVector p = PointInParent(pSprite, x, y);
    const Pair d = {p.x - m_lastPoint.x, p.y - m_lastPoint.y};
    const int64_t now = (int64_t)KGLSpriteMilliseconds();
    const double dt = (double)(now - m_lastTime) / 1000.0;
    m_lastTime = now;
    KGLSprite *pTarget = MovedSprite(pSprite);
    // The step is added to the present, already clamped place, not to the place at the press. A
    // pointer dragged 50 beyond a limit therefore moves the content again as soon as it turns
    // back.
    const K3DVector &pos = pTarget->GetParameter().vDst;
    MoveTo(pos.x + ((m_nFlags & scrollHorizontal) != 0 ? d.x : 0.0),
           pos.y + ((m_nFlags & scrollVertical) != 0 ? d.y : 0.0), pTarget);
    // Signed steps are summed, so this is the net offset from the press, not the path travelled,
    // and it counts axes that may not scroll. With a threshold of 16, an offset of (12, 12) is
    // about 17 long and ends the click; coming back does not restore it.
    m_dragDistance.x += d.x;
    m_dragDistance.y += d.y;
    m_lastPoint = Pair{p.x, p.y};
    if (std::sqrt(m_dragDistance.x * m_dragDistance.x + m_dragDistance.y * m_dragDistance.y) > m_dragThreshold)
    {
        // No click any more: the children drop their hover and press.
        if (m_bClickPending && m_bCaptureFirst)
            pSprite->OnMouseLeave(nFlags | KGLSprite::flagNoListeners);
        m_bClickPending = 0;
    }
    // Two moves within one millisecond give a dt of 0; the former velocity is kept instead of
    // dividing by it. A step of 10 in 20 ms gives 500 units per second.
    if (dt > 0)
        m_velocity = Pair{d.x / dt, d.y / dt};
    return false;
}

// Ends the drag without reporting a click; the velocity stays, so the glide can go on.
void KGLSpriteMouseScroller::OnMouseLeave(KGLSprite *pSprite, uint64_t nFlags)
{
    if (m_bDragging)
    {
        pSprite->ReleaseMouseCapture();
        m_bDragging = 0;
    }
    if (KGLSpriteMouseListener *pListener = m_refListener.Get())
        pListener->OnMouseLeave(pSprite, nFlags);
}

bool KGLSpriteMouseScroller::OnMouseWheel(KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags)
{
    // Replaces the velocity instead of adding to it. With the default factors 0 and 256, a delta
    // of 120 gives 0 across and 120 units per second down.
    m_velocity = Pair{m_wheelFactor.x * nDelta / 256.0, m_wheelFactor.y * nDelta / 256.0};
    if (KGLSpriteMouseListener *pListener = m_refListener.Get())
        pListener->OnMouseWheel(pSprite, nDelta, x, y, nFlags);
    return true;
}

bool KGLSpriteMouseScroller::OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    if (m_bCaptureFirst && IsLeftButton(nFlags))
    {
        // A child that claims the point (a scroll bar) gets the press.
        if (pSprite->QueryChildAt(x, y))
            return false;
        BeginDrag(pSprite, x, y);
        // The children still see the press; the listeners do not.
        pSprite->OnButtonDown(x, y, nFlags | KGLSprite::flagNoListeners);
        return true;
    }
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnButtonDown(pSprite, x, y, nFlags);
}

// Used while capture first is off, as it is from construction until AttachTo; the drag then begins
// only after the children had the press.
bool KGLSpriteMouseScroller::AfterButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    if (!m_bCaptureFirst && IsLeftButton(nFlags))
    {
        BeginDrag(pSprite, x, y);
        return true;
    }
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonDown(pSprite, x, y, nFlags);
}

bool KGLSpriteMouseScroller::OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    if (m_bDragging)
    {
        pSprite->ReleaseMouseCapture();
        m_bDragging = 0;
        // Restarts the clock so that the first glide step counts from the release.
        m_lastTime = (int64_t)KGLSpriteMilliseconds();
        if (m_bClickPending)
        {
            // The pointer stayed within the threshold: a click.
            m_bClickPending = 0;
            if (pListener == nullptr)
                return false;
            if (m_bCaptureFirst)
            {
                // The listener was not given the press when the drag began, so a click delivers
                // both calls now. Each result is stored first, so a true from one cannot skip the
                // other.
                const bool bUp = pListener->OnButtonUp(pSprite, x, y, nFlags);
                const bool bDown = pListener->OnButtonDown(pSprite, x, y, nFlags);
                return bUp || bDown;
            }
            const bool bUp = pListener->AfterButtonUp(pSprite, x, y, nFlags);
            const bool bDown = pListener->AfterButtonDown(pSprite, x, y, nFlags);
            return bUp || bDown;
        }
    }
    return pListener != nullptr && pListener->OnButtonUp(pSprite, x, y, nFlags);
}

bool KGLSpriteMouseScroller::OnButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnButtonDblClk(pSprite, x, y, nFlags);
}

bool KGLSpriteMouseScroller::AfterButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonUp(pSprite, x, y, nFlags);
}

bool KGLSpriteMouseScroller::AfterButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags)
{
    KGLSpriteMouseListener *pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonDblClk(pSprite, x, y, nFlags);
}

bool KGLSpriteMouseScroller::OnTimer(KGLSprite *pSprite, uint32_t nElapsed)
{
    if (m_bDragging || pSprite == nullptr)
        return false;
    const int64_t now = (int64_t)KGLSpriteMilliseconds();
    int64_t elapsed = (int64_t)nElapsed;
    // Takes the shorter of the timer's interval and the time since the last stamp: 5 ms after a
    // release, a 16 ms tick glides for 5 ms only. A clock that went backwards counts as 0.
    if (now - m_lastTime < elapsed)
        elapsed = now - m_lastTime;
    if (elapsed < 0)
        elapsed = 0;
    m_lastTime = now;
    const double t = (double)elapsed / 1000.0;
    if (m_deceleration > 0)
    {
        // The deceleration is the share of velocity left after one second, so the decay does not
        // depend on the frame rate. At 0.1, a velocity of 1000 falls to about 794 in 100 ms, and
        // that step moves about 79. Below 0.5 it becomes 0, since the power alone would not reach
        // it.
        const double f = std::pow(m_deceleration, t);
        m_velocity.x *= f;
        m_velocity.y *= f;
        if (std::fabs(m_velocity.x) < 0.5)
            m_velocity.x = 0;
        if (std::fabs(m_velocity.y) < 0.5)
            m_velocity.y = 0;
    }
    else
        m_velocity = Pair{0, 0};
    const bool bMoveX = (m_nFlags & scrollHorizontal) != 0 && m_velocity.x != 0;
    const bool bMoveY = (m_nFlags & scrollVertical) != 0 && m_velocity.y != 0;
    if (!bMoveX && !bMoveY)
        return false;
    KGLSprite *pTarget = MovedSprite(pSprite);
    const K3DVector &pos = pTarget->GetParameter().vDst;
    // At a limit the target stays put while the velocity goes on decaying, so the listener keeps
    // hearing OnScrolled until it reaches 0.
    MoveTo(pos.x + (bMoveX ? m_velocity.x * t : 0.0), pos.y + (bMoveY ? m_velocity.y * t : 0.0), pTarget);
    RefreshHover(pSprite);
    return false;
}

} // namespace KovaraGL
