// The boolean engine: the work sets built from mesh editor models, the edge
// tables, the edge walks that cut each set against the other's collision
// world and classify the vertices, and the patches written from the kept
// pieces.  The linking of cut points into chains is in
// k3d_boolean_mesh_cut.cpp, the splitting of crossed triangles in
// k3d_boolean_mesh_split.cpp.
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"

#include <cmath>
#include <string>
#include <utility>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBooleanMeshEditor::MeshWorkBuffer, NSLObject)

namespace KovaraGL {

// target side, flip; tool side, flip; second target copy side, flip.
const K3DBooleanMeshEditor::Operation K3DBooleanMeshEditor::s_operations[7] = {
    {0, 0, 0, 0, 0, 0},   // nothing
    {1, 0, 0, 0, 0, 0},   // cut
    {-1, 0, 0, 0, 0, 0},  // cut_out
    {-1, 0, -1, 0, 0, 0}, // and
    {1, 0, -1, 1, 0, 0},  // gouge_out
    {1, 0, 1, 0, 0, 0},   // or
    {1, 0, 0, 0, -1, 0},  // material
};

namespace {

// One hit of an edge's segment query.
struct SegmentHit
{
    double distance;
    K3DBooleanMeshEditor::MeshWorkBuffer *buffer;
    int32_t triangle;
    K3DFloatVector position;
    K3DFloatVector normal;
};

struct Point3
{
    double x, y, z;
};

Point3 ToPoint(const K3DFloatVector4 &v)
{
    return Point3{v.x, v.y, v.z};
}

// Lexicographic order of coordinates: the order in which the ends of a
// segment or an edge enter the predicates, whatever order a caller has.
bool Precedes(const Point3 &a, const Point3 &b)
{
    if (a.x != b.x)
        return a.x < b.x;
    if (a.y != b.y)
        return a.y < b.y;
    return a.z < b.z;
}

// Six times the signed volume of the tetrahedron (a, b, c, d).
double Orient(const Point3 &a, const Point3 &b, const Point3 &c, const Point3 &d)
{
    const double bx = b.x - a.x, by = b.y - a.y, bz = b.z - a.z;
    const double cx = c.x - a.x, cy = c.y - a.y, cz = c.z - a.z;
    const double dx = d.x - a.x, dy = d.y - a.y, dz = d.z - a.z;
    return bx * (cy * dz - cz * dy) + by * (cz * dx - cx * dz) + bz * (cx * dy - cy * dx);
}

// The direction in which the second mesh is taken as moved by an amount
// too small to show, so that no point of one mesh lies exactly on the
// other's surface: an exact zero of a predicate takes the sign of the
// first-order change this move brings (no face normal nor edge of the
// boxes and grids of ordinary models is parallel to it).
const Point3 kNudge{0.5377, 0.8364, 0.1063};

double Triple(const Point3 &a, const Point3 &b, const Point3 &c)
{
    return a.x * (b.y * c.z - b.z * c.y) + a.y * (b.z * c.x - b.x * c.z) + a.z * (b.x * c.y - b.y * c.x);
}

Point3 Minus(const Point3 &a, const Point3 &b)
{
    return Point3{a.x - b.x, a.y - b.y, a.z - b.z};
}

// The side (1 or −1) on which the line (p, q) passes the edge (x, y), the
// line's mesh moved by sigma × the nudge against the edge's.  The ends are
// put in a fixed order first, so that the two triangles of a shared edge
// see exactly opposite answers and a line passing near the edge pierces
// exactly one of them.
int LineSide(Point3 p, Point3 q, Point3 x, Point3 y, int sigma)
{
    int sign = 1;
    if (Precedes(q, p))
        std::swap(p, q), sign = -sign;
    if (Precedes(y, x))
        std::swap(x, y), sign = -sign;
    double v = Orient(p, q, x, y);
    if (v == 0)
        v = -sigma * Triple(Minus(q, p), kNudge, Minus(y, x));
    return v >= 0 ? sign : -sign;
}

// Collects every hit of one query, ordered by distance from the start
// (equal distances in the order reported).  The world's candidates come
// with the query's tolerance; each is kept only when the segment truly
// pierces the triangle, and its point is recomputed from the segment.
struct HitCollector
{
    K3DFloatVector start;
    K3DFloatVector end;
    // 1 when the segment belongs to the second mesh of the cut, −1 when
    // the triangles do.
    int sigma = 1;
    KSystem::KArray<SegmentHit> hits;

