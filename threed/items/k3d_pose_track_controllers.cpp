// The pose track and the bone IK track.
#include "threed/items/k3d_pose_track_controllers.h"

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/anim/k3d_pose_transform.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"
#include "threed/composer/k3d_composition.h"

#include <cmath>

// Two controllers that write into a model's bones: one blends in a further pose, the other
// restores joints and then runs an inverse-kinematics solve. Their pose parameter sits in the
// shared base as a value with a cached text, and both ApplyPose methods read that value. Bind
// picks the pose library and attaches the pose sequencer to the controller, and AttachComposition
// can parse the text again to resolve the poses anew. Both steps belong before ApplyPose, which
// uses the pose pointers as they stand.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DPoseControllerBase, KovaraGL::K3DDynamicModelSerializer::PoseConntoller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDynamicModelSerializer::PoseTrack, KovaraGL::K3DPoseControllerBase)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDynamicModelSerializer::IKBoneTrack, KovaraGL::K3DPoseControllerBase)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows stand in the order of the class's enum (pose 0, blend_weight 1). The accessors answer
// by those numbers, so a row and its constant have to move together.
const Desc kPoseTrackParameters[] = {
    {L"pose", K3DSceneComposer::typePose, 0x4, L"ポーズ", nullptr, 0, 0.0, 1.0},
    {L"blend_weight", K3DSceneComposer::typeReal, 0x40, L"ブレンド", nullptr, 0, 0.0, 1.0},
};

// Eleven rows in enum order, from bone_id 0 to ref_pose 10. The last number also goes to the base
// constructor as the pose index, so a row inserted above ref_pose without shifting the enum would
// make Bind look up the wrong sequencer.
const Desc kIKTrackParameters[] = {
    {L"bone_id", K3DSceneComposer::typeString, 0x4, L"ボーン", nullptr, 0, 0.0, 1.0},
    {L"position", K3DSceneComposer::typeVector, 0x2, L"位置", nullptr, 0, 0.0, 1.0},
    {L"rotation", K3DSceneComposer::typeRotation, 0x2, L"回転", nullptr, 0, 0.0, 1.0},
    {L"handle_tip", K3DSceneComposer::typeBool, 0, L"ボーン頂点に合わせる", L"IK位置をボーンハンドルの頂点に合わせる",
     0, 0.0, 1.0},
    {L"tip_offset", K3DSceneComposer::typeVector, 0x2, L"頂点オフセット",
     L"IK位置を合わせる座標のオフセット（ボーンローカル座標）", 0, 0.0, 1.0},
    {L"gimbal_weight", K3DSceneComposer::typeReal, 0x40, L"軸回転影響度", nullptr, 0, 0.0, 1.0},
    {L"ik_weight", K3DSceneComposer::typeReal, 0x40, L"IK適用度", nullptr, 0, 0.0, 1.0},
    {L"tip_bone_weight", K3DSceneComposer::typeReal, 0x40, L"先端ボーン回転適用度", nullptr, 0, 0.0, 1.0},
    {L"effect_joints", K3DSceneComposer::typeInteger, 0x1, L"影響ジョイント数", nullptr, 0, 0.0, 1.0},
    {L"bone_stability", K3DSceneComposer::typeReal, 0x40, L"ボーン復元力",
     L"フレーム毎の対象ボーンを基準ボーズへの復元率。\n0.0 の時には復元しない。", 0, 0.0, 1.0},
    {L"ref_pose", K3DSceneComposer::typePose, 0x4, L"基準ポーズ", L"ボーンを復元する際の基準ボーズ", 0, 0.0, 1.0},
};

void AddOption(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *pwszText)
{
    KSystem::KString *pText = new KSystem::KString;
    *pText = pwszText != nullptr ? pwszText : L"";
    options.Add(pText);
}

} // namespace

// The pose parameter ------------------------------------------------------------------------

const wchar_t *K3DPoseControllerPose::Text(K3DSceneComposer::ParameterProperty *pFormatter)
{
    // Formatting happens when there is a pose but no text, the state SetValue leaves behind. A
    // text given by SetText comes back as typed; without a formatter an empty text stays empty.
    if (m_strText.GetLength() == 0 && m_value.m_pPoseA != nullptr && pFormatter != nullptr)
        pFormatter->FormatPoseValue(m_strText, m_value);
    return ComposerText(m_strText);
}

