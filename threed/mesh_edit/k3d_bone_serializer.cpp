// The "bone_space" space: its descriptor table, the presets, the type
// record published for the composer, the parameter access, the physics
// material reference and the editing commands.
#include "threed/mesh_edit/k3d_bone_serializer.h"

#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

#include <cstring>
#include <cwchar>

// Implements a bone as a composer space: its parameters, its link to a shared physics material,
// its transform, and commands that work on the whole bone tree below it. Each bone keeps its own
// physics record, filled from a named material item or a built-in preset when the name is
// resolved. The transform comes from the timeline rotation or from the physics rotation, as the
// pose weight decides. Commands are started by writing to boolean parameters and walk the child
// bones; with an edit host they write through its value editor, and most of them fall back to
// direct writes without one.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCompositionEditHost, KovaraGL::K3DSceneComposer::HostInterface)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBoneSerializer, KovaraGL::K3DSceneComposer::SpaceSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer::CommonSerializer Common;

const wchar_t kPhysMaskText[] = L"当たり判定の対象から除外するクラスのビットマスク\n０の時には全てに当たり判定有効";

// The row order is the parameter index, row k being parameter 30 + k, and must match the param
// constants the accessors switch on. The ten physics reals have to stay together in RealOf's
// order, because they are reached by subtracting paramAttenuation. The last six rows are commands,
// declared as booleans.
const Desc kBoneParameters[] = {
    {L"bone_handle", K3DSceneComposer::typeVector, 0x2001, L"ボーンハンドル", nullptr, 0, 0, 0},
    {L"enable_bend_dir", K3DSceneComposer::typeBool, 0x2001, L"IK曲げ方向有効", nullptr, 0, 0, 0},
    {L"use_parent_axis", K3DSceneComposer::typeBool, 0x2001, L"IK親ボーン回転軸", nullptr, 0, 0, 0},
    {L"ik_terminate_flag", K3DSceneComposer::typeBool, 0x2001, L"IK終端フラグ",
     L"IKで曲げる際にこのボーンより親のボーンへは影響しない", 0, 0, 0},
    {L"bend_dir", K3DSceneComposer::typeDirection, 0x2001, L"IK曲げ方向",
     L"IKで曲げる際にボーンハンドルとの内積がプラス方向になるように曲げる。\n「IK親ボーン回転軸」が有効の場合、"
     L"親ボーンの回転軸としても使用する。",
     0, 0, 0},
    {L"bend_max_angle", K3DSceneComposer::typeReal, 0x2040, L"IK曲げ最大角 [deg]", nullptr, 0, 1.0, 180.0},
    {L"bend_weight", K3DSceneComposer::typeReal, 0x2040, L"IK曲げ重み",
     L"IKで曲げる際の曲がりやすさ（0.0の時IKで曲げない）", 0, 0.0, 1.0},
    {L"org_matrix4", K3DSceneComposer::typeMatrix4, 0x2001, L"元ボーン行列", nullptr, 0, 0, 0},
    {L"enable_physics", K3DSceneComposer::typeBool, 0x2011, L"物理演算有効", nullptr, 0, 0, 0},
    {L"disable_bone_col", K3DSceneComposer::typeBool, 0x2001, L"当たり判定無効", nullptr, 0, 0, 0},
    {L"pose_weight", K3DSceneComposer::typeReal, 0x2040, L"ポーズ適用度",
     L"物理演算などの他処理よりタイムライン上のポーズを優先する適用度", 0, 0.0, 1.0},
    {L"phys_material_ref", K3DSceneComposer::typeString, 0x2015, L"物理演算パラメータ", nullptr, 0, 0, 0},
    {L"attenuation", K3DSceneComposer::typeReal, 0x3041, L"速度減速率", L"1秒当たりの減速率", 0, 0.0, 1.0},
    {L"shrinkable", K3DSceneComposer::typeReal, 0x3041, L"縮み弾性", L"フレーム当たり縮み反発力比", 0, 0.0, 1.0},
    {L"elasticity", K3DSceneComposer::typeReal, 0x3041, L"伸び弾性", L"フレーム当たり伸び反発力比", 0, 0.0, 1.0},
    {L"min_stretch", K3DSceneComposer::typeReal, 0x3041, L"限界縮み率", nullptr, 0, 0.0, 1.0},
    {L"max_stretch", K3DSceneComposer::typeReal, 0x3041, L"限界伸び率", nullptr, 0, 1.0, 2.0},
    {L"hardness", K3DSceneComposer::typeReal, 0x3041, L"曲げ弾性", L"フレーム当たりの曲げ方向反発力比", 0, 0.0, 1.0},
    {L"effect", K3DSceneComposer::typeReal, 0x3041, L"加速度効果", L"外要因加速度の影響比率", 0, 0.0, 1.0},
    {L"limited_angle", K3DSceneComposer::typeReal, 0x3041, L"制限角",
     L"曲げ制限角[deg]\n実際に曲がることのできる角度範囲は θ-180 ～ 180-θ になる。\n0 の時には制限なし、180 "
     L"の時には一切曲がらない。",
     0, 0.0, 180.0},
    {L"collision_radius", K3DSceneComposer::typeReal, 0x3001, L"当たり判定半径", nullptr, 0, 0.0, 0.0},
    {L"frictional_resistance", K3DSceneComposer::typeReal, 0x3041, L"摩擦係数",
     L"当たり判定衝突時のフレーム当たりの速度係数（加速率）", 0, 0.0, 1.0},
    {L"phys_ex_flags1", K3DSceneComposer::typeInteger, 0x3021, L"当たり判定マスク", kPhysMaskText, 0, 0, 0},
    {L"param_ref_pose_lib", K3DSceneComposer::typeString, 0x4005, L"参照ポーズライブラリ", nullptr, 0, 0, 0},
    {L"param_cmd_pose_id", K3DSceneComposer::typeString, 0x4005, L"ポーズ名", nullptr, 0, 0, 0},
    {L"cmd_reset_matrix", K3DSceneComposer::typeBool, 0x4101, L"ボーン行列リセット", nullptr, 0, 0, 0},
    {L"cmd_reverse_bone", K3DSceneComposer::typeBool, 0x4111, L"ボーン左右反転", nullptr, 0, 0, 0},
    {L"cmd_apply_ref_phys_params", K3DSceneComposer::typeBool, 0x4111, L"参照物理演算マテリアルをボーンに反映", nullptr,
     0, 0, 0},
    {L"cmd_copy_phys_params", K3DSceneComposer::typeBool, 0x4111, L"子ボーンへ物理演算パラメータを複製", nullptr, 0, 0,
     0},
    {L"cmd_register_pose", K3DSceneComposer::typeBool, 0x4101, L"ポーズ登録", nullptr, 0, 0, 0},
    {L"cmd_restore_pose", K3DSceneComposer::typeBool, 0x4101, L"ポーズ展開", nullptr, 0, 0, 0},
};

