// Primitive buffers of a render buffer: arrays handed out from a merge pool
// or the stack buffer, filled in place by the caller and then recorded
// without a copy.  AllocatePrimitiveBuffer returns with the lock held; the
// matching AddPrimitiveBuffer or FreePrimitiveBuffer releases it.
//
// With "bufferAutoMerge", small default-material primitives of one class
// (points, lines, triangles) go into the class's pool and consecutive ones
// become one entry.  The pools are sized at ClearBuffer from the demand of
// the frames before, so the first frame only records what it needed.
#include "threed/render/k3d_render_buffer.h"

#include "threed/math/k3d_float_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// Limits of a pool, so that its four vertex arrays and its index array each
// stay within one storage request.
constexpr uint32_t kMaxPoolVertices = (uint32_t)(K3DRenderBuffer::MaximumRequest / 48) & ~255u;
constexpr uint32_t kMaxPoolIndices = (uint32_t)(K3DRenderBuffer::MaximumRequest / 4) & ~1023u;

uint32_t AddSaturated(uint32_t a, uint32_t b)
{
    const uint64_t n = (uint64_t)a + b;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
}

uint32_t RoundCapacity(uint32_t n, uint32_t nUnit, uint32_t nMax)
{
    const uint64_t r = ((uint64_t)n + nUnit - 1) / nUnit * nUnit;
    return r > nMax ? nMax : (uint32_t)r;
}

// Sizes an array to n elements, new ones zeroed; growth is to the larger of
// 1.5 x the capacity and the request, rounded up to 8.
template <class T> void ResizeZeroed(std::vector<T> &v, size_t n)
{
    if (n > v.capacity())
        v.reserve((std::max(v.capacity() + v.capacity() / 2, n) + 7) & ~(size_t)7);
    const size_t nOld = v.size();
    v.resize(n);
    if (n > nOld)
        std::memset(static_cast<void *>(v.data() + nOld), 0, (n - nOld) * sizeof(T));
}

bool IsList(int32_t typePrimitive)
{
    return typePrimitive != primitiveLineStrip && typePrimitive != primitiveTriangleStrip;
}

} // namespace

int K3DRenderBuffer::PoolOfKind(int32_t typePrimitive)
{
    switch (typePrimitive)
    {
    case primitivePoint:
    case 1:
        return 0;
    case primitiveLine:
    case primitiveLineStrip:
        return 1;
    case primitiveTriangle:
    case primitiveTriangleStrip:
        return 2;
    default:
        return -1;
    }
}

K3DRenderBuffer::MergePool *K3DRenderBuffer::PoolOfBuffer(const PrimitiveBuffer &buffer)
{
    for (MergePool &pool : m_pools)
        if (pool.bHandedOut && buffer.pvVertex == pool.handed.pvVertex &&
            buffer.pIndexedList == pool.handed.pIndexedList)
            return &pool;
    return nullptr;
}

void K3DRenderBuffer::ResetPools()
{
    for (MergePool &pool : m_pools)
    {
        pool.pCurrent = nullptr;
        pool.iCurrent = 0;
        pool.bHandedOut = false;
        pool.handed = PrimitiveBuffer{};
        pool.nHandedIndices = pool.nHandedVertices = 0;
        pool.nVerticesUsed = pool.nIndicesUsed = 0;
        pool.nVertexCapacity = RoundCapacity(pool.nVertexCapacity, 256, kMaxPoolVertices);
        pool.nIndexCapacity = RoundCapacity(pool.nIndexCapacity, 1024, kMaxPoolIndices);
        try
        {
            ResizeZeroed(pool.positions, pool.nVertexCapacity);
            ResizeZeroed(pool.normals, pool.nVertexCapacity);
            ResizeZeroed(pool.uvs, pool.nVertexCapacity);
            ResizeZeroed(pool.colors, pool.nVertexCapacity);
            ResizeZeroed(pool.indices, pool.nIndexCapacity);
        }
        catch (const std::bad_alloc &)
        {
            // Without memory the pool stays empty and primitives take the
            // stack buffer as without merging.
            pool = MergePool{};
        }
    }
}

