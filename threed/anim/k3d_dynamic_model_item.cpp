// The dynamic model item: its animator list, the per-frame update, posing,
// the spring-bone physics step from the item's motion, the simulators, the
// collision it registers and its drawing.
#include "threed/anim/k3d_dynamic_model_item.h"

#include "base/nsl_scoped_lock.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_simulator.h"
#include "threed/anim/k3d_pose_animator.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

// Plays animators on a bone model and lets its spring bones react to how the item moves. Update
// advances the animators and collects elapsed milliseconds. UpdatePose, reached from PrepareFrame,
// applies the animators by priority, steps bones and simulators with the collected time and sets
// it back to zero; Render recomputes the bone matrices if the model is marked modified. The world
// frame in m_motion links one physics step to the next. The scene lock guards walks of the
// animator list, and posing takes the model lock before it. While m_bWalking is set the list must
// keep its length.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDynamicModelItem, KovaraGL::K3DSceneModelItem)

namespace KovaraGL {

namespace {

typedef NSLScopedLock<K3DModelBuffer> ModelLock;

// Holds the scene lock of an item for a scope.
class SceneLock
{
public:
    // The lock has to nest on one thread: AdvanceAnimators holds it while an animator's Advance
    // may call AddAnimator on the same item.
    explicit SceneLock(K3DSceneItem &item) : m_item(item) { (void)m_item.LockScene(-1); }
    ~SceneLock() { (void)m_item.UnlockScene(); }
    SceneLock(const SceneLock &) = delete;
    SceneLock &operator=(const SceneLock &) = delete;

private:
    K3DSceneItem &m_item;
};

K3DVector Add(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

} // namespace

K3DDynamicModelItem::K3DDynamicModelItem()
{
    SetRenderClass(renderClassDynamic);
    ModifyFlags(flagPrepareFrame, 0);
}

// Tears down in dependency order: animators while the listener can still be told, simulators while
// the model they detach from is still set, and the model last.
K3DDynamicModelItem::~K3DDynamicModelItem()
{
    if (m_animators.GetLength() != 0 || m_pending.GetLength() != 0)
    {
        SceneLock lock(*this);
        for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        {
            if (m_pListener != nullptr)
                NotifyAnimatorRemoved(m_animators[i], removedDeleted);
            delete m_animators[i];
        }
        m_animators.RemoveAll();
        // Pending animators were not yet announced to the listener as added, so they go without a
        // removal notice.
        for (uint32_t i = 0; i < m_pending.GetLength(); ++i)
            delete m_pending[i];
        m_pending.RemoveAll();
    }
    RemoveAllSimulators();
    K3DModelBuffer *pModel = GetModelBuffer();
    // The model points back at its owner item; that pointer is cleared before the item lets go of
    // the model.
    if (pModel != nullptr)
        pModel->AttachOwnerItem(nullptr);
    K3DSceneModelItem::SetModel(nullptr);
    K3DSceneModelItem::SetCollisionModel(nullptr, false);
    m_privateCollision.ClearBuffer();
}

// Null both without a model and when the model is of another type, so callers need one test for
// the two cases.
K3DModelBuffer *K3DDynamicModelItem::GetModelBuffer() const
{
    return m_pModel != nullptr ? KSystem::TypedCast<K3DModelBuffer>(m_pModel) : nullptr;
}

// Notifications ---------------------------------------------------------------------

void K3DDynamicModelItem::NotifyPoseUpdated()
{
    if (m_pListener != nullptr)
        m_pListener->OnPoseUpdated(this);
}

void K3DDynamicModelItem::NotifyAnimatorAdded(PoseAnimator *pAnimator)
{
    if (m_pListener != nullptr)
        m_pListener->OnAnimatorAdded(this, pAnimator);
}

void K3DDynamicModelItem::NotifyAnimatorRemoved(PoseAnimator *pAnimator, int32_t nReason)
{
    if (m_pListener != nullptr)
        m_pListener->OnAnimatorRemoved(this, pAnimator, nReason);
}

bool K3DDynamicModelItem::RemoveListener(Listener *pListener)
{
    // There is a single listener slot, and a caller can clear it only by naming the listener that
    // is in it.
    if (pListener != m_pListener)
        return false;
    m_pListener = nullptr;
    return true;
}

// Animators ---------------------------------------------------------------------------

void K3DDynamicModelItem::InsertAnimator(PoseAnimator *pAnimator)
{
    // Finds the first slot whose priority is not lower than the new one, so an animator goes in
    // front of those with equal priority: adding 3 to 1, 3, 3 gives index 1. Every slot is
    // dereferenced, so this must not run while a walk has left empty ones.
    uint32_t i = 0;
    while (i < m_animators.GetLength() && m_animators[i]->GetPriority() < pAnimator->GetPriority())
        ++i;
    if (m_animators.InsertAt(i, pAnimator) < 0)
    {
        // Out of memory: the item owns the animator from the call on.
        delete pAnimator;
        return;
    }
    // Told after the insertion, so the listener hears only of animators that made it into the list
    // and can already find this one there.
    NotifyAnimatorAdded(pAnimator);
}

// Ownership passes to the item with the call, whichever list the animator ends up in.
void K3DDynamicModelItem::AddAnimator(PoseAnimator *pAnimator)
{
    if (pAnimator == nullptr)
        return;
    SceneLock lock(*this);
    // An animator handing over to its successor while Update walks the
    // list: inserting now would shift the slots being walked, so the
    // successor joins after the walk (and first advances next frame).
    if (m_bWalking)
    {
        // Until the walk ends a pending animator is out of reach of FindAnimator, RemoveAnimator
        // and DetachAnimator, which search m_animators only.
        if (m_pending.Add(pAnimator) < 0)
            delete pAnimator;
        return;
    }
    InsertAnimator(pAnimator);
}

// Takes the animator out of the list without deleting it; the caller holds the scene lock and
// decides who owns the object afterwards. The listener is told once the slot is gone but while the
// pointer is still good.
bool K3DDynamicModelItem::UnlinkAnimator(PoseAnimator *pAnimator, int32_t nReason)
{
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] == pAnimator)
        {
            // During the walk the slot is only emptied: the walk compacts.
            if (m_bWalking)
                m_animators[i] = nullptr;
            else
                m_animators.RemoveAt(i);
            NotifyAnimatorRemoved(pAnimator, nReason);
            return true;
        }
    return false;
}