// Indexes 30 to 60 make 60 − 30 + 1 = 31 rows; a row added without a matching index stops the
// build.
static_assert(sizeof(kBoneParameters) / sizeof(kBoneParameters[0]) == 31, "indexes 30 to 60");

const K3DCompositionTypeRecord kBoneRecords[] = {
    {L"bone_space", &K3DBoneSerializer::m_RuntimeClass},
};

// Publishes the type record from the constructor of a global object, during static initialisation.
struct PublishBoneRecords
{
    PublishBoneRecords()
    {
        K3DCompositionManager::AddBuiltinTypeRecords(K3DCompositionManager::kindItem, kBoneRecords,
                                                     (uint32_t)(sizeof(kBoneRecords) / sizeof(kBoneRecords[0])));
    }
} g_publishBoneRecords;

// Callers dereference the result or pass it to wcscmp and Format, so a null text is turned into an
// empty one here.
const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

const wchar_t *TextOrNothing(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"";
}

// Copies field by field through RealOf, whose parameter is not const; the cast is harmless because
// src is only read. The second flag word has no parameter index, so this function carries it where
// SetPhysicsValues cannot.
void CopyRecord(K3DBonePhysMaterial &dst, const K3DBonePhysMaterial &src)
{
    for (int i = 0; i < 10; ++i)
        K3DBonePhysMaterialSerializer::RealOf(dst, i) =
            K3DBonePhysMaterialSerializer::RealOf(const_cast<K3DBonePhysMaterial &>(src), i);
    dst.ex_flags1 = src.ex_flags1;
    dst.ex_flags2 = src.ex_flags2;
}

} // namespace

// The ten numbers follow RealOf's order. In the first row 0.99 and 1.01 are min_stretch and
// max_stretch, 120 is limited_angle, 0 is collision_radius and 0.001 is frictional_resistance. The
// bracketed name is compared as a whole, so changing one cuts off the bones that refer to it.
const K3DBoneSerializer::Preset K3DBoneSerializer::s_presets[presetCount] = {
    {L"[@preset:板金]", {0.9999, 0.9, 0.9, 0.99, 1.01, 0.9, 0.5, 120, 0, 0.001}},
    {L"[@preset:プラスチック板]", {0.99, 0.9, 0.9, 0.9, 1.1, 0.7, 0.5, 120, 0, 0.001}},
    {L"[@preset:ゴム膜（硬質）]", {0.99, 0.9, 0.9, 0.9, 1.1, 0.5, 0.5, 120, 0, 0.001}},
    {L"[@preset:ゴム膜（軟質）]", {0.99, 0.9, 0.9, 0.7, 1.5, 0.3, 0.5, 120, 0, 0.001}},
    {L"[@preset:布（厚手）]", {0.997, 0.7, 0.7, 0.95, 1.05, 0.13, 0.5, 120, 0, 0.001}},
    {L"[@preset:布（薄手）]", {0.999, 0.7, 0.7, 0.95, 1.05, 0.1, 0.5, 120, 0, 0.001}},
    {L"[@preset:フィルム]", {0.9999, 0.8, 0.8, 0.99, 1.01, 0.03, 0.5, 120, 0, 0.001}},
};

// Chains the 31 rows to the space serializer's table, whose parameters come first.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DBoneSerializer::s_boneTable = {
    &SpaceSerializer::s_spaceTable, (uint32_t)(sizeof(kBoneParameters) / sizeof(kBoneParameters[0])), kBoneParameters};

K3DCompositionEditHost::~K3DCompositionEditHost() {}

// A new bone follows the timeline: physics is off and the pose weight is 1, so ApplyTransform
// takes m_matRotation. The IK angle and weight start at the top of their ranges, 180 and 1, which
// means no extra restriction.
K3DBoneSerializer::K3DBoneSerializer()
    : SpaceSerializer(L"bone_space", &s_boneTable), m_boneHandle(0, 0, 1), m_bendDir(1, 0, 0), m_orgMatrix(1, 1, 1, 1),
      m_enableBendDir(0), m_useParentAxis(0), m_ikTerminate(0), m_enablePhysics(0), m_disableBoneCollision(0),
      m_bendMaxAngle(180.0), m_bendWeight(1.0), m_poseWeight(1.0), m_physicsRotation(1, 0, 0, 0), m_physicsReady(0),
      m_contactCount(0), m_contactNormal(0, 0, 1)
{}

