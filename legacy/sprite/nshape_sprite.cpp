/*
 * Turns stored geometry into prepared raster primitives. Each DrawTo fetches the image draw
 * context, calls the Prepare function of its shape with the style fields of the base class, and
 * passes the result to Finish, which does the drawing. The setters that move or reshape a sprite
 * call Invalidate(nullptr) on both sides of the change, because the area is then read through
 * GetRect and both the old and the new place have to be reported.
 */
#include "legacy/sprite/nshape_sprite.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NShapeSprite, NSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(NLineSprite, NShapeSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(NRectangleSprite, NShapeSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(NEllipseSprite, NShapeSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(NPolygonSprite, NShapeSprite)

NShapeSprite::NShapeSprite() : m_dwColor(0xFF000000u), m_nTransparency(0), m_dwShapeFlags(1) {}

NShapeSprite::~NShapeSprite() {}

bool NShapeSprite::IsDrawable()
{
    // A value of 255 still draws and 256 does not. NSprite::Invalidate asks this method too, so a
    // shape at 256 sends no redraw requests to its parent.
    return m_bVisible != 0 && m_nTransparency < 256;
}

void NShapeSprite::SetColor(uint32_t dwColor)
{
    // GetRect does not depend on the colour, so one request after the store covers the whole
    // change.
    m_dwColor = dwColor;
    Invalidate(nullptr);
}

void NShapeSprite::SetTransparency(int32_t nTransparency)
{
    m_nTransparency = nTransparency;
    Invalidate(nullptr);
}

void NShapeSprite::SetShapeFlags(uint32_t dwFlags)
{
    m_dwShapeFlags = dwFlags;
    Invalidate(nullptr);
}

// DrawPrimitive receives nothing but the target, so each prepared shape has to be finished before
// the next one is prepared. A nonzero result skips the draw.
void NShapeSprite::Finish(NGL_IMAGE_DRAW_CONTEXT *pRaster, int32_t nResult)
{
    // RasterFinishPrimitive after a prepared shape.
    if (nResult == 0)
        pRaster->DrawPrimitive(pRaster);
}

// The bound starts as 0,0,-1,-1, which the inclusive rectangle helpers count as empty.
NLineSprite::NLineSprite() : m_rcBound(NSpriteEmptyRect()) {}

NLineSprite::~NLineSprite() {}

NGL_RECT *NLineSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rcBound;
    return &rect;
}

void NLineSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    // Joins neighbouring points, so four points give the segments 0-1, 1-2 and 2-3. Starting at 1
    // also means that no points or a single point draw nothing.
    for (uint32_t index = 1; index < m_points.GetSize(); ++index)
    {
        const NGL_POINT *a = m_points.GetAt(index - 1);
        const NGL_POINT *b = m_points.GetAt(index);
        // RasterDrawLine
        Finish(raster, raster->PrepareLine(raster, a->x, a->y, b->x, b->y, m_dwColor,
                                           static_cast<uint32_t>(m_nTransparency), m_dwShapeFlags));
    }
}

void NLineSprite::SetPoints(const NGL_POINT *pPoints, int32_t nCount)
{
    // Must come before the bound is reset, while GetRect still returns the place of the old line.
    Invalidate(nullptr);
    m_points.RemoveAll();
    m_rcBound = NSpriteEmptyRect();
    // A null array counts as no points, whatever nCount says.
    const int32_t count = pPoints != nullptr ? std::max(nCount, 0) : 0;
    for (int32_t index = 0; index < count; ++index)
    {
        NGL_POINT *point = new (std::nothrow) NGL_POINT(pPoints[index]);
        // A failed allocation or Add ends the copy and keeps the points stored so far. The
        // rejected point still belongs to this loop, and deleting null does nothing.
        if (point == nullptr || m_points.Add(point) < 0)
        {
            delete point;
            break;
        }
    }
    // The bound is built from the stored points, not from the input, so it matches what DrawTo
    // draws even after a shortened copy. The first point seeds it, since growing from 0,0,-1,-1
    // would pull in the origin: (2,5) and (7,1) give 2,1,7,5.
    for (uint32_t index = 0; index < m_points.GetSize(); ++index)
    {
        const NGL_POINT &p = *m_points.GetAt(index);
        if (index == 0)
            m_rcBound = NGL_RECT{p.x, p.y, p.x, p.y};
        else
        {
            m_rcBound.left = std::min(m_rcBound.left, p.x);
            m_rcBound.top = std::min(m_rcBound.top, p.y);
            m_rcBound.right = std::max(m_rcBound.right, p.x);
            m_rcBound.bottom = std::max(m_rcBound.bottom, p.y);
        }
    }
    Invalidate(nullptr);
}

