// The basic-form items that hold something larger than an image.
//
// KGLBasicForm::SubForm shows a child form in place: drawn directly into the
// parent's list, or rendered into an off-screen buffer (optionally masked by
// the alpha of a mask image through a second buffer) and then added as one
// image.  A buffered sub-form may scroll along one axis by drag, wheel or a
// track bar.  Item coordinates become child-form coordinates through
// ViewToChild: plus the scroll position while scrolling, minus the left and
// top margins.
//
// KGLBasicForm::Sprite hosts an ordinary sprite and relays drawing, frame
// steps and input to it.  Its StubSprite is the hosted sprite's parent and
// carries the sprite's invalidation, mouse capture and commands back to the
// form, so a text or message sprite behaves inside a form as it does in a
// sprite tree.  From a stub, the walk to the window sprite continues through
// the items that host it (ContinueWalk).
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/model/k3d_material.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderContext;

class NSL_EXPORT KGLBasicForm::SubForm : public KGLBasicForm::Item, public KGLBasicForm::ScrollListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::SubForm)

public:
    // The space around the child form inside the buffer.
    typedef StretchFrame::Margins Margins;

    // Vertical, not buffered, not scrollable, 32 pixels per wheel notch.
    SubForm();
    // Deletes the buffers, the render context, the material, the scroll-bar
    // reference and the child form.
    virtual ~SubForm();

    KGLBasicForm *GetChildForm() const { return m_pChildForm; }
    // The previous child form is deleted; the new one is owned and this
    // item becomes its parent item.
    void SetChildForm(KGLBasicForm *pForm);

    // The first buffer (32-bit, one frame): 0 and the buffered flag set, or
    // the image library's failure code.
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint64_t nFlags);
    // Both buffers the mask's size and the material set up to draw the
    // first with the mask's alpha: 0, 3 without a mask, else the failing
    // creation's code.  The mask is not owned.
    int SetAlphaMask(KGLImageObject *pMask);
    void ReleaseBuffers();
    bool IsBuffered() const { return m_bBuffered != 0; }
    bool IsMasked() const { return m_bMasked != 0; }
    KGLImage &GetFirstBuffer() { return m_bufferFirst; }
    KGLImage &GetSecondBuffer() { return m_bufferSecond; }
    KGLImageObject *GetAlphaMask() const { return m_pMask; }
    K3DMaterial &GetMaterial() { return m_material; }
    // The context the buffers are rendered through (made on first use);
    // null when none can be made.
    K3DRenderContext *GetRenderContext();

    const Margins &GetMargins() const { return m_margins; }
    // Re-applies the scroll position (bar included) while scrolling.
    void SetMargins(const Margins &margins);
    // Stores the bar and makes the sub-form scrollable when it is not null
    // (never the reverse).  The sub-form does not listen to the bar by
    // itself: a host adds it with the bar's AddScrollListener.
    void SetScrollBar(TrackBar *pBar);
    TrackBar *GetScrollBar() const { return m_refScrollBar.Get(); }
    void EnableScroll(bool bEnable) { m_bScrollable = bEnable ? 1 : 0; }
    bool IsScrollable() const { return m_bScrollable != 0; }
    void SetVertical(bool bVertical) { m_bVertical = bVertical ? 1 : 0; }
    bool IsVertical() const { return m_bVertical != 0; }
    // Scrolling works only while both buffered and scrollable.
    bool IsScrolling() const { return m_bBuffered != 0 && m_bScrollable != 0; }
    float GetWheelStep() const { return m_rWheelStep; }
    void SetWheelStep(float rStep) { m_rWheelStep = rStep; }
    const Point &GetScrollPosition() const { return m_ptScroll; }
    bool IsDragging() const { return m_bDragging != 0; }

    // Clamps the axis coordinate to the scroll limit (the other becomes 0),
    // updates the bar's range and value when asked (no command) and
    // invalidates the item.
    void SetScrollPosition(const Point &point, bool bUpdateBar);
    // The scroll limits of both axes (0 when the content fits).
    void GetScrollLimits(float *pMaxX, float *pMaxY);
    Point ViewToChild(const Point &point) const;
    // Renders the child form into the first buffer and, when masked, the
    // masked result into the second.
    void RenderChildForm();

    void Draw(KGLDrawImageParamList &list) override;
    bool Advance(uint32_t nElapsed) override;
    bool IsHitAt(const Point &point) override;
    // The child form's item under the point (so events reach it directly),
    // else this item over the buffer area while scrolling.
    Item *HitTest(Point *pLocal, const Point &point) override;
    bool OnMouseHover(const Point &local) override;
    void OnMouseLeave() override;
    bool OnMouseWheel(const Point &local, float delta) override;
    bool OnButtonDown(const Point &local, int32_t nButton) override;
    bool OnButtonUp(const Point &local, int32_t nButton) override;
    // A track bar's new value (read as unsigned) for the scroll axis, only
    // while scrolling; the bar is not told back.
    void OnScroll(int32_t nValue) override;

