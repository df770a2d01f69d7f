// The sub-form and sprite items of the basic form, and the stub sprite that
// ties a hosted sprite to its form.
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cmath>

namespace KovaraGL {

// Hosts a child form or a sprite as an item of a form and carries drawing, time and pointer input
// down to it. A sub-form passes the draw list straight to its child or, once buffered, renders the
// child into an image, optionally through an alpha mask, and adds that image to the list.
// Scrolling shifts the rendered child, and pointer positions get the opposite shift before they
// reach it. A sprite item hangs its sprite under a stub sprite, which hands invalidation, mouse
// capture and commands up to the item and the enclosing forms. Both items own what SetChildForm or
// SetSprite gives them.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::SubForm, KovaraGL::KGLBasicForm::Item,
                            KovaraGL::KGLBasicForm::ScrollListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::Sprite, KovaraGL::KGLBasicForm::Item)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicForm::Sprite::StubSprite, KovaraGL::KGLSprite)

namespace {

// The masked draw's shading: alpha texture, texture mapping and smoothing,
// with 256 in the extended word that follows the flags.
constexpr uint64_t kMaskShading =
    (uint64_t)(shadingAlphaTexture | shadingTextureMapping | shadingTextureSmoothing) | ((uint64_t)256 << 32);

// The saved matrix and transparency of a draw list, put back when the scope
// ends (the transparency limited to 256).
class ListState
{
public:
    // Copies the matrix out of the list, because later appends change the list's own. The list
    // must outlive this object.
    explicit ListState(KGLDrawImageParamList &list)
        : m_list(list), m_affine(*list.GetTransformation()), m_nTransparency(list.GetTransparency())
    {}
    ~ListState()
    {
        m_list.SetTransformation(m_affine);
        m_list.SetTransparency(m_nTransparency < kglTransparencyMax ? m_nTransparency : kglTransparencyMax);
    }
    // A copy would put the list back a second time, at the end of its own scope.
    ListState(const ListState &) = delete;
    ListState &operator=(const ListState &) = delete;

private:
    KGLDrawImageParamList &m_list;
    KGLAffine m_affine;
    uint32_t m_nTransparency;
};

// The item matrix (applied first) and the item's transparency laid onto the
// list.
void EnterItem(KGLDrawImageParamList &list, const KGLBasicForm::Item &item)
{
    // Call this only after a ListState has been set up on the same list; both appends stay in
    // force until that scope ends.
    KGLAffine affine;
    item.GetTransform(&affine);
    list.AppendTransformation(affine);
    list.AppendTransparency(item.GetTransparency());
}

// Limits v to 0..rMax. The negated test also turns a NaN into 0, which a plain v <= 0 would let
// through.
float ClampFloat(float v, float rMax)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > rMax ? rMax : v;
}

} // namespace

// Sub-form ---------------------------------------------------------------------------

KGLBasicForm::SubForm::SubForm()
    : m_pChildForm(nullptr), m_bOwnsChild(0), m_pContext(nullptr), m_pMask(nullptr), m_margins{0, 0, 0, 0},
      m_rWheelStep(32.0f), m_ptScroll{0, 0}, m_ptAnchor{0, 0}, m_bBuffered(0), m_bMasked(0), m_bScrollable(0),
      m_bVertical(1), m_bDragging(0)
{}

// Buffers and context go before the child form, and the child is deleted only when SetChildForm
// marked it as owned.
KGLBasicForm::SubForm::~SubForm()
{
    m_bufferSecond.ReleaseBuffer();
    m_bufferFirst.ReleaseBuffer();
    delete m_pContext;
    m_pContext = nullptr;
    m_refScrollBar.ReleaseReference();
    if (m_bOwnsChild != 0)
        delete m_pChildForm;
    m_pChildForm = nullptr;
}

// Takes ownership of the form; the previous one is deleted if it was owned. Passing the current
// form again changes nothing, which also keeps it from being deleted while in use.
void KGLBasicForm::SubForm::SetChildForm(KGLBasicForm *pForm)
{
    if (pForm == m_pChildForm)
        return;
    KGLBasicForm *pOld = m_pChildForm;
    // Read before the flag is overwritten for the new form. The old form is deleted only after the
    // member points elsewhere, so nothing reached during its destruction finds it through this
    // item.
    const bool bOwned = m_bOwnsChild != 0;
    m_pChildForm = pForm;
    m_bOwnsChild = pForm != nullptr ? 1 : 0;
    if (bOwned)
        delete pOld;
    if (pForm != nullptr)
    {
        // The parent link is what lets commands and coordinate walks climb from the child form to
        // the form holding this item.
        pForm->SetParentItem(this);
        // A buffer shows the new form only once it is rendered again; the
        // forms above redraw too.
        pForm->Invalidate();
    }
    else
        Invalidate();
}

