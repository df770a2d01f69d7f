// The mesh face of a render buffer: reading and editing recorded entries,
// bone and morph data, the deformation controls, bounds and the chain of
// device copies.  Every count that comes from outside is checked before a
// byte is written: refusals leave the entry as it was.
#include "threed/render/k3d_render_buffer.h"

#include "threed/model/k3d_mesh_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KovaraGL {

// Turns a caller's mesh number, counted from m_nFirstMesh, into a slot of m_entries. The sum is
// made in 64 bits so that a huge number cannot wrap round to a valid slot: with m_nFirstMesh 2,
// mesh 0xFFFFFFFF becomes 0x100000001 and yields null. It takes no lock itself, and callers must
// test for null.
K3DRenderBuffer::PrimitiveEntry *K3DRenderBuffer::GetEntryAt(uint32_t iMesh)
{
    const uint64_t i = (uint64_t)m_nFirstMesh + iMesh;
    return i < m_entries.size() ? m_entries[(size_t)i] : nullptr;
}

// Counts the entries from m_nFirstMesh on, so 5 entries with m_nFirstMesh 2 give 3. m_nFirstMesh
// must not pass the size of m_entries, or the unsigned subtraction would wrap to a huge count.
uint32_t K3DRenderBuffer::GetMeshCount()
{
    return (uint32_t)m_entries.size() - m_nFirstMesh;
}

// Fills the description of a mesh and, when nCopyVertices is not zero, copies its arrays into
// buffers the caller supplies in info. A null buffer means "not wanted"; a wanted array that the
// entry lacks comes back as null, so callers must keep their own copy of the pointer. Returns 1
// for a missing mesh or a vertex-buffer reference, and 3 for a start past the last vertex.
int32_t K3DRenderBuffer::GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopyVertices, uint32_t iFirstVertex,
                                       uint32_t nFlags)
{
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr)
        return 1;
    // Set before the test for a reference, so a caller still learns the material of a
    // vertex-buffer reference although the call returns 1.
    info.pMaterial = pEntry->pMaterial;
    if (pEntry->typePrimitive < 0)
        return 1;
    info.typeMesh = pEntry->typePrimitive;
    info.countPrimitive = pEntry->nPrimitives;
    info.countVertex = pEntry->nVertices;
    info.vCenter = pEntry->vCenter;
    info.fpRadius = pEntry->fpRadius;
    info.nSubMeshDensitySelector = pEntry->nSubMeshSelector;
    info.fpSubMeshDensityFactor = pEntry->fpSubMeshDensity;
    info.nExtendAttributeWidth = pEntry->nExtendWidth;
    // Calling first with nCopyVertices 0 gives the counts and the attribute width from which the
    // buffers for a second, copying call can be sized.
    if (nCopyVertices == 0)
        return 0;
    // This test also keeps the subtraction below from wrapping. With 100 vertices, a start of 90
    // and a request for 20, n becomes 10.
    if (iFirstVertex >= pEntry->nVertices)
        return 3;
    const uint32_t n = std::min(nCopyVertices, pEntry->nVertices - iFirstVertex);
    // Takes the destination pointer by reference so that it can be nulled in info itself. The
    // source is read from iFirstVertex on, but the destination is filled from its own start.
    auto copy = [&](auto *&pDst, const auto *pSrc) {
        if (pDst == nullptr)
            return;
        if (pSrc == nullptr)
            pDst = nullptr;
        else
            std::memcpy(pDst, pSrc + iFirstVertex, (size_t)n * sizeof *pSrc);
    };
    copy(info.pvVertex, pEntry->pvVertex);
    copy(info.pvNormal, pEntry->pvNormal);
    copy(info.pvUVMap, pEntry->pvUVMap);
    copy(info.pColor, pEntry->pColor);
    // The index list is copied whole, whatever vertex range was asked for, and its values still
    // count from the entry's vertex 0. The buffer must hold countPrimitive * 3 words; types other
    // than the plain triangle list get null.
    if (info.pIndexedList != nullptr)
    {
        if (pEntry->typePrimitive == primitiveTriangle && pEntry->pIndexedList != nullptr)
            // Exactly the whole primitives the call reports.
            std::memcpy(info.pIndexedList, pEntry->pIndexedList, (size_t)pEntry->nPrimitives * 3 * 4);
        else
            info.pIndexedList = nullptr;
    }
    for (int i = 0; i < 4; ++i)
    {
        if (info.pSubIndexedList[i] == nullptr)
            continue;
        // The word after the four buffers holds the caller's capacity; a list
        // that would not fit is not written.
        if (pEntry->pSubIndexedList[i] == nullptr || info.nSubIndexReserved[i] < pEntry->nSubIndices[i])
            info.pSubIndexedList[i] = nullptr;
        else
            std::memcpy(info.pSubIndexedList[i], pEntry->pSubIndexedList[i], (size_t)pEntry->nSubIndices[i] * 4);
    }
    // Attributes are nExtendWidth words per vertex, so the source offset and the size both scale
    // by the width: width 4 from vertex 90 starts at word 360. The caller's buffer must hold
    // nExtendWidth * n words.
    if (info.pExtendAttribute != nullptr)
    {
        if (pEntry->pExtendAttribute == nullptr)
            info.pExtendAttribute = nullptr;
        else
            std::memcpy(info.pExtendAttribute, pEntry->pExtendAttribute + (size_t)pEntry->nExtendWidth * iFirstVertex,
                        (size_t)pEntry->nExtendWidth * n * 4);
    }
    // The deformation of the copied range, morph first, so that a morphed
    // copy is skinned.
    if ((nFlags & meshInfoApplyMorphing) && pEntry->nTargets != 0 && pEntry->nApplications != 0)
        MorphInto(info, pEntry, iFirstVertex, n);
    if ((nFlags & meshInfoApplyBoneMatrices) && pEntry->nBones != 0)
        SkinInto(info, pEntry, iFirstVertex, n);
    return 0;
}