K3DBoneSerializer::~K3DBoneSerializer()
{
    m_physMaterial.ReleaseReference();
}

NSLObject *K3DBoneSerializer::CreateObject()
{
    return static_cast<KGLObject *>(new K3DBoneSerializer);
}

// Null does not mean that the bone has no material name: a preset name fills m_physics but leaves
// no item to point to.
K3DBonePhysMaterialSerializer *K3DBoneSerializer::GetPhysMaterial() const
{
    return m_physMaterial.Get();
}

const wchar_t *K3DBoneSerializer::GetPhysMaterialName()
{
    return TextOf(m_physMaterialName);
}

// Parameters ---------------------------------------------------------------------

void K3DBoneSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramBoneHandle)
        v = m_boneHandle;
    else if (nIndex == paramBendDir)
        v = m_bendDir;
    else
        SpaceSerializer::GetParameterVector(v, nIndex);
}

// Both vectors are stored as given, without being scaled to unit length.
void K3DBoneSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramBoneHandle)
        m_boneHandle = v;
    else if (nIndex == paramBendDir)
        m_bendDir = v;
    else
        SpaceSerializer::SetParameterVector(nIndex, v);
}

double K3DBoneSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramBendMaxAngle:
        return m_bendMaxAngle;
    case paramBendWeight:
        return m_bendWeight;
    case paramPoseWeight:
        return m_poseWeight;
    default:
        // The offset from paramAttenuation is the order RealOf expects. Indexes below
        // paramBoneHandle belong to the base; whatever is left is not a real and reads 0.
        if (nIndex >= paramAttenuation && nIndex <= paramFrictionalResistance)
            return K3DBonePhysMaterialSerializer::RealOf(m_physics, nIndex - paramAttenuation);
        if (nIndex < paramBoneHandle)
            return SpaceSerializer::GetParameterReal(nIndex);
        return 0.0;
    }
}

void K3DBoneSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramBendMaxAngle:
        m_bendMaxAngle = r;
        return;
    case paramBendWeight:
        m_bendWeight = r;
        return;
    case paramPoseWeight:
        m_poseWeight = r;
        return;
    default:
        // An edit goes to two places, the bone's own record and the shared item. Other bones
        // naming the same item keep their copies until their reference is resolved again or the
        // apply command reaches them.
        if (nIndex >= paramAttenuation && nIndex <= paramFrictionalResistance)
        {
            K3DBonePhysMaterialSerializer::RealOf(m_physics, nIndex - paramAttenuation) = r;
            // The shared item takes the value too while it lives.
            if (K3DBonePhysMaterialSerializer *pMaterial = m_physMaterial.Get())
                K3DBonePhysMaterialSerializer::RealOf(pMaterial->GetPhysics(), nIndex - paramAttenuation) = r;
            return;
        }
        if (nIndex < paramBoneHandle)
            SpaceSerializer::SetParameterReal(nIndex, r);
    }
}

int32_t K3DBoneSerializer::GetParameterInteger(int nIndex)
{
    // Bit 16, which StoredMask adds, is hidden from the reader: a stored 0x10005 reads as 5.
    if (nIndex == paramExFlags1)
        return (int32_t)(m_physics.ex_flags1 & 0xFFFFu);
    if (nIndex < paramBoneHandle)
        return SpaceSerializer::GetParameterInteger(nIndex);
    return 0;
}

void K3DBoneSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramExFlags1)
    {
        // The word is encoded once and the encoded form is copied to the shared item, so the two
        // records hold the same bits.
        m_physics.ex_flags1 = K3DBonePhysMaterialSerializer::StoredMask(n);
        if (K3DBonePhysMaterialSerializer *pMaterial = m_physMaterial.Get())
            pMaterial->GetPhysics().ex_flags1 = m_physics.ex_flags1;
        return;
    }
    if (nIndex < paramBoneHandle)
        SpaceSerializer::SetParameterInteger(nIndex, n);
}

bool K3DBoneSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramEnableBendDir:
        return m_enableBendDir != 0;
    case paramUseParentAxis:
        return m_useParentAxis != 0;
    case paramIkTerminate:
        return m_ikTerminate != 0;
    case paramEnablePhysics:
        return m_enablePhysics != 0;
    case paramDisableBoneCollision:
        return m_disableBoneCollision != 0;
    default:
        // Commands start at paramResetMatrix and have no state, so they read false and are not
        // passed to the base.
        if (nIndex >= paramResetMatrix)
            return false;
        return SpaceSerializer::GetParameterBool(nIndex);
    }
}

