/*
 * Sizes and places one content view inside another and, on top of that, turns such a view into a
 * button with colours for its display states. The content is held twice: as a child, which gets it
 * painted and hit, and through a reference, which may own it, so both have to be changed together
 * and the child link goes first. A size set on the outer view runs down through the client
 * rectangle to the content, level by level. The button keeps its look in one display state that
 * mouse events, checking and disabling change, and a click is a press and a release that both find
 * the button without a child under the pointer. It is reported to the parent as a command and then
 * to the click notifier.
 */
#include "common/kovaraglx/sprite/kglx_sprite_layout_view.h"

#include "codec/kgl_affine.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteLayoutView, KovaraGL::KGLSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteTouchableView, KovaraGL::KGLSpriteLayoutView)

// Layout view ----------------------------------------------------------------

KGLSpriteLayoutView::KGLSpriteLayoutView() {}

KGLSpriteLayoutView::KGLSpriteLayoutView(const KGLSpriteLayoutView &view)
    : KGLSprite(view), m_refContent(view.m_refContent), m_sizeView(view.m_sizeView)
{}

KGLSpriteLayoutView::~KGLSpriteLayoutView()
{
    // The content is a non-owning child; it leaves the children before the
    // reference (which may own and delete it) goes.
    if (KGLSpriteLayoutView *pContent = m_refContent.Get())
    {
        // The index is checked because the content may have left the children already.
        // OnDetachView is not called on this path.
        if (IndexOfChild(pContent) >= 0)
            DetachChild(pContent);
    }
    m_refContent.ReleaseReference();
}

// Width and height are taken separately from the larger of image and extent: an image of 100 by 40
// and an extent of 80 by 60 give 100 by 60. The size is written even when the answer is false for
// a zero side.
bool KGLSpriteLayoutView::GetContentSize(KGLSize *pSize)
{
    int32_t w = 0;
    int32_t h = 0;
    GetImageSize(&w, &h);
    if (w < m_sizeExtent.w)
        w = m_sizeExtent.w;
    if (h < m_sizeExtent.h)
        h = m_sizeExtent.h;
    if (pSize != nullptr)
        *pSize = KGLSize(w, h);
    return w != 0 && h != 0;
}

void KGLSpriteLayoutView::SetViewSize(const KGLSize &size)
{
    m_sizeView = size;
    m_sizeExtent = size;
    // The content fills the client rectangle and passes its own size on in the same way, so one
    // call lays out the whole chain.
    if (KGLSpriteLayoutView *pContent = m_refContent.Get())
    {
        KGLImageRect client;
        GetClientRect(&client);
        pContent->SetPosition(client.x, client.y);
        pContent->SetViewSize(KGLSize(client.w, client.h));
    }
}

// Both SetViewSize and ReplaceView place the content by this rectangle, so a change here moves it
// in both.
void KGLSpriteLayoutView::GetClientRect(KGLImageRect *pRect)
{
    if (pRect != nullptr)
        *pRect = KGLImageRect(0, 0, m_sizeView.w, m_sizeView.h);
}

// Called at the end of ReplaceView, when the view has been placed, sized and attached.
void KGLSpriteLayoutView::OnAttachView(KGLSpriteLayoutView *) {}

// Called when the view has left the children but is still held by the reference.
void KGLSpriteLayoutView::OnDetachView(KGLSpriteLayoutView *) {}

bool KGLSpriteLayoutView::GetSpriteRect(KGLSpriteRect *pRect)
{
    KGLSize size;
    if (!GetContentSize(&size))
        GetImageSize(&size.w, &size.h);
    // The corners are inclusive, hence the 1 taken off: a width of 100 ends at 99.
    KGLSpriteRect rect = {0, 0, size.w - 1, size.h - 1};
    if (!LocalRectToParent(rect))
        return KGLSprite::GetSpriteRect(pRect);
    KGLSpriteRect base;
    // The result covers both rectangles: own edges 0 to 99 and base edges -10 to 49 give -10 to
    // 99. An empty base rectangle is left out, since its corners would stretch the result for
    // nothing.
    if (KGLSprite::GetSpriteRect(&base) && base.right >= base.left && base.bottom >= base.top)
    {
        rect.left = base.left < rect.left ? base.left : rect.left;
        rect.top = base.top < rect.top ? base.top : rect.top;
        rect.right = base.right > rect.right ? base.right : rect.right;
        rect.bottom = base.bottom > rect.bottom ? base.bottom : rect.bottom;
    }
    if (pRect != nullptr)
        *pRect = rect;
    return true;
}

bool KGLSpriteLayoutView::IsHitPoint(double x, double y)
{
    // The whole view area takes the pointer, even where nothing is drawn. Visibility and the
    // hit-transparent flag are not looked at here; for a child, GetHitSpriteAt has tested them
    // before.
    if (x >= 0 && x < m_sizeView.w && y >= 0 && y < m_sizeView.h)
        return true;
    return KGLSprite::IsHitPoint(x, y);
}

