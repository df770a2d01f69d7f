// K3DDynamicModelItem: the scene item that shows an animated model buffer.
// Each scene frame it advances its pose animators (Update), then, when the
// frame is prepared (LateUpdate), applies their poses to the model in
// ascending priority, swings the model's physics bones from the item's own
// motion against the model's colliders or the scene's collision world,
// steps the attached model simulators, and draws the model with fresh bone
// matrices (Render).
//
// The animator list changes only under the scene lock; successors that
// animators hand over while the list is being walked join it after the
// walk.  Posing, physics and the bone matrices run under the model
// buffer's lock.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "threed/anim/k3d_bone_dynamics.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;
class K3DModelSimulator;

class NSL_EXPORT K3DDynamicModelItem : public K3DSceneModelItem
{
    NSL_DECLARE_RUNTIME_CLASS(K3DDynamicModelItem)

public:
    class PoseAnimator;

    // Told of pose updates and of animators joining and leaving the list.
    class NSL_EXPORT Listener
    {
    public:
        virtual ~Listener() {}
        virtual void OnPoseUpdated(K3DDynamicModelItem *pItem) = 0;
        virtual void OnAnimatorAdded(K3DDynamicModelItem *pItem, PoseAnimator *pAnimator) = 0;
        virtual void OnAnimatorRemoved(K3DDynamicModelItem *pItem, PoseAnimator *pAnimator, int32_t nReason) = 0;
    };

    enum : int32_t
    {
        removedFinished = 0,
        removedPurged = 1,
        removedDetached = 2,
        removedDeleted = 3,
    };

    enum : uint32_t
    {
        // Physics flags.
        physicsKeepRotation = 0x1,
        physicsSway = 0x2,
        physicsSceneCollision = 0x100,
        // The render class "dynamic_item1".
        renderClassDynamic = 11,
        // Class mask of the bone query against the scene's world.
        sceneCollisionClasses = 0xffff0020u,
        // The private world's class field: every group (bits 16 and up)
        // and bit 5.
        privateCollisionClasses = 0xffff0020u,
    };

    // The physics parameters, copied as one block.
    struct PhysicsParams
    {
        uint32_t nFlags = 2;
        double rMotionScale = 1.0;
        double rInertia = 0.25;
        double rSwayAmplitude[2] = {1.0, 1.5};
        double rSwayPeriod[2] = {5.0, 3.0};
    };

    K3DDynamicModelItem();
    ~K3DDynamicModelItem() override;

    // Scene slots.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    // The scene's frame preparation runs the late update.
    void PrepareFrame(K3DScene *pScene) override;
    void RegisterCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    void SetModel(K3DVertexBufferInterface *pModel) override;

    virtual void LateUpdate(K3DScene *pScene);
    virtual void BuildCollision();
    virtual void NotifyPoseUpdated();
    virtual void NotifyAnimatorAdded(PoseAnimator *pAnimator);
    virtual void NotifyAnimatorRemoved(PoseAnimator *pAnimator, int32_t nReason);
    virtual void UpdatePose(K3DModelBuffer *pModel);
    virtual void ApplyAnimators(K3DModelBuffer *pModel);
    virtual void StepPhysics(K3DModelBuffer *pModel);

    // The model buffer shown, or null.
    K3DModelBuffer *GetModelBuffer() const;

    // Animators (the item owns them).
    void AddAnimator(PoseAnimator *pAnimator);
    bool RemoveAnimator(PoseAnimator *pAnimator);
    void RemoveAllAnimators();
    PoseAnimator *DetachAnimator(PoseAnimator *pAnimator);
    PoseAnimator *FindAnimator(int32_t nPriority);
    uint32_t FindAnimatorIndex(int32_t nPriority);
    uint32_t GetAnimatorCount() const { return m_animators.GetLength(); }
    PoseAnimator *GetAnimatorAt(uint32_t index) const
    {
        return index < m_animators.GetLength() ? m_animators[index] : nullptr;
    }
    void FinishAnimators();
    void StopAnimators();
    void PurgeFinishedAnimators();
    bool HasFinishedAnimator();
    void AdvanceAnimators(K3DScene *pScene, uint32_t msElapsed);

