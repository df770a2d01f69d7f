// Shape sprites: lines, filled rectangles, ellipses and polygons drawn
// through the drawing context's primitives, each with a colour word, a
// transparency (0 opaque .. 256) and shape flags handed to the primitive.
#pragma once

#include "base/nptr_array.h"
#include "legacy/sprite/nsprite.h"

#include <cstdint>

class NSL_EXPORT NShapeSprite : public NSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NShapeSprite)

public:
    // Colour 0xFF000000, transparency 0, shape flags 1.
    NShapeSprite();
    virtual ~NShapeSprite();

    bool IsDrawable() override;

    uint32_t GetColor() const { return m_dwColor; }
    void SetColor(uint32_t dwColor);
    int32_t GetTransparency() const { return m_nTransparency; }
    void SetTransparency(int32_t nTransparency);
    uint32_t GetShapeFlags() const { return m_dwShapeFlags; }
    void SetShapeFlags(uint32_t dwFlags);

protected:
    // Completes a primitive the raster target prepared.
    static void Finish(NGL_IMAGE_DRAW_CONTEXT *pRaster, int32_t nResult);

    uint32_t m_dwColor;
    int32_t m_nTransparency;
    uint32_t m_dwShapeFlags;
};

class NSL_EXPORT NLineSprite : public NShapeSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NLineSprite)

public:
    NLineSprite();
    virtual ~NLineSprite();

    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    // A count below 0 counts as 0.
    void SetPoints(const NGL_POINT *pPoints, int32_t nCount);
    uint32_t GetPointCount() const { return m_points.GetSize(); }

protected:
    NGL_RECT m_rcBound;
    NObjArray<NGL_POINT> m_points;
};

class NSL_EXPORT NRectangleSprite : public NShapeSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NRectangleSprite)

public:
    NRectangleSprite();
    virtual ~NRectangleSprite();

    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    void SetRect(const NGL_RECT &rect);

protected:
    NGL_RECT m_rect;
};

class NSL_EXPORT NEllipseSprite : public NShapeSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NEllipseSprite)

public:
    NEllipseSprite();
    virtual ~NEllipseSprite();

    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    void SetCenter(int32_t x, int32_t y);
    void SetRadius(int32_t rx, int32_t ry);

protected:
    int32_t m_xCenter;
    int32_t m_yCenter;
    int32_t m_xRadius;
    int32_t m_yRadius;
};

class NSL_EXPORT NPolygonSprite : public NShapeSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NPolygonSprite)

public:
    NPolygonSprite();
    virtual ~NPolygonSprite();

    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    // Only more than two vertices make a polygon; a count below 0 counts
    // as 0.
    void SetPoints(const NGL_POINT *pPoints, int32_t nCount);
    int32_t GetPointCount() const { return m_nCount; }

protected:
    NGL_RECT m_rcBound;
    int32_t m_nCount;
    NGL_POINT *m_pPoints;
};