bool K3DDynamicModelItem::RemoveAnimator(PoseAnimator *pAnimator)
{
    SceneLock lock(*this);
    // The search compares addresses only, so a pointer that is not in this item's list is neither
    // dereferenced nor deleted.
    if (pAnimator == nullptr || !UnlinkAnimator(pAnimator, removedDeleted))
        return false;
    delete pAnimator;
    return true;
}

void K3DDynamicModelItem::RemoveAllAnimators()
{
    SceneLock lock(*this);
    KSystem::KArray<PoseAnimator *> list;
    // The pointers are copied out and the list emptied before the first notice, so a listener that
    // calls back into the item finds none of the animators about to be deleted.
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] != nullptr)
            (void)list.Add(m_animators[i]);
    // AdvanceAnimators is indexing the list at this point, so the slots are emptied and the length
    // is left for it to compact.
    if (m_bWalking)
        for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
            m_animators[i] = nullptr;
    else
        m_animators.RemoveAll();
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        if (m_pListener != nullptr)
            NotifyAnimatorRemoved(list[i], removedDeleted);
        delete list[i];
    }
}

// Hands the animator back to the caller, who owns it from then on. Null means it was not in the
// list, and nothing changed.
K3DDynamicModelItem::PoseAnimator *K3DDynamicModelItem::DetachAnimator(PoseAnimator *pAnimator)
{
    SceneLock lock(*this);
    return pAnimator != nullptr && UnlinkAnimator(pAnimator, removedDetached) ? pAnimator : nullptr;
}

// The item keeps ownership, and the lock is released on return, so the pointer is good only as
// long as the animator stays with the item.
K3DDynamicModelItem::PoseAnimator *K3DDynamicModelItem::FindAnimator(int32_t nPriority)
{
    SceneLock lock(*this);
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] != nullptr && m_animators[i]->GetPriority() == nPriority)
            return m_animators[i];
    return nullptr;
}