// Returns 0 on success, otherwise the image's error code with the buffered flag left as it was.
int KGLBasicForm::SubForm::CreateBuffer(int32_t nWidth, int32_t nHeight, uint64_t nFlags)
{
    const int nResult = m_bufferFirst.CreateImage(nWidth, nHeight, 0, 32, nFlags, 1, 0);
    if (nResult == 0)
    {
        m_bBuffered = 1;
        // The new buffer holds nothing yet.
        if (m_pChildForm != nullptr)
            m_pChildForm->Invalidate();
    }
    return nResult;
}

// Sizes both buffers to the mask: the child is rendered into the first, then drawn through the
// mask into the second. The mask is not owned and must stay alive while it is set. A null mask
// returns 3, and other non-zero results come from the buffer creation.
int KGLBasicForm::SubForm::SetAlphaMask(KGLImageObject *pMask)
{
    m_pMask = pMask;
    if (pMask == nullptr)
        return 3;
    const int32_t w = pMask->GetWidth(), h = pMask->GetHeight();
    int nResult = m_bufferFirst.CreateImage(w, h, 0, 32, bufferOnDeviceOnly, 1, 0);
    if (nResult != 0)
        return nResult;
    m_bBuffered = 1;
    nResult = m_bufferSecond.CreateImage(w, h, 0, 32, bufferOnDeviceOnly, 1, 0);
    if (nResult != 0)
        return nResult;
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = kMaskShading;
    m_material.SetSurfaceAttribute(attribute);
    m_material.NotifyModified();
    // The rendered child supplies the colours as the main texture; the mask, as the second
    // texture, supplies the alpha.
    m_material.SetTexture(&m_bufferFirst, 0, (uint32_t)textureMain, 1.0f, 0.0f, nullptr);
    m_material.NotifyModified();
    m_material.SetTexture(pMask, 1, (uint32_t)textureAlpha, 1.0f, 0.0f, nullptr);
    m_material.NotifyModified();
    // Set only once both buffers and the material are ready, since Draw picks the second buffer by
    // this flag alone.
    m_bMasked = 1;
    if (m_pChildForm != nullptr)
        m_pChildForm->Invalidate();
    return 0;
}

// Forgets the mask without deleting it. With both flags cleared, Draw goes back to handing the
// list directly to the child form.
void KGLBasicForm::SubForm::ReleaseBuffers()
{
    if (m_bMasked != 0)
    {
        m_bufferSecond.ReleaseBuffer();
        m_pMask = nullptr;
        m_bMasked = 0;
    }
    if (m_bBuffered != 0)
    {
        m_bufferFirst.ReleaseBuffer();
        m_bBuffered = 0;
    }
}

// Created on first use, so a sub-form that renders no buffer has no context. The destructor
// deletes it.
K3DRenderContext *KGLBasicForm::SubForm::GetRenderContext()
{
    if (m_pContext == nullptr)
        m_pContext = new K3DRenderContext();
    return m_pContext;
}

void KGLBasicForm::SubForm::SetMargins(const Margins &margins)
{
    m_margins = margins;
    // The margins are part of the scroll limits, so the current position is clamped again and the
    // bar gets the new range.
    if (IsScrolling())
        SetScrollPosition(m_ptScroll, true);
}

// Setting a bar switches scrolling on; passing null lets go of the bar but leaves scrolling on.
void KGLBasicForm::SubForm::SetScrollBar(TrackBar *pBar)
{
    m_refScrollBar = pBar;
    if (pBar != nullptr)
        m_bScrollable = 1;
    if (IsScrolling())
        SetScrollPosition(m_ptScroll, true);
}