// The reference is left set; both the detaching and the hook need the old view alive, so the
// caller replaces the reference afterwards.
void KGLSpriteLayoutView::LetGoOfContent()
{
    if (KGLSpriteLayoutView *pOld = m_refContent.Get())
    {
        DetachChild(pOld);
        OnDetachView(pOld);
    }
}

void KGLSpriteLayoutView::ReplaceView(KGLSpriteLayoutView *pView, bool bOwned)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    LetGoOfContent();
    if (bOwned && pView != nullptr)
    {
        // The holder owns the view from here; replacing or releasing the
        // reference deletes it.  A view already held by this reference's
        // holder stays in it.
        KSystem::KSmartObject *pHolder = KSystem::TypedCast<KSystem::KSmartObject>(m_refContent.GetReference());
        // Wrapping the same view in a second holder would leave two owners, the first of which
        // deletes the view as it is replaced.
        if (pHolder == nullptr || pHolder->m_pObject != pView)
            m_refContent.SetReference(new KSystem::KSmartObject(pView));
    }
    else
    {
        // A view in an owning holder here is given up by the holder first,
        // so that setting it again does not delete it.
        KSystem::KSmartObject *pHolder = KSystem::TypedCast<KSystem::KSmartObject>(m_refContent.GetReference());
        if (pHolder != nullptr && pHolder->m_pObject == pView)
            pHolder->m_pObject = nullptr;
        m_refContent.SetReference(pView);
    }
    if (pView == nullptr)
        return;
    KGLImageRect client;
    GetClientRect(&client);
    // Position and size are set before attaching, so the view has its final layout when it becomes
    // a child and when the hook runs.
    pView->SetPosition(client.x, client.y);
    pView->SetViewSize(KGLSize(client.w, client.h));
    AttachChild(pView);
    OnAttachView(pView);
}

// The view stays the caller's: replacing it later does not delete it.
void KGLSpriteLayoutView::SetView(KGLSpriteLayoutView *pView)
{
    ReplaceView(pView, false);
}

// Ownership passes to this view's reference. A null view just clears the content.
void KGLSpriteLayoutView::SetOwnedView(KGLSpriteLayoutView *pView)
{
    ReplaceView(pView, true);
}

// Takes the content out without deleting it. If it was owned here, ownership goes to the caller
// with the returned pointer.
KGLSpriteLayoutView *KGLSpriteLayoutView::DetachView()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSpriteLayoutView *pView = m_refContent.Get();
    KSystem::KSmartObject *pHolder = KSystem::TypedCast<KSystem::KSmartObject>(m_refContent.GetReference());
    if (pHolder != nullptr)
    {
        NSLObject *pHeld = pHolder->m_pObject;
        // The holder must let go before the reference is released, or it would delete the view
        // that is about to be returned.
        pHolder->m_pObject = nullptr;
        if (pView == nullptr && pHeld != nullptr)
        {
            // Not a layout view: nothing to hand back.
            m_refContent.ReleaseReference();
            delete pHeld;
            return nullptr;
        }
    }
    if (pView != nullptr)
    {
        DetachChild(pView);
        OnDetachView(pView);
    }
    m_refContent.ReleaseReference();
    return pView;
}

// Touchable view ---------------------------------------------------------------

KGLSpriteTouchableView::KGLSpriteTouchableView()
    : m_colors{0, 0, 0, 0}, m_nDisabledTransparency(128), m_bChecked(0), m_bTouchable(1), m_nDisplayState(0),
      m_pHoverNotifier(nullptr), m_pClickNotifier(nullptr)
{}

KGLSpriteTouchableView::~KGLSpriteTouchableView() {}

void KGLSpriteTouchableView::SetHoverNotifier(Notifier *pNotifier)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // A bare pointer is kept and the destructor does not delete it, so the notifier has to outlive
    // its use here or be reset to null.
    m_pHoverNotifier = pNotifier;
}

void KGLSpriteTouchableView::SetClickNotifier(Notifier *pNotifier)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_pClickNotifier = pNotifier;
}

void KGLSpriteTouchableView::SetTouchEnable(bool bEnable)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_bTouchable = bEnable ? 1 : 0;
    if (!bEnable)
        m_nDisplayState = stateNormal;
    // Needed in both directions, because PaintChildren draws the children differently by this
    // flag.
    InvalidateRect(nullptr);
}

