/*
 * Warps a sprite image through a grid of movable points and lets effectors animate that grid frame
 * by frame. SetDivision and SetSize fix the grid, and ResetMesh fills the source points and copies
 * them over the vertices. UpdateFrame steps the effectors, rebuilds the grid and lets them move
 * the vertices. The mesh then reaches the screen by one of two paths chosen by m_bDirectDraw: Draw
 * passes it to the context at paint time, while ApplyFilter redraws the image buffer through it.
 * SaveObject and LoadObject share one field order and have to change together.
 */
#include "common/kovaraglx/sprite/kglx_sprite_filter_mesh_warp.h"

#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_saved_records.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterMeshWarp, KovaraGL::KGLSpriteFilter)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterMeshWarp::Effector, KovaraGL::KGLObject)

namespace {

using Point = KGLSpriteFilterMeshWarp::Point;

// The limit also keeps the point arithmetic small: the largest grid has 1025 × 1025 = 1,050,625
// points, so the uint32_t products cannot overflow. A negative division, as a damaged body may
// hold, fails here before it is cast to unsigned.
bool DivisionInRange(int32_t n)
{
    return n >= 0 && n <= (int32_t)KGLSpriteFilterMeshWarp::maxDivision;
}

// Returns 0 as soon as one direction has no cells, unlike the plain product (cols + 1) × (rows +
// 1) that sizes the arrays. A 4 × 0 grid gives 0 here, although its arrays are sized for 5 points.
uint32_t PointsOfGrid(int32_t nColumns, int32_t nRows)
{
    if (nColumns <= 0 || nRows <= 0)
        return 0;
    return (uint32_t)(nColumns + 1) * (uint32_t)(nRows + 1);
}

void PutPoint(uint8_t *p, const Point &point)
{
    // The floats travel as their raw bits, so a coordinate is saved exactly, without rounding:
    // 1.0f goes out as the word 0x3F800000. PutWord then settles the byte order.
    uint32_t bits[2];
    std::memcpy(&bits[0], &point.x, 4);
    std::memcpy(&bits[1], &point.y, 4);
    SavedBody::PutWord(p, bits[0]);
    SavedBody::PutWord(p + 4, bits[1]);
}

int WritePoints(KSystem::KFileInterface *pStream, const KSystem::KArray<Point> &points)
{
    const uint32_t n = points.GetLength();
    if (SavedBody::WriteWord(pStream, n) != 0)
        return 1;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t bytes[8];
        PutPoint(bytes, points[i]);
        if (pStream->Write(bytes, 8) != 8)
            return 1;
    }
    return 0;
}

// u32 n and n points, which must be nExpected; appended as they are read,
// so a corrupt count reserves nothing ahead of the data.
int ReadPoints(KSystem::KFileInterface *pStream, KSystem::KArray<Point> &points, uint32_t nExpected)
{
    uint32_t n = 0;
    if (SavedBody::ReadWord(pStream, n) != 0 || n != nExpected)
        return 1;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t bytes[8];
        if (pStream->Read(bytes, 8) != 8)
            return 1;
        const uint32_t bits[2] = {SavedBody::GetWord(bytes), SavedBody::GetWord(bytes + 4)};
        Point point;
        std::memcpy(&point.x, &bits[0], 4);
        std::memcpy(&point.y, &bits[1], 4);
        if (points.Add(point) < 0)
            return 1;
    }
    return 0;
}

// If the resize fails, nothing is copied. The caller must supply at least n points, since the
// length of pPoints cannot be checked.
void CopyPoints(KSystem::KArray<Point> &points, const Point *pPoints, uint32_t n)
{
    if (points.Resize(n) == 0 && n != 0)
        std::memcpy(points.GetBuffer(), pPoints, n * sizeof(Point));
}

} // namespace

// Effector -------------------------------------------------------------------------

NSLObject *KGLSpriteFilterMeshWarp::Effector::CreateObject()
{
    return new Effector;
}