void K3DBoneSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    case paramEnableBendDir:
        m_enableBendDir = f ? 1 : 0;
        return;
    case paramUseParentAxis:
        m_useParentAxis = f ? 1 : 0;
        return;
    case paramIkTerminate:
        m_ikTerminate = f ? 1 : 0;
        return;
    case paramDisableBoneCollision:
        m_disableBoneCollision = f ? 1 : 0;
        return;
    case paramEnablePhysics:
        // The test looks at the old value, so it has to come before the assignment. Switching from
        // off to on clears the ready flag and discards earlier simulation state, while writing
        // true to a bone that is already on leaves the running simulation alone.
        if (m_enablePhysics == 0)
            m_physicsReady = 0;
        m_enablePhysics = f ? 1 : 0;
        return;
    // From here on the write itself starts the command; nothing is stored and f is not consulted.
    case paramResetMatrix:
        ResetMatrices();
        return;
    case paramReverseBone:
        MirrorBones();
        return;
    case paramApplyPhysMaterial:
        ApplyPhysMaterials();
        return;
    case paramCopyPhysParams:
        CopyPhysicsToChildren();
        return;
    case paramRegisterPose:
        RegisterPose();
        return;
    case paramRestorePose:
        RestorePose();
        return;
    default:
        SpaceSerializer::SetParameterBool(nIndex, f);
    }
}

const wchar_t *K3DBoneSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramPhysMaterialRef:
        return TextOf(m_physMaterialName);
    case paramPoseLibrary:
        return TextOf(m_poseLibraryName);
    case paramPoseName:
        return TextOf(m_poseName);
    default:
        return SpaceSerializer::GetParameterString(nIndex);
    }
}

void K3DBoneSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    switch (nIndex)
    {
    case paramPhysMaterialRef:
        // Setting the name resolves it, which overwrites m_physics with the values of the material
        // or preset. Skipping an unchanged name keeps values that were adjusted by hand after a
        // preset was chosen.
        if (wcscmp(pwsz, TextOf(m_physMaterialName)) != 0)
            SetPhysMaterialName(pwsz);
        return;
    // The library name is only stored here; RegisterPose looks it up when it runs.
    case paramPoseLibrary:
        m_poseLibraryName.SetString(pwsz);
        return;
    case paramPoseName:
        m_poseName.SetString(pwsz);
        return;
    default:
        // The base gets the caller's pointer, not the substituted empty text, so it still sees a
        // null as null.
        SpaceSerializer::SetParameterString(nIndex, pwszText);
    }
}

uint32_t K3DBoneSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex != paramOrgMatrix)
        return SpaceSerializer::GetParameterData(pBuffer, nSize, nIndex);
    // A null buffer asks for the size. With a buffer the size must match exactly, otherwise
    // nothing is copied and 0 is returned.
    if (pBuffer == nullptr)
        return (uint32_t)sizeof(m_orgMatrix);
    if (nSize != sizeof(m_orgMatrix))
        return 0;
    memcpy(pBuffer, &m_orgMatrix, sizeof(m_orgMatrix));
    return nSize;
}

uint32_t K3DBoneSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex != paramOrgMatrix)
        return SpaceSerializer::SetParameterData(nIndex, pData, nSize);
    // Follows the same protocol as the read: null data asks for the size, and a wrong size leaves
    // the matrix as it was and returns 0.
    if (pData == nullptr)
        return (uint32_t)sizeof(m_orgMatrix);
    if (nSize != sizeof(m_orgMatrix))
        return 0;
    memcpy(&m_orgMatrix, pData, sizeof(m_orgMatrix));
    return nSize;
}

bool K3DBoneSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramPoseLibrary || nIndex == paramPoseName)
    {
        K3DSceneComposer *pComposer = GetComposer();
        if (pComposer == nullptr)
            return SpaceSerializer::GetParameterOptions(nIndex, options);
        K3DSceneComposer::ResourceAssets &assets = pComposer->GetAssets();
        // The pose names come from the library GetPoseLibrary returns, which is also where
        // RestorePose looks, and not from the library named in m_poseLibraryName.
        if (nIndex == paramPoseName)
        {
            K3DModelPoseLibrary &library = assets.GetPoseLibrary();
            for (uint32_t i = 0; i < library.GetPoseCount(); ++i)
                options.Add(new KSystem::KString(TextOrNothing(library.GetPoseNameAt((int)i))));
            return true;
        }
        for (uint32_t i = 0; i < assets.GetRecordCount(); ++i)
        {
            // Only records of the pose library kind are offered, by their asset id, which is the
            // text RegisterPose later passes to FindRecord.
            K3DSceneComposer::ResourceContainer *pRecord = assets.GetRecordAt(i);
            if (pRecord != nullptr && pRecord->IsKindWord(L"pose_lib"))
                options.Add(new KSystem::KString(TextOrNothing(assets.FindIdOfRecord(pRecord))));
        }
        return true;
    }
    if (nIndex != paramPhysMaterialRef)
        return SpaceSerializer::GetParameterOptions(nIndex, options);
    // The empty first entry lets the user choose no material; ResolvePhysMaterial then drops the
    // reference and keeps the current values.
    options.Add(new KSystem::KString(L""));
    for (const Preset &preset : s_presets)
        options.Add(new KSystem::KString(preset.pwszName));
    // Items of the material type follow the presets. Without a composition the list still holds
    // the empty entry and the presets.
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
        pComposition->EnumerateItemNames(options, &K3DBonePhysMaterialSerializer::m_RuntimeClass, nullptr);
    return true;
}

bool K3DBoneSerializer::IsParameterEnabled(int nIndex)
{
    // Switches off the inherited parameters from the zoom up to the bone's own first one. The
    // commands still write the zoom, through SetVectorOf.
    if (nIndex >= paramZoom && nIndex < paramBoneHandle)
        return false;
    // The physics values can be edited only while physics is on; the material reference stays open
    // either way.
    if (nIndex >= paramAttenuation && nIndex <= paramExFlags1)
        return m_enablePhysics != 0;
    return true;
}