// Passes an edit on to the device copies, if there are any. UpdateIndexedPrimitiveList calls it
// last, with m_lock held, once the entry itself has the new data.
void K3DRenderBuffer::NotifyUpdate(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndexedList)
{
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnUpdateMesh(this, iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                       pIndexedList);
}

// Overwrites a recorded mesh in place. A null array leaves the recorded one as it is, and an array
// the entry was recorded without is refused, as there is no storage to copy it into. The vertex
// count must match exactly; the index count may vary up to nIndexCapacity.
int32_t K3DRenderBuffer::UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices,
                                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                    const Color3D *pColor, const uint32_t *pIndexedList)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || nIndices > pEntry->nIndexCapacity ||
        nVertices != pEntry->nVertices)
        return 1;
    if ((pvVertex != nullptr && pEntry->pvVertex == nullptr) || (pvNormal != nullptr && pEntry->pvNormal == nullptr) ||
        (pvUVMap != nullptr && pEntry->pvUVMap == nullptr) || (pColor != nullptr && pEntry->pColor == nullptr))
        return 1;
    if (pIndexedList != nullptr && pEntry->pIndexedList == nullptr)
        return 1;
    // A new list has passed the test above only if the entry owns one, so this comes down to
    // whether the entry is indexed.
    const bool bIndexed = pIndexedList != nullptr || pEntry->pIndexedList != nullptr;
    if (!CheckList(pEntry->typePrimitive, nIndices, nVertices, pIndexedList))
        return 1;
    // Without indices the vertices themselves form the strip, and it takes three of them to make
    // one triangle.
    if (!bIndexed && pEntry->typePrimitive == primitiveTriangleStrip && nVertices < 3)
        return 1;
    // Drops a trailing incomplete primitive from plain lists: 11 indices of a triangle list keep
    // 11 - 11 % 3 = 9. In a strip each further index continues the shape, so strips keep every
    // index.
    const uint32_t nKept = (pIndexedList != nullptr && pEntry->typePrimitive != primitiveLineStrip &&
                            pEntry->typePrimitive != primitiveTriangleStrip)
                               ? nIndices - nIndices % K3DVerticesPerPrimitive(pEntry->typePrimitive)
                               : nIndices;
    if (pIndexedList != nullptr)
    {
        std::memcpy(pEntry->pIndexedList, pIndexedList, (size_t)nKept * 4);
        // A sub-list slot may share the memory of the main list. Its content has then just changed
        // too, and its count has to follow, or readers would take too many or too few indices.
        for (int i = 0; i < 4; ++i)
            if (pEntry->pSubIndexedList[i] == pEntry->pIndexedList)
                pEntry->nSubIndices[i] = nKept;
    }
    // An indexed entry that gets no new list keeps its counts; the nIndices passed in is then
    // checked but not stored.
    if (pIndexedList != nullptr || !bIndexed)
    {
        pEntry->nIndices = nKept;
        pEntry->nPrimitives = PrimitiveCount(pEntry->typePrimitive, nKept, nVertices, bIndexed);
    }
    // The entry's own colours stand in for missing ones, so both FillEntryArrays and the device
    // copies receive colours whenever the entry has them, even when just the indices change.
    if (pColor == nullptr)
        pColor = pEntry->pColor;
    if (pvVertex != nullptr || pvNormal != nullptr || pvUVMap != nullptr || pColor != nullptr)
        FillEntryArrays(pEntry, pvVertex, pvNormal, pvUVMap, pColor);
    NotifyUpdate(iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndexedList);
    return 0;
}

// Counts in triangles and hands over to UpdateIndexedPrimitiveList. The product is tested in 64
// bits: 0x55555555 triangles give exactly 0xFFFFFFFF indices and pass, one more is refused instead
// of wrapping.
int32_t K3DRenderBuffer::UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                                   uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                   const Color3D *pColor, const uint32_t *pIndexedList)
{
    if ((uint64_t)nTriangles * 3 > 0xFFFFFFFFu)
        return 1;
    return UpdateIndexedPrimitiveList(iMesh, nFlags, nTriangles * 3, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                      pIndexedList);
}

