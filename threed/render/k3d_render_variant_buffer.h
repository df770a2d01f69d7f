// A second vertex buffer over a render buffer's meshes with a deformation
// state of its own (visibility, materials, bones, morph application) and,
// in multi-instancing mode, a list of instances, each with its own variant
// state, matrix and colour transform.  Scene items draw one loaded model in
// several poses through it.
//
// Every mesh operation goes to the shared render buffer, which the variant
// buffer does not own and must not outlive.  The instance arrays have a
// lock of their own, so a renderer thread can read them while the scene
// thread rebuilds them.
#pragma once

#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_buffer_variant.h"

#include <vector>

namespace KovaraGL {

class NSL_EXPORT K3DRenderVariantBuffer : public K3DVertexBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderVariantBuffer)

public:
    explicit K3DRenderVariantBuffer(K3DRenderBuffer *pSource);
    ~K3DRenderVariantBuffer() override;
    K3DRenderVariantBuffer(const K3DRenderVariantBuffer &) = delete;
    K3DRenderVariantBuffer &operator=(const K3DRenderVariantBuffer &) = delete;

    // The source's RenderVertexBufferTo with this object as variant source;
    // 1 when the source is not a render buffer.
    int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                           int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                           const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    int32_t EnableMultiInstancingMode(bool flagEnable) override;
    bool IsMultiInstancingMode() override;
    uint32_t GetInstanceCount() override;
    uint32_t GetInstances(K3DVertexVariantBuffer **ppVariants, K4DFloatMatrix *pMatrices, Color3D *pColors,
                          uint32_t iFirst, uint32_t nCount) override;
    int32_t ClearAllInstance() override;
    int32_t AddInstanceVariant(K3DVertexVariantBuffer *pVariant, const K4DFloatMatrix *pMatrix,
                               const Color3D *pColor) override;
    // This object: targets read the deformation state from it.
    K3DVertexBufferInterface *GetRenderVertexBuffer() override;

    // The variant face, on the owned variant state.
    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                          const K3DFloatVector *pTranslations) override;
    uint32_t GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                           K3DFloatVector *pTranslations) override;
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override;
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override;
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override;
    bool IsEnabledToRenderMesh(uint32_t iMesh) override;
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override;
    K3DMaterial *GetMaterialToRenderMesh(uint32_t iMesh) override;

    // The owned variant state (null when the source could not make one).
    K3DRenderBuffer::VariantBuffer *GetVariant() const { return m_pVariant; }
    // The render buffer whose meshes this object draws (null when the
    // source is not one).
    K3DRenderBuffer *GetSourceRenderBuffer() const { return KSystem::TypedCast<K3DRenderBuffer>(m_pRenderBuffer); }

protected:
    K3DRenderBuffer::VariantBuffer *m_pVariant;
    bool m_bMultiInstancing;
    std::vector<K4DFloatMatrix> m_instanceMatrices;
    std::vector<Color3D> m_instanceColors;
    std::vector<K3DVertexVariantBuffer *> m_instanceVariants;
    KSystem::KCriticalSection m_lockInstances;
};

} // namespace KovaraGL