const wchar_t *K3DBoneSerializer::GetParameterGroupName(int nGroup)
{
    switch (nGroup)
    {
    case 0:
        return L"基本設定";
    case 1:
        return L"レイヤード描画";
    case 2:
        return L"ボーン";
    case 3:
        return L"物理演算";
    case 4:
        return L"編集コマンドパラメータ";
    default:
        return nullptr;
    }
}

// Passes -------------------------------------------------------------------------

int K3DBoneSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    // The base attaches first and its result is what the caller gets. Resolving afterwards rereads
    // the named material, so a pass with bit 0x2 replaces the bone's physics values whenever the
    // name is found.
    const int nResult = SpaceSerializer::AttachControllers(pComposition, nMask);
    if ((nMask & 0x2) != 0)
        ResolvePhysMaterial();
    return nResult;
}

void K3DBoneSerializer::LateUpdateControllers(double frame, int nMode)
{
    // Mode 3 clears the ready flag before the base runs, so the simulation state is not carried on
    // past this point.
    if (nMode == 3)
        m_physicsReady = 0;
    SpaceSerializer::LateUpdateControllers(frame, nMode);
}

void K3DBoneSerializer::ApplyTransform()
{
    if (m_pSpace == nullptr)
        return;
    // The weight switches between the timeline's rotation and the physics.
    K3DMatrix m = m_matRotation;
    // This is a switch and not a blend: with a weight of 0.5 the matrix is taken entirely from
    // m_physicsRotation.
    if (m_poseWeight < 0.99999)
        m_physicsRotation.ToMatrix(m);
    // The zoom is applied to the local copy, so m_matRotation stays free of scale for the next
    // call and for StorePoseJoints.
    m.MagnifyByVector(m_vZoom);
    m_pSpace->SetLocalMatrix(m);
}

void K3DBoneSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // A step needs physics switched on, time that has really passed, and a pose weight that leaves
    // room for physics. With 0 ms elapsed the bone keeps its last physics rotation.
    if (m_enablePhysics != 0 && msElapsed != 0 && m_poseWeight < 0.9999)
    {
        K3DMatrix matBase;
        K3DVector vBase;
        // The qualified name binds to the K3DSceneSpace version, even where a derived class
        // overrides the method.
        K3DSceneSpace::GetBaseTransform(matBase, vBase);
        // Milliseconds become seconds: 16 ms gives a step of 0.016.
        StepPhysics(matBase, vBase, pScene, msElapsed * 0.001);
    }
    // The base update runs whether or not a step was made, and always after it.
    SpaceSerializer::Update(pScene, msElapsed);
}

// The physics material -----------------------------------------------------------

void K3DBoneSerializer::SetPhysMaterialName(const wchar_t *pwszName)
{
    m_physMaterialName.SetString(pwszName != nullptr ? pwszName : L"");
    ResolvePhysMaterial();
}

void K3DBoneSerializer::ResolvePhysMaterial()
{
    // The old reference goes first, so an empty or unknown name cannot leave the bone tied to its
    // previous material. In both of those cases m_physics keeps its values.
    m_physMaterial.ReleaseReference();
    const wchar_t *pwszName = TextOf(m_physMaterialName);
    if (*pwszName == 0)
        return;
    // An item of another type under this name casts to null, and the search goes on to the
    // presets.
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
        m_physMaterial = KSystem::TypedCast<K3DBonePhysMaterialSerializer>(pComposition->FindItemInScope(pwszName));
    // A material item wins over a preset of the same name, since the presets are compared only
    // when no item was found.
    if (K3DBonePhysMaterialSerializer *pMaterial = m_physMaterial.Get())
    {
        CopyRecord(m_physics, pMaterial->GetPhysics());
        return;
    }
    for (const Preset &preset : s_presets)
    {
        if (wcscmp(preset.pwszName, pwszName) != 0)
            continue;
        for (int i = 0; i < 10; ++i)
            K3DBonePhysMaterialSerializer::RealOf(m_physics, i) = preset.values[i];
        // A preset carries only the ten reals, so both flag words are cleared; otherwise the
        // collision mask of an earlier material would stay in force.
        m_physics.ex_flags1 = 0;
        m_physics.ex_flags2 = 0;
        return;
    }
}

// Commands -------------------------------------------------------------------------

K3DCompositionEditHost *K3DBoneSerializer::GetEditHost()
{
    // Null when there is no host or the host is not an edit host, so each command has to allow for
    // that.
    return KSystem::TypedCast<K3DCompositionEditHost>(GetCompositionHost());
}

void K3DBoneSerializer::SetMatrixOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, const K3DMatrix &m)
{
    // With a host the change goes through its value editor and can be undone; without one the
    // parameter is written directly. The three setters below choose in the same way.
    if (pHost != nullptr)
        pHost->GetValueEditor()->SetMatrixValue((uint32_t)(uintptr_t)p, (uint32_t)nIndex, 0, m, 0, 0);
    else
        p->SetParameterMatrix(nIndex, m);
}

void K3DBoneSerializer::SetVectorOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, const K3DVector &v)
{
    if (pHost != nullptr)
        pHost->GetValueEditor()->SetVectorValue((uint32_t)(uintptr_t)p, (uint32_t)nIndex, 0, v, 0, 0);
    else
        p->SetParameterVector(nIndex, v);
}

