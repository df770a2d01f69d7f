// Variant states of a render buffer: making one from the meshes, editing
// it, and copying it into the entries before a replay.
#include "threed/render/k3d_render_buffer_variant.h"

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderBuffer::VariantBuffer, KovaraGL::K3DVertexVariantBuffer)

namespace KovaraGL {

K3DRenderBuffer::VariantBuffer::~VariantBuffer() {}

// The count must equal the mesh's bone count exactly, since the arrays are slices of vectors
// shared by all meshes and a longer copy would run into the next slice. Null pointers are accepted
// only with a count of 0.
int32_t K3DRenderBuffer::VariantBuffer::SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                                                      const K3DFloatVector *pTranslations)
{
    VariantEntry *pEntry = Entry(iMesh);
    if (pEntry == nullptr || nCount != pEntry->nBones || (nCount != 0 && (!pRotations || !pTranslations)))
        return 1;
    // Set without comparing values; UpdateVertexVariant uses it to decide whether to copy the
    // bones.
    pEntry->bBonesChanged = 1;
    std::memcpy(pEntry->pBoneMatrices, pRotations, (size_t)nCount * sizeof(K3DFloatMatrix));
    std::memcpy(pEntry->pBoneTranslations, pTranslations, (size_t)nCount * sizeof(K3DFloatVector));
    return 0;
}

uint32_t K3DRenderBuffer::VariantBuffer::GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                                                       K3DFloatVector *pTranslations)
{
    const VariantEntry *pEntry = Entry(iMesh);
    if (pEntry == nullptr)
        return 0;
    // A count of 0 asks for the number of bones. Otherwise the smaller count is copied and
    // returned: with 20 bones, asking for 32 gives 20 and asking for 8 gives 8. Either output may
    // be null.
    if (nCount == 0)
        return pEntry->nBones;
    const uint32_t n = std::min(nCount, pEntry->nBones);
    if (pRotations != nullptr)
        std::memcpy(pRotations, pEntry->pBoneMatrices, (size_t)n * sizeof(K3DFloatMatrix));
    if (pTranslations != nullptr)
        std::memcpy(pTranslations, pEntry->pBoneTranslations, (size_t)n * sizeof(K3DFloatVector));
    return n;
}

int32_t K3DRenderBuffer::VariantBuffer::SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets,
                                                               const float *pWeights, uint32_t nCount)
{
    VariantEntry *pEntry = Entry(iMesh);
    // A mesh has one more application slot than it has targets, as reserved by
    // CreateVariantBuffer. The sum is done in 64 bits so that it cannot wrap.
    if (pEntry == nullptr || (uint64_t)nCount > (uint64_t)pEntry->nTargets + 1 ||
        (nCount != 0 && (pTargets == nullptr || pWeights == nullptr)))
        return 1;
    bool bChanged = nCount != pEntry->nApplications;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Read as signed, so a negative target passes without a range check. With 3 targets, 0 to
        // 2 and 0xFFFFFFFF (-1) are accepted, while 3 is refused.
        const int32_t t = (int32_t)pTargets[i];
        if (t >= 0 && (uint32_t)t >= pEntry->nTargets)
            return 1;
        if (pEntry->pApplyTargets[i] != t || pEntry->pApplyWeights[i] != pWeights[i])
            bChanged = true;
        pEntry->pApplyTargets[i] = t;
        pEntry->pApplyWeights[i] = pWeights[i];
    }
    pEntry->nApplications = nCount;
    pEntry->bMorphingChanged = bChanged;
    return 0;
}

int32_t K3DRenderBuffer::VariantBuffer::GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight,
                                                               uint32_t iEntry)
{
    const VariantEntry *pEntry = Entry(iMesh);
    if (pEntry == nullptr || iEntry >= pEntry->nApplications)
        return 1;
    if (pTarget != nullptr)
        *pTarget = (uint32_t)pEntry->pApplyTargets[iEntry];
    if (pWeight != nullptr)
        *pWeight = pEntry->pApplyWeights[iEntry];
    return 0;
}

