// The boolean engine's split: each crossed triangle is cut along its chains
// into the regions of the wanted side, traced along the triangle's edges
// and the chains, with the closed loops inside a region inserted as holes;
// the regions are triangulated into the rebuilt index list.
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

typedef K3DBooleanMeshEditor::CutPoint CutPoint;
typedef K3DBooleanMeshEditor::ChainHead ChainHead;

K3DFloatVector Vec(const K3DFloatVector4 &v)
{
    return K3DFloatVector(v.x, v.y, v.z);
}

K3DFloatVector Vec(const CutPoint *p)
{
    return K3DFloatVector(p->position[0], p->position[1], p->position[2]);
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

float Length(const K3DFloatVector &v)
{
    return std::sqrt(v.InnerProduct(v));
}

// The chain's points in order.
std::vector<const CutPoint *> Points(const ChainHead &h)
{
    std::vector<const CutPoint *> points;
    for (const CutPoint *p = h.first; p != nullptr; p = p->next)
        points.push_back(p);
    return points;
}

// Same-side test against the three edges; a point on an edge is inside.
bool IsPointInTriangle(const K3DFloatVector &p, const K3DFloatVector &a, const K3DFloatVector &b,
                       const K3DFloatVector &c)
{
    const K3DFloatVector n = Cross(b - a, c - a);
    return Cross(b - a, p - a).InnerProduct(n) >= 0 && Cross(c - b, p - b).InnerProduct(n) >= 0 &&
           Cross(a - c, p - c).InnerProduct(n) >= 0;
}

// Colour channels of the three corners weighted by 8-bit weights, added
// with saturation.
uint32_t BlendColor(const uint32_t c[3], const int w[3])
{
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        uint32_t sum = 0;
        for (int k = 0; k < 3; ++k)
            sum += (((c[k] >> shift) & 0xFF) * (uint32_t)w[k]) >> 8;
        result |= (sum > 255 ? 255 : sum) << shift;
    }
    return result;
}

int ColorWeight(float x)
{
    int w = (int)std::lround(256.0f * x);
    if (w < 0)
        w = 0;
    if (w > 255)
        w = 256;
    return w;
}

} // namespace

void K3DBooleanMeshEditor::EmitChainVertices(MeshWorkBuffer &B, const uint32_t corners[3], const CutPoint *pFirst,
                                             const CutPoint *pStop)
{
    const uint32_t n = B.m_nExtendWidth;
    for (const CutPoint *p = pFirst; p != nullptr && p != pStop; p = p->next)
    {
        const float u = p->u, v = p->v, w0 = 1 - u - v;
        const K3DFloatVector4 &N0 = B.m_normals[corners[0]], &N1 = B.m_normals[corners[1]],
                              &N2 = B.m_normals[corners[2]];
        K3DFloatVector4 normal(N0.x + u * (N1.x - N0.x) + v * (N2.x - N0.x),
                               N0.y + u * (N1.y - N0.y) + v * (N2.y - N0.y),
                               N0.z + u * (N1.z - N0.z) + v * (N2.z - N0.z), 0);
        const float len = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        if (len > 0)
            normal.x /= len, normal.y /= len, normal.z /= len;
        const K2DFloatVector &T0 = B.m_uvs[corners[0]], &T1 = B.m_uvs[corners[1]], &T2 = B.m_uvs[corners[2]];
        const K2DFloatVector uv(T0.x + u * (T1.x - T0.x) + v * (T2.x - T0.x),
                                T0.y + u * (T1.y - T0.y) + v * (T2.y - T0.y));
        const int weights[3] = {ColorWeight(w0), ColorWeight(u), ColorWeight(v)};
        const uint32_t mul[3] = {B.m_colors[corners[0]].rgbMul, B.m_colors[corners[1]].rgbMul,
                                 B.m_colors[corners[2]].rgbMul};
        const uint32_t add[3] = {B.m_colors[corners[0]].rgbAdd, B.m_colors[corners[1]].rgbAdd,
                                 B.m_colors[corners[2]].rgbAdd};
        m_deltas.Resize(n);
        for (uint32_t j = 0; j < n; ++j)
        {
            const float a0 = B.m_extend[(size_t)corners[0] * n + j], a1 = B.m_extend[(size_t)corners[1] * n + j],
                        a2 = B.m_extend[(size_t)corners[2] * n + j];
            m_deltas[j] = a0 + u * (a1 - a0) + v * (a2 - a0);
        }
        const uint32_t index = B.GetVertexCount();
        if (!B.AddVertex(K3DFloatVector4(p->position[0], p->position[1], p->position[2], 0), normal, uv,
                         Color3D(BlendColor(mul, weights), BlendColor(add, weights)), m_deltas.GetBuffer()))
            return;
        m_polygon.Add(index);
    }
}

