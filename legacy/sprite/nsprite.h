// The node of the previous generation's 2D sprite tree, and the records the
// whole tree shares.
//
// A sprite holds only its drawing priority, its parent (a sprite server,
// which owns it through its child list) and its visibility.  What it covers,
// how it draws and how its rectangles map into the parent are virtual
// operations of the kinds.  Invalidation climbs the tree: a sprite's
// Invalidate becomes the parent's InvalidateChild, which maps the rectangle
// into the parent's coordinates and calls the parent's own Invalidate, up to
// a server with a picture of its own, which records the rectangle as dirty.
// Drawing is driven by the parent server, which hands each child a drawing
// context attached to its picture.
#pragma once

#include "base/nsl_object.h"
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

// The view of one eye of a stereo pair, handed down the tree while a server
// renders that eye.  The right eye gets the negated eye offset of the left.
struct NSpriteStereoView
{
    double rScreenDistance;
    double rEyeOffset;
    double rBaseDepth;
    int32_t nEyeIndex; // 0 left, 1 right
};

// The perspective of a server: the projection centre and screen distance.
struct NSpritePerspective
{
    float rCenterX;
    float rCenterY;
    float rScreenDistance;
};

// The camera of a server in 3D view mode: where it stands, the point it
// looks at and its roll (radians).
struct NSprite3DView
{
    float position[3];
    float target[3];
    double rRoll;
};

class NSL_EXPORT NSprite : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSprite)

public:
    // Priority 0, no parent, invisible.
    NSprite();
    virtual ~NSprite();
    NSprite(const NSprite &) = delete;
    NSprite &operator=(const NSprite &) = delete;

    virtual bool IsDrawable();
    virtual bool IsVisible();
    // Redraws the old and the new place when the visibility changes.
    virtual void SetVisible(bool flagVisible);
    // The rectangle covered in the parent's coordinates.
    virtual NGL_RECT *GetRect(NGL_RECT &rect) = 0;
    virtual NGL_RECT *GetViewRect(NGL_RECT &rect, const NSpriteStereoView *pView);
    // A rectangle in the parent's coordinates covered with opaque pixels.
    virtual bool GetOpaqueRect(NGL_RECT &rect);
    virtual void Draw(NGL_DRAW_CONTEXT *pContext);
    virtual void DrawView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView);
    virtual void Prepare();
    virtual void DrawTo(NGL_DRAW_CONTEXT *pContext) = 0;
    virtual void DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView);
    // Asks for a redraw of the rectangle (own coordinates; null: the whole
    // sprite).  A server may write the rectangle it recorded back into it.
    virtual bool Invalidate(NGL_RECT *pRect);
    virtual bool InvalidateChild(NSprite *pChild, const NGL_RECT *pRect);
    virtual void MapRectToParent(NGL_RECT &rect, const NSpriteStereoView *pView);
    virtual const NSpritePerspective *GetPerspective();
    virtual void SetChildPriority(NSprite *pChild, int32_t nPriority);
    virtual uint32_t OnTimer(uint32_t nElapsedMs);
    virtual float GetDepth();
    virtual bool Get3DView(float (&position)[3], float (&target)[3], double &rRoll);

    // With a parent the parent re-sorts and redraws; without one the value
    // is only stored.
    void SetPriority(int32_t nPriority);
    int32_t GetPriority() const { return m_nPriority; }
    NSprite *GetParent() const { return m_pParent; }
    bool IsDepthSorted() const { return m_bDepthSorted != 0; }
    void AttachParent(NSprite *pParent) { m_pParent = pParent; }
    void DetachParent() { m_pParent = nullptr; }
    void StorePriority(int32_t nPriority) { m_nPriority = nPriority; }

protected:
    int32_t m_nPriority;
    NSprite *m_pParent;
    uint8_t m_bVisible;
    uint8_t m_bDepthSorted;
};

// Rectangle helpers of the tree (inclusive bounds).
inline bool NSpriteRectIsEmpty(const NGL_RECT &r)
{
    return r.right < r.left || r.bottom < r.top;
}
inline NGL_RECT NSpriteEmptyRect()
{
    return NGL_RECT{0, 0, -1, -1};
}
// a grows to cover b; an empty b leaves a, an empty a becomes b.
NSL_EXPORT void NSpriteUnionRect(NGL_RECT &a, const NGL_RECT &b);
// a shrinks to its common part with b; false when nothing is left.
NSL_EXPORT bool NSpriteIntersectRect(NGL_RECT &a, const NGL_RECT &b);
// Whether outer holds all of inner.
inline bool NSpriteRectContains(const NGL_RECT &outer, const NGL_RECT &inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}