// The limit on each axis is child size plus both margins less the buffer size, and not below 0. A
// child 500 high with margins of 10 and 10 in a buffer 200 high gives 500 + 20 - 200 = 320; a
// child 100 high gives -80, hence 0.
void KGLBasicForm::SubForm::GetScrollLimits(float *pMaxX, float *pMaxY)
{
    int64_t w = 0, h = 0;
    if (m_pChildForm != nullptr)
    {
        w = m_pChildForm->GetFormRect().w;
        h = m_pChildForm->GetFormRect().h;
    }
    // In 64 bits: the margins come from descriptions and may be large.
    int64_t nMaxX = w + m_margins.left + m_margins.right - m_bufferFirst.GetWidth();
    int64_t nMaxY = h + m_margins.top + m_margins.bottom - m_bufferFirst.GetHeight();
    if (nMaxX < 1)
        nMaxX = 0;
    if (nMaxY < 1)
        nMaxY = 0;
    *pMaxX = (float)nMaxX;
    *pMaxY = (float)nMaxY;
}

// Scrolls along one axis only and forces the other to 0. The position is clamped here, so callers
// may pass values beyond the ends. bUpdateBar is false when the value came from the bar itself.
void KGLBasicForm::SubForm::SetScrollPosition(const Point &point, bool bUpdateBar)
{
    float rMaxX = 0, rMaxY = 0;
    GetScrollLimits(&rMaxX, &rMaxY);
    float rLimit, rValue;
    if (m_bVertical != 0)
    {
        m_ptScroll.x = 0;
        m_ptScroll.y = ClampFloat(point.y, rMaxY);
        rLimit = rMaxY;
        rValue = m_ptScroll.y;
    }
    else
    {
        m_ptScroll.y = 0;
        m_ptScroll.x = ClampFloat(point.x, rMaxX);
        rLimit = rMaxX;
        rValue = m_ptScroll.x;
    }
    TrackBar *pBar = m_refScrollBar.Get();
    if (bUpdateBar && pBar != nullptr)
    {
        // The range goes first, so that the value is set against the limit it was clamped to.
        pBar->SetRange((int32_t)rLimit);
        pBar->SetValue((int32_t)std::lround(rValue));
    }
    Invalidate();
}

// Undoes the shift of RenderChildForm, which places the child at margin less scroll. With a top
// margin of 10 and a scroll of 50, view y 30 is child y 30 + 50 - 10 = 70, and the child's 70 is
// drawn at 70 + 10 - 50 = 30.
KGLBasicForm::Point KGLBasicForm::SubForm::ViewToChild(const Point &point) const
{
    Point p = point;
    if (IsScrolling())
    {
        p.x += m_ptScroll.x;
        p.y += m_ptScroll.y;
    }
    p.x -= (float)m_margins.left;
    p.y -= (float)m_margins.top;
    return p;
}

// Renders in up to two passes: the child into the first buffer, then, when masked, the first
// buffer through the mask material into the second. It does nothing without a child or a buffer.
void KGLBasicForm::SubForm::RenderChildForm()
{
    if (m_pChildForm == nullptr || m_bBuffered == 0)
        return;
    K3DRenderContext *pContext = GetRenderContext();
    if (pContext == nullptr)
        return;
    float ox = (float)m_margins.left, oy = (float)m_margins.top;
    if (m_bScrollable != 0)
    {
        ox -= m_ptScroll.x;
        oy -= m_ptScroll.y;
    }
    // A list of its own, so the buffer's content does not depend on the matrix or transparency of
    // the list being drawn; those apply later, to the finished image.
    KGLDrawImageParamList list;
    KGLAffine affine;
    affine.SetIdentity();
    affine.a13 = ox;
    affine.a23 = oy;
    list.SetTransformation(affine);
    m_pChildForm->Draw(list);

    pContext->AttachTargetImage(&m_bufferFirst, nullptr, nullptr);
    pContext->FillClearTarget(0, 0);
    list.Paint(pContext);
    // The first buffer must be finished and detached here, because the masked pass reads it as a
    // texture.
    pContext->Finish();
    pContext->DetachTargetImage();

    if (m_bMasked == 0)
        return;
    pContext->AttachTargetImage(&m_bufferSecond, nullptr, nullptr);
    pContext->FillClearTarget(0, 0);
    const float w = (float)m_bufferFirst.GetWidth(), h = (float)m_bufferFirst.GetHeight();
    // The screen distance is w and the camera stands w before the quad at z 0, so the scale is w /
    // w = 1. The centre (w / 2, h / 2) moves the corner (-w / 2, -h / 2) to (0, 0), and the quad
    // covers the buffer exactly.
    pContext->SetProjectionScreen(K3DFloatVector(w / 2, h / 2, w), 1.0, 1.0);
    pContext->SetCamera(K3DMatrix(K3DVector(1, 1, 1)), K3DVector(0, 0, -(double)w));
    const K3DFloatVector4 vertices[4] = {K3DFloatVector4(-w / 2, -h / 2, 0, 1), K3DFloatVector4(w / 2, -h / 2, 0, 1),
                                         K3DFloatVector4(-w / 2, h / 2, 0, 1), K3DFloatVector4(w / 2, h / 2, 0, 1)};
    const K3DFloatVector4 normals[4] = {K3DFloatVector4(0, 0, -1, 0), K3DFloatVector4(0, 0, -1, 0),
                                        K3DFloatVector4(0, 0, -1, 0), K3DFloatVector4(0, 0, -1, 0)};
    const K2DFloatVector uv[4] = {K2DFloatVector(0, 0), K2DFloatVector(1, 0), K2DFloatVector(0, 1),
                                  K2DFloatVector(1, 1)};
    // Two triangles sharing the diagonal from vertex 0 to vertex 3, both wound the same way;
    // changing the order in one would turn it to face the other way.
    static const uint32_t indices[6] = {0, 2, 3, 0, 3, 1};
    pContext->AddIndexedTriangleList(&m_material, 0, 2, 4, vertices, normals, uv, nullptr, indices);
    pContext->Finish();
    pContext->DetachTargetImage();
}