void K3DPoseControllerPose::SetText(K3DSceneComposer::ParameterProperty *pParser, const wchar_t *pwszText)
{
    const wchar_t *pwszValue = pwszText != nullptr ? pwszText : L"";
    if (pParser != nullptr)
        pParser->ParsePoseValue(m_value, pwszValue);
    // The text is stored whether or not the parser could resolve it, so names that mean nothing
    // yet survive until AttachComposition parses them again.
    m_strText.SetString(pwszValue);
}

void K3DPoseControllerPose::SetValue(const K3DSceneComposer::PoseValue &value)
{
    m_value = value;
    // An empty text marks the cache as stale. Without this, Text would go on returning the words
    // of the previous value.
    m_strText.SetString(L"");
}

// The shared base ------------------------------------------------------------------------------

K3DPoseControllerBase::K3DPoseControllerBase(const wchar_t *pwszTypeWord, int nPoseIndex)
    : PoseConntoller(pwszTypeWord), m_nPoseIndex(nPoseIndex), m_pBoundLibrary(nullptr)
{}

K3DPoseControllerBase::~K3DPoseControllerBase() {}

K3DSceneComposer::ItemSerializer *K3DPoseControllerBase::GetOwnerItem() const
{
    return m_pOwner != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                     m_pOwner->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                               : nullptr;
}

K3DDynamicModelSerializer *K3DPoseControllerBase::GetOwnerModelItem() const
{
    return m_pOwner != nullptr ? static_cast<K3DDynamicModelSerializer *>(
                                     m_pOwner->DynamicCast(&K3DDynamicModelSerializer::m_RuntimeClass))
                               : nullptr;
}

K3DModelPoseLibrary *K3DPoseControllerBase::GetPoseLibrary()
{
    // Until Bind has found a library the base class answers. The pointer is borrowed from a model
    // or the composer's assets, so Bind has to run again before that source goes away.
    if (m_pBoundLibrary != nullptr)
        return m_pBoundLibrary;
    return Controller::GetPoseLibrary();
}

void K3DPoseControllerBase::Bind(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel)
{
    if (pModel != nullptr)
    {
        K3DModelBuffer *pBase = pModel->GetBaseModel();
        m_pBoundLibrary = pBase != nullptr ? &pBase->GetPoseLibrary() : &pModel->GetPoseLibrary();
    }
    else
    {
        K3DSceneComposer *pComposer = pSerializer != nullptr ? pSerializer->GetComposer() : nullptr;
        m_pBoundLibrary = pComposer != nullptr ? &pComposer->GetAssets().GetPoseLibrary() : nullptr;
    }
    // This comes after the library is chosen, so that a sequencer asking its owner through
    // GetPoseLibrary gets the new one.
    if (K3DSceneComposer::Sequencer *pSequencer = GetSequencer(m_nPoseIndex))
        if (K3DSceneComposer::PoseSequencer *pPoses = static_cast<K3DSceneComposer::PoseSequencer *>(
                pSequencer->DynamicCast(&K3DSceneComposer::PoseSequencer::m_RuntimeClass)))
            pPoses->AttachOwner(this);
}

uint32_t K3DPoseControllerBase::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                  uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    // A value set without text counts as well: Text first turns it into names through the owner,
    // and those names are then parsed back into poses.
    if ((nMask & 1) != 0 && m_pose.IsSet())
    {
        // A copy is needed because Text returns a pointer into the cached text, which SetText is
        // about to overwrite.
        KSystem::KString strText = m_pose.Text(m_pOwner);
        m_pose.SetText(PoseParser(), ComposerText(strText));
    }
    return nResult;
}

// The pose track ---------------------------------------------------------------------------------

K3DDynamicModelSerializer::PoseTrack::PoseTrack() : K3DPoseControllerBase(L"pose_track", paramPose), m_rBlendWeight(1.0)
{
    for (const Desc &desc : kPoseTrackParameters)
        AddParameter(desc);
}

K3DDynamicModelSerializer::PoseTrack::~PoseTrack() {}

NSLObject *K3DDynamicModelSerializer::PoseTrack::CreateObject()
{
    return new PoseTrack;
}