uint32_t K3DRenderBuffer::ForgetHandedOut(const void *p)
{
    if (p == nullptr)
        return 0;
    for (size_t i = m_handedOut.size(); i-- > 0;)
        if (m_handedOut[i].first == p)
        {
            const uint32_t nBytes = m_handedOut[i].second;
            m_handedOut.erase(m_handedOut.begin() + (ptrdiff_t)i);
            return nBytes;
        }
    return 0;
}

int32_t K3DRenderBuffer::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                                 uint32_t nVertices)
{
    m_lock.Lock();
    buffer = PrimitiveBuffer{};
    const int iPool = PoolOfKind(typePrimitive);
    if ((m_nControlFlags & bufferAutoMerge) && iPool >= 0 && nVertices > 0)
    {
        MergePool &pool = m_pools[iPool];
        // The arrays, not the recorded demand, bound what may be handed out.
        if (!pool.bHandedOut && (uint64_t)pool.nVerticesUsed + nVertices <= pool.positions.size() &&
            (uint64_t)pool.nIndicesUsed + nIndices <= pool.indices.size())
        {
            buffer.pvVertex = pool.positions.data() + pool.nVerticesUsed;
            buffer.pvNormal = pool.normals.data() + pool.nVerticesUsed;
            buffer.pvUVMap = pool.uvs.data() + pool.nVerticesUsed;
            buffer.pColor = pool.colors.data() + pool.nVerticesUsed;
            buffer.pIndexedList = nIndices > 0 ? pool.indices.data() + pool.nIndicesUsed : nullptr;
            pool.handed = buffer;
            pool.nHandedIndices = nIndices;
            pool.nHandedVertices = nVertices;
            pool.bHandedOut = true;
            return 0;
        }
    }
    // Positions, normals (16 n), texture coordinates (32 n) and colours
    // (40 n) in one block; the size is checked in 64 bits.
    // A failed allocation gives the lock back: callers only add or free a
    // buffer that was handed out, so nobody else would.
    auto *pBlock = static_cast<uint8_t *>(AllocateArray(nVertices, 48));
    if (pBlock == nullptr)
    {
        m_lock.Unlock();
        return 1;
    }
    uint32_t *pIndices = nullptr;
    if (nIndices > 0)
    {
        pIndices = static_cast<uint32_t *>(AllocateArray(nIndices, 4));
        if (pIndices == nullptr)
        {
            m_stack.ReleaseIfLast(pBlock, nVertices * 48);
            m_lock.Unlock();
            return 1;
        }
    }
    buffer.pvVertex = reinterpret_cast<K3DFloatVector4 *>(pBlock);
    buffer.pvNormal = reinterpret_cast<K3DFloatVector4 *>(pBlock + 16 * (size_t)nVertices);
    buffer.pvUVMap = reinterpret_cast<K2DFloatVector *>(pBlock + 32 * (size_t)nVertices);
    buffer.pColor = reinterpret_cast<Color3D *>(pBlock + 40 * (size_t)nVertices);
    buffer.pIndexedList = pIndices;
    m_handedOut.push_back({pBlock, nVertices * 48});
    if (pIndices != nullptr)
        m_handedOut.push_back({pIndices, nIndices * 4});
    return 0;
}