// Gives the slot where InsertAnimator would place this priority, or the list length if all are
// lower. With 1, 3, 3, 7 in the list, 3 gives 1, 5 gives 3 and 9 gives 4.
uint32_t K3DDynamicModelItem::FindAnimatorIndex(int32_t nPriority)
{
    SceneLock lock(*this);
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] != nullptr && m_animators[i]->GetPriority() >= nPriority)
            return i;
    return m_animators.GetLength();
}

void K3DDynamicModelItem::FinishAnimators()
{
    {
        // The inner scope releases the scene lock before UpdatePose takes the model lock. Holding
        // it across the call would reverse the order used in posing and could deadlock with a
        // frame in progress.
        SceneLock lock(*this);
        for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
            if (m_animators[i] != nullptr)
                m_animators[i]->Finish();
    }
    if (K3DModelBuffer *pModel = GetModelBuffer())
    {
        UpdatePose(pModel);
        // The jump to the final pose is not movement of the item, so the springs must not react to
        // it.
        ResetMotion();
    }
}

void K3DDynamicModelItem::StopAnimators()
{
    SceneLock lock(*this);
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] != nullptr)
            m_animators[i]->Stop();
}

void K3DDynamicModelItem::PurgeFinishedAnimators()
{
    SceneLock lock(*this);
    // Compacting now would move slots under the index of the running walk.
    if (m_bWalking)
        return;
    // Compacts in place: j is the next slot to keep and does not pass i. With A, B, C and B
    // finished, A stays at 0, C moves to 1 and the length becomes 2. Slots that are already empty
    // drop out too.
    uint32_t j = 0;
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
    {
        PoseAnimator *p = m_animators[i];
        if (p != nullptr && p->IsFinishRequested())
        {
            NotifyAnimatorRemoved(p, removedPurged);
            delete p;
        }
        else if (p != nullptr)
            m_animators[j++] = p;
    }
    m_animators.Resize(j);
}

bool K3DDynamicModelItem::HasFinishedAnimator()
{
    SceneLock lock(*this);
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        if (m_animators[i] != nullptr && m_animators[i]->IsFinishRequested())
            return true;
    return false;
}

void K3DDynamicModelItem::AdvanceAnimators(K3DScene *pScene, uint32_t msElapsed)
{
    SceneLock lock(*this);
    // Since the lock nests, a call from inside an animator's Advance gets this far; it returns so
    // that nothing advances twice.
    if (m_bWalking)
        return;
    if (m_animators.GetLength() != 0)
    {
        // Each animator advances once; those that ended leave an empty slot
        // until the walk is over.
        m_bWalking = 1;
        // The length is stable here: additions go to m_pending and removals only empty their slot.
        for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
        {
            PoseAnimator *p = m_animators[i];
            if (p != nullptr && p->Advance(this, msElapsed))
            {
                // The slot is emptied before the notice and the delete, so a listener searching
                // the list cannot find the animator that is going away.
                m_animators[i] = nullptr;
                NotifyAnimatorRemoved(p, removedFinished);
                delete p;
            }
        }
        m_bWalking = 0;
        // Closes the gaps while keeping the order, which InsertAnimator needs, as it reads the
        // priority of each slot it passes.
        uint32_t j = 0;
        for (uint32_t i = 0; i < m_animators.GetLength(); ++i)
            if (m_animators[i] != nullptr)
                m_animators[j++] = m_animators[i];
        m_animators.Resize(j);
        // The successors handed over during the walk, by priority.
        KSystem::KArray<PoseAnimator *> pending;
        // m_pending is emptied before the first insertion, because InsertAnimator calls the
        // listener, which may call back into the item.
        for (uint32_t i = 0; i < m_pending.GetLength(); ++i)
            (void)pending.Add(m_pending[i]);
        m_pending.RemoveAll();
        for (uint32_t i = 0; i < pending.GetLength(); ++i)
            InsertAnimator(pending[i]);
        // Reported even when the last animator ended in this walk, since its final pose still has
        // to be drawn.
        NotifyPoseUpdated();
        if (pScene != nullptr)
            pScene->Invalidate();
    }
    else if (K3DModelBuffer *pModel = GetModelBuffer(); pModel != nullptr && pModel->HasPhysicsBones())
    {
        // Spring bones can go on swinging with no animator in the list, so frames are still
        // requested for them.
        NotifyPoseUpdated();
        if (pScene != nullptr)
            pScene->Invalidate();
    }
}

