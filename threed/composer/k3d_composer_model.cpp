// The "model" item: the model and collision model resolved by asset id,
// the collision flag word, and the shown model's poses.
#include "threed/composer/k3d_composer_model.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"

// Connects a scene model item to the composer's assets: the parameters hold asset names, and
// Resolve turns them into the model to show and the model to collide with. Names can be set before
// the item can reach a composer; the lookup then does nothing, and AttachControllers repeats it
// when bit 0 of its mask is set. The model found also supplies poses, which are searched before
// those of ItemCommonSerializer. Parameters other than the two names and the collision flag go to
// that base class.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSceneComposer::ModelSerializer, KovaraGL::K3DSceneModelItem,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// Rows follow the common item parameters, so their order must agree with paramModel,
// paramColliderModel and paramColliderFlag.
const Desc kModelParameters[] = {
    {L"model", K3DSceneComposer::typeString, 0x4, L"モデル", nullptr, 0, 0, 0},
    {L"collider_model", K3DSceneComposer::typeString, 0x4, L"コリジョン", nullptr, 0, 0, 0},
    {L"collider_flag", K3DSceneComposer::typeInteger, 0x21, L"衝突フラグ",
     L"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 が形状、0x02 "
     L"が移動障壁として定義済み。\n0x04 は攻撃当たり判定として、0x08 はイベント発生判定として推奨。\n0x10～0x80 "
     L"は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0, 0, 0},
};

// Walks from item to composition to composer and yields null if either link is absent, so callers
// must test the result before using it.
K3DSceneComposer::ResourceAssets *AssetsOf(K3DSceneComposer::ItemSerializer *pItem)
{
    K3DSceneComposer::Composition *pComposition = pItem->GetComposition();
    K3DSceneComposer *pComposer = pComposition != nullptr ? pComposition->GetComposer() : nullptr;
    return pComposer != nullptr ? &pComposer->GetAssets() : nullptr;
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSceneComposer::ModelSerializer::s_modelTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kModelParameters) / sizeof(kModelParameters[0])),
    kModelParameters};

K3DSceneComposer::ModelSerializer::ModelSerializer()
    : ItemCommonSerializer(L"model", &s_modelTable), m_pShownModel(nullptr)
{
    // Serializer and scene item are the same object here, hence the binding to itself; the
    // destructor undoes it after emptying the lists.
    BindItem(this);
}

K3DSceneComposer::ModelSerializer::~ModelSerializer()
{
    // The serializer part goes first (its controllers may still look at the
    // item), the item after it.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    BindItem(nullptr);
}

NSLObject *K3DSceneComposer::ModelSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new ModelSerializer);
}

// Looks up one of the two names and installs the result. Without assets it returns early, leaving
// the installed model untouched and the name stored for a later attempt. An empty name skips the
// lookup and installs null, which is how a model is removed.
void K3DSceneComposer::ModelSerializer::Resolve(int nIndex)
{
    ResourceAssets *pAssets = AssetsOf(this);
    if (pAssets == nullptr)
        return;
    const KSystem::KString &strName = nIndex == paramModel ? m_strModel : m_strColliderModel;
    K3DModelBuffer *pModel = strName.GetLength() != 0 ? pAssets->GetModel(strName.GetBuffer()) : nullptr;
    K3DVertexBufferInterface *pBuffer = pModel != nullptr ? static_cast<K3DVertexBufferInterface *>(pModel) : nullptr;
    if (nIndex == paramModel)
    {
        // Both pointers are set together: m_pShownModel keeps the concrete type needed to reach
        // the pose library, while the scene item receives only the vertex buffer interface.
        m_pShownModel = pModel;
        SetModel(pBuffer);
    }
    else
        SetCollisionModel(pBuffer, true);
}

int32_t K3DSceneComposer::ModelSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramColliderFlag)
        return (int32_t)GetCollisionAttribute();
    return ItemCommonSerializer::GetParameterInteger(nIndex);
}

void K3DSceneComposer::ModelSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    // The flag is a set of bits, so the sign has no meaning: -1 sets all 32 of them.
    if (nIndex == paramColliderFlag)
        SetCollisionAttribute((uint32_t)n);
    else
        ItemCommonSerializer::SetParameterInteger(nIndex, n);
}

