// Mesh geometry helpers: strip indices, normals and tangent frames.
#include "threed/model/k3d_mesh_geometry.h"

#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

// The corners of the i-th triangle of a strip, every second one flipped.
inline void StripTriangle(uint32_t i, uint32_t corners[3])
{
    // Triangle 0 gets {0, 1, 2}, triangle 1 {1, 3, 2}, triangle 2 {2, 3, 4}: an odd i adds the
    // extra 1 to the second corner, an even i to the third. Without the swap, neighbours in a flat
    // strip would wind opposite ways and their normals would cancel when summed.
    corners[0] = i;
    corners[1] = i + 1 + (i & 1);
    corners[2] = i + 1 + (~i & 1);
}

// The triangles of a mesh: an index list taken three by three, or the
// triangles of a strip of vertices.  False when an index is out of range.
class TriangleWalk
{
public:
    // A strip of fewer than three vertices must count as 0 triangles, since the unsigned nVertices
    // − 2 would wrap (1 − 2 gives 4294967295). For a list the division drops a remainder: 8
    // indices make 2 triangles. A strip never reads pIndices, so it may be null there.
    TriangleWalk(bool strip, uint32_t nVertices, const uint32_t *pIndices, uint32_t nIndices)
        : m_strip(strip), m_nVertices(nVertices), m_pIndices(pIndices),
          m_nTriangles(strip ? (nVertices >= 3 ? nVertices - 2 : 0) : nIndices / 3)
    {}

    uint32_t Count() const { return m_nTriangles; }

    // Does no checking of its own: i must be below Count(), and for a list IndicesInRange() must
    // have answered true before the corners are used to read vertices.
    void Corners(uint32_t i, uint32_t corners[3]) const
    {
        if (m_strip)
            StripTriangle(i, corners);
        else
            for (int k = 0; k < 3; ++k)
                corners[k] = m_pIndices[3 * i + k];
    }

    bool IndicesInRange() const
    {
        // The last triangle, i = nVertices − 3, reaches at most corner i + 2 = nVertices − 1, so a
        // strip cannot leave the vertex array.
        if (m_strip)
            return true;
        // Tests just the indices that Corners can return; with 7 indices, the one at position 6 is
        // not looked at.
        for (uint32_t i = 0; i < 3 * m_nTriangles; ++i)
            if (m_pIndices[i] >= m_nVertices)
                return false;
        return true;
    }

private:
    bool m_strip;
    uint32_t m_nVertices;
    const uint32_t *m_pIndices;
    uint32_t m_nTriangles;
};

inline K3DFloatVector Point(const K3DFloatVector4 &v)
{
    return K3DFloatVector(v.x, v.y, v.z);
}

// The unit normal (P1 − P0) × (P2 − P0); zero for a degenerate triangle.
K3DFloatVector FaceNormal(const K3DFloatVector4 &p0, const K3DFloatVector4 &p1, const K3DFloatVector4 &p2)
{
    K3DFloatVector n;
    (Point(p1) - Point(p0)).ExteriorProduct(n, Point(p2) - Point(p0));
    // Unit length gives a large and a small triangle the same weight when ComputeVertexNormals
    // sums them.
    n.Normalize();
    return n;
}

inline void Store(K3DFloatVector4 &vDst, const K3DFloatVector &v)
{
    vDst.x = v.x;
    vDst.y = v.y;
    vDst.z = v.z;
    vDst.w = 0;
}

} // namespace

uint32_t *MakeTriangleStripIndices(KSystem::KArray<uint32_t> &arrayIndices, uint32_t count)
{
    // A strip count read from a model file must not wrap the length.
    const uint64_t nIndices = 3 * (uint64_t)count;
    // The size is tested in 64 bits before the cast: 178956970 triangles need 2147483640 bytes and
    // pass, one more needs 2147483652 and is refused without touching the array.
    if (nIndices * sizeof(uint32_t) > 0x80000000u || arrayIndices.Resize((uint32_t)nIndices) != 0)
        return nullptr;
    uint32_t *pIndices = arrayIndices.GetBuffer();
    for (uint32_t i = 0; i < count; ++i)
        StripTriangle(i, pIndices + 3 * i);
    return pIndices;
}

