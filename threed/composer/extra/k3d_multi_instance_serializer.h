// KovaraGL::K3DMultiInstanceSerializer, the "multi_instance" item: draws
// nothing itself.  It owns an instance list (stored in the document and
// contributed by its controllers) and in every render preparation hands it
// to a target item named by path: an item that draws instances of its
// model (K3DInstancingItemInterface) or a particle render target.  The
// instances follow the item (its transform relative to the target) and
// take its colour.  The item answers for its target when asked for a
// model, a collider or a script object.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/math/k3d_float_vector.h"

namespace KovaraGL {

class NSL_EXPORT K3DMultiInstanceSerializer : public K3DSceneComposer::ItemBasicSerializer,
                                              public K3DInstancingItemInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMultiInstanceSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    enum : int
    {
        paramTarget = 19,
        paramInstancing,
        paramInstanceRotate,
        paramInstanceZoom,
        paramCount,
    };
    static const DescriptorTable s_multiTable;

    K3DMultiInstanceSerializer();
    ~K3DMultiInstanceSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    Velnor::VNObject *FindScriptObject(const wchar_t *pwszClassName) override;
    K3DModelBuffer *GetModel() override;
    K3DCollider *GetCollider() override;
    // Bit 2 of the mask resolves the target; bit 2 in the result when a
    // named one is not found.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    void LateUpdateControllers(double frame, int nMode) override;

    void PrepareFrame(K3DScene *pScene) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;

    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      K3DSceneComposer::ItemSerializer *pSource) override;
    K3DItemInstancingSerializer *GetInstancingSerializer() override { return &m_instances; }

    bool ResolveTarget();
    void SetTarget(KSystem::KObject *pObject, const wchar_t *pwszPath);
    K3DSceneComposer::ItemSerializer *GetTargetItem() const;
    // The gathered list of this frame: stored (unless taken over) then
    // working instances.
    uint32_t GetGatheredCount() const { return m_gatheredMatrices.GetLength(); }
    const K4DFloatMatrix *GetGatheredMatrices() const { return m_gatheredMatrices.GetBuffer(); }
    // The face through which a sprite target sees an instance: F carries
    // the z axis onto the face direction d; the roll angle and size are
    // those of the instance's x axis in F⁻¹ x matrix.
    static void SpriteOrientationOf(const K3DFloatMatrix &matrix, float &fpAngle, float &fpSize);

private:
    void Gather();
    void PushToTarget(K3DScene *pScene);
    // The target item to ask on behalf of this one, following a chain of
    // multi_instance targets no longer than the list's cap.
    K3DSceneComposer::ItemSerializer *FinalTarget();

    KSystem::KString m_strTargetPath;
    KSystem::KSyncReference m_target;
    KSystem::KArray<K4DFloatMatrix> m_gatheredMatrices;
    KSystem::KArray<Color3D> m_gatheredColors;
    KSystem::KArray<K4DFloatMatrix> m_targetMatrices;
    KSystem::KArray<Color3D> m_combinedColors;
    KSystem::KArray<K3DFloatMatrix> m_particleMatrices;
    KSystem::KArray<K3DFloatVector4> m_particlePositions;
    KSystem::KArray<K3DFloatVector4> m_particleOrientations;
    KSystem::KArray<float> m_particleSizes;
    KSystem::KArray<K3DParticleRenderTarget::Range> m_particleRanges;
    KSystem::KArray<uint32_t> m_particleFrames;
    K3DItemInstancingSerializer m_instances;
};

} // namespace KovaraGL