uint32_t K3DBooleanMeshEditor::TriangulateRegion()
{
    const uint32_t n = m_polygon.GetLength();
    m_triangles.Resize(0);
    if (n < 3)
        return 0;
    m_regionPoints.Resize(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        m_regionPoints[i] = m_pCurrent->m_positions[m_polygon[i]];
        m_regionPoints[i].w = 0;
    }
    if (n == 3)
    {
        const uint32_t one[3] = {0, 1, 2};
        m_triangles.AddArray(one, 3);
    }
    else
        K3DMeshShaper::TriangulatePolygon(m_triangles, m_links, m_regionPoints.GetBuffer(), n);
    return m_triangles.GetLength() / 3;
}

void K3DBooleanMeshEditor::InsertHole(CutPoint *pLoop)
{
    MeshWorkBuffer &B = *m_pCurrent;
    std::vector<const CutPoint *> loop;
    for (const CutPoint *p = pLoop; p != nullptr; p = p->next)
        loop.push_back(p);
    if (loop.size() < 3 || m_polygon.GetLength() == 0)
        return;
    // The region's sense against the loop's own.
    K3DFloatVector region(0, 0, 0), own(0, 0, 0);
    for (uint32_t i = 0; i + 2 < m_triangles.GetLength(); i += 3)
    {
        const K3DFloatVector a = Vec(m_regionPoints[m_triangles[i]]), b = Vec(m_regionPoints[m_triangles[i + 1]]),
                             c = Vec(m_regionPoints[m_triangles[i + 2]]);
        region += Cross(b - a, c - a);
    }
    m_holePoints.Resize((uint32_t)loop.size());
    for (size_t i = 0; i < loop.size(); ++i)
        m_holePoints[(uint32_t)i] =
            K3DFloatVector4(loop[i]->position[0], loop[i]->position[1], loop[i]->position[2], 0);
    KSystem::KArray<uint32_t> holeTriangles;
    K3DMeshShaper::TriangulatePolygon(holeTriangles, m_links, m_holePoints.GetBuffer(), (uint32_t)loop.size());
    for (uint32_t i = 0; i + 2 < holeTriangles.GetLength(); i += 3)
    {
        const K3DFloatVector a = Vec(m_holePoints[holeTriangles[i]]), b = Vec(m_holePoints[holeTriangles[i + 1]]),
                             c = Vec(m_holePoints[holeTriangles[i + 2]]);
        own += Cross(b - a, c - a);
    }
    if (region.InnerProduct(own) >= 0)
        std::reverse(loop.begin(), loop.end());
    // Bridged from the polygon's first corner to the loop's nearest point.
    const K3DFloatVector first = Vec(B.m_positions[m_polygon[0]]);
    size_t start = 0;
    float best = 1e9f;
    for (size_t i = 0; i < loop.size(); ++i)
    {
        const float d = Length(Vec(loop[i]) - first);
        if (d < best)
            best = d, start = i;
    }
    std::rotate(loop.begin(), loop.begin() + (ptrdiff_t)start, loop.end());
    m_polygon.Add(m_polygon[0]);
    const uint32_t nFirstNew = m_polygon.GetLength();
    for (const CutPoint *p : loop)
    {
        CutPoint single = *p;
        single.next = nullptr;
        EmitChainVertices(B, m_corners, &single, nullptr);
    }
    if (m_polygon.GetLength() > nFirstNew)
        m_polygon.Add(m_polygon[nFirstNew]);
    TriangulateRegion();
}

