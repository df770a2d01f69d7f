// The dynamic model item: its own instance of a model asset, posed every
// frame, with marker colliders, outline settings and variant drawing.
#include "threed/items/k3d_dynamic_model_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

// Turns item parameters into live scene state: setters store a value and usually resolve it at
// once, and AttachControllers resolves the stored names again when the item joins a composition.
// LoadModel and LoadCollision look names up in the composer's assets, and poses, controllers and
// collision builds then work on the instance held in m_model. During animation ApplyAnimators lays
// down the pose parameter, then the pose controllers, then the base animators, and StepPhysics may
// carry the resulting bones into the collision model. Once a target name is set, Render draws no
// model and PrepareRender adds an instance to the target's model instead.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDynamicModelSerializer, KovaraGL::K3DDynamicModelItem,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDynamicModelSerializer::PoseConntoller, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef NSLScopedLock<K3DModelBuffer> ModelLock;

// Row order is part of the interface, because a parameter's index is its place in the chained
// tables. With 17 and 18 taken by the model-item rows, model is 19 and the eleven rows here end at
// 29. The param constants used by the accessors below must follow the same order, so a row
// inserted in the middle shifts everything after it.
const Desc kDynamicParameters[] = {
    {L"model", K3DSceneComposer::typeString, 0x1005, L"モデル", nullptr, 0, 0, 0},
    {L"collision", K3DSceneComposer::typeString, 0x1005, L"コリジョン", nullptr, 0, 0, 0},
    {L"collider_flag", K3DSceneComposer::typeInteger, 0x1021, L"衝突フラグ",
     L"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 が形状、0x02 "
     L"が移動障壁として定義済み。\n0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 "
     L"はイベント発生判定、0x20 はボーン物理演算当たり判定、0x40 は物理演算障壁として推奨。\n0x80 "
     L"は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0, 0, 0},
    {L"marker_collision", K3DSceneComposer::typeString, 0x1005, L"マーカー当たり判定", nullptr, 0, 0, 0},
    {L"dynamic_collision", K3DSceneComposer::typeBool, 0x1001, L"動的なコリジョンモデル",
     L"true の場合、毎フレーム毎にボーン変型を当たり判定モデルに適用します。\nfalse "
     L"の場合にはボーン変型は無視し、一度だけ衝突判定バッファを作成し流用します。",
     0, 0, 0},
    {L"pose", K3DSceneComposer::typePose, 0x1004, L"ポーズ", nullptr, 0, 0, 0},
    {L"vdraw_target", K3DSceneComposer::typeString, 0x1004, L"バリアント描画", nullptr, 0, 0, 0},
    {L"border_settings", K3DSceneComposer::typeBool, 0x2001, L"固有輪郭設定", nullptr, 0, 0, 0},
    {L"border_color", K3DSceneComposer::typeVector, 0x2000, L"輪郭色", nullptr, 0, 0, 0},
    {L"border_thickness_a", K3DSceneComposer::typeReal, 0x2000, L"輪郭太さ（見かけ）", nullptr, 0, 0, 0},
    {L"border_thickness_b", K3DSceneComposer::typeReal, 0x2000, L"輪郭太さ（定数）", nullptr, 0, 0, 0},
};

// The model-item entries 17 and 18 between the common table and ours.
const Desc kModelItemParameters[] = {
    {L"item_class", K3DSceneComposer::typeString, 0xd, L"アイテムクラス", nullptr, 0, 0, 0},
    {L"render_priority", K3DSceneComposer::typeInteger, 0x1, L"描画優先度",
     L"0～15の描画順優先度（数値が小さい順に描画）", 0, 0, 0},
};

const K3DSceneComposer::ItemSerializer::DescriptorTable kModelItemTable = {
    &K3DSceneComposer::CommonSerializer::s_commonTable,
    (uint32_t)(sizeof(kModelItemParameters) / sizeof(kModelItemParameters[0])), kModelItemParameters};

// Yields null while the item belongs to no composition. Callers take that as "no assets to look
// in" and either leave their state alone or fall back.
K3DSceneComposer *ComposerOf(K3DSceneComposer::ItemSerializer *pItem)
{
    K3DSceneComposer::Composition *pComposition = pItem->GetComposition();
    return pComposition != nullptr ? pComposition->GetComposer() : nullptr;
}

// Rounds to the nearest integer, then clamps to 0..255, so 127.6 gives 128, -3 gives 0 and 300
// gives 255. The clamp has to come before the cast, since converting an out-of-range double to
// uint8_t is undefined.
uint8_t ColorByte(double r)
{
    // NaN is the one value that differs from itself; it would pass through both clamp comparisons,
    // so it is turned into 0 here.
    if (!(r == r))
        return 0;
    const double v = std::rint(r);
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Ascending code-unit order, duplicates removed.
void SortUnique(KSystem::KObjectArray<KSystem::KString> &options, uint32_t nFirst)
{
    // Entries before nFirst belong to the caller and are neither moved nor compared. The length
    // can be read once because the exchange sort removes nothing, and i + 1 < n also holds up for
    // n = 0, where n - 1 would wrap.
    const uint32_t n = options.GetLength();
    for (uint32_t i = nFirst; i + 1 < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j)
            if (wcscmp(ComposerText(*options.GetAt(j)), ComposerText(*options.GetAt(i))) < 0)
            {
                // Swaps the string contents and leaves the pointers in place, so each slot keeps
                // its own object.
                KSystem::KString t = *options.GetAt(i);
                *options.GetAt(i) = *options.GetAt(j);
                *options.GetAt(j) = t;
            }
    // Equal strings are neighbours after the sort. Walking from the end means a removal shifts
    // only entries that were already checked: for a, a, b the pass compares b with a, then a with
    // a, and drops index 1.
    for (uint32_t i = options.GetLength(); i > nFirst + 1; --i)
        if (wcscmp(ComposerText(*options.GetAt(i - 1)), ComposerText(*options.GetAt(i - 2))) == 0)
            options.RemoveAt(i - 1, 1);
}

// The array stores pointers, so each option gets its own heap string. Null text becomes an empty
// entry and still takes up a place in the list.
void AddOption(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *pwszText)
{
    KSystem::KString *pText = new KSystem::KString;
    *pText = pwszText != nullptr ? pwszText : L"";
    options.Add(pText);
}

} // namespace

// The index in this array is stored in m_nMarkerIndex and also selects the collision kind bit 1 <<
// index, so "collision" at index 2 stands for mask 4. Reordering the words would change which bit
// each one sets.
const wchar_t *const K3DDynamicModelSerializer::s_markerKinds[5] = {L"position", L"bone_collider", L"collision",
                                                                    L"collider", L"effector"};

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DDynamicModelSerializer::s_dynamicTable = {
    &kModelItemTable, (uint32_t)(sizeof(kDynamicParameters) / sizeof(kDynamicParameters[0])), kDynamicParameters};

K3DDynamicModelSerializer::K3DDynamicModelSerializer() : K3DDynamicModelSerializer(L"dynamic_model", &s_dynamicTable) {}

// A marker index of -1 means no marker kind is chosen. Both constructors end up here, so a derived
// item can pass its own type word and descriptor table.
K3DDynamicModelSerializer::K3DDynamicModelSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
    : ItemCommonSerializer(pwszTypeWord, pDescriptors), m_nMarkerIndex(-1), m_bDynamicCollision(0),
      m_bVisible(0), m_pose{nullptr, nullptr, 0, 0, 0}, m_nModelLoads(0), m_nCollisionBuilds(0)
{
    BindItem(static_cast<K3DSceneItem *>(this));
    ModifyFlags(flagUpdated, 0);
    // The wanted visibility is kept apart from the scene item's drawn flag, because
    // ApplyVisibility hides the scene item while a target name is set and the parameter must still
    // report the user's choice.
    m_bVisible = (GetFlags() & flagDrawn) != 0 ? 1 : 0;
}

K3DDynamicModelSerializer::~K3DDynamicModelSerializer()
{
    // The controllers go first: they may still look at the item and its
    // model; then the model is taken from the scene item.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    m_refTarget.SetReference(nullptr);
    ReleaseModel();
    // Unbinding comes last, so the steps above still run with the scene item bound.
    BindItem(nullptr);
}

NSLObject *K3DDynamicModelSerializer::CreateObject()
{
    // The class has both a composer side and a scene side; the cast picks the scene side as the
    // object handed to the runtime class system.
    return static_cast<K3DSceneItem *>(new K3DDynamicModelSerializer);
}

// Model, collision and markers ----------------------------------------------------

void K3DDynamicModelSerializer::LoadModel()
{
    if (m_strModel.GetLength() == 0)
    {
        // An empty name clears the model, but controllers are rebound only if there was a model to
        // lose.
        if (GetModelBuffer() != nullptr)
        {
            SetModel(nullptr);
            RebindPoseControllers(nullptr);
        }
        return;
    }
    K3DSceneComposer *pComposer = ComposerOf(this);
    if (pComposer == nullptr)
        return;
    K3DModelBuffer *pAsset = pComposer->GetAssets().GetModel(ComposerText(m_strModel));
    // Nothing is reloaded when the scene item already uses this very asset buffer.
    if (pAsset != nullptr && static_cast<K3DVertexBufferInterface *>(pAsset) == m_pModel)
        return;
    // Counts attempts, not successes: a name that is not found raises it too.
    ++m_nModelLoads;
    // CreateInstanceOf reports success as 0. The comparison with m_model keeps the buffer from
    // being made an instance of itself.
    if (pAsset != nullptr && pAsset != &m_model && m_model.CreateInstanceOf(pAsset) == 0)
    {
        // The order matters: the instance gets its owner and becomes the item's model before
        // motion and physics are reset, so both resets see the new model. Controllers are rebound
        // last, when the model and any marker colliders are in place.
        m_model.AttachOwnerItem(static_cast<K3DSceneItem *>(this));
        SetModel(static_cast<K3DVertexBufferInterface *>(&m_model));
        ResetMotion();
        ResetPhysics();
        if (m_nCollisionKinds != 0)
            BuildCollision();
        RebindPoseControllers(&m_model);
        return;
    }
    // An unknown name or a failed instance leaves the item without a model; the previous one is
    // not kept, and the controllers are told so with null.
    SetModel(nullptr);
    RebindPoseControllers(nullptr);
}

// A name that is empty or cannot be found clears the collision model. The build still runs if
// marker kinds are selected, since they call for colliders even without a collision model.
void K3DDynamicModelSerializer::LoadCollision()
{
    K3DVertexBufferInterface *pCollision = nullptr;
    if (m_strCollision.GetLength() != 0)
        if (K3DSceneComposer *pComposer = ComposerOf(this))
            if (K3DModelBuffer *pAsset = pComposer->GetAssets().GetModel(ComposerText(m_strCollision)))
                pCollision = static_cast<K3DVertexBufferInterface *>(pAsset);
    // Passing false holds back the rebuild in the base call, so that a single one is made below
    // through this class's counting BuildCollision.
    K3DSceneModelItem::SetCollisionModel(pCollision, false);
    if (pCollision != nullptr || m_nCollisionKinds != 0)
        BuildCollision();
}

// Starts from "no kind" and changes that only on an exact, case-sensitive match. "nothing", an
// empty string and unknown words therefore all end with index -1 and mask 0.
void K3DDynamicModelSerializer::SelectMarker(const wchar_t *pwszText)
{
    m_nMarkerIndex = -1;
    SetCollisionKinds(0);
    if (pwszText == nullptr)
        return;
    for (int32_t k = 0; k < 5; ++k)
        if (wcscmp(pwszText, s_markerKinds[k]) == 0)
        {
            m_nMarkerIndex = k;
            SetCollisionKinds(1u << k);
            return;
        }
}

// The base is asked not to rebuild, so that the rebuild, when wanted, happens once and goes
// through BuildCollision, which counts it.
void K3DDynamicModelSerializer::SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild)
{
    K3DSceneModelItem::SetCollisionModel(pModel, false);
    if (bRebuild && (pModel != nullptr || m_nCollisionKinds != 0))
        BuildCollision();
}

