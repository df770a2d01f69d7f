/*
 * Joins the polygon renderer to the sprite interface: RenderLists refreshes m_rcRendered, GetRect
 * reports it, and DrawTo draws the renderer's polygons without sorting them again.
 */
#include "legacy/sprite/n3d_render_sprite.h"

NSL_IMPLEMENT_RUNTIME_CLASS(N3DRenderSprite, NSprite, N3DRenderPolygon)

N3DRenderSprite::N3DRenderSprite() : m_rcRendered(NSpriteEmptyRect()) {}

N3DRenderSprite::~N3DRenderSprite() {}

NGL_RECT *N3DRenderSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rcRendered;
    return &rect;
}

void N3DRenderSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    N3DRenderPolygon::Draw(pContext, false, 0);
}

int32_t N3DRenderSprite::RenderLists()
{
    // The area the polygons covered so far.
    Invalidate(nullptr);
    NGL_DRAW_CONTEXT *pContext = GetContext();
    int32_t result = 0;
    if (pContext != nullptr)
    {
        result = N3DRenderPolygon::RenderLists();
        // A failed sort leaves here with m_rcRendered still holding the previous area.
        if (result != 0)
            return result;
        // The bounds come from the draw list, so this has to follow the sort.
        const ENTRY_LIST &list = GetList(listDraw);
        // GetDrawListBounds
        result = pContext->GetPrimitivesRect(pContext, &m_rcRendered, list.buffer, list.count);
    }
    else
        m_rcRendered = NSpriteEmptyRect();
    // The new area.
    Invalidate(nullptr);
    return result;
}