// A strip of n triangles has n + 2 vertices, so 4 triangles mean 6 vertices. As the vertex count
// must equal the recorded one, an update cannot change the length of the strip. The limit keeps
// the + 2 from wrapping.
int32_t K3DRenderBuffer::UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                             const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    if (nTriangles > 0xFFFFFFFFu - 2)
        return 1;
    return UpdateIndexedPrimitiveList(iMesh, nFlags, nTriangles + 2, nTriangles + 2, pvVertex, pvNormal, pvUVMap,
                                      pColor, nullptr);
}

// Replaces one of the mesh's four sub-lists, which index the same vertices as the main list. Every
// index is checked against the vertex count before anything changes. nValue is not stored here,
// just handed to the device copies.
int32_t K3DRenderBuffer::UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue,
                                                      uint32_t nTriangles, const uint32_t *pIndexedList)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || iSubList >= 4)
        return 1;
    const uint64_t nWords = (uint64_t)nTriangles * 3;
    if (nWords > 0xFFFFFFFFu || (nWords != 0 && pIndexedList == nullptr))
        return 1;
    for (uint64_t i = 0; i < nWords; ++i)
        if (pIndexedList[i] >= pEntry->nVertices)
            return 1;
    // A reference to the slot, so that storing a new block below changes the entry and not a local
    // copy.
    uint32_t *&pList = pEntry->pSubIndexedList[iSubList];
    // A slot that is empty or shares the main list gets a block of its own; writing through a
    // shared pointer would overwrite the main indices. A slot with its own block is reused, and
    // its present count is the limit: after going from 300 words to 150, a list of 300 is refused.
    if (pList == nullptr || pList == pEntry->pIndexedList)
    {
        auto *pOwn = static_cast<uint32_t *>(AllocateArray(nWords, 4));
        if (pOwn == nullptr)
            return 1;
        pList = pOwn;
    }
    else if (nWords > pEntry->nSubIndices[iSubList])
        return 1;
    pEntry->nSubIndices[iSubList] = (uint32_t)nWords;
    if (nWords != 0)
        std::memcpy(pList, pIndexedList, (size_t)nWords * 4);
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnUpdateSubIndexList(this, iMesh, iSubList, nValue, nTriangles, pIndexedList);
    return 0;
}

// Stores nWidth 32-bit words per vertex, copied bit for bit into the float array without
// conversion. The first call allocates the array and records its width as the capacity; later
// calls may use any width up to that one. After a first width of 4, widths 2 and then 4 are
// accepted, 5 is refused.
int32_t K3DRenderBuffer::SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                                  const uint32_t *pValues)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || nVertices != pEntry->nVertices ||
        (pValues == nullptr && nWidth != 0))
        return 1;
    if (pEntry->pExtendAttribute == nullptr)
    {
        auto *p = static_cast<float *>(AllocateArray((uint64_t)nWidth * nVertices, 4));
        if (p == nullptr)
            return 1;
        pEntry->pExtendAttribute = p;
        pEntry->nExtendWidth = nWidth;
        // Kept apart from nExtendWidth, which follows the latest call and may be smaller than what
        // the block can hold.
        m_extendCapacity[pEntry] = nWidth;
    }
    else if (nWidth > m_extendCapacity[pEntry])
        return 1;
    pEntry->nExtendWidth = nWidth;
    std::memcpy(pEntry->pExtendAttribute, pValues, (size_t)nWidth * nVertices * 4);
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnSetExtendVertexAttribute(this, iMesh, nWidth, nVertices, pValues);
    return 0;
}

// Stores the two values that GetMeshInfoAt reports back. Returns 1 if there is no such mesh.
int32_t K3DRenderBuffer::SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector)
{
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr)
        return 1;
    pEntry->fpSubMeshDensity = fpFactor;
    pEntry->nSubMeshSelector = nSelector;
    return 0;
}

// Gives the entry fresh bone arrays; matrices set earlier are not carried over, so SetBoneMatrix
// must be called again after a change of bone count. Both blocks are obtained before the entry is
// touched, so a failure leaves the old arrays and count in place.
bool K3DRenderBuffer::ResizeBoneArrays(PrimitiveEntry *pEntry, uint32_t nBones)
{
    // The bone arrays always hold the bone count, identity matrices and
    // zero translations until SetBoneMatrix fills them: replay may skin as
    // soon as the mesh has bones.
    auto *pMatrices = static_cast<K3DFloatMatrix *>(AllocateArray(nBones, sizeof(K3DFloatMatrix)));
    auto *pTranslations = static_cast<K3DFloatVector *>(AllocateArray(nBones, sizeof(K3DFloatVector)));
    if (pMatrices == nullptr || pTranslations == nullptr)
        return false;
    for (uint32_t i = 0; i < nBones; ++i)
    {
        pMatrices[i] = K3DFloatMatrix();
        pMatrices[i].m00 = pMatrices[i].m11 = pMatrices[i].m22 = 1.0f;
        pTranslations[i] = K3DFloatVector();
    }
    pEntry->pBoneMatrices = pMatrices;
    pEntry->pBoneTranslations = pTranslations;
    pEntry->nBones = nBones;
    return true;
}

