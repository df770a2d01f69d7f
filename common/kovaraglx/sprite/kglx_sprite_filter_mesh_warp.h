// KovaraGL::KGLSpriteFilterMeshWarp: deforms the sprite image through a
// grid mesh.  The image is cut into cols × rows cells whose corners (the
// destination vertices) can be moved; both point arrays hold
// (cols + 1) × (rows + 1) points row by row.  Effectors move the vertices
// every frame, starting each frame from the undeformed grid.  The filter
// either draws the sprite image as the mesh at paint time (direct drawing,
// a drawing filter) or warps the buffer image in place.  A filter with
// cols × rows = 0 deforms nothing.
//
// KGLSpriteFilterMeshWarp::Effector is the effector interface: told the
// grid when added (Attach), stepped every frame (Update; true when it has
// finished and is to be deleted) and let to move the destination vertices
// (Apply).  The base finishes at its first step and moves nothing.
//
// Saved body (little-endian): the base filter's 32 bytes; u32 flags (bit 0
// explicit source coordinates, bit 1 direct drawing, bit 2 keep edges);
// i32 mesh width, height; i32 cols, rows; i32 bounding x, y, width, height;
// with bit 0, u32 n and n source points; u32 m and m destination points
// (two IEEE singles each); u32 effector count and one object record per
// effector.  A body whose divisions lie outside 0..1024 or whose point
// counts are not (cols + 1) × (rows + 1) is refused.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteFilterMeshWarp : public KGLSpriteFilter
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilterMeshWarp)

public:
    class Effector;

    struct Point
    {
        float x;
        float y;
    };

    enum : uint32_t
    {
        // Flags of the saved body.
        flagExplicitSource = 0x1,
        flagDirectDraw = 0x2,
        flagKeepEdges = 0x4,
        // The most cells across or down.
        maxDivision = 1024,
    };

    // Direct drawing and keep edges set, no grid.
    KGLSpriteFilterMeshWarp();
    // Transform, values, both point arrays, flags, size, divisions and
    // bounds; each effector through its own Duplicate (a copy that is not
    // an effector leaves a null entry); no work image.
    KGLSpriteFilterMeshWarp(const KGLSpriteFilterMeshWarp &filter);
    KGLSpriteFilterMeshWarp &operator=(const KGLSpriteFilterMeshWarp &) = delete;
    // Deletes the effectors.
    virtual ~KGLSpriteFilterMeshWarp();

    KGLObject *Duplicate() override;
    // 0, or 1 when a field went out short; an effector record's own failure
    // status otherwise.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read or a body whose arrays do not match its grid
    // (nothing changed then).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Direct drawing.
    bool IsDrawingFilter() override;
    // Direct drawing: the image drawn as the mesh, value 2 laid over the
    // transparency (nothing at 256 or more).  Otherwise drawn plainly.
    void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // The bounding rectangle; always true.
    bool GetDrawRect(KGLImageRect *pRect, KGLImageObject *pImage) override;
    // Buffer warping only: the image redrawn as the mesh, at value 2 as
    // transparency.
    void ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage) override;
    // Steps the effectors (deleting the finished ones), rebuilds the grid,
    // lets the effectors move it, puts the edges back when asked, and
    // invalidates the sprite while effectors remain.
    void UpdateFrame(KGLSprite *pSprite, uint32_t nElapsed) override;

    // The source coordinates become the regular grid unless explicit ones
    // were given; the vertices a copy of them.  Nothing without cells.
    virtual void ResetMesh();

    // 0, or 1 (nothing changed) for divisions outside 0..maxDivision.
    int SetDivision(int32_t nColumns, int32_t nRows);
    void SetSize(int32_t nWidth, int32_t nHeight);
    void GetDivision(int32_t *pColumns, int32_t *pRows) const;
    void GetSize(int32_t *pWidth, int32_t *pHeight) const;
    // With points: copies the grid's count of them and marks the source
    // coordinates explicit; null: the regular grid at the next ResetMesh.
    void SetSourceCoordinates(const Point *pPoints);
    // With points: copies the grid's count of them into the vertices and
    // recomputes the bounding rectangle; null does nothing.
    void SetVertices(const Point *pPoints);
    void SetDirectDraw(bool bDirect) { m_bDirectDraw = bDirect; }
    void SetKeepEdges(bool bKeep) { m_bKeepEdges = bKeep; }
    // Attach, then the filter owns it; null does nothing.
    void AddEffector(Effector *pEffector);

    uint32_t GetPointCount() const { return m_vertices.GetLength(); }
    const Point *GetVertices() const { return m_vertices.GetBuffer(); }
    const Point *GetSourceCoordinates() const { return m_source.GetBuffer(); }
    bool HasExplicitSource() const { return m_bExplicitSource; }
    bool IsDirectDraw() const { return m_bDirectDraw; }
    bool IsKeepEdges() const { return m_bKeepEdges; }
    const KGLImageRect &GetBoundingRect() const { return m_rectBounds; }
    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    Effector *GetEffectorAt(uint32_t index) const { return m_effectors.GetAt(index); }

    static NSLObject *CreateObject();

private:
    // (cols + 1) × (rows + 1), or 0 without cells.
    uint32_t GridPoints() const;
    // The regular grid of the mesh size into the array (sized to the grid).
    void MakeRegularGrid(KSystem::KArray<Point> &points) const;
    // The destination vertices to draw and the source points to pass (null
    // for the regular grid).
    const float *SourceForDrawing() const;

    KSystem::KObjectArray<Effector> m_effectors;
    KSystem::KArray<Point> m_source;
    KSystem::KArray<Point> m_vertices;
    bool m_bExplicitSource;
    bool m_bDirectDraw;
    bool m_bKeepEdges;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nColumns;
    int32_t m_nRows;
    KGLImageRect m_rectBounds;
    KGLImage m_imageWork;
};

class NSL_EXPORT KGLSpriteFilterMeshWarp::Effector : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Effector)

public:
    Effector() {}
    Effector(const Effector &) = delete;
    Effector &operator=(const Effector &) = delete;
    virtual ~Effector();

    // Told the grid when added; nothing here.
    virtual void Attach(int32_t nColumns, int32_t nRows, int32_t nWidth, int32_t nHeight);
    // The frame step: true when finished (the effector is then deleted);
    // true here.
    virtual bool Update(KGLSprite *pSprite, KGLSpriteFilterMeshWarp *pFilter, uint32_t nElapsed);
    // Moves destination vertices of the (cols + 1) × (rows + 1) grid;
    // nothing here.
    virtual void Apply(KGLSpriteFilterMeshWarp *pFilter, Point *pVertices, const Point *pSource, int32_t nColumns,
                       int32_t nRows);

    static NSLObject *CreateObject();
};

} // namespace KovaraGL