    // Motion and physics.
    void ResetMotion();
    void StepPhysicsRepeated(double seconds, uint32_t nCount);
    void ResetPhysics()
    {
        m_msecPhysics = 0;
        m_bResetPhysics = 1;
    }
    void AddPhysicsTime(uint32_t ms) { m_msecPhysics += ms; }
    uint32_t GetPhysicsTime() const { return m_msecPhysics; }
    bool IsPhysicsResetPending() const { return m_bResetPhysics != 0; }
    const K3DBoneStepContext &GetMotion() const { return m_motion; }
    double GetTravel() const { return m_rTravel; }
    // The time step and the context the last StepPhysics handed the bones.
    double GetLastStepTime() const { return m_rLastDt; }
    const K3DBoneStepContext &GetLastStepContext() const { return m_lastStep; }

    bool SetListener(Listener *pListener)
    {
        m_pListener = pListener;
        return true;
    }
    bool RemoveListener(Listener *pListener);
    Listener *GetListener() const { return m_pListener; }

    // Simulators (held by synchronised references, not owned).
    int32_t AddSimulator(K3DModelSimulator *pSimulator);
    void RemoveSimulatorAt(uint32_t index);
    void RemoveSimulator(K3DModelSimulator *pSimulator);
    void RemoveAllSimulators();
    uint32_t GetSimulatorCount() const { return m_simulators.GetLength(); }
    K3DModelSimulator *GetSimulatorAt(uint32_t index) const;

    void ReleaseModel();
    void AttachCollisionShape(K3DVertexBufferInterface *pShape);
    void SetCollisionKinds(uint32_t nKinds);
    uint32_t GetCollisionKinds() const { return m_nCollisionKinds; }
    void CopyFrom(K3DDynamicModelItem &item);
    // The private world the bone physics collides with.
    K3DCollision &GetPrivateCollision() { return m_privateCollision; }

    bool GetAnimate() const { return m_bAnimate != 0; }
    void SetAnimate(bool b) { m_bAnimate = b ? 1 : 0; }
    bool GetPhysicsTimeEnabled() const { return m_bPhysicsTime != 0; }
    void SetPhysicsTimeEnabled(bool b) { m_bPhysicsTime = b ? 1 : 0; }
    uint32_t GetPhysicsFlags() const { return m_params.nFlags; }
    void SetPhysicsFlags(uint32_t n) { m_params.nFlags = n; }
    double GetMotionScale() const { return m_params.rMotionScale; }
    void SetMotionScale(double r) { m_params.rMotionScale = r; }
    double GetInertia() const { return m_params.rInertia; }
    void SetInertia(double r) { m_params.rInertia = r; }
    const K3DVector &GetAcceleration() const { return m_motion.acceleration; }
    void SetAcceleration(const K3DVector &v) { m_motion.acceleration = v; }
    const K3DVector &GetAmbientVelocity() const { return m_motion.ambientVelocity; }
    void SetAmbientVelocity(const K3DVector &v) { m_motion.ambientVelocity = v; }
    PhysicsParams *GetPhysicsParams() { return &m_params; }
    void SetPhysicsParams(const PhysicsParams &params) { m_params = params; }

protected:
    // Inserts before the first animator of a priority not below its own;
    // while the list is walked the animator waits until the walk is over.
    void InsertAnimator(PoseAnimator *pAnimator);
    // Takes the animator out of the list with the notification; whether it
    // was there.
    bool UnlinkAnimator(PoseAnimator *pAnimator, int32_t nReason);
    // Rebuilds the private world from the model's kind-1 markers; whether
    // any went in.
    bool BuildPrivateCollision(K3DModelBuffer &model);

    KSystem::KArray<PoseAnimator *> m_animators;
    KSystem::KObjectArray<KSystem::KSyncReference> m_simulators;
    K3DBoneStepContext m_motion;
    uint32_t m_msecPhysics = 0;
    uint8_t m_bAnimate = 1;
    uint8_t m_bPhysicsTime = 1;
    uint8_t m_bResetPhysics = 0;
    K3DCollision m_privateCollision;
    PhysicsParams m_params;
    double m_rTravel = 0;
    Listener *m_pListener = nullptr;
    uint32_t m_nCollisionKinds = 0;

private:
    // Successors queued while the list is walked, inserted after it.
    KSystem::KArray<PoseAnimator *> m_pending;
    uint8_t m_bWalking = 0;
    double m_rLastDt = 0;
    K3DBoneStepContext m_lastStep;
};

} // namespace KovaraGL
