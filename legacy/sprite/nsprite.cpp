/*
 * Gives the nodes of the sprite tree their default behaviour. Draw and DrawView run Prepare first
 * and then the drawing virtual, and the stereo variants fall back to the plain ones, so a kind
 * without stereo needs only GetRect and DrawTo. Perspective and 3D view questions climb through
 * the parents, and a root that does not override them answers null or false.
 */
#include "legacy/sprite/nsprite.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(NSprite, NSLObject)

NSprite::NSprite() : m_nPriority(0), m_pParent(nullptr), m_bVisible(0), m_bDepthSorted(0) {}

NSprite::~NSprite() {}

bool NSprite::IsDrawable()
{
    return m_bVisible != 0;
}

bool NSprite::IsVisible()
{
    return m_bVisible != 0;
}

void NSprite::SetVisible(bool flagVisible)
{
    if ((m_bVisible != 0) == flagVisible)
        return;
    // The parent is asked directly: this sprite's own Invalidate refuses
    // while it is invisible.
    NGL_RECT rect;
    if (m_pParent != nullptr)
        m_pParent->Invalidate(GetRect(rect));
    m_bVisible = flagVisible ? 1 : 0;
    // The rectangle is fetched again because the first call may have written into it and because a
    // kind's GetRect may depend on visibility.
    if (m_pParent != nullptr)
        m_pParent->Invalidate(GetRect(rect));
}

NGL_RECT *NSprite::GetViewRect(NGL_RECT &rect, const NSpriteStereoView *)
{
    return GetRect(rect);
}

bool NSprite::GetOpaqueRect(NGL_RECT &)
{
    return false;
}

void NSprite::Draw(NGL_DRAW_CONTEXT *pContext)
{
    Prepare();
    DrawTo(pContext);
}

void NSprite::DrawView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView)
{
    Prepare();
    DrawToView(pContext, pView);
}

void NSprite::Prepare() {}

void NSprite::DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *)
{
    DrawTo(pContext);
}

bool NSprite::Invalidate(NGL_RECT *pRect)
{
    // IsDrawable is virtual, so a kind can refuse redraws for reasons of its own.
    if (m_pParent != nullptr && IsDrawable())
        return m_pParent->InvalidateChild(this, pRect);
    return false;
}

bool NSprite::InvalidateChild(NSprite *pChild, const NGL_RECT *pRect)
{
    NGL_RECT region;
    // GetRect already answers in the parent's coordinates, so only a rectangle passed in needs
    // mapping. The local copy keeps the caller's rectangle unchanged when Invalidate writes back.
    if (pRect == nullptr)
        pChild->GetRect(region);
    else
    {
        region = *pRect;
        pChild->MapRectToParent(region, nullptr);
    }
    return Invalidate(&region);
}

void NSprite::MapRectToParent(NGL_RECT &, const NSpriteStereoView *) {}

const NSpritePerspective *NSprite::GetPerspective()
{
    return m_pParent != nullptr ? m_pParent->GetPerspective() : nullptr;
}

void NSprite::SetChildPriority(NSprite *pChild, int32_t nPriority)
{
    if (pChild != nullptr)
        pChild->m_nPriority = nPriority;
}

uint32_t NSprite::OnTimer(uint32_t)
{
    return 0;
}

float NSprite::GetDepth()
{
    return 0.0f;
}

bool NSprite::Get3DView(float (&position)[3], float (&target)[3], double &rRoll)
{
    return m_pParent != nullptr && m_pParent->Get3DView(position, target, rRoll);
}

void NSprite::SetPriority(int32_t nPriority)
{
    // Going through the parent lets a server override SetChildPriority and react to the new order.
    if (m_pParent != nullptr)
        m_pParent->SetChildPriority(this, nPriority);
    else
        m_nPriority = nPriority;
}

void NSpriteUnionRect(NGL_RECT &a, const NGL_RECT &b)
{
    if (NSpriteRectIsEmpty(b))
        return;
    // Without this case the union of 0,0,-1,-1 and 5,5,9,9 would wrongly start at the origin.
    if (NSpriteRectIsEmpty(a))
    {
        a = b;
        return;
    }
    a.left = std::min(a.left, b.left);
    a.top = std::min(a.top, b.top);
    a.right = std::max(a.right, b.right);
    a.bottom = std::max(a.bottom, b.bottom);
}

bool NSpriteIntersectRect(NGL_RECT &a, const NGL_RECT &b)
{
    a.left = std::max(a.left, b.left);
    a.top = std::max(a.top, b.top);
    a.right = std::min(a.right, b.right);
    a.bottom = std::min(a.bottom, b.bottom);
    // Bounds are inclusive, so columns 0 to 4 and 4 to 8 still share column 4. The rectangle a is
    // overwritten even when the result is false.
    return !NSpriteRectIsEmpty(a);
}