void K3DBooleanMeshEditor::SplitTriangle(MeshWorkBuffer &B, int32_t t, int side, bool flip)
{
    m_pCurrent = &B;
    const uint32_t *c = m_savedIndices.GetBuffer() + 3 * t;
    m_corners[0] = c[0], m_corners[1] = c[1], m_corners[2] = c[2];
    const K3DFloatVector P[3] = {Vec(B.m_positions[c[0]]), Vec(B.m_positions[c[1]]), Vec(B.m_positions[c[2]])};
    bool wanted[3], used[3] = {false, false, false};
    for (int k = 0; k < 3; ++k)
        wanted[k] = B.m_vertexSide[c[k]] == side;
    ChainHead *pHead = &B.m_triangleCuts[(uint32_t)t];
    uint32_t nChains = 0;
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
        nChains += h->first != nullptr ? 1 : 0;

    for (uint32_t pass = 0; pass < nChains + 4; ++pass)
    {
        m_polygon.Resize(0);
        bool open[3], inside[3];
        K3DFloatVector pos[3];
        for (int k = 0; k < 3; ++k)
        {
            open[k] = wanted[k] && !used[k];
            inside[k] = open[k];
            pos[k] = P[k];
        }
        int k = 0;
        for (uint32_t steps = 0; k <= 2 && steps < 4 * nChains + 16; ++steps)
        {
            const K3DFloatVector end = P[(k + 1) % 3], edge = end - P[k];
            const float length = Length(edge);
            const K3DFloatVector dir = length > 0 ? edge / length : edge;
            ChainHead *pFound = nullptr;
            bool bFoundFirst = false;
            if (Length(end - pos[k]) >= 1e-6f)
            {
                float best = length + 1;
                for (ChainHead *h = pHead; h != nullptr; h = h->next)
                {
                    if (h->first == nullptr)
                        continue;
                    const CutPoint *ends[2] = {h->first, h->last};
                    for (int i = 0; i < 2; ++i)
                    {
                        if (ends[i]->slot != k)
                            continue;
                        const float proj = (Vec(ends[i]) - pos[k]).InnerProduct(dir);
                        if (proj > 0 && proj < best)
                        {
                            best = proj;
                            pFound = h;
                            bFoundFirst = i == 0;
                        }
                    }
                }
            }
            if (pFound == nullptr)
            {
                if (open[k])
                {
                    m_polygon.Add(c[k]);
                    used[k] = true;
                    open[k] = false;
                }
                ++k;
                continue;
            }
            std::vector<const CutPoint *> chain = Points(*pFound);
            pFound->first = pFound->last = nullptr;
            const CutPoint *pHit = bFoundFirst ? chain.front() : chain.back();
            const CutPoint *pFar = bFoundFirst ? chain.back() : chain.front();
            auto emit = [&](const std::vector<const CutPoint *> &points) {
                for (const CutPoint *p : points)
                {
                    CutPoint single = *p;
                    single.next = nullptr;
                    EmitChainVertices(B, m_corners, &single, nullptr);
                }
            };
            if (inside[k])
            {
                if (open[k])
                {
                    m_polygon.Add(c[k]);
                    used[k] = true;
                    open[k] = false;
                }
                if (pFar->slot >= 0)
                {
                    // Leaves along the chain and comes back on the far end's edge.
                    if (!bFoundFirst)
                        std::reverse(chain.begin(), chain.end());
                    emit(chain);
                    inside[k] = false;
                    pos[k] = Vec(pHit);
                    k = pFar->slot;
                    pos[k] = Vec(pFar);
                    inside[k] = true;
                    open[k] = false;
                }
                else
                {
                    emit({pHit});
                    pos[k] = bFoundFirst ? Vec(pFar) : Vec(pHit);
                }
            }
            else
            {
                if (pFar->slot >= 0)
                {
                    // Enters here: the region came along the chain from its far end.
                    if (bFoundFirst)
                        std::reverse(chain.begin(), chain.end());
                    emit(chain);
                }
                else if (!bFoundFirst)
                    emit({pHit});
                else
                {
                    std::reverse(chain.begin(), chain.end());
                    emit(chain);
                }
                inside[k] = true;
                pos[k] = Vec(pHit);
            }
        }
        if (m_polygon.GetLength() < 3)
            break;
        TriangulateRegion();
        // Every closed loop lying in the region becomes a hole of it.
        for (bool bInserted = true; bInserted;)
        {
            bInserted = false;
            for (ChainHead *h = pHead; h != nullptr && !bInserted; h = h->next)
            {
                if (h->first == nullptr || h->first->slot >= 0 || h->last->slot >= 0)
                    continue;
                for (const CutPoint *p = h->first; p != nullptr && !bInserted; p = p->next)
                    for (uint32_t i = 0; i + 2 < m_triangles.GetLength(); i += 3)
                        if (IsPointInTriangle(Vec(p), Vec(m_regionPoints[m_triangles[i]]),
                                              Vec(m_regionPoints[m_triangles[i + 1]]),
                                              Vec(m_regionPoints[m_triangles[i + 2]])))
                        {
                            bInserted = true;
                            break;
                        }
                if (bInserted)
                {
                    CutPoint *pLoop = h->first;
                    h->first = h->last = nullptr;
                    InsertHole(pLoop);
                }
            }
        }
        for (uint32_t i = 0; i + 2 < m_triangles.GetLength(); i += 3)
        {
            const uint32_t a = m_polygon[m_triangles[i]], b = m_polygon[m_triangles[i + 1]],
                           d = m_polygon[m_triangles[i + 2]];
            const uint32_t tri[3] = {flip ? d : a, b, flip ? a : d};
            B.m_indices.AddArray(tri, 3);
        }
    }

    // A closed loop that no region took bounds a piece of the wanted side
    // when no corner is on that side (a tool poking through the triangle
    // from the far side): the piece inside the loop, turned as the triangle.
    if (wanted[0] || wanted[1] || wanted[2])
        return;
    const K3DFloatVector normal = Cross(P[1] - P[0], P[2] - P[0]);
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
    {
        if (h->first == nullptr || h->first->slot >= 0 || h->last->slot >= 0)
            continue;
        std::vector<const CutPoint *> loop = Points(*h);
        h->first = h->last = nullptr;
        if (loop.size() < 3)
            continue;
        K3DFloatVector area(0, 0, 0);
        for (size_t i = 0; i < loop.size(); ++i)
            area += Cross(Vec(loop[i]), Vec(loop[(i + 1) % loop.size()]));
        if (area.InnerProduct(normal) < 0)
            std::reverse(loop.begin(), loop.end());
        m_polygon.Resize(0);
        for (const CutPoint *p : loop)
        {
            CutPoint single = *p;
            single.next = nullptr;
            EmitChainVertices(B, m_corners, &single, nullptr);
        }
        TriangulateRegion();
        for (uint32_t i = 0; i + 2 < m_triangles.GetLength(); i += 3)
        {
            const uint32_t a = m_polygon[m_triangles[i]], b = m_polygon[m_triangles[i + 1]],
                           d = m_polygon[m_triangles[i + 2]];
            const uint32_t tri[3] = {flip ? d : a, b, flip ? a : d};
            B.m_indices.AddArray(tri, 3);
        }
    }
}

