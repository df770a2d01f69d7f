// The two simple pose controllers of the dynamic model item:
// - K3DDynamicModelSerializer::PoseTrack ("pose_track") blends one more
//   pose value into the model, scaled by its blend weight;
// - K3DDynamicModelSerializer::IKBoneTrack ("bone_ik") eases the joints
//   above a bone back towards a reference pose, then pulls the bone towards
//   a target position and rotation with the bone's inverse-kinematics solve.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/math/k3d_quaternion.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBoneSpace;

// A pose parameter of a pose controller: the value, its cached text (empty
// until built) and the library its sequencer takes its poses from.
struct NSL_EXPORT K3DPoseControllerPose
{
    K3DSceneComposer::PoseValue m_value{nullptr, nullptr, 0, 0, 0};
    KSystem::KString m_strText;

    bool IsSet() { return m_value.m_pPoseA != nullptr || m_strText.GetLength() != 0; }
    // The text, built first through the formatter when empty.
    const wchar_t *Text(K3DSceneComposer::ParameterProperty *pFormatter);
    // Parses the text through the parser (none: the text is only kept).
    void SetText(K3DSceneComposer::ParameterProperty *pParser, const wchar_t *pwszText);
    void SetValue(const K3DSceneComposer::PoseValue &value);
};

// What both controllers share: the owner item, the bound pose library and
// the re-resolution of the pose parameter's names.
class NSL_EXPORT K3DPoseControllerBase : public K3DDynamicModelSerializer::PoseConntoller
{
    NSL_DECLARE_RUNTIME_CLASS(K3DPoseControllerBase)

public:
    K3DPoseControllerBase(const wchar_t *pwszTypeWord, int nPoseIndex);
    ~K3DPoseControllerBase() override;

    // The sequencer of the pose parameter takes the library of the asset the
    // model was copied from, else the model's own; with no model the
    // composer's (none without a composition).
    void Bind(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) override;
    // Flag 1 parses the pose parameter's text again.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    K3DModelPoseLibrary *GetPoseLibrary() override;

    K3DSceneComposer::ItemSerializer *GetOwnerItem() const;
    K3DDynamicModelSerializer *GetOwnerModelItem() const;
    const K3DSceneComposer::PoseValue &GetPoseValue() const { return m_pose.m_value; }

protected:
    // The parser of the pose text (the pose track's is its own, the IK
    // track's its owner's).
    virtual K3DSceneComposer::ParameterProperty *PoseParser() = 0;

    int m_nPoseIndex;
    K3DPoseControllerPose m_pose;
    K3DModelPoseLibrary *m_pBoundLibrary;
};

class NSL_EXPORT K3DDynamicModelSerializer::PoseTrack : public K3DPoseControllerBase
{
    NSL_DECLARE_DYNCREATE_CLASS(PoseTrack)

public:
    enum : int
    {
        paramPose = 0,
        paramBlendWeight = 1,
    };

    PoseTrack();
    ~PoseTrack() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex) override;
    void SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value) override;
    // Index 0: the pose names the owner offers for its own pose.
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // Pose A at time A by the blend weight, then pose B at time B by mix
    // times the blend weight.
    void ApplyPose(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) override;

protected:
    K3DSceneComposer::ParameterProperty *PoseParser() override { return this; }

    double m_rBlendWeight;
};

class NSL_EXPORT K3DDynamicModelSerializer::IKBoneTrack : public K3DPoseControllerBase
{
    NSL_DECLARE_DYNCREATE_CLASS(IKBoneTrack)

public:
    enum : int
    {
        paramBoneId = 0,
        paramPosition = 1,
        paramRotation = 2,
        paramHandleTip = 3,
        paramTipOffset = 4,
        paramGimbalWeight = 5,
        paramIKWeight = 6,
        paramTipBoneWeight = 7,
        paramEffectJoints = 8,
        paramBoneStability = 9,
        paramRefPose = 10,
    };

    IKBoneTrack();
    ~IKBoneTrack() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void GetParameterPose(K3DSceneComposer::PoseValue &value, int nIndex) override;
    void SetParameterPose(int nIndex, const K3DSceneComposer::PoseValue &value) override;
    // Index 0: the bone names of the owner's model, in model order.
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // Restores the joints above the bone towards the reference pose, then
    // solves.
    void ApplyPose(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) override;

    // The joint count the walk and the solve are asked for (never below 0).
    uint32_t GetJointCount() const { return m_nEffectJoints > 0 ? (uint32_t)m_nEffectJoints : 0; }

    // The normalised linear blend of two rotations.
    static K3DQuaternion Blend(const K3DQuaternion &q1, const K3DQuaternion &q2, double t);

protected:
    K3DSceneComposer::ParameterProperty *PoseParser() override;
    // The rotation the reference pose gives the joint (identity without).
    K3DQuaternion ReferenceRotation(K3DModelBuffer *pModel, K3DModelBoneSpace *pJoint);
    // The bone's inverse-kinematics solve (a seam for tests).
    virtual void Solve(K3DModelBoneSpace *pBone, const K3DVector &vOffset, uint32_t nJoints);

    KSystem::KString m_strBone;
    K3DVector m_vPosition;
    K3DMatrix m_matRotation{1, 1, 1};
    uint8_t m_bHandleTip;
    K3DVector m_vTipOffset;
    double m_rGimbalWeight;
    double m_rIKWeight;
    double m_rTipBoneWeight;
    int32_t m_nEffectJoints;
    double m_rBoneStability;
};

} // namespace KovaraGL
