// KovaraGL::K3DInertialPoseController: the "inertial_poser" pose
// controller.  Chosen bones lag, swing and spring back when the item or the
// bones above them move: each bone has a simulated tip point pushed by the
// bone's motion, pulled back towards its rest direction, damped and kept in
// a cone around that direction, and the bone is turned to point at it.  The
// simulation steps at most once per posing with the time accumulated since
// the last step; its constants are given per 1/60 second.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace KovaraGL {

class K3DModelBoneSpace;

class NSL_EXPORT K3DInertialPoseController : public K3DDynamicModelSerializer::PoseConntoller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DInertialPoseController)

public:
    enum : int
    {
        paramFreeAngle = 0,
        paramAttenuation = 1,
        paramHardness = 2,
        paramEffect = 3,
        paramTargetCount = 4,
        paramFirstTarget = 5,
    };
    // More target bones than any model of the engine's formats carries; a
    // larger count from a document is clamped.
    static constexpr int32_t kMaxTargets = 1024;

    // One target bone's simulated state.
    struct BoneState
    {
        // In the bone's own axes.
        K3DVector vTip;
        // World axes.
        K3DVector vVelocity;
        K3DVector vSmoothed;
        // The bone's previous global rotation and position in model space.
        K3DMatrix matPrevious{1, 1, 1};
        K3DVector vPrevious;
        K3DMatrix matResult{1, 1, 1};
    };

    K3DInertialPoseController();
    ~K3DInertialPoseController() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    // 4: the target count (0 to kMaxTargets); the descriptors follow it.
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    void Bind(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) override;
    void ApplyPose(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel) override;

    uint32_t GetTargetCount() const { return (uint32_t)m_names.size(); }
    K3DModelBoneSpace *GetTargetBone(uint32_t k) const { return k < m_bones.size() ? m_bones[k] : nullptr; }
    const BoneState *GetState(uint32_t k) const { return k < m_states.size() ? &m_states[k] : nullptr; }
    double GetAccumulatedTime() const { return m_rTime; }
    bool IsResetPending() const { return m_bReset; }

    // One bone's step (R, R' the current and previous frame rotations).
    void StepBone(BoneState &state, K3DModelBoneSpace &bone, const K3DMatrix &R, const K3DMatrix &Rp, double dt);

private:
    void Resize(uint32_t n);
    void ResolveAll();
    K3DModelBoneSpace *Resolve(uint32_t k);
    void Step(K3DSceneComposer::ItemSerializer *pSerializer);

    double m_rFreeAngle;
    double m_rAttenuation;
    double m_rHardness;
    double m_rEffect;
    std::vector<KSystem::KString> m_names;
    std::vector<K3DModelBoneSpace *> m_bones;
    std::vector<BoneState> m_states;
    K3DModelBuffer *m_pModel;
    K3DMatrix m_matFrame{1, 1, 1};
    K3DMatrix m_matFramePrevious{1, 1, 1};
    K3DVector m_vFrame;
    K3DVector m_vFramePrevious;
    bool m_bReset;
    double m_rTime;
    // Keys and captions of the target descriptors, formatted once per k and
    // kept for when the count grows again.
    std::deque<std::wstring> m_keys;
    std::deque<std::wstring> m_captions;
};

} // namespace KovaraGL