void K3DDynamicModelSerializer::BuildCollision()
{
    ++m_nCollisionBuilds;
    K3DDynamicModelItem::BuildCollision();
}

// The base step runs first, so the bones copied below already include the physics result. Unless
// dynamic collision is on and a collision model is set, the colliders are not rebuilt here.
void K3DDynamicModelSerializer::StepPhysics(K3DModelBuffer *pModel)
{
    K3DDynamicModelItem::StepPhysics(pModel);
    if (!m_bDynamicCollision || m_pCollisionModel == nullptr || pModel == nullptr)
        return;
    // The collision model is held as an interface and may not be a K3DModelBuffer. The cast then
    // gives null, the bone copy is skipped and the rebuild still happens.
    K3DModelBuffer *pCollision =
        static_cast<K3DModelBuffer *>(m_pCollisionModel->DynamicCast(&K3DModelBuffer::m_RuntimeClass));
    {
        // The lock on the posed model is held across the copy, and the collision model's lock is
        // taken inside it. Code that needs both should keep this order to avoid a deadlock.
        ModelLock lock(*pModel);
        if (pModel->IsBonesModified())
            pModel->UpdateBoneMatrices();
        // When the collision model is the posed model itself, its bones are already current, and
        // copying or locking it a second time is avoided.
        if (pCollision != nullptr && pCollision != pModel)
        {
            ModelLock lockCollision(*pCollision);
            pCollision->CopyBoneTransformsFrom(*pModel);
            // The copied transforms take effect only through the matrices, so the buffer is marked
            // modified and its matrices are refreshed before the build.
            pCollision->SetBonesModified(true);
            pCollision->UpdateBoneMatrices();
        }
    }
    // Runs after the block above has released both model locks.
    BuildCollision();
}

