// KovaraGL::K3DMultiModelSerializer: the "multi_model" item.  A dynamic
// model item that draws its model once per instance of its instancing
// block: the instances stored in the document's instance block, those of
// its instance-entry controllers, those other items push in for one frame
// (instancing items, particle emitters drawing through it) and the posed
// models of dynamic model items that draw through it (variant drawing,
// each with its own deformation).  It turns the instances towards the
// camera on request, lets the block sort and cull them, hands each draw
// to the item's multi-renderer controllers first, and registers its
// collision once per instance.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_limits.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/items/k3d_dynamic_model_serializer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DMultiModelSerializer : public K3DDynamicModelSerializer,
                                           public K3DParticleInstanceTarget,
                                           public K3DInstancingItemInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMultiModelSerializer)

public:
    using K3DDynamicModelSerializer::operator new;
    using K3DDynamicModelSerializer::operator delete;
    using K3DParticleInstanceTarget::Range;

    enum : int
    {
        paramInstancing = 30,
        paramInstanceRotate = 31,
        paramInstanceZoom = 32,
        paramCollisionAlpha = 33,
        paramForceFaceMethod = 34,
        paramSortingMethod = 35,
        paramCullingMethod = 36,
        paramCullingNearZ = 37,
        paramCullingFarZ = 38,
        paramCullingOffset = 39,
        paramCullingAngleGap = 40,
    };
    enum : int32_t
    {
        faceNone = 0,
        faceRotationY = 1,
        faceBillboard = 2,
        // The pass in which the instances are prepared ("prerender2").
        renderClassPrerender2 = 3,
        // The draw modes handed to the multi-renderers.
        drawStored = 0,
        drawList = 1,
        drawModelInstances = 2,
    };
    // Instances a block may hold (the instancing block's cap).
    static constexpr uint32_t kMaxInstancesPerList = ::KovaraGL::kMaxInstancesPerList;

    static const DescriptorTable s_multiTable;

    K3DMultiModelSerializer();
    ~K3DMultiModelSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // 30: the instance block (without a buffer its size, with 16 bytes the
    // header alone, with exactly its size the block).
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    // 30: a block whose tag is 256, whose header's size is exactly the bytes
    // that follow and 4 + 72 × its count, and whose count is within the cap
    // replaces the stored instances; anything else is refused (0) and the
    // instances stay.
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Particle draw target (sprites and instances become instances of the
    // frame): world space into the item's.
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override;

    // Instancing item: instances for this frame, under the block's lock.
    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      K3DSceneComposer::ItemSerializer *pSource) override;
    K3DItemInstancingSerializer *GetInstancingSerializer() override { return &m_instancing; }
    K3DItemInstancingSerializer &GetInstancing() { return m_instancing; }

    // The frame's lists emptied and collected again, the model's own
    // instances (variant drawing) cleared.
    void PrepareFrame(K3DScene *pScene) override;
    // In "prerender2": camera facing, then the block's preparation.
    void PrepareRender(K3DScene *pScene, int32_t nRenderClass) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    // The collision once per instance whose alpha reaches collision_alpha.
    void RegisterCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void LateUpdateControllers(double frame, int nMode) override;
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    int32_t GetForceFaceMethod() const { return m_nFaceMethod; }
    double GetCullingOffset() const { return m_rCullingOffset; }
    double GetCullingAngleGap() const { return m_rCullingAngleGap; }
    // Whether only the prepared list is drawn: facing, sorting or culling
    // on, or the model carrying instances of its own.
    bool DrawsPreparedList();
    // max(zoom) × the model's circumscribed radius × 2 + culling_offset.
    double GetCullingRadius();

private:
    // The draw steps of one mesh run [first, end).
    void DrawRun(K3DRenderContextInterface *pContext, K3DModelBuffer *pModel, const uint32_t words[4], bool bPrepared,
                 bool bOwn);
    void DepositParticleInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nCount) override;
    void TakePreparationClasses();

    K3DItemInstancingSerializer m_instancing;
    int32_t m_nCollisionAlpha;
    int32_t m_nFaceMethod;
    double m_rCullingOffset;
    double m_rCullingAngleGap;
};

} // namespace KovaraGL