KGLSpriteFilterMeshWarp::Effector::~Effector() {}

void KGLSpriteFilterMeshWarp::Effector::Attach(int32_t, int32_t, int32_t, int32_t) {}

bool KGLSpriteFilterMeshWarp::Effector::Update(KGLSprite *, KGLSpriteFilterMeshWarp *, uint32_t)
{
    return true;
}

void KGLSpriteFilterMeshWarp::Effector::Apply(KGLSpriteFilterMeshWarp *, Point *, const Point *, int32_t, int32_t) {}

// The filter ----------------------------------------------------------------------------

NSLObject *KGLSpriteFilterMeshWarp::CreateObject()
{
    return new KGLSpriteFilterMeshWarp;
}

KGLSpriteFilterMeshWarp::KGLSpriteFilterMeshWarp()
    : m_bExplicitSource(false), m_bDirectDraw(true), m_bKeepEdges(true), m_nWidth(0), m_nHeight(0), m_nColumns(0),
      m_nRows(0)
{}

KGLSpriteFilterMeshWarp::KGLSpriteFilterMeshWarp(const KGLSpriteFilterMeshWarp &filter)
    : KGLSpriteFilter(filter), m_source(filter.m_source), m_vertices(filter.m_vertices),
      m_bExplicitSource(filter.m_bExplicitSource), m_bDirectDraw(filter.m_bDirectDraw),
      m_bKeepEdges(filter.m_bKeepEdges), m_nWidth(filter.m_nWidth), m_nHeight(filter.m_nHeight),
      m_nColumns(filter.m_nColumns), m_nRows(filter.m_nRows), m_rectBounds(filter.m_rectBounds)
{
    // Effectors hold state of their own, so two filters cannot share them. SetAt with the same
    // index keeps each copy at the position of its source, null entries included.
    for (uint32_t i = 0; i < filter.m_effectors.GetLength(); ++i)
    {
        Effector *pSource = filter.m_effectors.GetAt(i);
        KGLObject *pCopy = pSource != nullptr ? pSource->Duplicate() : nullptr;
        Effector *pEffector = KSystem::TypedCast<Effector>(pCopy);
        // A duplicate of another type has no owner once the cast fails, so it is deleted through
        // its base pointer.
        if (pEffector == nullptr)
            delete pCopy;
        if (m_effectors.SetAt(i, pEffector) != 0)
            delete pEffector;
    }
}

KGLSpriteFilterMeshWarp::~KGLSpriteFilterMeshWarp() {}

KGLObject *KGLSpriteFilterMeshWarp::Duplicate()
{
    return new KGLSpriteFilterMeshWarp(*this);
}

uint32_t KGLSpriteFilterMeshWarp::GridPoints() const
{
    return PointsOfGrid(m_nColumns, m_nRows);
}

// Both arrays are resized before the divisions are stored, so the new divisions never stand beside
// arrays too short for them. ResetMesh then overwrites whatever vertices were set before.
int KGLSpriteFilterMeshWarp::SetDivision(int32_t nColumns, int32_t nRows)
{
    if (!DivisionInRange(nColumns) || !DivisionInRange(nRows))
        return 1;
    const uint32_t n = (uint32_t)(nColumns + 1) * (uint32_t)(nRows + 1);
    if (m_source.Resize(n) != 0 || m_vertices.Resize(n) != 0)
        return 1;
    m_nColumns = nColumns;
    m_nRows = nRows;
    ResetMesh();
    return 0;
}

// SetSize and SetDivision may come in either order: without cells this ResetMesh returns at once,
// and the later SetDivision builds the grid from the stored size. Once there are cells, vertices
// given through SetVertices are replaced and must be set again.
void KGLSpriteFilterMeshWarp::SetSize(int32_t nWidth, int32_t nHeight)
{
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    ResetMesh();
}