// Poses ---------------------------------------------------------------------------------

K3DModelPoseLibrary *K3DDynamicModelSerializer::GetModelPoseLibrary()
{
    // Answers only for the item's own instance; with no model, or with some other buffer set,
    // there is no model library.
    if (GetModelBuffer() != &m_model)
        return nullptr;
    // Poses are looked up in the asset the instance was made from, and the instance's own library
    // serves only when there is no base model.
    if (K3DModelBuffer *pBase = m_model.GetBaseModel())
        return &pBase->GetPoseLibrary();
    return &m_model.GetPoseLibrary();
}

// Prefers the model's library and falls back to the one shared through the composer's assets; null
// only if there is neither.
K3DModelPoseLibrary *K3DDynamicModelSerializer::GetPoseLibrary()
{
    if (K3DModelPoseLibrary *pLibrary = GetModelPoseLibrary())
        return pLibrary;
    K3DSceneComposer *pComposer = ComposerOf(this);
    return pComposer != nullptr ? &pComposer->GetAssets().GetPoseLibrary() : nullptr;
}

// Searches from the most specific place outward: the model's library, then the common serializer's
// lookup, then the composer's shared library. A pose in the model thus hides one of the same name
// further out. A null name skips the two library searches but is still passed to the common
// lookup.
K3DModelPose *K3DDynamicModelSerializer::FindPose(const wchar_t *pwszName)
{
    if (pwszName != nullptr)
        if (K3DModelPoseLibrary *pLibrary = GetModelPoseLibrary())
            if (K3DModelPose *pPose = pLibrary->GetPose(pwszName))
                return pPose;
    if (K3DModelPose *pPose = ItemCommonSerializer::FindPose(pwszName))
        return pPose;
    K3DSceneComposer *pComposer = ComposerOf(this);
    return pComposer != nullptr && pwszName != nullptr ? pComposer->GetAssets().GetPoseLibrary().GetPose(pwszName)
                                                       : nullptr;
}

