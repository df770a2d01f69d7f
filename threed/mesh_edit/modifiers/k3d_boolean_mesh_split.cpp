// The boolean engine's split: each crossed triangle is cut by its chains
// from edge to edge into faces, traced along the triangle's edges and the
// chains; each face takes its side from the crossings on its boundary, and
// the faces of the wanted side, with the closed loops of the other side
// inside them inserted as holes, are triangulated into the rebuilt index
// list.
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

namespace {

// Ear clipping of a polygon (with bridged holes) lying in a plane of the
// given normal, in double on the plane's dominant projection.  Nothing is
// merged or dropped by distance: cut points may lie very close together,
// and a point left out would open the surface against the neighbouring
// triangle.  The triangles keep the polygon's sense.
void ClipEars(const K3DFloatVector4 *points, uint32_t n, const K3DFloatVector &normal,
              KSystem::KArray<uint32_t> &triangles, KSystem::KArray<uint32_t> &ring)
{
    const float ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
    const int axis = ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
    auto x = [&](uint32_t i) {
        return axis == 0 ? (double)points[i].y : (axis == 1 ? (double)points[i].z : (double)points[i].x);
    };
    auto y = [&](uint32_t i) {
        return axis == 0 ? (double)points[i].z : (axis == 1 ? (double)points[i].x : (double)points[i].y);
    };
    auto turn = [&](uint32_t a, uint32_t b, uint32_t c) {
        return (x(b) - x(a)) * (y(c) - y(a)) - (y(b) - y(a)) * (x(c) - x(a));
    };
    double area = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t j = (i + 1) % n;
        area += x(i) * y(j) - x(j) * y(i);
    }
    const double sense = area >= 0 ? 1.0 : -1.0;
    auto same = [&](uint32_t a, uint32_t b) { return x(a) == x(b) && y(a) == y(b); };
    // A point at exactly the place of the one before it (the two copies of a
    // crossing met from both sides of a material seam) adds nothing.
    ring.Resize(0);
    for (uint32_t i = 0; i < n; ++i)
        if (ring.GetLength() == 0 || !same(ring[ring.GetLength() - 1], i))
            ring.Add(i);
    while (ring.GetLength() > 1 && same(ring[0], ring[ring.GetLength() - 1]))
        ring.RemoveAt(ring.GetLength() - 1);
    if (ring.GetLength() < 3)
        return;
    // Strictly inside, or on an edge of, the triangle (a, b, c).
    auto inside = [&](uint32_t p, uint32_t a, uint32_t b, uint32_t c) {
        if (same(p, a) || same(p, b) || same(p, c))
            return false;
        return sense * turn(a, b, p) >= 0 && sense * turn(b, c, p) >= 0 && sense * turn(c, a, p) >= 0;
    };
    uint32_t m = ring.GetLength();
    while (m > 3)
    {
        uint32_t best = m;
        double bestTurn = -1;
        // A clear convex corner first, then a clear one of no area (a point
        // on the straight line of its neighbours, which stays a corner of the
        // triangulation so that the neighbouring triangle's edge meets it).
        for (uint32_t i = 0; i < 2 * m && best == m; ++i)
        {
            const uint32_t a = ring[(i + m - 1) % m], b = ring[i % m], c = ring[(i + 1) % m];
            const double t = sense * turn(a, b, c);
            if (i < m ? !(t > 0) : !(t >= 0))
                continue;
            bool bClear = true;
            for (uint32_t j = 0; j < m && bClear; ++j)
            {
                const uint32_t p = ring[j];
                if (p != a && p != b && p != c && inside(p, a, b, c))
                    bClear = false;
            }
            if (bClear)
                best = i % m;
        }
        // No clear ear on a degenerate ring: the sharpest corner goes.
        if (best == m)
            for (uint32_t i = 0; i < m; ++i)
            {
                const double t = sense * turn(ring[(i + m - 1) % m], ring[i], ring[(i + 1) % m]);
                if (best == m || t > bestTurn)
                    best = i, bestTurn = t;
            }
        const uint32_t tri[3] = {ring[(best + m - 1) % m], ring[best], ring[(best + 1) % m]};
        triangles.AddArray(tri, 3);
        ring.RemoveAt(best);
        --m;
    }
    const uint32_t last[3] = {ring[0], ring[1], ring[2]};
    triangles.AddArray(last, 3);
}

} // namespace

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
    const K3DFloatVector P0 = Vec(m_pCurrent->m_positions[m_corners[0]]),
                         P1 = Vec(m_pCurrent->m_positions[m_corners[1]]),
                         P2 = Vec(m_pCurrent->m_positions[m_corners[2]]);
    ClipEars(m_regionPoints.GetBuffer(), n, Cross(P1 - P0, P2 - P0), m_triangles, m_links);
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
    for (size_t i = 0; i < loop.size(); ++i)
        own += Cross(Vec(m_holePoints[(uint32_t)i]), Vec(m_holePoints[(uint32_t)((i + 1) % loop.size())]));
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