    // The crossing of the segment with triangle t of B: false when the
    // segment passes it by.
    bool Pierce(const K3DBooleanMeshEditor::MeshWorkBuffer &B, uint32_t t, SegmentHit &h) const
    {
        const uint32_t *c = B.m_indices.GetBuffer() + 3 * t;
        const Point3 a = ToPoint(B.m_positions[c[0]]), b = ToPoint(B.m_positions[c[1]]),
                     d = ToPoint(B.m_positions[c[2]]);
        Point3 p{start.x, start.y, start.z}, q{end.x, end.y, end.z};
        const int s = LineSide(p, q, a, b, sigma);
        if (LineSide(p, q, b, d, sigma) != s || LineSide(p, q, d, a, sigma) != s)
            return false;
        // The point from the segment's ends in their fixed order, so that
        // the same segment walked either way gives the same point.
        if (Precedes(q, p))
            std::swap(p, q);
        const double vp = Orient(a, b, d, p), vq = Orient(a, b, d, q);
        // A segment end on the plane is on the side the nudge moves it to.
        const double nudge = sigma * Triple(Minus(b, a), Minus(d, a), kNudge);
        const bool bAboveP = vp != 0 ? vp > 0 : nudge > 0, bAboveQ = vq != 0 ? vq > 0 : nudge > 0;
        if (bAboveP == bAboveQ || vp == vq)
            return false;
        const double f = vp / (vp - vq);
        const Point3 x{p.x + f * (q.x - p.x), p.y + f * (q.y - p.y), p.z + f * (q.z - p.z)};
        h.position = K3DFloatVector((float)x.x, (float)x.y, (float)x.z);
        const double e1x = b.x - a.x, e1y = b.y - a.y, e1z = b.z - a.z;
        const double e2x = d.x - a.x, e2y = d.y - a.y, e2z = d.z - a.z;
        const double nx = e1y * e2z - e1z * e2y, ny = e1z * e2x - e1x * e2z, nz = e1x * e2y - e1y * e2x;
        const double n = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (!(n > 0))
            return false;
        h.normal = K3DFloatVector((float)(nx / n), (float)(ny / n), (float)(nz / n));
        return true;
    }