void K3DBoneSerializer::SetRealOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, double r)
{
    if (pHost != nullptr)
        pHost->GetValueEditor()->SetRealValue((uint32_t)(uintptr_t)p, (uint32_t)nIndex, 0, r, 0, 0);
    else
        p->SetParameterReal(nIndex, r);
}

void K3DBoneSerializer::SetIntegerOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, int32_t n)
{
    if (pHost != nullptr)
        pHost->GetValueEditor()->SetIntegerValue((uint32_t)(uintptr_t)p, (uint32_t)nIndex, 0, n, 0, 0);
    else
        p->SetParameterInteger(nIndex, n);
}

// Visits direct children only. A child space that is not a bone is passed over together with
// everything below it, so bones under such a space are out of reach of every tree command.
template <class Visit> void K3DBoneSerializer::ForEachBoneChild(Visit visit)
{
    if (m_pSpace == nullptr)
        return;
    for (uint32_t i = 0; i < m_pSpace->GetSpaceCount(); ++i)
        if (K3DBoneSerializer *pChild = KSystem::TypedCast<K3DBoneSerializer>(m_pSpace->GetSpaceAt(i)))
            visit(pChild);
}

// Opens one named edit for all the changes of a command. The result may be null, which the setters
// take as the sign to write directly.
K3DCompositionEditHost *K3DBoneSerializer::OpenEdit(const wchar_t *pwszName)
{
    K3DCompositionEditHost *pHost = GetEditHost();
    if (pHost != nullptr)
        pHost->BeginEdit(pwszName);
    return pHost;
}

// Visits the bone itself before its children. The visitor is passed by value at each level, so one
// that gathers results must hold them through a pointer or reference.
template <class Visit> void K3DBoneSerializer::ForEachBoneInTree(Visit visit)
{
    visit(this);
    ForEachBoneChild([&visit](K3DBoneSerializer *pChild) { pChild->ForEachBoneInTree(visit); });
}

void K3DBoneSerializer::SetPhysicsValues(K3DCompositionEditHost *pHost, K3DBoneSerializer *pBone,
                                         K3DBonePhysMaterial &record)
{
    for (int i = 0; i < 10; ++i)
        SetRealOf(pHost, pBone, paramAttenuation + i, K3DBonePhysMaterialSerializer::RealOf(record, i));
    // The whole word, bit 16 included, is passed on; StoredMask gives the same word back, so
    // 0x10005 arrives unchanged.
    SetIntegerOf(pHost, pBone, paramExFlags1, (int32_t)record.ex_flags1);
}

// Sets rotation and zoom of the whole tree to identity. Positions, bone handles and bend
// directions are not touched.
void K3DBoneSerializer::ResetMatrices()
{
    K3DCompositionEditHost *pHost = OpenEdit(L"ボーン行列リセット");
    ForEachBoneInTree([pHost](K3DBoneSerializer *pBone) {
        SetMatrixOf(pHost, pBone, Common::paramRotation, K3DMatrix(1, 1, 1));
        SetVectorOf(pHost, pBone, Common::paramZoom, K3DVector(1, 1, 1));
    });
}

void K3DBoneSerializer::MirrorBones()
{
    // The edit is opened once here and handed down, so the mirroring of the whole tree forms one
    // edit.
    MirrorTree(OpenEdit(L"ボーン左右反転"));
}

namespace {

// X⁻¹ · R · X and X · v with X = diag(−1, 1, 1).
K3DMatrix MirrorMatrix(const K3DMatrix &r)
{
    // An element with exactly one index 0 changes sign, while m00 changes twice and stays. The
    // determinant is kept, so a rotation remains a rotation: 30 degrees about z becomes −30, and a
    // turn about x is unchanged.
    return K3DMatrix(r.m00, -r.m01, -r.m02, -r.m10, r.m11, r.m12, -r.m20, r.m21, r.m22);
}

K3DVector MirrorVector(const K3DVector &v)
{
    return K3DVector(-v.x, v.y, v.z);
}

// A free function, so the class setters come in as pointers. It serves the bone itself and the
// items placed in it alike.
void MirrorPlacement(K3DCompositionEditHost *pHost, K3DSceneComposer::ItemSerializer *p,
                     void (*pfnSetMatrix)(K3DCompositionEditHost *, K3DSceneComposer::ItemSerializer *, int,
                                          const K3DMatrix &),
                     void (*pfnSetVector)(K3DCompositionEditHost *, K3DSceneComposer::ItemSerializer *, int,
                                          const K3DVector &))
{
    K3DMatrix r;
    K3DVector v;
    // Both values are read before either is written, so the mirror is built from the old
    // placement.
    p->GetParameterMatrix(r, Common::paramRotation);
    p->GetParameterVector(v, Common::paramPosition);
    pfnSetMatrix(pHost, p, Common::paramRotation, MirrorMatrix(r));
    pfnSetVector(pHost, p, Common::paramPosition, MirrorVector(v));
}

} // namespace

