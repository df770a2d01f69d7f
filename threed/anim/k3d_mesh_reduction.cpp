#include "threed/anim/k3d_mesh_reduction.h"

#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshReduction, NSLObject)

namespace KovaraGL {

namespace {

// Cost order: a NaN cost (positions read from files) ranks above every
// number and equal to another NaN.
bool CostBelow(float a, float b)
{
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

K3DFloatVector Sub(const K3DFloatVector4 &a, const K3DFloatVector4 &b)
{
    return K3DFloatVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

// Divided by its length (taken in double precision) when that is above 0.
K3DFloatVector UnitOrSame(K3DFloatVector v)
{
    const double len = std::sqrt((double)(v.x * v.x + v.y * v.y + v.z * v.z));
    if (len > 0)
        v /= static_cast<float>(len);
    return v;
}

// The corner that precedes and the one that follows vertex i in a triangle.
uint32_t Before(const uint32_t *t, uint32_t i)
{
    return t[0] == i ? t[2] : t[1] == i ? t[0] : t[1];
}

uint32_t After(const uint32_t *t, uint32_t i)
{
    return t[0] == i ? t[1] : t[1] == i ? t[2] : t[0];
}

int32_t ThirdOf(const uint32_t *t, uint32_t a, uint32_t b)
{
    if (t[0] == a && t[1] == b)
        return (int32_t)t[2];
    if (t[1] == a && t[2] == b)
        return (int32_t)t[0];
    if (t[2] == a && t[0] == b)
        return (int32_t)t[1];
    return -1;
}

} // namespace

K3DMeshReduction::~K3DMeshReduction() {}

void K3DMeshReduction::Clear()
{
    m_nTriangles = 0;
    m_nVertices = 0;
    m_pPositions = nullptr;
    m_adjacency.RemoveAll();
    m_vertices.RemoveAll();
    m_normals.RemoveAll();
    m_indices.RemoveAll();
}

int K3DMeshReduction::Prepare(K3DModelBuffer *pModel, uint32_t iMesh)
{
    if (pModel == nullptr || iMesh >= pModel->GetMeshRecordCount())
        return KSystem::statusFailed;
    const K3DModelBuffer::MeshRecord *pRecord = pModel->GetMeshRecordAt(iMesh);
    if (pRecord == nullptr || pRecord->m_typePrimitive != 4 || pRecord->m_iFirstVertex < 0)
        return KSystem::statusFailed;
    // The whole run must lie in the pool, not only its first vertex, and the
    // record must hold the indices of its triangles.
    const uint64_t first = (uint64_t)pRecord->m_iFirstVertex, n = pRecord->m_nVertices;
    if (first + n > pModel->GetVertexCount() || (first >= pModel->GetVertexCount() && n == 0))
        return KSystem::statusFailed;
    if ((uint64_t)pRecord->m_nPrimitives * 3 > pRecord->m_indices.GetLength())
        return KSystem::statusFailed;
    return Analyse(pModel->GetVertexAt((uint32_t)first), (uint32_t)n, pRecord->m_indices.GetBuffer(),
                   pRecord->m_nPrimitives);
}

int K3DMeshReduction::Analyse(const K3DFloatVector4 *pPositions, uint32_t nVertices, const uint32_t *pIndices,
                              uint32_t nTriangles)
{
    Clear();
    if (nTriangles != 0 && (pIndices == nullptr || pPositions == nullptr || nTriangles > 0xFFFFFFFFu / 3))
        return KSystem::statusFailed;
    m_nTriangles = nTriangles;
    m_nVertices = nVertices;
    m_pPositions = pPositions;
    if (m_indices.Resize(3 * nTriangles) != 0 || m_normals.Resize(nTriangles) != 0 ||
        m_vertices.Resize(nVertices) != 0 || m_adjacency.Resize(3 * nTriangles) != 0)
    {
        Clear();
        return KSystem::statusFailed;
    }
    if (nTriangles != 0)
        std::memcpy(m_indices.GetBuffer(), pIndices, (size_t)nTriangles * 3 * sizeof(uint32_t));
    // A bad index is found before anything is counted, so that no record
    // of a partial analysis survives.
    for (uint32_t k = 0; k < 3 * nTriangles; ++k)
        if (m_indices[k] >= nVertices)
        {
            Clear();
            return KSystem::statusFailed;
        }

    const K3DFloatVector4 *P = pPositions;
    for (uint32_t f = 0; f < nTriangles; ++f)
    {
        const uint32_t *t = &m_indices[3 * f];
        ++m_vertices[t[0]].nFaces, ++m_vertices[t[1]].nFaces, ++m_vertices[t[2]].nFaces;
        const K3DFloatVector A = Sub(P[t[1]], P[t[0]]), B = Sub(P[t[2]], P[t[0]]);
        K3DFloatVector N;
        A.ExteriorProduct(N, B);
        const double len = std::sqrt((double)(N.x * N.x + N.y * N.y + N.z * N.z));
        if (len > 0)
            N *= static_cast<float>(1.0 / len);
        m_normals[f] = N;
    }
    uint32_t *pNext = m_adjacency.GetBuffer();
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        m_vertices[i].pFaces = pNext;
        pNext += m_vertices[i].nFaces;
        m_vertices[i].nFaces = 0;
    }
    for (uint32_t f = 0; f < nTriangles; ++f)
        for (uint32_t c = 0; c < 3; ++c)
        {
            VertexRecord &r = m_vertices[m_indices[3 * f + c]];
            r.pFaces[r.nFaces++] = f;
        }
    for (uint32_t i = 0; i < nVertices; ++i)
        MeasureVertex(i);
    return KSystem::statusSuccess;
}

void K3DMeshReduction::MeasureVertex(uint32_t i)
{
    VertexRecord &r = m_vertices[i];
    r.bClosed = 0;
    r.cost = 0;
    const uint32_t m = r.nFaces;
    if (m == 0)
        return;
    uint32_t *L = r.pFaces;
    const uint32_t *I = m_indices.GetBuffer();
    const K3DFloatVector4 *P = m_pPositions;

    // Round the fan: each step looks for the face across the edge from i
    // to the corner before i in the previous face.
    uint32_t prev = L[m - 1];
    uint32_t d = Before(I + 3 * prev, i);
    bool closed = true;
    float total = 0;
    for (uint32_t j = 0; j < m; ++j)
    {
        uint32_t k = j;
        int32_t g = -1;
        for (; k < m; ++k)
            if ((g = ThirdOf(I + 3 * L[k], i, d)) >= 0)
                break;
        if (g >= 0)
        {
            const uint32_t h = L[k];
            if (closed)
                total += 1.0f - m_normals[prev].InnerProduct(m_normals[h]);
            L[k] = L[j];
            L[j] = h;
            prev = h;
            d = (uint32_t)g;
        }
        else
        {
            closed = false;
            d = Before(I + 3 * L[j], i);
        }
    }
    if (closed)
    {
        r.bClosed = 1;
        r.cost = total;
        return;
    }

    // Open: the angle between the two boundary edges, found by walking the
    // chain forward from the first face and backward over the faces that
    // the forward chain did not take, each face at most once.
    uint32_t F = Before(I + 3 * L[0], i), G = After(I + 3 * L[0], i);
    uint32_t k = 1;
    for (int32_t g; k < m && (g = ThirdOf(I + 3 * L[k], i, F)) >= 0; ++k)
        F = (uint32_t)g;
    KSystem::KArray<uint8_t> used;
    if (k < m && used.Resize(m - k) != 0)
        k = m; // without the marks the backward walk is left out
    for (bool found = true; found;)
    {
        found = false;
        for (uint32_t q = k; q < m; ++q)
        {
            int32_t g;
            if (used[q - k] == 0 && (g = ThirdOf(I + 3 * L[q], G, i)) >= 0)
            {
                used[q - k] = 1;
                G = (uint32_t)g;
                found = true;
                break;
            }
        }
    }
    const K3DFloatVector U = UnitOrSame(Sub(P[G], P[i])), W = UnitOrSame(Sub(P[F], P[i]));
    r.cost = total + 2.0f * (1.0f - U.InnerProduct(W));
}

int K3DMeshReduction::GetCostStatistics(float &fpMean, float &fpDeviation) const
{
    fpMean = 0;
    fpDeviation = 0;
    uint32_t n = 0;
    float sum = 0;
    for (uint32_t i = 0; i < m_vertices.GetLength(); ++i)
        if (m_vertices[i].nFaces != 0)
            sum += m_vertices[i].cost, ++n;
    if (n == 0)
        return KSystem::statusSuccess;
    const float mean = sum / (float)n;
    float squares = 0;
    for (uint32_t i = 0; i < m_vertices.GetLength(); ++i)
        if (m_vertices[i].nFaces != 0)
        {
            const float e = m_vertices[i].cost - mean;
            squares += e * e;
        }
    fpMean = mean;
    fpDeviation = static_cast<float>(std::sqrt((double)(squares / (float)n)));
    return KSystem::statusSuccess;
}

int K3DMeshReduction::SelectionSortByCost(const float *pCosts, uint32_t n, KSystem::KArray<uint32_t> &order)
{
    if (order.Resize(n) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < n; ++i)
        order[i] = i;
    for (uint32_t p = 0; p < n; ++p)
    {
        uint32_t best = p;
        for (uint32_t q = p + 1; q < n; ++q)
            if (CostBelow(pCosts[order[q]], pCosts[order[best]]))
                best = q;
        const uint32_t v = order[best];
        order[best] = order[p];
        order[p] = v;
    }
    return KSystem::statusSuccess;
}

int K3DMeshReduction::SortByCost(const float *pCosts, uint32_t n, KSystem::KArray<uint32_t> &order)
{
    // The selection sort's state: arr[] the vertex at each position, pos[]
    // each vertex's position.  Each step takes the vertex of least (cost,
    // position) among the positions from p on and swaps it into p, which
    // moves the vertex at p back to the taken position: only that vertex's
    // key changes (its position grows), so a heap over (cost, position)
    // follows the sort exactly.
    KSystem::KArray<uint32_t> arr, pos, heap, slot;
    if (order.Resize(n) != 0 || arr.Resize(n) != 0 || pos.Resize(n) != 0 || heap.Resize(n) != 0 || slot.Resize(n) != 0)
        return KSystem::statusFailed;
    auto before = [&](uint32_t a, uint32_t b) {
        if (CostBelow(pCosts[a], pCosts[b]))
            return true;
        if (CostBelow(pCosts[b], pCosts[a]))
            return false;
        return pos[a] < pos[b];
    };
    auto place = [&](uint32_t at, uint32_t v) {
        heap[at] = v;
        slot[v] = at;
    };
    auto siftDown = [&](uint32_t at, uint32_t size) {
        const uint32_t v = heap[at];
        for (;;)
        {
            uint32_t c = 2 * at + 1;
            if (c >= size)
                break;
            if (c + 1 < size && before(heap[c + 1], heap[c]))
                ++c;
            if (!before(heap[c], v))
                break;
            place(at, heap[c]);
            at = c;
        }
        place(at, v);
    };
    for (uint32_t i = 0; i < n; ++i)
        arr[i] = i, pos[i] = i, place(i, i);
    // Keys in index order already form a heap by position only; sift all.
    for (uint32_t i = n / 2; i-- > 0;)
        siftDown(i, n);
    uint32_t size = n;
    for (uint32_t p = 0; p < n; ++p)
    {
        const uint32_t v = heap[0];
        --size;
        if (size != 0)
        {
            place(0, heap[size]);
            siftDown(0, size);
        }
        const uint32_t k = pos[v];
        order[p] = v;
        if (k != p)
        {
            const uint32_t u = arr[p];
            arr[k] = u;
            pos[u] = k;
            siftDown(slot[u], size);
        }
        arr[p] = v;
        pos[v] = p;
    }
    return KSystem::statusSuccess;
}

int K3DMeshReduction::Reduce(float fpThreshold)
{
    KSystem::KArray<float> costs;
    KSystem::KArray<uint32_t> order;
    if (costs.Resize(m_nVertices) != 0)
        return KSystem::statusSuccess; // nothing can be ordered: the pass handles nothing
    for (uint32_t i = 0; i < m_nVertices; ++i)
        costs[i] = m_vertices[i].cost;
    if (SortByCost(costs.GetBuffer(), m_nVertices, order) != 0)
        return KSystem::statusSuccess;
    return ReduceInOrder(fpThreshold, order.GetBuffer());
}

int K3DMeshReduction::ReduceInOrder(float fpThreshold, const uint32_t *pOrder)
{
    uint32_t *I = m_indices.GetBuffer();
    for (uint32_t p = 0; p < m_nVertices && pOrder != nullptr; ++p)
    {
        const uint32_t v = pOrder[p];
        if (v >= m_nVertices)
            continue;
        VertexRecord &rv = m_vertices[v];
        // The first vertex above the threshold ends the pass; a NaN cost
        // counts as above every threshold.
        if (!(rv.cost <= fpThreshold))
            break;
        if (rv.bLocked || rv.nFaces == 0)
            continue;
        uint32_t best = v;
        float bestCost = 1e10f;
        for (uint32_t f = 0; f < rv.nFaces; ++f)
            for (uint32_t c = 0; c < 3; ++c)
            {
                const uint32_t w = I[3 * rv.pFaces[f] + c];
                if (w == v)
                    continue;
                VertexRecord &rw = m_vertices[w];
                rw.bLocked = 1;
                if ((!rv.bClosed || rw.bClosed) && bestCost > rw.cost)
                    best = w, bestCost = rw.cost;
            }
        if (best == v)
            continue;
        for (uint32_t f = 0; f < rv.nFaces; ++f)
            for (uint32_t c = 0; c < 3; ++c)
                if (I[3 * rv.pFaces[f] + c] == v)
                    I[3 * rv.pFaces[f] + c] = best;
    }
    // Compaction: the triangles with three different corners, in order.
    uint32_t kept = 0;
    for (uint32_t f = 0; f < m_nTriangles; ++f)
    {
        const uint32_t a = I[3 * f], b = I[3 * f + 1], c = I[3 * f + 2];
        if (a == b || b == c || a == c)
            continue;
        I[3 * kept] = a, I[3 * kept + 1] = b, I[3 * kept + 2] = c;
        ++kept;
    }
    m_nTriangles = kept;
    return KSystem::statusSuccess;
}

uint32_t K3DMeshReduction::GetIndexList(KSystem::KArray<uint32_t> &dst) const
{
    if (dst.Resize(3 * m_nTriangles) != 0)
        return 0;
    if (m_nTriangles != 0)
        std::memcpy(dst.GetBuffer(), m_indices.GetBuffer(), (size_t)m_nTriangles * 3 * sizeof(uint32_t));
    return m_nTriangles;
}

int32_t K3DMeshReduction::ThirdVertexOfEdge(uint32_t iTriangle, uint32_t a, uint32_t b) const
{
    if (iTriangle >= m_nTriangles)
        return -1;
    return ThirdOf(m_indices.GetBuffer() + 3 * iTriangle, a, b);
}

} // namespace KovaraGL