// Finds the name by pose pointer in the model's library; whatever is not found there is left to
// the common serializer.
bool K3DDynamicModelSerializer::GetPoseName(KSystem::KString &strName, K3DModelPose *pPose)
{
    if (pPose != nullptr)
        if (K3DModelPoseLibrary *pLibrary = GetModelPoseLibrary())
            if (const wchar_t *pwszName = pLibrary->GetPoseName(pPose))
            {
                strName = pwszName;
                return true;
            }
    return ItemCommonSerializer::GetPoseName(strName, pPose);
}

K3DModelBuffer *K3DDynamicModelSerializer::GetModel()
{
    return GetModelBuffer();
}

// The text is built on demand: SetParameterPose empties it, and the first read afterwards formats
// it from m_pose and keeps it. With neither text nor a first pose, the result is the empty text.
const wchar_t *K3DDynamicModelSerializer::PoseText()
{
    if (m_strPoseText.GetLength() == 0 && m_pose.m_pPoseA != nullptr)
        FormatPoseValue(m_strPoseText, m_pose);
    return ComposerText(m_strPoseText);
}

void K3DDynamicModelSerializer::ApplyAnimators(K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    // Pose A goes in at full blend and pose B follows on top with its own blend and weight. B is
    // looked at only when A is set, so a value holding just B has no effect.
    if (m_pose.m_pPoseA != nullptr)
    {
        m_pose.m_pPoseA->ApplyPoseTo(1.0, m_pose.m_rWeightA, pModel);
        if (m_pose.m_pPoseB != nullptr)
            m_pose.m_pPoseB->ApplyPoseTo(m_pose.m_rBlend, m_pose.m_rWeightB, pModel);
    }
    {
        // The lock covers the walk over the controller list and the ApplyPose calls. It is
        // released before the base animators run, which therefore have the last word on the pose.
        KSystem::KCriticalSectionLock lock(&m_lock);
        for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        {
            K3DSceneComposer::Controller *pController = EnabledAt(i);
            if (pController == nullptr)
                continue;
            if (PoseConntoller *pPose =
                    static_cast<PoseConntoller *>(pController->DynamicCast(&PoseConntoller::m_RuntimeClass)))
                pPose->ApplyPose(this, pModel);
        }
    }
    K3DDynamicModelItem::ApplyAnimators(pModel);
}

// Called after each model change, with null when the model was dropped. Pose controllers receive
// the new buffer directly; the others are attached again with mask 1, the bit on which this item
// loads its models, and only if there is a composition.
void K3DDynamicModelSerializer::RebindPoseControllers(K3DModelBuffer *pModel)
{
    K3DSceneComposer::Composition *pComposition = GetComposition();
    KSystem::KObject *pObject =
        pComposition != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(pComposition) : nullptr;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
    {
        K3DSceneComposer::Controller *pController = m_controllers.GetAt(i);
        if (pController == nullptr)
            continue;
        if (PoseConntoller *pPose =
                static_cast<PoseConntoller *>(pController->DynamicCast(&PoseConntoller::m_RuntimeClass)))
            pPose->Bind(this, pModel);
        else if (pObject != nullptr)
            (void)pController->AttachComposition(pObject, static_cast<K3DSceneComposer::ItemSerializer *>(this), 1);
    }
}