// Draws nothing when hidden, fully transparent or without a child. The image is rendered again
// only when the child asks for it; otherwise the buffer from an earlier draw is reused.
void KGLBasicForm::SubForm::Draw(KGLDrawImageParamList &list)
{
    if (!IsVisible() || m_nTransparency >= kglTransparencyMax || m_pChildForm == nullptr)
        return;
    if (m_bBuffered != 0 && m_pChildForm->NeedsRedraw())
    {
        RenderChildForm();
        // Cleared only on the buffered path, after rendering, so the next invalidation of the
        // child is what triggers another rendering.
        m_pChildForm->ClearRedraw();
    }
    // Restores the list on both ways out below, so items drawn later do not inherit this item's
    // matrix or transparency.
    ListState state(list);
    EnterItem(list, *this);
    if (m_bBuffered == 0)
    {
        m_pChildForm->Draw(list);
        return;
    }
    const KGLPaintParam param;
    list.AddDrawImage(param, m_bMasked != 0 ? &m_bufferSecond : &m_bufferFirst, nullptr);
}

bool KGLBasicForm::SubForm::Advance(uint32_t nElapsed)
{
    return m_pChildForm != nullptr && m_pChildForm->Advance(nElapsed);
}

// The right and bottom edges are outside: in a buffer 200 wide, x 199.5 is inside and 200 is not.
bool KGLBasicForm::SubForm::InsideFirstBuffer(const Point &local)
{
    return local.x >= 0 && local.y >= 0 && local.x < (float)m_bufferFirst.GetWidth() &&
           local.y < (float)m_bufferFirst.GetHeight();
}

bool KGLBasicForm::SubForm::IsHitAt(const Point &point)
{
    Point local;
    FormToLocal(&local, point);
    // While scrolling, the whole buffer area counts as hit, so a drag or a wheel turn also works
    // over empty parts of the child.
    if (IsScrolling() && InsideFirstBuffer(local))
        return true;
    return m_pChildForm != nullptr && m_pChildForm->IsHitAt(ViewToChild(local));
}

// Items of the child form come first, with the point in their own coordinates; the sub-form itself
// is the fallback while scrolling. The result may therefore belong to a nested form. On a null
// result pLocal is left untouched.
KGLBasicForm::Item *KGLBasicForm::SubForm::HitTest(Point *pLocal, const Point &point)
{
    Point local;
    FormToLocal(&local, point);
    if (m_pChildForm != nullptr)
    {
        Point inner = {0, 0};
        Item *pHit = m_pChildForm->HitItem(&inner, ViewToChild(local));
        if (pHit != nullptr)
        {
            if (pLocal != nullptr)
                *pLocal = inner;
            return pHit;
        }
    }
    if (IsScrolling() && InsideFirstBuffer(local))
    {
        if (pLocal != nullptr)
            *pLocal = local;
        return this;
    }
    return nullptr;
}