    static int32_t Collect(K3DCollisionHitInfo &hit, const K3DFloatVector &, const K3DFloatVector &,
                           K3DCollisionMeshRecord *pRecord, uint32_t nElement)
    {
        HitCollector &self = *static_cast<HitCollector *>(hit.pUser);
        NSLObject *pOwner = pRecord != nullptr ? pRecord->pOwner : nullptr;
        K3DBooleanMeshEditor::MeshWorkBuffer *pBuffer =
            pOwner != nullptr ? static_cast<K3DBooleanMeshEditor::MeshWorkBuffer *>(
                                    pOwner->DynamicCast(&K3DBooleanMeshEditor::MeshWorkBuffer::m_RuntimeClass))
                              : nullptr;
        if (pBuffer == nullptr || nElement >= pBuffer->GetTriangleCount())
            return 1;
        // The triangles are registered untransformed: local is world.
        SegmentHit h;
        if (!self.Pierce(*pBuffer, nElement, h))
            return 1;
        const double dx = (double)h.position.x - self.start.x, dy = (double)h.position.y - self.start.y,
                     dz = (double)h.position.z - self.start.z;
        h.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        h.buffer = pBuffer;
        h.triangle = (int32_t)nElement;
        uint32_t at = self.hits.GetLength();
        for (uint32_t i = 0; i < self.hits.GetLength(); ++i)
            if (self.hits[i].distance > h.distance)
            {
                at = i;
                break;
            }
        self.hits.InsertAt(at, h);
        // Refused, so that the scan goes on to every other contact.
        return 1;
    }
};

K3DFloatVector Vec(const K3DFloatVector4 &v)
{
    return K3DFloatVector(v.x, v.y, v.z);
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

} // namespace

// Work buffers and sets ---------------------------------------------------------

K3DBooleanMeshEditor::MeshWorkBuffer::MeshWorkBuffer() : m_pMaterial(nullptr), m_typePrimitive(4), m_nExtendWidth(0) {}

K3DBooleanMeshEditor::MeshWorkBuffer::~MeshWorkBuffer() = default;

bool K3DBooleanMeshEditor::MeshWorkBuffer::AddVertex(const K3DFloatVector4 &position, const K3DFloatVector4 &normal,
                                                     const K2DFloatVector &uv, const Color3D &colors,
                                                     const float *pExtend)
{
    if (m_positions.Add(position) < 0 || m_normals.Add(normal) < 0 || m_uvs.Add(uv) < 0 || m_colors.Add(colors) < 0 ||
        m_vertexSide.Add(0) < 0)
        return false;
    for (uint32_t j = 0; j < m_nExtendWidth; ++j)
        if (m_extend.Add(pExtend != nullptr ? pExtend[j] : 0.0f) < 0)
            return false;
    return true;
}

namespace {

// The index of the record of (low, high), or where it belongs (as −1 − place).
int SearchEdge(const KSystem::KObjectArray<K3DBooleanMeshEditor::EdgeRecord> &edges, int32_t low, int32_t high)
{
    int lo = 0, hi = (int)edges.GetLength() - 1;
    while (lo <= hi)
    {
        const int mid = (lo + hi) / 2;
        const K3DBooleanMeshEditor::EdgeRecord *p = edges[(uint32_t)mid];
        if (p->low < low || (p->low == low && p->high < high))
            lo = mid + 1;
        else if (p->low == low && p->high == high)
            return mid;
        else
            hi = mid - 1;
    }
    return -1 - lo;
}

} // namespace

const K3DBooleanMeshEditor::EdgeRecord *K3DBooleanMeshEditor::MeshWorkBuffer::FindEdge(int32_t low, int32_t high) const
{
    const int i = SearchEdge(m_edges, low, high);
    return i >= 0 ? m_edges[(uint32_t)i] : nullptr;
}

K3DBooleanMeshEditor::MeshWorkSet::~MeshWorkSet()
{
    // The world goes before the buffers that own its records.
    m_collision.ClearBuffer();
    m_buffers.RemoveAll();
}

void K3DBooleanMeshEditor::MeshWorkSet::BuildEdgeTables()
{
    for (uint32_t b = 0; b < m_buffers.GetLength(); ++b)
    {
        MeshWorkBuffer &B = *m_buffers[b];
        B.m_edges.RemoveAll();
        const uint32_t nTriangles = B.GetTriangleCount();
        B.m_triangleNormals.Resize(nTriangles);
        for (uint32_t j = 0; j < nTriangles; ++j)
        {
            const uint32_t *c = B.m_indices.GetBuffer() + 3 * j;
            const K3DFloatVector4 &a = B.m_positions[c[0]], &b = B.m_positions[c[1]], &d = B.m_positions[c[2]];
            const double e1[3] = {(double)b.x - a.x, (double)b.y - a.y, (double)b.z - a.z};
            const double e2[3] = {(double)d.x - a.x, (double)d.y - a.y, (double)d.z - a.z};
            B.m_triangleNormals[j] =
                K3DFloatVector((float)(e1[1] * e2[2] - e1[2] * e2[1]), (float)(e1[2] * e2[0] - e1[0] * e2[2]),
                               (float)(e1[0] * e2[1] - e1[1] * e2[0]));
        }
        for (uint32_t j = 0; j < nTriangles; ++j)
            for (int k = 0; k < 3; ++k)
            {
                const int32_t a = (int32_t)B.m_indices[3 * j + k], c = (int32_t)B.m_indices[3 * j + (k + 1) % 3];
                const int32_t low = a < c ? a : c, high = a < c ? c : a;
                const int i = SearchEdge(B.m_edges, low, high);
                if (i >= 0)
                {
                    B.m_edges[(uint32_t)i]->triangles.Add((int32_t)j);
                    continue;
                }
                EdgeRecord *pEdge = new EdgeRecord;
                pEdge->low = low;
                pEdge->high = high;
                pEdge->triangles.Add((int32_t)j);
                B.m_edges.InsertAt((uint32_t)(-1 - i), pEdge);
            }
    }
}

bool K3DBooleanMeshEditor::MeshWorkSet::GetBounds(K3DFloatVector &lo, K3DFloatVector &hi) const
{
    bool bAny = false;
    for (uint32_t b = 0; b < m_buffers.GetLength(); ++b)
    {
        const MeshWorkBuffer &B = *m_buffers[b];
        for (uint32_t i = 0; i < B.GetVertexCount(); ++i)
        {
            const K3DFloatVector4 &p = B.m_positions[i];
            if (!bAny)
            {
                lo = hi = Vec(p);
                bAny = true;
                continue;
            }
            lo = K3DFloatVector(std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z));
            hi = K3DFloatVector(std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z));
        }
    }
    if (!bAny)
        lo = hi = K3DFloatVector(0, 0, 0);
    return bAny;
}