const wchar_t *K3DSceneComposer::ModelSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramModel)
        return m_strModel.GetBuffer();
    if (nIndex == paramColliderModel)
        return m_strColliderModel.GetBuffer();
    return ItemCommonSerializer::GetParameterString(nIndex);
}

void K3DSceneComposer::ModelSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramModel && nIndex != paramColliderModel)
    {
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    KSystem::KString &strName = nIndex == paramModel ? m_strModel : m_strColliderModel;
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    // An unchanged name stops here, which spares a lookup and, for the collider, a rebuild of the
    // collision data.
    if (strName == pwszName)
        return;
    strName.SetString(pwszName);
    // Must follow the store above, since Resolve reads the name from the member and not from an
    // argument.
    Resolve(nIndex);
}

bool K3DSceneComposer::ModelSerializer::GetParameterOptions(int nIndex,
                                                            KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramModel && nIndex != paramColliderModel)
        return ItemCommonSerializer::GetParameterOptions(nIndex, options);
    // Without assets nothing is added, yet the result is still true, because the parameter does
    // have a list of choices.
    if (ResourceAssets *pAssets = AssetsOf(this))
        pAssets->EnumerateAssetsOfClass(options, &K3DModelBuffer::m_RuntimeClass);
    return true;
}

bool K3DSceneComposer::ModelSerializer::IsParameterEnabled(int nIndex)
{
    return nIndex != 9 && nIndex != 10;
}

K3DModelPoseLibrary *K3DSceneComposer::ModelSerializer::GetPoseLibrary()
{
    if (m_pShownModel != nullptr)
        return &m_pShownModel->GetPoseLibrary();
    return ItemCommonSerializer::GetPoseLibrary();
}

// The shown model's poses take precedence, so a pose there hides one of the same name known to the
// base class. GetPoseName searches in the same order.
K3DModelPose *K3DSceneComposer::ModelSerializer::FindPose(const wchar_t *pwszName)
{
    if (m_pShownModel != nullptr)
        if (K3DModelPose *pPose = m_pShownModel->GetPoseLibrary().GetPose(pwszName))
            return pPose;
    return ItemCommonSerializer::FindPose(pwszName);
}

bool K3DSceneComposer::ModelSerializer::GetPoseName(KSystem::KString &strName, K3DModelPose *pPose)
{
    if (m_pShownModel != nullptr && pPose != nullptr)
        if (const wchar_t *pwszName = m_pShownModel->GetPoseLibrary().GetPoseName(pPose))
        {
            strName = pwszName;
            return true;
        }
    return ItemCommonSerializer::GetPoseName(strName, pPose);
}

K3DCollider *K3DSceneComposer::ModelSerializer::GetCollider()
{
    // Null until collision data has been built. The collider is part of this item, so the pointer
    // must not outlive it or be deleted.
    return IsCollisionBuilt() ? static_cast<K3DCollider *>(&GetOwnCollision()) : nullptr;
}

K3DModelBuffer *K3DSceneComposer::ModelSerializer::GetModel()
{
    return m_pShownModel;
}

int K3DSceneComposer::ModelSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    // Resolving comes before the base call so that controllers attached there can already find the
    // model and its poses. A mask of 2, with bit 0 clear, attaches without a new lookup.
    if ((nMask & 1) != 0)
    {
        Resolve(paramModel);
        Resolve(paramColliderModel);
    }
    return ItemCommonSerializer::AttachControllers(pComposition, nMask);
}

void K3DSceneComposer::ModelSerializer::SetModel(K3DVertexBufferInterface *pModel)
{
    m_pModel = pModel;
}

// Stores the pointer and, when asked, rebuilds from it; Resolve always asks, so a newly named
// collider takes effect at once. A caller passing false has to see to the rebuild itself.
void K3DSceneComposer::ModelSerializer::SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild)
{
    m_pCollisionModel = pModel;
    if (bRebuild && pModel != nullptr)
        RebuildCollision();
}

void K3DSceneComposer::ModelSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DSceneComposer::ModelSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    // Shares Update's path, so the item is advanced in the same way whichever of the two is
    // called.
    Update(pScene, (uint32_t)nUpdate);
}

} // namespace KovaraGL