void KGLSpriteTouchableView::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                        KGLImageObject *pImage)
{
    if (pContext == nullptr)
        return;
    KGLAffine affine;
    param.GetTransformation(&affine);
    pContext->PushTransformation();
    pContext->AppendTransformation(affine, param.nTransparency);
    // A state outside the four colours falls back to the normal one instead of reading past the
    // table.
    const int32_t nState = m_nDisplayState >= 0 && m_nDisplayState < 4 ? m_nDisplayState : stateNormal;
    pContext->FillRectangle(0, 0, m_sizeView.w, m_sizeView.h, m_colors[nState], 0.0, 0);
    // The transformation serves the background alone. DrawImage is given the same param, so
    // leaving it pushed would apply the placement twice.
    pContext->PopTransformation();
    if (pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
}

void KGLSpriteTouchableView::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    if (IsEnabled() && m_bTouchable)
    {
        KGLSpriteLayoutView::PaintChildren(pContext, pView, nView);
        return;
    }
    if (pContext == nullptr)
        return;
    KGLAffine identity;
    identity.SetIdentity();
    pContext->PushTransformation();
    // The children are dimmed as a group under an unchanged placement. A negative value counts as
    // 0, since the cast alone would make it huge.
    pContext->AppendTransformation(identity, m_nDisabledTransparency < 0 ? 0u : (uint32_t)m_nDisabledTransparency);
    KGLSpriteLayoutView::PaintChildren(pContext, pView, nView);
    pContext->PopTransformation();
}

bool KGLSpriteTouchableView::IsButtonChecked()
{
    return m_bChecked != 0;
}

void KGLSpriteTouchableView::CheckButton(bool bCheck)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_bChecked = bCheck ? 1 : 0;
    // Under the pointer the hover look stays, and the new check shows once the state returns to
    // rest.
    if (m_nDisplayState != stateHover)
    {
        m_nDisplayState = RestingState();
        InvalidateRect(nullptr);
    }
}

bool KGLSpriteTouchableView::HasChildAt(double x, double y)
{
    // The hit test rewrites its point, so it gets a local one and the callers' coordinates stay
    // valid.
    K2DVector point(x, y);
    return GetHitSpriteAt(point) != nullptr;
}

bool KGLSpriteTouchableView::OnMouseMove(double x, double y, uint64_t nFlags)
{
    K2DVector point;
    KGLSprite *pChild = GetMouseTarget(&point, x, y, nFlags);
    if (pChild != nullptr && pChild != this)
    {
        pChild->OnMouseMove(point.x, point.y, nFlags);
        // Over a child the button itself looks at rest, so that button and child are not
        // highlighted together.
        m_nDisplayState = RestingState();
        InvalidateRect(nullptr);
        return true;
    }
    // Hover is entered from the two resting states, so the notifier hears one call per entry
    // rather than one per move, and a pressed button stays pressed while the pointer moves on it.
    if (m_bTouchable && (m_nDisplayState == stateNormal || m_nDisplayState == stateChecked))
    {
        if (m_pHoverNotifier != nullptr)
            m_pHoverNotifier->OnNotify(0, 0);
        m_nDisplayState = stateHover;
        InvalidateRect(nullptr);
    }
    KGLSpriteLayoutView::OnMouseMove(x, y, nFlags);
    return true;
}

void KGLSpriteTouchableView::OnMouseLeave(uint64_t nFlags)
{
    KGLSpriteLayoutView::OnMouseLeave(nFlags);
    // This also drops a pressed state: a release after leaving and coming back finds the hover
    // state and does not click.
    m_nDisplayState = RestingState();
    InvalidateRect(nullptr);
}

bool KGLSpriteTouchableView::OnLButtonDown(double x, double y, uint64_t)
{
    // Answering false lets OnButtonDown pass the press on to the child.
    if (HasChildAt(x, y))
        return false;
    // The focus is taken before the touch test, so a view that is not touchable still gets it.
    if ((m_flags & flagFocusable) != 0)
        SetKeyFocus();
    if (m_bTouchable)
    {
        m_nDisplayState = statePressed;
        InvalidateRect(nullptr);
    }
    return true;
}

bool KGLSpriteTouchableView::OnLButtonUp(double x, double y, uint64_t)
{
    if (HasChildAt(x, y))
        return false;
    // The release is consumed without a click, so it does not reach anything further in the
    // routing.
    if (!m_bTouchable)
        return true;
    if (m_nDisplayState == statePressed)
        OnClicked();
    // Set after OnClicked, so it replaces whatever display state the click's receivers chose, for
    // instance through CheckButton; the check itself is kept.
    m_nDisplayState = stateHover;
    InvalidateRect(nullptr);
    return true;
}

void KGLSpriteTouchableView::OnClicked()
{
    KGLSprite *pParent = GetParent();
    // The bare ID is the command, and the parents add theirs in front as it climbs. It starts at
    // the parent, so this view's own key listener is not asked, and a view without an ID reports
    // to the notifier alone.
    if (GetID().GetLength() != 0 && pParent != nullptr)
    {
        KSystem::KString strID = GetID();
        pParent->OnCommand(strID.GetTerminatedText(), 0, 0, 0, 0);
    }
    if (m_pClickNotifier != nullptr)
        m_pClickNotifier->OnNotify(0, 0);
}

} // namespace KovaraGL