int32_t K3DRenderBuffer::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                            PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    int32_t nResult;
    if (MergePool *pPool = PoolOfBuffer(buffer))
        nResult = AppendToPool(*pPool, pMaterial, nFlags, typePrimitive, buffer, nIndices, nVertices);
    else
    {
        const int iPool = PoolOfKind(typePrimitive);
        if ((m_nControlFlags & bufferAutoMerge) && pMaterial == nullptr && iPool >= 0)
        {
            // Demand of this frame: the pool is sized for it at the next clear.
            MergePool &pool = m_pools[iPool];
            pool.nVerticesUsed = AddSaturated(pool.nVerticesUsed, nVertices);
            pool.nIndicesUsed = AddSaturated(pool.nIndicesUsed, nIndices);
            pool.nVertexCapacity = std::max(pool.nVertexCapacity, pool.nVerticesUsed);
            pool.nIndexCapacity = std::max(pool.nIndexCapacity, pool.nIndicesUsed);
        }
        // The arrays handed out bound the counts that may be recorded.
        uint32_t nBlock = 0, nIndexBlock = 0;
        for (const auto &piece : m_handedOut)
        {
            if (piece.first == buffer.pvVertex)
                nBlock = piece.second;
            if (buffer.pIndexedList != nullptr && piece.first == buffer.pIndexedList)
                nIndexBlock = piece.second;
        }
        if (buffer.pvVertex == nullptr || (nBlock != 0 && (uint64_t)nVertices * 48 > nBlock) ||
            (nIndexBlock != 0 && (uint64_t)nIndices * 4 > nIndexBlock))
            nResult = 1;
        else
            nResult = RecordList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, buffer.pvVertex,
                                 buffer.pvNormal, buffer.pvUVMap, buffer.pColor, buffer.pIndexedList, &buffer);
        ForgetHandedOut(buffer.pIndexedList);
        ForgetHandedOut(buffer.pvVertex);
    }
    m_lock.Unlock();
    return nResult;
}

void K3DRenderBuffer::MoveIntoEntryFrame(const PrimitiveEntry *pEntry, K3DFloatVector4 *pvVertex,
                                         K3DFloatVector4 *pvNormal, uint32_t n)
{
    const TransformationNode *pTop = m_pTop;
    const TransformationState *pState = pEntry->pTransformation;
    if (pTop == nullptr ? pState == nullptr : (pTop->pFrozen != nullptr && pTop->pFrozen == pState))
        return;
    K3DMatrix topMatrix, entryMatrix;
    topMatrix.m00 = topMatrix.m11 = topMatrix.m22 = 1;
    entryMatrix = topMatrix;
    K3DVector topPosition, entryPosition;
    if (pTop != nullptr)
        topMatrix = pTop->matrix, topPosition = pTop->vPosition;
    if (pState != nullptr)
        entryMatrix = pState->matrix, entryPosition = pState->vPosition;
    // p' = R·(M·p + t − e) with R the inverse of the entry's matrix.
    const K3DMatrix R = entryMatrix.Inverse();
    const K3DFloatMatrix Q(R * topMatrix);
    K3DVector d(topPosition.x - entryPosition.x, topPosition.y - entryPosition.y, topPosition.z - entryPosition.z);
    R.TransformVector(d);
    std::vector<float> w(n);
    for (uint32_t i = 0; i < n; ++i)
        w[i] = pvVertex[i].w;
    Q.TransformVectors(pvVertex, pvVertex, n, K3DFloatVector((float)d.x, (float)d.y, (float)d.z));
    for (uint32_t i = 0; i < n; ++i)
        pvVertex[i].w = w[i];
    if (pvNormal != nullptr)
    {
        for (uint32_t i = 0; i < n; ++i)
            w[i] = pvNormal[i].w;
        Q.TransformVectors(pvNormal, pvNormal, n, K3DFloatVector(0, 0, 0));
        for (uint32_t i = 0; i < n; ++i)
            pvNormal[i].w = w[i];
    }
}

