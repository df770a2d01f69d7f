// K3DSceneComposer::ModelSerializer, the "model" item: a scene model item
// with its serializer bound to itself.  The shown and the collision model
// are named by asset ids of the composer's asset tree.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_model_item.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::ModelSerializer : public K3DSceneModelItem,
                                                     public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(ModelSerializer)

public:
    using K3DSceneModelItem::operator new;
    using K3DSceneModelItem::operator delete;

    enum : int
    {
        paramModel = 19,
        paramColliderModel = 20,
        paramColliderFlag = 21,
    };
    static const DescriptorTable s_modelTable;

    ModelSerializer();
    ~ModelSerializer() override;
    static NSLObject *CreateObject();

    const KSystem::KString &GetModelName() const { return m_strModel; }
    const KSystem::KString &GetColliderModelName() const { return m_strColliderModel; }

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    // The same name again resolves nothing; a new one is looked up in the
    // asset tree of the composition's composer (without a composition the
    // name is only kept).
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // The model assets of the composer; true with an empty list outside a
    // composition.
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;

    // The shown model's poses first.
    K3DModelPoseLibrary *GetPoseLibrary() override;
    K3DModelPose *FindPose(const wchar_t *pwszName) override;
    bool GetPoseName(KSystem::KString &strName, K3DModelPose *pPose) override;
    K3DModelBuffer *GetModel() override;
    // The item's own collision world once built from the collision model.
    K3DCollider *GetCollider() override;
    // Mask bit 0 resolves both names again first.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // Only the objects are stored: the visible and collision bits are the
    // parameters' own.
    void SetModel(K3DVertexBufferInterface *pModel) override;
    void SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild) override;

    // The scene's update of the item runs the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

private:
    void Resolve(int nIndex);

    KSystem::KString m_strModel;
    KSystem::KString m_strColliderModel;
    K3DModelBuffer *m_pShownModel;
};

} // namespace KovaraGL