void KGLSpriteFilterMeshWarp::GetDivision(int32_t *pColumns, int32_t *pRows) const
{
    if (pColumns != nullptr)
        *pColumns = m_nColumns;
    if (pRows != nullptr)
        *pRows = m_nRows;
}

void KGLSpriteFilterMeshWarp::GetSize(int32_t *pWidth, int32_t *pHeight) const
{
    if (pWidth != nullptr)
        *pWidth = m_nWidth;
    if (pHeight != nullptr)
        *pHeight = m_nHeight;
}

// The divisions must be set first, because they decide how many points are read from pPoints. The
// vertices keep their places until the next ResetMesh copies the new source over them.
void KGLSpriteFilterMeshWarp::SetSourceCoordinates(const Point *pPoints)
{
    if (pPoints == nullptr)
    {
        m_bExplicitSource = false;
        return;
    }
    CopyPoints(m_source, pPoints, (uint32_t)(m_nColumns + 1) * (uint32_t)(m_nRows + 1));
    m_bExplicitSource = true;
}

void KGLSpriteFilterMeshWarp::SetVertices(const Point *pPoints)
{
    if (pPoints == nullptr)
        return;
    // The divisions are never negative, so n is at least 1 and pPoints[0] below can be read even
    // without cells.
    const uint32_t n = (uint32_t)(m_nColumns + 1) * (uint32_t)(m_nRows + 1);
    CopyPoints(m_vertices, pPoints, n);
    float minX = pPoints[0].x, minY = pPoints[0].y, maxX = minX, maxY = minY;
    for (uint32_t i = 1; i < n; ++i)
    {
        minX = std::fmin(minX, pPoints[i].x);
        minY = std::fmin(minY, pPoints[i].y);
        maxX = std::fmax(maxX, pPoints[i].x);
        maxY = std::fmax(maxY, pPoints[i].y);
    }
    // The rectangle grows outwards to whole pixels. With x from -0.5 to 10.25 the left edge is
    // floor(-0.5) = -1 and the width is floor(11.25) - (-1) = 12, which covers -1 up to 11.
    const double x = std::floor((double)minX);
    const double y = std::floor((double)minY);
    m_rectBounds = KGLImageRect((int32_t)x, (int32_t)y, (int32_t)(std::floor((double)maxX + 1.0) - x),
                                (int32_t)(std::floor((double)maxY + 1.0) - y));
}

void KGLSpriteFilterMeshWarp::AddEffector(Effector *pEffector)
{
    if (pEffector == nullptr)
        return;
    // Attach passes on the grid as it is now, and neither SetDivision nor SetSize calls it again,
    // so the grid should be set before effectors are added. If the array refuses the effector it
    // is deleted, so the caller must not touch the pointer afterwards.
    pEffector->Attach(m_nColumns, m_nRows, m_nWidth, m_nHeight);
    if (m_effectors.Add(pEffector) < 0)
        delete pEffector;
}

void KGLSpriteFilterMeshWarp::MakeRegularGrid(KSystem::KArray<Point> &points) const
{
    if (points.Resize(GridPoints()) != 0 || GridPoints() == 0)
        return;
    // GridPoints was checked above, so neither divisor is zero. A width of 100 with 4 columns
    // gives a step of 25 and the points 0, 25, 50, 75 and 100. The sums run in double and are
    // narrowed to float only when stored, which keeps the accumulated error small.
    const double stepX = (double)m_nWidth / (double)m_nColumns;
    const double stepY = (double)m_nHeight / (double)m_nRows;
    Point *p = points.GetBuffer();
    double y = 0.0;
    for (int32_t j = 0; j <= m_nRows; ++j, y += stepY)
    {
        double x = 0.0;
        for (int32_t k = 0; k <= m_nColumns; ++k, x += stepX)
            *p++ = Point{(float)x, (float)y};
    }
}

