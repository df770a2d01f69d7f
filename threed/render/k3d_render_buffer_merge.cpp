// Merging a render buffer's meshes into a vertex-data set, and collapsing
// them into one list.
#include "threed/render/k3d_render_buffer.h"

namespace KovaraGL {

namespace {

// Appends the entries from the first mesh on; strict refuses what cannot be
// merged without changing the drawing, else references are passed over and
// deformable meshes merge in their base form (as GetMeshInfoAt reads them).
int32_t AppendEntries(K3DRenderBuffer &buffer, K3DVertexBufferData &set, bool bStrict)
{
    const uint32_t n = buffer.GetMeshCount();
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DRenderBuffer::PrimitiveEntry *pEntry = buffer.GetEntryAt(i);
        if (pEntry == nullptr)
            continue;
        const bool bReference = pEntry->typePrimitive < 0;
        if (bStrict && (bReference || pEntry->nBones != 0 || pEntry->nTargets != 0))
            return 1;
        if (bReference || pEntry->nVertices == 0)
            continue;
        const int32_t nResult = set.Append(
            pEntry->pMaterial, pEntry->typePrimitive, pEntry->nIndices, pEntry->nVertices,
            pEntry->pExtendAttribute != nullptr ? pEntry->nExtendWidth : 0, pEntry->pvVertex, pEntry->pvNormal,
            pEntry->pvUVMap, pEntry->pColor, pEntry->pExtendAttribute, pEntry->pIndexedList, nullptr);
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

} // namespace

int32_t K3DRenderBuffer::AppendPrimitivesTo(K3DVertexBufferData &set)
{
    return AppendEntries(*this, set, true);
}

int32_t K3DRenderBuffer::AppendMeshesDirectly(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer)
{
    auto *pRender = KSystem::TypedCast<K3DRenderBuffer>(pBuffer);
    if (pRender == nullptr)
        return -1;
    KSystem::KCriticalSectionLock lock(&pRender->m_lock);
    return AppendEntries(*pRender, set, false);
}

int32_t K3DRenderBuffer::MergePrimitives()
{
    K3DVertexBufferData set;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        if (GetMeshCount() < 2)
            return 0;
        const int32_t nAppended = AppendPrimitivesTo(set);
        if (nAppended != 0)
            return nAppended;
    }
    // Not under the lock: the clear may wait for consumers, which need it.
    ClearBuffer();
    int32_t nResult = AddIndexedPrimitiveList(set.GetMaterial(), 0, set.GetPrimitiveType(), set.GetIndexCount(),
                                              set.GetVertexCount(), set.GetPositions(), set.GetNormals(),
                                              set.GetUVMaps(), set.GetColors(), set.GetIndices());
    if (nResult == 0 && set.GetExtendWidth() != 0 && set.GetExtendAttributes() != nullptr)
        nResult = SetExtendVertexAttribute(0, set.GetExtendWidth(), set.GetVertexCount(),
                                           reinterpret_cast<const uint32_t *>(set.GetExtendAttributes()));
    set.Free();
    return nResult;
}

} // namespace KovaraGL