// Copies nCount weight maps, each with one float per vertex. They lie one after another: with 100
// vertices, vertex 5 of map 2 is at 2 * 100 + 5 = 205. The first call, or SetBoneJointMap before
// it, fixes the number of maps, and later calls must pass the same number.
int32_t K3DRenderBuffer::SetBoneWeightMap(uint32_t iMesh, uint32_t nCount, const float *const *ppWeights)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || nCount == 0 || ppWeights == nullptr)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
        if (ppWeights[i] == nullptr)
            return 1;
    const uint32_t n = pEntry->nVertices;
    if (pEntry->nWeightMaps == 0)
    {
        // Every weight is copied in below.
        auto *pWeights = static_cast<float *>(AllocateArray((uint64_t)n * nCount, 4, true));
        if (pWeights == nullptr)
            return 1;
        // Without bones yet, the map count serves as the bone count and there is no joint table:
        // map i then belongs to bone i.
        if (pEntry->nBones == 0)
        {
            if (!ResizeBoneArrays(pEntry, nCount))
                return 1;
            pEntry->pJoints = nullptr;
        }
        pEntry->pWeights = pWeights;
        pEntry->nWeightMaps = nCount;
        pEntry->bSkinDirty = 1;
    }
    else if (nCount != pEntry->nWeightMaps)
        return 1;
    // Counts how many maps at the front hold a weight of about 1 for every vertex. Counting stops
    // for good at the first map that fails, so full, full, mixed, full gives 2.
    uint32_t nRigid = 0;
    bool bCounting = true;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        std::memcpy(pEntry->pWeights + (size_t)i * n, ppWeights[i], (size_t)n * 4);
        if (bCounting)
        {
            for (uint32_t v = 0; v < n && bCounting; ++v)
                bCounting = ppWeights[i][v] >= 0.999999f;
            nRigid += bCounting;
        }
    }
    pEntry->nRigidMaps = nRigid;
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnSetBoneWeightMap(this, iMesh, nCount, ppWeights);
    return 0;
}

// Lets each vertex choose its bones: entry v of map j names the bone that weight map j applies to
// vertex v. It can be set once per mesh. It replaces the weights with zeros, so SetBoneWeightMap
// has to be called after it, with nCount equal to nJoints.
int32_t K3DRenderBuffer::SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nJoints,
                                         const uint32_t *const *ppJointMaps)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || pEntry->pJoints != nullptr || nJoints == 0 ||
        ppJointMaps == nullptr)
        return 1;
    const uint32_t n = pEntry->nVertices;
    // A joint names a row of the bone tables: one past the bone count would
    // read outside them at replay.
    for (uint32_t j = 0; j < nJoints; ++j)
    {
        if (ppJointMaps[j] == nullptr)
            return 1;
        for (uint32_t v = 0; v < n; ++v)
            if (ppJointMaps[j][v] >= nBones)
                return 1;
    }
    // The weights are cleared and the joints copied whole below.
    auto *pWeights = static_cast<float *>(AllocateArray((uint64_t)n * nJoints, 4, true));
    auto *pJoints = static_cast<uint32_t *>(AllocateArray((uint64_t)n * nJoints, 4, true));
    if (pWeights == nullptr || pJoints == nullptr)
        return 1;
    // The last step that can fail, before the entry takes the new tables. When the bone count is
    // unchanged, matrices already set are kept.
    if (nBones != pEntry->nBones && !ResizeBoneArrays(pEntry, nBones))
        return 1;
    std::memset(pWeights, 0, (size_t)n * nJoints * 4);
    for (uint32_t j = 0; j < nJoints; ++j)
        std::memcpy(pJoints + (size_t)j * n, ppJointMaps[j], (size_t)n * 4);
    pEntry->pWeights = pWeights;
    pEntry->pJoints = pJoints;
    // Makes SetBoneWeightMap take its reuse path, which fills the cleared weights and leaves the
    // joints in place.
    pEntry->nWeightMaps = nJoints;
    pEntry->nRigidMaps = 0;
    pEntry->bSkinDirty = 1;
    return 0;
}