// Every level is mirrored in its own frame, which is enough for the whole chain: with X·X = 1,
// (X·A·X)·(X·B·X) = X·(A·B)·X. Leaving out one level would break this for everything below it.
void K3DBoneSerializer::MirrorTree(K3DCompositionEditHost *pHost)
{
    MirrorPlacement(pHost, this, &SetMatrixOf, &SetVectorOf);
    SetVectorOf(pHost, this, paramBoneHandle, MirrorVector(m_boneHandle));
    SetVectorOf(pHost, this, paramBendDir, MirrorVector(m_bendDir));
    ForEachBoneChild([pHost](K3DBoneSerializer *pChild) { pChild->MirrorTree(pHost); });
    if (m_pSpace == nullptr)
        return;
    for (uint32_t i = 0; i < m_pSpace->GetItemCount(); ++i)
    {
        ItemSerializer *pItem = SerializerOfItem(m_pSpace->GetItemAt(i));
        // Items without the common placement parameters have nothing to mirror here and are
        // skipped.
        if (pItem == nullptr || KSystem::TypedCast<Common>(pItem) == nullptr)
            continue;
        MirrorPlacement(pHost, pItem, &SetMatrixOf, &SetVectorOf);
        // A mirrored placement is still a rotation and a shift and cannot reflect the shape
        // itself, so the points of a mesh are mirrored separately.
        if (K3DMeshEditorSerializer *pMesh = KSystem::TypedCast<K3DMeshEditorSerializer>(pItem))
            MirrorMesh(*pMesh);
    }
}

void K3DBoneSerializer::MirrorMesh(K3DMeshEditorSerializer &mesh)
{
    K3DMeshEditorObject &object = mesh.GetEditorObject();
    // Gathers every patch of the mesh; the set selects the points for the transform and is walked
    // again to reverse the lines.
    KSystem::KArraySet<K3DMeshEditor::Patch *> patches;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
        patches.Insert(object.GetPatchAt(i));
    K3DSelectPointSet points;
    object.SelectionFromPatches(points, patches);
    // The transform works on the current selection, so the selection must be set and updated
    // before it. The selection made here replaces the earlier one, which is not restored.
    object.SetSelectPoints(points);
    object.UpdateSelectionFromPoints();
    object.TransformSelectedPoints(K3DFloatMatrix(-1, 1, 1), K3DFloatVector(0, 0, 0), &mesh);
    // The mirror turns the faces inside out: reversing the lines turns them
    // back.
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
    {
        K3DMeshEditor::Patch *pPatch = *patches.GetAt(i);
        const uint32_t n = pPatch->GetLineCount();
        for (uint32_t j = 0; n > 1 && j < n - 1 - j; ++j)
            mesh.SwapLine(pPatch, j, n - 1 - j);
    }
}

void K3DBoneSerializer::ApplyPhysMaterials()
{
    K3DCompositionEditHost *pHost = OpenEdit(L"ボーン物理演算パラメータ反映");
    ForEachBoneInTree([pHost](K3DBoneSerializer *pBone) {
        K3DBonePhysMaterialSerializer *pMaterial = pBone->m_physMaterial.Get();
        // Bones without a material item, including those using a preset, keep their values.
        if (pMaterial == nullptr)
            return;
        // The direct route copies the whole record, both flag words included. It also avoids
        // SetParameterReal, which would write each value back into the shared item it was just
        // read from.
        if (pHost == nullptr)
            CopyRecord(pBone->m_physics, pMaterial->GetPhysics());
        else
            SetPhysicsValues(pHost, pBone, pMaterial->GetPhysics());
    });
}

void K3DBoneSerializer::CopyPhysicsToChildren()
{
    K3DCompositionEditHost *pHost = OpenEdit(L"子ボーンへ物理マテリアル複製");
    // Starts with the direct children, but CopyPhysicsInto calls itself for theirs, so the
    // settings reach every bone below.
    ForEachBoneChild([this, pHost](K3DBoneSerializer *pChild) { CopyPhysicsInto(pHost, pChild); });
}

void K3DBoneSerializer::CopyPhysicsInto(K3DCompositionEditHost *pHost, K3DBoneSerializer *pChild)
{
    if (pHost == nullptr)
    {
        CopyRecord(pChild->m_physics, m_physics);
        // Resolving the name comes after the copy and may replace it: when a material or preset is
        // found, its values win, and when the name is empty or unknown, the copied record stays.
        pChild->SetPhysMaterialName(TextOf(m_physMaterialName));
    }
    else
    {
        // The values first, the name last: undone in the other order, the
        // old name comes back before the old values.
        SetPhysicsValues(pHost, pChild, m_physics);
        pHost->GetValueEditor()->SetTextValue((uint32_t)(uintptr_t)(ItemSerializer *)pChild,
                                              (uint32_t)paramPhysMaterialRef, 0, TextOf(m_physMaterialName), 0, 0);
    }
    // Each level copies from its own parent and not from the bone where the command began.
    pChild->ForEachBoneChild(
        [pChild, pHost](K3DBoneSerializer *pGrandChild) { pChild->CopyPhysicsInto(pHost, pGrandChild); });
}

// Poses ----------------------------------------------------------------------------