// The vertices are overwritten as a whole, so any deformation is lost. That is what gives the
// effectors an undeformed grid to start from in every frame.
void KGLSpriteFilterMeshWarp::ResetMesh()
{
    if (GridPoints() == 0)
        return;
    if (!m_bExplicitSource)
        MakeRegularGrid(m_source);
    m_vertices = m_source;
}

const float *KGLSpriteFilterMeshWarp::SourceForDrawing() const
{
    // Point is two floats, so the array can be handed over as a flat run of x, y pairs.
    return m_bExplicitSource ? reinterpret_cast<const float *>(m_source.GetBuffer()) : nullptr;
}

bool KGLSpriteFilterMeshWarp::IsDrawingFilter()
{
    return m_bDirectDraw;
}

bool KGLSpriteFilterMeshWarp::GetDrawRect(KGLImageRect *pRect, KGLImageObject *)
{
    // This is the rectangle last stored by SetVertices or LoadObject, or copied from another
    // filter; the image plays no part in it.
    if (pRect != nullptr)
        *pRect = m_rectBounds;
    return true;
}

void KGLSpriteFilterMeshWarp::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                   KGLImageObject *pImage)
{
    if (pContext == nullptr || pImage == nullptr)
        return;
    if (!m_bDirectDraw)
    {
        pContext->DrawImage(param, pImage, nullptr);
        return;
    }
    // The caller's parameters are const, so the extra transparency is laid over a copy.
    KGLPaintParam copy = param;
    if (!LayExtraTransparency(copy, m_nValue2))
        return;
    // Without cells there is no mesh to draw the image through.
    if (GridPoints() == 0 || m_vertices.GetLength() != GridPoints())
    {
        pContext->DrawImage(copy, pImage, nullptr);
        return;
    }
    pContext->DrawMesh(reinterpret_cast<const float *>(m_vertices.GetBuffer()), SourceForDrawing(),
                       (uint32_t)m_nColumns, (uint32_t)m_nRows, copy, pImage, nullptr);
}

void KGLSpriteFilterMeshWarp::ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage)
{
    if (m_bDirectDraw || pContext == nullptr || pImage == nullptr || GridPoints() == 0 ||
        m_vertices.GetLength() != GridPoints())
        return;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return;
    KGLImageInfo work;
    // The work image is kept between calls and created anew only when size, format or depth
    // differ, which spares an allocation for each warped frame.
    if (m_imageWork.GetImageInfo(&work) != 0 || work.format != info.format || work.depth != info.depth ||
        work.width != info.width || work.height != info.height)
    {
        if (m_imageWork.CreateBuffer(&info, bufferOnMemory, 1, 0) != 0)
            return;
    }
    {
        // The inner block ends both locks before the context starts drawing with the two images.
        ScopedImageLock to(&m_imageWork, lockReadWrite);
        ScopedImageLock from(pImage, lockRead);
        if (!to.IsLocked() || !from.IsLocked())
            return;
        kglCopyImageBuffer(to.Buffer(), from.Buffer(), 0, 0, nullptr);
    }
    KGLPaintParam param;
    // A negative value 2 is no extra transparency, as in direct drawing.
    param.nTransparency = m_nValue2 < 0 ? 0 : (uint32_t)m_nValue2;
    // The image is both the picture to warp and the target, so the mesh is drawn from the copy in
    // m_imageWork. The target is cleared first, because a deformed mesh need not cover all the old
    // pixels.
    pContext->AttachTargetImage(pImage, nullptr, nullptr);
    pContext->FillClearTarget(0, 0);
    pContext->DrawMesh(reinterpret_cast<const float *>(m_vertices.GetBuffer()), SourceForDrawing(),
                       (uint32_t)m_nColumns, (uint32_t)m_nRows, param, &m_imageWork, nullptr);
    pContext->DetachTargetImage();
}