// Variant drawing -------------------------------------------------------------------------

bool K3DDynamicModelSerializer::BindVariantTarget()
{
    // An empty name means no target is wanted, so the reference and the extra update class are
    // dropped and the result is true: nothing is missing.
    if (m_strTarget.GetLength() == 0)
    {
        m_refTarget.SetReference(nullptr);
        SetExtraClasses(GetExtraClasses() & ~updateVariantDrawing);
        return true;
    }
    K3DSceneComposer::ItemSerializer *pTarget = nullptr;
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
    {
        pTarget = pComposition->FindItemInScope(ComposerText(m_strTarget));
        // An item cannot be its own target. Naming itself counts as not found.
        if (pTarget == static_cast<K3DSceneComposer::ItemSerializer *>(this))
            pTarget = nullptr;
        // Stores null as well, so a failed lookup drops the earlier target. Without a composition
        // no lookup takes place and the reference stays as it was.
        m_refTarget.SetReference(pTarget);
    }
    // The update class is set even when the target was not found; PrepareRender then leaves early,
    // and the false result lets AttachControllers report the missing target.
    SetExtraClasses(GetExtraClasses() | updateVariantDrawing);
    return pTarget != nullptr;
}

K3DSceneComposer::ItemSerializer *K3DDynamicModelSerializer::GetVariantTarget()
{
    KSystem::KObject *pObject = m_refTarget.GetReference();
    return pObject != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                    pObject->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                              : nullptr;
}

// Depends on the target name, not on whether the target was found. An item with an unresolved
// target therefore draws neither itself nor an instance.
void K3DDynamicModelSerializer::ApplyVisibility()
{
    ItemCommonSerializer::SetItemVisible(m_bVisible != 0 && m_strTarget.GetLength() == 0);
}

void K3DDynamicModelSerializer::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    K3DDynamicModelItem::PrepareRender(pScene, nRenderClass);
    // Tests m_bVisible because the scene item's own flag is off while a target is named. Adding
    // the instance in the prerender class alone keeps it to that one pass.
    if (nRenderClass != (int32_t)renderClassPrerender || m_strTarget.GetLength() == 0 || !m_bVisible)
        return;
    K3DSceneComposer::ItemSerializer *pTarget = GetVariantTarget();
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pTarget == nullptr || pModel == nullptr)
        return;
    K3DSceneModelItem *pTargetItem =
        static_cast<K3DSceneModelItem *>(pTarget->DynamicCast(&K3DSceneModelItem::m_RuntimeClass));
    K3DModelBuffer *pTargetModel = pTarget->GetModel();
    // The target must be a scene model item and also have a model to add the instance to;
    // otherwise nothing is drawn.
    if (pTargetItem == nullptr || pTargetModel == nullptr)
        return;
    K3DMatrix matGlobal(1, 1, 1);
    K3DVector vGlobal;
    ItemCommonSerializer::GetGlobalTransform(matGlobal, vGlobal);
    K3DMultiModelSerializer *pMulti =
        static_cast<K3DMultiModelSerializer *>(pTarget->DynamicCast(&K3DMultiModelSerializer::m_RuntimeClass));
    // Only multi-model targets carry culling settings; for other targets the instance is added
    // without this test.
    if (pMulti != nullptr && IsCulledByTarget(pScene, *pMulti, *pModel, vGlobal))
        return;
    K3DMatrix m(1, 1, 1);
    K3DVector v;
    // The instance matrix is relative to the target. With an unrotated target at x = 10 and this
    // item at x = 12, the offset stored is 2.
    pTarget->GlobalToLocal(m, v, matGlobal, vGlobal);
    {
        // Brings the bone matrices up to date under the model's lock before its deformation state
        // is passed on.
        ModelLock lock(*pModel);
        if (pModel->IsBonesModified())
            pModel->UpdateBoneMatrices();
    }
    K4DFloatMatrix instance(1, 1, 1, 1);
    // The rotation part fills the first three columns and the translation the fourth; the last row
    // keeps the values from the constructor.
    const double rows[3][4] = {{m.m00, m.m01, m.m02, v.x}, {m.m10, m.m11, m.m12, v.y}, {m.m20, m.m21, m.m22, v.z}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            instance.m[r][c] = (float)rows[r][c];
    // The opacity 255 − transparency level replaces the multiplier's high
    // byte.
    Color3D color;
    GetColor(color);
    const uint32_t nLevel = GetInfo().m_nTransparency;
    // Level 0 gives 255, level 55 gives 200 and anything from 256 up gives 0, which keeps the
    // unsigned subtraction from wrapping. With level 55 a multiplier of 0x80FFFFFF becomes
    // 0xC8FFFFFF.
    const uint32_t nOpacity = nLevel >= 256 ? 0 : nLevel == 0 ? 255 : 255 - nLevel;
    color.rgbMul = (color.rgbMul & 0x00FFFFFFu) | (nOpacity << 24);
    // The instance draws this item's posed model: its deformation state
    // rides along, when both models draw the same render data.
    (void)pTargetModel->EnableMultiInstancingMode(true);
    (void)pTargetModel->AddInstanceVariant(VariantStateFor(*pModel, *pTargetModel), &instance, &color);
}