int32_t K3DRenderBuffer::AppendToPool(MergePool &pool, K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                      const PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    pool.bHandedOut = false;
    // The counts may not pass what was handed out.
    if (nIndices > pool.nHandedIndices || nVertices > pool.nHandedVertices)
        return 1;
    if (nVertices == 0)
        return 0;
    K3DMaterial *pUsed = pMaterial != nullptr ? pMaterial : m_pDefaultMaterial;
    PrimitiveEntry *pEntry = pool.pCurrent;
    // Only an indexed list of the same kind, material, flags and arrays that
    // lies right after the entry's arrays continues it; anything else would
    // change what the entry draws.
    const bool bContinue =
        pEntry != nullptr && pool.iCurrent >= m_nCommitted && pEntry->typePrimitive == typePrimitive &&
        IsList(typePrimitive) && nIndices > 0 && pEntry->pIndexedList != nullptr && pEntry->pMaterial == pUsed &&
        pEntry->nFlags == nFlags &&
        (nFlags & (renderFenceOrder | renderAutoNormal | renderAutoColor | renderAutoTexAxis)) == 0 &&
        (pEntry->pvNormal != nullptr) == (buffer.pvNormal != nullptr) &&
        (pEntry->pvUVMap != nullptr) == (buffer.pvUVMap != nullptr) &&
        (pEntry->pColor != nullptr) == (buffer.pColor != nullptr) &&
        buffer.pvVertex == pEntry->pvVertex + pEntry->nVertices &&
        buffer.pIndexedList == pEntry->pIndexedList + pEntry->nIndices;
    if (!bContinue)
    {
        const size_t nBefore = m_entries.size();
        const int32_t nResult =
            RecordList(pUsed, nFlags, typePrimitive, nIndices, nVertices, buffer.pvVertex, buffer.pvNormal,
                       buffer.pvUVMap, buffer.pColor, nIndices > 0 ? buffer.pIndexedList : nullptr, &buffer);
        if (nResult != 0)
            return nResult;
        if (m_entries.size() > nBefore)
        {
            pool.pCurrent = m_entries.back();
            pool.iCurrent = (uint32_t)m_entries.size() - 1;
        }
    }
    else
    {
        if (!CheckList(typePrimitive, nIndices, nVertices, buffer.pIndexedList))
            return 1;
        const uint32_t nPer = K3DVerticesPerPrimitive(typePrimitive);
        const uint32_t nKept = nIndices - nIndices % nPer;
        MoveIntoEntryFrame(pEntry, buffer.pvVertex, pEntry->pvNormal != nullptr ? buffer.pvNormal : nullptr, nVertices);
        for (uint32_t i = 0; i < nKept; ++i)
            buffer.pIndexedList[i] += pEntry->nVertices;
        K3DFloatVector vMin = pEntry->vMin, vMax = pEntry->vMax;
        for (uint32_t i = 0; i < nVertices; ++i)
        {
            const K3DFloatVector4 &v = buffer.pvVertex[i];
            vMin = K3DFloatVector(std::fmin(vMin.x, v.x), std::fmin(vMin.y, v.y), std::fmin(vMin.z, v.z));
            vMax = K3DFloatVector(std::fmax(vMax.x, v.x), std::fmax(vMax.y, v.y), std::fmax(vMax.z, v.z));
        }
        pEntry->nPrimitives += nKept / nPer;
        pEntry->nIndices += nKept;
        pEntry->nIndexCapacity += nKept;
        pEntry->nVertices += nVertices;
        for (uint32_t &nSub : pEntry->nSubIndices)
            nSub = pEntry->nIndices;
        pEntry->vMin = vMin;
        pEntry->vMax = vMax;
        pEntry->vCenter = K3DFloatVector((vMin.x + vMax.x) / 2, (vMin.y + vMax.y) / 2, (vMin.z + vMax.z) / 2);
        const float dx = vMax.x - pEntry->vCenter.x, dy = vMax.y - pEntry->vCenter.y, dz = vMax.z - pEntry->vCenter.z;
        pEntry->fpRadius = std::sqrt(dx * dx + dy * dy + dz * dz);
        pEntry->bSkinDirty = 1;
        m_bBoundsValid = false;
    }
    pool.nVerticesUsed = AddSaturated(pool.nVerticesUsed, nVertices);
    pool.nIndicesUsed = AddSaturated(pool.nIndicesUsed, nIndices);
    pool.nVertexCapacity = std::max(pool.nVertexCapacity, pool.nVerticesUsed);
    pool.nIndexCapacity = std::max(pool.nIndexCapacity, pool.nIndicesUsed);
    return 0;
}

int32_t K3DRenderBuffer::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    if (MergePool *pPool = PoolOfBuffer(buffer))
        pPool->bHandedOut = false;
    else
        // Only the most recent pieces go back: the same thread may have
        // recorded other entries since the allocation, and their storage
        // must stay.
        for (void *p : {static_cast<void *>(buffer.pIndexedList), static_cast<void *>(buffer.pvVertex)})
        {
            const uint32_t nBytes = ForgetHandedOut(p);
            if (nBytes != 0)
                m_stack.ReleaseIfLast(p, nBytes);
        }
    m_lock.Unlock();
    return 0;
}

} // namespace KovaraGL
