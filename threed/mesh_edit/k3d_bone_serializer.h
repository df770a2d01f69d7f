// KovaraGL::K3DBoneSerializer, the "bone_space" composer space: one bone of
// a skeleton that a composition builds from nested bone spaces.  It carries
// the bone handle (origin to tip in the bone's frame), inverse-kinematics
// settings, a spring simulation that swings the bone under its parents'
// motion (k3d_bone_serializer_physics.cpp), a shared physics material item
// or a built-in preset, and editing commands over the bone tree.
//
// The parameters follow the space serializer's 30: the bone (30 to 41), the
// physics record (42 to 52) and the editing commands (53 to 60).  The
// physics material item is held by a smart reference: deleting the item
// clears it, so an edit never writes through a freed item.
//
// K3DCompositionEditHost is the face of a composition host that records
// edits: the commands open a named edit on it and set every value through
// its editor interface (words a = the serializer, b = the parameter index),
// so that the host can undo them; without such a host the values are set
// directly.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_editor_interface.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_bone_phys_material.h"

#include <cstdint>

namespace KovaraGL {

class K3DBonePhysMaterialSerializer;
class K3DMeshEditorSerializer;
class K3DModelPose;

class NSL_EXPORT K3DCompositionEditHost : public K3DSceneComposer::HostInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCompositionEditHost)

public:
    ~K3DCompositionEditHost() override;
    // Opens one undoable edit under the name.
    virtual void BeginEdit(const wchar_t *pwszName) = 0;
    // The typed setters of the edit (never null).
    virtual K3DCompositionEditorInterface *GetValueEditor() = 0;
    // A message box: button set 0 OK, 2 Yes/No; the answer 2 is Yes.
    virtual int ShowMessage(const wchar_t *pwszText, const wchar_t *pwszCaption, int nButtons) = 0;
    // The two notifications that an asset of the document changed.
    virtual void OnAssetChanged(const wchar_t *pwszId) = 0;
    virtual void OnAssetRefreshed(const wchar_t *pwszId) = 0;
};

class NSL_EXPORT K3DBoneSerializer : public K3DSceneComposer::SpaceSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBoneSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : int
    {
        paramBoneHandle = 30,
        paramEnableBendDir = 31,
        paramUseParentAxis = 32,
        paramIkTerminate = 33,
        paramBendDir = 34,
        paramBendMaxAngle = 35,
        paramBendWeight = 36,
        paramOrgMatrix = 37,
        paramEnablePhysics = 38,
        paramDisableBoneCollision = 39,
        paramPoseWeight = 40,
        paramPhysMaterialRef = 41,
        paramAttenuation = 42,
        paramFrictionalResistance = 51,
        paramExFlags1 = 52,
        paramPoseLibrary = 53,
        paramPoseName = 54,
        paramResetMatrix = 55,
        paramReverseBone = 56,
        paramApplyPhysMaterial = 57,
        paramCopyPhysParams = 58,
        paramRegisterPose = 59,
        paramRestorePose = 60,
        boneCount = 61,
    };
    enum : uint32_t
    {
        presetCount = 7,
    };

    struct Preset
    {
        const wchar_t *pwszName;
        double values[10];
    };

    static const DescriptorTable s_boneTable;
    static const Preset s_presets[presetCount];

    K3DBoneSerializer();
    ~K3DBoneSerializer() override;
    static NSLObject *CreateObject();

    // Parameter access.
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
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    // Code 3 starts the physics state again at the next step.
    void LateUpdateControllers(double frame, int nMode) override;
    // The local matrix: the rotation parameter while "pose_weight" is at
    // least 0.99999, else the physics rotation; columns times the zoom.
    void ApplyTransform() override;
    // The physics step (when on, with time and a weight below 0.9999),
    // then the space serializer's update.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    // One physics step with the base transform (B, P) and dt seconds; the
    // scene (may be null) answers the contact query.
    void StepPhysics(const K3DMatrix &matBase, const K3DVector &vBase, K3DScene *pScene, double dt);

    // Resolves "phys_material_ref" again and loads the record from the
    // material item or a preset of that name (any other name leaves it).
    void ResolvePhysMaterial();
    void SetPhysMaterialName(const wchar_t *pwszName);

    // Plain accessors.
    const K3DVector &GetBoneHandle() const { return m_boneHandle; }
    void SetBoneHandle(const K3DVector &v) { m_boneHandle = v; }
    const K3DVector &GetBendDir() const { return m_bendDir; }
    const K4DMatrix &GetOrgMatrix() const { return m_orgMatrix; }
    bool IsPhysicsEnabled() const { return m_enablePhysics != 0; }
    double GetPoseWeight() const { return m_poseWeight; }
    K3DBonePhysMaterial &GetPhysics() { return m_physics; }
    K3DBonePhysMaterialSerializer *GetPhysMaterial() const;
    const wchar_t *GetPhysMaterialName();
    const K3DVector &GetTip() const { return m_tip; }
    void SetTip(const K3DVector &v) { m_tip = v; }
    const K3DVector &GetVelocity() const { return m_velocity; }
    void SetVelocity(const K3DVector &v) { m_velocity = v; }
    const K3DVector &GetInertia() const { return m_inertia; }
    bool IsPhysicsReady() const { return m_physicsReady != 0; }
    int32_t GetContactCount() const { return m_contactCount; }
    const K3DQuaternion &GetPhysicsRotation() const { return m_physicsRotation; }

    // The commands (55 to 58).
    void ResetMatrices();
    void MirrorBones();
    void ApplyPhysMaterials();
    void CopyPhysicsToChildren();
    // The pose commands (59, 60): they need the edit host and do nothing
    // without one.
    void RegisterPose();
    void RestorePose();