// The frame ------------------------------------------------------------------------

void K3DDynamicModelItem::Update(K3DScene *pScene, uint32_t msElapsed)
{
    if (m_bAnimate)
        AdvanceAnimators(pScene, msElapsed);
    if (m_bPhysicsTime && msElapsed != 0)
    {
        // Time adds up over several Updates until a pose uses it: three calls of 16 ms before one
        // frame make a step of 48 ms. Switching animation off does not stop this clock.
        m_msecPhysics += msElapsed;
        if (pScene != nullptr)
            pScene->Invalidate();
    }
}

void K3DDynamicModelItem::PrepareFrame(K3DScene *pScene)
{
    LateUpdate(pScene);
}

void K3DDynamicModelItem::LateUpdate(K3DScene *)
{
    if (K3DModelBuffer *pModel = GetModelBuffer())
        UpdatePose(pModel);
}

void K3DDynamicModelItem::UpdatePose(K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    ModelLock lock(*pModel);
    K3DModelBoneSpace *pRoot = pModel->GetRootSpace();
    // The root starts from identity each frame; otherwise what an animator adds to it would pile
    // up from frame to frame.
    pRoot->SetLocalMatrix(K3DMatrix(1, 1, 1));
    pRoot->SetLocalPosition(K3DVector());
    pRoot->SetPositionOffset(K3DVector());
    // Has to come before ApplyAnimators, so that the weights saved are those the animators have
    // not touched yet.
    pModel->GetBoneRoot().SavePhysicsWeights();
    ApplyAnimators(pModel);
    if (pModel->HasPhysicsBones() || m_simulators.GetLength() != 0)
    {
        if (m_bResetPhysics)
        {
            // The step runs first so that the bones take up the new pose, then ResetMotion drops
            // the velocity that the step produced from the jump.
            m_bResetPhysics = 0;
            StepPhysics(pModel);
            ResetMotion();
        }
        else
            StepPhysics(pModel);
    }
    // Cleared even if no physics ran, so that a model which gets spring bones or simulators later
    // does not start with a long backlog.
    m_msecPhysics = 0;
}

void K3DDynamicModelItem::ApplyAnimators(K3DModelBuffer *pModel)
{
    // Most models pose without animators: the scene lock (a system mutex,
    // taken every frame) is skipped while the list is empty.  The count is
    // read unlocked, as the render buffers read their instance counts; an
    // animator added meanwhile is applied from the next frame on.
    if (m_animators.GetLength() == 0)
        return;
    SceneLock lock(*this);
    const uint32_t n = m_animators.GetLength();
    // A selection sort that applies as it goes, so a list whose order no longer matches the
    // priorities is put right here. With 5, 2, 3 the first pass swaps 2 to the front, giving 2, 5,
    // 3, and the second gives 2, 3, 5. Higher priorities apply later, on bones the lower ones have
    // already posed. Empty slots lose every comparison and end up at the tail.
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t k = i;
        for (uint32_t j = i + 1; j < n; ++j)
            if (m_animators[j] != nullptr &&
                (m_animators[k] == nullptr || m_animators[j]->GetPriority() < m_animators[k]->GetPriority()))
                k = j;
        PoseAnimator *p = m_animators[k];
        m_animators[k] = m_animators[i];
        m_animators[i] = p;
        if (p != nullptr)
            p->Apply(pModel);
    }
}