// A deformation state fits only the render data it was made for. Null is returned if either buffer
// is not a variant buffer or their sources differ, and the instance is then added without a state.
K3DVertexVariantBuffer *K3DDynamicModelSerializer::VariantStateFor(K3DModelBuffer &model, K3DModelBuffer &target)
{
    auto *pOwn = KSystem::TypedCast<K3DRenderVariantBuffer>(model.GetRenderVertexBuffer());
    auto *pTarget = KSystem::TypedCast<K3DRenderVariantBuffer>(target.GetRenderVertexBuffer());
    if (pOwn == nullptr || pTarget == nullptr || pOwn->GetSourceRenderBuffer() != pTarget->GetSourceRenderBuffer())
        return nullptr;
    return pOwn->GetVariant();
}

// True means the instance is skipped. The test borrows the target's culling method, offset and
// angle gap, so this item disappears by the same settings as the target's own instances.
bool K3DDynamicModelSerializer::IsCulledByTarget(K3DScene *pScene, K3DMultiModelSerializer &target,
                                                 K3DModelBuffer &model, const K3DVector &vGlobal)
{
    K3DItemInstancingSerializer &block = target.GetInstancing();
    if (block.GetCullingMethod() == K3DItemInstancingSerializer::cullNone || pScene == nullptr)
        return false;
    K3DVector vView;
    // Moves the item's global position into view space: the view matrix is applied first, then the
    // view vector is subtracted.
    pScene->GetViewMatrix().TransformVector(vView, vGlobal);
    const K3DVector &t = pScene->GetViewVector();
    vView = K3DVector(vView.x - t.x, vView.y - t.y, vView.z - t.z);
    K3DFloatVector vCenter;
    // The target's culling offset widens the model's bounding radius, so a positive offset keeps
    // items near the edge drawn for longer.
    const double rRadius = model.GetCircumscribedSphere(vCenter) + target.GetCullingOffset();
    // Held over both calls, because IsCulled relies on what SetUpCulling has just written into the
    // shared block.
    KSystem::KCriticalSectionLock lock(&block.GetLock());
    // The gap is given in degrees and passed on as a sine, so 30 becomes 0.5.
    block.SetUpCulling(pScene, std::sin(target.GetCullingAngleGap() * 3.141592653589793 / 180.0));
    return block.IsCulled(vView, rRadius);
}

void K3DDynamicModelSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    // With a target named, only the plain scene item's Render runs; the model drawing in between
    // is bypassed because PrepareRender has handed the model to the target.
    if (m_strTarget.GetLength() != 0)
    {
        K3DSceneItem::Render(pScene, pContext, w1, w2);
        return;
    }
    K3DDynamicModelItem::Render(pScene, pContext, w1, w2);
}

// Controllers --------------------------------------------------------------------------------

void K3DDynamicModelSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    K3DDynamicModelItem::Update(pScene, msElapsed);
    // Runs after the item's own update, so the composer side sees the scene item already advanced
    // by the elapsed time.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

// Forwards to Update, so a call from the composer and one from the scene follow the same path.
void K3DDynamicModelSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

void K3DDynamicModelSerializer::LateUpdateControllers(double frame, int nMode)
{
    ItemCommonSerializer::LateUpdateControllers(frame, nMode);
    // Mode 3 also restarts physics. This follows the common late update and is done with the scene
    // locked.
    if (nMode == 3)
    {
        (void)LockScene(-1);
        ResetPhysics();
        (void)UnlockScene();
    }
}