// Reserves storage for nTargets morph targets, laid out target after target with one element per
// vertex. It must precede the other morphing calls, which refuse a mesh without targets. Calling
// it again changes nothing and succeeds as long as nTargets does not exceed the first count.
int32_t K3DRenderBuffer::AllocateMorphing(uint32_t iMesh, uint32_t nTargets)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0)
        return 1;
    if (pEntry->pApplyTargets != nullptr)
        return nTargets > pEntry->nTargets ? 1 : 0;
    // The counts are widened so that t * n cannot wrap: 70000 vertices with 70000 targets already
    // need 4.9 billion elements, more than 32 bits hold.
    const uint64_t n = pEntry->nVertices, t = nTargets;
    // One slot more than there are targets, for the base mesh entry that SetMorphingApplication
    // may add after a full list of targets.
    auto *pTargets = static_cast<int32_t *>(AllocateArray(t + 1, 4));
    auto *pWeights = static_cast<float *>(AllocateArray(t + 1, 4));
    auto *pVertex = static_cast<K3DFloatVector4 *>(AllocateArray(t * n, 16));
    auto *pNormal = static_cast<K3DFloatVector4 *>(AllocateArray(t * n, 16));
    auto *pUV = static_cast<K2DFloatVector *>(AllocateArray(t * n, 8));
    auto *pColor = static_cast<Color3D *>(AllocateArray(t * n, 8));
    auto *pFlags = static_cast<uint8_t *>(AllocateArray(t, 1));
    auto *pVertexWeights = static_cast<float *>(AllocateArray(t * n, 4));
    // Tested before the entry is changed, so a failed allocation does not leave it half set up for
    // morphing.
    if (!pTargets || !pWeights || !pVertex || !pNormal || !pUV || !pColor || !pFlags || !pVertexWeights)
        return 1;
    K3DFloatVector4 *pTangent = nullptr, *pBinormal = nullptr;
    // Tangent storage exists just for meshes recorded with this flag; SetMorphingTargetMesh uses
    // the null pointer to skip that work.
    if (pEntry->nFlags & renderAutoTexAxis)
    {
        pTangent = static_cast<K3DFloatVector4 *>(AllocateArray(t * n, 16));
        pBinormal = static_cast<K3DFloatVector4 *>(AllocateArray(t * n, 16));
        if (!pTangent || !pBinormal)
            return 1;
    }
    std::memset(pFlags, 0, (size_t)t);
    // Vertices have weight 0 in a target until SetMorphingTargetMesh fills them in.
    std::memset(pVertexWeights, 0, (size_t)(t * n * 4));
    pEntry->pApplyTargets = pTargets;
    pEntry->pApplyWeights = pWeights;
    pEntry->pTargetVertex = pVertex;
    pEntry->pTargetNormal = pNormal;
    pEntry->pTargetUVMap = pUV;
    pEntry->pTargetColor = pColor;
    pEntry->pTargetTangent = pTangent;
    pEntry->pTargetBinormal = pBinormal;
    pEntry->pTargetWeightFlags = pFlags;
    pEntry->pTargetVertexWeights = pVertexWeights;
    pEntry->nTargets = nTargets;
    pEntry->nApplications = 0;
    pEntry->bMorphDirty = 0;
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnAllocateMorphing(this, iMesh, nTargets);
    return 0;
}

// Stores the shape of one target and enlarges the bounds of the mesh to hold it. Arrays passed as
// null are taken from the base mesh, so a target may change positions alone. If nVertices is
// smaller than the mesh, the remaining vertices of the target are not written; a larger count is
// cut to the mesh.
int32_t K3DRenderBuffer::SetMorphingTargetMesh(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                               const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                               const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || iTarget >= pEntry->nTargets)
        return 1;
    const uint32_t nAll = pEntry->nVertices;
    const uint32_t n = std::min(nVertices, nAll);
    if (pvVertex == nullptr)
        pvVertex = pEntry->pvVertex;
    if (pvNormal == nullptr)
        pvNormal = pEntry->pvNormal;
    if (pvUVMap == nullptr)
        pvUVMap = pEntry->pvUVMap;
    if (pColor == nullptr)
        pColor = pEntry->pColor;
    // Start of this target in the shared arrays: target 2 of a mesh with 100 vertices takes
    // elements 200 to 299.
    const size_t o = (size_t)iTarget * nAll;
    if (n != 0)
    {
        K3DFloatVector vMin(pvVertex[0].x, pvVertex[0].y, pvVertex[0].z), vMax = vMin;
        for (uint32_t i = 0; i < n; ++i)
        {
            const K3DFloatVector4 &v = pvVertex[i];
            // fmin and fmax return the other operand when one is NaN, so a stray NaN coordinate
            // does not spread through the box.
            vMin = K3DFloatVector(std::fmin(vMin.x, v.x), std::fmin(vMin.y, v.y), std::fmin(vMin.z, v.z));
            vMax = K3DFloatVector(std::fmax(vMax.x, v.x), std::fmax(vMax.y, v.y), std::fmax(vMax.z, v.z));
            pEntry->pTargetVertex[o + i] = v;
        }
        // The entry's box and sphere grow to enclose the target.
        pEntry->vMin = K3DFloatVector(std::fmin(vMin.x, pEntry->vMin.x), std::fmin(vMin.y, pEntry->vMin.y),
                                      std::fmin(vMin.z, pEntry->vMin.z));
        pEntry->vMax = K3DFloatVector(std::fmax(vMax.x, pEntry->vMax.x), std::fmax(vMax.y, pEntry->vMax.y),
                                      std::fmax(vMax.z, pEntry->vMax.z));
        // Centre and half diagonal of the target's own box. The local vMin and vMax still describe
        // the target alone, although the entry's box above has already grown.
        const K3DFloatVector c((vMin.x + vMax.x) / 2, (vMin.y + vMax.y) / 2, (vMin.z + vMax.z) / 2);
        const float r = std::sqrt((vMax.x - c.x) * (vMax.x - c.x) + (vMax.y - c.y) * (vMax.y - c.y) +
                                  (vMax.z - c.z) * (vMax.z - c.z));
        const float dx = c.x - pEntry->vCenter.x, dy = c.y - pEntry->vCenter.y, dz = c.z - pEntry->vCenter.z;
        const float L = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Both spheres are measured along the line from the old centre to the new one: the old
        // reaches from -R to R, the target from L - r to L + r. For R = 1, L = 3, r = 1 this gives
        // hi = 4 and lo = -1, so the radius becomes 2.5 and the centre moves 1.5.
        const float hi = std::fmax(pEntry->fpRadius, L + r), lo = std::fmin(-pEntry->fpRadius, L - r);
        // With coinciding centres there is no direction to move in and the division would be by
        // zero; the centre stays and just the radius may grow.
        if (L > 0)
        {
            const float k = ((hi + lo) / 2) / L;
            pEntry->vCenter = K3DFloatVector(pEntry->vCenter.x + dx * k, pEntry->vCenter.y + dy * k,
                                             pEntry->vCenter.z + dz * k);
        }
        pEntry->fpRadius = (hi - lo) / 2;
        // Makes the next GetCircumscribedParallelepiped rebuild the box of the whole buffer.
        m_bBoundsValid = false;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        if (pvNormal != nullptr)
            pEntry->pTargetNormal[o + i] = pvNormal[i];
        pEntry->pTargetUVMap[o + i] = pvUVMap != nullptr ? pvUVMap[i] : K2DFloatVector();
        pEntry->pTargetColor[o + i] = pColor != nullptr ? pColor[i] : Color3D(0xFFFFFFFF, 0);
        // Full weight for each vertex written. This overwrites weights from
        // SetMorphingTargetWeight, so that call belongs after this one.
        pEntry->pTargetVertexWeights[o + i] = 1.0f;
    }
    // Runs over all vertices of the target, not just the n written, because the index list may
    // refer to any of them.
    if (pEntry->pTargetTangent != nullptr && pvUVMap != nullptr)
    {
        const bool bIndexed = pEntry->pIndexedList != nullptr;
        ComputeTangentFrames(pEntry->typePrimitive, pEntry->pTargetVertex + o, pEntry->pTargetUVMap + o, nAll,
                             bIndexed ? pEntry->pIndexedList : nullptr, bIndexed ? pEntry->nIndices : 0,
                             pEntry->pTargetTangent + o, pEntry->pTargetBinormal + o);
    }
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnSetMorphingTargetMesh(this, iMesh, iTarget, n, pvVertex, pvNormal, pvUVMap, pColor);
    return 0;
}