bool K3DDynamicModelItem::BuildPrivateCollision(K3DModelBuffer &model)
{
    // The buffer has two uses, told apart by physicsSceneCollision: without the flag StepPhysics
    // fills it here for the item's own bones, with it RegisterCollision fills it for the scene.
    m_privateCollision.ClearBuffer();
    m_privateCollision.BeginUpdate();
    uint32_t nAdded = 0;
    for (uint32_t i = 0; i < model.GetMarkerCount(); ++i)
    {
        const K3DModelBuffer::Marker *pMarker = model.GetMarkerAt(i);
        if (pMarker == nullptr || pMarker->m_nKind != K3DModelBuffer::Marker::kindBoneCollider)
            continue;
        // The class field names bit 5 and the collider's group at bit 16 +
        // its index (every group for a marker without one), so that a bone
        // can be limited to the groups its material lists.
        const int32_t g = pMarker->m_iCollider;
        // Collider 3 sets bit 19, so its attribute word is 0x00080020. The range test keeps the
        // shift within bits 16 to 31, and the unsigned 1 is needed for index 15, which lands on
        // the top bit.
        const uint32_t nGroups = g >= 0 && g <= 15 ? (1u << (16 + g)) : 0xffff0000u;
        m_privateCollision.SetAttributeBits(0x20u | nGroups);
        (void)model.AddMarkerShape(m_privateCollision, *pMarker, 0);
        ++nAdded;
    }
    (void)m_privateCollision.EndUpdate();
    return nAdded != 0;
}

// Moves the spring bones and simulators by one step, from the difference between the item's
// present world position and the one kept from before. Both callers hold the model lock.
void K3DDynamicModelItem::StepPhysics(K3DModelBuffer *pModel)
{
    if (pModel == nullptr)
        return;
    const bool fScene = (m_params.nFlags & physicsSceneCollision) != 0;
    K3DBoneCollisionContext collision;
    K3DBoneCollisionContext *pCollision = nullptr;
    K3DCollider *pPrivate = nullptr;
    if (!fScene)
    {
        // Without collider markers pCollision stays null, and the bones are stepped with no
        // collision at all.
        if (BuildPrivateCollision(*pModel))
        {
            pPrivate = static_cast<K3DCollider *>(&m_privateCollision);
            collision.collider = pPrivate;
            collision.classMask = 0xffffffffu;
            pCollision = &collision;
        }
    }
    else if (K3DScene *pScene = GetScene())
    {
        collision.collider = static_cast<K3DCollider *>(pScene);
        collision.classMask = sceneCollisionClasses;
        pCollision = &collision;
    }

    m_motion.prevWorld = m_motion.world;
    m_motion.prevWorldPosition = m_motion.worldPosition;
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    K3DModelBoneSpace *pRoot = pModel->GetRootSpace();
    // The root's own position and offset are turned by the item's matrix before being added, so an
    // animator that moves the root drives the springs just as moving the item does.
    K3DVector rootPos = Add(pRoot->GetLocalPosition(), pRoot->GetPositionOffset());
    m.TransformVector(rootPos);
    m_motion.worldPosition = Add(p, rootPos);
    m_motion.world = m * pRoot->GetLocalMatrix();
    if (fScene && pCollision != nullptr)
    {
        // Taken before the rotation is dropped and the position scaled below, so the bones meet
        // the scene where the item really stands.
        collision.toCollision = m_motion.world;
        collision.fromCollision = m_motion.world.Inverse();
        collision.translation = m_motion.worldPosition;
    }
    // Keeps the real rotation: physicsKeepRotation replaces the stored one with identity, but the
    // ambient velocity further down still has to be turned by the true one.
    const K3DMatrix Q = m_motion.world;
    if ((m_params.nFlags & physicsKeepRotation) != 0)
        m_motion.world = K3DMatrix(1, 1, 1);
    // Scales how strongly travel is felt: with a factor of 0.5, moving 10 units between two steps
    // counts as 5.
    m_motion.worldPosition =
        K3DVector(m_motion.worldPosition.x * m_params.rMotionScale, m_motion.worldPosition.y * m_params.rMotionScale,
                  m_motion.worldPosition.z * m_params.rMotionScale);
    const K3DVector d(m_motion.worldPosition.x - m_motion.prevWorldPosition.x,
                      m_motion.worldPosition.y - m_motion.prevWorldPosition.y,
                      m_motion.worldPosition.z - m_motion.prevWorldPosition.z);
    // Kept as the engine has it: at least a tenth of a second, which the
    // per-frame rates of the spring step were tuned with.
    const double dtMsec = m_msecPhysics * 0.001;
    const double dt = dtMsec > 0.1 ? dtMsec : 0.1;
    const double b = d.Absolute();
    // The sway below runs on distance travelled, not on time, so its phase stands still while the
    // item does.
    m_rTravel += b;
    K3DVector v = d;
    if ((m_params.nFlags & physicsSway) != 0)
    {
        K3DMatrix R(1, 1, 1);
        R.RotateForDirection(d);
        const double twoPi = 6.283185307179586;
        // The side parts are fractions of the step. With a period of 4, an amplitude of 0.5 and a
        // travel of 1 the sine is 1 and s0 is 0.5, so a step of length 2 gets a side part of 1. A
        // step of length zero gets none.
        const double s0 = std::sin(twoPi * m_rTravel / m_params.rSwayPeriod[0]) * m_params.rSwayAmplitude[0];
        const double s1 = std::sin(twoPi * m_rTravel / m_params.rSwayPeriod[1]) * m_params.rSwayAmplitude[1];
        R.TransformVector(v, K3DVector(s0 * b, s1 * b, b));
    }
    // A copy, so the ambient velocity set below belongs to this step and is not carried over in
    // m_motion.
    K3DBoneStepContext ctx = m_motion;
    if (m_msecPhysics != 0)
    {
        // Points against the movement, so the bones trail behind: a step of 0.2 with dt 0.1 and
        // inertia 0.5 gives -1. It is skipped when no time was collected.
        K3DVector amb(v.x * (-m_params.rInertia / dt), v.y * (-m_params.rInertia / dt),
                      v.z * (-m_params.rInertia / dt));
        // Turns the velocity from world axes into the item's own, in which the bones are stepped.
        Q.Inverse().TransformVector(amb);
        ctx.ambientVelocity = amb;
    }
    m_lastStep = ctx;
    m_rLastDt = dt;
    K3DModelBoneSpace &boneRoot = pModel->GetBoneRoot();
    boneRoot.StepPhysics(ctx, boneRoot.GetPhysMaterial(), K3DMatrix(1, 1, 1), K3DVector(), pCollision, dt);

    if (m_simulators.GetLength() != 0)
    {
        K3DClothStepContext cloth;
        ResetClothStepContext(cloth);
        ToClothStepContext(ctx, cloth);
        // Simulators follow the bones, so they work from the bone positions of this same step.
        // They are given only the private collider, which is null in scene mode and for models
        // without collider markers.
        for (uint32_t i = 0; i < m_simulators.GetLength(); ++i)
            if (K3DModelSimulator *pSimulator = GetSimulatorAt(i))
                pSimulator->Step(cloth, dt, fScene ? nullptr : pPrivate);
    }
    // Tells Render that the bone matrices are out of date.
    pModel->SetBonesModified(true);
}