// Bit 1 of the mask loads models and resolves the pose, bit 2 binds the variant target. The models
// must come first, since pose names are looked up in the library of the loaded model.
int K3DDynamicModelSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = 0;
    if ((nMask & 1) != 0)
    {
        LoadModel();
        LoadCollision();
        if (m_strPoseText.GetLength() != 0 || m_pose.m_pPoseA != nullptr)
        {
            // The text is copied before m_pose is overwritten, as PoseText may have to format it
            // from the old value. Parsing it again turns the names into poses of the current
            // model, and the text is then stored back unchanged.
            KSystem::KString strText = PoseText();
            ParsePoseValue(m_pose, ComposerText(strText));
            m_strPoseText = strText;
        }
    }
    if ((nMask & 2) != 0)
    {
        if (!BindVariantTarget())
            nResult |= (int)attachTargetMissing;
        // Reading the document may have shown the scene item; it stays
        // hidden while it draws through a target.
        ApplyVisibility();
    }
    // The common attach runs last, and its result bits are joined with ours, so a missing target
    // is still reported when the rest succeeds.
    return nResult | ItemCommonSerializer::AttachControllers(pComposition, nMask);
}

// Parameters ---------------------------------------------------------------------------------

bool K3DDynamicModelSerializer::IsParameterEnabled(int nIndex)
{
    // Both indices lie below 17, so they switch off two entries of the common table and none of
    // this item's own.
    return nIndex != 9 && nIndex != 10;
}

const wchar_t *K3DDynamicModelSerializer::GetParameterGroupName(int nGroup)
{
    switch (nGroup)
    {
    case 0:
        return L"基本設定";
    case 1:
        return L"モデル設定";
    case 2:
        return L"輪郭描画設定";
    default:
        return nullptr;
    }
}

double K3DDynamicModelSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramBorderThicknessA || nIndex == paramBorderThicknessB)
    {
        OffsetBorderParam border;
        (void)GetOffsetBorder(border);
        // The subtraction gives coefficient 0 or 1, which requires the two thickness parameters to
        // have consecutive indices.
        return border.fpCoefficient[nIndex - paramBorderThicknessA];
    }
    return ItemCommonSerializer::GetParameterReal(nIndex);
}

void K3DDynamicModelSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramBorderThicknessA || nIndex == paramBorderThicknessB)
    {
        OffsetBorderParam border;
        // The border is read whole, changed in one coefficient and written back with its former
        // enabled state, so editing a thickness does not switch the outline on or off.
        const bool bEnabled = GetOffsetBorder(border);
        border.fpCoefficient[nIndex - paramBorderThicknessA] = (float)r;
        SetOffsetBorder(border, bEnabled);
        return;
    }
    ItemCommonSerializer::SetParameterReal(nIndex, r);
}

int32_t K3DDynamicModelSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramColliderFlag)
        return (int32_t)GetCollisionAttribute();
    return ItemCommonSerializer::GetParameterInteger(nIndex);
}

void K3DDynamicModelSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramColliderFlag)
        SetCollisionAttribute((uint32_t)n);
    else
        ItemCommonSerializer::SetParameterInteger(nIndex, n);
}

bool K3DDynamicModelSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramVisible:
        // Reports the stored wish; the scene item itself may be hidden because of a target.
        return m_bVisible != 0;
    case paramDynamicCollision:
        return m_bDynamicCollision != 0;
    case paramBorderSettings:
        return IsOffsetBorderEnabled();
    default:
        return ItemCommonSerializer::GetParameterBool(nIndex);
    }
}

void K3DDynamicModelSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    case paramVisible:
        m_bVisible = f ? 1 : 0;
        ApplyVisibility();
        break;
    case paramDynamicCollision:
        // Only stored here; the next StepPhysics acts on it.
        m_bDynamicCollision = f ? 1 : 0;
        break;
    case paramBorderSettings:
        EnableOffsetBorder(f);
        break;
    default:
        ItemCommonSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

void K3DDynamicModelSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex != paramBorderColor)
    {
        ItemCommonSerializer::GetParameterVector(v, nIndex);
        return;
    }
    OffsetBorderParam border;
    (void)GetOffsetBorder(border);
    // x, y and z carry red, green and blue as 0..255, so 0x00FF8000 reads as (255, 128, 0), and
    // SetParameterVector turns that back into the same value.
    v = K3DVector((border.rgbBorder >> 16) & 0xff, (border.rgbBorder >> 8) & 0xff, border.rgbBorder & 0xff);
}

void K3DDynamicModelSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex != paramBorderColor)
    {
        ItemCommonSerializer::SetParameterVector(nIndex, v);
        return;
    }
    OffsetBorderParam border;
    // Thickness and enabled state are carried over, so only the colour changes.
    const bool bEnabled = GetOffsetBorder(border);
    // Bytes blue, green, red, then 0.
    border.rgbBorder = ((uint32_t)ColorByte(v.x) << 16) | ((uint32_t)ColorByte(v.y) << 8) | ColorByte(v.z);
    SetOffsetBorder(border, bEnabled);
}

