// The deformation state of a render buffer's meshes kept apart from them:
// visibility, materials, bone matrices and morph application a mesh.  A
// variant is made by the buffer's CreateVariantBuffer for its meshes as
// they are, edited through the variant face (no lock) and copied into the
// entries by UpdateVertexVariant before a replay.  It stays valid for the
// buffer while the mesh count does not change.
#pragma once

#include "threed/render/k3d_render_buffer.h"

#include <vector>

namespace KovaraGL {

class NSL_EXPORT K3DRenderBuffer::VariantBuffer : public K3DVertexVariantBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(VariantBuffer)

public:
    struct VariantEntry
    {
        uint8_t bVisible;
        uint8_t bBonesChanged;
        uint8_t bMorphingChanged;
        uint8_t bMaterialSet;
        K3DMaterial *pMaterial;
        uint32_t nBones;
        K3DFloatMatrix *pBoneMatrices;
        K3DFloatVector *pBoneTranslations;
        uint32_t nTargets;
        // Target count + 1 places each.
        int32_t *pApplyTargets;
        float *pApplyWeights;
        uint32_t nApplications;
    };

    VariantBuffer() {}
    ~VariantBuffer() override;
    VariantBuffer(const VariantBuffer &) = delete;
    VariantBuffer &operator=(const VariantBuffer &) = delete;

    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                          const K3DFloatVector *pTranslations) override;
    uint32_t GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                           K3DFloatVector *pTranslations) override;
    // No base pair is added: a caller that wants the base mesh in the blend
    // passes a negative target.
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override;
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override;
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override;
    bool IsEnabledToRenderMesh(uint32_t iMesh) override;
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override;
    K3DMaterial *GetMaterialToRenderMesh(uint32_t iMesh) override;

    // Sets every mesh's visible byte from the variant when the mesh counts
    // agree.
    void ApplyVisibilityTo(K3DRenderBuffer &buffer) const;

    uint32_t GetEntryCount() const { return (uint32_t)m_entries.size(); }
    const VariantEntry *GetVariantEntry(uint32_t iMesh) const
    {
        return iMesh < m_entries.size() ? &m_entries[iMesh] : nullptr;
    }

private:
    friend class K3DRenderBuffer;

    VariantEntry *Entry(uint32_t iMesh) { return iMesh < m_entries.size() ? &m_entries[iMesh] : nullptr; }

    std::vector<VariantEntry> m_entries;
    std::vector<K3DFloatMatrix> m_boneMatrices;
    std::vector<K3DFloatVector> m_boneTranslations;
    std::vector<int32_t> m_applyTargets;
    std::vector<float> m_applyWeights;
};

} // namespace KovaraGL