// Forgets the motion so far: both the present and the previous frame take the item's current
// transform, and bones and simulators are reset. It belongs after any jump that should not swing
// the springs.
void K3DDynamicModelItem::ResetMotion()
{
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pModel == nullptr)
        return;
    GetGlobalTransform(m_motion.world, m_motion.worldPosition);
    m_motion.prevWorld = m_motion.world;
    m_motion.prevWorldPosition = m_motion.worldPosition;
    pModel->GetBoneRoot().ResetDynamics();
    for (uint32_t i = 0; i < m_simulators.GetLength(); ++i)
        if (K3DModelSimulator *pSimulator = GetSimulatorAt(i))
            pSimulator->ResetVelocities();
}

void K3DDynamicModelItem::StepPhysicsRepeated(double seconds, uint32_t nCount)
{
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pModel == nullptr)
        return;
    // The floor of 1 ms keeps m_msecPhysics from rounding to zero, which would make StepPhysics
    // leave out the ambient velocity. Since dt has its own floor of 0.1, passing 0.02 still steps
    // by a tenth of a second.
    const double s = seconds > 0.001 ? seconds : 0.001;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        m_msecPhysics = (uint32_t)std::lround(s * 1000.0);
        // Locked per step rather than around the loop, so other threads can reach the model
        // between steps.
        ModelLock lock(*pModel);
        StepPhysics(pModel);
    }
}