private:
    bool InsideFirstBuffer(const Point &local);
    void EndDrag();

    KGLBasicForm *m_pChildForm;
    uint8_t m_bOwnsChild;
    KSystem::KSmartReference<TrackBar> m_refScrollBar;
    K3DMaterial m_material;
    K3DRenderContext *m_pContext;
    KGLImage m_bufferFirst;
    KGLImage m_bufferSecond;
    KGLImageObject *m_pMask;
    Margins m_margins;
    float m_rWheelStep;
    Point m_ptScroll;
    Point m_ptAnchor;
    uint8_t m_bBuffered;
    uint8_t m_bMasked;
    uint8_t m_bScrollable;
    uint8_t m_bVertical;
    uint8_t m_bDragging;
};

class NSL_EXPORT KGLBasicForm::Sprite : public KGLBasicForm::Item
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::Sprite)

public:
    class StubSprite;

    Sprite();
    // Deletes the hosted sprite, then the stub.
    virtual ~Sprite();

    KGLSprite *GetSprite() const { return m_pSprite; }
    // The stub is made on first use; a previous hosted sprite is detached
    // and deleted; the new one is owned and attached to the stub.
    void SetSprite(KGLSprite *pSprite);
    StubSprite *GetStubSprite() const { return m_pStub; }

    void Draw(KGLDrawImageParamList &list) override;
    // The sprite's frame step; true while it is not clean.
    bool Advance(uint32_t nElapsed) override;
    bool IsHitAt(const Point &point) override;
    bool OnMouseHover(const Point &local) override;
    void OnMouseLeave() override;
    bool OnMouseWheel(const Point &local, float delta) override;
    bool OnButtonDown(const Point &local, int32_t nButton) override;
    bool OnButtonUp(const Point &local, int32_t nButton) override;

private:
    // The sprite's button flags of a form button number (any other number
    // counts as left).
    static uint64_t ButtonFlags(int32_t nButton);

    StubSprite *m_pStub;
    uint8_t m_bOwnsStub;
    KGLSprite *m_pSprite;
    uint8_t m_bOwnsSprite;
};

class NSL_EXPORT KGLBasicForm::Sprite::StubSprite : public KGLSprite
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::Sprite::StubSprite)

public:
    explicit StubSprite(KGLBasicForm::Sprite *pItem);
    virtual ~StubSprite();

    KGLBasicForm::Sprite *GetItem() const { return m_pItem; }
    // The item lets go before it deletes the stub.
    void ForgetItem() { m_pItem = nullptr; }

    // The sprite's own invalidation, then the item's.
    void InvalidateRect(const KGLSpriteRect *pRect) override;
    // The item's capture (up through the forms to the host sprite), then
    // the sprite's own.
    int SetMouseCapture() override;
    int ReleaseMouseCapture() override;
    // To the OnCommand of the first host sprite met going up from the
    // item's form through each form's parent item, unchanged; the sprite's
    // own NotifyCommand without one.
    bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t bOverwritable) override;

    // The step of an upward walk (to the window sprite, say) past a sprite
    // without a parent: when it is a stub, the sprite that hosts the form
    // holding its item, or that of the nearest form above through the
    // parent items, with the point (when given) mapped by each item's
    // placement in single precision; null otherwise.
    static KGLSprite *ContinueWalk(KGLSprite *pSprite, K2DVector *pPoint);

private:
    KGLBasicForm::Sprite *m_pItem;
};

} // namespace KovaraGL