NRectangleSprite::NRectangleSprite() : m_rect{0, 0, 0, 0} {}

NRectangleSprite::~NRectangleSprite() {}

NGL_RECT *NRectangleSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rect;
    return &rect;
}

void NRectangleSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    // RasterFillRect
    Finish(raster,
           raster->PrepareFillRect(raster, &m_rect, m_dwColor, static_cast<uint32_t>(m_nTransparency), m_dwShapeFlags));
}

void NRectangleSprite::SetRect(const NGL_RECT &rect)
{
    Invalidate(nullptr);
    m_rect = rect;
    Invalidate(nullptr);
}

NEllipseSprite::NEllipseSprite() : m_xCenter(0), m_yCenter(0), m_xRadius(0), m_yRadius(0) {}

NEllipseSprite::~NEllipseSprite() {}

NGL_RECT *NEllipseSprite::GetRect(NGL_RECT &rect)
{
    // A negative radius would swap the edges and make the rectangle count as empty. With centre
    // (10,20) and radii (-4,3) the result is 6,17,14,23.
    const int32_t rx = std::abs(m_xRadius);
    const int32_t ry = std::abs(m_yRadius);
    rect = NGL_RECT{m_xCenter - rx, m_yCenter - ry, m_xCenter + rx, m_yCenter + ry};
    return &rect;
}

void NEllipseSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    const NGL_POINT centre{m_xCenter, m_yCenter};
    const NGL_POINT radii{m_xRadius, m_yRadius};
    // RasterFillEllipse
    Finish(raster, raster->PrepareEllipse(raster, &centre, &radii, m_dwColor, static_cast<uint32_t>(m_nTransparency),
                                          m_dwShapeFlags));
}

void NEllipseSprite::SetCenter(int32_t x, int32_t y)
{
    Invalidate(nullptr);
    m_xCenter = x;
    m_yCenter = y;
    Invalidate(nullptr);
}

void NEllipseSprite::SetRadius(int32_t rx, int32_t ry)
{
    Invalidate(nullptr);
    m_xRadius = rx;
    m_yRadius = ry;
    Invalidate(nullptr);
}

// The inverted bound counts as empty and is also the neutral start for the min and max steps in
// SetPoints.
NPolygonSprite::NPolygonSprite() : m_rcBound{INT_MAX, INT_MAX, INT_MIN, INT_MIN}, m_nCount(0), m_pPoints(nullptr) {}

NPolygonSprite::~NPolygonSprite()
{
    delete[] m_pPoints;
}

NGL_RECT *NPolygonSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rcBound;
    return &rect;
}

void NPolygonSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    if (m_nCount < 3 || m_pPoints == nullptr)
        return;
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    // RasterFillPolygon
    Finish(raster, raster->PreparePolygon(raster, m_pPoints, m_nCount, m_dwColor,
                                          static_cast<uint32_t>(m_nTransparency), m_dwShapeFlags));
}

void NPolygonSprite::SetPoints(const NGL_POINT *pPoints, int32_t nCount)
{
    Invalidate(nullptr);
    // The old array goes before the input is read, so pPoints must not point into m_pPoints.
    delete[] m_pPoints;
    m_pPoints = nullptr;
    m_nCount = 0;
    m_rcBound = NGL_RECT{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    // A negative count would reach the allocation as a huge size.
    const int32_t count = pPoints != nullptr ? std::max(nCount, 0) : 0;
    if (count > 2)
    {
        m_pPoints = new (std::nothrow) NGL_POINT[static_cast<uint32_t>(count)];
        if (m_pPoints != nullptr)
        {
            // The count is set only once the array exists, so a failed allocation leaves an empty
            // polygon with count 0 and a null pointer.
            m_nCount = count;
            for (int32_t index = 0; index < count; ++index)
            {
                const NGL_POINT &p = pPoints[index];
                m_pPoints[index] = p;
                // The bound reaches one pixel beyond the vertices on every side: (10,10), (20,10)
                // and (15,18) give 9,9,21,19.
                m_rcBound.left = std::min(m_rcBound.left, p.x - 1);
                m_rcBound.top = std::min(m_rcBound.top, p.y - 1);
                m_rcBound.right = std::max(m_rcBound.right, p.x + 1);
                m_rcBound.bottom = std::max(m_rcBound.bottom, p.y + 1);
            }
        }
    }
    Invalidate(nullptr);
}
