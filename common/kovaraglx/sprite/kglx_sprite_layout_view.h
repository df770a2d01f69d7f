// Layout views: sprites of an explicit size that hold one content view and
// lay it out in their client rectangle, so that the content always fills
// it exactly.  The content, being a layout view itself, passes the size on
// to its own content in the same way.
//
// KGLSpriteTouchableView is a layout view that reacts to the pointer like a
// button: hover, press and check states painted as a background colour,
// clicks sent to the parent as a command named by the view's ID.
//
// Neither class is in the class-name factory map; both are made by code.
// Duplicate stays the sprite's, so a duplicate is a plain sprite.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteLayoutView : public KGLSprite
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteLayoutView)

public:
    KGLSpriteLayoutView();
    // The sprite part, the same content (not owned by the copy's reference
    // beyond the shared holder), the view size; the extent cleared.
    KGLSpriteLayoutView(const KGLSpriteLayoutView &view);
    virtual ~KGLSpriteLayoutView();

    // The image size (0, 0 without one), each component raised to the
    // extent; true when both are non-zero.
    virtual bool GetContentSize(KGLSize *pSize);
    // View size and extent become the size; the content is placed at the
    // client origin and sized to the client rectangle.
    virtual void SetViewSize(const KGLSize &size);
    // (0, 0, view width, view height).
    virtual void GetClientRect(KGLImageRect *pRect);
    // Hooks after a content view was attached or detached; empty.
    virtual void OnAttachView(KGLSpriteLayoutView *pView);
    virtual void OnDetachView(KGLSpriteLayoutView *pView);

    // Covers at least the content size (or the image's) from the origin.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    // Inside the view size (right and bottom edges outside), else the
    // sprite's test.
    bool IsHitPoint(double x, double y) override;

    // Replace the content view (which is placed, sized and attached as a
    // non-owning child); SetOwnedView makes the reference own it.
    void SetView(KGLSpriteLayoutView *pView);
    void SetOwnedView(KGLSpriteLayoutView *pView);
    KGLSpriteLayoutView *GetView() const { return m_refContent.Get(); }
    // Hands the content back to the caller (taken out of an owning holder)
    // and clears it; null without one.
    KGLSpriteLayoutView *DetachView();

    const KGLSize &GetViewSize() const { return m_sizeView; }
    const KGLSize &GetExtent() const { return m_sizeExtent; }

protected:
    void ReplaceView(KGLSpriteLayoutView *pView, bool bOwned);
    // Takes the current content out of the children and announces it.
    void LetGoOfContent();
    KSystem::KSmartReference<KGLSpriteLayoutView> m_refContent;
    KGLSize m_sizeView;
    KGLSize m_sizeExtent;
};

class NSL_EXPORT KGLSpriteTouchableView : public KGLSpriteLayoutView
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteTouchableView)

public:
    // Told (0, 0) when the pointer enters or after a click.
    class Notifier
    {
    public:
        virtual ~Notifier() {}
        virtual void OnNotify(int nParam1, int nParam2) = 0;
    };

    enum : int32_t
    {
        stateNormal = 0,
        stateHover = 1,
        statePressed = 2,
        stateChecked = 3,
    };

    KGLSpriteTouchableView();
    virtual ~KGLSpriteTouchableView();

    // Sends the ID as a command to the parent (when both exist), then tells
    // the click notifier.
    virtual void OnClicked();

    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // Children of a disabled or untouchable view appear faded by the
    // disabled transparency.
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    bool IsButtonChecked() override;
    void CheckButton(bool bCheck) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;

    void SetNormalColor(uint32_t argb) { m_colors[stateNormal] = argb; }
    void SetHoverColor(uint32_t argb) { m_colors[stateHover] = argb; }
    void SetPressedColor(uint32_t argb) { m_colors[statePressed] = argb; }
    void SetCheckedColor(uint32_t argb) { m_colors[stateChecked] = argb; }
    void SetDisabledTransparency(int32_t nTransparency) { m_nDisabledTransparency = nTransparency; }
    void SetHoverNotifier(Notifier *pNotifier);
    void SetClickNotifier(Notifier *pNotifier);
    void SetTouchEnable(bool bEnable);
    bool IsTouchEnabled() const { return m_bTouchable != 0; }
    int32_t GetDisplayState() const { return m_nDisplayState; }

protected:
    // The state shown while the pointer is away: checked or normal.
    int32_t RestingState() const { return m_bChecked ? stateChecked : stateNormal; }
    // Whether a child lies under the point (without changing hover links).
    bool HasChildAt(double x, double y);

    uint32_t m_colors[4];
    int32_t m_nDisabledTransparency;
    uint8_t m_bChecked;
    uint8_t m_bTouchable;
    int32_t m_nDisplayState;
    Notifier *m_pHoverNotifier;
    Notifier *m_pClickNotifier;
};

} // namespace KovaraGL