int32_t K3DRenderBuffer::SetMorphingTargetWeight(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                                 const float *pWeights)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || pEntry->typePrimitive < 0 || iTarget >= pEntry->nTargets)
        return 1;
    pEntry->pTargetWeightFlags[iTarget] = 0;
    if (pWeights != nullptr)
    {
        const uint32_t n = std::min(nVertices, pEntry->nVertices);
        // Weights lie target after target like the other target arrays, and a count beyond the
        // mesh has been cut so that the copy cannot run into the next target.
        float *pDst = pEntry->pTargetVertexWeights + (size_t)iTarget * pEntry->nVertices;
        for (uint32_t i = 0; i < n; ++i)
        {
            pDst[i] = pWeights[i];
            if (std::fabs(pWeights[i] - 1.0) <= 1e-8)
                pEntry->pTargetWeightFlags[iTarget] = 1;
        }
    }
    return 0;
}

// Copies one rotation and one translation per bone. nCount must equal the bone count that the
// weight or joint maps established, so those calls come first; a mesh without bones is refused.
int32_t K3DRenderBuffer::SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                                       const K3DFloatVector *pTranslations)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || nCount == 0 || nCount != pEntry->nBones || pRotations == nullptr ||
        pTranslations == nullptr)
        return 1;
    if (pEntry->pBoneMatrices == nullptr && !ResizeBoneArrays(pEntry, nCount))
        return 1;
    std::memcpy(pEntry->pBoneMatrices, pRotations, (size_t)nCount * sizeof(K3DFloatMatrix));
    std::memcpy(pEntry->pBoneTranslations, pTranslations, (size_t)nCount * sizeof(K3DFloatVector));
    pEntry->bSkinDirty = 1;
    return 0;
}

// With nCount 0 it copies nothing and returns the number of bones, for sizing the buffers.
// Otherwise it copies at most nCount bones and returns how many, and either output may be null.
uint32_t K3DRenderBuffer::GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                                        K3DFloatVector *pTranslations)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr)
        return 0;
    if (nCount == 0)
        return pEntry->nBones;
    const uint32_t n = std::min(nCount, pEntry->nBones);
    if (pEntry->pBoneMatrices == nullptr)
        return 0;
    if (pRotations != nullptr)
        std::memcpy(pRotations, pEntry->pBoneMatrices, (size_t)n * sizeof(K3DFloatMatrix));
    if (pTranslations != nullptr)
        std::memcpy(pTranslations, pEntry->pBoneTranslations, (size_t)n * sizeof(K3DFloatVector));
    return n;
}