namespace {

// The normal of triangle t of a buffer as built (its index list may have
// been rebuilt since).
K3DFloatVector TriangleNormal(const K3DBooleanMeshEditor::MeshWorkBuffer &B, int32_t t)
{
    return t >= 0 && (uint32_t)t < B.m_triangleNormals.GetLength() ? B.m_triangleNormals[(uint32_t)t]
                                                                   : K3DFloatVector(0, 0, 0);
}

// The triangle of the other mesh that the two interior points' crossing
// edges share, −1 when none.
int32_t SharedTriangle(const CutPoint *a, const CutPoint *b)
{
    if (a->other != b->other || a->edge == nullptr || b->edge == nullptr)
        return -1;
    for (uint32_t i = 0; i < a->edge->triangles.GetLength(); ++i)
        for (uint32_t j = 0; j < b->edge->triangles.GetLength(); ++j)
            if (a->edge->triangles[i] == b->edge->triangles[j])
                return a->edge->triangles[i];
    return -1;
}

// The side (1 outside, −1 inside the other mesh) of the inside of a closed
// loop over a triangle of normal N: a step from the loop into it, against
// the normal of the other mesh's triangle that the loop runs over there;
// 0 when no step tells.
int LoopInsideSide(const std::vector<const CutPoint *> &loop, const K3DFloatVector &N)
{
    K3DFloatVector area(0, 0, 0);
    for (size_t i = 0; i < loop.size(); ++i)
        area += Cross(Vec(loop[i]), Vec(loop[(i + 1) % loop.size()]));
    const float sense = area.InnerProduct(N) >= 0 ? 1.0f : -1.0f;
    float votes = 0;
    for (size_t i = 0; i < loop.size(); ++i)
    {
        const CutPoint *a = loop[i], *b = loop[(i + 1) % loop.size()];
        const int32_t s = SharedTriangle(a, b);
        if (s < 0)
            continue;
        const K3DFloatVector inward = Cross(N, Vec(b) - Vec(a));
        const float along = sense * inward.InnerProduct(TriangleNormal(*a->other, s));
        votes += along > 0 ? 1.0f : (along < 0 ? -1.0f : 0.0f);
    }
    return votes > 0 ? 1 : (votes < 0 ? -1 : 0);
}

// Crossing-number test of a point against a polygon, both projected along
// the dominant axis of the normal.
bool IsPointInPolygon(const K3DFloatVector &p, const std::vector<K3DFloatVector> &polygon, const K3DFloatVector &N)
{
    const float ax = std::fabs(N.x), ay = std::fabs(N.y), az = std::fabs(N.z);
    auto project = [&](const K3DFloatVector &v, float &x, float &y) {
        if (ax >= ay && ax >= az)
            x = v.y, y = v.z;
        else if (ay >= az)
            x = v.z, y = v.x;
        else
            x = v.x, y = v.y;
    };
    float px, py;
    project(p, px, py);
    bool bInside = false;
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++)
    {
        float xi, yi, xj, yj;
        project(polygon[i], xi, yi);
        project(polygon[j], xj, yj);
        if ((yi > py) != (yj > py) && px < xj + (py - yj) * (xi - xj) / (yi - yj))
            bInside = !bInside;
    }
    return bInside;
}

} // namespace