void KGLSpriteFilterMeshWarp::UpdateFrame(KGLSprite *pSprite, uint32_t nElapsed)
{
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
    {
        Effector *pEffector = m_effectors.GetAt(i);
        // A finished effector only leaves a null entry here, so the indices stay valid during the
        // loop. Compact closes the gaps afterwards.
        if (pEffector != nullptr && pEffector->Update(pSprite, this, nElapsed))
            m_effectors.SetAt(i, nullptr);
    }
    m_effectors.Compact();
    // The rebuild comes after the Update calls, so a size or division that an effector changes
    // through the filter already counts for this frame, and before Apply, so movements do not add
    // up from frame to frame.
    ResetMesh();
    const uint32_t n = GridPoints();
    // Apply and the edge copies below work on raw pointers and trust the divisions, so both arrays
    // must have exactly the grid's length.
    if (n == 0 || m_vertices.GetLength() != n || m_source.GetLength() != n)
        return;
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
        if (Effector *pEffector = m_effectors.GetAt(i))
            pEffector->Apply(this, m_vertices.GetBuffer(), m_source.GetBuffer(), m_nColumns, m_nRows);
    // The edges are restored after the last Apply, so they win over every effector. With 3 columns
    // and 2 rows a row has 4 points: points 0 to 3 and 8 to 11 are copied whole, and the loop
    // restores points 4 and 7 of the middle row.
    if (m_bKeepEdges)
    {
        const uint32_t nRowPoints = (uint32_t)m_nColumns + 1;
        Point *pVertices = m_vertices.GetBuffer();
        const Point *pSource = m_source.GetBuffer();
        std::memcpy(pVertices, pSource, nRowPoints * sizeof(Point));
        const uint32_t nLastRow = (uint32_t)m_nRows * nRowPoints;
        std::memcpy(pVertices + nLastRow, pSource + nLastRow, nRowPoints * sizeof(Point));
        for (uint32_t j = 1; j < (uint32_t)m_nRows; ++j)
        {
            pVertices[j * nRowPoints] = pSource[j * nRowPoints];
            pVertices[j * nRowPoints + nRowPoints - 1] = pSource[j * nRowPoints + nRowPoints - 1];
        }
    }
    if (m_effectors.GetLength() == 0 || pSprite == nullptr)
        return;
    // Direct drawing leaves the image buffer as it is and changes only how it is painted, while
    // buffer warping alters the pixels, so the two modes invalidate differently.
    if (m_bDirectDraw)
        pSprite->InvalidateSprite();
    else
        pSprite->InvalidateRect(nullptr);
}

int KGLSpriteFilterMeshWarp::SaveObject(KSystem::KFileInterface *pStream)
{
    if (KGLSpriteFilter::SaveObject(pStream) != 0)
        return 1;
    const uint32_t nFlags = (m_bExplicitSource ? (uint32_t)flagExplicitSource : 0u) |
                            (m_bDirectDraw ? (uint32_t)flagDirectDraw : 0u) |
                            (m_bKeepEdges ? (uint32_t)flagKeepEdges : 0u);
    // LoadObject picks these words by position: 1 and 2 are the size, 3 and 4 the divisions, 5 to
    // 8 the bounds. The casts keep the bits of negative values, and loading casts them back.
    const uint32_t words[] = {nFlags,
                              (uint32_t)m_nWidth,
                              (uint32_t)m_nHeight,
                              (uint32_t)m_nColumns,
                              (uint32_t)m_nRows,
                              (uint32_t)m_rectBounds.x,
                              (uint32_t)m_rectBounds.y,
                              (uint32_t)m_rectBounds.w,
                              (uint32_t)m_rectBounds.h};
    for (uint32_t word : words)
        if (SavedBody::WriteWord(pStream, word) != 0)
            return 1;
    // The source points are written only when explicit, because LoadObject can rebuild a regular
    // grid from the size and divisions.
    if ((m_bExplicitSource && WritePoints(pStream, m_source) != 0) || WritePoints(pStream, m_vertices) != 0)
        return 1;
    return SavedBody::WriteRecords<Effector>(pStream, m_effectors.GetLength(),
                                             [&](uint32_t i) { return m_effectors.GetAt(i); });
}