// Sets which targets are blended and how strongly. A target number that is negative as a signed
// value, such as 0xFFFFFFFF, stands for the base mesh. Up to nTargets + 1 entries fit, enough for
// each target and the base.
int32_t K3DRenderBuffer::SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                                uint32_t nCount)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    // A mesh without morphing has no application arrays to store into.
    if (pEntry == nullptr || pEntry->pApplyTargets == nullptr || (uint64_t)nCount > (uint64_t)pEntry->nTargets + 1 ||
        (nCount != 0 && (pTargets == nullptr || pWeights == nullptr)))
        return 1;
    bool bChanged = nCount != pEntry->nApplications;
    bool bPerVertex = false;
    int32_t iBase = -1;
    float fpSum = 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const int32_t t = (int32_t)pTargets[i];
        if (t >= 0 && (uint32_t)t >= pEntry->nTargets)
            return 1;
        if (pEntry->pApplyTargets[i] != t || pEntry->pApplyWeights[i] != pWeights[i])
            bChanged = true;
        pEntry->pApplyTargets[i] = t;
        pEntry->pApplyWeights[i] = pWeights[i];
        fpSum += pWeights[i];
        if (t >= 0)
            bPerVertex = bPerVertex || pEntry->pTargetWeightFlags[t] != 0;
        else
            iBase = (int32_t)i;
    }
    // Unless a listed target is flagged for per-vertex weights, the base mesh takes up whatever is
    // missing to a sum of 1. Targets at 0.3 and 0.2 get a base entry of 0.5 added; a base already
    // listed at 0.1 is raised by 0.4 to the same 0.5.
    if (!bPerVertex)
    {
        if (iBase >= 0)
            pEntry->pApplyWeights[iBase] += 1.0f - fpSum;
        else if (nCount <= pEntry->nTargets)
        {
            // nCount is at most nTargets here, so this index stays within the nTargets + 1 slots.
            pEntry->pApplyTargets[nCount] = -1;
            pEntry->pApplyWeights[nCount] = 1.0f - fpSum;
            ++nCount;
        }
    }
    pEntry->nApplications = nCount;
    pEntry->bMorphDirty = bChanged;
    pEntry->bPerVertexWeights = bPerVertex;
    return 0;
}

// Reads back one stored entry, so a base entry added by SetMorphingApplication shows up as well,
// as 0xFFFFFFFF with its balanced weight. Counting iEntry up until the call returns 1 visits the
// whole list.
int32_t K3DRenderBuffer::GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr || iEntry >= pEntry->nApplications)
        return 1;
    if (pTarget != nullptr)
        *pTarget = (uint32_t)pEntry->pApplyTargets[iEntry];
    if (pWeight != nullptr)
        *pWeight = pEntry->pApplyWeights[iEntry];
    return 0;
}

// Shows or hides the meshes from iFirstMesh up to but not including iEndMesh: 1 and 3 affect
// meshes 1 and 2. A negative end means through the last mesh. If the range runs past the end the
// call returns 1, but the meshes before that point keep the new setting.
int32_t K3DRenderBuffer::EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (iEndMesh < 0)
        iEndMesh = (int32_t)GetMeshCount();
    if (iFirstMesh < 0)
        return 1;
    for (int32_t i = iFirstMesh; i < iEndMesh; ++i)
    {
        PrimitiveEntry *pEntry = GetEntryAt((uint32_t)i);
        if (pEntry == nullptr)
            return 1;
        pEntry->bVisible = flagEnable;
    }
    return 0;
}

// A missing mesh counts as not enabled.
bool K3DRenderBuffer::IsEnabledToRenderMesh(uint32_t iMesh)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    return pEntry != nullptr && pEntry->bVisible != 0;
}

// Works for vertex-buffer references too, since the primitive type is not tested.
int32_t K3DRenderBuffer::SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (pEntry == nullptr)
        return 1;
    pEntry->pMaterial = pMaterial;
    return 0;
}

// Null can mean either that there is no such mesh or that the mesh has no material.
K3DMaterial *K3DRenderBuffer::GetMaterialToRenderMesh(uint32_t iMesh)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    return pEntry != nullptr ? pEntry->pMaterial : nullptr;
}

// Joins the boxes of the meshes and keeps the result until m_bBoundsValid is cleared. Returns
// false when there are no meshes. A buffer holding nothing but references returns true with a box
// of zero size at the origin.
bool K3DRenderBuffer::GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax)
{
    if (!m_bBoundsValid)
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        m_vBoundsMin = m_vBoundsMax = K3DFloatVector();
        bool bFirst = true;
        for (uint32_t i = 0; i < GetMeshCount(); ++i)
        {
            const PrimitiveEntry *pEntry = GetEntryAt(i);
            // A vertex-buffer reference has no box of its own.
            if (pEntry->typePrimitive < 0)
                continue;
            // The first box is taken as it is. Merging it with the zero start value would pull the
            // origin in: a mesh from x = 5 to 8 would report 0 to 8.
            if (bFirst)
            {
                m_vBoundsMin = pEntry->vMin;
                m_vBoundsMax = pEntry->vMax;
                bFirst = false;
                continue;
            }
            m_vBoundsMin = K3DFloatVector(std::fmin(m_vBoundsMin.x, pEntry->vMin.x),
                                          std::fmin(m_vBoundsMin.y, pEntry->vMin.y),
                                          std::fmin(m_vBoundsMin.z, pEntry->vMin.z));
            m_vBoundsMax = K3DFloatVector(std::fmax(m_vBoundsMax.x, pEntry->vMax.x),
                                          std::fmax(m_vBoundsMax.y, pEntry->vMax.y),
                                          std::fmax(m_vBoundsMax.z, pEntry->vMax.z));
        }
        m_bBoundsValid = true;
    }
    vMin = m_vBoundsMin;
    vMax = m_vBoundsMax;
    return m_nFirstMesh < m_entries.size();
}