// The engine ------------------------------------------------------------------

K3DBooleanMeshEditor::K3DBooleanMeshEditor()
{
    m_work.SetBlockSize(KSystem::KStackBuffer::DefaultBlockSize);
}

K3DBooleanMeshEditor::~K3DBooleanMeshEditor() = default;

void K3DBooleanMeshEditor::Reset()
{
    m_work.Reset();
}

void K3DBooleanMeshEditor::BuildWorkSet(K3DMeshEditor &editor, MeshWorkSet &set, const K3DMeshEditor::MeshParam &param,
                                        uint32_t filter, const K3DMaterial *const materials[4])
{
    K3DRenderBuffer buffers[4];
    K3DRenderBuffer *pBuffers[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
    const K3DMaterial *pMaterials[4] = {materials[0], materials[1], materials[2], materials[3]};
    uint32_t counts[4] = {0, 0, 0, 0};
    editor.BuildMeshes(pBuffers, pMaterials, counts, param, filter);
    for (uint32_t slot = 0; slot < 4; ++slot)
    {
        MeshWorkBuffer *pBuffer = new MeshWorkBuffer;
        set.m_buffers.Add(pBuffer);
        K3DVertexBufferData data;
        // A mesh that cannot join ends the merge; what joined before stays.
        buffers[slot].AppendPrimitivesTo(data);
        if (data.GetVertexCount() == 0 || data.GetPositions() == nullptr)
            continue;
        pBuffer->m_pMaterial = data.GetMaterial();
        pBuffer->m_typePrimitive = data.GetPrimitiveType();
        pBuffer->m_nExtendWidth = data.GetExtendWidth();
        const uint32_t V = data.GetVertexCount();
        pBuffer->m_positions.Reserve(V);
        for (uint32_t i = 0; i < V; ++i)
        {
            K3DFloatVector4 position = data.GetPositions()[i];
            position.w = 0;
            K3DFloatVector4 normal = data.GetNormals() != nullptr ? data.GetNormals()[i] : K3DFloatVector4();
            normal.w = 0;
            const K2DFloatVector uv = data.GetUVMaps() != nullptr ? data.GetUVMaps()[i] : K2DFloatVector();
            const Color3D colors = data.GetColors() != nullptr ? data.GetColors()[i] : Color3D(0xFFFFFFFFu, 0);
            const float *pExtend = data.GetExtendAttributes() != nullptr
                                       ? data.GetExtendAttributes() + (size_t)i * pBuffer->m_nExtendWidth
                                       : nullptr;
            if (!pBuffer->AddVertex(position, normal, uv, colors, pExtend))
                break;
        }
        // Only triangle lists take part in the cutting.
        if (pBuffer->m_typePrimitive == 4 && data.GetIndices() != nullptr)
            for (uint32_t i = 0; i + 2 < data.GetIndexCount(); i += 3)
            {
                const uint32_t *t = data.GetIndices() + i;
                if (t[0] >= pBuffer->GetVertexCount() || t[1] >= pBuffer->GetVertexCount() ||
                    t[2] >= pBuffer->GetVertexCount())
                    continue;
                pBuffer->m_indices.AddArray(t, 3);
            }
        pBuffer->m_triangleCuts.Resize(pBuffer->GetTriangleCount());
        if (pBuffer->GetIndexCount() != 0)
        {
            set.m_collision.SetOwner(pBuffer);
            set.m_collision.AddIndexedPrimitiveList(pBuffer->m_pMaterial, 0, 4, pBuffer->GetIndexCount(),
                                                    pBuffer->GetVertexCount(), pBuffer->m_positions.GetBuffer(),
                                                    pBuffer->m_normals.GetBuffer(), pBuffer->m_uvs.GetBuffer(),
                                                    pBuffer->m_colors.GetBuffer(), pBuffer->m_indices.GetBuffer());
        }
    }
    set.m_collision.SetOwner(nullptr);
    set.BuildEdgeTables();
}

void K3DBooleanMeshEditor::IntersectMeshes(MeshWorkSet &first, MeshWorkSet &second)
{
    K3DFloatVector lo1, hi1, lo2, hi2;
    const bool b1 = first.GetBounds(lo1, hi1), b2 = second.GetBounds(lo2, hi2);
    if (!b1)
        lo1 = lo2, hi1 = hi2;
    if (!b2)
        lo2 = lo1, hi2 = hi1;
    m_lo[0] = std::fmin(lo1.x, lo2.x), m_lo[1] = std::fmin(lo1.y, lo2.y), m_lo[2] = std::fmin(lo1.z, lo2.z);
    m_hi[0] = std::fmax(hi1.x, hi2.x), m_hi[1] = std::fmax(hi1.y, hi2.y), m_hi[2] = std::fmax(hi1.z, hi2.z);
    const float dx = m_hi[0] - m_lo[0], dy = m_hi[1] - m_lo[1], dz = m_hi[2] - m_lo[2];
    m_tol = 1e-4f * std::sqrt(dx * dx + dy * dy + dz * dz);
    m_pSecond = &second;
    CutEdgesAgainst(first, second);
    CutEdgesAgainst(second, first);
    m_pSecond = nullptr;
}

void K3DBooleanMeshEditor::CutEdgesAgainst(MeshWorkSet &queried, MeshWorkSet &cutting)
{
    for (uint32_t b = 0; b < cutting.m_buffers.GetLength(); ++b)
    {
        MeshWorkBuffer &B = *cutting.m_buffers[b];
        for (uint32_t i = 0; i < B.m_edges.GetLength(); ++i)
        {
            const EdgeRecord &edge = *B.m_edges[i];
            // An unclassified end is the start, so that it is classified.
            if (B.m_vertexSide[(uint32_t)edge.low] == 0)
                CutEdge(queried, B, edge.low, edge.high, edge);
            else
                CutEdge(queried, B, edge.high, edge.low, edge);
        }
    }
}

void K3DBooleanMeshEditor::CutEdge(MeshWorkSet &queried, MeshWorkBuffer &B, int32_t s, int32_t e,
                                   const EdgeRecord &edge)
{
    const K3DFloatVector Ps = Vec(B.m_positions[(uint32_t)s]), Pe = Vec(B.m_positions[(uint32_t)e]);
    double d[3] = {(double)Pe.x - Ps.x, (double)Pe.y - Ps.y, (double)Pe.z - Ps.z};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 0)
        for (double &x : d)
            x /= length;

    HitCollector collector;
    collector.start = Ps;
    collector.end = Pe;
    collector.sigma = &queried == m_pSecond ? -1 : 1;
    K3DCollision::HitInfo hit;
    hit.pfnFilter = &HitCollector::Collect;
    hit.pUser = &collector;
    queried.m_collision.HitTestSweptSphere(K3DVector(Ps.x, Ps.y, Ps.z), K3DVector(Pe.x, Pe.y, Pe.z), m_tol, hit);

    int8_t &sideS = B.m_vertexSide[(uint32_t)s];
    int8_t &sideE = B.m_vertexSide[(uint32_t)e];
    const uint32_t n = collector.hits.GetLength();
    if (n == 0)
    {
        if (sideS == 0)
            sideS = (int8_t)ClassifyPointByRays(queried, Ps);
        return;
    }
    auto dot = [&](const K3DFloatVector &v) { return d[0] * v.x + d[1] * v.y + d[2] * v.z; };
    if (sideS == 0)
        sideS = dot(collector.hits[0].normal) < 0 ? 1 : -1;
    const int32_t low = s < e ? s : e, high = s < e ? e : s;
    for (uint32_t i = 0; i < n; ++i)
    {
        const SegmentHit &h = collector.hits[i];
        for (uint32_t j = 0; j < edge.triangles.GetLength(); ++j)
        {
            const int32_t t = edge.triangles[j];
            AddEdgeCutPoint(B, t, FindEdgeSlot(B, t, low, high), h.position, h.buffer, h.triangle);
        }
        // The pair on the hit triangle, with the weights of corners 1 and 2.
        const uint32_t *c = h.buffer->m_indices.GetBuffer() + 3 * h.triangle;
        const K3DFloatVector P0 = Vec(h.buffer->m_positions[c[0]]);
        const K3DFloatVector e1 = Vec(h.buffer->m_positions[c[1]]) - P0, e2 = Vec(h.buffer->m_positions[c[2]]) - P0;
        K3DFloatVector m = Cross(e1, e2);
        const float m2 = m.InnerProduct(m);
        if (m2 >= 1e-8f)
            m /= m2;
        const K3DFloatVector q = h.position - P0;
        AddFaceCutPoint(*h.buffer, h.triangle, h.position, Cross(q, e2).InnerProduct(m), Cross(e1, q).InnerProduct(m),
                        &B, low, high, &edge);
    }
    // An outside verdict of the far end overrides an inside one.
    const int8_t z = dot(collector.hits[n - 1].normal) < 0 ? -1 : 1;
    if (sideE == 0 || z == 1)
        sideE = z;
}

