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
//
// Mesh operations answer 0, statusFailed (1) when there is nothing to build
// (degenerate parameters, no image, a grid above the primitive caps, a work
// array that cannot grow; the target is then not called), or the target's
// own error as it stands.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DRenderBufferInterface;
class KGLImageObject;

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

    // One frame rectangle of an animation atlas (texels), as the image
    // library writes it.
    typedef KGLImageRect FrameRect;

    struct GridShape
    {
        uint32_t nFlags;
        uint32_t nColumns;
        uint32_t nRows;
    };

    typedef K3DVertexBufferInterface::PrimitiveBuffer PrimitiveBuffer;

    // A band along a polyline, 2m − 1 vertices wide for m colour entries.
    struct BandParam
    {
        enum : uint32_t
        {
            // The path closes: the last point joins back to the first.
            closedPath = 0x01,
        };
        uint32_t nFlags;
        // u from 0 on one edge to this on the other.
        float rUScale;
        // v advance per unit of path length, and v at the first point.
        float rVScale;
        float rVOffset;
        // Every vertex moved this far along the viewing vector.
        float rZBias;
        // m colour entries (required, m ≥ 2): entry 0 on the centre line,
        // entry j on the two vertices j away from it.
        const Color3D *pColors;
        uint32_t nColors;
        // m distance factors from the centre line (entry 0 unread), or null
        // for j / m.
        const float *pLevels;
    };

    // A tube of circular section along a polyline, with optional
    // hemispherical caps.  The bullet renderer keeps one per bullet kind
    // with these defaults.
    struct CappedTubeParam
    {
        enum : uint32_t
        {
            capFirst = 0x01,
            capLast = 0x02,
        };
        uint32_t nFlags = 0;
        float rRadius = 1.0f;
        // Vertices per ring (at least 2), rings per cap.
        uint32_t nRingDivisions = 16;
        uint32_t nCapDivisions = 8;
        // u advance around one ring, v advance per unit of path length.
        float rUScale = 1.0f;
        float rVScale = 1.0f;
        // u of the first vertex of every ring, v of the first ring.
        float rUOffset = 0.0f;
        float rVOffset = 0.0f;
        // v advance across one cap.
        float rCapVLength = 1.0f;
        // The top byte of the multiplicative colour is the base alpha.
        uint32_t nColorMultiply = 0xFFFFFFFFu;
        uint32_t nColorAdd = 0;
    };

    // The shape of a lightning bolt.
    struct ThunderParam
    {
        // Amplitude of the per-point zigzag, target length of a sub-segment.
        double rJointAmplitude;
        double rJointLength;
        // Amplitude of the slow wave, travel after which it picks a new
        // target.
        double rWaveAmplitude;
        double rWaveLength;
    };

    // A lightning bolt's jagged polyline, grown one control point at a time
    // at its head and consumed one at a time at its tail.  Every segment
    // between two control points is cut into 1 … 16 sub-segments whose
    // points are pushed across it by a slow random wave plus a random
    // zigzag, drawn from the caller's seed word.  Callers read the two
    // output arrays directly.
    struct NSL_EXPORT ThunderContext
    {
        enum : uint32_t
        {
            maxCuts = 16,
        };

        // Output points (x, y, z, 0), oldest first.
        KSystem::KArray<K3DFloatVector4> m_arrayPoint;
        // Input position of each output point: 0 for the first control
        // point, k + t for the point t along the segment added when k
        // control points had been taken in.
        KSystem::KArray<double> m_arrayParam;
        uint32_t m_nInputCount = 0;
        K3DFloatVector m_vLastPoint;
        K2DVector m_vWave;
        K2DVector m_vPrevWave;
        // Travel since the wave last stepped.
        double m_rWavePhase = 0;

        // A new bolt at the point; when its point cannot be stored the bolt
        // stays empty (input count 0).
        void Begin(uint32_t *pSeed, const K3DVector &vPoint, const ThunderParam &param);
        // Appends the segment to the point.  A point closer than 1e-7 to the
        // last one, or one whose output points cannot be stored, is not
        // taken in (nothing changes).
        void AddPoint(uint32_t *pSeed, const K3DVector &vPoint, const ThunderParam &param);
        // Begin with the first point and AddPoint with the others; n = 0
        // empties the bolt.
        void Build(uint32_t *pSeed, const ThunderParam &param, uint32_t n, const K3DVector *pvPoints);
        // Drops the oldest control point: its output points go and the
        // input positions move down by one.
        void ConsumeUpTo(void *pInstance);
        // How many sub-segments a segment of length h is cut into.
        static uint32_t CutCount(double h, double rJointLength);

    private:
        // Room for n more output points in both arrays.
        bool MakeRoom(uint32_t n);
        void Append(const K3DFloatVector4 &vPoint, double rParam);
    };

    // The placement of an image billboard: the image point that sits on
    // the particle, zoom, rotation in the billboard plane (degrees) and the
    // distance each particle is pushed away from the camera (0 = off).
    struct NSL_EXPORT BillboardImage
    {
        KGLImageObject *pImage = nullptr;
        float rCentreX = 0, rCentreY = 0;
        float rZoomX = 1, rZoomY = 1;
        float rAngle = 0;
        float rZBias = 0;

        // The corners of the image points (0, 0), (W, 0), (0, H), (W, H)
        // placed in the billboard plane as (x', y', 0, 0); the image size.
        KGLSize GetCorners(K3DFloatVector4 vCorners[4]) const;
        // The same corners as x' × first column + y' × second column of
        // the axes.
        KGLSize GetCornersOnAxes(K3DFloatVector4 vCorners[4], const K3DFloatMatrix &axes) const;
    };

    // The camera of sprite quads.
    struct SpriteQuadView
    {
        enum : uint32_t
        {
            // Each quad turned by its own direction and roll.
            quadDirections = 0x01,
        };
        // The fourth float of each row is not read.
        K3DFloatMatrix matrix;
        K3DFloatVector vCamera;
        // Not read here.
        float rScaleX, rScaleY;
        // Degrees.
        float rRoll;
        float rZBias;
        uint32_t nFlags;
        // Handed to k3dGetImageDeviceTexture.
        uint32_t nMaterialFlags;
        uint32_t nMaterialFlagsHigh;
    };

    // One sprite particle: a rectangle of a frame of its source image.
    struct SpriteQuad
    {
        // Null: no quad.
        KGLImageObject *pSource;
        int32_t nFrame;
        // The rectangle's offset from the frame's position and its size
        // (texels), and the hot spot inside it.
        int32_t nOffsetX, nOffsetY;
        int32_t nWidth, nHeight;
        float rHotX, rHotY;
        K3DFloatVector vPosition;
        uint32_t nColorMultiply;
        uint32_t nColorAdd;
        float rZoomX, rZoomY;
        // With the view's quadDirections: the quad's facing direction and
        // its roll about it (radians).
        K3DFloatVector vDirection;
        float rRoll;
    };

    // A flat ring or disc facing a direction: ring 0 at the outer edge,
    // the last at the inner radius.
    struct DiscParam
    {
        K3DFloatVector vCentre;
        // The facing direction (x, y, z), also every normal as given, and
        // the inner radius (w).
        K3DFloatVector4 vFacing;
        float rRingWidth;
        float rScaleX, rScaleY;
        float rUScale, rVScale;
        // Vertices per ring (at least 3; the last repeats the first).
        uint32_t nRingDivisions;
        // One colour per ring, or null.
        const Color3D *pRingColors;
        // At least 2.
        uint32_t nRingCount;
    };

    // A cylinder from its base centre along its axis.
    struct CylinderParam
    {
        K3DFloatVector vBase;
        K3DFloatVector vAxis;
        float rRadius;
        float rLength;
        // Vertices per ring (at least 1), bands along the length (at least
        // 2; one more ring).
        uint32_t nRingDivisions;
        uint32_t nLengthDivisions;
        float rUScale, rVScale;
        float rUOffset, rVOffset;
        uint32_t nColorMultiply;
        uint32_t nColorAdd;
    };

    struct SphereParam;
    // Sees each sphere vertex's colour before it is stored: the colour (to
    // change), the argument, the record, the angle around (θ) and the
    // latitude (φ − π/2).
    typedef void (*SphereColorCallback)(Color3D &color, uint32_t nArgument, const SphereParam &param, double rTheta,
                                        double rLatitude);

    // A sphere or sphere zone about the origin between two latitudes
    // (degrees; −90 is the top pole +Y, +90 the bottom one).
    struct SphereParam
    {
        float rRadius;
        float rScaleX, rScaleY, rScaleZ;
        float rStartAngle, rEndAngle;
        // A ring has this many vertices plus one (the seam repeated); at
        // least 1.
        uint32_t nRingDivisions;
        // Bands between the latitudes (at least 2; one more ring).
        uint32_t nBandCount;
        float rUScale, rVScale;
        float rUOffset, rVOffset;
        uint32_t nColorMultiply;
        uint32_t nColorAdd;
        SphereColorCallback pfnColor;
        uint32_t nColorArgument;
    };

    K3DMeshShaper();
    virtual ~K3DMeshShaper();
    K3DMeshShaper(const K3DMeshShaper &) = delete;
    K3DMeshShaper &operator=(const K3DMeshShaper &) = delete;

    // Fills the counts of a grid of the flags, columns and rows; returns its
    // triangle count, 0 when the grid is empty.  A grid above the primitive
    // caps of k3d_geometry_limits.h counts as empty (all counts 0).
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

    // MakeGridIndices of the shape into the reserved index array, then the
    // target's AddPrimitiveBuffer (null material, 0, triangle list, the
    // arrays, the index and vertex counts): the end of every builder.
    static int CommitGridMesh(const GridInfo &info, K3DVertexBufferInterface *pTarget, const GridShape &shape,
                              PrimitiveBuffer &buffer);

    // Bands.  vView is the viewing vector (the band faces against it);
    // points are N × 4 floats, widths N floats (required), alphas N words or
    // null.  Empty for N ≤ 1 or fewer than 2 colour entries.
    static uint32_t GetBandInfo(GridInfo &info, GridShape &shape, const BandParam &param, uint32_t nPoints);
    static void MakeBandVertices(const PrimitiveBuffer &buffer, const K3DFloatVector &vView, const BandParam &param,
                                 uint32_t nPoints, const K3DFloatVector4 *pvPoints, const float *pWidths,
                                 const uint32_t *pAlphas);
    int AddBand(K3DRenderBufferInterface *pTarget, const K3DFloatVector &vView, K3DMaterial *pMaterial,
                const BandParam &param, uint32_t nPoints, const K3DFloatVector4 *pvPoints, const float *pWidths,
                const uint32_t *pAlphas);
    static int BuildBand(K3DVertexBufferInterface *pTarget, const K3DFloatVector &vView, const BandParam &param,
                         uint32_t nPoints, const K3DFloatVector4 *pvPoints, const float *pWidths,
                         const uint32_t *pAlphas);
    // The band whose width at point i is its distance from the origin along
    // the axis times rScale, viewed along the axis.
    int AddBandAlongAxis(K3DRenderBufferInterface *pTarget, const K3DFloatVector &vAxis, const K3DFloatVector &vOrigin,
                         K3DMaterial *pMaterial, const BandParam &param, uint32_t nPoints, float rScale,
                         const K3DFloatVector4 *pvPoints, const uint32_t *pAlphas);

    // Capped tubes.  vReference is perpendicular to the first segment
    // (GetPathReferenceAxis); radius scales and alphas (0 … 255, scaling the
    // base alpha) are N values or null.  Empty for N ≤ 1 or fewer than 2
    // ring divisions.
    static uint32_t GetCappedTubeInfo(GridInfo &info, GridShape &shape, const CappedTubeParam &param, uint32_t nPoints,
                                      bool bInsideOut);
    static void MakeCappedTubeVertices(const PrimitiveBuffer &buffer, const CappedTubeParam &param,
                                       const K3DFloatVector &vReference, uint32_t nPoints,
                                       const K3DFloatVector4 *pvPoints, const float *pRadiusScales,
                                       const int32_t *pAlphas, bool bInsideOut);
    int AddCappedTube(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const CappedTubeParam &param,
                      const K3DFloatVector &vReference, uint32_t nPoints, const K3DFloatVector4 *pvPoints,
                      const float *pRadiusScales, const int32_t *pAlphas, bool bInsideOut);
    static int BuildCappedTube(K3DVertexBufferInterface *pTarget, const CappedTubeParam &param,
                               const K3DFloatVector &vReference, uint32_t nPoints, const K3DFloatVector4 *pvPoints,
                               const float *pRadiusScales, const int32_t *pAlphas);
    // (1, 0, 0) turned toward the first segment: the reference vector a
    // capped tube expects; (1, 0, 0) for fewer than two points.
    static void GetPathReferenceAxis(uint32_t nPoints, K3DFloatVector &vAxis, const K3DFloatVector4 *pvPoints);

    // Image billboards: one textured quad (two triangles) per particle,
    // all in one primitive.  Positions are required (4 floats each, the
    // fourth unread); colours, scales, orientations (direction and roll in
    // radians; the quad then no longer faces the camera) and stretches (with
    // orientations) may be null.  The whole image on every particle: 0 for
    // n = 0, 1 without an image, else the target's result.
    int BillboardParticle(K3DRenderBufferInterface *pTarget, const K3DFloatMatrix &view, const K3DFloatVector &vCamera,
                          uint32_t nMaterialFlags, uint32_t nMaterialFlagsHigh, const BillboardImage &image, uint32_t n,
                          const K3DFloatVector4 *pvPositions, const Color3D *pColors, const float *pScales,
                          const K3DFloatVector4 *pvOrientations, const float *pStretches);
    // The frame of each particle's index: from one atlas primitive when the
    // frames share one image, else one primitive per run of equal frames
    // (0 then).  An image without frames is drawn whole.
    int AnimationBillboardParticle(K3DRenderBufferInterface *pTarget, const K3DFloatMatrix &view,
                                   const K3DFloatVector &vCamera, uint32_t nMaterialFlags, uint32_t nMaterialFlagsHigh,
                                   const BillboardImage &image, uint32_t n, const K3DFloatVector4 *pvPositions,
                                   const uint32_t *pFrames, const Color3D *pColors, const float *pScales,
                                   const K3DFloatVector4 *pvOrientations, const float *pStretches);
    // 4n vertices and 6n indices of atlas quads, each textured by its
    // frame's rectangle (frame 0's for an index not below nRects, the whole
    // image without rectangles).
    static void MakeAtlasBillboardVertices(const PrimitiveBuffer &buffer, const K3DFloatMatrix &view,
                                           const K3DFloatVector &vCamera, const BillboardImage &image,
                                           const FrameRect *pRects, uint32_t nRects, uint32_t n,
                                           const K3DFloatVector4 *pvPositions, const uint32_t *pFrames,
                                           const Color3D *pColors, const float *pScales,
                                           const K3DFloatVector4 *pvOrientations, const float *pStretches);
    // m_arrayFrameRect with room for n rectangles (grown in steps of 16,
    // zeroed); null when it cannot be had.
    FrameRect *PrepareFrameRects(uint32_t n);
    // One quad per sprite particle, all textured by the image; the target's
    // result.
    int AddSpriteQuads(K3DRenderBufferInterface *pTarget, const SpriteQuadView &view, KGLImageObject *pImage,
                       uint32_t n, const FrameRect *pRects, const SpriteQuad *pQuads);
    // Runs of consecutive quads showing the same image, each one primitive
    // (quads without a source are left out); 0.
    int SpriteBillboardParticles(K3DRenderBufferInterface *pTarget, const SpriteQuadView &view, uint32_t n,
                                 const SpriteQuad *pQuads);
    // Width and height of the image's info ({0, 0} when it has none).
    static KGLSize GetImageSize(KGLImageObject *pImage);

    // Solids over the grid, with the same info / maker / adder / builder
    // rules as the bands.  Discs need 3 ring divisions and 2 rings,
    // cylinders 1 ring division and 2 length divisions, spheres 1 ring
    // division and 2 bands.  Inside out negates every normal and reverses
    // every triangle.
    static uint32_t GetDiscInfo(GridInfo &info, GridShape &shape, const DiscParam &param);
    static void MakeDiscVertices(const PrimitiveBuffer &buffer, const DiscParam &param);
    int AddDisc(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const DiscParam &param);
    static int BuildDisc(K3DVertexBufferInterface *pTarget, const DiscParam &param);
    static uint32_t GetCylinderInfo(GridInfo &info, GridShape &shape, const CylinderParam &param, bool bInsideOut);
    static void MakeCylinderVertices(const PrimitiveBuffer &buffer, const CylinderParam &param, bool bInsideOut);
    int AddCylinder(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const CylinderParam &param,
                    bool bInsideOut);
    static int BuildCylinder(K3DVertexBufferInterface *pTarget, const CylinderParam &param, bool bInsideOut);
    static uint32_t GetSphereInfo(GridInfo &info, GridShape &shape, const SphereParam &param, bool bInsideOut);
    static void MakeSphereVertices(const PrimitiveBuffer &buffer, const SphereParam &param, bool bInsideOut);
    int AddSphere(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const SphereParam &param, bool bInsideOut);
    static int BuildSphere(K3DVertexBufferInterface *pTarget, const SphereParam &param, bool bInsideOut);
    // The box of the half extents about the centre: 12 triangles of 3
    // vertices each, every one with its face's outward normal, no texture
    // coordinates or colours.
    int AddBox(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatVector &vCentre,
               const K3DFloatVector &vHalfExtents);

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
    // Grows the four vertex arrays to n; false (nothing to draw) when one
    // cannot be had.
    bool GrowVertexArrays(uint32_t n, PrimitiveBuffer &buffer);
    // An adder's end: the grid over the four vertex arrays.
    int AddShapeMesh(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const GridShape &shape);

    // An adder of a shape whose info is filled: the vertex arrays grown
    // (1 without a call when they cannot be), make (buffer) into them, then
    // the grid mesh.
    template <class Make>
    int AddShape(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const GridInfo &info,
                 const GridShape &shape, Make make)
    {
        PrimitiveBuffer buffer;
        if (pTarget == nullptr || !GrowVertexArrays(info.nVertices, buffer))
            return KSystem::statusFailed;
        make(buffer);
        return AddShapeMesh(pTarget, pMaterial, shape);
    }
    // A builder of a shape whose info is filled: the primitive reserved in
    // the target (its error passed through at once), make (buffer) into it,
    // then CommitGridMesh.
    template <class Make>
    static int BuildShape(K3DVertexBufferInterface *pTarget, const GridInfo &info, const GridShape &shape, Make make)
    {
        if (pTarget == nullptr)
            return KSystem::statusFailed;
        PrimitiveBuffer buffer{nullptr, nullptr, nullptr, nullptr, nullptr};
        const int result = pTarget->AllocatePrimitiveBuffer(buffer, 4, 3 * info.nTriangles, info.nVertices);
        if (result != 0)
            return result;
        make(buffer);
        return CommitGridMesh(info, pTarget, shape, buffer);
    }

    KSystem::KArray<K3DFloatVector4> m_arrayPosition;
    KSystem::KArray<K3DFloatVector4> m_arrayNormal;
    KSystem::KArray<K2DFloatVector> m_arrayUV;
    KSystem::KArray<Color3D> m_arrayColor;
    KSystem::KArray<uint32_t> m_arrayIndex;
    KSystem::KArray<float> m_arrayScalar;
    KSystem::KArray<FrameRect> m_arrayFrameRect;
};

} // namespace KovaraGL
