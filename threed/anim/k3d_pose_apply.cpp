// Pose application: the pose's sample at a time blended into a model's
// bones, morph weights, mesh visibility and materials (ApplyPoseTo), or
// composed on top of them (ProductPoseTo).
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_skeletal_model_interface.h"

#include <climits>

namespace KovaraGL {

namespace {

// Each applying method takes the pose's lock itself, and ApplyPoseTo and ProductPoseTo hold it
// already when they call the others. The lock is therefore entered several times by one thread,
// which works only with a lock its owner can enter again.
typedef KSystem::KCriticalSectionLock Hold;

// Below it a weight counts as full.
constexpr double kFullWeight = 0.99999999;
// Selectors switch only at (nearly) full weight.
constexpr double kSelectorWeight = 0.99999;

K3DVector Scaled(const K3DVector &v, double s)
{
    return K3DVector(v.x * s, v.y * s, v.z * s);
}

K3DVector Sum(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

// The value of entry i of a table, null when missing.
template <class T> T *EntryValue(K3DModelPose::Table<T> &table, uint32_t i)
{
    return i < table.GetLength() && table[i] != nullptr ? table[i]->m_value : nullptr;
}

// The meshes [first, first + count) of a group, cut to the model's meshes.
void GroupMeshes(const K3DMeshGroupRecord &group, uint32_t nMeshes, uint32_t &first, uint32_t &end)
{
    // The sum is made in 64 bits because first plus count could wrap in 32. With 10 meshes, a
    // group of first 8 and count 5 gives [8, 10), and one starting at 12 gives the empty range
    // [10, 10).
    const uint64_t e = (uint64_t)group.m_firstMesh + group.m_meshCount;
    first = group.m_firstMesh < nMeshes ? group.m_firstMesh : nMeshes;
    end = e < nMeshes ? (uint32_t)e : nMeshes;
}

} // namespace

void K3DModelPose::ApplyPoseTo(double weight, double time, K3DSkeletalModelInterface *pModel)
{
    // Written as a negated comparison so that a NaN weight returns here too; it would pass a plain
    // test for less than 1e-8.
    if (!(weight >= 1e-8) || pModel == nullptr)
        return;
    // Held over all steps, because the binding belongs to the pose and names one model at a time.
    // Another thread applying the same pose to another model between two steps would replace the
    // bones and meshes in use.
    Hold hold(&m_lock);
    BindToModel(pModel);
    BlendJoints(weight, time, pModel);
    ApplyMorphing(pModel, false, time, weight);
    // A selector is on or off and has no halfway state, so below this weight the meshes keep the
    // visibility and materials they have. At 0.999995 the selectors switch although the joints are
    // still blended, since kFullWeight is higher.
    if (weight >= kSelectorWeight)
    {
        ApplyMeshSelectors(time, pModel);
        ApplyMaterialSelectors(time, pModel);
    }
}

// Takes the same path as ApplyPoseTo, but joints are multiplied onto the bones and morph weights
// combined additively. Selectors have nothing to compose with and replace the model's state as
// they do there.
void K3DModelPose::ProductPoseTo(double weight, double time, K3DSkeletalModelInterface *pModel)
{
    if (!(weight >= 1e-8) || pModel == nullptr)
        return;
    Hold hold(&m_lock);
    BindToModel(pModel);
    ProductJoints(weight, time, pModel);
    ApplyMorphing(pModel, true, time, weight);
    if (weight >= kSelectorWeight)
    {
        ApplyMeshSelectors(time, pModel);
        ApplyMaterialSelectors(time, pModel);
    }
}

void K3DModelPose::BlendJoints(double weight, double time, K3DSkeletalModelInterface *pModel)
{
    Hold hold(&m_lock);
    // Returns at once when ApplyPoseTo has just bound the same model; it does work only when this
    // method is the first to see the model.
    BindToModel(pModel);
    bool fWritten = false;
    K3DPoseFrameCache frames(m_duration, time);
    for (uint32_t i = 0; i < m_jointBones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_jointBones[i];
        const K3DPoseJoint *pJoint = EntryValue(m_joints, i);
        // Called before the skip test below, so that a joint which is itself skipped still has its
        // successor's frames asked for.
        PrefetchNextJoint(frames, i);
        if (pBone == nullptr || pJoint == nullptr || pJoint->m_disabled)
            continue;
        K3DPoseTransform pose;
        K3DVector offset;
        double physBlend = 1.0;
        // Sampled without the matrix at first. The second sampling below, which reads it, is paid
        // only for a bone whose current transform is not rigid.
        SampleJoint(frames, pose, offset, physBlend, *pJoint, false);
        if (weight < kFullWeight)
        {
            K3DPoseTransform current;
            current.FromMatrix(pBone->GetLocalMatrix());
            // A blend with a transform that is not rigid reads the sample's
            // matrix.
            if (!current.m_rigid)
                SampleJoint(frames, pose, offset, physBlend, *pJoint);
            // Example for a physics bone with weight 0.5, bone physics weight 0.2 and sampled
            // physBlend 0.5: 1 - 0.8 * 0.5 = 0.6, times 0.5 gives a share d of 0.3. A physBlend of
            // 1 gives d = 0, which leaves the bone's transform as it was.
            double d = weight;
            // A physics bone gives the pose only the share the physics
            // leaves it.
            if ((pBone->GetFlags() & K3DModelBoneSpace::flagPhysics) != 0)
                d = (1 - (1 - pBone->GetPhysicsWeight()) * (1 - weight)) * (1 - physBlend);
            K3DPoseTransform::Interpolate(pose, d, current, pose);
            // The offset uses the same share d as the transform, so that the two parts of the
            // bone's placement move together.
            offset = Sum(Scaled(offset, d), Scaled(pBone->GetPositionOffset(), 1 - d));
        }
        K3DMatrix m;
        pose.ToMatrix(m);
        pBone->SetLocalMatrix(m);
        pBone->SetPositionOffset(offset);
        // Blended by the plain weight, not by d: weight 0.25, old value 0.4 and physBlend 0.8 give
        // 0.3 + 0.2 = 0.5. It must be written after d is computed, which needs the old value.
        pBone->SetPhysicsWeight((1 - weight) * pBone->GetPhysicsWeight() + physBlend * weight);
        fWritten = true;
    }
    if (fWritten)
        pModel->SetBonesModified(true);
}

// The frames of the next applied joint are scattered over the heap, where
// the processor cannot guess them: they are asked for while this joint's
// arithmetic runs.
void K3DModelPose::PrefetchNextJoint(K3DPoseFrameCache &frames, uint32_t i)
{
    // Makes the same tests as the joint loops, so nothing is fetched for a joint they will skip.
    // For the last joint iNext equals the length and the method returns.
    const uint32_t iNext = i + 1;
    if (iNext >= m_jointBones.GetLength() || m_jointBones[iNext] == nullptr)
        return;
    const K3DPoseJoint *pNext = EntryValue(m_joints, iNext);
    if (pNext != nullptr && !pNext->m_disabled)
        PrefetchJoint(frames, *pNext);
}

void K3DModelPose::ProductJoints(double weight, double time, K3DSkeletalModelInterface *pModel)
{
    Hold hold(&m_lock);
    BindToModel(pModel);
    bool fWritten = false;
    K3DPoseFrameCache frames(m_duration, time);
    for (uint32_t i = 0; i < m_jointBones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_jointBones[i];
        const K3DPoseJoint *pJoint = EntryValue(m_joints, i);
        PrefetchNextJoint(frames, i);
        if (pBone == nullptr || pJoint == nullptr || pJoint->m_disabled)
            continue;
        K3DPoseTransform pose;
        K3DVector offset;
        double physBlend = 1.0;
        // Rebuilt and blended only with the rigid identity: no matrix read.
        SampleJoint(frames, pose, offset, physBlend, *pJoint, false);
        if (weight < kFullWeight)
        {
            // A partial weight fades the pose towards the identity, not towards the bone's current
            // transform, because the result is multiplied onto the bone afterwards. The offset
            // shrinks likewise: (4, 0, 0) at weight 0.5 adds (2, 0, 0).
            K3DPoseTransform::Interpolate(pose, weight, K3DPoseTransform(), pose);
            offset = Scaled(offset, weight);
        }
        K3DMatrix m;
        pose.ToMatrix(m);
        // Matrix products depend on order: the pose stands left of the bone's matrix. The result
        // builds on what the bone holds, so a second call on the same bones composes the pose once
        // more.
        pBone->SetLocalMatrix(m * pBone->GetLocalMatrix());
        pBone->SetPositionOffset(Sum(offset, pBone->GetPositionOffset()));
        pBone->SetPhysicsWeight((1 - weight) * pBone->GetPhysicsWeight() + weight * physBlend);
        fWritten = true;
    }
    if (fWritten)
        pModel->SetBonesModified(true);
}

void K3DModelPose::ApplyMorphing(K3DSkeletalModelInterface *pModel, bool fAdditive, double time, double weight)
{
    Hold hold(&m_lock);
    BindToModel(pModel);
    K3DMorphWeightSet current, posed;
    for (uint32_t r = 0; r < m_morphBindings.GetLength() && r < m_morphRecords.GetLength(); ++r)
    {
        MorphBinding *pBinding = m_morphBindings[r];
        // Bindings run parallel to the records, not to the entries. Several records can share one
        // entry when its name is a mesh division, so the entry is reached through m_entryIndex.
        const K3DPoseMorph *pMorph = EntryValue(m_morphs, m_morphRecords[r].m_entryIndex);
        if (pBinding == nullptr || pMorph == nullptr || pMorph->m_disabled || pBinding->m_pMeshReference == nullptr)
            continue;
        // Leaves the sampled weights in the binding, where both paths below read them as m_weights
        // beside m_targetMap.
        SampleMorphWeights(time, *pBinding, *pMorph);
        const uint32_t iMesh = pBinding->m_meshIndex;
        if (weight >= kFullWeight)
        {
            // A pose target the mesh does not have is -1 in the map and passes through this cast
            // as 0xFFFFFFFF.
            pModel->SetMorphingApplication(iMesh, reinterpret_cast<const uint32_t *>(pBinding->m_targetMap.GetBuffer()),
                                           pBinding->m_weights.GetBuffer(), pBinding->m_targetCount);
            continue;
        }
        // Counted in 64 bits so that the added one cannot wrap to zero before the range test.
        const uint64_t n = (uint64_t)pBinding->m_pMeshTargets->GetLength() + 1;
        if (n > UINT32_MAX || !current.Reset((uint32_t)n))
            continue;
        for (uint32_t j = 0; j < n; ++j)
        {
            uint32_t target = 0;
            float w = 0;
            // A nonzero result ends the list, so a mesh with fewer active entries than n is read
            // only as far as it goes.
            if (pModel->GetMorphingApplication(iMesh, &target, &w, j) != 0)
                break;
            current.Store((int32_t)target, w);
        }
        // Laid out over the same n as the current set, so that the two can be combined. On failure
        // the mesh keeps its present morphing.
        if (!posed.Spread(pBinding->m_targetMap.GetBuffer(), pBinding->m_weights.GetBuffer(), pBinding->m_targetCount,
                          (uint32_t)n))
            continue;
        if (fAdditive)
            current.Add(posed, (float)weight);
        else
            current.Blend(posed, (float)weight);
        current.Compact();
        pModel->SetMorphingApplication(iMesh, reinterpret_cast<const uint32_t *>(current.m_targets.GetBuffer()),
                                       current.m_weights.GetBuffer(), current.m_count);
    }
}

void K3DModelPose::ApplyMeshSelectors(double time, K3DSkeletalModelInterface *pModel)
{
    Hold hold(&m_lock);
    BindToModel(pModel);
    const uint32_t nMeshes = pModel->GetMeshCount();
    for (uint32_t r = 0; r < m_meshSelectorMeshes.GetLength() && r < m_meshSelectorRecords.GetLength(); ++r)
    {
        const K3DMeshGroupRecord *pGroup = m_meshSelectorMeshes[r];
        const K3DPoseMeshSelector *pSelector = EntryValue(m_meshSelectors, m_meshSelectorRecords[r].m_entryIndex);
        if (pGroup == nullptr || pSelector == nullptr || pSelector->m_disabled)
            continue;
        uint32_t first = 0, end = 0;
        GroupMeshes(*pGroup, nMeshes, first, end);
        // The mesh range is passed as signed integers, so one ending above INT_MAX is left out, as
        // is an empty one.
        if (first < end && end <= (uint32_t)INT_MAX)
            pModel->EnableToRenderMesh((int32_t)first, (int32_t)end, SampleMeshSelector(time, *pSelector) != 0);
    }
}

void K3DModelPose::ApplyMaterialSelectors(double time, K3DSkeletalModelInterface *pModel)
{
    Hold hold(&m_lock);
    BindToModel(pModel);
    const uint32_t nMeshes = pModel->GetMeshCount();
    for (uint32_t r = 0; r < m_materialSelectorMeshes.GetLength() && r < m_materialSelectorRecords.GetLength(); ++r)
    {
        const K3DMeshGroupRecord *pGroup = m_materialSelectorMeshes[r];
        const K3DPoseMaterialSelector *pSelector =
            EntryValue(m_materialSelectors, m_materialSelectorRecords[r].m_entryIndex);
        if (pGroup == nullptr || pSelector == nullptr || pSelector->m_disabled)
            continue;
        uint32_t k = 0;
        // Without a sequence k stays 0 and the selector shows its first material at any time.
        if (pSelector->m_sequence.GetLength() != 0)
        {
            K3DPoseFramePos pos;
            GetFramePosition(time, pos, pSelector->m_sequence.GetLength());
            // Only m_first is used, as a material index cannot be interpolated between frames.
            // With the sequence {0, 0, 2} and m_first = 2, k is 2, the third material.
            k = pSelector->m_sequence[pos.m_first];
        }
        // The slot is null when binding found no material of that name; the meshes then keep the
        // material they have.
        if (k >= pSelector->m_materials.GetLength() || pSelector->m_materials[k] == nullptr)
            continue;
        uint32_t first = 0, end = 0;
        GroupMeshes(*pGroup, nMeshes, first, end);
        for (uint32_t iMesh = first; iMesh < end; ++iMesh)
            pModel->SetMaterialToRenderMesh(iMesh, pSelector->m_materials[k]);
    }
}

} // namespace KovaraGL