int K3DBooleanMeshEditor::ClassifyPointByRays(MeshWorkSet &queried, const K3DFloatVector &p)
{
    const float dx = m_hi[0] - m_lo[0], dy = m_hi[1] - m_lo[1], dz = m_hi[2] - m_lo[2];
    const float L = 1.1f * std::sqrt(dx * dx + dy * dy + dz * dz);
    const float directions[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (const auto &dir : directions)
    {
        const K3DFloatVector end(p.x + L * dir[0], p.y + L * dir[1], p.z + L * dir[2]);
        HitCollector collector;
        collector.start = p;
        collector.end = end;
        collector.sigma = &queried == m_pSecond ? -1 : 1;
        K3DCollision::HitInfo hit;
        hit.pfnFilter = &HitCollector::Collect;
        hit.pUser = &collector;
        queried.m_collision.HitTestSweptSphere(K3DVector(p.x, p.y, p.z), K3DVector(end.x, end.y, end.z), m_tol, hit);
        if (collector.hits.GetLength() == 0)
            continue;
        return (end - p).InnerProduct(collector.hits[0].normal) < 0 ? 1 : -1;
    }
    return 1;
}

int K3DBooleanMeshEditor::FindEdgeSlot(const MeshWorkBuffer &B, int32_t t, int32_t low, int32_t high)
{
    if (t < 0 || (uint32_t)t >= B.GetTriangleCount())
        return -1;
    for (int k = 0; k < 3; ++k)
    {
        const int32_t a = (int32_t)B.m_indices[3 * t + k], c = (int32_t)B.m_indices[3 * t + (k + 1) % 3];
        if ((a < c ? a : c) == low && (a < c ? c : a) == high)
            return k;
    }
    return -1;
}

// Output ----------------------------------------------------------------------

void K3DBooleanMeshEditor::SelectTriangles(MeshWorkSet &set, int side, bool flip)
{
    K3DFloatVector lo, hi;
    set.GetBounds(lo, hi);
    const K3DFloatVector diagonal = hi - lo;
    const float tol2 = 1e-4f * std::sqrt(diagonal.InnerProduct(diagonal));
    for (uint32_t b = 0; b < set.m_buffers.GetLength(); ++b)
        SplitWorkBuffer(*set.m_buffers[b], side, flip, tol2);
}

void K3DBooleanMeshEditor::WritePatches(K3DMeshEditor &editor, const MeshWorkSet &set, const wchar_t *pwszPrefix,
                                        uint32_t flags, int32_t material)
{
    for (uint32_t i = 0; i < set.m_buffers.GetLength() && i < 4; ++i)
    {
        const MeshWorkBuffer &B = *set.m_buffers[i];
        if (B.GetIndexCount() == 0)
            continue;
        K3DMeshEditor::Patch *pPatch = editor.CreatePatch();
        if (pPatch == nullptr)
            continue;
        const std::wstring name = std::wstring(pwszPrefix) + std::to_wstring(i);
        pPatch->SetName(name.c_str());
        pPatch->SetFlags(flags | K3DMeshEditor::Patch::flagNormalsFixed);
        pPatch->SetMaterial(material >= 0 ? material : (int32_t)i);
        CopyToPatch(*pPatch, B);
        pPatch->MarkAll();
        if (editor.InsertPatchAt(editor.GetPatchCount(), pPatch) < 0)
            delete pPatch;
    }
}

void K3DBooleanMeshEditor::CopyToPatch(K3DMeshEditor::Patch &patch, const MeshWorkBuffer &B) const
{
    if (B.m_typePrimitive != 4)
        return;
    const uint32_t V = B.GetVertexCount();
    if (patch.InsertPoints(0, V) != 0)
        return;
    const uint32_t nLayers = patch.GetWeightLayerCount();
    const uint32_t nChannels = nLayers < B.m_nExtendWidth ? nLayers : B.m_nExtendWidth;
    for (uint32_t i = 0; i < V; ++i)
    {
        const K3DFloatVector4 &p = B.m_positions[i], &n = B.m_normals[i];
        patch.m_positions[i] = K3DFloatVector(p.x, p.y, p.z);
        patch.m_normals[i] = K3DFloatVector(n.x, n.y, n.z);
        patch.m_uvs[i] = K3DMeshEditor::Patch::UV{B.m_uvs[i].x, B.m_uvs[i].y};
        patch.m_colors[i] = K3DMeshEditor::Patch::ColorPair{B.m_colors[i].rgbMul, B.m_colors[i].rgbAdd};
        for (uint32_t j = 0; j < nChannels; ++j)
            patch.SetWeight(i, j, B.m_extend[(size_t)i * B.m_nExtendWidth + j]);
    }
    for (uint32_t k = 0; k < B.GetTriangleCount(); ++k)
        patch.InsertExtraTriangle(k, 1, B.m_indices.GetBuffer() + 3 * k);
}

} // namespace KovaraGL