const wchar_t *K3DDynamicModelSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramModel:
        return ComposerText(m_strModel);
    case paramCollision:
        return ComposerText(m_strCollision);
    case paramMarkerCollision:
        // Index -1 reads as "nothing", a word SelectMarker maps back to -1, so the value survives
        // being saved and read again.
        return m_nMarkerIndex >= 0 && m_nMarkerIndex < 5 ? s_markerKinds[m_nMarkerIndex] : L"nothing";
    case paramPose:
        return PoseText();
    case paramVariantTarget:
        return ComposerText(m_strTarget);
    default:
        return ItemCommonSerializer::GetParameterString(nIndex);
    }
}

void K3DDynamicModelSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // Null counts as empty for the parameters handled here, while the common serializer below
    // still receives the original pointer.
    const wchar_t *pwszValue = pwszText != nullptr ? pwszText : L"";
    switch (nIndex)
    {
    case paramModel:
        // Setting the same name again is ignored, which avoids rebuilding the instance and
        // resetting its motion. Collision and target names are guarded likewise.
        if (m_strModel == pwszValue)
            return;
        m_strModel.SetString(pwszValue);
        LoadModel();
        return;
    case paramCollision:
        if (m_strCollision == pwszValue)
            return;
        m_strCollision.SetString(pwszValue);
        LoadCollision();
        return;
    case paramMarkerCollision:
        SelectMarker(pwszValue);
        return;
    case paramPose:
        // The text is kept exactly as given even if its poses cannot be found yet;
        // AttachControllers parses it again after the model is loaded.
        ParsePoseValue(m_pose, pwszValue);
        m_strPoseText.SetString(pwszValue);
        return;
    case paramVariantTarget:
        if (m_strTarget == pwszValue)
            return;
        m_strTarget.SetString(pwszValue);
        (void)BindVariantTarget();
        // Must follow the change of m_strTarget, since the name decides whether the scene item may
        // show.
        ApplyVisibility();
        return;
    default:
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
}

void K3DDynamicModelSerializer::GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex)
{
    if (nIndex == paramPose)
        value = m_pose;
    else
        ItemCommonSerializer::GetParameterPose(value, nIndex);
}

void K3DDynamicModelSerializer::SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value)
{
    if (nIndex != paramPose)
    {
        ItemCommonSerializer::SetParameterPose(nIndex, value);
        return;
    }
    m_pose = value;
    // Emptying the text makes PoseText format it anew from the value; otherwise the old text would
    // be reported, and parsed again on the next attach.
    m_strPoseText.SetString(L"");
}

bool K3DDynamicModelSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    K3DSceneComposer *pComposer = ComposerOf(this);
    switch (nIndex)
    {
    case paramModel:
    case paramCollision: {
        // Remembers where the new names start, so that sorting leaves the caller's earlier options
        // untouched.
        const uint32_t nFirst = options.GetLength();
        if (pComposer != nullptr)
            pComposer->GetAssets().EnumerateAssetsOfClass(options, &K3DModelBuffer::m_RuntimeClass);
        SortUnique(options, nFirst);
        return true;
    }
    case paramMarkerCollision:
        // Added by hand because "nothing" is the absence of a kind and has no entry in
        // s_markerKinds.
        AddOption(options, L"nothing");
        for (const wchar_t *pwszKind : s_markerKinds)
            AddOption(options, pwszKind);
        return true;
    case paramPose:
        // Lists the model's poses before the shared ones, in the order FindPose prefers them. The
        // names stay in library order, without sorting.
        if (K3DModelPoseLibrary *pLibrary = GetModelPoseLibrary())
            for (uint32_t i = 0; i < pLibrary->GetPoseCount(); ++i)
                AddOption(options, pLibrary->GetPoseNameAt((int)i));
        if (pComposer != nullptr)
        {
            K3DModelPoseLibrary &library = pComposer->GetAssets().GetPoseLibrary();
            for (uint32_t i = 0; i < library.GetPoseCount(); ++i)
                AddOption(options, library.GetPoseNameAt((int)i));
        }
        return true;
    case paramVariantTarget:
        // Offers only multi-model items, though BindVariantTarget accepts any other item in scope
        // when its name is typed in.
        if (K3DSceneComposer::Composition *pComposition = GetComposition())
            pComposition->EnumerateItemNames(options, &K3DMultiModelSerializer::m_RuntimeClass, nullptr);
        return true;
    default:
        return ItemCommonSerializer::GetParameterOptions(nIndex, options);
    }
}

// The pose controllers' base -------------------------------------------------------------------

K3DDynamicModelSerializer::PoseConntoller::PoseConntoller(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord) {}

K3DDynamicModelSerializer::PoseConntoller::~PoseConntoller() {}

} // namespace KovaraGL