double K3DDynamicModelSerializer::PoseTrack::GetParameterReal(int nIndex)
{
    return nIndex == paramBlendWeight ? m_rBlendWeight : Controller::GetParameterReal(nIndex);
}

void K3DDynamicModelSerializer::PoseTrack::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramBlendWeight)
        m_rBlendWeight = r;
    else
        Controller::SetParameterReal(nIndex, r);
}

const wchar_t *K3DDynamicModelSerializer::PoseTrack::GetParameterString(int nIndex)
{
    return nIndex == paramPose ? m_pose.Text(m_pOwner) : Controller::GetParameterString(nIndex);
}

void K3DDynamicModelSerializer::PoseTrack::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramPose)
        m_pose.SetText(this, pwszText);
    else
        Controller::SetParameterString(nIndex, pwszText);
}

void K3DDynamicModelSerializer::PoseTrack::GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex)
{
    if (nIndex == paramPose)
        value = m_pose.m_value;
    else
        Controller::GetParameterPose(value, nIndex);
}

void K3DDynamicModelSerializer::PoseTrack::SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value)
{
    if (nIndex == paramPose)
        m_pose.SetValue(value);
    else
        Controller::SetParameterPose(nIndex, value);
}

bool K3DDynamicModelSerializer::PoseTrack::GetParameterOptions(int nIndex,
                                                               KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramPose)
        return false;
    // The qualified constant is the owner's index for its own pose; the unqualified paramPose
    // would be this track's 0.
    if (K3DDynamicModelSerializer *pOwner = GetOwnerModelItem())
        return pOwner->GetParameterOptions(K3DDynamicModelSerializer::paramPose, options);
    return false;
}

void K3DDynamicModelSerializer::PoseTrack::ApplyPose(K3DSceneComposer::ItemSerializer *, K3DModelBuffer *pModel)
{
    const K3DSceneComposer::PoseValue &value = m_pose.m_value;
    if (value.m_pPoseA == nullptr || pModel == nullptr)
        return;
    // The value's m_rWeightA and m_rWeightB are passed as sample times, not as strengths. With a
    // blend weight of 0.5 and a mix m_rBlend of 0.4, A goes in at 0.5 and then B at 0.4 × 0.5 =
    // 0.2, so lowering the blend weight fades both.
    value.m_pPoseA->ApplyPoseTo(m_rBlendWeight, value.m_rWeightA, pModel);
    if (value.m_pPoseB != nullptr)
        value.m_pPoseB->ApplyPoseTo(value.m_rBlend * m_rBlendWeight, value.m_rWeightB, pModel);
}

// The bone IK track ---------------------------------------------------------------------------------

K3DDynamicModelSerializer::IKBoneTrack::IKBoneTrack()
    : K3DPoseControllerBase(L"bone_ik", paramRefPose), m_bHandleTip(0), m_rGimbalWeight(0.25), m_rIKWeight(1.0),
      m_rTipBoneWeight(1.0), m_nEffectJoints(1), m_rBoneStability(0.5)
{
    // The reference pose starts unset and the stability at 0.5, so until a pose is chosen the
    // restoration in ApplyPose turns joints halfway back towards the identity rotation.
    for (const Desc &desc : kIKTrackParameters)
        AddParameter(desc);
}

K3DDynamicModelSerializer::IKBoneTrack::~IKBoneTrack() {}

NSLObject *K3DDynamicModelSerializer::IKBoneTrack::CreateObject()
{
    return new IKBoneTrack;
}

K3DSceneComposer::ParameterProperty *K3DDynamicModelSerializer::IKBoneTrack::PoseParser()
{
    return m_pOwner;
}

void K3DDynamicModelSerializer::IKBoneTrack::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    if (nIndex == paramRotation)
        m = m_matRotation;
    else
        m = K3DMatrix(1, 1, 1);
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_matRotation = m;
}

void K3DDynamicModelSerializer::IKBoneTrack::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramPosition ? m_vPosition : nIndex == paramTipOffset ? m_vTipOffset : K3DVector();
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramPosition)
        m_vPosition = v;
    else if (nIndex == paramTipOffset)
        m_vTipOffset = v;
}