void K3DBoneSerializer::RegisterPose()
{
    K3DCompositionEditHost *pHost = GetEditHost();
    K3DSceneComposer *pComposer = GetComposer();
    // The messages and the asset notifications need the host, so unlike the matrix and physics
    // commands this one does nothing without it.
    if (pHost == nullptr || pComposer == nullptr)
        return;
    K3DSceneComposer::ResourceAssets &assets = pComposer->GetAssets();
    const wchar_t *pwszLibrary = TextOf(m_poseLibraryName);
    K3DSceneComposer::ResourceContainer *pRecord = assets.FindRecord(pwszLibrary);
    // Stays null when the record is missing or holds some other kind of object; both cases end in
    // the same error message.
    K3DModelPoseLibrary *pLibrary =
        pRecord != nullptr ? KSystem::TypedCast<K3DModelPoseLibrary>(pRecord->GetHeldObject()) : nullptr;
    const wchar_t *pwszId = pRecord != nullptr ? assets.FindIdOfRecord(pRecord) : nullptr;
    KSystem::KString strMessage;
    // Names are arguments of the constant formats, never formats themselves.
    if (pLibrary == nullptr || pwszId == nullptr || *pwszId == 0)
    {
        strMessage.Format(L"保存先のポーズライブラリ「%s」がありません。", pwszLibrary);
        pHost->ShowMessage(strMessage.GetTerminatedText(), L"エラー", 0);
        return;
    }
    const wchar_t *pwszPose = TextOf(m_poseName);
    if (*pwszPose == 0)
    {
        pHost->ShowMessage(L"保存先のポーズ名が指定されていません", L"エラー", 0);
        return;
    }
    K3DModelPose *pPose = pLibrary->GetPose(pwszPose, true);
    if (pPose != nullptr)
    {
        // An existing pose is changed only after the user confirms; any answer other than 2 leaves
        // it alone.
        strMessage.Format(L"保存先のポーズ「%s」は既に存在しています。\n上書きしますか？", pwszPose);
        if (pHost->ShowMessage(strMessage.GetTerminatedText(), L"確認", 2) != 2)
            return;
    }
    else
    {
        pPose = new K3DModelPose;
        if (pPose == nullptr || pLibrary->SetPose(pwszPose, pPose) < 0)
            return;
    }
    // Joints are merged into the pose: an overwritten pose keeps the joints of bones that are not
    // in this tree or that StorePoseJoints passes over.
    StorePoseJoints(*pPose);
    // The id is copied first, so both notifications work on text of their own, whatever the first
    // one does to the asset records.
    KSystem::KString strId(pwszId);
    pHost->OnAssetChanged(strId.GetTerminatedText());
    pHost->OnAssetRefreshed(strId.GetTerminatedText());
}

void K3DBoneSerializer::StorePoseJoints(K3DModelPose &pose)
{
    const wchar_t *pwszName = GetId();
    // Joints are stored by bone name, so a bone without an id cannot have one. A bone with physics
    // on and a weight of practically 0 is also left out, as its timeline rotation has no effect on
    // the pose.
    if (pwszName != nullptr && *pwszName != 0 && (m_enablePhysics == 0 || m_poseWeight > 1e-5))
    {
        K3DPoseJoint *pJoint = pose.GetJoint(pwszName);
        if (pJoint == nullptr)
        {
            pJoint = new K3DPoseJoint;
            if (pJoint != nullptr)
            {
                // The handle is recorded only when the joint is created; overwriting a pose leaves
                // the handle of an existing joint as it was.
                pJoint->m_boneHandle = m_boneHandle;
                // The work goes on with the joint SetJoint returns, and a null result skips the
                // values below.
                pJoint = pose.SetJoint(pwszName, pJoint);
            }
        }
        if (pJoint != nullptr)
        {
            // Stores the timeline rotation, not the one physics may be showing at the moment.
            pJoint->m_rotation.FromMatrix(m_matRotation);
            pJoint->m_zoom = m_vZoom;
            pJoint->m_physBlend = m_poseWeight;
        }
    }
    // The children are visited even when this bone was left out.
    ForEachBoneChild([&pose](K3DBoneSerializer *pChild) { pChild->StorePoseJoints(pose); });
}

void K3DBoneSerializer::RestorePose()
{
    K3DCompositionEditHost *pHost = GetEditHost();
    K3DSceneComposer *pComposer = GetComposer();
    if (pHost == nullptr || pComposer == nullptr)
        return;
    const wchar_t *pwszPose = TextOf(m_poseName);
    // Looks in the library GetPoseLibrary returns; m_poseLibraryName counts only when a pose is
    // registered.
    K3DModelPose *pPose = pComposer->GetAssets().GetPoseLibrary().GetPose(pwszPose);
    if (pPose == nullptr)
    {
        KSystem::KString strMessage;
        strMessage.Format(L"展開元のポーズ「%s」が見つかりません。", pwszPose);
        pHost->ShowMessage(strMessage.GetTerminatedText(), L"エラー", 0);
        return;
    }
    // The edit is opened only once the pose is known to exist, so a wrong name leaves no empty
    // edit behind.
    pHost->BeginEdit(L"ポーズ展開");
    ApplyPoseJoints(pHost, *pPose);
}

void K3DBoneSerializer::ApplyPoseJoints(K3DCompositionEditHost *pHost, K3DModelPose &pose)
{
    const wchar_t *pwszName = GetId();
    // A bone without an id, or without a joint in the pose, keeps its present state, but its
    // children are still visited.
    if (K3DPoseJoint *pJoint = pwszName != nullptr && *pwszName != 0 ? pose.GetJoint(pwszName) : nullptr)
    {
        K3DMatrix m;
        pJoint->m_rotation.ToMatrix(m);
        SetMatrixOf(pHost, this, Common::paramRotation, m);
        SetVectorOf(pHost, this, Common::paramZoom, pJoint->m_zoom);
        // The pose weight is restored with the rotation, so the pose also brings back how far
        // physics may take over. The handle stored in the joint is not written to the bone.
        SetRealOf(pHost, this, paramPoseWeight, pJoint->m_physBlend);
    }
    ForEachBoneChild([pHost, &pose](K3DBoneSerializer *pChild) { pChild->ApplyPoseJoints(pHost, pose); });
}

} // namespace KovaraGL