// Simulators -------------------------------------------------------------------------

K3DModelSimulator *K3DDynamicModelItem::GetSimulatorAt(uint32_t index) const
{
    if (index >= m_simulators.GetLength() || m_simulators[index] == nullptr)
        return nullptr;
    return KSystem::TypedCast<K3DModelSimulator>(m_simulators[index]->GetReference());
}

// Returns the simulator's index, or a negative value for null or when the list cannot take it. The
// index is not a lasting handle: removing an earlier entry shifts the later ones down.
int32_t K3DDynamicModelItem::AddSimulator(K3DModelSimulator *pSimulator)
{
    if (pSimulator == nullptr)
        return -1;
    if (K3DModelBuffer *pModel = GetModelBuffer())
        pSimulator->Notify(pModel);
    KSystem::KSyncReference *pRef = new KSystem::KSyncReference(pSimulator);
    const int index = m_simulators.Add(pRef);
    // The wrapper is deleted here only if the list did not take it over.
    if (index < 0)
        delete pRef;
    return index;
}

void K3DDynamicModelItem::RemoveSimulatorAt(uint32_t index)
{
    if (index >= m_simulators.GetLength())
        return;
    // Detaching comes first, because GetSimulatorAt reads the slot that is removed next.
    if (K3DModelSimulator *pSimulator = GetSimulatorAt(index))
        (void)pSimulator->DetachModel(GetModelBuffer());
    m_simulators.RemoveAt(index, 1);
}

void K3DDynamicModelItem::RemoveSimulator(K3DModelSimulator *pSimulator)
{
    for (uint32_t i = 0; i < m_simulators.GetLength(); ++i)
        if (GetSimulatorAt(i) == pSimulator)
        {
            RemoveSimulatorAt(i);
            // Stops at the first match; the removal has shifted the entries after it, so the loop
            // index no longer holds.
            return;
        }
}

void K3DDynamicModelItem::RemoveAllSimulators()
{
    // Works from the back, so no remaining entry moves. Each call removes one slot even if it
    // holds no usable simulator, which is what ends the loop.
    while (m_simulators.GetLength() != 0)
        RemoveSimulatorAt(m_simulators.GetLength() - 1);
}

// Model and collision ----------------------------------------------------------------

void K3DDynamicModelItem::SetModel(K3DVertexBufferInterface *pModel)
{
    K3DSceneModelItem::SetModel(pModel);
    // The base class has stored the pointer by now, so this looks at the new model. Models of
    // another type get no owner and no frame preparation from here.
    if (K3DModelBuffer *pBuffer = GetModelBuffer())
    {
        ModifyFlags(flagUpdated | flagPrepareFrame, 0);
        pBuffer->AttachOwnerItem(this);
    }
}

void K3DDynamicModelItem::ReleaseModel()
{
    // Simulators must go before m_pModel is cleared, since RemoveSimulatorAt hands them the model
    // to detach from.
    RemoveAllAnimators();
    RemoveAllSimulators();
    if (K3DModelBuffer *pModel = GetModelBuffer())
        pModel->AttachOwnerItem(nullptr);
    ModifyFlags(0, flagModel | flagCollisionModel);
    m_pModel = nullptr;
    m_pCollisionModel = nullptr;
}

void K3DDynamicModelItem::AttachCollisionShape(K3DVertexBufferInterface *pShape)
{
    K3DSceneModelItem::SetCollisionModel(pShape, false);
    if (pShape != nullptr)
        BuildCollision();
}

void K3DDynamicModelItem::SetCollisionKinds(uint32_t nKinds)
{
    if (nKinds == m_nCollisionKinds)
        return;
    // Stored before the rebuild, which reads it.
    m_nCollisionKinds = nKinds;
    BuildCollision();
}

