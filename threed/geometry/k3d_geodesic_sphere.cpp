// The geodesic sphere, its truncated form and the polyhedron mesh.
#include "threed/geometry/k3d_geodesic_sphere.h"

#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DPolyhedronMesh, NSLObject)

namespace KovaraGL {

namespace {

typedef K3DGeodesicSphere::Point Point;

const double kPi = 3.141592653589793;

Point Add(const Point &a, const Point &b)
{
    return Point{a.x + b.x, a.y + b.y, a.z + b.z};
}

Point Sub(const Point &a, const Point &b)
{
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}

Point Scale(const Point &a, float s)
{
    return Point{a.x * s, a.y * s, a.z * s};
}

Point Cross(const Point &a, const Point &b)
{
    return Point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(const Point &a, const Point &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Scaled to unit length; a zero vector stays as it is.
Point Unit(const Point &a)
{
    // The length test keeps a zero vector, such as the cross product of a triangle without area,
    // from being divided by zero.
    const float fLength = static_cast<float>(std::sqrt(static_cast<double>(Dot(a, a))));
    return fLength > 0.0f ? Point{a.x / fLength, a.y / fLength, a.z / fLength} : a;
}

K3DFloatVector4 Vector4(const Point &p)
{
    K3DFloatVector4 v;
    v.x = p.x, v.y = p.y, v.z = p.z, v.w = 0.0f;
    return v;
}

// One vertex of the output: position, normal, UV (x, z), white colour.
void PutVertex(K3DVertexBufferInterface::PrimitiveBuffer &arrays, uint32_t i, const Point &p, const Point &n)
{
    arrays.pvVertex[i] = Vector4(p);
    arrays.pvNormal[i] = Vector4(n);
    // The UV is a projection along y, so points above and below the equator with the same x and z
    // share it.
    arrays.pvUVMap[i].x = p.x;
    arrays.pvUVMap[i].y = p.z;
    arrays.pColor[i] = Color3D(0xFFFFFFFFu, 0);
}

// Answers the slot of j in the record, or -1. Subdivide relies on slot numbers, as it keeps a
// neighbour and the midpoint towards it at the same slot of two parallel records.
int PositionOf(const K3DGeodesicSphere::Neighbours &record, uint32_t j)
{
    for (uint32_t k = 0; k < record.nCount && k < 6; ++k)
        if (record.index[k] == j)
            return (int)k;
    return -1;
}

} // namespace

// Sphere ------------------------------------------------------------------------------------

void K3DGeodesicSphere::Clear()
{
    m_vertices.RemoveAll();
    m_triangles.RemoveAll();
    m_adjacency.RemoveAll();
    m_oldAdjacency.RemoveAll();
    m_midpoints.RemoveAll();
}

// The face table relies on this numbering: 0 is the bottom pole, 1 to 5 the lower ring, 6 to 10
// the upper ring, 11 the top pole. Ring points have radius 0.866 and height 0.5 either way, and
// 0.75 + 0.25 = 1 puts them on the unit sphere.
void K3DGeodesicSphere::ResetToIcosahedron()
{
    Clear();
    const double s = std::sin(kPi / 3.0);
    const double h = std::cos(2.0 * kPi / 3.0);
    const double h2 = std::cos(kPi / 3.0);
    m_vertices.Add(Point{0.0f, -1.0f, 0.0f});
    for (int i = 0; i < 5; ++i)
    {
        const double a = 2.0 * kPi * i / 5.0;
        m_vertices.Add(Point{(float)(s * std::cos(a)), (float)h, (float)(s * std::sin(a))});
    }
    for (int i = 0; i < 5; ++i)
    {
        // The upper ring is turned by half a step: vertex 6 stands at 36 degrees, between vertex 1
        // at 0 and vertex 2 at 72.
        const double a = (i + 0.5) * 2.0 * kPi / 5.0;
        m_vertices.Add(Point{(float)(s * std::cos(a)), (float)h2, (float)(s * std::sin(a))});
    }
    m_vertices.Add(Point{0.0f, 1.0f, 0.0f});
    static const uint32_t kFaces[20][3] = {{0, 1, 2},   {1, 6, 2},  {2, 6, 7},  {6, 11, 7}, {0, 2, 3},
                                           {2, 7, 3},   {3, 7, 8},  {7, 11, 8}, {0, 3, 4},  {3, 8, 4},
                                           {4, 8, 9},   {8, 11, 9}, {0, 4, 5},  {4, 9, 5},  {5, 9, 10},
                                           {9, 11, 10}, {0, 5, 1},  {5, 10, 1}, {1, 10, 6}, {10, 11, 6}};
    // AddEdge works on existing records, so the twelve are made before the first face. Each of the
    // 30 edges comes by twice, once per face beside it, and is recorded once.
    m_adjacency.Resize(12);
    for (const uint32_t *f : kFaces)
    {
        m_triangles.Add(Triangle{f[0], f[1], f[2]});
        AddEdge(f[0], f[1]);
        AddEdge(f[1], f[2]);
        AddEdge(f[2], f[0]);
    }
}

// Records the edge at both ends. As the three edges of a triangle are added in a row, the first
// two neighbours of a vertex come from one triangle, and BuildFrom starts its ring from that.
void K3DGeodesicSphere::AddEdge(uint32_t a, uint32_t b)
{
    Neighbours *pA = m_adjacency.GetAt(a);
    Neighbours *pB = m_adjacency.GetAt(b);
    if (pA == nullptr || pB == nullptr)
        return;
    // Subdivision never gives a vertex more than six neighbours; a seventh
    // would not fit the record and is dropped.
    if (PositionOf(*pA, b) < 0 && pA->nCount < 6)
        pA->index[pA->nCount++] = b;
    if (PositionOf(*pB, a) < 0 && pB->nCount < 6)
        pB->index[pB->nCount++] = a;
}

// Adds one vertex per edge and splits each triangle into four: the icosahedron's 12 vertices, 30
// edges and 20 triangles become 42 vertices and 80 triangles. Old vertices keep their indices, and
// midpoints go after them.
void K3DGeodesicSphere::Subdivide()
{
    const uint32_t nV = m_vertices.GetLength();
    const uint32_t nT = m_triangles.GetLength();
    if (nV == 0)
        return;
    m_oldAdjacency = m_adjacency;
    m_vertices.Reserve(2 * nV);
    m_midpoints.RemoveAll();
    m_midpoints.Resize(nV);
    for (uint32_t i = 0; i < nV; ++i)
        m_midpoints[i].nCount = m_oldAdjacency[i].nCount;
    for (uint32_t i = 0; i < nV; ++i)
    {
        const Neighbours &old = m_oldAdjacency[i];
        for (uint32_t k = 0; k < old.nCount && k < 6; ++k)
        {
            // Midpoint indices start at nV, so a slot holding one was filled from the other end of
            // the edge. A second midpoint there would leave the two triangles beside the edge
            // without a common vertex.
            if (m_midpoints[i].index[k] >= nV)
                continue;
            const uint32_t j = old.index[k];
            const uint32_t m = m_vertices.GetLength();
            // The sum is not halved, as Unit scales it anyway: (0, -1, 0) and (0.866, -0.5, 0) add
            // up to (0.866, -1.5, 0), of length 1.732, which gives (0.5, -0.866, 0).
            m_vertices.Add(Unit(Add(m_vertices[i], m_vertices[j])));
            m_midpoints[i].index[k] = m;
            const int kj = PositionOf(m_oldAdjacency[j], i);
            if (kj >= 0)
                m_midpoints[j].index[kj] = m;
        }
    }
    // After the split an old vertex has the midpoints of its edges as neighbours, in the slots of
    // the old ones, so these records become its adjacency. The new vertices get theirs from
    // AddEdge below.
    m_adjacency = m_midpoints;
    m_adjacency.Resize(m_vertices.GetLength());
    m_midpoints.RemoveAll();
    const auto midpoint = [this](uint32_t p, uint32_t q) -> uint32_t {
        // The slot of q among the old neighbours of p is also the slot of their midpoint, because
        // AddEdge appends and leaves filled slots alone. Without such a slot the answer is p,
        // which gives a triangle without area.
        const int k = PositionOf(m_oldAdjacency[p], q);
        return k >= 0 ? m_adjacency[p].index[k] : p;
    };
    for (uint32_t t = 0; t < nT; ++t)
    {
        // A copy is needed: slot t is overwritten below, and adding triangles may move the array.
        const Triangle tri = m_triangles[t];
        const uint32_t mab = midpoint(tri.a, tri.b);
        const uint32_t mbc = midpoint(tri.b, tri.c);
        const uint32_t mca = midpoint(tri.c, tri.a);
        // Every part turns the same way as its parent, so the outward winding survives each level.
        const Triangle parts[4] = {{tri.a, mab, mca}, {tri.b, mbc, mab}, {tri.c, mca, mbc}, {mab, mbc, mca}};
        // The middle part takes the parent's slot and the corner parts go to the end, past nT,
        // where this loop does not split them again.
        m_triangles[t] = parts[3];
        for (int n = 0; n < 3; ++n)
            m_triangles.Add(parts[n]);
        for (const Triangle &p : parts)
        {
            AddEdge(p.a, p.b);
            AddEdge(p.b, p.c);
            AddEdge(p.c, p.a);
        }
    }
}

int32_t K3DGeodesicSphere::Generate(K3DVertexBufferInterface *pBuffer, K3DGeodesicVertexCallback *pCallback)
{
    // Level 8 has 1,310,720 triangles and so 3,932,160 vertices, just below the cap of 4,194,304.
    // Vertices are not shared because each face has its own normal.
    const uint64_t nVertices = 3ull * m_triangles.GetLength();
    if (pBuffer == nullptr || nVertices == 0 || !k3dFitsPrimitiveCaps(nVertices, nVertices))
        return 1;
    K3DVertexBufferInterface::PrimitiveBuffer arrays{};
    const int32_t nResult = pBuffer->AllocatePrimitiveBuffer(arrays, 4, (uint32_t)nVertices, (uint32_t)nVertices);
    if (nResult != 0)
        return nResult;
    for (uint32_t t = 0; t < m_triangles.GetLength(); ++t)
    {
        const Triangle &tri = m_triangles[t];
        const Point &a = m_vertices[tri.a], &b = m_vertices[tri.b], &c = m_vertices[tri.c];
        const Point n = Unit(Cross(Sub(b, a), Sub(c, a)));
        PutVertex(arrays, 3 * t, a, n);
        PutVertex(arrays, 3 * t + 1, b, n);
        PutVertex(arrays, 3 * t + 2, c, n);
        for (uint32_t k = 0; k < 3; ++k)
            arrays.pIndexedList[3 * t + k] = 3 * t + k;
    }
    if (pCallback != nullptr)
        pCallback->OnTriangles(arrays.pvVertex, arrays.pvNormal, arrays.pvUVMap, arrays.pColor, (uint32_t)nVertices);
    return pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, (uint32_t)nVertices, (uint32_t)nVertices);
}

// Truncated form ----------------------------------------------------------------------------

void K3DTruncatedPolyhedron::BuildFrom(const K3DGeodesicSphere &sphere)
{
    m_polygons.RemoveAll();
    const uint32_t nV = sphere.m_vertices.GetLength();
    const uint32_t nT = sphere.m_triangles.GetLength();
    // One polygon per vertex and one per triangle: 12 + 20 = 32 for the plain icosahedron.
    m_polygons.Reserve(nV + nT);
    for (uint32_t i = 0; i < nV && i < sphere.m_adjacency.GetLength(); ++i)
    {
        const Point &p = sphere.m_vertices[i];
        const K3DGeodesicSphere::Neighbours &ring = sphere.m_adjacency[i];
        Polygon polygon{};
        polygon.nCorners = ring.nCount < 6 ? ring.nCount : 6;
        const uint32_t k = polygon.nCorners;
        if (k < 3)
            continue;
        Point sum{0.0f, 0.0f, 0.0f};
        for (uint32_t j = 0; j < k; ++j)
        {
            // Corners lie on the straight edges and are not pushed out to the sphere, so they meet
            // the corners of the hexagons cut from the same edges.
            polygon.corners[j] = Add(p, Scale(Sub(sphere.m_vertices[ring.index[j]], p), 1.0f / 3.0f));
            sum = Add(sum, polygon.corners[j]);
        }
        polygon.center = Scale(sum, 1.0f / (float)k);
        // Each next corner is the nearest remaining one to the previous.
        for (uint32_t pos = 2; pos < k; ++pos)
        {
            // The ring is in first-met order, not in order around the vertex. Corners 0 and 1 come
            // from one triangle and are already adjacent, so the search starts at 2. Vertex 1 of
            // the icosahedron has the ring 0, 2, 6, 5, 10, which becomes 0, 2, 6, 10, 5.
            uint32_t best = pos;
            const Point prev = polygon.corners[pos - 1];
            float bestDistance = Dot(Sub(polygon.corners[pos], prev), Sub(polygon.corners[pos], prev));
            for (uint32_t q = pos + 1; q < k; ++q)
            {
                const Point d = Sub(polygon.corners[q], prev);
                if (Dot(d, d) < bestDistance)
                    best = q, bestDistance = Dot(d, d);
            }
            const Point swap = polygon.corners[pos];
            polygon.corners[pos] = polygon.corners[best];
            polygon.corners[best] = swap;
        }
        const Point facing =
            Cross(Sub(polygon.corners[1], polygon.corners[0]), Sub(polygon.corners[2], polygon.corners[0]));
        // The centre serves as the outward direction, as the sphere lies around the origin. A ring
        // that faces inward is reversed to wind like the triangles.
        if (Dot(facing, polygon.center) < 0.0f)
            for (uint32_t a = 0, b = k - 1; a < b; ++a, --b)
            {
                const Point swap = polygon.corners[a];
                polygon.corners[a] = polygon.corners[b];
                polygon.corners[b] = swap;
            }
        m_polygons.Add(polygon);
    }
    for (uint32_t t = 0; t < nT; ++t)
    {
        const K3DGeodesicSphere::Triangle &tri = sphere.m_triangles[t];
        const Point &a = sphere.m_vertices[tri.a], &b = sphere.m_vertices[tri.b], &c = sphere.m_vertices[tri.c];
        Polygon polygon{};
        polygon.nCorners = 6;
        // The edges are walked from a to b to c, so the hexagon takes over the triangle's outward
        // winding and needs no facing test.
        const Point ab = Sub(b, a), bc = Sub(c, b), ca = Sub(a, c);
        polygon.corners[0] = Add(a, Scale(ab, 1.0f / 3.0f));
        polygon.corners[1] = Add(a, Scale(ab, 2.0f / 3.0f));
        polygon.corners[2] = Add(b, Scale(bc, 1.0f / 3.0f));
        polygon.corners[3] = Add(b, Scale(bc, 2.0f / 3.0f));
        polygon.corners[4] = Add(c, Scale(ca, 1.0f / 3.0f));
        polygon.corners[5] = Add(c, Scale(ca, 2.0f / 3.0f));
        polygon.center = Scale(Add(Add(a, b), c), 1.0f / 3.0f);
        m_polygons.Add(polygon);
    }
}

int32_t K3DTruncatedPolyhedron::Generate(K3DVertexBufferInterface *pBuffer, K3DGeodesicVertexCallback *pCallback)
{
    // The reservation counts every polygon as a hexagon: 7 vertices and 18 indices. Level 7 has
    // 491,522 polygons and needs 3,440,654 vertices, which fits; level 8 does not, so the
    // truncated form ends one level before the sphere.
    const uint64_t nPolygons = m_polygons.GetLength();
    if (pBuffer == nullptr || nPolygons == 0 || !k3dFitsPrimitiveCaps(7 * nPolygons, 18 * nPolygons))
        return 1;
    K3DVertexBufferInterface::PrimitiveBuffer arrays{};
    const int32_t nResult =
        pBuffer->AllocatePrimitiveBuffer(arrays, 4, (uint32_t)(18 * nPolygons), (uint32_t)(7 * nPolygons));
    if (nResult != 0)
        return nResult;
    uint32_t nVertices = 0, nIndices = 0;
    for (uint32_t i = 0; i < m_polygons.GetLength(); ++i)
    {
        const Polygon &polygon = m_polygons[i];
        const uint32_t k = polygon.nCorners < 6 ? polygon.nCorners : 6;
        const Point n = Unit(polygon.center);
        const uint32_t first = nVertices;
        for (uint32_t j = 0; j < k; ++j)
            PutVertex(arrays, nVertices++, polygon.corners[j], n);
        const uint32_t centre = nVertices;
        PutVertex(arrays, nVertices++, polygon.center, n);
        for (uint32_t j = 0; j < k; ++j)
        {
            // Adding k before the subtraction keeps the unsigned value from wrapping at j = 0:
            // with 5 corners the first triangle is 4, 0, centre.
            arrays.pIndexedList[nIndices++] = first + (j + k - 1) % k;
            arrays.pIndexedList[nIndices++] = first + j;
            arrays.pIndexedList[nIndices++] = centre;
        }
        if (pCallback != nullptr)
            pCallback->OnPolygon(arrays.pvVertex + first, arrays.pvNormal + first, arrays.pvUVMap + first,
                                 arrays.pColor + first, k + 1, polygon);
    }
    // The counts really written are passed, since a pentagon takes 6 vertices and 15 indices. The
    // icosahedron uses 212 of 224 reserved vertices and 540 of 576 indices.
    return pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, nIndices, nVertices);
}

// Polyhedron mesh ---------------------------------------------------------------------------

K3DPolyhedronMesh::~K3DPolyhedronMesh() = default;

void K3DPolyhedronMesh::Build(int32_t nLevel, bool bTruncated)
{
    m_nTruncated = bTruncated ? 1 : 0;
    m_sphere.Clear();
    m_truncated.Clear();
    if (nLevel < 0 || nLevel > k3dMaxGeodesicLevel)
        return;
    m_sphere.ResetToIcosahedron();
    for (int32_t i = 0; i < nLevel; ++i)
        m_sphere.Subdivide();
    // The truncated form is cut from the finished sphere, so this has to follow the last
    // subdivision.
    if (bTruncated)
        m_truncated.BuildFrom(m_sphere);
}

int32_t K3DPolyhedronMesh::Generate(K3DVertexBufferInterface *pBuffer, VertexCallback *pCallback)
{
    return m_nTruncated != 0 ? m_truncated.Generate(pBuffer, pCallback) : m_sphere.Generate(pBuffer, pCallback);
}

} // namespace KovaraGL