void K3DBooleanMeshEditor::SplitWorkBuffer(MeshWorkBuffer &B, int side, bool flip, float tol2)
{
    const uint32_t nTriangles = B.GetTriangleCount();
    uint32_t nCuts = 0;
    for (uint32_t t = 0; t < nTriangles; ++t)
    {
        JoinCutChains(B, (int32_t)t, tol2);
        nCuts += CountCutPoints(B, (int32_t)t);
    }
    m_savedIndices.Resize(0);
    m_savedIndices.AddArray(B.m_indices.GetBuffer(), B.GetIndexCount());
    B.m_indices.Resize(0);
    // A hint only: every append below checks its own room.
    const uint32_t V = B.GetVertexCount() + 2 * nCuts;
    B.m_positions.Reserve(V);
    B.m_normals.Reserve(V);
    B.m_uvs.Reserve(V);
    B.m_colors.Reserve(V);
    B.m_vertexSide.Reserve(V);
    B.m_extend.Reserve(V * B.m_nExtendWidth);
    B.m_indices.Reserve(3 * (nTriangles + nCuts));
    for (uint32_t t = 0; t < nTriangles; ++t)
    {
        const uint32_t *c = m_savedIndices.GetBuffer() + 3 * t;
        if (CountCutPoints(B, (int32_t)t) != 0)
        {
            SplitTriangle(B, (int32_t)t, side, flip);
            continue;
        }
        const int sum = B.m_vertexSide[c[0]] + B.m_vertexSide[c[1]] + B.m_vertexSide[c[2]];
        if (side * sum < 0)
            continue;
        const uint32_t tri[3] = {flip ? c[2] : c[0], c[1], flip ? c[0] : c[2]};
        B.m_indices.AddArray(tri, 3);
    }
    if (flip)
        for (uint32_t i = 0; i < B.GetVertexCount(); ++i)
        {
            B.m_normals[i].x = -B.m_normals[i].x;
            B.m_normals[i].y = -B.m_normals[i].y;
            B.m_normals[i].z = -B.m_normals[i].z;
        }
}

} // namespace KovaraGL