// The range is half open and a negative end means all meshes from the first one on: (2, 5)
// switches 2, 3 and 4. An empty range succeeds without effect.
int32_t K3DRenderBuffer::VariantBuffer::EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable)
{
    if (iEndMesh < 0)
        iEndMesh = (int32_t)m_entries.size();
    if (iFirstMesh < 0)
        return 1;
    for (int32_t i = iFirstMesh; i < iEndMesh; ++i)
    {
        VariantEntry *pEntry = Entry((uint32_t)i);
        if (pEntry == nullptr)
            return 1;
        pEntry->bVisible = flagEnable;
    }
    return 0;
}

bool K3DRenderBuffer::VariantBuffer::IsEnabledToRenderMesh(uint32_t iMesh)
{
    const VariantEntry *pEntry = Entry(iMesh);
    return pEntry != nullptr && pEntry->bVisible != 0;
}

int32_t K3DRenderBuffer::VariantBuffer::SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial)
{
    VariantEntry *pEntry = Entry(iMesh);
    if (pEntry == nullptr)
        return 1;
    // The pointer is stored as given, null included, and UpdateVertexVariant later copies it into
    // the entry.
    pEntry->pMaterial = pMaterial;
    pEntry->bMaterialSet = 1;
    return 0;
}

K3DMaterial *K3DRenderBuffer::VariantBuffer::GetMaterialToRenderMesh(uint32_t iMesh)
{
    const VariantEntry *pEntry = Entry(iMesh);
    return pEntry != nullptr ? pEntry->pMaterial : nullptr;
}

// Copies visibility alone, under the target buffer's lock. Buffers with a different mesh count are
// left untouched, because entries are matched by index.
void K3DRenderBuffer::VariantBuffer::ApplyVisibilityTo(K3DRenderBuffer &buffer) const
{
    KSystem::KCriticalSectionLock lock(&buffer.GetLock());
    if (buffer.GetMeshCount() != m_entries.size())
        return;
    for (uint32_t i = 0; i < m_entries.size(); ++i)
        buffer.GetEntryAt(i)->bVisible = m_entries[i].bVisible;
}

// Works in two passes: the first adds up bones and application slots, the second hands each mesh
// its slice and copies the entry's current state. The caller receives a new object, or null when
// memory runs out.
K3DVertexVariantBuffer *K3DRenderBuffer::CreateVariantBuffer()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    auto *pVariant = new VariantBuffer();
    if (pVariant == nullptr)
        return nullptr;
    const uint32_t n = GetMeshCount();
    uint64_t nBones = 0, nApplications = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const PrimitiveEntry *pEntry = GetEntryAt(i);
        nBones += pEntry->nBones;
        nApplications += (uint64_t)pEntry->nTargets + 1;
    }
    try
    {
        // The vectors get their final size before any pointer into them is taken; growing them
        // later would leave the entries' slice pointers dangling.
        pVariant->m_entries.assign(n, VariantBuffer::VariantEntry{});
        pVariant->m_boneMatrices.resize((size_t)nBones);
        pVariant->m_boneTranslations.resize((size_t)nBones);
        pVariant->m_applyTargets.resize((size_t)nApplications);
        pVariant->m_applyWeights.resize((size_t)nApplications);
    }
    catch (const std::bad_alloc &)
    {
        delete pVariant;
        return nullptr;
    }
    size_t iBone = 0, iApplication = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const PrimitiveEntry *pEntry = GetEntryAt(i);
        VariantBuffer::VariantEntry &v = pVariant->m_entries[i];
        v.bVisible = pEntry->bVisible;
        v.pMaterial = pEntry->pMaterial;
        v.nBones = pEntry->nBones;
        // Slices follow one another in mesh order. For meshes with 3 and 5 bones the vector holds
        // 8 matrices, and the second slice starts at 3.
        v.pBoneMatrices = pVariant->m_boneMatrices.data() + iBone;
        v.pBoneTranslations = pVariant->m_boneTranslations.data() + iBone;
        if (pEntry->nBones != 0 && pEntry->pBoneMatrices != nullptr)
        {
            std::memcpy(v.pBoneMatrices, pEntry->pBoneMatrices, (size_t)pEntry->nBones * sizeof(K3DFloatMatrix));
            std::memcpy(v.pBoneTranslations, pEntry->pBoneTranslations,
                        (size_t)pEntry->nBones * sizeof(K3DFloatVector));
        }
        iBone += pEntry->nBones;
        v.nTargets = pEntry->nTargets;
        v.pApplyTargets = pVariant->m_applyTargets.data() + iApplication;
        v.pApplyWeights = pVariant->m_applyWeights.data() + iApplication;
        if (pEntry->pApplyTargets != nullptr)
        {
            v.nApplications = pEntry->nApplications;
            std::memcpy(v.pApplyTargets, pEntry->pApplyTargets, (size_t)pEntry->nApplications * 4);
            std::memcpy(v.pApplyWeights, pEntry->pApplyWeights, (size_t)pEntry->nApplications * 4);
        }
        // The step must match the count in the first pass, or slices would overlap or run past the
        // end. Meshes with 2 and 0 targets take 3 and 1 slots.
        iApplication += (size_t)pEntry->nTargets + 1;
    }
    return pVariant;
}

