// KovaraGL::K3DMeshShaper: the procedural mesh builder.  Every shape it
// makes is a grid of rows of vertices (optionally closed along its columns
// or rows, optionally capped by a centre vertex at either end) delivered to
// a render buffer as one indexed triangle list.
//
// The grid: C columns and R rows give R + 1 rows of C + 1 vertices, vertex
// (row k, column j) at first + k × (C + 1) + j, where first is 1 behind a
// start cap's centre vertex and 0 otherwise; each cap takes the place of
// one row.  Two triangles per cell, (a + j, a + j + 1, b + j) and
// (a + j + 1, b + j + 1, b + j) for consecutive row starts a and b.
//
// The shaper's work arrays are scratch: a call fills them, the target
// copies what it is given, and the next call overwrites them.  A work array
// that holds fewer elements than a call needs is freed and allocated anew
// at the need rounded up to a multiple of 256 elements (its contents are not
// kept); it never shrinks, so a shaper drawing every frame stops allocating
// once it has met its largest mesh.  Embedded by value in its owners, used
// from one thread at a time.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DRenderBufferInterface;

class NSL_EXPORT K3DMeshShaper : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshShaper)

public:
    // Grid flags.
    enum : uint32_t
    {
        // Each row closes on itself: a quad joins its last vertex to its first.
        gridLoopColumns = 0x01,
        // The last row joins back to the first (never with the caps).
        gridLoopRows = 0x02,
        // A fan from a centre vertex (vertex 0) to the first row.
        gridCapFirst = 0x10,
        // A fan from the last row to a centre vertex after all rows.
        gridCapLast = 0x20,
        // Every triangle's second and third index swapped.
        gridReverse = 0x40,
    };

    enum : uint32_t
    {
        // Work arrays grow in steps of this many elements.
        workArrayStep = 256,
    };

    struct GridInfo
    {
        uint32_t nTriangles;
        uint32_t nVertices;
        // Index of the first vertex of the first body row.
        uint32_t iFirst;
        // Index just past the last body row (the end cap's centre vertex).
        uint32_t iWrap;
        // Number of row-to-row bands.
        uint32_t nBands;
    };

    // One frame rectangle of an animation atlas.
    struct FrameRect
    {
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
    };

    struct GridShape
    {
        uint32_t nFlags;
        uint32_t nColumns;
        uint32_t nRows;
    };

    K3DMeshShaper();
    virtual ~K3DMeshShaper();
    K3DMeshShaper(const K3DMeshShaper &) = delete;
    K3DMeshShaper &operator=(const K3DMeshShaper &) = delete;

    // Fills the counts of a grid of the flags, columns and rows; returns its
    // triangle count, 0 when the grid is empty.  A grid whose index count
    // would not fit in 32 bits counts as empty (all counts 0).
    static uint32_t GetGridInfo(GridInfo &info, uint32_t nFlags, uint32_t nColumns, uint32_t nRows);
    // Writes the info's triangle count of triangles (three indices each).
    static void MakeGridIndices(uint32_t nFlags, uint32_t nColumns, const GridInfo &info, uint32_t *pIndices);

    // Adds the grid over the caller's vertex arrays (null normals, texture
    // coordinates or colours are left to the target) as one indexed
    // triangle list: 1 without a call when the grid has no triangle (or the
    // index array cannot be had), else the target's AddIndexedTriangleList.
    int AddGridMesh(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nColumns,
                    uint32_t nRows, const K3DFloatVector4 *pvPosition, const K3DFloatVector4 *pvNormal,
                    const K2DFloatVector *pvUV, const Color3D *pColor);

    // Polygon triangulation by ear clipping.  The polygon is a ring of n
    // points (x, y, z; w is not read), not necessarily planar or convex.
    // Three indices into the ring are appended to the triangle array per
    // triangle, each triangle turning the polygon's way; links is scratch
    // (entries 2i and 2i + 1 the previous and next remaining point of i,
    // previous 0xFFFFFFFF for a removed point), grown to 2n.  Points nearer
    // than ε = 0.001 × the bounding box's diagonal to their predecessor are
    // merged away first.  The polygon's sense N is its area vector, turned
    // to point as the normals (p_prev − p_i) × (p_next − p_i) of convex
    // corners do; a corner whose normal points against N is reflex and is
    // never clipped while an ear can be found.  Returns the
    // triangle array's length after the call; 0 with nothing appended when
    // n < 3, when fewer than 3 points are left after merging, or when the
    // arrays cannot grow.
    static uint32_t TriangulatePolygon(KSystem::KArray<uint32_t> &triangles, KSystem::KArray<uint32_t> &links,
                                       const K3DFloatVector4 *pvPoints, uint32_t n);
    // The corner normal of i (over its current neighbours) · N ≥ 0; a
    // corner without area counts as convex.
    static bool IsConvexCorner(const KSystem::KArray<uint32_t> &links, uint32_t i, const K3DFloatVector4 &vNormal,
                               const K3DFloatVector4 *pvPoints);
    // 0 when the triangle (prev(c), c, next(c)) holds no other remaining
    // point (inside as the triangle turns, vNormal being a corner normal)
    // and has none within ε of an edge away from its ends; 1 otherwise.
    static uint32_t IsEarClear(uint32_t c, const KSystem::KArray<uint32_t> &links, const K3DFloatVector4 &vNormal,
                               const K3DFloatVector4 *pvPoints, float epsilon);
    // The first point from next(a) on, walking forward and stopping before
    // s, that is convex and has a clean ear (tested with its own corner
    // normal); f when there is none.
    static uint32_t FindEar(uint32_t f, uint32_t s, uint32_t a, const KSystem::KArray<uint32_t> &links,
                            const K3DFloatVector4 &vNormal, const K3DFloatVector4 *pvPoints, float epsilon);

    // The work arrays (for the shapes and for tests of the growing rule).
    const KSystem::KArray<uint32_t> &GetIndexArray() const { return m_arrayIndex; }

    // The growing rule: when the array holds fewer than n elements its
    // buffer is replaced by one of n rounded up to workArrayStep; the
    // buffer, or null when it cannot be had (the array is then empty).
    template <class T> static T *GrowWorkArray(KSystem::KArray<T> &array, uint32_t n)
    {
        if (array.GetLength() >= n)
            return array.GetBuffer();
        if (n > 0xFFFFFFFFu - (workArrayStep - 1))
            return nullptr;
        const uint32_t nRounded = (n + workArrayStep - 1) / workArrayStep * workArrayStep;
        array.ReleaseBuffer();
        if (array.Reserve(nRounded) != 0 || array.Resize(nRounded) != 0)
        {
            array.ReleaseBuffer();
            return nullptr;
        }
        return array.GetBuffer();
    }

protected:
    KSystem::KArray<K3DFloatVector4> m_arrayPosition;
    KSystem::KArray<K3DFloatVector4> m_arrayNormal;
    KSystem::KArray<K2DFloatVector> m_arrayUV;
    KSystem::KArray<Color3D> m_arrayColor;
    KSystem::KArray<uint32_t> m_arrayIndex;
    KSystem::KArray<float> m_arrayScalar;
    KSystem::KArray<FrameRect> m_arrayFrameRect;
};

} // namespace KovaraGL
