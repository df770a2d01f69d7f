// Dragging a sprite with the left button, as on a touch screen, with a glide
// after the release whose velocity falls exponentially; the wheel starts
// the same glide.
//
// KGLSpriteMouseScroller is at once the moved sprite's mouse listener (it
// sees the events before the sprite and its children, and once more after
// them) and one of its timers (the glide step of every frame).  It moves a
// target sprite (the sprite handling the event when none is set) inside
// two limits, keeps up to two scroll bars in step, and passes every event
// it does not consume, and every move, to an optional listener.
//
// Times come from the sprite clock (kglx_sprite_clock.h).  The velocity is
// reset and the bars are updated under the engine-wide sharable mutex; the
// target moves under its own lock.  The scroller does not detach itself
// when the sprite dies: the sprite's references to it clear themselves.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"

#include <cstdint>

namespace KovaraGL {

// The scroller's listener: the mouse events the scroller lets through, and
// OnScrolled after every move.
class NSL_EXPORT KGLSpriteMouseScrollerListener : public KGLSpriteMouseListener
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMouseScrollerListener)

public:
    KGLSpriteMouseScrollerListener() {}
    virtual ~KGLSpriteMouseScrollerListener();

    // After the scroller moved the sprite; empty here.
    virtual void OnScrolled(KGLSprite *pSprite);

    static NSLObject *CreateObject();
};

class NSL_EXPORT KGLSpriteMouseScroller : public KGLSpriteMouseListener, public KGLSpriteTimer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMouseScroller)

public:
    enum : uint32_t
    {
        scrollHorizontal = 0x1,
        scrollVertical = 0x2,
    };

    struct Pair
    {
        double x;
        double y;
    };

    KGLSpriteMouseScroller();
    virtual ~KGLSpriteMouseScroller();

    // Becomes the sprite's mouse listener and one of its (not owned)
    // timers, with capture first set; the sprite becomes the target.
    void AttachTo(KGLSprite *pSprite);
    void DetachFrom(KGLSprite *pSprite);
    void SetTarget(KGLSprite *pSprite) { m_refTarget = pSprite; }
    KGLSprite *GetTarget() const { return m_refTarget.Get(); }
    void SetListener(KGLSpriteMouseListener *pListener) { m_refListener = pListener; }
    // Releases the listener only when it is that one.
    void RemoveListener(KGLSpriteMouseListener *pListener);
    KGLSpriteMouseListener *GetListener() const { return m_refListener.Get(); }

    // The movement flags and both limits, as given (either order).
    void SetScrollLimits(uint32_t nFlags, double ax, double ay, double bx, double by);
    // A content of the size seen through the view rectangle {x, y, w, h}:
    // an axis that does not fit may move by the part that does not fit,
    // towards smaller positions; the bars are released.
    void SetScrollRange(const KGLSize &sizeContent, const KGLImageRect &rectView);
    void SetDeceleration(double d) { m_deceleration = d; }
    void SetWheelFactors(double x, double y) { m_wheelFactor = Pair{x, y}; }
    void SetDragThreshold(double t) { m_dragThreshold = t; }
    void StopGlide();
    void SetHorizontalBar(KGLSprite *pBar, double ratio);
    void SetVerticalBar(KGLSprite *pBar, double ratio);
    // The bars' positions from the sprite's position: (p - A) x ratio,
    // through single precision, rounded.
    void UpdateBars(KGLSprite *pSprite);
    // Clamps into the limits, moves the target, updates the bars and tells
    // the listener.
    void MoveTo(double x, double y, KGLSprite *pTarget);

    uint32_t GetScrollFlags() const { return m_nFlags; }
    const Pair &GetLimitA() const { return m_limitA; }
    const Pair &GetLimitB() const { return m_limitB; }
    const Pair &GetVelocity() const { return m_velocity; }
    bool IsDragging() const { return m_bDragging != 0; }
    bool IsClickPending() const { return m_bClickPending != 0; }
    bool IsCaptureFirst() const { return m_bCaptureFirst != 0; }

    // Mouse-listener face.
    bool OnMouseMove(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(KGLSprite *pSprite, uint64_t nFlags) override;
    bool OnMouseWheel(KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;

    // Timer face: one glide step; never done.
    bool OnTimer(KGLSprite *pSprite, uint32_t nElapsed) override;

    static NSLObject *CreateObject();

protected:
    KGLSprite *MovedSprite(KGLSprite *pSprite) const;
    void BeginDrag(KGLSprite *pSprite, double x, double y);
    // Resends the cursor's move through the window sprite above the sprite,
    // so that hover states follow the moved content.
    static void RefreshHover(KGLSprite *pSprite);

    uint32_t m_nFlags;
    Pair m_limitA;
    Pair m_limitB;
    Pair m_lastPoint;
    Pair m_dragDistance;
    int64_t m_lastTime;
    Pair m_velocity;
    double m_deceleration;
    Pair m_wheelFactor;
    KSystem::KSmartReference<KGLSpriteMouseListener> m_refListener;
    KSystem::KSmartReference<KGLSprite> m_refTarget;
    KSystem::KSmartReference<KGLSprite> m_refBarHorz;
    KSystem::KSmartReference<KGLSprite> m_refBarVert;
    Pair m_barRatio;
    uint8_t m_bCaptureFirst;
    uint8_t m_bClickPending;
    double m_dragThreshold;
    uint8_t m_bDragging;
};

} // namespace KovaraGL