void KGLBasicForm::SubForm::EndDrag()
{
    if (m_bDragging == 0)
        return;
    // Cleared before the release, so a call that comes back here during ReleaseMouse finds no drag
    // and returns.
    m_bDragging = 0;
    ReleaseMouse();
}

bool KGLBasicForm::SubForm::OnMouseHover(const Point &local)
{
    if (m_bDragging != 0)
    {
        const Point child = ViewToChild(local);
        // Keeps the child point that was grabbed under the pointer. With no margins, scroll 50 and
        // a press at y 30 the anchor is 80; moving to y 20 gives child y 70, so the scroll becomes
        // 50 - (70 - 80) = 60, and y 20 shows 80 again.
        SetScrollPosition(Point{m_ptScroll.x - (child.x - m_ptAnchor.x), m_ptScroll.y - (child.y - m_ptAnchor.y)},
                          true);
    }
    if (m_pChildForm != nullptr)
    {
        Point inner = {0, 0};
        // Converted anew, because the drag above may just have changed the scroll position.
        Item *pTarget = m_pChildForm->HitItemAt(&inner, ViewToChild(local));
        if (pTarget != nullptr)
            pTarget->OnMouseHover(inner);
    }
    return Item::OnMouseHover(local);
}

void KGLBasicForm::SubForm::OnMouseLeave()
{
    EndDrag();
    if (m_pChildForm != nullptr)
        m_pChildForm->OnMouseLeave();
    Item::OnMouseLeave();
}

// Scrolls by delta times the wheel step, so with the initial step of 32 a delta of 1 moves from
// 100 to 132, within the limits. The child item under the pointer and the base class are told as
// well, and the wheel counts as handled even at an end of the range.
bool KGLBasicForm::SubForm::OnMouseWheel(const Point &local, float delta)
{
    bool bHandled = false;
    if (IsScrolling())
    {
        Point point = m_ptScroll;
        if (m_bVertical != 0)
            point.y += delta * m_rWheelStep;
        else
            point.x += delta * m_rWheelStep;
        SetScrollPosition(point, true);
        bHandled = true;
    }
    if (m_pChildForm != nullptr)
    {
        Point inner = {0, 0};
        Item *pTarget = m_pChildForm->HitItemAt(&inner, ViewToChild(local));
        if (pTarget != nullptr && pTarget->OnMouseWheel(inner, delta))
            bHandled = true;
    }
    if (Item::OnMouseWheel(local, delta))
        bHandled = true;
    return bHandled;
}

bool KGLBasicForm::SubForm::OnButtonDown(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    if (IsScrolling() && nButton == buttonLeft)
    {
        m_bDragging = 1;
        // The anchor is kept in child coordinates, so it stays valid while the scroll position
        // changes during the drag.
        m_ptAnchor = ViewToChild(local);
        CaptureMouse();
        bHandled = true;
    }
    if (Item::OnButtonDown(local, nButton))
        bHandled = true;
    return bHandled;
}

bool KGLBasicForm::SubForm::OnButtonUp(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    // Ends the drag whichever button is released; the base class is still told.
    if (m_bDragging != 0)
    {
        EndDrag();
        bHandled = true;
    }
    if (Item::OnButtonUp(local, nButton))
        bHandled = true;
    return bHandled;
}

void KGLBasicForm::SubForm::OnScroll(int32_t nValue)
{
    if (!IsScrolling())
        return;
    Point point = m_ptScroll;
    if (m_bVertical != 0)
        point.y = (float)(uint32_t)nValue;
    else
        point.x = (float)(uint32_t)nValue;
    // The bar is not updated, since the value came from it; writing it back could send the two
    // calling each other.
    SetScrollPosition(point, false);
}

// Sprite item ---------------------------------------------------------------------------

KGLBasicForm::Sprite::Sprite() : m_pStub(nullptr), m_bOwnsStub(0), m_pSprite(nullptr), m_bOwnsSprite(0) {}