bool ComputeVertexNormals(int kind, const K3DFloatVector4 *pPositions, uint32_t nVertices, const uint32_t *pIndices,
                          uint32_t nIndices, K3DFloatVector4 *pNormals)
{
    const bool indexed = pIndices != nullptr;
    // Has to come before the combination test below, which would reject a list without indices.
    if (kind == meshPrimitiveTriangle && !indexed)
    {
        // Flat: each triangle's three vertices get its face normal.
        for (uint32_t i = 0; i + 3 <= nVertices; i += 3)
        {
            // With 7 vertices i takes the values 0 and 3, so the normal of vertex 6 is left as it
            // was.
            const K3DFloatVector n = FaceNormal(pPositions[i], pPositions[i + 1], pPositions[i + 2]);
            for (uint32_t k = 0; k < 3; ++k)
                Store(pNormals[i + k], n);
        }
        return true;
    }
    if (!(kind == meshPrimitiveTriangle && indexed) && !(kind == meshPrimitiveTriangleStrip && !indexed))
        return false;
    const TriangleWalk walk(!indexed, nVertices, pIndices, nIndices);
    // Must precede the loop, which uses the corners as subscripts without another test.
    if (!walk.IndicesInRange())
        return false;
    // Summed apart from pNormals, which is written after the last position has been read.
    std::vector<K3DFloatVector> sums(nVertices);
    for (uint32_t i = 0; i < walk.Count(); ++i)
    {
        uint32_t c[3];
        walk.Corners(i, c);
        const K3DFloatVector n = FaceNormal(pPositions[c[0]], pPositions[c[1]], pPositions[c[2]]);
        for (uint32_t k = 0; k < 3; ++k)
            sums[c[k]] += n;
    }
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        // Faces with normals (0, 0, 1) and (0, 1, 0) meeting at a vertex give it about (0, 0.707,
        // 0.707).
        sums[v].Normalize();
        Store(pNormals[v], sums[v]);
    }
    return true;
}

void ComputeTriangleTangents(const K3DFloatVector &p0, const K3DFloatVector &p1, const K3DFloatVector &p2,
                             const K2DFloatVector &t0, const K2DFloatVector &t1, const K2DFloatVector &t2,
                             K3DFloatVector &vTangent, K3DFloatVector &vBitangent)
{
    const K3DFloatVector e1 = p1 - p0, e2 = p2 - p0;
    const float du1 = t1.x - t0.x, dv1 = t1.y - t0.y;
    const float du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
    const float det = du1 * dv2 - du2 * dv1;
    // Written as a negated comparison so that a NaN determinant also takes this branch instead of
    // reaching the divisions.
    if (!(std::fabs(det) > 1e-8f))
    {
        vTangent = K3DFloatVector();
        vBitangent = K3DFloatVector();
        return;
    }
    // With e1 = (2, 0, 0), e2 = (0, 2, 0) and coordinate edges (1, 0) and (0, 1), det is 1, the
    // tangent (2, 0, 0) and the bitangent (0, 2, 0). The length is thus the distance covered per
    // unit of texture coordinate, not 1.
    vTangent = K3DFloatVector((e1.x * dv2 - e2.x * dv1) / det, (e1.y * dv2 - e2.y * dv1) / det,
                              (e1.z * dv2 - e2.z * dv1) / det);
    vBitangent = K3DFloatVector((e2.x * du1 - e1.x * du2) / det, (e2.y * du1 - e1.y * du2) / det,
                                (e2.z * du1 - e1.z * du2) / det);
}

bool ComputeTangentFrames(int kind, const K3DFloatVector4 *pPositions, const K2DFloatVector *pTexCoords,
                          uint32_t nVertices, const uint32_t *pIndices, uint32_t nIndices, K3DFloatVector4 *pTangents,
                          K3DFloatVector4 *pBitangents)
{
    const bool indexed = pIndices != nullptr;
    // Narrower than ComputeVertexNormals: a triangle list without indices is refused here.
    if (!(kind == meshPrimitiveTriangle && indexed) && !(kind == meshPrimitiveTriangleStrip && !indexed))
        return false;
    const TriangleWalk walk(!indexed, nVertices, pIndices, nIndices);
    if (!walk.IndicesInRange())
        return false;
    std::vector<K3DFloatVector> tangents(nVertices), bitangents(nVertices);
    std::vector<uint32_t> counts(nVertices);
    for (uint32_t i = 0; i < walk.Count(); ++i)
    {
        uint32_t c[3];
        walk.Corners(i, c);
        K3DFloatVector t, b;
        // The flip of odd strip triangles does not change the result: swapping the second and
        // third corner negates both the numerators and det.
        ComputeTriangleTangents(Point(pPositions[c[0]]), Point(pPositions[c[1]]), Point(pPositions[c[2]]),
                                pTexCoords[c[0]], pTexCoords[c[1]], pTexCoords[c[2]], t, b);
        for (uint32_t k = 0; k < 3; ++k)
        {
            tangents[c[k]] += t;
            bitangents[c[k]] += b;
            // A triangle with zero tangents counts too: (2, 0, 0) from one triangle and zero from
            // another average to (1, 0, 0).
            ++counts[c[k]];
        }
    }
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        // A vertex no triangle uses keeps its zero sums.
        if (counts[v] != 0)
        {
            tangents[v] /= static_cast<float>(counts[v]);
            bitangents[v] /= static_cast<float>(counts[v]);
        }
        Store(pTangents[v], tangents[v]);
        Store(pBitangents[v], bitangents[v]);
    }
    return true;
}

} // namespace KovaraGL