void K3DDynamicModelItem::BuildCollision()
{
    // Either branch starts m_collision afresh, so the marker shapes added below do not pile up
    // over repeated builds.
    if (m_pCollisionModel != nullptr)
        RebuildCollision();
    else
        ClearCollision();
    K3DModelBuffer *pModel = GetModelBuffer();
    if (m_nCollisionKinds == 0 || pModel == nullptr)
        return;
    m_collision.SetOwner(static_cast<K3DSceneItem *>(this));
    m_collision.SetClassBits(GetClassBits());
    m_collision.SetAttributeBits(m_nCollisionAttribute);
    // Bit k selects marker kind k: a value of 5 adds kinds 0 and 2. Bits above 4 have no effect
    // here.
    for (int32_t k = 0; k <= 4; ++k)
        if ((m_nCollisionKinds & (1u << k)) != 0)
            (void)pModel->AddMarkerShapes(m_collision, k, nullptr, 0, nullptr);
    m_bCollisionBuilt = 1;
}

void K3DDynamicModelItem::RegisterCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    K3DSceneModelItem::RegisterCollision(pScene, pCollision);
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pCollision == nullptr || pModel == nullptr || (m_params.nFlags & physicsSceneCollision) == 0)
        return;
    m_privateCollision.ClearBuffer();
    m_privateCollision.BeginUpdate();
    m_privateCollision.SetAttributeBits(0x20u);
    uint32_t nBits = 0;
    const uint32_t nAdded = pModel->AddMarkerShapes(m_privateCollision, 1, nullptr, 0, &nBits);
    (void)m_privateCollision.EndUpdate();
    if (nAdded != 0)
    {
        // The collision is the caller's, so its class bits are put back once this item's colliders
        // are added under the bits of their markers.
        const uint32_t nSaved = pCollision->GetClassBits();
        pCollision->SetClassBits(nBits);
        (void)pCollision->AddMeshObject(static_cast<K3DCollider *>(&m_privateCollision), nullptr, 0);
        pCollision->SetClassBits(nSaved);
    }
}

void K3DDynamicModelItem::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    if (K3DModelBuffer *pModel = GetModelBuffer())
    {
        // Held across both the matrix update and the drawing, so the pose cannot change between
        // the two.
        ModelLock lock(*pModel);
        if (pModel->IsBonesModified())
            pModel->UpdateBoneMatrices();
        K3DSceneModelItem::Render(pScene, pContext, w1, w2);
        return;
    }
    K3DSceneModelItem::Render(pScene, pContext, w1, w2);
}

void K3DDynamicModelItem::CopyFrom(K3DDynamicModelItem &item)
{
    m_info.m_matLocal = item.m_info.m_matLocal;
    m_info.m_vLocal = item.m_info.m_vLocal;
    m_info.m_nSetMarks = item.m_info.m_nSetMarks;
    m_info.m_nRenderOptions = item.m_info.m_nRenderOptions;
    m_info.m_nTransparency = item.m_info.m_nTransparency;
    m_info.m_color = item.m_info.m_color;
    SetRenderClass(item.GetRenderClass());
    m_nFlags = item.m_nFlags;
    m_pModel = item.m_pModel;
    m_pCollisionModel = item.m_pCollisionModel;
    KSystem::KArray<PoseAnimator *> copies;
    {
        // The source is locked only while its animators are duplicated, and this item is locked
        // later. The two locks are not held together, so two items copying from each other cannot
        // deadlock on them.
        SceneLock other(item);
        for (uint32_t i = 0; i < item.m_animators.GetLength(); ++i)
            if (item.m_animators[i] != nullptr)
                if (PoseAnimator *p = item.m_animators[i]->Duplicate())
                    (void)copies.Add(p);
    }
    // Comes after the duplicates are made, so copying an item onto itself does not lose its
    // animators.
    RemoveAllAnimators();
    {
        SceneLock lock(*this);
        // Appended in the source's order, so no priority search is needed. The listener is not
        // told of these additions.
        for (uint32_t i = 0; i < copies.GetLength(); ++i)
            if (m_animators.Add(copies[i]) < 0)
                delete copies[i];
    }
    // With the motion state copied, the next physics step measures its movement from where the
    // source item last was.
    m_motion = item.m_motion;
    m_msecPhysics = item.m_msecPhysics;
}

} // namespace KovaraGL
