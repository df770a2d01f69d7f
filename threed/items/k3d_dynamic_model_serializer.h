// KovaraGL::K3DDynamicModelSerializer: the "dynamic_model" item.  It shows
// its own instance of a model asset (so that poses never touch the shared
// asset), poses it every frame from its `pose` parameter, then from its
// pose controllers in list order, then from the model's pose animators by
// ascending priority; it keeps an optional collision model in step with
// the bones, registers marker colliders by kind, carries its own outline
// settings and can hand its posed model to a multi-model item to be drawn
// there as one instance (variant drawing).
//
// K3DDynamicModelSerializer::PoseConntoller is the base of the controllers
// that work on the model while it is being posed.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_dynamic_model_item.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <cstdint>

namespace KovaraGL {

class K3DMultiModelSerializer;
class K3DVertexVariantBuffer;

class NSL_EXPORT K3DDynamicModelSerializer : public K3DDynamicModelItem, public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DDynamicModelSerializer)

public:
    using K3DDynamicModelItem::operator new;
    using K3DDynamicModelItem::operator delete;

    class PoseConntoller;
    class PoseTrack;
    class IKBoneTrack;

    enum : int
    {
        paramModel = 19,
        paramCollision = 20,
        paramColliderFlag = 21,
        paramMarkerCollision = 22,
        paramDynamicCollision = 23,
        paramPose = 24,
        paramVariantTarget = 25,
        paramBorderSettings = 26,
        paramBorderColor = 27,
        paramBorderThicknessA = 28,
        paramBorderThicknessB = 29,
        dynamicCount = 30,
    };
    enum : uint32_t
    {
        // The update word's bit that asks for the variant-drawing pass.
        updateVariantDrawing = 0x4,
        // Result bit of AttachControllers: the variant target was not found.
        attachTargetMissing = 2,
        // The render class of the variant-drawing pass ("prerender").
        renderClassPrerender = 2,
    };

    static const DescriptorTable s_dynamicTable;
    // The marker kinds by index; "nothing" stands for -1.
    static const wchar_t *const s_markerKinds[5];

    K3DDynamicModelSerializer();
    ~K3DDynamicModelSerializer() override;
    static NSLObject *CreateObject();

    // Typed parameters (other indexes go to the bases).
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex) override;
    void SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The library of the asset the embedded model was copied from, else
    // the embedded model's own; null without a shown model.
    K3DModelPoseLibrary *GetModelPoseLibrary();
    K3DModelPoseLibrary *GetPoseLibrary() override;
    K3DModelPose *FindPose(const wchar_t *pwszName) override;
    bool GetPoseName(KSystem::KString &strName, K3DModelPose *pPose) override;
    K3DModelBuffer *GetModel() override;
    K3DModelBuffer &GetEmbeddedModel() { return m_model; }

    // Flag 1 reloads the model and the collision and parses the pose text
    // again; flag 2 binds the variant target (2 more in the result when no
    // item is found).
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    // Mode 3 (a rewind) resets the bone simulation.
    void LateUpdateControllers(double frame, int nMode) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;

    // Scene item.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void PrepareRender(K3DScene *pScene, int32_t nRenderClass) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    void SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild) override;
    void BuildCollision() override;
    void StepPhysics(K3DModelBuffer *pModel) override;
    // The pose value, the pose controllers, then the model's animators.
    void ApplyAnimators(K3DModelBuffer *pModel) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

    // Every pose controller is bound to the model (or none); any other
    // controller is attached again with flag 1.
    void RebindPoseControllers(K3DModelBuffer *pModel);
    // Whether an item was found (an empty path succeeds).
    bool BindVariantTarget();
    K3DSceneComposer::ItemSerializer *GetVariantTarget();
    bool IsVariantDrawing() const { return m_strTarget.GetLength() != 0; }

    int32_t GetMarkerIndex() const { return m_nMarkerIndex; }
    // How often the model was loaded and the collision registered again.
    uint32_t GetModelLoadCount() const { return m_nModelLoads; }
    uint32_t GetCollisionBuildCount() const { return m_nCollisionBuilds; }

protected:
    K3DDynamicModelSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);

    void LoadModel();
    void LoadCollision();
    void SelectMarker(const wchar_t *pwszText);
    void ApplyVisibility();
    // The pose text from the value when only the value is known.
    const wchar_t *PoseText();
    // Variant drawing: whether the target's culling test drops the item's
    // instance (a sphere of the model's radius plus the target's culling
    // offset at the item's view-space position); the model's deformation
    // state to hand over with the instance (null when the two models draw
    // different render data).
    static bool IsCulledByTarget(K3DScene *pScene, K3DMultiModelSerializer &target, K3DModelBuffer &model,
                                 const K3DVector &vGlobal);
    static K3DVertexVariantBuffer *VariantStateFor(K3DModelBuffer &model, K3DModelBuffer &target);

    K3DModelBuffer m_model;
    KSystem::KString m_strModel;
    KSystem::KString m_strCollision;
    int32_t m_nMarkerIndex;
    uint8_t m_bDynamicCollision;
    uint8_t m_bVisible;
    K3DSceneComposer::PoseValue m_pose;
    KSystem::KString m_strPoseText;
    KSystem::KString m_strTarget;
    KSystem::KSyncReference m_refTarget;
    uint32_t m_nModelLoads;
    uint32_t m_nCollisionBuilds;
};

class NSL_EXPORT K3DDynamicModelSerializer::PoseConntoller : public K3DSceneComposer::Controller
{
    NSL_DECLARE_RUNTIME_CLASS(PoseConntoller)

public:
    explicit PoseConntoller(const wchar_t *pwszTypeWord);
    ~PoseConntoller() override;

    // The controller's work on the model being posed.
    virtual void ApplyPose(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) = 0;
    // The item's model changed (null: none).
    virtual void Bind(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) = 0;
};

} // namespace KovaraGL