// Tears down from the sprite upward: detach it from the stub, delete it if owned, then delete the
// stub if owned. Deleting the sprite first would leave the stub holding a dead child.
KGLBasicForm::Sprite::~Sprite()
{
    // The stub no longer reaches this item while the sprite goes.
    if (m_pStub != nullptr)
        m_pStub->ForgetItem();
    if (m_pSprite != nullptr)
    {
        if (m_pStub != nullptr)
            m_pStub->DetachChild(m_pSprite);
        if (m_bOwnsSprite != 0)
            delete m_pSprite;
        m_pSprite = nullptr;
    }
    if (m_bOwnsStub != 0)
        delete m_pStub;
    m_pStub = nullptr;
}

// Takes ownership of the sprite and deletes an owned predecessor. The stub is made for the first
// sprite and then kept for later ones; a null sprite leaves it without a child.
void KGLBasicForm::Sprite::SetSprite(KGLSprite *pSprite)
{
    if (pSprite == m_pSprite)
        return;
    if (m_pStub == nullptr)
    {
        m_pStub = new StubSprite(this);
        m_bOwnsStub = 1;
    }
    if (m_pSprite != nullptr)
    {
        m_pStub->DetachChild(m_pSprite);
        if (m_bOwnsSprite != 0)
            delete m_pSprite;
    }
    m_pSprite = pSprite;
    m_bOwnsSprite = pSprite != nullptr ? 1 : 0;
    if (pSprite != nullptr)
        m_pStub->AttachChild(pSprite);
    Invalidate();
}

void KGLBasicForm::Sprite::Draw(KGLDrawImageParamList &list)
{
    if (!IsVisible() || m_nTransparency >= kglTransparencyMax || m_pSprite == nullptr)
        return;
    ListState state(list);
    EnterItem(list, *this);
    // The sprite completes its frame and draws itself before its entries are collected, and is
    // told of the paint only afterwards. The entries are collected while the item's matrix and
    // transparency are on the list.
    m_pSprite->PostUpdateFrame();
    m_pSprite->Draw(-1);
    m_pSprite->CollectDrawImageParams(&list, nullptr, -1);
    m_pSprite->OnPostPaint(-1);
}

// Time runs on for hidden items too, since only Draw tests visibility. The result is the sprite's
// own dirty state.
bool KGLBasicForm::Sprite::Advance(uint32_t nElapsed)
{
    if (m_pSprite == nullptr)
        return false;
    m_pSprite->UpdateFrame(nElapsed);
    return m_pSprite->IsDirty();
}

bool KGLBasicForm::Sprite::IsHitAt(const Point &point)
{
    if (m_pSprite == nullptr)
        return false;
    Point local;
    FormToLocal(&local, point);
    return m_pSprite->IsHitPoint((double)local.x, (double)local.y);
}

bool KGLBasicForm::Sprite::OnMouseHover(const Point &local)
{
    if (m_pSprite != nullptr)
        m_pSprite->OnMouseMove((double)local.x, (double)local.y, 0);
    return Item::OnMouseHover(local);
}

void KGLBasicForm::Sprite::OnMouseLeave()
{
    if (m_pSprite != nullptr)
        m_pSprite->OnMouseLeave(0);
    Item::OnMouseLeave();
}

bool KGLBasicForm::Sprite::OnMouseWheel(const Point &local, float delta)
{
    bool bHandled = false;
    // The wheel amount is passed as a whole number in units of 1/256: a delta of 1 becomes 256,
    // 0.5 becomes 128 and -1 becomes -256.
    if (m_pSprite != nullptr &&
        m_pSprite->OnMouseWheel((int32_t)std::lround(delta * 256.0f), (double)local.x, (double)local.y, 0))
        bHandled = true;
    if (Item::OnMouseWheel(local, delta))
        bHandled = true;
    return bHandled;
}

// The left button, like any other value not tested here, gives 0.
uint64_t KGLBasicForm::Sprite::ButtonFlags(int32_t nButton)
{
    if (nButton == buttonRight)
        return 0x10000;
    if (nButton == buttonMiddle)
        return 0x20000;
    return 0;
}

// The sprite and the base class both get the press, even when the sprite has handled it; either
// one makes it count as handled.
bool KGLBasicForm::Sprite::OnButtonDown(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    if (m_pSprite != nullptr && m_pSprite->OnButtonDown((double)local.x, (double)local.y, ButtonFlags(nButton)))
        bHandled = true;
    if (Item::OnButtonDown(local, nButton))
        bHandled = true;
    return bHandled;
}