void K3DBooleanMeshEditor::SplitTriangle(MeshWorkBuffer &B, int32_t t, int side, bool flip)
{
    m_pCurrent = &B;
    const uint32_t *c = m_savedIndices.GetBuffer() + 3 * t;
    m_corners[0] = c[0], m_corners[1] = c[1], m_corners[2] = c[2];
    const K3DFloatVector P[3] = {Vec(B.m_positions[c[0]]), Vec(B.m_positions[c[1]]), Vec(B.m_positions[c[2]])};
    const K3DFloatVector N = Cross(P[1] - P[0], P[2] - P[0]);

    // The chains split into polylines from edge to edge, which cut the
    // triangle into faces, and closed loops, which lie inside one face.
    // A chain with one interior end is a broken curve and takes no part.
    std::vector<std::vector<const CutPoint *>> lines, loops;
    std::vector<CutPoint *> loopHeads;
    for (ChainHead *h = &B.m_triangleCuts[(uint32_t)t]; h != nullptr; h = h->next)
    {
        if (h->first == nullptr || h->first == h->last)
            continue;
        if (h->first->slot >= 0 && h->last->slot >= 0)
            lines.push_back(Points(*h));
        else if (h->first->slot < 0 && h->last->slot < 0)
        {
            std::vector<const CutPoint *> loop = Points(*h);
            if (loop.size() < 3)
                continue;
            loops.push_back(loop);
            loopHeads.push_back(h->first);
        }
    }

    // The boundary in order: each corner, then the polyline ends on the
    // edge leaving it by their place along that edge.
    struct Node
    {
        int corner;
        int32_t line;
        bool bFirst;
        float along;
    };
    std::vector<Node> nodes;
    for (int k = 0; k < 3; ++k)
    {
        nodes.push_back(Node{k, -1, false, 0});
        const size_t nStart = nodes.size();
        const K3DFloatVector edge = P[(k + 1) % 3] - P[k];
        const float length2 = edge.InnerProduct(edge);
        for (size_t i = 0; i < lines.size(); ++i)
            for (int end = 0; end < 2; ++end)
            {
                const CutPoint *p = end == 0 ? lines[i].front() : lines[i].back();
                if (p->slot != k)
                    continue;
                const float along = length2 > 0 ? (Vec(p) - P[k]).InnerProduct(edge) / length2 : 0;
                nodes.push_back(Node{-1, (int32_t)i, end == 0, along});
            }
        std::stable_sort(nodes.begin() + (ptrdiff_t)nStart, nodes.end(),
                         [](const Node &a, const Node &b) { return a.along < b.along; });
    }
    const size_t M = nodes.size();
    std::vector<size_t> partner(M, 0);
    for (size_t i = 0; i < M; ++i)
        for (size_t j = 0; j < M; ++j)
            if (nodes[i].corner < 0 && nodes[j].line == nodes[i].line && nodes[j].bFirst != nodes[i].bFirst)
                partner[i] = j;

    // Each face runs along the boundary counter-clockwise and, at a
    // polyline end, along the polyline to its other end.  Its side comes
    // from the crossings met on the way: arriving at an end along edge k,
    // the face lies behind the crossing, outside when the edge enters the
    // other mesh's triangle there from its front.
    struct Face
    {
        std::vector<int> corners;             // −1 for a cut point
        std::vector<const CutPoint *> points; // null for a corner
        std::vector<K3DFloatVector> positions;
        int votes = 0;
        int cornerSides = 0;
        std::vector<size_t> loops;
    };
    std::vector<Face> faces;
    std::vector<bool> used(M, false);
    for (size_t i = 0; i < M; ++i)
    {
        if (used[i])
            continue;
        Face face;
        for (size_t j = i, steps = 0; !used[j] && steps <= M; ++steps)
        {
            used[j] = true;
            const size_t n = (j + 1) % M;
            const Node &node = nodes[n];
            if (node.corner >= 0)
            {
                face.corners.push_back(node.corner);
                face.points.push_back(nullptr);
                face.positions.push_back(P[node.corner]);
                face.cornerSides += B.m_vertexSide[c[node.corner]];
                j = n;
                continue;
            }
            const std::vector<const CutPoint *> &line = lines[(size_t)node.line];
            const CutPoint *pEnd = node.bFirst ? line.front() : line.back();
            if (pEnd->other != nullptr)
            {
                const K3DFloatVector edge = P[(pEnd->slot + 1) % 3] - P[pEnd->slot];
                const float across = edge.InnerProduct(TriangleNormal(*pEnd->other, pEnd->otherTriangle));
                face.votes += across < 0 ? 1 : (across > 0 ? -1 : 0);
            }
            for (size_t k = 0; k < line.size(); ++k)
            {
                const CutPoint *p = node.bFirst ? line[k] : line[line.size() - 1 - k];
                face.corners.push_back(-1);
                face.points.push_back(p);
                face.positions.push_back(Vec(p));
            }
            j = partner[n];
        }
        faces.push_back(face);
    }

    // Each loop goes to the face holding it; a face without crossings on
    // its boundary takes its side from the loops in it, else its corners.
    std::vector<int> loopSides(loops.size(), 0);
    for (size_t l = 0; l < loops.size(); ++l)
    {
        loopSides[l] = LoopInsideSide(loops[l], N);
        for (size_t f = 0; f < faces.size(); ++f)
            if (faces.size() == 1 || IsPointInPolygon(Vec(loops[l].front()), faces[f].positions, N))
            {
                faces[f].loops.push_back(l);
                break;
            }
    }
    auto append = [&]() {
        for (uint32_t i = 0; i + 2 < m_triangles.GetLength(); i += 3)
        {
            const uint32_t a = m_polygon[m_triangles[i]], b = m_polygon[m_triangles[i + 1]],
                           d = m_polygon[m_triangles[i + 2]];
            const uint32_t tri[3] = {flip ? d : a, b, flip ? a : d};
            B.m_indices.AddArray(tri, 3);
        }
    };
    for (Face &face : faces)
    {
        int faceSide = face.votes > 0 ? 1 : (face.votes < 0 ? -1 : 0);
        if (faceSide == 0)
        {
            int loopVotes = 0;
            for (size_t l : face.loops)
                loopVotes -= loopSides[l];
            faceSide = loopVotes > 0 ? 1 : (loopVotes < 0 ? -1 : 0);
        }
        if (faceSide == 0)
            faceSide = face.cornerSides > 0 ? 1 : (face.cornerSides < 0 ? -1 : 0);
        // Undecided faces are kept by both sides, as uncut triangles are.
        const bool bWanted = faceSide == 0 || faceSide == side;
        if (bWanted)
        {
            m_polygon.Resize(0);
            for (size_t k = 0; k < face.corners.size(); ++k)
            {
                if (face.corners[k] >= 0)
                {
                    m_polygon.Add(c[face.corners[k]]);
                    continue;
                }
                CutPoint single = *face.points[k];
                single.next = nullptr;
                EmitChainVertices(B, m_corners, &single, nullptr);
            }
            if (m_polygon.GetLength() >= 3)
            {
                TriangulateRegion();
                // Every loop of the other side in the face is a hole of it.
                for (size_t l : face.loops)
                    if (loopSides[l] != side && loopSides[l] != 0)
                        InsertHole(loopHeads[l]);
                append();
            }
        }
        // A loop of the wanted side in a face of the other one is a piece
        // of its own (a tool poking through the triangle), turned as the
        // triangle.
        for (size_t l : face.loops)
        {
            if (bWanted || loopSides[l] != side)
                continue;
            std::vector<const CutPoint *> loop = loops[l];
            K3DFloatVector area(0, 0, 0);
            for (size_t i = 0; i < loop.size(); ++i)
                area += Cross(Vec(loop[i]), Vec(loop[(i + 1) % loop.size()]));
            if (area.InnerProduct(N) < 0)
                std::reverse(loop.begin(), loop.end());
            m_polygon.Resize(0);
            for (const CutPoint *p : loop)
            {
                CutPoint single = *p;
                single.next = nullptr;
                EmitChainVertices(B, m_corners, &single, nullptr);
            }
            TriangulateRegion();
            append();
        }
    }
}

void K3DBooleanMeshEditor::SplitWorkBuffer(MeshWorkBuffer &B, int side, bool flip, float tol2)
{
    const uint32_t nTriangles = B.GetTriangleCount();
    uint32_t nCuts = 0;
    for (uint32_t t = 0; t < nTriangles; ++t)
    {
        RelinkCutChains(B, (int32_t)t);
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