private:
    struct PhysicsStep;
    // The parts of the physics step, in their order.
    void StartPhysics(const K3DMatrix &matBase, const K3DVector &vBase);
    void ApplyInertia(PhysicsStep &step);
    void ApplyStretchSpring(PhysicsStep &step);
    void ApplyParentReaction(PhysicsStep &step);
    void ApplyBendingSpring(PhysicsStep &step);
    void MoveTip(PhysicsStep &step);
    void CollideTip(PhysicsStep &step, K3DScene *pScene);
    void LimitTipAngle();

    // The composition's recording host, or null.
    K3DCompositionEditHost *GetEditHost();
    // The host with a named edit opened on it, or null.
    K3DCompositionEditHost *OpenEdit(const wchar_t *pwszName);
    // The ten reals and the mask word through the setters.
    static void SetPhysicsValues(K3DCompositionEditHost *pHost, K3DBoneSerializer *pBone, K3DBonePhysMaterial &record);
    // Setters through the host's editor when there is one, else direct.
    static void SetMatrixOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, const K3DMatrix &m);
    static void SetVectorOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, const K3DVector &v);
    static void SetRealOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, double r);
    static void SetIntegerOf(K3DCompositionEditHost *pHost, ItemSerializer *p, int nIndex, int32_t n);
    void MirrorTree(K3DCompositionEditHost *pHost);
    void StorePoseJoints(K3DModelPose &pose);
    void ApplyPoseJoints(K3DCompositionEditHost *pHost, K3DModelPose &pose);
    // The item's model mirrored in x through its bridge, its patch lines
    // reversed so that the faces keep facing outward.
    static void MirrorMesh(K3DMeshEditorSerializer &mesh);
    void CopyPhysicsInto(K3DCompositionEditHost *pHost, K3DBoneSerializer *pChild);
    // Each bone-space child of the bound space.
    template <class Visit> void ForEachBoneChild(Visit visit);
    // This bone, then every bone space below it, depth-first.
    template <class Visit> void ForEachBoneInTree(Visit visit);

    K3DVector m_boneHandle;
    K3DVector m_bendDir;
    K4DMatrix m_orgMatrix;
    uint8_t m_enableBendDir;
    uint8_t m_useParentAxis;
    uint8_t m_ikTerminate;
    uint8_t m_enablePhysics;
    uint8_t m_disableBoneCollision;
    double m_bendMaxAngle;
    double m_bendWeight;
    double m_poseWeight;
    K3DQuaternion m_physicsRotation;
    K3DBonePhysMaterial m_physics;
    KSystem::KString m_physMaterialName;
    KSystem::KSmartReference<K3DBonePhysMaterialSerializer> m_physMaterial;
    uint8_t m_physicsReady;
    K3DVector m_tip;
    K3DVector m_velocity;
    K3DVector m_inertia;
    K3DMatrix m_prevBaseMatrix;
    K3DVector m_prevBasePosition;
    int32_t m_contactCount;
    K3DVector m_contactNormal;
    KSystem::KString m_poseLibraryName;
    KSystem::KString m_poseName;
};

} // namespace KovaraGL