double K3DDynamicModelSerializer::IKBoneTrack::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGimbalWeight:
        return m_rGimbalWeight;
    case paramIKWeight:
        return m_rIKWeight;
    case paramTipBoneWeight:
        return m_rTipBoneWeight;
    case paramBoneStability:
        return m_rBoneStability;
    default:
        return 0.0;
    }
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGimbalWeight:
        m_rGimbalWeight = r;
        break;
    case paramIKWeight:
        m_rIKWeight = r;
        break;
    case paramTipBoneWeight:
        m_rTipBoneWeight = r;
        break;
    case paramBoneStability:
        m_rBoneStability = r;
        break;
    default:
        break;
    }
}

int32_t K3DDynamicModelSerializer::IKBoneTrack::GetParameterInteger(int nIndex)
{
    return nIndex == paramEffectJoints ? m_nEffectJoints : 0;
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterInteger(int nIndex, int32_t n)
{
    // A negative count from a document asks for no joints above the bone.
    if (nIndex == paramEffectJoints)
        m_nEffectJoints = n < 0 ? 0 : n;
}

bool K3DDynamicModelSerializer::IKBoneTrack::GetParameterBool(int nIndex)
{
    return nIndex == paramHandleTip && m_bHandleTip != 0;
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramHandleTip)
        m_bHandleTip = f ? 1 : 0;
}

const wchar_t *K3DDynamicModelSerializer::IKBoneTrack::GetParameterString(int nIndex)
{
    if (nIndex == paramBoneId)
        return ComposerText(m_strBone);
    if (nIndex == paramRefPose)
        return m_pose.Text(m_pOwner);
    return nullptr;
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramBoneId)
        m_strBone.SetString(pwszText != nullptr ? pwszText : L"");
    else if (nIndex == paramRefPose)
        m_pose.SetText(m_pOwner, pwszText);
}

void K3DDynamicModelSerializer::IKBoneTrack::GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex)
{
    if (nIndex == paramRefPose)
        value = m_pose.m_value;
    else
        Controller::GetParameterPose(value, nIndex);
}

void K3DDynamicModelSerializer::IKBoneTrack::SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value)
{
    if (nIndex == paramRefPose)
        m_pose.SetValue(value);
    else
        Controller::SetParameterPose(nIndex, value);
}

bool K3DDynamicModelSerializer::IKBoneTrack::GetParameterOptions(int nIndex,
                                                                 KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramBoneId)
        return false;
    K3DDynamicModelSerializer *pOwner = GetOwnerModelItem();
    // Bone names are offered while the item's current model is its embedded one. With another
    // model in use the answer is false and the list is left alone.
    if (pOwner == nullptr || pOwner->GetModelBuffer() != &pOwner->GetEmbeddedModel())
        return false;
    K3DModelBuffer &model = pOwner->GetEmbeddedModel();
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
        AddOption(options, model.GetBoneName(i));
    return true;
}

K3DQuaternion K3DDynamicModelSerializer::IKBoneTrack::Blend(const K3DQuaternion &q1, const K3DQuaternion &q2, double t)
{
    double s = 1.0 - t;
    // Quaternions of opposite sign describe the same rotation, so on a negative dot product q1's
    // share is flipped to take the shorter way. With q1 = (1, 0, 0, 0), q2 = (-1, 0, 0, 0) and t =
    // 0.5, s becomes -0.5 and the sum is (-1, 0, 0, 0); unflipped it would be zero.
    if (q1.w * q2.w + q1.x * q2.x + q1.y * q2.y + q1.z * q2.z < 0)
        s = -s;
    K3DQuaternion r(s * q1.w + t * q2.w, s * q1.x + t * q2.x, s * q1.y + t * q2.y, s * q1.z + t * q2.z);
    const double rLength = r.Norm();
    // Unit inputs with t between 0 and 1 stay far above this limit after the flip. The test keeps
    // inputs near zero from being divided by almost nothing.
    if (rLength >= 1e-10)
        r = r * (1.0 / rLength);
    return r;
}