bool KGLBasicForm::Sprite::OnButtonUp(const Point &local, int32_t nButton)
{
    bool bHandled = false;
    if (m_pSprite != nullptr && m_pSprite->OnButtonUp((double)local.x, (double)local.y, ButtonFlags(nButton)))
        bHandled = true;
    if (Item::OnButtonUp(local, nButton))
        bHandled = true;
    return bHandled;
}

// Stub sprite ----------------------------------------------------------------------------

KGLBasicForm::Sprite::StubSprite::StubSprite(KGLBasicForm::Sprite *pItem) : m_pItem(pItem) {}

KGLBasicForm::Sprite::StubSprite::~StubSprite()
{
    DetachSyncTimeout(100);
}

// The item is invalidated as a whole, whatever the rectangle. The item pointer is tested because
// the item lets go of the stub before its sprite is destroyed.
void KGLBasicForm::Sprite::StubSprite::InvalidateRect(const KGLSpriteRect *pRect)
{
    KGLSprite::InvalidateRect(pRect);
    if (m_pItem != nullptr)
        m_pItem->Invalidate();
}

// Captures in the form as well as in the sprite tree, so that the form keeps sending pointer input
// to this item. The result is the sprite tree's alone.
int KGLBasicForm::Sprite::StubSprite::SetMouseCapture()
{
    if (m_pItem != nullptr)
        m_pItem->CaptureMouse();
    return KGLSprite::SetMouseCapture();
}

int KGLBasicForm::Sprite::StubSprite::ReleaseMouseCapture()
{
    if (m_pItem != nullptr)
        m_pItem->ReleaseMouse();
    return KGLSprite::ReleaseMouseCapture();
}

// Climbs from the item's form through parent items to the first form with a host sprite, which
// receives the command. For form C inside B inside A, where only A has a host, the loop passes C
// and B and ends at A's host. Without an item or a host the base class handles it.
bool KGLBasicForm::Sprite::StubSprite::NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                                                     int32_t nPriority, int32_t bOverwritable)
{
    // One step per nesting level of the forms.
    for (KGLBasicForm *pForm = m_pItem != nullptr ? m_pItem->GetForm() : nullptr; pForm != nullptr;)
    {
        if (KGLSprite *pHost = pForm->GetHostSprite())
            return pHost->OnCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
        Item *pParent = pForm->GetParentItem();
        pForm = pParent != nullptr ? pParent->GetForm() : nullptr;
    }
    return KGLSprite::NotifyCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
}

namespace {

// An item's placement of a point, in single precision:
// rotation x zoom x (p - centre) + position.
void PlaceByItem(const KGLBasicForm::Item &item, K2DVector &point)
{
    const float r = item.GetRotation() * (3.14159265f / 180.0f);
    const float c = std::cos(r), s = std::sin(r);
    const float dx = ((float)point.x - item.GetCenter().x) * item.GetZoom().x;
    const float dy = ((float)point.y - item.GetCenter().y) * item.GetZoom().y;
    const float x = c * dx - s * dy + item.GetPosition().x;
    const float y = s * dx + c * dy + item.GetPosition().y;
    point.x = x;
    point.y = y;
}

} // namespace

// Continues a walk up the sprite tree where it ends at a stub, and returns the host sprite of the
// nearest enclosing form that has one. It returns null for a sprite that is not a stub, a
// forgotten item, an item without a form, or a chain without a host. The point is optional and
// changed in place, so it may have moved even when the result is null.
KGLSprite *KGLBasicForm::Sprite::StubSprite::ContinueWalk(KGLSprite *pSprite, K2DVector *pPoint)
{
    StubSprite *pStub = KSystem::TypedCast<StubSprite>(pSprite);
    if (pStub == nullptr)
        return nullptr;
    Item *pItem = pStub->GetItem();
    while (pItem != nullptr)
    {
        // Placed before the host is looked up, because the host expects the point in its form's
        // coordinates and not in the item's.
        if (pPoint != nullptr)
            PlaceByItem(*pItem, *pPoint);
        KGLBasicForm *pForm = pItem->GetForm();
        if (pForm == nullptr)
            return nullptr;
        if (KGLSprite *pHost = pForm->GetHostSprite())
            return pHost;
        pItem = pForm->GetParentItem();
    }
    return nullptr;
}

} // namespace KovaraGL