// Copies the variant into the recorded entries by index, so both must have the same number of
// meshes. A negative first mesh means 0 and a negative or too large end means the last: with 10
// meshes, (4, 20) covers 4 to 9.
int32_t K3DRenderBuffer::UpdateVertexVariant(K3DVertexVariantBuffer *pVariantFace, int32_t iFirstMesh, int32_t iEndMesh)
{
    auto *pVariant = KSystem::TypedCast<VariantBuffer>(pVariantFace);
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t n = GetMeshCount();
    if (pVariant == nullptr || pVariant->GetEntryCount() != n)
        return 1;
    const uint32_t iEnd = iEndMesh < 0 ? n : std::min((uint32_t)iEndMesh, n);
    // If another variant was applied last, the entries hold its bones and weights, so this
    // variant's change flags are not enough and everything is copied. Applying A, then B, then A
    // again needs this even if A was not edited.
    const bool bAll = pVariant != m_pLastVariant;
    for (uint32_t i = iFirstMesh < 0 ? 0 : (uint32_t)iFirstMesh; i < iEnd; ++i)
    {
        PrimitiveEntry *pEntry = GetEntryAt(i);
        const VariantBuffer::VariantEntry &v = pVariant->m_entries[i];
        pEntry->bVisible = v.bVisible;
        pEntry->pMaterial = v.pMaterial;
        if (pEntry->nBones != 0 && pEntry->nBones == v.nBones && pEntry->pBoneMatrices != nullptr &&
            (v.bBonesChanged || bAll))
        {
            std::memcpy(pEntry->pBoneMatrices, v.pBoneMatrices, (size_t)v.nBones * sizeof(K3DFloatMatrix));
            std::memcpy(pEntry->pBoneTranslations, v.pBoneTranslations, (size_t)v.nBones * sizeof(K3DFloatVector));
            pEntry->bSkinDirty = 1;
        }
        // The variant was sized for the targets the mesh had; a count that
        // no longer fits the entry's application arrays is not copied.
        if (pEntry->nTargets != 0 && pEntry->pApplyTargets != nullptr && (v.bMorphingChanged || bAll) &&
            (uint64_t)v.nApplications <= (uint64_t)pEntry->nTargets + 1)
        {
            bool bPerVertex = false, bInRange = true;
            // The whole list is checked before the first write, so an entry receives either all
            // applications or none of them. Targets below 0 pass.
            for (uint32_t a = 0; a < v.nApplications; ++a)
                bInRange = bInRange && (v.pApplyTargets[a] < 0 || (uint32_t)v.pApplyTargets[a] < pEntry->nTargets);
            if (bInRange)
            {
                for (uint32_t a = 0; a < v.nApplications; ++a)
                {
                    pEntry->pApplyTargets[a] = v.pApplyTargets[a];
                    pEntry->pApplyWeights[a] = v.pApplyWeights[a];
                    // One applied target with a nonzero weight flag is enough to set
                    // bPerVertexWeights for the mesh. Negative targets are excluded first, as they
                    // cannot index the flags.
                    if (v.pApplyTargets[a] >= 0 && pEntry->pTargetWeightFlags[v.pApplyTargets[a]] != 0)
                        bPerVertex = true;
                }
                pEntry->nApplications = v.nApplications;
                pEntry->bPerVertexWeights = bPerVertex;
                pEntry->bMorphDirty = 1;
            }
        }
    }
    // Remembered even when the range covered just some meshes; the next call compares this pointer
    // to choose between a full copy and the change flags.
    m_pLastVariant = pVariant;
    return 0;
}

} // namespace KovaraGL