// Everything is read into locals first and the members change only after the last read, so a short
// or refused body leaves the filter as it was.
int KGLSpriteFilterMeshWarp::LoadObject(KSystem::KFileInterface *pStream)
{
    KGLSpriteFilter base;
    if (base.LoadObject(pStream) != 0)
        return 1;
    uint32_t words[9];
    for (uint32_t &word : words)
        if (SavedBody::ReadWord(pStream, word) != 0)
            return 1;
    const uint32_t nFlags = words[0];
    const int32_t nColumns = (int32_t)words[3];
    const int32_t nRows = (int32_t)words[4];
    // Every array of the filter is indexed by the grid: a body whose
    // divisions or point counts disagree with it is refused.
    if (!DivisionInRange(nColumns) || !DivisionInRange(nRows))
        return 1;
    // This is the array length, not GridPoints: a body with 0 × 0 divisions must still hold one
    // point.
    const uint32_t nPoints = (uint32_t)(nColumns + 1) * (uint32_t)(nRows + 1);
    KSystem::KArray<Point> source;
    KSystem::KArray<Point> vertices;
    if (((nFlags & flagExplicitSource) != 0 && ReadPoints(pStream, source, nPoints) != 0) ||
        ReadPoints(pStream, vertices, nPoints) != 0)
        return 1;
    uint32_t nEffectors = 0;
    if (SavedBody::ReadCount(pStream, nEffectors) != 0)
        return 1;
    // Read into a scratch list the filter takes over only once the whole
    // body read.
    KSystem::KPointerArray<Effector> effectors;
    // The scratch list does not own its effectors, so each failure from here on has to delete them
    // by hand. The lambda returns 1 so that it can serve as the failure result.
    auto dropEffectors = [&effectors]() {
        for (uint32_t i = 0; i < effectors.GetLength(); ++i)
            delete effectors.GetAt(i);
        return 1;
    };
    for (uint32_t i = 0; i < nEffectors; ++i)
    {
        bool bConsumed = false;
        Effector *pEffector = SavedBody::ReadRecord<Effector>(pStream, bConsumed);
        // bConsumed decides about failure, not the pointer: a consumed record that gave no
        // effector is kept as a null entry, which UpdateFrame skips.
        if (!bConsumed || effectors.Add(pEffector) < 0)
        {
            delete pEffector;
            return dropEffectors();
        }
    }

    CopyFilterValues(base);
    m_bExplicitSource = (nFlags & flagExplicitSource) != 0;
    m_bDirectDraw = (nFlags & flagDirectDraw) != 0;
    m_bKeepEdges = (nFlags & flagKeepEdges) != 0;
    m_nWidth = (int32_t)words[1];
    m_nHeight = (int32_t)words[2];
    m_nColumns = nColumns;
    m_nRows = nRows;
    m_rectBounds = KGLImageRect((int32_t)words[5], (int32_t)words[6], (int32_t)words[7], (int32_t)words[8]);
    m_vertices = vertices;
    // MakeRegularGrid reads the size and divisions from the members, so they have to be assigned
    // before this point.
    if (m_bExplicitSource)
        m_source = source;
    else
        MakeRegularGrid(m_source);
    // Without cells MakeRegularGrid leaves the array empty, while nPoints is at least 1. The
    // resize gives the source the same length as the vertices again.
    if (m_source.GetLength() != nPoints)
        m_source.Resize(nPoints);
    // The old effectors go only now that their replacements are complete. An effector that SetAt
    // refuses has no other owner left and is deleted.
    m_effectors.RemoveAll();
    for (uint32_t i = 0; i < effectors.GetLength(); ++i)
        if (m_effectors.SetAt(i, effectors.GetAt(i)) != 0)
            delete effectors.GetAt(i);
    return 0;
}

} // namespace KovaraGL