// The joint is matched by name, not by index: its entry in the model gives the name, and that name
// finds the joint in the pose. A joint without an entry or a name yields identity, which ApplyPose
// blends towards like any other reference.
K3DQuaternion K3DDynamicModelSerializer::IKBoneTrack::ReferenceRotation(K3DModelBuffer *pModel,
                                                                        K3DModelBoneSpace *pJoint)
{
    const K3DSceneComposer::PoseValue &value = m_pose.m_value;
    K3DQuaternion q(1, 0, 0, 0);
    if (value.m_pPoseA == nullptr)
        return q;
    const int nEntry = pModel->FindBoneEntry(pJoint);
    const wchar_t *pwszName = nEntry >= 0 ? pModel->GetBoneName((uint32_t)nEntry) : nullptr;
    if (pwszName == nullptr)
        return q;
    auto sample = [pwszName](K3DModelPose *pPose, double time, K3DQuaternion &qOut) {
        K3DPoseJoint *pEntry = pPose->GetJoint(pwszName);
        if (pEntry == nullptr)
        {
            // A joint the pose does not contain counts as unrotated. If A contains it and B does
            // not, the mix therefore turns it part of the way back to identity.
            qOut = K3DQuaternion(1, 0, 0, 0);
            return;
        }
        K3DPoseTransform transform;
        K3DVector vOffset;
        double rPhysics = 0;
        pPose->SampleJoint(transform, vOffset, rPhysics, *pEntry, time);
        qOut = transform.m_rotation;
    };
    sample(value.m_pPoseA, value.m_rWeightA, q);
    // A mix of 0.001 or less saves sampling B. Above that m_rBlend is B's share: at 0.25, A enters
    // with 0.75 and B with 0.25 before normalising.
    if (value.m_pPoseB != nullptr && value.m_rBlend > 0.001)
    {
        K3DQuaternion qB;
        sample(value.m_pPoseB, value.m_rWeightB, qB);
        q = Blend(q, qB, value.m_rBlend);
    }
    return q;
}

void K3DDynamicModelSerializer::IKBoneTrack::Solve(K3DModelBoneSpace *pBone, const K3DVector &vOffset, uint32_t nJoints)
{
    pBone->SolveIK(m_vPosition, m_matRotation, vOffset, nJoints, m_rIKWeight, m_rGimbalWeight, m_rTipBoneWeight);
}

void K3DDynamicModelSerializer::IKBoneTrack::ApplyPose(K3DSceneComposer::ItemSerializer *, K3DModelBuffer *pModel)
{
    // The negated comparison also stops a NaN weight. The return comes before the restoration, so
    // a track without IK weight leaves the joints alone, whatever bone_stability says.
    if (!(m_rIKWeight > 1e-7) || pModel == nullptr || m_strBone.GetLength() == 0)
        return;
    K3DModelBoneSpace *pBone = pModel->FindBone(ComposerText(m_strBone));
    if (pBone == nullptr)
        return;
    const uint32_t nJoints = GetJointCount();
    // Restoring has to come before the solve: done afterwards, it would pull the joints away from
    // the solution just found.
    if (m_rBoneStability > 0.001)
    {
        K3DModelBoneSpace *pJoint = pBone->GetParentBone();
        // The walk begins at the parent, so the bone itself is not restored, and the <= takes it
        // one joint past the count: with nJoints at 1 the parent and grandparent are eased back,
        // with 0 the parent alone. It stops early at a root.
        for (uint32_t i = 0; i <= nJoints && pJoint != nullptr; ++i, pJoint = pJoint->GetParentBone())
        {
            const K3DQuaternion qCurrent(pJoint->GetLocalMatrix());
            const K3DQuaternion q = Blend(qCurrent, ReferenceRotation(pModel, pJoint), m_rBoneStability);
            // The local matrix is rebuilt from the blended quaternion alone, so a scale held in it
            // would not survive.
            pJoint->SetLocalMatrix(K3DMatrix(q));
        }
    }
    // The sum is built in a copy, since adding the handle to m_vTipOffset itself would shift the
    // parameter further with every call.
    K3DVector vOffset = m_vTipOffset;
    if (m_bHandleTip)
        vOffset += pBone->GetHandle();
    Solve(pBone, vOffset, nJoints);
    // Set once both the restoration and the solve have changed the bones; the early returns above
    // leave the flag as it was.
    pModel->SetBonesModified(true);
}

} // namespace KovaraGL