float K3DRenderBuffer::GetCircumscribedSphere(K3DFloatVector &vCenter)
{
    K3DFloatVector vMin, vMax;
    GetCircumscribedParallelepiped(vMin, vMax);
    // The middle of the joined box, which is the origin for an empty buffer.
    vCenter = K3DFloatVector((vMin.x + vMax.x) * 0.5f, (vMin.y + vMax.y) * 0.5f, (vMin.z + vMax.z) * 0.5f);
    const float dx = vMax.x - vMin.x, dy = vMax.y - vMin.y, dz = vMax.z - vMin.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Creates the arrays that nFlags asks for and the entry does not have; existing arrays are left
// alone, so repeating the call is harmless. Returns 1 for a null entry, a reference or a failed
// allocation.
int32_t K3DRenderBuffer::CompleteVertexArrays(PrimitiveEntry *pEntry, uint32_t nFlags)
{
    if (pEntry == nullptr || pEntry->typePrimitive < 0)
        return 1;
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t n = pEntry->nVertices;
    if ((nFlags & renderAutoNormal) && pEntry->pvNormal == nullptr)
    {
        if ((pEntry->pvNormal = static_cast<K3DFloatVector4 *>(AllocateArray(n, 16))) == nullptr)
            return 1;
        std::memset(static_cast<void *>(pEntry->pvNormal), 0, (size_t)n * 16);
        BuildAutoNormals(pEntry);
    }
    if ((nFlags & renderAutoColor) && pEntry->pColor == nullptr)
    {
        if ((pEntry->pColor = static_cast<Color3D *>(AllocateArray(n, 8))) == nullptr)
            return 1;
        // The same default colour that SetMorphingTargetMesh gives a target without colours, so
        // base and target match.
        for (uint32_t i = 0; i < n; ++i)
            pEntry->pColor[i] = Color3D(0xFFFFFFFF, 0);
    }
    // Tangents follow the texture directions, so a mesh without texture coordinates is passed over
    // and the call still returns 0.
    if ((nFlags & renderAutoTexAxis) && pEntry->pvUVMap != nullptr && pEntry->pvTangent == nullptr)
    {
        auto *pTangent = static_cast<K3DFloatVector4 *>(AllocateArray(n, 16));
        auto *pBinormal = static_cast<K3DFloatVector4 *>(AllocateArray(n, 16));
        if (pTangent == nullptr || pBinormal == nullptr)
            return 1;
        std::memset(static_cast<void *>(pTangent), 0, (size_t)n * 16);
        std::memset(static_cast<void *>(pBinormal), 0, (size_t)n * 16);
        pEntry->pvTangent = pTangent;
        pEntry->pvBinormal = pBinormal;
        BuildTangents(pEntry);
    }
    return 0;
}

// Puts the new device copy at the head of the chain, with the existing chain linked behind it. The
// buffer takes ownership, because ReleaseDeviceBuffers deletes the chain's head, so the object
// must come from new.
void K3DRenderBuffer::AttachDeviceBuffer(K3DVertexDeviceBufferInterface *pDeviceBuffer)
{
    if (pDeviceBuffer == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pDeviceBuffers != nullptr)
        pDeviceBuffer->SetNextDeviceBuffer(m_pDeviceBuffers);
    m_pDeviceBuffers = pDeviceBuffer;
}

// The lock covers the search alone. The caller must see to it that ReleaseDeviceBuffers does not
// run while the returned pointer is in use.
K3DVertexDeviceBufferInterface *K3DRenderBuffer::FindDeviceBuffer(uint32_t nDeviceKey)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return K3DVertexDeviceBufferInterface::FindDeviceKey(m_pDeviceBuffers, nDeviceKey);
}

K3DVertexDeviceBufferInterface *K3DRenderBuffer::FindDeviceBufferOf(const NSLRuntimeClass *pClass)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return K3DVertexDeviceBufferInterface::FindClassOf(m_pDeviceBuffers, pClass);
}

void K3DRenderBuffer::ReleaseDeviceBuffers()
{
    K3DVertexDeviceBufferInterface *pHead;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        pHead = m_pDeviceBuffers;
        // Emptied under the lock, so that other threads either see the chain before it is detached
        // or find none, and a second call has nothing left to delete.
        m_pDeviceBuffers = nullptr;
    }
    // Deleted outside the lock: a device copy may wait for its device.
    delete pHead;
}

} // namespace KovaraGL
