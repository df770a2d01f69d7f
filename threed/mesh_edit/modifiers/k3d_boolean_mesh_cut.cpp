// The boolean engine's cut points: each point joins the chain of its
// triangle that the crossing curve continues, and chains that meet are
// joined into one polyline.  Before a triangle is split its chains are
// rebuilt from the points alone, which does not depend on the order in
// which the edge walks found them.
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

#include <algorithm>
#include <vector>

namespace KovaraGL {

namespace {

// Collects the points where two meshes cross and orders them, triangle by triangle, into chains
// that follow the crossing curve. Points arrive one at a time, either on an edge of the triangle
// or inside it, and are hung on a chain end they continue, or start a new chain. Chains can then
// be joined by distance, or taken apart and rebuilt from which triangles of the other mesh the
// points share. Points and extra chain heads come from the engine's work memory, and the first
// head of each triangle sits in its buffer. Joining empties heads without unlinking them, so loops
// over chains must expect empty ones.
typedef K3DBooleanMeshEditor::CutPoint CutPoint;
typedef K3DBooleanMeshEditor::ChainHead ChainHead;
typedef K3DBooleanMeshEditor::EdgeRecord EdgeRecord;

bool HasTriangle(const EdgeRecord *pEdge, int32_t t)
{
    if (pEdge == nullptr)
        return false;
    for (uint32_t i = 0; i < pEdge->triangles.GetLength(); ++i)
        if (pEdge->triangles[i] == t)
            return true;
    return false;
}

// Two edges with a common triangle are both crossed within that triangle, so the curve runs
// straight from one crossing to the other.
bool ShareTriangle(const EdgeRecord *a, const EdgeRecord *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    for (uint32_t i = 0; i < b->triangles.GetLength(); ++i)
        if (HasTriangle(a, b->triangles[i]))
            return true;
    return false;
}

// Whether an end point X of a chain (single when the chain holds only X)
// continues the curve to a new interior point of the other mesh's edge.
bool Connects(const CutPoint *X, bool bSingle, const CutPoint *pNew)
{
    // Triangle numbers count within one buffer, so points that met different buffers must not be
    // compared by number.
    if (X->other != pNew->other)
        return false;
    // A negative slot marks a point inside the triangle, made by an edge of the other mesh; a slot
    // of 0 or more is a point on the triangle's own edge.
    if (X->slot < 0)
        return ShareTriangle(X->edge, pNew->edge);
    // An edge point is where the curve leaves the triangle. It can take a neighbour only while it
    // is alone in its chain; afterwards that end is closed.
    return bSingle && HasTriangle(pNew->edge, X->otherTriangle);
}

// Turns the links round in place, so a, b, c becomes c, b, a with first and last exchanged. The
// head's own next link is untouched, and an empty chain stays empty.
void Reverse(ChainHead &chain)
{
    CutPoint *pPrevious = nullptr, *p = chain.first;
    chain.last = chain.first;
    while (p != nullptr)
    {
        CutPoint *pNext = p->next;
        p->next = pPrevious;
        pPrevious = p;
        p = pNext;
    }
    chain.first = pPrevious;
}

// Appends the other chain to the chain and empties the other.
void Join(ChainHead &chain, ChainHead &other)
{
    // An empty other must return here, as the code below would set chain.last to null and lose the
    // tail.
    if (other.first == nullptr)
        return;
    if (chain.first == nullptr)
        chain.first = other.first;
    else
        chain.last->next = other.first;
    chain.last = other.last;
    // The points now belong to the chain alone. The other head stays in the triangle's list,
    // empty.
    other.first = other.last = nullptr;
}

float Distance2(const CutPoint *a, const CutPoint *b)
{
    const float dx = a->position[0] - b->position[0], dy = a->position[1] - b->position[1],
                dz = a->position[2] - b->position[2];
    return dx * dx + dy * dy + dz * dz;
}

} // namespace

CutPoint *K3DBooleanMeshEditor::NewPoint()
{
    // Points are not freed one by one; they live as long as the work memory. Null is returned when
    // that has no room, and the callers then drop the point.
    CutPoint *p = static_cast<CutPoint *>(m_work.Allocate(sizeof(CutPoint)));
    if (p != nullptr)
        *p = CutPoint{nullptr, -1, nullptr, -1, -1, -1, nullptr, {0, 0, 0}, 0, 0};
    return p;
}

ChainHead *K3DBooleanMeshEditor::NewChain(MeshWorkBuffer &B, int32_t t)
{
    ChainHead *pHead = &B.m_triangleCuts[(uint32_t)t];
    bool bAny = false;
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
        bAny = bAny || h->first != nullptr;
    // The head stored in the buffer is used first, while it is empty and has no successor. After
    // that a new head goes to the end of the list, so existing chains keep their order.
    if (!bAny && pHead->next == nullptr)
        return pHead;
    ChainHead *pNew = static_cast<ChainHead *>(m_work.Allocate(sizeof(ChainHead)));
    if (pNew == nullptr)
        return nullptr;
    *pNew = ChainHead{nullptr, nullptr, nullptr};
    ChainHead *pLast = pHead;
    while (pLast->next != nullptr)
        pLast = pLast->next;
    pLast->next = pNew;
    return pNew;
}

// Adds a point on edge k of triangle t, where triangle ot of the other buffer O crosses it. The
// place inside the triangle is worked out first, then the chains are searched for an end lying on
// the same ot.
void K3DBooleanMeshEditor::AddEdgeCutPoint(MeshWorkBuffer &B, int32_t t, int32_t k, const K3DFloatVector &p,
                                           MeshWorkBuffer *O, int32_t ot)
{
    if (k < 0 || t < 0 || (uint32_t)t >= B.GetTriangleCount())
        return;
    CutPoint *pPoint = NewPoint();
    if (pPoint == nullptr)
        return;
    pPoint->slot = k;
    pPoint->other = O;
    pPoint->otherTriangle = ot;
    pPoint->position[0] = p.x, pPoint->position[1] = p.y, pPoint->position[2] = p.z;
    const uint32_t *c = B.m_indices.GetBuffer() + 3 * t;
    const K3DFloatVector4 &A0 = B.m_positions[c[0]], &A1 = B.m_positions[c[1]], &A2 = B.m_positions[c[2]];
    const K3DFloatVector P0(A0.x, A0.y, A0.z), e1(A1.x - A0.x, A1.y - A0.y, A1.z - A0.z),
        e2(A2.x - A0.x, A2.y - A0.y, A2.z - A0.z);
    auto cross = [](const K3DFloatVector &a, const K3DFloatVector &b) {
        return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    };
    // Solves p = P0 + u * e1 + v * e2 through the normal divided by its squared length. With P0 at
    // the origin, e1 = (2,0,0), e2 = (0,4,0) and p = (1,1,0), the normal is (0,0,8) and m is
    // (0,0,0.125), which gives u = 0.5 and v = 0.25. A triangle without area has m2 = 0 and is not
    // divided.
    K3DFloatVector m = cross(e1, e2);
    const float m2 = m.InnerProduct(m);
    if (m2 >= 1e-8f)
        m /= m2;
    const K3DFloatVector q = p - P0;
    pPoint->u = cross(q, e2).InnerProduct(m);
    pPoint->v = cross(e1, q).InnerProduct(m);

    ChainHead *pHead = &B.m_triangleCuts[(uint32_t)t];
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
    {
        CutPoint *X = h->last;
        if (X == nullptr || X->other != O)
            continue;
        const bool bSingle = h->first == h->last;
        // Two cases continue the curve: a lone point on another edge cut by the same ot, so that
        // the segment spans the triangle, or an inner point whose edge belongs to ot.
        if ((X->slot >= 0 && X->otherTriangle == ot && bSingle && X->slot != k) ||
            (X->slot < 0 && HasTriangle(X->edge, ot)))
        {
            X->next = pPoint;
            h->last = pPoint;
            return;
        }
    }
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
    {
        CutPoint *Y = h->first;
        // Chains of one point are skipped, because their only point was already tested as the tail
        // above.
        if (Y == nullptr || h->first == h->last || Y->other != O)
            continue;
        if (Y->slot < 0 && HasTriangle(Y->edge, ot))
        {
            pPoint->next = Y;
            h->first = pPoint;
            return;
        }
    }
    if (ChainHead *h = NewChain(B, t))
        h->first = h->last = pPoint;
}

// Adds a point inside triangle ot of O, pierced by an edge of B whose ends are low and high. The
// edge pointer is kept in the point and read again when chains are linked, so the record must
// outlive it.
void K3DBooleanMeshEditor::AddFaceCutPoint(MeshWorkBuffer &O, int32_t ot, const K3DFloatVector &p, float u, float v,
                                           MeshWorkBuffer *B, int32_t low, int32_t high, const EdgeRecord *edge)
{
    if (ot < 0 || (uint32_t)ot >= O.GetTriangleCount())
        return;
    CutPoint *pPoint = NewPoint();
    if (pPoint == nullptr)
        return;
    pPoint->slot = -1;
    pPoint->other = B;
    pPoint->otherTriangle = -1;
    pPoint->edgeLow = low;
    pPoint->edgeHigh = high;
    pPoint->edge = edge;
    pPoint->position[0] = p.x, pPoint->position[1] = p.y, pPoint->position[2] = p.z;
    pPoint->u = u;
    pPoint->v = v;

    ChainHead *pHead = &O.m_triangleCuts[(uint32_t)ot];
    ChainHead *pGrown = nullptr;
    bool bAppended = false;
    // Tails are tried before heads, and the search stops at the first chain that takes the point.
    for (ChainHead *h = pHead; h != nullptr && pGrown == nullptr; h = h->next)
        if (h->last != nullptr && Connects(h->last, h->first == h->last, pPoint))
        {
            h->last->next = pPoint;
            h->last = pPoint;
            pGrown = h;
            bAppended = true;
        }
    for (ChainHead *h = pHead; h != nullptr && pGrown == nullptr; h = h->next)
        if (h->first != nullptr && h->first != h->last && h->first->slot < 0 && Connects(h->first, false, pPoint))
        {
            pPoint->next = h->first;
            h->first = pPoint;
            pGrown = h;
        }
    if (pGrown == nullptr)
    {
        if (ChainHead *h = NewChain(O, ot))
            h->first = h->last = pPoint;
        return;
    }
    // A later chain whose end continues from the new point closes the gap.
    for (ChainHead *h = pGrown->next; h != nullptr; h = h->next)
    {
        if (h->first == nullptr)
            continue;
        const bool bSingle = h->first == h->last;
        const bool bFirst = Connects(h->first, bSingle, pPoint);
        const bool bLast = !bFirst && Connects(h->last, bSingle, pPoint);
        if (!bFirst && !bLast)
            continue;
        // The new point is now the tail, so the other chain has to begin with its matching end. It
        // is turned round if its last point matched.
        if (bAppended)
        {
            if (bLast)
                Reverse(*h);
            Join(*pGrown, *h);
        }
        else
        {
            // The new point is now the head, so the other chain goes in front and must end with
            // its match. With N, a, b grown and c, d matching at c, the result is d, c, N, a, b.
            if (bFirst)
                Reverse(*h);
            ChainHead joined{nullptr, nullptr, nullptr};
            Join(joined, *h);
            Join(joined, *pGrown);
            // Only first and last are copied back; pGrown keeps its next link and thus its place
            // in the list.
            pGrown->first = joined.first;
            pGrown->last = joined.last;
        }
        break;
    }
}

// Counts the points of all chains of the triangle. The number can fall after RelinkCutChains,
// which leaves duplicates out of the chains.
uint32_t K3DBooleanMeshEditor::CountCutPoints(const MeshWorkBuffer &B, int32_t t)
{
    uint32_t n = 0;
    for (const ChainHead *h = &B.m_triangleCuts[(uint32_t)t]; h != nullptr; h = h->next)
        for (const CutPoint *p = h->first; p != nullptr; p = p->next)
            ++n;
    return n;
}

// Joins chains of one triangle whose inner ends lie close together. Despite its name tol2 is a
// plain distance, as it is squared for the comparison: 0.01 joins ends whose squared distance is
// below 0.0001.
void K3DBooleanMeshEditor::JoinCutChains(MeshWorkBuffer &B, int32_t t, float tol2)
{
    // A chain end near a later chain's interior end: the first match, first
    // point before last point, chain by chain.
    auto findNear = [&](ChainHead *pAfter, const CutPoint *pEnd, bool &bFirstMatched) -> ChainHead * {
        // The search starts behind the given chain, so a chain is not joined to itself and a
        // loop's two ends stay apart.
        for (ChainHead *h = pAfter->next; h != nullptr; h = h->next)
        {
            if (h->first == nullptr)
                continue;
            if (h->first->slot < 0 && Distance2(h->first, pEnd) < tol2 * tol2)
            {
                bFirstMatched = true;
                return h;
            }
            if (h->last->slot < 0 && Distance2(h->last, pEnd) < tol2 * tol2)
            {
                bFirstMatched = false;
                return h;
            }
        }
        return nullptr;
    };
    for (ChainHead *C = &B.m_triangleCuts[(uint32_t)t]; C != nullptr; C = C->next)
    {
        if (C->first == nullptr)
            continue;
        bool bFirst = false;
        // Goes on until the tail is an edge point or nothing is near. Each round empties one later
        // chain, so the loop ends.
        while (C->last->slot < 0)
        {
            ChainHead *D = findNear(C, C->last, bFirst);
            if (D == nullptr)
                break;
            if (!bFirst)
                Reverse(*D);
            Join(*C, *D);
        }
        while (C->first->slot < 0)
        {
            ChainHead *D = findNear(C, C->first, bFirst);
            if (D == nullptr)
                break;
            // D goes in front here, so the matching end must be its last point; a match at its
            // first point calls for the turn.
            if (bFirst)
                Reverse(*D);
            ChainHead joined{nullptr, nullptr, nullptr};
            Join(joined, *D);
            Join(joined, *C);
            C->first = joined.first;
            C->last = joined.last;
        }
    }
}

// Rebuilds the triangle's chains in four steps: take all points out, merge those at one place,
// link points that share a triangle of the other mesh, and walk the links into chains. The old
// chains supply only the points and the order in which they are numbered.
void K3DBooleanMeshEditor::RelinkCutChains(MeshWorkBuffer &B, int32_t t)
{
    ChainHead *pHead = &B.m_triangleCuts[(uint32_t)t];
    std::vector<CutPoint *> points;
    for (ChainHead *h = pHead; h != nullptr; h = h->next)
    {
        for (CutPoint *p = h->first; p != nullptr;)
        {
            // The link is saved before it is cleared, as the old order must not survive into the
            // new chains. The heads stay in the list for reuse.
            CutPoint *pNext = p->next;
            p->next = nullptr;
            points.push_back(p);
            p = pNext;
        }
        h->first = h->last = nullptr;
    }
    // Each point lies on the crossing of this triangle with one triangle of
    // the other mesh (an edge point) or with each triangle of the other
    // mesh's crossing edge (an interior point); the crossing of two
    // triangles is one segment, whose two ends are the points sharing it.
    struct Key
    {
        const MeshWorkBuffer *buffer;
        int32_t triangle;
        uint32_t point;
        bool operator<(const Key &o) const
        {
            // std::less gives a fixed order for pointers to unrelated objects, which the plain
            // operator does not promise.
            if (buffer != o.buffer)
                return std::less<const MeshWorkBuffer *>()(buffer, o.buffer);
            if (triangle != o.triangle)
                return triangle < o.triangle;
            return point < o.point;
        }
    };
    // Points at exactly one place on the same edge (or both inside) are one
    // point of the curve: the two copies of a crossing met from both sides
    // of a material seam of the other mesh, or the crossings of two sets of
    // one geometry (the drawn and the colliding patches).  The first stands
    // for all, with the triangles of each.
    std::vector<uint32_t> standIn(points.size());
    for (uint32_t i = 0; i < points.size(); ++i)
    {
        standIn[i] = i;
        // Only a point that stands for itself can be matched, so standIn leads to the
        // representative in one step. Coordinates are compared exactly, and points on different
        // slots stay separate even at a shared corner.
        for (uint32_t j = 0; j < i; ++j)
            if (standIn[j] == j && points[j]->slot == points[i]->slot &&
                points[j]->position[0] == points[i]->position[0] && points[j]->position[1] == points[i]->position[1] &&
                points[j]->position[2] == points[i]->position[2])
            {
                standIn[i] = j;
                break;
            }
    }
    std::vector<Key> keys;
    for (uint32_t i = 0; i < points.size(); ++i)
    {
        const CutPoint *p = points[i];
        // An edge point gives one key, an inner point one for each triangle at its edge. Both
        // carry the representative's number, so merged points pool their triangles.
        if (p->slot >= 0)
            keys.push_back(Key{p->other, p->otherTriangle, standIn[i]});
        else if (p->edge != nullptr)
            for (uint32_t j = 0; j < p->edge->triangles.GetLength(); ++j)
                keys.push_back(Key{p->other, p->edge->triangles[j], standIn[i]});
    }
    std::sort(keys.begin(), keys.end());
    // Two places per point, for its neighbours before and after on the curve; -1 means free.
    std::vector<int32_t> links(2 * points.size(), -1);
    auto link = [&](uint32_t a, uint32_t b) {
        // The same segment can be reported more than once, so a link already present is ignored,
        // as is one from a point to itself.
        if (a == b || links[2 * a] == (int32_t)b || links[2 * a + 1] == (int32_t)b)
            return;
        int32_t *pa = links[2 * a] < 0 ? &links[2 * a] : &links[2 * a + 1];
        int32_t *pb = links[2 * b] < 0 ? &links[2 * b] : &links[2 * b + 1];
        // If either point already has two neighbours, neither side is written, so links always run
        // both ways.
        if (*pa >= 0 || *pb >= 0)
            return;
        *pa = (int32_t)b;
        *pb = (int32_t)a;
    };
    // Sorting has put equal buffer and triangle pairs next to each other, and j stops one past the
    // run. Points 0 and 1 sharing triangle 4, and 1 and 2 sharing triangle 9, give the links 0-1
    // and 1-2.
    for (size_t i = 0; i < keys.size();)
    {
        size_t j = i;
        while (j < keys.size() && keys[j].buffer == keys[i].buffer && keys[j].triangle == keys[i].triangle)
            ++j;
        // Anything but a pair is a touching contact, left unlinked.
        if (j - i == 2)
            link(keys[i].point, keys[i + 1].point);
        i = j;
    }
    // The polylines from their ends (edge points first), then the loops.
    ChainHead *pUsed = nullptr;
    // Hands out the existing heads in list order, then adds new ones. The first call always finds
    // pHead, so pUsed is set before it is needed for appending.
    auto nextHead = [&]() -> ChainHead * {
        ChainHead *h = pUsed == nullptr ? pHead : pUsed->next;
        if (h == nullptr)
        {
            h = static_cast<ChainHead *>(m_work.Allocate(sizeof(ChainHead)));
            if (h == nullptr)
                return nullptr;
            *h = ChainHead{nullptr, nullptr, nullptr};
            pUsed->next = h;
        }
        pUsed = h;
        return h;
    };
    std::vector<bool> visited(points.size(), false);
    // Duplicates count as visited from the start, so they enter no chain.
    for (uint32_t i = 0; i < points.size(); ++i)
        visited[i] = standIn[i] != i;
    auto walk = [&](uint32_t start) {
        ChainHead *h = nextHead();
        if (h == nullptr)
            return;
        int32_t previous = -1, current = (int32_t)start;
        // On a loop the walk stops when it comes back to a visited point. The closing segment is
        // not stored, and the last point's next stays null.
        while (current >= 0 && !visited[(uint32_t)current])
        {
            visited[(uint32_t)current] = true;
            CutPoint *p = points[(uint32_t)current];
            if (h->first == nullptr)
                h->first = p;
            else
                h->last->next = p;
            h->last = p;
            int32_t next = -1;
            for (int k = 0; k < 2 && next < 0; ++k)
            {
                const int32_t n = links[2 * (uint32_t)current + (uint32_t)k];
                if (n >= 0 && n != previous && !visited[(uint32_t)n])
                    next = n;
            }
            previous = current;
            current = next;
        }
    };
    for (int pass = 0; pass < 3; ++pass)
        for (uint32_t i = 0; i < points.size(); ++i)
        {
            // link fills the first place before the second, so a free second place means at most
            // one neighbour.
            const bool bEnd = links[2 * i + 1] < 0;
            // Pass 0 starts at open ends on the triangle's edges, pass 1 at the other open ends
            // and lone points, and pass 2 takes what is left. Starting 0-1-2 at point 1 would give
            // 1, 0 and leave 2 in a chain of its own.
            if (visited[i] || (pass == 0 && !(bEnd && points[i]->slot >= 0)) || (pass == 1 && !bEnd))
                continue;
            walk(i);
        }
}

} // namespace KovaraGL
