// The variant buffer: a vertex buffer over a shared render buffer with its
// own deformation state and instance list.
#include "threed/render/k3d_render_variant_buffer.h"

// Keeps bone, morph, mesh-enable and material state apart from the source render buffer, so that
// one source can be drawn with different settings. The state calls are forwarded to a variant
// object obtained from the source at construction. Drawing goes the other way: RenderBufferTo
// hands this object to the source, which does the rendering. The instance list is separate from
// both and consists of three parallel arrays, filled by AddInstanceVariant and read in ranges by
// GetInstances, with one lock around those calls and the clearing.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderVariantBuffer, KovaraGL::K3DVertexBuffer)

namespace KovaraGL {

K3DRenderVariantBuffer::K3DRenderVariantBuffer(K3DRenderBuffer *pSource)
    : K3DVertexBuffer(pSource, false), m_pVariant(nullptr), m_bMultiInstancing(false)
{
    // With a null source m_pVariant stays null. The object can still be used: the forwarding
    // methods test the pointer and return their failure value instead.
    if (pSource != nullptr)
        m_pVariant = KSystem::TypedCast<K3DRenderBuffer::VariantBuffer>(pSource->CreateVariantBuffer());
}

K3DRenderVariantBuffer::~K3DRenderVariantBuffer()
{
    // The variant object belongs to this buffer alone and ends with it; deleting null is harmless
    // when none was created.
    delete m_pVariant;
}

int32_t K3DRenderVariantBuffer::RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow,
                                               uint32_t nFlagsHigh, int32_t iFirstMesh, int32_t iEndMesh,
                                               uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                               const Color3D *pInstanceColors)
{
    // The base holds the buffer under a more general type, while RenderVertexBufferTo needs a
    // K3DRenderBuffer, hence the cast and the result 1 when it yields null.
    auto *pSource = KSystem::TypedCast<K3DRenderBuffer>(m_pRenderBuffer);
    if (pSource == nullptr)
        return 1;
    return pSource->RenderVertexBufferTo(pTarget, this, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh, nInstances,
                                         pInstanceMatrices, pInstanceColors);
}

int32_t K3DRenderVariantBuffer::EnableMultiInstancingMode(bool flagEnable)
{
    // Just stores the mode. The instance list is neither filled nor emptied by it, and the list
    // methods work the same in either mode.
    m_bMultiInstancing = flagEnable;
    return 0;
}

bool K3DRenderVariantBuffer::IsMultiInstancingMode()
{
    return m_bMultiInstancing;
}

uint32_t K3DRenderVariantBuffer::GetInstanceCount()
{
    // The variant array can stand for all three, since instances are added to and cleared from
    // them together.
    return (uint32_t)m_instanceVariants.size();
}

uint32_t K3DRenderVariantBuffer::GetInstances(K3DVertexVariantBuffer **ppVariants, K4DFloatMatrix *pMatrices,
                                              Color3D *pColors, uint32_t iFirst, uint32_t nCount)
{
    // Checked under the lock, in 64 bits: the scene thread may be rebuilding
    // the arrays, and first + count may wrap.
    KSystem::KCriticalSectionLock lock(&m_lockInstances);
    // With iFirst 0xFFFFFFFF and nCount 2, a 32-bit sum would wrap to 1 and pass the test; here it
    // is 0x100000001 and is refused.
    const uint64_t nEnd = (uint64_t)iFirst + nCount;
    // All or nothing: with 3 instances, first 2 and count 2 give an end of 4, so nothing is
    // written and 0 is returned rather than the one instance that exists.
    if (nEnd > m_instanceVariants.size() || nEnd > m_instanceMatrices.size() || nEnd > m_instanceColors.size())
        return 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Each output array is optional, so a caller can fetch, say, the matrices alone.
        if (ppVariants != nullptr)
            ppVariants[i] = m_instanceVariants[iFirst + i];
        if (pMatrices != nullptr)
            pMatrices[i] = m_instanceMatrices[iFirst + i];
        if (pColors != nullptr)
            pColors[i] = m_instanceColors[iFirst + i];
    }
    return nCount;
}

int32_t K3DRenderVariantBuffer::ClearAllInstance()
{
    KSystem::KCriticalSectionLock lock(&m_lockInstances);
    // The three arrays are emptied under one lock, so GetInstances can't meet them at different
    // lengths.
    m_instanceVariants.clear();
    m_instanceMatrices.clear();
    m_instanceColors.clear();
    return 0;
}

int32_t K3DRenderVariantBuffer::AddInstanceVariant(K3DVertexVariantBuffer *pVariant, const K4DFloatMatrix *pMatrix,
                                                   const Color3D *pColor)
{
    KSystem::KCriticalSectionLock lock(&m_lockInstances);
    // A default is stored for a missing matrix or colour rather than skipping the entry: index i
    // must mean the same instance in all three arrays.
    m_instanceMatrices.push_back(pMatrix != nullptr ? *pMatrix : K4DFloatMatrix(1, 1, 1, 1));
    m_instanceColors.push_back(pColor != nullptr ? *pColor : Color3D(0xFFFFFFFF, 0));
    // A null variant is stored as given, so readers of the list must be ready to get one back.
    m_instanceVariants.push_back(pVariant);
    return 0;
}

K3DVertexBufferInterface *K3DRenderVariantBuffer::GetRenderVertexBuffer()
{
    return this;
}

int32_t K3DRenderVariantBuffer::SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                                              const K3DFloatVector *pTranslations)
{
    return m_pVariant != nullptr ? m_pVariant->SetBoneMatrix(iMesh, nCount, pRotations, pTranslations) : 1;
}

uint32_t K3DRenderVariantBuffer::GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                                               K3DFloatVector *pTranslations)
{
    // The result is 0 here, not the 1 that the setter returns for a missing variant object.
    return m_pVariant != nullptr ? m_pVariant->GetBoneMatrix(iMesh, nCount, pRotations, pTranslations) : 0;
}

int32_t K3DRenderVariantBuffer::SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                                       uint32_t nCount)
{
    return m_pVariant != nullptr ? m_pVariant->SetMorphingApplication(iMesh, pTargets, pWeights, nCount) : 1;
}

int32_t K3DRenderVariantBuffer::GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight,
                                                       uint32_t iEntry)
{
    // Without a variant object the outputs are left untouched, so the result must be checked
    // before they are read.
    return m_pVariant != nullptr ? m_pVariant->GetMorphingApplication(iMesh, pTarget, pWeight, iEntry) : 1;
}

int32_t K3DRenderVariantBuffer::EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable)
{
    return m_pVariant != nullptr ? m_pVariant->EnableToRenderMesh(iFirstMesh, iEndMesh, flagEnable) : 1;
}

bool K3DRenderVariantBuffer::IsEnabledToRenderMesh(uint32_t iMesh)
{
    // Without a variant object every mesh reports as disabled.
    return m_pVariant != nullptr && m_pVariant->IsEnabledToRenderMesh(iMesh);
}

int32_t K3DRenderVariantBuffer::SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial)
{
    return m_pVariant != nullptr ? m_pVariant->SetMaterialToRenderMesh(iMesh, pMaterial) : 1;
}

K3DMaterial *K3DRenderVariantBuffer::GetMaterialToRenderMesh(uint32_t iMesh)
{
    return m_pVariant != nullptr ? m_pVariant->GetMaterialToRenderMesh(iMesh) : nullptr;
}

} // namespace KovaraGL
