// N3DRenderSprite: the polygon renderer's output as a sprite.  The owner
// fills the renderer's lists as usual; RenderLists sorts them and records
// the rectangle the polygons cover, redrawing the old and the new area, and
// the sprite draws the sorted polygons into the drawing context its parent
// server hands it.
#pragma once

#include "legacy/sprite/nsprite.h"
#include "legacy/threed/n3d_render_polygon.h"

class NSL_EXPORT N3DRenderSprite : public NSprite, public N3DRenderPolygon
{
    NSL_DECLARE_RUNTIME_CLASS(N3DRenderSprite)

public:
    using NSprite::operator new;
    using NSprite::operator delete;
    using N3DRenderPolygon::Draw;
    using NSprite::Draw;

    N3DRenderSprite();
    virtual ~N3DRenderSprite();

    // NSprite.
    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;

    // N3DRenderPolygon: sorting also finds the covered rectangle.
    int32_t RenderLists() override;

    const NGL_RECT &GetRenderedRect() const { return m_rcRendered; }

protected:
    NGL_RECT m_rcRendered;
};
