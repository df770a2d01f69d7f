// The geodesic kit: an icosahedral sphere subdivided to any level
// (K3DGeodesicSphere), the "truncated" polyhedron of pentagons and hexagons
// cut from it (K3DTruncatedPolyhedron), and K3DPolyhedronMesh, which holds
// one of each behind a build call and a generate call.
//
// The base icosahedron has its two rings at heights -0.5 and 0.5 with
// radius sin 60 degrees (every point on the unit sphere; not the regular
// icosahedron, whose rings sit at +-1/sqrt 5).  Each subdivision splits every
// triangle into four at its edge midpoints pushed onto the unit sphere.
// Triangles wind so that (b - a) x (c - a) faces away from the centre.
//
// Both forms write one indexed triangle list (type 4) through the primitive
// reservation of the vertex buffer; colours are white multiply, zero add,
// and the fourth float of every position and normal is 0.  Generate answers
// 1 with nothing reserved when there is nothing to write or the primitive
// would exceed the caps of k3d_geometry_limits.h, the reservation's own
// error when it is refused, else the result of AddPrimitiveBuffer.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DVertexBufferInterface;
class K3DGeodesicVertexCallback;

struct NSL_EXPORT K3DGeodesicSphere
{
    struct Point
    {
        float x, y, z;
    };
    struct Triangle
    {
        uint32_t a, b, c;
    };
    // A vertex's neighbours in the order they were first met.
    struct Neighbours
    {
        uint32_t nCount;
        uint32_t index[6];
    };

    KSystem::KArray<Point> m_vertices;
    KSystem::KArray<Triangle> m_triangles;
    KSystem::KArray<Neighbours> m_adjacency;
    KSystem::KArray<Neighbours> m_oldAdjacency;
    KSystem::KArray<Neighbours> m_midpoints;

    void ResetToIcosahedron();
    void Subdivide();
    // Empties every array.
    void Clear();
    void AddEdge(uint32_t a, uint32_t b);
    // Three vertices of its own per triangle, flat-shaded, UV (x, z).
    int32_t Generate(K3DVertexBufferInterface *pBuffer, K3DGeodesicVertexCallback *pCallback);
};

struct NSL_EXPORT K3DTruncatedPolyhedron
{
    // A face: 5 or 6 corners, slots past the count zero.
    struct Polygon
    {
        uint32_t nCorners;
        K3DGeodesicSphere::Point center;
        K3DGeodesicSphere::Point corners[6];
    };

    KSystem::KArray<Polygon> m_polygons;

    // One polygon per vertex (its ring of corners a third of the way to its
    // neighbours) and one hexagon per triangle (its edges cut in thirds).
    void BuildFrom(const K3DGeodesicSphere &sphere);
    void Clear() { m_polygons.RemoveAll(); }
    // Each polygon as a fan of its corners around its centre.
    int32_t Generate(K3DVertexBufferInterface *pBuffer, K3DGeodesicVertexCallback *pCallback);
};

// Lets a caller adjust vertices before they are recorded.
class NSL_EXPORT K3DGeodesicVertexCallback
{
public:
    virtual ~K3DGeodesicVertexCallback() {}
    // Once for a whole sphere, on its 3T vertices.
    virtual void OnTriangles(K3DFloatVector4 *pPositions, K3DFloatVector4 *pNormals, K2DFloatVector *pUVs,
                             Color3D *pColors, uint32_t nVertices) = 0;
    // Once per polygon, on its corners followed by its centre.
    virtual void OnPolygon(K3DFloatVector4 *pPositions, K3DFloatVector4 *pNormals, K2DFloatVector *pUVs,
                           Color3D *pColors, uint32_t nVertices, const K3DTruncatedPolyhedron::Polygon &polygon) = 0;
};

class NSL_EXPORT K3DPolyhedronMesh : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DPolyhedronMesh)

public:
    typedef K3DGeodesicVertexCallback VertexCallback;

    K3DPolyhedronMesh() : m_nTruncated(0) {}
    ~K3DPolyhedronMesh() override;

    // The sphere at the level, then its truncated form when asked.  A level
    // above k3dMaxGeodesicLevel (or below 0) builds nothing: both forms stay
    // empty and Generate answers 1.
    void Build(int32_t nLevel, bool bTruncated);
    int32_t Generate(K3DVertexBufferInterface *pBuffer, VertexCallback *pCallback);

    const K3DGeodesicSphere &GetSphere() const { return m_sphere; }
    const K3DTruncatedPolyhedron &GetTruncated() const { return m_truncated; }

private:
    uint32_t m_nTruncated;
    K3DGeodesicSphere m_sphere;
    K3DTruncatedPolyhedron m_truncated;
};

} // namespace KovaraGL
